// Persistent engine objects and the class registries of engine and descriptor families.
#include "vxllRegistries.h"

std::string vxEngineClassNameOf(std::string_view descriptorClassName) {
  static constexpr std::string_view kFrom = "Descriptor";
  std::string out;
  size_t i = 0;
  out.reserve(descriptorClassName.size());
  while (i < descriptorClassName.size()) {
    const char c = descriptorClassName[i];
    if ((c == 'D' || c == 'd') && descriptorClassName.size() - i >= kFrom.size() &&
        strncasecmp(descriptorClassName.data() + i, kFrom.data(), kFrom.size()) == 0) {
      out += "Engine";
      i += kFrom.size();
    } else {
      out += descriptorClassName[i++];
    }
  }
  return out;
}
