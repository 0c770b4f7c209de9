// Seams for tests: failing each system call of an operation in turn, and taking the roads of
// older kernels.
//
// While armed, every call of the file-system layer (platform/fs.h) and every cut-back of a private
// file (platform::truncate_file) is counted, and the call with the chosen number fails with the
// chosen error instead of reaching the system. Unarmed, a call costs one relaxed atomic load. The
// count covers the calls of every thread.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

#include "platform/os_error.h"

namespace orvanta::platform::fault_injection {

// A call number that is never reached: the calls are only counted.
inline constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

// Counts calls from now on; call number `fail_at` (0 is the next call) fails with `error_number`.
void arm(uint64_t fail_at, int error_number);
// Stops counting; the number of calls counted since `arm`.
uint64_t disarm();
// For the platform's calls: the error this call is to fail with, if any.
std::optional<OsError> take();

// Calls the hook instead of counting call number `at` (0 is the next call), once, and goes on
// with the call: for a test that stops the process at a chosen point. `arm` and `disarm` end it.
void arm_hook(uint64_t at, void (*hook)());

// While on, the file system refuses to swap two names (exchange_at fails with EINVAL), as one that
// lacks the swap does.
void refuse_exchange(bool on);
bool exchange_refused();

// While set to an errno (0 ends it), the file system refuses renameat2's flags with that error,
// as FUSE volumes (ntfs-3g, fuse2fs) do with EINVAL: rename_at_no_replace takes the road of such
// volumes, link and unlink.
void refuse_no_replace(int error_number);
int no_replace_refused();

// While on, the file system has no hard links (linkat fails with EPERM), as vfat has none.
void refuse_links(bool on);
bool links_refused();

// While on, every item reads as mode 0777 (stat_fd, stat_at, stat_path), as on ntfs-3g mounted
// without "permissions", which stores no modes.
void read_modes_as_open(bool on);
bool modes_read_as_open();

// While on, the file system makes no file without a name (create_unnamed_file_at fails with
// EOPNOTSUPP), as FUSE volumes, exFAT and vfat make none.
void refuse_unnamed_files(bool on);
bool unnamed_files_refused();

// While on, an item whose last name was removed can no longer be examined through an O_PATH
// descriptor held on it (stat_fd fails with ENOENT), as on FUSE volumes, which forget such an item
// at once; a file open for reading or writing keeps a link (a hidden name of the volume's own).
void forget_unlinked(bool on);
bool unlinked_forgotten();

// While on, a call that has a faster road on newer kernels takes the road of older kernels, as on
// a kernel without the newer system call.
void use_old_kernel_roads(bool on);
bool old_kernel_roads();

}  // namespace orvanta::platform::fault_injection
