#include "safefs/name_alias.h"


#include <algorithm>
#include <cstdint>
#include <utility>

namespace orvanta {

using platform::OsError;
using platform::Symlinks;

NameLookup NameLookup::system() {
  return NameLookup{
      [](const std::string& path) { return platform::stat_path(path, Symlinks::kNoFollow); },
      [](const std::string& folder) { return platform::list_directory(folder); },
  };
}

namespace {

// The errors that mean the entry or its folder does not exist, or the name cannot name an entry
// (file and path not found, invalid name, bad path name, not a folder).
bool means_absent(const OsError& error) {
  const std::optional<uint32_t> code = error.system_code();
  if (!code) return false;
  switch (*code) {
    case 2: case 3: case 123: case 161: case 267:
      return true;
    default:
      return false;
  }
}

std::string join(const std::string& folder, std::string_view leaf) {
  std::string joined = folder;
  if (!joined.empty() && !joined.ends_with('/')) joined.push_back('/');
  joined.append(leaf);
  return joined;
}

}  // namespace

FolderListingCache::FolderListingCache(NameLookup lookup) : lookup_(std::move(lookup)) {}

std::expected<FolderListingCache::Listing*, OsError> FolderListingCache::load(
    const std::string& folder) {
  if (Listing* last = last_.find(folder)) return last;
  if (auto it = folders_.find(folder); it != folders_.end()) {
    last_.folder = folder;
    last_.listing = &it->second;
    return last_.listing;
  }
  auto names = lookup_.list(folder);
  Listing listing;
  if (names) {
    listing.by_key = names_by_key(std::move(*names));
  } else if (!means_absent(names.error())) {
    return std::unexpected(names.error());
  }
  last_.listing = &folders_.insert_or_assign(folder, std::move(listing)).first->second;
  last_.folder = folder;
  return last_.listing;
}

NamesByKey names_by_key(std::vector<std::string> names) {
  NamesByKey by_key;
  for (std::string& name : names) by_key[ordinal_case_key(name)].push_back(std::move(name));
  return by_key;
}

void add_name(NamesByKey& names, std::string_view name) {
  std::vector<std::string>& spellings = names[ordinal_case_key(name)];
  if (std::find(spellings.begin(), spellings.end(), name) == spellings.end()) {
    spellings.emplace_back(name);
  }
}

void remove_name(NamesByKey& names, std::string_view name) {
  const auto it = names.find(ordinal_case_key(name));
  if (it != names.end()) std::erase(it->second, name);
}

std::optional<std::string> pick_name(const NamesByKey& names, std::string_view leaf) {
  const auto it = names.find(ordinal_case_key(leaf));
  if (it == names.end() || it->second.empty()) return std::nullopt;
  const std::vector<std::string>& spellings = it->second;
  if (std::find(spellings.begin(), spellings.end(), leaf) != spellings.end()) {
    return std::string(leaf);
  }
  return *std::min_element(spellings.begin(), spellings.end());
}

std::expected<std::optional<std::string>, OsError> FolderListingCache::find_listed(
    const std::string& folder, std::string_view leaf, Refresh refresh) {
  auto listing = load(folder);
  if (!listing) return std::unexpected(listing.error());
  if (auto found = pick_name((*listing)->by_key, leaf); found || refresh == Refresh::kNever) return found;
  invalidate(folder);
  listing = load(folder);
  if (!listing) return std::unexpected(listing.error());
  return pick_name((*listing)->by_key, leaf);
}

std::expected<std::optional<std::string>, OsError> FolderListingCache::find_ignoring_case(
    const std::string& folder, std::string_view leaf) {
  auto listed = find_listed(folder, leaf, Refresh::kNever);
  if (!listed || *listed) return listed;
  const auto status = lookup_.lstat(join(folder, leaf));
  if (!status) {
    if (means_absent(status.error())) return std::optional<std::string>();
    return std::unexpected(status.error());
  }
  // Reachable although the listing lacks it: the listing is older than the entry, or the name is
  // an alias. A fresh listing tells which; an alias is reachable under `leaf` all the same.
  listed = find_listed(folder, leaf, Refresh::kOnMiss);
  if (!listed || *listed) return listed;
  return std::optional<std::string>(std::string(leaf));
}

void FolderListingCache::note_added(const std::string& folder, std::string_view name) {
  Listing* listing = last_.find(folder);
  if (listing == nullptr) {
    const auto it = folders_.find(folder);
    if (it == folders_.end()) return;
    listing = &it->second;
  }
  add_name(listing->by_key, name);
}

void FolderListingCache::note_removed(const std::string& folder, std::string_view name) {
  const auto it = folders_.find(folder);
  if (it != folders_.end()) remove_name(it->second.by_key, name);
}

void FolderListingCache::invalidate(const std::string& folder) {
  last_.listing = nullptr;
  folders_.erase(folder);
}

namespace {

bool has_wildcard(std::string_view leaf) {
  return leaf.find_first_of("\"*<>?") != std::string_view::npos;
}

// `full` is a folder's path with '/' and `leaf` after it.
bool probe_prefix(FolderListingCache& listings, const std::string& full, const std::string& leaf) {
  if (has_wildcard(leaf)) return false;
  const auto status = listings.lookup().lstat(full);
  // An entry that cannot be examined counts as a collision, so nothing is written into it.
  if (!status) return !means_absent(status.error());
  // The folder as a path's parent is written: without the separator, unless it is the root.
  std::string folder = full.substr(0, full.size() - leaf.size());
  if (folder.size() > 1 && folder.ends_with('/')) folder.pop_back();
  const auto own_name =
      listings.find_listed(folder, leaf, FolderListingCache::Refresh::kOnMiss);
  if (!own_name) return true;
  return !own_name->has_value();
}

}  // namespace

bool probe_name_alias(NameAliasCache& cache, const std::filesystem::path& root,
                      const std::filesystem::path& relative) {
  // The ordinary names of `relative` joined as the verdicts' keys are; the prefix of k + 1 names
  // ends at ends[k].
  std::string joined;
  std::vector<size_t> ends;
  const std::string_view whole = relative.native();
  for (size_t pos = 0; pos <= whole.size();) {
    const size_t end = std::min(whole.find('/', pos), whole.size());
    const std::string_view element = whole.substr(pos, end - pos);
    pos = end + 1;
    if (element.empty() || element == "." || element == "..") continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(element);
    ends.push_back(joined.size());
  }
  const std::string_view text = joined;
  // A prefix gets its verdict only once every shorter one was found clear, so the probe goes on
  // after the longest prefix that has one: a deep path whose folder was probed costs one probe.
  size_t next = 0;
  for (size_t k = ends.size(); k > 0; --k) {
    const auto it = cache.verdicts.find(text.substr(0, ends[k - 1]));
    if (it == cache.verdicts.end()) continue;
    if (it->second) return true;
    next = k;
    break;
  }
  for (size_t k = next; k < ends.size(); ++k) {
    const std::string_view prefix = text.substr(0, ends[k]);
    const size_t start = k == 0 ? 0 : ends[k - 1] + 1;
    const std::string leaf(text.substr(start, ends[k] - start));
    const bool collided = probe_prefix(cache.listings, (root / prefix).native(), leaf);
    cache.verdicts.emplace(prefix, collided);
    if (collided) return true;
  }
  return false;
}

}  // namespace orvanta
