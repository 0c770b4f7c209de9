// Large blocks of memory taken from the system in whole pages and given straight back to it.
//
// For buffers of megabytes that are filled and refilled many times, such as the chunks of the
// native ZIP writer: each block is mapped on its own and aligned so that the system may back it
// with huge pages (first touch then costs a fault per 2 MiB instead of one per page), and it is
// unmapped when freed, so none of it stays in the process afterwards (a child started later forks
// a small process). Memory is committed on first touch. Thread-safe; no state.
#pragma once

#include <cstddef>

namespace orvanta::platform {

// A block of at least `size` bytes (one page at least); nullptr when the system refuses it.
void* map_pages(size_t size) noexcept;

// Gives back a block returned by `map_pages(size)`, with the same `size`.
void unmap_pages(void* block, size_t size) noexcept;

}  // namespace orvanta::platform
