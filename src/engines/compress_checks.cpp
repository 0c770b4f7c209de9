/*
 * Checks a request to create an archive before 7zz runs, and again just before anything is
 * written. validate_compress_request runs its steps in a fixed order and returns the first
 * refusal: format, inputs present, output not an input, output new, extension, password,
 * single-file rule, path safety, then input kinds. Path safety normalises paths lexically,
 * resolves them through the file system while refusing any link component, and compares components
 * ignoring case. The input-kind check walks each input folder by descriptor with a FolderWalk.
 * Folders reached through links are queued as further roots, and a shared set of device and inode
 * pairs makes each folder walked only once.
 */
#include "engines/compress_checks.h"

#include <algorithm>
#include <deque>
#include <ranges>
#include <set>
#include <utility>

#include "platform/file_io.h"
#include "platform/fs.h"
#include "platform/path_state.h"
#include "safefs/entry_names.h"
#include "safefs/file_primitives.h"
#include "safefs/folder_walk.h"
#include "platform/utf8.h"
#include "safefs/text_units.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;

// Concatenates the three parts in order; the format or extension text goes between the fixed
// Japanese pieces.
AppFailure create_not_supported(std::string_view before, std::string_view middle,
                                std::string_view after) {
  std::string text(before);
  text += middle;
  text += after;
  return AppFailure{AppErrorCode::ERR_CREATE_NOT_SUPPORTED, std::move(text)};
}

