// The modes of what 7zz extracted: the walk that takes from every extracted item what an item made
// in its place may not carry, and the one that gives 7zz's folders the owner bits their archive
// entries list. Both walk by folder descriptors, never through a link, and reach nothing outside
// the folder they are given (a path without a trailing separator, so that its last name is never
// followed through a link).
// Every function may run on any thread and keeps no state.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_failure.h"
#include "core/relative_path.h"
#include "engine_common/engine_records.h"
#include "safefs/folder_group.h"

namespace orvanta {

inline constexpr std::string_view kModesNotRestrictedText =
    "Orvanta: 解凍した項目の権限を制限できませんでした";

// 7zz makes an archive's symbolic link to an absolute target point into the folder it writes into,
// by that folder's path as 7zz was told it ("/etc" becomes "<folder>/etc"). A folder filled
// elsewhere and then moved re-anchors such links: a target that begins with `from` gets `to` in
// its place.
struct LinkAnchor {
  std::string from;
  std::string to;
};

// Removes setuid, setgid and sticky bits, and the bits an item made in `root` may not carry (the
// umask's, and those its default access list withholds), from every file and folder under `root`
// (itself included), walking by folder descriptors without following links. `handed_down` is what
// `root` handed down when the program made it (safefs/folder_group.h): where that is a team
// folder's group, every item (a symbolic link too) takes it where the user may give it, and every
// folder of that group keeps or regains the setgid bit, `root` included. Where `landed` is given,
// the path below `root` of every item the walk finds there is added to it, in no set order, each
// name as 7zz's listing shows it (name_as_listed); where `anchor` is, every symbolic link it
// re-anchors is made anew with its old times.
std::expected<void, AppFailure> restrict_extracted_modes(
    const std::filesystem::path& root, const HandDown& handed_down,
    std::vector<RelativePath>* landed = nullptr, const LinkAnchor* anchor = nullptr);

// 7zz gives every folder it makes owner read, write and search, whatever the archive's entry for
// it says (bsdtar gives the entry's own). Clears, on each folder under `root` that a folder entry
// of `entries` names, the bits of `owner_bits` (of 0700) that the entry's mode lacks; its other
// bits stay as they are. An entry's path loses "." and empty names ("./a" is "a"); a path with
// "..", an absolute one, the root itself and an anti-item (which makes nothing) are skipped; of
// two entries of one path the later decides. Each folder is reached from `root` by names, never
// through a link, and loses its bits after every folder below it: the walk holds one folder at a
// time and goes back up through "..", checked against the folder it came down from, so that any
// depth costs the same few descriptors and nothing outside `root` is reached. A name that leads
// nowhere, to a link or to anything but a folder is left alone, and so is what lies below it.
std::expected<void, AppFailure> narrow_listed_folder_modes(
    const std::filesystem::path& root, const std::vector<ListingRecord>& entries,
    uint32_t owner_bits);

}  // namespace orvanta
