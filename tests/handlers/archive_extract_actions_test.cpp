// archive.extract and archive.extract_selected run through the program's runtime on archives made
// by 7zz, each receipt compared with the line the receipt log stored; and the extraction's
// verification against what the destination really holds.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "action_run_fixtures.h"
#include "codec_fixtures.h"
#include "handlers/archive_extract_handler.h"
#include "platform/fault_injection.h"
#include "safefs/staging_area.h"

namespace orvanta::testing {
namespace {

namespace fs = std::filesystem;

const auto* const kAppData = ::testing::AddGlobalTestEnvironment(new AppDataFolder);

// The archives every case reads, made once per test program.
class Archives {
 public:
  static const Archives& get() {
    static const Archives archives;
    return archives;
  }
  // a.txt, sub/, sub/b.txt, sub/c.txt: four listed entries.
  fs::path tree_zip() const { return dir_ / "tree.zip"; }
  // d/, d/x.txt
  fs::path lower_d_zip() const { return dir_ / "lower_d.zip"; }
  // n000.txt .. n129.txt
  fs::path many_zip() const { return dir_ / "many.zip"; }
  // a.txt, names encrypted with "Secret"
  fs::path locked_7z() const { return dir_ / "locked.7z"; }
  // a.txt stored, its data altered
  fs::path damaged_zip() const { return dir_ / "damaged.zip"; }
  // the files of tree.zip, read by the native codecs
  fs::path tree_tar_gz() const { return dir_ / "tree.tar.gz"; }
  // ok.txt and ../escape.txt
  fs::path escaping_zip() const { return dir_ / "escaping.zip"; }
  // ok.txt and link -> /etc
  fs::path linking_zip() const { return dir_ / "linking.zip"; }
  // the first volume of a set of 1 KiB volumes whose second volume is missing
  fs::path gapped_volumes() const { return dir_ / "gapped.7z.001"; }
  // r0.bin .. r3.bin, 1 MiB of noise each, read by the native codecs
  fs::path noise_tar_gz() const { return dir_ / "noise.tar.gz"; }

 private:
  Archives() {
    const fs::path tree = dir_ / "tree";
    fs::create_directories(tree / "sub");
    write_file(tree / "a.txt", std::string(2048, 'a'));
    write_file(tree / "sub" / "b.txt", "b");
    write_file(tree / "sub" / "c.txt", "c");
    EXPECT_TRUE(make_with_7zz(tree, tree_zip(), {"-tzip"}, {"a.txt", "sub"}));
    EXPECT_EQ(run_program("/usr/bin/tar", {"-czf", tree_tar_gz().string(), "-C", tree.string(),
                                           "a.txt", "sub"})
                  .exit_code,
              0);
    EXPECT_TRUE(make_with_7zz(tree, locked_7z(), {"-t7z", "-pSecret", "-mhe=on"}, {"a.txt"}));
    EXPECT_TRUE(make_with_7zz(tree, damaged_zip(), {"-tzip", "-mx0"}, {"a.txt"}));
    std::string bytes = read_file(damaged_zip());
    const size_t data = bytes.find(std::string(64, 'a'));
    EXPECT_NE(data, std::string::npos);
    if (data != std::string::npos) bytes[data + 100] = 'Z';
    write_file(damaged_zip(), bytes);

    const fs::path lower = dir_ / "lower";
    fs::create_directories(lower / "d");
    write_file(lower / "d" / "x.txt", "x");
    EXPECT_TRUE(make_with_7zz(lower, lower_d_zip(), {"-tzip"}, {"d"}));

    const fs::path many = dir_ / "many";
    fs::create_directories(many);
    std::vector<std::string> names;
    for (int i = 0; i < 130; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "n%03d.txt", i);
      names.emplace_back(name);
      write_file(many / name, name);
    }
    EXPECT_TRUE(make_with_7zz(many, many_zip(), {"-tzip"}, names));

    std::string noise_text;
    for (int i = 0; i < 4000; ++i) noise_text += std::to_string(i * 7919 % 10007);
    write_file(tree / "noise.txt", noise_text);
    EXPECT_TRUE(make_with_7zz(tree, dir_ / "gapped.7z", {"-t7z", "-v1k"}, {"noise.txt"}));
    EXPECT_TRUE(fs::exists(dir_ / "gapped.7z.003"));  // the gap lies inside the set
    fs::remove(dir_ / "gapped.7z.002");

    write_zip(escaping_zip(), {{"ok.txt", "ok"}, {"../escape.txt", "out"}}, "");
    write_zip(linking_zip(), {{"ok.txt", "ok"}, {"link", "/etc", 0120777}}, "");

    EXPECT_TRUE(write_noise_tar_gz(dir_ / "noise", noise_tar_gz()));
  }

