#include "safefs/staging_scan.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>

#include "core/app_failure.h"
#include "platform/fs.h"
#include "platform/utf8.h"
#include "safefs/commit_apply_support.h"
#include "safefs/entry_names.h"
#include "safefs/folder_group.h"
#include "safefs/folder_walk.h"
#include "safefs/staging_area.h"
#include "safefs/text_units.h"

namespace orvanta {

namespace {

using enum AppErrorCode;
using commit_apply::coded_failure;
using platform::OsError;
using platform::Symlinks;
using platform::UniqueFd;

constexpr std::string_view kRootUncheckable = "Orvanta: staging を確認できませんでした";
constexpr std::string_view kRootNotFolder = "Orvanta: staging がフォルダーではありません";
constexpr std::string_view kListingFailed = "Orvanta: staging の内容を確認できませんでした";
constexpr std::string_view kOutOfRange = "Orvanta: staging 内のパスが範囲外を指しています";
constexpr std::string_view kInvalidRelative = "Orvanta: staging 内のパスが不正です";
constexpr std::string_view kUnsafeName = "Orvanta: Windows で安全に確定できないファイル名です";
constexpr std::string_view kHardLink = "Orvanta: staging にハードリンクが含まれています";
constexpr std::string_view kStreamsUnreadable = "Orvanta: 代替データストリームを確認できませんでした";
constexpr std::string_view kStreams = "Orvanta: staging に代替データストリームが含まれています";
constexpr std::string_view kPinFailed = "Orvanta: staging の項目を固定できませんでした";
constexpr std::string_view kCaseDuplicate = kCaseDuplicateText;
constexpr std::string_view kChanged = "Orvanta: staging の項目が検証後に変化しました";
constexpr std::string_view kStagingVolume = "Orvanta: staging の volume を確認できませんでした";
constexpr std::string_view kDestinationVolume = "Orvanta: 解凍先の volume を確認できませんでした";

// The attribute namespace that ordinary users write, and so where marks and other named data live.
constexpr std::string_view kUserAttributePrefix = "user.";

// A name that can reach a Windows destination unchanged. Linux allows names Windows does not
// (a backslash, "<", a device name, bytes that are not UTF-8, ...): those could not be committed
// under the name the archive gave.
bool is_committable_name(std::string_view name) {
  if (name.empty() || name.back() == ' ' || name.back() == '.') return false;
  if (name.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos) return false;
  return classify_entry_name(name, false) == EntryNameSafety::kPlain;
}

bool is_plain_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// The item checks on an opened item (O_PATH, never a link's target), with the status read.
struct CheckedItem {
  StagedItemInfo info;
  uint32_t permissions = 0;
  platform::FileStatus status;  // as read through the descriptor
};
std::expected<CheckedItem, AppFailure> check_opened_item_status(const UniqueFd& fd) {
  const auto status = platform::stat_fd(fd.get());
  if (!status) return std::unexpected(coded_failure(kPathUncheckableText, ERR_DEST_UNSAFE));
  if (status->is_symlink()) return std::unexpected(coded_failure(kReparsePointText, ERR_DEST_UNSAFE));
  if (!status->is_directory() && !status->is_regular()) {
    // FIFOs, sockets and devices: nothing an extraction should leave for the user.
    return std::unexpected(coded_failure(kPathUncheckableText, ERR_DEST_UNSAFE));
  }
  if (status->is_regular() && status->links >= 2) {
    return std::unexpected(coded_failure(kHardLink, ERR_DEST_UNSAFE));
  }
  const auto attributes = platform::list_item_xattr_names(fd.get());
  if (!attributes) return std::unexpected(coded_failure(kStreamsUnreadable, ERR_INTERNAL));
  if (std::ranges::any_of(*attributes, [](const std::string& name) {
        return name.starts_with(kUserAttributePrefix);
      })) {
    return std::unexpected(coded_failure(kStreams, ERR_DEST_UNSAFE));
  }
  CheckedItem checked;
  // The status above was read through the same descriptor: the identity reuses its device and inode.
  checked.info.identity = file_identity(fd.get(), *status);
  checked.info.is_dir = status->is_directory();
  checked.info.is_file = !checked.info.is_dir;
  checked.permissions = status->permissions();
  checked.status = *status;
  return checked;
}

std::expected<StagedItemInfo, AppFailure> check_opened_item(const UniqueFd& fd) {
  auto checked = check_opened_item_status(fd);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return std::move(checked->info);
}

// The permission bits an item may carry into the user's folder: what a new item made there may
// have (safefs/folder_group.h), without setuid, setgid or sticky (an engine restores an archive's
// modes as they are).
uint32_t carried_permissions_mask(const HandDown& handed_down) {
  return permissions_made_under(handed_down);
}

// Whether two of the names of one folder differ only in case. Two items' paths differ only in case
// exactly when, where they first differ, two names of one folder do; so the paths need not be
// folded whole. Case is folded both ways the program meets it: full lower-casing, and the ordinal
// upper-casing by which the destination compares names.
bool has_case_duplicates(const std::vector<std::string>& names) {
  if (names.size() < 2) return false;
  std::unordered_set<std::string> lower_keys;
  std::unordered_set<std::u16string> ordinal_keys;
  for (const std::string& name : names) {
    const bool new_lower = lower_keys.insert(text_units::full_lower(name)).second;
    const bool new_ordinal = ordinal_keys.insert(ordinal_case_key(name)).second;
    if (!new_lower || !new_ordinal) return true;
  }
  return false;
}

// A folder of the scan (folder 0 is the one the scan starts in). Written once, by the worker that
// checked it, before any other worker learns its number; never changed afterwards.
struct ScanFolder {
  size_t parent = 0;
  size_t depth = 0;  // levels below the start folder
  size_t index = 0;  // its place in its parent's listing
  std::string name;
  FileIdentity identity;
  size_t units = 0;       // UTF-16 units of its path relative to the staging root
  RelativePath relative;  // that path; it moves into the plan once the scan is over
};

// The folders of one scan, shared by its workers. A folder never moves once added.
class FolderStore {
 public:
  size_t add(ScanFolder folder) {
    const std::lock_guard lock(mutex_);
    folders_.push_back(std::move(folder));
    return folders_.size() - 1;
  }
  const ScanFolder& operator[](size_t n) const {
    const std::lock_guard lock(mutex_);
    return folders_[n];
  }
  // For the one thread left once every worker has stopped.
  ScanFolder& settled(size_t n) { return folders_[n]; }

