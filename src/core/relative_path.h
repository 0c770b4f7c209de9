// A path below a folder, held as a chain of names that shares the chain of the folder above it.
//
// A commit names every item of a tree by its path below the staging folder, and reports each by
// that path. Held as text, the paths of a tree d levels deep take about d * d bytes; as chains,
// the items of one folder share that folder's chain, so a tree takes memory linear in its items
// whatever its depth, and a path's text is made only where it is shown or handed to the system.
//
// A value is immutable and cheap to copy (one shared pointer); it may be read from any thread.
// Paths compare name by name ("a//b" and "a/b" are one path); two paths of one chain compare at
// once. A chain is released link by link, never by a destructor per level.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta {

class RelativePath {
 public:
  // The top: no names.
  RelativePath() = default;
  // `text` split at '/', empty names dropped. A leading '/' is kept as a first name "/", so that a
  // path that was absolute stays recognisable as one.
  RelativePath(std::string_view text);  // NOLINT: a path is written as its text
  RelativePath(const std::string& text) : RelativePath(std::string_view(text)) {}  // NOLINT
  RelativePath(const char* text) : RelativePath(std::string_view(text)) {}         // NOLINT

  // This path with `name` below it.
  RelativePath child(std::string name) const;

  bool empty() const { return link_ == nullptr; }
  size_t depth() const;
  // Whether the first name is "/" (the path came from absolute text).
  bool rooted() const;
  // The last name ("" for the top) and the path above it.
  std::string_view name() const;
  RelativePath parent() const;
  // The names from the top down; views into this path's chain.
  std::vector<std::string_view> names() const;
  // The names joined by '/'.
  std::string text() const;
  size_t hash() const;

  friend bool operator==(const RelativePath& a, const RelativePath& b);
  friend std::ostream& operator<<(std::ostream& out, const RelativePath& path);

 private:
  struct Link;
  explicit RelativePath(std::shared_ptr<const Link> link) : link_(std::move(link)) {}
  std::shared_ptr<const Link> link_;
};

struct RelativePathHash {
  size_t operator()(const RelativePath& path) const { return path.hash(); }
};

}  // namespace orvanta
