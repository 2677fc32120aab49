// Aggregates: counters of every kind fed through the aggregate node (rows
// supplied as values of a query parameter), DISTINCT, result types, names,
// the stored form, the distinct value set and the variant hash, the
// aggregate factor and the scalar sub-query factor's hooks.
#include <cmath>
#include <optional>

#include "sqlfunc_test_util.h"
#include "vxsdDataDictionary.h"

using namespace functest;

namespace {

class SqlAggregates : public ::testing::Test {
 protected:
  void SetUp() override { vxSqlExprStartup(); }
  TvxSqlBlock script_{nullptr, nullptr};
  TExprStatement stmt_{&script_, nullptr};

  // An aggregate of `kind` over parameter 0 (or COUNT(*) without argument).
  // Each aggregate stands in a script of its own, reading that script's parameter 0.
  std::vector<std::unique_ptr<TvxSqlBlock>> scripts_;
  std::vector<std::unique_ptr<TExprStatement>> statements_;
  std::unique_ptr<TvxSqlAggregate> Agg(uint8_t kind, bool distinct = false, bool withArgument = true) {
    scripts_.push_back(std::make_unique<TvxSqlBlock>(nullptr, nullptr));
    statements_.push_back(std::make_unique<TExprStatement>(scripts_.back().get(), nullptr));
    auto a = std::make_unique<TvxSqlAggregate>(statements_.back().get());
    a->Kind = kind;
    a->Distinct = distinct ? 1 : 0;
    if (withArgument) a->Argument = ParamExpr(a.get());
    return a;
  }
  static int32_t Param(TvxSqlAggregate& a) { return static_cast<TvxSqlFacParm*>(a.Argument->SingleFactor())->Number; }
  static TvxSqlBlock& ScriptOf(TvxSqlAggregate& a) { return *a.GetRootNode()->srnGetOwnerBlock(); }
  // Runs one group over the values (each typed `type`) and answers the value.
  TvxVariant Run(TvxSqlAggregate& a, const std::vector<std::optional<TvxVariant>>& rows, uint8_t type) {
    const int32_t n = a.Argument ? Param(a) : -1;
    if (n >= 0) ScriptOf(a).SetParam(n, TvxVariant::Null(), nullptr, type);
    a.StartForExpression(nullptr);
    a.ResetCounter();
    for (const auto& r : rows) {
      if (n >= 0) ScriptOf(a).SetParam(n, r ? *r : TvxVariant::Null(), nullptr, type);
      a.Accumulate(nullptr);
    }
    TvxVariant v;
    a.GetValue(nullptr, v);
    return v;
  }
  static std::vector<std::optional<TvxVariant>> Ints(std::initializer_list<std::optional<int32_t>> xs) {
    std::vector<std::optional<TvxVariant>> v;
    for (auto x : xs) v.push_back(x ? std::optional<TvxVariant>(TvxVariant(*x)) : std::nullopt);
    return v;
  }
};

TEST_F(SqlAggregates, CountsAndEmptyGroups) {
  auto star = Agg(vxakCount, false, false);
  EXPECT_EQ(Run(*star, {}, vxtInt32).AsInt64(), 0);
  EXPECT_EQ(Run(*star, Ints({1, std::nullopt, 3}), vxtInt32).AsInt64(), 3);
  auto count = Agg(vxakCount);
  EXPECT_EQ(Run(*count, Ints({1, std::nullopt, 3, 3}), vxtInt32).AsInt64(), 3);
  auto distinct = Agg(vxakCount, true);
  EXPECT_EQ(Run(*distinct, Ints({1, std::nullopt, 3, 3, 1}), vxtInt32).AsInt64(), 2);
  // Over no rows or only NULLs: NULL, except AVG over integers (0).
  for (uint8_t k : {vxakMin, vxakMax, vxakSum, vxakMed, vxakStd}) {
    auto a = Agg(k);
    EXPECT_TRUE(Run(*a, Ints({std::nullopt}), vxtInt32).IsNull()) << vxSqlAggregateName(k);
  }
  auto avg = Agg(vxakAvg);
  EXPECT_EQ(Run(*avg, {}, vxtInt32).AsInt64(), 0);
  auto avgF = Agg(vxakAvg);
  EXPECT_TRUE(Run(*avgF, {}, vxtDouble).IsNull());
  // Never started: 0.
  auto fresh = Agg(vxakSum);
  TvxVariant v;
  fresh->GetValue(nullptr, v);
  EXPECT_EQ(v.AsInt64(), 0);
}

TEST_F(SqlAggregates, Statistics) {
  struct Case {
    uint8_t kind;
    std::vector<int32_t> values;
    double expected;
  } cases[] = {
      {vxakMin, {3, 1, 2}, 1},    {vxakMax, {3, 1, 2}, 3},    {vxakSum, {1, 2, 3}, 6},
      {vxakAvg, {1, 2}, 1},       {vxakMed, {3, 1, 2}, 2},    {vxakMed, {4, 1, 3, 2}, 2.5},
      {vxakMed, {7}, 7},          {vxakStd, {5}, 0},          {vxakStd, {2, 4}, std::sqrt(2.0)},
  };
  for (const Case& c : cases) {
    auto a = Agg(c.kind);
    std::vector<std::optional<TvxVariant>> rows;
    for (int32_t x : c.values) rows.emplace_back(TvxVariant(x));
    EXPECT_DOUBLE_EQ(Run(*a, rows, vxtInt32).AsDouble(), c.expected) << vxSqlAggregateName(c.kind);
  }
  // AVG over FLOAT is exact; SUM(DISTINCT) skips repeats; MIN(DISTINCT) is MIN.
  auto avg = Agg(vxakAvg);
  EXPECT_DOUBLE_EQ(Run(*avg, {TvxVariant(1.0), TvxVariant(2.0)}, vxtDouble).AsDouble(), 1.5);
  auto sumD = Agg(vxakSum, true);
  EXPECT_EQ(Run(*sumD, Ints({1, 1, 2}), vxtInt32).AsInt64(), 3);
  auto minD = Agg(vxakMin, true);
  EXPECT_EQ(Run(*minD, Ints({4, 2, 2}), vxtInt32).AsInt64(), 2);
  EXPECT_EQ(minD->DistinctSet, nullptr);
}

TEST_F(SqlAggregates, SumsDoNotLoseIntegers) {
  // Two values near the 64-bit limit: the exact sum is answered as an
  // integer while it fits; a sum beyond 64 bits comes back as a double,
  // never wrapped to a negative number.
  auto a = Agg(vxakSum);
  const int64_t big = (int64_t(1) << 53) + 1;
  EXPECT_EQ(Run(*a, {TvxVariant(big), TvxVariant(int64_t{2})}, vxtInt64).AsInt64(), big + 2);
  auto b = Agg(vxakSum);
  TvxVariant over = Run(*b, {TvxVariant(INT64_MAX), TvxVariant(INT64_MAX)}, vxtInt64);
  EXPECT_EQ(over.VarType(), vxvtDouble);
  EXPECT_GT(over.AsDouble(), 1.8e19);
}

TEST_F(SqlAggregates, ListAggregate) {
  auto a = Agg(vxakList);
  std::vector<std::optional<TvxVariant>> rows = {TvxVariant(u"b"), TvxVariant(u"a"), TvxVariant(u" a "),
                                                 TvxVariant(u"A")};
  EXPECT_EQ(Run(*a, rows, vxtNullString).AsOleStr(), u"a, b");
  EXPECT_EQ(Run(*a, {}, vxtNullString).AsOleStr(), u"");
  EXPECT_EQ(Run(*a, {TvxVariant(u"x\r\ny")}, vxtNullString).AsOleStr(), u"x\r\ny");
  auto bad = Agg(vxakList);
  ScriptOf(*bad).SetParam(Param(*bad), TvxVariant(int32_t{1}), nullptr, vxtInt32);
  EXPECT_EQ(Raised([&] { bad->GetResultType(nullptr); }),
            "The LIST aggregate function expects an argument of character type");
}

TEST_F(SqlAggregates, ResultTypesAndNames) {
  struct Case {
    uint8_t kind;
    uint8_t arg;
    uint8_t expected;
  } cases[] = {
      {vxakCount, vxtNullString, vxtInt64}, {vxakSum, vxtInt32, vxtInt64},  {vxakAvg, vxtInt32, vxtInt32},
      {vxakSum, vxtSingle, vxtDouble},      {vxakMax, vxtSingle, vxtSingle}, {vxakSum, vxtCurrency, vxtCurrency},
      {vxakAvg, vxtDate, vxtDouble},        {vxakMin, vxtDate, vxtDate},     {vxakStd, vxtBCD, vxtBCD},
  };
  for (const Case& c : cases) {
    auto a = Agg(c.kind);
    ScriptOf(*a).SetParam(Param(*a), TvxVariant::Null(), nullptr, c.arg);
    EXPECT_EQ(a->GetResultType(nullptr), c.expected) << vxSqlAggregateName(c.kind) << " " << int(c.arg);
  }
  auto star = Agg(vxakCount, false, false);
  EXPECT_EQ(star->GetName(), "COUNT()");
  EXPECT_EQ(Sql(*star), " COUNT(*)");
  auto d = Agg(vxakSum, true);
  EXPECT_EQ(d->GetName(), "SUM(DISTINCT PARAM)");
  auto noArg = Agg(vxakSum, false, false);
  EXPECT_EQ(noArg->GetResultType(nullptr), vxtDouble);
  EXPECT_EQ(noArg->GetResultDecimals(nullptr), 2);
  auto sum = Agg(vxakSum), max = Agg(vxakMax);
  ScriptOf(*sum).SetParam(Param(*sum), TvxVariant::Null(), nullptr, vxtNullString);
  ScriptOf(*max).SetParam(Param(*max), TvxVariant::Null(), nullptr, vxtNullString);
  EXPECT_FALSE(sum->AcceptsArgumentType(nullptr));
  EXPECT_TRUE(max->AcceptsArgumentType(nullptr));
  // DISTINCT over a BLOB expression is refused with the expression's text.
  auto blob = Agg(vxakCount, true);
  ScriptOf(*blob).SetParam(Param(*blob), TvxVariant::ByteArray({1}), nullptr, vxtBlob);
  EXPECT_NE(Raised([&] { blob->StartForExpression(nullptr); }).find("which is not supported in DISTINCT operations"),
            std::string::npos);
}

TEST_F(SqlAggregates, StoredFormAndCopies) {
  auto a = std::make_unique<TvxSqlAggregate>(nullptr);
  a->Kind = vxakMax;
  a->Distinct = 1;
  a->Argument = E(Int(5));
  auto fac = std::make_unique<TvxSqlFacAgg>(nullptr);
  fac->SetOperand(std::move(a));
  auto e = Expr(&stmt_, Term(std::move(fac)));
  EXPECT_TRUE(e->IsAggregate(false));
  auto back = RoundTrip(*e, &stmt_);
  EXPECT_TRUE(back->IsEqual(e.get()));
  EXPECT_EQ(Sql(*back), " MAX( DISTINCT 5)");
  auto star = std::make_unique<TvxSqlAggregate>(nullptr);
  auto starBack = RoundTrip(*star, &stmt_);
  EXPECT_TRUE(starBack->IsEqual(star.get()));
  // A damaged kind is refused when read.
  star->Kind = 9;
  EXPECT_NE(Raised([&] { RoundTrip(*star, &stmt_); }), "(nothing raised)");
}

TEST_F(SqlAggregates, DistinctSetAndHash) {
  TvxSqlUniqueVariantList set(nullptr);
  EXPECT_TRUE(set.Add(TvxVariant(int32_t{1})));
  EXPECT_FALSE(set.Add(TvxVariant(int32_t{1})));
  EXPECT_TRUE(set.Add(TvxVariant(u"abc")));
  EXPECT_FALSE(set.Add(TvxVariant(u"abc")));
  EXPECT_TRUE(set.Add(TvxVariant(2.5)));
  for (int i = 0; i < 5000; ++i) set.Add(TvxVariant(int64_t{i}));
  EXPECT_EQ(set.GetCount(), 5000 + 2);  // 1 was already there
  set.Clear();
  EXPECT_TRUE(set.Add(TvxVariant(int32_t{1})));

  EXPECT_EQ(vxSqlVariantHash(TvxVariant::Smallint(-1), nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(vxSqlVariantHash(TvxVariant::Byte(200), nullptr), 200u);
  EXPECT_EQ(vxSqlVariantHash(TvxVariant(int64_t{0x100000002LL}), nullptr), 3u);
  EXPECT_EQ(vxSqlVariantHash(TvxVariant::AnsiString("x"), nullptr), 0u);
  EXPECT_EQ(vxSqlVariantHash(TvxVariant(u"abc"), nullptr), vxSqlVariantHash(TvxVariant(u"abc"), nullptr));
  EXPECT_NE(vxSqlVariantHash(TvxVariant(u"abc"), nullptr), vxSqlVariantHash(TvxVariant(u"abd"), nullptr));
  TvxLocaleDescriptor ci(nullptr);
  ci.SetLocale(0x409);
  std::vector<uint8_t> buffer;
  EXPECT_EQ(vxSqlVariantHash(TvxVariant(u""), &ci, buffer), vxSqlVariantHash(TvxVariant(u" "), &ci));
}

TEST_F(SqlAggregates, CounterContract) {
  TAggCounterSum s;
  EXPECT_EQ(Raised([&] { s.GetMax(); }), "Not implemented");
  EXPECT_EQ(Raised([&] { s.AddRow(); }), "Should not get here");
  s.AddValue(TvxVariant(u"x"));  // counted, not added
  EXPECT_EQ(s.Count, 1);
  EXPECT_DOUBLE_EQ(s.GetSum().AsDouble(), 0.0);
  TAggCounterMin m;
  m.AddValue(TvxVariant(int32_t{2}));
  m.AddValue(TvxVariant(2.0));  // equal: the first stays
  EXPECT_EQ(m.GetMin().VarType(), vxvtInteger);
}

// A stand-in query for the scalar sub-query factor.
class TStandInQuery : public TvxSqlRootNode {
  VX_SQL_LOCK_NODE(TStandInQuery, TvxSqlRootNode)
 public:
  TStandInQuery(TvxSqlNode* parent, IvxSqlLockContainer* container) : TvxSqlRootNode(parent, container) {}
  uint8_t GetResultType(TvxSqlContext*) override { return vxtInt32; }
  void Assign(const TvxSqlNode& source) override { snCheckAssign(source); }
  bool IsEqual(const TvxSqlNode* other) const override { return other && &other->GetClassInfo() == &GetClassInfo(); }
  void GetSQL(std::u16string& text) const override { text = u"SELECT 1"; }
  void EnumNodes(const TvxSqlEnumNodesCallback& cb, void* u, void* d, bool) override { cb(u, this, d); }
  void Bind(int32_t, TvxSqlContext*) override {}
  int32_t Execute(TvxSqlContext*, uint8_t&, TvxAbstractCursor*&, int32_t&, int32_t&) override { return 0; }
  bool ReferencesTable(const std::string& t) override { return t == "T"; }
  bool ReferencesColumn(const std::string&, const std::string&) override { return false; }
  bool Simplify() override { return false; }
  void Reset() override { ++Resets; }
  int Resets = 0;
};

TEST_F(SqlAggregates, SubQueryFactorUsesTheQueryLayersHooks) {
  auto fac = std::make_unique<TvxSqlFacSub>(&stmt_);
  auto* q = new TStandInQuery(fac.get(), nullptr);
  fac->SetOperand(std::unique_ptr<TvxSqlNode>(q));
  fac->Negated = 1;
  EXPECT_EQ(fac->GetName(), "SUB");
  EXPECT_EQ(fac->GetResultType(nullptr), vxtInt32);
  EXPECT_TRUE(fac->ReferencesTable("T"));
  EXPECT_EQ(Sql(*fac), " -  (SELECT 1)");
  // Without the query layer the value is not available.
  auto saved = vxSqlClassRefs.Subquery;
  vxSqlClassRefs.Subquery.ScalarValue = nullptr;
  TvxVariant v;
  EXPECT_NE(Raised([&] { fac->GetValue(nullptr, v); }), "(nothing raised)");
  vxSqlClassRefs.Subquery.ScalarValue = [](TvxSqlNode*, TvxSqlContext*, TvxVariant& value) {
    value = TvxVariant(int32_t{7});
  };
  fac->GetValue(nullptr, v);
  EXPECT_EQ(v.AsInt64(), -7);
  fac->Unbind();
  EXPECT_EQ(q->Resets, 1);
  vxSqlClassRefs.Subquery = saved;
}

}  // namespace

// Aggregates started over the fields of a real table, and functions over its columns.
#include "../server/server_test_util.h"
#include "vxsqlProxies.h"
#include "vxsrServerBaseCursor.h"

namespace {

class SqlAggregatesOverRows : public vxtest::ServerFixture {
 protected:
  void SetUp() override {
    vxtest::ServerFixture::SetUp();
    vxSqlExprStartup();
    Folder();
    ASSERT_NE(database_, nullptr);
    proxy_ = std::make_unique<TvxSqlDatabaseProxy>(database_, 0, 2048);
    auto dd = std::make_unique<TvxDataDictionary>();
    dd->GetFieldsDescriptor()->AddField("ID", "", vxtInt32, 0, 0, false);
    dd->GetFieldsDescriptor()->AddField("Name", "", vxtNullString, 20, 0, false);
    dd->GetFieldsDescriptor()->AddField("Data", "", vxtBlob, 0, 0, false);
    ASSERT_EQ(database_->CreateTable(false, "Items", "", dd.get(), 0, false), 0) << vxtest::PendingText();
    TvxAbstractCursor* c = nullptr;
    ASSERT_EQ(database_->OpenTable(c, "Items", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared,
                                   vxtest::kFarTimeout, false),
              0)
        << vxtest::PendingText();
    table_ = std::make_unique<TvxSqlTableProxy>(nullptr, "", "Items", static_cast<TvxServerBaseCursor*>(c), proxy_.get());
    const std::pair<int32_t, const char16_t*> rows[] = {{1, u"pear"}, {2, u"apple"}, {3, nullptr}, {4, u"Pear"}};
    for (auto& [id, name] : rows) {
      table_->InitRecord();
      Field("ID")->SetValue(TvxVariant(id), false, true);
      Field("Name")->SetValue(name ? TvxVariant(name) : TvxVariant::Null(), false, true);
      ASSERT_EQ(table_->InsertRecord(false), 0);
    }
    stmt_ = std::make_unique<TExprStatement>(nullptr, nullptr);
    stmt_->Tables["Items"] = table_.get();
  }
  void TearDown() override {
    stmt_.reset();
    table_.reset();
    proxy_.reset();
    vxtest::ServerFixture::TearDown();
  }
  TvxSqlTableFieldProxy* Field(const char* name) {
    return static_cast<TvxSqlTableFieldProxy*>(table_->FieldByName(name));
  }
  TvxVariant RunOverField(TvxSqlAggregate& a, const char* field) {
    a.StartForField(table_->FieldByName(field));
    a.ResetCounter();
    for (bool ok = table_->First(); ok; ok = table_->Next()) a.Accumulate(nullptr);
    TvxVariant v;
    a.GetValue(nullptr, v);
    return v;
  }
  std::unique_ptr<TvxSqlDatabaseProxy> proxy_;
  std::unique_ptr<TvxSqlTableProxy> table_;
  std::unique_ptr<TExprStatement> stmt_;
};

TEST_F(SqlAggregatesOverRows, FieldSources) {
  TvxSqlAggregate sum(stmt_.get());
  sum.Kind = vxakSum;
  EXPECT_EQ(RunOverField(sum, "ID").AsInt64(), 10);
  TvxSqlAggregate count(stmt_.get());
  count.Kind = vxakCount;
  count.Distinct = 1;
  EXPECT_EQ(RunOverField(count, "Name").AsInt64(), 3);  // NULL skipped; 'pear' and 'Pear' differ
  TvxSqlAggregate list(stmt_.get());
  list.Kind = vxakList;
  EXPECT_EQ(RunOverField(list, "Name").AsOleStr(), u"apple, pear");
  // A second group after a reset starts afresh.
  list.ResetCounter();
  TvxVariant v;
  list.GetValue(nullptr, v);
  EXPECT_EQ(v.AsOleStr(), u"");
  TvxSqlAggregate blob(stmt_.get());
  blob.Kind = vxakCount;
  blob.Distinct = 1;
  EXPECT_EQ(Raised([&] { blob.StartForField(table_->FieldByName("Data")); }),
            "Error in statement: The column Data has a data type (BINARY LARGE OBJECT), which is not supported in "
            "DISTINCT operations");
  sum.ReleaseCounter();
  EXPECT_EQ(sum.Counter, nullptr);
}

TEST_F(SqlAggregatesOverRows, FunctionsPerRow) {
  auto sub = std::make_unique<TvxSqlsfSubString>(nullptr);
  sub->Source = E(Col("Name"));
  sub->Start = E(Col("ID"));
  sub->Length = E(Int(2));
  auto e = FnExpr(stmt_.get(), std::move(sub));
  EXPECT_FALSE(e->IsConstant(nullptr));
  EXPECT_EQ(e->GetResultType(nullptr), vxtNullString);
  std::vector<std::u16string> got;
  for (bool ok = table_->First(); ok; ok = table_->Next()) {
    TvxVariant v = Eval(*e);
    got.push_back(v.IsNull() ? u"NULL" : v.AsOleStr());
  }
  EXPECT_EQ(got, (std::vector<std::u16string>{u"pe", u"pp", u"NULL", u"r"}));
}

}  // namespace
