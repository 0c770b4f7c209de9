/*
 * Implements the archive.list read action. The request is parsed, the archive resource is resolved
 * to a path, and the 7z engine lists the entries, using a stored password when the request names
 * one. The listing is cut to the requested maximum, each kept name gets a safety verdict, and the
 * result becomes an archive-list output that carries the full entry count. validate and execute
 * each parse the request themselves. verify parses it again, checks that the archive is unchanged,
 * and compares the output's counts with its truncation flag.
 */
#include "handlers/archive_list_handler.h"

#include "engines/engine_entries.h"
#include "engines/engine_paths.h"
#include "orvan/output_builders.h"
#include "safefs/entry_names.h"

namespace orvanta::handlers {

namespace {

std::expected<ArchiveListing, FailureRecord> run_list(const std::string& archive_path,
                                                      const ResourceStore& store,
                                                      const ArchiveReadRequest& request) {
  // If the 7z engine path cannot be found, the run ends here, before the password step.
  const auto seven_zip = engine_path_7z();
  if (!seven_zip) return std::unexpected(seven_zip.error());
  return with_optional_password<ArchiveListing>(
      store, request.password_id,
      [&](std::optional<std::string_view> password) -> std::expected<ArchiveListing, FailureRecord> {
        auto result = engine_list_archive(*seven_zip, archive_path, password,
                                          engine_encoding_text(request.encoding));
        // The list action has no fallback code of its own.
        if (!result) return std::unexpected(failure_from_app_failure(result.error(), kInspectFailedCode));
        return std::move(*result);
      });
}

}  // namespace

std::optional<FailureRecord> ArchiveListHandler::validate(const ActionRequest& request) const {
  auto parsed = parse_list_input(request);
  if (!parsed) return parsed.error();
  return std::nullopt;
}

ReadExecution ArchiveListHandler::execute(const ActionRequest& request, const ResourceStore& store,
                                          ExecuteSink&) const {
  auto parsed = parse_list_input(request);
  if (!parsed) return std::unexpected(parsed.error());
  // The result has two layers. The outer one fails when the archive id does not resolve to an
  // archive file, and the inner one carries run_list's own failure. The next two lines unwrap them
  // in that order.
  auto listing = with_resource_path(
      store, parsed->archive_id, {ResourceEntryKind::kArchiveFile},
      [&](const std::string& path) { return run_list(path, store, *parsed); });
  if (!listing) return std::unexpected(failure_for_resource_error(listing.error()));
  if (!*listing) return std::unexpected(listing->error());

  auto& records = (*listing)->entries;
  const uint64_t total = records.size();
  // With no maximum, every entry is kept. Example: 500 entries with max_entries 100 keep the first
  // 100, while total stays 500 for the output.
  const uint64_t kept = parsed->max_entries ? std::min(total, *parsed->max_entries) : total;
  std::vector<ArchiveListEntry> entries;
  entries.reserve(kept);
  for (uint64_t i = 0; i < kept; ++i) {
    ListingRecord& record = records[i];
    // The path is classified before it is moved into the entry below.
    const EntryNameSafety safety = classify_entry_name(record.path, record.is_dir);
    // One name or modification text over its limit among the kept entries fails the whole action.
    // Entries past the cut are never checked.
    if (record.path.size() > kMaxListedNameBytes ||
        record.modified.size() > kMaxListedModifiedBytes) {
      return std::unexpected(output_contract_invalid());
    }
    entries.push_back(ArchiveListEntry{std::move(record.path), safety, record.size,
                                       record.packed_size, std::move(record.modified),
                                       record.is_dir});
  }
  auto output = new_archive_list_output(std::move((*listing)->archive_type), std::move(entries), total);
  if (!output) return std::unexpected(output_contract_invalid());
  return ActionOutput{std::move(*output)};
}

VerifyOutcome ArchiveListHandler::verify(const ActionRequest& request, const ResourceStore& store,
                                         const std::optional<ActionOutput>& output) const {
  auto parsed = parse_list_input(request);
  if (!parsed) return std::unexpected(parsed.error());
  const auto unchanged = resource_unchanged(store, parsed->archive_id);
  if (!unchanged) return std::unexpected(failure_for_resource_error(unchanged.error()));
  const ArchiveListOutput* list = output ? std::get_if<ArchiveListOutput>(&output->payload) : nullptr;

  bool count_consistent = false;
  bool complete = false;
  if (list != nullptr) {
    const uint64_t shown = list->entries.size();
    const uint64_t total = list->total_count;
    // Example: 100 shown of 500 with truncated set is consistent. 100 shown of 100 but marked
    // truncated is not.
    count_consistent = total >= shown && list->truncated == (shown < total);
    complete = shown == total || list->truncated;
  }
  std::vector<VerificationCheck> checks;
  checks.push_back(builtin_check("archive.resource_continuity", *unchanged));
  checks.push_back(builtin_check("archive.output_contract", list != nullptr));
  checks.push_back(builtin_check("archive.listing_count_consistent", count_consistent));
  checks.push_back(builtin_check("archive.listing_complete", complete));
  checks.push_back(optional_check("archive.type_available",
                                  list != nullptr && list->archive_type.has_value()));
  return result_from_checks(std::move(checks));
}

}  // namespace orvanta::handlers
