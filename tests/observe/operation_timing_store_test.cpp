/*
 * Checks the store that keeps at most kTimingSlotCount timing runs as files run-N.json in a
 * private operation-timing-v1 folder. Several processes can share it. Each save takes the folder's
 * store.lock, reloads every slot, picks a slot with choose_snapshot_slot, writes a temporary file
 * named from the process id counter and renames it over the slot. Any reload that finds a slot
 * that is not a valid snapshot stops the save, and refused saves are checked to leave the old
 * files untouched. Separate TimingSnapshotStore objects, or forked children, stand in for separate
 * processes.
 */
#include "observe/operation_timing_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "observe/observer_state.h"
#include "observe/timing_reader.h"
#include "platform/environment.h"
#include "platform/private_files.h"
#include "temp_dir.h"

namespace orvanta::observe {
namespace {

namespace fs = std::filesystem;
using orvanta::testing::read_file;
using orvanta::testing::TempDir;
using orvanta::testing::write_file;

// Every event is request_received, with backend_ms 0, 1, 2 and so on. Only the id, the clock and
// the event count tell two runs apart.
TimingRun make_run(std::string operation_id, std::string clock_domain, size_t events = 1) {
  TimingRun run;
  run.operation_id = std::move(operation_id);
  run.clock_domain = std::move(clock_domain);
  run.updated_at_unix_ms = 7;
  for (size_t i = 0; i < events; ++i) {
    TimingEvent event;
    event.operation_id = run.operation_id;
    event.execution_id = run.operation_id;
    event.stage = Stage::kRequestReceived;
    event.backend_ms = static_cast<double>(i);
    run.events.push_back(event);
  }
  return run;
}

// The names in a folder, less the store's lock file.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    // The lock file is skipped so the listing shows only slot files and temporary files.
    if (entry.path().filename() == "store.lock") continue;
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// lstat reports a symlink itself rather than its target. The mask keeps only the permission bits,
// so 0700 and 0600 compare directly.
uint32_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class TimingStore : public ::testing::Test {
 protected:
  fs::path app() const { return temp_ / "profile" / "Orvanta"; }
  fs::path folder() const { return app() / "operation-timing-v1"; }
  fs::path slot(size_t n) const { return folder() / snapshot_slot_name(n); }

  // Every fixture store opens the same app folder under the test's own temporary profile, so
  // stores in one test share their slots.
  TimingSnapshotStore open() {
    auto store = TimingSnapshotStore::open_creating(app());
    EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().message());
    return *std::move(store);
  }

  // The slot file as the reader sees it.
  std::optional<StoredRun> on_disk(size_t n) const {
    // A missing slot gives nullopt, while a file the reader cannot parse fails the test.
    if (!fs::exists(slot(n))) return std::nullopt;
    auto read = read_stored_run(read_file(slot(n)));
    EXPECT_TRUE(read.has_value()) << slot(n);
    return read ? std::optional<StoredRun>(*read) : std::nullopt;
  }

