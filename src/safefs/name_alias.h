// Names as the destination sees them: case-insensitive, and reachable under aliases.
//
// The destination namespace is treated as case-insensitive: two names are the same name when
// they are equal after upper-casing each UTF-16 unit (ordinal, simple case mapping). On a
// case-sensitive Linux folder the layer emulates that with a listing of the folder, cached for one
// commit: `FolderListingCache::find_ignoring_case` finds README.TXT when Readme.txt is placed.
//
// `probe_name_alias` answers whether an element of a relative path, looked up on disk, reaches an
// entry whose own name differs from the requested name beyond case (vfat short names, casefold
// folders); such an item would land somewhere other than its name says.
//
// Thread-safety: the caches are not shared between threads; each commit or extraction has its own.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/fs.h"
#include "safefs/entry_names.h"
#include "platform/os_error.h"

namespace orvanta {

// The file-system look-ups of this module; tests stand in for a file system with aliases.
struct NameLookup {
  // Metadata of a path without following a final link.
  std::function<std::expected<platform::FileStatus, platform::OsError>(const std::string& path)>
      lstat;
  // The names in a folder.
  std::function<std::expected<std::vector<std::string>, platform::OsError>(
      const std::string& folder)>
      list;

  static NameLookup system();
};

// The names of a folder by their case key (ordinal_case_key), each key with its spellings.
using NamesByKey = std::unordered_map<std::u16string, std::vector<std::string>>;

// The folder's `names` by their case keys.
NamesByKey names_by_key(std::vector<std::string> names);
// Adds `name` to `names` (once), and removes it.
void add_name(NamesByKey& names, std::string_view name);
void remove_name(NamesByKey& names, std::string_view name);
// The name in `names` that equals `leaf` ignoring case: `leaf` itself when it is there, else the
// first such name in byte order.
std::optional<std::string> pick_name(const NamesByKey& names, std::string_view leaf);

// Folder listings for one commit, keyed by folder path (as text: a deep folder's path is not parsed
// into components again for each look-up). A folder is listed once; the commit tells
// the cache about entries it adds or removes itself. A missing folder is remembered as empty.
class FolderListingCache {
 public:
  explicit FolderListingCache(NameLookup lookup = NameLookup::system());

  // The actual name of an entry of `folder` that equals `leaf` ignoring case: `leaf` itself when
  // it is listed, else the first such name in byte order. A name missing from the listing is
  // looked up directly before the answer is "none", so an exact name added since the listing is
  // still found. Fails only when the folder cannot be listed or the look-up fails for another
  // reason than absence.
  std::expected<std::optional<std::string>, platform::OsError> find_ignoring_case(
      const std::string& folder, std::string_view leaf);
  // Whether a name missing from a folder's listing makes the folder listed once more.
  enum class Refresh { kNever, kOnMiss };
  // Only what the listing holds; when nothing matches under kOnMiss, the folder is listed once
  // more first.
  std::expected<std::optional<std::string>, platform::OsError> find_listed(
      const std::string& folder, std::string_view leaf, Refresh refresh);

  void note_added(const std::string& folder, std::string_view name);
  void note_removed(const std::string& folder, std::string_view name);
  void invalidate(const std::string& folder);

  const NameLookup& lookup() const { return lookup_; }

 private:
  struct Listing {
    NamesByKey by_key;
  };
  std::expected<Listing*, platform::OsError> load(const std::string& folder);

  NameLookup lookup_;
  std::unordered_map<std::string, Listing> folders_;
  // The folder looked up last (the items of one folder come together), forgotten whenever a
  // folder is added to or dropped from `folders_`, and by a copy or a move of the cache.
  struct LastLookup {
    std::string folder;
    Listing* listing = nullptr;

    LastLookup() = default;
    LastLookup(const LastLookup&) {}
    LastLookup& operator=(const LastLookup&) {
      listing = nullptr;
      return *this;
    }
    Listing* find(const std::string& wanted) const {
      return listing != nullptr && folder == wanted ? listing : nullptr;
    }
  };
  LastLookup last_;
};

// The per-commit memory of the alias probe: the verdict of every relative prefix probed ("a/b"
// joined with '/'; true = that prefix collided), and the folder listings it used.
class NameAliasCache {
 public:
  explicit NameAliasCache(NameLookup lookup = NameLookup::system()) : listings(std::move(lookup)) {}
  // With the listings some earlier look-ups took.
  explicit NameAliasCache(FolderListingCache taken) : listings(std::move(taken)) {}

  std::map<std::string, bool, std::less<>> verdicts;
  FolderListingCache listings;
};

// True when some element of `relative` (ordinary names only; root, ".", ".." skipped), placed
// under `root`, reaches an existing entry whose own name is not that element ignoring case, or
// cannot be examined. Each prefix is probed at most once per cache; the first collision ends it.
// A name with '"', '*', '<', '>' or '?' is not probed.
bool probe_name_alias(NameAliasCache& cache, const std::filesystem::path& root,
                      const std::filesystem::path& relative);

}  // namespace orvanta
