#include "engines/seven_zip_runner.h"

#include <array>
#include <chrono>
#include <cstring>
#include <exception>
#include <string.h>
#include <system_error>
#include <thread>
#include <utility>

#include "core/app_error.h"
#include "engine_common/active_child.h"
#include "engines/child_process.h"
#include "engines/engine_text.h"
#include "engines/seven_zip_interface.h"
#include "engines/seven_zip_output.h"
#include "platform/utf8.h"
#include "observe/execution_stack.h"
#include "platform/child_process.h"
#include "platform/internal_fault.h"

namespace orvanta {
namespace {

// 7zz writes a line for every item and redraws its progress around it, each in a write of its own.
// A reader that empties the pipe at every write makes each of them wake it; read after a pause,
// the writes of one pause go into a pipe that is not empty and wake nobody. A progress report is
// late by one pause at most; the end of 7zz ends the pause at once. The larger pipe keeps 7zz from
// ever waiting for a paused reader (1 MiB holds far more than 7zz writes in one pause).
constexpr std::chrono::milliseconds kOutputGatherTime{10};
constexpr size_t kOutputPipeBytes = 1 << 20;

bool is_switch_position_end(std::string_view argument) {
  return argument.empty() || argument == seven_zip::kEndOfSwitches || !argument.starts_with('-');
}

// The format named by the first "-t" switch, for the observer.
std::optional<std::string_view> format_of(const SevenZipArgs& args) {
  for (const std::string& argument : args.arguments()) {
    if (argument.starts_with(seven_zip::kTypePrefix)) {
      return std::string_view(argument).substr(seven_zip::kTypePrefix.size());
    }
  }
  return std::nullopt;
}

AppFailure launch_failure_message(const platform::OsError& error) {
  return AppFailure{AppErrorCode::ERR_ENGINE_LAUNCH,
                    "Orvanta: エンジンの起動に失敗しました: " + error.message()};
}

AppFailure cancelled_message() {
  return AppFailure{AppErrorCode::ERR_CANCELLED, "Orvanta: 処理をキャンセルしました"};
}

AppFailure wait_failure_message() {
  return AppFailure{AppErrorCode::ERR_TIMEOUT, "Orvanta: 処理の終了待ちに失敗しました"};
}

AppFailure password_pipe_failure_message() {
  return AppFailure{AppErrorCode::ERR_ENGINE_LAUNCH,
                    "Orvanta: パスワードの受け渡しを準備できませんでした"};
}

// What the user reads of a run that the engine ended with `exit_code`: the code, then the engine's
// own text (trimmed, its tags neutralised).
std::string exit_failure_text(int32_t exit_code, std::string_view engine_text) {
  return "Orvanta: 処理に失敗しました（コード " + std::to_string(exit_code) + "）…\n" +
         std::string(engine_text);
}

bool has_forbidden_password_byte(std::string_view password) {
  for (char c : password) {
    if (c == '\0' || c == '\n' || c == '\r' || c == '\x1A') return true;
  }
  return false;
}

// The engine execution of one run: opened at the start, closed when the run returns.
struct EngineExecution {
  explicit EngineExecution(const SevenZipArgs& args)
      : guard(observe::enter_execution(observe::ExecutionPurpose::kEngine)) {
    observe::record_engine_selected(observe::TimingEngineKind::kSevenZip, format_of(args),
                                    std::nullopt);
  }
  observe::ExecutionGuard guard;
};

// Releases the reservation of an attached run on every path out, also when a fault unwinds, and
// reaps the child only once its kill handles are gone.
class AttachedRun {
 public:
  AttachedRun(uint64_t id, platform::ChildProcess& child) : id_(id), child_(child) {}
  AttachedRun(const AttachedRun&) = delete;
  AttachedRun& operator=(const AttachedRun&) = delete;
  // Left by a fault: the child is stopped first, so that reaping it cannot wait.
  ~AttachedRun() {
    if (finished_) return;
    (void)child_.kill_job();
    (void)child_.terminate();
    finish();
  }
  void finish() {
    finished_ = true;
    finish_engine_child(id_, child_);
  }

