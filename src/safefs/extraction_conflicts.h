// What happens when an extracted item meets an existing item of the same name, and the generator
// of collision-free names for the policy rename-new.
//
// A new name is the old stem, "_" and a number, and the old extension, kept within 255 UTF-16
// units. Two relative paths collide when their collision keys are equal: each element lower-cased
// with full Unicode lower-casing. All functions are pure; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/app_failure.h"
#include "json/value.h"

namespace orvanta {

enum class ExtractionConflictPolicy : uint8_t {
  kAsk = 0,         // "ask": the user must decide; the commit refuses to run with it
  kOverwrite = 1,   // "overwrite": replace the existing item (with backup and rollback)
  kSkip = 2,        // "skip": keep the existing item, drop the new one
  kRenameNew = 3,   // "rename-new": keep the existing item, place the new one under a unique name
};

// "ask", "overwrite", "skip", "rename-new": the name on the command line and in JSON.
std::string_view conflict_policy_name(ExtractionConflictPolicy policy);
// The same names in declared order, the table the document writers and readers use.
std::span<const std::string_view> enum_texts(ExtractionConflictPolicy);

// The policy named exactly by the text (case-sensitive, no trimming), or the failure
// "Orvanta: 同名ファイルの処理方法が正しくありません" (ERR_INTERNAL).
std::expected<ExtractionConflictPolicy, AppFailure> parse_conflict_policy(std::string_view text);

// Why a JSON value is not a policy. The message is for logs and tests only: a document read
// failure is never shown in detail.
struct ConflictPolicyReadError {
  enum class Kind : uint8_t {
    kUnknownVariant,  // a string or key that names no policy
    kInvalidType,     // neither a string nor an object, or a member value other than null
    kInvalidShape,    // an object without exactly one member
  };
  Kind kind;
  std::string message;

  friend bool operator==(const ConflictPolicyReadError&, const ConflictPolicyReadError&) = default;
};

// Reads a policy from its JSON forms: the name as a string, or an object whose only member has the
// name as key and null as value.
std::expected<ExtractionConflictPolicy, ConflictPolicyReadError> deserialize_conflict_policy(const json::Value& value);
// The string form.
json::Value conflict_policy_to_value(ExtractionConflictPolicy policy);

// The longest leading part of the text whose UTF-16 length is within `budget` units.
std::string_view truncate_to_utf16_budget(std::string_view text, size_t budget);

// The n-th candidate name for a leaf: stem + "_{n}" + extension, at most 255 UTF-16 units (the
// extension is given up when it leaves no room, the stem is cut, trailing dots and spaces are
// removed, and an empty stem becomes "_"). A leading dot does not start an extension: .profile
// gives .profile_2. Fails only if the candidate broke the 255-unit limit, which the construction
// rules out.
std::expected<std::string, AppFailure> unique_leaf_name(std::string_view leaf, uint32_t n);

// The path split at "/", each element lower-cased (full Unicode, root locale), joined by "/".
std::string collision_key(std::string_view relative_path);

// A relative path for the entry that collides with none of the taken names: the entry's leaf
// replaced by the first free candidate (n = 1 to 9999) in the same parent. The entry must pass
// validate_entry_path, and every taken name too (trailing separator allowed); the first refusal is
// returned as it is. A candidate path over 31999 UTF-16 units fails with the path-too-long message;
// 9999 taken candidates fail with ERR_INTERNAL.
std::expected<std::string, AppFailure> allocate_rename_new_path(std::string_view entry_path,
                                                                std::span<const std::string> taken);

}  // namespace orvanta