  TempDir dir_;
};

const ArchiveExtractOutput& extracted(const Receipt& receipt) {
  static const ArchiveExtractOutput none;
  if (!receipt.output) return none;
  return std::get<ArchiveExtractOutput>(receipt.output->payload);
}

std::vector<std::string> check_codes(const Receipt& receipt) {
  std::vector<std::string> codes;
  for (const auto& check : receipt.verification.checks()) codes.push_back(check.code);
  return codes;
}

const VerificationCheck* find_check(const Receipt& receipt, std::string_view code) {
  for (const auto& check : receipt.verification.checks()) {
    if (check.code == code) return &check;
  }
  return nullptr;
}

const std::vector<std::string> kFourChecks = {
    "archive.extract.resource_continuity", "archive.extract.output_contract",
    "archive.extract.destination_state", "archive.extract.entry_count_matches"};
const std::vector<std::string> kFiveChecks = {
    "archive.extract.resource_continuity", "archive.extract.output_contract",
    "archive.extract.destination_state", "archive.extract.entry_count_matches",
    "archive.extract.entry_outcomes_match"};

struct ExtractCase {
  const char* name;
  fs::path archive;
  std::optional<std::vector<std::string>> selected;  // extract_selected when present
  // Makes what the destination holds before it is registered; nothing there when absent.
  std::function<void(const fs::path& destination)> before;
  ReceiptResult result;
  const char* failure;  // "" unless the attempt failed
  // Runs once the request is ready.
  std::function<void(ActionRun&, const fs::path& destination)> after = nullptr;
  std::function<void(const Receipt&, const fs::path& destination)> expect = nullptr;
};

void existing(const fs::path& destination) { fs::create_directory(destination); }

void existing_with_a(const fs::path& destination) {
  fs::create_directory(destination);
  write_file(destination / "a.txt", "mine");
}

void existing_with_sub_b(const fs::path& destination) {
  fs::create_directories(destination / "sub");
  write_file(destination / "sub" / "b.txt", "mine");
}

std::optional<ExtractEntryDisposition> disposition_of(const Receipt& receipt,
                                                      std::string_view name) {
  for (const auto& entry : extracted(receipt).entries) {
    if (entry.name == name) return entry.disposition;
  }
  return std::nullopt;
}

void cancel_at_start(ActionRun& run, const fs::path&) {
  run.before_move = cancel_as_execution_starts;
}

// The names and contents of what `folder` holds, or "absent".
std::vector<std::string> contents(const fs::path& folder) {
  if (!fs::exists(folder)) return {"absent"};
  std::vector<std::string> found;
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    found.push_back(fs::relative(item.path(), folder).string() + "=" + read_file(item.path()));
  }
  std::sort(found.begin(), found.end());
  return found;
}

// What a run left beside the destination, and hidden names inside it.
std::vector<std::string> leftovers(const fs::path& dir, const fs::path& destination) {
  std::vector<std::string> found;
  for (const auto& item : fs::directory_iterator(dir)) {
    if (item.path() != destination) found.push_back(item.path().filename().string());
  }
  if (fs::is_directory(destination)) {
    for (const auto& item : fs::recursive_directory_iterator(destination)) {
      if (item.path().filename().string().starts_with(".")) found.push_back(item.path().string());
    }
  }
  return found;
}

json::Value selection(const std::vector<std::string>& names) {
  json::Array array;
  for (const auto& name : names) array.emplace_back(name);
  return array;
}

// The action of an extraction: selective when there is a selection.
const char* extract_action(const std::optional<std::vector<std::string>>& selected) {
  return selected ? "archive.extract_selected" : "archive.extract";
}

// The inputs of an extraction of `archive` into `destination`, with the selection if any.
void request_extract(ActionRun& run, const fs::path& archive, const fs::path& destination,
                     const std::optional<std::vector<std::string>>& selected) {
  run.archive(archive);
  run.destination(destination);
  if (selected) run.input("selected", selection(*selected));
}

