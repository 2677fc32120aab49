// Virtual system tables: the registry, #META and #DUMMY, and opening them
// by name through the database proxy.
#include <algorithm>

#include "../server/server_test_util.h"
#include "sqlbase_test_util.h"
#include "vxsqlDicTables.h"
#include "vxsqlProxies.h"
#include "vxsrServerSession.h"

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
    vxSqlFrontStartup();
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

// The filter service answers what a test sets; restored afterwards.
std::vector<std::pair<std::string, TvxVariant>> gFilterPairs;
bool FakeFilters(TvxSqlNode*, std::vector<std::pair<std::string, TvxVariant>>& pairs) {
  pairs = gFilterPairs;
  return true;
}

class SqlSystemTablesScans : public SqlSystemTablesByName {
 protected:
  void SetUp() override {
    SqlSystemTablesByName::SetUp();
    saved_ = vxSqlSystemTableServices.EqualityFilters;
    vxSqlSystemTableServices.EqualityFilters = FakeFilters;
    for (const char* name : {"A1", "B2", "C3"}) {
      auto d = vxtest::MakeDictionary();
      ASSERT_EQ(database_->CreateTable(false, name, "", d.get(), 0, false), 0) << vxtest::PendingText();
    }
  }
  void TearDown() override {
    vxSqlSystemTableServices.EqualityFilters = saved_;
    gFilterPairs.clear();
    SqlSystemTablesByName::TearDown();
  }
  std::unique_ptr<TvxSqlDicTable> Open(const char* name) {
    return std::unique_ptr<TvxSqlDicTable>(
        static_cast<TvxSqlDicTable*>(proxy_->OpenTable(nullptr, "", name, "", 0, false, "")));
  }
  // TABLE_INDEX|TABLE_NAME|FIELD_NAME of every row a scan presents.
  static std::vector<std::string> Scan(TvxSqlDicTable* t) {
    std::vector<std::string> rows;
    t->ScanRecords(false, [&] {
      rows.push_back(Text(t->FieldByName("TABLE_INDEX")) + "|" + Text(t->FieldByName("TABLE_NAME")) + "|" +
                     Text(t->FieldByName("FIELD_NAME")));
      return true;
    });
    return rows;
  }
  decltype(vxSqlSystemTableServices.EqualityFilters) saved_ = nullptr;
};

TEST_F(SqlSystemTablesScans, AFilteredScanEnumeratesOneTableWithoutCopying) {
  TvxSqlNode* select = reinterpret_cast<TvxSqlNode*>(this);  // only passed on to the service
  const struct {
    std::vector<std::pair<std::string, TvxVariant>> Pairs;
    std::vector<std::string> Rows;
    bool Materialised;
  } cases[] = {
      {{{"TABLE_NAME", TvxVariant(u"b2")}}, {"1|B2|ID"}, false},
      {{{"TABLE_NAME", TvxVariant(u"B2")}, {"TABLE_NAME", TvxVariant(u"b2")}}, {"1|B2|ID"}, false},
      {{{"TABLE_NAME", TvxVariant(u"NOSUCH")}}, {}, false},
      {{{"FIELD_NAME", TvxVariant(u"ID")}}, {"0|A1|ID", "1|B2|ID", "2|C3|ID"}, true},
      {{{"TABLE_NAME", TvxVariant(u"B%")}}, {"0|A1|ID", "1|B2|ID", "2|C3|ID"}, false},
      {{{"TABLE_NAME", TvxVariant(u"A1")}, {"TABLE_NAME", TvxVariant(u"C3")}}, {"0|A1|ID", "1|B2|ID", "2|C3|ID"},
       false},
  };
  for (const auto& c : cases) {
    gFilterPairs = c.Pairs;
    std::unique_ptr<TvxSqlDicTable> fields = Open("#FIELDS");
    fields->PrepareForSelect(select);
    EXPECT_EQ(Scan(fields.get()), c.Rows);
    EXPECT_EQ(fields->IsMaterialised(), c.Materialised);
    // A second scan presents the same rows.
    EXPECT_EQ(Scan(fields.get()), c.Rows);
  }
}

