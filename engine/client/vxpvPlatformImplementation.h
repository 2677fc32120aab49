// The platform implementation of the client layer: installs the window
// hooks that message threads need, the application's exception handler,
// terminate and process-messages hooks, the timer factory and the message
// dialog, all as console and thread services (see vxpvHooks.h); its end
// removes them again.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "vxpvHooks.h"

// A timer: while enabled, with an interval above 0 and a handler, the
// handler runs every interval milliseconds on the timer's own thread (one
// call at a time; there is no message loop to run it in). Interval 1000 and
// enabled at creation, as the class library's timer.
class TvxTimer : public TvxInterfacedObject, public IvxTimer {
  VX_CLASS_INFO(TvxTimer, TvxInterfacedObject)
 public:
  TvxTimer();
  // Stops the timer thread and waits for a running handler to return
  // (never call it from the handler itself).
  ~TvxTimer() override;

  int32_t QueryInterface(const TvxGuid& iid, void** obj) override { return TvxInterfacedObject::QueryInterface(iid, obj); }
  int32_t AddRef() override { return TvxInterfacedObject::AddRef(); }
  int32_t Release() override { return TvxInterfacedObject::Release(); }
  bool GetEnabled() override;
  void SetEnabled(bool value) override;
  uint32_t GetInterval() override;
  void SetInterval(uint32_t milliseconds) override;
  TOnTimer GetOnTimer() override;
  void SetOnTimer(TOnTimer handler) override;

 protected:
  bool ioGetInterface(const TvxGuid& iid, void** obj) override;

 private:
  class TTimerThread;
  struct TState;
  std::shared_ptr<TState> state_;
  TTimerThread* thread_ = nullptr;
};

// A new TvxTimer handed out as its IvxTimer, with one reference for the caller.
IvxTimer* CreateTimer();

// The console message dialog (see vxMessageDialogHook).
int32_t ShowMessageDialog(const std::string& text, int32_t kind, uint32_t buttons, int32_t helpContext);
// The button number of a platform modal result (mrNone 0, mrOk 1, mrCancel
// 2, mrAbort 3, mrRetry 4, mrIgnore 5, mrYes 6, mrNo 7, mrAll 8, mrNoToAll 9,
// mrYesToAll 10): yes 0, no 1, OK 2, cancel 3, abort 4, retry 5, ignore 6,
// all 7, no to all 8, yes to all 9; 10 for none or an unknown result.
int32_t vxpvModalResultToButton(int32_t modalResult);

// True once the terminate hook ran (the application was asked to end).
bool vxpvTerminateRequested();
void vxpvResetTerminateRequest();

void vxpvPlatformImplementationStartup();
void vxpvPlatformImplementationShutdown();

// The client layer with its platform units: vxClientStartup, then the
// window handle, platform implementation, log-on, server choice and
// journal dialog units.
void vxClientPlatformStartup();
