// Tests of vxsqlProxiesTable (its index side).
//
// The index side of the table proxy: describing and finding indices and
// constraints, key sizes, making an index active and ranges over it.
#include <gtest/gtest.h>

#include <random>
#include <tuple>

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

// The values of `field` in scan order (through a virtual index when one is active).
std::vector<int32_t> Scanned(TvxSqlTableProxy& t, const char* field, bool backward = false) {
  std::vector<int32_t> out;
  t.ScanRecords(backward, [&] {
    TvxVariant v;
    t.FieldByName(field)->GetValue(nullptr, v);
    out.push_back(v.IsNull() ? -1 : v.AsInteger());
    return true;
  });
  return out;
}

TEST_F(SqlTableProxyIndex, VirtualIndicesFollowTheTablesOwnAndScanThroughTheirKeyTable) {
  TvxSqlTableProxy& t = *table_;
  for (int i = 1; i <= 5; ++i) {  // Note: "n5", "n4", ... against Other 1, 2, ...
    t.SetIndex("$SQL$PRIMARYKEY$INDEX#0");
    t.SetRangeEqual(TvxVariant(int32_t{i}));
    ASSERT_TRUE(t.First());
    Set("Note", TvxVariant(u"n" + std::u16string(1, static_cast<char16_t>(u'0' + 6 - i))));
    ASSERT_EQ(t.ModifyRecord(), 0) << vxtest::PendingText();
  }
  t.ResetRange();
  const int32_t own = t.GetIndexCount();
  ASSERT_TRUE(t.AddVirtualIndex("V", {"Note", "Other"}));
  EXPECT_EQ(t.GetIndexCount(), own + 1);
  EXPECT_EQ(t.GetIndexName(own), "V");
  EXPECT_EQ(t.IndexOfIndex("V"), -1);  // not a table index
  EXPECT_TRUE(t.stpIndexExists("v"));
  EXPECT_EQ(t.MakeUniqueIndexName("V"), "V0");
  uint8_t dups = 0;
  std::string constraint;
  TvxSqlIndexSegmentInfoArray segments;
  int32_t count = 0;
  bool filtered = true;
  t.GetIndexInfo("V", dups, constraint, segments, count, filtered);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(segments[0].FieldNumber, 3);  // this table's Note, not the key table's field 0
  EXPECT_EQ(segments[1].FieldNumber, 2);
  EXPECT_EQ(dups, 2);
  EXPECT_FALSE(filtered);
  std::vector<std::string> names;
  EXPECT_EQ(t.GetIndexNamesForField(t.FieldByName("Note"), false, false, false, names), 1);
  EXPECT_EQ(names, std::vector<std::string>{"V"});

  // Refusals: an existing name raises, redundant or too wide ones add nothing.
  EXPECT_NE(Raised([&] { t.AddVirtualIndex("v", {"Other"}); }).find("An index named v already exists on this table"),
            std::string::npos);
  EXPECT_FALSE(t.AddVirtualIndex("W", {"Other", "Code"}));  // the table's index leads with both
  EXPECT_FALSE(t.AddVirtualIndex("W", {"ID", "Other"}));    // ID alone is unique
  EXPECT_FALSE(t.AddVirtualIndex("W", {"Note", "Other", "ID", "Code"}));
  EXPECT_EQ(t.GetIndexCount(), own + 1);

  // Scans in key order of the virtual index, ranges over its key.
  t.SetIndex("V");
  EXPECT_EQ(Scanned(t, "Other"), (std::vector<int32_t>{5, 4, 3, 2, 1}));
  t.SetRange({TvxVariant(u"n2")}, {TvxVariant(u"n4")}, 1, 1, true, false, 0);
  EXPECT_EQ(Scanned(t, "Other"), (std::vector<int32_t>{4, 3}));
  EXPECT_EQ(Scanned(t, "Other", true), (std::vector<int32_t>{3, 4}));
  // First and Next walk the virtual index too, and report the records they
  // stand on.
  EXPECT_EQ(Others(), (std::vector<int32_t>{4, 3}));
  EXPECT_EQ(t.GetRefNr(), 0u);
  EXPECT_EQ(t.ResetRange(), 0);
  std::vector<uint64_t> refs;
  for (bool ok = t.First(); ok; ok = t.Next()) refs.push_back(t.GetRefNr());
  EXPECT_EQ(Others(), (std::vector<int32_t>{5, 4, 3, 2, 1}));
  ASSERT_EQ(refs.size(), 5u);
  EXPECT_TRUE(t.GotoRefNr(refs[0]));
  TvxVariant other;
  t.FieldByName("Other")->GetValue(nullptr, other);
  EXPECT_EQ(other.AsInteger(), 5);
  EXPECT_EQ(Scanned(t, "ID").size(), 5u);
  // Switching to a table index leaves the key table.
  t.SetIndex("$SQL$PRIMARYKEY$INDEX#0");
  EXPECT_EQ(Scanned(t, "ID"), (std::vector<int32_t>{1, 2, 3, 4, 5}));
  t.SetIndex("V");
  t.stpFreeVirtualIndices();
  EXPECT_EQ(t.GetIndexCount(), own);
  EXPECT_FALSE(t.stpIndexExists("V"));
  EXPECT_EQ(Scanned(t, "ID").size(), 5u);
}