TEST(ArchiveExtractActions, ReceiptsAsStoredInTheLog) {
  const Archives& a = Archives::get();
  const ExtractCase cases[] = {
      {"into a new folder: written in place, count only", a.tree_zip(), {}, nullptr,
       ReceiptResult::kSucceeded, "", nullptr,
       [](const Receipt& r, const fs::path& dest) {
         EXPECT_EQ(extracted(r).applied, AppliedExtent::kAll);
         EXPECT_EQ(extracted(r).entry_accounting, EntryAccounting::kCountOnly);
         EXPECT_FALSE(r.reversible);
         EXPECT_EQ(check_codes(r), kFourChecks);
         EXPECT_EQ(read_file(dest / "sub" / "c.txt"), "c");
       }},
      {"into an existing folder: staged and committed, entry by entry", a.tree_zip(), {}, existing,
       ReceiptResult::kSucceeded, "", nullptr,
       [](const Receipt& r, const fs::path& dest) {
         const ArchiveExtractOutput& out = extracted(r);
         EXPECT_EQ(out.applied, AppliedExtent::kAll);
         EXPECT_EQ(out.entry_accounting, EntryAccounting::kPerEntry);
         EXPECT_FALSE(out.entries.empty());
         EXPECT_FALSE(out.entries_truncated);
         EXPECT_EQ(out.entries_total_count, out.entries.size());
         EXPECT_TRUE(r.reversible);
         EXPECT_EQ(check_codes(r), kFiveChecks);
         EXPECT_EQ(read_file(dest / "a.txt"), std::string(2048, 'a'));
       }},
      {"existing files skipped by default", a.tree_zip(), {}, existing_with_a,
       ReceiptResult::kSucceeded, "", nullptr,
       [](const Receipt& r, const fs::path& dest) {
         EXPECT_EQ(check_codes(r), kFiveChecks);
         EXPECT_EQ(read_file(dest / "a.txt"), "mine");
         EXPECT_EQ(disposition_of(r, "a.txt"), ExtractEntryDisposition::kSkipped);
       }},
      {"existing files overwritten", a.tree_zip(), {}, existing_with_a, ReceiptResult::kSucceeded,
       "", [](ActionRun& run, const fs::path&) { run.option("conflict_policy", "overwrite"); },
       [](const Receipt& r, const fs::path& dest) {
         EXPECT_EQ(check_codes(r), kFiveChecks);
         EXPECT_EQ(read_file(dest / "a.txt"), std::string(2048, 'a'));
         EXPECT_EQ(disposition_of(r, "a.txt"), ExtractEntryDisposition::kOverwritten);
       }},
      {"existing files in a subfolder kept, the new ones renamed", a.tree_zip(), {},
       existing_with_sub_b, ReceiptResult::kSucceeded, "",
       [](ActionRun& run, const fs::path&) { run.option("conflict_policy", "rename-new"); },
       [](const Receipt& r, const fs::path& dest) {
         EXPECT_EQ(check_codes(r), kFiveChecks);
         EXPECT_EQ(read_file(dest / "sub" / "b.txt"), "mine");
         EXPECT_EQ(read_file(dest / "sub" / "b_1.txt"), "b");
         EXPECT_EQ(disposition_of(r, "sub/b.txt"), ExtractEntryDisposition::kRenamed);
       }},
      {"with the password", a.locked_7z(), {}, existing, ReceiptResult::kSucceeded, "",
       [](ActionRun& run, const fs::path&) { run.password("Secret"); },
       [](const Receipt&, const fs::path& dest) {
         EXPECT_EQ(read_file(dest / "a.txt"), std::string(2048, 'a'));
       }},
      {"with a wrong password", a.locked_7z(), {}, existing, ReceiptResult::kFailed,
       "archive.password_wrong", [](ActionRun& run, const fs::path&) { run.password("Wrong"); }},
      {"selected name not in the archive", a.tree_zip(), std::vector<std::string>{"nothing.txt"},
       existing, ReceiptResult::kFailed, "runtime.verification_failed"},
      {"selected into an existing folder", a.tree_zip(), std::vector<std::string>{"sub/b.txt"},
       existing, ReceiptResult::kSucceeded, "", nullptr,
       [](const Receipt& r, const fs::path& dest) {
         EXPECT_EQ(extracted(r).entry_accounting, EntryAccounting::kPerEntry);
         EXPECT_EQ(check_codes(r), kFiveChecks);
         EXPECT_EQ(read_file(dest / "sub" / "b.txt"), "b");
         EXPECT_FALSE(fs::exists(dest / "a.txt"));
       }},
      {"selected into a new folder", a.tree_zip(), std::vector<std::string>{"a.txt"}, nullptr,
       ReceiptResult::kSucceeded, "", nullptr,
       [](const Receipt& r, const fs::path& dest) {
         EXPECT_EQ(check_codes(r), kFourChecks);
         EXPECT_TRUE(fs::exists(dest / "a.txt"));
         EXPECT_FALSE(fs::exists(dest / "sub"));
       }},
      {"tar.gz into a new folder", a.tree_tar_gz(), {}, nullptr, ReceiptResult::kSucceeded, "",
       nullptr,
       [](const Receipt& r, const fs::path& dest) {
         EXPECT_EQ(read_file(dest / "sub" / "c.txt"), "c");
         EXPECT_EQ(check_codes(r), kFiveChecks);  // always staged
       }},
      {"tar.gz into an existing folder", a.tree_tar_gz(), {}, existing_with_sub_b,
       ReceiptResult::kSucceeded, "", nullptr,
       [](const Receipt& r, const fs::path& dest) {
         EXPECT_EQ(read_file(dest / "sub" / "b.txt"), "mine");
         EXPECT_EQ(disposition_of(r, "sub/b.txt"), ExtractEntryDisposition::kSkipped);
       }},
      // The native codecs list a tar.gz as its one decompressed stream: that name selects the
      // whole archive, and a member's name selects nothing.
      {"tar.gz, selected by its stream", a.tree_tar_gz(), std::vector<std::string>{"tree.tar"},
       existing, ReceiptResult::kSucceeded, "", nullptr,
       [](const Receipt&, const fs::path& dest) {
         EXPECT_EQ(read_file(dest / "sub" / "c.txt"), "c");
       }},
      {"tar.gz, selected by a member", a.tree_tar_gz(), std::vector<std::string>{"sub/c.txt"},
       existing, ReceiptResult::kFailed, "archive.resource_unavailable"},
      {"damaged data", a.damaged_zip(), {}, nullptr, ReceiptResult::kFailed,
       "archive.extract_failed", nullptr, nullptr},
      {"damaged data, selected", a.damaged_zip(), std::vector<std::string>{"a.txt"}, existing,
       ReceiptResult::kFailed, "archive.extract_selected_failed", nullptr, nullptr},
      {"a volume missing", a.gapped_volumes(), {}, existing, ReceiptResult::kFailed,
       "archive.volume_part_missing"},
      {"names encrypted, no password", a.locked_7z(), {}, existing, ReceiptResult::kFailed,
       "archive.password_required", nullptr, nullptr},
      {"destination made after the request", a.tree_zip(), {}, nullptr, ReceiptResult::kFailed,
       "archive.destination_conflict",
       [](ActionRun&, const fs::path& dest) { fs::create_directory(dest); }},
      {"cancelled", a.tree_zip(), {}, existing, ReceiptResult::kCancelled, "", cancel_at_start},
      {"cancelled, selected", a.tree_zip(), std::vector<std::string>{"a.txt"}, nullptr,
       ReceiptResult::kCancelled, "", cancel_at_start},
  };
  for (const ExtractCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path dest = dir / "out";
    if (c.before) c.before(dest);
    ActionRun run(extract_action(c.selected));
    request_extract(run, c.archive, dest, c.selected);
    if (c.after) c.after(run, dest);
    const std::vector<std::string> before_run = contents(dest);

    const Receipt receipt = run_and_check_log(run);
    EXPECT_EQ(receipt.result, c.result);
    EXPECT_EQ(failure_code(receipt), c.failure);
    switch (c.result) {
      case ReceiptResult::kSucceeded:
        EXPECT_EQ(receipt.verification.status(), VerificationStatus::kPassed);
        ASSERT_TRUE(receipt.output.has_value());
        if (c.expect) c.expect(receipt, dest);
        break;
      case ReceiptResult::kFailed:
        // A failed extraction still tells what it applied.
        ASSERT_TRUE(receipt.output.has_value());
        EXPECT_NE(extracted(receipt).applied, AppliedExtent::kAll);
        EXPECT_FALSE(receipt.reversible);
        // Nothing applied: the destination is as it was.
        if (extracted(receipt).applied == AppliedExtent::kNone) {
          EXPECT_EQ(contents(dest), before_run);
        }
        break;
      case ReceiptResult::kCancelled:
        EXPECT_FALSE(receipt.output.has_value());
        EXPECT_FALSE(receipt.failure.has_value());
        EXPECT_TRUE(!fs::exists(dest) || fs::is_empty(dest));
        break;
    }
    EXPECT_EQ(leftovers(dir.path(), dest), std::vector<std::string>{});
  }
}

