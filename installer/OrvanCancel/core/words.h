// The words the plug-in exchanges with the installer's script, and the fixed numbers of the
// installer window it works with. Every outcome is one result word; there are no message texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvan_cancel {

// A window, menu or font handle, carried as a number so that the core needs no Windows headers.
using Handle = std::uintptr_t;
using Text = std::u16string;
using TextView = std::u16string_view;

inline constexpr TextView kResultOk = u"ok";
inline constexpr TextView kResultError = u"error";
inline constexpr TextView kResultContinue = u"continue";
inline constexpr TextView kResultCancel = u"cancel";
inline constexpr TextView kResultCommit = u"commit";

inline constexpr TextView kPhaseWaiting = u"waiting";
inline constexpr TextView kPhaseCopying = u"copying";
inline constexpr TextView kPhaseRollingBack = u"rolling_back";
inline constexpr TextView kPhaseCancelled = u"cancelled";
inline constexpr TextView kPhaseFailed = u"failed";
inline constexpr TextView kPhaseCompleted = u"completed";

// The installer's Cancel button carries the standard cancel id.
inline constexpr int kCancelButtonId = 2;

// Window messages the bridge acts on.
inline constexpr unsigned kMessageClose = 0x0010;        // WM_CLOSE
inline constexpr unsigned kMessageNcDestroy = 0x0082;    // WM_NCDESTROY
inline constexpr unsigned kMessageCommand = 0x0111;      // WM_COMMAND
inline constexpr unsigned kMessageSysCommand = 0x0112;   // WM_SYSCOMMAND
inline constexpr unsigned kMessageRefresh = 0x832B;      // WM_APP + 0x32B, posted by the script's calls
inline constexpr std::uintptr_t kSysCommandClose = 0xF060;  // SC_CLOSE

// Enable bits of a menu item (MF_ENABLED, MF_GRAYED, MF_DISABLED).
inline constexpr unsigned kMenuEnabled = 0x0;
inline constexpr unsigned kMenuGrayed = 0x1;
inline constexpr unsigned kMenuEnableMask = 0x3;

// The subclass identifier: the codes of "QVCB", the first in the most significant byte.
inline constexpr std::uintptr_t kSubclassId =
    (std::uintptr_t{'Q'} << 24) | (std::uintptr_t{'V'} << 16) | (std::uintptr_t{'C'} << 8) | 'B';

// Dialog results: the user chose to cancel the installation, to continue, or no dialog.
inline constexpr int kDialogCancelInstall = 6;
inline constexpr int kDialogContinue = 7;
inline constexpr int kDialogFailed = -1;

// The lowest plug-in API version of the host's calling form that the plug-in accepts.
inline constexpr std::uint32_t kMinimumApiVersion = 0x00010000;

}  // namespace orvan_cancel
