// The 7zz listing of a request, kept for the steps of the same request that read it again.
//
// An extraction through 7zz reads the technical listing of its archive up to three times: for the
// '~' names (policy skip), for the preflight of an existing destination, and for the entry count
// of its verification. The last listing run is kept and serves those readings for as long as it
// still describes the archive:
// - the same 7zz path, archive path and file-name encoding text, and no password (a listing with a
//   password is neither kept nor served, so that no copy of a password outlives its run);
// - 7zz and the archive still the same files as before the run (device, inode, size, modification
//   and change times, read following links as 7zz opens them), and unchanged during the run;
// - both left alone for `settle_ns` before the run started: a change within the same tick of the
//   file system's clock leaves the times as they were, so a file changed just before the run could
//   change again unseen (the process keeps 3 s, twice the coarsest clock in use, FAT's 2 s);
// - an archive read from one file: a listing whose archive block names volumes ("Volumes",
//   "Multivolume") read other files too, which are not watched, and is not kept.
// A failed run is never kept. Thread-safe: one lock guards the kept listing.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta {

class ListingCache {
 public:
  // Which files stand behind a listing, and how they were when its run began.
  struct Watch {
    std::string seven_zip;
    std::string archive;
    uint64_t started_ns = 0;  // wall clock, nanoseconds since 1970
    struct Stamp {
      uint64_t device = 0, inode = 0;
      int64_t size = 0, write_ns = 0, change_ns = 0;
      bool operator==(const Stamp&) const = default;
    };
    std::optional<Stamp> seven_zip_stamp;  // none: unreadable
    std::optional<Stamp> archive_stamp;
  };

  explicit ListingCache(uint64_t settle_ns) : settle_ns_(settle_ns) {}

  // The cache of the running process.
  static ListingCache& process();

  // Reads the two files before a listing run.
  static Watch watch(const std::string& seven_zip, const std::string& archive);

  // The standard output of a successful run without a password, kept when the rules above allow
  // it (the files are read once more here); otherwise what was kept before is dropped.
  void keep(const Watch& watch, std::optional<std::string_view> encoding,
            std::shared_ptr<const std::string> output);

  // The kept output for these arguments while both files are still as they were; else null.
  std::shared_ptr<const std::string> find(const std::string& seven_zip, const std::string& archive,
                                          std::optional<std::string_view> encoding) const;

  // Whether the archive block (before the first line of ten dashes) names volumes.
  static bool names_volumes(std::string_view output);

 private:
  struct Kept {
    Watch watch;
    std::optional<std::string> encoding;
    std::shared_ptr<const std::string> output;
  };

  uint64_t settle_ns_;
  mutable std::mutex mutex_;
  std::optional<Kept> kept_;
};

}  // namespace orvanta