// A virtual index over an AUTOINC column keeps the stored numbers in its
// key table (a stored 0 numbered anew there was found under another key).
TEST_F(SqlTableProxyIndex, VirtualIndicesKeepStoredAutoIncNumbers) {
  TvxSqlFieldDefList defs;
  defs.Add("ID", "", vxtAutoInc, 0, 0, 1, 1, false, 0, TvxVariant(), false, nullptr, nullptr);
  defs.Add("K", "", vxtInt32, 0, 0, 1, 1, false, 0, TvxVariant(), false, nullptr, nullptr);
  proxy_->CreateTable("A", &defs, {}, 0, 0, 0, "", "", "", {}, 2048, 0, "", {}, {}, 0, false, false, false, false,
                      false);
  std::unique_ptr<TvxSqlTableProxy> a(proxy_->OpenTable(nullptr, "", "A", "", 1, true, ""));
  ASSERT_NE(a, nullptr);
  for (int i = 1; i <= 4; ++i) {
    a->InitRecord();
    static_cast<TvxSqlTableFieldProxy*>(a->FieldByName("K"))->SetValue(TvxVariant(int32_t{10 * i}), false, true);
    ASSERT_EQ(a->InsertRecord(true), 0) << vxtest::PendingText();
  }
  // K 40 gets the stored number 0.
  for (bool ok = a->First(); ok; ok = a->Next()) {
    TvxVariant k;
    a->FieldByName("K")->GetValue(nullptr, k);
    if (k.AsInteger() != 40) continue;
    static_cast<TvxSqlTableFieldProxy*>(a->FieldByName("ID"))->SetValue(TvxVariant(int32_t{0}), false, true);
    ASSERT_EQ(a->ModifyRecord(), 0) << vxtest::PendingText();
    break;
  }
  ASSERT_TRUE(a->AddVirtualIndex("V", {"ID", "K"}));
  a->SetIndex("V");
  std::vector<int32_t> ks;
  for (bool ok = a->First(); ok; ok = a->Next()) {
    TvxVariant k;
    a->FieldByName("K")->GetValue(nullptr, k);
    ks.push_back(k.AsInteger());
  }
  EXPECT_EQ(ks, (std::vector<int32_t>{40, 10, 20, 30}));
  a->SetRangeEqual(TvxVariant(int32_t{0}));
  ASSERT_TRUE(a->First());
  TvxVariant k;
  a->FieldByName("K")->GetValue(nullptr, k);
  EXPECT_EQ(k.AsInteger(), 40);
  EXPECT_FALSE(a->Next());
}

