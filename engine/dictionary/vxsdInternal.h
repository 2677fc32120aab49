// Helpers shared by the dictionary units' sources; not part of the layer's
// interface.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace vxsd {

// The engine's identifier rules (vxValidateIdentifier): answers 0, or `code`
// with the reason left as the calling thread's pending error (so that
// CreateCode(code) reads it).
int32_t ValidateIdentifier(std::string_view name, int32_t code, bool allowEmpty, bool allowDollar);

// ASCII comparison without regard to case (names are identifiers, whose
// characters are all below 127).
int CompareText(std::string_view a, std::string_view b);
inline bool SameText(std::string_view a, std::string_view b) { return CompareText(a, b) == 0; }

// The renumbering rule for an item that refers to number n when a number
// moves from `oldNumber` to `newNumber` (-1: inserted / removed).
int32_t Renumber(int32_t n, int32_t oldNumber, int32_t newNumber);

// True when two lists of owned items have the same length and their items
// are IsEqual position by position.
template <class List>
bool ItemsEqual(const List& a, const List& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!a[i]->IsEqual(*b[i])) return false;
  return true;
}

// Rounds up to a multiple of 4.
constexpr int32_t Align4(int32_t n) { return (n + 3) & ~int32_t(3); }

}  // namespace vxsd
