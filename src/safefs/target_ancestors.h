// The check of a destination tree before a commit plan is applied to it.
//
// check_target_ancestors promises that the destination is reached without a link and is a plain
// folder, and that every existing prefix of every item's target path (found ignoring case) is not
// a link; each prefix is examined once. A folder it finds there whose names cannot be read fails
// the check with the listing's error. `listings`, when given, is the commit's listing cache
// (left holding what the check listed); otherwise one is made for the call.
#pragma once

#include <expected>
#include <filesystem>

#include "core/app_failure.h"
#include "safefs/name_alias.h"
#include "safefs/staging_scan.h"

namespace orvanta {

std::expected<void, AppFailure> check_target_ancestors(const std::filesystem::path& destination,
                                                       const CommitPlan& plan,
                                                       FolderListingCache* listings = nullptr);

}  // namespace orvanta
