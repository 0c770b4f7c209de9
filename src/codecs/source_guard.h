// The guard that keeps an extraction from replacing its own source archive.
//
// An archive may be extracted into a folder that holds it, directly or further down. Before an
// extraction commits its staging folder into an existing destination, the staged tree is compared
// with the destination by file identity: the commit is refused when a staged item would land on
// the archive itself, or a staged non-folder on one of the folders that lead from the destination
// down to the archive. The native tar in gzip runs the guard under every conflict policy; the
// other staging roads (the other native formats, 7zz, unar) under overwrite, the one policy whose
// commit puts a staged item in the place of an existing one. Names are resolved as the commit
// resolves them: component by component, ignoring case, so a staged ARCHIVE.TAR.GZ is seen to
// land on archive.tar.gz.
//
// Nothing on disk is changed but for a moment: a staged folder of the user's that its owner may not
// list or enter (an archive's 0100 folder, as the engine left it) is opened to its owner while the
// guard looks inside and given its own modes back when the guard is done. Single-threaded; the
// cancellation flag is polled at every step.
#pragma once

#include <expected>
#include <filesystem>
#include <limits>
#include <string>

#include "core/app_failure.h"
#include "engine_common/active_child.h"
#include "platform/os_error.h"
#include "safefs/extraction_conflicts.h"

namespace orvanta {

// The staged items the guard examines for a tar in gzip, whose members the reader bounds alike.
inline constexpr uint64_t kGuardMaxVisited = 100000;
// For the other roads: what the engine staged is on disk already, and the commit visits all of it.
inline constexpr uint64_t kGuardUnbounded = std::numeric_limits<uint64_t>::max();

// Nothing when the commit may go ahead; otherwise the guard's refusal (ERR_DEST_UNSAFE), the limit
// (more than `max_visited` staged items under a destination holding the archive), or
// native_cancelled.
std::expected<void, AppFailure> guard_source_archive_replacement(const std::filesystem::path& archive,
                                                                 const std::filesystem::path& destination,
                                                                 const std::filesystem::path& staging,
                                                                 const CancellationFlag& flag,
                                                                 uint64_t max_visited = kGuardMaxVisited);

// The guard inside a validation span of its own, as a staging road runs it before its commit:
// native_cancelled when the flag is set by its end, whatever the guard found.
std::expected<void, AppFailure> run_source_guard(const std::filesystem::path& archive,
                                                 const std::filesystem::path& destination,
                                                 const std::filesystem::path& staging,
                                                 const CancellationFlag& flag, uint64_t max_visited);

// Whether a staging road other than tar in gzip runs the guard before its commit: into a
// destination that existed before the run, under overwrite (skip keeps an existing item, and
// rename-new places the staged one beside it).
bool commit_may_replace_source(ExtractionConflictPolicy policy, bool destination_existed);

// The guard's refusal; the error is dropped.
AppFailure source_replacement_error(const platform::OsError& error);

}  // namespace orvanta
