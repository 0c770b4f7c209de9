// Running 7zz: the argument list, its switches, the command, and the two runners.
//
// Engine operations build an argument list (command word, switches, "--", operands), adjust it
// with the switch operations here (file-name code page, password, progress) and hand it to one of
// two runners:
//   - run_sevenzip reserves the operation's paths, starts 7zz in its job, reads its standard output
//     as it comes (processed items, percentages), honours cancellation through the reservation,
//     runs the caller's finishing step while the paths are still reserved, and classifies the exit;
//   - run_sevenzip_capture waits for the whole output of a short run (the technical listing).
//
// A password never reaches 7zz's command line. It is held in secret memory beside the argument
// list (insert_password_switch) and handed over through a pipe that already holds it, as 7zz's
// standard input; for "a" an empty "-p" makes 7zz ask for it. Every buffer that held it is wiped.
//
// The runners record an engine execution in the operation observer. Start them only from the
// request's main thread (a child dies with the thread that started it).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "engine_common/engine_records.h"
#include "engine_common/reservation_registry.h"
#include "engines/child_process.h"
#include "observe/observer_state.h"
#include "orvan/archive_common.h"
#include "platform/child_process.h"
#include "platform/secret_buffer.h"
#include "platform/unique_fd.h"

namespace orvanta {

// An argument list for 7zz. A password switch is kept apart from the plain arguments: its place
// in the list holds "-p", and its bytes stay in secret memory.
class SevenZipArgs {
 public:
  SevenZipArgs() = default;
  SevenZipArgs(std::initializer_list<std::string_view> arguments);
  explicit SevenZipArgs(std::vector<std::string> arguments);

  // The arguments; the password switch shows as "-p".
  const std::vector<std::string>& arguments() const { return arguments_; }
  size_t size() const { return arguments_.size(); }
  const std::string& operator[](size_t i) const { return arguments_[i]; }
  void push_back(std::string argument) { arguments_.push_back(std::move(argument)); }
  void insert(size_t position, std::string argument);

  // The index of the password switch and its password, when there is one.
  std::optional<size_t> password_index() const { return password_index_; }
  const platform::SharedSecret& password() const { return password_; }

  // The folder 7zz starts in (empty: ours). Every relative path on the list resolves against it.
  const std::string& working_folder() const { return working_folder_; }
  void set_working_folder(std::string folder) { working_folder_ = std::move(folder); }

  // The folder 7zz inherits (none: fd -1): paths on the list below inherited_folder_path() lead
  // into it, and 7zz's text names it as it was made. Its descriptor stays the caller's.
  const InheritedFolder& inherited_folder() const { return inherited_folder_; }
  void set_inherited_folder(InheritedFolder folder) { inherited_folder_ = std::move(folder); }

