// A stand-in for the installer: it loads OrvanCancel.dll, calls every export in the installer's
// calling form (a string stack in global memory, the execution flags with the plug-in API
// version, the callback registration) on a window with a Cancel button and a status text, plays
// the user on the confirmation dialog from a second thread, and checks each result word.
// Usage: orvancancel_host <path of OrvanCancel.dll> <folder for the screenshot handshake>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// A node of the installer's string stack: the next pointer, then the text, allocated longer than
// declared.
struct StackNode {
  StackNode* next;
  wchar_t text[1];
};

// Only plugin_api_version is set, in wmain; every other flag stays zero.
struct ExecFlags {
  int autoclose, all_user_var, exec_error, abort, exec_reboot, reboot_called, cur_insttype;
  int plugin_api_version;
  int silent, instdir_error, rtl, errlvl, alter_reg_view, status_update;
};

using PluginCallback = UINT_PTR (*)(int);

// execute_code_segment and validate_filename stay null; only the flags and the registration are
// supplied.
struct ExtraParameters {
  ExecFlags* exec_flags;
  int(__stdcall* execute_code_segment)(int, HWND);
  void(__stdcall* validate_filename)(wchar_t*);
  int(__stdcall* register_plugin_callback)(HMODULE, PluginCallback);
};

using ExportFn = void(__cdecl*)(HWND, int, wchar_t*, StackNode**, ExtraParameters*);
using Words = std::vector<std::wstring>;

int failures = 0;
int checks = 0;

// Flushes after each line so results appear in order even if the process hangs or is killed.
void check(bool ok, const char* what) {
  ++checks;
  if (!ok) ++failures;
  std::printf("%s: %s\n", ok ? "ok" : "FAIL", what);
  std::fflush(stdout);
}

// Keeps each wide character's low byte, which reads right only for ASCII.
std::string narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

void check_words(const Words& got, const Words& want, const char* what) {
  const bool ok = got == want;
  if (!ok) {
    std::string text;
    for (const auto& w : got) text += "[" + narrow(w) + "]";
    // On failure the words received are printed, each in brackets.
    std::printf("  got %s\n", text.empty() ? "nothing" : text.c_str());
  }
  check(ok, what);
}

// ---- the host side of the calling form ----

ExecFlags flags{};
PluginCallback registered = nullptr;

// Answers 1 when this callback is already the registered one, 0 when it is newly stored.
int __stdcall register_callback(HMODULE, PluginCallback callback) {
  if (registered == callback) return 1;
  registered = callback;
  return 0;
}

ExtraParameters extra{&flags, nullptr, nullptr, register_callback};

std::wstring dll_path;
HMODULE dll = nullptr;

// Exits with 2, as a usage error does, since no scenario can run without the library.
void load() {
  dll = LoadLibraryW(dll_path.c_str());
  if (dll == nullptr) {
    std::printf("FAIL: cannot load %s (error %lu)\n", narrow(dll_path).c_str(), GetLastError());
    std::exit(2);
  }
}

// What the installer does when it ends or lets a plug-in go: the unload notice, then free it.
void unload() {
  // The unload notice passes 0 to the callback before FreeLibrary.
  if (registered != nullptr) registered(0);
  // Cleared so a reload registers afresh, even if the library comes back at the same address and
  // hands over the same callback.
  registered = nullptr;
  FreeLibrary(dll);
  dll = nullptr;
}

void push(StackNode** stack, int size, const std::wstring& text) {
  // GPTR gives fixed, zero-filled memory: a size of 1024 gives 2056 bytes, two per character plus
  // 8.
  auto* node = static_cast<StackNode*>(GlobalAlloc(GPTR, size * 2 + 8));
  // At most size - 1 characters are copied, so the zeroed tail ends the text.
  wcsncpy(node->text, text.c_str(), size - 1);
  node->next = *stack;
  *stack = node;
}

