// The routine catalogue: rows stored, found, listed, loaded byte for byte
// and dropped; triggers by target table; blank, stored and missing names;
// read-only databases and the disabled mode.
#include <gtest/gtest.h>

#include <algorithm>

#include "../server/server_test_util.h"
#include "sqlbase_test_util.h"
#include "vxsqlBaseStream.h"
#include "vxsqlPSMDictionary.h"
#include "vxsqlProxies.h"
#include "vxsqlProxiesTable.h"

using namespace sqltest;

namespace {

using TKind = TvxSqlPSMDictionary::TKind;

class SqlRoutineCatalogue : public vxtest::ServerFixture {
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
  static void Store(TvxSqlPSMDictionary& c, TKind kind, const std::string& name, const std::string& bytes,
                    const std::string& target = "") {
    std::unique_ptr<TvxMemoryStream> s = c.AddBegin(kind, name);
    s->Write(bytes.data(), static_cast<int32_t>(bytes.size()));
    c.AddEnd(kind, name, target, u"about " + vxStringToWideString(name), u"CREATE ... " + vxStringToWideString(name),
             std::move(s));
  }
  std::unique_ptr<TvxSqlDatabaseProxy> proxy_;
};

TEST_F(SqlRoutineCatalogue, StoresLoadsListsAndDropsEachKind) {
  TvxSqlPSMDictionary c(proxy_.get(), dmPersistant);
  for (const char* t : {"$SQL$FUNCTIONS", "$SQL$PROCEDURES", "$SQL$TRIGGERS", "$SQL$VIEWS"})
    EXPECT_TRUE(proxy_->TableExists(t, "")) << t;
  c.Lock();
  std::string code("\x01\x00\xFFnode", 7);
  for (TKind kind : {TvxSqlPSMDictionary::rkFunction, TvxSqlPSMDictionary::rkProcedure,
                     TvxSqlPSMDictionary::rkTrigger, TvxSqlPSMDictionary::rkView}) {
    SCOPED_TRACE(kind);
    Store(c, kind, "Zeta", code, "Orders");
    Store(c, kind, "Alpha", "", "Orders");
    EXPECT_TRUE(c.Exists(kind, "Zeta"));
    EXPECT_FALSE(c.Exists(kind, "Zet"));
    EXPECT_EQ(c.List(kind), (std::vector<std::string>{"Alpha", "Zeta"}));
    std::unique_ptr<TvxMemoryStream> s = c.Load(kind, "Zeta");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(s->GetMemory()), static_cast<size_t>(s->GetSize())), code);
    EXPECT_EQ(s->Seek(0, 1), 0);  // positioned at the start
    c.Release(std::move(s));
    EXPECT_EQ(c.Load(kind, "Alpha")->GetSize(), 0);
    std::string target;
    std::u16string description, source;
    ASSERT_TRUE(c.GetInfo(kind, "Zeta", target, description, source));
    EXPECT_EQ(description, u"about Zeta");
    EXPECT_EQ(source, u"CREATE ... Zeta");
    if (kind == TvxSqlPSMDictionary::rkTrigger) {
      EXPECT_EQ(target, "Orders");
    }
    EXPECT_FALSE(c.GetInfo(kind, "None", target, description, source));
    c.Drop(kind, "Zeta");
    EXPECT_FALSE(c.Exists(kind, "Zeta"));
    EXPECT_EQ(c.List(kind), (std::vector<std::string>{"Alpha"}));
  }
  c.Unlock();
}

TEST_F(SqlRoutineCatalogue, RefusalsAndTheirTexts) {
  TvxSqlPSMDictionary c(proxy_.get(), dmPersistant);
  Store(c, TvxSqlPSMDictionary::rkFunction, "F", "x");
  struct TCase {
    const char* What;
    std::function<void()> Call;
    const char* Text;
  } cases[] = {
      {"blank function", [&] { c.FunctionAddBegin(""); }, "Function name cannot be blank"},
      {"blank view", [&] { c.ViewAddBegin(""); }, "View name cannot be blank"},
      {"stored function", [&] { c.FunctionAddBegin("F"); }, "Error in FunctionAddBegin: Function already exists: F"},
      {"drop missing procedure", [&] { c.Drop(TvxSqlPSMDictionary::rkProcedure, "P"); }, "Procedure P was not found"},
      {"drop missing trigger", [&] { c.Drop(TvxSqlPSMDictionary::rkTrigger, "T"); }, "Trigger T was not found"},
      {"load missing view", [&] { c.Load(TvxSqlPSMDictionary::rkView, "V"); }, "Error loading view V"},
  };
  for (const auto& k : cases) EXPECT_NE(Raised(k.Call).find(k.Text), std::string::npos) << k.What << ": " << Raised(k.Call);
}