 private:
  uint64_t id_;
  platform::ChildProcess& child_;
  bool finished_ = false;
};

// Builds a capture's command and starts its child.
std::expected<platform::SpawnedChild, EngineFailure> spawn_capture_child(
    const std::string& program, const SevenZipArgs& args) {
  auto command = build_sevenzip_command(program, args);
  if (!command) return std::unexpected(std::move(command.error()));
  auto spawned = spawn_sevenzip_command(std::move(*command));
  if (!spawned) {
    return std::unexpected(AppFailure::untagged("起動失敗: " + spawned.error().error.message()));
  }
  return std::move(*spawned);
}

// What a capture of `archive` answers once its streams were read to their ends and its child
// waited for.
std::expected<SevenZipCapture, EngineFailure> capture_result(
    std::expected<std::pair<std::string, std::string>, platform::OsError> streams,
    const std::expected<int, platform::OsError>& exit_code, std::string_view archive) {
  if (!streams || !exit_code) {
    const platform::OsError& error = !streams ? streams.error() : exit_code.error();
    return std::unexpected(AppFailure::untagged("起動失敗: " + error.message()));
  }
  if (static_cast<uint32_t>(*exit_code) >= 2) {
    std::string text =
        platform::to_valid_utf8(streams->first) + platform::to_valid_utf8(streams->second);
    AppFailure failure = sevenzip_listing_failure(*exit_code, text, archive);
    return std::unexpected(
        EngineFailure{std::move(failure), *exit_code, std::move(text), std::string(archive)});
  }
  return SevenZipCapture{std::move(streams->first), std::move(streams->second), *exit_code};
}

}  // namespace

// ---------------------------------------------------------------------------------------------

SevenZipArgs::SevenZipArgs(std::initializer_list<std::string_view> arguments) {
  arguments_.reserve(arguments.size());
  for (std::string_view argument : arguments) arguments_.emplace_back(argument);
}

SevenZipArgs::SevenZipArgs(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {}

void SevenZipArgs::insert(size_t position, std::string argument) {
  if (position > arguments_.size()) position = arguments_.size();
  arguments_.insert(arguments_.begin() + static_cast<std::ptrdiff_t>(position), std::move(argument));
  if (password_index_ && *password_index_ >= position) ++*password_index_;
}

size_t switch_insertion_point(const SevenZipArgs& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (is_switch_position_end(args[i])) return i;
  }
  return args.size();
}

SevenZipArgs insert_password_switch(const SevenZipArgs& args,
                                    const platform::SharedSecret& password) {
  SevenZipArgs out = args;
  if (!password) return out;
  const size_t at = switch_insertion_point(out);
  out.insert(at, std::string(seven_zip::kPasswordPrefix));
  out.password_index_ = at;
  out.password_ = password;
  return out;
}

SevenZipArgs add_progress_switches(const SevenZipArgs& args) {
  SevenZipArgs out = args;
  size_t at = out.size();
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == seven_zip::kEndOfSwitches) {
      at = i;
      break;
    }
  }
  out.insert(at, std::string(seven_zip::kProgressToStdout));
  out.insert(at + 1, std::string(seven_zip::kItemLines));
  return out;
}

std::string_view archive_operand(const SevenZipArgs& args) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == seven_zip::kEndOfSwitches) return args[i + 1];
  }
  return {};
}

std::expected<FilenameEncoding, AppFailure> parse_filename_encoding(
    std::optional<std::string_view> text) {
  if (!text) return FilenameEncoding::kAuto;
  // Byte for byte: "UTF8" is no encoding.
  if (auto encoding = filename_encoding_from_text(*text)) return *encoding;
  return std::unexpected(
      AppFailure{AppErrorCode::ERR_INTERNAL, "Orvanta: ファイル名の文字コード指定が正しくありません"});
}

