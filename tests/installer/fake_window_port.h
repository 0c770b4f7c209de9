// A model of the few windows, menus and threads the plug-in deals with, for the core's tests.
// Thread ids are whatever the test says the calling thread is; a dialog answers with a result
// the test queues, and can run a callback while "open" to act as the user or the script.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "window_port.h"

namespace orvan_cancel::testing {

// A window in the model; a parent of 0 makes it top level, and the id is what child_with_id
// matches against.
struct FakeWindow {
  Handle parent = 0;
  int id = 0;
  // The thread the window belongs to, compared with current_thread() by belongs_to_calling_thread.
  std::uint32_t thread = 1;
  Text text;
  bool enabled = true;
};

// Carries only the DPI handed to make_appearance, so a test can see which scale a dialog would
// use.
class FakeAppearance : public ConfirmAppearance {
 public:
  explicit FakeAppearance(int dpi) : dpi_(dpi) {}
  int dpi() const override { return dpi_; }

 private:
  int dpi_;
};

class FakeWindowPort : public WindowPort {
 public:
  static constexpr Handle kInstaller = 0x100;
  static constexpr Handle kCancel = 0x101;
  static constexpr Handle kStatus = 0x102;
  static constexpr Handle kOther = 0x103;  // a child that is not the Cancel button
  static constexpr Handle kMenu = 0x200;
  static constexpr Handle kDialog = 0x300;
  static constexpr std::uint32_t kOwnerThread = 1;
  static constexpr std::uint32_t kWorkerThread = 2;

  // Builds one top-level installer window with three children on the owner thread: Cancel with id
  // 2, the status text with id 1006 and a "Next" child with id 1. It also gives the installer a
  // system menu whose Close state starts at 0.
  FakeWindowPort() {
    windows[kInstaller] = {0, 0, kOwnerThread, u"Setup", true};
    windows[kCancel] = {kInstaller, 2, kOwnerThread, u"Cancel", true};
    windows[kStatus] = {kInstaller, 1006, kOwnerThread, u"Extracting files", true};
    windows[kOther] = {kInstaller, 1, kOwnerThread, u"Next", true};
    menus[kInstaller] = kMenu;
    close_state[kMenu] = 0;
  }

  // The test's own thread is whichever thread `thread` names; any other thread is a worker.
  std::uint32_t current_thread() override {
    // test_thread is captured when the port is built, so code run from std::async or another
    // std::thread always reports kWorkerThread, whatever `thread` says.
    return std::this_thread::get_id() == test_thread ? thread : kWorkerThread;
  }
  bool window_exists(Handle w) override { return windows.contains(w); }
  bool belongs_to_calling_thread(Handle w) override {
    return windows.contains(w) && windows[w].thread == current_thread();
  }
  bool is_top_level(Handle w) override { return windows.contains(w) && windows[w].parent == 0; }
  // Returns the first match in handle order, or 0 when no child of `parent` has that id.
  Handle child_with_id(Handle parent, int id) override {
    for (auto& [h, w] : windows) {
      if (w.parent == parent && w.id == id) return h;
    }
    return 0;
  }
  bool is_child(Handle parent, Handle w) override {
    return windows.contains(w) && windows[w].parent == parent;
  }
  void enable_window(Handle w, bool enable) override { windows[w].enabled = enable; }
  Text window_text(Handle w) override { return windows[w].text; }
  void set_window_text(Handle w, TextView text) override { windows[w].text = Text(text); }
  // The only member guarded by a mutex, so posts can be recorded from a thread other than the
  // test's.
  void post_refresh(Handle w) override {
    std::lock_guard lock(posted_mutex);
    posted.push_back(w);
  }
  Handle system_menu(Handle w) override { return menus.contains(w) ? menus[w] : 0; }
  // An unknown menu answers -1; a known one answers the bits last written by set_close_item,
  // starting from 0.
  int close_item_state(Handle menu) override {
    return close_state.contains(menu) ? close_state[menu] : -1;
  }
  void set_close_item(Handle menu, unsigned bits) override {
    // Only the low two bits are replaced: from a state of 4, bits 1 give 5.
    close_state[menu] = (close_state[menu] & ~3) | static_cast<int>(bits);
  }
  void redraw_menu_bar(Handle) override { ++menu_redraws; }
  // With subclass_succeeds false nothing is recorded, which is how tests make Init fail at this
  // step.
  bool install_subclass(Handle w, Bridge* bridge) override {
    if (!subclass_succeeds) return false;
    subclassed[w] = bridge;
    return true;
  }
  bool remove_subclass(Handle w) override {
    if (!unsubclass_succeeds) return false;
    subclassed.erase(w);
    return true;
  }
  // Any font handle missing from fonts_known, such as 999, yields no appearance; otherwise the
  // appearance only remembers the DPI.
  std::shared_ptr<ConfirmAppearance> make_appearance(const std::array<Handle, 3>& fonts,
                                                     int dpi) override {
    for (Handle f : fonts) {
      if (!fonts_known.contains(f)) return nullptr;
    }
    return std::make_shared<FakeAppearance>(dpi);
  }
  // Records the texts and owner before any check, then fails with -1 when there is no appearance
  // or no owner window. While "open" a kDialog window exists on the calling thread's id and *slot
  // holds it. The result is the next queued answer, or 7 when none is queued, replaced by any
  // value passed to end_dialog during while_open.
  int show_confirm_dialog(Handle owner, const ConfirmTexts& texts,
                          const std::shared_ptr<ConfirmAppearance>& appearance,
                          Handle* slot) override {
    dialogs.push_back(texts);
    dialog_owner = owner;
    if (!appearance || !window_exists(owner)) return -1;
    if (slot) *slot = kDialog;
    windows[kDialog] = {0, 0, thread, texts.heading, true};
    int result = answers.empty() ? 7 : answers.front();
    if (!answers.empty()) answers.pop_front();
    if (while_open) {
      // Moved out and cleared before the call, so the callback runs once and a dialog opened from
      // inside it does not run it again.
      auto callback = std::move(while_open);
      while_open = nullptr;
      callback();
    }
    if (ended_with) result = *ended_with;
    windows.erase(kDialog);
    // Cleared only if the slot still names this dialog, so a value written into it meanwhile is
    // kept.
    if (slot && *slot == kDialog) *slot = 0;
    return result;
  }
  // Only stores the result; show_confirm_dialog reads it after while_open returns.
  void end_dialog(Handle, int result) override { ended_with = result; }

  std::map<Handle, FakeWindow> windows;
  std::map<Handle, Handle> menus;
  std::map<Handle, int> close_state;
  std::map<Handle, Bridge*> subclassed;
  // Keys 0x501 to 0x503, which are 1281 to 1283 in decimal, the font handles the test arguments
  // pass.
  std::map<Handle, bool> fonts_known{{0x501, true}, {0x502, true}, {0x503, true}};
  // The id current_thread reports for the test's own thread; tests set kWorkerThread here to make
  // that thread count as a worker.
  std::uint32_t thread = kOwnerThread;
  std::thread::id test_thread = std::this_thread::get_id();
  bool subclass_succeeds = true;
  bool unsubclass_succeeds = true;
  int menu_redraws = 0;
  std::mutex posted_mutex;
  std::vector<Handle> posted;
  std::vector<ConfirmTexts> dialogs;
  Handle dialog_owner = 0;
  // One answer is taken per dialog, front first.
  std::deque<int> answers;
  std::function<void()> while_open;
  std::optional<int> ended_with;
};

}  // namespace orvan_cancel::testing
