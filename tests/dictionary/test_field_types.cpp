// Tests of vxsdConst.
#include <gtest/gtest.h>

#include <string>

#include "vxsdConst.h"
#include "vxsdStartup.h"

namespace {

class FieldTypesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { vxDictionaryStartup(); }
};

// Stored length and normalised units/decimals of every type for one ordinary
// declaration (units 10, decimals 2, required).
TEST_F(FieldTypesTest, StoredLengthOfEveryType) {
  struct Case {
    TvxFieldType type;
    int32_t length, units, decimals;
    bool required;
  };
  const Case cases[] = {
      {vxtBoolean, 1, 0, 0, true},       {vxtChar, 1, 1, 0, true},         {vxtWideChar, 2, 1, 0, true},
      {vxtByte, 1, 3, 0, true},          {vxtWord16, 2, 5, 0, true},       {vxtWord32, 4, 10, 0, true},
      {vxtInt8, 1, 3, 0, true},          {vxtInt16, 2, 5, 0, true},        {vxtInt32, 4, 10, 0, true},
      {vxtInt64, 8, 10, 0, true},        {vxtAutoInc, 4, 10, 0, false},    {vxtSingle, 4, 10, 2, true},
      {vxtDouble, 8, 10, 2, true},       {vxtExtended, 10, 10, 2, true},   {vxtCurrency, 8, 10, 2, true},
      {vxtDate, 4, 0, 0, true},          {vxtTime, 4, 0, 0, true},         {vxtDateTime, 8, 0, 0, true},
      {vxtInterval, 8, 0, 0, true},      {vxtBlob, 8, 0, 0, true},         {vxtBlobMemo, 8, 0, 0, true},
      {vxtBlobGraphic, 8, 0, 0, true},   {vxtByteArray, 10, 10, 0, true},  {vxtShortString, 11, 10, 10, true},
      {vxtNullString, 11, 10, 10, true}, {vxtWideString, 22, 10, 10, true}, {vxtRecRev, 4, 10, 0, false},
      {vxtGuid, 16, 0, 0, true},         {vxtBCD, 8, 10, 2, true},         {vxtBlobWideMemo, 8, 0, 0, true},
      {vxtFmtBCD, 7, 10, 2, true},
  };
  ASSERT_EQ(std::size(cases), size_t(vxFieldTypeCount));
  for (const auto& c : cases) {
    int32_t u = 10, d = 2;
    bool r = true;
    int32_t len = vxCalcFieldLength(c.type, u, d, r);
    SCOPED_TRACE(vxFieldTypeEnumName(c.type));
    EXPECT_EQ(len, c.length);
    EXPECT_EQ(u, c.units);
    EXPECT_EQ(d, c.decimals);
    EXPECT_EQ(r, c.required);
  }
}

TEST_F(FieldTypesTest, NormalisationEdgeCases) {
  struct Case {
    const char* what;
    TvxFieldType type;
    int32_t units, decimals;
    int32_t expLength, expUnits, expDecimals;
  };
  const Case cases[] = {
      {"byte 0", vxtByte, 0, 0, 1, 3, 0},
      {"byte 7", vxtByte, 7, 0, 1, 3, 0},
      {"byte 2 kept", vxtByte, 2, 5, 1, 2, 0},
      {"int64 25", vxtInt64, 25, 0, 8, 20, 0},
      {"word32 10 kept", vxtWord32, 10, 0, 4, 10, 0},
      {"word32 11", vxtWord32, 11, 0, 4, 10, 0},
      {"currency 0,2", vxtCurrency, 0, 2, 8, 18, 2},
      {"currency decimals 9", vxtCurrency, 0, 9, 8, 20, 4},
      {"currency decimals -1", vxtCurrency, 30, -1, 8, 20, 4},
      {"currency 3,4", vxtCurrency, 3, 4, 8, 5, 4},
      {"bcd 19,2", vxtBCD, 19, 2, 8, 18, 2},
      {"fmtbcd 10,12", vxtFmtBCD, 10, 12, 9, 13, 12},
      {"fmtbcd 100,2", vxtFmtBCD, 100, 2, 34, 64, 2},
      {"fmtbcd 5,-1", vxtFmtBCD, 5, -1, 5, 5, 0},
      {"fmtbcd 64,63", vxtFmtBCD, 64, 70, 34, 64, 63},
      {"shortstring 300", vxtShortString, 300, 0, 256, 255, 0},
      {"shortstring 20,5", vxtShortString, 20, 5, 21, 20, 20},
      {"nullstring 300", vxtNullString, 300, 0, 301, 300, 0},
      {"nullstring marker", vxtNullString, 8, 1, 9, 8, 8},
      {"widestring 10", vxtWideString, 10, 0, 22, 10, 0},
      {"bytearray 7,3", vxtByteArray, 7, 3, 7, 7, 0},
      {"single keeps", vxtSingle, 7, 3, 4, 7, 3},
  };
  for (const auto& c : cases) {
    int32_t u = c.units, d = c.decimals;
    bool r = false;
    EXPECT_EQ(vxCalcFieldLength(c.type, u, d, r), c.expLength) << c.what;
    EXPECT_EQ(u, c.expUnits) << c.what;
    EXPECT_EQ(d, c.expDecimals) << c.what;
  }
}

