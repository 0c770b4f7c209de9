/*
 * Keeps secret bytes in one heap block that is zeroed over its whole capacity before it is freed,
 * whether the buffer is cleared, destroyed, moved over or grown. Growth goes through reserve,
 * which copies into a new block and wipes the old one; every release passes through wipe_and_free,
 * which also hands the wiped block to the test observer when one is set.
 */
#include "platform/secret_buffer.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <utility>

namespace orvanta::platform {

namespace {

// Atomic, so that a test setting or removing the hook does not race with a wipe on another thread.
std::atomic<SecretWipeObserver> g_wipe_observer{nullptr};

constexpr size_t kMinimumCapacity = 32;

void wipe_and_free(unsigned char* data, size_t capacity) {
  if (data == nullptr) return;
  explicit_bzero(data, capacity);
  if (SecretWipeObserver observer = g_wipe_observer.load()) observer({data, capacity});
  ::operator delete(data);
}

}  // namespace

void set_secret_wipe_observer_for_testing(SecretWipeObserver observer) { g_wipe_observer.store(observer); }

SecretBuffer SecretBuffer::copy_of(std::span<const unsigned char> bytes) {
  SecretBuffer buffer;
  buffer.append(bytes);
  return buffer;
}

SecretBuffer SecretBuffer::copy_of(std::string_view text) {
  return copy_of(std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  if (this != &other) {
    // Wipes and frees this buffer's own block before taking over the other's; the self-check keeps
    // a self-move from wiping the block it would then adopt.
    clear();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

SecretBuffer::~SecretBuffer() { clear(); }

void SecretBuffer::clear() {
  wipe_and_free(data_, capacity_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

void SecretBuffer::reserve(size_t capacity) {
  if (capacity <= capacity_) return;
  // The new block is taken before the old one is wiped; if the allocation throws, the buffer is
  // left as it was.
  auto* block = static_cast<unsigned char*>(::operator new(capacity));
  if (size_ > 0) std::copy_n(data_, size_, block);
  wipe_and_free(data_, capacity_);
  data_ = block;
  capacity_ = capacity;
}

void SecretBuffer::push_back(unsigned char byte) { append(std::span(&byte, 1)); }

void SecretBuffer::append(std::span<const unsigned char> bytes) {
  if (bytes.empty()) return;
  const size_t needed = size_ + bytes.size();
  // Grows to at least double and never below 32 bytes: an empty buffer given 5 bytes reserves 32,
  // and one holding 30 of 32 given 5 more reserves max(35, 64, 32) = 64.
  if (needed > capacity_) reserve(std::max({needed, capacity_ * 2, kMinimumCapacity}));
  std::copy(bytes.begin(), bytes.end(), data_ + size_);
  size_ = needed;
}

}  // namespace orvanta::platform