Words drain(StackNode** stack) {
  Words left;
  // Each node is freed with GlobalFree, matching its GlobalAlloc.
  while (*stack != nullptr) {
    StackNode* top = *stack;
    left.emplace_back(top->text);
    *stack = top->next;
    GlobalFree(top);
  }
  return left;
}

HWND installer = nullptr;

// Calls one export with its own stack (the script's thread may differ from the window's) and
// returns everything left on the stack, top first.
Words call(const char* name, const Words& args = {}, int size = 1024, HWND window = nullptr) {
  auto fn = reinterpret_cast<ExportFn>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
  if (fn == nullptr) {
    check(false, name);
    return {};
  }
  // A fresh stack for every call. Arguments are always pushed with size 1024 while the export is
  // told `size`, so out-of-range sizes can be checked against arguments left untouched.
  StackNode* stack = nullptr;
  for (auto it = args.rbegin(); it != args.rend(); ++it) push(&stack, 1024, *it);
  // With no window given the call goes to the installer window.
  fn(window ? window : installer, size, nullptr, &stack, &extra);
  return drain(&stack);
}

Words on_worker(const char* name, const Words& args = {}) {
  Words result;
  // A separate thread joined at once, so the export runs off the window's thread while the
  // scenario still gets its result in order.
  std::thread worker([&] { result = call(name, args); });
  worker.join();
  return result;
}

// ---- the installer window ----

constexpr int kStatusId = 1006;
constexpr int kEditId = 100;
HWND cancel_button = nullptr;
HWND status_text = nullptr;
HWND edit = nullptr;
int cancels_reaching_installer = 0;
HFONT fonts[3];

LRESULT CALLBACK installer_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // Cancel commands and close requests are counted and swallowed; returning 0 on WM_CLOSE keeps
  // DefWindowProcW from destroying the window.
  if ((message == WM_COMMAND && LOWORD(wparam) == IDCANCEL) || message == WM_CLOSE) {
    ++cancels_reaching_installer;
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

// Builds the installer: a top-level window with the Cancel button as IDCANCEL, the status text as
// kStatusId, and an edit control that takes the focus so dialog scenarios can check the focus
// comes back.
void create_installer() {
  WNDCLASSW wc{};
  wc.lpfnWndProc = installer_proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"OrvanHostInstaller";
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  RegisterClassW(&wc);
  installer = CreateWindowExW(0, wc.lpszClassName, L"Setup", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 200, 150,
                              500, 380, nullptr, nullptr, wc.hInstance, nullptr);
  cancel_button = CreateWindowExW(0, L"BUTTON", L"Cancel", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 380, 300,
                                  90, 28, installer, reinterpret_cast<HMENU>(IDCANCEL), wc.hInstance, nullptr);
  status_text = CreateWindowExW(0, L"STATIC", L"Extracting files", WS_CHILD | WS_VISIBLE, 20, 20, 400, 20,
                                installer, reinterpret_cast<HMENU>(kStatusId), wc.hInstance, nullptr);
  edit = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP, 20, 60, 200, 24,
                         installer, reinterpret_cast<HMENU>(kEditId), wc.hInstance, nullptr);
  SetForegroundWindow(installer);
  SetFocus(edit);
}

void pump_for(DWORD ms) {
  // The tick difference is compared as signed, so the loop still ends when GetTickCount wraps;
  // messages are pumped at least once.
  const DWORD end = GetTickCount() + ms;
  do {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    Sleep(10);
  } while (static_cast<LONG>(end - GetTickCount()) > 0);
}

std::wstring text_of(HWND window) {
  wchar_t buffer[256] = {};
  // Texts are cut to 255 characters plus the terminator.
  GetWindowTextW(window, buffer, 256);
  return buffer;
}

std::wstring number(const void* handle) { return std::to_wstring(reinterpret_cast<UINT_PTR>(handle)); }

