/*
 * Exercises the append-only receipt log: each test builds a temporary folder, drives
 * ReceiptLog::append or the free segment helpers, then reads the segment files back to check their
 * bytes, line counts and classification. Appends write one JSON line per record into numbered
 * receipts-NNNNN.jsonl segments, guarded by a lock file whose first byte is locked and which also
 * records an unfinished write. The tests cover rollover and pruning limits, line classification by
 * envelope version and kind, and refusal of invalid, linked or shared files and folders. They also
 * cover recovery from half-written lines, lock waiting and concurrent processes. Workflow receipts
 * are checked too: their step references must resolve to exactly one matching receipt in the
 * retained segments.
 */
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.h"
#include "orvan/receipt_log.h"
#include "platform/fault_injection.h"
#include "platform/private_files.h"
#include "temp_dir.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

json::Value sample_receipt(std::string task = "task-1") {
  json::Object o;
  o.insert("task_id", std::move(task));
  o.insert("result", "succeeded");
  return o;
}

// Splits a file on line feeds; a missing file yields an empty vector because the stream just
// fails, and a last line without a line feed is still returned.
std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

const std::string kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Assembles an envelope line by hand with its keys in written order, so tests can make legacy,
// future-version or malformed lines without going through append; the result has no line feed.
std::string line_with(const std::string& version, const std::string& kind, const std::string& extra) {
  return "{\"envelope_version\":\"" + version + "\",\"kind\":\"" + kind + "\"" + extra + "}";
}

bool accept_policy(const json::Value&) { return true; }

// A folder two levels deep that does not yet exist is created on the first append, together with
// the lock file and segment 00001.
TEST(ReceiptLog, FirstAppendCreatesFolderLockAndFirstSegment) {
  TempDir dir;
  const fs::path folder = dir / "Orvanta" / "receipts";
  ReceiptLog log(folder.string());
  auto id = log.append(ReceiptLogKind::kReceipt, sample_receipt());
  ASSERT_TRUE(id);
  EXPECT_TRUE(is_record_id(*id));
  EXPECT_TRUE(fs::exists(folder / ".receipt-log-v1.lock"));
  // Only the permission bits are compared: the created receipts folder must be rwx for the owner
  // and nothing for group or others.
  EXPECT_EQ((fs::status(folder).permissions() & fs::perms::all), fs::perms::owner_all);

  const auto lines = lines_of(folder / "receipts-00001.jsonl");
  ASSERT_EQ(lines.size(), 1u);
  // The envelope fields lead the line in a fixed order at version 0.3; the timestamp varies, so
  // only the prefix up to it is compared.
  const std::string prefix =
      "{\"envelope_version\":\"0.3\",\"kind\":\"receipt\",\"record_id\":\"" + *id +
      "\",\"written_at_unix_ms\":";
  EXPECT_EQ(lines[0].substr(0, prefix.size()), prefix);
  EXPECT_TRUE(lines[0].ends_with(",\"receipt\":{\"result\":\"succeeded\",\"task_id\":\"task-1\"}}"));
  EXPECT_EQ(classify_receipt_log_line(lines[0], nullptr).line_class, ReceiptLineClass::kReceipt);
}

