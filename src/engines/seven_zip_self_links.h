// The tar a 7zz extraction is given where the archive's hard links to themselves would do harm.
//
// GNU tar stores a file it meets a second time as a hard link to its own name
// (codecs/tar_self_links.h). 7zz skips such a link under skip, as the file is there; under
// overwrite it deletes the file before linking it to itself, which fails and loses the file, and
// under rename-new it makes the link a second name of the file ("f_1"), or refuses it outright
// where the file is a symbolic link ("Dangerous link via another link"). 7zz cannot be told to
// leave a member out by its place in the archive. So under overwrite and rename-new such a tar
// reaches 7zz as a copy without those members, and lands the tree skip gives it: overwrite still
// replaces what the destination holds and rename-new keeps both, and a name the tar truly gives
// twice (`tar -r` of a changed file) keeps its last copy, or both, as with any other archive.
//
// The copy is made only where the walk of the tar's headers finds such a link and 7zz's listing of
// the tar agrees with the walk member by member (its kind: folder, hard link, symbolic link, other);
// any doubt gives 7zz the archive as it is, as before. The copy is written in the run's private
// folder, beside `items`, which 7zz is told as it is told `items` (by its path where only the user
// may rename along it, else through the folder it inherits: child_process.h), so no other account
// can change it while 7zz reads it and it goes with the private folder; a road
// without a private folder (a volume that keeps no modes) writes it in a private temporary folder
// of the process (platform::PrivateTempFolder). The entry check still reads the archive itself.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "core/app_failure.h"
#include "engines/seven_zip_extract.h"
#include "platform/child_process.h"
#include "platform/unique_fd.h"

namespace orvanta {

// The name of the copy in the folder that holds it.
inline constexpr std::string_view kTarCopyName = "archive.tar";

// A copy of a tar without its links to themselves, removed when this goes away.
class TarRunCopy {
 public:
  TarRunCopy(TarRunCopy&&) noexcept = default;
  TarRunCopy& operator=(TarRunCopy&&) noexcept = default;
  ~TarRunCopy();

  // What 7zz is told for the archive.
  const std::string& operand() const { return operand_; }

 private:
  friend std::expected<std::optional<TarRunCopy>, AppFailure> tar_copy_for_run(
      const ExtractionContext&, ExtractionConflictPolicy, const ExtractionRoad&);
  TarRunCopy() = default;

  std::optional<platform::PrivateTempFolder> temporary_;  // where the road has no private folder
  platform::UniqueFd folder_;                             // the folder that holds the copy
  std::string operand_;
};

// The copy a run under `effective` policy on `road` gives 7zz in place of the archive, as above;
// nothing where 7zz takes the archive itself. A copy that cannot be written fails the run:
// "Orvanta: 解凍先に書き込めませんでした" with the code of the system's error (ERR_DISK_FULL where
// the volume is full), nothing of it left.
std::expected<std::optional<TarRunCopy>, AppFailure> tar_copy_for_run(
    const ExtractionContext& context, ExtractionConflictPolicy effective,
    const ExtractionRoad& road);

}  // namespace orvanta
