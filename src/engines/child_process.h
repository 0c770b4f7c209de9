// The engines' child processes: their jobs, their kill handles, their pipes.
//
// Every engine child leads a process group of its own, which is its job: killing the group ends
// the child and everything it started. The reservation of the run owns the child's kill handles:
// a process canceller (SIGKILL to the child through a pidfd) and a job canceller (SIGKILL to the
// group); destroying the job canceller kills the group too, so releasing a reservation ends any
// process left in the job. The run itself owns the child (platform::ChildProcess) and reaps it
// only after its reservation has gone (finish_engine_child), so the group id cannot be handed to
// another process while a kill handle can still reach it.
//
// The lister and extractor (lsar, unar) run with an address-space limit and without the right to
// start further processes. 7zz runs without limits.
//
// An engine that writes into a private folder is told the folder by its path only where nobody but
// the user and root may rename anything along it (safefs/rename_rights.h), decided once per run
// before the engine starts (settle_items_reach). Elsewhere anyone who may rename names in a folder
// above may put anything under the private folder's name while the engine runs, so there it
// inherits the folder that holds its output as a descriptor (platform::kChildInheritedFd) and is
// told the output below that descriptor's path in /proc, which leads to the folder held whatever
// its name leads to meanwhile; what the engine prints reads that path back as the folder was made.
// The path costs the kernel less for each of the many names an engine gives below it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine_common/active_child.h"
#include "platform/child_process.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace orvanta {

struct StagingArea;

// A folder an engine child inherits as a descriptor, and the path it stands for.
struct InheritedFolder {
  int fd = -1;        // the parent's descriptor, borrowed: open until the child has started
  std::string shown;  // the folder's path as it was made: what the user reads for it
};

// The folder's path in the child: platform::held_path(platform::kChildInheritedFd).
std::string inherited_folder_path();

// Decides, once for the run and before its engine starts, how the engine reaches `area`'s `items`:
// by its path where only_user_renames_along(area) (area.items_by_path), else through the folder
// it inherits.
void settle_items_reach(StagingArea& area);

// The folder that holds `area`'s `items` (held since its making), for an engine to inherit; none
// for an area without a hold or without `items`, and for one whose `items` the engine is told by
// its path (area.items_by_path).
std::optional<InheritedFolder> items_holder_of(const StagingArea& area);

// What an engine that inherits items_holder_of(area) is told for `area`'s `items`: its name below
// inherited_folder_path(); the path as made (area.items) where there is no holder.
std::string items_through_inherited(const StagingArea& area);

// `text` with inherited_folder_path() read as `folder.shown` wherever it begins a path (followed
// by '/' or by anything but a digit), so that an engine's messages name files as they were made.
std::string with_inherited_folder_shown(std::string_view text, const InheritedFolder& folder);

// The address-space limit of the lister and extractor: 0x60000000 bytes (1.5 GiB).
inline constexpr uint64_t kEngineMemoryLimit = 0x60000000;
// The longest password handed to a child through its standard input, in UTF-8 bytes.
inline constexpr size_t kMaxPasswordPipeBytes = 262144;

// The kill handle on one process: SIGKILL through a stop handle of its own. A process that
// already ended counts as stopped.
class ProcessCanceller final : public KillHandle {
 public:
  explicit ProcessCanceller(platform::ProcessStopHandle process) : process_(std::move(process)) {}
  std::expected<void, AppFailure> terminate() override;

 private:
  platform::ProcessStopHandle process_;
};

// The kill handle on a job: SIGKILL to the child's process group. Destroying it kills the group
// as well (kill on close); it never waits and never reaps.
class JobCanceller final : public KillHandle {
 public:
  explicit JobCanceller(int32_t process_group) : process_group_(process_group) {}
  ~JobCanceller() override;
  std::expected<void, AppFailure> terminate() override;

 private:
  int32_t process_group_;
};

// "Orvanta: 内部の処理状態を更新できませんでした [QV:ERR_INTERNAL]".
AppFailure process_duplicate_failure_message();

// A stop handle of the child's own, or process_duplicate_failure_message().
std::expected<platform::ProcessStopHandle, AppFailure> duplicate_process_handle(
    const platform::ChildProcess& child);

// The kill handles of a started 7zz child: primary a process canceller, secondary the job
// canceller; or the duplicate failure message.
std::expected<ChildControl, AppFailure> sevenzip_job_control(const platform::ChildProcess& child);

// The kill handles of a lister or extractor child, built from a stop handle of its own.
std::expected<ChildControl, AppFailure> engine_child_control(const platform::ChildProcess& child);

// A lister or extractor started inside its limited job and attached to its reservation.
struct SpawnedEngine {
  uint64_t reservation_id = 0;
  platform::ChildProcess process;
  platform::UniqueFd standard_output;
  platform::UniqueFd standard_error;
};

// Starts `program` with its limits (address space `memory_limit`, no further processes), standard
// input /dev/null, the descriptor `inherited` (-1: none) at platform::kChildInheritedFd, and
// attaches its kill handles to the reservation (which it consumes). On failure
// the child, if one was started, has been killed and reaped, the reservation dropped, and the
// failure kind (0-6) is returned.
std::expected<SpawnedEngine, platform::SpawnFailure> spawn_engine_in_job(
    ActiveReservation guard, const std::string& program, const std::vector<std::string>& arguments,
    const std::string& working_folder, uint64_t memory_limit = kEngineMemoryLimit,
    int inherited = -1);

// The end of every attached run, after the child was waited for and the finishing step ran:
// releases the reservation, waits until a canceller at work has let go of it, then reaps the child.
void finish_engine_child(uint64_t reservation_id, platform::ChildProcess& child);

// One argument in the quoting of a Windows command line (for the Windows backend; the Linux
// launcher passes arguments as they are). Text without space, tab or double quote, and not empty,
// is returned unchanged.
std::string quote_command_line(std::string_view argument);

// The first and last bytes of a stream and how many there were.
struct CapturedOutput {
  std::string head;
  std::string tail;
  uint64_t total = 0;  // saturating
};

// Reads the stream to its end, keeping at most `head_limit` bytes from its start and the last
// `tail_limit` of the rest. A read error ends the capture with that error.
std::expected<CapturedOutput, platform::OsError> capture_child_output(int fd, size_t head_limit,
                                                                      size_t tail_limit);
// The bounded capture of a lister's or extractor's standard error: 32768 bytes each way.
inline constexpr size_t kErrorCaptureLimit = 32768;

// Reads the stream to its end. A read error gives the error (the bytes read are dropped).
std::expected<std::string, platform::OsError> read_to_end(int fd);
// Reads the stream to its end; a read error ends the reading and keeps what was read. Closes the
// descriptor. The body of the thread that drains 7zz's standard error.
std::string pipe_drain_thread(platform::UniqueFd fd);

// Why a password pipe could not be made.
enum class PasswordPipeFailure : uint8_t { kTooLong, kPipe };

// The read end of a pipe that already holds the password bytes (no line end) and then ends.
std::expected<platform::UniqueFd, PasswordPipeFailure> password_stdin_pipe(
    std::span<const unsigned char> password);

}  // namespace orvanta
