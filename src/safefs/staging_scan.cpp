#include "safefs/staging_scan.h"

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "core/app_error.h"
#include "platform/fs.h"
#include "safefs/entry_names.h"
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

std::string tagged(std::string_view text, AppErrorCode code) { return message_with_error_tag(text, code); }
std::string from_io(std::string_view text, const OsError& error) {
  return message_with_error_tag(text, app_error_code_from_io(error));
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

// The item checks on an opened item (O_PATH, never a link's target).
std::expected<StagedItemInfo, std::string> check_opened_item(const UniqueFd& fd) {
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
  StagedItemInfo info;
  // The status above was read through the same descriptor: the identity reuses its device and inode.
  info.identity = file_identity(fd.get(), *status);
  info.is_dir = status->is_directory();
  info.is_file = !info.is_dir;
  return info;
}

// Scans the open folder `folder`, whose path relative to the staging root is `prefix` (empty for
// the root), depth first.
std::expected<void, std::string> scan_folder(const UniqueFd& folder,
                                             const std::filesystem::path& prefix,
                                             CommitPlan& plan) {
  const auto names = platform::list_directory_at(folder.get());
  if (!names) return std::unexpected(from_io(kListingFailed, names.error()));
  for (const std::string& name : *names) {
    if (!is_plain_component(name)) return std::unexpected(tagged(kOutOfRange, ERR_DEST_UNSAFE));
    if (!is_committable_name(name)) return std::unexpected(tagged(kUnsafeName, ERR_DEST_UNSAFE));
    std::filesystem::path relative = prefix.empty() ? std::filesystem::path(name) : prefix / name;
    const auto opened = platform::open_path_at(folder.get(), name);
    if (!opened) return std::unexpected(tagged(kPathUncheckableText, ERR_DEST_UNSAFE));
    auto info = check_opened_item(*opened);
    if (!info) return std::unexpected(std::move(info.error()));
    if (!info->identity) return std::unexpected(from_io(kPinFailed, info->identity.error()));
    plan.items.push_back(CommitPlanItem{std::move(relative), *info->identity, info->is_dir});
    if (info->is_dir) {
      // The folder entered is the one just checked: its descriptor, not its name again.
      const std::filesystem::path below = plan.items.back().relative_path;
      if (auto scanned = scan_folder(*opened, below, plan); !scanned) return scanned;
    }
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

// The next non-empty '/'-separated component of `text` at or after `pos`; `pos` moves past it.
std::string_view next_component(std::string_view text, size_t& pos) {
  while (pos < text.size() && text[pos] == '/') ++pos;
  const size_t end = std::min(text.find('/', pos), text.size());
  const std::string_view component = text.substr(pos, end - pos);
  pos = end;
  return component;
}

size_t component_count(std::string_view text) {
  size_t count = 0;
  for (size_t pos = 0; !next_component(text, pos).empty();) ++count;
  return count;
}

}  // namespace

bool path_depth_order(const CommitPlanItem& a, const CommitPlanItem& b) {
  const std::string_view left = a.relative_path.native();
  const std::string_view right = b.relative_path.native();
  const size_t left_depth = component_count(left);
  const size_t right_depth = component_count(right);
  if (left_depth != right_depth) return left_depth < right_depth;
  if (a.is_dir != b.is_dir) return a.is_dir;
  size_t i = 0;
  size_t j = 0;
  for (size_t n = 0; n < left_depth; ++n) {
    // string_view compares as unsigned char.
    const int order = next_component(left, i).compare(next_component(right, j));
    if (order != 0) return order < 0;
  }
  return false;
}

std::expected<StagedItemInfo, std::string> check_item_safety(const std::filesystem::path& path) {
  const auto item = open_item(path);
  if (!item) return std::unexpected(tagged(kPathUncheckableText, ERR_DEST_UNSAFE));
  return check_opened_item(item->fd);
}

std::expected<void, std::string> scan_staging_tree(const std::filesystem::path& root,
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
  return scan_folder(current, prefix, plan);
}

std::expected<CommitPlan, std::string> build_commit_plan(const std::filesystem::path& root) {
  const auto status = platform::stat_path(root.string(), false);
  if (!status) return std::unexpected(from_io(kRootUncheckable, status.error()));
  if (!status->is_directory()) return std::unexpected(tagged(kRootNotFolder, ERR_INTERNAL));
  if (auto usable = open_no_reparse(root); !usable) return std::unexpected(std::move(usable.error()));

  // The scan starts from the root opened once, and must find there the folder just examined.
  const auto opened = open_item(root);
  if (!opened) return std::unexpected(from_io(kRootUncheckable, opened.error()));
  const auto held = platform::stat_fd(opened->fd.get());
  if (!held) return std::unexpected(from_io(kRootUncheckable, held.error()));
  if (!held->is_directory()) return std::unexpected(tagged(kRootNotFolder, ERR_INTERNAL));

  CommitPlan plan;
  if (auto scanned = scan_folder(opened->fd, {}, plan); !scanned) {
    return std::unexpected(std::move(scanned.error()));
  }

  // Two items that differ only in case would meet at one name in the destination. Case is folded
  // both ways the program meets it: full lower-casing, and the ordinal upper-casing by which the
  // destination compares names.
  std::unordered_set<std::string> lower_keys;
  std::unordered_set<std::u16string> ordinal_keys;
  for (const CommitPlanItem& item : plan.items) {
    const std::string text = separators_to_backslash(item.relative_path.native());
    const bool new_lower = lower_keys.insert(text_units::full_lower(text)).second;
    const bool new_ordinal = ordinal_keys.insert(ordinal_case_key(text)).second;
    if (!new_lower || !new_ordinal) return std::unexpected(tagged(kCaseDuplicate, ERR_DEST_EXISTS));
  }

  std::stable_sort(plan.items.begin(), plan.items.end(), path_depth_order);
  return plan;
}

namespace {

// The item checks on the name `leaf` in `folder`, and the recorded identity.
std::expected<PinnedItem, std::string> revalidate_in_folder(UniqueFd folder, const std::string& leaf,
                                                            const CommitPlanItem& item) {
  auto opened = platform::open_path_at(folder.get(), leaf);
  if (!opened) return std::unexpected(tagged(kPathUncheckableText, ERR_DEST_UNSAFE));
  auto info = check_opened_item(*opened);
  if (!info) return std::unexpected(std::move(info.error()));
  if (!info->identity || *info->identity != item.identity) {
    return std::unexpected(tagged(kChanged, ERR_DEST_UNSAFE));
  }
  PinnedItem pinned;
  pinned.fd = std::move(*opened);
  pinned.parent_fd = std::move(folder);
  pinned.leaf = leaf;
  pinned.identity = *info->identity;
  return pinned;
}

}  // namespace

std::expected<PinnedItem, std::string> revalidate_staged_item(const std::filesystem::path& root,
                                                              const CommitPlanItem& item) {
  const std::vector<std::string> parts = components_of(item.relative_path);
  if (parts.empty() || item.relative_path.is_absolute()) {
    return std::unexpected(tagged(kInvalidRelative, ERR_DEST_UNSAFE));
  }
  if (!std::ranges::all_of(parts, [](const std::string& p) { return is_plain_component(p); })) {
    return std::unexpected(tagged(kOutOfRange, ERR_DEST_UNSAFE));
  }
  const std::string uncheckable = tagged(kPathUncheckableText, ERR_DEST_UNSAFE);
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

std::expected<PinnedItem, std::string> revalidate_staged_item_in(UniqueFd folder,
                                                                 const CommitPlanItem& item) {
  const std::vector<std::string> parts = components_of(item.relative_path);
  if (parts.empty() || item.relative_path.is_absolute()) {
    return std::unexpected(tagged(kInvalidRelative, ERR_DEST_UNSAFE));
  }
  if (!is_plain_component(parts.back())) return std::unexpected(tagged(kOutOfRange, ERR_DEST_UNSAFE));
  return revalidate_in_folder(std::move(folder), parts.back(), item);
}

std::expected<bool, std::string> same_volume(const std::filesystem::path& staging,
                                             const std::filesystem::path& second) {
  const auto staged = path_identity(staging);
  if (!staged) return std::unexpected(from_io(kStagingVolume, staged.error()));
  const auto other = path_identity(second);
  if (!other) return std::unexpected(tagged(kDestinationVolume, ERR_DEST_UNSAFE));
  return staged->volume_serial == other->volume_serial && staged->mechanism == other->mechanism;
}

}  // namespace orvanta
