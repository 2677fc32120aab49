// String lists that compare by byte value instead of by locale.
#include "vxllFastStringList.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {
inline int LengthOrder(size_t a, size_t b) { return a < b ? -1 : (a > b ? 1 : 0); }
inline unsigned Fold(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 32u : c; }
}  // namespace

int vxCompareBytes(const std::string& s1, const std::string& s2) noexcept {
  size_t n = std::min(s1.size(), s2.size());
  int c = n ? std::memcmp(s1.data(), s2.data(), n) : 0;
  if (c != 0) return c < 0 ? -1 : 1;
  return LengthOrder(s1.size(), s2.size());
}

int vxCompareAsciiIC(const std::string& s1, const std::string& s2) noexcept {
  size_t n = std::min(s1.size(), s2.size());
  const char* a = s1.data();
  const char* b = s2.data();
  size_t i = 0;
  // Equal words stay equal after folding: skip them eight bytes at a time.
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) break;
  }
  for (; i < n; ++i) {
    unsigned x = Fold(static_cast<unsigned char>(a[i]));
    unsigned y = Fold(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return LengthOrder(s1.size(), s2.size());
}

int TvxFastStringList::CompareStrings(const std::string& s1, const std::string& s2) const {
  return CaseSensitive() ? CompareStr(s1, s2) : CompareText(s1, s2);
}

TvxFastStringListCS::TvxFastStringListCS(vxos::TDuplicates duplicates) {
  SetDuplicates(duplicates);
  SetCaseSensitive(true);
  SetSorted(true);
}

int TvxFastStringListCS::CompareStrings(const std::string& s1, const std::string& s2) const {
  return vxCompareBytes(s1, s2);
}

TvxFastStringListIC::TvxFastStringListIC(vxos::TDuplicates duplicates) {
  SetDuplicates(duplicates);
  SetCaseSensitive(false);
  SetSorted(true);
}

int TvxFastStringListIC::CompareStrings(const std::string& s1, const std::string& s2) const {
  return vxCompareAsciiIC(s1, s2);
}