std::expected<SevenZipArgs, AppFailure> apply_charset_switch(
    const SevenZipArgs& args, std::optional<std::string_view> text) {
  auto encoding = parse_filename_encoding(text);
  if (!encoding) return std::unexpected(std::move(encoding.error()));
  SevenZipArgs out = args;
  const std::optional<std::string_view> wanted = charset_switch(*encoding);
  if (!wanted) return out;
  const size_t at = switch_insertion_point(out);
  for (size_t i = 1; i < at; ++i) {
    if (out[i].starts_with(seven_zip::kCodePagePrefix)) return out;
  }
  out.insert(at, std::string(*wanted));
  return out;
}

std::expected<SevenZipCommand, AppFailure> build_sevenzip_command(const std::string& program,
                                                                  const SevenZipArgs& args) {
  // The first password switch among the leading switches decides.
  std::optional<size_t> password_at;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& argument = args[i];
    if (argument == "-") continue;
    if (is_switch_position_end(argument)) break;
    if (argument.starts_with(seven_zip::kPasswordPrefix)) {
      password_at = i;
      break;
    }
  }

  // The password to move: the one held apart, or a plain switch's text copied into secret memory.
  platform::SecretBuffer plain_password;
  std::string_view password;
  if (password_at) {
    if (args.password_index() == password_at) {
      password = args.password()->text();
    } else {
      plain_password = platform::SecretBuffer::copy_of(
          std::string_view(args[*password_at]).substr(seven_zip::kPasswordPrefix.size()));
      password = plain_password.text();
    }
  }
  const bool moved = password_at && !password.empty();

  SevenZipCommand command;
  command.program = program;
  command.working_folder = args.working_folder();
  command.inherited_folder = args.inherited_folder().fd;
  command.arguments.reserve(args.size() + 2);
  command.arguments.emplace_back(seven_zip::kAssumeYes);
  if (moved) {
    if (has_forbidden_password_byte(password)) {
      return std::unexpected(password_characters_message());
    }
    if (password.size() > kMaxPasswordPipeBytes) return std::unexpected(password_too_long_message());
    auto pipe = password_stdin_pipe(std::span<const unsigned char>(
        reinterpret_cast<const unsigned char*>(password.data()), password.size()));
    if (!pipe) {
      return std::unexpected(pipe.error() == PasswordPipeFailure::kTooLong
                                 ? password_too_long_message()
                                 : password_pipe_failure_message());
    }
    command.standard_input = std::move(*pipe);
    bool has_console_utf8 = false;
    for (const std::string& argument : args.arguments()) {
      has_console_utf8 = has_console_utf8 || argument == seven_zip::kConsoleUtf8;
    }
    if (!has_console_utf8) command.arguments.emplace_back(seven_zip::kConsoleUtf8);
  }
  const bool adds = args.size() > 0 && args[0] == seven_zip::kAdd;
  for (size_t i = 0; i < args.size(); ++i) {
    if (moved && i == *password_at) {
      if (adds) command.arguments.emplace_back(seven_zip::kPasswordPrefix);
      continue;
    }
    command.arguments.push_back(args[i]);
  }
  return command;
}

std::expected<platform::SpawnedChild, platform::SpawnError> spawn_sevenzip_command(
    SevenZipCommand command) {
  platform::ChildSpec spec;
  spec.program = std::move(command.program);
  spec.arguments = std::move(command.arguments);
  spec.standard_input = std::move(command.standard_input);
  spec.working_folder = std::move(command.working_folder);
  spec.inherited_fd = command.inherited_folder;
  return platform::spawn_child(std::move(spec));
}

EngineFailure sevenzip_exit_failure_message(int32_t exit_code, std::string_view output,
                                            std::string_view error_output,
                                            std::string_view archive) {
  // Neutralised once joined: the end of the output and the start of the error text may form a tag.
  std::string engine_text(trim_white_space(output));
  engine_text += trim_white_space(platform::to_valid_utf8(error_output));
  engine_text = neutralize_engine_tags(engine_text);
  AppFailure failure{AppErrorCode::ERR_ENGINE_FAILED, exit_failure_text(exit_code, engine_text)};
  return EngineFailure{std::move(failure), exit_code, std::move(engine_text), std::string(archive)};
}

AppFailure sevenzip_listing_failure(int32_t exit_code, std::string_view text,
                                    std::string_view archive) {
  return AppFailure{classify_engine_error_text(text, archive),
                    exit_failure_text(exit_code, neutralize_engine_tags(trim_white_space(text)))};
}

