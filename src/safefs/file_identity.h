// Identity by path and identity-checked deletion: the file-system side of file identity.
//
// Reading an identity is the platform's (platform/file_identity.h); this module opens names
// without following a final link and removes an item only while a name still leads to it.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "platform/file_identity.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"
#include "safefs/owned_path.h"

namespace orvanta {

// The identity of the item at `path` (a final link is not followed). An open failure is returned
// unchanged.
std::expected<FileIdentity, platform::OsError> path_identity(const std::filesystem::path& path);
// FileIdentityReader().snapshot(path).
std::expected<FileSnapshot, platform::OsError> file_snapshot(const std::filesystem::path& path);

// Deletes the item at `path` only while it is the expected item: true when deleted, false when
// nothing is there; NotOwned when another item holds the name (left alone); Io when a call failed.
// A folder is deleted only when empty. Never carries a residual path.
std::expected<bool, OwnedPathOutcome> delete_if_identity_matches(const std::filesystem::path& path,
                                                                 const FileIdentity& expected);
// The same for the name `leaf` inside an open folder.
std::expected<bool, OwnedPathOutcome> delete_at_if_identity_matches(const platform::UniqueFd& folder,
                                                                    std::string_view leaf,
                                                                    const FileIdentity& expected);

inline constexpr const char kRootIsReparsePointText[] =
    "reparse point is not an activation binding root";
inline constexpr const char kRootNotDirectoryText[] = "activation binding root must be a directory";

// The identity of a plain folder: a symbolic link (even to a folder) and a non-folder are refused
// with the two texts above (errors of kind other, without a system number).
std::expected<FileIdentity, platform::OsError> root_directory_identity(
    const std::filesystem::path& path);

}  // namespace orvanta
