/*
 * Tests the deserialize_* readers, which turn a parsed json::Value into a typed input or options
 * record, or else an InputReadError whose kind says why. Shared helpers parse fixture text and run
 * a reader, then either return its record or check each refusal's kind and non-empty message. The
 * cases cover several rules. Resource references may be an object or a one-element array, and enum
 * values may be a string or a single-key object with a null value. An optional member given as
 * null counts as absent, unknown or case-differing keys are refused, and members are checked in
 * byte order of their keys, with a missing member reported last. A key given twice is refused.
 * Separate tests cover is_valid_resource_id, which the readers themselves do not apply, and
 * filename_encoding_from_value.
 */
#include "orvan/action_inputs.h"

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.h"

namespace orvanta {
namespace {

using Kind = InputReadError::Kind;

// A fixture that is not JSON records a test failure and yields a default json::Value. The calling
// test then runs on instead of stopping.
json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << "test fixture is not JSON: " << text;
  return value ? *std::move(value) : json::Value();
}

// A plain function pointer taking the value by copy. This lets each deserialize_* function be
// passed straight to the generic helpers.
template <class R>
using Reader = InputRead<R> (*)(json::Value);

// One refused case: the JSON text fed to the reader and the error kind it must produce.
struct Refusal {
  std::string_view json;
  Kind kind;
};

template <class R>
void expect_refusals(Reader<R> reader, std::initializer_list<Refusal> cases) {
  for (const Refusal& c : cases) {
    const InputRead<R> read = reader(parse(c.json));
    // A successful read is itself the failure. Skipping to the next case ensures error() is only
    // queried on a failed read.
    if (read) {
      ADD_FAILURE() << "read, but should be refused: " << c.json;
      continue;
    }
    EXPECT_EQ(read.error().kind, c.kind) << c.json << " -> " << read.error().message;
    // Every refusal must carry a non-empty message, not just the right kind.
    EXPECT_FALSE(read.error().message.empty()) << c.json;
  }
}

template <class R>
R expect_reads(Reader<R> reader, std::string_view text) {
  InputRead<R> read = reader(parse(text));
  EXPECT_TRUE(read.has_value()) << text << " -> " << (read ? "" : read.error().message);
  // On failure a default-constructed record is returned, so the caller's chained field access
  // still runs and reports its own mismatch.
  return read ? *std::move(read) : R{};
}

// ---- Inputs of inspect, test and list ---------------------------------------------------------

template <class R>
void check_archive_input(Reader<R> reader) {
  // The object form, with resource_id as its only member.
  EXPECT_EQ(expect_reads(reader, R"({"archive":{"resource_id":"res-1"}})").archive.resource_id,
            "res-1");
  // The array form reads the same.
  EXPECT_EQ(expect_reads(reader, R"({"archive":["res-1"]})").archive.resource_id, "res-1");
  // Any text, the empty one included: the id rule belongs to the action.
  EXPECT_EQ(expect_reads(reader, R"({"archive":{"resource_id":""}})").archive.resource_id, "");
  // JSON escapes are decoded: the escaped slash becomes a plain slash, and the non-ASCII letter is
  // stored as its two UTF-8 bytes.
  EXPECT_EQ(expect_reads(reader, R"({"archive":[" \/ü"]})").archive.resource_id, " /\xC3\xBC");

  // In the array form the array must hold exactly one string; zero or two elements give
  // kWrongLength. A bare string, null, or a top level that is not an object is a type error. Extra
  // or case-differing keys are unknown members, at either level.
  expect_refusals(reader, {
      {R"({"archive":[]})", Kind::kWrongLength},
      {R"({"archive":["res-1","res-2"]})", Kind::kWrongLength},
      {R"({"archive":[1]})", Kind::kWrongType},
      {R"({"archive":[null]})", Kind::kWrongType},
      {R"({"archive":"res-1"})", Kind::kWrongType},
      {R"({"archive":null})", Kind::kWrongType},
      {R"({"archive":{"resource_id":null}})", Kind::kWrongType},
      {R"({"archive":{"resource_id":1}})", Kind::kWrongType},
      {R"({"archive":{}})", Kind::kMissingMember},
      {R"({"archive":{"resource_id":"r","path":"/etc"}})", Kind::kUnknownMember},
      {R"({"archive":{"Resource_id":"r"}})", Kind::kUnknownMember},
      {R"({"archive":{"resource_id":"res-1"},"password":"secret"})", Kind::kUnknownMember},
      {R"({"Archive":{"resource_id":"res-1"}})", Kind::kUnknownMember},
      {R"({})", Kind::kMissingMember},
      {R"([])", Kind::kWrongType},
      {R"(["res-1"])", Kind::kWrongType},
      {R"(null)", Kind::kWrongType},
      {R"("res-1")", Kind::kWrongType},
      // Problems are met in ascending byte order of the keys, whatever order the text gave,
      // and a missing member is only noticed at the end.
      {R"({"archive":[],"a":1})", Kind::kUnknownMember},
      {R"({"zz":1,"archive":[]})", Kind::kWrongLength},
      {R"({"zz":1})", Kind::kUnknownMember},
  });
}

TEST(ActionInputs, InspectTestAndListInputs) {
  // The three readers share one record shape with a single archive member, so they get identical
  // checks.
  check_archive_input<InspectInput>(deserialize_inspect_input);
  check_archive_input<TestInput>(deserialize_test_input);
  check_archive_input<ListInput>(deserialize_list_input);
}

// ---- Filename encoding in every options record ----------------------------------------------

template <class R>
void check_encoding_options(Reader<R> reader) {
  // An absent member and an explicit null both read as no encoding.
  EXPECT_EQ(expect_reads(reader, "{}").filename_encoding, std::nullopt);
  EXPECT_EQ(expect_reads(reader, R"({"filename_encoding":null})").filename_encoding,
            std::nullopt);
  // The six accepted names, all lowercase and spelled exactly as shown.
  const std::pair<std::string_view, FilenameEncoding> names[] = {
      {"auto", FilenameEncoding::kAuto},   {"utf8", FilenameEncoding::kUtf8},
      {"cp932", FilenameEncoding::kCp932}, {"cp949", FilenameEncoding::kCp949},
      {"gbk", FilenameEncoding::kGbk},     {"big5", FilenameEncoding::kBig5},
  };
  // Each name is tried in both enum forms. For example, "gbk" and {"gbk":null} must both read as
  // kGbk.
  for (const auto& [name, encoding] : names) {
    const std::string text(name);
    EXPECT_EQ(expect_reads(reader, R"({"filename_encoding":")" + text + R"("})").filename_encoding,
              encoding);
    EXPECT_EQ(
        expect_reads(reader, R"({"filename_encoding":{")" + text + R"(":null}})").filename_encoding,
        encoding);
  }
  // Names match exactly, so "UTF8" and "utf-8" are unknown variants. A non-null payload in object
  // form is a type error. An object with zero keys or two keys has the wrong enum shape.
  expect_refusals(reader, {
      {R"({"filename_encoding":"UTF8"})", Kind::kUnknownVariant},
      {R"({"filename_encoding":"utf-8"})", Kind::kUnknownVariant},
      {R"({"filename_encoding":""})", Kind::kUnknownVariant},
      {R"({"filename_encoding":{"GBK":null}})", Kind::kUnknownVariant},
      {R"({"filename_encoding":1})", Kind::kWrongType},
      {R"({"filename_encoding":true})", Kind::kWrongType},
      {R"({"filename_encoding":["gbk"]})", Kind::kWrongType},
      {R"({"filename_encoding":{"gbk":0}})", Kind::kWrongType},
      {R"({"filename_encoding":{"gbk":{}}})", Kind::kWrongType},
      {R"({"filename_encoding":{}})", Kind::kInvalidEnumShape},
      {R"({"filename_encoding":{"big5":null,"gbk":null}})", Kind::kInvalidEnumShape},
      {R"({"Filename_encoding":"auto"})", Kind::kUnknownMember},
      {R"({"password":"x"})", Kind::kUnknownMember},
      {R"([])", Kind::kWrongType},
  });
}

// All four of these options records carry filename_encoding and must treat it the same way.
TEST(ActionInputs, FilenameEncodingInEveryOptionsRecord) {
  check_encoding_options<InspectOptions>(deserialize_inspect_options);
  check_encoding_options<TestOptions>(deserialize_test_options);
  check_encoding_options<ListOptions>(deserialize_list_options);
  check_encoding_options<ExtractOptions>(deserialize_extract_options);
}

// Every options member is optional, so {} reads as the default record. Each input record has a
// required member and reports it as missing.
TEST(ActionInputs, EmptyObjectReadsAsEveryOptionsRecordButNoInputRecord) {
  EXPECT_EQ(expect_reads(deserialize_list_options, "{}"), ListOptions{});
  EXPECT_EQ(expect_reads(deserialize_extract_options, "{}"), ExtractOptions{});
  EXPECT_EQ(expect_reads(deserialize_compress_options, "{}"), CompressOptions{});
  EXPECT_EQ(expect_reads(deserialize_quarantine_options, "{}"), QuarantineOptions{});
  expect_refusals(deserialize_extract_input, {{"{}", Kind::kMissingMember}});
  expect_refusals(deserialize_compress_input, {{"{}", Kind::kMissingMember}});
  expect_refusals(deserialize_quarantine_input, {{"{}", Kind::kMissingMember}});
}

TEST(ActionInputs, ListOptionsMaxEntriesAtItsBounds) {
  // max_entries spans the full unsigned 64-bit range, from 0 up to 18446744073709551615.
  EXPECT_EQ(expect_reads(deserialize_list_options, R"({"max_entries":0})").max_entries, 0u);
  EXPECT_EQ(
      expect_reads(deserialize_list_options, R"({"max_entries":18446744073709551615})").max_entries,
      UINT64_MAX);
  EXPECT_EQ(expect_reads(deserialize_list_options, R"({"max_entries":null})").max_entries,
            std::nullopt);
  const ListOptions both =
      expect_reads(deserialize_list_options, R"({"filename_encoding":"gbk","max_entries":7})");
  // ListOptions is built positionally: filename_encoding first, then max_entries.
  EXPECT_EQ(both, (ListOptions{FilenameEncoding::kGbk, 7}));
  // Negative integers get their own kind, down to the lowest 64-bit value. A number written with a
  // fraction or exponent is a type error even when its value is whole, such as 10.0 or 1e2.
  expect_refusals(deserialize_list_options, {
      {R"({"max_entries":-1})", Kind::kNegativeInteger},
      {R"({"max_entries":-9223372036854775808})", Kind::kNegativeInteger},
      {R"({"max_entries":10.0})", Kind::kWrongType},
      {R"({"max_entries":1e2})", Kind::kWrongType},
      {R"({"max_entries":"10"})", Kind::kWrongType},
      {R"({"max_entries":true})", Kind::kWrongType},
      {R"({"max_entries":[]})", Kind::kWrongType},
  });
  // The other options records have no max_entries.
  expect_refusals(deserialize_inspect_options, {{R"({"max_entries":1})", Kind::kUnknownMember}});
  // Only list options know max_entries, so the other options records report it as unknown.
  expect_refusals(deserialize_test_options, {{R"({"max_entries":1})", Kind::kUnknownMember}});
}

// ---- Extraction --------------------------------------------------------------------------------

TEST(ActionInputs, ExtractInput) {
  // The two resource forms may be mixed within one record: archive as an object, destination as an
  // array.
  const ExtractInput plain = expect_reads(
      deserialize_extract_input,
      R"({"archive":{"resource_id":"res-1"},"destination":["res-2"]})");
  EXPECT_EQ(plain.archive.resource_id, "res-1");
  EXPECT_EQ(plain.destination.resource_id, "res-2");
  // An absent selected is nullopt. This is kept distinct from an empty list.
  EXPECT_EQ(plain.selected, std::nullopt);

  EXPECT_EQ(expect_reads(deserialize_extract_input,
                         R"({"archive":["a"],"destination":["d"],"selected":null})")
                .selected,
            std::nullopt);
  // An explicit empty array stays an empty vector, unlike null or absence.
  EXPECT_EQ(expect_reads(deserialize_extract_input,
                         R"({"archive":["a"],"destination":["d"],"selected":[]})")
                .selected,
            std::vector<std::string>{});
  // Order and duplicates are kept; the empty element is for the action to judge.
  EXPECT_EQ(expect_reads(deserialize_extract_input,
                         R"({"archive":["a"],"destination":["d"],"selected":["b/c","a","b/c",""]})")
                .selected,
            (std::vector<std::string>{"b/c", "a", "b/c", ""}));

  // Every selected element must be a string, and both archive and destination are required.
  // conflict_policy belongs to the options record, not the input.
  expect_refusals(deserialize_extract_input, {
      {R"({"archive":["a"],"destination":["d"],"selected":["a",1]})", Kind::kWrongType},
      {R"({"archive":["a"],"destination":["d"],"selected":["a",null]})", Kind::kWrongType},
      {R"({"archive":["a"],"destination":["d"],"selected":"a"})", Kind::kWrongType},
      {R"({"archive":["a"],"destination":["d"],"selected":{}})", Kind::kWrongType},
      {R"({"archive":["a"]})", Kind::kMissingMember},
      {R"({"destination":["d"]})", Kind::kMissingMember},
      {R"({"archive":["a"],"destination":null})", Kind::kWrongType},
      {R"({"archive":["a"],"destination":[]})", Kind::kWrongLength},
      {R"({"archive":["a"],"destination":["d"],"conflict_policy":"skip"})", Kind::kUnknownMember},
  });
}

TEST(ActionInputs, ExtractOptionsConflictPolicy) {
  // The wire name uses a hyphen ("rename-new"); the underscore spelling is refused below.
  const std::pair<std::string_view, ExtractionConflictPolicy> names[] = {
      {"ask", ExtractionConflictPolicy::kAsk},
      {"overwrite", ExtractionConflictPolicy::kOverwrite},
      {"skip", ExtractionConflictPolicy::kSkip},
      {"rename-new", ExtractionConflictPolicy::kRenameNew},
  };
  // As with encodings, each policy is accepted both as a string and as a single-key object with a
  // null value.
  for (const auto& [name, policy] : names) {
    const std::string text(name);
    EXPECT_EQ(expect_reads(deserialize_extract_options, R"({"conflict_policy":")" + text + R"("})")
                  .conflict_policy,
              policy);
    EXPECT_EQ(
        expect_reads(deserialize_extract_options, R"({"conflict_policy":{")" + text + R"(":null}})")
            .conflict_policy,
        policy);
  }
  // A null policy leaves the record equal to its default.
  EXPECT_EQ(expect_reads(deserialize_extract_options, R"({"conflict_policy":null})"),
            ExtractOptions{});
  // The key order in the text does not matter. ExtractOptions is built positionally with the
  // encoding first and the policy second.
  EXPECT_EQ(expect_reads(deserialize_extract_options,
                         R"({"conflict_policy":"overwrite","filename_encoding":{"cp949":null}})"),
            (ExtractOptions{FilenameEncoding::kCp949, ExtractionConflictPolicy::kOverwrite}));
  // The same enum rules as for encodings apply: exact spelling, a null payload only, and exactly
  // one key.
  expect_refusals(deserialize_extract_options, {
      {R"({"conflict_policy":"rename_new"})", Kind::kUnknownVariant},
      {R"({"conflict_policy":"Skip"})", Kind::kUnknownVariant},
      {R"({"conflict_policy":{"rename_new":null}})", Kind::kUnknownVariant},
      {R"({"conflict_policy":3})", Kind::kWrongType},
      {R"({"conflict_policy":{"skip":"yes"}})", Kind::kWrongType},
      {R"({"conflict_policy":{}})", Kind::kInvalidEnumShape},
      {R"({"conflict_policy":{"ask":null,"skip":null}})", Kind::kInvalidEnumShape},
  });
}

// ---- Compression --------------------------------------------------------------------------------

TEST(ActionInputs, CompressInput) {
  // Left out, `resources` is the empty list (the action refuses it, not the reader).
  const CompressInput only_destination =
      expect_reads(deserialize_compress_input, R"({"destination":{"resource_id":"out"}})");
  // Absent resources read as an empty list, while destination stays required.
  EXPECT_TRUE(only_destination.resources.empty());
  EXPECT_EQ(only_destination.destination.resource_id, "out");

  // The list may mix both resource forms. Order and repeated ids are kept, giving three entries
  // with res-1 twice.
  const CompressInput mixed = expect_reads(
      deserialize_compress_input,
      R"({"destination":["out"],"resources":[["res-1"],{"resource_id":"res-2"},["res-1"]]})");
  ASSERT_EQ(mixed.resources.size(), 3u);
  EXPECT_EQ(mixed.resources[0].resource_id, "res-1");
  EXPECT_EQ(mixed.resources[1].resource_id, "res-2");
  EXPECT_EQ(mixed.resources[2].resource_id, "res-1");
  EXPECT_TRUE(expect_reads(deserialize_compress_input, R"({"destination":["o"],"resources":[]})")
                  .resources.empty());

  // An error inside a list element keeps that element's own kind. An empty array element gives
  // kWrongLength, an empty object gives kMissingMember, and a bare string gives kWrongType.
  expect_refusals(deserialize_compress_input, {
      // Unlike an optional member, null is not "no resources".
      {R"({"destination":["out"],"resources":null})", Kind::kWrongType},
      {R"({"destination":["out"],"resources":{"resource_id":"a"}})", Kind::kWrongType},
      {R"({"destination":["out"],"resources":["a"]})", Kind::kWrongType},
      {R"({"destination":["out"],"resources":[["a"],[]]})", Kind::kWrongLength},
      {R"({"destination":["out"],"resources":[["a"],{}]})", Kind::kMissingMember},
      {R"({"destination":["out"],"resources":[null]})", Kind::kWrongType},
      {R"({"resources":[["a"]]})", Kind::kMissingMember},
      {R"({"destination":null})", Kind::kWrongType},
      {R"({"destination":["out"],"format":"zip"})", Kind::kUnknownMember},
  });
}

TEST(ActionInputs, CompressOptions) {
  // CompressOptions is built positionally as format, profile, solid, volume_size. None of the
  // strings is checked against any list.
  EXPECT_EQ(expect_reads(deserialize_compress_options,
                         R"({"format":"7z","profile":"fast","solid":false,"volume_size":"100m"})"),
            (CompressOptions{"7z", "fast", false, "100m"}));
  // Strings are taken as they are, the empty one included.
  EXPECT_EQ(expect_reads(deserialize_compress_options, R"({"format":"","solid":true})"),
            (CompressOptions{"", std::nullopt, true, std::nullopt}));
  // Each member given as null reads the same as when it is left out.
  EXPECT_EQ(expect_reads(deserialize_compress_options,
                         R"({"format":null,"profile":null,"solid":null,"volume_size":null})"),
            CompressOptions{});
  // solid must be a JSON boolean, and volume_size must be a string even when it looks like a
  // number.
  expect_refusals(deserialize_compress_options, {
      {R"({"solid":"true"})", Kind::kWrongType},
      {R"({"solid":1})", Kind::kWrongType},
      {R"({"format":1})", Kind::kWrongType},
      {R"({"volume_size":100})", Kind::kWrongType},
      {R"({"profile":["fast"]})", Kind::kWrongType},
      {R"({"password":"x"})", Kind::kUnknownMember},
      {R"({"Format":"zip"})", Kind::kUnknownMember},
  });
}

// ---- Quarantine ------------------------------------------------------------------------------

TEST(ActionInputs, QuarantineInputAndOptions) {
  // Both members are required, and either resource form may be used for each.
  const QuarantineInput input = expect_reads(
      deserialize_quarantine_input, R"({"quarantine_root":["res-2"],"source":{"resource_id":"res-1"}})");
  EXPECT_EQ(input.source.resource_id, "res-1");
  EXPECT_EQ(input.quarantine_root.resource_id, "res-2");
  expect_refusals(deserialize_quarantine_input, {
      {R"({"source":["res-1"]})", Kind::kMissingMember},
      {R"({"quarantine_root":["res-2"]})", Kind::kMissingMember},
      {R"({"quarantine_root":["r"],"source":[]})", Kind::kWrongLength},
      {R"({"quarantine_root":["r"],"source":["s"],"archive":["a"]})", Kind::kUnknownMember},
  });

  // Only null, or absence, makes value empty.
  EXPECT_EQ(expect_reads(deserialize_quarantine_options, R"({"value":null})").value, std::nullopt);
  // Every other value is a value, however empty it looks (the action refuses it).
  for (std::string_view text : {"false", "0", R"("")", "{}", "[]", R"({"a":[null,1.5]})"}) {
    // Any other JSON value is stored as it is, so it must equal a fresh parse of the same text.
    const QuarantineOptions options =
        expect_reads(deserialize_quarantine_options, R"({"value":)" + std::string(text) + "}");
    ASSERT_TRUE(options.value.has_value()) << text;
    EXPECT_EQ(*options.value, parse(text)) << text;
  }
  // Key matching is case-sensitive here too.
  expect_refusals(deserialize_quarantine_options, {{R"({"Value":1})", Kind::kUnknownMember}});
}

// ---- Members given twice ---------------------------------------------------------------------

// The reader never builds such an object; only a value put together by other means has one.
json::Value with_twice(std::string_view key, const json::Value& first, const json::Value& second) {
  // json::Object::append is used to place the same key twice, which text parsing would not
  // produce.
  json::Object object;
  object.append(std::string(key), first);
  object.append(std::string(key), second);
  return json::Value(std::move(object));
}

TEST(ActionInputs, MemberGivenTwiceIsRefused) {
  const json::Value archive = parse(R"(["res-1"])");
  // A generic lambda, so one check serves each reader's result type. A failed ASSERT returns only
  // from the lambda.
  const auto refused = [](auto read, std::string_view what) {
    ASSERT_FALSE(read.has_value()) << what;
    EXPECT_EQ(read.error().kind, Kind::kRepeatedMember) << what;
  };
  refused(deserialize_inspect_input(with_twice("archive", archive, archive)), "inspect input");
  // The same string given twice is still refused; equal values do not excuse the repetition.
  refused(deserialize_test_options(with_twice("filename_encoding", "auto", "auto")),
          "test options");
  // Null once, a value the second time: still twice.
  refused(deserialize_list_options(with_twice("max_entries", nullptr, 5)), "list options");
  refused(deserialize_quarantine_options(with_twice("value", 1, 2)), "quarantine options");
  refused(deserialize_compress_options(with_twice("solid", true, true)), "compress options");

  // In a nested resource record.
  json::Object extract;
  // A duplicate inside a nested resource record is reported as kRepeatedMember for the whole
  // input.
  extract.append("archive", with_twice("resource_id", "res-1", "res-2"));
  extract.append("destination", archive);
  refused(deserialize_extract_input(json::Value(std::move(extract))), "nested resource");

  json::Object compress;
  compress.append("destination", archive);
  // The same holds for a duplicate inside one element of the resources list.
  compress.append("resources", json::Array{with_twice("resource_id", "a", "a")});
  refused(deserialize_compress_input(json::Value(std::move(compress))), "resource list element");
}

// ---- Resource ids and the encoding reader -------------------------------------------------

TEST(ActionInputs, ResourceIdRule) {
  // 128 bytes in all: 'r' followed by 127 nines, the longest id accepted.
  const std::string longest = "r" + std::string(127, '9');
  // Accepted ids may start with a letter or a digit, and may contain letters, digits, '.', '_' and
  // '-' after the first character.
  for (std::string_view id : std::initializer_list<std::string_view>{
           "res-1", "a", "0", "A.b_c-D", "9-_.", longest}) {
    EXPECT_TRUE(is_valid_resource_id(id)) << id;
  }
  // 129 bytes, one more than the longest accepted id.
  const std::string too_long = longest + "0";
  // An empty id is refused, as is a first character of '-', '.' or '_'. Spaces, slashes,
  // backslashes, non-ASCII bytes and a newline are refused anywhere.
  for (std::string_view id : std::initializer_list<std::string_view>{
           "", "-res", ".res", "_res", "res 1", "res/1", "res\\1", "r\xC3\xA9s", "\xC3\xA9", "res\n",
           too_long}) {
    EXPECT_FALSE(is_valid_resource_id(id)) << id;
  }
  // The reader still takes both an empty id and one of 129 bytes: the rule is the action's.
  EXPECT_EQ(expect_reads(deserialize_inspect_input, R"({"archive":[")" + too_long + R"("]})")
                .archive.resource_id,
            too_long);
}

// This function has its own error type, whose kinds differ from those of InputReadError.
TEST(ActionInputs, FilenameEncodingFromValue) {
  using E = FilenameEncodingReadError::Kind;
  EXPECT_EQ(filename_encoding_from_value(json::Value("cp932")), FilenameEncoding::kCp932);
  EXPECT_EQ(filename_encoding_from_value(parse(R"({"gbk":null})")), FilenameEncoding::kGbk);

  // Matching is case-sensitive, so "CP932" is an unknown variant.
  const auto unknown = filename_encoding_from_value(json::Value("CP932"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind, E::kUnknownVariant);
  // The message names the six encodings.
  for (std::string_view name : {"`auto`", "`utf8`", "`cp932`", "`cp949`", "`gbk`", "`big5`"}) {
    // Each accepted name must appear in the message wrapped in backquotes.
    EXPECT_NE(unknown.error().message.find(name), std::string::npos) << name;
  }
  // Unlike an options member, a bare null here is an invalid type rather than "no encoding".
  const struct {
    std::string_view json;
    E kind;
  } refusals[] = {
      {R"("")", E::kUnknownVariant},
      {"932", E::kInvalidType},
      {"null", E::kInvalidType},
      {R"({"gbk":null,"big5":null})", E::kInvalidShape},
      {"{}", E::kInvalidShape},
      {R"({"gbk":false})", E::kInvalidType},
  };
  for (const auto& c : refusals) {
    // Each case is parsed and read directly, and must fail with the listed kind.
    const auto read = filename_encoding_from_value(parse(c.json));
    ASSERT_FALSE(read.has_value()) << c.json;
    EXPECT_EQ(read.error().kind, c.kind) << c.json;
  }
}

}  // namespace
}  // namespace orvanta