  TempDir temp_;
};

TEST_F(TimingStore, AFreshProfileGetsPrivateFoldersAndTheFirstSlot) {
  TimingSnapshotStore store = open();
  EXPECT_EQ(store.folder_path(), folder());
  // All three levels are created with mode 0700, down to the profile folder, which did not exist
  // before.
  EXPECT_EQ(mode_of(temp_ / "profile"), 0700u);
  EXPECT_EQ(mode_of(app()), 0700u);
  EXPECT_EQ(mode_of(folder()), 0700u);

  const TimingRun run = make_run("operation-0000000000000001", "clock-a1", 3);
  // save_run returns the index of the slot it wrote; a fresh store gives index 0.
  ASSERT_EQ(store.save_run(run, 1234), 0u);
  EXPECT_EQ(names_in(folder()), std::vector<std::string>{"run-0.json"});
  EXPECT_EQ(mode_of(slot(0)), 0600u);
  EXPECT_EQ(mode_of(folder() / "store.lock"), 0600u);

  // The slot file holds the run wrapped with the schema version and the saved-at time of 1234, in
  // exactly the serializer's bytes.
  StoredRun expected{std::string(kStoredRunSchemaVersion), 1234, run};
  EXPECT_EQ(read_file(slot(0)), serialize_stored_run(expected));
  ASSERT_TRUE(store.slots()[0].has_value());
  EXPECT_EQ(store.slots()[0], on_disk(0));
  EXPECT_EQ(store.slots()[0]->run.events, run.events);
}

TEST_F(TimingStore, FourRunsFillTheSlotsAndLaterOnesReplaceTheOldest) {
  // Each store stands for another process; they share the folder and reload before every save.
  TimingSnapshotStore first = open();
  TimingSnapshotStore second = open();
  ASSERT_EQ(first.save_run(make_run("operation-1", "clock-a"), 100), 0u);
  ASSERT_EQ(second.save_run(make_run("operation-1", "clock-b"), 50), 1u);
  ASSERT_EQ(first.save_run(make_run("operation-2", "clock-a"), 50), 2u);
  ASSERT_EQ(second.save_run(make_run("operation-2", "clock-b"), 70), 3u);
  EXPECT_EQ(names_in(folder()), (std::vector<std::string>{"run-0.json", "run-1.json",
                                                           "run-2.json", "run-3.json"}));

  // Oldest is 50, held by slots 1 and 2: the lower one goes first, then the other.
  ASSERT_EQ(first.save_run(make_run("operation-1", "clock-c"), 200), 1u);
  EXPECT_EQ(on_disk(1)->run.clock_domain, "clock-c");
  // Slot 1 now holds 200, so the oldest left is 50 in slot 2.
  ASSERT_EQ(second.save_run(make_run("operation-2", "clock-c"), 300), 2u);
  // Times are now 100, 200, 300, 70, so slot 3 goes next. After that, 100 in slot 0 is the oldest.
  ASSERT_EQ(first.save_run(make_run("operation-3", "clock-c"), 400), 3u);
  ASSERT_EQ(first.save_run(make_run("operation-4", "clock-c"), 500), 0u);
  // The first store's cached slots match the disk, including those written by the second store,
  // because each save reloads all of them.
  for (size_t i = 0; i < kTimingSlotCount; ++i) EXPECT_EQ(first.slots()[i], on_disk(i)) << i;
  EXPECT_EQ(names_in(folder()).size(), 4u);  // no temporary file stays behind
}

TEST_F(TimingStore, EqualTimesReplaceTheLowestSlot) {
  TimingSnapshotStore store = open();
  // Four saves at the same time of 10 fill slots 0 to 3 in order.
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(store.save_run(make_run("operation-" + std::to_string(i + 1), "clock-a"), 10),
              static_cast<size_t>(i));
  }
  // With every time equal, the lowest index, slot 0, is replaced.
  EXPECT_EQ(store.save_run(make_run("operation-5", "clock-a"), 10), 0u);
  EXPECT_EQ(on_disk(0)->run.operation_id, "operation-5");
}

TEST_F(TimingStore, ARunSavedAgainReturnsToItsOwnSlot) {
  TimingSnapshotStore store = open();
  ASSERT_EQ(store.save_run(make_run("operation-1", "clock-a"), 1), 0u);
  ASSERT_EQ(store.save_run(make_run("operation-2", "clock-a"), 2), 1u);
  ASSERT_EQ(store.save_run(make_run("operation-3", "clock-a"), 3), 2u);
  // Its own slot, although slot 3 is empty; the content is replaced.
  ASSERT_EQ(store.save_run(make_run("operation-2", "clock-a", 5), 4), 1u);
  EXPECT_EQ(on_disk(1)->run.events.size(), 5u);
  EXPECT_EQ(on_disk(1)->saved_at_unix_ms, 4u);
  // The same id from another process (another clock) is another run.
  EXPECT_EQ(store.save_run(make_run("operation-2", "clock-b"), 5), 3u);
  // Another process finds the slot the first one wrote.
  TimingSnapshotStore other = open();
  EXPECT_EQ(other.save_run(make_run("operation-1", "clock-a", 2), 6), 0u);
  EXPECT_EQ(names_in(folder()).size(), 4u);
}

