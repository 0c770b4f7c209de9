#include "json/reader.h"

#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvanta::json {
namespace {

// A byte iterator that reports how far the tokenizer has read, so refusals made by the handler
// (which nlohmann gives no position) still carry a byte offset.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* p, const char** reached) : p_(p), reached_(reached) {}

  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    *reached_ = ++p_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) {
    return a.p_ == b.p_;
  }

 private:
  const char* p_;
  const char** reached_;
};

// nlohmann's messages start "[json.exception.parse_error.101] parse error at line 1, column 5: ";
// the position is reported apart, so only the reason after that is kept.
std::string short_reason(const char* what) {
  std::string_view text(what);
  if (text.starts_with('[')) {
    const size_t end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  if (text.starts_with("parse error")) {
    const size_t colon = text.find(": ");
    if (colon != std::string_view::npos) text.remove_prefix(colon + 2);
  }
  // "; last read: '...'" quotes raw input, which may not even be valid UTF-8; the offset says where.
  std::string reason(text);
  const size_t last_read = reason.find("; last read: '");
  if (last_read != std::string::npos) {
    const size_t expected = reason.rfind("'; expected");
    if (expected != std::string::npos && expected > last_read) {
      reason.erase(last_read, expected + 1 - last_read);
    } else {
      reason.erase(last_read);
    }
  }
  return reason;
}

class TreeBuilder {
 public:
  using json = nlohmann::json;

  TreeBuilder(std::string_view text, const char** reached, LargeIntegers large_integers)
      : text_(text), reached_(reached), large_integers_(large_integers) {}

  bool null() { return place(Value(nullptr)); }
  bool boolean(bool value) { return place(Value(value)); }
  bool number_integer(json::number_integer_t value) { return place(Value(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return place(Value(value)); }
  bool number_float(json::number_float_t value, const json::string_t& token) {
    // nlohmann turns an integer literal that overflows 64 bits into a double; we refuse it
    // unless the caller takes such literals as doubles.
    if (large_integers_ == LargeIntegers::kRefuse &&
        token.find_first_of(".eE") == std::string::npos) {
      return refuse("integer out of range: " + token, number_end(token));
    }
    return place(Value(value));
  }
  bool string(json::string_t& value) { return place(Value(std::move(value))); }
  bool binary(json::binary_t&) { return refuse("binary value", offset()); }

  bool start_object(std::size_t) { return open(Value(Object())); }
  bool key(json::string_t& name) {
    Frame& frame = frames_.back();
    const Object& object = frame.container.as_object();
    // Small objects are searched directly; a large one gets an index so that reading stays
    // linear in the size of the document.
    constexpr size_t kIndexFrom = 16;
    bool duplicate = false;
    if (frame.keys == nullptr && object.size() < kIndexFrom) {
      duplicate = object.contains(name);
    } else {
      if (frame.keys == nullptr) {
        frame.keys = std::make_unique<std::unordered_set<std::string>>();
        for (const Object::Member& member : object.members()) frame.keys->insert(member.first);
      }
      duplicate = !frame.keys->insert(name).second;
    }
    if (duplicate) return refuse("member given twice: \"" + name + "\"", offset());
    frame.key = std::move(name);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value(Array())); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    return refuse(short_reason(e.what()), position);
  }

  std::optional<Value>& root() { return root_; }
  const std::optional<ParseError>& error() const { return error_; }

 private:
  struct Frame {
    Value container;
    std::string key;  // of the member whose value is being read (objects only)
    std::unique_ptr<std::unordered_set<std::string>> keys;
  };

  size_t offset() const { return static_cast<size_t>(*reached_ - text_.data()); }

  // The tokenizer reads one byte past a number before handing it over (unless the text ends
  // there); the number itself ends where its token text does.
  size_t number_end(const std::string& token) const {
    const size_t reached = offset();
    if (reached >= token.size() && text_.substr(reached - token.size(), token.size()) == token) {
      return reached;
    }
    return reached - 1;
  }

  bool refuse(std::string reason, size_t position) {
    if (!error_) error_ = ParseError{std::move(reason), position};
    return false;
  }

  bool open(Value container) {
    if (frames_.size() >= kMaxDepth) {
      return refuse("nesting deeper than " + std::to_string(kMaxDepth) + " levels", offset());
    }
    frames_.push_back(Frame{std::move(container), {}, nullptr});
    return true;
  }

  bool close() {
    Value done = std::move(frames_.back().container);
    frames_.pop_back();
    return place(std::move(done));
  }

  bool place(Value value) {
    if (frames_.empty()) {
      root_ = std::move(value);
      return true;
    }
    Frame& frame = frames_.back();
    if (frame.container.is_array()) {
      frame.container.as_array().push_back(std::move(value));
    } else {
      frame.container.as_object().append(std::move(frame.key), std::move(value));
      frame.key.clear();
    }
    return true;
  }

  std::string_view text_;
  const char** reached_;
  LargeIntegers large_integers_;
  std::vector<Frame> frames_;
  std::optional<Value> root_;
  std::optional<ParseError> error_;
};

}  // namespace

std::expected<Value, ParseError> parse(std::string_view text, LargeIntegers large_integers) {
  // nlohmann skips a byte-order mark; a document that begins with one is not ours.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(ParseError{"byte-order mark before the value", 3});
  }
  // nlohmann also takes a NUL byte for the end of the input, which would let anything after it
  // pass unread. No NUL byte may stand anywhere in JSON text, so the text is read up to the first
  // one, and a document that would have been read up to there is refused there.
  const size_t nul = text.find('\0');
  const std::string_view readable = text.substr(0, nul);
  const auto refuse_nul = [&] {
    return std::unexpected(ParseError{"NUL byte in the text", nul + 1});
  };

  const char* reached = readable.data();
  TreeBuilder builder(readable, &reached, large_integers);
  const CountingIterator first(readable.data(), &reached);
  const CountingIterator last(readable.data() + readable.size(), &reached);
  const bool ok = nlohmann::json::sax_parse(first, last, &builder,
                                            nlohmann::json::input_format_t::json,
                                            /*strict=*/true, /*ignore_comments=*/false);
  if (!ok || !builder.root()) {
    ParseError error = builder.error().value_or(
        ParseError{"invalid JSON", static_cast<size_t>(reached - readable.data())});
    // The tokenizer counts the end of the input as one more byte read.
    if (error.offset >= readable.size()) {
      if (nul != std::string_view::npos) return refuse_nul();
      error.offset = readable.size();
    }
    return std::unexpected(std::move(error));
  }
  if (nul != std::string_view::npos) return refuse_nul();
  return std::move(*builder.root());
}

}  // namespace orvanta::json
