#include "engines/extracted_modes.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engines/seven_zip_listing.h"
#include "platform/fs.h"
#include "safefs/file_identity.h"
#include "safefs/folder_walk.h"

namespace orvanta {

namespace {

constexpr unsigned kModeWalkThreads = 4;

// What the walk gives every extracted item: the modes a new item made in the new destination may
// have (within the umask and the default access list it hands down: 7zz sets each file's modes
// after making it, which widens the list's mask), and the group that the destination hands down,
// where it is made in a team folder (7zz sets the modes of the folders it makes, which takes the
// setgid bit away from the folders below, and from the destination itself for an archive's "./").
struct ModeRule {
  uint32_t allowed = 0;
  std::optional<uint32_t> group;
  const LinkAnchor* anchor = nullptr;
};

// The permission bits an extracted item may keep.
uint32_t restricted_bits(const platform::FileStatus& status, const ModeRule& rule) {
  return status.permissions() & rule.allowed;
}

// Whether the walk leaves a file as it is.
bool file_stays(const platform::FileStatus& status, const ModeRule& rule) {
  return restricted_bits(status, rule) == status.permissions() &&
         (!rule.group || status.gid == *rule.group);
}

AppFailure modes_failure(const platform::OsError& error) {
  return app_failure_from_io(kModesNotRestrictedText, error);
}

// Re-anchors the symbolic link `name` (`seen`) in the folder `fd` where its target begins with the
// rule's anchor, and returns its status as it is now.
std::expected<platform::FileStatus, platform::OsError> reanchor_link(
    int fd, const std::string& name, const platform::FileStatus& seen, const LinkAnchor& anchor) {
  const auto target = platform::read_link_at(fd, name);
  if (!target) return std::unexpected(target.error());
  if (!target->starts_with(anchor.from)) return seen;
  const std::string anchored = anchor.to + target->substr(anchor.from.size());
  if (auto removed = platform::unlink_at(fd, name, platform::Unlink::kFile); !removed) {
    return std::unexpected(removed.error());
  }
  if (auto made = platform::make_symlink_at(anchored, fd, name); !made) {
    return std::unexpected(made.error());
  }
  if (auto timed = platform::set_times_at(fd, name, seen.access_time_ns, seen.write_time_ns);
      !timed) {
    return std::unexpected(timed.error());
  }
  return platform::stat_at(fd, name, platform::Symlinks::kNoFollow);
}

// Where a mode walk puts the paths it finds, one folder's names at a time; none: not asked for.
// A name is kept as 7zz's listing shows it (name_as_listed), so that the two can be held against
// each other.
class LandedPaths {
 public:
  explicit LandedPaths(std::vector<RelativePath>* paths) : paths_(paths) {}
  bool wanted() const { return paths_ != nullptr; }
  static RelativePath below(const RelativePath& folder, const std::string& name) {
    return folder.child(name_as_listed(name));
  }
  void add(const RelativePath& folder, const std::vector<std::string>& names) {
    if (paths_ == nullptr) return;
    const std::lock_guard lock(mutex_);
    for (const std::string& name : names) paths_->push_back(below(folder, name));
  }

 private:
  std::mutex mutex_;
  std::vector<RelativePath>* paths_;
};

// A folder of the walk: held open, its depth below the root and its path there.
struct ModeFolder {
  platform::UniqueFd fd;
  unsigned depth = 0;
  RelativePath path;
};

// The folders of a mode walk shared by its threads. A folder found is handed over through a short
// queue while it has room, else the thread that found it goes down into it itself, as one thread
// would: the descriptors held stay few (the queue's and one per level of each thread).
class ModeWalk {
 public:
  static constexpr size_t kQueueRoom = 32;

  // Hands a folder to an idle thread; false (the folder stays with the caller) when the queue is
  // full or the walk has failed.
  bool offer(ModeFolder& folder) {
    const std::lock_guard lock(mutex_);
    if (failure_ || queue_.size() >= kQueueRoom) return false;
    queue_.push_back(std::move(folder));
    wake_.notify_one();
    return true;
  }
  bool failed() const { return failed_.load(std::memory_order_relaxed); }

  // The body of every thread of the walk: folders from the queue until it is empty and no thread
  // is still walking (which could hand over more), or until one has failed.
  template <typename Walk>
  void work(const Walk& walk) {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return failure_ || !queue_.empty() || busy_ == 0; });
      if (failure_ || queue_.empty()) {
        wake_.notify_all();
        return;
      }
      ModeFolder folder = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
      lock.unlock();
      auto done = walk(folder);
      folder.fd.reset();
      lock.lock();
      --busy_;
      if (!done && !failure_) {
        failure_ = std::move(done.error());
        failed_ = true;
      }
      wake_.notify_all();
    }
  }
  std::expected<void, AppFailure> result() const {
    if (failure_) return std::unexpected(*failure_);
    return {};
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<ModeFolder> queue_;
  unsigned busy_ = 0;
  std::optional<AppFailure> failure_;
  std::atomic<bool> failed_{false};
};