// Folds only the ASCII letters A to Z, so "ZIP" equals "zip" while other bytes, including UTF-8
// sequences, must match exactly; texts of different lengths are never equal.
bool ascii_equal_ignore_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::ranges::equal(a, b, [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

bool is_missing(const platform::OsError& error) { return is_missing_item_error(error); }

// One input after resolve_compress_path; is_folder picks which refusal an output landing inside or
// on it gets.
struct ResolvedInput {
  fs::path path;
  bool is_folder = false;
};

// What 7zz cannot archive without blocking or reading to no end: a FIFO, socket or device.
bool is_special(const platform::FileStatus& status) {
  // Used on a status taken with links followed, so the symlink test matters only where a status
  // was taken without following.
  return !status.is_regular() && !status.is_directory() && !status.is_symlink();
}

// A refusal of an input's kind reuses the input-not-found message.
std::unexpected<AppFailure> not_a_file() { return std::unexpected(kCompressInputNotFoundMessage); }

// The folders found so far; the walk holds one descriptor and moves between them by name and "..".
using InputFolder = WalkFolder;

// A folder to walk from: an input folder, or a folder a link inside one leads to (7zz follows
// such links and archives what lies behind them).
struct WalkRoot {
  std::string path;  // its final path, free of links
  // device and inode are recorded when the root is found, so a folder swapped in under the same
  // path before the walk opens it is caught.
  uint64_t device = 0;
  uint64_t inode = 0;
};

using SeenFolders = std::set<std::pair<uint64_t, uint64_t>>;

// The folder behind the link `name` in `folder`, as a root to walk, unless it was seen already.
std::expected<std::optional<WalkRoot>, AppFailure> linked_folder(
    int folder, const std::string& name, const platform::FileStatus& target,
    const SeenFolders& seen) {
  // A folder walked or queued already gives nothing, so a link loop or two links to one folder
  // cannot queue it again.
  if (seen.contains({target.device, target.inode})) return std::nullopt;
  auto here = platform::fd_final_path(folder);
  if (!here) return std::nullopt;  // the folder went away: 7zz finds nothing there either
  auto opened = platform::open_directory_path(*here + "/" + name);
  if (!opened) return std::nullopt;
  auto status = platform::stat_fd(opened->get());
  auto path = platform::fd_final_path(opened->get());
  // The folder opened through the link must be the one stat'ed through it; otherwise the name
  // changed in between.
  if (!status || !path || !status->same_inode(target)) {
    return std::unexpected(kCompressPathsUnsafeMessage);
  }
  return WalkRoot{std::move(*path), status->device, status->inode};
}

// Walks the folder `root` depth first; folders that links lead to are added to `roots`.
std::expected<void, AppFailure> check_folder_items(const WalkRoot& root, SeenFolders& seen,
                                                   std::vector<WalkRoot>& roots) {
  auto opened = platform::open_directory_path(root.path);
  if (!opened) return {};  // gone, or not readable by 7zz either
  auto root_status = platform::stat_fd(opened->get());
  if (!root_status || root_status->device != root.device || root_status->inode != root.inode) {
    return std::unexpected(kCompressPathsUnsafeMessage);
  }
  auto root_identity = file_identity(opened->get(), *root_status);
  if (!root_identity) return std::unexpected(kCompressPathsUnsafeMessage);
  // Marked as seen only after its identity matched; a root that another input or link already led
  // to ends here with success.
  if (!seen.insert({root.device, root.inode}).second) return {};

  // Entries are looked up by index by the walk's node callback; push_back on a deque leaves
  // earlier entries in place.
  std::deque<InputFolder> folders;
  folders.push_back({0, 0, {}, *root_identity});
  FolderWalk walk([&folders](size_t at) {
    const InputFolder& folder = folders[at];
    return folder.node();
  });
  // The walk is handed the descriptor already opened and checked for entry 0, so the root is not
  // opened again by path.
  walk.stand_in(0, std::move(*opened));
  // A stack of entry indices: popping the last pushed folder makes the walk depth first.
  std::vector<size_t> pending{0};
  while (!pending.empty()) {
    const size_t at = pending.back();
    pending.pop_back();
    auto reached = walk.go_to(at);
    if (!reached) {
      // A folder that went away or cannot be opened holds nothing 7zz could block on; one that
      // became a link or another folder is not what was examined.
      const bool passed_over =
          reached.error() == WalkFailure::kVanished || reached.error() == WalkFailure::kUnreadable;
      // A vanished or unreadable folder is passed over only while the walk still stands; any other
      // failure refuses the request.
      if (!passed_over || !walk.standing()) return std::unexpected(kCompressPathsUnsafeMessage);
      continue;
    }
    const int folder = (*reached)->get();
    auto names = platform::list_directory_at(folder);
    if (!names) continue;  // unreadable: 7zz reports it and archives nothing from it
    for (std::string& name : *names) {
      // Taken without following, so a link shows as a link and is handled on its own branch.
      auto status = platform::stat_at(folder, name, platform::Symlinks::kNoFollow);
      if (!status || status->is_regular()) continue;  // vanished meanwhile, or a plain file
      if (status->is_symlink()) {
        // What the link leads to counts. A loop or a dangling link fails here and in 7zz alike.
        auto target = platform::stat_at(folder, name, platform::Symlinks::kFollow);
        if (!target) continue;
        // A link to a FIFO, socket or device refuses the request just as such an item would.
        if (is_special(*target)) return not_a_file();
        if (!target->is_directory()) continue;
        // A linked folder is not walked in place: it becomes a new root, opened and checked
        // through its final path.
        auto linked = linked_folder(folder, name, *target, seen);
        if (!linked) return std::unexpected(std::move(linked.error()));
        if (*linked) roots.push_back(std::move(**linked));
        continue;
      }
      // Anything left that is neither a regular file, a link nor a folder is a special item.
      if (!status->is_directory()) return not_a_file();
      // A folder whose device and inode were seen already, for example one reached by another
      // path, is skipped.
      if (!seen.insert({status->device, status->inode}).second) continue;
      auto child = platform::open_path_at(folder, name);
      if (!child) continue;
      auto child_status = platform::stat_fd(child->get());
      if (!child_status) continue;
      // A different inode under the name now means the folder was replaced between the stat and
      // the open.
      if (!child_status->same_inode(*status)) return std::unexpected(kCompressPathsUnsafeMessage);
      auto identity = file_identity(child->get(), *child_status);
      if (!identity) continue;
      // The new entry's index is the deque's size before the push, and it records its parent index
      // and a depth one deeper.
      pending.push_back(folders.size());
      folders.push_back({at, folders[at].depth + 1, std::move(name), *identity});
    }
  }
  return {};
}

}  // namespace

AppFailure format_not_creatable_message(std::string_view format) {
  return create_not_supported("Orvanta: ", format,
                              " 形式での作成には対応していません（解凍のみ対応）");
}

AppFailure wrong_extension_message(std::string_view extension) {
  return create_not_supported("Orvanta: 出力ファイルの拡張子は .", extension,
                              " にしてください");
}

AppFailure password_not_accepted_message(std::string_view format) {
  return create_not_supported("Orvanta: ", format,
                              " 形式はパスワード付き圧縮に対応していません");
}

AppFailure single_file_message(std::string_view format) {
  return create_not_supported("Orvanta: ", format,
                              " 形式で圧縮できるのは1つのファイルだけです");
}

// Checks bytes, not characters: "é" is 0xC3 0xA9 and fails, tab (0x09) fails, and 0x7F passes; an
// empty password passes, since all_of holds on nothing.
bool zip_password_characters_ok(std::string_view password) {
  // A character outside U+0020..U+007F is either a control byte or a multi-byte sequence, whose
  // bytes all lie at 0x80 and above.
  return std::ranges::all_of(password, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte <= 0x7F;
  });
}