// A segment is full at 1000 lines or 524288 bytes, and a segment whose last byte is not a line
// feed is left untouched, with the record going to the next number.
TEST(ReceiptLog, RollsOverAtTheLineAndByteLimitsAndAfterACutLine) {
  TempDir dir;
  ReceiptLog log(dir.str());
  ASSERT_TRUE(log.append(ReceiptLogKind::kReceipt, sample_receipt()));
  std::string one_line = read_file(dir / "receipts-00001.jsonl");

  std::string content;
  for (int i = 0; i < 998; ++i) content += one_line;  // a line repeated keeps its id: fine for
  // the size rules but the duplicate scan only compares with new ids.
  write_file(dir / "receipts-00001.jsonl", one_line + content);  // 999 lines
  // At 999 lines the segment still takes one more and reaches 1000; the next append finds it full
  // and starts segment 00002.
  ASSERT_TRUE(log.append(ReceiptLogKind::kReceipt, sample_receipt()));
  EXPECT_EQ(lines_of(dir / "receipts-00001.jsonl").size(), 1000u);
  EXPECT_FALSE(fs::exists(dir / "receipts-00002.jsonl"));
  ASSERT_TRUE(log.append(ReceiptLogKind::kReceipt, sample_receipt()));
  EXPECT_EQ(lines_of(dir / "receipts-00002.jsonl").size(), 1u);

  // Byte limit: a segment of exactly 524288 bytes is full, one byte less is not.
  TempDir bytes_dir;
  ReceiptLog bytes_log(bytes_dir.str());
  // A legacy 0.1 line whose receipt string is left open, so make_segment can pad it with 'x' bytes
  // and close it, giving a valid segment of any exact size.
  const std::string padding_line =
      line_with("0.1", "receipt", ",\"written_at_unix_ms\":1,\"receipt\":{\"p\":\"");
  // Writes segment 00001 as one valid line of exactly size bytes including its line feed, e.g.
  // 524288 gives head, then 524288 - head.size() - 4 x's, then the 4-byte tail.
  auto make_segment = [&](size_t size) {
    const std::string head = padding_line;
    const std::string tail = "\"}}\n";
    write_file(bytes_dir / "receipts-00001.jsonl",
               head + std::string(size - head.size() - tail.size(), 'x') + tail);
  };
  // 524287 bytes is under the byte limit, so the append goes into segment 00001 and no 00002
  // appears.
  make_segment(524288 - 1);
  ASSERT_TRUE(bytes_log.append(ReceiptLogKind::kReceipt, sample_receipt()));
  EXPECT_FALSE(fs::exists(bytes_dir / "receipts-00002.jsonl"));
  fs::remove(bytes_dir / "receipts-00001.jsonl");
  make_segment(524288);
  ASSERT_TRUE(bytes_log.append(ReceiptLogKind::kReceipt, sample_receipt()));
  EXPECT_TRUE(fs::exists(bytes_dir / "receipts-00002.jsonl"));

  // A last line without its line feed is never appended to.
  TempDir cut_dir;
  ReceiptLog cut_log(cut_dir.str());
  // Dropping the final line feed leaves a cut line; it sits in segment 00004 to show the next
  // segment follows the highest existing number rather than starting at 00001.
  std::string cut = one_line;
  cut.pop_back();
  write_file(cut_dir / "receipts-00004.jsonl", cut);
  ASSERT_TRUE(cut_log.append(ReceiptLogKind::kReceipt, sample_receipt()));
  EXPECT_EQ(read_file(cut_dir / "receipts-00004.jsonl"), cut);
  EXPECT_TRUE(fs::exists(cut_dir / "receipts-00005.jsonl"));
}

// With a one-line limit every append opens a new segment; starting from 3..10, the append creates
// 11, and pruning to eight drops 3 and keeps 4..11.
TEST(ReceiptLog, PruningKeepsTheEightHighestSegments) {
  TempDir dir;
  ReceiptLogLimits limits;
  limits.segment_line_limit = 1;
  ReceiptLog log(dir.str(), limits);
  // Empty files still count as segments for pruning.
  for (int n = 3; n <= 10; ++n) write_file(dir / segment_file_name(n), "");
  // Segment 10 gets one line, so it is full under the one-line limit and the append must open 11.
  write_file(dir / "receipts-00010.jsonl",
             line_with("0.1", "receipt", ",\"written_at_unix_ms\":1,\"receipt\":{}") + "\n");
  ASSERT_TRUE(log.append(ReceiptLogKind::kReceipt, sample_receipt()));
  EXPECT_FALSE(fs::exists(dir / "receipts-00003.jsonl"));
  for (int n = 4; n <= 11; ++n) EXPECT_TRUE(fs::exists(dir / segment_file_name(n))) << n;
}

// prune_receipt_segments keeps the given number of highest-numbered segments by their parsed
// number, deletes nothing when there are fewer, and ignores files whose names do not parse.
TEST(ReceiptLog, PruneDeletesTheLowestNumberedSegmentsOnly) {
  TempDir dir;
  for (int n : {2, 5, 9, 12}) write_file(dir / segment_file_name(n), "");
  write_file(dir / "receipts-abc.jsonl", "");
  ASSERT_TRUE(prune_receipt_segments(dir.str(), 8));
  // Four numbered segments under a keep count of 8: nothing is removed, and receipts-abc.jsonl is
  // not counted.
  EXPECT_EQ(list_receipt_segments(dir.str())->size(), 4u);

  // Keeping 2 of 2, 5, 9 and 12 deletes 2 and 5; the order is numeric, and the unparsable file
  // survives.
  ASSERT_TRUE(prune_receipt_segments(dir.str(), 2));
  const auto left = list_receipt_segments(dir.str());
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 2u);
  EXPECT_EQ((*left)[0].first, 9u);
  EXPECT_EQ((*left)[1].first, 12u);
  EXPECT_TRUE(fs::exists(dir / "receipts-abc.jsonl"));
}

