// Small helpers shared by the commit tests: trees built from a table, a manifest of a tree to
// compare before and after, the immutable flag (which stops even root from renaming or deleting),
// the private folders left beside a destination, a low descriptor limit, and a volume that acts
// as a FUSE volume does.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuse_like_volume.h"
#include "platform/fault_injection.h"
#include "safefs/file_identity.h"
#include "safefs/staging_area.h"
#include "temp_dir.h"

namespace orvanta::testing {

namespace fs = std::filesystem;

// A staging folder the test filled by hand, made to hand nothing down: its items lie in it, and
// it is the folder made that is there now (none when nothing is), held as the program holds the
// folders it makes.
inline StagingArea staged_at(const fs::path& path) {
  std::optional<FileIdentity> made;
  if (auto identity = path_identity(path)) made = *identity;
  StagingArea area{path, made, {}, path, made, nullptr};
  const std::string parent = path.parent_path().string();
  auto hold = std::make_shared<StagingHold>();
  hold->parent = platform::UniqueFd(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  hold->name = path.filename().string();
  hold->folder = platform::UniqueFd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  hold->items_holder = platform::UniqueFd(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  hold->items_leaf = hold->name;
  if (hold->folder) area.hold = std::move(hold);
  return area;
}

// Relative path to content; nullopt stands for a folder.
using Tree = std::map<std::string, std::optional<std::string>>;

inline constexpr std::nullopt_t kFolder = std::nullopt;

inline void make_tree(const fs::path& base, const Tree& tree) {
  fs::create_directories(base);
  for (const auto& [relative, content] : tree) {
    if (content) {
      fs::create_directories((base / relative).parent_path());
      write_file(base / relative, *content);
    } else {
      fs::create_directories(base / relative);
    }
  }
}

// FNV-1a of the bytes.
inline uint64_t content_hash(const std::string& bytes) {
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ull;
  return hash;
}

// Every item below `base` (not following links): "dir", "file {size} {hash}" or "link {target}".
inline std::map<std::string, std::string> manifest(const fs::path& base) {
  std::map<std::string, std::string> items;
  for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string relative = fs::relative(it->path(), base).string();
    if (it->is_symlink()) {
      items[relative] = "link " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      items[relative] = "dir";
    } else {
      const std::string bytes = read_file(it->path());
      items[relative] =
          "file " + std::to_string(bytes.size()) + " " + std::to_string(content_hash(bytes));
    }
  }
  return items;
}

// The tree below `base` in the form of a Tree (links left out).
inline Tree tree_of(const fs::path& base) {
  Tree tree;
  for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string relative = fs::relative(it->path(), base).string();
    if (it->is_symlink()) continue;
    tree[relative] = it->is_directory() ? std::nullopt : std::optional(read_file(it->path()));
  }
  return tree;
}

// The private folders with `label` in `parent` (".orvanta-{label}-...").
inline std::vector<fs::path> private_folders(const fs::path& parent, const std::string& label) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(parent)) {
    if (entry.path().filename().string().starts_with(".orvanta-" + label + "-")) {
      found.push_back(entry.path());
    }
  }
  return found;
}

// Sets or clears the immutable flag of a file or folder.
inline bool set_immutable(const fs::path& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

// Keeps an item immutable for its lifetime (so that a failed test still leaves a removable tree).
class Immutable {
 public:
  explicit Immutable(fs::path path) : path_(std::move(path)) { active_ = set_immutable(path_, true); }
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;
  ~Immutable() { release(); }
  bool active() const { return active_; }
  void release() {
    if (active_) set_immutable(path_, false);
    active_ = false;
  }

 private:
  fs::path path_;
  bool active_ = false;
};

// Keeps the soft descriptor limit at `limit` for its lifetime.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = limit;
    active_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool active() const { return active_; }

 private:
  rlimit saved_{};
  bool active_ = false;
};

// The folder `depth` levels down a chain of folders named `name` below `base`, opened O_PATH
// (-1 when the chain is shorter); with `make`, missing levels are made on the way. A chain may be
// far deeper than any path the system takes.
inline int chain_level(const fs::path& base, const std::string& name, size_t depth,
                       bool make = false) {
  int fd = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (size_t level = 0; level < depth && fd >= 0; ++level) {
    if (make) ::mkdirat(fd, name.c_str(), 0700);
    const int next = ::openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  return fd;
}

inline uint32_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace orvanta::testing
