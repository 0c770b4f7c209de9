#include "json/validator.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <unordered_set>

#include "json/reader.h"
#include "platform/utf8.h"

namespace orvanta::json {
namespace {

// Bytes that may stand in a string as they are, without a further look: printable ASCII other
// than the quote and the backslash.
constexpr std::array<bool, 256> kPlainStringByte = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

constexpr int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads the four hex digits of a \u escape at `p`; -1 when they are not there.
int32_t four_hex(const char* p, const char* end) {
  if (end - p < 4) return -1;
  int32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_digit(p[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// One check of one text. Recursive descent; the depth is bounded by kMaxDepth.
class Checker {
 public:
  Checker(std::string_view text, std::vector<RawMember>* top_members)
      : p_(text.data()), end_(text.data() + text.size()), top_members_(top_members) {
    frames_.clear();
    names_.clear();
  }

  bool document() {
    skip_space();
    const bool valid = value() && (skip_space(), p_ == end_);
    if (top_members_ != nullptr) top_members_->resize(valid ? top_count_ : 0);
    return valid;
  }

 private:
  // The member names of one open object: those in `names_` from `first` on, and, once the object
  // has many members, an index of them so that checking stays linear in the size of the text.
  struct Frame {
    size_t first = 0;
    std::unique_ptr<std::unordered_set<std::string_view>> index;
  };
  static constexpr size_t kIndexFrom = 16;

  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  bool value() {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object();
      case '[': return array();
      case '"': return string(nullptr);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  bool open() {
    if (depth_ >= kMaxDepth) return false;
    ++depth_;
    ++p_;
    skip_space();
    return true;
  }

  bool array() {
    if (!open()) return false;
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      --depth_;
      return true;
    }
    while (true) {
      skip_space();
      if (!value()) return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == ']') break;
      if (*p_ != ',') return false;
      ++p_;
    }
    ++p_;
    --depth_;
    return true;
  }

  bool object() {
    const bool top = depth_ == 0 && top_members_ != nullptr;
    if (!open()) return false;
    frames_.push_back(Frame{names_.size(), nullptr});
    if (p_ < end_ && *p_ == '}') return close_object();
    while (true) {
      skip_space();
      if (p_ == end_ || *p_ != '"') return false;
      std::string_view name;
      if (!string(&name) || !new_name(name)) return false;
      skip_space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_space();
      const char* value_start = p_;
      if (!value()) return false;
      if (top) keep_top_member(name, std::string_view(value_start, static_cast<size_t>(p_ - value_start)));
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == '}') break;
      if (*p_ != ',') return false;
      ++p_;
    }
    return close_object();
  }

  // Stores a member of the top-level object, reusing the caller's strings.
  void keep_top_member(std::string_view name, std::string_view value) {
    if (top_count_ < top_members_->size()) {
      RawMember& member = (*top_members_)[top_count_];
      member.name.assign(name);
      member.value = value;
    } else {
      top_members_->push_back(RawMember{std::string(name), value});
    }
    ++top_count_;
  }

  bool close_object() {
    ++p_;
    --depth_;
    names_.resize(frames_.back().first);
    frames_.pop_back();
    return true;
  }

  // Records a member name of the innermost object; false when it is there already.
  bool new_name(std::string_view name) {
    Frame& frame = frames_.back();
    if (frame.index == nullptr) {
      for (size_t i = frame.first; i < names_.size(); ++i) {
        if (names_[i] == name) return false;
      }
      names_.push_back(name);
      if (names_.size() - frame.first >= kIndexFrom) {
        frame.index = std::make_unique<std::unordered_set<std::string_view>>(
            names_.begin() + static_cast<std::ptrdiff_t>(frame.first), names_.end());
      }
      return true;
    }
    return frame.index->insert(name).second;
  }

  // A string literal at the quote. With `name`, the decoded text is kept there: a view of the
  // literal itself when it holds no escape, else of a decoded copy.
  bool string(std::string_view* name) {
    ++p_;
    const char* start = p_;
    std::string* decoded = nullptr;
    const char* copied_up_to = start;
    while (true) {
      skip_plain_string_bytes();
      if (p_ == end_) return false;
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const size_t length =
            platform::utf8_sequence_length(std::string_view(p_, static_cast<size_t>(end_ - p_)), 0);
        if (length == 0) return false;
        p_ += length;
        continue;
      }
      // A backslash.
      if (name != nullptr && decoded == nullptr) decoded = &decoded_.emplace_back();
      if (decoded != nullptr) decoded->append(copied_up_to, p_);
      if (!escape(decoded)) return false;
      copied_up_to = p_;
    }
    if (name != nullptr) {
      if (decoded != nullptr) {
        decoded->append(copied_up_to, p_);
        *name = *decoded;
      } else {
        *name = std::string_view(start, static_cast<size_t>(p_ - start));
      }
    }
    ++p_;
    return true;
  }

  // One escape at the backslash; its character is appended to `out` when given.
  bool escape(std::string* out) {
    if (end_ - p_ < 2) return false;
    const char kind = p_[1];
    char simple = 0;
    switch (kind) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      default: return false;
    }
    if (kind != 'u') {
      if (out != nullptr) *out += simple;
      p_ += 2;
      return true;
    }
    const int32_t unit = four_hex(p_ + 2, end_);
    if (unit < 0) return false;
    p_ += 6;
    uint32_t cp = static_cast<uint32_t>(unit);
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      const int32_t low = four_hex(p_ + 2, end_);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      p_ += 6;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
    }
    if (out != nullptr) platform::append_utf8(*out, cp);
    return true;
  }