// A volume that keeps no modes (ntfs-3g without "permissions" shows every item as 0777) cannot
// hold a private staging folder: every road that stages is refused as an unsafe destination,
// leaves no folder beside the destination and changes nothing in it.
TEST(ArchiveExtractActions, AVolumeWithoutModesIsAnUnsafeDestination) {
  const Archives& a = Archives::get();
  struct Case {
    const char* name;
    fs::path archive;
    std::optional<std::vector<std::string>> selected;
    std::function<void(const fs::path& destination)> before;
  };
  const Case cases[] = {
      {"7zz, existing folder", a.tree_zip(), {}, existing_with_a},
      {"7zz, selected", a.tree_zip(), std::vector<std::string>{"a.txt"}, existing_with_a},
      {"native, new folder", a.tree_tar_gz(), {}, nullptr},
      {"native, existing folder", a.tree_tar_gz(), {}, existing_with_a},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path dest = dir / "out";
    if (c.before) c.before(dest);
    ActionRun run(extract_action(c.selected));
    request_extract(run, c.archive, dest, c.selected);
    const std::vector<std::string> before_run = contents(dest);
    // Read afresh: this process may have found the volume keeping modes before.
    forget_volume_mode_verdicts();
    platform::fault_injection::read_modes_as_open(true);
    const Receipt receipt = run_and_check_log(run);
    platform::fault_injection::read_modes_as_open(false);
    forget_volume_mode_verdicts();
    EXPECT_EQ(receipt.result, ReceiptResult::kFailed);
    EXPECT_EQ(failure_code(receipt), "archive.destination_unsafe");
    EXPECT_EQ(contents(dest), before_run);
    EXPECT_EQ(leftovers(dir.path(), dest), std::vector<std::string>{});
  }
}

// A cancellation that arrives from another thread while the native codec decodes, as the console
// handler's does: the codec stops at its next read, nothing reaches the destination, and the
// attempt ends cancelled.
TEST(ArchiveExtractActions, CancelledWhileTheEngineRuns) {
  for (const bool existing_destination : {false, true}) {
    SCOPED_TRACE(existing_destination ? "existing destination" : "new destination");
    TempDir dir;
    const fs::path dest = dir / "out";
    if (existing_destination) fs::create_directory(dest);
    ActionRun run("archive.extract");
    run.archive(Archives::get().noise_tar_gz());
    run.destination(dest);
    const Receipt receipt = run_cancelled_while_the_engine_runs(run);
    EXPECT_EQ(receipt.result, ReceiptResult::kCancelled) << failure_code(receipt);
    EXPECT_FALSE(receipt.output.has_value());
    EXPECT_EQ(fs::exists(dest), existing_destination);
    if (existing_destination) { EXPECT_TRUE(fs::is_empty(dest)); }
    // Nothing of the run is left beside the destination either.
    EXPECT_EQ(leftovers(dir.path(), dest), std::vector<std::string>{});
  }
}

// Names that climb out and links that point out: whichever engine road is taken, nothing lands
// beside the destination, no link in it points outside it, and the receipt tells the truth: a
// success passed its verification, a failure applied nothing.
TEST(ArchiveExtractActions, HostileEntriesStayInside) {
  const Archives& a = Archives::get();
  for (const fs::path& archive : {a.escaping_zip(), a.linking_zip()}) {
    for (const bool existing_destination : {false, true}) {
      SCOPED_TRACE(archive.filename().string() + (existing_destination ? ", existing" : ", new"));
      TempDir dir;
      const fs::path dest = dir / "out";
      if (existing_destination) fs::create_directory(dest);
      ActionRun run("archive.extract");
      run.archive(archive);
      run.destination(dest);
      const Receipt receipt = run_and_check_log(run);
      EXPECT_EQ(leftovers(dir.path(), dest), std::vector<std::string>{});
      if (fs::exists(dest)) {
        const fs::path inside = fs::weakly_canonical(dest);
        for (const auto& item : fs::recursive_directory_iterator(dest)) {
          if (!item.is_symlink()) continue;
          const fs::path target = fs::read_symlink(item.path());
          const fs::path resolved =
              (target.is_absolute() ? target : item.path().parent_path() / target).lexically_normal();
          EXPECT_TRUE(resolved.string().starts_with(inside.string() + "/")) << resolved;
        }
      }
      if (receipt.result == ReceiptResult::kSucceeded) {
        EXPECT_EQ(receipt.verification.status(), VerificationStatus::kPassed);
      } else {
        EXPECT_EQ(receipt.result, ReceiptResult::kFailed);
        EXPECT_EQ(extracted(receipt).applied, AppliedExtent::kNone) << failure_code(receipt);
        EXPECT_TRUE(existing_destination ? fs::is_empty(dest) : !fs::exists(dest));
      }
    }
  }
}

