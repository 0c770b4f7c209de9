#include "codecs/source_guard.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "codecs/native_messages.h"
#include "core/app_error.h"
#include "observe/execution_stack.h"
#include "platform/fs.h"
#include "platform/path_state.h"
#include "safefs/file_identity.h"
#include "safefs/name_alias.h"
#include "safefs/staging_scan.h"

namespace orvanta {

namespace {

AppFailure guard_failure() {
  return {AppErrorCode::ERR_DEST_UNSAFE, "Orvanta: 解凍による元の圧縮ファイルの置き換えを防止しました"};
}
auto refuse() { return fail(guard_failure()); }
auto cancelled() { return fail(native_cancelled()); }

// The item `leaf` of `folder` as the commit would find it: the name itself, else a name equal to
// it ignoring case. Nothing when the folder holds no such item.
std::expected<std::optional<std::filesystem::path>, platform::OsError> find_in(FolderListingCache& listings,
                                                                               const std::filesystem::path& folder,
                                                                               const std::string& leaf) {
  auto found = listings.find_ignoring_case(folder, leaf);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<std::filesystem::path>{};
  return std::optional<std::filesystem::path>(folder / **found);
}

// Staged folders of the user's that the guard opened to their owner to look inside: an archive's
// folder that its owner may not list or enter (0100, 0600), which an engine gives its own modes
// once it has filled it. Each gets them back when the guard is done, the deepest first, as the
// scan of the commit must find them.
class OpenedFolders {
 public:
  OpenedFolders() = default;
  OpenedFolders(const OpenedFolders&) = delete;
  OpenedFolders& operator=(const OpenedFolders&) = delete;
  ~OpenedFolders() {
    for (auto folder = opened_.rbegin(); folder != opened_.rend(); ++folder) {
      if (auto fd = platform::open_path(folder->first.string())) {
        (void)platform::set_permissions(fd->get(), folder->second);
      }
    }
  }

  // Lets the owner list and enter the folder at `path` where its modes keep the owner out.
  void open(const std::filesystem::path& path) {
    auto fd = platform::open_path(path.string());
    if (!fd) return;
    const auto status = platform::stat_fd(fd->get());
    if (!status || !status->is_directory() || status->uid != platform::effective_user_id()) return;
    const uint32_t mode = status->permissions();
    if ((mode & kOwnerReadSearch) == kOwnerReadSearch) return;
    if (platform::set_permissions(fd->get(), mode | kOwnerReadSearch)) opened_.emplace_back(path, mode);
  }

