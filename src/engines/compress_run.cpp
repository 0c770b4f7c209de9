#include "engines/compress_run.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <system_error>
#include <thread>

#include "codecs/format_catalogue.h"
#include "engines/child_process.h"
#include "engines/engine_text.h"
#include "engines/compress_command.h"
#include "engines/seven_zip_interface.h"
#include "engines/seven_zip_runner.h"
#include "observe/execution_stack.h"
#include "platform/child_process.h"
#include "safefs/file_identity.h"

namespace orvanta {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPasswordPrompt = "Enter password (will not be echoed):";
constexpr std::string_view kShortPasswordPrompt = "Enter password:";

// A shared handle on a buffer the caller keeps alive for the whole run; it owns nothing.
platform::SharedSecret borrowed_secret(const platform::SecretBuffer* password) {
  if (password == nullptr) return {};
  return platform::SharedSecret(platform::SharedSecret(), password);
}

// Whether a listing line names an entry: not empty, not one of 7zz's password prompts.
bool is_entry_line(std::string_view line) {
  const std::string_view text = trim_white_space(line);
  return !text.empty() && text != kPasswordPrompt && text != kShortPasswordPrompt;
}

// 7zz's summary lists what it missed, one item a line, each "<path> : errno=N : <text>" (a line
// feed in a name shows as '_', so an item never spans lines): what its scan could not reach under
// "Scan WARNINGS for files and folders:", what it found but could not open or read under
// "WARNINGS for files:" (counted in "WARNING: Cannot open N file(s)"); each list ends with a rule.
constexpr std::string_view kScanWarningsHeading = "Scan WARNINGS for files and folders:";
constexpr std::string_view kOpenWarningsHeading = "WARNINGS for files:";
constexpr std::string_view kCannotOpenSummary = "WARNING: Cannot open ";
constexpr std::string_view kListEnd = "----------------";
constexpr std::string_view kSystemErrorMarker = " : errno=";
// The system errors of a link that leads nowhere: ENOENT, ENOTDIR, ELOOP.
constexpr std::array<int, 3> kDanglingLinkErrors = {2, 20, 40};

// Whether a scan warning is that of a link that leads nowhere. The system error stands last: a
// name may hold an error's words, never after it.
bool warns_of_dangling_link(std::string_view item) {
  const size_t at = item.rfind(kSystemErrorMarker);
  if (at == std::string_view::npos) return false;
  const std::string_view error = item.substr(at + kSystemErrorMarker.size());
  int number = 0;
  const auto [end, code] = std::from_chars(error.data(), error.data() + error.size(), number);
  const std::string_view after(end, error.data() + error.size());
  if (code != std::errc() || !after.starts_with(" : ")) return false;
  return std::ranges::find(kDanglingLinkErrors, number) != kDanglingLinkErrors.end();
}

// Whether 7zz's output reports an input it could not read, so that the archive lacks it: any item
// it found but could not open, and any its scan could not reach (an unreadable folder, or a file
// in a folder it may list but not enter) except a link that leads nowhere, which stays a warning.
bool reports_missed_input(std::string_view output) {
  bool in_scan_warnings = false;
  for (std::string_view rest = output; !rest.empty();) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // A progress display erased with backspaces may stand before a heading.
    std::string_view text = line;
    if (const size_t erased = text.find_last_of("\b\r"); erased != std::string_view::npos) {
      text = text.substr(erased + 1);
    }
    text = trim_white_space(text);
    if (text == kOpenWarningsHeading || text.starts_with(kCannotOpenSummary)) return true;
    if (text == kScanWarningsHeading) {
      in_scan_warnings = true;
    } else if (in_scan_warnings) {
      // The whole line, which a name cannot end early: the rule, or an item.
      const std::string_view item = trim_white_space(line);
      if (item == kListEnd) {
        in_scan_warnings = false;
      } else if (!item.empty() && !warns_of_dangling_link(item)) {
        return true;
      }
    }
  }
  return false;
}

enum class ListingVerdict : uint8_t { kHasEntry, kEmpty, kUnknown };

