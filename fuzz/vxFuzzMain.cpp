// The libFuzzer program: every target in one executable, which runs the
// target its own name gives. scripts/fuzz.sh starts it through the links
// fuzz_<target> beside it (VX_FUZZ_NAME=<target> in the environment does
// the same under any name). One program links once where one per target
// linked the engine 44 times over.
#include <cstring>
#include <string>

#include "vxFuzz.h"

namespace {
const vxfuzz::TTarget* gTarget = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  std::string name;
  if (const char* env = std::getenv("VX_FUZZ_NAME")) name = env;
  if (name.empty() && *argc > 0) {
    const char* program = (*argv)[0];
    if (const char* slash = std::strrchr(program, '/')) program = slash + 1;
    if (std::strncmp(program, "fuzz_", 5) == 0) name = program + 5;
  }
  gTarget = vxfuzz::FindTarget(name.c_str());
  if (!gTarget) {
    std::fprintf(stderr, "no fuzz target named \"%s\": start the program as fuzz_<target> or set VX_FUZZ_NAME\n",
                 name.c_str());
    std::exit(2);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return gTarget->run(data, size); }
