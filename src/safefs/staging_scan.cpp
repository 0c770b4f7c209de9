#include "safefs/staging_scan.h"

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "core/app_failure.h"
#include "platform/fs.h"
#include "platform/utf8.h"
#include "safefs/entry_names.h"
#include "safefs/folder_walk.h"
#include "safefs/staging_area.h"
#include "safefs/text_units.h"

namespace orvanta {

namespace {

using enum AppErrorCode;
using platform::OsError;
using platform::UniqueFd;

constexpr std::string_view kRootUncheckable = "Orvanta: staging を確認できませんでした";
constexpr std::string_view kRootNotFolder = "Orvanta: staging がフォルダーではありません";
constexpr std::string_view kListingFailed = "Orvanta: staging の内容を確認できませんでした";
constexpr std::string_view kOutOfRange = "Orvanta: staging 内のパスが範囲外を指しています";
constexpr std::string_view kInvalidRelative = "Orvanta: staging 内のパスが不正です";
constexpr std::string_view kUnsafeName = "Orvanta: Windows で安全に確定できないファイル名です";
constexpr std::string_view kHardLink = "Orvanta: staging にハードリンクが含まれています";
constexpr std::string_view kStreamsUnreadable = "Orvanta: 代替データストリームを確認できませんでした";
constexpr std::string_view kStreams = "Orvanta: staging に代替データストリームが含まれています";
constexpr std::string_view kPinFailed = "Orvanta: staging の項目を固定できませんでした";
constexpr std::string_view kCaseDuplicate =
    "Orvanta: 大文字と小文字だけが異なる重複名を確定できません";
constexpr std::string_view kChanged = "Orvanta: staging の項目が検証後に変化しました";
constexpr std::string_view kStagingVolume = "Orvanta: staging の volume を確認できませんでした";
constexpr std::string_view kDestinationVolume = "Orvanta: 解凍先の volume を確認できませんでした";

// The attribute namespace that ordinary users write, and so where marks and other named data live.
constexpr std::string_view kUserAttributePrefix = "user.";

// The failure `text` with `code`, which tags it when it becomes a message.
AppFailure tagged(std::string_view text, AppErrorCode code) {
  return AppFailure{code, std::string(text)};
}
AppFailure from_io(std::string_view text, const OsError& error) {
  return app_failure_from_io(text, error);
}

// A name that can reach a Windows destination unchanged. Linux allows names Windows does not
// (a backslash, "<", a device name, bytes that are not UTF-8, ...): those could not be committed
// under the name the archive gave.
bool is_committable_name(std::string_view name) {
  if (name.empty() || name.back() == ' ' || name.back() == '.') return false;
  if (name.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos) return false;
  return classify_entry_name(name, false) == EntryNameSafety::kPlain;
}

bool is_plain_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// The item checks on an opened item (O_PATH, never a link's target), with the status read.
struct CheckedItem {
  StagedItemInfo info;
  uint32_t permissions = 0;
  platform::FileStatus status;  // as read through the descriptor
};
std::expected<CheckedItem, AppFailure> check_opened_item_status(const UniqueFd& fd) {
  const auto status = platform::stat_fd(fd.get());
  if (!status) return std::unexpected(tagged(kPathUncheckableText, ERR_DEST_UNSAFE));
  if (status->is_symlink()) return std::unexpected(tagged(kReparsePointText, ERR_DEST_UNSAFE));
  if (!status->is_directory() && !status->is_regular()) {
    // FIFOs, sockets and devices: nothing an extraction should leave for the user.
    return std::unexpected(tagged(kPathUncheckableText, ERR_DEST_UNSAFE));
  }
  if (status->is_regular() && status->links >= 2) {
    return std::unexpected(tagged(kHardLink, ERR_DEST_UNSAFE));
  }
  const auto attributes = platform::list_item_xattr_names(fd.get());
  if (!attributes) return std::unexpected(tagged(kStreamsUnreadable, ERR_INTERNAL));
  if (std::ranges::any_of(*attributes, [](const std::string& name) {
        return name.starts_with(kUserAttributePrefix);
      })) {
    return std::unexpected(tagged(kStreams, ERR_DEST_UNSAFE));
  }
  CheckedItem checked;
  // The status above was read through the same descriptor: the identity reuses its device and inode.
  checked.info.identity = file_identity(fd.get(), *status);
  checked.info.is_dir = status->is_directory();
  checked.info.is_file = !checked.info.is_dir;
  checked.permissions = status->permissions();
  checked.status = *status;
  return checked;
}

std::expected<StagedItemInfo, AppFailure> check_opened_item(const UniqueFd& fd) {
  auto checked = check_opened_item_status(fd);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return std::move(checked->info);
}

// The permission bits an item may carry into the user's folder: what the process's umask lets a
// new item have, without setuid, setgid or sticky (an engine restores an archive's modes as they
// are). A umask that cannot be read keeps items private.
constexpr uint32_t kPrivateUmask = 077;
uint32_t carried_permissions_mask() {
  const auto mask = platform::process_umask();
  return 0777 & ~(mask ? *mask : kPrivateUmask);
}

// A folder of the scan, as the folder walk sees it (node 0 is the folder the scan starts in).
struct ScannedFolder {
  size_t parent = 0;
  size_t depth = 0;
  std::string name;
  FileIdentity identity;
  size_t units = 0;  // UTF-16 units of its path relative to the staging root
  size_t item = kStart;  // its plan item