// A file removed from the destination between execute and verify: the entry walk notices it, the
// attempt fails, and the receipt records what the extraction applied.
TEST(ArchiveExtractActions, FileRemovedBeforeVerificationFailsTheAttempt) {
  for (const bool selective : {false, true}) {
    SCOPED_TRACE(selective ? "selected" : "whole archive");
    TempDir dir;
    const fs::path dest = dir / "out";
    fs::create_directory(dest);
    ActionRun run(selective ? "archive.extract_selected" : "archive.extract");
    run.archive(Archives::get().tree_zip());
    run.destination(dest);
    if (selective) run.input("selected", selection({"sub/b.txt", "sub/c.txt"}));
    run.before_move = [&](AttemptState state, CancelCell&) {
      if (state == AttemptState::kExecuting) fs::remove(dest / "sub" / "c.txt");
    };
    const Receipt receipt = run_and_check_log(run);
    EXPECT_EQ(receipt.result, ReceiptResult::kFailed);
    EXPECT_EQ(failure_code(receipt), "runtime.verification_failed");
    EXPECT_EQ(receipt.verification.status(), VerificationStatus::kFailed);
    ASSERT_EQ(check_codes(receipt), kFiveChecks);
    for (const auto& check : receipt.verification.checks()) {
      EXPECT_EQ(check.status, check.code == "archive.extract.entry_outcomes_match"
                                  ? VerificationStatus::kFailed
                                  : VerificationStatus::kPassed)
          << check.code;
    }
    EXPECT_EQ(extracted(receipt).applied, AppliedExtent::kPartial);
    EXPECT_FALSE(receipt.reversible);
  }
}

// 7zz makes a tar's symbolic links without a processed line for them: the count accounts for the
// links that are in the destination, so a whole extraction passes and a link gone missing fails.
TEST(ArchiveExtractActions, TarWithSymbolicLinksCountsTheLinksThatLanded) {
  TempDir dir;
  const fs::path tree = dir / "tree";
  fs::create_directories(tree / "real");
  write_file(tree / "real" / "f", "x\n");
  fs::create_directory_symlink("real", tree / "dirlink");
  fs::create_symlink("real/f", tree / "flink");
  const fs::path tar = dir / "lt.tar";
  ASSERT_EQ(run_program("/usr/bin/tar", {"-cf", tar.string(), "-C", tree.string(), "."}).exit_code,
            0);
  for (const char* removed : {"", "flink", "dirlink"}) {
    SCOPED_TRACE(removed);
    const fs::path dest = dir / (std::string("out-") + removed);
    ActionRun run("archive.extract");
    run.archive(tar);
    run.destination(dest);
    run.before_move = [&](AttemptState state, CancelCell&) {
      if (state == AttemptState::kExecuting && *removed != '\0') fs::remove(dest / removed);
    };
    const Receipt receipt = run_and_check_log(run);
    const VerificationCheck* count = find_check(receipt, "archive.extract.entry_count_matches");
    ASSERT_NE(count, nullptr);
    if (*removed == '\0') {
      EXPECT_EQ(receipt.result, ReceiptResult::kSucceeded);
      EXPECT_EQ(count->status, VerificationStatus::kPassed);
      EXPECT_EQ(fs::read_symlink(dest / "flink"), "real/f");
      EXPECT_EQ(fs::read_symlink(dest / "dirlink"), "real");
    } else {
      EXPECT_EQ(receipt.result, ReceiptResult::kFailed);
      EXPECT_EQ(failure_code(receipt), "runtime.verification_failed");
      EXPECT_EQ(count->status, VerificationStatus::kFailed);
    }
  }
}

// The archive rewritten between execute and verify: the verification counts a fresh listing of
// what the archive holds now, not the listing the extraction read, so both the archive's
// continuity and the entry count fail. The archive is left alone for 3 s before the request, so
// that the extraction's listing may be kept for the verification at all.
TEST(ArchiveExtractActions, ArchiveRewrittenBeforeVerificationFailsTheEntryCount) {
  TempDir dir;
  const fs::path archive = dir / "tree.zip";
  fs::copy_file(Archives::get().tree_zip(), archive);
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));
  const fs::path dest = dir / "out";
  ActionRun run("archive.extract");
  run.archive(archive);
  run.destination(dest);
  run.before_move = [&](AttemptState state, CancelCell&) {
    if (state == AttemptState::kExecuting) {
      write_file(archive, read_file(Archives::get().many_zip()));
    }
  };
  const Receipt receipt = run_and_check_log(run);
  EXPECT_EQ(receipt.result, ReceiptResult::kFailed);
  EXPECT_EQ(failure_code(receipt), "runtime.verification_failed");
  ASSERT_EQ(check_codes(receipt), kFourChecks);
  for (const auto& check : receipt.verification.checks()) {
    const bool fails = check.code == "archive.extract.resource_continuity" ||
                       check.code == "archive.extract.entry_count_matches";
    EXPECT_EQ(check.status, fails ? VerificationStatus::kFailed : VerificationStatus::kPassed)
        << check.code;
  }
}

// A staged d/x.txt committed into an existing D/ lands in D/, and verification finds it there.
TEST(ArchiveExtractActions, NamesAreFoundIgnoringCaseAsTheCommitPlacedThem) {
  TempDir dir;
  const fs::path dest = dir / "out";
  fs::create_directories(dest / "D");
  ActionRun run("archive.extract");
  run.archive(Archives::get().lower_d_zip());
  run.destination(dest);
  const Receipt receipt = run_and_check_log(run);
  ASSERT_EQ(receipt.result, ReceiptResult::kSucceeded) << failure_code(receipt);
  EXPECT_EQ(read_file(dest / "D" / "x.txt"), "x");
  EXPECT_FALSE(fs::exists(dest / "d"));
  const VerificationCheck* outcomes = find_check(receipt, "archive.extract.entry_outcomes_match");
  ASSERT_NE(outcomes, nullptr);
  EXPECT_EQ(outcomes->status, VerificationStatus::kPassed);
}