TEST_F(TimingStore, ARunThatDoesNotValidateIsNotSaved) {
  TimingSnapshotStore store = open();
  // The id "op-1" is refused, so nothing is written.
  EXPECT_FALSE(store.save_run(make_run("op-1", "clock-a"), 1).has_value());
  TimingRun too_big = make_run("operation-1", "clock-a", 8000);
  auto saved = store.save_run(too_big, 1);
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(is_invalid_timing_snapshot(saved.error()));
  // The refused saves leave no slot and no temporary file behind.
  EXPECT_TRUE(names_in(folder()).empty());
}

struct BadSlot {
  const char* name;
  void (*make)(const fs::path& slot);
};

// Each entry puts something at a slot path that is not a regular file holding a valid snapshot of
// the current schema.
const BadSlot kBadSlots[] = {
    {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
    {"a file of 1,048,577 bytes", [](const fs::path& p) { write_file(p, std::string(1'048'577, ' ')); }},
    {"invalid JSON", [](const fs::path& p) { write_file(p, "{\"schema_version\":"); }},
    {"a run that fails validation",
     [](const fs::path& p) {
       // The content parses, but the schema version is not the store's own.
       write_file(p, serialize_stored_run(StoredRun{"operation-timing-store-v9", 1,
                                                    make_run("operation-1", "clock-z")}));
     }},
    {"a link to a valid snapshot",
     [](const fs::path& p) {
       // The target sits outside the store folder and is itself valid, so only the link stands in
       // the way.
       const fs::path target = p.parent_path().parent_path() / "elsewhere.json";
       write_file(target, serialize_stored_run(StoredRun{std::string(kStoredRunSchemaVersion), 1,
                                                         make_run("operation-1", "clock-z")}));
       fs::create_symlink(target, p);
     }},
    {"a FIFO", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
};

TEST_F(TimingStore, ASlotThatIsNotAValidSnapshotStopsEverySave) {
  for (const BadSlot& bad : kBadSlots) {
    SCOPED_TRACE(bad.name);
    TempDir temp;
    const fs::path app = temp / "Orvanta";
    const fs::path folder = app / "operation-timing-v1";
    fs::create_directories(folder);
    // Permissions are narrowed to owner only, because open_creating refuses a folder that is not
    // private. That would stop the test before the bad slot is even placed.
    fs::permissions(app, fs::perms::owner_all);
    fs::permissions(folder, fs::perms::owner_all);

    // Open before the bad slot appears, with a good run in slot 0.
    auto store = TimingSnapshotStore::open_creating(app);
    ASSERT_TRUE(store.has_value());
    ASSERT_EQ(store->save_run(make_run("operation-1", "clock-a"), 1), 0u);
    const std::string slot0 = read_file(folder / "run-0.json");
    // The bad file sits in slot 2. The saves below aim at slot 0 and at the empty slot 1, so the
    // refusal comes from the reload and not from the target slot.
    bad.make(folder / "run-2.json");
    const auto names_before = names_in(folder);

    // Every save now fails at the reload, also one into another slot.
    EXPECT_FALSE(store->save_run(make_run("operation-1", "clock-a", 2), 2).has_value());
    EXPECT_FALSE(store->save_run(make_run("operation-9", "clock-b"), 3).has_value());
    // And a new store does not open.
    EXPECT_FALSE(TimingSnapshotStore::open_creating(app).has_value());

    // The good run in slot 0 is untouched, and no temporary file was added.
    EXPECT_EQ(read_file(folder / "run-0.json"), slot0);
    EXPECT_EQ(names_in(folder), names_before);
  }
}

TEST_F(TimingStore, AStoreFolderThatIsNotPrivateSavesNothing) {
  // Each single extra bit for group or others makes the folder not private. Opening then fails as
  // an invalid snapshot and creates no file other than the lock.
  for (fs::perms extra : {fs::perms::others_read, fs::perms::others_exec, fs::perms::group_read,
                          fs::perms::group_write}) {
    TempDir temp;
    const fs::path app = temp / "Orvanta";
    const fs::path folder = app / "operation-timing-v1";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all | extra);
    auto store = TimingSnapshotStore::open_creating(app);
    ASSERT_FALSE(store.has_value());
    EXPECT_TRUE(is_invalid_timing_snapshot(store.error()));
    EXPECT_TRUE(names_in(folder).empty());
  }
}

TEST_F(TimingStore, TheStoreFolderMustBeAPlainFolder) {
  fs::create_directories(app());
  write_file(temp_ / "target-file", "");
  fs::create_directory(temp_ / "target-folder");
  fs::permissions(temp_ / "target-folder", fs::perms::owner_all);
  // A link to a private folder is refused as much as a file is.
  fs::create_directory_symlink(temp_ / "target-folder", folder());
  EXPECT_FALSE(TimingSnapshotStore::open_creating(app()).has_value());
  fs::remove(folder());
  fs::create_symlink(temp_ / "target-file", folder());
  EXPECT_FALSE(TimingSnapshotStore::open_creating(app()).has_value());
  fs::remove(folder());
  write_file(folder(), "");
  EXPECT_FALSE(TimingSnapshotStore::open_creating(app()).has_value());
  // The linked folder stays empty, so nothing was created through the link.
  EXPECT_TRUE(fs::is_empty(temp_ / "target-folder"));
}

TEST_F(TimingStore, OnlyAnAbsoluteApplicationFolderIsUsed) {
  // A relative app folder is refused before anything is made, so no "relative" folder appears in
  // the current directory.
  EXPECT_FALSE(TimingSnapshotStore::open_creating("relative/Orvanta").has_value());
  EXPECT_FALSE(fs::exists("relative"));

  // APPDATA, XDG_STATE_HOME and HOME are saved, unset, and put back at the end, so other tests see
  // the environment unchanged.
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  } saved[] = {{"APPDATA", {}}, {"XDG_STATE_HOME", {}}, {"HOME", {}}};
  for (Saved& s : saved) {
    if (const char* v = getenv(s.name)) s.value = v;
    unsetenv(s.name);
  }
  // An unset HOME is the account's home folder, never the current one.
  if (const auto home = platform::account_home_folder(); home && home->starts_with('/')) {
    EXPECT_EQ(timing_store_root(), fs::path(*home) / ".local" / "state" / "Orvanta");
  }
  // A relative HOME is no base at all: the store then saves nothing.
  setenv("HOME", "relative-home", 1);
  EXPECT_FALSE(timing_store_root().has_value());
  // An absolute APPDATA gives APPDATA/Orvanta, even with HOME still relative.
  setenv("APPDATA", temp_.str().c_str(), 1);
  EXPECT_EQ(timing_store_root(), temp_ / "Orvanta");
  for (const Saved& s : saved) {
    if (s.value) setenv(s.name, s.value->c_str(), 1);
    else unsetenv(s.name);
  }
}

