// Moving between the folders of one tree while holding a single descriptor.
//
// A tree of any depth cannot be walked by full paths (a path beyond PATH_MAX cannot be opened,
// and opening every folder from the top again costs the depth each time) nor by holding one
// descriptor per level (a deep tree runs the process out of descriptors). A FolderWalk holds the
// folder it stands in and nothing else: it goes down by name, relative to the folder held, and up
// through "..", and every step must reach a plain folder (never a link) with the identity the
// tree recorded for it. A folder moved elsewhere, swapped for another or for a link is therefore
// never entered, whatever its path leads to now; a step that fails leaves the walk where it was.
//
// The tree is the caller's: nodes are numbers, and the caller tells for each one its parent, its
// depth, its name in the parent and the identity it must have. One walk is used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/file_identity.h"
#include "platform/unique_fd.h"

namespace orvanta {

// A folder of the caller's tree.
struct WalkNode {
  size_t parent = 0;        // ignored for the node the walk started from
  size_t depth = 0;         // the start node's depth or more; a child is one deeper than its parent
  std::string_view name;    // its name in the parent
  FileIdentity identity;    // what it must be
};

// A folder of a tree the caller records as it walks, its name held: `node()` is what the walk asks.
struct WalkFolder {
  size_t parent = 0;
  size_t depth = 0;
  std::string name;
  FileIdentity identity;

  WalkNode node() const { return WalkNode{parent, depth, name, identity}; }
};

// Why a step could not be made.
enum class WalkFailure : uint8_t {
  kVanished,    // nothing under the name (or the folder above is gone)
  kLink,        // a symbolic link under the name
  kNotFolder,   // something else than a folder
  kChanged,     // a folder, but not the one recorded
  kUnreadable,  // the open or the identity read failed otherwise
};

class FolderWalk {
 public:
  using NodeOf = std::function<WalkNode(size_t)>;

  explicit FolderWalk(NodeOf nodes) : nodes_(std::move(nodes)) {}

  // Stands in `node`, whose folder the caller has opened and checked.
  void stand_in(size_t node, platform::UniqueFd folder);
  // Goes to `node` (below the node the walk stands in, above it or beside it, within one tree):
  // up to the nearest common folder, then down. On failure the walk stays in the last folder it
  // reached. Fails with kUnreadable when the walk stands nowhere.
  std::expected<const platform::UniqueFd*, WalkFailure> go_to(size_t node);

  bool standing() const { return folder_.valid(); }
  // The node of the last step that failed.
  size_t stuck_at() const { return stuck_at_; }
  size_t node() const { return node_; }
  const platform::UniqueFd& folder() const { return folder_; }
  // Gives up the folder held; the walk then stands nowhere.
  platform::UniqueFd leave();

 private:
  std::expected<void, WalkFailure> step(size_t to, std::string_view name);

  NodeOf nodes_;
  size_t node_ = 0;
  size_t stuck_at_ = 0;
  platform::UniqueFd folder_;
};

// The checks of one step on an item just opened (O_PATH, never a link's target): a plain folder
// with `expected` identity.
std::expected<void, WalkFailure> check_walk_step(const platform::UniqueFd& opened,
                                                 const FileIdentity& expected);

}  // namespace orvanta
