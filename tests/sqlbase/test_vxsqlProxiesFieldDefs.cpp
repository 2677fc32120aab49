// SQL column, key-column and foreign-key definitions.
#include <gtest/gtest.h>

#include <stdexcept>

#include "vxllExceptions.h"
#include "vxsqlProxiesFieldDefs.h"

namespace {

TEST(SqlFieldDefList, OrderNamesAndSizes) {
  TvxSqlFieldDefList list;
  const TvxVariant none = TvxVariant::Null();
  list.Add("ID", "", 8, 0, 0, 1, 1, true, 0, none, false, nullptr, nullptr);
  list.Add("Name", "the name", 24, 0, 0, 1, 1, false, 1, TvxVariant(u"x"), false, nullptr, nullptr);
  list.Insert(1, "Short", "", 23, 0, 0, 1, 1, false, 0, none, true, nullptr, nullptr);
  list.AddWithExpression("Total", "", 12, 8, 2, 1, 1, false, 0, none, false, nullptr, true, nullptr);
  ASSERT_EQ(list.sfdlGetCount(), 4);
  const char* order[] = {"ID", "Short", "Name", "Total"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(list.sfdlGetItem(i)->Name, order[i]);
  EXPECT_EQ(list.sfdlGetItem(1)->Units, 255);  // string sizes of 0 become 255
  EXPECT_EQ(list.sfdlGetItem(2)->Units, 255);
  EXPECT_EQ(list.sfdlGetItem(0)->Units, 0);
  EXPECT_TRUE(list.sfdlGetItem(3)->Computed);
  EXPECT_TRUE(list.Contains("name"));
  EXPECT_FALSE(list.Contains("Other"));

  EXPECT_THROW(list.Add("NAME", "", 8, 0, 0, 1, 1, false, 0, none, false, nullptr, nullptr), std::exception);
  EXPECT_EQ(list.sfdlGetCount(), 4);  // the refused definition is not kept

  list.SetRequired("total");
  EXPECT_TRUE(list.sfdlGetItem(3)->Required);
  try {
    list.SetRequired("nope");
    ADD_FAILURE() << "nothing raised";
  } catch (const EvxBaseException& e) {
    EXPECT_EQ(e.Message(), "OrvaneDB: Column not found:\"nope\" [no error code]");
  }
  EXPECT_THROW(list.sfdlGetItem(4), EvxBaseException);
}

TEST(SqlIndexFieldDef, KeyFieldKinds) {
  struct TCase {
    TvxIndexFieldDef Def;
    int32_t Kind;
  } cases[] = {
      {TvxIndexFieldDef(0, false, false, false, false, false, false, 0, false, 0), 0},
      {TvxIndexFieldDef(0, false, true, false, false, false, false, 2048, false, 0), 1},
      {TvxIndexFieldDef(0, false, true, false, false, false, false, 1031, false, 0), 2},
      {TvxIndexFieldDef(0, false, false, false, false, false, false, 0, true, 0), 2},
      {TvxIndexFieldDef(0, true, false, 0x20000u, 0, 1), 2},
      {TvxIndexFieldDef(0, true, true, 0u, 2048, 1), 1},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].Def.KeyFieldKind(), cases[i].Kind) << i;
  TvxIndexFieldDef flags(3, true, false, 0x10000u | 2 | 4 | 0x20000 | 0x1000, 0, 2);
  EXPECT_TRUE(flags.IgnoreKanaType && flags.IgnoreNonSpace && flags.IgnoreSymbols && flags.IgnoreWidth &&
              flags.UseStringSort);
  EXPECT_EQ(flags.FieldNumber, 3);
  EXPECT_EQ(flags.NullOrdering, 2);
}

TEST(SqlForeignKeyConstraint, Columns) {
  TvxSqlForeignKeyConstraint fk;
  fk.AddColumn(2, 8);
  fk.AddColumn(0, 24);
  fk.AddForeignColumn("ID");
  EXPECT_EQ(fk.ColumnCount(), 2);
  EXPECT_EQ(fk.ColumnNumber(1), 0);
  EXPECT_EQ(fk.ColumnType(1), 24);
  EXPECT_THROW(fk.ColumnNumber(2), EvxBaseException);
}

}  // namespace
