/*
 * Names the four extraction conflict policies, reads and writes them as command-line text and
 * JSON, and builds rename-new names that avoid existing ones. Policy text always goes through
 * kPolicyNames, where a name's position is its enum value, so lookup and naming read one table in
 * opposite directions. allocate_rename_new_path validates the entry and the taken paths, turns the
 * taken ones into case-folded collision keys, then asks unique_leaf_name for candidates n = 1, 2,
 * … until one key is free.
 */
#include "safefs/extraction_conflicts.h"

#include <array>
#include <unordered_set>

#include "core/app_failure.h"
#include "platform/internal_fault.h"
#include "safefs/entry_names.h"
#include "platform/utf8.h"
#include "safefs/text_units.h"

namespace orvanta {

namespace {

using enum AppErrorCode;

constexpr std::string_view kInvalidPolicy = "Orvanta: 同名ファイルの処理方法が正しくありません";
constexpr std::string_view kCandidateTooLong = "Orvanta: 衝突しないファイル名のパスが長すぎます";
constexpr std::string_view kNoFreeCandidate = "Orvanta: 衝突しないファイル名を作成できませんでした";

// The order must match ExtractionConflictPolicy's values 0 to 3: policy_named casts the index it
// finds straight to the enum, and conflict_policy_name indexes by the enum.
constexpr std::array<std::string_view, 4> kPolicyNames = {"ask", "overwrite", "skip", "rename-new"};

constexpr uint32_t kMaxCandidates = 9999;

std::optional<ExtractionConflictPolicy> policy_named(std::string_view name) {
  for (size_t i = 0; i < kPolicyNames.size(); ++i) {
    if (kPolicyNames[i] == name) return static_cast<ExtractionConflictPolicy>(i);
  }
  return std::nullopt;
}

// The expected list is written out by hand, so a new policy name must be added here as well as to
// kPolicyNames.
ConflictPolicyReadError unknown_variant(std::string_view name) {
  return {ConflictPolicyReadError::Kind::kUnknownVariant,
          "unknown variant `" + std::string(name) +
              "`, expected one of `ask`, `overwrite`, `skip`, `rename-new`"};
}

std::string_view json_type_name(const json::Value& value) {
  switch (value.type()) {
    case json::Value::Type::kNull: return "null";
    case json::Value::Type::kBool: return "boolean";
    case json::Value::Type::kInt:
    case json::Value::Type::kUint: return "integer";
    case json::Value::Type::kDouble: return "floating point";
    case json::Value::Type::kString: return "string";
    case json::Value::Type::kArray: return "sequence";
    case json::Value::Type::kObject: return "map";
  }
  return "value";
}

ConflictPolicyReadError invalid_type(const json::Value& value, std::string_view expected) {
  return {ConflictPolicyReadError::Kind::kInvalidType,
          "invalid type: " + std::string(json_type_name(value)) + ", expected " + std::string(expected)};
}

}  // namespace

std::string_view conflict_policy_name(ExtractionConflictPolicy policy) {
  const auto index = static_cast<size_t>(policy);
  // The enum is a uint8_t, so a cast of any number from 4 to 255 reaches this check and throws
  // instead of reading past the table.
  if (index >= kPolicyNames.size()) throw InternalFault("unknown conflict policy");
  return kPolicyNames[index];
}

std::span<const std::string_view> enum_texts(ExtractionConflictPolicy) { return kPolicyNames; }

std::expected<ExtractionConflictPolicy, AppFailure> parse_conflict_policy(std::string_view text) {
  if (auto policy = policy_named(text)) return *policy;
  return std::unexpected(AppFailure{ERR_INTERNAL, std::string(kInvalidPolicy)});
}

std::expected<ExtractionConflictPolicy, ConflictPolicyReadError> deserialize_conflict_policy(const json::Value& value) {
  if (value.is_string()) {
    if (auto policy = policy_named(value.as_string())) return *policy;
    return std::unexpected(unknown_variant(value.as_string()));
  }
  // Object form: {"skip": null} gives kSkip, and {"skip": 1} fails with "invalid type: integer,
  // expected unit variant"; {} or an object with two members fails with kInvalidShape before any
  // key is looked at.
  if (value.is_object()) {
    const json::Object& object = value.as_object();
    if (object.size() != 1) {
      return std::unexpected(ConflictPolicyReadError{ConflictPolicyReadError::Kind::kInvalidShape,
                                                     "expected an object with exactly one member"});
    }
    const auto& [key, member] = object.members().front();
    auto policy = policy_named(key);
    if (!policy) return std::unexpected(unknown_variant(key));
    if (!member.is_null()) return std::unexpected(invalid_type(member, "unit variant"));
    return *policy;
  }
  return std::unexpected(invalid_type(value, "enum ExtractionConflictPolicy"));
}

json::Value conflict_policy_to_value(ExtractionConflictPolicy policy) {
  return json::Value(conflict_policy_name(policy));
}

std::string_view truncate_to_utf16_budget(std::string_view text, size_t budget) {
  return text_units::utf16_prefix(text, budget);
}

std::expected<std::string, AppFailure> unique_leaf_name(std::string_view leaf, uint32_t n) {
  std::string_view stem = leaf;
  std::string_view extension;
  const size_t dot = leaf.rfind('.');
  // The check dot != 0 keeps a leading dot in the stem, and a final dot still splits: "a." gives
  // stem "a" and extension ".", so the result is "a_1.".
  if (dot != std::string_view::npos && dot != 0) {
    stem = leaf.substr(0, dot);
    extension = leaf.substr(dot);
  }
  const std::string suffix = "_" + std::to_string(n);
  size_t extension_units = platform::utf16_length(extension);
  // When the extension and suffix alone fill kMaxNameUtf16, the whole leaf, dot included, becomes
  // the stem to be cut, so the suffix still fits.
  if (extension_units + suffix.size() >= kMaxNameUtf16) {
    stem = leaf;
    extension = {};
    extension_units = 0;
  }
  // For "report.txt" with n = 2, the suffix "_2" is 2 units (ASCII, so its size equals its UTF-16
  // length) and ".txt" is 4, so the budget is kMaxNameUtf16 - 6; "report" fits whole and the
  // result is "report_2.txt".
  const size_t budget = kMaxNameUtf16 - suffix.size() - extension_units;
  std::string_view cut = truncate_to_utf16_budget(stem, budget);
  while (!cut.empty() && (cut.back() == '.' || cut.back() == ' ')) cut.remove_suffix(1);

  // For "..txt" the stem "." is stripped to nothing and becomes "_", giving "__1.txt".
  std::string candidate = cut.empty() ? std::string("_") : std::string(cut);
  candidate += suffix;
  candidate += extension;
  if (platform::utf16_length(candidate) > kMaxNameUtf16) {
    return std::unexpected(AppFailure{ERR_INTERNAL, std::string(kNoFreeCandidate)});
  }
  return candidate;
}

std::string collision_key(std::string_view relative_path) {
  std::string key;
  key.reserve(relative_path.size());
  size_t start = 0;
  // Letting i reach size() closes the last element, which has no '/' after it. Each '/' in the
  // input gives one '/' in the key, so "Dir/File.TXT" becomes "dir/file.txt" and empty elements
  // stay empty.
  for (size_t i = 0; i <= relative_path.size(); ++i) {
    if (i == relative_path.size() || relative_path[i] == '/') {
      if (start > 0) key.push_back('/');
      key += text_units::full_lower(relative_path.substr(start, i - start));
      start = i + 1;
    }
  }
  return key;
}

std::expected<std::string, AppFailure> allocate_rename_new_path(std::string_view entry_path,
                                                                std::span<const std::string> taken) {
  auto entry = validate_entry_path(entry_path, false);
  if (!entry) return std::unexpected(std::move(entry.error()));

  // Taken names are normalised by validate_entry_path before keying, and any refusal ends the call
  // before a candidate is tried. A taken "Docs/Report_1.TXT" then blocks the candidate
  // "docs/report_1.txt".
  std::unordered_set<std::string> taken_keys;
  taken_keys.reserve(taken.size());
  for (const std::string& name : taken) {
    auto normalised = validate_entry_path(name, true);
    if (!normalised) return std::unexpected(std::move(normalised.error()));
    taken_keys.insert(collision_key(*normalised));
  }

  // The split is at the last '/': "a/b/c.txt" keeps the parent "a/b" and varies only "c.txt",
  // while a path without '/' is all leaf.
  const size_t slash = entry->rfind('/');
  const std::string_view parent =
      slash == std::string::npos ? std::string_view() : std::string_view(*entry).substr(0, slash);
  const std::string_view leaf =
      slash == std::string::npos ? std::string_view(*entry) : std::string_view(*entry).substr(slash + 1);

  for (uint32_t n = 1; n <= kMaxCandidates; ++n) {
    auto candidate_leaf = unique_leaf_name(leaf, n);
    if (!candidate_leaf) return std::unexpected(std::move(candidate_leaf.error()));
    std::string candidate =
        slash == std::string::npos ? std::move(*candidate_leaf) : std::string(parent) + "/" + *candidate_leaf;
    // The first over-long candidate ends the search with ERR_PATH_TOO_LONG rather than trying a
    // further n.
    if (platform::utf16_length(candidate) > kMaxEntryPathUtf16) {
      return std::unexpected(AppFailure{ERR_PATH_TOO_LONG, std::string(kCandidateTooLong)});
    }
    if (!taken_keys.contains(collision_key(candidate))) return candidate;
  }
  return std::unexpected(AppFailure{ERR_INTERNAL, std::string(kNoFreeCandidate)});
}

}  // namespace orvanta
