// The table proxy over tables of the local server engine: fields, reading,
// changing, bulk inserts, BLOB values, refusals and notifications.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../server/server_test_util.h"
#include "sqlbase_test_util.h"
#include "vxsdDataDictionary.h"
#include "vxsdKeyEngineComp.h"
#include "vxsqlProxies.h"
#include "vxsqlProxiesRecordHash.h"
#include "vxsqlProxiesTable.h"
#include "vxsrServerBaseCursor.h"
#include "vxsrServerTableCursor.h"

using namespace sqltest;

namespace {

class SqlTableProxy : public vxtest::ServerFixture {
 protected:
  void SetUp() override {
    vxtest::ServerFixture::SetUp();
    StartSql();
    Folder();
    ASSERT_NE(database_, nullptr);
    proxy_ = std::make_unique<TvxSqlDatabaseProxy>(database_, 0, 2048);
    auto plain = std::make_unique<TvxDataDictionary>();
    plain->GetFieldsDescriptor()->AddField("ID", "", vxtInt32, 0, 0, false);
    plain->GetFieldsDescriptor()->AddField("Name", "the name", vxtNullString, 20, 0, false);
    plain->GetFieldsDescriptor()->AddField("Stamp", "", vxtDate, 0, 0, false);
    ASSERT_EQ(database_->CreateTable(false, "Plain", "", plain.get(), 0, false), 0) << vxtest::PendingText();
    auto docs = std::make_unique<TvxDataDictionary>();
    docs->GetFieldsDescriptor()->AddField("ID", "", vxtInt32, 0, 0, false);
    docs->GetFieldsDescriptor()->AddField("Memo", "", vxtBlobMemo, 0, 0, false);
    docs->GetFieldsDescriptor()->AddField("Data", "", vxtBlob, 0, 0, false);
    docs->AddBlobDescriptor();
    ASSERT_EQ(database_->CreateTable(false, "Docs", "", docs.get(), 0, false), 0) << vxtest::PendingText();
  }
  void TearDown() override {
    proxy_.reset();
    vxtest::ServerFixture::TearDown();
  }
  std::unique_ptr<TvxSqlTableProxy> Open(const std::string& name) {
    TvxAbstractCursor* c = nullptr;
    EXPECT_EQ(database_->OpenTable(c, name, "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared,
                                   vxtest::kFarTimeout, false),
              0)
        << vxtest::PendingText();
    return std::make_unique<TvxSqlTableProxy>(nullptr, "", name, static_cast<TvxServerBaseCursor*>(c), proxy_.get());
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

TEST_F(SqlTableProxy, InsertReadModifyDelete) {
  auto t = Open("plain");
  EXPECT_EQ(t->GetTableName(), "Plain");  // the cursor's own spelling
  ASSERT_EQ(t->stpGetFieldCount(), 3);
  EXPECT_EQ(t->FieldByName("NAME")->sfpGetDescription(), "the name");
  EXPECT_EQ(t->FieldByName("x"), nullptr);
  EXPECT_TRUE(t->FieldByName("ID")->IsNull());  // a new proxy's record is all Null
  for (int i = 1; i <= 3; ++i) {
    t->InitRecord();
    Set(*t, "ID", TvxVariant(int32_t(i)));
    Set(*t, "Name", TvxVariant(u"n" + std::u16string(1, char16_t(u'0' + i))));
    Set(*t, "Stamp", TvxVariant(u"2024-02-29"));  // the SQL date form of the proxy's formats
    EXPECT_EQ(t->InsertRecord(false), 0);
  }
  EXPECT_EQ(t->GetRecordCount(), 3u);
  std::vector<std::u16string> names;
  for (bool ok = t->First(); ok; ok = t->Next()) names.push_back(Get(*t, "Name").AsOleStr());
  EXPECT_EQ(names, (std::vector<std::u16string>{u"n1", u"n2", u"n3"}));
  EXPECT_TRUE(t->GetEof());

  ASSERT_TRUE(t->First());
  Set(*t, "Name", TvxVariant::Null());
  EXPECT_EQ(t->ModifyRecord(), 0);
  ASSERT_TRUE(t->Next());
  EXPECT_EQ(t->DeleteRecord(), 0);
  ASSERT_TRUE(t->First());
  EXPECT_TRUE(Get(*t, "Name").IsNull());
  EXPECT_TRUE(t->Next());
  EXPECT_EQ(Get(*t, "ID").AsInteger(), 3);
  EXPECT_EQ(t->GetRecordCount(), 2u);

  t->SetNullRecord();
  EXPECT_TRUE(t->GetEof());
  EXPECT_TRUE(t->FieldByName("ID")->IsNull());
  t->DeleteAllRecords();
  EXPECT_EQ(t->GetRecordCount(), 0u);
  EXPECT_FALSE(t->First());
}

// A clone reads and writes the same table through its own cursor and
// position; the record-reference hash takes the registered proxies'
// current references as one tuple.
TEST_F(SqlTableProxy, ClonesAndTheCurrentReferenceTuple) {
  auto t = Open("plain");
  for (int i = 1; i <= 3; ++i) {
    t->InitRecord();
    Set(*t, "ID", TvxVariant(int32_t(i)));
    ASSERT_EQ(t->InsertRecord(false), 0);
  }
  std::unique_ptr<TvxSqlTableProxy> c(t->CloneCursor(nullptr));
  EXPECT_TRUE(c->Temporary);
  EXPECT_EQ(c->GetTableName(), t->GetTableName());
  EXPECT_EQ(c->GetDatabaseProxy(), t->GetDatabaseProxy());
  EXPECT_NE(c->stpGetCursor(), t->stpGetCursor());
  ASSERT_TRUE(t->First());
  ASSERT_TRUE(c->First());
  ASSERT_TRUE(c->Next());  // positions are the clone's own
  EXPECT_EQ(Get(*t, "ID").AsInteger(), 1);
  EXPECT_EQ(Get(*c, "ID").AsInteger(), 2);
  Set(*c, "Name", TvxVariant(u"by clone"));
  ASSERT_EQ(c->ModifyRecord(), 0);
  ASSERT_TRUE(t->Next());
  EXPECT_EQ(Get(*t, "Name").AsOleStr(), u"by clone");

  TvxNRecordHash pairs;
  pairs.AddTable(t.get());
  pairs.AddTable(c.get());
  int added = 0;
  for (bool a = t->First(); a; a = t->Next())
    for (bool b = c->First(); b; b = c->Next()) {
      EXPECT_FALSE(pairs.ContainsCurrent());
      EXPECT_TRUE(pairs.AddCurrent());
      EXPECT_FALSE(pairs.AddCurrent());  // the same combination once
      ++added;
    }
  EXPECT_EQ(added, 9);
  EXPECT_EQ(pairs.Count(), 9);
  ASSERT_TRUE(t->First());
  ASSERT_TRUE(c->First());
  EXPECT_TRUE(pairs.ContainsCurrent());
  // The tuple follows registration order: (1, 2) and (2, 1) differ.
  TvxNRecordHash ordered;
  ordered.AddTable(t.get());
  ordered.AddTable(c.get());
  ASSERT_TRUE(c->Next());
  EXPECT_TRUE(ordered.AddCurrent());
  ASSERT_TRUE(t->Next());
  ASSERT_TRUE(c->First());
  EXPECT_FALSE(ordered.ContainsCurrent());
}

TEST_F(SqlTableProxy, RefusalsAndTheirTexts) {
  auto t = Open("Plain");
  try {
    Set(*t, "ID", TvxVariant(u"twelve"));
    ADD_FAILURE() << "nothing raised";
  } catch (const EvxBaseException& e) {
    EXPECT_NE(e.Message().find(" [Field: ID]"), std::string::npos) << e.Message();
  }
  t->ReadOnly = true;
  EXPECT_EQ(Raised([&] { Set(*t, "ID", TvxVariant(int32_t(1))); }),
            "OrvaneDB: The value of column Plain.ID cannot be modified in this context [no error code]");
  EXPECT_EQ(Raised([&] { t->stpGetFieldChecked(-1); }).find("Field Index out of range (-1)"), 10u);
  EXPECT_EQ(t->FirstVisibleField()->sfpGetName(), "ID");
  EXPECT_FALSE(t->IsNonStrictAssignment());
}

TEST_F(SqlTableProxy, BulkInsertsFlushInBatches) {
  auto t = Open("Plain");
  t->BeginBulkInsert();
  for (int i = 0; i < 300; ++i) {
    t->InitRecord();
    Set(*t, "ID", TvxVariant(int32_t(i)));
    EXPECT_EQ(t->InsertRecord(false), 0);
  }
  EXPECT_EQ(t->GetRecordCount(), 256u);  // the first batch went at the 257th record
  t->EndBulkInsert(false);
  EXPECT_EQ(t->GetRecordCount(), 300u);

  // With an exception pending the buffered records are not sent.
  t->BeginBulkInsert();
  t->InitRecord();
  EXPECT_EQ(t->InsertRecord(false), 0);
  t->EndBulkInsert(true);
  EXPECT_EQ(t->GetRecordCount(), 300u);
}

TEST_F(SqlTableProxy, BlobValues) {
  auto t = Open("Docs");
  ASSERT_EQ(proxy_->StartTransaction(false, false), 0);
  t->InitRecord();
  Set(*t, "ID", TvxVariant(int32_t(1)));
  Set(*t, "Memo", TvxVariant(u"hello memo"));
  Set(*t, "Data", TvxVariant::ByteArray({1, 2, 3}, 1));
  t->BeginBulkInsert();  // tables with BLOBs insert record by record
  EXPECT_EQ(t->InsertRecord(false), 0);
  EXPECT_EQ(t->GetRecordCount(), 1u);
  t->EndBulkInsert(false);
  proxy_->Commit();

  ASSERT_TRUE(t->First());
  EXPECT_EQ(Get(*t, "Memo").AsOleStr(), u"hello memo");
  TvxVariant data = Get(*t, "Data");
  ASSERT_TRUE(data.IsByteArray());
  EXPECT_EQ(data.RawBytes(), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(data.HighBound(), 3);

  // A shorter value leaves no old tail; an empty one deletes the BLOB.
  ASSERT_EQ(proxy_->StartTransaction(false, false), 0);
  Set(*t, "Memo", TvxVariant(u"hi"));
  Set(*t, "Data", TvxVariant(u""));
  EXPECT_EQ(t->ModifyRecord(), 0);
  proxy_->Commit();
  ASSERT_TRUE(t->First());
  EXPECT_EQ(Get(*t, "Memo").AsOleStr(), u"hi");
  EXPECT_TRUE(Get(*t, "Data").IsNull());
}

TEST_F(SqlTableProxy, NotificationsAtDestructionOnly) {
  static int called = 0;
  static TvxSqlTableProxy* seen = nullptr;
  called = 0;
  auto note = [](void* data, TvxSqlTableProxy* t) {
    called += *static_cast<int*>(data);
    seen = t;
  };
  auto other = [](void*, TvxSqlTableProxy*) { called += 100; };
  int one = 1;
  auto t = Open("Plain");
  TvxSqlTableProxy* raw = t.get();
  t->AddNotifyObject(note, &one);
  t->AddNotifyObject(other, nullptr);
  t->RemoveNotifyObject(other);
  EXPECT_EQ(called, 0);
  t.reset();
  EXPECT_EQ(called, 1);
  EXPECT_EQ(seen, raw);
}

}  // namespace

namespace {

TEST_F(SqlTableProxy, DatabaseProxyOpensExistingTablesOnly) {
  std::unique_ptr<TvxSqlTableProxy> t(proxy_->OpenTable(nullptr, "", "plain", "p", 2, true, ""));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->GetCorrelationName(), "p");
  EXPECT_EQ(t->GetDatabaseProxy(), proxy_.get());
  // A missing table and a "#" name give nil even when raising is asked for.
  EXPECT_EQ(proxy_->OpenTable(nullptr, "", "Missing", "", 0, true, ""), nullptr);
  EXPECT_EQ(proxy_->OpenTable(nullptr, "", "#tmp", "", 0, true, ""), nullptr);
  // A second exclusive open of an existing table fails: nil, or the server's
  // code with its message after the table's name.
  EXPECT_EQ(proxy_->OpenTable(nullptr, "", "Plain", "", 2, false, ""), nullptr);
  try {
    proxy_->OpenTable(nullptr, "", "Plain", "", 2, true, "");
    ADD_FAILURE() << "nothing raised";
  } catch (const EvxSqlDatabaseProxyException& e) {
    EXPECT_NE(e.GetErrorCode(), 0);
    const std::string prefix = "OrvaneDB: Unable to open cursor on table \"Plain\". Reason: ";
    EXPECT_EQ(e.Message().rfind(prefix, 0), 0u) << e.Message();
    EXPECT_NE(e.Message().find(vxErrorCodeMessage(e.GetErrorCode())), std::string::npos) << e.Message();
  }
  t.reset();
  std::unique_ptr<TvxSqlTableProxy> shared(proxy_->OpenTable(nullptr, "", "Plain", "", 0, true, ""));
  EXPECT_NE(shared, nullptr);
  shared.reset();

  EXPECT_TRUE(proxy_->TableExists("Docs", ""));
  EXPECT_FALSE(proxy_->TableExists("Missing", ""));
  EXPECT_TRUE(proxy_->TableExists("#meta", ""));
  EXPECT_FALSE(proxy_->TableExists("#tmp", ""));
  EXPECT_EQ(proxy_->sdpDropTable("#tmp"), 10024);
  proxy_->DropTable("Docs");
  EXPECT_FALSE(proxy_->TableExists("Docs", ""));
  EXPECT_THROW(proxy_->DropTable("Docs"), EvxSqlDatabaseProxyException);
  EXPECT_GT(RaisedCode([&] { proxy_->OpenTable(nullptr, "elsewhere", "Plain", "", 0, true, ""); }), 0);  // no such database
}

}  // namespace

namespace {

// Proxies over one table share its field-name index; names are found
// without regard to case.
TEST_F(SqlTableProxy, FieldNamesComeFromTheTablesSharedIndex) {
  auto a = Open("Plain");
  auto b = Open("Plain");
  const TvxSqlFieldNameIndex* index = TvxSqlFieldProxyList::GetFieldIndex(a.get());
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(TvxSqlFieldProxyList::GetFieldIndex(b.get()), index);
  ASSERT_EQ(index->size(), 3u);
  EXPECT_EQ((*index)[0].first, "ID");  // sorted: ID, Name, Stamp
  EXPECT_EQ((*index)[2].first, "Stamp");
  const struct {
    const char* Name;
    int32_t Number;
  } cases[] = {{"id", 0}, {"NAME", 1}, {"Stamp", 2}, {"Missing", -1}, {"", -1}};
  for (const auto& c : cases) {
    EXPECT_EQ(TvxSqlFieldProxyList::Find(*index, c.Name), c.Number) << c.Name;
    TvxSqlFieldProxy* f = b->FieldByName(c.Name);
    EXPECT_EQ(f ? f->GetFieldNumber() : -1, c.Number) << c.Name;
  }
  EXPECT_EQ(TvxSqlFieldProxyList::GetFieldIndex(nullptr), nullptr);
}

// A name written as the field is found before the table has an index; a
// name in another case then builds it, and both ways find the same field.
TEST_F(SqlTableProxy, FieldNamesAreFoundBeforeAndAfterTheIndexIsBuilt) {
  auto t = Open("Plain");
  const struct {
    const char* Name;
    int32_t Number;
  } cases[] = {{"Stamp", 2}, {"ID", 0}, {"stamp", 2}, {"Id", 0}, {"Name", 1}, {"Names", -1}};
  for (const auto& c : cases) {
    TvxSqlFieldProxy* f = t->FieldByName(c.Name);
    EXPECT_EQ(f ? f->GetFieldNumber() : -1, c.Number) << c.Name;
  }
  ASSERT_NE(TvxSqlFieldProxyList::GetFieldIndex(t.get()), nullptr);
}

TEST_F(SqlTableProxy, DisplayWidthsAndLocales) {
  auto t = std::make_unique<TvxDataDictionary>();
  TvxFieldsDescriptor* f = t->GetFieldsDescriptor();
  f->AddField("Short", "", vxtShortString, 10, 0, false);
  f->AddField("Null", "", vxtNullString, 20, 0, false);
  f->AddField("Wide", "", vxtWideString, 5, 0, false);
  f->AddField("Guid", "", vxtGuid, 0, 0, false);
  f->AddField("Num", "", vxtInt32, 0, 0, false);
  f->AddField("Dutch", "", vxtNullString, 8, 0, false)->AddLocaleDescriptor()->SetLocale(1043);
  ASSERT_EQ(database_->CreateTable(false, "Widths", "", t.get(), 0, false), 0) << vxtest::PendingText();
  auto p = Open("Widths");
  const struct {
    const char* Name;
    int32_t Width;  // by the units of the field
  } cases[] = {{"Short", 8 * 10}, {"Null", 8 * 20}, {"Wide", 8 * 5}, {"Guid", 320}, {"Dutch", 8 * 8}};
  for (const auto& c : cases) EXPECT_EQ(p->FieldByName(c.Name)->sfpGetDisplayWidth(), c.Width) << c.Name;
  TvxSqlFieldProxy* num = p->FieldByName("Num");
  EXPECT_EQ(num->sfpGetDisplayWidth(), 4 * num->sfpGetLength());
  EXPECT_EQ(num->sfpGetLocaleID(), 2048u);  // no locale of its own
  EXPECT_EQ(p->FieldByName("Dutch")->sfpGetLocaleID(), 1043u);
}

TEST_F(SqlTableProxy, GroupContextReadsTheGroupsKey) {
  auto t = Open("Plain");
  // The grouping key (Name, ID) of a group whose ID is Null.
  TvxDataDictionary copy;
  copy.Assign(*t->stpGetCursor()->GetDataDictionary());
  TvxIndexDescriptor* index =
      copy.EnsureIndicesDescriptor()->AddIndex("GroupKey", 0, nullptr, nullptr, "", vxDupAllowed);
  auto* key = static_cast<TvxCompKeyDescriptor*>(index->GetKeyDescriptor());
  key->AddKeyField(1);
  key->AddKeyField(0);
  std::unique_ptr<TvxBaseKeyEngine> engine(TvxBaseKeyEngine::CreateFor(key));
  t->InitRecord();
  Set(*t, "Name", TvxVariant(u"grouped"));
  std::vector<uint8_t> groupKey(static_cast<size_t>(engine->GetKeyLength()));
  engine->BuildKey(t->GetRecordBuffer(), groupKey.data(), 0, true);
  // The record moves on; the group's values come from its key.
  Set(*t, "Name", TvxVariant(u"other"));
  Set(*t, "ID", TvxVariant(int32_t(5)));

  TvxSqlContext context(nullptr, 0);
  context.GroupKey = {static_cast<TvxCompKeyEngine*>(engine.get()), groupKey.data()};
  TvxVariant v;
  t->FieldByName("name")->GetValue(&context, v);
  EXPECT_EQ(v.AsOleStr(), u"grouped");
  t->FieldByName("ID")->GetValue(&context, v);
  EXPECT_TRUE(v.IsNull());
  EXPECT_THAT(Raised([&] { t->FieldByName("Stamp")->GetValue(&context, v); }),
              ::testing::HasSubstr(": Referenced field \"Stamp\" must be in the grouping list. ["));
  // Without a group key the record is read.
  context.GroupKey = {};
  t->FieldByName("Name")->GetValue(&context, v);
  EXPECT_EQ(v.AsOleStr(), u"other");
}

TEST_F(SqlTableProxy, QueryBlobTellsLinksToAnotherTablesBlob) {
  auto source = Open("Docs");
  auto target = Open("Docs");
  ASSERT_EQ(proxy_->StartTransaction(false, false), 0);
  source->InitRecord();
  Set(*source, "ID", TvxVariant(int32_t(1)));
  Set(*source, "Memo", TvxVariant(u"stored text"));
  ASSERT_EQ(source->InsertRecord(false), 0);
  auto* memo = static_cast<TvxSqlTableFieldProxy*>(source->FieldByName("Memo"));
  auto* data = static_cast<TvxSqlTableFieldProxy*>(source->FieldByName("Data"));
  EXPECT_EQ(data->sfpQueryBlob(), 0);  // Null
  EXPECT_EQ(memo->sfpQueryBlob(), 0);  // contents of its own

  target->InitRecord();
  Set(*target, "ID", TvxVariant(int32_t(2)));
  uint64_t link = 0;
  ASSERT_EQ(target->stpGetCursor()->sbcBlobTableLinkCreate(1, "Docs", memo->sfpGetBlobNr(), link), 0);
  auto* linked = static_cast<TvxSqlTableFieldProxy*>(target->FieldByName("Memo"));
  linked->sfpSetBlobNr(link);
  ASSERT_EQ(target->InsertRecord(false), 0);
  EXPECT_EQ(linked->sfpQueryBlob(), 1);
  proxy_->Commit();
}

}  // namespace
