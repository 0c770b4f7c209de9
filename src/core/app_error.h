// Application error codes and the message tags that carry them.
//
// A user-facing failure message ends with a tag " [QV:<name>]" naming one of the 51 codes. The layer
// that detects a failure appends the tag; a higher layer reads it back to choose a failure code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os_error.h"

namespace orvanta {

enum class AppErrorCode : uint8_t {
  ERR_PW_REQUIRED = 0,
  ERR_PW_WRONG = 1,
  ERR_ZIP_PASSWORD_CHARACTERS = 2,
  ERR_PASSWORD_TRANSPORT_CHARACTERS = 3,
  ERR_PASSWORD_TRANSPORT_TOO_LONG = 4,
  ERR_ARCHIVE_DAMAGED = 5,
  ERR_ARCHIVE_UNREADABLE = 6,
  ERR_VOLUME_FIRST_MISSING = 7,
  ERR_VOLUME_PART_MISSING = 8,
  ERR_UNSUPPORTED_FORMAT = 9,
  ERR_ARCHIVE_LIMIT_EXCEEDED = 10,
  ERR_ARCHIVE_ENTRY_UNSUPPORTED = 11,
  ERR_CREATE_NOT_SUPPORTED = 12,
  ERR_DISK_FULL = 13,
  ERR_PATH_TOO_LONG = 14,
  ERR_ACCESS_DENIED = 15,
  ERR_DEST_NOT_WRITABLE = 16,
  ERR_DEST_EXISTS = 17,
  ERR_DEST_UNSAFE = 18,
  ERR_CANCELLED = 19,
  ERR_TIMEOUT = 20,
  ERR_ENGINE_LAUNCH = 21,
  ERR_ENGINE_CRASHED = 22,
  ERR_ENGINE_FAILED = 23,
  ERR_NETWORK_UNAVAILABLE = 24,
  ERR_DEST_CAPABILITY_UNSUPPORTED = 25,
  ERR_INPUT_NOT_FOUND = 26,
  ERR_INPUT_EMPTY = 27,
  ERR_SETTINGS_IO = 28,
  ERR_SECRET_INVALID_ALIAS = 29,
  ERR_SECRET_INVALID_VALUE = 30,
  ERR_SECRET_ALREADY_EXISTS = 31,
  ERR_SECRET_MISSING = 32,
  ERR_SECRET_LOCKED = 33,
  ERR_SECRET_STORE_UNAVAILABLE = 34,
  ERR_SECRET_STALE = 35,
  ERR_SECRET_REGISTER_FAILED = 36,
  ERR_SECRET_UPDATE_FAILED = 37,
  ERR_SECRET_DELETE_FAILED = 38,
  ERR_SECRET_EXISTS_FAILED = 39,
  ERR_SECRET_RESOLVE_FAILED = 40,
  ERR_SECRET_CAPABILITY_REGISTRATION_FAILED = 41,
  ERR_AUTOMATION_BINDING_UNAVAILABLE = 42,
  ERR_AUTOMATION_REVALIDATION_FAILED = 43,
  ERR_AUTOMATION_STATE_CONFLICT = 44,
  ERR_AUTOMATION_CREATE_FAILED = 45,
  ERR_QUIT_ACTIVE = 46,
  ERR_QUIT_OP_WINDOW = 47,
  ERR_QUIT_PENDING = 48,
  ERR_QUIT_AUTOMATION_DRAIN = 49,
  ERR_INTERNAL = 50,
};

inline constexpr size_t kAppErrorCodeCount = 51;

// The code's name, the only text form of the code ("ERR_DISK_FULL").
std::string_view app_error_code_name(AppErrorCode code);
// The code with this exact name, or nothing.
std::optional<AppErrorCode> app_error_code_from_name(std::string_view name);
// The code with this index (0..50), or nothing.
std::optional<AppErrorCode> app_error_code_from_index(size_t index);

// " [QV:<name>]".
std::string format_error_tag(AppErrorCode code);

// The message with the code's tag at its end, unless it already ends with that same tag.
std::string message_with_error_tag(std::string_view message, AppErrorCode code);
std::string message_with_error_tag_owned(std::string message, AppErrorCode code);

// The code name of the last " [QV:" in the message, up to the first "]" after it (possibly empty),
// as a view into the message; nothing when there is no such tag.
std::optional<std::string_view> error_tag_of_message(std::string_view message);

// The application error code of an I/O error: by its system error number and its kind.
AppErrorCode app_error_code_from_io(const platform::OsError& error);

}  // namespace orvanta