// More entries than the output's entry budget: the list is cut, the counts say so, and the
// verification still passes on the full processed count.
TEST(ArchiveExtractActions, EntryListCutAtItsBudget) {
  TempDir dir;
  const fs::path dest = dir / "out";
  fs::create_directory(dest);
  ActionRun run("archive.extract");
  run.archive(Archives::get().many_zip());
  run.destination(dest);
  const Receipt receipt = run_and_check_log(run);
  ASSERT_EQ(receipt.result, ReceiptResult::kSucceeded) << failure_code(receipt);
  const ArchiveExtractOutput& out = extracted(receipt);
  EXPECT_EQ(out.entries.size(), 128u);
  EXPECT_EQ(out.entries_total_count, 130u);
  EXPECT_EQ(out.committed_paths.size(), 130u);  // what the verification holds against the listing
  EXPECT_TRUE(out.entries_truncated);
  EXPECT_EQ(out.extracted_entry_count, 130u);
  EXPECT_EQ(receipt.verification.status(), VerificationStatus::kPassed);
  EXPECT_TRUE(fs::exists(dest / "n129.txt"));
}

// ---- What a staged commit brought in, held against the listing -------------------------------

// The entry check's verdict on a receipt ("" when the receipt has no such check).
std::string entry_check(const Receipt& receipt) {
  const VerificationCheck* check = find_check(receipt, "archive.extract.entry_count_matches");
  if (check == nullptr) return "";
  return check->status == VerificationStatus::kPassed ? "passed" : "failed";
}

// The entry check holds what the run brought in (what the commit accounted for, or what the new
// folder 7zz filled held) against the listing, under the path each entry lands at. Archives whose
// listing and landed tree differ in every ordinary way pass it under every policy: into an empty
// existing folder, again over what that run brought in (folders then merge and leave no record,
// files are skipped, overwritten or renamed), and into a new folder. The names 7zz changes: a
// leading "/" and "." and ".." elements dropped, a last ".." of a file named "_". A name listed
// twice is brought in once, which the count of 7zz under skip is not.
TEST(ArchiveExtractActions, OrdinaryArchivesPassTheEntryCheckOnEveryRoad) {
  const Archives& a = Archives::get();
  TempDir dir;
  const fs::path tree = dir / "tree";
  fs::create_directories(tree / "sub" / "deep");
  fs::create_directories(tree / "empty");
  write_file(tree / "a.txt", "a");
  write_file(tree / "sub" / "b.txt", "b");
  write_file(tree / "sub" / "deep" / "d.txt", "d");
  write_zip(dir / "no-folders.zip",
            {{"a.txt", "a"}, {"sub/b.txt", "b"}, {"sub/deep/d.txt", "d"}}, "");
  const std::string dot_tar = (dir / "dot.tar").string();
  ASSERT_EQ(run_program("/usr/bin/tar", {"-cf", dot_tar, "-C", tree.string(), "."}).exit_code, 0);
  write_file(dir / "twice.tar", tar_file("a.txt", "1") + tar_folder("d/") +
                                    tar_file("d/x.txt", "x") + tar_file("a.txt", "2") + tar_end());
  write_file(dir / "changed.tar",
             tar_file("/abs.txt", "1") + tar_file("../up.txt", "2") + tar_file("a/../b.txt", "3") +
                 tar_file("a/./c.txt", "4") + tar_file("x/..", "5") + tar_folder("g/./") +
                 tar_end());
  ASSERT_TRUE(make_with_7zz(tree, dir / "tree.7z", {"-t7z"}, {"a.txt", "sub", "empty"}));
  struct Case {
    const char* name;
    fs::path archive;
    std::optional<std::vector<std::string>> selected;
  };
  std::vector<Case> cases = {
      {"zip without folder entries", dir / "no-folders.zip", {}},
      {"tar with ./ entries", dir / "dot.tar", {}},
      {"tar with a name listed twice", dir / "twice.tar", {}},
      {"tar of names 7zz changes", dir / "changed.tar", {}},
      {"7z with an empty folder", dir / "tree.7z", {}},
      {"tar.gz through the native codecs", a.tree_tar_gz(), {}},
      {"a selected folder", a.tree_zip(), std::vector<std::string>{"sub"}},
      {"a selected folder named with its '/'", a.tree_zip(), std::vector<std::string>{"sub/"}},
      {"a selected member of a ./ tar", dir / "dot.tar", std::vector<std::string>{"./sub"}},
  };
  if (::access("/usr/bin/arc", X_OK) == 0) {
    write_file(dir / "one.txt", "1");
    write_file(dir / "two.txt", "2");
    const auto made =
        run_program("/usr/bin/arc", {"a", "flat.arc", "one.txt", "two.txt"}, dir.path());
    ASSERT_EQ(made.exit_code, 0);
    cases.push_back({"arc through unar", dir / "flat.arc", {}});
    cases.push_back(
        {"arc through unar, selected", dir / "flat.arc", std::vector<std::string>{"two.txt"}});
  }
  for (const Case& c : cases) {
    for (const char* policy : {"skip", "overwrite", "rename-new"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + policy);
      const fs::path dest = dir / "out";
      fs::remove_all(dest);
      fs::create_directory(dest);
      for (const char* run_name : {"into an empty folder", "again over it"}) {
        SCOPED_TRACE(run_name);
        ActionRun run(extract_action(c.selected));
        request_extract(run, c.archive, dest, c.selected);
        run.option("conflict_policy", policy);
        const Receipt receipt = run_and_check_log(run);
        EXPECT_EQ(receipt.result, ReceiptResult::kSucceeded) << failure_code(receipt);
        EXPECT_EQ(entry_check(receipt), "passed");
        EXPECT_EQ(extracted(receipt).entry_accounting, EntryAccounting::kPerEntry);
      }
      // Into a new folder, which 7zz fills and the run finishes itself.
      fs::remove_all(dest);
      ActionRun run(extract_action(c.selected));
      request_extract(run, c.archive, dest, c.selected);
      run.option("conflict_policy", policy);
      const Receipt receipt = run_and_check_log(run);
      EXPECT_EQ(receipt.result, ReceiptResult::kSucceeded) << "new folder: " << failure_code(receipt);
      EXPECT_EQ(entry_check(receipt), "passed") << "new folder";
      if (c.archive == dir / "twice.tar") {
        // Skip keeps the first copy of a name listed twice, rename-new both, overwrite the last.
        const std::string kept = std::string(policy) == "overwrite" ? "2" : "1";
        EXPECT_EQ(read_file(dest / "a.txt"), kept);
        EXPECT_EQ(fs::exists(dest / "a_1.txt"), std::string(policy) == "rename-new");
      }
    }
  }
}

