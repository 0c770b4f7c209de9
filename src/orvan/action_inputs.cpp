/*
 * Reads the JSON input and options of each archive and quarantine action into typed records. A
 * failure is an InputReadError, whose kind says what went wrong and whose message says where. Each
 * public deserializer declares its members as MemberRules and gives read_object a lambda that
 * picks a typed reader by rule index and stores the result through store; finish then turns the
 * walk's result into the record or its error. A nested failure gains a backticked member prefix at
 * each object level, so a deep error reads like `archive`: `resource_id`: invalid type: ....
 * Nothing here keeps state.
 */
#include "orvan/action_inputs.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace orvanta {

namespace {

using Kind = InputReadError::Kind;

InputReadError error(Kind kind, std::string message) { return {kind, std::move(message)}; }

// Names the JSON type for messages; signed and unsigned integers both read as "integer". The
// trailing return covers any type the switch does not list.
std::string_view type_name(const json::Value& value) {
  switch (value.type()) {
    case json::Value::Type::kNull: return "null";
    case json::Value::Type::kBool: return "boolean";
    case json::Value::Type::kInt:
    case json::Value::Type::kUint: return "integer";
    case json::Value::Type::kDouble: return "floating point number";
    case json::Value::Type::kString: return "string";
    case json::Value::Type::kArray: return "array";
    case json::Value::Type::kObject: return "object";
  }
  return "value";
}

// For example, an integer given where a string is wanted gives "invalid type: integer, expected a
// string".
InputReadError wrong_type(const json::Value& value, std::string_view expected) {
  return error(Kind::kWrongType, "invalid type: " + std::string(type_name(value)) +
                                     ", expected " + std::string(expected));
}

// A member's reading failed: say where, keep the kind.
InputReadError in_member(InputReadError inner, std::string_view member) {
  // Each object level adds its prefix as the error leaves it, so the outermost member comes first:
  // `archive`: `resource_id`: ....
  inner.message = "`" + std::string(member) + "`: " + inner.message;
  return inner;
}

// ---- Values by type --------------------------------------------------------------------------

InputRead<std::string> read_string(json::Value&& value) {
  if (!value.is_string()) return std::unexpected(wrong_type(value, "a string"));
  return value.as_string();
}

InputRead<bool> read_bool(json::Value&& value) {
  if (!value.is_bool()) return std::unexpected(wrong_type(value, "a boolean"));
  return value.as_bool();
}

InputRead<uint64_t> read_u64(json::Value&& value) {
  // Only an unsigned integer is accepted. A signed integer value is reported as negative rather
  // than as a wrong type, and a floating point value such as 3.0 is refused as a wrong type, not
  // converted.
  if (value.type() == json::Value::Type::kUint) return value.as_uint();
  if (value.type() == json::Value::Type::kInt) {
    return std::unexpected(
        error(Kind::kNegativeInteger, "invalid value: a negative integer, expected u64"));
  }
  return std::unexpected(wrong_type(value, "u64"));
}

InputRead<std::vector<std::string>> read_string_array(json::Value&& value) {
  if (!value.is_array()) return std::unexpected(wrong_type(value, "an array of strings"));
  std::vector<std::string> out;
  // Elements are moved out of the consumed input. The first element that is not a string ends the
  // read, and its message gives no index.
  out.reserve(value.as_array().size());
  for (json::Value& element : value.as_array()) {
    auto text = read_string(std::move(element));
    if (!text) return std::unexpected(std::move(text).error());
    out.push_back(*std::move(text));
  }
  return out;
}

InputRead<FilenameEncoding> read_encoding(const json::Value& value) {
  auto encoding = filename_encoding_from_value(value);
  if (encoding) return *encoding;
  using E = FilenameEncodingReadError::Kind;
  // Maps the encoding reader's own error kinds onto InputReadError kinds and keeps its message.
  // Any kind other than unknown variant or invalid shape becomes a wrong type.
  const Kind kind = encoding.error().kind == E::kUnknownVariant ? Kind::kUnknownVariant
                    : encoding.error().kind == E::kInvalidShape ? Kind::kInvalidEnumShape
                                                                : Kind::kWrongType;
  return std::unexpected(error(kind, std::move(encoding).error().message));
}

InputRead<ExtractionConflictPolicy> read_policy(const json::Value& value) {
  auto policy = deserialize_conflict_policy(value);
  if (policy) return *policy;
  using E = ConflictPolicyReadError::Kind;
  // The same mapping as read_encoding, for the conflict policy reader.
  const Kind kind = policy.error().kind == E::kUnknownVariant ? Kind::kUnknownVariant
                    : policy.error().kind == E::kInvalidShape ? Kind::kInvalidEnumShape
                                                              : Kind::kWrongType;
  return std::unexpected(error(kind, std::move(policy).error().message));
}

// An optional member: null has no value, anything else is read by `read`.
template <class Read>
auto read_optional(json::Value&& value, Read read)
    -> InputRead<std::optional<typename std::invoke_result_t<Read, json::Value&&>::value_type>> {
  // An explicit null yields an empty optional without calling `read`.
  if (value.is_null()) return std::nullopt;
  auto read_value = read(std::move(value));
  if (!read_value) return std::unexpected(std::move(read_value).error());
  return std::optional(*std::move(read_value));
}

// ---- Objects ---------------------------------------------------------------------------------

struct MemberRule {
  std::string_view name;
  // A required member not seen by the end of the walk fails with kMissingMember; an optional one
  // keeps the record's default.
  bool required;
};

// Walks the members of an object. Unknown and repeated keys end the
// walk; every other member goes to `read(index, value)`, whose first failure ends it too. Last,
// the first required member not seen, in declared order, is reported missing.
template <size_t N, class Read>
InputRead<void> read_object(json::Value& value, std::string_view record,
                            const std::array<MemberRule, N>& rules, Read read) {
  // A non-object fails as a wrong type naming the record; for example, an array for ExtractOptions
  // gives "invalid type: array, expected struct ExtractOptions".
  if (!value.is_object()) {
    return std::unexpected(wrong_type(value, "struct " + std::string(record)));
  }
  // Members are taken in ascending byte order of the key, however the object was built, so the
  // same value always meets the same problem first.
  std::vector<json::Object::Member*> members;
  members.reserve(value.as_object().size());
  for (json::Object::Member& member : value.as_object().members()) members.push_back(&member);
  // Sorting pointers leaves the object itself untouched. If the object holds the same key twice,
  // the stable sort keeps both in their original order, so the later one is the one reported as
  // the duplicate.
  std::stable_sort(members.begin(), members.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  // seen[i] marks rule i as read; it drives both the duplicate check and the missing check.
  std::array<bool, N> seen{};
  for (json::Object::Member* entry : members) {
    const std::string& key = entry->first;
    json::Value& member = entry->second;
    size_t index = N;
    // This is a linear search of the rules, and N is at most four here.
    for (size_t i = 0; i < N; ++i) {
      if (rules[i].name == key) {
        index = i;
        break;
      }
    }
    // For example, {"archive":..,"extra":1} for InspectInput fails here at `extra`, after a valid
    // `archive` has already been read.
    if (index == N) {
      return std::unexpected(error(Kind::kUnknownMember, "unknown field `" + key + "` in " +
                                                             std::string(record)));
    }
    if (seen[index]) {
      return std::unexpected(error(Kind::kRepeatedMember, "duplicate field `" + key + "` in " +
                                                              std::string(record)));
    }
    seen[index] = true;
    // The member is moved to the reader, and any error it returns is prefixed with this key before
    // it leaves.
    InputRead<void> result = read(index, std::move(member));
    if (!result) return std::unexpected(in_member(std::move(result).error(), key));
  }
  // Missing members are checked only after every present member has read cleanly, so an invalid
  // present member is reported before a missing one.
  for (size_t i = 0; i < N; ++i) {
    if (rules[i].required && !seen[i]) {
      return std::unexpected(error(Kind::kMissingMember, "missing field `" +
                                                             std::string(rules[i].name) + "` in " +
                                                             std::string(record)));
    }
  }
  return {};
}

// Stores a member's reading in `slot`, or passes its failure on.
template <class T, class U>
InputRead<void> store(T& slot, InputRead<U>&& read_value) {
  if (!read_value) return std::unexpected(std::move(read_value).error());
  // Assigns only on success, so a failed member leaves the slot as it was.
  slot = *std::move(read_value);
  return {};
}

// A resource record: {"resource_id": "..."} or ["..."].
template <class R>
InputRead<R> read_resource(json::Value&& value, std::string_view record) {
  // The array form holds the one member's value by position: ["r1"] reads as resource id r1, []
  // fails as too short, and ["a","b"] fails as too long.
  if (value.is_array()) {
    json::Array& elements = value.as_array();
    if (elements.size() != 1) {
      return std::unexpected(error(
          Kind::kWrongLength,
          std::string(elements.empty() ? "array too short" : "array too long") + " for " +
              std::string(record) + ", expected exactly one element"));
    }
    R out;
    // In the array form, an element's error carries no member prefix.
    if (InputRead<void> result = store(out.resource_id, read_string(std::move(elements[0])));
        !result) {
      return std::unexpected(std::move(result).error());
    }
    return out;
  }
  // There is one required member, so {} fails as missing `resource_id`.
  static constexpr std::array kRules = {MemberRule{"resource_id", true}};
  R out;
  InputRead<void> result = read_object(value, record, kRules, [&](size_t, json::Value&& member) {
    return store(out.resource_id, read_string(std::move(member)));
  });
  if (!result) return std::unexpected(std::move(result).error());
  return out;
}

InputRead<ArchiveResourceInput> read_archive_resource(json::Value&& value) {
  // The record name changes only the messages; all three resource kinds share the same shape.
  return read_resource<ArchiveResourceInput>(std::move(value), "ArchiveResourceInput");
}
InputRead<ResourceInput> read_plain_resource(json::Value&& value) {
  return read_resource<ResourceInput>(std::move(value), "ResourceInput");
}
InputRead<QuarantineResourceInput> read_quarantine_resource(json::Value&& value) {
  return read_resource<QuarantineResourceInput>(std::move(value), "QuarantineResourceInput");
}

InputRead<std::vector<ResourceInput>> read_resource_array(json::Value&& value) {
  // Compress resources are plain ResourceInputs, read one by one; the first bad element ends the
  // read.
  if (!value.is_array()) return std::unexpected(wrong_type(value, "an array of ResourceInput"));
  std::vector<ResourceInput> out;
  out.reserve(value.as_array().size());
  for (json::Value& element : value.as_array()) {
    auto resource = read_plain_resource(std::move(element));
    if (!resource) return std::unexpected(std::move(resource).error());
    out.push_back(*std::move(resource));
  }
  return out;
}

// Turns a walk's result and the filled record into the reader's result. The record is returned
// only when every member read cleanly.
template <class R>
InputRead<R> finish(InputRead<void> result, R&& record) {
  if (!result) return std::unexpected(std::move(result).error());
  return std::forward<R>(record);
}

// The one-member input of inspect, test and list.
template <class R>
InputRead<R> read_archive_input(json::Value& value, std::string_view record) {
  // Inspect, test and list share this shape; only the record name in messages differs.
  static constexpr std::array kRules = {MemberRule{"archive", true}};
  R out;
  InputRead<void> result = read_object(value, record, kRules, [&](size_t, json::Value&& member) {
    return store(out.archive, read_archive_resource(std::move(member)));
  });
  return finish(std::move(result), std::move(out));
}

// The one-member options of inspect and test.
template <class R>
InputRead<R> read_encoding_options(json::Value& value, std::string_view record) {
  // An empty object is accepted and leaves filename_encoding unset.
  static constexpr std::array kRules = {MemberRule{"filename_encoding", false}};
  R out;
  InputRead<void> result = read_object(value, record, kRules, [&](size_t, json::Value&& member) {
    return store(out.filename_encoding, read_optional(std::move(member), read_encoding));
  });
  return finish(std::move(result), std::move(out));
}

}  // namespace

// The value is taken by value so that the readers may move its members out.
InputRead<InspectInput> deserialize_inspect_input(json::Value value) {
  return read_archive_input<InspectInput>(value, "InspectInput");
}

InputRead<InspectOptions> deserialize_inspect_options(json::Value value) {
  return read_encoding_options<InspectOptions>(value, "InspectOptions");
}

InputRead<TestInput> deserialize_test_input(json::Value value) {
  return read_archive_input<TestInput>(value, "TestInput");
}

InputRead<TestOptions> deserialize_test_options(json::Value value) {
  return read_encoding_options<TestOptions>(value, "TestOptions");
}

InputRead<ListInput> deserialize_list_input(json::Value value) {
  return read_archive_input<ListInput>(value, "ListInput");
}

InputRead<ListOptions> deserialize_list_options(json::Value value) {
  // The rules are in declared order, which fixes both the index passed to the lambda and the order
  // in which missing members are checked. The members themselves are read in key order.
  static constexpr std::array kRules = {MemberRule{"filename_encoding", false},
                                        MemberRule{"max_entries", false}};
  ListOptions out;
  InputRead<void> result =
      read_object(value, "ListOptions", kRules, [&](size_t index, json::Value&& member) {
        if (index == 0) {
          return store(out.filename_encoding, read_optional(std::move(member), read_encoding));
        }
        // Index 1 is max_entries: a non-negative integer or null.
        return store(out.max_entries, read_optional(std::move(member), read_u64));
      });
  return finish(std::move(result), std::move(out));
}

InputRead<ExtractInput> deserialize_extract_input(json::Value value) {
  // archive and destination are required plain resources. selected may be absent or null, and
  // otherwise must be an array of strings.
  static constexpr std::array kRules = {MemberRule{"archive", true},
                                        MemberRule{"destination", true},
                                        MemberRule{"selected", false}};
  ExtractInput out;
  InputRead<void> result =
      read_object(value, "ExtractInput", kRules, [&](size_t index, json::Value&& member) {
        // The default case is index 2, the only other rule.
        switch (index) {
          case 0: return store(out.archive, read_plain_resource(std::move(member)));
          case 1: return store(out.destination, read_plain_resource(std::move(member)));
          default: return store(out.selected, read_optional(std::move(member), read_string_array));
        }
      });
  return finish(std::move(result), std::move(out));
}

InputRead<ExtractOptions> deserialize_extract_options(json::Value value) {
  static constexpr std::array kRules = {MemberRule{"filename_encoding", false},
                                        MemberRule{"conflict_policy", false}};
  ExtractOptions out;
  InputRead<void> result =
      read_object(value, "ExtractOptions", kRules, [&](size_t index, json::Value&& member) {
        if (index == 0) {
          return store(out.filename_encoding, read_optional(std::move(member), read_encoding));
        }
        return store(out.conflict_policy, read_optional(std::move(member), read_policy));
      });
  return finish(std::move(result), std::move(out));
}

InputRead<CompressInput> deserialize_compress_input(json::Value value) {
  // `resources` may be left out (no resources), but null is not an array and is refused.
  static constexpr std::array kRules = {MemberRule{"resources", false},
                                        MemberRule{"destination", true}};
  CompressInput out;
  InputRead<void> result =
      read_object(value, "CompressInput", kRules, [&](size_t index, json::Value&& member) {
        if (index == 0) return store(out.resources, read_resource_array(std::move(member)));
        return store(out.destination, read_plain_resource(std::move(member)));
      });
  return finish(std::move(result), std::move(out));
}

InputRead<CompressOptions> deserialize_compress_options(json::Value value) {
  // Every member is optional, so {} yields CompressOptions with nothing set. volume_size is read
  // as a string.
  static constexpr std::array kRules = {
      MemberRule{"format", false}, MemberRule{"profile", false}, MemberRule{"solid", false},
      MemberRule{"volume_size", false}};
  CompressOptions out;
  InputRead<void> result =
      read_object(value, "CompressOptions", kRules, [&](size_t index, json::Value&& member) {
        switch (index) {
          case 0: return store(out.format, read_optional(std::move(member), read_string));
          case 1: return store(out.profile, read_optional(std::move(member), read_string));
          case 2: return store(out.solid, read_optional(std::move(member), read_bool));
          default: return store(out.volume_size, read_optional(std::move(member), read_string));
        }
      });
  return finish(std::move(result), std::move(out));
}

InputRead<QuarantineInput> deserialize_quarantine_input(json::Value value) {
  // Both members read as QuarantineResourceInput, and either may be an object or a one-element
  // array.
  static constexpr std::array kRules = {MemberRule{"source", true},
                                        MemberRule{"quarantine_root", true}};
  QuarantineInput out;
  InputRead<void> result =
      read_object(value, "QuarantineInput", kRules, [&](size_t index, json::Value&& member) {
        if (index == 0) return store(out.source, read_quarantine_resource(std::move(member)));
        return store(out.quarantine_root, read_quarantine_resource(std::move(member)));
      });
  return finish(std::move(result), std::move(out));
}

InputRead<QuarantineOptions> deserialize_quarantine_options(json::Value value) {
  static constexpr std::array kRules = {MemberRule{"value", false}};
  QuarantineOptions out;
  InputRead<void> result =
      read_object(value, "QuarantineOptions", kRules, [&](size_t, json::Value&& member) {
        // Any non-null value is kept as raw JSON without checking its shape; null leaves `value`
        // as it was.
        if (!member.is_null()) out.value = std::move(member);
        return InputRead<void>{};
      });
  return finish(std::move(result), std::move(out));
}

bool is_valid_resource_id(std::string_view id) {
  // The rules are 1 to 128 bytes, a first byte that is an ASCII letter or digit, and later bytes
  // that may also be '-', '.' or '_'. For example, "a-1.b_2" passes, while "-a" and "" fail.
  if (id.empty() || id.size() > 128) return false;
  const auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(id.front())) return false;
  // Bytes are compared as ASCII, so any non-ASCII byte fails.
  for (char c : id.substr(1)) {
    if (!alnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

}  // namespace orvanta
