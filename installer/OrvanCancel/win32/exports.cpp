// The plug-in's six exports in the installer's calling form (installer window, string size,
// variables, string stack, extra parameters), and the unload callback registered with the host.
#include <windows.h>

#include "plugin.h"
#include "win32_port.h"

namespace {

using orvan_cancel::Handle;
using orvan_cancel::HostCall;
using orvan_cancel::Plugin;
using orvan_cancel::StackNode;

// The host's execution flags, up to the plug-in API version this plug-in reads.
struct ExecFlags {
  // These fields are read by position from the host's block, so their order and count up to
  // plugin_api_version must match it. Only plugin_api_version is read here.
  int autoclose;
  int all_user_var;
  int exec_error;
  int abort;
  int exec_reboot;
  int reboot_called;
  int cur_insttype;
  int plugin_api_version;
};

using PluginCallback = UINT_PTR (*)(int message);

// Only exec_flags and register_plugin_callback are read. The other two function pointers hold
// their places so the later field lands at the right offset.
struct ExtraParameters {
  ExecFlags* exec_flags;
  int(__stdcall* execute_code_segment)(int, HWND);
  void(__stdcall* validate_filename)(wchar_t*);
  int(__stdcall* register_plugin_callback)(HMODULE, PluginCallback);
};

// GPTR asks for fixed, zero-filled memory, so the returned pointer is usable directly. This pair
// becomes the plug-in's allocate and release functions.
void* allocate_zeroed(std::size_t bytes) { return GlobalAlloc(GPTR, bytes); }
void release(void* block) { GlobalFree(block); }

// A single port and plug-in with static storage serve all six exports and keep their state between
// calls from the host.
orvan_cancel::Win32Port port;
Plugin plugin{port, {allocate_zeroed, release}};

// Handed to the host by the register_unload lambda. It passes the message to the plug-in and
// reports 0 back.
UINT_PTR on_plugin_unload(int message) {
  plugin.on_unload(message);
  return 0;
}

// Declared here so host_call can take Init's address to find this module's own handle.
extern "C" void __cdecl Init(HWND, int, wchar_t*, StackNode**, ExtraParameters*);

// Both the extra block and its flags may be absent, so their presence is recorded before any field
// of them is read. Registration is wrapped in a lambda so the plug-in decides whether and when to
// register.
HostCall host_call(HWND window, int string_size, StackNode** stack, ExtraParameters* extra) {
  HostCall call;
  call.window = reinterpret_cast<Handle>(window);
  call.string_size = string_size;
  call.stack = stack;
  if (extra != nullptr) {
    call.extra.block_present = true;
    if (extra->exec_flags != nullptr) {
      call.extra.flags_present = true;
      call.extra.api_version = static_cast<std::uint32_t>(extra->exec_flags->plugin_api_version);
    }
    if (extra->register_plugin_callback != nullptr) {
      auto registration = extra->register_plugin_callback;
      call.extra.register_unload = [registration]() -> int {
        HMODULE self = nullptr;
        // FROM_ADDRESS picks the module containing Init, that is this DLL. UNCHANGED_REFCOUNT adds
        // no reference, so no matching FreeLibrary is owed.
        if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                    GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                reinterpret_cast<LPCWSTR>(&Init), &self)) {
          return -1;
        }
        return registration(self, on_plugin_unload);
      };
    }
  }
  return call;
}

// Each export becomes a call of one Plugin member on a freshly built HostCall, inside a catch-all.
template <void (Plugin::*Export)(const HostCall&)>
void run_export(HWND window, int string_size, StackNode** stack, ExtraParameters* extra) {
  try {
    (plugin.*Export)(host_call(window, string_size, stack, extra));
  } catch (...) {
    // Nothing escapes into the host; the plug-in itself pushes "error" where it can.
  }
}

}  // namespace

extern "C" {

__declspec(dllexport) void __cdecl Init(HWND window, int string_size, wchar_t*, StackNode** stack,
                                        ExtraParameters* extra) {
  run_export<&Plugin::init>(window, string_size, stack, extra);
}

__declspec(dllexport) void __cdecl Poll(HWND window, int string_size, wchar_t*, StackNode** stack,
                                        ExtraParameters* extra) {
  run_export<&Plugin::poll>(window, string_size, stack, extra);
}

__declspec(dllexport) void __cdecl SetPhase(HWND window, int string_size, wchar_t*,
                                            StackNode** stack, ExtraParameters* extra) {
  run_export<&Plugin::set_phase>(window, string_size, stack, extra);
}

__declspec(dllexport) void __cdecl BeginCommit(HWND window, int string_size, wchar_t*,
                                               StackNode** stack, ExtraParameters* extra) {
  run_export<&Plugin::begin_commit>(window, string_size, stack, extra);
}

__declspec(dllexport) void __cdecl Confirm(HWND window, int string_size, wchar_t*,
                                           StackNode** stack, ExtraParameters* extra) {
  run_export<&Plugin::confirm>(window, string_size, stack, extra);
}

__declspec(dllexport) void __cdecl Destroy(HWND window, int string_size, wchar_t*,
                                           StackNode** stack, ExtraParameters* extra) {
  run_export<&Plugin::destroy>(window, string_size, stack, extra);
}

}  // extern "C"
