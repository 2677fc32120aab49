// Tests of vxsqlTableExp: SELECT nodes (text, stream, copies), binding and
// column lookup over real tables, table references and join columns.
#include "select_test_util.h"

using namespace selecttest;

namespace {

class SqlSelectBinding : public QueryFixture {
 protected:
  void SetUp() override {
    QueryFixture::SetUp();
    MakeTable("T", {{"ID", vxtInt32}, {"Name", vxtNullString, 20}, {"Grp", vxtInt32}, {"Val", vxtInt32}});
    MakeTable("U", {{"ID", vxtInt32}, {"Code", vxtNullString, 10}});
    Insert("T", {{TvxVariant(int32_t(1)), TvxVariant(u"a"), TvxVariant(int32_t(1)), TvxVariant(int32_t(10))},
                 {TvxVariant(int32_t(2)), TvxVariant(u"b"), TvxVariant(int32_t(1)), TvxVariant(int32_t(20))},
                 {TvxVariant(int32_t(3)), TvxVariant(u"c"), TvxVariant(int32_t(2)), TvxVariant::Null()}});
    Insert("U", {{TvxVariant(int32_t(1)), TvxVariant(u"x")}, {TvxVariant(int32_t(3)), TvxVariant(u"y")}});
  }
};

TEST_F(SqlSelectBinding, SqlTextOfTheClauses) {
  TvxSqlSELECT* s = NewSelect();
  AddFrom(s, "T", "t");
  EXPECT_EQ(Sql(*s), "SELECT * FROM T AS t");
  AddItem(s, "t", "ID");
  AddItem(s, "", "Name", "N");
  s->Distinct = true;
  s->TopCount = 5;
  s->TopStart = 2;
  s->IntoName.Set("Out");
  s->IntoDatabase.Set("DB");
  AddWhere(s, "t", "ID", 4, 1);
  EXPECT_EQ(Sql(*s), "SELECT DISTINCT TOP 5, 2 t.ID, Name AS N INTO DB.Out FROM T AS t WHERE t.ID > 1");
}

TEST_F(SqlSelectBinding, StreamRoundTripAndCopiesAreEqual) {
  TvxSqlSELECT* s = NewSelect();
  AddFrom(s, "T");
  AddItem(s, "", "ID");
  AddItem(s, "", "Val", "V");
  AddWhere(s, "", "Grp", 1, 1);
  s->TopCount = 3;
  s->ssEnsureGroupList()->Add([&] {
    auto* g = new TvxSqlGroupColumn(s);
    g->Column.Set("ID");
    return g;
  }());
  std::unique_ptr<TvxSqlNode> back = RoundTrip(*s, script_.get());
  ASSERT_TRUE(back->InheritsFrom(TvxSqlSELECT::ClassInfo()));
  EXPECT_TRUE(back->IsEqual(s));
  EXPECT_EQ(Sql(*back), Sql(*s));
  EXPECT_EQ(static_cast<TvxSqlSELECT*>(back.get())->TopCount, 3);

  std::unique_ptr<TvxSqlNode> copy = s->Clone(script_.get());
  EXPECT_TRUE(copy->IsEqual(s));
  static_cast<TvxSqlSELECT*>(copy.get())->Distinct = true;
  EXPECT_FALSE(copy->IsEqual(s));
  // TOP takes no part in equality.
  static_cast<TvxSqlSELECT*>(copy.get())->Distinct = false;
  static_cast<TvxSqlSELECT*>(copy.get())->TopCount = 9;
  EXPECT_TRUE(copy->IsEqual(s));
}

TEST_F(SqlSelectBinding, OldStreamsWithTopZeroMeanNoTop) {
  TvxSqlSELECT* s = NewSelect();
  AddFrom(s, "T");
  s->TopCount = 0;
  TvxMemoryStream m;
  {
    TvxSqlPSMWriter w(&m);
    w.WriteNode(*s);
  }
  // Patch the node version written before the node's own data from 2 to 1.
  std::vector<uint8_t> bytes(static_cast<size_t>(m.GetSize()));
  m.SetPosition(0);
  m.Read(bytes.data(), static_cast<int32_t>(bytes.size()));
  // The node version follows the node marker, before the class name.
  bool patched = false;
  for (size_t i = 1; i + 4 <= bytes.size() && i < 8 && !patched; ++i)
    if (bytes[i] == 2 && bytes[i + 1] == 0 && bytes[i + 2] == 0 && bytes[i + 3] == 0) {
      bytes[i] = 1;
      patched = true;
    }
  ASSERT_TRUE(patched);
  TvxMemoryStream m2;
  m2.Write(bytes.data(), static_cast<int32_t>(bytes.size()));
  m2.SetPosition(0);
  TvxSqlPSMReader r(&m2);
  std::unique_ptr<TvxSqlNode> back = r.ReadNode(script_.get());
  EXPECT_EQ(static_cast<TvxSqlSELECT*>(back.get())->TopCount, -1);
}

TEST_F(SqlSelectBinding, WildcardExpandsToTheTableColumns) {
  TvxSqlSELECT* s = NewSelect();
  AddFrom(s, "T");
  AddItem(s, "", "");
  s->Bind(0, nullptr);
  EXPECT_EQ(Columns(s), (std::vector<std::string>{"ID", "Name", "Grp", "Val"}));
  EXPECT_TRUE(s->SelectsWholeTable);

  TvxSqlSELECT* s2 = NewSelect();
  AddFrom(s2, "T", "x");
  AddItem(s2, "", "");
  AddItem(s2, "", "ID", "again");
  s2->Bind(0, nullptr);
  EXPECT_EQ(Columns(s2), (std::vector<std::string>{"ID", "Name", "Grp", "Val", "again"}));
  EXPECT_FALSE(s2->SelectsWholeTable);
  EXPECT_EQ(Sql(*s2), "SELECT x.ID, x.Name, x.Grp, x.Val, ID AS again FROM T AS x");
}

TEST_F(SqlSelectBinding, QualifiedWildcardsOverTwoTables) {
  TvxSqlSELECT* s = NewSelect();
  AddFrom(s, "T", "a");
  AddFrom(s, "U", "b");
  AddItem(s, "b", "");
  AddItem(s, "a", "Name");
  s->Bind(0, nullptr);
  EXPECT_EQ(Columns(s), (std::vector<std::string>{"ID", "Code", "Name"}));
  EXPECT_FALSE(s->SelectsWholeTable);

  TvxSqlSELECT* bad = NewSelect();
  AddFrom(bad, "T");
  AddItem(bad, "q", "");
  EXPECT_EQ(Raised([&] { bad->Bind(0, nullptr); }), "Unable to resolve table or alias q.");
}

TEST_F(SqlSelectBinding, RepeatedColumnNamesGetSuffixes) {
  TvxSqlSELECT* s = NewSelect();
  AddFrom(s, "T");
  AddItem(s, "", "ID");
  AddItem(s, "", "ID");
  AddItem(s, "", "ID");
  s->Bind(0, nullptr);
  EXPECT_EQ(Columns(s), (std::vector<std::string>{"ID", "ID_2", "ID_3"}));

  // A 128-character name is cut so that name and suffix stay 128 characters.
  TvxSqlSELECT* l = NewSelect();
  AddFrom(l, "T");
  const std::string longName(128, 'n');
  AddItem(l, "", "ID", longName);
  AddItem(l, "", "Val", longName);
  l->Bind(0, nullptr);
  ASSERT_EQ(l->Columns->clGetCount(), 2);
  EXPECT_EQ(l->Columns->clGetItem(1)->coGetName(), std::string(126, 'n') + "_2");
}

TEST_F(SqlSelectBinding, BindingRefusals) {
  struct Case {
    const char* what;
    std::function<void(TvxSqlSELECT*)> build;
    const char* message;
  } cases[] = {
      {"negative TOP", [](TvxSqlSELECT* s) { s->TopCount = -2; }, "TOP must specify a value >= 0"},
      {"start 0", [](TvxSqlSELECT* s) { s->TopCount = 5, s->TopStart = 0; },
       "The optional start value on TOP must be 1 or greater"},
      {"two unaliased T", [](TvxSqlSELECT* s) { AddFrom(s, "T"); }, "Ambiguous table reference: T"},
      {"alias twice", [](TvxSqlSELECT* s) { AddFrom(s, "U", "T"); }, "Error in statement: Ambiguous table reference:T"},
      {"unknown table", [](TvxSqlSELECT* s) { AddFrom(s, "Missing"); }, "Error in statement: Unable to open table: \"Missing\""},
  };
  for (const Case& c : cases) {
    TvxSqlSELECT* s = NewSelect();
    TvxSqlTableRef* first = AddFrom(s, "T");
    if (std::string(c.what) == "alias twice") first->SetAlias("T");
    AddItem(s, "", "ID");
    c.build(s);
    EXPECT_EQ(Raised([&] { s->Bind(0, nullptr); }), c.message) << c.what;
    EXPECT_FALSE(s->Bound) << c.what;
  }
  // TOP 0 binds.
  TvxSqlSELECT* s = NewSelect();
  AddFrom(s, "T");
  AddItem(s, "", "ID");
  s->TopCount = 0;
  s->Bind(0, nullptr);
  EXPECT_TRUE(s->Bound);
}

TEST_F(SqlSelectBinding, ColumnLookupAcrossTables) {
  TvxSqlSELECT* s = NewSelect();
  AddFrom(s, "T", "a");
  AddFrom(s, "U", "b");
  AddItem(s, "", "Code");
  s->Bind(0, nullptr);
  bool outer = false;
  TvxSqlFieldProxy* f = s->ResolveField(nullptr, false, "", "Name", {}, nullptr, 0, outer, true);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->GetOwner()->GetTableName(), "T");
  f = s->ResolveField(nullptr, false, "b", "ID", {}, nullptr, 0, outer, true);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->GetOwner()->GetTableName(), "U");
  // ID is in both tables.
  EXPECT_EQ(Raised([&] { s->ResolveField(nullptr, false, "", "ID", {}, nullptr, 0, outer, true); }),
            "Ambiguous column reference:\"ID\" - member of b and a ");
  // The table name no longer qualifies once a correlation name is given.
  EXPECT_EQ(s->ResolveField(nullptr, false, "T", "ID", {}, nullptr, 0, outer, false), nullptr);
  EXPECT_NE(Raised([&] { s->ResolveField(nullptr, false, "", "Nope", {}, nullptr, 0, outer, true); })
                .find("Unknown column: Nope"),
            std::string::npos);
}

