// The database proxy so far: name tests, the nested dictionary cache, the
// user name and the transactions of the database's context.
#include <gtest/gtest.h>

#include "../server/server_test_util.h"
#include "sqlbase_test_util.h"
#include "vxsdDataDictionary.h"
#include "vxsqlProxies.h"

namespace {

TEST(SqlDatabaseProxyNames, SystemTablesAndDatabasePrefixes) {
  sqltest::StartSql();
  for (const char* n : {"#META", "#meta", "#Foreignkey_Constraints_Referenced_Columns", "#DUMMY"})
    EXPECT_TRUE(IsSystemTableName(n)) << n;
  for (const char* n : {"META", "##META", "#METAX", "#tmp", ""}) EXPECT_FALSE(IsSystemTableName(n)) << n;

  struct TCase {
    const char* A;
    const char* B;
    bool Same;
  } cases[] = {{"Sales:Orders", "sales", true},  {"Sales", "SALES:Orders", true}, {"Sales:Orders", "Stock", false},
               {"Sales", "Sales", false},        {"a:b", "a:c", false},           {":x", "", true}};
  for (const auto& c : cases) EXPECT_EQ(vxSqlSameDatabasePrefix(c.A, c.B), c.Same) << c.A << " / " << c.B;
}

class SqlDatabaseProxy : public vxtest::ServerFixture {
 protected:
  void SetUp() override {
    vxtest::ServerFixture::SetUp();
    sqltest::StartSql();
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

TEST_F(SqlDatabaseProxy, DictionaryCacheNestsAndRemembersOnlyWhatItRead) {
  auto d = vxtest::MakeDictionary();
  ASSERT_EQ(database_->sdbCreateTable(false, "Orders", "", d.get(), TvxTableScope(0)), 0) << vxtest::PendingText();

  EXPECT_EQ(proxy_->GetCachedDictionary("Orders"), nullptr);  // no cache open
  proxy_->BeginDictionaryCache();
  TvxDataDictionary* first = proxy_->GetCachedDictionary("Orders");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetFieldsDescriptor()->GetFieldFromName("ID"), 0);
  EXPECT_EQ(proxy_->GetCachedDictionary("ORDERS"), first);
  EXPECT_EQ(proxy_->GetCachedDictionary("Missing"), nullptr);
  proxy_->BeginDictionaryCache();
  proxy_->EndDictionaryCache();
  EXPECT_EQ(proxy_->GetCachedDictionary("orders"), first);  // the inner pair kept it
  proxy_->EndDictionaryCache();
  EXPECT_EQ(proxy_->GetCachedDictionary("Orders"), nullptr);
  proxy_->EndDictionaryCache();  // an unmatched end changes nothing
}

TEST_F(SqlDatabaseProxy, UserNameAndTransactions) {
  EXPECT_EQ(proxy_->GetUserName(), "user");
  int32_t level = 0;
  EXPECT_EQ(proxy_->GetTransactionLevel(level), 10257);
  EXPECT_NO_THROW(proxy_->Rollback());  // nothing to roll back
  ASSERT_EQ(proxy_->StartTransaction(false, false), 0);
  EXPECT_EQ(proxy_->GetTransactionLevel(level), 0);
  ASSERT_EQ(proxy_->StartTransaction(false, false), 0);
  EXPECT_EQ(proxy_->GetTransactionLevel(level), 0);
  EXPECT_EQ(level, 1);
  proxy_->Commit();
  proxy_->Rollback();
  EXPECT_EQ(proxy_->GetTransactionLevel(level), 10257);
  EXPECT_EQ(sqltest::RaisedCode([&] { proxy_->Commit(); }), 10257);
}

}  // namespace