std::expected<void, AppFailure> restrict_modes_at(const ModeFolder& at, const ModeRule& rule,
                                                  ModeWalk* walk, LandedPaths& landed) {
  const int fd = at.fd.get();
  const unsigned depth = at.depth;
  const auto status = platform::stat_fd(fd);
  if (!status) return std::unexpected(app_failure_from_io(kModesNotRestrictedText, status.error()));
  if (status->is_symlink()) {
    // A link's modes mean nothing, but it takes a team folder's group as any item made there does.
    const auto taken = take_handed_down_group(fd, *status, 0, rule.group);
    if (!taken) return std::unexpected(modes_failure(taken.error()));
    return {};
  }
  if (!status->is_directory() && !status->is_regular()) return {};
  if (status->is_directory()) {
    if (depth > 4096) {
      return std::unexpected(
          AppFailure{AppErrorCode::ERR_PATH_TOO_LONG, std::string(kModesNotRestrictedText)});
    }
    const auto names = platform::list_directory_at(fd);
    if (!names) {
      return std::unexpected(app_failure_from_io(kModesNotRestrictedText, names.error()));
    }
    landed.add(at.path, *names);
    for (const std::string& name : *names) {
      // Looked at by name first: a file whose modes stay needs no descriptor of its own.
      auto seen = platform::stat_at(fd, name, platform::Symlinks::kNoFollow);
      if (seen && seen->is_symlink() && rule.anchor != nullptr) {
        seen = reanchor_link(fd, name, *seen, *rule.anchor);
      }
      if (!seen) {
        return std::unexpected(app_failure_from_io(kModesNotRestrictedText, seen.error()));
      }
      const bool changes = seen->is_directory() || (seen->is_regular() && !file_stays(*seen, rule)) ||
                           (seen->is_symlink() && rule.group && seen->gid != *rule.group);
      if (!changes) continue;
      if (walk != nullptr && walk->failed()) return {};  // the walk's failure is reported
      auto child = platform::open_path_at(fd, name);
      if (!child) return std::unexpected(modes_failure(child.error()));
      ModeFolder below{std::move(*child), depth + 1,
                       landed.wanted() ? LandedPaths::below(at.path, name) : RelativePath()};
      if (walk != nullptr && seen->is_directory() && walk->offer(below)) continue;
      if (auto done = restrict_modes_at(below, rule, walk, landed); !done) return done;
    }
  }
  const auto wanted =
      take_handed_down_group(fd, *status, restricted_bits(*status, rule), rule.group);
  if (!wanted) return std::unexpected(modes_failure(wanted.error()));
  if (*wanted == status->permissions()) return {};
  const auto changed = platform::set_permissions(fd, *wanted);
  if (!changed) {
    return std::unexpected(app_failure_from_io(kModesNotRestrictedText, changed.error()));
  }
  return {};
}

}  // namespace

std::expected<void, AppFailure> restrict_extracted_modes(const std::filesystem::path& root,
                                                         const HandDown& handed_down,
                                                         std::vector<RelativePath>* landed,
                                                         const LinkAnchor* anchor) {
  const ModeRule rule{permissions_made_under(handed_down), handed_down.group, anchor};
  auto item = platform::open_path(root.string());
  if (!item) {
    return std::unexpected(
        app_failure_from_io(kModesNotRestrictedText, item.error()));
  }
  // About three system calls per item: a large tree is walked by a few threads at once.
  ModeWalk walk;
  LandedPaths paths(landed);
  ModeFolder root_folder{std::move(*item), 0, RelativePath()};
  if (!walk.offer(root_folder)) return restrict_modes_at(root_folder, rule, nullptr, paths);
  const auto one_folder = [&](const ModeFolder& folder) {
    return restrict_modes_at(folder, rule, &walk, paths);
  };
  std::vector<std::jthread> helpers;
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, kModeWalkThreads);
  for (unsigned i = 1; i < threads; ++i) {
    try {
      helpers.emplace_back([&] { walk.work(one_folder); });
    } catch (const std::system_error&) {
      break;  // fewer threads walk the same tree
    }
  }
  walk.work(one_folder);
  helpers.clear();
  return walk.result();
}

namespace {

// The listed folders whose entries lack owner bits, and the folders above them, as a tree of
// names below the extraction's root (node 0).
class ListedFolderTree {
 public:
  ListedFolderTree() : nodes_(1) {}

