/*
 * Turns the value tree into JSON text, either compact or indented by two spaces per level, and
 * offers CompactWriter, which builds the same compact text one call at a time. Both paths go
 * through write_string, write_double and the integer writers. Strings are escaped so that control
 * bytes, quotes and backslashes never appear raw. Finite doubles always keep a fraction or an
 * exponent, so they read back as doubles. CompactWriter keeps its open arrays and objects on a
 * stack and throws InternalFault when a call comes out of order.
 */
#include "json/writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "platform/utf8.h"
#include "platform/internal_fault.h"

namespace orvanta::json {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void write_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\b': out.append("\\b"); return;
    case '\t': out.append("\\t"); return;
    case '\n': out.append("\\n"); return;
    case '\f': out.append("\\f"); return;
    case '\r': out.append("\\r"); return;
    default: {
      const char escape[] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
      out.append(escape, sizeof escape);
      return;
    }
  }
}

// No whitespace at all; object members come out in their stored order.
void write_compact_value(const Value& value, std::string& out) {
  switch (value.type()) {
    case Value::Type::kNull: out.append("null"); return;
    case Value::Type::kBool: out.append(value.as_bool() ? "true" : "false"); return;
    case Value::Type::kInt: write_int(out, value.as_int()); return;
    case Value::Type::kUint: write_uint(out, value.as_uint()); return;
    case Value::Type::kDouble: write_double(out, value.as_double()); return;
    case Value::Type::kString: write_string(out, value.as_string()); return;
    case Value::Type::kArray: {
      out.push_back('[');
      bool first = true;
      for (const Value& element : value.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_compact_value(element, out);
      }
      out.push_back(']');
      return;
    }
    case Value::Type::kObject: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.as_object().members()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, key);
        out.push_back(':');
        write_compact_value(member, out);
      }
      out.push_back('}');
      return;
    }
  }
}

void write_line_break(std::string& out, size_t level) {
  out.push_back('\n');
  out.append(2 * level, ' ');
}

// A non-empty container puts each element on its own line one level deeper, with ": " after keys,
// and its closing bracket back at its own level, so [1] at level 0 becomes "[\n  1\n]".
void write_pretty_value(const Value& value, std::string& out, size_t level) {
  if (value.is_array() && !value.as_array().empty()) {
    out.push_back('[');
    bool first = true;
    for (const Value& element : value.as_array()) {
      if (!first) out.push_back(',');
      first = false;
      write_line_break(out, level + 1);
      write_pretty_value(element, out, level + 1);
    }
    write_line_break(out, level);
    out.push_back(']');
    return;
  }
  if (value.is_object() && !value.as_object().empty()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, member] : value.as_object().members()) {
      if (!first) out.push_back(',');
      first = false;
      write_line_break(out, level + 1);
      write_string(out, key);
      out.append(": ");
      write_pretty_value(member, out, level + 1);
    }
    write_line_break(out, level);
    out.push_back('}');
    return;
  }
  // Scalars and empty containers look the same in both forms.
  write_compact_value(value, out);
}

}  // namespace

// Copies each run of unchanged bytes with one append, flushing the run before every escape or
// replacement. A well-formed multi-byte sequence stays in the run; an ill-formed one becomes
// kReplacementCharacter, and reading resumes after the subpart bytes that utf8_sequence_length
// reported.
void write_string(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t run_start = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++pos;
      continue;
    }
    if (c >= 0x80) {
      size_t subpart = 0;
      const size_t length = platform::utf8_sequence_length(text, pos, &subpart);
      if (length != 0) {
        pos += length;
        continue;
      }
      out.append(text.substr(run_start, pos - run_start));
      out.append(platform::kReplacementCharacter);
      pos += subpart;
      run_start = pos;
      continue;
    }
    out.append(text.substr(run_start, pos - run_start));
    write_escape(out, c);
    ++pos;
    run_start = pos;
  }
  out.append(text.substr(run_start));
  out.push_back('"');
}

