/*
 * Answers questions about the fixed format table: whether a label is known, and which row can
 * create a given format, plus the text names of the catalogue's enumerations. known_labels gathers
 * every row's extension without leading dots, short name, creatable-format name and engine ids
 * into one sorted, duplicate-free list on first use. parse_format_label folds the label to lower
 * case and binary-searches that list. find_creatable_format scans the rows in table order and
 * returns the first creatable match.
 */
#include "codecs/format_catalogue.h"

#include <algorithm>
#include <vector>

namespace orvanta {

namespace {

// Every label a row knows, sorted and without repeats. Built once, on first use; the
// initialisation of a function-local static is thread-safe.
const std::vector<std::string_view>& known_labels() {
  static const std::vector<std::string_view> labels = [] {
    std::vector<std::string_view> all;
    for (const FormatRow& row : FORMAT_TABLE) {
      std::string_view extension = row.extension;
      // Strips every leading dot: ".tar.gz" becomes "tar.gz". For an empty or all-dot extension
      // find_first_not_of gives npos, which the min clamps to the size, leaving an empty view.
      extension.remove_prefix(std::min(extension.find_first_not_of('.'), extension.size()));
      all.push_back(extension);
      all.push_back(row.short_name);
      if (row.creatable_format) all.push_back(*row.creatable_format);
      for (std::string_view id : row.engine_formats) all.push_back(id);
    }
    std::ranges::sort(all);
    // unique only drops adjacent repeats, which is why the list is sorted first; labels shared by
    // several rows, or a short name equal to the stripped extension, are kept once.
    const auto repeats = std::ranges::unique(all);
    all.erase(repeats.begin(), repeats.end());
    return all;
  }();
  return labels;
}

}  // namespace

std::string_view to_text(DetectionKind value) {
  switch (value) {
    case DetectionKind::kExplicitExtension: return "explicit_extension";
    case DetectionKind::kCompoundAlias: return "compound_alias";
    case DetectionKind::kSignatureOnly: return "signature_only";
    case DetectionKind::kVolumePattern: return "volume_pattern";
  }
  // A value outside the listed enumerators gives an empty view.
  return {};
}

std::string_view to_text(Visibility value) {
  switch (value) {
    case Visibility::kVisible: return "visible";
  }
  return {};
}

std::string_view to_text(FormatRole value) {
  switch (value) {
    case FormatRole::kStandalone: return "standalone";
    case FormatRole::kPrimary: return "primary";
    case FormatRole::kContinuation: return "continuation";
  }
  return {};
}

std::string_view to_text(FormatCategory value) {
  switch (value) {
    case FormatCategory::kPackage: return "package";
    case FormatCategory::kArchive: return "archive";
    case FormatCategory::kDiskImage: return "disk_image";
    case FormatCategory::kSystemArchive: return "system_archive";
    case FormatCategory::kSplitVolume: return "split_volume";
  }
  return {};
}

std::string_view to_text(SupportLevel value) {
  switch (value) {
    case SupportLevel::kAliasContainerSmoke: return "alias-container-smoke";
    case SupportLevel::kEngineCapable: return "engine-capable";
    case SupportLevel::kContentSmoke: return "content-smoke";
    case SupportLevel::kVerified: return "verified";
    case SupportLevel::kNativeSampleSmoke: return "native-sample-smoke";
  }
  return {};
}

std::string_view to_text(CatalogueEngine value) {
  switch (value) {
    case CatalogueEngine::kSevenzip: return "sevenzip";
    case CatalogueEngine::kUnar: return "unar";
    case CatalogueEngine::kNative: return "native";
  }
  return {};
}

bool FormatRow::allows_profile(std::string_view profile) const {
  // A row with no compression levels rejects every profile.
  return std::ranges::find(compression_levels, profile) != compression_levels.end();
}

std::expected<std::string, AppFailure> parse_format_label(std::string_view label) {
  std::string folded(label);
  for (char& c : folded) {
    // Only A to Z are folded; bytes from 0x80 up pass through unchanged. Example: "ZIP" becomes
    // "zip", while "Zíp" keeps its accented byte pair.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!std::ranges::binary_search(known_labels(), std::string_view(folded))) {
    return std::unexpected(AppFailure::untagged(std::string(kUnknownFormatMessage)));
  }
  // Returns the folded copy of the caller's label, not a view into the table.
  return folded;
}

const FormatRow* find_creatable_format(std::string_view format) {
  for (const FormatRow& row : FORMAT_TABLE) {
    // The comparison of the optional with a string view is false when creatable_format is empty,
    // so rows without a creatable name never match, even if their flag says creatable.
    if (row.is_creatable() && row.creatable_format == format) return &row;
  }
  return nullptr;
}

}  // namespace orvanta
