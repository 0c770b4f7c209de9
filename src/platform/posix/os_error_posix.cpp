/*
 * Translates POSIX errno values into OsError records that carry the errno, a numeric system code
 * and an ErrorKind. from_errno fills all three. windows_code_for_errno maps the errno to the code,
 * and error_kind_for_errno picks the kind: it decides a few errno values itself and sends the rest
 * through the code table of error_kind_for_system_code. of builds an error from a kind by choosing
 * an errno that maps back to that kind. of_kind and from_system_code set no errno and carry caller
 * text instead, which message returns as it is.
 */
#include <cerrno>
#include <cstring>

#include "platform/os_error.h"

namespace orvanta::platform {

// An unmapped errno, zero included, gives 0, which error_kind_for_system_code classes as kOther.
// Several errno values share one code (EBUSY and ETXTBSY both give 32), so the code alone cannot
// recover the errno.
uint32_t windows_code_for_errno(int e) {
  switch (e) {
    case ENOENT: return 2;
    case ENOTDIR: return 3;
    case EACCES:
    case EPERM: return 5;
    case EBADF: return 6;
    case EXDEV: return 17;
    case EROFS: return 19;
    case EBUSY:
    case ETXTBSY: return 32;
    case ENETDOWN:
    case ENETUNREACH:
    case ENETRESET:
    case ECONNABORTED:
    case ECONNRESET:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ESTALE: return 59;
    case EEXIST: return 183;
    case EINVAL: return 87;
    case ENOSPC:
    case EDQUOT: return 112;
    case EILSEQ: return 123;
    case ENOTEMPTY: return 145;
    case ENAMETOOLONG: return 206;
    case ENOTSUP:  // == EOPNOTSUPP on Linux
    case ENOSYS: return 50;
    case ETIMEDOUT: return 1460;
    default: return 0;
  }
}

// The table also lists codes that windows_code_for_errno never produces, such as 10060, so codes
// passed to from_system_code are classed as well. An unlisted code gives kOther; for example EXDEV
// gives 17, which falls to kOther.
ErrorKind error_kind_for_system_code(uint32_t code) {
  switch (code) {
    case 2: case 3: case 15: case 53: case 67:
      return ErrorKind::kNotFound;
    case 5: case 10013:
      return ErrorKind::kPermissionDenied;
    case 80: case 183:
      return ErrorKind::kAlreadyExists;
    case 121: case 258: case 594: case 995: case 1053: case 1121: case 1460: case 5910:
    case 7012: case 7040: case 8014: case 8226: case 9705: case 10060: case 13805:
    case 15402: case 15403:
      return ErrorKind::kTimedOut;
    case 39: case 112:
      return ErrorKind::kStorageFull;
    case 123: case 161: case 206:
      return ErrorKind::kInvalidFileName;
    default:
      return ErrorKind::kOther;
  }
}

// These cases come before the code table because the table would class them differently. ENOTDIR
// gives 3, which the table reads as kNotFound, and EINVAL gives 87, which the table reads as
// kOther.
ErrorKind error_kind_for_errno(int e) {
  switch (e) {
    case ENOTDIR: return ErrorKind::kNotADirectory;
    case EINVAL: return ErrorKind::kInvalidArgument;
    case ENOTSUP:  // == EOPNOTSUPP on Linux
    case ENOSYS: return ErrorKind::kUnsupported;
    case EBADF: return ErrorKind::kBadDescriptor;
    default: return error_kind_for_system_code(windows_code_for_errno(e));
  }
}

OsError OsError::from_errno(int errno_value) {
  OsError error;
  error.errno_ = errno_value;
  error.system_code_ = windows_code_for_errno(errno_value);
  error.kind_ = error_kind_for_errno(errno_value);
  return error;
}

// Reads errno at once, so it must be called before any other call that can overwrite errno.
OsError OsError::last() { return from_errno(errno); }

// Each kind maps to an errno whose trip through from_errno gives the same kind back. For example,
// kInvalidFileName picks ENAMETOOLONG, which gives 206, which the table classes as
// kInvalidFileName again.
OsError OsError::of(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kNotFound: return from_errno(ENOENT);
    case ErrorKind::kPermissionDenied: return from_errno(EPERM);
    case ErrorKind::kAlreadyExists: return from_errno(EEXIST);
    case ErrorKind::kTimedOut: return from_errno(ETIMEDOUT);
    case ErrorKind::kStorageFull: return from_errno(ENOSPC);
    case ErrorKind::kInvalidFileName: return from_errno(ENAMETOOLONG);
    case ErrorKind::kNotADirectory: return from_errno(ENOTDIR);
    case ErrorKind::kInvalidArgument: return from_errno(EINVAL);
    case ErrorKind::kUnsupported: return from_errno(ENOSYS);
    case ErrorKind::kBadDescriptor: return from_errno(EBADF);
    case ErrorKind::kOther: break;
  }
  // Reached for kOther and for any value outside the enumerators. EIO has no code (0), so its kind
  // is kOther.
  return from_errno(EIO);
}

// Leaves the system code and errno untouched, so message returns only `text`.
OsError OsError::of_kind(ErrorKind kind, std::string text) {
  OsError error;
  error.kind_ = kind;
  error.text_ = std::move(text);
  return error;
}

OsError OsError::from_system_code(uint32_t code, std::string text) {
  OsError error;
  error.system_code_ = code;
  error.kind_ = error_kind_for_system_code(code);
  error.text_ = std::move(text);
  return error;
}

// An error that carries an errno ignores text_ and yields the system's description followed by
// "(os error N)", N being the errno.
std::string OsError::message() const {
  if (errno_ == 0) return text_;
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char* text = strerror_r(errno_, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(errno_) + ")";
}

}  // namespace orvanta::platform
