#include "safefs/target_ancestors.h"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/fs.h"
#include "platform/unique_fd.h"
#include "safefs/commit_apply_support.h"
#include "safefs/file_primitives.h"
#include "safefs/staging_area.h"

namespace orvanta {

namespace {

namespace fs = std::filesystem;
using enum AppErrorCode;
using commit_apply::join_path;
using commit_apply::kLongestWholePath;
using commit_apply::coded_failure;
using platform::OsError;
using platform::Symlinks;
using platform::UniqueFd;

constexpr std::string_view kDestinationUncheckable = "Orvanta: 解凍先を確認できませんでした";
constexpr std::string_view kDestinationNotFolder = "Orvanta: 解凍先がフォルダーではありません";

// The examination of the prefixes of a plan's target paths below the destination `top`.
class AncestorCheck {
 public:
  AncestorCheck(FolderListingCache& names, std::string top)
      : names_(names), top_(std::move(top)) {}

  std::expected<void, AppFailure> check(const CommitPlanItem& item);

 private:
  // Where a prefix is: a path, or nothing when it does not exist.
  using Found = std::optional<std::string>;

  // An item whose folder was examined already (or which lies at the top): its own name only.
  std::expected<void, AppFailure> examine_in_folder(const CommitPlanItem& item,
                                                    const Found* folder);
  // An item whose folder is not in the plan: its prefixes one by one.
  std::expected<void, AppFailure> examine_prefixes(const CommitPlanItem& item);
  // Examines `leaf` in the existing folder `at`: where it is, nothing when it does not exist.
  std::expected<Found, AppFailure> examine(const std::string& at, const std::string& leaf);
  // The item's own attributes: a link is examined as the link, which it must not be. A folder
  // that cannot be opened answers for its names as a look-up through it would; a path too long
  // for the system to take whole is still asked whole, and fails as it always did.
  std::expected<platform::FileStatus, OsError> own_status(const std::string& at,
                                                          const std::string& name);
  std::expected<int, OsError> folder_at(const std::string& at);

  FolderListingCache& names_;
  const std::string top_;
  // Every prefix examined, by its relative path: where it is (its own name may differ in case),
  // or nothing when it does not exist.
  std::unordered_map<RelativePath, Found, RelativePathHash> examined_;
  // The folder whose names are being examined, opened once for all of them: the plan lists the
  // items of one folder together. Its path is resolved as a full path to a name in it would be.
  std::string open_folder_path_;
  UniqueFd open_folder_;
};

std::expected<void, AppFailure> AncestorCheck::check(const CommitPlanItem& item) {
  // The plan lists folders before their contents, so an item's folder was examined already and
  // only its own name is left: no walk along the whole path per item.
  const RelativePath relative_parent = item.relative_path.parent();
  const Found* folder = nullptr;
  if (!relative_parent.empty()) {
    const auto it = examined_.find(relative_parent);
    if (it != examined_.end()) folder = &it->second;
  }
  if (relative_parent.empty() || folder != nullptr) return examine_in_folder(item, folder);
  return examine_prefixes(item);
}

std::expected<void, AppFailure> AncestorCheck::examine_in_folder(const CommitPlanItem& item,
                                                                 const Found* folder) {
  if (folder != nullptr && !folder->has_value()) {
    // Nothing exists below a missing folder: a folder in it is noted as missing as well, so
    // that its own items are settled by one look-up too.
    if (item.is_dir) examined_.try_emplace(item.relative_path, std::nullopt);
    return {};
  }
  auto [entry, fresh] = examined_.try_emplace(item.relative_path);
  if (!fresh) return {};
  auto found = examine(folder != nullptr ? **folder : top_, std::string(item.relative_path.name()));
  if (!found) return std::unexpected(std::move(found.error()));
  entry->second = std::move(*found);
  return {};
}

std::expected<void, AppFailure> AncestorCheck::examine_prefixes(const CommitPlanItem& item) {
  std::string at = top_;
  RelativePath prefix;
  for (const std::string_view name : item.relative_path.names()) {
    const std::string leaf(name);
    prefix = prefix.child(leaf);
    auto [entry, fresh] = examined_.try_emplace(prefix);
    if (fresh) {
      auto found = examine(at, leaf);
      if (!found) return std::unexpected(std::move(found.error()));
      entry->second = std::move(*found);
    }
    if (!entry->second) break;
    at = *entry->second;
  }
  return {};
}

std::expected<AncestorCheck::Found, AppFailure> AncestorCheck::examine(const std::string& at,
                                                                       const std::string& leaf) {
  // A folder whose names cannot be read hides whether a name is taken: the commit stops here,
  // before anything is placed, rather than take every name in it for a collision.
  auto found = names_.find_ignoring_case(at, leaf);
  if (!found) return std::unexpected(app_failure_from_io(kDestinationUncheckable, found.error()));
  if (!found->has_value()) return std::nullopt;  // nothing further down exists
  std::string name = std::move(**found);
  const auto own = own_status(at, name);
  if (!own) {
    if (is_missing_item_error(own.error())) return std::nullopt;
    return std::unexpected(app_failure_from_io(kDestinationUncheckable, own.error()));
  }
  if (own->is_symlink()) return std::unexpected(coded_failure(kReparsePointText, ERR_DEST_UNSAFE));
  return join_path(at, name);
}

std::expected<platform::FileStatus, OsError> AncestorCheck::own_status(const std::string& at,
                                                                       const std::string& name) {
  if (at.size() + 1 + name.size() > kLongestWholePath) {
    return platform::stat_path(join_path(at, name), Symlinks::kNoFollow);
  }
  const auto folder = folder_at(at);
  if (!folder) return std::unexpected(folder.error());
  return platform::stat_at(*folder, name, Symlinks::kNoFollow);
}

std::expected<int, OsError> AncestorCheck::folder_at(const std::string& at) {
  if (!open_folder_.valid() || open_folder_path_ != at) {
    open_folder_.reset();
    auto opened = platform::open_directory_path(at);
    if (!opened) return std::unexpected(opened.error());
    open_folder_ = std::move(*opened);
    open_folder_path_ = at;
  }
  return open_folder_.get();
}

}  // namespace

std::expected<void, AppFailure> check_target_ancestors(const fs::path& destination,
                                                       const CommitPlan& plan,
                                                       FolderListingCache* listings) {
  FolderListingCache own_listings;
  FolderListingCache& names = listings != nullptr ? *listings : own_listings;

  if (auto checked = check_ancestors_no_reparse(destination); !checked) return checked;
  const auto status = platform::stat_path(destination.string(), Symlinks::kNoFollow);
  if (!status) return std::unexpected(coded_failure(kDestinationUncheckable, ERR_DEST_UNSAFE));
  if (!status->is_directory()) return std::unexpected(coded_failure(kDestinationNotFolder, ERR_DEST_UNSAFE));

  AncestorCheck check(names, destination.native());
  for (const CommitPlanItem& item : plan.items) {
    if (auto checked = check.check(item); !checked) return checked;
  }
  return {};
}

}  // namespace orvanta
