/*
 * Entry points of the plan apply: the work itself is done by commit_apply::PlanApply, and two
 * small helpers build a bare failure and remove an owned item.
 */
#include "safefs/commit_plan_apply.h"

#include <utility>

#include "safefs/file_primitives.h"
#include "safefs/plan_apply.h"

namespace orvanta {

namespace fs = std::filesystem;

CommitFailure plain_commit_failure(AppFailure cause) {
  CommitFailure failure;
  failure.cause = std::move(cause);
  failure.rollback = RollbackOutcome::not_attempted();
  return failure;
}

CommitOutcome apply_commit_plan(const PlanApplyRequest& request, CommitTimer& timer,
                                const CommitEnvironment& environment,
                                FolderListingCache* listings) {
  commit_apply::PlanApply apply(request, timer, environment, listings);
  return apply.run();
}

std::optional<ResidualPath> remove_owned_item(const fs::path& path, const FileIdentity& expected) {
  const auto deleted = delete_if_identity_matches(path, expected);
  if (deleted && *deleted) return std::nullopt;
  if (!deleted && deleted.error().residual) return *deleted.error().residual;
  // A deletion that reported false, or that failed without naming a residual, leaves the path
  // itself as the residual.
  return ResidualPath{path, true};
}

}  // namespace orvanta