  bool number() {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && is_digit(*p_)) ++p_;
    } else {
      return false;
    }
    const size_t integer_digits = static_cast<size_t>(p_ - start) - (negative ? 1 : 0);
    bool fraction = false;
    bool exponent = false;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ < end_ && is_digit(*p_)) ++p_;
      fraction = true;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ < end_ && is_digit(*p_)) ++p_;
      exponent = true;
    }
    if (!fraction && !exponent) {
      // Within uint64_t, or int64_t when negative, compared digit by digit.
      const std::string_view digits(start + (negative ? 1 : 0), integer_digits);
      const std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
      return digits.size() < limit.size() || (digits.size() == limit.size() && digits <= limit);
    }
    // Without an exponent, up to 308 integer digits are always finite.
    if (!exponent && integer_digits <= 308) return true;
    const std::string token(start, p_);
    return std::isfinite(std::strtod(token.c_str(), nullptr));
  }

  // Moves past the bytes of a string that need no further look, eight at a time while none of
  // the eight is a control byte, a quote, a backslash or a byte of a multi-byte sequence.
  void skip_plain_string_bytes() {
    constexpr uint64_t kOnes = 0x0101010101010101;
    constexpr uint64_t kHighs = 0x8080808080808080;
    const auto has_zero_byte = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    while (end_ - p_ >= 8) {
      uint64_t word = 0;
      std::memcpy(&word, p_, sizeof word);
      const uint64_t special = has_zero_byte(word ^ (kOnes * '"')) |
                               has_zero_byte(word ^ (kOnes * '\\')) |
                               ((word - kOnes * 0x20) & ~word & kHighs) | (word & kHighs);
      if (special != 0) break;
      p_ += 8;
    }
    while (p_ < end_ && kPlainStringByte[static_cast<unsigned char>(*p_)]) ++p_;
  }

  const char* p_;
  const char* end_;
  std::vector<RawMember>* top_members_;
  size_t top_count_ = 0;
  size_t depth_ = 0;
  // The open objects and their names; kept per thread so that checking line after line
  // allocates nothing for them.
  static thread_local std::vector<Frame> frames_;
  static thread_local std::vector<std::string_view> names_;
  std::list<std::string> decoded_;  // names that held escapes (a list keeps them in place)
};

thread_local std::vector<Checker::Frame> Checker::frames_;
thread_local std::vector<std::string_view> Checker::names_;

}  // namespace

bool is_valid_json(std::string_view text, std::vector<RawMember>* top_members) {
  Checker checker(text, top_members);
  return checker.document();
}

std::optional<std::string> string_of_literal(std::string_view literal) {
  if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"') return std::nullopt;
  const std::string_view inner = literal.substr(1, literal.size() - 2);
  if (inner.find('\\') == std::string_view::npos) {
    if (inner.find('"') != std::string_view::npos) return std::nullopt;
    return std::string(inner);
  }
  auto parsed = parse(literal);
  if (!parsed || !parsed->is_string()) return std::nullopt;
  return parsed->as_string();
}

std::optional<uint64_t> u64_of_literal(std::string_view literal) {
  if (literal == "-0") return 0;  // read as the integer 0, as parse() does
  if (literal.empty() || literal.size() > 20) return std::nullopt;
  uint64_t value = 0;
  for (char c : literal) {
    if (!is_digit(c)) return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (literal.size() > 1 && literal[0] == '0') return std::nullopt;
  return value;
}

}  // namespace orvanta::json
