// Field types and the name tables that go with them.
#include "vxsdConst.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "vxsdInternal.h"

const char* const vxFieldTypeEnumNames[vxFieldTypeCount] = {
    "vxtBoolean",   "vxtChar",       "vxtWideChar",    "vxtByte",         "vxtWord16",     "vxtWord32",
    "vxtInt8",      "vxtInt16",      "vxtInt32",       "vxtInt64",        "vxtAutoInc",    "vxtSingle",
    "vxtDouble",    "vxtExtended",   "vxtCurrency",    "vxtDate",         "vxtTime",       "vxtDateTime",
    "vxtInterval",  "vxtBlob",       "vxtBlobMemo",    "vxtBlobGraphic",  "vxtByteArray",  "vxtShortString",
    "vxtNullString", "vxtWideString", "vxtRecRev",     "vxtGuid",         "vxtBCD",        "vxtBlobWideMemo",
    "vxtFmtBCD",
};

const char* const vxFieldTypeDisplayNames[vxFieldTypeCount] = {
    "Boolean",    "Char",      "Wide Char", "Byte",          "Word16",     "Word32",    "Int8",     "Int16",
    "Int32",      "Int64",     "AutoInc",   "Single",        "Double",     "Extended",  "Currency", "Date",
    "Time",       "DateTime",  "Interval",  "BLOB",          "BLOB Memo",  "BLOB Graphic", "Byte Array",
    "ShortString", "NullString", "WideString", "RecRev",     "GUID",       "BCD",       "BLOB Wide Memo",
    "Formatted BCD",
};

const char* const vxFieldTypeIdentifiers[vxFieldTypeCount] = {
    "vxtBoolean",   "vxtChar",       "vxtWideChar",    "vxtByte",         "vxtWord16",     "vxtWord32",
    "vxtInt8",      "vxtInt16",      "vxtInt32",       "vxtInt64",        "vxtAutoInc",    "vxtSingle",
    "vxtDouble",    "vxtExtended",   "vxtCurrency",    "vxtDate",         "vxtTime",       "vxtDateTime",
    "vxtInterval",  "vxtBLOB",       "vxtBLOBMemo",    "vxtBLOBGraphic",  "vxtByteArray",  "vxtShortString",
    "vxtNullString", "vxtWideString", "vxtRecRev",     "vxtGUID",         "vxtBCD",        "vxtBLOBWideMemo",
    "vxtFmtBCD",
};

const char* const vxFieldTypeSqlNames[vxFieldTypeCount] = {
    "BOOLEAN",   "SINGLECHAR", "NSINGLECHAR", "BYTE",      "WORD",      "DWORD",     "SHORTINT",
    "SMALLINT",  "INTEGER",    "BIGINT",      "AUTOINC",   "FLOAT",     "DOUBLE PRECISION",
    "EXTENDED",  "MONEY",      "DATE",        "TIME",      "TIMESTAMP", "",
    "BINARY LARGE OBJECT", "CHARACTER LARGE OBJECT", "IMAGE", "BYTEARRAY", "SHORTSTRING", "CHARACTER",
    "NATIONAL CHARACTER", "RECREV", "GUID", "DECIMAL", "NATIONAL CHARACTER LARGE OBJECT", "DECIMAL",
};

const char* const vxFieldTypeSqlNames2[vxFieldTypeCount] = {
    "BOOLEAN",   "SINGLECHAR", "NSINGLECHAR", "BYTE",      "WORD",      "DWORD",     "SHORTINT",
    "SMALLINT",  "INTEGER",    "BIGINT",      "AUTOINC",   "FLOAT",     "DOUBLE PRECISION",
    "EXTENDED",  "MONEY",      "DATE",        "TIME",      "TIMESTAMP", "",
    "BINARY LARGE OBJECT", "CHARACTER LARGE OBJECT", "IMAGE", "BYTEARRAY", "SHORTSTRING", "CHARACTER VARYING",
    "NATIONAL CHARACTER VARYING", "RECREV", "GUID", "DECIMAL", "NATIONAL CHARACTER LARGE OBJECT", "DECIMAL",
};

const char* vxFieldTypeEnumName(TvxFieldType t) {
  return vxIsValidFieldType(t) ? vxFieldTypeEnumNames[t] : "";
}

