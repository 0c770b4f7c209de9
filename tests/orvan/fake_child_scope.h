// A child scope that records the calls it receives, and a factory that counts the scopes it makes.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvan/task_scope.h"

namespace orvanta::testing {

class FakeChildScope final : public ChildScope {
 public:
  void cancel_all() override { note("cancel_all", on_cancel_all); }
  bool is_idle() override {
    note("is_idle", nullptr);
    return idle.load();
  }
  void enter() override { note("enter", on_enter); }
  void take_current() override { note("take_current", nullptr); }
  void close() override { note("close", on_close); }
  void finish() override { note("finish", nullptr); }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  std::atomic<bool> idle{true};
  // Run on the calling thread inside the call, after it was recorded.
  std::function<void()> on_close;
  std::function<void()> on_cancel_all;
  std::function<void()> on_enter;

 private:
  void note(const char* call, const std::function<void()>& hook) {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
    }
    if (hook) hook();
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

class FakeScopeFactory final : public ChildScopeFactory {
 public:
  std::shared_ptr<ChildScope> child_scope_new() override {
    made.push_back(std::make_shared<FakeChildScope>());
    return made.back();
  }
  std::vector<std::shared_ptr<FakeChildScope>> made;
};

}  // namespace orvanta::testing