// Names are zero-padded to five digits and grow wider when needed; parsing accepts a leading plus
// and leading zeros up to the full uint64 range, and rejects a minus, no digits, overflow, another
// suffix or another prefix.
TEST(ReceiptLog, SegmentNames) {
  EXPECT_EQ(segment_file_name(1), "receipts-00001.jsonl");
  EXPECT_EQ(segment_file_name(123456), "receipts-123456.jsonl");
  EXPECT_EQ(segment_number_of("receipts-+7.jsonl"), 7u);
  EXPECT_EQ(segment_number_of("receipts-1.jsonl"), 1u);
  EXPECT_EQ(segment_number_of("receipts-18446744073709551615.jsonl"), UINT64_MAX);
  for (const char* name : {"receipts-abc.jsonl", "receipts--1.jsonl", "receipts-.jsonl",
                           "receipts-+.jsonl", "receipts-18446744073709551616.jsonl",
                           "receipts-1.json", "receipt-1.jsonl"}) {
    EXPECT_FALSE(segment_number_of(name)) << name;
  }
  TempDir dir;
  for (const char* name : {"receipts-00002.jsonl", "receipts-abc.jsonl", "receipts-+7.jsonl"}) {
    write_file(dir / name, "");
  }
  // Listing returns (number, file name) pairs sorted by number and keeps the name as found on
  // disk, so the plus-signed file is listed under 7 with its own name.
  auto segments = list_receipt_segments(dir.str());
  ASSERT_TRUE(segments);
  ASSERT_EQ(segments->size(), 2u);
  EXPECT_EQ((*segments)[0].first, 2u);
  EXPECT_EQ((*segments)[1], (std::pair<uint64_t, std::string>{7, "receipts-+7.jsonl"}));
  // A folder that does not exist lists as empty rather than failing.
  EXPECT_TRUE(list_receipt_segments((dir / "missing").string())->empty());
}

// Version 0.1 lines are legacy receipts without a record_id; 0.2 and 0.3 need a lowercase
// version-4 record_id, a non-negative integer timestamp, the body key named for the kind holding
// an object, and no other keys; policy_audit needs 0.3.
TEST(ReceiptLog, ClassifiesLines) {
  struct Case {
    std::string line;
    ReceiptLineClass expected;
  };
  const std::string at = ",\"written_at_unix_ms\":5";
  const std::string id = ",\"record_id\":\"" + kId + "\"";
  // Each row changes one thing from a valid line; the \r row shows a trailing carriage return is
  // ignored, and the empty and [] rows show that non-objects are invalid.
  const Case cases[] = {
      {line_with("0.1", "receipt", at + ",\"receipt\":{}"), ReceiptLineClass::kLegacyReceipt},
      {line_with("0.2", "receipt", id + at + ",\"receipt\":{}"), ReceiptLineClass::kReceipt},
      {line_with("0.2", "workflow_receipt", id + at + ",\"workflow_receipt\":{}"),
       ReceiptLineClass::kWorkflowReceipt},
      {line_with("0.3", "policy_audit", id + at + ",\"policy_audit_receipt\":{}"),
       ReceiptLineClass::kPolicyAudit},
      {line_with("0.2", "policy_audit", id + at + ",\"policy_audit_receipt\":{}"),
       ReceiptLineClass::kInvalid},
      {line_with("0.4", "receipt", id + at + ",\"receipt\":{}"), ReceiptLineClass::kInvalid},
      {line_with("0.3", "receipt", id + at + ",\"receipt\":{},\"x\":1"), ReceiptLineClass::kInvalid},
      {line_with("0.3", "receipt", id + ",\"written_at_unix_ms\":-1,\"receipt\":{}"),
       ReceiptLineClass::kInvalid},
      {line_with("0.3", "receipt", id + ",\"written_at_unix_ms\":1.5,\"receipt\":{}"),
       ReceiptLineClass::kInvalid},
      {line_with("0.3", "receipt", ",\"record_id\":\"0F8FAD5B-D9CB-469F-A165-70867728950E\"" + at +
                                       ",\"receipt\":{}"),
       ReceiptLineClass::kInvalid},
      {line_with("0.3", "receipt", id + at + ",\"workflow_receipt\":{}"), ReceiptLineClass::kInvalid},
      {line_with("0.3", "receipt", id + at + ",\"receipt\":[]"), ReceiptLineClass::kInvalid},
      {line_with("0.1", "receipt", id + at + ",\"receipt\":{}"), ReceiptLineClass::kInvalid},
      {line_with("0.3", "receipt", id + at + ",\"receipt\":{}") + "\r", ReceiptLineClass::kReceipt},
      {"", ReceiptLineClass::kInvalid},
      {"[]", ReceiptLineClass::kInvalid},
  };
  for (const Case& c : cases) {
    // accept_policy is passed here, so only the envelope rules decide each row.
    EXPECT_EQ(classify_receipt_log_line(c.line, accept_policy).line_class, c.expected) << c.line;
  }
  // A policy-audit record must also pass its own validation.
  EXPECT_EQ(classify_receipt_log_line(cases[3].line, nullptr).line_class, ReceiptLineClass::kInvalid);
}

