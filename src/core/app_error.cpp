/*
 * Maps each application error code to its text name and back, builds and reads the " [QV:<name>]"
 * tag that carries a code at the end of a message, and derives a code from an OS I/O error. The
 * name table is indexed by the enum's underlying value, so names, codes and indices stay in step
 * only while both lists keep the same order. Adding a tag first checks whether the message already
 * ends with that same tag, so tagging twice leaves one tag. The I/O mapping checks the system
 * number for network failures, then the error kind, then the number again.
 */
#include "core/app_error.h"

#include <array>

namespace orvanta {

namespace {

// Entry i is the name of AppErrorCode i; a new code goes in at the same position here and in the
// enum, with kAppErrorCodeCount raised to match.
constexpr std::array<std::string_view, kAppErrorCodeCount> kNames = {
    "ERR_PW_REQUIRED",
    "ERR_PW_WRONG",
    "ERR_ZIP_PASSWORD_CHARACTERS",
    "ERR_PASSWORD_TRANSPORT_CHARACTERS",
    "ERR_PASSWORD_TRANSPORT_TOO_LONG",
    "ERR_ARCHIVE_DAMAGED",
    "ERR_ARCHIVE_UNREADABLE",
    "ERR_VOLUME_FIRST_MISSING",
    "ERR_VOLUME_PART_MISSING",
    "ERR_UNSUPPORTED_FORMAT",
    "ERR_ARCHIVE_LIMIT_EXCEEDED",
    "ERR_ARCHIVE_ENTRY_UNSUPPORTED",
    "ERR_CREATE_NOT_SUPPORTED",
    "ERR_DISK_FULL",
    "ERR_PATH_TOO_LONG",
    "ERR_ACCESS_DENIED",
    "ERR_DEST_NOT_WRITABLE",
    "ERR_DEST_EXISTS",
    "ERR_DEST_UNSAFE",
    "ERR_CANCELLED",
    "ERR_TIMEOUT",
    "ERR_ENGINE_LAUNCH",
    "ERR_ENGINE_CRASHED",
    "ERR_ENGINE_FAILED",
    "ERR_NETWORK_UNAVAILABLE",
    "ERR_DEST_CAPABILITY_UNSUPPORTED",
    "ERR_INPUT_NOT_FOUND",
    "ERR_INPUT_EMPTY",
    "ERR_SETTINGS_IO",
    "ERR_SECRET_INVALID_ALIAS",
    "ERR_SECRET_INVALID_VALUE",
    "ERR_SECRET_ALREADY_EXISTS",
    "ERR_SECRET_MISSING",
    "ERR_SECRET_LOCKED",
    "ERR_SECRET_STORE_UNAVAILABLE",
    "ERR_SECRET_STALE",
    "ERR_SECRET_REGISTER_FAILED",
    "ERR_SECRET_UPDATE_FAILED",
    "ERR_SECRET_DELETE_FAILED",
    "ERR_SECRET_EXISTS_FAILED",
    "ERR_SECRET_RESOLVE_FAILED",
    "ERR_SECRET_CAPABILITY_REGISTRATION_FAILED",
    "ERR_AUTOMATION_BINDING_UNAVAILABLE",
    "ERR_AUTOMATION_REVALIDATION_FAILED",
    "ERR_AUTOMATION_STATE_CONFLICT",
    "ERR_AUTOMATION_CREATE_FAILED",
    "ERR_QUIT_ACTIVE",
    "ERR_QUIT_OP_WINDOW",
    "ERR_QUIT_PENDING",
    "ERR_QUIT_AUTOMATION_DRAIN",
    "ERR_INTERNAL",
};

// The leading space separates the tag from the message text, and error_tag_of_message searches for
// this whole sequence.
constexpr std::string_view kTagOpen = " [QV:";

// Only this code's own tag counts: a message ending in another code's tag gets a second tag
// appended.
bool ends_with_tag(std::string_view message, AppErrorCode code) {
  const std::string tag = format_error_tag(code);
  return message.size() >= tag.size() && message.ends_with(tag);
}

}  // namespace

std::string_view app_error_code_name(AppErrorCode code) {
  return kNames[static_cast<size_t>(code)];
}

// Exact, case-sensitive linear search; the index found is the code because the table follows enum
// order.
std::optional<AppErrorCode> app_error_code_from_name(std::string_view name) {
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<AppErrorCode>(i);
  }
  return std::nullopt;
}