 private:
  mutable std::mutex mutex_;
  std::deque<ScanFolder> folders_;
};

// Where a fault lies: the listing indices from the start folder down, the folder's own key for a
// fault in reaching or listing a folder, one index more for a fault in one of its items. A scan
// that goes depth first, each folder in its listing order, meets faults in the lexicographic
// order of their keys; the parallel scan reports the smallest key it finds and so the same fault.
using FaultKey = std::vector<size_t>;

struct Fault {
  FaultKey key;
  AppFailure failure;
};

// Where a folder's items stand against the earliest fault found so far.
struct FaultOrder {
  enum class Kind : uint8_t {
    kBefore,  // every item of the folder, and everything below them, comes first
    kAfter,   // nothing of the folder needs looking at
    kAbove,   // the fault lies inside the folder
  };
  Kind kind = Kind::kBefore;
  size_t on_way = 0;        // kAbove: the item on the fault's way
  bool below_item = false;  // kAbove: the fault lies below that item (not at the item itself)
};

// Whether the item at `index` of a folder with `order` still needs looking at.
bool admits(const FaultOrder& order, size_t index) {
  switch (order.kind) {
    case FaultOrder::Kind::kBefore:
      return true;
    case FaultOrder::Kind::kAfter:
      return false;
    case FaultOrder::Kind::kAbove:
      return index < order.on_way || (index == order.on_way && order.below_item);
  }
  return false;
}

// A folder to list and check, or a part of a long listing, with its order against the fault it
// was last compared with.
struct ScanTask {
  size_t folder = 0;
  size_t depth = 0;
  FaultOrder order;
  uint64_t compared = 0;  // the fault generation `order` belongs to
  // A part of a listing: the names, and the part [begin, end) to check. None: list the folder.
  std::shared_ptr<const std::vector<std::string>> names;
  size_t begin = 0;
  size_t end = 0;
};

// Where a found item lies: the folder holding it and, for a folder, its own number.
struct Place {
  static constexpr size_t kFile = static_cast<size_t>(-1);
  size_t parent = 0;
  size_t folder = kFile;
};

// A folder tree with this many folders, or this many items in its listings, is scanned by several
// workers: most of the scan waits on the system for each item, and items are independent.
constexpr size_t kParallelFolders = 16;
constexpr size_t kParallelItems = 1024;
// A listing longer than this is checked in parts of this many items, which workers share.
constexpr size_t kListingPart = 128;
constexpr unsigned kMostScanThreads = 8;
// A folder handed to another worker costs that worker at most its depth in walk steps (down from
// the start folder). Hand-overs stop while those steps would pass this many plus one per few items
// listed: a tree shaped against them (deep, with folders at every level) is still scanned in time
// linear in its items, at a small part of the cost of checking them.
constexpr size_t kWalkSlack = 1024;
constexpr size_t kItemsPerWalkStep = 4;

// Scans a folder tree, depth first on one thread or spread over several, holding no descriptor
// per item and none per pending folder: each worker holds one folder walk, reaches every folder
// it lists by name from a folder already checked (the one it stands in, or the start folder, held
// for the whole scan), each step checking the folder's identity, and hands out folders to idle
// workers from the far end of its own list. No recursion anywhere.
class TreeScan {
 public:
  TreeScan(UniqueFd start, ScanFolder start_folder, unsigned threads, bool case_check,
           const HandDown& handed_down)
      : start_(std::move(start)),
        threads_(std::max(1u, threads)),
        case_check_(case_check),
        allowed_(carried_permissions_mask(handed_down)),
        group_(handed_down.group) {
    store_.add(std::move(start_folder));
    workers_.reserve(threads_);
    for (unsigned w = 0; w < threads_; ++w) workers_.emplace_back(store_);
  }

