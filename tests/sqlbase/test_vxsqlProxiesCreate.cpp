// Tests of vxsqlProxies, vxsqlProxiesFieldDefs (table creation).
//
// Tables made through the database proxy: CREATE TABLE (columns, defaults,
// identity seeds, keys and their names, CHECK constraints, collation) and
// the local temporary, scratch and sort tables of a statement.
#include <gtest/gtest.h>

#include "../server/server_test_util.h"
#include "sqlbase_test_util.h"
#include "vxsdDataDictionary.h"
#include "vxsqlProxies.h"
#include "vxsqlProxiesFieldDefs.h"
#include "vxsqlProxiesTable.h"
#include "vxsrServerBaseCursor.h"

using namespace sqltest;

namespace {

class SqlCreateTable : public vxtest::ServerFixture {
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
  TvxSqlFieldDef* Add(TvxSqlFieldDefList& defs, const char* name, uint8_t type, int32_t units = 0,
                      bool required = false, int32_t defaultKind = 0, const TvxVariant& value = TvxVariant()) {
    return defs.Add(name, "", type, units, 0, 1, 1, required, defaultKind, value, false, nullptr, nullptr);
  }
  // CREATE TABLE with the common settings.
  void Create(const std::string& name, TvxSqlFieldDefList& defs, const std::vector<int32_t>& indexDefs = {},
              const std::vector<std::string>& checks = {}, const std::vector<std::string>& constraintNames = {},
              uint32_t localeId = 2048, uint32_t codePage = 0, bool ignoreSymbols = false,
              const std::string& recordEngine = "") {
    proxy_->CreateTable(name, &defs, indexDefs, 0, 0, 0, "", recordEngine, "", {}, localeId, codePage, "", checks,
                        constraintNames, 0, ignoreSymbols, false, false, false, false);
  }
  std::unique_ptr<TvxDataDictionary> Read(const std::string& name) {
    auto d = std::make_unique<TvxDataDictionary>();
    EXPECT_EQ(database_->sdbGetDataDictionary(name, "", d.get()), 0) << vxtest::PendingText();
    return d;
  }
  static void Set(TvxSqlTableProxy& t, const char* field, const TvxVariant& v) {
    static_cast<TvxSqlTableFieldProxy*>(t.FieldByName(field))->SetValue(v, false, true);
  }
  static TvxVariant Get(TvxSqlTableProxy& t, const char* field) {
    TvxVariant v;
    t.FieldByName(field)->GetValue(nullptr, v);
    return v;
  }
  std::unique_ptr<TvxSqlDatabaseProxy> proxy_;
};

TEST_F(SqlCreateTable, KeysAreNamedPerKindAndThePrimaryKeyIsTheDefault) {
  TvxSqlFieldDefList defs;
  Add(defs, "ID", vxtInt32, 0, true);
  Add(defs, "Code", vxtNullString, 10);
  Add(defs, "Other", vxtInt32);
  // Two UNIQUE constraints (one named), a PRIMARY KEY and a plain index.
  Create("Items", defs,
         {2, 0, 0, 1, 0, -1,       //
          2, 0, -1, 2, 1, -1,      // descending
          2, 1, -1, 0, 0, -1,      //
          1, 0, 1, 2, 0, 1, 0, -1},  // plain, two key fields
         {}, {"UQ_CODE", "IX_OTHER"});
  auto d = Read("Items");
  TvxMainIndicesDescriptor* ix = d->GetIndicesDescriptor();
  struct TCase {
    const char* Name;
    const char* Constraint;
    uint8_t Dup;
    int KeyFields;
  } cases[] = {{"$SQL$UNIQUE$INDEX#0", "UQ_CODE", 1, 1},
               {"$SQL$UNIQUE$INDEX#1", "$SQL$UNIQUE$INDEX#1", 1, 1},
               {"$SQL$PRIMARYKEY$INDEX#0", "$SQL$PRIMARYKEY$INDEX#0", 1, 1},
               {"$SQL$INDEX#0", "IX_OTHER", 2, 2}};
  for (const auto& c : cases) {
    TvxIndexDescriptor* i = ix->GetIndexDescriptorByName(c.Name);
    ASSERT_NE(i, nullptr) << c.Name;
    EXPECT_EQ(i->GetConstraintName(), c.Constraint) << c.Name;
    EXPECT_EQ(i->GetDuplicatesMode(), c.Dup) << c.Name;
    EXPECT_EQ(i->GetDescription(), "SQL generated key");
    auto* key = dynamic_cast<TvxCompKeyDescriptor*>(i->GetKeyDescriptor());
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->KeyFieldCount(), c.KeyFields) << c.Name;
  }
  EXPECT_EQ(ix->GetDefaultIndex(), ix->GetIndexFromName("$SQL$PRIMARYKEY$INDEX#0"));
  auto* second = dynamic_cast<TvxCompKeyDescriptor*>(ix->GetIndexDescriptorByName("$SQL$UNIQUE$INDEX#1")->GetKeyDescriptor());
  EXPECT_FALSE(second->GetKeyField(0)->GetAscending());

