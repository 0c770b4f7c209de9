/*
 * Creates and removes per-test folders and flattens folder contents into strings that tests
 * compare. TempDir makes a unique folder under TMPDIR or /tmp, and on destruction gives the owner
 * back access to its subfolders before removing the tree. The free functions write, read, list and
 * flatten files, and produce reproducible bytes from a seed.
 */
#include "temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace orvanta::testing {

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the six X's in place, so templ
  // then holds the created path.
  std::string templ = std::string(base && *base ? base : "/tmp") + "/orvanta-test-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; give the owner access back before removing.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Symlinks to folders are skipped, so chmod never reaches a folder outside the tree; 0700
    // restores the owner's rights to list and remove.
    if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
  }
  // The root needs its own chmod, since the iterator visits only what lies under it.
  chmod(path_.c_str(), 0700);
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // A file that cannot be opened streams nothing, so the result is "".
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  // An unreadable folder sets error and gives an empty list instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string tree_text(const std::filesystem::path& root) {
  if (!std::filesystem::is_directory(root)) return "(no folder)";
  std::vector<std::string> items;
  for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
    const std::string name = std::filesystem::relative(item.path(), root).string();
    // Folders become "name/\n" and files "name=" plus their content, for example "a/\n" followed
    // by "a/b=x\n"; the sort compares these whole strings.
    items.push_back(item.is_directory() ? name + "/\n" : name + "=" + read_file(item.path()));
  }
  std::sort(items.begin(), items.end());
  std::string out;
  for (const std::string& item : items) out += item;
  return out;
}

std::string random_bytes(size_t size, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string data(size, '\0');
  // Only whole 8-byte words are filled: a size of 20 fills bytes 0–15 and leaves bytes 16–19 zero.
  for (size_t at = 0; at + 8 <= size; at += 8) {
    const uint64_t word = random();
    std::memcpy(data.data() + at, &word, 8);
  }
  return data;
}

}  // namespace orvanta::testing