TEST_F(SqlSelectBinding, DistinctRefusesBlobColumns) {
  MakeTable("B", {{"ID", vxtInt32}, {"Data", vxtBlob}});
  TvxSqlSELECT* s = NewSelect();
  AddFrom(s, "B");
  AddItem(s, "", "Data");
  s->Distinct = true;
  EXPECT_EQ(Raised([&] { s->Bind(0, nullptr); }),
            "Error in statement: The column Data has a data type (BLOB), which is not supported in DISTINCT operations");
}

TEST_F(SqlSelectBinding, ReferencesAndIntoText) {
  TvxSqlSELECT* s = NewSelect();
  AddFrom(s, "T", "a");
  AddItem(s, "a", "ID");
  AddWhere(s, "a", "Val", 1, 5);
  EXPECT_TRUE(s->ReferencesTable("T"));
  EXPECT_FALSE(s->ReferencesTable("a"));  // a correlation name is no table
  EXPECT_FALSE(s->ReferencesTable("U"));
  EXPECT_TRUE(s->ReferencesColumn("a", "Val"));
  s->IntoName.Set("Target");
  EXPECT_TRUE(s->ReferencesTable("target"));
}

// Two holders of one table proxy: when the first lets it go, the second
// must still hear of the proxy's destruction (it would otherwise keep a
// dangling pointer).
TEST_F(SqlSelectBinding, EveryHolderHearsOfAFreedProxy) {
  TvxSqlTableProxy* p = proxy_->OpenTable(nullptr, "", "T", "", 0, true, "");
  ASSERT_NE(p, nullptr);
  TvxInternalTableRef first("T", nullptr, nullptr, false, false, p, nullptr);
  TvxInternalTableRef second("T", nullptr, nullptr, false, false, p, nullptr);
  first.ForgetProxy();
  delete p;
  EXPECT_EQ(first.GetProxy(), nullptr);
  EXPECT_EQ(second.GetProxy(), nullptr);
}

