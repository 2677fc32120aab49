// Tests of vxsqlDataManip: INSERT ... VALUES, UPDATE and DELETE over real
// tables, their implicit transactions and refusals.
#include "sqlstmt_test_util.h"
#include "vxsqlDataDef.h"
#include "vxsqlDataManip.h"
#include "vxsqlTableExp.h"

using namespace stmttest;

namespace {

class SqlRows : public Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    // T (A INT, B INT, S VARCHAR(10) DEFAULT 'dflt', UNIQUE (A)).
    ASSERT_EQ(RunOne<TvxSqlCREATETABLE>([](TvxSqlCREATETABLE* t) {
                t->TableName.Set("T");
                for (const char* n : {"A", "B", "S"}) {
                  auto e = std::make_unique<TvxSqlTableElement>(t);
                  e->Column = std::make_unique<TvxSqlColumn>(e.get());
                  e->Column->scSetName(n);
                  e->FieldType = n[0] == 'S' ? vxtNullString : vxtInt32;
                  e->Size = n[0] == 'S' ? 10 : 0;
                  if (n[0] == 'S') {
                    e->DefaultKind = 1;
                    auto l = std::make_unique<TvxSqlStringLiteral>(e.get());
                    l->SetText(u"dflt");
                    e->DefaultLiteral = std::move(l);
                  }
                  e->Unique = n[0] == 'A';
                  t->AddElement(std::move(e));
                }
              }),
              0);
  }
  // INSERT INTO T [(columns)] VALUES rows; a row item is an integer, "N"
  // (NULL), "D" (DEFAULT) or a text in quotes.
  TvxSqlINSERT* AddValues(const std::vector<std::vector<std::string>>& rows, std::vector<std::string> columns = {}) {
    auto* ins = Add<TvxSqlINSERT>();
    ins->TableName.Set("T");
    if (!columns.empty()) {
      ins->ColumnNames = std::make_unique<TvxSqlNodeList>(ins);
      for (const auto& c : columns) {
        auto* item = new TvxSqlInsertItem(ins);
        item->Name.Set(c);
        ins->ColumnNames->Add(item);
      }
    }
    auto list = std::make_unique<TvxSqlValueListList>(ins);
    for (const auto& r : rows) {
      auto* row = new TvxSqlValueList(list.get());
      for (const auto& v : r) {
        auto* item = new TvxSqlValueItem(row);
        if (v == "D")
          item->Default = true;
        else if (v[0] == '\'')
          item->Expression = Str(item, vxStringToWideString(v.substr(1, v.size() - 2)));
        else if (v != "N")
          item->Expression = Int(item, std::stoll(v));
        row->AddItem(item);
      }
      list->AddRow(row);
    }
    ins->Rows = std::move(list);
    return ins;
  }
  std::vector<std::string> Rows() {
    std::vector<std::string> out;
    auto t = Open("T");
    t->SetIndex("$SQL$UNIQUE$INDEX#0");
    for (bool more = t->First(); more; more = t->Next()) {
      std::string line;
      for (const char* f : {"A", "B", "S"}) {
        TvxVariant v;
        t->FieldByName(f)->GetValue(nullptr, v);
        line += (line.empty() ? "" : ",") + (v.IsNull() ? std::string("N") : v.AsString());
      }
      out.push_back(line);
    }
    return out;
  }
  TvxSqlTableRef* Ref(TvxSqlNode* owner) {
    auto* r = new TvxSqlTableRef(owner);
    r->SetTableName("T");
    return r;
  }
};

TEST_F(SqlRows, ValuesRowsKeepDefaultsAndNulls) {
  NewScript();
  AddValues({{"1", "10", "'x'"}, {"2", "N", "D"}});
  AddValues({{"3"}}, {"A"});
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(Rows(), (std::vector<std::string>{"1,10,x", "2,N,dflt", "3,N,dflt"}));
}

TEST_F(SqlRows, ValuesRefusalsCountTheColumns) {
  EXPECT_EQ(Raised([&] {
              NewScript();
              AddValues({{"1", "2", "3"}}, {"A", "B"});
              Run();
            }),
            "Column number mismatch. Source has more columns than target (3 vs 2)");
  EXPECT_EQ(Raised([&] {
              NewScript();
              AddValues({{"1", "2"}});
              Run();
            }),
            "Error in INSERT statement:Source table expression's column count does not match target table");
  EXPECT_EQ(Raised([&] {
              NewScript();
              AddValues({{"'text'", "2", "'s'"}});
              Run();
            }),
            "Type mismatch: The source value type (CHARACTER) and the target site type (column: A, [INTEGER]) are not "
            "assignment compatible");
  EXPECT_TRUE(Rows().empty());
}