  // Scans, then appends the items found to `plan` (nothing on a fault), in path_depth_order when
  // `in_plan_order`. `case_duplicate` learns whether two names of one folder differ only in case.
  std::expected<void, AppFailure> run(CommitPlan& plan, bool& case_duplicate, bool in_plan_order) {
    pending_.store(1);
    workers_[0].local.push_back(ScanTask{});
    work(workers_[0], WorkerRole::kCaller);
    started_.clear();  // joins every worker
    if (fault_) return std::unexpected(fault_->failure);
    case_duplicate = case_duplicate_.load();
    std::vector<CommitPlanItem> items;
    std::vector<Place> places;
    for (Worker& worker : workers_) {
      for (size_t i = 0; i < worker.items.size(); ++i) {
        const Place& place = worker.places[i];
        if (place.folder != Place::kFile) {
          worker.items[i].relative_path = std::move(store_.settled(place.folder).relative);
        }
      }
      std::ranges::move(worker.items, std::back_inserter(items));
      std::ranges::copy(worker.places, std::back_inserter(places));
    }
    plan.items.reserve(plan.items.size() + items.size());
    if (!in_plan_order) {
      std::ranges::move(items, std::back_inserter(plan.items));
      return {};
    }
    for (const size_t i : plan_order(items, places)) plan.items.push_back(std::move(items[i]));
    return {};
  }

 private:
  struct Worker {
    explicit Worker(const FolderStore& store)
        : walk([&store](size_t node) {
            const ScanFolder& f = store[node];
            return WalkNode{f.parent, f.depth, f.name, f.identity};
          }) {}
    FolderWalk walk;
    std::deque<ScanTask> local;  // its own folders: the next at the back
    std::vector<CommitPlanItem> items;
    std::vector<Place> places;  // beside each item
    std::shared_ptr<const Fault> fault;                   // the earliest fault it knows of
    uint64_t fault_seen = 0;
  };

  // The order of `items` by path_depth_order, from the tree rather than the paths: at one depth
  // folders first, then by the rank of the folder above among the folders one level up (the same
  // as comparing the paths up to there, name by name), then by the names themselves. No path is
  // taken apart, so a deep tree costs no more to order than a wide one.
  std::vector<size_t> plan_order(const std::vector<CommitPlanItem>& items,
                                 const std::vector<Place>& places) {
    std::vector<std::vector<size_t>> levels;
    for (size_t i = 0; i < items.size(); ++i) {
      const size_t depth = store_.settled(places[i].parent).depth;
      if (levels.size() <= depth) levels.resize(depth + 1);
      levels[depth].push_back(i);
    }
    const auto name_of = [&items](size_t i) { return items[i].relative_path.name(); };
    std::vector<size_t> rank(folders_found_.load() + 1, 0);
    std::vector<size_t> order;
    order.reserve(items.size());
    for (std::vector<size_t>& level : levels) {
      std::ranges::sort(level, [&](size_t a, size_t b) {
        if (items[a].is_dir != items[b].is_dir) return items[a].is_dir;
        const size_t above_a = rank[places[a].parent];
        const size_t above_b = rank[places[b].parent];
        if (above_a != above_b) return above_a < above_b;
        return name_of(a) < name_of(b);  // as unsigned bytes
      });
      size_t next = 0;
      for (const size_t i : level) {
        if (places[i].folder != Place::kFile) rank[places[i].folder] = next++;
        order.push_back(i);
      }
    }
    return order;
  }

