// Platform hooks of the client layer on Linux, without a window system.
//
// The engine never shows a window. Process-wide hook variables, each empty
// or set to a routine, let a program that starts the client's platform
// units (vxClientPlatformStartup) get its dialogs and platform services as
// console prompts, while a program without them runs silently with the
// engine's fall-backs. The hooks that lower layers already hold stay there
// (the window hooks and the exception handler in the foundation, the
// journal-recovery hook in the storage layer); the rest are declared here
// because their callers live in this layer or above (the log-on retry of
// the client session, the transport's server choice) or do not exist yet
// (terminate, process messages, timers, message dialogs). When a lower
// layer starts calling one of the latter, the variable moves down to it.
//
// Dialogs talk through a replaceable console (IvxConsole): the standard
// one reads stdin and writes stdout; tests install a scripted one. End of
// input stands for the dialog's Cancel (or Escape).
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vxllObjects.h"

// ---- the console seam ---------------------------------------------------------------------
class IvxConsole {
 public:
  virtual ~IvxConsole() = default;
  // Shows the prompt and answers one line without its line end; nullopt at
  // the end of input. A secret line is not echoed where the console can
  // prevent it.
  virtual std::optional<std::string> ReadLine(const std::string& prompt, bool secret) = 0;
  virtual void WriteLine(const std::string& text) = 0;
};
// The console the dialogs use (the standard console unless one is set).
IvxConsole& vxpvConsole();
// Installs a console (owned by the caller); nullptr restores the standard one.
void vxpvSetConsole(IvxConsole* console);

// The system beep: there is no sound here, the call only counts.
void vxMessageBeep(uint32_t type = 0);
uint64_t vxpvBeepCount();

// ---- hook variables ---------------------------------------------------------------------------
// Log-on: (user name, password) by reference -> true when the user confirmed.
using TvxLoginHook = std::function<bool(std::string& userName, std::string& password)>;
extern TvxLoginHook vxLoginHook;
// Server choice: (server names, out chosen name) -> true when one was chosen.
using TvxPickServerHook = std::function<bool(const std::vector<std::string>& names, std::string& chosen)>;
extern TvxPickServerHook vxPickServerHook;
// The application's Terminate.
extern std::function<void()> vxTerminateHook;
// The application's ProcessMessages.
extern std::function<void()> vxProcessMessagesHook;

// A timer (the class library's TTimer behind an interface).
// {2A664B79-2A9D-4162-9B76-BC37B87FEB4A}
inline constexpr TvxGuid IID_IvxTimer{0x2A664B79, 0x2A9D, 0x4162, {0x9B, 0x76, 0xBC, 0x37, 0xB8, 0x7F, 0xEB, 0x4A}};
class IvxTimer : public IvxUnknown {
 public:
  using TOnTimer = std::function<void(IvxTimer* sender)>;
  virtual bool GetEnabled() = 0;
  virtual void SetEnabled(bool value) = 0;
  virtual uint32_t GetInterval() = 0;
  virtual void SetInterval(uint32_t milliseconds) = 0;
  virtual TOnTimer GetOnTimer() = 0;
  virtual void SetOnTimer(TOnTimer handler) = 0;

 protected:
  ~IvxTimer() = default;
};
// Timer factory: a new timer, handed out with one reference for the caller.
extern std::function<IvxTimer*()> vxTimerFactoryHook;

// Message dialog: (text, kind, buttons, help context) -> the button pressed.
// Kinds: 0 warning, 1 error, 2 information, 3 confirmation, other custom.
// Buttons, bit i: yes, no, OK, cancel, abort, retry, ignore, all, no to all,
// yes to all, help. Answer: yes 0, no 1, OK 2, cancel 3, abort 4, retry 5,
// ignore 6, all 7, no to all 8, yes to all 9, 10 for none.
using TvxMessageDialogHook = std::function<int32_t(const std::string& text, int32_t kind, uint32_t buttons,
                                                   int32_t helpContext)>;
extern TvxMessageDialogHook vxMessageDialogHook;
