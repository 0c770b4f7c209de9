// Reading 7zz's output: the live standard output of a run (processed items and percentages), the
// classification of a failed run's text into an application error code and a password verdict,
// and the warning verdict of the summary that ends an extraction or a test.
//
// 7zz reports its outcome only through its exit code and free English text. The rules below are
// ordered text searches; the first that matches decides. Entry and archive names are outside
// input: the searches see only 7zz's own words (engine_own_text), and engine text placed into a
// message of ours never carries a tag (" [QV:" is neutralised), so a crafted name cannot decide a
// failure's code.
//
// Nothing here fails: text that is not recognised falls to ERR_ENGINE_FAILED, to the outcome
// other, to PW_OTHER or to false.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "engine_common/engine_records.h"

namespace orvanta {

// --- Live standard output -----------------------------------------------------------------------

// The percentage at the start of a line: leading white space, then ASCII digits followed directly
// by '%'; the number (which must fit in 32 bits) limited to 100. Nothing otherwise.
std::optional<uint8_t> parse_progress_percent(std::string_view line);

// Where the name of a processed item begins in one line of 7zz's output (the text before its line
// feed), which opens with the marker or with a progress display (a percentage, "  0M Scan"): the
// first `marker` ("- " for an extraction, "T " for a test) that opens the line or
// stands where backspaces or a carriage return brought the line back to its start, while the line
// as a terminal shows it holds nothing but spaces, digits and '%'. 7zz erases a progress display
// (a percentage, a count, the name of a skipped item, "Scan" and a folder: whatever it held) with
// one backspace per byte, as many spaces and as many backspaces again, so an item after it is
// found; a marker inside a name comes after the real one, and a display that a name moves back
// over still shows its own text. The name runs to the end of the line. Nothing when the line is
// no item line.
std::optional<size_t> item_name_start(std::string_view line, std::string_view marker);

// Follows 7zz's standard output as it arrives. 7zz writes one processed item per line ("- " and
// the name, after the progress display it erased) and prints a name's carriage returns and
// backspaces as they are (a line feed in a name becomes '_'), so an item is recognised on its
// whole line (item_name_start) and counted when the line ends: the item callback with the name
// (a carriage return before the line feed removed), then the progress callback with the last
// percentage. Outside item lines the bytes are split into segments at carriage returns, line feeds
// and backspaces (7zz on Linux erases its progress display with backspaces); a segment, decoded as
// UTF-8 with invalid sequences replaced, may carry a percentage above the last one reported (the
// progress callback). The collected text keeps the output line by line (lines end at line feeds;
// a name's carriage return stays inside its line) for the summary and for failure messages.
class SevenZipOutputReader {
 public:
  SevenZipOutputReader(ProgressCallback progress, ItemCallback item)
      : progress_(std::move(progress)), item_(std::move(item)) {}

  // Feeds the next bytes, in any split.
  void feed(std::string_view bytes);
  // The end of the output: the last line, even without a line end.
  void finish();

  const std::string& collected() const { return collected_; }
  uint32_t item_count() const { return items_; }
  // The last percentage reported, or nothing before any.
  std::optional<uint8_t> last_percent() const { return last_percent_; }

 private:
  void end_segment();
  void end_line();