TEST_F(SqlSystemTablesScans, AnUnfilteredScanServesFromTheTemporaryTable) {
  std::unique_ptr<TvxSqlDicTable> tables = Open("#TABLES");
  // Counting walks the computed rows and copies nothing.
  EXPECT_EQ(tables->GetRecordCount(), 3u);
  EXPECT_FALSE(tables->IsMaterialised());
  // Computed rows cannot be read by reference.
  EXPECT_EQ(Raised([&] { tables->GotoRefNr(1); }),
            "OrvaneDB: GetRecordByID is not supported on virtual meta-tables [no error code]");
  std::vector<uint64_t> refs;
  std::vector<std::string> names;
  tables->ScanRecords(false, [&] {
    refs.push_back(tables->GetRefNr());
    names.push_back(Text(tables->FieldByName("TABLE_NAME")));
    return true;
  });
  EXPECT_TRUE(tables->IsMaterialised());
  ASSERT_NE(tables->GetTempTable(), nullptr);
  EXPECT_EQ(names, (std::vector<std::string>{"A1", "B2", "C3"}));
  EXPECT_EQ(tables->GetRecordCount(), 3u);
  // References lead back to their rows; backwards scans run in reverse.
  ASSERT_EQ(refs.size(), 3u);
  ASSERT_TRUE(tables->GotoRefNr(refs[1]));
  EXPECT_EQ(Text(tables->FieldByName("TABLE_NAME")), "B2");
  EXPECT_EQ(Text(tables->FieldByName("TABLE_INDEX")), "1");
  names.clear();
  tables->ScanRecords(true, [&] {
    names.push_back(Text(tables->FieldByName("TABLE_NAME")));
    return names.size() < 2;
  });
  EXPECT_EQ(names, (std::vector<std::string>{"C3", "B2"}));
  // The null row of an outer join, then the rows again.
  tables->SetNullRecord();
  EXPECT_EQ(Text(tables->FieldByName("TABLE_NAME")), "NULL");
  EXPECT_TRUE(tables->FieldByName("COLUMNS")->IsNull());
  ASSERT_TRUE(tables->First());
  EXPECT_EQ(Text(tables->FieldByName("TABLE_NAME")), "A1");
  EXPECT_EQ(Text(tables->FieldByName("COLUMNS")), "1");
}

