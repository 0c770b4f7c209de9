// Exact JSON writing: the compact form of every document and the two-space pretty form.
//
// Texts written here are byte-exact and never depend on a locale:
// - Strings: quotation mark and reverse solidus get a reverse solidus; U+0008, U+0009, U+000A,
//   U+000C and U+000D are written \b, \t, \n, \f, \r; every other byte below 0x20 as \u00xx with
//   lower-case hex; everything else, "/" and U+007F included, unchanged. Ill-formed UTF-8 is
//   written as U+FFFD per maximal subpart (platform/utf8.h), so any text yields a readable document.
// - Integers in decimal without sign (unsigned), exponent or leading zeros.
// - Doubles: the shortest digits that read back to the same double. Plain decimal when
//   1e-5 <= |x| < 1e21, with ".0" after an integral value ("3.0", "-0.0", "100000000000000000000.0");
//   otherwise the shortest scientific form with a lower-case "e", no "+" and no leading exponent
//   zeros ("1e21", "1.5e-7", "1.7976931348623157e308"). Every such text has a fraction or an
//   exponent, so it reads back as a double, never as an integer. NaN and infinities are written
//   as null.
// - Objects list their members in the order the Object holds them: declared order for objects
//   built with Object::append, ascending byte order of the key for value-form trees built with
//   Object::insert (or put in that order by sort_keys, json/value.h).
// All functions append to `out`; none keeps state, so any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace orvanta::json {

// Appends `text` as a JSON string (with quotation marks), escaped as above.
void write_string(std::string& out, std::string_view text);
// Appends a double as above ("null" when not finite).
void write_double(std::string& out, double value);
void write_uint(std::string& out, uint64_t value);
void write_int(std::string& out, int64_t value);

// The compact form: no whitespace anywhere, no trailing newline.
void write_compact(const Value& value, std::string& out);
std::string to_compact(const Value& value);

// The pretty form: two spaces of indentation per level; a non-empty object is "{", a line break,
// one member per line as "key": value (colon and one space) indented one level deeper, members
// separated by "," and a line break, then a line break and "}" at the object's own indentation.
// Non-empty arrays follow the same layout with one element per line. An empty object or array is
// "{}" or "[]". No line break before the first or after the last byte.
void write_pretty(const Value& value, std::string& out);
std::string to_pretty(const Value& value);

// Writes one compact JSON value straight into a string, members in the order of the calls, for
// documents written in declared order without building a tree. Commas and colons are placed by
// the writer. Calling it out of order (a key inside an array, a value where a key is due, an end
// that does not match, a second top-level value) is a programming error: it throws InternalFault.
// Not thread-safe; one writer per document.
class CompactWriter {
 public:
  // Appends to `out`, which must outlive the writer.
  explicit CompactWriter(std::string& out) : out_(out) {}

  CompactWriter& begin_object();
  CompactWriter& end_object();
  CompactWriter& begin_array();
  CompactWriter& end_array();
  // The next member's key; the member's value follows with the next value call.
  CompactWriter& key(std::string_view name);

  CompactWriter& string_value(std::string_view text);
  CompactWriter& uint_value(uint64_t value);
  CompactWriter& int_value(int64_t value);
  CompactWriter& bool_value(bool value);
  CompactWriter& null_value();
  CompactWriter& double_value(double value);
  // A whole tree at this position, in compact form.
  CompactWriter& value(const Value& value);
  // Text that the caller guarantees is one complete compact JSON value; copied unchanged.
  CompactWriter& raw_value(std::string_view json_text);

  // True once one top-level value is written and every container is closed.
  bool complete() const { return top_written_ && stack_.empty(); }

 private:
  enum class Frame : unsigned char { kArray, kObjectKeyDue, kObjectValueDue };

  // Places the separator a value needs and checks that a value may stand here.
  void before_value();
  // Marks the value as finished in its container.
  void after_value();

  std::string& out_;
  std::vector<Frame> stack_;
  bool need_comma_ = false;
  bool top_written_ = false;
};

}  // namespace orvanta::json
