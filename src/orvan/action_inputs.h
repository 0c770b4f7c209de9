// The inputs and options of the archive actions and of file.quarantine, read from a request.
//
// A request carries its parameters as two JSON values, the input and the options; paths appear
// only as resource ids ("res-{N}") and passwords only as secret references beside them. Each
// action reads both values afresh, at every step, with the readers below.
//
// The readers are strict. A member the record does not know (letter case matters), a member given
// twice, a missing required member, a value of the wrong JSON type or an unknown enumeration value
// refuses the whole record; nothing partial is returned. An optional member given as null has no
// value; a required member given as null is of the wrong type. A resource record is an object
// {"resource_id": "..."} or an array holding exactly that one string. An enumeration is its text
// or an object with that text as its only key and null as its value ({"gbk":null}).
//
// The readers check shape only: what an action makes of a value (an empty id, max_entries 0, the
// conflict policy "ask") is its own business. The error's message is for diagnosis; callers show
// none of it and report their invalid-request failure instead. Nothing here keeps state.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "orvan/archive_common.h"
#include "safefs/extraction_conflicts.h"

namespace orvanta {

struct InputReadError {
  enum class Kind : uint8_t {
    kWrongType,         // the record or a member has another JSON type (null for a required one)
    kUnknownMember,     // a key the record does not have
    kRepeatedMember,    // a key met a second time
    kMissingMember,     // a required member is not there
    kWrongLength,       // a resource record's array is empty or holds more than one element
    kNegativeInteger,   // a negative number for an unsigned member
    kUnknownVariant,    // an enumeration text that names no value
    kInvalidEnumShape,  // an enumeration object without exactly one member
  };
  Kind kind = Kind::kWrongType;
  std::string message;

  friend bool operator==(const InputReadError&, const InputReadError&) = default;
};

template <class T>
using InputRead = std::expected<T, InputReadError>;

// ---- Records (members in declared order) -----------------------------------------------------

// Three resource records of one shape; each input names its own kind of resource.
struct ArchiveResourceInput {
  std::string resource_id;
  friend bool operator==(const ArchiveResourceInput&, const ArchiveResourceInput&) = default;
};
struct ResourceInput {
  std::string resource_id;
  friend bool operator==(const ResourceInput&, const ResourceInput&) = default;
};
struct QuarantineResourceInput {
  std::string resource_id;
  friend bool operator==(const QuarantineResourceInput&, const QuarantineResourceInput&) = default;
};

// archive.inspect, archive.test and archive.list share one input shape.
struct InspectInput {
  ArchiveResourceInput archive;
  friend bool operator==(const InspectInput&, const InspectInput&) = default;
};
struct InspectOptions {
  std::optional<FilenameEncoding> filename_encoding;
  friend bool operator==(const InspectOptions&, const InspectOptions&) = default;
};
struct TestInput {
  ArchiveResourceInput archive;
  friend bool operator==(const TestInput&, const TestInput&) = default;
};
struct TestOptions {
  std::optional<FilenameEncoding> filename_encoding;
  friend bool operator==(const TestOptions&, const TestOptions&) = default;
};
struct ListInput {
  ArchiveResourceInput archive;
  friend bool operator==(const ListInput&, const ListInput&) = default;
};
struct ListOptions {
  std::optional<FilenameEncoding> filename_encoding;
  std::optional<uint64_t> max_entries;
  friend bool operator==(const ListOptions&, const ListOptions&) = default;
};

// archive.extract and archive.extract_selected.
struct ExtractInput {
  ResourceInput archive;
  ResourceInput destination;
  std::optional<std::vector<std::string>> selected;  // in the given order, duplicates kept
  friend bool operator==(const ExtractInput&, const ExtractInput&) = default;
};
struct ExtractOptions {
  std::optional<FilenameEncoding> filename_encoding;
  std::optional<ExtractionConflictPolicy> conflict_policy;
  friend bool operator==(const ExtractOptions&, const ExtractOptions&) = default;
};

struct CompressInput {
  std::vector<ResourceInput> resources;  // an absent member reads as empty
  ResourceInput destination;
  friend bool operator==(const CompressInput&, const CompressInput&) = default;
};
struct CompressOptions {
  std::optional<std::string> format;
  std::optional<std::string> profile;
  std::optional<bool> solid;
  std::optional<std::string> volume_size;
  friend bool operator==(const CompressOptions&, const CompressOptions&) = default;
};

struct QuarantineInput {
  QuarantineResourceInput source;
  QuarantineResourceInput quarantine_root;
  friend bool operator==(const QuarantineInput&, const QuarantineInput&) = default;
};
struct QuarantineOptions {
  std::optional<json::Value> value;  // any JSON value but null
  friend bool operator==(const QuarantineOptions&, const QuarantineOptions&) = default;
};

// ---- Readers ---------------------------------------------------------------------------------

// Each takes the value (callers pass a copy of the request's value) and returns the record or the
// first problem met, members taken in ascending byte order of the key.
InputRead<InspectInput> deserialize_inspect_input(json::Value value);
InputRead<InspectOptions> deserialize_inspect_options(json::Value value);
InputRead<TestInput> deserialize_test_input(json::Value value);
InputRead<TestOptions> deserialize_test_options(json::Value value);
InputRead<ListInput> deserialize_list_input(json::Value value);
InputRead<ListOptions> deserialize_list_options(json::Value value);
InputRead<ExtractInput> deserialize_extract_input(json::Value value);
InputRead<ExtractOptions> deserialize_extract_options(json::Value value);
InputRead<CompressInput> deserialize_compress_input(json::Value value);
InputRead<CompressOptions> deserialize_compress_options(json::Value value);
InputRead<QuarantineInput> deserialize_quarantine_input(json::Value value);
InputRead<QuarantineOptions> deserialize_quarantine_options(json::Value value);

// The rule every action applies to the resource ids of its input: 1 to 128 bytes, the first an
// ASCII letter or digit, every further byte an ASCII letter or digit, "-", "." or "_".
bool is_valid_resource_id(std::string_view id);

}  // namespace orvanta