// Upper-case hexadecimal with a 0x prefix, the form in which Init receives the Cancel handle.
std::wstring hex(const void* handle) {
  wchar_t buffer[32];
  swprintf(buffer, 32, L"0x%llX", static_cast<unsigned long long>(reinterpret_cast<UINT_PTR>(handle)));
  return buffer;
}

// The eight texts s0 to s7; the scenarios expect s3, s4 and s5 on the status while cancelling,
// committing and waiting.
const Words kTexts{L"Cancel", L"Cancel setup?", L"Setup will undo the changes it made.", L"Cancelling...",
                   L"Finishing...", L"Waiting for files...", L"Continue", L"Cancel setup"};

// Fourteen words: Cancel in hexadecimal, the status in decimal, the eight texts, three fonts in
// decimal and the DPI.
Words init_args(const std::wstring& dpi = L"96") {
  Words args{hex(cancel_button), number(status_text)};
  args.insert(args.end(), kTexts.begin(), kTexts.end());
  args.insert(args.end(), {number(fonts[0]), number(fonts[1]), number(fonts[2]), dpi});
  return args;
}

Words confirm_args(const std::wstring& message, const std::wstring& dpi) {
  return {L"Cancel the installation?", message, L"Continue", L"Cancel setup",
          number(fonts[0]), number(fonts[1]), number(fonts[2]), dpi};
}

bool close_item_greyed() {
  // GetMenuState returns -1 when there is no Close item, which counts as not greyed.
  const UINT state = GetMenuState(GetSystemMenu(installer, FALSE), SC_CLOSE, MF_BYCOMMAND);
  return state != static_cast<UINT>(-1) && (state & MF_GRAYED) != 0;
}

// ---- the user, on a second thread ----

BOOL CALLBACK collect_dialog(HWND window, LPARAM found) {
  wchar_t window_class[32] = {};
  GetClassNameW(window, window_class, 32);
  // "#32770" is the class of standard dialog windows; only visible ones count.
  if (wcscmp(window_class, L"#32770") == 0 && IsWindowVisible(window)) {
    reinterpret_cast<std::vector<HWND>*>(found)->push_back(window);
  }
  return TRUE;
}

std::vector<HWND> open_dialogs() {
  std::vector<HWND> found;
  // Searches the installer thread's top-level windows, where the dialog is expected.
  EnumThreadWindows(GetWindowThreadProcessId(installer, nullptr), collect_dialog,
                    reinterpret_cast<LPARAM>(&found));
  return found;
}

HWND wait_for_dialog() {
  for (int i = 0; i < 1500; ++i) {  // up to 30 s on a busy machine
    auto dialogs = open_dialogs();
    if (!dialogs.empty()) {
      Sleep(150);  // let it finish its layout and focus
      return dialogs.front();
    }
    Sleep(20);
  }
  // Null once the wait runs out; with_user then skips answering and records the dialog as not
  // seen.
  return nullptr;
}

HWND focus_of_window_thread() {
  GUITHREADINFO info{};
  info.cbSize = sizeof(info);
  // Focus is kept per thread, so it is read from the installer's thread; GetFocus on the user's
  // thread would not see it.
  GetGUIThreadInfo(GetWindowThreadProcessId(installer, nullptr), &info);
  return info.hwndFocus;
}

void post_key(UINT key) {
  HWND focus = focus_of_window_thread();
  // Posted rather than sent so the keys pass through the installer thread's message loop as typed
  // keys would; the key-up lParam carries a repeat count of 1 and the release bits.
  PostMessageW(focus, WM_KEYDOWN, key, 1);
  PostMessageW(focus, WM_KEYUP, key, 0xC0000001);
}

// Tab, then Enter once the focus has moved on.
void tab_then_enter() {
  HWND before = focus_of_window_thread();
  post_key(VK_TAB);
  // Waits up to 5 s, 500 times 10 ms, for the focus to move, so Enter reaches the control Tab
  // chose.
  for (int i = 0; i < 500 && focus_of_window_thread() == before; ++i) Sleep(10);
  post_key(VK_RETURN);
}

