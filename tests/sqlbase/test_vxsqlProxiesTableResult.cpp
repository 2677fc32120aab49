// Tests of the table proxy's intermediate result tables (sorted, distinct,
// ranges, renamed copies, structure copies), record references and the
// structure changes by restructure.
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

class SqlResultTables : public vxtest::ServerFixture {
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
  // Table "T" (ID int, Name string, Extra int) of the given rows (a
  // negative Extra is NULL, an empty name is NULL).
  std::unique_ptr<TvxSqlTableProxy> Make(const std::vector<std::tuple<int, std::string, int>>& rows,
                                         const std::string& name = "T") {
    auto d = std::make_unique<TvxDataDictionary>();
    d->GetFieldsDescriptor()->AddField("ID", "", vxtInt32, 0, 0, false);
    d->GetFieldsDescriptor()->AddField("Name", "", vxtNullString, 20, 0, false);
    d->GetFieldsDescriptor()->AddField("Extra", "", vxtInt32, 0, 0, false);
    EXPECT_EQ(database_->CreateTable(false, name, "", d.get(), 0, false), 0) << vxtest::PendingText();
    auto t = Open(name);
    for (auto& [id, text, extra] : rows) {
      t->InitRecord();
      Set(*t, "ID", TvxVariant(int32_t(id)));
      Set(*t, "Name", text.empty() ? TvxVariant::Null() : TvxVariant(vxStringToWideString(text)));
      Set(*t, "Extra", extra < 0 ? TvxVariant::Null() : TvxVariant(int32_t(extra)));
      EXPECT_EQ(t->InsertRecord(true), 0);
    }
    return t;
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
  // Every row as "id,name,extra" ("-" for NULL), in the table's order.
  static std::vector<std::string> Rows(TvxSqlTableProxy& t) {
    std::vector<std::string> out;
    for (bool ok = t.First(); ok; ok = t.Next()) {
      std::string row;
      for (int32_t i = 0; i < t.stpGetFieldCount(); ++i) {
        TvxVariant v;
        t.stpGetField(i)->GetValue(nullptr, v);
        row += (i ? "," : "") + (v.IsNull() || v.IsEmpty() ? std::string("-") : v.AsString());
      }
      out.push_back(row);
    }
    return out;
  }
  std::unique_ptr<TvxSqlDatabaseProxy> proxy_;
};

TEST_F(SqlResultTables, CopyRangeSkipsAndCounts) {
  auto t = Make({{1, "a", 1}, {2, "b", 2}, {3, "c", 3}, {4, "d", 4}});
  struct TCase {
    int64_t Count, Skip;
    std::vector<std::string> Expected;
  } cases[] = {
      {2, 0, {"1,a,1", "2,b,2"}},
      {2, 1, {"2,b,2", "3,c,3"}},
      {10, 3, {"4,d,4"}},  // skipping one less than the table holds: the last record
      {10, 4, {}},         // skipping all of them: empty
      {0, 0, {}},          // count 0: an empty table all the same
      {-1, 0, {}},
  };
  for (const TCase& c : cases) {
    std::unique_ptr<TvxSqlTableProxy> r(t->CopyRange(nullptr, c.Count, c.Skip, true, 0));
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->Temporary);
    EXPECT_EQ(Rows(*r), c.Expected) << c.Count << " " << c.Skip;
  }
}

TEST_F(SqlResultTables, SortedAndDistinctCopies) {
  auto t = Make({{3, "c", 1}, {1, "", -1}, {2, "b", 5}, {1, "", -1}, {3, "c", 1}, {2, "b", 6}});
  std::unique_ptr<TvxSqlTableProxy> sorted(t->CopySorted(nullptr));
  EXPECT_EQ(sorted->GetActiveIndexName(), "#SORTINDEX");
  EXPECT_EQ(Rows(*sorted), (std::vector<std::string>{"1,-,-", "1,-,-", "2,b,5", "2,b,6", "3,c,1", "3,c,1"}));
  // (1, Null, Null) twice is one row: Null equals Null here.
  std::unique_ptr<TvxSqlTableProxy> distinct(t->CopyDistinct(nullptr, nullptr, false, true, 0, false, false));
  EXPECT_EQ(Rows(*distinct), (std::vector<std::string>{"1,-,-", "2,b,5", "2,b,6", "3,c,1"}));
  // Already ordered: neighbours only.
  std::unique_ptr<TvxSqlTableProxy> again(sorted->CopyDistinct(nullptr, nullptr, true, true, 0, false, false));
  EXPECT_EQ(Rows(*again), Rows(*distinct));
}

