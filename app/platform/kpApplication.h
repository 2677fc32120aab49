// The application object of the programs and the windows they find.
//
// Stands for the class library's application object (its main window, the
// program's file name and version, processing pending window messages, the
// busy cursor, terminating the message loop) and for the system's top-level
// window list as FindWindow and PostMessage use it. A window is a handle
// registered under a window class name with a message handler; handles
// live in this process only (kpFindWindow answers 0 for a window of another
// process).
//
// A window system (TKpWindowSystem, app/platform/fltk/ under X11) may be
// installed when the program's display can be opened. It then shows the
// message boxes, processes its pending events in ProcessMessages, shows the
// busy cursor, brings a window to the front and reaches the window of a
// class in another process (kpPostMessageToClass). Without one the programs
// run on the console: boxes go to standard error, nothing is shown.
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

// Queues a message for the first window of the class in this process, or,
// when there is none and a window system is installed, delivers it to the
// top-level window of that class of another process on the same display.
// False when no window of the class was found.
bool kpPostMessageToClass(const std::string& windowClass, uint32_t message, uintptr_t wParam, intptr_t lParam);
// Brings the window to the front of the screen (nothing without a window
// system).
void kpBringToFront(kpHwnd window);

// What a window system does for the application object and the boxes.
class TKpWindowSystem {
 public:
  virtual ~TKpWindowSystem() = default;
  // Runs the events that are waiting, without waiting for new ones.
  virtual void ProcessEvents() = 0;
  virtual void SetBusyCursor(bool busy) = 0;
  // A modal box with one OK button; answers IDOK when it is dismissed.
  virtual int32_t MessageBox(kpHwnd owner, const std::string& text, const std::string& caption, uint32_t flags) = 0;
  virtual void BringToFront(kpHwnd window) = 0;
  // Delivers a message to the top-level window of the class that another
  // process shows on the same display; false when there is none.
  virtual bool PostToOtherProcess(const std::string& windowClass, uint32_t message, uintptr_t wParam,
                                  intptr_t lParam) = 0;
};
// Installs the window system (none: the console); not owned.
void kpSetWindowSystem(TKpWindowSystem* system);
TKpWindowSystem* kpWindowSystem();

// The application object.
class TKpApplication {
 public:
  // Initialize: takes the program's file name from the running process;
  // with the environment variable KELMORA_OBJECT_FOLDER set, the named
  // kernel objects (the single-instance mutex among them) live in that
  // folder instead of the default one (tests keep theirs apart).
  void Initialize();
  kpHwnd GetMainWindow() const { return mainWindow_; }
  void SetMainWindow(kpHwnd window) { mainWindow_ = window; }
  // The full file name of the running program (the process's executable,
  // or the name a test sets).
  const std::string& GetExeName() const { return exeName_; }
  void SetExeName(const std::string& name) { exeName_ = name; }
  // Title of the application (the file name without folder and extension).
  std::string GetTitle() const;
  // Lets pending window messages run: the window system's events, then
  // the queued posts of this process.
  void ProcessMessages();
  // The busy cursor (hourglass) on or off, shown by the window system.
  void SetBusyCursor(bool busy);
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