TEST_F(FieldTypesTest, AutoIncAndRecRevNeverRequiredOtherOrdinalUntouched) {
  for (TvxFieldType t : {vxtAutoInc, vxtRecRev}) {
    int32_t u = 3, d = 3;
    bool r = true;
    vxCalcFieldLength(t, u, d, r);
    EXPECT_FALSE(r);
    EXPECT_EQ(u, 10);
  }
  int32_t u = 7, d = 9;
  bool r = true;
  EXPECT_EQ(vxCalcFieldLength(static_cast<TvxFieldType>(31), u, d, r), 0);
  EXPECT_EQ(u, 7);
  EXPECT_EQ(d, 9);
  EXPECT_TRUE(r);
}

TEST_F(FieldTypesTest, NamesOfTypes) {
  EXPECT_STREQ(vxFieldTypeEnumNames[vxtBlob], "vxtBlob");
  EXPECT_STREQ(vxFieldTypeIdentifiers[vxtBlob], "vxtBLOB");
  EXPECT_STREQ(vxFieldTypeIdentifiers[vxtGuid], "vxtGUID");
  EXPECT_STREQ(vxFieldTypeIdentifiers[vxtBlobWideMemo], "vxtBLOBWideMemo");
  EXPECT_STREQ(vxFieldTypeDisplayNames[vxtFmtBCD], "Formatted BCD");
  EXPECT_STREQ(vxFieldTypeSqlNames[vxtInterval], "");
  EXPECT_STREQ(vxFieldTypeSqlNames2[vxtInterval], "");
  EXPECT_STREQ(vxFieldTypeSqlNames2[vxtInt32], "INTEGER");
  EXPECT_STREQ(vxFieldTypeSqlNames2[vxtWideString], "NATIONAL CHARACTER VARYING");
  for (int t = 0; t < vxFieldTypeCount; ++t) {
    TvxFieldType back;
    ASSERT_TRUE(vxFieldTypeFromEnumName(vxFieldTypeEnumNames[t], back));
    EXPECT_EQ(back, t);
  }
  TvxFieldType x;
  EXPECT_FALSE(vxFieldTypeFromEnumName("vxtint32", x));  // enumerator names are exact
  EXPECT_FALSE(vxFieldTypeFromEnumName("vxtBLOB", x));
  EXPECT_STREQ(vxFieldTypeEnumName(static_cast<TvxFieldType>(40)), "");
}

TEST_F(FieldTypesTest, NameLookups) {
  struct Case {
    bool sql;
    const char* name;
    int type;  // -1: not found
  };
  const Case cases[] = {
      {true, "decimal", vxtBCD},
      {true, "DECIMAL", vxtBCD},
      {true, "Character", vxtNullString},
      {true, "character varying", vxtNullString},
      {true, "NATIONAL CHARACTER", vxtWideString},
      {true, "national character varying", vxtWideString},
      {true, "", vxtInterval},
      {true, "double precision", vxtDouble},
      {true, "national character large object", vxtBlobWideMemo},
      {true, "VARCHAR", -1},
      {false, "Formatted BCD", vxtFmtBCD},
      {false, "formatted bcd", vxtFmtBCD},
      {false, "wide char", vxtWideChar},
      {false, "BLOB", vxtBlob},
      {false, "blob wide memo", vxtBlobWideMemo},
      {false, "guid", vxtGuid},
      {false, "", -1},
      {false, "vxtInt32", -1},
  };
  for (const auto& c : cases) {
    TvxFieldType t = vxtBoolean;
    bool found = c.sql ? vxFieldTypeFromSqlName(c.name, t) : vxFieldTypeFromDisplayName(c.name, t);
    EXPECT_EQ(found, c.type >= 0) << c.name;
    if (found) {
      EXPECT_EQ(int(t), c.type) << c.name;
    }
  }
  // Every display name finds its own type.
  for (int t = 0; t < vxFieldTypeCount; ++t) {
    TvxFieldType back;
    ASSERT_TRUE(vxFieldTypeFromDisplayName(vxFieldTypeDisplayNames[t], back));
    EXPECT_EQ(int(back), t);
  }
}

TEST_F(FieldTypesTest, StorageCompatibilityGroups) {
  const TvxFieldType groups[][4] = {{vxtWord32, vxtAutoInc, vxtRecRev, vxtWord32},
                                    {vxtDateTime, vxtInterval, vxtDateTime, vxtDateTime},
                                    {vxtBlob, vxtBlobMemo, vxtBlobGraphic, vxtBlobWideMemo},
                                    {vxtCurrency, vxtBCD, vxtFmtBCD, vxtCurrency}};
  for (const auto& g : groups)
    for (TvxFieldType a : g)
      for (TvxFieldType b : g) EXPECT_TRUE(vxIsStorageCompatible(a, b)) << int(a) << "/" << int(b);
  int count = 0;
  for (int a = 0; a < vxFieldTypeCount; ++a)
    for (int b = 0; b < vxFieldTypeCount; ++b) count += vxFieldTypesStorageCompatible[a][b];
  // 31 diagonal cells plus the pairs within the groups (3*2 + 2*1 + 4*3 + 3*2).
  EXPECT_EQ(count, 31 + 6 + 2 + 12 + 6);
  EXPECT_FALSE(vxIsStorageCompatible(vxtInt32, vxtWord32));
  EXPECT_FALSE(vxIsStorageCompatible(vxtDate, vxtDateTime));
  EXPECT_FALSE(vxIsStorageCompatible(vxtInt32, static_cast<TvxFieldType>(31)));
}

