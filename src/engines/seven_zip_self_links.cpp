#include "engines/seven_zip_self_links.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "codecs/tar_self_links.h"
#include "engines/child_process.h"
#include "engines/engine_entries.h"
#include "platform/file_io.h"
#include "platform/fs.h"

namespace orvanta {

namespace {

constexpr std::string_view kCopyNotWrittenText = "Orvanta: 解凍先に書き込めませんでした";

// Whether 7zz's listing reads the tar as the walk did: the same members, each of the same kind.
bool listing_agrees(const std::vector<ListingRecord>& entries, const TarSelfLinks& walk) {
  if (entries.size() != walk.members.size()) return false;
  for (size_t i = 0; i < entries.size(); ++i) {
    const ListingRecord& entry = entries[i];
    const TarMemberKind kind = entry.is_dir             ? TarMemberKind::kFolder
                               : entry.is_hard_link     ? TarMemberKind::kHardLink
                               : entry.is_symbolic_link ? TarMemberKind::kSymbolicLink
                                                        : TarMemberKind::kOther;
    if (entry.is_anti || kind != walk.members[i]) return false;
  }
  return true;
}

// The archive's entries: those the '~' guard listed before the run, else the request's kept
// listing or a new one (which the entry check then finds kept).
std::shared_ptr<const std::vector<ListingRecord>> listed_entries(const ExtractionContext& context) {
  if (context.listed_entries) return context.listed_entries;
  const std::optional<std::string_view> password =
      context.password ? std::optional<std::string_view>(context.password->text()) : std::nullopt;
  auto entries =
      list_archive_entries(context.seven_zip, context.archive, password, context.encoding);
  if (!entries) return nullptr;
  return std::make_shared<const std::vector<ListingRecord>>(std::move(*entries));
}

}  // namespace

TarRunCopy::~TarRunCopy() {
  if (!folder_) return;
  (void)platform::unlink_at(folder_.get(), std::string(kTarCopyName), platform::Unlink::kFile);
}

std::expected<std::optional<TarRunCopy>, AppFailure> tar_copy_for_run(
    const ExtractionContext& context, ExtractionConflictPolicy effective,
    const ExtractionRoad& road) {
  if (effective != ExtractionConflictPolicy::kOverwrite &&
      effective != ExtractionConflictPolicy::kRenameNew) {
    return std::nullopt;
  }
  // An archive that cannot be read here is 7zz's to report, as before.
  auto archive = platform::open_regular_for_reading(context.archive);
  if (!archive) return std::nullopt;
  const auto status = platform::stat_fd(archive->get());
  if (!status) return std::nullopt;
  // The listing the entry check reads after the run is made before it (and kept) for a tar, so
  // that the walk reads only the headers of a tar that holds hard links.
  if (!begins_as_tar(archive->get())) return std::nullopt;
  const auto entries = listed_entries(context);
  if (!entries || std::ranges::none_of(*entries, &ListingRecord::is_hard_link)) return std::nullopt;
  const auto size = static_cast<uint64_t>(status->size);
  const std::optional<TarSelfLinks> walk = find_tar_self_links(archive->get(), size);
  if (!walk || walk->spans.empty() || !listing_agrees(*entries, *walk)) return std::nullopt;

  TarRunCopy copy;
  const StagingHold* hold = road.staging ? road.staging->hold.get() : nullptr;
  if (hold != nullptr && !hold->items_leaf.empty()) {
    // Written through the held folder that holds `items`; 7zz is told it as it is told `items`
    // (by its path, or through the folder it inherits), so the copy is its neighbour.
    const platform::UniqueFd& beside_items = hold->items_holder ? hold->items_holder : hold->folder;
    auto folder = platform::duplicate_fd(beside_items.get());
    if (!folder) return std::unexpected(app_failure_from_io(kCopyNotWrittenText, folder.error()));
    copy.folder_ = std::move(*folder);
    copy.operand_ = (std::filesystem::path(items_through_inherited(*road.staging)).parent_path() /
                     kTarCopyName)
                        .string();
  } else {
    auto temporary = platform::PrivateTempFolder::create();
    if (!temporary) {
      return std::unexpected(app_failure_from_io(kCopyNotWrittenText, temporary.error()));
    }
    auto folder = platform::duplicate_fd(temporary->fd());
    if (!folder) return std::unexpected(app_failure_from_io(kCopyNotWrittenText, folder.error()));
    copy.operand_ = temporary->path() + "/" + std::string(kTarCopyName);
    copy.temporary_ = std::move(*temporary);
    copy.folder_ = std::move(*folder);
  }
  auto file = platform::create_exclusive_at(copy.folder_.get(), std::string(kTarCopyName), 0600);
  if (!file) {
    copy.folder_.reset();  // the name is not ours to remove
    return std::unexpected(app_failure_from_io(kCopyNotWrittenText, file.error()));
  }
  auto written = copy_tar_without(archive->get(), size, file->get(), walk->spans);
  if (!written) return std::unexpected(app_failure_from_io(kCopyNotWrittenText, written.error()));
  return std::optional<TarRunCopy>(std::move(copy));
}

}  // namespace orvanta
