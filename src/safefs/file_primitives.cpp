#include "safefs/file_primitives.h"

#include <utility>
#include <vector>

#include "platform/fs.h"

namespace orvanta {

using platform::ErrorKind;
using platform::OsError;
using platform::Symlinks;
using platform::UniqueFd;

namespace {

// A path cut into the folder that holds the item and the item's name. Trailing separators and
// "." pieces are dropped first, so "a/b/." names b; "/", "." and a path ending in ".." have no
// name and are opened as a whole.
struct SplitPath {
  std::string whole;
  std::string parent;
  std::string leaf;
  bool has_leaf = false;
};

SplitPath split_item_path(std::string s) {
  for (;;) {
    if (s.size() > 1 && s.back() == '/') {
      s.pop_back();
    } else if (s.size() >= 2 && s.ends_with("/.")) {
      s.pop_back();
    } else {
      break;
    }
  }
  SplitPath split;
  split.whole = s;
  if (s.empty()) return split;
  const size_t slash = s.rfind('/');
  std::string leaf = slash == std::string::npos ? s : s.substr(slash + 1);
  if (leaf.empty() || leaf == "." || leaf == "..") return split;
  split.leaf = std::move(leaf);
  split.parent = slash == std::string::npos ? "." : slash == 0 ? "/" : s.substr(0, slash);
  split.has_leaf = true;
  return split;
}

bool is_single_name(std::string_view leaf) {
  return !leaf.empty() && leaf != "." && leaf != ".." && leaf.find('/') == std::string_view::npos;
}

}  // namespace

// --- Handles -----------------------------------------------------------------------------------

bool is_missing_item_error(const OsError& error) {
  const std::optional<uint32_t> code = error.system_code();
  if (!code) return false;
  switch (*code) {
    case 2: case 3: case 15: case 53: case 67:
      return true;
    default:
      return false;
  }
}

void note_held_inode(ItemHandle& item, const platform::FileStatus& status) {
  item.held = HeldInode{status.device, status.inode};
}

std::expected<HeldInode, OsError> held_inode(const ItemHandle& item) {
  if (item.held) return *item.held;
  const auto status = platform::stat_fd(item.fd.get());
  if (!status) return std::unexpected(status.error());
  return HeldInode{status->device, status->inode};
}

std::expected<NameState, OsError> name_state(const ItemHandle& item) {
  if (!item.has_name()) return std::unexpected(OsError::of(ErrorKind::kInvalidArgument));
  const auto named = platform::stat_at(item.parent_fd.get(), item.leaf, Symlinks::kNoFollow);
  if (!named) {
    if (named.error().kind() == ErrorKind::kNotFound) return NameState::kGone;
    return std::unexpected(named.error());
  }
  const auto held = held_inode(item);
  if (!held) return std::unexpected(held.error());
  return held->is(*named) ? NameState::kSame : NameState::kReplaced;
}

std::expected<ItemHandle, OsError> open_item(const std::filesystem::path& path) {
  SplitPath split = split_item_path(path.string());
  ItemHandle item;
  if (!split.has_leaf) {
    if (split.whole.empty()) return std::unexpected(OsError::of(ErrorKind::kNotFound));
    auto fd = platform::open_path(split.whole);
    if (!fd) return std::unexpected(fd.error());
    item.fd = std::move(*fd);
    return item;
  }
  auto parent = platform::open_directory_path(split.parent);
  if (!parent) return std::unexpected(parent.error());
  auto fd = platform::open_path_at(parent->get(), split.leaf);
  if (!fd) return std::unexpected(fd.error());
  item.fd = std::move(*fd);
  item.parent_fd = std::move(*parent);
  item.leaf = std::move(split.leaf);
  return item;
}

std::expected<ItemHandle, OsError> open_item_at(const UniqueFd& folder, std::string_view leaf) {
  if (!is_single_name(leaf)) return std::unexpected(OsError::of(ErrorKind::kInvalidArgument));
  auto parent = platform::duplicate_fd(folder.get());
  if (!parent) return std::unexpected(parent.error());
  auto fd = platform::open_path_at(parent->get(), std::string(leaf));
  if (!fd) return std::unexpected(fd.error());
  ItemHandle item;
  item.fd = std::move(*fd);
  item.parent_fd = std::move(*parent);
  item.leaf = std::string(leaf);
  return item;
}

namespace {

std::expected<PinnedItem, OsError> pin(std::expected<ItemHandle, OsError> opened, PinUse use) {
  if (!opened) return std::unexpected(opened.error());
  if (use == PinUse::kRenameOrDelete && !opened->has_name()) {
    return std::unexpected(OsError::of(ErrorKind::kInvalidArgument));
  }
  // The status the identity is read with also serves the later name checks.
  const auto status = platform::stat_fd(opened->fd.get());
  if (!status) return std::unexpected(status.error());
  auto identity = file_identity(opened->fd.get(), *status);
  if (!identity) return std::unexpected(identity.error());
  PinnedItem pinned;
  static_cast<ItemHandle&>(pinned) = std::move(*opened);
  note_held_inode(pinned, *status);
  pinned.identity = *identity;
  return pinned;
}

}  // namespace

std::expected<PinnedItem, OsError> open_pinned(const std::filesystem::path& path, PinUse use) {
  return pin(open_item(path), use);
}

std::expected<PinnedItem, OsError> open_pinned_at(const UniqueFd& folder, std::string_view leaf,
                                                  PinUse use) {
  return pin(open_item_at(folder, leaf), use);
}

std::expected<UniqueFd, OsError> open_rename_root(const std::filesystem::path& folder) {
  return platform::open_directory_path(folder.string());
}

std::expected<std::string, OsError> final_path(const ItemHandle& item) {
  return platform::fd_final_path(item.fd.get());
}

std::expected<NameState, OsError> unlink_item_name(const ItemHandle& item) {
  const auto state = name_state(item);
  if (!state) return std::unexpected(state.error());
  if (*state != NameState::kSame) return *state;
  const auto before = platform::stat_fd(item.fd.get());
  if (!before) return std::unexpected(before.error());
  const platform::Unlink kind =
      before->is_directory() ? platform::Unlink::kFolder : platform::Unlink::kFile;
  if (auto removed = platform::unlink_at(item.parent_fd.get(), item.leaf, kind); !removed) {
    return std::unexpected(removed.error());
  }
  // The held item lost a link exactly when the name removed was its own; if the name was swapped
  // between the check and the unlink, another item lost its name instead. Some volumes (FUSE ones)
  // forget an item the moment its last name goes, so that it cannot be examined any more: it is
  // gone, and the held item can only be gone when the name removed was its own.
  const auto after = platform::stat_fd(item.fd.get());
  if (!after && after.error().kind() == ErrorKind::kNotFound) return NameState::kSame;
  if (!after) return std::unexpected(after.error());
  return after->links < before->links ? NameState::kSame : NameState::kReplaced;
}

std::expected<void, OsError> mark_handle_for_delete(const ItemHandle& item) {
  const auto result = unlink_item_name(item);
  if (!result) return std::unexpected(result.error());
  switch (*result) {
    case NameState::kSame:
      return {};
    case NameState::kGone:
      return std::unexpected(OsError::of(ErrorKind::kNotFound));
    case NameState::kReplaced:
      break;
  }
  return std::unexpected(OsError::of_kind(platform::ErrorKind::kOther,
                                          "the name no longer refers to the held item"));
}

std::expected<void, OwnedPathOutcome> delete_via_handle(ItemHandle&& item) {
  ItemHandle held = std::move(item);
  auto marked = mark_handle_for_delete(held);
  if (marked) return {};
  OwnedPathOutcome outcome = OwnedPathOutcome::io(std::move(marked.error()));
  if (auto where = final_path(held)) {
    outcome.residual = ResidualPath{std::move(*where), true};
  }
  return std::unexpected(std::move(outcome));
}

FileIdentity close_pinned_handle(PinnedItem&& item) {
  PinnedItem held = std::move(item);
  return held.identity;
}

// --- Reservation files -------------------------------------------------------------------------

ReservationFile& ReservationFile::operator=(ReservationFile&& other) noexcept {
  if (this != &other) {
    release();
    item_ = std::move(other.item_);
    removed_ = other.removed_;
  }
  return *this;
}

ReservationFile::~ReservationFile() { release(); }

void ReservationFile::release() {
  if (!removed_ && item_.fd.valid() && item_.has_name()) (void)unlink_item_name(item_);
  removed_ = true;
}

std::expected<void, OsError> ReservationFile::mark_for_delete() {
  if (removed_) return {};
  auto marked = mark_handle_for_delete(item_);
  if (marked) removed_ = true;
  return marked;
}

std::expected<ReservationFile, OsError> create_reservation_file(
    const std::filesystem::path& path) {
  SplitPath split = split_item_path(path.string());
  if (!split.has_leaf) {
    return std::unexpected(OsError::of(split.whole.empty() ? ErrorKind::kNotFound : ErrorKind::kAlreadyExists));
  }
  auto parent = platform::open_directory_path(split.parent);
  if (!parent) return std::unexpected(parent.error());
  auto created = platform::create_exclusive_at(parent->get(), split.leaf, 0600);
  if (!created) return std::unexpected(created.error());
  const auto made = platform::stat_fd(created->get());
  if (!made) return std::unexpected(made.error());
  // The file is held by an O_PATH descriptor, which opens nothing on the volume: FUSE volumes keep
  // an open file whose name is removed alive under a hidden name of its own, with its link count
  // unchanged, so that removing the name of an open file could not be told from removing another
  // item's. A name taken over between the creation and this look-up is someone else's.
  auto held = platform::open_path_at(parent->get(), split.leaf);
  if (!held) return std::unexpected(held.error());
  const auto named = platform::stat_fd(held->get());
  if (!named) return std::unexpected(named.error());
  if (!named->same_inode(*made)) return std::unexpected(OsError::of(ErrorKind::kAlreadyExists));
  ItemHandle item;
  item.fd = std::move(*held);
  item.parent_fd = std::move(*parent);
  item.leaf = std::move(split.leaf);
  note_held_inode(item, *named);
  return ReservationFile(std::move(item));
}

}  // namespace orvanta
