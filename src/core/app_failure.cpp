/*
 * Builds and prints AppFailure values: message() adds the code's tag only when shows_tag is set,
 * and an untagged failure is ERR_INTERNAL with its text shown exactly as given.
 */
#include "core/app_failure.h"

#include <ostream>
#include <utility>

namespace orvanta {

AppFailure AppFailure::untagged(std::string text) {
  return AppFailure{AppErrorCode::ERR_INTERNAL, std::move(text), false};
}

std::string AppFailure::message() const {
  return shows_tag ? message_with_error_tag(text, code) : text;
}

AppFailure app_failure_from_io(std::string_view text, const platform::OsError& error) {
  return AppFailure{app_error_code_from_io(error), std::string(text)};
}

std::ostream& operator<<(std::ostream& out, const AppFailure& failure) {
  return out << failure.message();
}

}  // namespace orvanta
