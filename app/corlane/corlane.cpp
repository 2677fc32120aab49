// The program corlane: initialises the application object and runs the
// table update once; an exception nothing handled ends in the application
// object's error box. Its boxes are dialogs when the display can be opened
// (app/platform/fltk/), else they go to standard error.
#include <exception>

#include "KelBaseClasses.h"
#include "corlaneUnit.h"
#include "kpApplication.h"
#if KP_WINDOW_SYSTEM
#include "kpFltkWindows.h"
#endif

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) KelCommandLine().push_back(argv[i]);
  kpApplication().Initialize();
#if KP_WINDOW_SYSTEM
  kpFltkOpen();
#endif
  try {
    RunTableUpdate();
  } catch (const std::exception& e) {
    kpApplication().HandleException(e);
    return 1;
  }
  return 0;
}