TEST_F(SqlRoutineCatalogue, TriggersByTargetKeepTheNameIndexActive) {
  TvxSqlPSMDictionary c(proxy_.get(), dmPersistant);
  Store(c, TvxSqlPSMDictionary::rkTrigger, "t2", "", "Orders");
  Store(c, TvxSqlPSMDictionary::rkTrigger, "t1", "", "Lines");
  Store(c, TvxSqlPSMDictionary::rkTrigger, "t0", "", "Orders");
  std::vector<std::string> orders = c.TriggersForTable("Orders");
  std::sort(orders.begin(), orders.end());
  EXPECT_EQ(orders, (std::vector<std::string>{"t0", "t2"}));
  EXPECT_EQ(c.TriggersForTable("None").size(), 0u);
  EXPECT_EQ(c.GetTable(TvxSqlPSMDictionary::rkTrigger)->GetActiveIndexName(), "ixName");
  EXPECT_EQ(c.List(TvxSqlPSMDictionary::rkTrigger), (std::vector<std::string>{"t0", "t1", "t2"}));
}

TEST_F(SqlRoutineCatalogue, RowsOutliveTheCatalogue) {
  {
    TvxSqlPSMDictionary c(proxy_.get(), dmPersistant);
    Store(c, TvxSqlPSMDictionary::rkView, "V", "bytes");
  }
  TvxSqlPSMDictionary again(proxy_.get(), dmPersistant);
  EXPECT_TRUE(again.ViewExists("V"));
  EXPECT_EQ(again.Load(TvxSqlPSMDictionary::rkView, "V")->GetSize(), 5);
}

TEST_F(SqlRoutineCatalogue, ReadOnlyDatabasesAndTheDisabledMode) {
  vxtest::TTempDir dir;
  TvxAbstractDatabase* db = nullptr;
  ASSERT_EQ(session_->DatabaseOpen(db, "Path", dir.Path(), nullptr, TvxServerOpenMode::ReadOnly,
                                   TvxServerShareMode::Shared, vxtest::kFarTimeout),
            0)
      << vxtest::PendingText();
  {
    TvxSqlDatabaseProxy readOnly(static_cast<TvxServerDatabase*>(db), 0, 2048);
    TvxSqlPSMDictionary c(&readOnly, dmPersistant);
    EXPECT_FALSE(readOnly.TableExists("$SQL$FUNCTIONS", ""));
    EXPECT_FALSE(c.FunctionExists("F"));
    EXPECT_TRUE(c.List(TvxSqlPSMDictionary::rkFunction).empty());
    EXPECT_NE(Raised([&] { c.AddEnd(TvxSqlPSMDictionary::rkFunction, "F", "", u"", u"", nullptr); })
                  .find("No function table exists for this databaset"),
              std::string::npos);
    EXPECT_NE(Raised([&] { c.AddEnd(TvxSqlPSMDictionary::rkTrigger, "T", "", u"", u"", nullptr); })
                  .find("No trigger table is available for this database"),
              std::string::npos);
  }
  db->Free();

  // A proxy in the disabled mode makes no catalogue tables.
  vxtest::TTempDir other;
  db = nullptr;
  ASSERT_EQ(session_->DatabaseOpen(db, "Path", other.Path(), nullptr, TvxServerOpenMode::ReadWrite,
                                   TvxServerShareMode::Shared, vxtest::kFarTimeout),
            0)
      << vxtest::PendingText();
  auto disabled = std::make_unique<TvxSqlDatabaseProxy>(static_cast<TvxServerDatabase*>(db), dmDisabled, 2048);
  disabled->sdpSetOwnsDatabase(true);
  EXPECT_FALSE(disabled->TableExists("$SQL$VIEWS", ""));
  TvxSqlPSMDictionary& off = *disabled->GetCatalogue();
  EXPECT_FALSE(off.ViewExists("V"));
  EXPECT_TRUE(off.TriggersForTable("Orders").empty());
  std::string t;
  std::u16string d, s;
  EXPECT_FALSE(off.GetInfo(TvxSqlPSMDictionary::rkView, "V", t, d, s));
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { off.ViewAddBegin("V"); }, [&] { off.Drop(TvxSqlPSMDictionary::rkView, "V"); },
           [&] { off.Load(TvxSqlPSMDictionary::rkView, "V"); },
           [&] { off.Release(std::make_unique<TvxMemoryStream>()); },
           [&] { off.AddEnd(TvxSqlPSMDictionary::rkView, "V", "", u"", u"", nullptr); }})
    EXPECT_EQ(RaisedCode(call), 12289);
  disabled.reset();
}

