// The application object of the programs and the windows they find.
//
// Stands for the class library's application object (its main window, the
// program's file name and version, processing pending window messages, the
// busy cursor, terminating the message loop) and for the system's top-level
// window list as FindWindow and PostMessage use it. There is no window
// system here: a window is a handle registered under a window class name
// with a message handler; handles live in this process only, so a window
// of another process cannot be found (FindWindow answers 0 for it).
// Main thread only, as the programs use it.
#pragma once
#include <cstdint>
#include <exception>
#include <functional>
#include <string>

using kpHwnd = intptr_t;

constexpr uint32_t kpWmUser = 0x0400;

using TKpWindowProc = std::function<void(uint32_t message, uintptr_t wParam, intptr_t lParam)>;

// Registers a top-level window of class `windowClass`; answers its handle
// (never 0). The handler receives the messages posted to it.
kpHwnd kpRegisterWindow(const std::string& windowClass, TKpWindowProc handler);
void kpUnregisterWindow(kpHwnd window);
// The first window of that class (case-insensitive), or 0.
kpHwnd kpFindWindow(const std::string& windowClass);
// Queues a message for the window; false for an unknown window. Queued
// messages reach their handler in kpProcessMessages.
bool kpPostMessage(kpHwnd window, uint32_t message, uintptr_t wParam, intptr_t lParam);

// The application object.
class TKpApplication {
 public:
  // Initialize: takes the program's file name from the running process.
  void Initialize();
  kpHwnd GetMainWindow() const { return mainWindow_; }
  void SetMainWindow(kpHwnd window) { mainWindow_ = window; }
  // The full file name of the running program (the process's executable,
  // or the name a test sets).
  const std::string& GetExeName() const { return exeName_; }
  void SetExeName(const std::string& name) { exeName_ = name; }
  // Title of the application (the file name without folder and extension).
  std::string GetTitle() const;
  // Lets pending window messages run (the queued posts of this process).
  void ProcessMessages();
  // The busy cursor (hourglass) on or off; nothing is shown.
  void SetBusyCursor(bool busy) { busy_ = busy; }
  bool GetBusyCursor() const { return busy_; }
  void Terminate() { terminated_ = true; }
  // What the application object does with an exception nothing else
  // handled: an error box with its message, captioned with the title.
  void HandleException(const std::exception& e);
  bool GetTerminated() const { return terminated_; }

 private:
  kpHwnd mainWindow_ = 0;
  std::string exeName_;
  bool busy_ = false;
  bool terminated_ = false;
};

// The process's application object.
TKpApplication& kpApplication();

// Replaces the extension of a file name ("a/b.exe", ".log" -> "a/b.log";
// without an extension the new one is appended).
std::string kpChangeFileExt(const std::string& fileName, const std::string& extension);
// The folder part with a trailing '/' ("" when there is none).
std::string kpExtractFilePath(const std::string& fileName);