// Names a commit item by item refuses land in a new folder as 7zz makes them, and pass the entry
// check: one that is not UTF-8, names Windows forbids, a link to an absolute target (which 7zz
// points into the folder it fills, so into the destination once the folder is in place), and a
// link whose name holds a line break, which the listing shows as '_' (a link counts where it
// stands).
TEST(ArchiveExtractActions, NamesACommitRefusesLandInANewFolder) {
  TempDir dir;
  const fs::path tree = dir / "tree";
  fs::create_directories(tree);
  for (const char* name : {"caf\xe9.txt", "a\\b.txt", "log-10:00.txt", "nul"}) {
    write_file(tree / name, name);
  }
  fs::create_symlink("/etc", tree / "abs");
  fs::create_symlink("nul", tree / "line\nbreak");
  const fs::path tar = dir / "names.tar";
  ASSERT_EQ(run_program("/usr/bin/tar", {"-cf", tar.string(), "-C", tree.string(), "."}).exit_code,
            0);
  const fs::path dest = dir / "out";
  ActionRun run("archive.extract");
  request_extract(run, tar, dest, std::nullopt);
  const Receipt receipt = run_and_check_log(run);
  EXPECT_EQ(receipt.result, ReceiptResult::kSucceeded) << failure_code(receipt);
  EXPECT_EQ(entry_check(receipt), "passed");
  for (const char* name : {"caf\xe9.txt", "a\\b.txt", "log-10:00.txt", "nul"}) {
    EXPECT_EQ(read_file(dest / name), name);
  }
  EXPECT_EQ(fs::read_symlink(dest / "abs"), dest / "etc");
  EXPECT_EQ(fs::read_symlink(dest / "line\nbreak"), "nul");
}

// A selected symbolic link extracted into a new folder: 7zz prints no line for it, and the run
// counts what landed in the folder.
TEST(ArchiveExtractActions, ASelectedLinkLandsInANewFolder) {
  TempDir dir;
  const fs::path tree = dir / "tree";
  fs::create_directories(tree / "d");
  write_file(tree / "d" / "f.txt", "f");
  fs::create_symlink("f.txt", tree / "d" / "l");
  const fs::path tar = dir / "l.tar";
  ASSERT_EQ(run_program("/usr/bin/tar", {"-cf", tar.string(), "-C", tree.string(), "d"}).exit_code,
            0);
  const fs::path dest = dir / "out";
  ActionRun run("archive.extract_selected");
  request_extract(run, tar, dest, std::vector<std::string>{"d/l"});
  const Receipt receipt = run_and_check_log(run);
  EXPECT_EQ(receipt.result, ReceiptResult::kSucceeded) << failure_code(receipt);
  EXPECT_EQ(entry_check(receipt), "passed");
  EXPECT_EQ(extracted(receipt).applied, AppliedExtent::kAll);
  EXPECT_EQ(fs::read_symlink(dest / "d" / "l"), "f.txt");
  EXPECT_FALSE(fs::exists(dest / "d" / "f.txt"));
}

// A 7z made as the difference to an older one (`7zz u full.7z -u- '-up0q3r2x2y2z0w2!diff.7z'
// docs`, a documented backup recipe) holds anti-items: the marks of the items deleted since, which
// 7zz names and counts among what it extracts but never makes. They are no part of what must land
// nor of what was extracted: the run lands and counts what a 7z of the same items without them
// does, under every policy, whole or its folder selected, into a new folder and into one that
// holds the older items, which stay (a run removes nothing of the user's).
TEST(ArchiveExtractActions, AntiItemsOfADifferentialArchiveNeverLand) {
  TempDir dir;
  const fs::path docs = dir / "docs";
  const auto write_older = [](const fs::path& folder) {
    fs::create_directories(folder / "docs" / "sub");
    write_file(folder / "docs" / "a.txt", "a");
    write_file(folder / "docs" / "gone.txt", "g");
    write_file(folder / "docs" / "sub" / "c.txt", "c");
  };
  write_older(dir.path());
  ASSERT_TRUE(make_with_7zz(dir.path(), dir / "full.7z", {"-t7z"}, {"docs"}));
  fs::remove(docs / "gone.txt");
  fs::remove_all(docs / "sub");
  write_file(docs / "new.txt", "n");
  const fs::path diff = dir / "diff.7z";
  ASSERT_EQ(run_program("/usr/bin/7zz", {"u", "-bso0", (dir / "full.7z").string(), "-u-",
                                         "-up0q3r2x2y2z0w2!" + diff.string(), "docs"},
                        dir.path())
                .exit_code,
            0);
  // What the difference holds beside its anti-items: the folder and the new file.
  fs::remove(docs / "a.txt");
  const fs::path plain = dir / "plain.7z";
  ASSERT_TRUE(make_with_7zz(dir.path(), plain, {"-t7z"}, {"docs"}));

  for (const auto& selected :
       {std::optional<std::vector<std::string>>(), std::optional(std::vector<std::string>{"docs"})}) {
    for (const char* policy : {"skip", "overwrite", "rename-new"}) {
      for (const bool existing : {false, true}) {
        SCOPED_TRACE(std::string(selected ? "docs selected" : "whole") + ", " + policy +
                     (existing ? ", into the older items" : ", into a new folder"));
        std::vector<std::pair<uint64_t, std::string>> runs;  // extracted count, tree
        for (const fs::path& archive : {diff, plain}) {
          const fs::path dest = dir / "out";
          fs::remove_all(dest);
          if (existing) write_older(dest);
          ActionRun run(extract_action(selected));
          request_extract(run, archive, dest, selected);
          run.option("conflict_policy", policy);
          const Receipt receipt = run_and_check_log(run);
          EXPECT_EQ(receipt.result, ReceiptResult::kSucceeded)
              << archive.filename() << ": " << failure_code(receipt);
          EXPECT_EQ(entry_check(receipt), "passed") << archive.filename();
          runs.emplace_back(extracted(receipt).extracted_entry_count, tree_text(dest));
        }
        EXPECT_EQ(runs[0].second, runs[1].second);
        EXPECT_EQ(runs[0].first, runs[1].first);
      }
    }
  }
}