void write_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  if (value == 0) {
    out.append(std::signbit(value) ? "-0.0" : "0.0");
    return;
  }
  // The shortest round-trip digits in scientific form ("-1.2345e+06"), then laid out by the
  // rule in the header.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                                    std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<size_t>(result.ptr - buffer));
  const size_t e_pos = text.find('e');
  std::string_view mantissa = text.substr(0, e_pos);
  // atoi takes the sign, so "+06" gives 6 and "-04" gives -4.
  const int exponent = std::atoi(std::string(text.substr(e_pos + 1)).c_str());

  if (!mantissa.empty() && mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  // The significant digits without the point: "1.2345" gives "12345", count 5.
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  const int count = static_cast<int>(digits.size());

  // Exponents from -5 to 20 are laid out in plain decimal: 1.2345e+06 gives 1234500.0, 1.25e+01
  // gives 12.5 and 1.2e-04 gives 0.00012.
  if (exponent >= -5 && exponent < 21) {
    if (exponent >= count - 1) {
      // Integral: all digits, then zeros up to the decimal point, then ".0".
      out.append(digits);
      out.append(static_cast<size_t>(exponent - (count - 1)), '0');
      out.append(".0");
    } else if (exponent >= 0) {
      out.append(digits, 0, static_cast<size_t>(exponent + 1));
      out.push_back('.');
      out.append(digits, static_cast<size_t>(exponent + 1));
    } else {
      out.append("0.");
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out.append(digits);
    }
    return;
  }
  // Otherwise scientific, with no plus sign and no leading zeros in the exponent: 1e+21 gives 1e21
  // and 1.5e-07 gives 1.5e-7.
  out.push_back(digits[0]);
  if (count > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  char exponent_text[8];
  const auto exponent_end = std::to_chars(exponent_text, exponent_text + sizeof exponent_text,
                                          exponent);
  out.append(exponent_text, exponent_end.ptr);
}

void write_uint(std::string& out, uint64_t value) {
  // 24 bytes hold the 20 digits of UINT64_MAX.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void write_int(std::string& out, int64_t value) {
  // Room for a sign plus the 19 digits of INT64_MIN.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void write_compact(const Value& value, std::string& out) { write_compact_value(value, out); }

std::string to_compact(const Value& value) {
  std::string out;
  write_compact_value(value, out);
  return out;
}

void write_pretty(const Value& value, std::string& out) { write_pretty_value(value, out, 0); }

std::string to_pretty(const Value& value) {
  std::string out;
  write_pretty_value(value, out, 0);
  return out;
}

// CompactWriter

void CompactWriter::before_value() {
  // Runs before every value. A second top-level value is refused. In an array, a comma goes before
  // each element but the first. In an object, a value is allowed only right after key().
  if (stack_.empty()) {
    if (top_written_) throw InternalFault("JSON writer: a second top-level value");
    return;
  }
  switch (stack_.back()) {
    case Frame::kArray:
      if (need_comma_) out_.push_back(',');
      return;
    case Frame::kObjectKeyDue:
      throw InternalFault("JSON writer: a value where a member key is due");
    case Frame::kObjectValueDue:
      return;  // the key placed its comma and colon
  }
}

// need_comma_ is one flag for the innermost frame: begin_* clears it and every finished value sets
// it, a closed container included. That is right for the parent too, since the container was the
// parent's element.
void CompactWriter::after_value() {
  if (stack_.empty()) {
    top_written_ = true;
    return;
  }
  // Back to awaiting a key, so the next key() or end_object() is accepted.
  if (stack_.back() == Frame::kObjectValueDue) stack_.back() = Frame::kObjectKeyDue;
  need_comma_ = true;
}

// Opens in the key-due state, so end_object() may follow at once for {}.
CompactWriter& CompactWriter::begin_object() {
  before_value();
  out_.push_back('{');
  stack_.push_back(Frame::kObjectKeyDue);
  need_comma_ = false;
  return *this;
}

CompactWriter& CompactWriter::end_object() {
  // Only the key-due state may close, so an object whose last key has no value yet cannot be
  // ended.
  if (stack_.empty() || stack_.back() != Frame::kObjectKeyDue) {
    throw InternalFault("JSON writer: end_object without an open object awaiting a key");
  }
  stack_.pop_back();
  out_.push_back('}');
  after_value();
  return *this;
}

CompactWriter& CompactWriter::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back(Frame::kArray);
  need_comma_ = false;
  return *this;
}

CompactWriter& CompactWriter::end_array() {
  if (stack_.empty() || stack_.back() != Frame::kArray) {
    throw InternalFault("JSON writer: end_array without an open array");
  }
  stack_.pop_back();
  out_.push_back(']');
  after_value();
  return *this;
}

CompactWriter& CompactWriter::key(std::string_view name) {
  if (stack_.empty() || stack_.back() != Frame::kObjectKeyDue) {
    throw InternalFault("JSON writer: a member key outside an object or where a value is due");
  }
  // The member's comma is written here, because before_value() writes none in the value-due state.
  if (need_comma_) out_.push_back(',');
  write_string(out_, name);
  out_.push_back(':');
  stack_.back() = Frame::kObjectValueDue;
  return *this;
}

// Each scalar writer wraps its text function between before_value() and after_value(); a throw
// from before_value() leaves out_ untouched.
CompactWriter& CompactWriter::string_value(std::string_view text) {
  before_value();
  write_string(out_, text);
  after_value();
  return *this;
}

CompactWriter& CompactWriter::uint_value(uint64_t value) {
  before_value();
  write_uint(out_, value);
  after_value();
  return *this;
}

CompactWriter& CompactWriter::int_value(int64_t value) {
  before_value();
  write_int(out_, value);
  after_value();
  return *this;
}

CompactWriter& CompactWriter::bool_value(bool value) {
  before_value();
  out_.append(value ? "true" : "false");
  after_value();
  return *this;
}

CompactWriter& CompactWriter::null_value() {
  before_value();
  out_.append("null");
  after_value();
  return *this;
}

CompactWriter& CompactWriter::double_value(double value) {
  before_value();
  write_double(out_, value);
  after_value();
  return *this;
}

// A whole tree counts as one value of the stream, written in write_compact_value's layout.
CompactWriter& CompactWriter::value(const Value& value) {
  before_value();
  write_compact_value(value, out_);
  after_value();
  return *this;
}

// Appends json_text as given and counts it as one value.
CompactWriter& CompactWriter::raw_value(std::string_view json_text) {
  before_value();
  out_.append(json_text);
  after_value();
  return *this;
}

}  // namespace orvanta::json