bool vxFieldTypeFromEnumName(std::string_view name, TvxFieldType& type) {
  for (int i = 0; i < vxFieldTypeCount; ++i)
    if (name == vxFieldTypeEnumNames[i]) {
      type = static_cast<TvxFieldType>(i);
      return true;
    }
  return false;
}

// ---- Type tables -----------------------------------------------------------
namespace {

// Storage groups: types within one group share their stored form.
constexpr int StorageGroup(int t) {
  switch (t) {
    case vxtWord32: case vxtAutoInc: case vxtRecRev: return 1;
    case vxtDateTime: case vxtInterval: return 2;
    case vxtBlob: case vxtBlobMemo: case vxtBlobGraphic: case vxtBlobWideMemo: return 3;
    case vxtCurrency: case vxtBCD: case vxtFmtBCD: return 4;
    default: return 0;
  }
}

// SQL table A, row by row: the columns a row's type may meet.
constexpr bool MayMeet(int row, int col) {
  auto in = [](int v, std::initializer_list<int> s) {
    for (int x : s)
      if (x == v) return true;
    return false;
  };
  auto numeric = [&](int v) { return (v >= 3 && v <= 14) || v == 26 || v == 28 || v == 30; };
  auto text = [&](int v) { return in(v, {1, 2, 20, 23, 24, 25, 29}); };
  if (row == 0) return col == 0;
  if (row == 1) return text(col);
  if (row == 2) return col == 2;
  if (numeric(row)) return numeric(col);
  if (row == 15 || row == 16 || row == 17) return col == row;
  if (row == 18) return col == 17 || col == 18;
  if (row == 19 || row == 21) return col == 19 || col == 21;
  if (in(row, {20, 23, 24, 25, 29})) return text(col);
  if (row == 22 || row == 27) return col == row;
  return false;
}

}  // namespace

#define VX_ROW31(f, r)                                                                                             \
  {f(r, 0), f(r, 1), f(r, 2), f(r, 3), f(r, 4), f(r, 5), f(r, 6), f(r, 7), f(r, 8), f(r, 9), f(r, 10), f(r, 11),   \
   f(r, 12), f(r, 13), f(r, 14), f(r, 15), f(r, 16), f(r, 17), f(r, 18), f(r, 19), f(r, 20), f(r, 21), f(r, 22),    \
   f(r, 23), f(r, 24), f(r, 25), f(r, 26), f(r, 27), f(r, 28), f(r, 29), f(r, 30)}
#define VX_TABLE31(f)                                                                                              \
  {VX_ROW31(f, 0),  VX_ROW31(f, 1),  VX_ROW31(f, 2),  VX_ROW31(f, 3),  VX_ROW31(f, 4),  VX_ROW31(f, 5),             \
   VX_ROW31(f, 6),  VX_ROW31(f, 7),  VX_ROW31(f, 8),  VX_ROW31(f, 9),  VX_ROW31(f, 10), VX_ROW31(f, 11),            \
   VX_ROW31(f, 12), VX_ROW31(f, 13), VX_ROW31(f, 14), VX_ROW31(f, 15), VX_ROW31(f, 16), VX_ROW31(f, 17),            \
   VX_ROW31(f, 18), VX_ROW31(f, 19), VX_ROW31(f, 20), VX_ROW31(f, 21), VX_ROW31(f, 22), VX_ROW31(f, 23),            \
   VX_ROW31(f, 24), VX_ROW31(f, 25), VX_ROW31(f, 26), VX_ROW31(f, 27), VX_ROW31(f, 28), VX_ROW31(f, 29),            \
   VX_ROW31(f, 30)}

namespace {
constexpr bool StorageCompatible(int a, int b) { return a == b || (StorageGroup(a) != 0 && StorageGroup(a) == StorageGroup(b)); }
}  // namespace

const bool vxFieldTypesStorageCompatible[vxFieldTypeCount][vxFieldTypeCount] = VX_TABLE31(StorageCompatible);
const bool vxFieldTypesMayMeet[vxFieldTypeCount][vxFieldTypeCount] = VX_TABLE31(MayMeet);

