// Tests of vxsqlProxiesTable (its index side).
//
// The index side of the table proxy: describing and finding indices and
// constraints, key sizes, making an index active and ranges over it.
#include <gtest/gtest.h>

#include "../server/server_test_util.h"
#include "sqlbase_test_util.h"
#include "vxsdDataDictionary.h"
#include "vxsqlProxies.h"
#include "vxsqlProxiesFieldDefs.h"
#include "vxsqlProxiesTable.h"

using namespace sqltest;

namespace {

class SqlTableProxyIndex : public vxtest::ServerFixture {
 protected:
  void SetUp() override {
    vxtest::ServerFixture::SetUp();
    StartSql();
    Folder();
    ASSERT_NE(database_, nullptr);
    proxy_ = std::make_unique<TvxSqlDatabaseProxy>(database_, 0, 2048);
    TvxSqlFieldDefList defs;
    for (auto [name, type, units] : {std::tuple{"ID", vxtInt32, 0}, std::tuple{"Code", vxtNullString, 10},
                                     std::tuple{"Other", vxtInt32, 0}, std::tuple{"Note", vxtNullString, 10}})
      defs.Add(name, "", type, units, 0, 1, 1, false, 0, TvxVariant(), false, nullptr, nullptr);
    proxy_->CreateTable("T", &defs,
                        {2, 1, -1, 0, 0, -1,         // primary key on ID
                         2, 0, 0, 1, 0, -1,          // UNIQUE (Code), named
                         1, 0, -1, 2, 0, 1, 0, -1},  // plain index (Other, Code)
                        0, 0, 0, "", "", "", {}, 2048, 0, "", {}, {"UQ_CODE"}, 0, false, false, false, false, false);
    table_.reset(proxy_->OpenTable(nullptr, "", "T", "", 1, true, ""));
    ASSERT_NE(table_, nullptr);
    for (int i = 1; i <= 5; ++i) {
      table_->InitRecord();
      Set("ID", TvxVariant(int32_t{i}));
      Set("Code", TvxVariant(std::u16string(1, static_cast<char16_t>(u'a' + i))));
      Set("Other", TvxVariant(int32_t{i}));
      ASSERT_EQ(table_->InsertRecord(true), 0) << vxtest::PendingText();
    }
  }
  void TearDown() override {
    table_.reset();
    proxy_.reset();
    vxtest::ServerFixture::TearDown();
  }
  void Set(const char* field, const TvxVariant& v) {
    static_cast<TvxSqlTableFieldProxy*>(table_->FieldByName(field))->SetValue(v, false, true);
  }
  std::vector<int32_t> Others() {
    std::vector<int32_t> out;
    for (bool ok = table_->First(); ok; ok = table_->Next()) {
      TvxVariant v;
      table_->FieldByName("Other")->GetValue(nullptr, v);
      out.push_back(v.AsInteger());
    }
    return out;
  }
  std::unique_ptr<TvxSqlDatabaseProxy> proxy_;
  std::unique_ptr<TvxSqlTableProxy> table_;
};

TEST_F(SqlTableProxyIndex, DescribesIndicesAndConstraints) {
  TvxSqlTableProxy& t = *table_;
  const int32_t count = t.GetIndexCount();
  ASSERT_GE(count, 3);
  EXPECT_EQ(t.GetIndexName(t.IndexOfIndex("$sql$index#0")), "$SQL$INDEX#0");
  EXPECT_EQ(t.IndexOfIndex("missing"), -1);
  EXPECT_EQ(RaisedCode([&] { t.GetIndexName(count); }), 9986);
  EXPECT_TRUE(t.HasPrimaryKey());
  EXPECT_EQ(t.GetPrimaryIndexName(), "$SQL$PRIMARYKEY$INDEX#0");
  EXPECT_EQ(t.MakeUniqueIndexName("$sql$Index#"), "$sql$Index#1");
  EXPECT_EQ(t.MakeUniqueIndexName("X"), "X0");

  EXPECT_EQ(t.GetIndexNameForConstraint("uq_code", false), "$SQL$UNIQUE$INDEX#0");
  EXPECT_EQ(t.GetIndexNameForConstraint("none", true), "");
  EXPECT_NE(Raised([&] { t.GetIndexNameForConstraint("none", false); }).find("No such constraint found:\"none\""),
            std::string::npos);

  std::string text;
  EXPECT_TRUE(t.DescribeFieldIndex("code", text));
  EXPECT_EQ(text, "Index: $SQL$UNIQUE$INDEX#0 - Constraint: UQ_CODE");
  EXPECT_FALSE(t.DescribeFieldIndex("Note", text));
  EXPECT_NE(Raised([&] { t.DescribeFieldIndex("Nope", text); }).find("Unknown column:Nope"), std::string::npos);

  uint8_t dup = 9;
  std::string constraint;
  TvxSqlIndexSegmentInfoArray segments;
  int32_t segmentCount = 0;
  bool filtered = true;
  t.GetIndexInfo("$SQL$INDEX#0", dup, constraint, segments, segmentCount, filtered);
  EXPECT_EQ(dup, 2);
  EXPECT_EQ(constraint, "");
  EXPECT_FALSE(filtered);
  ASSERT_EQ(segmentCount, 2);
  EXPECT_EQ(segments[0].FieldNumber, 2);
  EXPECT_EQ(segments[1].FieldNumber, 1);
  EXPECT_TRUE(segments[0].Ascending);

  struct TUnique {
    std::vector<std::string> Columns;
    bool AcceptIgnoringNulls;
    bool Has;
  } unique[] = {{{"ID"}, true, true}, {{"code"}, false, false}, {{"Code"}, true, true}, {{"Other"}, true, false}};
  for (const auto& c : unique) EXPECT_EQ(t.HasUniqueIndexOn(c.Columns, c.AcceptIgnoringNulls), c.Has) << c.Columns[0];
  EXPECT_TRUE(t.HasIndexWithLeadingColumns({"other", "CODE"}, 2));
  EXPECT_FALSE(t.HasIndexWithLeadingColumns({"Code", "Other"}, 2));
  EXPECT_FALSE(t.HasIndexWithLeadingColumns({"Other", "Code", "ID"}, 2));  // more columns than key fields

  EXPECT_NE(Raised([&] { t.CheckUniqueConstraintUnused({1}); })
                .find("Table T already has a unique constraint with this set of columns"),
            std::string::npos);
  EXPECT_NO_THROW(t.CheckUniqueConstraintUnused({2}));
  EXPECT_NO_THROW(t.CheckUniqueConstraintUnused({1, 2}));
}

TEST_F(SqlTableProxyIndex, KeysFitThePageByTheirLengthAndDuplicates) {
  TvxSqlTableProxy& t = *table_;
  EXPECT_TRUE(t.stpKeyFitsPage(t.FindIndexByName("$SQL$INDEX#0")));
  // A key of about 1.5 KB needs more than a 4 KB page in either formula.
  TvxDataDictionary d;
  d.GetFieldsDescriptor()->AddField("Wide", "", vxtNullString, 1500, 0, false);
  TvxIndexDescriptor* wide = d.GetIndicesDescriptor()->AddIndex("W", 0, nullptr, nullptr, "", 0);
  dynamic_cast<TvxCompKeyDescriptor*>(wide->GetKeyDescriptor())->AddKeyField(0);
  EXPECT_FALSE(t.stpKeyFitsPage(wide));
}

TEST_F(SqlTableProxyIndex, ActiveIndexAndRanges) {
  TvxSqlTableProxy& t = *table_;
  t.SetIndex("$SQL$INDEX#0");
  EXPECT_EQ(t.GetActiveIndexName(), "$SQL$INDEX#0");
  EXPECT_EQ(t.GetIndexSegmentCount(), 2);
  EXPECT_NO_THROW(t.SetIndex("$SQL$INDEX#0"));  // the active name: nothing to do

  // (2, unassigned) .. (4, unassigned): a one-field range on Other.
  t.SetRange({TvxVariant(int32_t{2}), TvxVariant()}, {TvxVariant(int32_t{4}), TvxVariant()}, 2, 2, true, true, 0);
  EXPECT_EQ(Others(), (std::vector<int32_t>{2, 3, 4}));
  t.SetRange({TvxVariant(int32_t{2})}, {TvxVariant(int32_t{4})}, 1, 1, false, false, 0);
  EXPECT_EQ(Others(), (std::vector<int32_t>{3}));
  t.SetRangeEqual(TvxVariant(int32_t{5}));
  EXPECT_EQ(Others(), (std::vector<int32_t>{5}));
  EXPECT_EQ(t.ResetRange(), 0);
  EXPECT_EQ(Others().size(), 5u);

  try {
    t.SetIndex("Missing");
    ADD_FAILURE() << "nothing raised";
  } catch (const EvxSqlDatabaseProxyException& e) {
    EXPECT_NE(e.Message().find("Unable to set active index to \"Missing\" on table \"T\". Reason: "), std::string::npos)
        << e.Message();
  }
  EXPECT_EQ(t.GetActiveIndexName(), "$SQL$INDEX#0");  // a failed switch keeps the name

  t.SetIndex("$SQL$PRIMARYKEY$INDEX#0");
  t.stpDropIndex("$SQL$INDEX#0");
  EXPECT_EQ(t.IndexOfIndex("$SQL$INDEX#0"), -1);
  EXPECT_THROW(t.stpDropIndex("$SQL$INDEX#0"), EvxSqlTableProxyException);
}

}  // namespace