  // Records what a folder entry clears; a later entry of the same path replaces it.
  void add(std::string_view path, uint32_t clear) {
    if (clear == 0 && nodes_.size() == 1) return;  // nothing recorded that it could undo
    if (path.starts_with('/')) return;
    std::vector<std::string_view> names;
    for (size_t start = 0; start <= path.size();) {
      const size_t end = std::min(path.find('/', start), path.size());
      const std::string_view name = path.substr(start, end - start);
      if (name == "..") return;
      if (!name.empty() && name != ".") names.push_back(name);
      start = end + 1;
    }
    if (names.empty()) return;  // the root is not an extracted folder
    size_t at = 0;
    for (const std::string_view name : names) {
      const auto found = child(at, name, clear != 0);
      if (!found) return;
      at = *found;
    }
    nodes_[at].clear = clear;
  }

  // Clears what each recorded folder under `root` lacks, deepest first (see
  // narrow_listed_folder_modes).
  std::expected<void, AppFailure> narrow(const std::filesystem::path& root);

 private:
  struct Node {
    size_t parent = 0;
    std::string name;
    uint32_t clear = 0;
    std::vector<size_t> children;
    FileIdentity identity;  // read when the walk enters it
  };

  // The child named `name` of node `parent`, made when `make` allows.
  std::optional<size_t> child(size_t parent, std::string_view name, bool make) {
    std::string key = std::to_string(parent);
    key += '/';
    key += name;
    if (const auto it = index_.find(key); it != index_.end()) return it->second;
    if (!make) return std::nullopt;
    const size_t made = nodes_.size();
    nodes_.push_back(Node{parent, std::string(name), 0, {}, {}});
    nodes_[parent].children.push_back(made);
    index_.emplace(std::move(key), made);
    return made;
  }

  std::vector<Node> nodes_;
  std::unordered_map<std::string, size_t> index_;  // "parent/name" -> node
};

// Takes `clear` away from the folder behind `fd`, its other bits as they are.
std::expected<void, AppFailure> clear_permission_bits(int fd, uint32_t clear) {
  if (clear == 0) return {};
  const auto status = platform::stat_fd(fd);
  if (!status) return std::unexpected(modes_failure(status.error()));
  const uint32_t wanted = status->permissions() & ~clear;
  if (wanted == status->permissions()) return {};
  if (auto set = platform::set_permissions(fd, wanted); !set) {
    return std::unexpected(modes_failure(set.error()));
  }
  return {};
}

std::expected<void, AppFailure> ListedFolderTree::narrow(const std::filesystem::path& root) {
  if (nodes_.size() == 1) return {};
  auto opened = platform::open_path(root.string());
  if (!opened) return std::unexpected(modes_failure(opened.error()));
  const auto status = platform::stat_fd(opened->get());
  if (!status) return std::unexpected(modes_failure(status.error()));
  if (!status->is_directory()) return {};
  auto identity = file_identity(opened->get(), *status);
  if (!identity) return std::unexpected(modes_failure(identity.error()));
  nodes_[0].identity = *identity;

  platform::UniqueFd here = std::move(*opened);
  std::vector<std::pair<size_t, size_t>> way{{0, 0}};  // the nodes down to `here`, next child
  while (true) {
    auto& [node, next] = way.back();
    if (next < nodes_[node].children.size()) {
      const size_t index = nodes_[node].children[next++];
      Node& below = nodes_[index];
      auto entered = platform::open_path_at(here.get(), below.name);
      if (!entered) {
        if (is_missing_item_error(entered.error())) continue;
        return std::unexpected(modes_failure(entered.error()));
      }
      const auto seen = platform::stat_fd(entered->get());
      if (!seen) return std::unexpected(modes_failure(seen.error()));
      if (!seen->is_directory()) continue;  // a link (not followed) or no folder
      auto below_identity = file_identity(entered->get(), *seen);
      if (!below_identity) return std::unexpected(modes_failure(below_identity.error()));
      below.identity = *below_identity;
      here = std::move(*entered);
      way.emplace_back(index, 0);
      continue;
    }
    if (node == 0) return {};
    // Up first: a folder that has lost its owner's search bit cannot be left through "..".
    auto above = platform::open_path_at(here.get(), "..");
    if (!above) return std::unexpected(modes_failure(above.error()));
    if (!check_walk_step(*above, nodes_[nodes_[node].parent].identity)) {
      return std::unexpected(
          AppFailure{AppErrorCode::ERR_DEST_UNSAFE, std::string(kModesNotRestrictedText)});
    }
    const platform::UniqueFd folder = std::exchange(here, std::move(*above));
    if (auto cleared = clear_permission_bits(folder.get(), nodes_[node].clear); !cleared) {
      return cleared;
    }
    way.pop_back();
  }
}

}  // namespace

std::expected<void, AppFailure> narrow_listed_folder_modes(
    const std::filesystem::path& root, const std::vector<ListingRecord>& entries,
    uint32_t owner_bits) {
  ListedFolderTree tree;
  for (const ListingRecord& entry : entries) {
    if (entry.is_dir && entry.mode && !entry.is_anti) {
      tree.add(entry.path, owner_bits & 0700 & ~*entry.mode);
    }
  }
  return tree.narrow(root);
}

}  // namespace orvanta