  ProgressCallback progress_;
  ItemCallback item_;
  std::string segment_;  // bytes since the last CR, LF or BS
  std::string line_;     // bytes since the last LF
  bool in_item_ = false;  // line_ is a processed item's line
  std::string collected_;
  uint32_t items_ = 0;
  std::optional<uint8_t> last_percent_;
};

// --- Failure classification ---------------------------------------------------------------------

// 7zz's own words in a failure's text, line by line, without what it prints of outside input.
// First its progress displays go, each from its opening ("  5%", "  0M Scan /dir/") to its
// erasure, whatever it holds (a folder, shortened to "start . end/" past some 66 bytes); then
// processed items ("- name", "T name"), listing paths ("Path = name"), the entry or file an error
// report "ERROR: <message> : <name>" ends with (of "ERROR: Cannot ... : errno=NN : <text> :
// <path>" the system error is kept), and every archive path with each folder on the way to it,
// wherever it stands: the path 7zz was given (`archive`; 7zz prints a line feed in it as '_', and
// the text holds U+FFFD for a byte that is no UTF-8), announced or not, and those 7zz announces
// after "Extracting archive: ", "Testing archive: " or "Listing archive: " (paths are compared
// trimmed). Every phrase and errno rule below searches only this text.
std::string engine_own_text(std::string_view text, std::string_view archive = {});

// The application error code of a failed run's text, of a run given `archive`. System errors in
// the "errno=NN :" form come first (28, 122 disk full; 13, 1 access denied; 30 destination not
// writable; 100, 101, 107, 112, 113, 116 network unavailable), then the phrases, compared in ASCII
// lower case: "not enough space", "disk full" (disk full); "access is denied", "access denied"
// (access denied); "crc failed", "data error", "unexpected end of data", "headers error"
// (damaged); a line exactly "open error: cannot open the file as [<letters or digits>] archive",
// "cannot open the file as archive", "can not open the file as archive", "is not supported
// archive", "unsupported method" (unreadable); "network path was not found", "cannot perform the
// requested operation", "unexpected network error", "network name is no longer available"
// (network); otherwise ERR_ENGINE_FAILED.
AppErrorCode classify_engine_error_text(std::string_view text, std::string_view archive = {});

enum class PasswordOutcome : uint8_t { kNone = 0, kWrong = 1, kRequired = 2, kOther = 3 };

// The password failures.
AppFailure password_wrong_message();     // "[PW_WRONG] ..." ERR_PW_WRONG
AppFailure password_required_message();  // "[PW_REQUIRED] ..." ERR_PW_REQUIRED
AppFailure password_other_message();     // "[PW_OTHER] ..." ERR_ARCHIVE_UNREADABLE
// The password-transport failures.
AppFailure password_too_long_message();
AppFailure password_characters_message();

// The verdict of a failed run of run_sevenzip, from the exit code it carries: none without one;
// 0 or 1 none; 255 required when the engine's own words (engine_own_text, with the run's archive)
// hold "Break signaled" or "Enter password"; 2 wrong when they hold "Wrong password" or "Cannot
// open encrypted archive"; otherwise other.
PasswordOutcome classify_password_outcome(const EngineFailure& failure);

// For runs that were given a password: the transport failures keep their own text; a
// cancellation, a run that never reached the engine (no exit code) and one whose engine text
// classifies as disk full, access denied, destination not writable or network unavailable keep
// their failure; otherwise wrong gives PW_WRONG, required PW_REQUIRED, none and other PW_OTHER.
AppFailure password_failure_message(const EngineFailure& failure);

// For runs without a password: wrong gives PW_WRONG, required PW_REQUIRED; otherwise the run's
// failure unchanged.
AppFailure password_hint_message(const EngineFailure& failure);

// For a failed technical listing of `archive` that the engine ended with `code`, by the engine's
// own words in `text`: 255 with "Break signaled" or "Enter password" PW_REQUIRED; 2 with "Wrong
// password" or "Cannot open encrypted archive" PW_WRONG; anything else PW_OTHER.
AppFailure listing_password_message(int32_t code, std::string_view text,
                                    std::string_view archive = {});
// The same for a failed capture run: by its exit code and text when the engine ended it; else
// (the runner's own failure) a transport failure keeps its text, anything else gives PW_OTHER.
AppFailure listing_password_message(const EngineFailure& failure);

// The failed extraction outcome of a failure: cancelled exactly when its code is ERR_CANCELLED;
// no residual items, no commit details.
ExtractOutcome error_outcome_from_message(AppFailure failure);

// Whether the summary at the end of an extraction's or test's output reports warnings.
bool parse_sevenzip_summary(std::string_view output);

// Engine text made safe to place inside a message of ours: every " [QV:" becomes " [QV ", so that
// only the tag we append is read back.
std::string neutralize_engine_tags(std::string_view text);

}  // namespace orvanta