// A proxy takes over another's cursor: its own field proxies then read the
// other's rows, in the other's active index; the other is freed.
TEST_F(SqlResultTables, TakeCursorFromKeepsTheFieldsAndTheOthersIndex) {
  auto t = Make({{1, "a", 1}, {2, "b", 2}});
  auto u = Make({{7, "q", 70}, {5, "p", 50}, {6, "r", 60}}, "U");
  std::unique_ptr<TvxSqlTableProxy> sorted(u->CopySorted(nullptr));  // "#SORTINDEX" active
  TvxSqlFieldProxy* id = t->FieldByName("ID");
  t->TakeCursorFrom(sorted.release());
  EXPECT_EQ(t->GetActiveIndexName(), "#SORTINDEX");
  EXPECT_EQ(Rows(*t), (std::vector<std::string>{"5,p,50", "6,r,60", "7,q,70"}));
  ASSERT_TRUE(t->First());
  TvxVariant v;
  id->GetValue(nullptr, v);  // the field proxy taken before the hand-over
  EXPECT_EQ(v.AsInteger(), 5);
  // A stored table's cursor without an index set: stored order.
  auto plain = Open("U");
  t->TakeCursorFrom(plain.release());
  EXPECT_EQ(Rows(*t), (std::vector<std::string>{"7,q,70", "5,p,50", "6,r,60"}));
  // Another layout is refused and leaves both as they were.
  TvxSqlFieldDefList defs;
  defs.Add("X", "", vxtInt32, 0, 0, 1, 1, false, 0, TvxVariant(), false, nullptr, nullptr);
  std::unique_ptr<TvxSqlTableProxy> narrow(proxy_->CreateTempTable(nullptr, &defs));
  EXPECT_THROW(t->TakeCursorFrom(narrow.get()), EvxSqlTableProxyException);
  EXPECT_EQ(Rows(*t).size(), 3u);
  EXPECT_EQ(narrow->stpGetFieldCount(), 1);
}

TEST_F(SqlResultTables, CopyWithNamesAndStructureCopies) {
  auto t = Make({{1, "a", 7}, {2, "b", 8}});
  std::unique_ptr<TvxSqlTableProxy> named(t->CopyWithNames({"K", "L"}, 0));
  EXPECT_EQ(named->stpGetField(0)->sfpGetName(), "K");
  EXPECT_EQ(named->stpGetField(1)->sfpGetName(), "L");
  EXPECT_EQ(named->stpGetField(2)->sfpGetName(), "Extra");
  EXPECT_EQ(Rows(*named), (std::vector<std::string>{"1,a,7", "2,b,8"}));

  // Onto an existing name: the table is replaced.
  Make({{9, "z", 9}}, "Target").reset();
  const std::vector<std::string> names{"NewID"};
  t->CopyStructureTo("", "Target", true, &names, true);
  auto target = Open("Target");
  EXPECT_EQ(target->stpGetField(0)->sfpGetName(), "NewID");
  EXPECT_EQ(Rows(*target), (std::vector<std::string>{"1,a,7", "2,b,8"}));
  EXPECT_EQ(target->GetIndexName(0), "Sequential Access Index");

  // A local temporary target belongs to the database proxy.
  t->CopyStructureTo("", "#copy", true, nullptr, true);
  std::unique_ptr<TvxSqlTableProxy> local(proxy_->OpenTempTable(nullptr, "#copy"));
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(Rows(*local), (std::vector<std::string>{"1,a,7", "2,b,8"}));
  // Copying again replaces it (the target name is dropped first).
  t->CopyStructureTo("", "#copy", false, nullptr, true);
  local.reset(proxy_->OpenTempTable(nullptr, "#copy"));
  ASSERT_NE(local, nullptr);
  EXPECT_TRUE(Rows(*local).empty());
}

