// A fixed record layout of every field kind, shared by the filter targets
// and the seed program (fields source of the filter tests).
#pragma once
#include <vector>

#include "filter_support.h"
#include "vxsdDataDictionary.h"

namespace vxfuzz {

inline std::vector<filtertest::FieldDef> FilterFields() {
  return {{"Int", vxtInt32, 0},        {"Name", vxtNullString, 20}, {"Price", vxtCurrency, 0},
          {"Stamp", vxtDateTime, 0},   {"Flag", vxtBoolean, 0},     {"Wide", vxtWideString, 10},
          {"Id", vxtGuid, 0},          {"Raw", vxtByteArray, 4},    {"Day", vxtDate, 0},
          {"Clock", vxtTime, 0},       {"Small", vxtInt16, 0},      {"Word", vxtWord32, 0},
          {"Big", vxtInt64, 0},        {"Double", vxtDouble, 0},    {"Single", vxtSingle, 0},
          {"Ext", vxtExtended, 0},     {"Short", vxtShortString, 10}, {"Char", vxtChar, 0},
          {"WChar", vxtWideChar, 0},   {"Bcd", vxtBCD, 4},          {"Tiny", vxtInt8, 0},
          {"Byte", vxtByte, 0},        {"Span", vxtInterval, 0},    {"Fmt", vxtFmtBCD, 10}};
}

// The fields of the record_compression target's table (and of its seeds).
inline void AddCompressionFields(TvxFieldsDescriptor& f) {
  const struct {
    TvxFieldType Type;
    int32_t Units;
  } fields[] = {{vxtInt32, 0},     {vxtShortString, 4}, {vxtNullString, 5},  {vxtWideString, 3}, {vxtBoolean, 0},
                {vxtDouble, 0},    {vxtCurrency, 0},    {vxtBCD, 4},         {vxtGuid, 0},       {vxtByteArray, 3},
                {vxtInt64, 0},     {vxtDate, 0},        {vxtShortString, 1}, {vxtNullString, 1}, {vxtWideString, 1},
                {vxtInt8, 0},      {vxtWideChar, 0},    {vxtChar, 0},        {vxtFmtBCD, 10}};
  int n = 0;
  for (const auto& d : fields) f.AddField("F" + std::to_string(n++), "", d.Type, d.Units, 0, false);
}

}  // namespace vxfuzz
