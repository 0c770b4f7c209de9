// The JSON value tree shared by every document of the program.
//
// Integers stay apart from fractions: a number written without fraction or exponent is kept as
// `int64_t` when it is negative, as `uint64_t` otherwise (built values follow the same rule) (so the whole unsigned 64-bit range reads
// back exactly), and every other number is a `double`. Objects keep their members in a vector:
// `Object::append` keeps the order in which members were added (the compact form of a document),
// `Object::insert` keeps them in ascending byte order of the key (the value form of a document).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orvanta::json {

class Value;

using Array = std::vector<Value>;

class Object {
 public:
  using Member = std::pair<std::string, Value>;

  Object() = default;

  // Adds a member at the end, in declared order. The caller guarantees the key is new.
  void append(std::string key, Value value);
  // Inserts or replaces a member so that the members stay in ascending byte order of the key.
  void insert(std::string key, Value value);

  // The member with this key, or nullptr.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }
  size_t size() const;
  bool empty() const;

  // Defined below, where Value is complete: a member is a pair that holds a Value.
  friend bool operator==(const Object&, const Object&);

 private:
  std::vector<Member> members_;
};

class Value {
 public:
  enum class Type { kNull, kBool, kInt, kUint, kDouble, kString, kArray, kObject };

  Value() : data_(nullptr) {}
  Value(std::nullptr_t) : data_(nullptr) {}
  Value(bool b) : data_(b) {}
  // Signed integers are normalised like parsed ones: negative as kInt, otherwise kUint, so a
  // built value compares equal to the same value read back.
  Value(int v) : Value(static_cast<long long>(v)) {}
  Value(long v) : Value(static_cast<long long>(v)) {}
  Value(long long v) {
    if (v < 0) data_ = static_cast<int64_t>(v);
    else data_ = static_cast<uint64_t>(v);
  }
  Value(unsigned v) : data_(static_cast<uint64_t>(v)) {}
  Value(unsigned long v) : data_(static_cast<uint64_t>(v)) {}
  Value(unsigned long long v) : data_(static_cast<uint64_t>(v)) {}
  Value(double d) : data_(d) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}

  Type type() const { return static_cast<Type>(data_.index()); }
  bool is_null() const { return type() == Type::kNull; }
  bool is_bool() const { return type() == Type::kBool; }
  // True for kInt and kUint: a number written without fraction or exponent.
  bool is_integer() const { return type() == Type::kInt || type() == Type::kUint; }
  bool is_double() const { return type() == Type::kDouble; }
  bool is_string() const { return type() == Type::kString; }
  bool is_array() const { return type() == Type::kArray; }
  bool is_object() const { return type() == Type::kObject; }

  // Accessors; calling one of the wrong type is a programming error (std::get throws).
  bool as_bool() const { return std::get<bool>(data_); }
  int64_t as_int() const { return std::get<int64_t>(data_); }
  uint64_t as_uint() const { return std::get<uint64_t>(data_); }
  double as_double() const { return std::get<double>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // An integer that fits in uint64_t (a non-negative kInt or any kUint), else nothing.
  bool get_u64(uint64_t& out) const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, Array, Object> data_;
};

inline size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

// Turns a tree built in declared order into the value form: every object, at every depth, has its
// members re-ordered by ascending byte order of the key (the order Object::insert keeps). Members
// with equal keys keep their relative order; array elements keep theirs.
Value sort_keys(Value value);

}  // namespace orvanta::json
