// The program corlane: initialises the application object and runs the
// table update once.
#include "KelBaseClasses.h"
#include "corlaneUnit.h"
#include "kpApplication.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) KelCommandLine().push_back(argv[i]);
  kpApplication().Initialize();
  RunTableUpdate();
  return 0;
}
