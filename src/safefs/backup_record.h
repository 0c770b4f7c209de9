// The record of a backup area: which relative path each backup holds.
//
// Where the file system cannot swap two names, an existing file that the policy overwrite
// replaces is moved into the backup area before the new file is moved in, and for that moment its
// own name is empty. The record, written and flushed before the first such move, tells for each
// backup "{n}.bak" the relative path it came from, so that a backup left behind by a run that was
// killed or lost its power still says whose it is. It goes with the backup area: removed before
// the area is, kept while the area is kept. Where the two names were swapped instead, no name
// stood empty and no record was written before; an area kept with backups in it (a rollback that
// could not restore everything, or backups that could not be deleted) gets its record then.
//
// "backups.txt" holds one line per file of the plan, in plan order: "{n}.bak", a tab and the
// file's relative path, where n counts the plan's files from 0. That is the number the file's
// backup gets, since under the policy overwrite every file applied before it adds one journal
// record and a folder adds none. A backslash, tab, line feed or carriage return in a path is
// written as \\, \t, \n or \r.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/file_identity.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"
#include "safefs/staging_scan.h"

namespace orvanta {

inline constexpr const char kBackupRecordName[] = "backups.txt";

// The record's text for `plan`.
std::string backup_record_text(const CommitPlan& plan);

// Creates the record in the open backup area `area` (a new file, 0600), writes `text` and flushes
// the file and the folder. The record's identity; on failure nothing is left under its name as
// far as it can be removed.
std::expected<FileIdentity, platform::OsError> write_backup_record(const platform::UniqueFd& area,
                                                                   std::string_view text);

}  // namespace orvanta
