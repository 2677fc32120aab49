// Virtual system tables: the registry, #META and #DUMMY, and opening them
// by name through the database proxy.
#include "../server/server_test_util.h"
#include "sqlbase_test_util.h"
#include "vxsqlDicTables.h"
#include "vxsqlProxies.h"

using namespace sqltest;

namespace {

std::string Text(TvxSqlFieldProxy* f) {
  TvxVariant v;
  f->GetValue(nullptr, v);
  return v.IsNull() ? "NULL" : v.AsString();
}

TEST(SqlSystemTables, RegistryLooksNamesUpUpperCased) {
  EXPECT_EQ(vxSqlSystemTableIndex("#META"), 0);
  EXPECT_EQ(vxSqlSystemTableIndex("#meta"), 0);
  EXPECT_EQ(vxSqlSystemTableIndex("#DUMMY"), 7);
  EXPECT_EQ(vxSqlSystemTableIndex("#ForeignKey_Constraints_Referenced_Columns"), 21);
  EXPECT_EQ(vxSqlSystemTableIndex("##META"), -1);
  EXPECT_EQ(vxSqlSystemTableIndex("META"), -1);
  for (int32_t i = 0; i < vxSqlSystemTableCount; ++i) EXPECT_TRUE(IsSystemTableName(vxSqlSystemTableNames[i]));
}

TEST(SqlSystemTables, MetaListsTheRegistry) {
  TvxSqlDicTableMeta meta(nullptr, nullptr);
  EXPECT_TRUE(meta.SystemTable);
  ASSERT_EQ(meta.stpGetFieldCount(), 3);
  TvxSqlFieldProxy* index = meta.FieldByName("METATABLE_INDEX");
  TvxSqlFieldProxy* name = meta.FieldByName("metatable_name");
  TvxSqlFieldProxy* description = meta.FieldByName("METATABLE_DESCRIPTION");
  ASSERT_TRUE(index && name && description);
  EXPECT_EQ(index->sfpGetFieldType(), vxtWord32);
  EXPECT_EQ(name->sfpGetUnits(), 128);
  std::vector<std::string> rows;
  for (bool ok = meta.First(); ok; ok = meta.Next()) {
    EXPECT_EQ(Text(index), std::to_string(meta.RowCounter));
    rows.push_back(Text(name) + "=" + Text(description));
  }
  ASSERT_EQ(rows.size(), 22u);
  EXPECT_EQ(rows[0], "#META=This table");
  EXPECT_EQ(rows[7], "#DUMMY=Virtual test table with NULL as only row/column");
  EXPECT_EQ(rows[21], "#FOREIGNKEY_CONSTRAINTS_REFERENCED_COLUMNS=Foreign Key Constraints Referenced Columns");
  EXPECT_TRUE(meta.GetEof());
  EXPECT_EQ(meta.GetRecordCount(), 22u);
  // The null row of an outer join reads NULL in every column.
  meta.First();
  meta.SetNullRecord();
  EXPECT_EQ(Text(name), "NULL");
  EXPECT_FALSE(meta.Next());
  EXPECT_TRUE(meta.First());
  EXPECT_EQ(Text(name), "#META");
}

TEST(SqlSystemTables, DummyHasOneNullRow) {
  TvxSqlDicTableNull dummy(nullptr, nullptr);
  ASSERT_EQ(dummy.stpGetFieldCount(), 1);
  EXPECT_EQ(dummy.stpGetField(0)->sfpGetName(), "#DUMMY");
  ASSERT_TRUE(dummy.First());
  EXPECT_EQ(Text(dummy.stpGetField(0)), "NULL");
  EXPECT_FALSE(dummy.Next());
  EXPECT_EQ(dummy.GetRecordCount(), 1u);
}

class SqlSystemTablesByName : public vxtest::ServerFixture {
 protected:
  void SetUp() override {
    vxtest::ServerFixture::SetUp();
    StartSql();
    Folder();
    ASSERT_NE(database_, nullptr);
    proxy_ = std::make_unique<TvxSqlDatabaseProxy>(database_, 0, 2048);
  }
  void TearDown() override {
    proxy_.reset();
    vxtest::ServerFixture::TearDown();
  }
  std::unique_ptr<TvxSqlDatabaseProxy> proxy_;
};

TEST_F(SqlSystemTablesByName, OpenedThroughTheDatabaseProxy) {
  std::unique_ptr<TvxSqlTableProxy> meta(proxy_->OpenTable(nullptr, "", "#meta", "M", 0, false, ""));
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(meta->GetTableName(), "#META");
  EXPECT_EQ(meta->GetCorrelationName(), "M");
  EXPECT_EQ(meta->GetRecordCount(), 22u);
  EXPECT_TRUE(proxy_->TableExists("#DUMMY", ""));
  std::unique_ptr<TvxSqlTableProxy> dummy(proxy_->OpenTable(nullptr, "", "#DUMMY", "", 0, false, ""));
  ASSERT_NE(dummy, nullptr);
  EXPECT_EQ(dummy->GetRecordCount(), 1u);
  // Every registry name opens a system table; a "#" name that is none gives nil.
  for (int32_t i = 0; i < vxSqlSystemTableCount; ++i) {
    std::unique_ptr<TvxSqlTableProxy> t(proxy_->OpenTable(nullptr, "", vxSqlSystemTableNames[i], "", 0, false, ""));
    ASSERT_NE(t, nullptr) << vxSqlSystemTableNames[i];
    EXPECT_TRUE(t->SystemTable);
    EXPECT_EQ(t->GetTableName(), vxSqlSystemTableNames[i]);
  }
  EXPECT_EQ(proxy_->OpenTable(nullptr, "", "#NOPE", "", 0, false, ""), nullptr);
}

}  // namespace
