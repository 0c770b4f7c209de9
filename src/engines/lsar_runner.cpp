/*
 * Runs lsar as a child process and turns its JSON output into listing records and archive
 * properties. run_lsar checks the path, builds the arguments with any password, takes a
 * reservation and calls run_unar_family_child. That function spawns the child in a job, drains
 * both pipes on other threads, and polls for the child's end against a size-based deadline.
 * unar_run_failure ranks the resulting UnarRunState, the output is parsed only if it is pure
 * ASCII, and the entry readers take each field under its key or an alias. Failures travel as
 * UnarFailure values and become user messages only through unar_failure_message.
 */
#include "engines/lsar_runner.h"

#include <algorithm>
#include <array>
#include <future>
#include <limits>
#include <set>

#include "core/app_error.h"
#include "core/saturating_add.h"
#include "core/user_messages.h"
#include "engines/engine_router.h"
#include "engines/engine_text.h"
#include "json/reader.h"
#include "observe/execution_stack.h"
#include "platform/clock.h"
#include "platform/path_state.h"
#include "platform/process_wait.h"
#include "platform/utf8.h"

namespace orvanta {

namespace {

// One row per UnarFailure value, giving the application code and the user text it is reported
// with.
struct UnarFailureRow {
  AppErrorCode code;
  std::string_view text;
  // The failure's own stable code where its application code would read only as the action's
  // fallback, whose text is that of an unreadable archive; empty otherwise.
  std::string_view failure_code = {};
};

// The failures of an lsar or unar run, in the order of UnarFailure.
constexpr std::array<UnarFailureRow, 12> kUnarFailures = {{
    {AppErrorCode::ERR_INTERNAL, "Orvanta: 他の処理を実行中です。完了までお待ちください"},
    {AppErrorCode::ERR_ENGINE_LAUNCH, "Orvanta: 読み込み処理を開始できませんでした"},
    {AppErrorCode::ERR_ARCHIVE_UNREADABLE, "Orvanta: 圧縮ファイルを読み込めませんでした"},
    {AppErrorCode::ERR_ARCHIVE_DAMAGED, "Orvanta: 圧縮ファイルのチェックに失敗しました"},
    {AppErrorCode::ERR_ENGINE_FAILED, "Orvanta: 解凍に失敗しました"},
    {AppErrorCode::ERR_CANCELLED, "Orvanta: 処理をキャンセルしました"},
    {AppErrorCode::ERR_TIMEOUT, "Orvanta: 処理が制限時間を超えたため終了しました"},
    {AppErrorCode::ERR_INTERNAL, "Orvanta: 解凍する項目の指定が正しくありません"},
    {AppErrorCode::ERR_INTERNAL, "Orvanta: 同名ファイルの処理方法を確認してから解凍してください"},
    {AppErrorCode::ERR_INTERNAL, kCommitFailedText, kCommitFailedCode},
    {AppErrorCode::ERR_INTERNAL, kTempCleanupFailedText, kTempCleanupFailedCode},
    {AppErrorCode::ERR_DEST_UNSAFE, "Orvanta: 圧縮ファイル内の項目名が、この保存先では別の項目と同じ場所を指すため、解凍を中止しました"},
}};

// The time limit is 180 s plus one second for each whole 5242880 bytes of archive, with at most
// 1620 extra seconds, so never more than 1800 s.
constexpr uint64_t kBaseLimitSeconds = 180;
constexpr uint64_t kBytesPerExtraSecond = 5242880;
constexpr uint64_t kMaxExtraSeconds = 1620;
// Each wait on the child lasts at most this long, so the deadline is checked about twenty times a
// second.
constexpr uint32_t kPollMilliseconds = 50;

// run_lsar always passes this switch first, and its output is parsed as JSON. The password switch
// is followed by the password as a separate argument.
constexpr std::string_view kLsarJsonSwitch = "-ja";
constexpr std::string_view kPasswordSwitch = "-p";

// Top-level keys of the lsar document. The format name is looked for directly first, then inside
// the properties object under kFormatNameKeys, in that order.
constexpr std::string_view kContents = "lsarContents";
constexpr std::string_view kFormatName = "lsarFormatName";
constexpr std::string_view kProperties = "lsarProperties";
constexpr std::array<std::string_view, 5> kFormatNameKeys = {
    "XADFormatName", "XADFileType", "XADArchiveParser", "formatName", "fileType"};

// A member's key, and the alias that is read only when the key is absent.
struct FieldKeys {
  std::string_view key;
  std::string_view alias;
};
constexpr FieldKeys kNameKeys{"XADFileName", "name"};
constexpr FieldKeys kTypeKeys{"XADFileType", "type"};
constexpr FieldKeys kDirectoryKeys{"XADIsDirectory", "isDirectory"};
constexpr FieldKeys kSizeKeys{"XADFileSize", "size"};
constexpr FieldKeys kPackedKeys{"XADCompressedSize", "compressedSize"};
constexpr FieldKeys kEncryptedKeys{"XADIsEncrypted", "isEncrypted"};
constexpr FieldKeys kMethodKeys{"XADCompressionName", "compressionName"};
// The date keys are tried in this order.
constexpr std::array<std::string_view, 3> kModifiedKeys = {
    "XADLastModificationDate", "XADLastModificationDateString", "modified"};

// The member under `key`, or under `alias` only when `key` is absent.
const json::Value* field(const json::Object& entry, std::string_view key, std::string_view alias) {
  // A key that is present with any value, including null or a wrong type, hides the alias.
  if (const json::Value* value = entry.find(key)) return value;
  return entry.find(alias);
}

// Gives null when neither member exists or the chosen one is not a string. The alias is not tried
// when the key holds a non-string.
const std::string* text_field(const json::Object& entry, FieldKeys keys) {
  const json::Value* value = field(entry, keys.key, keys.alias);
  return value != nullptr && value->is_string() ? &value->as_string() : nullptr;
}

// Trims Unicode white space from both ends of UTF-8 text.
std::string trim_unicode_space(std::string_view text) {
  // Gives the length in bytes of a white space character at the start of t: one for space and tab
  // through carriage return, two or three for the multi-byte sequences tested, and zero otherwise.
  const auto space_at_start = [](std::string_view t) -> size_t {
    if (t.empty()) return 0;
    const auto c = static_cast<unsigned char>(t[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (t.starts_with("\xC2\x85") || t.starts_with("\xC2\xA0")) return 2;
    if (t.starts_with("\xE1\x9A\x80") || t.starts_with("\xE3\x80\x80")) return 3;
    if (t.size() >= 3 && c == 0xE2) {
      const auto b1 = static_cast<unsigned char>(t[1]);
      const auto b2 = static_cast<unsigned char>(t[2]);
      if (b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;
      if (b1 == 0x81 && b2 == 0x9F) return 3;
    }
    return 0;
  };
  // A trailing character is found by trying suffixes of one, two and three bytes, accepting one
  // only when space_at_start consumes that whole suffix. A lone trailing continuation byte is
  // therefore never taken for a space.
  const auto space_at_end = [&](std::string_view t) -> size_t {
    for (size_t len = 1; len <= 3 && len <= t.size(); ++len) {
      if (space_at_start(t.substr(t.size() - len)) == len) return len;
    }
    return 0;
  };
  while (const size_t n = space_at_start(text)) text.remove_prefix(n);
  while (const size_t n = space_at_end(text)) text.remove_suffix(n);
  return std::string(text);
}

}  // namespace

// The row is picked by the enum's numeric value, so kUnarFailures must keep UnarFailure's order
// and length.
AppFailure unar_failure_message(UnarFailure failure) {
  const UnarFailureRow& row = kUnarFailures[static_cast<size_t>(failure)];
  return AppFailure{row.code, std::string(row.text), true, row.failure_code};
}

bool is_unar_cancelled_message(const AppFailure& failure) {
  // A cancel is recognised by comparing with the failure built for kCancelled.
  return failure == unar_failure_message(UnarFailure::kCancelled);
}

std::chrono::seconds unar_time_limit_for_size(std::optional<uint64_t> size) {
  // An unknown size gets only the base 180 s. For example, 104857600 bytes adds 104857600 /
  // 5242880 = 20 s, giving 200 s. Any size of 1620 × 5242880 bytes or more reaches the 1800 s cap.
  const uint64_t extra = size ? std::min(*size / kBytesPerExtraSecond, kMaxExtraSeconds) : 0;
  return std::chrono::seconds(kBaseLimitSeconds + extra);
}

std::chrono::seconds unar_time_limit(const std::filesystem::path& archive) {
  std::optional<uint64_t> size;
  // Links are followed when reading the size. If the state cannot be read, only the base limit
  // applies.
  if (const auto state = platform::item_state(archive.string(), platform::LinkMode::kFollow)) {
    size = state->size;
  }
  return unar_time_limit_for_size(size);
}

std::vector<std::string> unar_password_arguments(const platform::SharedSecret& password) {
  // When the password tests false, no switch is added at all.
  if (!password) return {};
  // The password becomes plain std::string text here. run_lsar wipes both the returned vector and
  // the argument list that receives its copy.
  return {std::string(kPasswordSwitch), std::string(password->text())};
}

void wipe_arguments(std::vector<std::string>& arguments) {
  for (std::string& argument : arguments) {
    // Writing through a volatile pointer keeps the zeroing stores from being dropped as dead. Only
    // the bytes are cleared; the sizes and allocations stay.
    volatile char* bytes = argument.data();
    for (size_t i = 0; i < argument.size(); ++i) bytes[i] = 0;
  }
}

std::optional<uint64_t> lsar_u64_field(const json::Object& entry, std::string_view key,
                                       std::string_view alias) {
  const json::Value* value = field(entry, key, alias);
  if (value == nullptr) return std::nullopt;
  // A JSON unsigned number is taken as it is. Text is accepted only as digits with an optional
  // leading '+'. A negative number, a fraction or any other type gives none.
  if (value->type() == json::Value::Type::kUint) return value->as_uint();
  if (value->is_string()) return parse_unsigned_decimal(value->as_string());
  return std::nullopt;
}

std::optional<bool> lsar_bool_field(const json::Object& entry, std::string_view key,
                                    std::string_view alias) {
  const json::Value* value = field(entry, key, alias);
  if (value == nullptr) return std::nullopt;
  // Booleans are read as themselves, unsigned numbers as nonzero, and "true" or "false" in any
  // ASCII case as the word says. For example, "TRUE" is true and "yes" is none.
  if (value->is_bool()) return value->as_bool();
  if (value->type() == json::Value::Type::kUint) return value->as_uint() != 0;
  if (value->is_string()) {
    if (equals_ascii_folded(value->as_string(), "true")) return true;
    if (equals_ascii_folded(value->as_string(), "false")) return false;
  }
  return std::nullopt;
}

// Only a text name is required. An element that is not an object, or that has no text name, fails
// the whole listing as unreadable.
std::expected<ListingRecord, UnarFailure> lsar_entry(const json::Value& value) {
  if (!value.is_object()) return std::unexpected(UnarFailure::kUnreadable);
  const json::Object& entry = value.as_object();
  const std::string* name = text_field(entry, kNameKeys);
  if (name == nullptr) return std::unexpected(UnarFailure::kUnreadable);
  ListingRecord record;
  record.path = *name;
  const std::string* type = text_field(entry, kTypeKeys);
  // Whether the entry is a folder is decided in order: an explicit flag, then a type of
  // "directory" in any ASCII case, then a name ending in '/'. For example, "docs/" with neither
  // flag nor type is a folder.
  if (const auto flag = lsar_bool_field(entry, kDirectoryKeys.key, kDirectoryKeys.alias)) {
    record.is_dir = *flag;
  } else if (type != nullptr && equals_ascii_folded(*type, "directory")) {
    record.is_dir = true;
  } else {
    record.is_dir = !name->empty() && name->back() == '/';
  }
  // A missing or unreadable size counts as zero here. lsar_document_properties tracks separately
  // whether the sizes were known.
  record.size = lsar_u64_field(entry, kSizeKeys.key, kSizeKeys.alias).value_or(0);
  record.packed_size = lsar_u64_field(entry, kPackedKeys.key, kPackedKeys.alias).value_or(0);
  // The first date key present decides. A non-text value there leaves modified unset and stops the
  // search without trying the next key.
  for (const std::string_view key : kModifiedKeys) {
    if (const json::Value* modified = entry.find(key)) {
      if (modified->is_string()) record.modified = modified->as_string();
      break;
    }
  }
  return record;
}

// Takes the top-level format name, or else the first property key present (a non-text value there
// ends the search). It then strips an "XAD...Parser" wrapper, trims Unicode white space, folds
// ASCII case and maps "zip archive" to "zip".
std::optional<std::string> lsar_format_name(const json::Value& document) {
  if (!document.is_object()) return std::nullopt;
  const json::Object& top = document.as_object();
  std::optional<std::string> taken;
  if (const json::Value* name = top.find(kFormatName); name != nullptr && name->is_string()) {
    taken = name->as_string();
  } else if (const json::Value* properties = top.find(kProperties);
             properties != nullptr && properties->is_object()) {
    for (const std::string_view key : kFormatNameKeys) {
      if (const json::Value* value = properties->as_object().find(key)) {
        if (value->is_string()) taken = value->as_string();
        break;
      }
    }
  }
  if (!taken) return std::nullopt;
  std::string_view text = *taken;
  // For example, "XADZipParser" has 12 bytes and keeps substr(3, 3), which is "Zip". Nine bytes is
  // the shortest form: "XADParser" leaves an empty name.
  if (text.size() >= 9 && text.starts_with("XAD") && text.ends_with("Parser")) {
    text = text.substr(3, text.size() - 9);
  }
  std::string normalised = ascii_lower(trim_unicode_space(text));
  if (normalised == "zip archive") normalised = "zip";
  return normalised;
}

std::expected<json::Value, UnarFailure> parse_lsar_document(std::string_view output) {
  // Any byte of 0x80 or above rejects the whole output as unreadable before parsing, so only pure
  // ASCII output reaches the JSON parser.
  if (std::ranges::any_of(output, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return std::unexpected(UnarFailure::kUnreadable);
  }
  auto document = json::parse(output);
  if (!document) return std::unexpected(UnarFailure::kUnreadable);
  return std::move(*document);
}

// Records keep the array's order, and one bad element fails the whole listing.
std::expected<std::vector<ListingRecord>, UnarFailure> lsar_records(const json::Value& document) {
  const json::Value* contents =
      document.is_object() ? document.as_object().find(kContents) : nullptr;
  if (contents == nullptr || !contents->is_array()) {
    return std::unexpected(UnarFailure::kUnreadable);
  }
  std::vector<ListingRecord> records;
  records.reserve(contents->as_array().size());
  for (const json::Value& element : contents->as_array()) {
    auto record = lsar_entry(element);
    if (!record) return std::unexpected(record.error());
    records.push_back(std::move(*record));
  }
  return records;
}

std::expected<ArchiveListing, UnarFailure> lsar_document_listing(const json::Value& document) {
  auto records = lsar_records(document);
  if (!records) return std::unexpected(records.error());
  return ArchiveListing{std::move(*records), lsar_format_name(document)};
}

std::expected<ArchiveProperties, UnarFailure> lsar_document_properties(
    const json::Value& document, std::optional<uint64_t> physical_size) {
  const json::Value* contents =
      document.is_object() ? document.as_object().find(kContents) : nullptr;
  if (contents == nullptr || !contents->is_array()) {
    return std::unexpected(UnarFailure::kUnreadable);
  }
  ArchiveProperties properties;
  properties.archive_type = lsar_format_name(document);
  properties.physical_size = physical_size;
  // Both sizes start as known and become unknown only when an entry that is not a folder lacks the
  // value. A folder without a size does not count against them.
  properties.unpacked_size_known = true;
  properties.packed_size_known = true;
  std::optional<bool> encrypted;
  for (const json::Value& element : contents->as_array()) {
    auto record = lsar_entry(element);
    if (!record) return std::unexpected(record.error());
    const json::Object& entry = element.as_object();
    if (record->is_dir) {
      // Counts saturate instead of wrapping around.
      properties.directory_count = saturating_add(properties.directory_count, 1);
    } else {
      properties.file_count = saturating_add(properties.file_count, 1);
    }
    const auto sum = [&](FieldKeys keys, uint64_t& total, bool& known) {
      if (const auto value = lsar_u64_field(entry, keys.key, keys.alias)) {
        total = saturating_add(total, *value);
      } else if (!record->is_dir) {
        known = false;
      }
    };
    sum(kSizeKeys, properties.unpacked_size, properties.unpacked_size_known);
    sum(kPackedKeys, properties.packed_size, properties.packed_size_known);
    if (const auto flag = lsar_bool_field(entry, kEncryptedKeys.key, kEncryptedKeys.alias)) {
      // Encryption stays unknown until some entry carries a flag, and then any true flag wins. For
      // example, flags false, none and true give true; only flags that are all false give false.
      encrypted = encrypted.value_or(false) || *flag;
    }
    if (const std::string* method = text_field(entry, kMethodKeys)) properties.add_method(*method);
  }
  properties.encrypted =
      !encrypted ? Tristate::kUnknown : (*encrypted ? Tristate::kTrue : Tristate::kFalse);
  properties.solid = Tristate::kUnknown;
  properties.comment_present = Tristate::kUnknown;
  // The ratio is computed from the sums in every case; it is meaningful only when available.
  properties.ratio_available = properties.unpacked_size_known && properties.packed_size_known &&
                               properties.unpacked_size > 0;
  properties.ratio_percent =
      properties.unpacked_size > 0
          ? static_cast<double>(properties.packed_size) /
                static_cast<double>(properties.unpacked_size) * 100.0
          : 0.0;
  return properties;
}

// Counts the entries that are not folders standing above another entry. Each path prefix that ends
// before a '/' is an ancestor. For example, "a/", "a/b.txt" and "c/" count 2: "a" is an ancestor,
// and "c" is a folder with nothing below it.
uint64_t count_listing_leaf_entries(const std::vector<ListingRecord>& records) {
  const auto without_trailing_slashes = [](std::string_view path) {
    while (path.ends_with('/')) path.remove_suffix(1);
    return path;
  };
  // The set holds views into the records' paths, which stay alive for the whole call.
  std::set<std::string_view> ancestors;
  for (const ListingRecord& record : records) {
    const std::string_view path = without_trailing_slashes(record.path);
    for (size_t slash = path.find('/'); slash != std::string_view::npos;
         slash = path.find('/', slash + 1)) {
      ancestors.insert(path.substr(0, slash));
    }
  }
  uint64_t count = 0;
  for (const ListingRecord& record : records) {
    // Files are always counted, each duplicate too, even when a file's path is another entry's
    // ancestor.
    if (!record.is_dir || !ancestors.contains(without_trailing_slashes(record.path))) {
      count = saturating_add(count, 1);
    }
  }
  return count;
}

// --- The run -------------------------------------------------------------------------------------

UnarChildRun::UnarChildRun(UnarChildRun&& other) noexcept
    : reservation_id_(other.reservation_id_),
      process_(std::move(other.process_)),
      canceller_(std::move(other.canceller_)),
      state_(std::move(other.state_)),
      finished_(std::exchange(other.finished_, true)) {
  // The moved-from run is marked finished and its canceller emptied, so its destructor neither
  // finishes the child nor joins a thread.
  other.canceller_.reset();
}

UnarChildRun::~UnarChildRun() { finish(); }

// Calling this more than once is harmless: the flag is set first, so a second call, or the
// destructor after an explicit call, does nothing. The child is finished through its reservation
// before any canceller thread is joined.
void UnarChildRun::finish() {
  if (finished_) return;
  finished_ = true;
  finish_engine_child(reservation_id_, process_);
  if (canceller_ && canceller_->joinable()) canceller_->join();
  canceller_.reset();
}

// Precedence runs from a failed wait or read, to a timeout, to a cancel, to a nonzero exit. For
// example, a run that timed out and exited with 1 reports kTimedOut.
std::optional<UnarFailure> unar_run_failure(const UnarRunState& state, UnarFailure engine_failure) {
  if (state.failed) return engine_failure;
  if (state.timed_out) return UnarFailure::kTimedOut;
  if (state.cancel_requested) return UnarFailure::kCancelled;
  if (state.exit_code != 0) return engine_failure;
  return std::nullopt;
}

// A cancelled acquisition maps to kCancelled; any other failure, whatever its code, is reported as
// busy.
std::expected<ActiveReservation, UnarFailure> acquire_unar_reservation(
    std::vector<std::filesystem::path> paths) {
  auto guard = acquire_reservation(std::move(paths));
  if (guard) return std::move(*guard);
  return std::unexpected(guard.error().code == AppErrorCode::ERR_CANCELLED ? UnarFailure::kCancelled
                                                                          : UnarFailure::kBusy);
}

std::expected<UnarChildRun, UnarFailure> run_unar_family_child(
    ActiveReservation guard, const std::filesystem::path& program,
    const std::vector<std::string>& arguments, std::chrono::milliseconds time_limit,
    const ProgressCallback* progress, int inherited) {
  // The child runs with the program's own folder as its working folder, so a program path without
  // a folder is refused as a launch failure.
  if (!program.has_parent_path()) return std::unexpected(UnarFailure::kLaunchFailed);
  auto spawned = spawn_engine_in_job(std::move(guard), program.string(), arguments,
                                     program.parent_path().string(), kEngineMemoryLimit, inherited);
  if (!spawned) return std::unexpected(UnarFailure::kLaunchFailed);
  observe::record_stage(observe::Stage::kEngineStarted);

  UnarChildRun run;
  run.reservation_id_ = spawned->reservation_id;
  run.process_ = std::move(spawned->process);
  run.finished_ = false;

  // The readers own their pipe ends and close them when they are done.
  auto output_reader = std::async(std::launch::async, [fd = std::move(spawned->standard_output)] {
    return read_to_end(fd.get());
  });
  auto error_reader = std::async(std::launch::async, [fd = std::move(spawned->standard_error)] {
    return capture_child_output(fd.get(), kErrorCaptureLimit, kErrorCaptureLimit);
  });
  // Progress is reported once, as zero of zero, and not again.
  if (progress != nullptr && *progress) (*progress)(0, 0);

  UnarRunState& state = run.state_;
  const uint64_t deadline = platform::monotonic_ms() + static_cast<uint64_t>(time_limit.count());
  bool marked = false;
  for (;;) {
    const auto ended = platform::wait_process_end(run.process_, kPollMilliseconds);
    const uint64_t now = platform::monotonic_ms();
    if (ended && *ended) {
      // An end first seen after the deadline still counts as a timeout.
      if (now >= deadline) marked = true;
      break;
    }
    // Polling continues while the wait works and the deadline lies ahead. Once the deadline
    // passes, or the wait fails, the run is marked and a single canceller thread is started, and
    // polling goes on until the child ends.
    if (!marked && ended && now < deadline) continue;
    marked = true;
    if (!run.canceller_) {
      run.canceller_.emplace([id = run.reservation_id_] { (void)cancel_child_thread(id); });
    }
    if (!ended) {
      // The wait itself fails: the canceller ends the job, so a blocking wait returns.
      break;
    }
  }
  // timed_out is also set when the wait itself failed, not only after the deadline.
  state.timed_out = marked;

  // A blocking wait collects the exit code. If it fails, the run is marked failed with exit code
  // 0, and unar_run_failure reports that as the engine failure.
  if (auto code = run.process_.wait()) {
    state.exit_code = static_cast<uint32_t>(*code);
  } else {
    state.failed = true;
    state.exit_code = 0;
  }
  // Collecting the readers' results waits for both threads. A failed read marks the run failed
  // even when the exit code is 0.
  if (auto output = output_reader.get()) {
    state.standard_output = std::move(*output);
  } else {
    state.failed = true;
  }
  if (auto captured = error_reader.get()) {
    state.standard_error = std::move(*captured);
  } else {
    state.failed = true;
  }
  // This is read after the child has ended, so a cancel requested at any time during the run is
  // seen.
  state.cancel_requested = reservation_cancel_requested(run.reservation_id_);
  return run;
}

std::expected<json::Value, AppFailure> run_lsar(const std::filesystem::path& lsar,
                                                 const std::filesystem::path& archive,
                                                 const platform::SharedSecret& password,
                                                 const UnarRunOptions& options) {
  // lsar ends with an exception on an argument that is not UTF-8 text (a folder name in Shift-JIS
  // bytes): it is never started with one.
  if (!platform::is_valid_utf8(archive.string())) {
    return std::unexpected(unar_failure_message(UnarFailure::kUnreadable));
  }
  observe::ExecutionGuard validation = observe::enter_execution(observe::ExecutionPurpose::kValidation);
  observe::record_stage(observe::Stage::kValidationStarted);

  // The arguments are ordered as the switch, then the optional password pair, then the archive
  // path last.
  std::vector<std::string> arguments{std::string(kLsarJsonSwitch)};
  std::vector<std::string> password_arguments = unar_password_arguments(password);
  arguments.insert(arguments.end(), password_arguments.begin(), password_arguments.end());
  // The separate password copy is wiped at once. The copy inside arguments is wiped on each path
  // below, both after a failed reservation and after the run.
  wipe_arguments(password_arguments);
  arguments.push_back(archive.string());

  const std::optional<std::string> label = archive_extension(archive);
  const std::chrono::milliseconds limit = options.time_limit.value_or(unar_time_limit(archive));

  observe::ExecutionGuard engine = observe::enter_execution(observe::ExecutionPurpose::kEngine);
  observe::record_engine_selected(observe::TimingEngineKind::kUnar,
                                  label ? std::optional<std::string_view>(*label) : std::nullopt,
                                  std::nullopt);

  auto guard = acquire_unar_reservation({});
  if (!guard) {
    wipe_arguments(arguments);
    return std::unexpected(unar_failure_message(guard.error()));
  }
  auto run = run_unar_family_child(std::move(*guard), lsar, arguments, limit, nullptr);
  // The arguments are wiped as soon as the child returns, whether it started or not.
  wipe_arguments(arguments);
  if (!run) return std::unexpected(unar_failure_message(run.error()));

  // The finishing step.
  std::expected<json::Value, UnarFailure> result = std::unexpected(UnarFailure::kUnreadable);
  const UnarRunState& state = run->state();
  // Any run failure here reads as an unreadable archive. Only a clean exit is parsed, and the
  // stages are recorded only when parsing succeeds.
  if (const auto failure = unar_run_failure(state, UnarFailure::kUnreadable)) {
    result = std::unexpected(*failure);
  } else {
    result = parse_lsar_document(*state.standard_output);
    if (result) {
      observe::record_stage(observe::Stage::kEngineDataDone);
      observe::record_stage(observe::Stage::kValidationDone);
    }
  }
  // The captured outputs are released before finish(), once the document has been built from them.
  run->state().standard_output.reset();
  run->state().standard_error.reset();
  // Calling finish() here ends the child before the result is returned, so the destructor later
  // does nothing.
  run->finish();
  if (!result) return std::unexpected(unar_failure_message(result.error()));
  return std::move(*result);
}

std::expected<ArchiveProperties, AppFailure> unar_inspect(const std::filesystem::path& lsar,
                                                           const std::filesystem::path& archive,
                                                           const platform::SharedSecret& password,
                                                           const UnarRunOptions& options) {
  auto document = run_lsar(lsar, archive, password, options);
  if (!document) return std::unexpected(std::move(document.error()));
  std::optional<uint64_t> physical_size;
  // The physical size is the followed file's size, read after the run; it is left unknown if the
  // file cannot be read.
  if (const auto state = platform::item_state(archive.string(), platform::LinkMode::kFollow)) {
    physical_size = state->size;
  }
  // An entry error is turned into its user message here, and the format name comes from the same
  // document.
  auto properties = lsar_document_properties(*document, physical_size);
  if (!properties) return std::unexpected(unar_failure_message(properties.error()));
  return std::move(*properties);
}

std::expected<ArchiveListing, AppFailure> unar_list(const std::filesystem::path& lsar,
                                                     const std::filesystem::path& archive,
                                                     const platform::SharedSecret& password,
                                                     const UnarRunOptions& options) {
  // This is the same run as unar_inspect; only the records and the format name are taken from the
  // document.
  auto document = run_lsar(lsar, archive, password, options);
  if (!document) return std::unexpected(std::move(document.error()));
  auto listing = lsar_document_listing(*document);
  if (!listing) return std::unexpected(unar_failure_message(listing.error()));
  return std::move(*listing);
}

}  // namespace orvanta