std::expected<void, AppFailure> validate_compress_request(
    const fs::path& output, const std::vector<fs::path>& inputs, std::string_view format,
    const platform::SecretBuffer* password) {
  const FormatRow* row = find_creatable_format(format);
  if (row == nullptr) return std::unexpected(format_not_creatable_message(format));
  if (inputs.empty()) return std::unexpected(kCompressInputEmptyMessage);
  for (const fs::path& input : inputs) {
    if (!platform::stat_path(input.string(), platform::Symlinks::kFollow)) {
      return std::unexpected(kCompressInputNotFoundMessage);
    }
  }
  for (const fs::path& input : inputs) {
    // A lexical, component-by-component comparison of the spellings; other spellings of the same
    // place are left to check_compress_paths.
    if (std::ranges::equal(output, input)) return std::unexpected(kCompressOutputIsInputMessage);
  }
  // Not following links, so even a dangling link under the output's name counts as an existing
  // output.
  if (platform::stat_path(output.string(), platform::Symlinks::kNoFollow)) {
    return std::unexpected(kCompressOutputExistsMessage);
  }
  // The extension without its dot: "out.ZIP" gives "ZIP", which matches the short name "zip"; a
  // name without an extension gives "" and is refused.
  std::string extension = output.extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  // Invalid UTF-8 is cleared so it cannot match, and the refusal names only the expected
  // extension.
  if (!platform::is_valid_utf8(extension)) extension.clear();
  if (!ascii_equal_ignore_case(extension, row->short_name)) {
    return std::unexpected(wrong_extension_message(row->short_name));
  }
  if (password != nullptr) {
    // A password given but empty is refused before any format rule is looked at.
    if (password->empty()) return std::unexpected(kCompressPasswordRequiredMessage);
    if (format == "zip" && !zip_password_characters_ok(password->text())) {
      return std::unexpected(kCompressZipPasswordCharactersMessage);
    }
    if (!row->accepts_password()) return std::unexpected(password_not_accepted_message(format));
  }
  if (row->single_file_only()) {
    // Exactly one input, which must be a regular file once links are followed; one folder or two
    // files are refused.
    bool one_file = inputs.size() == 1;
    if (one_file) {
      auto status = platform::stat_path(inputs.front().string(), platform::Symlinks::kFollow);
      one_file = status && status->is_regular();
    }
    if (!one_file) return std::unexpected(single_file_message(format));
  }
  // The path check runs before the walk of input folders, so an unsafe output is refused without
  // walking any input.
  if (auto paths = check_compress_paths(output, inputs); !paths) return paths;
  return check_compress_input_kinds(inputs);
}

std::expected<void, AppFailure> check_compress_input_kinds(const std::vector<fs::path>& inputs) {
  SeenFolders seen;
  std::vector<WalkRoot> roots;
  for (const fs::path& input : inputs) {
    // The input itself is reached as 7zz reaches it, links followed.
    auto status = platform::stat_path(input.string(), platform::Symlinks::kFollow);
    if (!status) return std::unexpected(kCompressInputNotFoundMessage);
    if (is_special(*status)) return not_a_file();
    if (!status->is_directory()) continue;
    auto opened = platform::open_directory_path(input.string());
    // A failed open becomes a failed path, so both cases give the same refusal.
    auto path = opened ? platform::fd_final_path(opened->get()) : std::unexpected(opened.error());
    if (!path) return std::unexpected(kCompressPathsUnsafeMessage);
    roots.push_back({std::move(*path), status->device, status->inode});
    // Each folder is walked once, however many inputs and links lead to it.
    while (!roots.empty()) {
      WalkRoot root = std::move(roots.back());
      roots.pop_back();
      if (auto checked = check_folder_items(root, seen, roots); !checked) return checked;
    }
  }
  return {};
}

std::expected<void, AppFailure> check_compress_paths(const fs::path& output,
                                                     const std::vector<fs::path>& inputs) {
  auto base = platform::current_folder();
  if (!base) return std::unexpected(kCompressPathsUnsafeMessage);
  return check_compress_paths_from(output, inputs, *base);
}