  // The scan's own thread starts the helpers once the tree proves large; a helper only works.
  enum class WorkerRole { kCaller, kHelper };
  void work(Worker& me, WorkerRole role) {
    for (;;) {
      if (me.local.size() >= 2 && idle_.load(std::memory_order_relaxed) > 0) hand_out(me);
      std::optional<ScanTask> task;
      if (!me.local.empty()) {
        task = me.local.back();
        me.local.pop_back();
      } else {
        task = take();
      }
      if (!task) return;
      const size_t found = scan_task(me, *task);
      pending_.fetch_add(found);
      if (pending_.fetch_sub(1) == 1) {
        const std::lock_guard lock(mutex_);
        wake_.notify_all();
      }
      if (role == WorkerRole::kCaller && started_.empty() && threads_ > 1 && me.local.size() >= 2 &&
          (folders_found_ >= kParallelFolders || items_listed_ >= kParallelItems)) {
        for (unsigned w = 1; w < threads_; ++w) {
          started_.emplace_back([this, w] { work(workers_[w], WorkerRole::kHelper); });
        }
      }
    }
  }

  // The next handed-out folder; nothing once every folder is done.
  std::optional<ScanTask> take() {
    std::unique_lock lock(mutex_);
    idle_.fetch_add(1);
    wake_.wait(lock, [this] { return !pool_.empty() || pending_.load() == 0; });
    idle_.fetch_sub(1);
    if (pool_.empty()) return std::nullopt;
    const ScanTask task = pool_.back();
    pool_.pop_back();
    return task;
  }

  // Hands the far half of `me`'s folders to idle workers, as far as the walk allowance reaches.
  void hand_out(Worker& me) {
    const std::lock_guard lock(mutex_);
    size_t given = 0;
    for (const size_t half = me.local.size() / 2; given < half; ++given) {
      const size_t cost = me.local.front().depth + 1;
      if ((walk_spent_ + cost) * kItemsPerWalkStep > walk_allowance_.load()) break;
      walk_spent_ += cost;
      pool_.push_back(me.local.front());
      me.local.pop_front();
    }
    if (given > 0) wake_.notify_all();
  }

  // Whether the walk from folder `from` to folder `to` takes more than `most` steps.
  bool farther_than(size_t from, size_t to, size_t most) const {
    size_t steps = 0;
    ScanFolder const* a = &store_[from];
    ScanFolder const* b = &store_[to];
    while (from != to) {
      if (++steps > most) return true;
      if (a->depth >= b->depth) {
        from = a->parent;
        a = &store_[from];
      } else {
        to = b->parent;
        b = &store_[to];
      }
    }
    return false;
  }

  // Brings `me`'s walk into the task's folder: from where it stands, or down from the start
  // folder when that is shorter.
  bool reach(Worker& me, const ScanTask& task) {
    if (!me.walk.standing() || farther_than(me.walk.node(), task.folder, task.depth)) {
      auto start = platform::duplicate_fd(start_.get());
      if (!start) return false;
      me.walk.stand_in(0, std::move(*start));
    }
    return me.walk.go_to(task.folder).has_value();
  }

  FaultKey key_of(size_t folder) const {
    FaultKey key;
    for (size_t at = folder; at != 0;) {
      const ScanFolder& f = store_[at];
      key.push_back(f.index);
      at = f.parent;
    }
    std::ranges::reverse(key);
    return key;
  }

  void report(Worker& me, size_t folder, std::optional<size_t> item, AppFailure failure) {
    FaultKey key = key_of(folder);
    if (item) key.push_back(*item);
    const std::lock_guard lock(mutex_);
    if (!fault_ || key < fault_->key) {
      fault_ = std::make_shared<const Fault>(Fault{std::move(key), std::move(failure)});
      fault_generation_.fetch_add(1);
    }
    me.fault = fault_;
    me.fault_seen = fault_generation_.load();
  }

  // Brings the task's order up to the earliest fault known.
  void compare(Worker& me, ScanTask& task) {
    if (fault_generation_.load() != me.fault_seen) {
      const std::lock_guard lock(mutex_);
      me.fault = fault_;
      me.fault_seen = fault_generation_.load();
    }
    if (task.compared == me.fault_seen) return;
    task.compared = me.fault_seen;
    task.order = order_of(key_of(task.folder), *me.fault);
  }

