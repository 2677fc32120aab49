// Row ranges over real tables: key ranges from the planner's key relation,
// index ranges chosen from filter factors, IN scans, the pre-filter of full
// scans, keys no field can hold, outer-join NULL rows, nested scans of two
// tables and the native comparer of a join column pair.
#include <cmath>
#include <cstdint>

#include "../server/server_test_util.h"
#include "sqlcond_test_util.h"
#include "vxsdDataDictionary.h"
#include "vxsqlNativeComparers.h"
#include "vxsqlProxies.h"
#include "vxsqlRowRange.h"
#include "vxsrServerBaseCursor.h"

using namespace condtest;

namespace {

struct TIndexSpec {
  const char* Name;
  std::vector<std::pair<int, bool>> Fields;  // field number, ascending
};

class SqlRowRanges : public vxtest::ServerFixture {
 protected:
  void SetUp() override {
    vxtest::ServerFixture::SetUp();
    vxSqlExprStartup();
    Folder();
    ASSERT_NE(database_, nullptr);
    proxy_ = std::make_unique<TvxSqlDatabaseProxy>(database_, 0, 2048);
    stmt_ = std::make_unique<TExprStatement>(nullptr, nullptr);
  }
  void TearDown() override {
    stmt_.reset();
    tables_.clear();
    proxy_.reset();
    vxtest::ServerFixture::TearDown();
  }
  // A table A Int32, B Int32, S Byte, Name NullString(10) with the indices;
  // rows A = 1..a, B = 1..b, S = B, Name = "n" + B.
  TvxSqlTableProxy* MakeTable(const char* name, const std::vector<TIndexSpec>& indices, int a, int b) {
    auto dd = std::make_unique<TvxDataDictionary>();
    auto* fields = dd->GetFieldsDescriptor();
    fields->AddField("A", "", vxtInt32, 0, 0, false);
    fields->AddField("B", "", vxtInt32, 0, 0, false);
    fields->AddField("S", "", vxtByte, 0, 0, false);
    fields->AddField("Name", "", vxtNullString, 10, 0, false);
    for (const TIndexSpec& spec : indices) {
      auto* key = dynamic_cast<TvxCompKeyDescriptor*>(
          dd->GetIndicesDescriptor()->AddIndex(spec.Name, 0, nullptr, nullptr, "", 2)->GetKeyDescriptor());
      for (auto [field, ascending] : spec.Fields) key->AddKeyField(field)->SetAscending(ascending);
    }
    EXPECT_EQ(database_->CreateTable(false, name, "", dd.get(), 0, false), 0) << vxtest::PendingText();
    TvxAbstractCursor* c = nullptr;
    EXPECT_EQ(database_->OpenTable(c, name, "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared,
                                   vxtest::kFarTimeout, false),
              0)
        << vxtest::PendingText();
    auto t = std::make_unique<TvxSqlTableProxy>(nullptr, "", name, static_cast<TvxServerBaseCursor*>(c), proxy_.get());
    for (int i = 1; i <= a; ++i)
      for (int j = 1; j <= b; ++j) {
        t->InitRecord();
        Set(t.get(), "A", TvxVariant(int32_t{i}));
        Set(t.get(), "B", TvxVariant(int32_t{j}));
        Set(t.get(), "S", TvxVariant(int32_t{j}));
        Set(t.get(), "Name", TvxVariant(u"n" + std::u16string(1, static_cast<char16_t>(u'0' + j % 10))));
        EXPECT_EQ(t->InsertRecord(false), 0);
      }
    stmt_->Tables[name] = t.get();
    tables_.push_back(std::move(t));
    return tables_.back().get();
  }
  static void Set(TvxSqlTableProxy* t, const char* field, const TvxVariant& v) {
    static_cast<TvxSqlTableFieldProxy*>(t->FieldByName(field))->SetValue(v, false, true);
  }
  static int32_t Get(TvxSqlTableProxy* t, const char* field) {
    TvxVariant v;
    t->FieldByName(field)->GetValue(nullptr, v);
    return v.IsNull() ? -1 : v.AsInteger();
  }
  static TvxSqlSimpleExpression* Right(TvxSqlCondFactor* f) {
    return static_cast<TvxSqlCPSimple*>(f->Predicate.get())->Right.get();
  }
  // Runs the list over the term; the rows it produced.
  int Run(TvxSqlRowRangeList& list, TvxSqlCondTerm* term, const std::function<void()>& onRow = {}) {
    int rows = 0;
    list.Run(&ctx_, term, false, nullptr,
             [&](void*, TvxSqlContext*, void*) {
               ++rows;
               if (onRow) onRow();
               return true;
             },
             nullptr);
    return rows;
  }
  std::unique_ptr<TvxSqlDatabaseProxy> proxy_;
  std::vector<std::unique_ptr<TvxSqlTableProxy>> tables_;
  std::unique_ptr<TExprStatement> stmt_;
  TvxSqlContext ctx_{nullptr, 0};
};

TEST_F(SqlRowRanges, KeyRelationBoundsTheScan) {
  TvxSqlTableProxy* t = MakeTable("T", {{"AB", {{0, true}, {1, true}}}}, 3, 10);
  // A = 1 AND B > 5 over the index (A, B): low (1, 5) exclusive, high (1).
  auto c = Cond(stmt_.get(), Or(And(Factor(Cmp(Col("A"), vxsrEqual, Int(1))), Factor(Cmp(Col("B"), vxsrGreater, Int(5))))));
  TvxSqlCondTerm* term = c->GetTerm(0);
  auto range = std::make_unique<TvxSqlRowRange>(t);
  range->KeyRelation = std::make_unique<TvxSqlKeyRelation>();
  TvxSqlKeyRelation& k = *range->KeyRelation;
  k.Factor = term->GetFactor(0);
  k.IndexName = "AB";
  TvxSqlKeySegment& s0 = k.AddSegment();
  s0.Relation = vxsrEqual;
  s0.Value = Right(term->GetFactor(0));
  s0.Column = t->FieldByName("A");
  TvxSqlKeySegment& s1 = k.AddSegment();
  s1.Relation = vxsrGreater;
  s1.Value = Right(term->GetFactor(1));
  s1.Column = t->FieldByName("B");
  TvxSqlRowRangeList list;
  list.Add(std::move(range));
  std::vector<int32_t> bs;
  int marked = 0;
  const int rows = Run(list, term, [&] {
    EXPECT_EQ(Get(t, "A"), 1);
    bs.push_back(Get(t, "B"));
    marked += term->GetFactor(0)->Fixed == vxtsTrue ? 1 : 0;
  });
  EXPECT_EQ(rows, 5);
  EXPECT_EQ(bs, (std::vector<int32_t>{6, 7, 8, 9, 10}));
  EXPECT_EQ(list.GetRecordsVisited(), 5u);  // only the range was read
  EXPECT_EQ(marked, 0);  // a range segment: the first factor is still evaluated
  EXPECT_EQ(list.GetItem(0)->FullScan, 0);
  EXPECT_TRUE(list.UsesFactor(term->GetFactor(0)));
  EXPECT_FALSE(list.UsesFactor(term->GetFactor(1)));

  // Every segment "=" on a number: the range guarantees the first factor,
  // which is marked true for the scan and cleared afterwards.
  auto c2 = Cond(stmt_.get(), Or(And(Factor(Cmp(Col("A"), vxsrEqual, Int(2))), Factor(Cmp(Col("B"), vxsrEqual, Int(7))))));
  TvxSqlCondTerm* term2 = c2->GetTerm(0);
  auto r2 = std::make_unique<TvxSqlRowRange>(t);
  r2->KeyRelation = std::make_unique<TvxSqlKeyRelation>();
  r2->KeyRelation->Factor = term2->GetFactor(0);
  r2->KeyRelation->IndexName = "AB";
  for (int i = 0; i < 2; ++i) {
    TvxSqlKeySegment& s = r2->KeyRelation->AddSegment();
    s.Relation = vxsrEqual;
    s.Value = Right(term2->GetFactor(i));
    s.Column = t->FieldByName(i == 0 ? "A" : "B");
  }
  TvxSqlRowRangeList l2;
  l2.Add(std::move(r2));
  int marked2 = 0;
  EXPECT_EQ(Run(l2, term2, [&] { marked2 += term2->GetFactor(0)->Fixed == vxtsTrue ? 1 : 0; }), 1);
  EXPECT_EQ(marked2, 1);
  EXPECT_EQ(l2.GetRecordsVisited(), 1u);
  EXPECT_EQ(term2->GetFactor(0)->Fixed, 0);
}

TEST_F(SqlRowRanges, IndexChosenFromFilterFactors) {
  struct {
    std::vector<TIndexSpec> Indices;
    uint64_t Visited;
  } cases[] = {
      {{{"AB", {{0, true}, {1, true}}}}, 5},                            // A = 1 and B > 5
      {{{"AD", {{0, true}, {1, false}}}}, 10},                          // B descending: A = 1 only
      {{{"B", {{1, true}}}, {"AB", {{0, true}, {1, true}}}}, 5},        // the higher count wins
      {{}, 5},  // no index: a full scan whose pre-filter skips the others before counting
  };
  int n = 0;
  for (auto& tc : cases) {
    const std::string name = "T" + std::to_string(n++);
    TvxSqlTableProxy* t = MakeTable(name.c_str(), tc.Indices, 3, 10);
    auto c = Cond(stmt_.get(), Or(And(Factor(Cmp(QCol(name, "A"), vxsrEqual, Int(1))),
                                      Factor(Cmp(QCol(name, "B"), vxsrGreater, Int(5))))));
    TvxSqlCondTerm* term = c->GetTerm(0);
    auto range = std::make_unique<TvxSqlRowRange>(t);
    auto filters = std::make_unique<TvxSqlFactorList>();
    for (auto& f : term->Factors)
      filters->emplace_back(static_cast<TvxSqlCondFactor*>(f->Clone(term).release()));
    range->SetFilterFactors(std::move(filters));
    TvxSqlRowRangeList list;
    list.Add(std::move(range));
    EXPECT_EQ(Run(list, term), 5) << name;
    EXPECT_EQ(list.GetRecordsVisited(), tc.Visited) << name;
  }
}

TEST_F(SqlRowRanges, FullScanPrefilterAndKeysNoFieldHolds) {
  TvxSqlTableProxy* t = MakeTable("T", {{"S", {{2, true}}}}, 3, 10);
  // Name = 'n3' as a filter factor without an index: the pre-filter skips
  // the other records before they are counted.
  auto c = Cond(stmt_.get(), Or(And(Factor(Cmp(Col("Name"), vxsrEqual, Str(u"n3"))))));
  TvxSqlCondTerm* term = c->GetTerm(0);
  auto range = std::make_unique<TvxSqlRowRange>(t);
  auto filters = std::make_unique<TvxSqlFactorList>();
  filters->emplace_back(static_cast<TvxSqlCondFactor*>(term->GetFactor(0)->Clone(term).release()));
  range->SetFilterFactors(std::move(filters));
  TvxSqlRowRangeList list;
  list.Add(std::move(range));
  EXPECT_EQ(Run(list, term), 3);
  EXPECT_EQ(list.GetRecordsVisited(), 3u);
  EXPECT_EQ(list.GetItem(0)->FullScan, 1);
  EXPECT_EQ(ctx_.ExtraConditions, nullptr);  // removed after the scan

  // S = 300 on a byte field: no row can match, nothing is read.
  auto big = Cond(stmt_.get(), Or(And(Factor(Cmp(Col("S"), vxsrEqual, Int(300))))));
  TvxSqlCondTerm* bigTerm = big->GetTerm(0);
  auto r2 = std::make_unique<TvxSqlRowRange>(t);
  r2->KeyRelation = std::make_unique<TvxSqlKeyRelation>();
  r2->KeyRelation->Factor = bigTerm->GetFactor(0);
  r2->KeyRelation->IndexName = "S";
  TvxSqlKeySegment& s = r2->KeyRelation->AddSegment();
  s.Relation = vxsrEqual;
  s.Value = Right(bigTerm->GetFactor(0));
  s.Column = t->FieldByName("S");
  TvxSqlRowRangeList l2;
  l2.Add(std::move(r2));
  EXPECT_EQ(Run(l2, bigTerm), 0);
  EXPECT_EQ(l2.GetRecordsVisited(), 0u);

  // S < 1000 on the same field: the bound no byte can hold is left out,
  // and every row still qualifies.
  auto below = Cond(stmt_.get(), Or(And(Factor(Cmp(Col("S"), vxsrLess, Int(1000))))));
  TvxSqlCondTerm* belowTerm = below->GetTerm(0);
  auto r3 = std::make_unique<TvxSqlRowRange>(t);
  r3->KeyRelation = std::make_unique<TvxSqlKeyRelation>();
  r3->KeyRelation->Factor = belowTerm->GetFactor(0);
  r3->KeyRelation->IndexName = "S";
  TvxSqlKeySegment& s3 = r3->KeyRelation->AddSegment();
  s3.Relation = vxsrLess;
  s3.Value = Right(belowTerm->GetFactor(0));
  s3.Column = t->FieldByName("S");
  TvxSqlRowRangeList l3;
  l3.Add(std::move(r3));
  EXPECT_EQ(Run(l3, belowTerm), 30);
}

TEST_F(SqlRowRanges, InListScansEachValueOnce) {
  TvxSqlTableProxy* t = MakeTable("T", {{"A", {{0, true}}}}, 3, 10);
  ctx_.OnExternalField = [](const std::string& name, uint8_t& type, int32_t& size, int32_t& decimals,
                            TvxLocaleDescriptor*& locale) -> int32_t {
    if (name != "NUL") return -1;
    type = vxtInt32;
    size = decimals = 0;
    locale = nullptr;
    return 0;
  };
  ctx_.OnExternalValue = [](int32_t, TvxVariant& value) { value = TvxVariant::Null(); };
  auto c = Cond(stmt_.get(), Or(And(Factor(In(Col("A"), false, Int(1), Int(2), Int(2), Col("NUL"))))));
  TvxSqlCondTerm* term = c->GetTerm(0);
  auto* in = static_cast<TvxSqlCPIn*>(term->GetFactor(0)->Predicate.get());
  auto range = std::make_unique<TvxSqlRowRange>(t);
  range->KeyRelation = std::make_unique<TvxSqlKeyRelation>();
  range->KeyRelation->Factor = term->GetFactor(0);
  range->KeyRelation->IndexName = "A";
  TvxSqlKeySegment& s = range->KeyRelation->AddSegment();
  s.Relation = vxsrIn;
  s.Value = static_cast<TvxSqlInSimple*>(in->InOperand.get())->List.get();
  s.Column = t->FieldByName("A");
  TvxSqlRowRangeList list;
  list.Add(std::move(range));
  std::vector<int32_t> as;
  EXPECT_EQ(Run(list, term, [&] { as.push_back(Get(t, "A")); }), 20);
  EXPECT_EQ(list.GetRecordsVisited(), 20u);
  EXPECT_EQ(std::count(as.begin(), as.end(), 1), 10);
  EXPECT_EQ(std::count(as.begin(), as.end(), 2), 10);
}

TEST_F(SqlRowRanges, NestedScansOuterRowsAndNativeComparer) {
  TvxSqlTableProxy* t1 = MakeTable("T1", {}, 3, 1);  // A = 1, 2, 3
  TvxSqlTableProxy* t2 = MakeTable("T2", {}, 4, 2);  // A = 1..4, twice each
  auto c = Cond(stmt_.get(), Or(And(Factor(Cmp(QCol("T1", "A"), vxsrEqual, QCol("T2", "A"))))));
  TvxSqlCondTerm* term = c->GetTerm(0);
  auto* eq = static_cast<TvxSqlCPSimple*>(term->GetFactor(0)->Predicate.get());
  eq->Prepare(&ctx_);
  ASSERT_NE(eq->Comparer, nullptr);  // two Int32 columns compare in place
  // Level 0 (inner) is T2, level 1 (outer) is T1.
  TvxSqlRowRangeList list;
  list.Add(std::make_unique<TvxSqlRowRange>(t2));
  list.Add(std::make_unique<TvxSqlRowRange>(t1));
  std::vector<std::pair<int32_t, int32_t>> pairs;
  EXPECT_EQ(Run(list, term, [&] { pairs.emplace_back(Get(t1, "A"), Get(t2, "A")); }), 6);
  for (auto [a, b] : pairs) EXPECT_EQ(a, b);
  EXPECT_EQ(term->GetFactor(0)->JoinLevel, 0);

  // A NULL on either side is unknown, also through the comparer.
  t1->SetNullRecord();
  EXPECT_EQ(eq->Comparer->Compare(), vxncNull);

  // Outer: an inner table without a match gives one NULL-extended row.
  auto none = Cond(stmt_.get(), Or(And(Factor(Cmp(QCol("T2", "A"), vxsrEqual, Int(99))))));
  TvxSqlRowRangeList outer;
  outer.Outer = 1;
  outer.Add(std::make_unique<TvxSqlRowRange>(t2));
  int nullRows = 0;
  EXPECT_EQ(Run(outer, none->GetTerm(0), [&] { nullRows += Get(t2, "A") == -1 ? 1 : 0; }), 1);
  EXPECT_EQ(nullRows, 1);

  // A virtual system table never gets a native comparer.
  t2->SystemTable = true;
  auto c2 = Cond(stmt_.get(), Or(And(Factor(Cmp(QCol("T1", "A"), vxsrEqual, QCol("T2", "A"))))));
  auto* eq2 = static_cast<TvxSqlCPSimple*>(c2->GetTerm(0)->GetFactor(0)->Predicate.get());
  eq2->Prepare(&ctx_);
  EXPECT_EQ(eq2->Comparer, nullptr);
}

TEST_F(SqlRowRanges, PlannerQuestions) {
  TvxSqlTableProxy* t = MakeTable("T", {}, 1, 1);
  TvxSqlTableProxy* u = MakeTable("U", {}, 1, 1);
  struct {
    std::unique_ptr<TvxSqlCP> p;
    bool negated;
    bool key;
    uint8_t relation;
  } cases[] = {
      {Cmp(Col("A"), vxsrLess, Int(3)), false, true, vxsrLess},
      {Cmp(Int(3), vxsrLess, QCol("T", "A")), false, true, vxsrGreater},  // seen from the column
      {Cmp(Col("A"), vxsrLess, Int(3)), true, true, vxsrGreaterEqual},    // NOT inverts
      {Cmp(QCol("T", "A"), vxsrEqual, QCol("T", "B")), false, false, 0},  // the value reads T itself
      {Like(Col("Name"), Str(u"ab%")), false, true, vxsrBeginsWith},
      {Like(Col("Name"), Str(u"ab%"), true), false, true, vxsrNotBeginsWith},
      {Like(Col("Name"), Str(u"abc")), false, true, vxsrEqual},
      {Like(Col("Name"), Str(u"%ab")), false, false, 0},
      {Like(Col("Name"), Str(u"a_%")), false, false, 0},
      {Is(Col("A"), vxisNull, true), false, true, vxsrNotEqual},
      {Is(Col("A"), vxisUnknown), false, false, 0},
      {In(Col("A"), false, Int(1), Int(2)), false, true, vxsrIn},
      {In(Col("A"), true, Int(1), Int(2)), false, false, 0},
  };
  for (auto& tc : cases) {
    const std::string text = Sql(*tc.p);
    auto c = Cond(stmt_.get(), Or(And(Factor(std::move(tc.p), tc.negated))));
    TvxSqlCondFactor* f = c->GetTerm(0)->GetFactor(0);
    uint8_t nullKey = 0, exact = 0, relation = 0;
    TvxSqlNode* value = nullptr;
    TvxSqlFieldProxy* field = nullptr;
    EXPECT_EQ(f->IsKeyRelation(&ctx_, t, 0, nullKey, exact, value, relation, field), tc.key) << text;
    if (tc.key) {
      EXPECT_EQ(relation, tc.relation) << text;
      EXPECT_NE(value, nullptr);
      EXPECT_EQ(field->GetOwner(), t);
    }
  }
  // LIKE 'ab%' is a range relation and may be copied; '%ab' may not.
  auto prefix = Cond(stmt_.get(), Or(And(Factor(Like(Col("Name"), Str(u"ab%"))))));
  EXPECT_FALSE(prefix->MayBeCorrelated());
  EXPECT_TRUE(prefix->GetTerm(0)->GetFactor(0)->IsRangeRelation(&ctx_, t));
  auto infix = Cond(stmt_.get(), Or(And(Factor(Like(Col("Name"), Str(u"%ab"))))));
  EXPECT_TRUE(infix->MayBeCorrelated());
  // Join relation and levels.
  auto join = Cond(stmt_.get(), Or(And(Factor(Cmp(QCol("T", "A"), vxsrEqual, QCol("U", "A"))),
                                       Factor(Cmp(QCol("U", "B"), vxsrGreater, Int(0))))));
  TvxSqlFieldProxy *fa = nullptr, *fb = nullptr;
  EXPECT_TRUE(join->GetTerm(0)->GetFactor(0)->IsJoinRelation(&ctx_, u, t, 0, fa, fb));
  EXPECT_EQ(fa->GetOwner(), u);
  EXPECT_EQ(fb->GetOwner(), t);
  TvxSqlRowRangeList order;
  order.Add(std::make_unique<TvxSqlRowRange>(u));
  order.Add(std::make_unique<TvxSqlRowRange>(t));
  join->AssignLevels(&ctx_, &order);
  EXPECT_EQ(join->GetTerm(0)->GetFactor(0)->JoinLevel, 0);
  EXPECT_EQ(join->GetTerm(0)->GetFactor(1)->JoinLevel, 0);
  std::string column, other;
  EXPECT_TRUE(join->GetTerm(0)->GetFactor(0)->IsCrossTableEquality("T"));
  EXPECT_TRUE(vxSqlFactorColumnEquality(join->GetTerm(0)->GetFactor(0), "U", column, other));
  EXPECT_EQ(column, "A");
  // A type error while answering the range question counts as no.
  auto bad = Cond(stmt_.get(), Or(And(Factor(Cmp(Col("Nope"), vxsrLess, Int(3))))));
  std::string name;
  EXPECT_FALSE(bad->GetTerm(0)->GetFactor(0)->IsRangeRelationOn(&ctx_, t, name));
  auto on = Cond(stmt_.get(), Or(And(Factor(Cmp(Col("b"), vxsrLess, Int(3))))));
  EXPECT_TRUE(on->GetTerm(0)->GetFactor(0)->IsRangeRelationOn(&ctx_, t, name));
  EXPECT_EQ(name, "b");
}

}  // namespace

