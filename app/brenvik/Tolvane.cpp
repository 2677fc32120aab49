// The program brenvik: one instance at a time; its main window is shown
// under X11 when the display can be opened (window/UpgExtBaseWindow.h) and
// runs on the console otherwise (UpgExtBaseForm.h).
#include <exception>
#include <iostream>

#include "KelBaseClasses.h"
#include "TolvaneForm.h"
#include "kpApplication.h"
#if KP_WINDOW_SYSTEM
#include "UpgExtBaseWindow.h"
#include "kpFltkWindows.h"
#endif

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) KelCommandLine().push_back(argv[i]);
  kpApplication().Initialize();
#if KP_WINDOW_SYSTEM
  // Opened first: a second instance reaches the first one's window through it.
  const bool windows = kpFltkOpen();
#else
  const bool windows = false;
#endif
  if (!CheckSingleInstance("KelmoraTolvane", "TFM_UpgExtChecker")) return 0;
  TFM_UpgExtChecker window;
  kpApplication().SetMainWindow(window.Handle);
  try {
#if KP_WINDOW_SYSTEM
    if (windows) {
      TUpgExtBaseWindow shown(window);
      shown.ShowModal();
      return 0;
    }
#endif
    (void)windows;
    window.ShowConsole(std::cin, std::cout);
  } catch (const std::exception& e) {
    kpApplication().HandleException(e);
    return 1;
  }
  return 0;
}