// The temporary file names come from the process counter: the next save takes the next id.
std::string next_temporary_name() {
  const std::string taken = next_observer_id(kSnapshotIdPrefix);
  // Taking an id here uses it up, so the store's next save takes the following one. For example,
  // "snapshot-000000000000002a" parses as 0x2a, and the next save writes
  // "snapshot-000000000000002b.tmp".
  const uint64_t next = std::stoull(taken.substr(taken.find('-') + 1), nullptr, 16) + 1;
  char name[64];
  snprintf(name, sizeof name, "snapshot-%016llx.tmp", static_cast<unsigned long long>(next));
  return name;
}

TEST_F(TimingStore, ATakenTemporaryNameStopsOnlyThatSave) {
  TimingSnapshotStore store = open();
  ASSERT_EQ(store.save_run(make_run("operation-1", "clock-a"), 1), 0u);
  const std::string before = read_file(slot(0));
  // A file left by an earlier process under an old name is no obstacle.
  write_file(folder() / "snapshot-0000000000000001.tmp", "left over");

  // The file planted under the exact next name makes only that save fail. The slot keeps its old
  // bytes, and the planted file is neither overwritten nor removed.
  const std::string taken = next_temporary_name();
  write_file(folder() / taken, "left over");
  EXPECT_FALSE(store.save_run(make_run("operation-1", "clock-a", 2), 2).has_value());
  EXPECT_EQ(read_file(slot(0)), before);
  EXPECT_EQ(read_file(folder() / taken), "left over");

  // The following save draws a new id from the counter and goes through. Both leftover files
  // remain in the folder.
  ASSERT_EQ(store.save_run(make_run("operation-1", "clock-a", 3), 3), 0u);
  EXPECT_EQ(on_disk(0)->run.events.size(), 3u);
  std::vector<std::string> expected = {"run-0.json", taken, "snapshot-0000000000000001.tmp"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(folder()), expected);
}