  static constexpr size_t kStart = static_cast<size_t>(-1);  // the folder the scan starts in
};

// A folder being listed: its node and the names still to look at.
struct ScanFrame {
  size_t folder = 0;
  std::vector<std::string> names;
  size_t next = 0;
};

// Whether two of the names of one folder differ only in case. Two items' paths differ only in case
// exactly when, where they first differ, two names of one folder do; so the paths need not be
// folded whole. Case is folded both ways the program meets it: full lower-casing, and the ordinal
// upper-casing by which the destination compares names.
bool has_case_duplicates(const std::vector<std::string>& names) {
  if (names.size() < 2) return false;
  std::unordered_set<std::string> lower_keys;
  std::unordered_set<std::u16string> ordinal_keys;
  for (const std::string& name : names) {
    const bool new_lower = lower_keys.insert(text_units::full_lower(name)).second;
    const bool new_ordinal = ordinal_keys.insert(ordinal_case_key(name)).second;
    if (!new_lower || !new_ordinal) return true;
  }
  return false;
}

// Scans the open folder `folder` (identity `identity`), whose path relative to the staging root is
// `prefix` (empty for the root), depth first. No recursion and one descriptor besides the item
// looked at: the scan goes down into the folder just checked and back up through "..", which
// must lead to the folder it left. `case_duplicate`, when given, learns whether two names of one
// folder differ only in case.
std::expected<void, AppFailure> scan_folder(UniqueFd folder, const FileIdentity& identity,
                                            const std::filesystem::path& prefix, CommitPlan& plan,
                                            bool* case_duplicate = nullptr) {
  const uint32_t allowed = carried_permissions_mask();
  std::vector<ScannedFolder> folders;
  folders.push_back(ScannedFolder{0, 0, {}, identity, platform::utf16_length(prefix.native())});
  const std::string& start = prefix.native();
  const auto relative_of = [&](size_t folder) -> const std::string& {
    const size_t item = folders[folder].item;
    return item == ScannedFolder::kStart ? start : plan.items[item].relative_path;
  };
  FolderWalk walk([&folders](size_t node) {
    const ScannedFolder& f = folders[node];
    return WalkNode{f.parent, f.depth, f.name, f.identity};
  });
  walk.stand_in(0, std::move(folder));

  std::vector<ScanFrame> frames;
  const auto list = [&](size_t node) -> std::expected<void, AppFailure> {
    auto names = platform::list_directory_at(walk.folder().get());
    if (!names) return std::unexpected(from_io(kListingFailed, names.error()));
    if (case_duplicate != nullptr && !*case_duplicate) *case_duplicate = has_case_duplicates(*names);
    frames.push_back(ScanFrame{node, std::move(*names), 0});
    return {};
  };
  if (auto listed = list(0); !listed) return listed;

  while (!frames.empty()) {
    ScanFrame& frame = frames.back();
    if (frame.next == frame.names.size()) {
      frames.pop_back();
      if (frames.empty()) break;
      // Back up into the folder being listed one level above.
      if (auto back = walk.go_to(frames.back().folder); !back) {
        return std::unexpected(tagged(kListingFailed, ERR_DEST_UNSAFE));
      }
      continue;
    }
    const std::string name = std::move(frame.names[frame.next++]);
    const size_t parent = frame.folder;
    if (!is_plain_component(name)) return std::unexpected(tagged(kOutOfRange, ERR_DEST_UNSAFE));
    if (!is_committable_name(name)) return std::unexpected(tagged(kUnsafeName, ERR_DEST_UNSAFE));
    // The joined path must be one an entry could have had, as each of its names.
    const std::string& above = relative_of(parent);
    const size_t units = folders[parent].units + (above.empty() ? 0 : 1) + platform::utf16_length(name);
    if (units > kMaxEntryPathUtf16) return std::unexpected(tagged(kUnsafeName, ERR_DEST_UNSAFE));

    auto opened = platform::open_path_at(walk.folder().get(), name);
    if (!opened) return std::unexpected(tagged(kPathUncheckableText, ERR_DEST_UNSAFE));
    auto checked = check_opened_item_status(*opened);
    if (!checked) return std::unexpected(std::move(checked.error()));
    const StagedItemInfo& info = checked->info;
    if (!info.identity) return std::unexpected(from_io(kPinFailed, info.identity.error()));
    // Modes go into the user's folder as a new item's would, through the descriptor just checked.
    if (const uint32_t carried = checked->permissions & allowed; carried != checked->permissions) {
      if (!platform::set_permissions(opened->get(), carried)) {
        return std::unexpected(tagged(kPathUncheckableText, ERR_DEST_UNSAFE));
      }
    }
    std::string relative;
    relative.reserve(above.size() + 1 + name.size());
    if (!above.empty()) relative.append(above).push_back('/');
    relative.append(name);
    plan.items.push_back(CommitPlanItem{std::move(relative), *info.identity, info.is_dir});
    if (!info.is_dir) continue;
    // The folder entered is the one just checked: its descriptor, not its name again.
    folders.push_back(ScannedFolder{parent, folders[parent].depth + 1, name, *info.identity, units,
                                    plan.items.size() - 1});
    walk.stand_in(folders.size() - 1, std::move(*opened));
    if (auto listed = list(folders.size() - 1); !listed) return listed;
  }
  return {};
}

// Non-empty components of a path ("/" counts as one).
std::vector<std::string> components_of(const std::filesystem::path& path) {
  std::vector<std::string> parts;
  for (const std::filesystem::path& piece : path) {
    std::string text = piece.string();
    if (!text.empty()) parts.push_back(std::move(text));
  }
  return parts;
}

size_t component_count(std::string_view text) {
  size_t count = 0;
  for (size_t pos = 0; !next_relative_name(text, pos).empty();) ++count;
  return count;
}

// path_depth_order with the depths counted already.
bool depth_order(const CommitPlanItem& a, size_t left_depth, const CommitPlanItem& b,
                 size_t right_depth) {
  if (left_depth != right_depth) return left_depth < right_depth;
  if (a.is_dir != b.is_dir) return a.is_dir;
  const std::string_view left = a.relative_path;
  const std::string_view right = b.relative_path;
  size_t i = 0;
  size_t j = 0;
  for (size_t n = 0; n < left_depth; ++n) {
    // string_view compares as unsigned char.
    const int order = next_relative_name(left, i).compare(next_relative_name(right, j));
    if (order != 0) return order < 0;
  }
  return false;
}

// Sorts the plan stably by path_depth_order, counting each item's depth once.
void sort_plan(CommitPlan& plan) {
  const size_t n = plan.items.size();
  std::vector<size_t> depth(n);
  for (size_t i = 0; i < n; ++i) depth[i] = component_count(plan.items[i].relative_path);
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return depth_order(plan.items[a], depth[a], plan.items[b], depth[b]);
  });
  std::vector<CommitPlanItem> sorted;
  sorted.reserve(n);
  for (size_t i : order) sorted.push_back(std::move(plan.items[i]));
  plan.items = std::move(sorted);
}

}  // namespace