// A virtual index over numbers, dates and the like makes its key table when
// it is first made active (P4): until then it is described as it is
// afterwards (GetIndexInfo, GetIndexNamesForField under every search), and
// as an index whose key table was made at once (VirtualKeysAtOnce); made,
// it holds every record, also those inserted after it was added and those
// outside a range left on the cursor, in the order of the one made at once.
TEST_F(SqlTableProxyIndex, AVirtualIndexOfPlainKeysIsMadeWhenFirstActiveAndDescribedAlikeBefore) {
  TvxSqlFieldDefList defs;
  const std::tuple<const char*, TvxFieldType> columns[] = {
      {"N", vxtInt32},  {"S", vxtInt16},  {"B", vxtInt64},     {"W", vxtWord32}, {"Y", vxtByte},
      {"D", vxtDate},   {"H", vxtTime},   {"DT", vxtDateTime}, {"G", vxtGuid},   {"A", vxtAutoInc}};
  for (auto [name, type] : columns) defs.Add(name, "", type, 0, 0, 1, 1, false, 0, TvxVariant(), false, nullptr, nullptr);
  proxy_->CreateTable("P", &defs, {1, 0, -1, 0, 0, -1}, 0, 0, 0, "", "", "", {}, 2048, 0, "", {}, {}, 0, false, false,
                      false, false, false);  // an index on N
  std::unique_ptr<TvxSqlTableProxy> p(proxy_->OpenTable(nullptr, "", "P", "", 1, true, ""));
  ASSERT_NE(p, nullptr);
  std::vector<std::string> onN;
  ASSERT_EQ(p->GetIndexNamesForField(p->FieldByName("N"), false, true, false, onN), 1);
  std::mt19937 g(394);
  size_t total = 0;
  auto insert = [&](int count) {
    total += static_cast<size_t>(count);
    for (int i = 0; i < count; ++i) {
      p->InitRecord();
      for (const char* name : {"N", "S", "B", "W", "Y"})
        if (g() % 6 != 0)
          static_cast<TvxSqlTableFieldProxy*>(p->FieldByName(name))
              ->SetValue(TvxVariant(static_cast<int32_t>(g() % 7)), false, true);
      ASSERT_EQ(p->InsertRecord(true), 0) << vxtest::PendingText();
    }
  };
  insert(40);
  // Everything the table says of its indices, the virtual one named `name`
  // written as "V".
  auto described = [&](const std::string& name) {
    std::string out;
    for (int32_t i = 0; i < p->GetIndexCount(); ++i) {
      const std::string index = p->GetIndexName(i);
      uint8_t dups = 9;
      std::string constraint;
      TvxSqlIndexSegmentInfoArray segments;
      int32_t count = -1;
      bool filtered = true;
      p->GetIndexInfo(index, dups, constraint, segments, count, filtered);
      out += (index == name ? "V" : index) + ":" + std::to_string(dups) + constraint + std::to_string(count) +
             (filtered ? "f" : "u");
      for (int32_t k = 0; k < count; ++k) {
        const TvxSqlIndexSegmentInfo& s = segments[static_cast<size_t>(k)];
        out += "[" + std::to_string(s.FieldNumber) + std::to_string(s.TextKey) + std::to_string(s.IgnoreCase) +
               std::to_string(s.Ascending) + std::to_string(s.NullBehaviour) + (s.Locale ? "L" : "-") + "]";
      }
      out += "\n";
    }
    for (int32_t f = 0; f < p->stpGetFieldCount(); ++f)
      for (int flags = 0; flags < 8; ++flags) {
        std::vector<std::string> names;
        p->GetIndexNamesForField(p->stpGetField(f), flags & 1, flags & 2, flags & 4, names);
        out += std::to_string(f) + "/" + std::to_string(flags) + ":";
        for (const std::string& n : names) out += (n == name ? "V" : n) + ",";
        out += "\n";
      }
    return out;
  };
  auto refs = [&](const std::string& index) {
    p->SetIndex(index);
    std::vector<uint64_t> out;
    p->ScanRecords(false, [&] {
      out.push_back(p->GetRefNr());
      return true;
    });
    return out;
  };
  const std::vector<std::vector<std::string>> keys = {{"S", "B"}, {"W", "Y"}, {"D", "DT"}, {"G", "N"},
                                                       {"A", "S"}, {"H"},      {"B", "S", "W"}};
  for (const auto& key : keys) {
    SCOPED_TRACE(key[0]);
    // Made at once, as a key with text always is.
    TvxSqlTableProxy::VirtualKeysAtOnce = true;
    ASSERT_TRUE(p->AddVirtualIndex("ATONCE", key));
    TvxSqlTableProxy::VirtualKeysAtOnce = false;
    const std::string atOnce = described("ATONCE");
    p->stpFreeVirtualIndices();
    ASSERT_TRUE(p->AddVirtualIndex("LATER", key));
    EXPECT_EQ(described("LATER"), atOnce);
    // Rows after the add, and a range left on the cursor, count.
    insert(5);
    p->SetIndex(onN[0]);
    p->SetRangeEqual(TvxVariant(int32_t{3}));
    const std::vector<uint64_t> later = refs("LATER");  // made here
    EXPECT_EQ(described("LATER"), atOnce);
    EXPECT_EQ(later.size(), total);
    p->stpFreeVirtualIndices();
    p->SetIndex("");
    p->ResetRange();
    TvxSqlTableProxy::VirtualKeysAtOnce = true;
    ASSERT_TRUE(p->AddVirtualIndex("ATONCE", key));
    TvxSqlTableProxy::VirtualKeysAtOnce = false;
    EXPECT_EQ(refs("ATONCE"), later);
    p->SetIndex("");
    p->stpFreeVirtualIndices();
  }
}

