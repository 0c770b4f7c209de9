// File identity: which object a name leads to, so that a name is never trusted twice.
//
// An identity is a volume number, a 16-byte file id and the mechanism that produced them. On Linux
// the volume is st_dev and the id is the kernel's file handle (inode and generation), read with
// name_to_handle_at; the inode number alone is not an identity, since ext4 gives a freed inode
// number to the next new file at once. A volume that offers no file handles falls back to the
// inode number (`VolumeIndex64`); the fall-back is remembered per volume for the life of the
// process, so every identity one process reads on one volume uses one mechanism, and one warning
// line goes to standard error when a volume falls back. A FUSE volume falls back too: its handles
// name the kernel's node of an item, which a FUSE file system may make per name (libfuse's
// high-level interface does), so that the item moved by a link and an unlink has another handle.
//
// Thread-safety: every function may run on any thread; the volume memory is guarded by a mutex.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/fs.h"
#include "platform/os_error.h"

namespace orvanta {

enum class IdentityMechanism : uint8_t {
  FileIdInfo = 0,     // the 128-bit file id (on Linux: the file handle)
  VolumeIndex64 = 1,  // the 64-bit file index (on Linux: the inode number)
};

// Equal only when all three fields are equal: one item read with the two mechanisms differs.
struct FileIdentity {
  uint64_t volume_serial = 0;
  std::array<uint8_t, 16> file_id{};
  IdentityMechanism mechanism = IdentityMechanism::FileIdInfo;

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity built from a 64-bit index: high 32 bits in bytes 0-3, low 32 bits in bytes 4-7,
// each most significant byte first, zeros after.
FileIdentity volume_index_identity(uint64_t volume_serial, uint64_t file_index);

// What `file_snapshot` reports of a path.
struct FileSnapshot {
  FileIdentity identity;
  uint64_t size = 0;                      // end of file, 0 when negative
  std::optional<int64_t> last_write_time;  // left absent by file_snapshot
  bool is_file = true;                     // false for a folder
};

// Per-volume memory of the mechanism in use. An entry, once written, never changes.
class VolumeMechanismMap {
 public:
  std::optional<IdentityMechanism> lookup(uint64_t volume) const;
  // Records `mechanism` unless the volume already has one. Returns the entry now held and whether
  // this call wrote it.
  std::pair<IdentityMechanism, bool> record(uint64_t volume, IdentityMechanism mechanism);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<uint64_t, IdentityMechanism> entries_;
};

// The one map of the process.
VolumeMechanismMap& process_volume_mechanisms();

// The queries identity and snapshot reads make of an open item; tests stand in for them.
struct FileQueries {
  using StatusQuery = std::function<std::expected<platform::FileStatus, platform::OsError>(int)>;
  using HandleQuery = std::function<std::expected<platform::FileHandleId, platform::OsError>(int)>;
  using DeviceHandleQuery =
      std::function<std::expected<platform::FileHandleId, platform::OsError>(int, uint64_t)>;

  StatusQuery volume_index;   // device and inode of the item
  HandleQuery file_id;        // the item's file handle
  // The file handle given the device just read through the same descriptor; when unset, file_id.
  DeviceHandleQuery file_id_on_device;
  StatusQuery standard_info;  // size, links, whether a folder
  StatusQuery basic_info;     // times and attributes
  // Whether the item's volume gives a handle per name rather than per file; unset: no.
  std::function<bool(int)> handles_follow_names;

  // The real system calls.
  static FileQueries system();
};

// Receives the fall-back warning line (with its line feed).
using WarningSink = std::function<void(std::string_view line)>;

// "[orvanta] file identity 機構が VolumeIndex64 へ降格しました code=Some({code})\n" with the
// error's Windows-equivalent number.
std::string identity_fallback_warning(const platform::OsError& error);

// Reads identities with a given set of queries, volume memory and warning sink.
class FileIdentityReader {
 public:
  // The system queries, the process's map and standard error.
  FileIdentityReader();
  FileIdentityReader(FileQueries queries, VolumeMechanismMap& volumes, WarningSink warn);

  // The identity of an open item (any descriptor, O_PATH included).
  std::expected<FileIdentity, platform::OsError> identity(int fd) const;
  // The same, for `status` just read through `fd` (its device and inode are not asked again).
  std::expected<FileIdentity, platform::OsError> identity(int fd,
                                                          const platform::FileStatus& status) const;
  // Identity, size and kind of an open item. When a query fails, the error is that of the first
  // query that failed.
  std::expected<FileSnapshot, platform::OsError> snapshot(int fd) const;

 private:
  FileQueries queries_;
  VolumeMechanismMap* volumes_;
  WarningSink warn_;
};

// The identity of an open item, with the system queries and the process's map.
std::expected<FileIdentity, platform::OsError> file_identity(int fd);
// The same, for `status` just read through `fd`.
std::expected<FileIdentity, platform::OsError> file_identity(int fd,
                                                             const platform::FileStatus& status);

// The reader with the system queries, the process's map and standard error.
const FileIdentityReader& default_identity_reader();

}  // namespace orvanta
