// The application object, the window list and the posted-message queue.
#include "kpApplication.h"

#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <map>
#include <utility>

#include "vxosSharedMemory.h"

namespace {
struct TWindow {
  std::string Class;
  TKpWindowProc Handler;
};
struct TPosted {
  kpHwnd Window;
  uint32_t Message;
  uintptr_t WParam;
  intptr_t LParam;
};
std::map<kpHwnd, TWindow>& Windows() {
  static std::map<kpHwnd, TWindow> windows;
  return windows;
}
std::deque<TPosted>& Queue() {
  static std::deque<TPosted> queue;
  return queue;
}
kpHwnd nextWindow = 0x1000;
TKpWindowSystem* windowSystem = nullptr;
}  // namespace

void kpSetWindowSystem(TKpWindowSystem* system) { windowSystem = system; }
TKpWindowSystem* kpWindowSystem() { return windowSystem; }

kpHwnd kpRegisterWindow(const std::string& windowClass, TKpWindowProc handler) {
  const kpHwnd h = nextWindow++;
  Windows()[h] = TWindow{windowClass, std::move(handler)};
  return h;
}

void kpUnregisterWindow(kpHwnd window) {
  Windows().erase(window);
  for (auto it = Queue().begin(); it != Queue().end();)
    it = it->Window == window ? Queue().erase(it) : it + 1;
}

kpHwnd kpFindWindow(const std::string& windowClass) {
  for (const auto& [h, w] : Windows())
    if (strcasecmp(w.Class.c_str(), windowClass.c_str()) == 0) return h;
  return 0;
}

bool kpPostMessage(kpHwnd window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  if (!Windows().count(window)) return false;
  Queue().push_back(TPosted{window, message, wParam, lParam});
  return true;
}

bool kpPostMessageToClass(const std::string& windowClass, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  if (kpHwnd w = kpFindWindow(windowClass)) return kpPostMessage(w, message, wParam, lParam);
  return windowSystem && windowSystem->PostToOtherProcess(windowClass, message, wParam, lParam);
}

void kpBringToFront(kpHwnd window) {
  if (windowSystem) windowSystem->BringToFront(window);
}

void TKpApplication::Initialize() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) exeName_.assign(buf, static_cast<size_t>(n));
  if (const char* folder = std::getenv("KELMORA_OBJECT_FOLDER"); folder && *folder)
    vxos::SetKernelObjectFolder(folder);
  terminated_ = false;
}

void TKpApplication::SetBusyCursor(bool busy) {
  busy_ = busy;
  if (windowSystem) windowSystem->SetBusyCursor(busy);
}

std::string TKpApplication::GetTitle() const {
  std::string name = exeName_;
  const size_t slash = name.find_last_of('/');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  const size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  return name;
}

void TKpApplication::ProcessMessages() {
  if (windowSystem) windowSystem->ProcessEvents();
  // Messages posted while handlers run wait for the next call.
  size_t n = Queue().size();
  while (n-- > 0 && !Queue().empty()) {
    const TPosted m = Queue().front();
    Queue().pop_front();
    auto it = Windows().find(m.Window);
    if (it != Windows().end() && it->second.Handler) it->second.Handler(m.Message, m.WParam, m.LParam);
  }
}

TKpApplication& kpApplication() {
  static TKpApplication application;
  return application;
}

std::string kpChangeFileExt(const std::string& fileName, const std::string& extension) {
  const size_t slash = fileName.find_last_of('/');
  const size_t dot = fileName.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return fileName + extension;
  return fileName.substr(0, dot) + extension;
}

std::string kpExtractFilePath(const std::string& fileName) {
  const size_t slash = fileName.find_last_of('/');
  return slash == std::string::npos ? std::string() : fileName.substr(0, slash + 1);
}