 private:
  std::vector<std::pair<std::filesystem::path, uint32_t>> opened_;
};

struct Pending {
  std::filesystem::path staged;                       // relative to staging
  std::optional<std::filesystem::path> destination;  // the matching destination folder, when it exists
};

// Where the archive lies below the destination: the identities of the folders between them
// (the archive's own folder first) and the archive's path from the destination down.
struct ArchivePlace {
  std::vector<FileIdentity> ancestors;
  std::vector<std::string> relative;
};

// Walks up from the archive until the destination or the top of the volume; nothing when the
// destination does not hold the archive.
std::expected<std::optional<ArchivePlace>, AppFailure> archive_place_below(
    const std::filesystem::path& canonical, const FileIdentity& dest_identity,
    const CancellationFlag& flag) {
  ArchivePlace place{{}, {canonical.filename().string()}};
  std::filesystem::path folder = canonical.parent_path();
  while (!folder.empty()) {
    if (flag.is_cancelled()) return cancelled();
    auto identity = root_directory_identity(folder);
    if (!identity) return refuse();
    if (*identity == dest_identity) return place;
    place.ancestors.push_back(*identity);
    if (folder == folder.root_path() || folder.filename().empty()) break;  // the top was passed
    place.relative.insert(place.relative.begin(), folder.filename().string());
    folder = folder.parent_path();
  }
  return std::optional<ArchivePlace>{};
}

// Whether a staged item lies at the archive's own relative path, found as the commit would find
// it.
std::expected<bool, AppFailure> staging_holds(FolderListingCache& listings, OpenedFolders& opened,
                                              const std::filesystem::path& staging,
                                              const std::vector<std::string>& relative) {
  std::filesystem::path staged_at = staging;
  for (const std::string& part : relative) {
    opened.open(staged_at);
    auto found = find_in(listings, staged_at, part);
    if (!found) return refuse();
    if (!*found) return false;
    staged_at = **found;
  }
  return true;
}

}  // namespace

AppFailure source_replacement_error(const platform::OsError&) { return guard_failure(); }

std::expected<void, AppFailure> run_source_guard(const std::filesystem::path& archive,
                                                 const std::filesystem::path& destination,
                                                 const std::filesystem::path& staging,
                                                 const CancellationFlag& flag, uint64_t max_visited) {
  observe::ExecutionGuard validation = observe::enter_execution(observe::ExecutionPurpose::kValidation);
  observe::record_stage(observe::Stage::kValidationStarted);
  std::expected<void, AppFailure> guarded =
      guard_source_archive_replacement(archive, destination, staging, flag, max_visited);
  if (flag.is_cancelled()) guarded = cancelled();
  if (guarded) observe::record_stage(observe::Stage::kValidationDone);
  observe::exit_execution(std::move(validation));
  return guarded;
}

bool commit_may_replace_source(ExtractionConflictPolicy policy, bool destination_existed) {
  return destination_existed && policy == ExtractionConflictPolicy::kOverwrite;
}

std::expected<void, AppFailure> guard_source_archive_replacement(const std::filesystem::path& archive,
                                                                 const std::filesystem::path& destination,
                                                                 const std::filesystem::path& staging,
                                                                 const CancellationFlag& flag, uint64_t max_visited) {
  if (flag.is_cancelled()) return cancelled();
  auto canonical_text = platform::resolve_final_path(archive.string());
  if (!canonical_text) return refuse();
  const std::filesystem::path canonical(*canonical_text);
  auto dest_identity = root_directory_identity(destination);
  if (!dest_identity) return refuse();
  if (canonical.filename().empty()) return refuse();

  auto place = archive_place_below(canonical, *dest_identity, flag);
  if (!place) return std::unexpected(std::move(place.error()));
  if (!*place) return {};
  const std::vector<FileIdentity>& ancestors = (*place)->ancestors;

  FolderListingCache listings;
  OpenedFolders opened;
  auto staged = staging_holds(listings, opened, staging, (*place)->relative);
  if (!staged) return std::unexpected(std::move(staged.error()));
  if (*staged) return refuse();

  auto archive_identity = path_identity(canonical);
  if (!archive_identity) return refuse();

  uint64_t visited = 0;
  std::vector<Pending> stack{{std::filesystem::path(), destination}};
  while (!stack.empty()) {
    const Pending current = std::move(stack.back());
    stack.pop_back();
    if (flag.is_cancelled()) return cancelled();
    const std::filesystem::path staged_folder = current.staged.empty() ? staging : staging / current.staged;
    opened.open(staged_folder);
    auto names = platform::list_directory(staged_folder.string());
    if (!names) return refuse();
    std::ranges::sort(*names);
    for (const std::string& name : *names) {
      if (flag.is_cancelled()) return cancelled();
      if (++visited > max_visited) {
        return fail(request_limit_exceeded());
      }
      auto status =
          platform::stat_path((staged_folder / name).string(), platform::Symlinks::kNoFollow);
      if (!status) return refuse();
      if (status->is_symlink()) return refuse();
      const bool is_folder = status->is_directory();
      std::optional<std::filesystem::path> target;
      if (current.destination) {
        auto found = find_in(listings, *current.destination, name);
        if (!found) return refuse();
        target = *found;
      }
      if (target) {
        auto identity = path_identity(*target);
        if (!identity) {
          if (identity.error().kind() != platform::ErrorKind::kNotFound) return refuse();
          target.reset();
        } else {
          if (*identity == *archive_identity) return refuse();
          if (!is_folder && std::ranges::find(ancestors, *identity) != ancestors.end()) return refuse();
        }
      }
      if (is_folder) stack.push_back({current.staged / name, target});
    }
  }
  return {};
}

}  // namespace orvanta
