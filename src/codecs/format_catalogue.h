// The format catalogue: the 320 file types the program knows, one row per file extension.
//
// The table is data built into the program and never changed. It does not route archives (the
// engine router and the native recognition decide that on their own); inside the program it has
// two readers: `parse_format_label`, which decides whether a format label is known, and the
// compress checks, which take the creatable rows (`find_creatable_format`) with their extension,
// profiles and flags. Every other column is carried for the file-type registration and is read
// nowhere in the program.
//
// Everything here is immutable and safe to use from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/app_failure.h"

namespace orvanta {

// How a file of the row's type is recognised.
enum class DetectionKind : uint8_t { kExplicitExtension, kCompoundAlias, kSignatureOnly, kVolumePattern };
enum class Visibility : uint8_t { kVisible };
// The row's part in a split set.
enum class FormatRole : uint8_t { kStandalone, kPrimary, kContinuation };
enum class FormatCategory : uint8_t { kPackage, kArchive, kDiskImage, kSystemArchive, kSplitVolume };
enum class SupportLevel : uint8_t {
  kAliasContainerSmoke,
  kEngineCapable,
  kContentSmoke,
  kVerified,
  kNativeSampleSmoke,
};
// The engine named by the row. It matches the router's decisions by name but is not used to route.
enum class CatalogueEngine : uint8_t { kSevenzip, kUnar, kNative };

// The texts of the enumerations, as the catalogue spells them ("explicit_extension", "sevenzip", ...).
std::string_view to_text(DetectionKind value);
std::string_view to_text(Visibility value);
std::string_view to_text(FormatRole value);
std::string_view to_text(FormatCategory value);
std::string_view to_text(SupportLevel value);
std::string_view to_text(CatalogueEngine value);

// The engine format ids of a row: one to six short texts such as "zip" or "rar5".
struct EngineFormatIds {
  static constexpr size_t kCapacity = 6;

  std::array<std::string_view, kCapacity> slots{};
  size_t count = 0;

  constexpr std::span<const std::string_view> view() const { return {slots.data(), count}; }
  constexpr const std::string_view* begin() const { return slots.data(); }
  constexpr const std::string_view* end() const { return slots.data() + count; }
  constexpr size_t size() const { return count; }
};

// One file type. Flags are eight bytes; the compress checks read four of them through the
// accessors below (byte 1 of the catalogue is flags[0], byte 8 is flags[7]).
struct FormatRow {
  std::optional<std::string_view> creatable_format;  // "zip", "7z", "tar", "gzip", "bzip2", "xz", "wim"
  std::string_view extension;     // with its leading dot, lower case: ".zip", ".tar.gz"
  std::string_view short_name;    // the extension without its leading dot
  std::string_view prog_id;       // "Orvanta.AssocFile." + upper-cased short name, A-Z and 0-9 only
  std::string_view description;   // Japanese display name
  std::string_view family;        // groups related rows: "zip", "tar-gzip", ...
  DetectionKind detection_kind;
  Visibility visibility;
  FormatRole role;
  FormatCategory category;
  SupportLevel support_level;
  EngineFormatIds engine_formats;
  CatalogueEngine engine;
  std::span<const std::string_view> compression_levels;  // allowed profile names; empty unless creatable
  std::array<uint8_t, 8> flags;
  uint64_t compress_menu_target;  // 1 for .zip and .7z, the two formats offered directly; 0 elsewhere

  // Byte 1: 0 for a creatable multi-file format, 1 for a creatable single-file-only format, 2 otherwise.
  constexpr bool single_file_only() const { return flags[0] == 1; }
  // Byte 6: the program can create archives of this format.
  constexpr bool is_creatable() const { return flags[5] == 1; }
  // Byte 7: a created archive may carry a password.
  constexpr bool accepts_password() const { return flags[6] == 1; }
  // Byte 8: a created archive may be solid.
  constexpr bool accepts_solid() const { return flags[7] == 1; }
  // True when `profile` is, byte for byte, one of the row's compression levels.
  bool allows_profile(std::string_view profile) const;
};

inline constexpr size_t kFormatRowCount = 320;

// All rows, in their fixed order.
extern const std::array<FormatRow, kFormatRowCount> FORMAT_TABLE;

// The error text of `parse_format_label`.
inline constexpr std::string_view kUnknownFormatMessage = "unknown format";

// Folds the ASCII letters of `label` to lower case (other bytes stay as they are) and returns the
// result when a row knows it, byte for byte, as its extension without leading dots, its short name,
// its creatable-format name or one of its engine format ids; otherwise fails with "unknown format".
// A leading dot in the label itself is not removed: ".zip" is unknown. The failure shows no tag
// (AppFailure::untagged). No side effects.
std::expected<std::string, AppFailure> parse_format_label(std::string_view label);

// The creatable row whose creatable-format name equals `format` exactly (case matters: "ZIP" finds
// nothing), or nullptr. Rows whose flags do not mark them creatable never match.
const FormatRow* find_creatable_format(std::string_view format);

}  // namespace orvanta