TEST_F(SqlResultTables, RecordReferencesAndScans) {
  auto t = Make({{1, "a", 1}, {2, "b", 2}, {3, "c", 3}});
  std::vector<uint64_t> refs;
  std::vector<int> ids;
  t->ScanRecords(false, [&] {
    refs.push_back(t->GetRefNr());
    TvxVariant v;
    t->FieldByName("ID")->GetValue(nullptr, v);
    ids.push_back(v.AsInteger());
    return true;
  });
  ASSERT_EQ(ids, (std::vector<int>{1, 2, 3}));
  std::vector<int> backwards;
  t->ScanRecords(true, [&] {
    TvxVariant v;
    t->FieldByName("ID")->GetValue(nullptr, v);
    backwards.push_back(v.AsInteger());
    return backwards.size() < 2;  // stops when asked
  });
  EXPECT_EQ(backwards, (std::vector<int>{3, 2}));
  ASSERT_TRUE(t->GotoRefNr(refs[1]));
  TvxVariant v;
  t->FieldByName("Name")->GetValue(nullptr, v);
  EXPECT_EQ(v.AsString(), "b");
  EXPECT_EQ(t->GetRefNr(), refs[1]);
  ASSERT_TRUE(t->Next());  // positioned: the next record follows
  t->FieldByName("ID")->GetValue(nullptr, v);
  EXPECT_EQ(v.AsInteger(), 3);
  EXPECT_FALSE(t->GotoRefNr(0));
}

TEST_F(SqlResultTables, ColumnChangesRestructureTheTable) {
  Make({{1, "a", 7}, {2, "b", -1}}).reset();
  // Unchanged required flag: 0 and the cursor stays open.
  auto t = Open("T");
  EXPECT_EQ(t->SetColumnRequired("ID", false), 0);
  EXPECT_NE(t->stpGetCursor(), nullptr);
  EXPECT_NE(Raised([&] { t->SetColumnRequired("Missing", true); }).find("Column Missing not found in table"),
            std::string::npos);
  // Each change closes the proxy's cursor; the next proxy sees the result.
  EXPECT_EQ(t->AddColumn("Added", "", vxtInt32, 0, 0, false, 1, TvxVariant(int32_t{5}), 1, 1, 0, 0, false, false,
                         false, false, false),
            0)
      << vxtest::PendingText();
  EXPECT_EQ(t->stpGetCursor(), nullptr);
  t = Open("T");
  EXPECT_EQ(Rows(*t), (std::vector<std::string>{"1,a,7,5", "2,b,-,5"}));  // the new column takes its default
  EXPECT_EQ(t->RenameColumn("Extra", "More"), 0) << vxtest::PendingText();
  t = Open("T");
  ASSERT_NE(t->FieldByName("More"), nullptr);
  EXPECT_EQ(Rows(*t), (std::vector<std::string>{"1,a,7,5", "2,b,-,5"}));  // the values follow the new name
  EXPECT_EQ(t->DropColumn("Name"), 0) << vxtest::PendingText();
  t = Open("T");
  EXPECT_EQ(Rows(*t), (std::vector<std::string>{"1,7,5", "2,-,5"}));
  EXPECT_EQ(t->SetColumnDefault("More", TvxVariant(int32_t{3})), 0);
  t = Open("T");
  t->InitRecord();
  Set(*t, "ID", TvxVariant(int32_t{3}));
  ASSERT_EQ(t->InsertRecord(true), 0);
  EXPECT_EQ(Rows(*t).back(), "3,3,5");  // both defaults applied
  EXPECT_EQ(t->DropColumnDefault("ID"), 0);  // none: no restructure
  EXPECT_NE(t->stpGetCursor(), nullptr);
  EXPECT_EQ(t->SetTableDescription("the table"), 0);
  t = Open("T");
  EXPECT_EQ(t->stpGetCursor()->GetDataDictionary()->GetFilesDescriptor()->GetFile(0)->GetDescription(), "the table");
}

TEST_F(SqlResultTables, CheckConstraintsRunThroughTheCheckStatementClass) {
  // The table's CHECK validations run through the SQL engine's CHECK
  // statement class, which the front end installs at its start-up; the
  // restructure keeps the rows.
  Make({{1, "a", 7}}).reset();
  auto t = Open("T");
  EXPECT_EQ(RaisedCode([&] { t->AddCheckConstraint("", "ID > 0"); }), -1) << "nothing raised";
  t = Open("T");
  auto* v = t->stpGetCursor()->GetDataDictionary()->GetFieldsDescriptor()->GetValidations();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->Count(), 1);
  EXPECT_EQ(Rows(*t), (std::vector<std::string>{"1,a,7"}));
  // Dropping a constraint the table does not have changes nothing.
  EXPECT_FALSE(t->DropCheckConstraint("nothing"));
  EXPECT_NE(t->stpGetCursor(), nullptr);
}

}  // namespace