namespace {

// Indices over ID: A plain, B also over Code with Nulls filtered out, C plain;
// T over Code as a text key ignoring case; S over Code case-sensitive.
class SqlTableProxyIndexSearch : public vxtest::ServerFixture {
 protected:
  void SetUp() override {
    vxtest::ServerFixture::SetUp();
    StartSql();
    Folder();
    ASSERT_NE(database_, nullptr);
    proxy_ = std::make_unique<TvxSqlDatabaseProxy>(database_, 0, 2048);
    auto d = std::make_unique<TvxDataDictionary>();
    d->GetFieldsDescriptor()->AddField("ID", "", vxtInt32, 0, 0, false);
    d->GetFieldsDescriptor()->AddField("Code", "", vxtNullString, 10, 0, false);
    TvxMainIndicesDescriptor* ix = d->GetIndicesDescriptor();
    auto add = [&](const char* name, std::vector<std::pair<int, TvxNullBehaviour>> fields) {
      auto* key = dynamic_cast<TvxCompKeyDescriptor*>(ix->AddIndex(name, 0, nullptr, nullptr, "", 2)->GetKeyDescriptor());
      for (auto [f, nb] : fields) key->AddKeyField(f)->SetNullBehaviour(nb);
      return key;
    };
    add("A", {{0, nbTop}});
    add("B", {{0, nbTop}, {1, nbFilterNull}});
    add("C", {{0, nbTop}, {1, nbTop}});
    for (auto [name, ignoreCase] : {std::pair{"T", true}, std::pair{"S", false}}) {
      auto* key = dynamic_cast<TvxCompKeyDescriptor*>(ix->AddIndex(name, 0, nullptr, nullptr, "", 2)->GetKeyDescriptor());
      auto* text = static_cast<TvxTextKeyFieldDescriptor*>(
          key->AddKeyField(1, TvxKeyFieldDescriptor::TClass::Of<TvxTextKeyFieldDescriptor>()));
      text->SetIgnoreCase(ignoreCase);
    }
    ASSERT_EQ(database_->sdbCreateTable(false, "S", "", d.get(), TvxTableScope(0)), 0) << vxtest::PendingText();
    table_.reset(proxy_->OpenTable(nullptr, "", "S", "", 0, true, ""));
    ASSERT_NE(table_, nullptr);
  }
  void TearDown() override {
    table_.reset();
    proxy_.reset();
    vxtest::ServerFixture::TearDown();
  }
  std::unique_ptr<TvxSqlDatabaseProxy> proxy_;
  std::unique_ptr<TvxSqlTableProxy> table_;
};

TEST_F(SqlTableProxyIndexSearch, IndicesForAFieldStopAtOneThatFiltersNulls) {
  std::vector<std::string> names;
  EXPECT_EQ(table_->GetIndexNamesForField(table_->FieldByName("ID"), false, false, false, names), 1);
  EXPECT_EQ(names, (std::vector<std::string>{"A"}));  // the search ends at B, it does not skip it
  EXPECT_EQ(table_->GetIndexNamesForField(table_->FieldByName("ID"), false, true, false, names), 3);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "C"}));
  // Without the text-key test both text indices over Code count.
  table_->GetIndexNamesForField(table_->FieldByName("Code"), false, true, false, names);
  EXPECT_EQ(names, (std::vector<std::string>{"T", "S"}));
}

TEST_F(SqlTableProxyIndexSearch, IndexForLeadingFields) {
  struct TCase {
    std::vector<int32_t> Fields;
    bool TextKey, Nulls, CaseSensitive;
    const char* Index;
  } cases[] = {
      {{0}, false, false, false, "A"},
      {{0, 1}, false, false, false, "B"},  // without the null flag only filtering non-Nulls out refuses
      {{0, 1}, false, true, false, "C"},   // with it B's second field, which filters Nulls out, refuses B
      {{1}, true, true, false, "T"},         {{1}, false, true, true, "S"},
      {{}, false, false, false, ""},         {{1, 0}, false, false, false, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(table_->FindIndexForFields(c.Fields, c.TextKey, c.Nulls, false, c.CaseSensitive), c.Index)
        << c.Fields.size() << c.TextKey << c.Nulls << c.CaseSensitive;
}

}  // namespace