  static FaultOrder order_of(const FaultKey& folder, const Fault& fault) {
    using enum FaultOrder::Kind;
    const FaultKey& at = fault.key;
    if (folder.size() < at.size() && std::equal(folder.begin(), folder.end(), at.begin())) {
      return FaultOrder{kAbove, at[folder.size()], at.size() > folder.size() + 1};
    }
    return FaultOrder{folder < at ? kBefore : kAfter};
  }

  // Lists the task's folder and checks its items in order; returns how many folders it found.
  size_t scan_task(Worker& me, ScanTask task) {
    using enum FaultOrder::Kind;
    compare(me, task);
    if (!admits(task.order, task.begin)) return 0;
    // A part that cannot be reached fails where the scan would have come to it.
    const std::optional<size_t> part = task.names ? std::optional(task.begin) : std::nullopt;
    if (!reach(me, task)) {
      report(me, task.folder, part, coded_failure(kListingFailed, ERR_DEST_UNSAFE));
      return 0;
    }
    size_t spawned = 0;
    if (!task.names) {
      auto names = platform::list_directory_at(me.walk.folder().get());
      if (!names) {
        report(me, task.folder, std::nullopt, app_failure_from_io(kListingFailed, names.error()));
        return 0;
      }
      if (case_check_ && !case_duplicate_.load(std::memory_order_relaxed) &&
          has_case_duplicates(*names)) {
        case_duplicate_.store(true);
      }
      walk_allowance_.fetch_add(names->size());
      items_listed_.fetch_add(names->size());
      task.end = names->size();
      task.names = std::make_shared<const std::vector<std::string>>(std::move(*names));
      if (threads_ > 1 && task.end > kListingPart) {
        // The later parts wait beneath the folders this part finds, as on one thread.
        for (size_t begin = task.end - (task.end - 1) % kListingPart - 1; begin > 0;
             begin -= kListingPart) {
          ScanTask later = task;
          later.begin = begin;
          later.end = std::min(begin + kListingPart, task.end);
          me.local.push_back(std::move(later));
          ++spawned;
        }
        task.end = kListingPart;
      }
    }
    const std::vector<std::string>& names = *task.names;
    const ScanFolder& folder = store_[task.folder];
    std::vector<ScanTask> found;
    for (size_t i = task.begin; i < task.end; ++i) {
      compare(me, task);
      const FaultOrder& order = task.order;
      if (!admits(order, i)) break;
      auto child = check_item(me, task, folder, i, names[i]);
      if (!child) {
        report(me, task.folder, i, std::move(child.error()));
        break;
      }
      if (!*child) continue;
      ScanTask& subfolder = **child;
      // Before the fault as the folder above, unless it lies on the fault's way.
      if (order.kind == kAbove && i == order.on_way) {
        subfolder.order = order_of(key_of(subfolder.folder), *me.fault);
      }
      subfolder.compared = task.compared;
      found.push_back(subfolder);
    }
    // The first found goes to the back, to be scanned next.
    me.local.insert(me.local.end(), found.rbegin(), found.rend());
    return spawned + found.size();
  }