  // The unique key holds: a second row with the same code is refused.
  std::unique_ptr<TvxSqlTableProxy> t(proxy_->OpenTable(nullptr, "", "Items", "", 1, true, ""));
  ASSERT_NE(t, nullptr);
  for (int id : {1, 2}) {
    t->InitRecord();
    Set(*t, "ID", TvxVariant(id));
    Set(*t, "Code", TvxVariant(u"A"));
    const int32_t code = t->InsertRecord(true);
    if (id == 1) EXPECT_EQ(code, 0) << vxtest::PendingText();
    else EXPECT_NE(code, 0);
  }
}

TEST_F(SqlCreateTable, ColumnsDefaultsAndIdentitySeeds) {
  TvxSqlFieldDefList defs;
  defs.Add("ID", "", vxtAutoInc, 0, 0, 100, 5, false, 0, TvxVariant(), false, nullptr, nullptr);
  Add(defs, "Qty", vxtInt32, 0, false, 1, TvxVariant(int32_t{7}));
  Add(defs, "Note", vxtNullString, 20, false, 1, TvxVariant::Null());  // Null: no default, no type check
  Add(defs, "Who", vxtNullString, 40, false, 7);
  Add(defs, "Blank", vxtNullString, 10, false, 2);
  defs.Add("Hidden", "", vxtInt32, 0, 0, 1, 1, false, 0, TvxVariant(), true, nullptr, nullptr);
  Create("Stock", defs, {}, {}, {}, 2048, 0, false, "Variable");

  auto d = Read("Stock");
  TvxFieldsDescriptor* f = d->GetFieldsDescriptor();
  ASSERT_EQ(f->Count(), 6);
  EXPECT_NE(dynamic_cast<TvxConstDefaultValueDescriptor*>(f->GetField(1)->GetDefaultValue()), nullptr);
  EXPECT_EQ(f->GetField(2)->GetDefaultValue(), nullptr);
  EXPECT_NE(dynamic_cast<TvxCurrentUserDefaultValueDescriptor*>(f->GetField(3)->GetDefaultValue()), nullptr);
  EXPECT_NE(dynamic_cast<TvxEmptyDefaultValueDescriptor*>(f->GetField(4)->GetDefaultValue()), nullptr);
  EXPECT_TRUE(f->GetField(5)->GetHidden());
  auto* inc = dynamic_cast<TvxAdvAutoIncDescriptor*>(d->GetAutoIncDescriptor());
  ASSERT_NE(inc, nullptr);
  EXPECT_EQ(inc->GetSeed(), 100);
  EXPECT_EQ(inc->GetIncrement(), 5);
  EXPECT_NE(dynamic_cast<TvxHeapRecordDescriptor*>(d->GetRecordDescriptor()), nullptr);

  // Seed 1 and step 1 keep the dictionary's own auto-increment descriptor.
  TvxSqlFieldDefList plain;
  Add(plain, "ID", vxtAutoInc);
  Create("Plain", plain);
  auto p = Read("Plain");
  EXPECT_EQ(dynamic_cast<TvxAdvAutoIncDescriptor*>(p->GetAutoIncDescriptor()), nullptr);

  // The defaults apply on insert.
  std::unique_ptr<TvxSqlTableProxy> t(proxy_->OpenTable(nullptr, "", "Stock", "", 1, true, ""));
  ASSERT_NE(t, nullptr);
  t->InitRecord();
  ASSERT_EQ(t->InsertRecord(true), 0) << vxtest::PendingText();
  ASSERT_TRUE(t->First());
  EXPECT_EQ(Get(*t, "Qty").AsInteger(), 7);
  EXPECT_EQ(Get(*t, "Who").AsString(), "user");
}

