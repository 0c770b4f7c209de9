// A fresh temporary folder for one test, removed with everything in it afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace orvanta::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& leaf) const { return path_ / leaf; }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `path`, creating or truncating the file.
void write_file(const std::filesystem::path& path, const std::string& content);
// The whole content of a file ("" when it cannot be read).
std::string read_file(const std::filesystem::path& path);
// Every folder and file under `root`, sorted: "name/" and LF, or "name=" and the file's content
// (files that end with LF keep the lines apart); "(no folder)" when `root` is not a folder.
std::string tree_text(const std::filesystem::path& root);
// The names in `folder`, sorted (none when it cannot be read).
std::vector<std::string> names_in(const std::filesystem::path& folder);
// `size` bytes that do not compress, the same for the same seed (the last size % 8 bytes are 0).
std::string random_bytes(size_t size, uint64_t seed);

}  // namespace orvanta::testing
