// Memory for secret bytes (a password): the one place a secret lives.
//
// A SecretBuffer owns its bytes and overwrites every byte it ever held with zeros (explicit_bzero,
// which the compiler may not drop) before the memory goes back to the allocator: when it is
// destroyed, cleared, or grown into a larger block. It never converts to std::string; callers read
// it through a span or a string_view that lives no longer than the buffer. Moving transfers the
// block without copying the bytes. Copying is not possible: share a buffer through SharedSecret.
//
// A buffer is not synchronised; a SharedSecret may be read from several threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

namespace orvanta::platform {

class SecretBuffer {
 public:
  SecretBuffer() = default;
  // A buffer holding a copy of `bytes`; wiping the source is the caller's business.
  static SecretBuffer copy_of(std::span<const unsigned char> bytes);
  static SecretBuffer copy_of(std::string_view text);

  SecretBuffer(SecretBuffer&& other) noexcept;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  ~SecretBuffer();

  // Appends bytes; growing moves them into a larger block and wipes the old one.
  void push_back(unsigned char byte);
  void append(std::span<const unsigned char> bytes);
  // Wipes and releases the memory; the buffer is then empty.
  void clear();

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const unsigned char> bytes() const { return {data_, size_}; }
  // The bytes as text (not checked for UTF-8), valid while the buffer lives and is not changed.
  std::string_view text() const { return {reinterpret_cast<const char*>(data_), size_}; }

 private:
  void reserve(size_t capacity);

  unsigned char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// A secret shared by reference counting; the last reference to go wipes the bytes.
using SharedSecret = std::shared_ptr<const SecretBuffer>;

// Test hook: when set, called with a block's whole memory after it has been wiped and right before
// it is freed, so a test can see that no secret byte is left. Pass nullptr to remove the hook.
using SecretWipeObserver = void (*)(std::span<const unsigned char> wiped);
void set_secret_wipe_observer_for_testing(SecretWipeObserver observer);

}  // namespace orvanta::platform