namespace {

// Reads 7zz's standard output to its end into `reader`. After a read that empties the pipe it lets
// output gather for a moment (or until 7zz ends), so that 7zz's writes find the pipe not empty and
// wake nobody.
void read_run_output(platform::UniqueFd output, platform::ChildProcess& child,
                     SevenZipOutputReader& reader) {
  (void)platform::set_pipe_capacity(output.get(), kOutputPipeBytes);
  std::array<char, 8192> buffer;
  for (;;) {
    auto n = platform::read_some(output.get(), buffer);
    if (!n || *n == 0) break;
    reader.feed(std::string_view(buffer.data(), *n));
    if (*n < buffer.size()) (void)child.wait_ended_for(kOutputGatherTime);
  }
  reader.finish();
}

// The answer of a run that exited with 0 or 1 and was not cancelled; progress reaches 100.
SevenZipRunSuccess succeeded_run(const SevenZipArgs& args, int exit_code,
                                 const SevenZipOutputReader& reader,
                                 const ProgressCallback& progress) {
  observe::record_stage(observe::Stage::kEngineDataDone);
  const bool checks_summary =
      args.size() > 0 && (args[0] == seven_zip::kExtract || args[0] == seven_zip::kTest);
  const bool warnings =
      exit_code == 1 || (checks_summary && parse_sevenzip_summary(reader.collected()));
  if (warnings) observe::note_operation_effect(0);
  if (progress && reader.last_percent().value_or(0) < 100) progress(100, reader.item_count());
  return SevenZipRunSuccess{exit_code, warnings, reader.item_count(),
                            exit_code == 1 ? reader.collected() : std::string()};
}

}  // namespace

std::expected<SevenZipRunSuccess, EngineFailure> run_sevenzip(
    const std::string& program, const SevenZipArgs& args,
    std::vector<std::filesystem::path> paths_to_reserve, const ProgressCallback& progress,
    const ItemCallback& item, const FinishingStep& finishing) {
  EngineExecution execution(args);
  auto command = build_sevenzip_command(program, add_progress_switches(args));
  if (!command) return std::unexpected(std::move(command.error()));

  auto reservation = acquire_reservation(std::move(paths_to_reserve));
  if (!reservation) return std::unexpected(std::move(reservation.error()));

  auto spawned = spawn_sevenzip_command(std::move(*command));
  if (!spawned) return std::unexpected(launch_failure_message(spawned.error().error));
  platform::ChildProcess& child = spawned->process;
  // Declared before the run's guard: a fault stops the child first, then the reader ends.
  std::string error_text;
  std::jthread drain;

  auto control = sevenzip_job_control(child);
  if (!control) return std::unexpected(std::move(control.error()));  // the child is killed, reaped
  const uint64_t id = attach_child_to_reservation(std::move(*reservation), std::move(*control));
  AttachedRun run(id, child);
  observe::record_stage(observe::Stage::kEngineStarted);

  try {
    drain = std::jthread([&error_text, fd = std::move(spawned->standard_error)]() mutable {
      error_text = pipe_drain_thread(std::move(fd));
    });
  } catch (const std::system_error& error) {
    throw InternalFault(std::string("the standard-error reader could not be started: ") +
                        error.what());
  }

  SevenZipOutputReader reader(progress, item);
  read_run_output(std::move(spawned->standard_output), child, reader);
  drain.join();

  auto exit_code = child.wait();
  if (!exit_code) {
    (void)child.kill_job();
    (void)child.terminate();
    (void)child.wait();
    if (finishing) finishing(true);
    run.finish();
    return std::unexpected(wait_failure_message());
  }

  // 7zz names files in the folder it inherited by that folder's path in /proc: the user reads
  // the path the folder was made with.
  const auto shown = [&](std::string_view text) {
    if (args.inherited_folder().fd < 0) return std::string(text);
    return with_inherited_folder_shown(text, args.inherited_folder());
  };
  std::expected<SevenZipRunSuccess, EngineFailure> result;
  if (reservation_cancel_requested(id)) {
    result = std::unexpected(cancelled_message());
  } else if (static_cast<uint32_t>(*exit_code) >= 2) {
    result = std::unexpected(sevenzip_exit_failure_message(
        *exit_code, shown(reader.collected()), shown(error_text), archive_operand(args)));
  } else {
    result = succeeded_run(args, *exit_code, reader, progress);
    result->output = shown(result->output);
  }
  if (finishing) finishing(!result.has_value());
  run.finish();
  return result;
}

