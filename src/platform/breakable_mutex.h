// A mutex that is marked broken when a thread leaves its critical section by an exception.
//
// The state a broken mutex guards may be half-changed, so its users check `broken()` (or the
// result of `lock()`) and skip their work, as a poisoned lock would make them do. The guard notices
// the unwinding through std::uncaught_exceptions().
#pragma once

#include <atomic>
#include <exception>
#include <mutex>

namespace orvanta::platform {

class BreakableMutex {
 public:
  class Guard {
   public:
    explicit Guard(BreakableMutex& mutex)
        : mutex_(mutex), lock_(mutex.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) mutex_.broken_.store(true);
    }
    // True when an earlier holder left by an exception.
    bool broken() const { return mutex_.broken_.load(); }
    std::unique_lock<std::mutex>& lock() { return lock_; }

   private:
    BreakableMutex& mutex_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Guard lock() { return Guard(*this); }
  bool broken() const { return broken_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> broken_{false};
};

}  // namespace orvanta::platform