std::string_view next_relative_name(std::string_view text, size_t& pos) {
  while (pos < text.size() && text[pos] == '/') ++pos;
  const size_t end = std::min(text.find('/', pos), text.size());
  const std::string_view name = text.substr(pos, end - pos);
  pos = end;
  return name;
}

bool path_depth_order(const CommitPlanItem& a, const CommitPlanItem& b) {
  return depth_order(a, component_count(a.relative_path), b, component_count(b.relative_path));
}

std::expected<StagedItemInfo, AppFailure> check_item_safety(const std::filesystem::path& path) {
  const auto item = open_item(path);
  if (!item) return std::unexpected(tagged(kPathUncheckableText, ERR_DEST_UNSAFE));
  return check_opened_item(item->fd);
}

std::expected<void, AppFailure> scan_staging_tree(const std::filesystem::path& root,
                                                  const std::filesystem::path& folder,
                                                  CommitPlan& plan) {
  const std::vector<std::string> root_parts = components_of(root);
  const std::vector<std::string> folder_parts = components_of(folder);
  if (folder_parts.size() < root_parts.size() ||
      !std::equal(root_parts.begin(), root_parts.end(), folder_parts.begin())) {
    return std::unexpected(tagged(kOutOfRange, ERR_DEST_UNSAFE));
  }
  auto opened_root = open_item(root);
  if (!opened_root) return std::unexpected(from_io(kListingFailed, opened_root.error()));
  UniqueFd current = std::move(opened_root->fd);
  std::filesystem::path prefix;
  for (size_t k = root_parts.size(); k < folder_parts.size(); ++k) {
    const std::string& name = folder_parts[k];
    if (!is_plain_component(name)) return std::unexpected(tagged(kOutOfRange, ERR_DEST_UNSAFE));
    auto next = platform::open_path_at(current.get(), name);
    if (!next) return std::unexpected(from_io(kListingFailed, next.error()));
    const auto status = platform::stat_fd(next->get());
    if (!status) return std::unexpected(from_io(kListingFailed, status.error()));
    if (status->is_symlink()) return std::unexpected(tagged(kReparsePointText, ERR_DEST_UNSAFE));
    current = std::move(*next);
    prefix /= name;
  }
  const auto identity = file_identity(current.get());
  if (!identity) return std::unexpected(from_io(kListingFailed, identity.error()));
  return scan_folder(std::move(current), *identity, prefix, plan);
}

