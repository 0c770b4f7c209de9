/*
 * Carries out the file.quarantine action. parse_quarantine_input checks the request's shape, and
 * validate, execute and verify each call it again. run_quarantine_workflow then checks
 * cancellation, the root and source resources, the source's file identity and its volume, and
 * holds a reservation on both paths around move_into_quarantine, which picks a name in the root
 * folder and renames without replacing. Every refusal is returned as a MutationExecution whose
 * output still says nothing moved. verify compares what the output reports with what the root
 * folder and the source's registration show afterwards.
 */
#include "handlers/file_quarantine_handler.h"

#include <filesystem>
#include <span>
#include <vector>

#include "engine_common/active_child.h"
#include "platform/utf8.h"
#include "orvan/action_inputs.h"
#include "orvan/archive_common.h"
#include "orvan/output_builders.h"
#include "platform/fs.h"
#include "safefs/extraction_conflicts.h"
#include "safefs/file_identity.h"
#include "safefs/rename_no_replace.h"

namespace orvanta::handlers {

namespace {

// Owner-only permissions, applied only when the root folder has to be created.
constexpr uint32_t kRootFolderMode = 0700;
// Renames that find their target occupied are retried; each attempt after the first treats the
// names already tried as taken.
constexpr int kMoveAttempts = 5;

FailureRecord quarantine_failure(std::string_view code, FailureCategory category,
                                 bool retryable = false) {
  return builtin_failure(code, category, retryable);
}

MutationExecution failed(std::string_view code, FailureCategory category, bool retryable = false) {
  return quarantine_failure_outcome(quarantine_failure(code, category, retryable));
}

// Whether the source lies inside the root: one of the source's folders is the root itself.
bool source_inside_root(const std::filesystem::path& source, const FileIdentity& root_identity) {
  // Walks upward from the source's parent: for "/a/b/f.zip" it checks "/a/b", then "/a", then "/".
  // The root_path test ends the walk because the parent of "/" is "/" again; a relative path ends
  // when its parent becomes empty.
  for (auto folder = source.parent_path(); !folder.empty(); folder = folder.parent_path()) {
    const auto identity = path_identity(folder);
    if (identity && *identity == root_identity) return true;
    if (folder == folder.root_path()) break;
  }
  return false;
}

// The identity of the root, or of its parent folder when the root does not exist yet.
std::optional<FileIdentity> root_volume_identity(const std::string& root_path) {
  // A bare name with no parent falls back to pinning the root path itself, so the result can still
  // be empty.
  if (auto identity = path_identity(root_path)) return *identity;
  std::filesystem::path parent = std::filesystem::path(root_path).parent_path();
  if (parent.empty()) parent = root_path;
  auto pinned = open_pinned(parent, PinUse::kHold);
  if (!pinned) return std::nullopt;
  return pinned->identity;
}

// The root folder, created 0700 when absent, opened without following a link and checked to be
// a real folder on that very descriptor.
std::optional<platform::UniqueFd> open_root_folder(const std::string& root_path) {
  const std::filesystem::path root(root_path);
  std::filesystem::path parent = root.parent_path();
  const std::string leaf = root.filename().string();
  // Refuses a root with no leaf, such as "/", and one with no parent, such as "q". The folder has
  // to be opened relative to its parent.
  if (parent.empty() || leaf.empty()) return std::nullopt;
  auto parent_fd = platform::open_directory_path(parent.string());
  if (!parent_fd) return std::nullopt;
  const auto made = platform::make_directory_at(parent_fd->get(), leaf, kRootFolderMode);
  // An already existing root is accepted; any other creation error refuses.
  if (!made && made.error().kind() != platform::ErrorKind::kAlreadyExists) return std::nullopt;
  auto root_fd = platform::open_path_at(parent_fd->get(), leaf);
  if (!root_fd) return std::nullopt;
  const auto status = platform::stat_fd(root_fd->get());
  // The check runs on the descriptor that was opened, so a swap of the path after
  // make_directory_at is judged by what was actually opened.
  if (!status || !status->is_directory()) return std::nullopt;
  return std::move(*root_fd);
}

// The names the root holds, then the names tried so far that none of them equals ignoring case.
std::optional<std::vector<std::string>> taken_names(const platform::UniqueFd& root,
                                                   const std::vector<std::string>& tried) {
  auto names = platform::list_directory_at(root.get());
  if (!names) return std::nullopt;
  std::vector<std::string> taken;
  std::vector<std::string> keys;
  for (auto& name : *names) {
    // Names that are not valid UTF-8 are skipped entirely: they are neither returned nor given a
    // collision key.
    if (!platform::is_valid_utf8(name)) continue;
    keys.push_back(collision_key(name));
    taken.push_back(std::move(name));
  }
  for (const auto& name : tried) {
    const std::string key = collision_key(name);
    // A tried name is added only when its collision key is new, so no key appears twice.
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    keys.push_back(key);
    taken.push_back(name);
  }
  return taken;
}

bool is_expected_output(const std::optional<ActionOutput>& output) {
  if (!output) return false;
  const auto* quarantine = std::get_if<FileQuarantineOutput>(&output->payload);
  // Needs both the quarantine payload and the current output version; an older version counts as
  // unexpected.
  return quarantine != nullptr && quarantine->output_version == kOutputVersion;
}

bool reports_move(const std::optional<ActionOutput>& output) {
  if (!output) return false;
  const auto* quarantine = std::get_if<FileQuarantineOutput>(&output->payload);
  return quarantine != nullptr && quarantine->moved == 1;
}

}  // namespace

std::expected<QuarantineRequest, FailureRecord> parse_quarantine_input(const ActionRequest& request) {
  const auto refused = [] {
    return std::unexpected(quarantine_failure(kQuarantineInvalidRequest, FailureCategory::kInput));
  };
  if (request.action != kQuarantineAction) return refused();
  auto input = deserialize_quarantine_input(request.input);
  if (!input) return refused();
  if (!is_valid_resource_id(input->source.resource_id) ||
      !is_valid_resource_id(input->quarantine_root.resource_id)) {
    return refused();
  }
  auto options = deserialize_quarantine_options(request.options);
  // Options that fail to deserialize, or that carry any value, are refused.
  if (!options || options->value) return refused();
  if (!request.secret_refs.empty()) return refused();
  return QuarantineRequest{std::move(input->source.resource_id),
                           std::move(input->quarantine_root.resource_id)};
}

MutationExecution quarantine_failure_outcome(FailureRecord failure) {
  MutationExecution outcome;
  outcome.output =
      ActionOutput{new_file_quarantine_output(false, QuarantineNameResolution::kOriginal)};
  outcome.failure = std::move(failure);
  return outcome;
}

MutationExecution run_quarantine_workflow(const ResourceStore& store, CancelCell& cell,
                                          std::string_view source_id, std::string_view root_id) {
  // Only an open or closed cell proceeds. Any other state ends as a retryable cancellation before
  // the store is consulted.
  const CancelState state = cancel_cell_state(cell);
  if (state != CancelState::kOpen && state != CancelState::kClosed) {
    return failed(kQuarantineCancelled, FailureCategory::kCancelled, true);
  }
  // Both a failed check and a changed root end as root_unusable.
  const auto root_unchanged = resource_unchanged(store, root_id);
  if (!root_unchanged || !*root_unchanged) {
    return failed(kQuarantineRootUnusable, FailureCategory::kIo);
  }
  // The source must be registered as an archive file and the root as a destination folder.
  const auto source = lookup_resource(store, source_id, {ResourceEntryKind::kArchiveFile});
  if (!source) return failed(kQuarantineSourceMissing, FailureCategory::kInput);
  const auto root = lookup_resource(store, root_id, {ResourceEntryKind::kDestinationFolder});
  if (!root) return failed(kQuarantineRootUnusable, FailureCategory::kIo);

  const std::filesystem::path source_path(source->path);
  const std::string file_name = source_path.filename().string();
  // A path with an empty file name, such as one ending in a separator, counts as a missing source.
  if (file_name.empty() || !platform::is_valid_utf8(file_name)) {
    return failed(kQuarantineSourceMissing, FailureCategory::kInput);
  }
  const auto registered = registered_file_identity(store, source_id);
  // A source registered without a file identity cannot be matched, so it is treated as a mismatch.
  if (!registered || !registered->has_value()) {
    return failed(kQuarantineIdentityMismatch, FailureCategory::kConflict);
  }
  const FileIdentity& identity = **registered;
  const auto current = path_identity(source_path);
  if (!current) return failed(kQuarantineSourceMissing, FailureCategory::kInput);
  // The file now at the path must be the very file that was registered; a replaced file is refused
  // as a conflict.
  if (*current != identity) return failed(kQuarantineIdentityMismatch, FailureCategory::kConflict);
  const auto source_unchanged = resource_unchanged(store, source_id);
  if (!source_unchanged || !*source_unchanged) {
    return failed(kQuarantineIdentityMismatch, FailureCategory::kConflict);
  }

  // A file already in the quarantine folder cannot be moved into it; retrying would not help.
  if (const auto root_identity = path_identity(root->path);
      root_identity && source_inside_root(source_path, *root_identity)) {
    return failed(kQuarantineInvalidRequest, FailureCategory::kInput);
  }

  const auto volume = root_volume_identity(root->path);
  // A rename cannot cross volumes, so both the serial and the mechanism must match the source's
  // identity.
  if (!volume || volume->volume_serial != identity.volume_serial ||
      volume->mechanism != identity.mechanism) {
    return failed(kQuarantineCrossVolume, FailureCategory::kInput);
  }

  auto guard = acquire_reservation({root->path, source->path});
  // Another reservation holding either path makes the request busy, which is retryable.
  if (!guard) return failed(kQuarantineBusy, FailureCategory::kConflict, true);
  const uint64_t reservation = attach_child_to_reservation(std::move(*guard), CancellationFlag{});
  MutationExecution outcome = move_into_quarantine(root->path, file_name, source->path, identity, cell);
  // move_into_quarantine returns on every path, so the reservation is always released here.
  release_reservation(reservation);
  return outcome;
}

MutationExecution move_into_quarantine(const std::string& root_path, const std::string& file_name,
                                       const std::string& source_path,
                                       const FileIdentity& source_identity, CancelCell& cell) {
  const auto root = open_root_folder(root_path);
  if (!root) return failed(kQuarantineRootUnusable, FailureCategory::kIo);

  const std::string own_key = collision_key(file_name);
  std::vector<std::string> tried;
  for (int attempt = 0; attempt < kMoveAttempts; ++attempt) {
    // Each attempt lists the root again, so names that appeared since the last attempt and names
    // found occupied both count as taken.
    const auto taken = taken_names(*root, tried);
    if (!taken) return failed(kQuarantineRootUnusable, FailureCategory::kIo);

    std::string name = file_name;
    bool renamed = false;
    // A new name is allocated only when some taken name shares the file's collision key; otherwise
    // the original name is used.
    for (const auto& existing : *taken) {
      if (collision_key(existing) != own_key) continue;
      auto allocated = allocate_rename_new_path(file_name, *taken);
      if (!allocated) {
        return failed(kQuarantineNameAllocationFailed, FailureCategory::kConflict);
      }
      name = std::move(*allocated);
      renamed = true;
      break;
    }

    const std::filesystem::path target = std::filesystem::path(root_path) / name;
    // The no-replace rename is given the root descriptor and the registered identity, so an
    // occupied target or a different source file makes it fail rather than overwrite.
    auto moved = rename_no_replace(source_path, target, source_identity, &*root);
    if (moved) {
      // The cell is marked closed-moved only after the rename has succeeded.
      cancel_cell_close_moved(cell);
      MutationExecution outcome;
      outcome.output = ActionOutput{new_file_quarantine_output(
          true, renamed ? QuarantineNameResolution::kRenamed : QuarantineNameResolution::kOriginal)};
      return outcome;
    }
    switch (moved.error().kind) {
      case OwnedPathKind::TargetOccupied:
        // The occupied name goes into tried, so the next attempt allocates past it.
        tried.push_back(std::move(name));
        continue;
      case OwnedPathKind::NotOwned:
        return failed(kQuarantineIdentityMismatch, FailureCategory::kConflict);
      default:
        return failed(kQuarantineMoveFailed, FailureCategory::kIo);
    }
  }
  // Five occupied targets in a row end here as a name allocation failure.
  return failed(kQuarantineNameAllocationFailed, FailureCategory::kConflict);
}

std::optional<FailureRecord> FileQuarantineHandler::validate(const ActionRequest& request) const {
  auto parsed = parse_quarantine_input(request);
  // Only the parse refusal is reported; validation never touches the file system.
  if (!parsed) return parsed.error();
  return std::nullopt;
}

MutationExecution FileQuarantineHandler::execute(const ActionRequest& request,
                                                 const ResourceStore& store, CancelCell& cell,
                                                 ExecuteSink&) const {
  auto parsed = parse_quarantine_input(request);
  if (!parsed) return quarantine_failure_outcome(parsed.error());
  return run_quarantine_workflow(store, cell, parsed->source_id, parsed->root_id);
}

VerifyOutcome FileQuarantineHandler::verify(const ActionRequest& request,
                                            const ResourceStore& store,
                                            const std::optional<ActionOutput>& output) const {
  auto parsed = parse_quarantine_input(request);
  if (!parsed) return std::unexpected(parsed.error());
  const bool expected_output = is_expected_output(output);
  const bool moved = reports_move(output);

  // Unlike execute, verify accepts the root under any of four entry kinds.
  const auto root = lookup_resource(store, parsed->root_id,
                                    {ResourceEntryKind::kArchiveFile,
                                     ResourceEntryKind::kDestinationFolder,
                                     ResourceEntryKind::kInputPath, ResourceEntryKind::kOutputPath});
  if (!root) return std::unexpected(quarantine_failure(kQuarantineInvalidRequest, FailureCategory::kInput));

  // Entries of the root that are the registered source file, by file identity: a same-volume
  // rename keeps it, and another file of the same size is not the moved one.
  size_t entries = 0;
  size_t matches = 0;
  const auto registered = registered_file_identity(store, parsed->source_id);
  // If the root cannot be opened or listed, both entries and matches stay 0.
  if (auto folder = platform::open_directory_for_listing(root->path)) {
    if (auto names = platform::list_directory_at(folder->get())) {
      entries = names->size();
      for (const auto& name : *names) {
        auto item = open_pinned_at(*folder, name, PinUse::kHold);
        // Entries that cannot be pinned still count in entries, but never as matches.
        if (!item) continue;
        if (registered && registered->has_value() && item->identity == **registered) ++matches;
      }
    }
  }
  const auto unchanged = resource_unchanged(store, parsed->source_id);
  const bool source_unchanged = unchanged && *unchanged;

  QuarantineCheckAnswers answers;
  // After a move, exactly one entry in the root must carry the source's identity. Without a move,
  // the source must still be unchanged.
  answers.resource_continuity = moved ? matches == 1 : source_unchanged;
  answers.output_contract = expected_output;
  // After a move, the source must no longer match its registration. Without a move, the root must
  // be empty: a root holding two unrelated files fails this check.
  answers.destination_state = moved ? !source_unchanged : entries == 0;
  return verification_contract_quarantine(answers);
}

std::optional<ActionOutput> FileQuarantineHandler::receipt_output(
    const ActionRequest&, const ResourceStore&, std::optional<ActionOutput> output) const {
  // The output is passed through unchanged; the request and the store are not consulted.
  return output;
}

}  // namespace orvanta::handlers