TEST_F(SqlCreateTable, RefusalsLeaveNoTable) {
  struct TCase {
    const char* What;
    uint8_t Type;
    TvxVariant Value;
    std::vector<int32_t> Indices;
    uint32_t Locale;
    uint32_t CodePage;
    const char* Text;
  } cases[] = {
      {"string default on a number", vxtInt32, TvxVariant(u"x"), {}, 2048, 0,
       "Type mismatch in DEFAULT expression for field \"C\""},
      {"number default on a date", vxtDate, TvxVariant(int32_t{1}), {}, 2048, 0,
       "Type mismatch in DEFAULT expression for field \"C\""},
      {"key on a memo", vxtBlobMemo, TvxVariant(), {2, 1, -1, 0, 0, -1}, 2048, 0,
       "Columns of large object type are not allowed in contexts where ordering is required: C."},
      {"unknown locale", vxtInt32, TvxVariant(), {}, 0x7FFF, 0, "Invalid locale id:32767"},
      {"unknown code page", vxtInt32, TvxVariant(), {}, 2048, 12345, "Invalid code page id:12345"},
      {"key field outside the columns", vxtInt32, TvxVariant(), {2, 1, -1, 5, 0, -1}, 2048, 0,
       "Field Index out of range (5)"},
  };
  for (const auto& c : cases) {
    TvxSqlFieldDefList defs;
    Add(defs, "C", c.Type, 0, false, c.Value.IsEmpty() ? 0 : 1, c.Value);
    const std::string text = Raised([&] { Create("Bad", defs, c.Indices, {}, {}, c.Locale, c.CodePage); });
    EXPECT_NE(text.find(c.Text), std::string::npos) << c.What << ": " << text;
    EXPECT_FALSE(proxy_->TableExists("Bad", "")) << c.What;
  }
  // An index list cut short is refused, not read beyond its end.
  TvxSqlFieldDefList defs;
  Add(defs, "C", vxtInt32);
  EXPECT_THROW(Create("Bad", defs, {2, 1, -1, 0}), EvxSqlDatabaseProxyException);
  EXPECT_FALSE(proxy_->TableExists("Bad", ""));
  // A second table of the name: the server's code.
  Create("Twice", defs);
  EXPECT_THROW(Create("Twice", defs), EvxSqlDatabaseProxyException);
}

TEST_F(SqlCreateTable, ChecksAndCollation) {
  TvxSqlFieldDefList defs;
  Add(defs, "Qty", vxtInt32);
  Create("Checked", defs, {}, {"POSITIVE@Qty > 0", "Qty < 10", "@Qty <> 5"});
  auto d = Read("Checked");
  TvxFieldsValidationsDescriptor* v = d->GetFieldsDescriptor()->GetValidations();
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(v->Count(), 3);
  struct TCase {
    int Position;
    const char* Name;
    const char16_t* Expression;
  } cases[] = {{0, "POSITIVE", u"Qty > 0"}, {1, "$SQL$DEFAULTCHECK1", u"Qty < 10"}, {2, "$SQL$DEFAULTCHECK2", u"Qty <> 5"}};
  for (const auto& c : cases) {
    auto* check = dynamic_cast<TvxSqlCheckValidationDescriptor*>(v->GetValidation(v->IndexOfValidation(c.Name)));
    ASSERT_NE(check, nullptr) << c.Name;
    EXPECT_EQ(check->GetExpression(), c.Expression);
    EXPECT_EQ(check->GetErrorMessage(), "CHECK CONSTRAINT \"" + Narrow(c.Expression) + "\" failed");
  }

  // Locale 2048 without options adds no locale descriptor; with one option it does.
  Create("Neutral", defs);
  EXPECT_EQ(Read("Neutral")->GetOwnLocaleDescriptor(), nullptr);
  Create("Options", defs, {}, {}, {}, 2048, 0, true);
  auto o = Read("Options");
  ASSERT_NE(o->GetOwnLocaleDescriptor(), nullptr);
  EXPECT_TRUE(o->GetOwnLocaleDescriptor()->GetIgnoreSymbols());
}