std::expected<CommitPlan, AppFailure> build_commit_plan(const std::filesystem::path& root) {
  const auto status = platform::stat_path(root.string(), false);
  if (!status) return std::unexpected(from_io(kRootUncheckable, status.error()));
  if (!status->is_directory()) return std::unexpected(tagged(kRootNotFolder, ERR_INTERNAL));
  if (auto usable = open_no_reparse(root); !usable) return std::unexpected(std::move(usable.error()));

  // The scan starts from the root opened once, and must find there the folder just examined.
  auto opened = open_item(root);
  if (!opened) return std::unexpected(from_io(kRootUncheckable, opened.error()));
  const auto held = platform::stat_fd(opened->fd.get());
  if (!held) return std::unexpected(from_io(kRootUncheckable, held.error()));
  if (!held->is_directory()) return std::unexpected(tagged(kRootNotFolder, ERR_INTERNAL));
  const auto identity = file_identity(opened->fd.get(), *held);
  if (!identity) return std::unexpected(from_io(kRootUncheckable, identity.error()));

  CommitPlan plan;
  bool case_duplicate = false;
  if (auto scanned = scan_folder(std::move(opened->fd), *identity, {}, plan, &case_duplicate);
      !scanned) {
    return std::unexpected(std::move(scanned.error()));
  }
  // Two items that differ only in case would meet at one name in the destination.
  if (case_duplicate) return std::unexpected(tagged(kCaseDuplicate, ERR_DEST_EXISTS));

  sort_plan(plan);
  return plan;
}

