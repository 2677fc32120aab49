// Helpers shared by the dictionary units' sources; not part of the layer's interface.
#include "vxsdInternal.h"

#include <algorithm>

#include "vxllUtils.h"

namespace vxsd {

int32_t ValidateIdentifier(std::string_view name, int32_t code, bool allowEmpty, bool allowDollar) {
  return vxValidateIdentifier(name, code, allowEmpty, allowDollar);
}

int CompareText(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

int32_t Renumber(int32_t n, int32_t oldNumber, int32_t newNumber) {
  if (n == oldNumber) return newNumber;
  if (oldNumber >= 0 && oldNumber < n && (newNumber < 0 || newNumber >= n)) return n - 1;
  if ((oldNumber < 0 || oldNumber > n) && newNumber >= 0 && newNumber <= n) return n + 1;
  return n;
}

}  // namespace vxsd
