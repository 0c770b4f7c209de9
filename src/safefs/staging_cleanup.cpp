#include "safefs/staging_cleanup.h"

#include <algorithm>
#include <utility>

#include "core/app_error.h"
#include "platform/fs.h"
#include "safefs/file_primitives.h"

namespace orvanta {

namespace {

using enum AppErrorCode;
using platform::OsError;
using platform::UniqueFd;

constexpr std::string_view kTargetUncheckable = "Orvanta: staging の後始末対象を確認できませんでした";
constexpr std::string_view kReplaced =
    "Orvanta: staging が別の項目へ差し替えられたため削除しませんでした";
constexpr std::string_view kRemovalFailed = "Orvanta: staging の後始末に失敗しました";
constexpr std::string_view kPinFailed = "Orvanta: staging を固定できませんでした";
constexpr std::string_view kTidyFailed = "Orvanta: staging を整理できませんでした";

std::string from_io(std::string_view text, const OsError& error) {
  return message_with_error_tag(text, app_error_code_from_io(error));
}

// Lists the opened item `fd` (found at `path`) and everything below it; returns its index.
std::expected<size_t, OsError> collect_opened(const UniqueFd& fd, const std::filesystem::path& path,
                                              TreeListing& listing) {
  const auto status = platform::stat_fd(fd.get());
  if (!status) return std::unexpected(status.error());
  const auto identity = file_identity(fd.get());
  if (!identity) return std::unexpected(identity.error());
  std::vector<size_t> children;
  if (status->is_directory()) {
    const auto names = platform::list_directory_at(fd.get());
    if (!names) return std::unexpected(names.error());
    for (const std::string& name : *names) {
      const auto child = platform::open_path_at(fd.get(), name);
      if (!child) return std::unexpected(child.error());
      const auto index = collect_opened(*child, path / name, listing);
      if (!index) return std::unexpected(index.error());
      children.push_back(*index);
    }
  }
  listing.items.push_back(TreeItem{path, *identity, status->is_directory(), TreeItem::kNoParent});
  const size_t self = listing.items.size() - 1;
  for (size_t child : children) listing.items[child].parent = self;
  return self;
}

// Why the way down to an item could not be opened.
enum class WayFailure { kVanished, kNotOurs };

struct OpenFolder {
  size_t index = 0;
  UniqueFd fd;
};

// The opened folder when it is still the listed one: a folder (a link is not), same identity.
std::expected<UniqueFd, WayFailure> open_listed_folder(std::expected<UniqueFd, OsError> opened,
                                                       const TreeItem& listed) {
  if (!opened) {
    return std::unexpected(is_missing_item_error(opened.error()) ? WayFailure::kVanished
                                                                 : WayFailure::kNotOurs);
  }
  const auto status = platform::stat_fd(opened->get());
  if (!status || !status->is_directory()) return std::unexpected(WayFailure::kNotOurs);
  const auto identity = file_identity(opened->get());
  if (!identity || *identity != listed.identity) return std::unexpected(WayFailure::kNotOurs);
  return std::move(*opened);
}

// Makes `chain` the open folders from the root of `folder` down to `folder` itself, reusing the
// part of the chain already open, and returns the descriptor of `folder`.
std::expected<const UniqueFd*, WayFailure> open_way_to(const TreeListing& listing, size_t folder,
                                                       std::vector<OpenFolder>& chain) {
  std::vector<size_t> way;
  for (size_t at = folder; at != TreeItem::kNoParent; at = listing.items[at].parent) {
    // Post order puts a folder after everything in it; anything else is not a listing of ours.
    if (at >= listing.items.size() || (!way.empty() && at <= way.back())) {
      return std::unexpected(WayFailure::kNotOurs);
    }
    way.push_back(at);
  }
  std::reverse(way.begin(), way.end());
  size_t kept = 0;
  while (kept < chain.size() && kept < way.size() && chain[kept].index == way[kept]) ++kept;
  chain.erase(chain.begin() + static_cast<std::ptrdiff_t>(kept), chain.end());
  for (size_t step = kept; step < way.size(); ++step) {
    const TreeItem& listed = listing.items[way[step]];
    auto opened = step == 0 ? platform::open_path(listed.path.string())
                            : platform::open_path_at(chain.back().fd.get(),
                                                     listed.path.filename().string());
    auto checked = open_listed_folder(std::move(opened), listed);
    if (!checked) return std::unexpected(checked.error());
    chain.push_back(OpenFolder{way[step], std::move(*checked)});
  }
  return &chain.back().fd;
}

}  // namespace

std::expected<void, OsError> collect_tree_items(const std::filesystem::path& path,
                                                TreeListing& listing) {
  const auto item = open_item(path);
  if (!item) return std::unexpected(item.error());
  const auto index = collect_opened(item->fd, path, listing);
  if (!index) return std::unexpected(index.error());
  return {};
}

std::expected<void, std::string> remove_tree_listing(const TreeListing& listing) {
  const std::string vanished = message_with_error_tag(kRemovalFailed, ERR_INPUT_NOT_FOUND);
  const std::string failed = message_with_error_tag(kRemovalFailed, ERR_INTERNAL);
  std::vector<OpenFolder> chain;
  for (size_t index = 0; index < listing.items.size(); ++index) {
    const TreeItem& item = listing.items[index];
    std::expected<bool, OwnedPathOutcome> deleted;
    if (item.parent == TreeItem::kNoParent) {
      chain.clear();
      deleted = delete_if_identity_matches(item.path, item.identity);
    } else if (item.parent <= index) {
      return std::unexpected(failed);  // not a post-order listing: nothing is deleted blindly
    } else {
      const auto folder = open_way_to(listing, item.parent, chain);
      if (!folder) return std::unexpected(folder.error() == WayFailure::kVanished ? vanished : failed);
      deleted = delete_at_if_identity_matches(**folder, item.path.filename().string(), item.identity);
    }
    if (!deleted) return std::unexpected(failed);
    if (!*deleted) return std::unexpected(vanished);
  }
  return {};
}

std::expected<void, std::string> remove_tree_if_same(const std::filesystem::path& path,
                                                     const FileIdentity& expected) {
  TreeListing listing;
  {
    const auto pinned = open_pinned(path, false);
    if (!pinned) return std::unexpected(from_io(kTargetUncheckable, pinned.error()));
    if (pinned->identity != expected) {
      return std::unexpected(message_with_error_tag(kReplaced, ERR_DEST_UNSAFE));
    }
    // The listing starts from the folder just proved to be ours, not from its name again.
    const auto collected = collect_opened(pinned->fd, path, listing);
    if (!collected) return std::unexpected(from_io(kRemovalFailed, collected.error()));
  }
  return remove_tree_listing(listing);
}

std::expected<void, std::string> remove_staging_area(const std::filesystem::path& path) {
  const auto identity = path_identity(path);
  if (!identity) return std::unexpected(from_io(kPinFailed, identity.error()));
  if (!platform::stat_path(path.string(), true)) return {};
  return remove_tree_if_same(path, *identity);
}

std::expected<void, std::string> cleanup_staging_area(const std::filesystem::path& path,
                                                      const FileIdentity& expected) {
  const auto status = platform::stat_path(path.string(), false);
  if (!status) {
    if (app_error_code_from_io(status.error()) == ERR_INPUT_NOT_FOUND) return {};
    return std::unexpected(from_io(kTargetUncheckable, status.error()));
  }
  if (!status->is_directory()) {
    return std::unexpected(message_with_error_tag(kReplaced, ERR_DEST_UNSAFE));
  }
  return remove_tree_if_same(path, expected);
}

std::string staging_cleanup_error(const OsError& error) { return from_io(kTidyFailed, error); }

}  // namespace orvanta
