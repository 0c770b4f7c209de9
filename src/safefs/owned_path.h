// How an operation on an item this process owns failed.
//
// Removal through a pinned handle, deletion after an identity check and the no-replace rename all
// report failure with one `OwnedPathOutcome`. Callers decide by `kind`; where a failure becomes an
// error text, `display()` gives the Japanese text, naming any item left behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/os_error.h"

namespace orvanta {

enum class OwnedPathKind : uint8_t {
  TargetOccupied = 0,  // the target name is taken
  NotOwned = 1,        // the item under the name is not the verified item
  Failed = 2,          // the operation failed after it had begun
  Missing = 3,         // the item does not exist
  Unsupported = 4,     // the platform offers no no-replace rename
  Io = 5,              // a system call failed
};

// An item left on disk: the one being moved (is_moving_item), or a third party's.
struct ResidualPath {
  std::filesystem::path path;
  bool is_moving_item = true;

  friend bool operator==(const ResidualPath&, const ResidualPath&) = default;
};

inline constexpr const char kOwnedTargetOccupiedText[] = "出力先は既に占有されています";
inline constexpr const char kOwnedNotOwnedText[] = "対象ファイルが本処理の作成物ではありません";
inline constexpr const char kOwnedFailedSuffix[] = "; 実体が残留しています";
inline constexpr const char kOwnedMissingText[] = "対象ファイルが存在しません";
inline constexpr const char kOwnedUnsupportedText[] =
    "このプラットフォームは no-replace rename を提供しないため確定できません";
inline constexpr const char kResidualMovingLabel[] = "移動中の本体";
inline constexpr const char kResidualThirdPartyLabel[] = "第三者の実体";

struct OwnedPathOutcome {
  OwnedPathKind kind = OwnedPathKind::Io;
  std::optional<platform::OsError> error;  // present for Io
  std::optional<platform::OsError> cause;  // shown only for Failed
  std::optional<ResidualPath> residual;

  static OwnedPathOutcome target_occupied() { return {OwnedPathKind::TargetOccupied, {}, {}, {}}; }
  static OwnedPathOutcome not_owned() { return {OwnedPathKind::NotOwned, {}, {}, {}}; }
  static OwnedPathOutcome missing() { return {OwnedPathKind::Missing, {}, {}, {}}; }
  static OwnedPathOutcome unsupported() { return {OwnedPathKind::Unsupported, {}, {}, {}}; }
  static OwnedPathOutcome failed(std::optional<platform::OsError> cause = std::nullopt) {
    return {OwnedPathKind::Failed, {}, std::move(cause), {}};
  }
  static OwnedPathOutcome io(platform::OsError error) {
    return {OwnedPathKind::Io, std::move(error), {}, {}};
  }
  OwnedPathOutcome with_residual(ResidualPath path) && {
    residual = std::move(path);
    return std::move(*this);
  }

  // The kind's text, then "（{path} に {label}）" when a residual is present.
  std::string display() const;

  friend bool operator==(const OwnedPathOutcome&, const OwnedPathOutcome&) = default;
};

}  // namespace orvanta