std::expected<void, AppFailure> check_compress_paths_from(const fs::path& output,
                                                          const std::vector<fs::path>& inputs,
                                                          const fs::path& base_folder) {
  auto normalized = normalize_compress_path(output, base_folder);
  if (!normalized) return std::unexpected(normalized.error());
  const fs::path name = normalized->filename();
  // An output that normalises to the root alone, such as "/", has no file name.
  if (name.empty()) return std::unexpected(kCompressOutputUnsafeMessage);

  auto exists_check = [](const fs::path& path) -> std::expected<void, AppFailure> {
    auto status = platform::stat_path(path.string(), platform::Symlinks::kNoFollow);
    if (status) return std::unexpected(kCompressOutputExistsMessage);
    if (!is_missing(status.error())) return std::unexpected(kCompressOutputUnsafeMessage);
    return {};
  };
  if (auto checked = exists_check(*normalized); !checked) return checked;

  const fs::path parent = normalized->parent_path();
  // An output at the root has no parent folder to write into.
  if (parent.empty() || parent == *normalized) {
    return std::unexpected(kCompressOutputUnsafeMessage);
  }
  auto folder = resolve_compress_path(parent, base_folder);
  if (!folder) return std::unexpected(output_folder_failure_message(folder.error()));
  auto folder_status = platform::stat_path(folder->string(), platform::Symlinks::kFollow);
  if (!folder_status || !folder_status->is_directory()) {
    return std::unexpected(kCompressOutputFolderMessage);
  }
  // The output as it will be written: the final folder, reached without links, plus the given
  // name.
  const fs::path final_output = *folder / name;
  if (auto checked = exists_check(final_output); !checked) return checked;

  std::vector<ResolvedInput> resolved;
  resolved.reserve(inputs.size());
  for (const fs::path& input : inputs) {
    auto path = resolve_compress_path(input, base_folder);
    if (!path) return std::unexpected(path.error());
    auto status = platform::stat_path(path->string(), platform::Symlinks::kFollow);
    // An input that vanished after its path was resolved makes the request unsafe.
    if (!status) return std::unexpected(kCompressPathsUnsafeMessage);
    resolved.push_back({std::move(*path), status->is_directory()});
  }
  for (const ResolvedInput& input : resolved) {
    // Refuses an output at or below any input, ignoring case: input /home/u/docs with output
    // /home/u/Docs/a.zip gives the outside-folder message; an output equal to an input file gives
    // the same-place message.
    if (!path_has_prefix_ignore_case(final_output, input.path)) continue;
    return std::unexpected(input.is_folder ? kCompressOutsideInputFolderMessage
                                           : kCompressSamePlaceMessage);
  }
  return {};
}

std::expected<fs::path, AppFailure> normalize_compress_path(const fs::path& path,
                                                            const fs::path& base_folder) {
  if (base_folder.empty() || !base_folder.is_absolute()) {
    return std::unexpected(kCompressPathsUnsafeMessage);
  }
  // Relative paths join onto the base; base /a and "b/../c" give /a/c.
  const fs::path joined = path.is_absolute() ? path : base_folder / path;
  fs::path result = joined.root_path();
  std::vector<fs::path> names;
  for (const fs::path& part : joined.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." with no name left to take back goes above the root: base /a with "../../x" pops
      // "a", then finds nothing to pop and fails.
      if (names.empty()) return std::unexpected(kCompressPathsUnsafeMessage);
      names.pop_back();
      continue;
    }
    names.push_back(part);
  }
  for (const fs::path& part : names) result /= part;
  if (!result.is_absolute()) return std::unexpected(kCompressPathsUnsafeMessage);
  return result;
}

std::expected<fs::path, AppFailure> resolve_compress_path(const fs::path& path,
                                                          const fs::path& base_folder) {
  auto normalized = normalize_compress_path(path, base_folder);
  if (!normalized) return normalized;
  // Links are refused in the given spelling before resolving, so resolve_final_path never follows
  // one here.
  if (auto links = reject_link_components(*normalized); !links) {
    return std::unexpected(links.error());
  }
  auto canonical = platform::resolve_final_path(normalized->string());
  if (!canonical) return std::unexpected(kCompressPathsUnsafeMessage);
  // The final path is normalised and checked for links again, so the returned path itself passes
  // both checks.
  auto again = normalize_compress_path(*canonical, base_folder);
  if (!again) return again;
  if (auto links = reject_link_components(*again); !links) return std::unexpected(links.error());
  return again;
}

std::expected<void, AppFailure> reject_link_components(const fs::path& path) {
  std::vector<fs::path> steps;
  fs::path built = path.root_path();
  // The root is examined too, then every prefix down to the full path: /a/b gives "/", "/a",
  // "/a/b".
  if (!built.empty()) steps.push_back(built);
  for (const fs::path& part : path.relative_path()) {
    if (part.empty()) continue;
    built /= part;
    steps.push_back(built);
  }
  for (size_t i = 0; i < steps.size(); ++i) {
    auto status = platform::stat_path(steps[i].string(), platform::Symlinks::kNoFollow);
    if (!status) return std::unexpected(kCompressPathsUnsafeMessage);
    if (status->is_symlink()) return std::unexpected(kCompressLinkMessage);
    // Every step but the last must be a folder; the last may be anything that is not a link.
    if (i + 1 < steps.size() && !status->is_directory()) {
      return std::unexpected(kCompressPathsUnsafeMessage);
    }
  }
  return {};
}

// Whole components are compared, so /a/bc does not start with /a/b, while /A/b/c starts with /a/b.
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

AppFailure output_folder_failure_message(AppFailure failure) {
  // A link refusal keeps its own message; every other failure of the output folder becomes the
  // output-folder message.
  if (failure == kCompressLinkMessage) return failure;
  return kCompressOutputFolderMessage;
}

}  // namespace orvanta
