/*
 * Spawns engine children and ties them to reservations: spawn_engine_in_job starts the child with
 * limits, builds its kill handles, and attaches them to the reservation guard. finish_engine_child
 * releases, waits until any canceller has removed the entry, and only then reaps, so kill handles
 * are never used on a reaped process. Other helpers map a staging area's items folder onto the
 * descriptor the child inherits, quote command-line arguments, and read child pipes until end of
 * stream.
 */
#include "engines/child_process.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "core/app_error.h"
#include "platform/fs.h"
#include "safefs/rename_rights.h"
#include "safefs/staging_area.h"

namespace orvanta {

std::string inherited_folder_path() { return platform::held_path(platform::kChildInheritedFd); }

void settle_items_reach(StagingArea& area) { area.items_by_path = only_user_renames_along(area); }

// There is no holder when the items are reachable by path, when there is no hold, no leaf or no
// items, or when the chosen descriptor is empty. items_holder is preferred over folder.
std::optional<InheritedFolder> items_holder_of(const StagingArea& area) {
  if (area.items_by_path || !area.hold || area.hold->items_leaf.empty() || area.items.empty()) {
    return std::nullopt;
  }
  const platform::UniqueFd& holder = area.hold->items_holder ? area.hold->items_holder
                                                             : area.hold->folder;
  if (!holder) return std::nullopt;
  return InheritedFolder{holder.get(), area.items.parent_path().string()};
}

std::string items_through_inherited(const StagingArea& area) {
  if (!items_holder_of(area)) return area.items.string();
  return inherited_folder_path() + "/" + area.hold->items_leaf;
}

// Replaces each occurrence of the held path with folder.shown, but skips any occurrence followed
// by a digit, since that is part of a longer name.
std::string with_inherited_folder_shown(std::string_view text, const InheritedFolder& folder) {
  const std::string held = inherited_folder_path();
  std::string shown;
  shown.reserve(text.size());
  size_t from = 0;
  for (size_t at = text.find(held); at != std::string_view::npos; at = text.find(held, at + 1)) {
    const size_t end = at + held.size();
    if (end < text.size() && text[end] >= '0' && text[end] <= '9') continue;
    shown.append(text.substr(from, at - from));
    shown.append(folder.shown);
    from = end;
    // The next search starts at end, so replaced text is never searched again.
    at = end - 1;
  }
  shown.append(text.substr(from));
  return shown;
}

std::expected<void, AppFailure> ProcessCanceller::terminate() {
  if (!process_.stop()) return std::unexpected(kill_handle_failure_message());
  return {};
}

// Destruction also kills the process group; the result is ignored.
JobCanceller::~JobCanceller() { (void)platform::kill_process_group(process_group_); }

std::expected<void, AppFailure> JobCanceller::terminate() {
  if (!platform::kill_process_group(process_group_)) {
    return std::unexpected(kill_handle_failure_message());
  }
  return {};
}

AppFailure process_duplicate_failure_message() {
  return AppFailure{AppErrorCode::ERR_INTERNAL, "Orvanta: 内部の処理状態を更新できませんでした"};
}

std::expected<platform::ProcessStopHandle, AppFailure> duplicate_process_handle(
    const platform::ChildProcess& child) {
  auto handle = platform::ProcessStopHandle::of(child);
  if (!handle) return std::unexpected(process_duplicate_failure_message());
  return std::move(*handle);
}

// stop_child tries the secondary first, so the group kill comes before the single-process stop. A
// failed handle duplication returns its failure message.
std::expected<ChildControl, AppFailure> sevenzip_job_control(const platform::ChildProcess& child) {
  auto process = duplicate_process_handle(child);
  if (!process) return std::unexpected(std::move(process.error()));
  ChildHandles handles;
  handles.primary = std::make_unique<ProcessCanceller>(std::move(*process));
  handles.secondary = std::make_unique<JobCanceller>(child.process_group());
  return ChildControl(std::move(handles));
}

std::expected<ChildControl, AppFailure> engine_child_control(const platform::ChildProcess& child) {
  return sevenzip_job_control(child);
}

std::expected<SpawnedEngine, platform::SpawnFailure> spawn_engine_in_job(
    ActiveReservation guard, const std::string& program, const std::vector<std::string>& arguments,
    const std::string& working_folder, uint64_t memory_limit, int inherited) {
  platform::ChildSpec spec;
  spec.program = program;
  spec.arguments = arguments;
  spec.working_folder = working_folder;
  spec.inherited_fd = inherited;
  spec.limits.address_space = memory_limit;
  spec.limits.no_new_processes = true;
  auto spawned = platform::spawn_child(std::move(spec));
  // On any early return the unattached guard is destroyed, which removes the entry and its paths.
  if (!spawned) return std::unexpected(spawned.error().kind);  // the guard drops the reservation
  auto control = engine_child_control(spawned->process);
  if (!control) return std::unexpected(platform::SpawnFailure::kDuplicate);  // child killed, reaped
  // Consumes the guard; from here on a cancellation reaches the child through the registry.
  const uint64_t id = attach_child_to_reservation(std::move(guard), std::move(*control));
  return SpawnedEngine{id, std::move(spawned->process), std::move(spawned->standard_output),
                       std::move(spawned->standard_error)};
}

void finish_engine_child(uint64_t reservation_id, platform::ChildProcess& child) {
  // Release comes first, then the wait lets a canceller finish with the kill handles, and the reap
  // comes last.
  release_reservation(reservation_id);
  wait_reservation_removed(reservation_id);
  child.reap();
}

std::string quote_command_line(std::string_view argument) {
  // Returned as is only when the argument is non-empty and has no space, tab or quote. An empty
  // argument becomes "".
  if (!argument.empty() && argument.find_first_of(" \t\"") == std::string_view::npos) {
    return std::string(argument);
  }
  std::string quoted = "\"";
  size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      quoted.append(2 * backslashes + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    quoted += c;
    backslashes = 0;
  }
  quoted.append(2 * backslashes, '\\');
  quoted += '"';
  return quoted;
}

// The head keeps the first head_limit bytes. The tail keeps the last tail_limit bytes of what did
// not go into the head. The total saturates instead of wrapping.
std::expected<CapturedOutput, platform::OsError> capture_child_output(int fd, size_t head_limit,
                                                                      size_t tail_limit) {
  CapturedOutput out;
  std::array<char, 65536> buffer;
  for (;;) {
    auto n = platform::read_some(fd, buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    out.total = out.total > max - *n ? max : out.total + *n;
    std::string_view chunk(buffer.data(), *n);
    const size_t to_head = std::min(chunk.size(), head_limit - std::min(head_limit, out.head.size()));
    out.head.append(chunk.substr(0, to_head));
    chunk.remove_prefix(to_head);
    if (tail_limit == 0 || chunk.empty()) continue;
    if (chunk.size() >= tail_limit) {
      out.tail.assign(chunk.substr(chunk.size() - tail_limit));
    } else {
      out.tail.append(chunk);
      // Trimming waits until the tail exceeds twice the limit, so it does not erase on every
      // chunk. Example: with limit 4, "abc" then "def" gives "abcdef", and the final trim leaves
      // "cdef".
      if (out.tail.size() > 2 * tail_limit) out.tail.erase(0, out.tail.size() - tail_limit);
    }
  }
  if (out.tail.size() > tail_limit) out.tail.erase(0, out.tail.size() - tail_limit);
  return out;
}

std::expected<std::string, platform::OsError> read_to_end(int fd) {
  std::string out;
  std::array<char, 65536> buffer;
  for (;;) {
    auto n = platform::read_some(fd, buffer);
    // A read error discards everything read so far.
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buffer.data(), *n);
  }
}

std::string pipe_drain_thread(platform::UniqueFd fd) {
  std::string out;
  if (!fd) return out;
  std::array<char, 8192> buffer;
  for (;;) {
    auto n = platform::read_some(fd.get(), buffer);
    // A read error ends the drain as quietly as end of stream, returning whatever was read.
    if (!n || *n == 0) return out;
    out.append(buffer.data(), *n);
  }
}

std::expected<platform::UniqueFd, PasswordPipeFailure> password_stdin_pipe(
    std::span<const unsigned char> password) {
  // Passwords longer than kMaxPasswordPipeBytes are refused before any pipe is made.
  if (password.size() > kMaxPasswordPipeBytes) return std::unexpected(PasswordPipeFailure::kTooLong);
  auto pipe = platform::prefilled_pipe(password);
  if (!pipe) return std::unexpected(PasswordPipeFailure::kPipe);
  return std::move(*pipe);
}

}  // namespace orvanta
