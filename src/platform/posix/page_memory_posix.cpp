#include "platform/page_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace orvanta::platform {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

size_t round_up(size_t value, size_t unit) { return (value + unit - 1) / unit * unit; }

size_t page_size() {
  static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

size_t mapped_length(size_t size) { return round_up(size == 0 ? 1 : size, page_size()); }

}  // namespace

void* map_pages(size_t size) noexcept {
  const size_t length = mapped_length(size);
  if (length < kHugePage) {
    void* block = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return block == MAP_FAILED ? nullptr : block;
  }
  // One huge page of slack, trimmed off again on both sides of the aligned block.
  const size_t mapped = length + kHugePage;
  void* area = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(area);
  const uintptr_t aligned = round_up(start, kHugePage);
  if (aligned > start) ::munmap(area, aligned - start);
  const uintptr_t end = aligned + length;
  if (start + mapped > end) ::munmap(reinterpret_cast<void*>(end), start + mapped - end);
  auto* block = reinterpret_cast<void*>(aligned);
  // Advice only: where the system has no huge pages the block is backed by ordinary ones.
  (void)::madvise(block, length, MADV_HUGEPAGE);
  return block;
}

void unmap_pages(void* block, size_t size) noexcept {
  if (block != nullptr) ::munmap(block, mapped_length(size));
}

}  // namespace orvanta::platform