TEST_F(FieldTypesTest, SqlOperandTables) {
  // Table A rows.
  EXPECT_TRUE(vxFieldTypesMayMeet[vxtChar][vxtBlobWideMemo]);
  EXPECT_FALSE(vxFieldTypesMayMeet[vxtWideChar][vxtChar]);  // row 2 only meets itself
  EXPECT_TRUE(vxFieldTypesMayMeet[vxtChar][vxtWideChar]);
  EXPECT_TRUE(vxFieldTypesMayMeet[vxtInt32][vxtFmtBCD]);
  EXPECT_TRUE(vxFieldTypesMayMeet[vxtRecRev][vxtByte]);
  EXPECT_FALSE(vxFieldTypesMayMeet[vxtInt32][vxtDate]);
  EXPECT_TRUE(vxFieldTypesMayMeet[vxtInterval][vxtDateTime]);
  EXPECT_FALSE(vxFieldTypesMayMeet[vxtDateTime][vxtInterval]);
  EXPECT_TRUE(vxFieldTypesMayMeet[vxtBlobGraphic][vxtBlob]);
  EXPECT_FALSE(vxFieldTypesMayMeet[vxtBlob][vxtBlobMemo]);
  EXPECT_TRUE(vxFieldTypesMayMeet[vxtNullString][vxtBlobMemo]);
  EXPECT_FALSE(vxFieldTypesMayMeet[vxtGuid][vxtNullString]);
  EXPECT_TRUE(vxFieldTypesMayMeet[vxtGuid][vxtGuid]);
  int rowTotals[vxFieldTypeCount] = {};
  for (int a = 0; a < vxFieldTypeCount; ++a)
    for (int b = 0; b < vxFieldTypeCount; ++b) rowTotals[a] += vxFieldTypesMayMeet[a][b];
  EXPECT_EQ(rowTotals[vxtBoolean], 1);
  EXPECT_EQ(rowTotals[vxtInt16], 15);
  EXPECT_EQ(rowTotals[vxtShortString], 7);
  // Table B cells.
  EXPECT_EQ(vxFieldTypesResult[vxtInt8][vxtByte], vxtInt32);
  EXPECT_EQ(vxFieldTypesResult[vxtByte][vxtInt8], vxtInt16);
  EXPECT_EQ(vxFieldTypesResult[vxtSingle][vxtBCD], vxtDouble);
  EXPECT_EQ(vxFieldTypesResult[vxtBCD][vxtSingle], vxtDouble);
  EXPECT_EQ(vxFieldTypesResult[vxtDate][vxtTime], vxtDateTime);
  EXPECT_EQ(vxFieldTypesResult[vxtWideString][vxtShortString], vxtByteArray);
  EXPECT_EQ(vxFieldTypesResult[vxtFmtBCD][vxtBCD], vxtFmtBCD);
  EXPECT_EQ(vxFieldTypesResult[vxtRecRev][vxtAutoInc], vxtInt64);
}

TEST_F(FieldTypesTest, LockAndParameterNames) {
  EXPECT_STREQ(vxLockRequestTypeNames[lrtWriteLock], "write lock");
  EXPECT_STREQ(vxLockConflictNames[vxLockResultConflict[lrConflictCursorReadLockMultiple]], "read lock");
  EXPECT_STREQ(vxLockConflictNames[vxLockResultConflict[lrConflictTransaction]], "transaction");
  EXPECT_STREQ(vxLockConflictNames[vxLockResultConflict[lrGrantedExisting]], "unknown");
  EXPECT_STREQ(vxParamDirectionNames[0], "");
  EXPECT_STREQ(vxParamDirectionNames[3], "INOUT");
}

TEST_F(FieldTypesTest, TypeFamilies) {
  int blobs = 0;
  for (int t = 0; t < vxFieldTypeCount; ++t) blobs += vxIsBlobFieldType(static_cast<TvxFieldType>(t));
  EXPECT_EQ(blobs, 4);
  EXPECT_TRUE(vxIsBlobFieldType(vxtBlobWideMemo));
  EXPECT_TRUE(vxFieldTypeInSet(vxtFmtBCD, vxVersion3FieldTypes));
  EXPECT_FALSE(vxFieldTypeInSet(vxtCurrency, vxVersion3FieldTypes));
  EXPECT_TRUE(vxFieldTypeInSet(vxtRecRev, vxSingletonFieldTypes));
}

}  // namespace
