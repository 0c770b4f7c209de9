// The operating-system error value.
//
// The errno is kept as it came; a Windows-equivalent system error number is attached, because the
// program's classification tables (application error codes, engine messages) speak of those numbers.
// Errors the program creates without an OS call carry only a kind. The display text is
// "{strerror} (os error {errno})".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvanta::platform {

// The error kinds callers tell apart; every other error is kOther. An error with a system number
// has the kind its number gives (error_kind_for_system_code), except the four kinds below the line,
// which only an errno tells and which the classification tables treat as their numbers say.
enum class ErrorKind {
  kOther,
  kNotFound,
  kPermissionDenied,
  kAlreadyExists,
  kTimedOut,
  kStorageFull,
  kInvalidFileName,
  // ---
  kNotADirectory,    // ENOTDIR (system number 3)
  kInvalidArgument,  // EINVAL (87)
  kUnsupported,      // ENOSYS, ENOTSUP (50)
  kBadDescriptor,    // EBADF (6)
};

class OsError {
 public:
  // An error from an OS call; errno_value must be non-zero.
  static OsError from_errno(int errno_value);
  // The calling thread's current errno.
  static OsError last();
  // The error an OS call reports for `kind`, with its errno: kNotFound ENOENT, kNotADirectory
  // ENOTDIR, kAlreadyExists EEXIST, kInvalidArgument EINVAL, kUnsupported ENOSYS, kBadDescriptor
  // EBADF, kPermissionDenied EPERM, kTimedOut ETIMEDOUT, kStorageFull ENOSPC, kInvalidFileName
  // ENAMETOOLONG; kOther EIO. For errors the program finds itself where a call would have failed.
  static OsError of(ErrorKind kind);
  // An error the program creates itself, without a system number.
  static OsError of_kind(ErrorKind kind, std::string text);
  // An error known only by its Windows system error number (reported by an engine, say).
  static OsError from_system_code(uint32_t code, std::string text);

  // The errno, or 0 for an error created with only a kind.
  int errno_value() const { return errno_; }
  // The Windows-equivalent system error number; nothing for an error created with only a kind.
  // An errno with no equivalent gives 0.
  std::optional<uint32_t> system_code() const { return system_code_; }
  ErrorKind kind() const { return kind_; }
  // "{strerror} (os error {errno})", or the text given to of_kind / from_system_code.
  std::string message() const;

  friend bool operator==(const OsError&, const OsError&) = default;

 private:
  int errno_ = 0;
  std::optional<uint32_t> system_code_;
  ErrorKind kind_ = ErrorKind::kOther;
  std::string text_;
};

// The Windows-equivalent system error number of an errno (0 when there is none).
uint32_t windows_code_for_errno(int errno_value);
// The kind of a Windows system error number.
ErrorKind error_kind_for_system_code(uint32_t code);
// The kind of an errno.
ErrorKind error_kind_for_errno(int errno_value);

}  // namespace orvanta::platform
