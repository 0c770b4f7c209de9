// The new-folder road of a 7zz extraction: a destination that does not exist yet, from an archive
// without a mark, is the `items` folder that 7zz fills inside the private folder, and the run
// finishes it there (modes, links re-anchored, the folder's own mode last) before it comes into
// place whole by one rename that replaces nothing. On a volume that keeps no modes, where no folder
// can be private, 7zz fills the destination made in place and the run finishes it there.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "engines/seven_zip_extract.h"

namespace orvanta {

// Makes the new destination in place, for a volume that keeps no modes (where no private folder
// can be made), with the owner's bits alone, and reads its identity and what it hands down through
// it. None where the name turned out to be taken: the destination exists now. A folder made whose
// identity cannot be read stays, and is named.
std::expected<std::optional<CreatedDestination>, ExtractOutcome> create_destination_in_place(
    const std::filesystem::path& destination);

// The folder 7zz fills for the new destination: the private folder's `items`, or the destination
// made in place.
std::filesystem::path new_folder_root(const ExtractionRoad& road,
                                      const std::filesystem::path& destination);

// The finishing step of a run that filled a new folder, once 7zz ended well and no '~' name
// collided: finished where 7zz filled it, then brought into place. Completed in place with the path
// of every item that landed; a failure removes what the run made, and a failure to remove the
// private folder takes the place of the first.
ExtractOutcome finish_new_folder_run(const ExtractionContext& context, const ExtractionRoad& road,
                                     uint64_t processed);

// Removes the destination made for an in-place run while it is still that folder; errors ignored.
void remove_created_destination(const std::filesystem::path& destination,
                                const FileIdentity& identity);
// Removes the new destination made in place when it holds nothing and is still the folder this
// run created (no other folder, never recursively); errors are ignored, the folder then stays.
void remove_created_destination_if_empty(const ExtractionRoad& road,
                                         const std::filesystem::path& destination);

}  // namespace orvanta