 private:
  friend SevenZipArgs insert_password_switch(const SevenZipArgs& args,
                                             const platform::SharedSecret& password);
  std::vector<std::string> arguments_;
  std::optional<size_t> password_index_;
  platform::SharedSecret password_;
  std::string working_folder_;
  InheritedFolder inherited_folder_;
};

// Where a switch goes: before the first argument after the command word that is empty, "--" or
// not a switch; at the end when there is none.
size_t switch_insertion_point(const SevenZipArgs& args);

// The list with the password switch at the insertion point; a copy when `password` is null.
SevenZipArgs insert_password_switch(const SevenZipArgs& args,
                                    const platform::SharedSecret& password);
// The list with "-bsp1" and "-bb1" right before the first "--" (at the end when there is none).
SevenZipArgs add_progress_switches(const SevenZipArgs& args);
// The archive a list names: its first argument after the first "--"; empty when there is none.
std::string_view archive_operand(const SevenZipArgs& args);
// The encoding of an option text: none is auto; else exactly "auto", "utf8", "cp932", "cp949",
// "gbk", "big5"; anything else "Orvanta: ファイル名の文字コード指定が正しくありません
// [QV:ERR_INTERNAL]".
std::expected<FilenameEncoding, AppFailure> parse_filename_encoding(
    std::optional<std::string_view> text);
// The list with the code-page switch of the encoding (charset_switch) at the insertion point;
// unchanged for auto and when a "-mcp=" switch is already among the switches (a "-mcp=" text after
// them is a file name).
std::expected<SevenZipArgs, AppFailure> apply_charset_switch(const SevenZipArgs& args,
                                                             std::optional<std::string_view> text);

// A command ready to start: the program, its arguments ("-y" first), its standard input, the
// folder it starts in, the folder it inherits.
struct SevenZipCommand {
  std::string program;
  std::vector<std::string> arguments;
  platform::UniqueFd standard_input;  // invalid: /dev/null
  std::string working_folder;         // empty: ours
  int inherited_folder = -1;          // borrowed; -1: none
};

// Builds the command: "-y" first; a password switch (held apart, or a plain "-p<text>" switch,
// whose text is wiped) goes to standard input: checked for NUL, LF, CR and Ctrl+Z (the characters
// message) and for 262144 UTF-8 bytes (the too-long message), written into a pre-filled pipe
// ("Orvanta: パスワードの受け渡しを準備できませんでした [QV:ERR_ENGINE_LAUNCH]" when that fails),
// "-sccUTF-8" added after "-y" when missing, and the switch left out ("a" gets an empty "-p" in its
// place). An empty password stays as "-p" on the command line: there is nothing to hide. The
// list's working folder and inherited folder become the command's.
std::expected<SevenZipCommand, AppFailure> build_sevenzip_command(const std::string& program,
                                                                  const SevenZipArgs& args);

// Starts the command's child in the command's working folder, its standard input the command's
// (or /dev/null), with the command's inherited folder at platform::kChildInheritedFd.
std::expected<platform::SpawnedChild, platform::SpawnError> spawn_sevenzip_command(
    SevenZipCommand command);

// Called once for every run whose child was attached, after the child ended and before the
// reservation is released, with whether the run failed.
using FinishingStep = std::function<void(bool failed)>;

struct SevenZipRunSuccess {
  int exit_code = 0;  // 0 or 1
  bool warnings = false;
  uint32_t processed_items = 0;  // "- name" lines seen
  std::string output;  // the standard output of a run that ended with exit code 1, else empty
};

// Runs 7zz with progress. The result is success, or a failure: the command's own failures,
// the reservation's refusals, "Orvanta: エンジンの起動に失敗しました: <system text>
// [QV:ERR_ENGINE_LAUNCH]", "Orvanta: 処理の終了待ちに失敗しました [QV:ERR_TIMEOUT]",
// "Orvanta: 処理をキャンセルしました [QV:ERR_CANCELLED]", or for exit codes of 2 and more
// "Orvanta: 処理に失敗しました（コード N）…", a line feed, the trimmed output and error text, tagged
// ERR_ENGINE_FAILED, which also carries the exit code, that text and the archive operand. Progress
// ends with 100 on success. The texts kept name the inherited folder as it was made.
std::expected<SevenZipRunSuccess, EngineFailure> run_sevenzip(
    const std::string& program, const SevenZipArgs& args,
    std::vector<std::filesystem::path> paths_to_reserve, const ProgressCallback& progress,
    const ItemCallback& item, const FinishingStep& finishing);

struct SevenZipCapture {
  std::string standard_output;
  std::string standard_error;
  int exit_code = 0;  // 0 or 1
};

// Runs a short 7zz command to its end without progress, reservation or cancellation test (the
// caller reserves). Exit codes 0 and 1 give the output; others the failure, which carries the
// exit code, the output and error text as they came and the archive operand
// (sevenzip_listing_failure); the runner's own failures (the command, "起動失敗: <system text>"
// untagged) carry none of them.
std::expected<SevenZipCapture, EngineFailure> run_sevenzip_capture(const std::string& program,
                                                                   const SevenZipArgs& args);

// The failure of a run of `archive` that exited with `exit_code` (2 or more), with that code, the
// archive and the engine's text as the message holds it: the output and the error text, each
// trimmed, joined, then their tags neutralised (so the seam of the two cannot open one).
EngineFailure sevenzip_exit_failure_message(int32_t exit_code, std::string_view output,
                                            std::string_view error_output,
                                            std::string_view archive = {});
// The failure of a listing of `archive` that exited with `exit_code` (or -1 for the runner's own
// failure, whose message is `text`): "Orvanta: 処理に失敗しました（コード N）…", a line feed and the
// trimmed text, tagged by the classification of that text.
AppFailure sevenzip_listing_failure(int32_t exit_code, std::string_view text,
                                    std::string_view archive = {});

// A short 7zz command (the technical listing) started now and finished later, while the request's
// thread does other work. Its child is attached to the reservation it is given, with its kill
// handles, so a cancellation of the task stops it. A thread of the run reads both pipes to their
// ends and, as soon as the child has ended, releases the reservation: a canceller, which waits for
// that release, never waits for the request's thread. Start it from the request's main thread.
// Destroying a run that was not finished stops its child and reaps it.
class SevenZipCaptureInBackground {
 public:
  // Starts 7zz with `args` as run_sevenzip_capture does; a failure to build or start the command
  // is that of run_sevenzip_capture (the reservation is then dropped).
  static std::expected<std::unique_ptr<SevenZipCaptureInBackground>, EngineFailure> start(
      const std::string& program, const SevenZipArgs& args, ActiveReservation guard);
  SevenZipCaptureInBackground(const SevenZipCaptureInBackground&) = delete;
  SevenZipCaptureInBackground& operator=(const SevenZipCaptureInBackground&) = delete;
  ~SevenZipCaptureInBackground();

  // Waits for the end of the run and returns what run_sevenzip_capture returns. Call once.
  std::expected<SevenZipCapture, EngineFailure> finish();
  // Whether a cancellation stopped the child (then `finish` failed with the cancelled message).
  bool cancelled() const { return cancelled_; }

 private:
  SevenZipCaptureInBackground() = default;
  void read_until_ended(platform::UniqueFd output, platform::UniqueFd error);

  platform::ChildProcess child_;
  uint64_t reservation_ = 0;
  std::optional<observe::ExecutionContext> engine_span_;
  std::string archive_;  // the run's archive operand
  std::jthread reader_;
  // Written by the reader thread, read after it was joined.
  std::expected<std::pair<std::string, std::string>, platform::OsError> streams_;
  std::expected<int, platform::OsError> exit_code_;
  bool cancelled_ = false;
  bool finished_ = false;
};

}  // namespace orvanta
