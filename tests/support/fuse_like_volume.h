// A stand-in for a FUSE volume (ntfs-3g, fuse2fs) on the test's own file system, through the
// platform's fault injector: the calls such volumes refuse are refused for the guard's lifetime.
#pragma once

#include "platform/fault_injection.h"

namespace orvanta::testing {

// For its lifetime the file system acts as a FUSE volume (ntfs-3g, fuse2fs) does: renameat2's
// flags are refused (a no-replace rename with `refusal`, a swap with EINVAL), and an item whose
// last name was removed can no longer be examined through an O_PATH descriptor held on it. With
// HardLinks::kNone it has no hard links either, as a vfat volume through FUSE.
enum class HardLinks { kKept, kNone };
class FuseLikeVolume {
 public:
  explicit FuseLikeVolume(int refusal, HardLinks links = HardLinks::kKept) {
    platform::fault_injection::refuse_no_replace(refusal);
    platform::fault_injection::refuse_exchange(true);
    platform::fault_injection::forget_unlinked(true);
    platform::fault_injection::refuse_links(links == HardLinks::kNone);
  }
  FuseLikeVolume(const FuseLikeVolume&) = delete;
  FuseLikeVolume& operator=(const FuseLikeVolume&) = delete;
  ~FuseLikeVolume() {
    platform::fault_injection::refuse_no_replace(0);
    platform::fault_injection::refuse_exchange(false);
    platform::fault_injection::forget_unlinked(false);
    platform::fault_injection::refuse_links(false);
  }
};

}  // namespace orvanta::testing
