// What the parts of a commit share, private to safefs: a failure of a text with its code, the join
// of a folder's path with a name, and the longest path the system takes whole. Pure functions of
// their arguments.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/app_failure.h"

namespace orvanta::commit_apply {

// The longest path the system takes whole (PATH_MAX, 4,096 bytes with the terminator).
inline constexpr size_t kLongestWholePath = 4095;

// The failure `text` with `code`, which tags it when it becomes a message.
inline AppFailure coded_failure(std::string_view text, AppErrorCode code) {
  return AppFailure{code, std::string(text)};
}

// A folder's path joined with a name in it, as a path's "/" would join them; a relative path
// ('/'-joined, "" for the top) joins the same way.
inline std::string join_path(std::string_view folder, std::string_view leaf) {
  std::string joined;
  joined.reserve(folder.size() + 1 + leaf.size());
  joined.append(folder);
  if (!joined.empty() && !joined.ends_with('/')) joined.push_back('/');
  joined.append(leaf);
  return joined;
}

}  // namespace orvanta::commit_apply