enum class Answer { ClickCancel, ClickContinue, Escape, AltF4, EnterOnFocus, TabThenEnter };

void answer(HWND dialog, Answer how) {
  switch (how) {
    // 1001 is the control the scenarios treat as the dialog's cancel button; IDOK is its continue
    // button.
    case Answer::ClickCancel: PostMessageW(GetDlgItem(dialog, 1001), BM_CLICK, 0, 0); break;
    case Answer::ClickContinue: PostMessageW(GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0); break;
    case Answer::Escape: post_key(VK_ESCAPE); break;
    // Alt+F4 is played as the close system command it produces.
    case Answer::AltF4: PostMessageW(dialog, WM_SYSCOMMAND, SC_CLOSE, 0); break;
    case Answer::EnterOnFocus: post_key(VK_RETURN); break;
    case Answer::TabThenEnter: tab_then_enter(); break;
  }
}

// Runs `while_open` and then answers on a second thread, while `trigger` runs on this one.
void with_user(const std::function<void()>& trigger, const std::function<void(HWND)>& while_open, Answer how,
               bool expect_dialog = true) {
  bool seen = false;
  // The user thread waits for the dialog while trigger runs on the installer's thread, which stays
  // inside the dialog until it is answered.
  std::thread user([&] {
    HWND dialog = wait_for_dialog();
    seen = dialog != nullptr;
    if (!seen) return;
    if (while_open) while_open(dialog);
    answer(dialog, how);
  });
  trigger();
  // Joined before `seen` is read, so the flag is final.
  user.join();
  if (expect_dialog) check(seen, "the confirmation dialog opened");
}

SIZE client_size(HWND window) {
  RECT r{};
  GetClientRect(window, &r);
  return {r.right - r.left, r.bottom - r.top};
}

std::wstring handshake_folder;