  // The checks of item `index`, named `name`, of the folder the walk stands in. A folder comes
  // back as a task.
  std::expected<std::optional<ScanTask>, AppFailure> check_item(Worker& me, const ScanTask& task,
                                                               const ScanFolder& folder,
                                                               size_t index,
                                                               const std::string& name) {
    if (!is_plain_component(name)) return std::unexpected(coded_failure(kOutOfRange, ERR_DEST_UNSAFE));
    if (!is_committable_name(name)) return std::unexpected(coded_failure(kUnsafeName, ERR_DEST_UNSAFE));
    // The joined path must be one an entry could have had, as each of its names.
    const size_t units =
        folder.units + (folder.relative.empty() ? 0 : 1) + platform::utf16_length(name);
    if (units > kMaxEntryPathUtf16) return std::unexpected(coded_failure(kUnsafeName, ERR_DEST_UNSAFE));

    auto opened = platform::open_path_at(me.walk.folder().get(), name);
    if (!opened) return std::unexpected(coded_failure(kPathUncheckableText, ERR_DEST_UNSAFE));
    auto checked = check_opened_item_status(*opened);
    if (!checked) return std::unexpected(std::move(checked.error()));
    const StagedItemInfo& info = checked->info;
    if (!info.identity) {
      return std::unexpected(app_failure_from_io(kPinFailed, info.identity.error()));
    }
    // Modes go into the user's folder as a new item's would, through the descriptor just checked:
    // and in a team folder with its group, which an engine's own modes may have kept from it.
    const auto carried = take_handed_down_group(opened->get(), checked->status,
                                                checked->permissions & allowed_, group_);
    if (!carried) return std::unexpected(coded_failure(kPathUncheckableText, ERR_DEST_UNSAFE));
    // A folder the owner may not write, list or enter (an archive's 0555) stays open to the owner
    // while the commit checks it, moves items out of it and removes it; the commit gives it its
    // modes once it is filled.
    const uint32_t kept = info.is_dir ? *carried | kOwnerReadSearch : *carried;
    const uint32_t staged = info.is_dir ? *carried | kOwnerBits : *carried;
    if (staged != checked->permissions) {
      if (!platform::set_permissions(opened->get(), staged)) {
        return std::unexpected(coded_failure(kPathUncheckableText, ERR_DEST_UNSAFE));
      }
    }
    // On the folder's own path: a name per item, however deep.
    RelativePath relative = folder.relative.child(name);
    if (!info.is_dir) {
      me.items.push_back(CommitPlanItem{std::move(relative), *info.identity, false});
      me.places.push_back(Place{task.folder, Place::kFile});
      return std::nullopt;
    }
    const size_t node = store_.add(ScanFolder{task.folder, task.depth + 1, index, name,
                                              *info.identity, units, std::move(relative)});
    ++folders_found_;
    me.items.push_back(CommitPlanItem{{}, *info.identity, true, kept});
    me.places.push_back(Place{task.folder, node});
    return ScanTask{node, task.depth + 1, {}, 0, nullptr, 0, 0};
  }

  FolderStore store_;
  UniqueFd start_;  // the start folder, held for the whole scan
  const unsigned threads_;
  const bool case_check_;
  const uint32_t allowed_;
  const std::optional<uint32_t> group_;  // what the staging root hands down
  std::vector<Worker> workers_;

