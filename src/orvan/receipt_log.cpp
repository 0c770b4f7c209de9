#include "orvan/receipt_log.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <unordered_map>

#include "json/reader.h"
#include "json/validator.h"
#include "json/writer.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/private_files.h"
#include "platform/random.h"

namespace orvanta {

// A segment whose every line was found valid and free of the new record id, with what the
// choice of the target needs of it and the status of the file it was read from.
struct CheckedSegment {
  platform::FileStatus status;
  uint64_t size = 0;
  uint64_t line_feeds = 0;
  bool ends_with_line_feed = true;  // or empty
};

namespace {

using platform::FileOpen;
using platform::Symlinks;
using platform::UniqueFd;
using platform::Unlink;

constexpr std::string_view kLockFileName = ".receipt-log-v1.lock";
constexpr std::string_view kSegmentPrefix = "receipts-";
constexpr std::string_view kSegmentSuffix = ".jsonl";

using Segments = std::vector<std::pair<uint64_t, std::string>>;

// The value of one or more decimal digits, within 64 bits.
std::optional<uint64_t> decimal_of(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string_view record_member_of(ReceiptLogKind kind) {
  switch (kind) {
    case ReceiptLogKind::kReceipt: return "receipt";
    case ReceiptLogKind::kWorkflowReceipt: return "workflow_receipt";
    case ReceiptLogKind::kPolicyAudit: return "policy_audit_receipt";
  }
  return "receipt";
}

std::expected<Segments, ReceiptLogFailure> list_segments_at(int dir_fd) {
  auto names = platform::list_directory_at(dir_fd);
  if (!names) return std::unexpected(ReceiptLogFailure{});
  Segments segments;
  for (std::string& name : *names) {
    if (auto number = segment_number_of(name)) segments.emplace_back(*number, std::move(name));
  }
  std::stable_sort(segments.begin(), segments.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return segments;
}

std::expected<std::string, ReceiptLogFailure> read_segment(int dir_fd, const std::string& name) {
  auto fd = platform::open_private_file(dir_fd, name, FileOpen::kReadOnly);
  if (!fd) return std::unexpected(ReceiptLogFailure{});
  auto content = platform::read_all(fd->get());
  if (!content) return std::unexpected(ReceiptLogFailure{});
  return std::move(*content);
}

// What the log needs of one line, read without building its tree: the class, the record id
// and the record member's text (a view into the line).
struct LineFacts {
  ReceiptLineClass line_class = ReceiptLineClass::kInvalid;
  std::string record_id;
  std::string_view record;
};

const std::string_view* member_text(const std::vector<json::RawMember>& members,
                                    std::string_view name) {
  for (const json::RawMember& member : members) {
    if (member.name == name) return &member.value;
  }
  return nullptr;
}

// Classifies one line by the accepted envelope shapes; `members` is scratch space.
LineFacts classify_line(std::string_view line,
                        const std::function<bool(const json::Value&)>& valid_policy_audit,
                        std::vector<json::RawMember>& members) {
  LineFacts facts;
  if (!json::is_valid_json(line, &members)) return facts;
  const std::string_view* version_text = member_text(members, "envelope_version");
  const std::string_view* kind_text = member_text(members, "kind");
  const std::string_view* written = member_text(members, "written_at_unix_ms");
  if (version_text == nullptr || kind_text == nullptr || written == nullptr ||
      !json::u64_of_literal(*written)) {
    return facts;
  }
  const std::optional<std::string> version = json::string_of_literal(*version_text);
  const std::optional<std::string> kind = json::string_of_literal(*kind_text);
  if (!version || !kind) return facts;
  const std::string& v = *version;
  const std::string& k = *kind;
  const auto is_object = [](const std::string_view* text) {
    return text != nullptr && text->starts_with('{');
  };

  if (v == "0.1") {
    const std::string_view* receipt = member_text(members, "receipt");
    if (members.size() != 4 || k != "receipt" || !is_object(receipt)) return facts;
    facts.line_class = ReceiptLineClass::kLegacyReceipt;
    facts.record = *receipt;
    return facts;
  }
  if (v != "0.2" && v != "0.3") return facts;

  ReceiptLineClass line_class;
  std::string_view member;
  if (k == "receipt") {
    line_class = ReceiptLineClass::kReceipt;
    member = "receipt";
  } else if (k == "workflow_receipt") {
    line_class = ReceiptLineClass::kWorkflowReceipt;
    member = "workflow_receipt";
  } else if (k == "policy_audit" && v == "0.3") {
    line_class = ReceiptLineClass::kPolicyAudit;
    member = "policy_audit_receipt";
  } else {
    return facts;
  }
  const std::string_view* record_id_text = member_text(members, "record_id");
  const std::string_view* record = member_text(members, member);
  if (members.size() != 5 || record_id_text == nullptr || !is_object(record)) return facts;
  std::optional<std::string> record_id = json::string_of_literal(*record_id_text);
  if (!record_id || !is_record_id(*record_id)) return facts;
  if (line_class == ReceiptLineClass::kPolicyAudit) {
    // Only policy-audit records are checked member by member, so only they get a tree.
    auto tree = json::parse(*record);
    if (!tree || !valid_policy_audit || !valid_policy_audit(*tree)) return facts;
  }
  facts.line_class = line_class;
  facts.record_id = *std::move(record_id);
  facts.record = *record;
  return facts;
}

// Calls `visit(line facts)` for every line of a segment's content; fails on an invalid line.
// The facts' record text lives only during the call. Returns the number of line feeds.
template <typename Visit>
std::expected<uint64_t, ReceiptLogFailure> scan_content(
    std::string_view rest, const std::function<bool(const json::Value&)>& valid_policy_audit,
    std::vector<json::RawMember>& members, Visit visit) {
  uint64_t line_feeds = 0;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (end == std::string_view::npos) {
      rest = std::string_view();
    } else {
      rest.remove_prefix(end + 1);
      ++line_feeds;
    }
    LineFacts facts = classify_line(line, valid_policy_audit, members);
    if (facts.line_class == ReceiptLineClass::kInvalid) return std::unexpected(ReceiptLogFailure{});
    visit(facts);
  }
  return line_feeds;
}

// Calls `visit(line facts, segment number)` for every line of every segment; fails on an
// unreadable segment or an invalid line.
template <typename Visit>
std::expected<void, ReceiptLogFailure> scan_segments(
    int dir_fd, const std::function<bool(const json::Value&)>& valid_policy_audit, Visit visit) {
  auto segments = list_segments_at(dir_fd);
  if (!segments) return std::unexpected(segments.error());
  std::vector<json::RawMember> members;
  for (const auto& [number, name] : *segments) {
    auto content = read_segment(dir_fd, name);
    if (!content) return std::unexpected(content.error());
    auto scanned = scan_content(*content, valid_policy_audit, members,
                                [&](LineFacts& facts) { visit(facts, number); });
    if (!scanned) return std::unexpected(scanned.error());
  }
  return {};
}

// The same file in the same state: every write or truncation moves its size or its change
// time, which only a change of the system clock can set back.
bool unchanged(const platform::FileStatus& now, const platform::FileStatus& before) {
  return now.same_inode(before) && now.size == before.size &&
         now.write_time_ns == before.write_time_ns && now.change_time_ns == before.change_time_ns;
}

std::expected<CheckedSegment, ReceiptLogFailure> check_segment(
    int dir_fd, const std::string& name, std::string_view record_id,
    const std::function<bool(const json::Value&)>& valid_policy_audit,
    std::vector<json::RawMember>& members) {
  auto fd = platform::open_private_file(dir_fd, name, FileOpen::kReadOnly);
  if (!fd) return std::unexpected(ReceiptLogFailure{});
  // The status is taken before the read: a change after it moves the status.
  auto status = platform::stat_fd(fd->get());
  if (!status) return std::unexpected(ReceiptLogFailure{});
  auto content = platform::read_all(fd->get());
  if (!content) return std::unexpected(ReceiptLogFailure{});
  bool duplicate = false;
  auto line_feeds = scan_content(*content, valid_policy_audit, members, [&](LineFacts& line) {
    if (line.line_class != ReceiptLineClass::kLegacyReceipt && line.record_id == record_id) {
      duplicate = true;
    }
  });
  if (!line_feeds || duplicate) return std::unexpected(ReceiptLogFailure{});
  CheckedSegment checked;
  checked.status = *status;
  checked.size = content->size();
  checked.line_feeds = *line_feeds;
  checked.ends_with_line_feed = content->empty() || content->back() == '\n';
  return checked;
}

// check_segment for every segment; a segment that could not be checked has no entry (the check
// under the lock decides about it).
std::unordered_map<std::string, CheckedSegment> check_segments(
    int dir_fd, const Segments& segments, std::string_view record_id,
    const std::function<bool(const json::Value&)>& valid_policy_audit) {
  std::unordered_map<std::string, CheckedSegment> checked;
  std::vector<json::RawMember> members;
  for (const auto& [number, name] : segments) {
    auto segment = check_segment(dir_fd, name, record_id, valid_policy_audit, members);
    if (segment) checked.emplace(name, *segment);
  }
  return checked;
}

bool member_equals_text(const json::Object& object, std::string_view key, std::string_view text) {
  const json::Value* value = object.find(key);
  return value != nullptr && value->is_string() && value->as_string() == text;
}

bool member_equals_u64(const json::Object& object, std::string_view key, uint64_t expected) {
  const json::Value* value = object.find(key);
  uint64_t actual = 0;
  return value != nullptr && value->get_u64(actual) && actual == expected;
}

std::expected<void, ReceiptLogFailure> check_workflow_references(
    int dir_fd, const WorkflowReceipt& workflow, const std::vector<uint64_t>& retained,
    const std::function<bool(const json::Value&)>& valid_policy_audit) {
  for (const WorkflowStep& step : workflow.steps) {
    if (!step.receipt_ref) continue;
    const ReceiptRef& ref = *step.receipt_ref;
    size_t carriers = 0;
    std::optional<json::Value> receipt;
    uint64_t receipt_segment = 0;
    auto scanned = scan_segments(dir_fd, valid_policy_audit,
                                 [&](LineFacts& line, uint64_t segment) {
                                   if (line.record_id != ref.record_id) return;
                                   ++carriers;
                                   if (!receipt && line.line_class == ReceiptLineClass::kReceipt) {
                                     auto record = json::parse(line.record);
                                     receipt = record ? *std::move(record) : json::Value();
                                     receipt_segment = segment;
                                   }
                                 });
    if (!scanned) return scanned;
    if (carriers != 1 || !receipt) return std::unexpected(ReceiptLogFailure{});
    if (std::find(retained.begin(), retained.end(), receipt_segment) == retained.end()) {
      return std::unexpected(ReceiptLogFailure{});
    }
    if (!receipt->is_object() || !ref.expected || step.state == WorkflowStepState::kNotStarted) {
      return std::unexpected(ReceiptLogFailure{});
    }
    const json::Object& r = receipt->as_object();
    const ReceiptIdentity& id = *ref.expected;
    const bool matches = member_equals_text(r, "plan_id", workflow.plan_id) &&
                         member_equals_u64(r, "plan_revision", workflow.plan_revision) &&
                         member_equals_text(r, "action", step.action) &&
                         member_equals_text(r, "action_version", step.action_version) &&
                         member_equals_text(r, "result", enum_text(step.state)) &&
                         member_equals_text(r, "task_id", id.task_id) &&
                         member_equals_text(r, "attempt_id", id.attempt_id) &&
                         member_equals_text(r, "request_id", id.request_id) &&
                         member_equals_u64(r, "attempt", id.attempt);
    if (!matches) return std::unexpected(ReceiptLogFailure{});
  }
  return {};
}

}  // namespace

std::string_view receipt_log_kind_text(ReceiptLogKind kind) {
  switch (kind) {
    case ReceiptLogKind::kReceipt: return "receipt";
    case ReceiptLogKind::kWorkflowReceipt: return "workflow_receipt";
    case ReceiptLogKind::kPolicyAudit: return "policy_audit";
  }
  return "receipt";
}

std::string segment_file_name(uint64_t number) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%05llu", static_cast<unsigned long long>(number));
  return std::string(kSegmentPrefix) + digits + std::string(kSegmentSuffix);
}

std::optional<uint64_t> segment_number_of(std::string_view name) {
  if (!name.starts_with(kSegmentPrefix) || !name.ends_with(kSegmentSuffix)) return std::nullopt;
  if (name.size() < kSegmentPrefix.size() + kSegmentSuffix.size()) return std::nullopt;
  std::string_view digits =
      name.substr(kSegmentPrefix.size(), name.size() - kSegmentPrefix.size() - kSegmentSuffix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  return decimal_of(digits);
}

bool is_record_id(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return text[14] == '4' && (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
}

std::optional<std::string> new_record_id() {
  std::array<uint8_t, 16> bytes{};
  if (!platform::fill_random(bytes.data(), bytes.size())) return std::nullopt;
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += kHex[bytes[i] >> 4];
    id += kHex[bytes[i] & 0x0f];
  }
  if (!is_record_id(id)) return std::nullopt;
  return id;
}

ClassifiedLine classify_receipt_log_line(
    std::string_view line, const std::function<bool(const json::Value&)>& valid_policy_audit) {
  std::vector<json::RawMember> members;
  LineFacts facts = classify_line(line, valid_policy_audit, members);
  ClassifiedLine result;
  if (facts.line_class == ReceiptLineClass::kInvalid) return result;
  auto record = json::parse(facts.record);
  if (!record) return result;  // cannot happen: the whole line was checked
  result.line_class = facts.line_class;
  result.record_id = std::move(facts.record_id);
  result.record = *std::move(record);
  return result;
}

std::expected<std::vector<std::pair<uint64_t, std::string>>, ReceiptLogFailure>
list_receipt_segments(const std::string& folder) {
  auto dir = platform::open_private_dir(folder, platform::MissingDir::kFail);
  if (!dir) {
    if (dir.error().kind() == platform::ErrorKind::kNotFound) return Segments{};
    return std::unexpected(ReceiptLogFailure{});
  }
  return list_segments_at(dir->get());
}

namespace {

// Before each write the lock file records where the line goes: the segment number, the
// segment's size before the write and the line's length, each 20 digits wide, so that every
// record overwrites the one before it whole. A line that did not reach its segment whole and
// could not be cut back at once is our own cut-off: fewer bytes than the line, right past the
// recorded size, with no line feed among them, where the recorded size is 0 or follows a line
// feed. The next append cuts it back before anything else; a recorded size in the middle of a
// line refuses the append as every other invalid line does.
struct PendingWrite {
  uint64_t segment = 0;
  uint64_t size_before = 0;
  uint64_t line_length = 0;
};

constexpr size_t kPendingField = 20;
constexpr size_t kPendingWriteSize = 3 * (kPendingField + 1);

std::string pending_write_text(const PendingWrite& write) {
  char text[kPendingWriteSize + 1];
  std::snprintf(text, sizeof text, "%020llu %020llu %020llu\n",
                static_cast<unsigned long long>(write.segment),
                static_cast<unsigned long long>(write.size_before),
                static_cast<unsigned long long>(write.line_length));
  return std::string(text, kPendingWriteSize);
}

std::optional<PendingWrite> pending_write_of(std::string_view text) {
  if (text.size() != kPendingWriteSize) return std::nullopt;
  std::array<uint64_t, 3> fields{};
  for (size_t i = 0; i < fields.size(); ++i) {
    const size_t at = i * (kPendingField + 1);
    if (text[at + kPendingField] != (i + 1 == fields.size() ? '\n' : ' ')) return std::nullopt;
    const std::optional<uint64_t> value = decimal_of(text.substr(at, kPendingField));
    if (!value) return std::nullopt;
    fields[i] = *value;
  }
  return PendingWrite{fields[0], fields[1], fields[2]};
}

// Cuts back our own cut-off line that the lock file's record points at, if there is one.
std::expected<void, ReceiptLogFailure> cut_back_pending_write(int dir_fd, int lock_fd) {
  auto text = platform::read_up_to(lock_fd, kPendingWriteSize);
  if (!text) return std::unexpected(ReceiptLogFailure{});
  const std::optional<PendingWrite> pending = pending_write_of(*text);
  if (!pending) return {};
  const auto is_cut_off = [&](uint64_t size) {
    return size > pending->size_before && size - pending->size_before < pending->line_length;
  };
  const std::string name = segment_file_name(pending->segment);
  auto status = platform::stat_at(dir_fd, name, Symlinks::kNoFollow);
  if (!status || !is_cut_off(static_cast<uint64_t>(status->size))) return {};  // whole, or gone
  auto segment = platform::open_private_file(dir_fd, name, FileOpen::kReadWrite);
  if (!segment) return std::unexpected(ReceiptLogFailure{});
  auto content = platform::read_all(segment->get());
  if (!content) return std::unexpected(ReceiptLogFailure{});
  if (!is_cut_off(content->size()) ||
      content->find('\n', pending->size_before) != std::string::npos) {
    return {};
  }
  // A write of ours begins at the start of a segment or after a line feed; a recorded size in
  // the middle of a line points into a broken line we did not write: it stays, and refuses.
  if (pending->size_before != 0 && (*content)[pending->size_before - 1] != '\n') {
    return std::unexpected(ReceiptLogFailure{});
  }
  if (!platform::truncate_file(segment->get(), pending->size_before)) {
    return std::unexpected(ReceiptLogFailure{});
  }
  return {};
}

std::expected<void, ReceiptLogFailure> prune_at(int dir_fd, size_t keep) {
  auto segments = list_segments_at(dir_fd);
  if (!segments) return std::unexpected(segments.error());
  for (size_t i = 0; i + keep < segments->size(); ++i) {
    if (!platform::unlink_at(dir_fd, (*segments)[i].second, Unlink::kFile)) {
      return std::unexpected(ReceiptLogFailure{});
    }
  }
  return {};
}

}  // namespace

std::expected<void, ReceiptLogFailure> prune_receipt_segments(const std::string& folder, size_t keep) {
  auto dir = platform::open_private_dir(folder, platform::MissingDir::kFail);
  if (!dir) return std::unexpected(ReceiptLogFailure{});
  return prune_at(dir->get(), keep);
}

ReceiptLog::ReceiptLog(std::string folder, ReceiptLogLimits limits,
                       std::function<bool(const json::Value&)> valid_policy_audit)
    : folder_(std::move(folder)),
      limits_(limits),
      valid_policy_audit_(std::move(valid_policy_audit)),
      writer_(platform::write_all) {}

ReceiptLog::ReceiptLog(ReceiptLogPlace place, ReceiptLogLimits limits,
                       std::function<bool(const json::Value&)> valid_policy_audit)
    : ReceiptLog((std::filesystem::path(place.app_folder) / place.name).string(), limits,
                 std::move(valid_policy_audit)) {
  place_ = std::move(place);
}

std::expected<UniqueFd, platform::OsError> ReceiptLog::open_folder() const {
  if (!place_) return platform::open_checked_dir(folder_, platform::MissingDir::kCreate);
  auto app_folder = platform::open_checked_dir(place_->app_folder, platform::MissingDir::kCreate);
  if (!app_folder) return std::unexpected(app_folder.error());
  return platform::open_checked_dir_at(app_folder->get(), place_->name,
                                       platform::MissingDir::kCreate);
}

std::expected<std::string, ReceiptLogFailure> ReceiptLog::append(
    ReceiptLogKind kind, json::Value record, const WorkflowReceipt* workflow) {
  std::lock_guard<std::mutex> guard(mutex_);

  auto dir = open_folder();
  if (!dir) return std::unexpected(ReceiptLogFailure{});

  std::optional<std::string> record_id = new_record_id();
  if (!record_id) return std::unexpected(ReceiptLogFailure{});

  // The bulk of the work, reading and checking every segment, happens before the lock; under
  // the lock only the segments that changed since are read again.
  auto listed = list_segments_at(dir->get());
  if (!listed) return std::unexpected(listed.error());
  const std::unordered_map<std::string, CheckedSegment> checked =
      check_segments(dir->get(), *listed, *record_id, valid_policy_audit_);

  auto lock = platform::lock_private_file(dir->get(), kLockFileName, limits_.lock_wait_ms,
                                          limits_.lock_poll_ms);
  if (!lock) return std::unexpected(ReceiptLogFailure{});
  return append_locked(dir->get(), lock->fd(), checked,
                       {kind, std::move(record), *record_id, workflow});
}

namespace {

// The segment numbers that survive an append to `target`: the newest `kept`.
std::vector<uint64_t> retained_segment_numbers(const Segments& segments, uint64_t target,
                                               size_t kept) {
  std::vector<uint64_t> retained;
  for (const auto& segment : segments) retained.push_back(segment.first);
  if (std::find(retained.begin(), retained.end(), target) == retained.end()) retained.push_back(target);
  std::sort(retained.begin(), retained.end());
  if (retained.size() > kept) {
    retained.erase(retained.begin(), retained.end() - static_cast<ptrdiff_t>(kept));
  }
  return retained;
}

// The log's line for `record`: its envelope as compact JSON, ended by a line feed.
std::string envelope_line(ReceiptLogKind kind, const std::string& record_id, uint64_t written_at_ms,
                          json::Value record) {
  json::Object envelope;
  envelope.append("envelope_version", "0.3");
  envelope.append("kind", receipt_log_kind_text(kind));
  envelope.append("record_id", record_id);
  envelope.append("written_at_unix_ms", written_at_ms);
  envelope.append(std::string(record_member_of(kind)), std::move(record));
  std::string line = json::to_compact(json::Value(std::move(envelope)));
  line += '\n';
  return line;
}

}  // namespace

std::expected<std::string, ReceiptLogFailure> ReceiptLog::append_locked(
    int dir_fd, int lock_fd, const std::unordered_map<std::string, CheckedSegment>& checked,
    RecordToAppend entry) {
  const std::string& record_id = entry.record_id;
  if (auto cut = cut_back_pending_write(dir_fd, lock_fd); !cut) return std::unexpected(cut.error());

  // Every segment as it stands now must be valid and free of the new record id: one checked
  // before the lock and unchanged since is not read again.
  auto segments = list_segments_at(dir_fd);
  if (!segments) return std::unexpected(segments.error());
  std::optional<CheckedSegment> last;
  std::vector<json::RawMember> members;
  for (const auto& [number, name] : *segments) {
    const auto before = checked.find(name);
    const auto status = platform::stat_at(dir_fd, name, Symlinks::kNoFollow);
    if (before != checked.end() && status && unchanged(*status, before->second.status)) {
      last = before->second;
      continue;
    }
    auto now = check_segment(dir_fd, name, record_id, valid_policy_audit_, members);
    if (!now) return std::unexpected(now.error());
    last = *now;
  }

  // The target segment: the newest one while it has room and ends with a whole line.
  uint64_t target = 1;
  if (last) {
    const uint64_t last_number = segments->back().first;
    const bool has_room = last->size < limits_.segment_byte_limit && last->ends_with_line_feed &&
                          last->line_feeds < limits_.segment_line_limit;
    if (has_room) {
      target = last_number;
    } else {
      if (last_number == UINT64_MAX) return std::unexpected(ReceiptLogFailure{});
      target = last_number + 1;
    }
  }

  const std::vector<uint64_t> retained =
      retained_segment_numbers(*segments, target, limits_.segments_kept);

  if (entry.workflow != nullptr) {
    if (auto checked_refs =
            check_workflow_references(dir_fd, *entry.workflow, retained, valid_policy_audit_);
        !checked_refs) {
      return std::unexpected(checked_refs.error());
    }
  }

  const std::optional<uint64_t> now = platform::unix_time_ms_checked();
  if (!now) return std::unexpected(ReceiptLogFailure{});

  const std::string line = envelope_line(entry.kind, record_id, *now, std::move(entry.record));

  auto segment = platform::open_private_file(dir_fd, segment_file_name(target), FileOpen::kAppendCreate);
  if (!segment) return std::unexpected(ReceiptLogFailure{});
  // A short or failed write must not leave a cut line behind: it would make every later append
  // fail. Cut the segment back to its size before the write.
  auto size_before = platform::file_size(segment->get());
  if (!size_before) return std::unexpected(ReceiptLogFailure{});
  const PendingWrite pending{target, *size_before, line.size()};
  if (!platform::write_all_at(lock_fd, 0, pending_write_text(pending))) {
    return std::unexpected(ReceiptLogFailure{});
  }
  auto written = writer_(segment->get(), line);
  if (written) written = platform::sync_file(segment->get());
  if (!written) {
    if (auto cut = platform::truncate_file(segment->get(), *size_before); !cut) {
      // The cut line stays for now; the record in the lock file lets the next append cut it back.
      return std::unexpected(ReceiptLogFailure{});
    }
    return std::unexpected(ReceiptLogFailure{});
  }

  if (!prune_at(dir_fd, limits_.segments_kept)) return std::unexpected(ReceiptLogFailure{});
  return record_id;
}

}  // namespace orvanta
