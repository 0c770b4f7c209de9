/*
 * Process-wide atomic switches for tests. `arm` or `arm_hook` resets the call count and sets a
 * target number; `take`, called by the platform's calls, counts each armed call and, at the
 * target, either runs the hook or returns the armed error. The other flags are plain switches the
 * platform's calls read to take other roads.
 */
#include "platform/fault_injection.h"

#include <atomic>

namespace orvanta::platform::fault_injection {

namespace {

std::atomic<bool> g_armed{false};
std::atomic<uint64_t> g_calls{0};
std::atomic<uint64_t> g_fail_at{kNever};
std::atomic<int> g_error{0};
std::atomic<bool> g_old_kernel_roads{false};
std::atomic<void (*)()> g_hook{nullptr};
std::atomic<bool> g_exchange_refused{false};
std::atomic<int> g_no_replace_refused{0};
std::atomic<bool> g_unlinked_forgotten{false};
std::atomic<bool> g_links_refused{false};
std::atomic<bool> g_modes_read_as_open{false};
std::atomic<bool> g_unnamed_files_refused{false};

}  // namespace

void arm(uint64_t fail_at, int error_number) {
  // The hook is cleared first, so the target call fails with the error rather than running a hook
  // left from `arm_hook`.
  g_hook.store(nullptr);
  g_calls.store(0);
  g_fail_at.store(fail_at);
  g_error.store(error_number);
  g_armed.store(true);
}

void arm_hook(uint64_t at, void (*hook)()) {
  g_calls.store(0);
  g_fail_at.store(at);
  g_hook.store(hook);
  g_armed.store(true);
}

uint64_t disarm() {
  g_armed.store(false);
  g_hook.store(nullptr);
  return g_calls.load();
}

std::optional<OsError> take() {
  if (!g_armed.load(std::memory_order_relaxed)) return std::nullopt;
  // Each armed call takes a number, the failing one included: after `arm(2, EIO)`, calls 0 and 1
  // pass, call 2 gets EIO and call 3 passes again.
  if (g_calls.fetch_add(1) != g_fail_at.load()) return std::nullopt;
  if (void (*hook)() = g_hook.load()) {
    // With a hook set, the target call runs it and then goes on as an ordinary call.
    hook();
    return std::nullopt;
  }
  // `g_error` is the number last given to `arm`.
  return OsError::from_errno(g_error.load());
}

void use_old_kernel_roads(bool on) { g_old_kernel_roads.store(on); }

bool old_kernel_roads() { return g_old_kernel_roads.load(std::memory_order_relaxed); }

void refuse_exchange(bool on) { g_exchange_refused.store(on); }

bool exchange_refused() { return g_exchange_refused.load(std::memory_order_relaxed); }

void refuse_no_replace(int error_number) { g_no_replace_refused.store(error_number); }

int no_replace_refused() { return g_no_replace_refused.load(std::memory_order_relaxed); }

void refuse_links(bool on) { g_links_refused.store(on); }

bool links_refused() { return g_links_refused.load(std::memory_order_relaxed); }

void read_modes_as_open(bool on) { g_modes_read_as_open.store(on); }

bool modes_read_as_open() { return g_modes_read_as_open.load(std::memory_order_relaxed); }

void refuse_unnamed_files(bool on) { g_unnamed_files_refused.store(on); }

bool unnamed_files_refused() { return g_unnamed_files_refused.load(std::memory_order_relaxed); }

void forget_unlinked(bool on) { g_unlinked_forgotten.store(on); }

bool unlinked_forgotten() { return g_unlinked_forgotten.load(std::memory_order_relaxed); }

}  // namespace orvanta::platform::fault_injection
