#include "engines/compress_checks.h"

#include <algorithm>
#include <ranges>

#include "platform/file_io.h"
#include "platform/fs.h"
#include "platform/path_state.h"
#include "safefs/entry_names.h"
#include "safefs/file_primitives.h"
#include "platform/utf8.h"
#include "safefs/text_units.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;

std::string text(std::string_view view) { return std::string(view); }

std::string around(std::string_view before, std::string_view middle, std::string_view after) {
  std::string message(before);
  message += middle;
  message += after;
  return message;
}

bool ascii_equal_ignore_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::ranges::equal(a, b, [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

bool is_missing(const platform::OsError& error) { return is_missing_item_error(error); }

struct ResolvedInput {
  fs::path path;
  bool is_folder = false;
};

}  // namespace

std::string format_not_creatable_message(std::string_view format) {
  return around("Orvanta: ", format,
                " 形式での作成には対応していません（解凍のみ対応） [QV:ERR_CREATE_NOT_SUPPORTED]");
}

std::string wrong_extension_message(std::string_view extension) {
  return around("Orvanta: 出力ファイルの拡張子は .", extension,
                " にしてください [QV:ERR_CREATE_NOT_SUPPORTED]");
}

std::string password_not_accepted_message(std::string_view format) {
  return around("Orvanta: ", format,
                " 形式はパスワード付き圧縮に対応していません [QV:ERR_CREATE_NOT_SUPPORTED]");
}

std::string single_file_message(std::string_view format) {
  return around("Orvanta: ", format,
                " 形式で圧縮できるのは1つのファイルだけです [QV:ERR_CREATE_NOT_SUPPORTED]");
}

bool zip_password_characters_ok(std::string_view password) {
  // A character outside U+0020..U+007F is either a control byte or a multi-byte sequence, whose
  // bytes all lie at 0x80 and above.
  return std::ranges::all_of(password, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte <= 0x7F;
  });
}

std::expected<void, std::string> validate_compress_request(
    const fs::path& output, const std::vector<fs::path>& inputs, std::string_view format,
    const platform::SecretBuffer* password) {
  const FormatRow* row = find_creatable_format(format);
  if (row == nullptr) return std::unexpected(format_not_creatable_message(format));
  if (inputs.empty()) return std::unexpected(text(kCompressInputEmptyMessage));
  for (const fs::path& input : inputs) {
    if (!platform::stat_path(input.string(), true)) {
      return std::unexpected(text(kCompressInputNotFoundMessage));
    }
  }
  for (const fs::path& input : inputs) {
    if (std::ranges::equal(output, input)) return std::unexpected(text(kCompressOutputIsInputMessage));
  }
  if (platform::stat_path(output.string(), false)) {
    return std::unexpected(text(kCompressOutputExistsMessage));
  }
  std::string extension = output.extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  if (!platform::is_valid_utf8(extension)) extension.clear();
  if (!ascii_equal_ignore_case(extension, row->short_name)) {
    return std::unexpected(wrong_extension_message(row->short_name));
  }
  if (password != nullptr) {
    if (password->empty()) return std::unexpected(text(kCompressPasswordRequiredMessage));
    if (format == "zip" && !zip_password_characters_ok(password->text())) {
      return std::unexpected(text(kCompressZipPasswordCharactersMessage));
    }
    if (!row->accepts_password()) return std::unexpected(password_not_accepted_message(format));
  }
  if (row->single_file_only()) {
    bool one_file = inputs.size() == 1;
    if (one_file) {
      auto status = platform::stat_path(inputs.front().string(), true);
      one_file = status && status->is_regular();
    }
    if (!one_file) return std::unexpected(single_file_message(format));
  }
  return check_compress_paths(output, inputs);
}

std::expected<void, std::string> check_compress_paths(const fs::path& output,
                                                      const std::vector<fs::path>& inputs) {
  auto base = platform::current_folder();
  if (!base) return std::unexpected(text(kCompressPathsUnsafeMessage));
  return check_compress_paths_from(output, inputs, *base);
}