// A write that fails half-way (here: the file-size limit) must leave the slot's old run in place
// and remove the temporary file. Run in a child so the limit does not reach the test process.
TEST_F(TimingStore, AFailedWriteKeepsTheOldRun) {
  TimingSnapshotStore store = open();
  ASSERT_EQ(store.save_run(make_run("operation-1", "clock-a"), 1), 0u);
  const std::string before = read_file(slot(0));

  // The file-size limit set below applies to the whole process, so only the forked child gets it.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // With SIGXFSZ ignored, a write past the limit comes back as an error instead of killing the
    // child, so save_run can report the failure.
    signal(SIGXFSZ, SIG_IGN);
    // A 200-byte limit is too small for the 40-event run, so the write fails part-way.
    const rlimit limit{200, 200};
    setrlimit(RLIMIT_FSIZE, &limit);
    auto saved = store.save_run(make_run("operation-1", "clock-a", 40), 2);
    // The exit code is reversed on purpose: 0 means the save failed, as the parent expects.
    _exit(saved.has_value() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the save should have failed";

  EXPECT_EQ(read_file(slot(0)), before);
  // The old run is still in slot 0, and the half-written temporary file was removed.
  EXPECT_EQ(names_in(folder()), std::vector<std::string>{"run-0.json"});
}

// A replace never leaves a moment without the slot file: a reader looking all the time never
// misses it.
TEST_F(TimingStore, TheSlotFileIsNeverMissingDuringAReplace) {
  TimingSnapshotStore store = open();
  ASSERT_EQ(store.save_run(make_run("operation-1", "clock-a"), 1), 0u);
  std::atomic<bool> done{false};
  std::atomic<int> misses{0};
  // The reader opens slot 0 in a tight loop during 100 replacements. Each failed open counts as a
  // moment when the slot file was missing.
  std::thread reader([&] {
    while (!done.load()) {
      const int fd = ::open(slot(0).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) ++misses;
      else ::close(fd);
    }
  });
  for (uint64_t i = 0; i < 100; ++i) {
    EXPECT_EQ(store.save_run(make_run("operation-1", "clock-a", 1 + i % 3), 2 + i), 0u);
  }
  done.store(true);
  reader.join();
  EXPECT_EQ(misses.load(), 0);
}

// Two processes saving into a full store at once take turns under the store's lock: with a wide
// gap between the last check of the slot and the rename, each run still gets a slot of its own.
TEST_F(TimingStore, TwoProcessesNeverBothReplaceOneSlot) {
  TimingSnapshotStore store = open();
  // The slots are filled with times 10 to 13, so the two oldest are slots 0 and 1.
  for (size_t i = 0; i < kTimingSlotCount; ++i) {
    ASSERT_EQ(store.save_run(make_run("operation-" + std::to_string(i + 1), "clock-a"), 10 + i), i);
  }
  std::vector<pid_t> children;
  for (const char* clock : {"clock-b", "clock-c"}) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto child = TimingSnapshotStore::open_creating(app());
      if (!child) _exit(2);
      // The hook stalls each child for 300 ms just before its rename, while it holds the lock. The
      // other child must wait, and then reloads and sees the newly written slot.
      child->set_before_replace_for_test(
          [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });
      // The child exits 0 only when its save succeeded, and 2 when its store could not open.
      _exit(child->save_run(make_run("operation-9", clock), 100) ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<std::string> clocks;
  for (size_t i = 0; i < kTimingSlotCount; ++i) clocks.push_back(on_disk(i)->run.clock_domain);
  std::sort(clocks.begin(), clocks.end());
  // Both children saved, into different slots: two original runs remain, and clock-b and clock-c
  // each hold one slot.
  EXPECT_EQ(clocks, (std::vector<std::string>{"clock-a", "clock-a", "clock-b", "clock-c"}));
}

TEST_F(TimingStore, ASaveThatCannotGetTheLockSavesNothing) {
  TimingSnapshotStore store = open();
  ASSERT_EQ(store.save_run(make_run("operation-1", "clock-a"), 1), 0u);
  const std::string before = read_file(slot(0));
  auto folder_fd = platform::open_private_dir(folder().string(), platform::MissingDir::kFail);
  ASSERT_TRUE(folder_fd);
  // A second descriptor holds a lock on the first byte of store.lock, so the store's own save
  // cannot take the lock.
  auto held = platform::lock_private_file(folder_fd->get(), "store.lock", 0, 1);
  ASSERT_TRUE(held);
  // The save returns a failure instead of waiting, and slot 0 keeps its bytes.
  EXPECT_FALSE(store.save_run(make_run("operation-1", "clock-a", 2), 2));
  EXPECT_EQ(read_file(slot(0)), before);
  EXPECT_EQ(names_in(folder()), std::vector<std::string>{"run-0.json"});
}

TEST(SnapshotSlotChoice, FollowsOwnSlotThenEmptyThenOldest) {
  auto stored = [](std::string op, std::string clock, uint64_t at) {
    return StoredRun{std::string(kStoredRunSchemaVersion), at, make_run(op, clock)};
  };
  SnapshotSlots slots;
  // With every slot empty, slot 0 is chosen.
  EXPECT_EQ(choose_snapshot_slot(slots, make_run("operation-1", "clock-a")), 0u);
  slots[1] = stored("operation-1", "clock-a", 5);
  slots[3] = stored("operation-1", "clock-a", 5);
  // The same operation and clock sit in slots 1 and 3, so the lower one, 1, is chosen even though
  // slot 0 is free.
  EXPECT_EQ(choose_snapshot_slot(slots, make_run("operation-1", "clock-a")), 1u);
  // The same id with another clock is another run, so the first empty slot, 0, is chosen.
  EXPECT_EQ(choose_snapshot_slot(slots, make_run("operation-1", "clock-b")), 0u);
  slots[0] = stored("operation-2", "clock-a", 9);
  slots[2] = stored("operation-3", "clock-a", 5);
  // All slots are full, with times 9, 5, 5, 5, and none of them matches. The lowest index holding
  // the oldest time, 1, is chosen.
  EXPECT_EQ(choose_snapshot_slot(slots, make_run("operation-4", "clock-a")), 1u);
  slots[1]->saved_at_unix_ms = 6;
  // The times become 9, 6, 5, 5, so the oldest is now in slot 2.
  EXPECT_EQ(choose_snapshot_slot(slots, make_run("operation-4", "clock-a")), 2u);
}

}  // namespace
}  // namespace orvanta::observe
