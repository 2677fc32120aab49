// Tests of vxsqlViews and the query forms of vxsqlDataDef/vxsqlDataManip:
// CREATE VIEW stored and opened, DROP VIEW with its dependency check,
// CREATE TABLE ... AS and INSERT ... SELECT.
#include "sqlstmt_test_util.h"
#include "vxsqlDataDef.h"
#include "vxsqlDataManip.h"
#include "vxsqlTableExp.h"
#include "vxsqlViews.h"

using namespace stmttest;

namespace {

class SqlViews : public Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    // T (A INT, B INT) with the rows (1, 10) (2, 20) (3, 30).
    ASSERT_EQ(RunOne<TvxSqlCREATETABLE>([](TvxSqlCREATETABLE* t) {
                t->TableName.Set("T");
                for (const char* n : {"A", "B"}) {
                  auto e = std::make_unique<TvxSqlTableElement>(t);
                  e->Column = std::make_unique<TvxSqlColumn>(e.get());
                  e->Column->scSetName(n);
                  e->FieldType = vxtInt32;
                  t->AddElement(std::move(e));
                }
              }),
              0);
    NewScript();
    auto* ins = Add<TvxSqlINSERT>();
    ins->TableName.Set("T");
    auto list = std::make_unique<TvxSqlValueListList>(ins);
    for (int i = 1; i <= 3; ++i) {
      auto* row = new TvxSqlValueList(list.get());
      for (int v : {i, 10 * i}) {
        auto* item = new TvxSqlValueItem(row);
        item->Expression = Int(item, v);
        row->AddItem(item);
      }
      list->AddRow(row);
    }
    ins->Rows = std::move(list);
    ASSERT_EQ(Run(), 0);
  }
  // SELECT <columns or *> FROM <table> [WHERE A > min] as a SELECT under parent.
  static std::unique_ptr<TvxSqlSELECT> Select(TvxSqlNode* parent, const std::string& table,
                                              std::initializer_list<const char*> columns, int64_t min = -1) {
    auto s = std::make_unique<TvxSqlSELECT>(parent, nullptr);
    FillSelect(s.get(), table, columns, min);
    return s;
  }
  static void FillSelect(TvxSqlSELECT* s, const std::string& table, std::initializer_list<const char*> columns,
                         int64_t min) {
    std::vector<std::string> list(columns.begin(), columns.end());
    if (list.empty()) list.push_back("");
    for (const std::string& c : list) {
      auto* item = new TvxSqlSelection(s);
      item->SetExpression(Expr(item, [&](TvxSqlNode* term) -> std::unique_ptr<TvxSqlFac> {
        auto f = std::make_unique<TvxSqlFacColumn>(term);
        auto r = std::make_unique<TvxSqlFieldRef>(f.get());
        r->sfrSetFieldName(c);
        if (c.empty()) r->IsStar = 1;
        f->SetFieldRef(std::move(r));
        return f;
      }));
      s->ssEnsureSelectionList()->Add(item);
    }
    auto* ref = new TvxSqlTableRef(s);
    ref->SetTableName(table);
    s->TableRefList->Add(ref);
    if (min >= 0) {
      TvxSqlCondExp* w = s->ssEnsureWhere();
      w->AddTerm(std::make_unique<TvxSqlCondTerm>(w));
      auto factor = std::make_unique<TvxSqlCondFactor>(w->GetTerm(0));
      auto cp = std::make_unique<TvxSqlCPSimple>(factor.get());
      cp->Relation = vxsrGreater;
      cp->Left = Name(cp.get(), "A");
      cp->Right = Int(cp.get(), min);
      factor->SetPredicate(std::move(cp));
      w->GetTerm(0)->AddFactor(std::move(factor));
    }
  }
  // CREATE VIEW name [(names)] AS SELECT ... FROM table.
  int32_t CreateView(const std::string& name, const std::string& table, std::initializer_list<const char*> columns,
                     std::initializer_list<const char*> names = {}, int64_t min = -1) {
    return RunOne<TvxSqlCREATEVIEW>([&](TvxSqlCREATEVIEW* v) {
      v->ViewName.Set(name);
      v->Source = "CREATE VIEW " + name;
      TvxSqlSELECT* select = nullptr;
      v->Query = TvxSqlTableExp::MakeForSelect(v, select);
      FillSelect(select, table, columns, min);
      if (names.size() > 0) {
        v->ColumnNames = std::make_unique<TvxSqlNodeList>(v);
        for (const char* n : names) {
          auto* item = new TvxSqlInsertItem(v);
          item->Name.Set(n);
          v->ColumnNames->Add(item);
        }
      }
    });
  }
  std::vector<std::string> RowsOf(TvxSqlTableProxy* t) {
    std::vector<std::string> out;
    for (bool more = t->First(); more; more = t->Next()) {
      std::string row;
      for (int32_t i = 0; i < t->stpGetFieldCount(); ++i) {
        TvxVariant v;
        t->stpGetField(i)->GetValue(nullptr, v);
        row += (row.empty() ? "" : ",") + (v.IsNull() ? std::string("N") : v.AsString());
      }
      out.push_back(row);
    }
    return out;
  }
};

