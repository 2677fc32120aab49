// A table of conversion cases: source type and value, target field, action,
// expected code and bytes.
#pragma once
#include "fieldmapper_test_util.h"

namespace vxtest {

// Shorthands of the case tables: the data-loss actions and "no action given".
inline constexpr auto F = dlaFail;
inline constexpr auto B = dlaBestFit;
inline constexpr auto N = dlaNull;
inline constexpr std::nullopt_t None = std::nullopt;

struct Case {
  const char* name;
  TvxFieldType sourceType;
  int32_t sourceUnits, sourceDecimals;
  Bytes source;
  TvxFieldType targetType;
  int32_t targetUnits, targetDecimals;
  std::optional<TvxDataLossAction> action;
  int32_t code;  // kNoConverter: the pair has no converter
  Bytes expect;  // the target's first bytes after the call (checked when not empty)
};

inline void RunCases(const std::vector<Case>& cases, uint32_t sourceLcid = 0, uint32_t targetLcid = 0) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FieldTable table;
    TvxFieldDescriptor* s = table.Add(c.sourceType, c.sourceUnits, c.sourceDecimals, sourceLcid);
    TvxFieldDescriptor* t = table.Add(c.targetType, c.targetUnits, c.targetDecimals, targetLcid);
    Outcome o = Convert(s, c.source, t, c.action);
    if (c.code == kNoConverter) {
      EXPECT_FALSE(o.offered);
      continue;
    }
    ASSERT_TRUE(o.offered);
    EXPECT_EQ(o.code, c.code);
    if (!c.expect.empty()) {

      EXPECT_EQ(Prefix(o.target, c.expect.size()), c.expect);

    }
  }
}

}  // namespace vxtest
