/*
 * Reads an item's identity by path, deletes an item only while its name still leads to the
 * expected identity, and checks that a root is a real folder. Each function opens the item without
 * following a final link and works on that handle, so a link at the path is judged as itself, not
 * its target.
 */
#include "safefs/file_identity.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "safefs/file_primitives.h"

namespace orvanta {

using platform::OsError;

std::expected<FileIdentity, OsError> path_identity(const std::filesystem::path& path) {
  // Unlike kRenameOrDelete, kHold also accepts a path with no last name, such as "/" or ".".
  auto pinned = open_pinned(path, PinUse::kHold);
  if (!pinned) return std::unexpected(pinned.error());
  return close_pinned_handle(std::move(*pinned));
}

std::expected<FileSnapshot, OsError> file_snapshot(const std::filesystem::path& path) {
  const auto item = open_item(path);
  if (!item) return std::unexpected(item.error());
  return default_identity_reader().snapshot(item->fd.get());
}

namespace {

std::expected<bool, OwnedPathOutcome> delete_pinned_if_identity_matches(
    std::expected<PinnedItem, OsError> pinned, const FileIdentity& expected) {
  if (!pinned) {
    // A name that vanished before it could be opened counts as nothing to delete, not as a
    // failure.
    if (is_missing_item_error(pinned.error())) return false;
    return std::unexpected(OwnedPathOutcome::io(pinned.error()));
  }
  // A mismatched identity returns before the unlink, so another item at the name is never touched.
  if (pinned->identity != expected) return std::unexpected(OwnedPathOutcome::not_owned());
  const auto removed = unlink_item_name(*pinned);
  if (!removed) return std::unexpected(OwnedPathOutcome::io(removed.error()));
  switch (*removed) {
    case NameState::kSame:
      return true;
    case NameState::kGone:
      return false;
    case NameState::kReplaced:
      break;
  }
  return std::unexpected(OwnedPathOutcome::not_owned());
}

}  // namespace

std::expected<bool, OwnedPathOutcome> delete_if_identity_matches(const std::filesystem::path& path,
                                                                 const FileIdentity& expected) {
  return delete_pinned_if_identity_matches(open_pinned(path, PinUse::kRenameOrDelete), expected);
}

std::expected<bool, OwnedPathOutcome> delete_at_if_identity_matches(const platform::UniqueFd& folder,
                                                                    std::string_view leaf,
                                                                    const FileIdentity& expected) {
  return delete_pinned_if_identity_matches(
      open_pinned_at(folder, leaf, PinUse::kRenameOrDelete), expected);
}

std::expected<FileIdentity, OsError> root_directory_identity(const std::filesystem::path& path) {
  const auto item = open_item(path);
  if (!item) return std::unexpected(item.error());
  const auto status = platform::stat_fd(item->fd.get());
  if (!status) return std::unexpected(status.error());
  // Because the final link was not followed, this status describes the link itself; testing it
  // before is_directory gives a link to a folder the reparse-point text.
  if (status->is_symlink()) {
    return std::unexpected(OsError::of_kind(platform::ErrorKind::kOther, kRootIsReparsePointText));
  }
  if (!status->is_directory()) {
    return std::unexpected(OsError::of_kind(platform::ErrorKind::kOther, kRootNotDirectoryText));
  }
  return file_identity(item->fd.get());
}

}  // namespace orvanta
