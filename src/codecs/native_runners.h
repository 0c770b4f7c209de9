// The native operations: inspect, list, test, extract and extract selected, for tar in gzip, LZ4,
// Brotli or Snappy and for single LZ4, Brotli and Snappy streams.
//
// Each operation runs as a reserved job: it reserves its paths (none for inspect, list and test;
// the destination for extract), attaches a cancellation flag to the reservation so that a
// cancellation of the task reaches the decoders, runs its body and releases the reservation at the
// body's end. Extraction always writes into a private staging folder and commits it with the safe
// commit; the runner records the commit stages itself.
//
// Every operation answers in the engine result records, or with a failure value (an AppFailure:
// an application error code and a text; for extraction the ExtractFailed outcome);
// none throws. Everything runs on the caller's thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/app_failure.h"
#include "engine_common/engine_records.h"
#include "safefs/extraction_conflicts.h"
#include "safefs/zone_identifier.h"

namespace orvanta {

std::expected<ArchiveProperties, AppFailure> native_inspect(const std::filesystem::path& archive);
// One record: the decompressed file's name (data.tar for data.tar.gz), size 0, the archive's length.
// A file that cannot be opened for reading is refused with its OS error's code (ERR_ACCESS_DENIED
// for one the user may not read).
std::expected<std::vector<ListingRecord>, AppFailure> native_list(const std::filesystem::path& archive);
std::expected<void, AppFailure> native_test(const std::filesystem::path& archive,
                                            const ProgressCallback& progress);
ExtractOutcome native_extract(const std::filesystem::path& archive, const std::filesystem::path& destination,
                              ExtractionConflictPolicy policy, const ProgressCallback& progress,
                              const std::optional<ZoneIdentifierContent>& zone);
// Only the listing's single name, byte for byte, selects anything: then the whole archive is
// extracted.
ExtractOutcome native_extract_selected(const std::filesystem::path& archive,
                                       const std::filesystem::path& destination,
                                       ExtractionConflictPolicy policy,
                                       const std::vector<std::string>& selected,
                                       const ProgressCallback& progress,
                                       const std::optional<ZoneIdentifierContent>& zone);

}  // namespace orvanta
