// Extended attributes, and the basic attributes (read-only bit, times) of an open file.
//
// Windows keeps small named data beside a file's content in alternate data streams; on Linux the
// stand-in is an extended attribute in the "user." namespace. A stream named S is the attribute
// "user.S"; creating a stream that must not exist yet is setxattr with XATTR_CREATE, which is
// atomic, so a failed write never leaves a partial value behind. A volume "lacks named streams"
// when it answers ENOTSUP to a user attribute.
//
// Attribute writes need a real descriptor (open for reading, say): a descriptor opened with O_PATH
// is refused by the kernel. Writing a user attribute also needs write permission on the file.
//
// The Windows attribute bits the callers speak of map onto a file's mode: the read-only attribute
// is "no write bit at all" (none of 0222). See set_file_attributes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace orvanta::platform {

// The attribute that stands for the alternate data stream `name`: "user." + name.
std::string stream_attribute_name(std::string_view name);

// At most `max_bytes` of the value of attribute `name` of the item at `path`. A final symbolic
// link is followed, as the open of a stream by its path follows a reparse point on Windows. A
// value longer than `max_bytes` is returned cut to its first `max_bytes` bytes. A missing
// attribute is the error ENODATA.
std::expected<std::vector<uint8_t>, OsError> read_xattr_prefix(const std::filesystem::path& path,
                                                               const std::string& name,
                                                               size_t max_bytes);

// Creates attribute `name` with `value` on an open file. The attribute must not exist yet: an
// existing one is left as it is and the result is EEXIST.
std::expected<void, OsError> create_xattr(int fd, const std::string& name, std::string_view value);

enum class XattrSupport {
  kSupported,    // the volume answered a user-attribute query
  kUnsupported,  // the volume answered ENOTSUP: it has no user attributes
  kUnknown,      // the item could not be asked (missing, no access, ...)
};

// Asks the volume of `path` (following a final link) whether it keeps user attributes, with one
// query of a user attribute that need not exist.
XattrSupport probe_xattr_support(const std::filesystem::path& path);

// Opens an existing file so that its attributes can be read and written: the parent folder is
// opened first and the last component relative to it, with O_RDONLY | O_NOFOLLOW | O_NONBLOCK |
// O_CLOEXEC. A symbolic link in the last place fails with ELOOP; a FIFO does not block the open.
// The caller checks what was opened (FileAttributesAndTimes::is_regular_file).
std::expected<UniqueFd, OsError> open_for_attributes(const std::filesystem::path& path);

// Windows attribute bits, as far as they have a meaning here.
namespace file_attribute {
inline constexpr uint32_t kReadOnly = 0x1;
inline constexpr uint32_t kDirectory = 0x10;
inline constexpr uint32_t kNormal = 0x80;  // "no other bit"; what an attribute value of 0 means
}  // namespace file_attribute

// The basic information of an open item, as the Windows basic file information gives it.
struct FileAttributesAndTimes {
  // kReadOnly when the mode has no write bit, kDirectory for a folder, kNormal when neither.
  uint32_t attributes = 0;
  bool is_regular_file = false;
  std::timespec last_access{};
  std::timespec last_write{};
};

std::expected<FileAttributesAndTimes, OsError> read_attributes_and_times(int fd);

// Sets the attribute bits of an open item; only the read-only bit has an effect on Linux:
// - set: every write bit is removed from the mode (0644 becomes 0444);
// - clear (0 counts as kNormal): when the mode has no write bit, the owner's write bit is added
//   (0444 becomes 0644); a mode with any write bit is left as it is.
// So clearing and then setting the bit again gives back the mode the item had. The descriptor must
// be a real one (not O_PATH), and only the owner may change the mode.
std::expected<void, OsError> set_file_attributes(int fd, uint32_t attributes);

// Sets the last-access and last-write times of an open item; the change time moves on, as it must.
std::expected<void, OsError> set_file_times(int fd, const std::timespec& last_access,
                                            const std::timespec& last_write);

}  // namespace orvanta::platform