// The FROM entries' lookup by name: the first entry of the same name
// ignoring case; an answer given once follows an entry renamed, added or
// cleared afterwards (the answers are kept between lookups).
TEST(SqlInternalTableRefs, LookupByNameFollowsTheEntriesNames) {
  TvxInternalTableRefList list;
  auto add = [&](const std::string& name) {
    return list.Add(std::make_unique<TvxInternalTableRef>(name, nullptr, nullptr, false, false, nullptr, nullptr));
  };
  add("T0");
  add("t1");
  add("T1");
  struct TCase {
    const char* Name;
    int32_t Index;
  };
  for (const TCase& c : {TCase{"T0", 0}, TCase{"t0", 0}, TCase{"T1", 1}, TCase{"X", -1}, TCase{"T1", 1}})
    EXPECT_EQ(list.IndexOfName(c.Name), c.Index) << c.Name;
  list.GetItem(1)->Name = "T9";  // the second T1 now answers
  EXPECT_EQ(list.IndexOfName("T1"), 2);
  EXPECT_EQ(list.IndexOfName("t9"), 1);
  add("X");
  EXPECT_EQ(list.IndexOfName("X"), 3);
  list.Clear();
  EXPECT_EQ(list.IndexOfName("T0"), -1);
}

TEST_F(SqlSelectBinding, ResetForgetsTablesAndBindsAgain) {
  TvxSqlSELECT* s = NewSelect();
  AddFrom(s, "T");
  AddItem(s, "", "");
  s->Bind(0, nullptr);
  EXPECT_EQ(s->InternalTables->Count(), 1);
  s->Reset();
  EXPECT_FALSE(s->Bound);
  EXPECT_EQ(s->InternalTables->Count(), 0);
  s->Bind(0, nullptr);
  EXPECT_TRUE(s->Bound);
  EXPECT_EQ(s->Columns->clGetCount(), 4);
}

}  // namespace