// A temporary table (K, S) filled with the rows in the given order.
std::unique_ptr<TvxSqlTableProxy> TempTable(TvxSqlDatabaseProxy& db, const std::vector<std::pair<int, const char16_t*>>& rows) {
  TvxSqlFieldDefList defs;
  defs.Add("K", "", vxtInt32, 0, 0, 1, 1, false, 0, TvxVariant(), false, nullptr, nullptr);
  defs.Add("S", "", vxtNullString, 8, 0, 1, 1, false, 0, TvxVariant(), false, nullptr, nullptr);
  std::unique_ptr<TvxSqlTableProxy> t(db.CreateTempTable(nullptr, &defs));
  for (auto& [k, text] : rows) {
    t->InitRecord();
    static_cast<TvxSqlTableFieldProxy*>(t->FieldByName("K"))
        ->SetValue(k < 0 ? TvxVariant::Null() : TvxVariant(int32_t{k}), false, true);
    static_cast<TvxSqlTableFieldProxy*>(t->FieldByName("S"))
        ->SetValue(text ? TvxVariant(std::u16string(text)) : TvxVariant::Null(), false, true);
    EXPECT_EQ(t->InsertRecord(true), 0) << vxtest::PendingText();
  }
  return t;
}

// K descending as an index added to the scratch dictionary.
TvxIndexDescriptor* KDescending(TvxDataDictionary& d) {
  if (TvxIndexDescriptor* known = d.GetIndicesDescriptor()->GetIndexDescriptorByName("ByK")) return known;
  TvxIndexDescriptor* index = d.EnsureIndicesDescriptor()->AddIndex("ByK", 0, nullptr, nullptr, "", vxDupNone);
  static_cast<TvxCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(0)->SetAscending(false);
  return index;
}

TEST_F(SqlTableProxyIndex, ApplyOrderIndexesATemporaryTableAndRewritesAStoredOne) {
  // A temporary table gets the index (duplicates allowed, so equal keys
  // are no failure) and reads through it.
  auto temp = TempTable(*proxy_, {{2, u"b"}, {3, u"c"}, {1, u"a"}, {3, u"d"}});
  ASSERT_TRUE(temp->Temporary);
  EXPECT_EQ(temp->ApplyOrder(nullptr, KDescending), 0);
  EXPECT_EQ(temp->GetActiveIndexName(), "ByK");
  EXPECT_EQ(Scanned(*temp, "K"), (std::vector<int32_t>{3, 3, 2, 1}));
  // Ordering again by the same index reuses it.
  EXPECT_EQ(temp->ApplyOrder(nullptr, KDescending), 0);
  EXPECT_EQ(Scanned(*temp, "K"), (std::vector<int32_t>{3, 3, 2, 1}));

  // A stored table is rewritten in that order and read in stored order.
  TvxSqlTableProxy& t = *table_;
  t.SetIndex("$SQL$PRIMARYKEY$INDEX#0");
  const int32_t indices = t.GetIndexCount();
  EXPECT_EQ(t.ApplyOrder(nullptr, [](TvxDataDictionary& d) {
    TvxIndexDescriptor* index = d.EnsureIndicesDescriptor()->AddIndex("ByOther", 0, nullptr, nullptr, "", vxDupAllowed);
    static_cast<TvxCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(2)->SetAscending(false);
    return index;
  }), 0) << vxtest::PendingText();
  EXPECT_EQ(t.GetIndexCount(), indices);  // no index added
  EXPECT_EQ(t.GetActiveIndexName(), "");
  EXPECT_EQ(Scanned(t, "Other"), (std::vector<int32_t>{5, 4, 3, 2, 1}));
}