namespace {

class SqlNativeComparers : public SqlRowRanges {
 protected:
  // A table of one field of that type and length holding the values.
  TvxSqlTableProxy* OneField(const char* name, uint8_t type, int32_t units, const std::vector<TvxVariant>& values) {
    auto dd = std::make_unique<TvxDataDictionary>();
    dd->GetFieldsDescriptor()->AddField("F", "", static_cast<TvxFieldType>(type), units, 0, false);
    EXPECT_EQ(database_->CreateTable(false, name, "", dd.get(), 0, false), 0) << vxtest::PendingText();
    TvxAbstractCursor* c = nullptr;
    EXPECT_EQ(database_->OpenTable(c, name, "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared,
                                   vxtest::kFarTimeout, false),
              0)
        << vxtest::PendingText();
    auto t = std::make_unique<TvxSqlTableProxy>(nullptr, "", name, static_cast<TvxServerBaseCursor*>(c), proxy_.get());
    for (const TvxVariant& v : values) {
      t->InitRecord();
      Set(t.get(), "F", v);
      EXPECT_EQ(t->InsertRecord(false), 0);
    }
    stmt_->Tables[name] = t.get();
    tables_.push_back(std::move(t));
    return tables_.back().get();
  }
  // The comparer's answers for every pair of rows, row by row.
  static std::vector<int> Answers(TvxSqlNativeComparer& c, TvxSqlTableProxy* l, TvxSqlTableProxy* r) {
    std::vector<int> out;
    for (bool a = l->First(); a; a = l->Next())
      for (bool b = r->First(); b; b = r->Next()) out.push_back(c.Compare());
    return out;
  }
};

TEST_F(SqlNativeComparers, ComparesFieldsInPlace) {
  // Strings compare by their bytes up to the terminator: no trimming, no case folding.
  TvxSqlTableProxy* a = OneField("SA", vxtNullString, 10, {TvxVariant(u"ab"), TvxVariant(u"AB"), TvxVariant::Null()});
  TvxSqlTableProxy* b = OneField("SB", vxtNullString, 10, {TvxVariant(u"ab")});
  TvxSqlTableProxy* c = OneField("SC", vxtNullString, 20, {TvxVariant(u"ab")});
  auto cmp = CreateNativeComparer(a->FieldByName("F"), b->FieldByName("F"));
  ASSERT_NE(cmp, nullptr);
  EXPECT_EQ(Answers(*cmp, a, b), (std::vector<int>{vxncEqual, vxncNotEqual, vxncNull}));
  EXPECT_EQ(CreateNativeComparer(a->FieldByName("F"), c->FieldByName("F")), nullptr);  // lengths differ

  TvxSqlTableProxy* w1 = OneField("W1", vxtWideString, 10, {TvxVariant(u"x\u00e9"), TvxVariant(u"x")});
  TvxSqlTableProxy* w2 = OneField("W2", vxtWideString, 10, {TvxVariant(u"x\u00e9")});
  auto wide = CreateNativeComparer(w1->FieldByName("F"), w2->FieldByName("F"));
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(Answers(*wide, w1, w2), (std::vector<int>{vxncEqual, vxncNotEqual}));

  TvxSqlTableProxy* i1 = OneField("I1", vxtInt64, 0, {TvxVariant(int64_t{1} << 40), TvxVariant(int64_t{5})});
  TvxSqlTableProxy* i2 = OneField("I2", vxtInt64, 0, {TvxVariant(int64_t{1} << 40)});
  auto big = CreateNativeComparer(i1->FieldByName("F"), i2->FieldByName("F"));
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(Answers(*big, i1, i2), (std::vector<int>{vxncEqual, vxncNotEqual}));

  TvxSqlTableProxy* d1 = OneField("D1", vxtDouble, 0, {TvxVariant(1.0)});
  EXPECT_EQ(CreateNativeComparer(d1->FieldByName("F"), d1->FieldByName("F")), nullptr);  // no byte rule for floats
}

TEST_F(SqlNativeComparers, BooleanBytesWithACommonBitAreEqual) {
  TvxSqlTableProxy* a = OneField("BA", vxtBoolean, 0, {TvxVariant(true)});
  TvxSqlTableProxy* b = OneField("BB", vxtBoolean, 0, {TvxVariant(true)});
  auto cmp = CreateNativeComparer(a->FieldByName("F"), b->FieldByName("F"));
  ASSERT_NE(cmp, nullptr);
  ASSERT_TRUE(a->First());
  ASSERT_TRUE(b->First());
  uint8_t* data = nullptr;
  int32_t length = 0;
  TvxFieldType type{};
  a->GetFieldsDescriptor()->GetFieldDataPtr(0, a->GetRecordBuffer(), data, length, type);
  data[0] = 1;
  b->GetFieldsDescriptor()->GetFieldDataPtr(0, b->GetRecordBuffer(), data, length, type);
  data[0] = 255;
  EXPECT_EQ(cmp->Compare(), vxncEqual);
  data[0] = 0;
  EXPECT_EQ(cmp->Compare(), vxncNotEqual);
}

TEST_F(SqlRowRanges, InSubqueryScansTheResultRows) {
  TvxSqlTableProxy* t = MakeTable("T", {{"A", {{0, true}}}}, 4, 3);
  TvxSqlTableProxy* result = MakeTable("R", {{"A", {{0, true}}}}, 3, 1);  // A = 1, 2, 3 (ordered)
  static TvxSqlTableProxy* resultTable = nullptr;
  resultTable = result;
  const TvxSqlClassRefs::TSubquery saved = vxSqlClassRefs.Subquery;
  vxSqlClassRefs.Subquery.OpenResult = [](TvxSqlNode*, TvxSqlContext*) { return resultTable; };
  vxSqlClassRefs.Subquery.ColumnType = [](TvxSqlNode*, TvxSqlContext*) -> uint8_t { return vxtInt32; };
  // A stand-in query node inside the IN predicate (only its place matters).
  auto p = std::make_unique<TvxSqlCPIn>(nullptr);
  p->Operand = Bare(Col("A"));
  auto in = std::make_unique<TvxSqlInSub>(nullptr);
  in->Query = std::make_unique<TvxSqlNullLiteral>(nullptr);
  p->InOperand = std::move(in);
  auto c = Cond(stmt_.get(), Or(And(Factor(std::move(p)))));
  TvxSqlCondTerm* term = c->GetTerm(0);
  auto* sub = static_cast<TvxSqlInSub*>(static_cast<TvxSqlCPIn*>(term->GetFactor(0)->Predicate.get())->InOperand.get());
  auto range = std::make_unique<TvxSqlRowRange>(t);
  range->KeyRelation = std::make_unique<TvxSqlKeyRelation>();
  range->KeyRelation->Factor = term->GetFactor(0);
  range->KeyRelation->IndexName = "A";
  TvxSqlKeySegment& s = range->KeyRelation->AddSegment();
  s.Relation = vxsrIn;
  s.Value = sub->Query.get();
  s.Column = t->FieldByName("A");
  TvxSqlRowRangeList list;
  list.Add(std::move(range));
  int satisfied = 0;
  // The IN predicate holds without running the query while the scan reads
  // exactly the result's values.
  const int rows = Run(list, term, [&] { satisfied += sub->Satisfied; });
  vxSqlClassRefs.Subquery = saved;
  EXPECT_EQ(rows, 9);
  EXPECT_EQ(satisfied, 9);
  EXPECT_EQ(sub->Satisfied, 0);
  EXPECT_EQ(list.GetRecordsVisited(), 9u);
}

}  // namespace

