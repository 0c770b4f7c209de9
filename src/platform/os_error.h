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

// The error kinds the classification tables distinguish; every other error is kOther.
enum class ErrorKind {
  kOther,
  kNotFound,
  kPermissionDenied,
  kAlreadyExists,
  kTimedOut,
  kStorageFull,
  kInvalidFileName,
};

class OsError {
 public:
  // An error from an OS call; errno_value must be non-zero.
  static OsError from_errno(int errno_value);
  // The calling thread's current errno.
  static OsError last();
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

}  // namespace orvanta::platform
