// The program corlane: initialises the application object and runs the
// table update once; an exception nothing handled ends in the application
// object's error box.
#include <exception>

#include "KelBaseClasses.h"
#include "corlaneUnit.h"
#include "kpApplication.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) KelCommandLine().push_back(argv[i]);
  kpApplication().Initialize();
  try {
    RunTableUpdate();
  } catch (const std::exception& e) {
    kpApplication().HandleException(e);
    return 1;
  }
  return 0;
}