TEST_F(SqlRoutineCatalogue, TheDatabaseProxyOwnsOne) {
  ASSERT_NE(proxy_->GetCatalogue(), nullptr);
  EXPECT_TRUE(proxy_->TableExists("$SQL$TRIGGERS", ""));
  Store(*proxy_->GetCatalogue(), TvxSqlPSMDictionary::rkProcedure, "P", "p");
  EXPECT_TRUE(proxy_->GetCatalogue()->ProcedureExists("P"));
  proxy_->sdpFreeResources();
  EXPECT_EQ(proxy_->GetCatalogue(), nullptr);
}

TEST_F(SqlRoutineCatalogue, FindsRoutinesThatReferToATable) {
  // The stored nodes are test statements, not the CREATE statements the
  // statement layer registers for each kind: the check of their class is
  // off for this test (and shown at its end); the fixture's hook guard
  // puts the references back.
  for (auto& cls : vxSqlClassRefs.CreateRoutine) cls = nullptr;
  TvxSqlPSMDictionary c(proxy_.get(), dmPersistant);
  // Stored nodes whose ReferencesTable answers for the table named in their text.
  auto store = [&](TKind kind, const std::string& name, const std::string& refersTo) {
    TTestStatement node(nullptr, nullptr);
    node.Text = refersTo;
    std::unique_ptr<TvxMemoryStream> s = c.AddBegin(kind, name);
    TvxSqlPSMWriter(s.get()).WriteNode(node);
    c.AddEnd(kind, name, "", u"", u"", std::move(s));
  };
  store(TvxSqlPSMDictionary::rkView, "V1", "Orders");
  store(TvxSqlPSMDictionary::rkView, "V2", "Lines");
  store(TvxSqlPSMDictionary::rkFunction, "F1", "F1");  // a function calling itself
  store(TvxSqlPSMDictionary::rkProcedure, "P1", "P1");

  std::string name;
  EXPECT_TRUE(c.FindReferencingTable(TvxSqlPSMDictionary::rkView, "Lines", name));
  EXPECT_EQ(name, "V2");
  EXPECT_FALSE(c.FindReferencingTable(TvxSqlPSMDictionary::rkView, "Parts", name));
  EXPECT_FALSE(c.FindReferencingColumn(TvxSqlPSMDictionary::rkView, "Orders", "ID", name));
  // DROP of a routine does not find the routine itself.
  name = "F1";
  EXPECT_FALSE(c.FindReferencingTable(TvxSqlPSMDictionary::rkFunction, "F1", name));
  name.clear();
  EXPECT_TRUE(c.FindReferencingTable(TvxSqlPSMDictionary::rkFunction, "F1", name));
  EXPECT_FALSE(c.FindReferencingTable(TvxSqlPSMDictionary::rkProcedure, "P1", name));

  // A stored node of another class than the kind's CREATE statement raises.
  vxSqlClassRefs.CreateRoutine[TvxSqlPSMDictionary::rkView] = &TTestSelect::ClassInfo();
  EXPECT_EQ(RaisedCode([&] { c.FindReferencingTable(TvxSqlPSMDictionary::rkView, "Lines", name); }), 15498);
}

