/*
 * Works with Linux extended attributes in the "user." namespace, and with file attributes and
 * times expressed through stat mode bits. Attribute values are read by path with getxattr and
 * created on a descriptor with fsetxattr, and support on a file system is probed by asking for one
 * attribute. open_for_attributes provides the descriptor that the descriptor-based helpers take:
 * it opens the leaf relative to its parent without following a link. read_attributes_and_times
 * derives read-only and directory flags from the mode, and set_file_attributes maps the read-only
 * flag back onto the write bits.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/xattr.h"

namespace orvanta::platform {

namespace {

// The largest value Linux keeps in one extended attribute (XATTR_SIZE_MAX).
constexpr size_t kXattrSizeMax = 65536;

// The attribute the support probe asks for; whether it exists does not matter.
constexpr char kProbeAttribute[] = "user.Zone.Identifier";

std::unexpected<OsError> last_error() { return std::unexpected(OsError::last()); }

}  // namespace

// "x" becomes "user.x"; the name is appended as it is, without any check.
std::string stream_attribute_name(std::string_view name) {
  std::string out = "user.";
  out.append(name);
  return out;
}

std::expected<std::vector<uint8_t>, OsError> read_xattr_prefix(const std::filesystem::path& path,
                                                               const std::string& name,
                                                               size_t max_bytes) {
  // One read into a buffer of the wanted size covers the usual short value. A longer value
  // answers ERANGE; reading it whole into a buffer of the system maximum avoids the race of
  // asking for its size first.
  std::vector<uint8_t> buffer(max_bytes);
  // With max_bytes 16 and a 100-byte value, the first call fails with ERANGE and the second reads
  // all 100 bytes into the larger buffer, which are then cut to 16. When max_bytes is already at
  // least kXattrSizeMax there is no second try.
  ssize_t got = ::getxattr(path.c_str(), name.c_str(), buffer.data(), buffer.size());
  if (got < 0 && errno == ERANGE && max_bytes < kXattrSizeMax) {
    buffer.resize(kXattrSizeMax);
    got = ::getxattr(path.c_str(), name.c_str(), buffer.data(), buffer.size());
  }
  if (got < 0) return last_error();
  // Only a prefix of at most max_bytes is returned, however long the value is.
  buffer.resize(std::min(static_cast<size_t>(got), max_bytes));
  return buffer;
}

std::expected<void, OsError> create_xattr(int fd, const std::string& name, std::string_view value) {
  // XATTR_CREATE makes the call fail with EEXIST when the attribute already exists, so an existing
  // value is never overwritten.
  if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), XATTR_CREATE) != 0) {
    return last_error();
  }
  return {};
}

XattrSupport probe_xattr_support(const std::filesystem::path& path) {
  // A size of 0 asks only for the value's length. ENODATA means the attribute is absent but the
  // namespace works, and ERANGE also shows support. Any other errno, such as a missing path, gives
  // kUnknown.
  if (::getxattr(path.c_str(), kProbeAttribute, nullptr, 0) >= 0) return XattrSupport::kSupported;
  switch (errno) {
    case ENOTSUP: return XattrSupport::kUnsupported;  // == EOPNOTSUPP on Linux
    case ENODATA:
    case ERANGE: return XattrSupport::kSupported;
    default: return XattrSupport::kUnknown;
  }
}

std::expected<UniqueFd, OsError> open_for_attributes(const std::filesystem::path& path) {
  const std::filesystem::path leaf = path.filename();
  // A path ending in a separator has an empty filename and is refused, as are "." and "..".
  if (leaf.empty() || leaf == "." || leaf == "..") {
    return std::unexpected(OsError::from_errno(EINVAL));
  }
  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  UniqueFd parent_fd(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd) return last_error();
  // O_NOFOLLOW makes a link at the leaf fail, and O_NONBLOCK keeps the open from waiting on a
  // FIFO.
  UniqueFd fd(::openat(parent_fd.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return last_error();
  return fd;
}

std::expected<FileAttributesAndTimes, OsError> read_attributes_and_times(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  FileAttributesAndTimes info;
  // The file counts as read-only only when none of the three write bits is set. A plain file with
  // neither flag gets kNormal.
  if ((st.st_mode & 0222) == 0) info.attributes |= file_attribute::kReadOnly;
  if (S_ISDIR(st.st_mode)) info.attributes |= file_attribute::kDirectory;
  if (info.attributes == 0) info.attributes = file_attribute::kNormal;
  info.is_regular_file = S_ISREG(st.st_mode);
  info.last_access = st.st_atim;
  info.last_write = st.st_mtim;
  return info;
}

std::expected<void, OsError> set_file_attributes(int fd, uint32_t attributes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  // The mask 07777 keeps the setuid, setgid and sticky bits, so fchmod does not clear them.
  const mode_t mode = st.st_mode & 07777;
  mode_t wanted = mode;
  // Setting read-only clears every write bit. Clearing it adds owner write only when no write bit
  // is set, so 0444 becomes 0644, while 0464 stays as it is. fchmod is skipped when nothing
  // changes.
  if (attributes & file_attribute::kReadOnly) {
    wanted = mode & ~mode_t{0222};
  } else if ((mode & 0222) == 0) {
    wanted = mode | S_IWUSR;
  }
  if (wanted != mode && ::fchmod(fd, wanted) != 0) return last_error();
  return {};
}

std::expected<void, OsError> set_file_times(int fd, const std::timespec& last_access,
                                            const std::timespec& last_write) {
  // futimens takes the access time first and the modification time second, and sets both.
  const struct timespec times[2] = {last_access, last_write};
  if (::futimens(fd, times) != 0) return last_error();
  return {};
}

}  // namespace orvanta::platform
