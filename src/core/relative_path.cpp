#include "core/relative_path.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <ostream>
#include <utility>

namespace orvanta {

namespace {

constexpr std::string_view kRootName = "/";

// Whether text joins a '/' between the name `above` and the next one: not after the root.
bool separated_after(std::string_view above) { return above != kRootName; }

}  // namespace

struct RelativePath::Link {
  Link(std::shared_ptr<const Link> up, std::string own_name)
      : parent(std::move(up)), name(std::move(own_name)) {
    const Link* above = parent.get();
    depth = above == nullptr ? 1 : above->depth + 1;
    rooted = above == nullptr ? name == kRootName : above->rooted;
    text_size = above == nullptr ? name.size()
                                 : above->text_size + (separated_after(above->name) ? 1 : 0) +
                                       name.size();
    const size_t above_hash = above == nullptr ? 0 : above->hash;
    hash = (above_hash * 0x9E3779B97F4A7C15ULL) ^ std::hash<std::string_view>{}(name);
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  ~Link() {
    // The links above that only this one holds go one at a time, so that a chain thousands of
    // levels deep is not released by as many nested destructors.
    std::shared_ptr<const Link> up = std::move(parent);
    while (up != nullptr && up.use_count() == 1) {
      // The last other owner let go on another thread: what it did with the link comes first.
      std::atomic_thread_fence(std::memory_order_acquire);
      std::shared_ptr<const Link> next = std::move(up->parent);
      up = std::move(next);
    }
  }

  mutable std::shared_ptr<const Link> parent;  // moved out only while the link is released
  std::string name;
  size_t depth = 0;
  size_t text_size = 0;
  size_t hash = 0;
  bool rooted = false;
};

RelativePath::RelativePath(std::string_view text) {
  size_t pos = 0;
  if (text.starts_with('/')) link_ = std::make_shared<const Link>(nullptr, std::string(kRootName));
  while (pos < text.size()) {
    while (pos < text.size() && text[pos] == '/') ++pos;
    const size_t end = std::min(text.find('/', pos), text.size());
    if (end > pos) {
      link_ = std::make_shared<const Link>(link_, std::string(text.substr(pos, end - pos)));
    }
    pos = end;
  }
}

RelativePath RelativePath::child(std::string name) const {
  return RelativePath(std::make_shared<const Link>(link_, std::move(name)));
}

size_t RelativePath::depth() const { return link_ == nullptr ? 0 : link_->depth; }

bool RelativePath::rooted() const { return link_ != nullptr && link_->rooted; }

std::string_view RelativePath::name() const {
  return link_ == nullptr ? std::string_view() : std::string_view(link_->name);
}

RelativePath RelativePath::parent() const {
  return link_ == nullptr ? RelativePath() : RelativePath(link_->parent);
}

std::vector<std::string_view> RelativePath::names() const {
  std::vector<std::string_view> out(depth());
  size_t at = out.size();
  for (const Link* link = link_.get(); link != nullptr; link = link->parent.get()) {
    out[--at] = link->name;
  }
  return out;
}

std::string RelativePath::text() const {
  if (link_ == nullptr) return {};
  // Written from the end, at its full length: no copy per level.
  std::string out(link_->text_size, '/');
  size_t end = out.size();
  for (const Link* link = link_.get(); link != nullptr; link = link->parent.get()) {
    end -= link->name.size();
    std::ranges::copy(link->name, out.begin() + static_cast<std::ptrdiff_t>(end));
    if (link->parent != nullptr && separated_after(link->parent->name)) --end;
  }
  return out;
}

size_t RelativePath::hash() const { return link_ == nullptr ? 0 : link_->hash; }

bool operator==(const RelativePath& a, const RelativePath& b) {
  const RelativePath::Link* x = a.link_.get();
  const RelativePath::Link* y = b.link_.get();
  if (a.depth() != b.depth() || a.hash() != b.hash()) return false;
  // Equal depths: both chains end together.
  for (; x != y; x = x->parent.get(), y = y->parent.get()) {
    if (x->name != y->name) return false;
  }
  return true;
}

std::ostream& operator<<(std::ostream& out, const RelativePath& path) { return out << path.text(); }

}  // namespace orvanta
