// Runs fuzz targets over kept inputs without libFuzzer: the regression
// cases of every build (ctest label "fuzz").
//   vxFuzzReplay <target> <file or folder>...
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "vxFuzz.h"

namespace {

using vxfuzz::TTarget;

int RunFile(const TTarget& t, const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    return 1;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  t.run(bytes.data(), bytes.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vxFuzzReplay <target> <file or folder>...\n");
    return 2;
  }
  const TTarget* target = vxfuzz::FindTarget(argv[1]);
  if (!target) {
    std::fprintf(stderr, "unknown target %s\n", argv[1]);
    return 2;
  }
  int failures = 0, count = 0;
  for (int i = 2; i < argc; ++i) {
    const std::filesystem::path p(argv[i]);
    if (std::filesystem::is_directory(p)) {
      for (const auto& e : std::filesystem::directory_iterator(p))
        if (e.is_regular_file() && e.path().filename().string()[0] != '.') {
          failures += RunFile(*target, e.path());
          ++count;
        }
    } else if (std::filesystem::exists(p)) {
      failures += RunFile(*target, p);
      ++count;
    }
  }
  std::printf("%s: %d inputs replayed\n", target->name, count);
  return failures ? 1 : 0;
}
