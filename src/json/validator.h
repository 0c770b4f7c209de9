// Strict JSON checking without building the value tree.
//
// is_valid_json() accepts exactly the texts that parse() (json/reader.h) accepts with its default
// rules: one value with optional space, tab, line feed and carriage return around it; no
// byte-order mark and no NUL byte; no member name twice in one object (names compared after their
// escapes are decoded); at most kMaxDepth nested arrays and objects; strings of well-formed UTF-8
// whose escapes make characters; integers within the 64-bit ranges; other numbers finite as a
// double. It allocates nothing for ordinary documents, so a log can check thousands of lines in
// the time parse() reads a few hundred.
//
// When the value is an object, the caller may ask for its members: each one's name (decoded) and
// the text of its value exactly as written, in document order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::json {

struct RawMember {
  std::string name;
  std::string_view value;  // a view into the checked text
};

// True when parse(text) would succeed. With `top_members`, the members of a top-level object are
// stored there (and nothing for any other value or an invalid text); the vector's strings are
// reused, so one vector kept across many calls saves allocations.
bool is_valid_json(std::string_view text, std::vector<RawMember>* top_members = nullptr);

// The text a string literal of a checked document stands for (its quotes removed and its escapes
// decoded); nothing when `literal` is not a string literal.
std::optional<std::string> string_of_literal(std::string_view literal);

// The number an integer literal of a checked document stands for when it fits uint64_t ("-0"
// included, as parse() reads it); nothing for any other literal (negative, with a fraction or an
// exponent, or not a number).
std::optional<uint64_t> u64_of_literal(std::string_view literal);

}  // namespace orvanta::json
