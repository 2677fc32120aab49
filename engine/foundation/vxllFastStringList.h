// String lists that compare by byte value instead of by locale.
//
// TvxFastStringList compares ordinally when CaseSensitive is set and with
// the ASCII letters folded otherwise, never through the locale.
// TvxFastStringListCS orders by unsigned byte values (a prefix sorts first);
// TvxFastStringListIC does the same with "a".."z" compared as "A".."Z" and
// no other character folded. Both compare eight bytes at a time while the
// strings agree.
#pragma once
#include <string>

#include "vxosStringList.h"

class TvxFastStringList : public vxos::TStringList {
 public:
  using vxos::TStringList::TStringList;
  int CompareStrings(const std::string& s1, const std::string& s2) const override;
};

class TvxFastStringListCS : public TvxFastStringList {
 public:
  // A sorted, case-sensitive list with the given duplicates rule.
  explicit TvxFastStringListCS(vxos::TDuplicates duplicates = vxos::TDuplicates::dupIgnore);
  int CompareStrings(const std::string& s1, const std::string& s2) const override;
};

class TvxFastStringListIC : public TvxFastStringList {
 public:
  // A sorted, case-insensitive list with the given duplicates rule.
  explicit TvxFastStringListIC(vxos::TDuplicates duplicates = vxos::TDuplicates::dupIgnore);
  int CompareStrings(const std::string& s1, const std::string& s2) const override;
};

// The two orders as free routines: <0, 0, >0.
int vxCompareBytes(const std::string& s1, const std::string& s2) noexcept;
int vxCompareAsciiIC(const std::string& s1, const std::string& s2) noexcept;
