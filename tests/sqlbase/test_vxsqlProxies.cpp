// The database proxy so far: name tests, the nested dictionary cache, the
// user name and the transactions of the database's context.
#include <gtest/gtest.h>

#include "../server/server_test_util.h"
#include "sqlbase_test_util.h"
#include "vxsdDataDictionary.h"
#include "vxsqlProxies.h"
#include "vxsqlProxiesFieldDefs.h"
#include "vxsqlProxiesTable.h"
#include "vxsrServerTransactions.h"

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

TEST_F(SqlDatabaseProxy, OtherDatabasesByAlias) {
  vxtest::TTempDir other;
  ASSERT_EQ(session_->AliasAdd("Stock", other.Path()), 0);
  EXPECT_EQ(proxy_->GetDatabaseProxy(""), proxy_.get());
  TvxSqlDatabaseProxy* stock = proxy_->GetDatabaseProxy("Stock");
  ASSERT_NE(stock, proxy_.get());
  EXPECT_EQ(proxy_->GetDatabaseProxy("Stock"), stock);  // opened once per statement
  EXPECT_EQ(stock->GetDatabaseProxy(""), stock);
  EXPECT_EQ(stock->GetDatabaseProxy("STOCK"), stock);   // its own alias, any case
  TvxSqlDatabaseProxy* upper = proxy_->GetDatabaseProxy("STOCK");
  EXPECT_NE(upper, stock);  // a secondary database's alias compares exactly

  TvxSqlFieldDefList defs;
  defs.Add("ID", "", vxtInt32, 0, 0, 1, 1, false, 0, TvxVariant(), false, nullptr, nullptr);
  stock->CreateTable("Parts", &defs, {}, 0, 0, 0, "", "", "", {}, 2048, 0, "", {}, {}, 0, false, false, false, false,
                     false);
  EXPECT_FALSE(proxy_->TableExists("Parts", ""));
  {
    std::unique_ptr<TvxSqlTableProxy> t(proxy_->OpenTable(nullptr, "Stock", "Parts", "p", 0, true, ""));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->GetDatabaseProxy(), stock);
  }
  // An alias that is no name is tried as a path; neither raises the code.
  TvxSqlDatabaseProxy* byPath = proxy_->GetDatabaseProxy(other.Path());
  EXPECT_TRUE(byPath->TableExists("Parts", ""));
  EXPECT_GT(sqltest::RaisedCode([&] { proxy_->GetDatabaseProxy("/no/such/place/"); }), 0);
  EXPECT_THROW(proxy_->OpenTable(nullptr, "Nowhere", "Parts", "", 0, false, ""), EvxSqlDatabaseProxyException);
  // The statement's end closes them; the next use opens again.
  proxy_->ResetStatementState();
  EXPECT_NE(proxy_->GetDatabaseProxy("Stock"), nullptr);
}

TEST_F(SqlDatabaseProxy, TransactionsWithAndWithoutTables) {
  TvxSqlFieldDefList defs;
  defs.Add("ID", "", vxtInt32, 0, 0, 1, 1, false, 0, TvxVariant(), false, nullptr, nullptr);
  proxy_->CreateTable("Locked", &defs, {}, 0, 0, 0, "", "", "", {}, 2048, 0, "", {}, {}, 0, false, false, false, false,
                      false);
  std::unique_ptr<TvxSqlTableProxy> t(proxy_->OpenTable(nullptr, "", "Locked", "", 1, true, ""));
  ASSERT_NE(t, nullptr);
  TvxSqlTableProxy* list[] = {t.get()};
  int32_t level = -1;
  const int32_t code = proxy_->StartTransactionWith(list, 0, true, true);
  if (code == 0) {
    EXPECT_EQ(proxy_->GetTransactionLevel(level), 0);
    proxy_->Rollback();
  } else {
    // A refusal is answered, or raised with the same code.
    EXPECT_EQ(sqltest::RaisedCode([&] { proxy_->StartTransactionWith(list, 0, false, true); }), code);
    proxy_->Rollback();
  }
  // Without tables: the plain start.
  ASSERT_EQ(proxy_->StartTransactionWith(nullptr, -1, false, false), 0);
  EXPECT_EQ(proxy_->GetTransactionLevel(level), 0);
  proxy_->Commit();
}

TEST(SqlConditionText, GoesThroughTheInstalledParser) {
  sqltest::StartSql();
  std::unique_ptr<TvxObject> tokens;
  vxSqlSetConditionParser(nullptr);
  EXPECT_EQ(sqltest::RaisedCode([&] { ParseConditionText("a > 1", tokens); }), 12289);
  static std::string seen;
  vxSqlSetConditionParser([](const std::string& text, std::unique_ptr<TvxObject>& t) -> std::unique_ptr<TvxSqlNode> {
    seen = text;
    t = std::make_unique<TvxObject>();
    return nullptr;
  });
  ParseConditionText("a > 1", tokens);
  EXPECT_EQ(seen, "SELECT * FROM x WHERE a > 1;");
  EXPECT_NE(tokens, nullptr);
  vxSqlSetConditionParser(nullptr);
}

}  // namespace

namespace {

TEST_F(SqlDatabaseProxy, OneProxyPerServerDatabaseGoesWithIt) {
  vxtest::TTempDir dir;
  TvxAbstractDatabase* db = nullptr;
  ASSERT_EQ(session_->DatabaseOpen(db, "Path", dir.Path(), nullptr, TvxServerOpenMode::ReadWrite,
                                   TvxServerShareMode::Shared, vxtest::kFarTimeout),
            0)
      << vxtest::PendingText();
  auto* server = static_cast<TvxServerDatabase*>(db);
  TvxSqlDatabaseProxy* p = GetSqlDatabaseProxy(server, 2048, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(GetSqlDatabaseProxy(server, 1033, 3), p);  // later settings change nothing
  EXPECT_EQ(p->GetLocaleId(), 2048u);
  EXPECT_EQ(p->GetServerDatabase(), server);
  ASSERT_NE(p->GetCatalogue(), nullptr);
  EXPECT_TRUE(p->TableExists("$SQL$VIEWS", ""));
  db->Free();  // releases the proxy's resources and frees it
}

}  // namespace