// Indices and ranges are the temporary table's: none before the rows are
// copied, an added index materialises them and then serves ranges.
TEST_F(SqlSystemTablesScans, IndicesAndRangesGoToTheTemporaryTable) {
  std::unique_ptr<TvxSqlDicTable> tables = Open("#TABLES");
  TvxSqlFieldProxy* name = tables->FieldByName("TABLE_NAME");
  std::vector<std::string> names;
  EXPECT_EQ(tables->GetIndexCount(), 0);
  EXPECT_EQ(tables->stpGetCursor(), nullptr);
  EXPECT_EQ(tables->GetIndexNamesForField(name, false, true, false, names), 0);
  EXPECT_EQ(tables->ResetRange(), 0);
  EXPECT_NO_THROW(tables->SetIndex(""));
  EXPECT_NE(Raised([&] { tables->SetIndex("ByName"); }), "(nothing raised)");
  EXPECT_NE(Raised([&] { tables->SetRangeEqual(TvxVariant(u"B2")); }), "(nothing raised)");
  EXPECT_FALSE(tables->IsMaterialised());

  ASSERT_TRUE(tables->AddVirtualIndex("ByName", {"TABLE_NAME"}));
  ASSERT_TRUE(tables->IsMaterialised());
  EXPECT_EQ(tables->stpGetCursor(), tables->GetTempTable()->stpGetCursor());
  EXPECT_TRUE(tables->stpIndexExists("BYNAME"));
  const int32_t indices = tables->GetIndexCount();
  EXPECT_EQ(indices, tables->GetTempTable()->GetIndexCount());
  EXPECT_EQ(tables->GetIndexName(tables->IndexOfIndex("ByName")), "ByName");
  EXPECT_EQ(tables->GetIndexNamesForField(name, false, true, false, names), 1);
  EXPECT_EQ(names, std::vector<std::string>{"ByName"});
  uint8_t duplicates = 0;
  std::string constraint;
  TvxSqlIndexSegmentInfoArray segments;
  int32_t segmentCount = 0;
  bool filtered = false;
  tables->GetIndexInfo("ByName", duplicates, constraint, segments, segmentCount, filtered);
  ASSERT_EQ(segmentCount, 1);
  EXPECT_EQ(segments[0].FieldNumber, name->GetFieldNumber());
  EXPECT_EQ(Raised([&] { tables->AddVirtualIndex("byname", {"TABLE_NAME"}); }),
            "OrvaneDB: An index named byname already exists on this table [no error code]");

  tables->SetIndex("ByName");
  EXPECT_EQ(tables->GetActiveIndexName(), "ByName");
  tables->SetRangeEqual(TvxVariant(u"B2"));
  auto scan = [&] {
    std::vector<std::string> rows;
    tables->ScanRecords(false, [&] {
      rows.push_back(Text(name) + "|" + Text(tables->FieldByName("TABLE_INDEX")));
      return true;
    });
    return rows;
  };
  EXPECT_EQ(scan(), std::vector<std::string>{"B2|1"});
  ASSERT_TRUE(tables->First());
  EXPECT_EQ(Text(name), "B2");
  EXPECT_FALSE(tables->Next());
  EXPECT_EQ(tables->ResetRange(), 0);
  EXPECT_EQ(scan(), (std::vector<std::string>{"A1|0", "B2|1", "C3|2"}));

  EXPECT_TRUE(tables->stpDropVirtualIndex("ByName"));
  EXPECT_EQ(tables->GetActiveIndexName(), "");
  EXPECT_EQ(tables->GetIndexCount(), indices - 1);
  EXPECT_EQ(tables->IndexOfIndex("ByName"), -1);
  EXPECT_FALSE(tables->stpDropVirtualIndex("ByName"));

  // A table-name filter spares the copy: no index is added for it.
  gFilterPairs = {{"TABLE_NAME", TvxVariant(u"C3")}};
  std::unique_ptr<TvxSqlDicTable> fields = Open("#FIELDS");
  fields->PrepareForSelect(reinterpret_cast<TvxSqlNode*>(this));
  EXPECT_FALSE(fields->AddVirtualIndex("ByField", {"FIELD_NAME"}));
  EXPECT_FALSE(fields->IsMaterialised());
  EXPECT_EQ(Scan(fields.get()), std::vector<std::string>{"2|C3|ID"});
}

TEST_F(SqlSystemTablesScans, ABackwardScanOfComputedRows) {
  gFilterPairs = {{"TABLE_NAME", TvxVariant(u"C3")}};
  std::unique_ptr<TvxSqlDicTable> files = Open("#FILES");
  files->PrepareForSelect(reinterpret_cast<TvxSqlNode*>(this));
  std::vector<std::string> rows;
  files->ScanRecords(true, [&] {
    rows.push_back(Text(files->FieldByName("TABLE_NAME")) + Text(files->FieldByName("FILE_INDEX")));
    return true;
  });
  EXPECT_EQ(rows, std::vector<std::string>{"C30"});
  EXPECT_FALSE(files->IsMaterialised());
}

}  // namespace
namespace {

// TABLE_TYPE and COMMIT_ACTION by the name's leading "#"s.
TEST_F(SqlSystemTablesScans, TableTypesFollowTheName) {
  for (const char* name : {"###G", "##L", "#L1", "###"}) {
    auto d = vxtest::MakeDictionary();
    ASSERT_EQ(database_->CreateTable(false, name, "", d.get(), 0, false), 0) << name << vxtest::PendingText();
  }
  std::unique_ptr<TvxSqlDicTable> tables = Open("#TABLES");
  std::vector<std::string> rows;
  for (bool ok = tables->First(); ok; ok = tables->Next())
    rows.push_back(Text(tables->FieldByName("TABLE_NAME")) + "|" + Text(tables->FieldByName("TABLE_TYPE")) + "|" +
                   Text(tables->FieldByName("COMMIT_ACTION")));
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{"###G|GLOBAL TEMPORARY|PRESERVE", "###|LOCAL TEMPORARY|PRESERVE",
                                            "##L|LOCAL TEMPORARY|PRESERVE", "#L1|LOCAL TEMPORARY|PRESERVE",
                                            "A1|BASE TABLE|NULL", "B2|BASE TABLE|NULL", "C3|BASE TABLE|NULL"}));
}

}  // namespace
