#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "platform/page_memory.h"

namespace orvanta::platform {
namespace {

const size_t kPage = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
constexpr size_t kHuge = size_t{2} << 20;

bool page_mapped(uintptr_t address) {
  unsigned char residency = 0;
  if (::mincore(reinterpret_cast<void*>(address), kPage, &residency) == 0) return true;
  EXPECT_EQ(errno, ENOMEM) << std::strerror(errno);
  return false;
}

// How many bytes next to [start, end) are unmapped, counted outwards on both sides, up to `limit`
// on each.
size_t unmapped_around(uintptr_t start, uintptr_t end, size_t limit) {
  size_t free_bytes = 0;
  for (size_t below = kPage; below <= limit && !page_mapped(start - below); below += kPage) {
    free_bytes += kPage;
  }
  for (size_t above = 0; above < limit && !page_mapped(end + above); above += kPage) {
    free_bytes += kPage;
  }
  return free_bytes;
}

TEST(PageMemory, BlocksAreWholeUsableAndLeaveNothingMappedBehind) {
  for (const size_t size : {size_t{0}, size_t{1}, kPage, kPage + 1, kHuge - 1, kHuge,
                            (size_t{4} << 20) + 1400}) {
    auto* block = static_cast<uint8_t*>(map_pages(size));
    ASSERT_NE(block, nullptr) << size;
    const size_t length = size == 0 ? kPage : (size + kPage - 1) / kPage * kPage;
    const auto start = reinterpret_cast<uintptr_t>(block);
    block[0] = 1;
    block[length - 1] = 2;
    if (size >= kHuge) {
      EXPECT_EQ(start % kHuge, 0u) << size;
      // The huge page of slack mapped to align the block is given back, whichever side it fell on.
      EXPECT_GE(unmapped_around(start, start + length, kHuge), kHuge) << size;
    }
    unmap_pages(block, size);
    for (size_t offset = 0; offset < length; offset += kPage) {
      ASSERT_FALSE(page_mapped(start + offset)) << size << " at " << offset;
    }
  }
}

}  // namespace
}  // namespace orvanta::platform