TEST_F(SqlRows, AFailingRowLeavesNoRowsOutsideAnExplicitTransaction) {
  NewScript();
  AddValues({{"1", "0", "D"}, {"2", "0", "D"}, {"3", "0", "D"}, {"2", "0", "D"}, {"5", "0", "D"}});
  const int32_t code = Run();
  EXPECT_NE(code, 0);
  EXPECT_TRUE(Rows().empty());

  // Inside an explicit transaction the rows before the failing one stay.
  NewScript();
  Add<TvxSqlBeginTransaction>();
  AddValues({{"1", "0", "D"}, {"1", "0", "D"}});
  EXPECT_NE(Run(), 0);
  ASSERT_TRUE(proxy_->sdpGetInTransaction());
  proxy_->Commit();
  proxy_->sdpSetInTransaction(false);
  EXPECT_EQ(Rows(), (std::vector<std::string>{"1,0,dflt"}));
}

TEST_F(SqlRows, DeleteWithAndWithoutWhere) {
  NewScript();
  AddValues({{"1", "10", "D"}, {"2", "20", "D"}, {"3", "30", "D"}});
  ASSERT_EQ(Run(), 0);

  NewScript();
  auto* del = Add<TvxSqlDELETE>();
  del->TableRef.reset(Ref(del));
  del->Where = Cond(del, Name(del, "B"), vxsrGreater, Int(del, 15));
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(affected_, 2);
  EXPECT_EQ(Rows(), (std::vector<std::string>{"1,10,dflt"}));

  NewScript();
  auto* all = Add<TvxSqlDELETE>();
  all->TableRef.reset(Ref(all));
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(affected_, 1);
  ASSERT_EQ(Run(), 0);  // the same statement on the empty table
  EXPECT_EQ(affected_, 0);
}

TEST_F(SqlRows, UpdateComputesEveryValueBeforeStoringAny) {
  NewScript();
  AddValues({{"1", "10", "D"}, {"2", "20", "D"}});
  ASSERT_EQ(Run(), 0);

  NewScript();
  auto* upd = Add<TvxSqlUPDATE>();
  upd->TableRef.reset(Ref(upd));
  upd->SetList = std::make_unique<TvxSqlUpdateList>(upd);
  auto* a = new TvxSqlUpdateItem(upd);
  a->ColumnName.Set("A");
  a->Expression = Name(a, "B");
  auto* b = new TvxSqlUpdateItem(upd);
  b->ColumnName.Set("B");
  b->Expression = Name(b, "A");
  auto* s = new TvxSqlUpdateItem(upd);
  s->ColumnName.Set("S");  // SET S = NULL
  upd->SetList->Add(a);
  upd->SetList->Add(b);
  upd->SetList->Add(s);
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(affected_, 2);
  EXPECT_EQ(Rows(), (std::vector<std::string>{"10,1,N", "20,2,N"}));
  EXPECT_EQ(vxWideStringToString(upd->SQLText()).find("UPDATE "), 0u);
}

TEST_F(SqlRows, UpdateRefusesATextIntoAnIntegerBeforeAnyRowChanges) {
  NewScript();
  AddValues({{"1", "10", "D"}});
  ASSERT_EQ(Run(), 0);
  NewScript();
  auto* upd = Add<TvxSqlUPDATE>();
  upd->TableRef.reset(Ref(upd));
  upd->SetList = std::make_unique<TvxSqlUpdateList>(upd);
  auto* b = new TvxSqlUpdateItem(upd);
  b->ColumnName.Set("B");
  b->Expression = Str(b, u"x");
  upd->SetList->Add(b);
  EXPECT_NE(Raised([&] { Run(); }).find("Type mismatch: The source value type"), std::string::npos);
  EXPECT_EQ(Rows(), (std::vector<std::string>{"1,10,dflt"}));
}

TEST_F(SqlRows, UpdateViolatingAUniqueKeyLeavesEveryRowUnchanged) {
  NewScript();
  AddValues({{"1", "0", "D"}, {"2", "0", "D"}, {"3", "0", "D"}});
  ASSERT_EQ(Run(), 0);
  NewScript();
  auto* upd = Add<TvxSqlUPDATE>();
  upd->TableRef.reset(Ref(upd));
  upd->SetList = std::make_unique<TvxSqlUpdateList>(upd);
  auto* a = new TvxSqlUpdateItem(upd);
  a->ColumnName.Set("A");
  a->Expression = Int(a, 7);
  upd->SetList->Add(a);
  EXPECT_NE(Run(), 0);
  EXPECT_EQ(Rows(), (std::vector<std::string>{"1,0,dflt", "2,0,dflt", "3,0,dflt"}));
}

}  // namespace
