// A tar's hard links to their own names, found from its headers, and a copy of the tar without
// them.
//
// GNU tar stores a file it meets a second time (`find d | tar -cf x.tar -T -`, `tar -cf x.tar d
// d/f`) as a hard link whose target is its own name. Such a member makes nothing: the item it
// names is already there. An engine that replaces or renames what an archive lists again turns it
// into harm: it deletes the file before linking it to itself, or makes a second name of it. A tar
// given without these members lands, under every policy, the tree it lands where such a member is
// skipped.
//
// A member counts as a link to itself only where that is certain: a hard link ('1') with no data
// whose target, read as its own name is read (a leading '/', empty and "." elements dropped; a ".."
// anywhere makes it no such link), is its own name, after a member of that name that is no folder.
// The walk reads every header it meets (ustar, GNU and v7 headers, GNU long names and long links,
// PAX records) and gives up on anything else: a sparse or multi-volume member, an unknown type, a
// link or folder with data, a bad checksum, a tar that ends inside a member. Giving up is no
// failure: the tar is then taken as it is.
//
// Thread-safe; no state. Reads and writes through the descriptors given, by position.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "platform/os_error.h"

namespace orvanta {

// What a member is, as far as a listing of the tar can tell it too.
enum class TarMemberKind : uint8_t { kFolder, kHardLink, kSymbolicLink, kOther };

// A range of bytes of the archive: [begin, end).
struct TarByteSpan {
  uint64_t begin = 0;
  uint64_t end = 0;
  friend bool operator==(const TarByteSpan&, const TarByteSpan&) = default;
};

// What the walk of a tar's headers found.
struct TarSelfLinks {
  // Every member in archive order (extension headers belong to their member), so that a caller
  // may hold the walk against another reading of the same tar.
  std::vector<TarMemberKind> members;
  // The bytes of the links to themselves: each one's header block with the extension blocks
  // before it; ascending and disjoint. Empty: the tar holds none.
  std::vector<TarByteSpan> spans;
};

// Whether the file open at `fd` begins with a tar header block (its checksum right): a cheap look
// before anything reads the rest.
bool begins_as_tar(int fd);

// Walks the headers of the tar open at `fd` (a regular file of `size` bytes; the data is skipped).
// Nothing where the file is no tar the walk reads whole (see above).
std::optional<TarSelfLinks> find_tar_self_links(int fd, uint64_t size);

// Writes into `out` (empty, from offset 0) the `size` bytes of `in` less `spans`: the kept bytes
// in their order, every block boundary kept. What was written before a failure stays.
std::expected<void, platform::OsError> copy_tar_without(int in, uint64_t size, int out,
                                                        const std::vector<TarByteSpan>& spans);

}  // namespace orvanta
