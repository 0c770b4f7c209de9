// A failure reported to the user, as a value: its application error code and its text.
//
// A layer that detects a failure returns this value; a layer that needs to know what kind of
// failure it was reads `code`, never the tag back from a message. The value becomes the tagged
// message "text [QV:CODE]" once, where it leaves for a caller that takes messages.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "platform/os_error.h"

namespace orvanta {

struct AppFailure {
  AppErrorCode code = AppErrorCode::ERR_INTERNAL;
  std::string text;
  // False for a failure whose text reaches the user without a tag (an engine's or a reader's own
  // words that never carried one); such a failure counts as ERR_INTERNAL for every caller.
  bool shows_tag = true;
  // The stable failure code the failure is recorded under, a constant, where its application error
  // code alone would give only the action's fallback: an ERR_INTERNAL failure that names what
  // failed, so that the user reads its own text. Empty: as its code says.
  std::string_view failure_code = {};

  // A failure whose message is `text` exactly, without a tag.
  static AppFailure untagged(std::string text);

  // The failure as the user reads it: the text with the code's tag at its end (once: a text that
  // already ends with that tag keeps it as it is); the text alone when it shows no tag.
  std::string message() const;

  friend bool operator==(const AppFailure&, const AppFailure&) = default;
};

// The failure of an I/O operation: `text`, with the code the OS error stands for.
AppFailure app_failure_from_io(std::string_view text, const platform::OsError& error);

// Writes the message (for test and diagnostic output).
std::ostream& operator<<(std::ostream& out, const AppFailure& failure);

}  // namespace orvanta
