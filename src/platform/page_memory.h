// Large blocks of memory taken from the system in whole pages and given straight back to it.
//
// For buffers of megabytes that are filled and refilled many times, such as the chunks of the
// native ZIP writer: each block is mapped on its own and aligned so that the system may back it
// with huge pages (first touch then costs a fault per 2 MiB instead of one per page), and it is
// unmapped when freed, so none of it stays in the process afterwards (a child started later forks
// a small process). Memory is committed on first touch. Thread-safe; no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

namespace orvanta::platform {

// A block of at least `size` bytes (one page at least); nullptr when the system refuses it.
void* map_pages(size_t size) noexcept;

// Gives back a block returned by `map_pages(size)`, with the same `size`.
void unmap_pages(void* block, size_t size) noexcept;

// An allocator of blocks from map_pages that leaves a new element uninitialised: a buffer grown
// for a read or for a deflate's output is about to be written over, so zero-filling it first is
// wasted work. For containers of megabytes (the ZIP writer's chunks, the compression's sample).
template <typename T>
struct PageAllocator {
  using value_type = T;
  PageAllocator() = default;
  template <typename U>
  PageAllocator(const PageAllocator<U>&) noexcept {}

  T* allocate(size_t count) {
    if (count > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    void* block = map_pages(count * sizeof(T));
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  void deallocate(T* block, size_t count) noexcept { unmap_pages(block, count * sizeof(T)); }

  template <typename U>
  void construct(U* place) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(place)) U;
  }
  template <typename U, typename... Args>
  void construct(U* place, Args&&... args) {
    ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
  }
  template <typename U>
  friend bool operator==(const PageAllocator&, const PageAllocator<U>&) noexcept {
    return true;
  }
};

}  // namespace orvanta::platform