  std::mutex mutex_;  // guards the pool, the fault and the walks spent
  std::condition_variable wake_;
  std::vector<ScanTask> pool_;  // handed-out folders: the next at the back
  std::shared_ptr<const Fault> fault_;
  std::atomic<uint64_t> fault_generation_{0};
  std::atomic<size_t> pending_{0};  // folders found and not yet done
  std::atomic<unsigned> idle_{0};
  std::atomic<bool> case_duplicate_{false};
  std::atomic<size_t> walk_allowance_{kWalkSlack * kItemsPerWalkStep};  // in items listed
  size_t walk_spent_ = 0;  // walk steps handed out
  std::atomic<size_t> folders_found_{0};
  std::atomic<size_t> items_listed_{0};
  std::vector<std::jthread> started_;  // last: joined before anything above goes
};

unsigned scan_threads(unsigned most) {
  const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
  return std::min({most, hardware, kMostScanThreads});
}

// How a scan runs: on how many threads, whether its items come out in path_depth_order, where
// it tells whether two names of one folder differ only in case (nowhere: not checked), and what
// the staging root hands down to every item (folder_group.h).
struct ScanRun {
  unsigned threads = 1;
  bool in_plan_order = false;
  bool* case_duplicate = nullptr;
  HandDown handed_down;
};

// Scans the open folder `folder` (identity `identity`), whose path relative to the staging root is
// `prefix` (empty for the root), and appends its items to `plan`.
std::expected<void, AppFailure> scan_folder(UniqueFd folder, const FileIdentity& identity,
                                            const std::filesystem::path& prefix, CommitPlan& plan,
                                            const ScanRun& run) {
  ScanFolder start;
  start.identity = identity;
  start.relative = RelativePath(prefix.native());
  start.units = platform::utf16_length(start.relative.text());
  TreeScan scan(std::move(folder), std::move(start), run.threads, run.case_duplicate != nullptr,
                run.handed_down);
  bool duplicate = false;
  if (auto scanned = scan.run(plan, duplicate, run.in_plan_order); !scanned) return scanned;
  if (run.case_duplicate != nullptr) *run.case_duplicate = duplicate;
  return {};
}

// Non-empty components of a path ("/" counts as one).
std::vector<std::string> components_of(const std::filesystem::path& path) {
  std::vector<std::string> parts;
  for (const std::filesystem::path& piece : path) {
    std::string text = piece.string();
    if (!text.empty()) parts.push_back(std::move(text));
  }
  return parts;
}

}  // namespace

std::vector<size_t> plan_ranges_by_folder(const CommitPlan& plan, size_t begin, size_t end,
                                          size_t parts) {
  std::vector<size_t> starts{begin};
  const size_t items = end - begin;
  for (size_t k = 1; k < parts; ++k) {
    size_t cut = std::max(begin + items / parts * k, starts.back() + 1);
    while (cut < end && plan.items[cut - 1].relative_path.parent() ==
                            plan.items[cut].relative_path.parent()) {
      ++cut;
    }
    if (cut >= end) break;
    starts.push_back(cut);
  }
  return starts;
}

bool path_depth_order(const CommitPlanItem& a, const CommitPlanItem& b) {
  if (a.relative_path.depth() != b.relative_path.depth()) {
    return a.relative_path.depth() < b.relative_path.depth();
  }
  if (a.is_dir != b.is_dir) return a.is_dir;
  // string_view compares as unsigned char.
  return a.relative_path.names() < b.relative_path.names();
}

std::expected<StagedItemInfo, AppFailure> check_item_safety(const std::filesystem::path& path) {
  const auto item = open_item(path);
  if (!item) return std::unexpected(coded_failure(kPathUncheckableText, ERR_DEST_UNSAFE));
  return check_opened_item(item->fd);
}

std::expected<void, AppFailure> scan_staging_tree(const std::filesystem::path& root,
                                                  const std::filesystem::path& folder,
                                                  CommitPlan& plan) {
  const std::vector<std::string> root_parts = components_of(root);
  const std::vector<std::string> folder_parts = components_of(folder);
  if (folder_parts.size() < root_parts.size() ||
      !std::equal(root_parts.begin(), root_parts.end(), folder_parts.begin())) {
    return std::unexpected(coded_failure(kOutOfRange, ERR_DEST_UNSAFE));
  }
  auto opened_root = open_item(root);
  if (!opened_root) {
    return std::unexpected(app_failure_from_io(kListingFailed, opened_root.error()));
  }
  UniqueFd current = std::move(opened_root->fd);
  const auto root_status = platform::stat_fd(current.get());
  if (!root_status) return std::unexpected(app_failure_from_io(kListingFailed, root_status.error()));
  std::filesystem::path prefix;
  for (size_t k = root_parts.size(); k < folder_parts.size(); ++k) {
    const std::string& name = folder_parts[k];
    if (!is_plain_component(name)) return std::unexpected(coded_failure(kOutOfRange, ERR_DEST_UNSAFE));
    auto next = platform::open_path_at(current.get(), name);
    if (!next) return std::unexpected(app_failure_from_io(kListingFailed, next.error()));
    const auto status = platform::stat_fd(next->get());
    if (!status) return std::unexpected(app_failure_from_io(kListingFailed, status.error()));
    if (status->is_symlink()) return std::unexpected(coded_failure(kReparsePointText, ERR_DEST_UNSAFE));
    current = std::move(*next);
    prefix /= name;
  }
  const auto identity = file_identity(current.get());
  if (!identity) return std::unexpected(app_failure_from_io(kListingFailed, identity.error()));
  return scan_folder(std::move(current), *identity, prefix, plan,
                     {.threads = scan_threads(kMostScanThreads), .handed_down = {}});
}

std::expected<CommitPlan, AppFailure> build_commit_plan(const std::filesystem::path& root) {
  return build_commit_plan(root, kMostScanThreads);
}

std::expected<CommitPlan, AppFailure> build_commit_plan(const std::filesystem::path& root,
                                                        const HandDown& handed_down) {
  return build_commit_plan(root, kMostScanThreads, handed_down);
}

std::expected<CommitPlan, AppFailure> build_commit_plan(const std::filesystem::path& root,
                                                        unsigned threads,
                                                        const HandDown& handed_down) {
  const auto status = platform::stat_path(root.string(), Symlinks::kNoFollow);
  if (!status) return std::unexpected(app_failure_from_io(kRootUncheckable, status.error()));
  if (!status->is_directory()) return std::unexpected(coded_failure(kRootNotFolder, ERR_INTERNAL));
  if (auto usable = open_no_reparse(root); !usable) return std::unexpected(std::move(usable.error()));

  // The scan starts from the root opened once, and must find there the folder just examined.
  auto opened = open_item(root);
  if (!opened) return std::unexpected(app_failure_from_io(kRootUncheckable, opened.error()));
  const auto held = platform::stat_fd(opened->fd.get());
  if (!held) return std::unexpected(app_failure_from_io(kRootUncheckable, held.error()));
  if (!held->is_directory()) return std::unexpected(coded_failure(kRootNotFolder, ERR_INTERNAL));
  const auto identity = file_identity(opened->fd.get(), *held);
  if (!identity) return std::unexpected(app_failure_from_io(kRootUncheckable, identity.error()));

  CommitPlan plan;
  bool case_duplicate = false;
  if (auto scanned = scan_folder(std::move(opened->fd), *identity, {}, plan,
                                {.threads = scan_threads(threads),
                                 .in_plan_order = true,
                                 .case_duplicate = &case_duplicate,
                                 .handed_down = handed_down});
      !scanned) {
    return std::unexpected(std::move(scanned.error()));
  }
  // Two items that differ only in case would meet at one name in the destination.
  if (case_duplicate) return std::unexpected(coded_failure(kCaseDuplicate, ERR_DEST_EXISTS));
  return plan;
}

namespace {

// The item checks on the name `leaf` in `folder`, and the recorded identity.
std::expected<PinnedItem, AppFailure> revalidate_in_folder(UniqueFd folder, const std::string& leaf,
                                                           const CommitPlanItem& item) {
  auto opened = platform::open_path_at(folder.get(), leaf);
  if (!opened) return std::unexpected(coded_failure(kPathUncheckableText, ERR_DEST_UNSAFE));
  auto checked = check_opened_item_status(*opened);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const StagedItemInfo& info = checked->info;
  if (!info.identity || *info.identity != item.identity) {
    return std::unexpected(coded_failure(kChanged, ERR_DEST_UNSAFE));
  }
  PinnedItem pinned;
  pinned.fd = std::move(*opened);
  pinned.parent_fd = std::move(folder);
  pinned.leaf = leaf;
  // The status the checks read spares the move's name checks a look at the descriptor.
  note_held_inode(pinned, checked->status);
  pinned.identity = *info.identity;
  return pinned;
}

}  // namespace

std::expected<PinnedItem, AppFailure> revalidate_staged_item(const std::filesystem::path& root,
                                                             const CommitPlanItem& item) {
  if (item.relative_path.empty() || item.relative_path.rooted()) {
    return std::unexpected(coded_failure(kInvalidRelative, ERR_DEST_UNSAFE));
  }
  const std::vector<std::string_view> parts = item.relative_path.names();
  if (!std::ranges::all_of(parts, is_plain_component)) {
    return std::unexpected(coded_failure(kOutOfRange, ERR_DEST_UNSAFE));
  }
  const AppFailure uncheckable = coded_failure(kPathUncheckableText, ERR_DEST_UNSAFE);
  auto opened_root = open_item(root);
  if (!opened_root) return std::unexpected(uncheckable);
  UniqueFd folder = std::move(opened_root->fd);
  for (size_t k = 0; k + 1 < parts.size(); ++k) {
    auto next = platform::open_path_at(folder.get(), std::string(parts[k]));
    if (!next) return std::unexpected(uncheckable);
    const auto status = platform::stat_fd(next->get());
    if (!status) return std::unexpected(uncheckable);
    if (status->is_symlink()) return std::unexpected(coded_failure(kReparsePointText, ERR_DEST_UNSAFE));
    if (!status->is_directory()) return std::unexpected(uncheckable);
    folder = std::move(*next);
  }
  return revalidate_in_folder(std::move(folder), std::string(parts.back()), item);
}

std::expected<PinnedItem, AppFailure> revalidate_staged_item_in(UniqueFd folder,
                                                                const CommitPlanItem& item) {
  // Only the last name is needed, however deep the item lies.
  if (item.relative_path.empty() || item.relative_path.rooted()) {
    return std::unexpected(coded_failure(kInvalidRelative, ERR_DEST_UNSAFE));
  }
  const std::string leaf(item.relative_path.name());
  if (!is_plain_component(leaf)) return std::unexpected(coded_failure(kOutOfRange, ERR_DEST_UNSAFE));
  return revalidate_in_folder(std::move(folder), leaf, item);
}

std::expected<bool, AppFailure> same_volume(const std::filesystem::path& staging,
                                            const std::filesystem::path& second) {
  const auto staged = path_identity(staging);
  if (!staged) return std::unexpected(app_failure_from_io(kStagingVolume, staged.error()));
  const auto other = path_identity(second);
  if (!other) return std::unexpected(coded_failure(kDestinationVolume, ERR_DEST_UNSAFE));
  return staged->volume_serial == other->volume_serial && staged->mechanism == other->mechanism;
}

}  // namespace orvanta