// The test harness takes a screenshot of the display while the dialog is open.
void screenshot_handshake() {
  // Without a handshake folder no screenshot is taken.
  if (handshake_folder.empty()) return;
  const std::wstring open_flag = handshake_folder + L"\\dialog_open";
  const std::wstring done_flag = handshake_folder + L"\\screenshot_done";
  HANDLE f = CreateFileW(open_flag.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
  // Waits up to 15 s, 150 times 100 ms, for the harness to create screenshot_done, and goes on
  // either way.
  for (int i = 0; i < 150 && GetFileAttributesW(done_flag.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(100);
}

// ---- scenarios ----

void scenario_without_init() {
  std::puts("-- without Init");
  load();
  check_words(call("Poll"), {L"continue"}, "Poll before Init gives continue");
  check_words(call("SetPhase", {L"waiting"}), {L"ok"}, "SetPhase before Init gives ok");
  check_words(call("BeginCommit"), {L"commit"}, "BeginCommit before Init gives commit");
  check_words(call("Destroy"), {L"ok"}, "Destroy before Init gives ok");
  unload();
}

void scenario_init_refusals() {
  std::puts("-- Init refusals");
  struct Case {
    const char* what;
    std::size_t index;
    std::wstring value;
  };
  // Index 13 is the DPI, 0 the Cancel handle and 10 the first font, given here a brush handle
  // instead.
  const Case cases[] = {
      {"DPI 71 is refused", 13, L"71"},
      {"DPI 769 is refused", 13, L"769"},
      {"DPI 0096 is refused", 13, L"0096"},
      {"an empty DPI is refused", 13, L""},
      {"a handle with a plus sign is refused", 0, L"+" + number(cancel_button)},
      {"a handle with a leading space is refused", 0, L" " + number(cancel_button)},
      {"a handle with trailing letters is refused", 0, number(cancel_button) + L"ab"},
      {"a font that is not a font is refused", 10, number(GetStockObject(WHITE_BRUSH))},
  };
  for (const auto& c : cases) {
    // Loaded afresh for each case, since a refused Init leaves the plug-in refusing everything
    // until it is unloaded.
    load();
    Words args = init_args();
    args[c.index] = c.value;
    check_words(call("Init", args), {L"error"}, c.what);
    check_words(call("Poll"), {L"error"}, "  and Poll then gives error");
    unload();
  }
  load();
  Words args = init_args();
  // Drops the DPI, leaving thirteen arguments.
  args.pop_back();
  check_words(call("Init", args), {L"error"}, "Init with 13 arguments pops them all and gives error");
  unload();
  for (int size : {0, 32769}) {
    load();
    const Words left = call("Init", init_args(), size);
    // All fourteen arguments stay, top first, so the front is the hexadecimal Cancel handle and no
    // result word was pushed.
    check(left.size() == 14 && left.front() == hex(cancel_button), "a string size out of range pushes nothing");
    check_words(call("Poll", {}, size), {}, "  for Poll either");
    unload();
  }
  load();
  check_words(on_worker("Init", init_args()), {L"error"}, "Init on the worker thread gives error");
  check_words(call("Poll"), {L"error"}, "  and Poll then gives error");
  unload();
}

void scenario_bridge() {
  std::puts("-- the bridge, cancel confirmed while copying");
  load();
  check_words(call("Init", init_args()), {L"ok"}, "Init with a hexadecimal Cancel handle gives ok");
  check(registered != nullptr, "Init registered the unload callback");
  check(text_of(cancel_button) == L"Cancel" && IsWindowEnabled(cancel_button), "Cancel shows s0, enabled");
  check(text_of(status_text) == L"Extracting files", "the status keeps its text while running");
  check_words(call("Init", init_args()), {L"error"}, "a second Init gives error");
  check_words(call("Poll"), {L"continue"}, "the first bridge still answers");
  check_words(call("SetPhase", {L"Waiting"}), {L"error"}, "SetPhase Waiting (letter case) gives error");
  // SetPhase and BeginCommit run on a worker, as the script's thread would, and Poll on the
  // window's thread.
  check_words(on_worker("SetPhase", {L"waiting"}), {L"ok"}, "SetPhase waiting gives ok");
  check_words(on_worker("BeginCommit"), {L"error"}, "BeginCommit while waiting gives error");
  check_words(call("Poll"), {L"continue"}, "  and the bridge stays running");
  check_words(on_worker("SetPhase", {L"copying"}), {L"ok"}, "SetPhase copying gives ok");
  check_words(call("Confirm", confirm_args(L"Short.", L"96")), {L"error"}, "Confirm while the bridge is active gives error");

  // The user presses Cancel and then continues; a second press meanwhile is swallowed.
  with_user([] { PostMessageW(installer, WM_COMMAND, IDCANCEL, 0); pump_for(100); },
            [](HWND dialog) {
              const SIZE size = client_size(dialog);
              std::printf("  dialog client %ldx%ld at 96 DPI\n", size.cx, size.cy);
              // 412 by 224 client pixels at 96 DPI; the 144 DPI scenario expects 1.5 times that.
              check(size.cx == 412 && size.cy == 224, "the dialog's client area is 412 by 224 at 96 DPI");
              check(!IsWindowEnabled(cancel_button), "Cancel is disabled while confirming");
              check(close_item_greyed(), "the Close item is greyed while confirming");
              PostMessageW(installer, WM_COMMAND, IDCANCEL, 0);
              // Gives the second command time to be handled before the dialogs are counted.
              Sleep(300);
              check(open_dialogs().size() == 1, "a second Cancel press opens no second dialog");
            },
            Answer::ClickContinue);
  // Pumps the installer's messages so anything posted to the window is handled before the checks.
  pump_for(200);
  check_words(call("Poll"), {L"continue"}, "continue brings the bridge back to running");
  check(IsWindowEnabled(cancel_button) && !close_item_greyed(), "Cancel and Close are enabled again");
  check(cancels_reaching_installer == 0, "no Cancel reached the installer while guarded");

  // A close request; the script asks to commit while the dialog is open and gets "cancel".
  Words commit;
  std::thread script;
  with_user([] { PostMessageW(installer, WM_SYSCOMMAND, SC_CLOSE, 0); pump_for(100); },
            [&](HWND) {
              // The script's BeginCommit on its own thread while the dialog is open; it must not
              // return before the answer.
              script = std::thread([&] { commit = call("BeginCommit"); });
              Sleep(300);
              check(commit.empty(), "BeginCommit waits while the dialog is open");
              screenshot_handshake();
            },
            Answer::ClickCancel);
  // Joined only after the user answered, since that answer releases the waiting call.
  script.join();
  pump_for(200);
  check_words(commit, {L"cancel"}, "the waiting BeginCommit gives cancel");
  check_words(call("Poll"), {L"cancel"}, "Poll gives cancel");
  // "Cancelling..." is s3 of kTexts.
  check(text_of(status_text) == L"Cancelling...", "the status shows s3");
  check_words(on_worker("SetPhase", {L"waiting"}), {L"ok"}, "SetPhase waiting after the cancel gives ok");
  pump_for(100);
  check(text_of(status_text) == L"Waiting for files...", "the status shows s5 while waiting");
  check_words(on_worker("SetPhase", {L"rolling_back"}), {L"ok"}, "SetPhase rolling_back gives ok");
  check_words(call("Poll"), {L"error"}, "Poll while rolling back gives error");
  check_words(on_worker("SetPhase", {L"cancelled"}), {L"ok"}, "SetPhase cancelled gives ok");
  pump_for(100);
  check_words(call("Poll"), {L"cancel"}, "Poll after cancelled gives cancel");
  check(!close_item_greyed(), "the Close item is restored after cancelled");
  // Sent, not posted, so the count is read after the installer's procedure has run.
  SendMessageW(installer, WM_COMMAND, IDCANCEL, 0);
  check(cancels_reaching_installer == 1, "after cancelled, Cancel reaches the installer");

  // Destroy must come from the window's thread.
  check_words(on_worker("Destroy"), {L"error"}, "Destroy on the worker thread gives error");
  check_words(call("Destroy"), {L"ok"}, "Destroy on the window's thread gives ok");
  check_words(call("Poll"), {L"error"}, "Poll after Destroy gives error");
  check_words(call("BeginCommit"), {L"error"}, "BeginCommit after Destroy gives error");
  Words confirmed;
  // With the bridge gone Confirm opens its dialog again, and the user answers it with Escape.
  with_user([&] { confirmed = call("Confirm", confirm_args(L"Short.", L"96")); }, nullptr, Answer::Escape);
  check_words(confirmed, {L"continue"}, "Confirm after Destroy shows the dialog; Escape gives continue");
  unload();
  // Reset so the next scenario counts from zero.
  cancels_reaching_installer = 0;
}

void scenario_commit() {
  std::puts("-- commit, then completed");
  load();
  check_words(call("Init", init_args()), {L"ok"}, "Init gives ok");
  // Commit turns the status to s4 and disables Cancel.
  check_words(on_worker("BeginCommit"), {L"commit"}, "BeginCommit gives commit");
  pump_for(100);
  check(text_of(status_text) == L"Finishing..." && !IsWindowEnabled(cancel_button),
        "while committing the status shows s4 and Cancel is disabled");
  SendMessageW(installer, WM_COMMAND, IDCANCEL, 0);
  pump_for(100);
  // A Cancel command while committing opens no dialog and never reaches the installer.
  check(open_dialogs().empty() && cancels_reaching_installer == 0, "Cancel is swallowed while committing");
  check_words(on_worker("SetPhase", {L"rolling_back"}), {L"error"}, "rolling_back while committing gives error");
  check_words(on_worker("SetPhase", {L"completed"}), {L"ok"}, "completed gives ok");
  pump_for(100);
  SendMessageW(installer, WM_COMMAND, IDCANCEL, 0);
  check(cancels_reaching_installer == 1, "after completed, Cancel reaches the installer unchanged");
  check_words(call("Destroy"), {L"ok"}, "Destroy gives ok");
  unload();
  cancels_reaching_installer = 0;

  std::puts("-- rolling back without a user cancel");
  load();
  check_words(call("Init", init_args()), {L"ok"}, "Init gives ok");
  check_words(on_worker("SetPhase", {L"rolling_back"}), {L"ok"}, "rolling_back gives ok");
  // cancelled is refused without a user cancel; failed is the word that ends this roll-back.
  check_words(on_worker("SetPhase", {L"cancelled"}), {L"error"}, "cancelled without a user cancel gives error");
  check_words(on_worker("SetPhase", {L"failed"}), {L"ok"}, "failed gives ok");
  check_words(call("Poll"), {L"error"}, "Poll after failed gives error");
  check_words(call("Destroy"), {L"ok"}, "Destroy gives ok");
  unload();
}

void scenario_replaced_button_and_unload() {
  std::puts("-- a page replaces its Cancel button; the host unloads the plug-in");
  load();
  check_words(call("Init", init_args()), {L"ok"}, "Init gives ok");
  // A second button with IDCANCEL takes the original's place, and the original gets id 999, as
  // when a page swaps its buttons.
  HWND replaced = CreateWindowExW(0, L"BUTTON", L"Close", WS_CHILD | WS_VISIBLE, 280, 300, 90, 28, installer,
                                  reinterpret_cast<HMENU>(IDCANCEL), GetModuleHandleW(nullptr), nullptr);
  SetWindowLongPtrW(cancel_button, GWLP_ID, 999);
  check_words(on_worker("SetPhase", {L"copying"}), {L"ok"}, "SetPhase copying gives ok");
  pump_for(100);
  check(text_of(replaced) == L"Close", "the replacing button is left alone");
  // A command with IDCANCEL still opens the dialog, answered with continue.
  with_user([] { SendMessageW(installer, WM_COMMAND, IDCANCEL, 0); }, nullptr, Answer::ClickContinue);
  check(cancels_reaching_installer == 0, "Cancel with id 2 is still guarded");
  DestroyWindow(replaced);
  // The original id is restored before unloading.
  SetWindowLongPtrW(cancel_button, GWLP_ID, IDCANCEL);
  unload();  // the unload notice lets go of the window
  SendMessageW(installer, WM_COMMAND, IDCANCEL, 0);
  check(cancels_reaching_installer == 1, "after the unload notice, Cancel reaches the installer");
  cancels_reaching_installer = 0;
}

void scenario_dialog() {
  std::puts("-- the confirmation dialog");
  load();
  struct Case {
    Answer how;
    const wchar_t* word;
    const char* what;
  };
  const Case cases[] = {
      {Answer::ClickCancel, L"cancel", "the cancel button gives cancel"},
      {Answer::ClickContinue, L"continue", "the continue button gives continue"},
      {Answer::Escape, L"continue", "Escape gives continue"},
      {Answer::AltF4, L"continue", "Alt+F4 gives continue"},
      {Answer::EnterOnFocus, L"continue", "Enter on the continue button (the default focus) gives continue"},
      {Answer::TabThenEnter, L"cancel", "Enter on the cancel button gives cancel"},
  };
  for (const auto& c : cases) {
    SetFocus(edit);
    Words got;
    with_user([&] { got = call("Confirm", confirm_args(L"Short.", L"96")); }, nullptr, c.how);
    check_words(got, {c.word}, c.what);
    // The installer's focus was put on the edit before each dialog.
    check(GetFocus() == edit, "  and the focus is back on the installer's control");
  }

  Words got;
  with_user([&] { got = call("Confirm", confirm_args(L"Short.", L"144")); },
            [](HWND dialog) {
              const SIZE size = client_size(dialog);
              std::printf("  dialog client %ldx%ld at 144 DPI\n", size.cx, size.cy);
              // 618 by 336 is 412 by 224 scaled by 144 / 96 = 1.5.
              check(size.cx == 618 && size.cy == 336, "the client area is 618 by 336 at 144 DPI");
            },
            Answer::ClickContinue);
  std::wstring long_message;
  // Twelve repeats make the message wrap over many more lines than the short one.
  for (int i = 0; i < 12; ++i) long_message += L"Setup will remove every file it has copied so far. ";
  // Puts the installer partly above and left of the screen, so the dialog's position has to be
  // kept inside the work area.
  MoveWindow(installer, -300, -200, 500, 380, TRUE);
  with_user([&] { got = call("Confirm", confirm_args(long_message, L"96")); },
            [](HWND dialog) {
              const SIZE size = client_size(dialog);
              std::printf("  dialog client %ldx%ld with a long message\n", size.cx, size.cy);
              check(size.cx == 412 && size.cy > 224, "a long message makes the dialog taller");
              RECT r{}, work{};
              GetWindowRect(dialog, &r);
              SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
              check(r.left >= work.left && r.top >= work.top && r.right <= work.right && r.bottom <= work.bottom,
                    "the dialog stays inside the work area when the installer is partly off screen");
            },
            Answer::ClickContinue);
  // Puts the installer back where it was created.
  MoveWindow(installer, 200, 150, 500, 380, TRUE);
  // A disabled owner window makes Confirm refuse.
  EnableWindow(installer, FALSE);
  check_words(call("Confirm", confirm_args(L"Short.", L"96")), {L"error"}, "Confirm on a disabled window gives error");
  EnableWindow(installer, TRUE);
  check_words(on_worker("Confirm", confirm_args(L"Short.", L"96")), {L"error"}, "Confirm on the worker thread gives error");
  unload();
}

void scenario_window_closed() {
  std::puts("-- the installer window is closed while the bridge is active");
  load();
  check_words(call("Init", init_args()), {L"ok"}, "Init gives ok");
  // Destroys the window the bridge guards, so this scenario runs last.
  DestroyWindow(installer);
  check_words(call("Poll"), {L"error"}, "Poll after the window closed gives error");
  check_words(call("Destroy"), {L"ok"}, "Destroy gives ok");
  unload();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    std::puts("usage: orvancancel_host <OrvanCancel.dll> [handshake folder]");
    return 2;
  }
  dll_path = argv[1];
  if (argc > 2) handshake_folder = argv[2];
  // The API version handed to the plug-in in the execution flags.
  flags.plugin_api_version = 0x00010000;
  create_installer();
  // Negative heights ask for the character height: 20 units bold, then 13 normal and 13 bold,
  // passed to the plug-in in this order.
  fonts[0] = CreateFontW(-20, 0, 0, 0, FW_BOLD, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, L"Tahoma");
  fonts[1] = CreateFontW(-13, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, L"Tahoma");
  fonts[2] = CreateFontW(-13, 0, 0, 0, FW_BOLD, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, L"Tahoma");
  // Lets the window show and settle before the first call.
  pump_for(200);

  scenario_without_init();
  scenario_init_refusals();
  scenario_bridge();
  scenario_commit();
  scenario_replaced_button_and_unload();
  scenario_dialog();
  scenario_window_closed();

  std::printf("%d checks, %d failed\n", checks, failures);
  // Exits with 0 when every check passed and 1 otherwise; 2 is left for usage and load errors.
  return failures == 0 ? 0 : 1;
}