const uint8_t vxFieldTypesResult[vxFieldTypeCount][vxFieldTypeCount] = {
    { 0,  1,  2,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30},
    { 1,  1,  2,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30},
    { 2,  2,  2,  4,  5,  9,  9,  9,  9,  9,  9, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 20, 22, 23, 24, 25, 26, 27, 28, 29, 30},
    { 3,  3,  2,  4,  4,  5,  7,  7,  8,  9,  5, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30},
    { 4,  4,  2,  4,  4,  5,  8,  8,  8,  9,  5, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30},
    { 5,  5,  5,  5,  5,  5,  9,  9,  9,  9,  5, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30},
    { 8,  8,  8,  8,  8,  9,  6,  7,  8,  9,  9, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30},
    { 8,  8,  8,  8,  8,  9,  7,  7,  8,  9,  9, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30},
    { 8,  8,  8,  8,  8,  9,  8,  8,  8,  9,  9, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30},
    { 9,  9,  9,  9,  9,  9,  9,  9,  9,  9,  9, 12, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30},
    { 5,  5,  5,  5,  5,  5,  9,  9,  9,  9,  5, 12, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30},
    {11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 12, 29, 12},
    {12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 12, 29, 12},
    {13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 13, 29, 13},
    {14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30},
    {15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 12, 13, 14, 15, 17, 17, 15, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30},
    {16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 12, 13, 14, 17, 16, 17, 16, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30},
    {17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 12, 13, 14, 17, 17, 17, 17, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30},
    {18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 27, 28, 18, 30},
    {19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 19, 20, 21, 22, 19, 19, 19, 19, 19, 19, 29, 19},
    {20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 29, 20},
    {21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21},
    {22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22, 22},
    {23, 23, 23, 23, 23, 23, 23, 23, 23, 23, 23, 23, 23, 23, 23, 23, 23, 23, 23, 19, 20, 21, 22, 23, 24, 25, 23, 23, 23, 29, 23},
    {24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 20, 20, 21, 24, 24, 25, 24, 24, 24, 29, 24},
    {25, 25, 25, 25, 25, 25, 25, 25, 25, 25, 25, 25, 25, 25, 25, 25, 25, 25, 25, 25, 29, 29, 21, 22, 25, 25, 25, 25, 25, 29, 25},
    { 5,  5,  5,  5,  5,  5,  9,  9,  9,  9,  9, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30},
    {27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27, 27},
    {28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 12, 12, 13, 28, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30},
    {29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29},
    {30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 30, 29, 30},
};

bool vxIsStorageCompatible(TvxFieldType a, TvxFieldType b) {
  return vxIsValidFieldType(a) && vxIsValidFieldType(b) && vxFieldTypesStorageCompatible[a][b];
}

// ---- Normalisation ---------------------------------------------------------
namespace {
// Integer types: units in 1..max, else max.
int32_t ClampDigits(int32_t& units, int32_t& decimals, int32_t max, int32_t length) {
  if (units < 1 || units > max) units = max;
  decimals = 0;
  return length;
}
int32_t NoUnits(int32_t& units, int32_t& decimals, int32_t length) {
  units = 0;
  decimals = 0;
  return length;
}
// Currency and BCD.
void DecimalRule(int32_t& units, int32_t& decimals) {
  if (decimals < 0 || decimals > 4) decimals = 4;
  int32_t m = 16 + decimals;
  if (units <= 0 || units > m) units = m;
  if (units <= decimals) units = decimals + 1;
}
// Formatted BCD.
void FmtDecimalRule(int32_t& units, int32_t& decimals) {
  if (decimals < 0) decimals = 0;
  if (decimals > 63) decimals = 63;
  if (units <= decimals)
    units = decimals + 1;
  else if (units > 64)
    units = 64;
}
}  // namespace