// A commit that brought in fewer items than the engine reported, as one does when items leave the
// private folder between the engine and the commit (a teammate's swap of the folder while 7zz
// writes, or anyone who may remove them): the entry check fails, although the engine's own count
// is complete and the destination still holds the user's older file under the lost item's name.
// A folder the commit left out counts where the destination holds it. The same for a new folder
// that 7zz filled, whose items are what was found in it before it came into place.
TEST(ArchiveExtractActions, ACommitThatBroughtInLessFailsTheEntryCheck) {
  const Archives& a = Archives::get();
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> selected;
    const char* left_out;
    bool fails;
    bool new_folder = false;
  };
  const Case cases[] = {
      {"a file of the whole archive", {}, "sub/c.txt", true},
      {"a file of a selected folder", std::vector<std::string>{"sub"}, "sub/c.txt", true},
      {"a selected file", std::vector<std::string>{"a.txt", "sub/b.txt"}, "a.txt", true},
      {"a folder that is there", {}, "sub", false},
      {"a file missing from a new folder", {}, "sub/c.txt", true, true},
      {"a file missing from a new folder, selected", std::vector<std::string>{"sub"}, "sub/c.txt",
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path dest = dir / "out";
    if (!c.new_folder) fs::create_directory(dest);
    if (c.fails && !c.new_folder) {
      fs::create_directory(dest / "sub");
      for (const char* name : {"a.txt", "sub/b.txt", "sub/c.txt"}) write_file(dest / name, "mine");
    }
    ActionRun run(extract_action(c.selected));
    request_extract(run, a.tree_zip(), dest, c.selected);
    run.option("conflict_policy", "overwrite");
    const Receipt receipt = run_and_check_log(run);
    ASSERT_EQ(receipt.result, ReceiptResult::kSucceeded) << failure_code(receipt);

    ArchiveExtractOutput out = extracted(receipt);
    const auto left_out = std::ranges::find(out.committed_paths, RelativePath(c.left_out));
    ASSERT_NE(left_out, out.committed_paths.end());
    out.committed_paths.erase(left_out);
    EXPECT_EQ(out.paths_accounted, c.new_folder);
    if (!c.new_folder) {
      std::erase_if(out.entries, [&](const ExtractedEntry& e) { return e.name == c.left_out; });
      --out.entries_total_count;
      --out.extracted_entry_count;
    }
    // The commit did not bring the file in: the user's own stayed (in a new folder, the file
    // stands there, missing from what the run found before the folder came into place).
    if (c.fails) write_file(dest / c.left_out, "mine");

    const auto verified =
        handlers::ArchiveExtractHandler().verify(run.request(), run.store(), ActionOutput{out});
    ASSERT_TRUE(verified.has_value());
    for (const auto& check : verified->checks()) {
      const bool fails = c.fails && check.code == "archive.extract.entry_count_matches";
      EXPECT_EQ(check.status, fails ? VerificationStatus::kFailed : VerificationStatus::kPassed)
          << check.code;
    }
  }
}

// A recorded name that is not plain is a mismatch, even where a probe would find something; so is
// a name reached through a link.
TEST(ExtractionEntryWalk, NameThatIsNotPlainIsAMismatch) {
  TempDir dir;
  const fs::path dest = dir / "out";
  fs::create_directories(dest / "sub");
  write_file(dest / "sub" / "a.txt", "a");
  write_file(dir / "outside.txt", "o");
  const auto walk = [&](std::string name) {
    return handlers::compare_entry_outcomes(
        dest.string(), {ExtractedEntry{std::move(name), EntryNameSafety::kPlain,
                                       ExtractEntryDisposition::kCommitted, std::nullopt}},
        true);
  };
  EXPECT_EQ(walk("sub/a.txt"), handlers::EntryOutcomes::kMatch);
  EXPECT_EQ(walk("SUB/A.TXT"), handlers::EntryOutcomes::kMatch);
  fs::create_directory_symlink(dir.path(), dest / "link");
  const std::string absolute = (dir / "outside.txt").string();
  for (const std::string& name : {std::string("../outside.txt"), std::string("sub/../sub/a.txt"),
                                  absolute, std::string("link/outside.txt")}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(walk(name), handlers::EntryOutcomes::kMismatch);
  }
}

}  // namespace
}  // namespace orvanta::testing