// Lists `output` and stops at the first entry line.
ListingVerdict list_for_entries(const fs::path& program, const fs::path& output,
                                const platform::SecretBuffer* password) {
  const SevenZipArgs plain{seven_zip::kList, seven_zip::kBareListing, seven_zip::kConsoleUtf8,
                           seven_zip::kFullPaths, seven_zip::kEndOfSwitches, output.string()};
  auto command = build_sevenzip_command(program.string(),
                                        insert_password_switch(plain, borrowed_secret(password)));
  if (!command) return ListingVerdict::kUnknown;
  auto spawned = spawn_sevenzip_command(std::move(*command));
  if (!spawned) return ListingVerdict::kUnknown;
  platform::ChildProcess& child = spawned->process;

  // Standard error is read and dropped, so that the child never blocks on it.
  std::jthread discard;
  try {
    discard = std::jthread(
        [fd = std::move(spawned->standard_error)]() mutable { (void)pipe_drain_thread(std::move(fd)); });
  } catch (const std::system_error&) {
    return ListingVerdict::kUnknown;  // the child is killed and reaped with its handle
  }

  platform::UniqueFd listing = std::move(spawned->standard_output);
  std::array<char, 8192> buffer;
  std::string line;
  bool entry = false;
  while (!entry) {
    auto n = platform::read_some(listing.get(), buffer);
    if (!n || *n == 0) break;
    for (char c : std::string_view(buffer.data(), *n)) {
      if (c != '\n') {
        line.push_back(c);
        continue;
      }
      if (is_entry_line(line)) {
        entry = true;
        break;
      }
      line.clear();
    }
  }
  if (!entry && is_entry_line(line)) entry = true;
  if (entry) {
    (void)child.kill_job();
    (void)child.terminate();
  }
  listing.reset();
  auto exit_code = child.wait();
  discard.join();
  child.reap();
  if (entry) return ListingVerdict::kHasEntry;
  if (!exit_code || *exit_code >= 2) return ListingVerdict::kUnknown;
  return ListingVerdict::kEmpty;
}

}  // namespace

std::expected<SevenZipCompressRunResult, EngineFailure> run_sevenzip_compress(
    const fs::path& program, const CompressArgs& args, const platform::SecretBuffer* password,
    const std::vector<fs::path>& reserve, const ProgressCallback& progress,
    const FinishStep& finish) {
  // The placeholder is the first "-p" among the leading switches; the runner puts its own password
  // switch back at the switches' end.
  SevenZipArgs plain;
  bool placeholder_seen = false;
  bool in_switches = true;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& argument = args[i];
    if (i > 0 && (argument.empty() || argument == seven_zip::kEndOfSwitches ||
                  !argument.starts_with('-'))) {
      in_switches = false;
    }
    if (in_switches && !placeholder_seen && argument == kPasswordSwitchPlaceholder) {
      placeholder_seen = true;
      continue;
    }
    plain.push_back(argument);
  }
  const SevenZipArgs command =
      placeholder_seen ? insert_password_switch(plain, borrowed_secret(password)) : plain;
  auto run = run_sevenzip(program.string(), command, reserve, progress, ItemCallback(), finish);
  if (!run) return std::unexpected(std::move(run.error()));
  return SevenZipCompressRunResult{run->exit_code, reports_missed_input(run->output)};
}

std::expected<void, CompressFailed> verify_compressed_entries(
    const fs::path& program, const fs::path& output, std::string_view format,
    const platform::SecretBuffer* password, const std::optional<FileIdentity>& committed,
    int exit_code) {
  if (exit_code != 1 || !committed) return {};
  const FormatRow* row = find_creatable_format(format);
  if (row == nullptr || row->single_file_only()) return {};

  observe::ExecutionGuard validation = observe::enter_execution(observe::ExecutionPurpose::kValidation);
  if (auto context = observe::current_execution()) {
    observe::record_stage_for(*context, observe::Stage::kValidationStarted);
  }
  const ListingVerdict verdict = list_for_entries(program, output, password);
  if (verdict == ListingVerdict::kUnknown) return {};
  observe::record_stage(observe::Stage::kValidationDone);
  if (verdict == ListingVerdict::kHasEntry) return {};

  return std::unexpected(
      remove_committed_output(output, *committed, kCompressNothingArchivedMessage));
}

std::expected<void, CompressFailed> refuse_archive_with_warnings(
    const fs::path& output, const std::optional<FileIdentity>& committed, bool input_missed) {
  if (!input_missed) return {};
  if (!committed) return std::unexpected(compress_failure(kCompressInputsMissedMessage, true));
  return std::unexpected(remove_committed_output(output, *committed, kCompressInputsMissedMessage));
}

CompressFailed remove_committed_output(const fs::path& output, const FileIdentity& committed,
                                       AppFailure failure) {
  CompressFailed result = compress_failure(std::move(failure), false);
  auto deleted = delete_if_identity_matches(output, committed);
  if (!deleted) {
    result.partial = true;
    if (deleted.error().residual) {
      result.add_residual({deleted.error().residual->path, deleted.error().residual->is_moving_item});
    }
  }
  return result;
}

}  // namespace orvanta
