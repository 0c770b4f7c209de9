// The lowest layer of the safe file layer: handle-based primitives (the path text rules are in
// safefs/path_text.h).
//
// Handles: an item is opened once, without following a final symbolic link, together with the
// folder that holds it and its leaf name. Linux has no handle that stops others renaming or
// deleting an item, so every rename and delete is made relative to the folder descriptor, and the
// leaf is checked to still name the held item right before and right after the call. The private
// folders (0700) of the layer above keep other users out of that small window.
//
// Every function may run on any thread and keeps no state of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fs.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"
#include "platform/file_identity.h"
#include "safefs/path_text.h"  // for the callers that still reach the path rules through here
#include "safefs/owned_path.h"

namespace orvanta {

// --- Handles -----------------------------------------------------------------------------------

// The device and inode of an open item. A held descriptor's inode never changes (and cannot be
// freed and handed to another item while it is held), so these are read once per descriptor.
struct HeldInode {
  uint64_t device = 0;
  uint64_t inode = 0;

  bool is(const platform::FileStatus& status) const {
    return status.device == device && status.inode == inode;
  }
};

// An open item and where it was found.
struct ItemHandle {
  platform::UniqueFd fd;         // the item itself (O_PATH unless said otherwise), never a link's target
  platform::UniqueFd parent_fd;  // the folder that held it when opened; invalid when the path had
                                 // no last name ("/", ".", "..")
  std::string leaf;              // its name in parent_fd
  // The device and inode of `fd` when already read through it (see `note_held_inode`); whoever
  // puts another descriptor in `fd` resets it. Absent: the checks read them from `fd`.
  std::optional<HeldInode> held;

  bool has_name() const { return parent_fd.valid(); }
};

// Keeps the device and inode of `status`, which must have been read through `item.fd`.
void note_held_inode(ItemHandle& item, const platform::FileStatus& status);
// The device and inode of the held item: the ones noted, else read from its descriptor.
std::expected<HeldInode, platform::OsError> held_inode(const ItemHandle& item);

// An open item together with the identity read from it.
struct PinnedItem : ItemHandle {
  FileIdentity identity;
};

// Whether an item's leaf still names it.
enum class NameState {
  kSame,      // parent_fd/leaf is the held item
  kGone,      // nothing under the leaf
  kReplaced,  // another item under the leaf
};
std::expected<NameState, platform::OsError> name_state(const ItemHandle& item);

// System error numbers that mean "no such item" (file or path not found, and their kin).
bool is_missing_item_error(const platform::OsError& error);

// Opens the item at `path` without following a final link (symbolic links in the folders above
// are followed), with the folder that holds it. Opening never blocks, a FIFO included.
std::expected<ItemHandle, platform::OsError> open_item(const std::filesystem::path& path);
// The same for a single name inside an open folder.
std::expected<ItemHandle, platform::OsError> open_item_at(const platform::UniqueFd& folder,
                                                          std::string_view leaf);

// What a pin is for: holding the item and checking its identity, or also renaming or deleting it
// through the pin, for which the item must have a name.
enum class PinUse { kHold, kRenameOrDelete };

// `open_item` plus the identity (and the device and inode noted). For kRenameOrDelete an item
// without a name fails with EINVAL.
std::expected<PinnedItem, platform::OsError> open_pinned(const std::filesystem::path& path,
                                                         PinUse use);
std::expected<PinnedItem, platform::OsError> open_pinned_at(const platform::UniqueFd& folder,
                                                            std::string_view leaf, PinUse use);

// A folder opened as the root of leaf renames (links in the path are followed).
std::expected<platform::UniqueFd, platform::OsError> open_rename_root(
    const std::filesystem::path& folder);

// The current path of an open item (what the kernel knows), without a " (deleted)" suffix.
std::expected<std::string, platform::OsError> final_path(const ItemHandle& item);

// Removes the item's name now, after checking that the leaf still names it (a folder must be
// empty). The descriptor stays open and with the caller. A leaf that no longer names the item
// fails (ENOENT when nothing is there) and removes nothing.
std::expected<void, platform::OsError> mark_handle_for_delete(const ItemHandle& item);

// The core of the deletes: removes the item's name when the leaf still names it. kSame: removed;
// kGone: nothing under the leaf; kReplaced: another item holds the name and nothing was removed,
// or the name was swapped during the call and the other item lost it instead. An item that
// cannot be examined after its name was removed because it is gone (FUSE volumes forget it at
// once) counts as removed.
std::expected<NameState, platform::OsError> unlink_item_name(const ItemHandle& item);

// `mark_handle_for_delete`, then closes the item. On failure the outcome is Io with the error and,
// when it can be read, the item's final path as a residual (the item being moved).
std::expected<void, OwnedPathOutcome> delete_via_handle(ItemHandle&& item);

// Closes a pinned item and returns its identity.
FileIdentity close_pinned_handle(PinnedItem&& item);

// A new, empty file that holds its name for its owner: created O_CREAT | O_EXCL | O_NOFOLLOW with
// mode 0600, and unlinked by the owner (at `mark_for_delete` or when dropped, only while the name
// still names it). A crash can leave the name behind.
class ReservationFile {
 public:
  ReservationFile(ReservationFile&&) noexcept = default;
  ReservationFile& operator=(ReservationFile&& other) noexcept;
  ReservationFile(const ReservationFile&) = delete;
  ReservationFile& operator=(const ReservationFile&) = delete;
  ~ReservationFile();

  // An O_PATH descriptor of the file.
  int fd() const { return item_.fd.get(); }
  const ItemHandle& item() const { return item_; }
  // Removes the name now; the descriptor stays open until the reservation is dropped.
  std::expected<void, platform::OsError> mark_for_delete();

 private:
  friend std::expected<ReservationFile, platform::OsError> create_reservation_file(
      const std::filesystem::path& path);
  explicit ReservationFile(ItemHandle item) : item_(std::move(item)) {}
  void release();

  ItemHandle item_;
  bool removed_ = false;
};

// Creates the reservation file; an existing name of any kind fails with EEXIST (kind
// kAlreadyExists).
std::expected<ReservationFile, platform::OsError> create_reservation_file(
    const std::filesystem::path& path);

}  // namespace orvanta