TEST_F(SqlCreateTable, LocalTemporaryTablesBelongToTheProxy) {
  TvxSqlFieldDefList defs;
  Add(defs, "ID", vxtInt32);
  Add(defs, "Name", vxtNullString, 20);
  Create("#work", defs, {2, 1, -1, 0, 0, -1});
  EXPECT_TRUE(proxy_->TableExists("#WORK", ""));
  EXPECT_FALSE(database_->sdbTableExists("#work", "", 0) == 0);  // not a table of the database
  EXPECT_NE(Raised([&] { Create("#Work", defs); }).find("Temporary table \"#Work\" already exists"), std::string::npos);
  EXPECT_NE(Raised([&] { Create("#META", defs); }).find("\"#META\" is a reserved table name"), std::string::npos);

  {
    std::unique_ptr<TvxSqlTableProxy> a(proxy_->OpenTable(nullptr, "", "#Work", "w", 1, true, ""));
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->Temporary);
    EXPECT_EQ(a->GetCorrelationName(), "w");
    a->InitRecord();
    Set(*a, "ID", TvxVariant(int32_t{3}));
    Set(*a, "Name", TvxVariant(u"three"));
    ASSERT_EQ(a->InsertRecord(true), 0) << vxtest::PendingText();
  }
  {
    // A second proxy on the table sees the row (the registered cursor stays).
    std::unique_ptr<TvxSqlTableProxy> b(proxy_->OpenTempTable(nullptr, "#work"));
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(b->First());
    EXPECT_EQ(Get(*b, "ID").AsInteger(), 3);
    EXPECT_EQ(b->GetRecordCount(), 1u);
  }
  // Another proxy of the same database does not see it.
  TvxSqlDatabaseProxy other(database_, 0, 2048);
  EXPECT_FALSE(other.TableExists("#work", ""));
  EXPECT_EQ(other.OpenTable(nullptr, "", "#work", "", 0, true, ""), nullptr);

  EXPECT_EQ(proxy_->sdpDropTable("#WORK"), 0);
  EXPECT_FALSE(proxy_->TableExists("#work", ""));
  EXPECT_EQ(proxy_->sdpDropTable("#work"), 10024);

  // Scope 3 makes a local temporary table of any name; a statement reset releases it.
  proxy_->CreateTable("Scratch", &defs, {}, 0, 0, 0, "", "", "", {}, 2048, 0, "", {}, {}, 3, false, false, false,
                      false, false);
  EXPECT_FALSE(proxy_->TableExists("Scratch", ""));
  std::unique_ptr<TvxSqlTableProxy> scratch(proxy_->OpenTempTable(nullptr, "scratch"));
  EXPECT_NE(scratch, nullptr);
}

TEST_F(SqlCreateTable, RegisteringReplacesAndResetReleases) {
  TvxSqlFieldDefList defs;
  Add(defs, "ID", vxtInt32);
  std::unique_ptr<TvxSqlTableProxy> first(proxy_->CreateTempTable(nullptr, &defs));
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->Temporary);
  first->InitRecord();
  Set(*first, "ID", TvxVariant(int32_t{1}));
  ASSERT_EQ(first->InsertRecord(true), 0);
  // Hand the cursor over to the temporary-table list.
  TvxServerBaseCursor* c1 = first->stpGetCursor();
  first->CursorHandedOver = true;
  first.reset();
  proxy_->RegisterTempTable("#r", c1);

  std::unique_ptr<TvxSqlTableProxy> second(proxy_->CreateTempTable(nullptr, &defs));
  TvxServerBaseCursor* c2 = second->stpGetCursor();
  second->CursorHandedOver = true;
  second.reset();
  proxy_->RegisterTempTable("#R", c2);  // drops the first table
  {
    std::unique_ptr<TvxSqlTableProxy> t(proxy_->OpenTempTable(nullptr, "#r"));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->GetRecordCount(), 0u);
  }
  proxy_->ResetStatementState();
  EXPECT_FALSE(proxy_->TableExists("#r", ""));
}

TEST_F(SqlCreateTable, SortTablesOrderByTheirKey) {
  TvxSqlFieldDefList defs;
  Add(defs, "A", vxtInt32);
  Add(defs, "B", vxtNullString, 10);
  const int32_t keys[] = {1, 0};
  std::unique_ptr<TvxSqlTableProxy> t(proxy_->CreateSortTable(nullptr, &defs, 2, keys, "SORT"));
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->stpGetCursor()->SwitchToIndex("SORT", 0, false), 0) << vxtest::PendingText();
  for (auto [a, b] : {std::pair{1, u"b"}, std::pair{2, u"a"}, std::pair{0, u"b"}}) {
    t->InitRecord();
    Set(*t, "A", TvxVariant(int32_t{a}));
    Set(*t, "B", TvxVariant(std::u16string(b)));
    ASSERT_EQ(t->InsertRecord(true), 0);
  }
  std::vector<int32_t> order;
  for (bool ok = t->First(); ok; ok = t->Next()) order.push_back(Get(*t, "A").AsInteger());
  EXPECT_EQ(order, (std::vector<int32_t>{2, 0, 1}));
  // A large object cannot be a key.
  TvxSqlFieldDefList memo;
  Add(memo, "M", vxtBlobMemo);
  const int32_t key0[] = {0};
  EXPECT_THROW(proxy_->CreateSortTable(nullptr, &memo, 1, key0, "SORT"), EvxSqlTableProxyException);
}

}  // namespace