TEST_F(SqlTableProxyIndex, DuplicateRowsAreEqualInEveryFieldWithoutNulls) {
  struct TCase {
    const char* Name;
    std::vector<std::pair<int, const char16_t*>> Rows;
    bool Duplicates;
  };
  const TCase cases[] = {
      {"distinct rows", {{1, u"a"}, {2, u"b"}, {1, u"b"}}, false},
      {"equal rows apart", {{2, u"x"}, {1, u"y"}, {3, u"z"}, {2, u"x"}}, true},
      {"a Null makes rows differ", {{1, nullptr}, {1, nullptr}}, false},
      {"a Null key makes rows differ", {{-1, u"a"}, {-1, u"a"}}, false},
      {"case differs", {{1, u"a"}, {1, u"A"}}, false},
      {"equal rows with another case between", {{1, u"a"}, {1, u"A"}, {1, u"a"}}, true},
      {"one row", {{1, u"a"}}, false},
      {"no rows", {}, false},
  };
  for (const TCase& c : cases) {
    auto t = TempTable(*proxy_, c.Rows);
    EXPECT_EQ(t->HasDuplicateRows(nullptr, false), c.Duplicates) << c.Name;
  }
  // The stored table: its rows differ (ID is unique).
  EXPECT_FALSE(table_->HasDuplicateRows(nullptr, false));
}

TEST_F(SqlTableProxyIndex, IndexOnAllFieldsRefusesLargeObjectsUnlessAllowed) {
  TvxDataDictionary d;
  d.GetFieldsDescriptor()->AddField("A", "", vxtInt32, 0, 0, false);
  d.GetFieldsDescriptor()->AddField("M", "", vxtBlobMemo, 0, 0, false);
  d.GetFieldsDescriptor()->AddField("S", "", vxtNullString, 8, 0, false);
  const int before = d.EnsureIndicesDescriptor()->Count();
  EXPECT_NE(Raised([&] { vxSqlIndexOnAllFields(d, false, false); })
                .find("Columns of large object type are not allowed in contexts where ordering is required: M."),
            std::string::npos);
  EXPECT_EQ(d.GetIndicesDescriptor()->Count(), before);  // nothing left behind by the refusal
  TvxIndexDescriptor* index = vxSqlIndexOnAllFields(d, true, false);
  auto* key = static_cast<TvxCompKeyDescriptor*>(index->GetKeyDescriptor());
  ASSERT_EQ(key->KeyFieldCount(), 2);
  EXPECT_EQ(key->GetKeyField(1)->GetFieldNumber(), 2);
  auto* text = dynamic_cast<TvxTextKeyFieldDescriptor*>(key->GetKeyField(1));
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(text->GetIgnoreCase());
  EXPECT_EQ(key->GetKeyField(0)->GetNullBehaviour(), nbTop);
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
  // An index found once is found again without a lookup, until the
  // definition changes: dropped, it is gone.
  EXPECT_TRUE(t.stpIndexExists("$SQL$INDEX#0"));
  EXPECT_TRUE(t.stpIndexExists("$SQL$INDEX#0"));
  EXPECT_FALSE(t.stpIndexExists("$SQL$INDEX#1"));
  t.stpDropIndex("$SQL$INDEX#0");
  EXPECT_FALSE(t.stpIndexExists("$SQL$INDEX#0"));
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