// Append reads every existing line first; a legacy line is accepted, but an empty line, an
// unfinished JSON object or a stray 0xff byte anywhere makes the append fail.
TEST(ReceiptLog, AnInvalidLineAnywhereRefusesTheAppend) {
  TempDir dir;
  ReceiptLog log(dir.str());
  const std::string legacy =
      line_with("0.1", "receipt", ",\"written_at_unix_ms\":1,\"receipt\":{}") + "\n";
  write_file(dir / "receipts-00001.jsonl", legacy);
  ASSERT_TRUE(log.append(ReceiptLogKind::kReceipt, sample_receipt()));

  write_file(dir / "receipts-00001.jsonl", legacy + "\n" + legacy);  // empty line between lines
  EXPECT_FALSE(log.append(ReceiptLogKind::kReceipt, sample_receipt()));
  // The broken object ends in a line feed, so it is an invalid whole line rather than a cut last
  // line that would just roll over.
  write_file(dir / "receipts-00001.jsonl", legacy + "{\"envelope_version\":\"0.3\"\n");
  EXPECT_FALSE(log.append(ReceiptLogKind::kReceipt, sample_receipt()));
  write_file(dir / "receipts-00001.jsonl", legacy + "\xff\n");
  EXPECT_FALSE(log.append(ReceiptLogKind::kReceipt, sample_receipt()));
}

// Segment and lock file must not be symbolic links; either kind of link makes the append fail, and
// the link target stays empty.
TEST(ReceiptLog, RefusesLinkedOrForeignFiles) {
  TempDir dir;
  TempDir elsewhere;
  write_file(elsewhere / "target.jsonl", "");
  fs::create_symlink(elsewhere / "target.jsonl", dir / "receipts-00001.jsonl");
  ReceiptLog log(dir.str());
  EXPECT_FALSE(log.append(ReceiptLogKind::kReceipt, sample_receipt()));
  EXPECT_EQ(read_file(elsewhere / "target.jsonl"), "");

  TempDir linked_lock;
  fs::create_symlink(elsewhere / "target.jsonl", linked_lock / ".receipt-log-v1.lock");
  EXPECT_FALSE(ReceiptLog(linked_lock.str()).append(ReceiptLogKind::kReceipt, sample_receipt()));
}

