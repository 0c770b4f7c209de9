/*
 * Implements member insertion and lookup for objects, the unsigned reading of an integer, and the
 * recursive key sort that turns a tree in declared order into the value form.
 */
#include "json/value.h"

#include <algorithm>

namespace orvanta::json {

void Object::append(std::string key, Value value) {
  members_.emplace_back(std::move(key), std::move(value));
}

// Binary search over members already in byte order: inserting "b" among a, c lands before c, and
// an existing "b" only has its value replaced, keeping its place.
void Object::insert(std::string key, Value value) {
  // std::string compares by char_traits<char>, which compares as unsigned char: byte order.
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, const std::string& k) { return m.first < k; });
  if (it != members_.end() && it->first == key) {
    it->second = std::move(value);
    return;
  }
  members_.emplace(it, std::move(key), std::move(value));
}

// A linear scan, so it works in either member order; with a key repeated through append(), the
// first one in the vector wins.
const Value* Object::find(std::string_view key) const {
  for (const Member& m : members_) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

Value* Object::find(std::string_view key) {
  for (Member& m : members_) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

// False for doubles, non-numbers and a negative kInt, and then out is left unchanged.
bool Value::get_u64(uint64_t& out) const {
  if (type() == Type::kUint) {
    out = as_uint();
    return true;
  }
  if (type() == Type::kInt && as_int() >= 0) {
    out = static_cast<uint64_t>(as_int());
    return true;
  }
  return false;
}

// Children are sorted before their parent; stable_sort keeps repeated keys in their existing
// order.
Value sort_keys(Value value) {
  if (value.is_array()) {
    for (Value& element : value.as_array()) element = sort_keys(std::move(element));
  } else if (value.is_object()) {
    std::vector<Object::Member>& members = value.as_object().members();
    for (Object::Member& member : members) member.second = sort_keys(std::move(member.second));
    std::stable_sort(members.begin(), members.end(),
                     [](const Object::Member& a, const Object::Member& b) { return a.first < b.first; });
  }
  return value;
}

}  // namespace orvanta::json