std::expected<SevenZipCapture, EngineFailure> run_sevenzip_capture(const std::string& program,
                                                                   const SevenZipArgs& args) {
  EngineExecution execution(args);
  auto spawned = spawn_capture_child(program, args);
  if (!spawned) return std::unexpected(std::move(spawned.error()));
  observe::record_stage(observe::Stage::kEngineStarted);
  auto streams = platform::read_both_to_end(spawned->standard_output.get(),
                                            spawned->standard_error.get());
  auto exit_code = spawned->process.wait();
  if (streams && exit_code) spawned->process.reap();
  auto result = capture_result(std::move(streams), exit_code, archive_operand(args));
  if (result) observe::record_stage(observe::Stage::kEngineDataDone);
  return result;
}

std::expected<std::unique_ptr<SevenZipCaptureInBackground>, EngineFailure>
SevenZipCaptureInBackground::start(const std::string& program, const SevenZipArgs& args,
                                   ActiveReservation guard) {
  EngineExecution execution(args);
  auto spawned = spawn_capture_child(program, args);
  if (!spawned) return std::unexpected(std::move(spawned.error()));
  auto control = sevenzip_job_control(spawned->process);
  if (!control) return std::unexpected(std::move(control.error()));

  std::unique_ptr<SevenZipCaptureInBackground> run(new SevenZipCaptureInBackground());
  run->child_ = std::move(spawned->process);
  run->archive_ = archive_operand(args);
  run->reservation_ = attach_child_to_reservation(std::move(guard), std::move(*control));
  observe::record_stage(observe::Stage::kEngineStarted);
  // The span closes with this call; the reader records the end of the child's data on its copy.
  run->engine_span_ = observe::current_execution();
  try {
    run->reader_ = std::jthread(
        [raw = run.get(), output = std::move(spawned->standard_output),
         error = std::move(spawned->standard_error)]() mutable {
          raw->read_until_ended(std::move(output), std::move(error));
        });
  } catch (const std::system_error& error) {
    throw InternalFault(std::string("the listing reader could not be started: ") + error.what());
  }
  return run;
}

void SevenZipCaptureInBackground::read_until_ended(platform::UniqueFd output,
                                                   platform::UniqueFd error) {
  streams_ = platform::read_both_to_end(output.get(), error.get());
  if (!streams_) {
    // Nobody reads the pipes any more: stop the child rather than wait for it forever.
    (void)child_.kill_job();
    (void)child_.terminate();
  }
  output.reset();
  error.reset();
  exit_code_ = child_.wait();
  cancelled_ = reservation_cancel_requested(reservation_);
  if (engine_span_ && streams_ && exit_code_ && static_cast<uint32_t>(*exit_code_) < 2 &&
      !cancelled_) {
    observe::record_stage_for(std::move(*engine_span_), observe::Stage::kEngineDataDone);
  }
  // The child has ended: its kill handles may go.
  release_reservation(reservation_);
}

std::expected<SevenZipCapture, EngineFailure> SevenZipCaptureInBackground::finish() {
  finished_ = true;
  if (reader_.joinable()) reader_.join();
  // Also waits for a canceller still holding the reservation before the child is reaped.
  finish_engine_child(reservation_, child_);
  if (cancelled_) return std::unexpected(cancelled_message());
  return capture_result(std::move(streams_), exit_code_, archive_);
}

SevenZipCaptureInBackground::~SevenZipCaptureInBackground() {
  if (finished_) return;
  (void)child_.kill_job();
  (void)child_.terminate();
  (void)finish();
}

}  // namespace orvanta