// A catalogue table made without its indices gets them when the catalogue
// opens it, and its rows are found through them.
TEST_F(SqlRoutineCatalogue, MissingIndicesAreAddedWhenTheTableIsOpened) {
  // A database proxy without a catalogue of its own, and the tables made anew.
  proxy_ = std::make_unique<TvxSqlDatabaseProxy>(database_, dmDisabled, 2048);
  for (const char* table : {"$SQL$FUNCTIONS", "$SQL$TRIGGERS"}) {
    if (proxy_->TableExists(table, "")) {
      ASSERT_EQ(database_->sdbDeleteTable(table, ""), 0) << vxtest::PendingText();
    }
    TvxDataDictionary d;
    TvxFieldsDescriptor* f = d.GetFieldsDescriptor();
    f->AddField("Name", "", vxtNullString, 128, 0, true);
    if (std::string(table) == "$SQL$TRIGGERS") f->AddField("Target", "", vxtNullString, 128, 0, true);
    f->AddField("Description", "", vxtWideString, 128, 0, false);
    f->AddField("Code", "", vxtBlob, 0, 0, false);
    f->AddField("Source", "", vxtBlobWideMemo, 0, 0, false);
    f->AddField("Filler", "", vxtByteArray, 16, 0, false);
    d.AddBlobDescriptor();
    ASSERT_EQ(database_->sdbCreateTable(false, table, "", &d, static_cast<TvxTableScope>(0)), 0)
        << vxtest::PendingText();
  }
  TvxSqlPSMDictionary c(proxy_.get(), dmPersistant);
  TvxSqlCatalogueLock lock(&c);
  EXPECT_TRUE(c.GetTable(TvxSqlPSMDictionary::rkFunction)->stpIndexExists("ixName"));
  EXPECT_TRUE(c.GetTable(TvxSqlPSMDictionary::rkTrigger)->stpIndexExists("ixTarget"));
  EXPECT_TRUE(c.GetTable(TvxSqlPSMDictionary::rkTrigger)->stpIndexExists("ixName"));
  Store(c, TvxSqlPSMDictionary::rkFunction, "Beta", "b");
  Store(c, TvxSqlPSMDictionary::rkFunction, "Alpha", "a");
  EXPECT_EQ(c.List(TvxSqlPSMDictionary::rkFunction), (std::vector<std::string>{"Alpha", "Beta"}));
  EXPECT_TRUE(c.Exists(TvxSqlPSMDictionary::rkFunction, "BETA"));
  Store(c, TvxSqlPSMDictionary::rkTrigger, "T1", "", "Orders");
  EXPECT_EQ(c.TriggersForTable("ORDERS"), std::vector<std::string>{"T1"});
}