// The place is split into an app folder and the receipts folder inside it; each must be a real
// directory owned by the effective user and not writable by group or others, and this is checked
// again on every append.
TEST(ReceiptLog, RefusesALinkedSharedOrForeignAppFolder) {
  TempDir dir;
  TempDir elsewhere;
  const fs::path app = dir / "Orvanta";
  ReceiptLog log(ReceiptLogPlace{app.string(), "receipts"});

  // "Orvanta" a link: nothing is written behind it.
  fs::create_directory_symlink(elsewhere.path(), app);
  EXPECT_FALSE(log.append(ReceiptLogKind::kReceipt, sample_receipt()));
  EXPECT_FALSE(fs::exists(elsewhere / "receipts"));
  fs::remove(app);

  // "Orvanta" or "receipts" writable by others.
  fs::create_directory(app);
  // perms::all sets 0777, so others can write the app folder and the append refuses before any
  // segment is created.
  fs::permissions(app, fs::perms::all);
  EXPECT_FALSE(log.append(ReceiptLogKind::kReceipt, sample_receipt()));
  EXPECT_FALSE(fs::exists(app / "receipts" / "receipts-00001.jsonl"));
  fs::permissions(app, fs::perms::owner_all);
  ASSERT_TRUE(log.append(ReceiptLogKind::kReceipt, sample_receipt()));
  // Group write alone on the receipts folder is enough to refuse.
  fs::permissions(app / "receipts", fs::perms::owner_all | fs::perms::group_write);
  EXPECT_FALSE(log.append(ReceiptLogKind::kReceipt, sample_receipt()));
  fs::permissions(app / "receipts", fs::perms::owner_all);
  ASSERT_TRUE(log.append(ReceiptLogKind::kReceipt, sample_receipt()));
  EXPECT_EQ(lines_of(app / "receipts" / "receipts-00001.jsonl").size(), 2u);

  // "Orvanta" of another user.
  if (geteuid() == 0) {
    ASSERT_EQ(::chown(app.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(log.append(ReceiptLogKind::kReceipt, sample_receipt()));
  }
}

// A write that fails part-way is rolled back: the segment is cut back to its size before the
// append, so no half line stays behind.
TEST(ReceiptLog, AFailedWriteLeavesTheLogAsItWas) {
  TempDir dir;
  ReceiptLog log(dir.str());
  ASSERT_TRUE(log.append(ReceiptLogKind::kReceipt, sample_receipt()));
  const std::string before = read_file(dir / "receipts-00001.jsonl");

  // set_writer_for_test replaces the function that writes the line, letting the test write half of
  // it and then report a full disk.
  log.set_writer_for_test([](int fd, std::string_view data) -> std::expected<void, platform::OsError> {
    // Half the line reaches the disk, then the disk is full.
    if (::write(fd, data.data(), data.size() / 2) < 0) return std::unexpected(platform::OsError::last());
    return std::unexpected(platform::OsError::from_errno(ENOSPC));
  });
  EXPECT_FALSE(log.append(ReceiptLogKind::kReceipt, sample_receipt()));
  EXPECT_EQ(read_file(dir / "receipts-00001.jsonl"), before);

  // platform::write_all restores normal writing; appends succeed again and the rolled-back line
  // left no gap.
  log.set_writer_for_test(platform::write_all);
  ASSERT_TRUE(log.append(ReceiptLogKind::kReceipt, sample_receipt()));
  EXPECT_EQ(lines_of(dir / "receipts-00001.jsonl").size(), 2u);
}

// If the cut-back itself fails, the half line stays, but the next append from any ReceiptLog
// instance cuts it back before writing its own line.
TEST(ReceiptLog, ACutLineLeftByAFailedCutBackIsCutBackByTheNextAppend) {
  TempDir dir;
  const fs::path segment = dir / "receipts-00001.jsonl";
  ReceiptLog log(dir.str());
  ASSERT_TRUE(log.append(ReceiptLogKind::kReceipt, sample_receipt()));
  const std::string before = read_file(segment);

  log.set_writer_for_test([](int fd, std::string_view data) -> std::expected<void, platform::OsError> {
    // Half the line reaches the disk, then the disk fails, and so does the cut-back after it.
    if (::write(fd, data.data(), data.size() / 2) < 0) return std::unexpected(platform::OsError::last());
    // Arms fault injection with EIO so that the cut-back following this writer fails too.
    platform::fault_injection::arm(0, EIO);
    return std::unexpected(platform::OsError::from_errno(EIO));
  });
  EXPECT_FALSE(log.append(ReceiptLogKind::kReceipt, sample_receipt("task-lost")));
  platform::fault_injection::disarm();
  ASSERT_GT(read_file(segment).size(), before.size());  // the cut line is still there

  // The next append, from another process as well, cuts it back and writes its own line.
  ReceiptLog next(dir.str());
  auto id = next.append(ReceiptLogKind::kReceipt, sample_receipt("task-2"));
  ASSERT_TRUE(id);
  const std::string after = read_file(segment);
  // The bytes from before the failed append are untouched; only the half line was removed ahead of
  // the new line.
  ASSERT_TRUE(after.starts_with(before));
  const auto lines = lines_of(segment);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(classify_receipt_log_line(lines[1], nullptr).record_id, *id);

  // A cut line that is not ours still refuses every append.
  write_file(segment, after + lines[1].substr(0, lines[1].size() / 2));
  // This half line was not left by a recorded unfinished write, so both this instance and a fresh
  // one refuse instead of cutting it.
  EXPECT_FALSE(next.append(ReceiptLogKind::kReceipt, sample_receipt()));
  EXPECT_FALSE(ReceiptLog(dir.str()).append(ReceiptLogKind::kReceipt, sample_receipt()));
}

// The lock file's record of an unfinished write is trusted only where a write of ours can have
// begun: at the start of the segment or right after a line feed. A size in the middle of a line
// cuts nothing and refuses the append; a size beyond the segment finds nothing to cut.
TEST(ReceiptLog, RecordOfAnUnfinishedWriteCutsBackOnlyFromALineStart) {
  const std::string whole =
      line_with("0.1", "receipt", ",\"written_at_unix_ms\":1,\"receipt\":{}") + "\n";
  const std::string broken = "{\"envelope_version\":\"0.3\",\"kind\":\"rec";
  struct Case {
    const char* name;
    std::string segment;
    uint64_t size_before;
    bool appends;
    std::string kept;  // the segment's bytes before the appended line
  };
  // For example, 'after a line feed' records whole.size(), which ends on a line feed, so the
  // broken tail is cut and the new line follows whole; 'in a broken line' records whole.size()+5,
  // mid-line, so the append refuses and the segment is unchanged.
  const std::vector<Case> cases = {
      {"size 0", broken, 0, true, ""},
      {"after a line feed", whole + broken, whole.size(), true, whole},
      {"in a broken line", whole + broken, whole.size() + 5, false, whole + broken},
      {"in a whole line", whole + whole.substr(0, whole.size() - 1), whole.size() + 5, false,
       whole + whole.substr(0, whole.size() - 1)},
      {"beyond the segment", whole, whole.size() + 10, true, whole},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path segment = dir / "receipts-00001.jsonl";
    write_file(segment, c.segment);
    // The lock record is three zero-padded 20-digit unsigned numbers on one line; the second is
    // the segment size before the unfinished write, which each case sets against its own segment.
    char record[64];
    std::snprintf(record, sizeof record, "%020llu %020llu %020llu\n", 1ULL,
                  static_cast<unsigned long long>(c.size_before), 400ULL);
    write_file(dir / ".receipt-log-v1.lock", record);
    fs::permissions(dir / ".receipt-log-v1.lock", fs::perms::owner_read | fs::perms::owner_write);

    const auto id = ReceiptLog(dir.str()).append(ReceiptLogKind::kReceipt, sample_receipt());
    EXPECT_EQ(id.has_value(), c.appends) << c.name;
    const std::string after = read_file(segment);
    EXPECT_TRUE(after.starts_with(c.kept)) << c.name << ": " << after;
    if (!c.appends) { EXPECT_EQ(after, c.segment) << c.name; }
    if (id) {
      EXPECT_EQ(classify_receipt_log_line(lines_of(segment).back(), nullptr).record_id, *id)
          << c.name;
      // Cases that kept nothing end with just the new line; the others keep one whole line before
      // it.
      EXPECT_EQ(lines_of(segment).size(), c.kept.empty() ? 1u : 2u) << c.name;
    }
  }
}

// An append that waits for the lock must re-read the segment once it gets the lock, and a change
// that keeps the size the same is still caught.
TEST(ReceiptLog, ASegmentChangedWhileTheAppendWaitsForTheLockIsCheckedAgain) {
  TempDir dir;
  const fs::path segment = dir / "receipts-00001.jsonl";
  ReceiptLog log(dir.str());
  ASSERT_TRUE(log.append(ReceiptLogKind::kReceipt, sample_receipt()));
  ASSERT_TRUE(log.append(ReceiptLogKind::kReceipt, sample_receipt()));
  const std::string valid = read_file(segment);

  auto folder = platform::open_private_dir(dir.str(), platform::MissingDir::kFail);
  auto holder = platform::open_private_file(folder->get(), ".receipt-log-v1.lock",
                                            platform::FileOpen::kReadWriteCreate);
  ASSERT_TRUE(holder);
  // The test takes the lock on the first byte of the lock file through its own open, so the
  // appender thread blocks.
  ASSERT_TRUE(platform::try_lock_first_byte(holder->get()));
  std::expected<std::string, ReceiptLogFailure> appended;
  std::thread appender([&] { appended = log.append(ReceiptLogKind::kReceipt, sample_receipt()); });
  // While the append waits for the lock, its first line becomes invalid at the same size.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string broken = valid;
  // '[' replaces the opening brace: the first line is no longer a JSON object, but the file size
  // is unchanged.
  broken[0] = '[';
  {
    std::fstream out(segment, std::ios::in | std::ios::out | std::ios::binary);
    out.write(broken.data(), 1);
  }
  platform::unlock_first_byte(holder->get());
  appender.join();
  // After the lock is released, the append fails and leaves the segment exactly as the test broke
  // it.
  EXPECT_FALSE(appended);
  EXPECT_EQ(read_file(segment), broken);
}

TEST(ReceiptLog, ALockHeldElsewhereTimesOut) {
  TempDir dir;
  ReceiptLogLimits limits;
  limits.lock_wait_ms = 200;
  ReceiptLog log(dir.str(), limits);
  ASSERT_TRUE(log.append(ReceiptLogKind::kReceipt, sample_receipt()));

  // An open-file-description lock taken through another open conflicts just as another
  // process's would.
  auto folder = platform::open_private_dir(dir.str(), platform::MissingDir::kFail);
  auto holder = platform::open_private_file(folder->get(), ".receipt-log-v1.lock",
                                            platform::FileOpen::kReadWriteCreate);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(platform::try_lock_first_byte(holder->get()));
  // The lock stays held past the 200 ms wait, so this append gives up.
  EXPECT_FALSE(log.append(ReceiptLogKind::kReceipt, sample_receipt()));
  platform::unlock_first_byte(holder->get());
  EXPECT_TRUE(log.append(ReceiptLogKind::kReceipt, sample_receipt()));
  EXPECT_EQ(ReceiptLogLimits{}.lock_wait_ms, 10'000u);
}

// Four forked children each append 40 receipts through their own ReceiptLog; the 160 lines stay
// under both segment limits, so all must land whole in segment 00001.
TEST(ReceiptLog, ConcurrentProcessesLoseAndInterleaveNothing) {
  TempDir dir;
  constexpr int kChildren = 4;
  constexpr int kAppends = 40;
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ReceiptLog log(dir.str());
      int failures = 0;
      for (int i = 0; i < kAppends; ++i) {
        if (!log.append(ReceiptLogKind::kReceipt,
                        sample_receipt("task-" + std::to_string(c) + "-" + std::to_string(i)))) {
          ++failures;
        }
      }
      // _exit leaves the child without running the test framework's exit handling; the status only
      // says whether any append failed.
      _exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<std::string> tasks;
  std::set<std::string> ids;
  for (const auto& line : lines_of(dir / "receipts-00001.jsonl")) {
    const ClassifiedLine classified = classify_receipt_log_line(line, nullptr);
    ASSERT_EQ(classified.line_class, ReceiptLineClass::kReceipt) << line;
    ids.insert(classified.record_id);
    // The record field holds the receipt body, from which each line's task id is read.
    tasks.insert(classified.record.as_object().find("task_id")->as_string());
  }
  // Equal counts mean no append was lost or merged into another, and each one got its own record
  // id.
  EXPECT_EQ(tasks.size(), static_cast<size_t>(kChildren * kAppends));
  EXPECT_EQ(ids.size(), tasks.size());
}

// A receipt carrying every field a workflow step's reference is compared against: plan id and
// revision, action and version, task, attempt id, request and attempt number.
json::Value referenced_receipt() {
  json::Object receipt;
  receipt.insert("action", "archive.extract");
  receipt.insert("action_version", "0.1");
  receipt.insert("attempt", 1);
  receipt.insert("attempt_id", "task-1:attempt-1");
  receipt.insert("plan_id", "plan-1");
  receipt.insert("plan_revision", 2);
  receipt.insert("request_id", "cli-1");
  receipt.insert("result", "succeeded");
  receipt.insert("task_id", "task-1");
  return receipt;
}

// Builds a check for plan-1 revision 2 whose second step references record_id with identity values
// matching referenced_receipt; the first step is not started and has no reference.
WorkflowReceipt reference_to(const std::string& record_id) {
  WorkflowReceipt check;
  check.plan_id = "plan-1";
  check.plan_revision = 2;
  WorkflowStep unreferenced;
  unreferenced.state = WorkflowStepState::kNotStarted;
  check.steps.push_back(unreferenced);
  WorkflowStep step;
  step.receipt_ref = ReceiptRef{record_id, ReceiptIdentity{"task-1", "task-1:attempt-1", "cli-1", 1}};
  step.action = "archive.extract";
  step.action_version = "0.1";
  step.state = WorkflowStepState::kSucceeded;
  check.steps.push_back(step);
  return check;
}

// A workflow receipt is appended only if each referenced id is on exactly one receipt line, and
// the plan revision, attempt and step identity match. A referencing step that is failed, not
// started or without expected identity is refused against this succeeded receipt.
TEST(ReceiptLog, WorkflowReferencesMustPointAtOneMatchingReceipt) {
  TempDir dir;
  ReceiptLog log(dir.str(), {}, accept_policy);
  auto receipt_id = log.append(ReceiptLogKind::kReceipt, referenced_receipt());
  ASSERT_TRUE(receipt_id);
  const WorkflowReceipt check = reference_to(*receipt_id);
  // The workflow body is empty; the check passed by pointer carries the references to verify.
  EXPECT_TRUE(log.append(ReceiptLogKind::kWorkflowReceipt, json::Object{}, &check));

  auto refused = [&](WorkflowReceipt c) {
    return !log.append(ReceiptLogKind::kWorkflowReceipt, json::Object{}, &c);
  };
  WorkflowReceipt wrong_state = check;
  wrong_state.steps[1].state = WorkflowStepState::kFailed;
  EXPECT_TRUE(refused(wrong_state));
  WorkflowReceipt not_started = check;
  not_started.steps[1].state = WorkflowStepState::kNotStarted;
  EXPECT_TRUE(refused(not_started));
  WorkflowReceipt no_identity = check;
  // A reference without expected identity values is refused rather than matched on its id alone.
  no_identity.steps[1].receipt_ref->expected.reset();
  EXPECT_TRUE(refused(no_identity));
  WorkflowReceipt wrong_revision = check;
  wrong_revision.plan_revision = 3;
  EXPECT_TRUE(refused(wrong_revision));
  WorkflowReceipt wrong_attempt = check;
  wrong_attempt.steps[1].receipt_ref->expected->attempt = 2;
  EXPECT_TRUE(refused(wrong_attempt));

  // An id carried only by a policy-audit line points at no receipt.
  auto audit_id = log.append(ReceiptLogKind::kPolicyAudit, json::Object{});
  ASSERT_TRUE(audit_id);
  EXPECT_TRUE(refused(reference_to(*audit_id)));

  // The same id on two lines.
  const std::string segment = read_file(dir / "receipts-00001.jsonl");
  // Adds a copy of the first line, so the referenced receipt's id now appears on two lines.
  write_file(dir / "receipts-00001.jsonl", segment + segment.substr(0, segment.find('\n') + 1));
  EXPECT_TRUE(refused(check));
}

// With one line per segment and eight segments kept, a receipt can be referenced only while its
// segment survives the pruning done by the appending call.
TEST(ReceiptLog, WorkflowReferenceOutsideTheRetainedSegmentsIsRefused) {
  TempDir dir;
  ReceiptLogLimits limits;
  limits.segment_line_limit = 1;
  ReceiptLog log(dir.str(), limits);
  auto receipt_id = log.append(ReceiptLogKind::kReceipt, referenced_receipt());  // segment 1
  ASSERT_TRUE(receipt_id);
  for (int n = 2; n <= 7; ++n) ASSERT_TRUE(log.append(ReceiptLogKind::kReceipt, sample_receipt()));
  // Segments 1..7: the next append goes to 8 and keeps segment 1.
  const WorkflowReceipt check = reference_to(*receipt_id);
  EXPECT_TRUE(log.append(ReceiptLogKind::kWorkflowReceipt, json::Object{}, &check));
  // Segments 1..8: the next append goes to 9, whose pruning drops segment 1.
  EXPECT_FALSE(log.append(ReceiptLogKind::kWorkflowReceipt, json::Object{}, &check));
}

// Record ids are lowercase version-4 UUIDs in 8-4-4-4-12 form; 100 fresh ids must all pass and all
// differ.
TEST(RecordId, FormIsAVersion4Uuid) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = new_record_id();
    ASSERT_TRUE(id);
    EXPECT_TRUE(is_record_id(*id)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_TRUE(is_record_id(kId));
  EXPECT_FALSE(is_record_id("0f8fad5b-d9cb-369f-a165-70867728950e"));  // version 3
  EXPECT_FALSE(is_record_id("0f8fad5b-d9cb-469f-c165-70867728950e"));  // variant
  // Same length as a valid id, but the hyphens are misplaced.
  EXPECT_FALSE(is_record_id("0f8fad5bd9cb-469f-a165-70867728950e0"));
}

}  // namespace
}  // namespace orvanta