int32_t vxCalcFieldLength(TvxFieldType type, int32_t& units, int32_t& decimals, bool& required) {
  switch (type) {
    case vxtBoolean: return NoUnits(units, decimals, 1);
    case vxtChar: units = 1; decimals = 0; return 1;
    case vxtWideChar: units = 1; decimals = 0; return 2;
    case vxtByte: return ClampDigits(units, decimals, 3, 1);
    case vxtWord16: return ClampDigits(units, decimals, 5, 2);
    case vxtWord32: return ClampDigits(units, decimals, 10, 4);
    case vxtInt8: return ClampDigits(units, decimals, 3, 1);
    case vxtInt16: return ClampDigits(units, decimals, 5, 2);
    case vxtInt32: return ClampDigits(units, decimals, 10, 4);
    case vxtInt64: return ClampDigits(units, decimals, 20, 8);
    case vxtAutoInc:
    case vxtRecRev:
      units = 10;
      decimals = 0;
      required = false;
      return 4;
    case vxtSingle: return 4;
    case vxtDouble: return 8;
    case vxtExtended: return 10;
    case vxtCurrency:
    case vxtBCD:
      DecimalRule(units, decimals);
      return 8;
    case vxtDate:
    case vxtTime: return NoUnits(units, decimals, 4);
    case vxtDateTime:
    case vxtInterval: return NoUnits(units, decimals, 8);
    case vxtBlob:
    case vxtBlobMemo:
    case vxtBlobGraphic:
    case vxtBlobWideMemo: return NoUnits(units, decimals, 8);
    case vxtByteArray:
      decimals = 0;
      return units;
    case vxtShortString:
      if (units > 255) units = 255;
      if (decimals > 0) decimals = units;
      return units + 1;
    case vxtNullString:
      if (decimals > 0) decimals = units;
      return units + 1;
    case vxtWideString:
      if (decimals > 0) decimals = units;
      return (units + 1) * 2;
    case vxtGuid: return NoUnits(units, decimals, 16);
    case vxtFmtBCD:
      FmtDecimalRule(units, decimals);
      return (units + 1) / 2 + 2;
  }
  return 0;
}

// ---- Lock and parameter names ----------------------------------------------
const char* const vxLockRequestTypeNames[3] = {"record lock", "read lock", "write lock"};
const char* const vxLockConflictNames[5] = {"unknown", "record lock", "read lock", "write lock", "transaction"};
const uint8_t vxLockResultConflict[9] = {0, 0, 0, 3, 2, 2, 1, 1, 4};
const char* const vxParamDirectionNames[5] = {"", "IN", "OUT", "INOUT", "RESULT"};

// ---- Lookup lists ----------------------------------------------------------
namespace {

// Sorted, case-insensitive name list; duplicates are ignored (the first entry
// of a name keeps its type).
class TypeNameList {
 public:
  void Add(std::string_view name, int type) {
    auto it = std::lower_bound(items_.begin(), items_.end(), name,
                               [](const auto& e, std::string_view n) { return vxsd::CompareText(e.first, n) < 0; });
    if (it != items_.end() && vxsd::CompareText(it->first, name) == 0) return;
    items_.insert(it, {std::string(name), type});
  }
  bool Find(std::string_view name, TvxFieldType& type) const {
    auto it = std::lower_bound(items_.begin(), items_.end(), name,
                               [](const auto& e, std::string_view n) { return vxsd::CompareText(e.first, n) < 0; });
    if (it == items_.end() || vxsd::CompareText(it->first, name) != 0) return false;
    type = static_cast<TvxFieldType>(it->second);
    return true;
  }

 private:
  std::vector<std::pair<std::string, int>> items_;
};

std::unique_ptr<TypeNameList> gDisplayNames;
std::unique_ptr<TypeNameList> gSqlNames;

}  // namespace

void vxsdConstStartup() {
  auto display = std::make_unique<TypeNameList>();
  auto sql = std::make_unique<TypeNameList>();
  for (int t = 0; t < vxFieldTypeCount; ++t) {
    display->Add(vxFieldTypeDisplayNames[t], t);
    sql->Add(vxFieldTypeSqlNames[t], t);
    sql->Add(vxFieldTypeSqlNames2[t], t);
  }
  gDisplayNames = std::move(display);
  gSqlNames = std::move(sql);
}

void vxsdConstShutdown() {
  gDisplayNames.reset();
  gSqlNames.reset();
}

bool vxFieldTypeFromDisplayName(std::string_view name, TvxFieldType& type) {
  return gDisplayNames && gDisplayNames->Find(name, type);
}

bool vxFieldTypeFromSqlName(std::string_view name, TvxFieldType& type) {
  return gSqlNames && gSqlNames->Find(name, type);
}