// Catalogue tables of an older layout keep their names in other types:
// the catalogue turns those columns into NULLSTRING and keeps every row.
TEST_F(SqlRoutineCatalogue, OlderNameColumnsAreConvertedWithTheirRows) {
  proxy_ = std::make_unique<TvxSqlDatabaseProxy>(database_, dmDisabled, 2048);
  struct TOld {
    const char* Table;
    uint8_t NameType;
    uint8_t TargetType;  // triggers only
  };
  const TOld old[] = {{"$SQL$PROCEDURES", vxtShortString, 0}, {"$SQL$TRIGGERS", vxtWideString, vxtShortString},
                      {"$SQL$VIEWS", vxtNullString, 0}};
  for (const TOld& o : old) {
    if (proxy_->TableExists(o.Table, "")) {
      ASSERT_EQ(database_->sdbDeleteTable(o.Table, ""), 0) << vxtest::PendingText();
    }
    TvxDataDictionary d;
    TvxFieldsDescriptor* f = d.GetFieldsDescriptor();
    f->AddField("Name", "", static_cast<TvxFieldType>(o.NameType), 128, 0, true);
    if (o.TargetType) f->AddField("Target", "", static_cast<TvxFieldType>(o.TargetType), 64, 0, true);
    f->AddField("Description", "", vxtWideString, 128, 0, false);
    f->AddField("Code", "", vxtBlob, 0, 0, false);
    f->AddField("Source", "", vxtBlobWideMemo, 0, 0, false);
    f->AddField("Filler", "", vxtByteArray, 16, 0, false);
    d.AddBlobDescriptor();
    TvxIndexDescriptor* ix = d.GetIndicesDescriptor()->AddIndex("ixName", 0, nullptr, nullptr, "", vxDupNone);
    dynamic_cast<TvxCompKeyDescriptor*>(ix->GetKeyDescriptor())->AddKeyField(0);
    ASSERT_EQ(database_->sdbCreateTable(false, o.Table, "", &d, static_cast<TvxTableScope>(0)), 0)
        << vxtest::PendingText();
    // Two rows written in the old layout.
    std::unique_ptr<TvxSqlTableProxy> t(proxy_->OpenTable(nullptr, "", o.Table, "", 1, true, ""));
    ASSERT_NE(t, nullptr);
    for (const char* name : {"Second", "First"}) {
      t->InitRecord();
      static_cast<TvxSqlTableFieldProxy*>(t->FieldByName("Name"))->SetValue(TvxVariant(vxStringToWideString(name)), false, true);
      if (o.TargetType)
        static_cast<TvxSqlTableFieldProxy*>(t->FieldByName("Target"))->SetValue(TvxVariant(u"Orders"), false, true);
      static_cast<TvxSqlTableFieldProxy*>(t->FieldByName("Code"))
          ->SetValue(TvxVariant::ByteArray({'c', static_cast<uint8_t>(name[0])}, 1), false, true);
      ASSERT_EQ(t->InsertRecord(true), 0) << vxtest::PendingText();
    }
  }

  TvxSqlPSMDictionary c(proxy_.get(), dmPersistant);
  TvxSqlCatalogueLock lock(&c);
  for (TKind kind : {TvxSqlPSMDictionary::rkProcedure, TvxSqlPSMDictionary::rkTrigger, TvxSqlPSMDictionary::rkView}) {
    SCOPED_TRACE(kind);
    TvxSqlTableProxy* t = c.GetTable(kind);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->FieldByName("Name")->sfpGetRealType(), vxtNullString);
    EXPECT_EQ(t->FieldByName("Name")->sfpGetUnits(), 128);
    EXPECT_EQ(c.List(kind), (std::vector<std::string>{"First", "Second"}));
    std::unique_ptr<TvxMemoryStream> code = c.Load(kind, "first");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(code->GetMemory()), static_cast<size_t>(code->GetSize())), "cF");
    EXPECT_EQ(t->GetActiveIndexName(), "ixName");
  }
  TvxSqlTableProxy* triggers = c.GetTable(TvxSqlPSMDictionary::rkTrigger);
  EXPECT_EQ(triggers->FieldByName("Target")->sfpGetRealType(), vxtNullString);
  EXPECT_EQ(triggers->FieldByName("Target")->sfpGetUnits(), 64);
  std::vector<std::string> orders = c.TriggersForTable("Orders");
  std::sort(orders.begin(), orders.end());
  EXPECT_EQ(orders, (std::vector<std::string>{"First", "Second"}));
  // New rows go into the converted tables.
  Store(c, TvxSqlPSMDictionary::rkView, "Third", "v3");
  EXPECT_EQ(c.List(TvxSqlPSMDictionary::rkView), (std::vector<std::string>{"First", "Second", "Third"}));
}

TEST_F(SqlRoutineCatalogue, AnOlderTableWithoutItsNameColumnIsRefused) {
  proxy_ = std::make_unique<TvxSqlDatabaseProxy>(database_, dmDisabled, 2048);
  if (proxy_->TableExists("$SQL$FUNCTIONS", "")) {
    ASSERT_EQ(database_->sdbDeleteTable("$SQL$FUNCTIONS", ""), 0) << vxtest::PendingText();
  }
  TvxDataDictionary d;
  d.GetFieldsDescriptor()->AddField("Title", "", vxtShortString, 128, 0, true);
  d.GetFieldsDescriptor()->AddField("Code", "", vxtBlob, 0, 0, false);
  d.AddBlobDescriptor();
  ASSERT_EQ(database_->sdbCreateTable(false, "$SQL$FUNCTIONS", "", &d, static_cast<TvxTableScope>(0)), 0)
      << vxtest::PendingText();
  EXPECT_EQ(Raised([&] { TvxSqlPSMDictionary c(proxy_.get(), dmPersistant); }),
            "OrvaneDB: Internal error. System table field not found:Name [no error code]");
  // Nothing was changed: the table keeps its layout.
  std::unique_ptr<TvxSqlTableProxy> t(proxy_->OpenTable(nullptr, "", "$SQL$FUNCTIONS", "", 1, true, ""));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->FieldByName("Title")->sfpGetRealType(), vxtShortString);
}

}  // namespace
