// The program brenvik: one instance at a time; its main window runs on the
// console (see UpgExtBaseForm.h).
#include <exception>
#include <iostream>

#include "KelBaseClasses.h"
#include "TolvaneForm.h"
#include "kpApplication.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) KelCommandLine().push_back(argv[i]);
  if (!CheckSingleInstance("KelmoraTolvane", "TFM_UpgExtChecker")) return 0;
  kpApplication().Initialize();
  TFM_UpgExtChecker window;
  kpApplication().SetMainWindow(window.Handle);
  try {
    window.ShowConsole(std::cin, std::cout);
  } catch (const std::exception& e) {
    kpApplication().HandleException(e);
    return 1;
  }
  return 0;
}
