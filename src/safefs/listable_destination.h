// The refusal of an existing destination whose names this process may not read.
//
// A folder that can be written but not listed (another user's drop folder, mode 0733 or 1733, or
// the user's own 0311) hides what it holds: no name check can tell a free name from a taken one,
// and nothing placed there can be found again. Such a destination is refused before anything is
// made for the extraction. Runs on any thread and keeps no state.
#pragma once

#include <expected>
#include <string_view>

#include "core/app_failure.h"

namespace orvanta {

// ERR_ACCESS_DENIED (the text of "archive.access_denied") when `destination` is an existing folder
// whose names this process may not read (platform::check_may_list_names refuses with EACCES or
// EPERM). A destination that does not exist or is no folder, and any other answer, are left to
// the steps that follow, whose own listings fail the run.
std::expected<void, AppFailure> check_destination_listable(std::string_view destination);

}  // namespace orvanta
