// Utility windows for message threads, over the platform layer's message windows (vxosMessages).
#include "vxpvWindowHandle.h"

#include <map>
#include <memory>

#include "vxllSync.h"

namespace {
struct TEntry {
  std::shared_ptr<const TvxWndMethod> Method;  // null: the plain procedure
  TvxThread* Thread = nullptr;
};

TvxPadlock* g_padlock = nullptr;  // created on first use, freed at the unit's end
std::map<vxos::THwnd, TEntry> g_windows;

// The unit's padlock, made on first use, held for a scope.
class TLock : public TvxPadlockGuard {
 public:
  TLock() : TvxPadlockGuard(*TvxPadlock::CreateAndLock(g_padlock), Adopt{}) {}
};

// W2: the method of the window at the time of the message.
std::shared_ptr<const TvxWndMethod> MethodOf(vxos::THwnd window) {
  TLock lock;
  auto it = g_windows.find(window);
  return it == g_windows.end() ? nullptr : it->second.Method;
}

intptr_t WindowProc(vxos::THwnd window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  std::shared_ptr<const TvxWndMethod> method = MethodOf(window);
  if (!method) return vxUtilWindowProc(window, message, wParam, lParam);
  TvxMessage msg;
  msg.Msg = message;
  msg.WParam = wParam;
  msg.LParam = lParam;
  (*method)(msg);  // W1: outside the padlock
  return msg.Result;
}
}  // namespace

intptr_t vxUtilWindowProc(vxos::THwnd window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  if (message == vxUtilWindowDestroyMessage) {
    vxos::DestroyMessageWindow(window);
    return 0;
  }
  return vxos::DefWindowProc(window, message, wParam, lParam);
}

vxos::THwnd AllocateUtilWindow(TvxWndMethod method, TvxThread* thread) {
  vxos::THwnd window = vxos::CreateMessageWindow(WindowProc);
  TLock lock;
  TEntry& e = g_windows[window];
  if (method) e.Method = std::make_shared<const TvxWndMethod>(std::move(method));
  e.Thread = thread;
  return window;
}

void DeallocateUtilWindow(vxos::THwnd window) {
  vxos::SendMessage(window, vxUtilWindowDestroyMessage, 0, 0);
  TLock lock;
  g_windows.erase(window);
}

size_t vxpvUtilWindowCount() {
  TLock lock;
  return g_windows.size();
}

TvxThread* vxpvUtilWindowThread(vxos::THwnd window) {
  TLock lock;
  auto it = g_windows.find(window);
  return it == g_windows.end() ? nullptr : it->second.Thread;
}

void vxpvWindowHandleStartup() {}

void vxpvWindowHandleShutdown() {
  {
    TLock lock;
    g_windows.clear();
  }
  delete g_padlock;
  g_padlock = nullptr;
}