namespace {

// The item checks on the name `leaf` in `folder`, and the recorded identity.
std::expected<PinnedItem, AppFailure> revalidate_in_folder(UniqueFd folder, const std::string& leaf,
                                                           const CommitPlanItem& item) {
  auto opened = platform::open_path_at(folder.get(), leaf);
  if (!opened) return std::unexpected(tagged(kPathUncheckableText, ERR_DEST_UNSAFE));
  auto checked = check_opened_item_status(*opened);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const StagedItemInfo& info = checked->info;
  if (!info.identity || *info.identity != item.identity) {
    return std::unexpected(tagged(kChanged, ERR_DEST_UNSAFE));
  }
  PinnedItem pinned;
  pinned.fd = std::move(*opened);
  pinned.parent_fd = std::move(folder);
  pinned.leaf = leaf;
  // The status the checks read spares the move's name checks a look at the descriptor.
  note_held_inode(pinned, checked->status);
  pinned.identity = *info.identity;
  return pinned;
}

}  // namespace

std::expected<PinnedItem, AppFailure> revalidate_staged_item(const std::filesystem::path& root,
                                                             const CommitPlanItem& item) {
  std::vector<std::string> parts;
  for (size_t pos = 0;;) {
    const std::string_view part = next_relative_name(item.relative_path, pos);
    if (part.empty()) break;
    parts.emplace_back(part);
  }
  if (parts.empty() || item.relative_path.starts_with('/')) {
    return std::unexpected(tagged(kInvalidRelative, ERR_DEST_UNSAFE));
  }
  if (!std::ranges::all_of(parts, [](const std::string& p) { return is_plain_component(p); })) {
    return std::unexpected(tagged(kOutOfRange, ERR_DEST_UNSAFE));
  }
  const AppFailure uncheckable = tagged(kPathUncheckableText, ERR_DEST_UNSAFE);
  auto opened_root = open_item(root);
  if (!opened_root) return std::unexpected(uncheckable);
  UniqueFd folder = std::move(opened_root->fd);
  for (size_t k = 0; k + 1 < parts.size(); ++k) {
    auto next = platform::open_path_at(folder.get(), parts[k]);
    if (!next) return std::unexpected(uncheckable);
    const auto status = platform::stat_fd(next->get());
    if (!status) return std::unexpected(uncheckable);
    if (status->is_symlink()) return std::unexpected(tagged(kReparsePointText, ERR_DEST_UNSAFE));
    if (!status->is_directory()) return std::unexpected(uncheckable);
    folder = std::move(*next);
  }
  return revalidate_in_folder(std::move(folder), parts.back(), item);
}

std::expected<PinnedItem, AppFailure> revalidate_staged_item_in(UniqueFd folder,
                                                                const CommitPlanItem& item) {
  // Only the last name is needed: no parse of the whole path, however deep the item lies.
  const std::string_view text = item.relative_path;
  const size_t end = text.find_last_not_of('/');
  if (end == std::string_view::npos || text.starts_with('/')) {
    return std::unexpected(tagged(kInvalidRelative, ERR_DEST_UNSAFE));
  }
  const size_t slash = text.rfind('/', end);
  const std::string leaf(text.substr(slash == std::string_view::npos ? 0 : slash + 1,
                                     end + 1 - (slash == std::string_view::npos ? 0 : slash + 1)));
  if (!is_plain_component(leaf)) return std::unexpected(tagged(kOutOfRange, ERR_DEST_UNSAFE));
  return revalidate_in_folder(std::move(folder), leaf, item);
}

std::expected<bool, AppFailure> same_volume(const std::filesystem::path& staging,
                                            const std::filesystem::path& second) {
  const auto staged = path_identity(staging);
  if (!staged) return std::unexpected(from_io(kStagingVolume, staged.error()));
  const auto other = path_identity(second);
  if (!other) return std::unexpected(tagged(kDestinationVolume, ERR_DEST_UNSAFE));
  return staged->volume_serial == other->volume_serial && staged->mechanism == other->mechanism;
}

}  // namespace orvanta