std::optional<AppErrorCode> app_error_code_from_index(size_t index) {
  // For example, index 51 gives nothing and index 50 gives ERR_INTERNAL.
  if (index >= kAppErrorCodeCount) return std::nullopt;
  return static_cast<AppErrorCode>(index);
}

// For ERR_DISK_FULL this builds " [QV:ERR_DISK_FULL]".
std::string format_error_tag(AppErrorCode code) {
  std::string tag(kTagOpen);
  tag += app_error_code_name(code);
  tag += ']';
  return tag;
}

std::string message_with_error_tag(std::string_view message, AppErrorCode code) {
  return message_with_error_tag_owned(std::string(message), code);
}

std::string message_with_error_tag_owned(std::string message, AppErrorCode code) {
  // "Disk full [QV:ERR_DISK_FULL]" stays as it is for ERR_DISK_FULL, while "Disk full" gains the
  // tag.
  if (!ends_with_tag(message, code)) message += format_error_tag(code);
  return message;
}

std::optional<std::string_view> error_tag_of_message(std::string_view message) {
  // Searching from the end makes the last tag win when a message holds several.
  const size_t open = message.rfind(kTagOpen);
  if (open == std::string_view::npos) return std::nullopt;
  const size_t start = open + kTagOpen.size();
  // "x [QV:]" yields an empty view; a tag with no closing bracket yields nothing.
  const size_t close = message.find(']', start);
  if (close == std::string_view::npos) return std::nullopt;
  // A view into the caller's message, valid only while that message lives.
  return message.substr(start, close - start);
}

AppErrorCode app_error_code_from_io(const platform::OsError& error) {
  using platform::ErrorKind;
  const std::optional<uint32_t> number = error.system_code();
  // The listed numbers become ERR_NETWORK_UNAVAILABLE before the kind is consulted, so they
  // override whatever kind the error reports.
  if (number) {
    switch (*number) {
      case 53: case 58: case 59: case 64:
        return AppErrorCode::ERR_NETWORK_UNAVAILABLE;
      default:
        break;
    }
  }
  // An error with a system number has the kind its number gives (or a finer one its errno gives,
  // classified below by the number); one without carries its own.
  switch (error.kind()) {
    case ErrorKind::kNotFound: return AppErrorCode::ERR_INPUT_NOT_FOUND;
    case ErrorKind::kPermissionDenied: return AppErrorCode::ERR_ACCESS_DENIED;
    case ErrorKind::kAlreadyExists: return AppErrorCode::ERR_DEST_EXISTS;
    case ErrorKind::kTimedOut: return AppErrorCode::ERR_TIMEOUT;
    case ErrorKind::kStorageFull: return AppErrorCode::ERR_DISK_FULL;
    case ErrorKind::kInvalidFileName: return AppErrorCode::ERR_PATH_TOO_LONG;
    // These kinds are too broad to pick a code, so they fall through to the system number below.
    case ErrorKind::kOther:
    case ErrorKind::kNotADirectory:
    case ErrorKind::kInvalidArgument:
    case ErrorKind::kUnsupported:
    case ErrorKind::kBadDescriptor:
      break;  // their system numbers tell
  }
  // With no system number, a kind left unresolved above can only end as ERR_INTERNAL.
  if (!number) return AppErrorCode::ERR_INTERNAL;
  // Reached only for the kinds that break out of the switch above; numbers not listed give
  // ERR_INTERNAL.
  switch (*number) {
    case 1: case 6: case 50: case 87:
      return AppErrorCode::ERR_DEST_CAPABILITY_UNSUPPORTED;
    case 2: case 3:
      return AppErrorCode::ERR_INPUT_NOT_FOUND;
    case 5: case 32: case 33:
      return AppErrorCode::ERR_ACCESS_DENIED;
    case 19:
      return AppErrorCode::ERR_DEST_NOT_WRITABLE;
    case 39: case 112:
      return AppErrorCode::ERR_DISK_FULL;
    case 80: case 183:
      return AppErrorCode::ERR_DEST_EXISTS;
    case 111: case 206:
      return AppErrorCode::ERR_PATH_TOO_LONG;
    default:
      return AppErrorCode::ERR_INTERNAL;
  }
}

}  // namespace orvanta