std::expected<void, std::string> check_compress_paths_from(const fs::path& output,
                                                           const std::vector<fs::path>& inputs,
                                                           const fs::path& base_folder) {
  auto normalized = normalize_compress_path(output, base_folder);
  if (!normalized) return std::unexpected(normalized.error());
  const fs::path name = normalized->filename();
  if (name.empty()) return std::unexpected(text(kCompressOutputUnsafeMessage));

  auto exists_check = [](const fs::path& path) -> std::expected<void, std::string> {
    auto status = platform::stat_path(path.string(), false);
    if (status) return std::unexpected(text(kCompressOutputExistsMessage));
    if (!is_missing(status.error())) return std::unexpected(text(kCompressOutputUnsafeMessage));
    return {};
  };
  if (auto checked = exists_check(*normalized); !checked) return checked;

  const fs::path parent = normalized->parent_path();
  if (parent.empty() || parent == *normalized) {
    return std::unexpected(text(kCompressOutputUnsafeMessage));
  }
  auto folder = resolve_compress_path(parent, base_folder);
  if (!folder) return std::unexpected(output_folder_failure_message(folder.error()));
  auto folder_status = platform::stat_path(folder->string(), true);
  if (!folder_status || !folder_status->is_directory()) {
    return std::unexpected(text(kCompressOutputFolderMessage));
  }
  const fs::path final_output = *folder / name;
  if (auto checked = exists_check(final_output); !checked) return checked;

  std::vector<ResolvedInput> resolved;
  resolved.reserve(inputs.size());
  for (const fs::path& input : inputs) {
    auto path = resolve_compress_path(input, base_folder);
    if (!path) return std::unexpected(path.error());
    auto status = platform::stat_path(path->string(), true);
    if (!status) return std::unexpected(text(kCompressPathsUnsafeMessage));
    resolved.push_back({std::move(*path), status->is_directory()});
  }
  for (const ResolvedInput& input : resolved) {
    if (!path_has_prefix_ignore_case(final_output, input.path)) continue;
    return std::unexpected(text(input.is_folder ? kCompressOutsideInputFolderMessage
                                                : kCompressSamePlaceMessage));
  }
  return {};
}

std::expected<fs::path, std::string> normalize_compress_path(const fs::path& path,
                                                             const fs::path& base_folder) {
  if (base_folder.empty() || !base_folder.is_absolute()) {
    return std::unexpected(text(kCompressPathsUnsafeMessage));
  }
  const fs::path joined = path.is_absolute() ? path : base_folder / path;
  fs::path result = joined.root_path();
  std::vector<fs::path> names;
  for (const fs::path& part : joined.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (names.empty()) return std::unexpected(text(kCompressPathsUnsafeMessage));
      names.pop_back();
      continue;
    }
    names.push_back(part);
  }
  for (const fs::path& part : names) result /= part;
  if (!result.is_absolute()) return std::unexpected(text(kCompressPathsUnsafeMessage));
  return result;
}

std::expected<fs::path, std::string> resolve_compress_path(const fs::path& path,
                                                           const fs::path& base_folder) {
  auto normalized = normalize_compress_path(path, base_folder);
  if (!normalized) return normalized;
  if (auto links = reject_link_components(*normalized); !links) {
    return std::unexpected(links.error());
  }
  auto canonical = platform::resolve_final_path(normalized->string());
  if (!canonical) return std::unexpected(text(kCompressPathsUnsafeMessage));
  auto again = normalize_compress_path(*canonical, base_folder);
  if (!again) return again;
  if (auto links = reject_link_components(*again); !links) return std::unexpected(links.error());
  return again;
}

std::expected<void, std::string> reject_link_components(const fs::path& path) {
  std::vector<fs::path> steps;
  fs::path built = path.root_path();
  if (!built.empty()) steps.push_back(built);
  for (const fs::path& part : path.relative_path()) {
    if (part.empty()) continue;
    built /= part;
    steps.push_back(built);
  }
  for (size_t i = 0; i < steps.size(); ++i) {
    auto status = platform::stat_path(steps[i].string(), false);
    if (!status) return std::unexpected(text(kCompressPathsUnsafeMessage));
    if (status->is_symlink()) return std::unexpected(text(kCompressLinkMessage));
    if (i + 1 < steps.size() && !status->is_directory()) {
      return std::unexpected(text(kCompressPathsUnsafeMessage));
    }
  }
  return {};
}

bool path_has_prefix_ignore_case(const fs::path& path, const fs::path& prefix) {
  auto components = [](const fs::path& p) {
    std::vector<std::string> parts;
    for (const fs::path& part : p) {
      if (!part.empty()) parts.push_back(part.string());
    }
    return parts;
  };
  const std::vector<std::string> path_parts = components(path);
  const std::vector<std::string> prefix_parts = components(prefix);
  if (path_parts.size() < prefix_parts.size()) return false;
  for (size_t i = 0; i < prefix_parts.size(); ++i) {
    if (!equals_ordinal_ignore_case(path_parts[i], prefix_parts[i])) return false;
  }
  return true;
}

std::string output_folder_failure_message(std::string message) {
  if (message.find(kCompressLinkMarker) != std::string::npos) return message;
  return text(kCompressOutputFolderMessage);
}

}  // namespace orvanta