namespace {

TEST_F(SqlSelectBinding, ValuesListsTextConstancyAndStream) {
  TvxSqlValueListList rows(script_.get());
  auto* r1 = new TvxSqlValueList(script_.get());
  auto* d = new TvxSqlValueItem(script_.get());
  d->Default = true;
  r1->AddItem(d);
  r1->AddItem(new TvxSqlValueItem(script_.get()));  // NULL
  auto* lit = new TvxSqlValueItem(script_.get());
  lit->Expression = IntExpr(lit, 7);
  r1->AddItem(lit);
  rows.AddRow(r1);
  EXPECT_TRUE(r1->IsConstant());
  EXPECT_TRUE(rows.IsConstant());
  auto* r2 = new TvxSqlValueList(script_.get());
  auto* col = new TvxSqlValueItem(script_.get());
  col->Expression = ColExpr(col, "t", "a");
  r2->AddItem(col);
  rows.AddRow(r2);
  EXPECT_FALSE(r2->IsConstant());
  EXPECT_FALSE(rows.IsConstant());
  EXPECT_EQ(Sql(rows), "VALUES (DEFAULT , NULL ,  7),\r\n( t.a)");
  EXPECT_TRUE(rows.ReferencesColumn("t", "a"));
  EXPECT_EQ(Raised([&] { r1->GetItem(1)->GetResultType(nullptr); }), "undefined");

  std::unique_ptr<TvxSqlNode> back = RoundTrip(rows, script_.get());
  EXPECT_TRUE(back->IsEqual(&rows));
  EXPECT_EQ(Sql(*back), Sql(rows));

  TvxSqlValueListList more(script_.get());
  more.MoveRowsFrom(rows);
  EXPECT_EQ(rows.snlGetCount(), 0);
  EXPECT_EQ(more.snlGetCount(), 2);
  EXPECT_FALSE(more.IsConstant());
}

TEST_F(SqlSelectBinding, SetOperationTextAndStream) {
  TvxSqlSELECT* first = nullptr;
  auto exp = TvxSqlTableExp::MakeForSelect(script_.get(), first);
  AddFrom(first, "T");
  AddItem(first, "", "ID");
  auto term = std::make_unique<TvxSqlNonJoinTableTerm>(exp.get());
  TvxSqlNonJoinTablePrimary* p = term->sntEnsureFirst();
  p->Select = std::make_unique<TvxSqlSELECT>(p, nullptr);
  AddFrom(p->Select.get(), "U");
  AddItem(p->Select.get(), "", "ID");
  exp->AddTerm(std::move(term), 0, true);
  EXPECT_EQ(Sql(*exp), "SELECT ID FROM T UNION  ALL SELECT ID FROM U");
  std::unique_ptr<TvxSqlNode> back = RoundTrip(*exp, script_.get());
  EXPECT_TRUE(back->IsEqual(exp.get()));
  auto copy = exp->Clone(script_.get());
  EXPECT_TRUE(copy->IsEqual(exp.get()));
  static_cast<TvxSqlTableExp*>(copy.get())->Terms[0]->All = false;
  EXPECT_FALSE(copy->IsEqual(exp.get()));
}

}  // namespace