namespace {

TEST_F(SqlResultTables, ForeignKeysAreRecordedOnBothTablesAndDropped) {
  {
    auto m = std::make_unique<TvxDataDictionary>();
    m->GetFieldsDescriptor()->AddField("MID", "", vxtInt32, 0, 0, false);
    auto* ix = m->GetIndicesDescriptor()->AddIndex("ixMID", 0, nullptr, nullptr, "", 1);
    static_cast<TvxCompKeyDescriptor*>(ix->GetKeyDescriptor())->AddKeyField(0);
    ASSERT_EQ(database_->CreateTable(false, "M", "", m.get(), 0, false), 0) << vxtest::PendingText();
    auto d = std::make_unique<TvxDataDictionary>();
    d->GetFieldsDescriptor()->AddField("DID", "", vxtInt32, 0, 0, false);
    d->GetFieldsDescriptor()->AddField("DM", "", vxtInt32, 0, 0, false);
    ASSERT_EQ(database_->CreateTable(false, "D", "", d.get(), 0, false), 0) << vxtest::PendingText();
    auto master = Open("M");
    master->InitRecord();
    Set(*master, "MID", TvxVariant(int32_t{1}));
    ASSERT_EQ(master->InsertRecord(true), 0);
  }
  TvxSqlForeignKeyConstraint fk;
  fk.Name = "FK_D_M";
  fk.ReferencedTable = "M";
  fk.ReferencedIndex = "ixMID";
  fk.AddColumn(1, vxtInt32);
  fk.UpdateRule = 1;  // block
  fk.DeleteRule = 0;  // cascade
  auto detail = Open("D");
  detail->AddForeignKeyConstraint(fk, nullptr);
  EXPECT_EQ(detail->stpGetCursor(), nullptr);  // restructured: only fit to be freed
  detail = Open("D");
  const std::string index = "$SQL$FOREIGNKEY$DETAIL$INDEX#0$M";
  ASSERT_TRUE(detail->stpIndexExists(index));
  EXPECT_TRUE(detail->RefersToTable("m"));
  EXPECT_FALSE(detail->RefersToTable("D"));
  auto master = Open("M");
  std::string referencing;
  EXPECT_TRUE(master->IsIndexReferenced("ixMID", referencing));
  EXPECT_EQ(referencing, "D");
  EXPECT_NE(Raised([&] { master->IsIndexReferenced("nope", referencing); })
                .find("Index descriptor for index \"nope\" not found"),
            std::string::npos);
  // The rules hold: a detail row needs its master; deleting the master
  // cascades.
  detail->InitRecord();
  Set(*detail, "DID", TvxVariant(int32_t{10}));
  Set(*detail, "DM", TvxVariant(int32_t{99}));
  EXPECT_NE(detail->InsertRecord(true), 0);
  Set(*detail, "DM", TvxVariant(int32_t{1}));
  EXPECT_EQ(detail->InsertRecord(true), 0) << vxtest::PendingText();
  ASSERT_TRUE(master->First());
  EXPECT_EQ(master->DeleteRecord(), 0) << vxtest::PendingText();
  EXPECT_FALSE(detail->First());
  // The same constraint name again is refused.
  detail.reset();
  detail = Open("D");
  EXPECT_NE(Raised([&] { detail->AddForeignKeyConstraint(fk, nullptr); }).find("Duplicate constraint name:FK_D_M"),
            std::string::npos);
  detail = Open("D");
  // Dropped: the detail table no longer refers to the master; a drop that
  // names no reference still restructures.
  detail->DropReferentialConstraint("M", "", index);
  detail = Open("D");
  EXPECT_FALSE(detail->RefersToTable("M"));
  detail->DropReferentialConstraint("M", "", index);
  EXPECT_EQ(detail->stpGetCursor(), nullptr);
}

}  // namespace