TEST_F(SqlViews, AViewIsStoredAndOpenedWithItsRowsAndNames) {
  ASSERT_EQ(CreateView("V", "T", {"B"}, {"Tens"}, 1), 0);
  EXPECT_TRUE(proxy_->GetCatalogue()->ViewExists("V"));
  std::unique_ptr<TvxSqlTableProxy> v(vxOpenView(nullptr, nullptr, &context_, "V", proxy_.get()));
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->stpGetField(0)->sfpGetName(), "Tens");
  EXPECT_EQ(RowsOf(v.get()), (std::vector<std::string>{"20", "30"}));
  EXPECT_EQ(vxOpenView(nullptr, nullptr, &context_, "Nope", proxy_.get()), nullptr);
}

TEST_F(SqlViews, CreateViewRefusals) {
  EXPECT_EQ(Raised([&] { CreateView("T", "T", {}); }), "Error: A table named \"T\" already exists in this database");
  ASSERT_EQ(CreateView("V", "T", {}), 0);
  EXPECT_EQ(Raised([&] { CreateView("V", "T", {}); }), "Error in ViewAddBegin: View already exists: V");
  // A column-count mismatch shows only when the view is opened.
  ASSERT_EQ(CreateView("W", "T", {"A"}, {"X", "Y"}), 0);
  EXPECT_EQ(Raised([&] { std::unique_ptr<TvxSqlTableProxy> t(vxOpenView(nullptr, nullptr, &context_, "W", proxy_.get())); }),
            "Mismatch between the number of column in the view definition and in the source table expression");
}

TEST_F(SqlViews, DropViewChecksTheViewsThatUseIt) {
  ASSERT_EQ(CreateView("V", "T", {}), 0);
  ASSERT_EQ(CreateView("V2", "V", {}), 0);
  EXPECT_EQ(Raised([&] { RunOne<TvxSqlDROPVIEW>([](TvxSqlDROPVIEW* d) { d->ViewName.Set("V"); }); }),
            "The view \"V\" cannot be dropped. It is referred to from the view \"V2\"");
  EXPECT_EQ(Raised([&] { RunOne<TvxSqlDROPTABLE>([](TvxSqlDROPTABLE* d) { d->TableName.Set("T"); }); }),
            "The table \"T\" cannot be dropped. It is referred to from the view \"V\"");
  EXPECT_EQ(RunOne<TvxSqlDROPVIEW>([](TvxSqlDROPVIEW* d) { d->ViewName.Set("V2"); }), 0);
  EXPECT_EQ(RunOne<TvxSqlDROPVIEW>([](TvxSqlDROPVIEW* d) { d->ViewName.Set("V"); }), 0);
  EXPECT_EQ(RunOne<TvxSqlDROPVIEW>([](TvxSqlDROPVIEW* d) {
              d->ViewName.Set("V");
              d->IfExists = true;
            }),
            0);
  EXPECT_EQ(Raised([&] { RunOne<TvxSqlDROPVIEW>([](TvxSqlDROPVIEW* d) { d->ViewName.Set("V"); }); }),
            "Unknown view:\"V\"");
}

TEST_F(SqlViews, CreateTableAsCopiesTheStructureAndOptionallyTheRows) {
  ASSERT_EQ(RunOne<TvxSqlCREATETABLE>([](TvxSqlCREATETABLE* t) {
              t->TableName.Set("Copy");
              t->AsQuery = Select(t, "T", {}, 1);
              t->ColumnNames = std::make_unique<TvxSqlNodeList>(t);
              auto* item = new TvxSqlInsertItem(t);
              item->Name.Set("First");
              t->ColumnNames->Add(item);
            }),
            0);
  auto copy = Open("Copy");
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->stpGetField(0)->sfpGetName(), "First");
  EXPECT_EQ(RowsOf(copy.get()), (std::vector<std::string>{"2,20", "3,30"}));
  copy.reset();
  ASSERT_EQ(RunOne<TvxSqlCREATETABLE>([](TvxSqlCREATETABLE* t) {
              t->TableName.Set("Empty");
              t->AsQuery = Select(t, "T", {});
              t->WithNoData = true;
            }),
            0);
  EXPECT_EQ(Count("Empty"), 0u);
  EXPECT_EQ(Raised([&] {
              RunOne<TvxSqlCREATETABLE>([](TvxSqlCREATETABLE* t) {
                t->TableName.Set("Empty");
                t->AsQuery = Select(t, "T", {});
              });
            }),
            "Error : A table named \"Empty\" already exists in the target database");
}

TEST_F(SqlViews, InsertSelectCopiesRowsAndRefusesAColumnTooMany) {
  NewScript();
  auto* ins = Add<TvxSqlINSERT>();
  ins->TableName.Set("T");
  TvxSqlSELECT* select = nullptr;
  ins->Source = TvxSqlTableExp::MakeForSelect(ins, select);
  FillSelect(select, "T", {"A", "B"}, 2);
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(affected_, 1);
  EXPECT_EQ(Count("T"), 4u);

  NewScript();
  auto* bad = Add<TvxSqlINSERT>();
  bad->TableName.Set("T");
  bad->ColumnNames = std::make_unique<TvxSqlNodeList>(bad);
  auto* item = new TvxSqlInsertItem(bad);
  item->Name.Set("A");
  bad->ColumnNames->Add(item);
  TvxSqlSELECT* wide = nullptr;
  bad->Source = TvxSqlTableExp::MakeForSelect(bad, wide);
  FillSelect(wide, "T", {"A", "B"}, -1);
  EXPECT_EQ(Raised([&] { Run(); }),
            "Error in INSERT statement:Source table expression's column count does not match target table");
  EXPECT_EQ(Count("T"), 4u);
}

}  // namespace