namespace {

TEST_F(SqlNativeComparers, IsNullOnAColumnReadsTheNullFlag) {
  TvxSqlTableProxy* t = OneField("N1", vxtInt32, 0, {TvxVariant(1), TvxVariant::Null()});
  auto c = Cond(stmt_.get(), Or(And(Factor(Is(Col("F"), vxisNull)))));
  auto* is = static_cast<TvxSqlCPIs*>(c->GetTerm(0)->GetFactor(0)->Predicate.get());
  std::vector<uint8_t> states;
  for (bool ok = t->First(); ok; ok = t->Next()) states.push_back(c->Evaluate(&ctx_));
  EXPECT_EQ(states, (std::vector<uint8_t>{vxtsFalse, vxtsTrue}));
  EXPECT_EQ(is->ColumnForm, 1);  // the factor switched it to the column form
  EXPECT_EQ(is->Field, t->FieldByName("F"));
  // Its stored form stays that of IS, so a copy is an ordinary IS again.
  auto back = RoundTrip(*is, nullptr);
  EXPECT_EQ(&back->GetClassInfo(), &TvxSqlCPIs::ClassInfo());
  EXPECT_EQ(static_cast<TvxSqlCPIs*>(back.get())->ColumnForm, 0);
}

}  // namespace

namespace {

// A number compared with an integer key field becomes the bound of the
// keys the comparison admits: rounded toward them (floor for < and <=,
// ceiling for > and >=, inclusive once a fraction went), none or all of
// them beyond the field's type, NaN and fractions equal to no key; an
// integer value, or a field of another type, is left as it is.
TEST(SqlIntegerKeyBounds, NumbersBecomeTheBoundsOfTheKeysTheyAdmit) {
  using K = TvxSqlIntegerKey;
  const double nan = std::nan("");
  struct TCase {
    uint8_t Field;
    TvxVariant Value;
    uint8_t Relation;
    K Fit;
    int64_t Key;       // the bound where Fit is Key
    uint8_t Becomes;   // its relation
  };
  const TCase cases[] = {
      {vxtInt32, TvxVariant(1.5), vxsrEqual, K::None, 0, 0},
      {vxtInt32, TvxVariant(-1.5), vxsrEqual, K::None, 0, 0},
      {vxtInt32, TvxVariant(2.0), vxsrEqual, K::Key, 2, vxsrEqual},
      {vxtInt32, TvxVariant(-2.0), vxsrEqual, K::Key, -2, vxsrEqual},
      {vxtInt32, TvxVariant(1.5), vxsrLess, K::Key, 1, vxsrLessEqual},
      {vxtInt32, TvxVariant(1.5), vxsrLessEqual, K::Key, 1, vxsrLessEqual},
      {vxtInt32, TvxVariant(1.5), vxsrGreater, K::Key, 2, vxsrGreaterEqual},
      {vxtInt32, TvxVariant(1.5), vxsrGreaterEqual, K::Key, 2, vxsrGreaterEqual},
      {vxtInt32, TvxVariant(-1.5), vxsrLess, K::Key, -2, vxsrLessEqual},
      {vxtInt32, TvxVariant(-1.5), vxsrGreater, K::Key, -1, vxsrGreaterEqual},
      {vxtInt32, TvxVariant(-0.5), vxsrGreaterEqual, K::Key, 0, vxsrGreaterEqual},
      {vxtInt32, TvxVariant(2.0), vxsrLess, K::Key, 2, vxsrLess},
      {vxtInt32, TvxVariant(1e30), vxsrLess, K::Unbounded, 0, 0},
      {vxtInt32, TvxVariant(1e30), vxsrGreater, K::None, 0, 0},
      {vxtInt32, TvxVariant(1e30), vxsrEqual, K::None, 0, 0},
      {vxtInt32, TvxVariant(-1e30), vxsrLess, K::None, 0, 0},
      {vxtInt32, TvxVariant(-1e30), vxsrGreaterEqual, K::Unbounded, 0, 0},
      {vxtInt32, TvxVariant(2147483647.5), vxsrLess, K::Key, 2147483647, vxsrLessEqual},
      {vxtInt32, TvxVariant(2147483647.5), vxsrGreater, K::None, 0, 0},
      {vxtInt32, TvxVariant(-2147483648.5), vxsrGreater, K::Key, -2147483648LL, vxsrGreaterEqual},
      {vxtInt32, TvxVariant(-2147483648.5), vxsrLess, K::None, 0, 0},
      {vxtInt32, TvxVariant(nan), vxsrEqual, K::None, 0, 0},
      {vxtInt32, TvxVariant(nan), vxsrLess, K::Unbounded, 0, 0},
      {vxtInt32, TvxVariant(HUGE_VAL), vxsrLessEqual, K::Unbounded, 0, 0},
      {vxtInt32, TvxVariant(-HUGE_VAL), vxsrGreater, K::Unbounded, 0, 0},
      {vxtByte, TvxVariant(-0.5), vxsrGreater, K::Key, 0, vxsrGreaterEqual},
      {vxtByte, TvxVariant(255.5), vxsrLess, K::Key, 255, vxsrLessEqual},
      {vxtByte, TvxVariant(256.5), vxsrLess, K::Unbounded, 0, 0},
      {vxtInt16, TvxVariant(-32768.5), vxsrLessEqual, K::None, 0, 0},
      {vxtInt64, TvxVariant(9223372036854775808.0), vxsrLess, K::Unbounded, 0, 0},
      {vxtInt64, TvxVariant(9223372036854775808.0), vxsrEqual, K::None, 0, 0},
      {vxtInt64, TvxVariant(-9223372036854775808.0), vxsrGreaterEqual, K::Key, INT64_MIN, vxsrGreaterEqual},
      {vxtInt64, TvxVariant(-9.3e18), vxsrGreater, K::Unbounded, 0, 0},
      {vxtInt64, TvxVariant(4.5e15 + 0.5), vxsrLess, K::Key, 4500000000000000LL, vxsrLessEqual},
      {vxtInt32, TvxVariant::Currency(-15000), vxsrLess, K::Key, -2, vxsrLessEqual},
      {vxtInt32, TvxVariant::Currency(-15000), vxsrGreater, K::Key, -1, vxsrGreaterEqual},
      {vxtInt32, TvxVariant::Currency(15000), vxsrEqual, K::None, 0, 0},
      {vxtInt32, TvxVariant::Currency(20000), vxsrEqual, K::Key, 2, vxsrEqual},
      {vxtInt32, TvxVariant::Single(2.5f), vxsrLessEqual, K::Key, 2, vxsrLessEqual},
      {vxtInt32, TvxVariant(int32_t{7}), vxsrLess, K::Key, 7, vxsrLess},
      {vxtDouble, TvxVariant(1.5), vxsrLess, K::Key, 1, vxsrLess},
  };
  for (const TCase& c : cases) {
    TvxVariant v = c.Value;
    uint8_t relation = c.Relation;
    SCOPED_TRACE(std::to_string(c.Field) + " " + c.Value.AsString() + " relation " + std::to_string(c.Relation));
    const K fit = vxSqlIntegerKeyBound(c.Field, v, relation);
    EXPECT_EQ(static_cast<int>(fit), static_cast<int>(c.Fit));
    if (fit != K::Key || c.Fit != K::Key) continue;
    if (c.Field == vxtDouble || c.Value.VarType() == vxvtInteger) {
      EXPECT_EQ(v.VarType(), c.Value.VarType());  // left as it was
      EXPECT_EQ(v.AsDouble(), c.Value.AsDouble());
    } else {
      EXPECT_EQ(v.VarType(), vxvtInt64);
      EXPECT_EQ(v.AsInt64(), c.Key);
    }
    EXPECT_EQ(relation, c.Becomes);
  }
}

}  // namespace
