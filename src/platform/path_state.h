// The state of a file-system item by path, read without keeping the item open, and the
// link-free walk down a folder chain.
//
// These are the questions the destination rules and the resource store ask: what is at this path
// now (its type, size and modification time), where does a path lead in the end, and is every
// existing part of a path a real folder reached without a symbolic link. A path holding a NUL byte
// names nothing the system can open and fails with EINVAL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "platform/os_error.h"

namespace orvanta::platform {

__extension__ typedef unsigned __int128 Uint128;

enum class ItemType : uint8_t {
  kFile,       // a regular file
  kDirectory,
  kSymlink,    // only seen when links are not followed
  kOther,      // a FIFO, socket or device
};

enum class LinkMode : uint8_t {
  kFollow,
  kNoFollow,
};

struct ItemState {
  ItemType type = ItemType::kOther;
  // The size of a file (or a link's own size); 0 for a folder, whose recorded size says nothing
  // about what it holds and differs between file systems.
  uint64_t size = 0;
  // The last modification as nanoseconds since 1970-01-01 UTC; nothing for an earlier time.
  std::optional<Uint128> modified_ns;

  friend bool operator==(const ItemState&, const ItemState&) = default;
};

// The item at `path` (stat or lstat).
std::expected<ItemState, OsError> item_state(const std::string& path, LinkMode mode);

// The absolute path the kernel reports for `path` once it is opened, links followed: the item's
// final path. An item deleted meanwhile fails with ENOENT.
std::expected<std::string, OsError> resolve_final_path(const std::string& path);

// How a walk down a folder chain ended.
enum class ChainStop : uint8_t {
  kComplete,     // every element exists and is a folder
  kMissing,      // element `index` does not exist; the ones above it are folders
  kLink,         // element `index` is a symbolic link
  kNotFolder,    // element `index` exists but is not a folder
  kUnreadable,   // element `index` could not be examined (`error` says why)
};

struct ChainWalk {
  ChainStop stop = ChainStop::kComplete;
  // The element the walk stopped at; elements.size() when complete. When the root folder itself
  // cannot be opened the walk stops with kUnreadable at index 0.
  size_t index = 0;
  std::optional<OsError> error;
};

// Walks from "/" down through `elements` (single names, no "/"), each examined without following a
// link (fstatat with AT_SYMLINK_NOFOLLOW relative to the folder above it, which is held open with
// O_NOFOLLOW), so a link swapped in during the walk is never passed through. Stops at the first
// element that is missing, a link, not a folder, or cannot be examined.
ChainWalk walk_folder_chain(std::span<const std::string> elements);

}  // namespace orvanta::platform
