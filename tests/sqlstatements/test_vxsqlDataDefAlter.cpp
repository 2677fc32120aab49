// Tests of vxsqlDataDef: ALTER TABLE restructures that keep the rows, its
// refusals and dependency checks, and the rename of a table.
#include "sqlstmt_test_util.h"
#include "vxsqlDataDef.h"
#include "vxsqlDataManip.h"
#include "vxsqlTableExp.h"

using namespace stmttest;

namespace {

class SqlAlterTable : public Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    // T (A INT, B VARCHAR(10)) with two rows.
    ASSERT_EQ(RunOne<TvxSqlCREATETABLE>([](TvxSqlCREATETABLE* t) {
                t->TableName.Set("T");
                for (const char* n : {"A", "B"}) {
                  auto e = std::make_unique<TvxSqlTableElement>(t);
                  e->Column = std::make_unique<TvxSqlColumn>(e.get());
                  e->Column->scSetName(n);
                  e->FieldType = n[0] == 'A' ? vxtInt32 : vxtNullString;
                  e->Size = n[0] == 'A' ? 0 : 10;
                  t->AddElement(std::move(e));
                }
              }),
              0);
    NewScript();
    auto* ins = Add<TvxSqlINSERT>();
    ins->TableName.Set("T");
    auto list = std::make_unique<TvxSqlValueListList>(ins);
    for (int i = 1; i <= 2; ++i) {
      auto* row = new TvxSqlValueList(list.get());
      auto* a = new TvxSqlValueItem(row);
      a->Expression = Int(a, i);
      row->AddItem(a);
      auto* b = new TvxSqlValueItem(row);
      b->Expression = Str(b, i == 1 ? u"one" : u"two");
      row->AddItem(b);
      list->AddRow(row);
    }
    ins->Rows = std::move(list);
    ASSERT_EQ(Run(), 0);
  }
  int32_t Alter(const std::function<void(TvxSqlALTERTABLE*)>& fill) {
    return RunOne<TvxSqlALTERTABLE>([&](TvxSqlALTERTABLE* a) {
      a->TableName.Set("T");
      fill(a);
    });
  }
  static void SetColumn(TvxSqlALTERTABLE* a, const char* name) {
    a->Column = std::make_unique<TvxSqlColumn>(a);
    a->Column->scSetName(name);
  }
  std::vector<std::string> Values(const char* field) {
    std::vector<std::string> out;
    auto t = Open("T");
    for (bool more = t->First(); more; more = t->Next()) {
      TvxVariant v;
      t->FieldByName(field)->GetValue(nullptr, v);
      out.push_back(v.IsNull() ? "N" : v.AsString());
    }
    return out;
  }
};

TEST_F(SqlAlterTable, AddRenameCastAndDropKeepTheRows) {
  ASSERT_EQ(Alter([](TvxSqlALTERTABLE* a) {
              a->AlterKind = vxakAddColumn;
              a->Element = std::make_unique<TvxSqlTableElement>(a);
              a->Element->Column = std::make_unique<TvxSqlColumn>(a->Element.get());
              a->Element->Column->scSetName("C");
              a->Element->FieldType = vxtInt32;
            }),
            0);
  EXPECT_EQ(Values("C"), (std::vector<std::string>{"N", "N"}));
  EXPECT_EQ(Values("B"), (std::vector<std::string>{"one", "two"}));

  ASSERT_EQ(Alter([](TvxSqlALTERTABLE* a) {
              a->AlterKind = vxakAlterColumn;
              SetColumn(a, "B");
              a->Rename = true;
              a->NewName.Set("Name");
            }),
            0);
  EXPECT_EQ(Values("Name"), (std::vector<std::string>{"one", "two"}));

  ASSERT_EQ(Alter([](TvxSqlALTERTABLE* a) {
              a->AlterKind = vxakAlterColumn;
              SetColumn(a, "A");
              a->Cast = true;
              a->NewFieldType = vxtNullString;
              a->NewSize = 5;
            }),
            0);
  EXPECT_EQ(Values("A"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(Dictionary("T")->GetFieldsDescriptor()->GetField(0)->GetFieldType(), vxtNullString);

  ASSERT_EQ(Alter([](TvxSqlALTERTABLE* a) {
              a->AlterKind = vxakDropColumn;
              SetColumn(a, "C");
            }),
            0);
  EXPECT_EQ(Dictionary("T")->GetFieldsDescriptor()->FieldCount(), 2);
  EXPECT_EQ(Count("T"), 2u);
}

TEST_F(SqlAlterTable, DropColumnRefusals) {
  EXPECT_EQ(Alter([](TvxSqlALTERTABLE* a) {
              a->AlterKind = vxakDropColumn;
              a->IfExists = true;
              SetColumn(a, "X");
            }),
            0);
  EXPECT_EQ(Raised([&] {
              Alter([](TvxSqlALTERTABLE* a) {
                a->AlterKind = vxakDropColumn;
                SetColumn(a, "X");
              });
            }),
            "Column \"T\".\"X\" not found");
  ASSERT_EQ(Alter([](TvxSqlALTERTABLE* a) {
              a->AlterKind = vxakDropColumn;
              SetColumn(a, "A");
            }),
            0);
  try {
    Alter([](TvxSqlALTERTABLE* a) {
      a->AlterKind = vxakDropColumn;
      SetColumn(a, "B");
    });
    FAIL() << "the last column was dropped";
  } catch (const EvxBaseException& e) {
    EXPECT_EQ(e.GetErrorCode(), 10003);
    EXPECT_EQ(e.GetErrorText(), "The table descriptor requires a minimum of one column definition");
  }
}

TEST_F(SqlAlterTable, NotNullDefaultsAndDescriptions) {
  ASSERT_EQ(Alter([](TvxSqlALTERTABLE* a) {
              a->AlterKind = vxakAlterColumn;
              SetColumn(a, "A");
              a->AddNotNull = true;
            }),
            0);
  EXPECT_TRUE(Dictionary("T")->GetFieldsDescriptor()->GetField(0)->GetRequired());
  ASSERT_EQ(Alter([](TvxSqlALTERTABLE* a) {
              a->AlterKind = vxakAlterColumn;
              SetColumn(a, "A");
              a->DefaultKind = 1;
              auto l = std::make_unique<TvxSqlIntegerLiteral>(a);
              l->Value = 42;
              a->DefaultLiteral = std::move(l);
            }),
            0);
  auto d = Dictionary("T");
  EXPECT_NE(d->GetFieldsDescriptor()->GetField(0)->GetDefaultValue(), nullptr);
  ASSERT_EQ(Alter([](TvxSqlALTERTABLE* a) {
              a->AlterKind = vxakAlterColumn;
              SetColumn(a, "A");
              a->DropDefault = true;
            }),
            0);
  EXPECT_EQ(Dictionary("T")->GetFieldsDescriptor()->GetField(0)->GetDefaultValue(), nullptr);
  ASSERT_EQ(Alter([](TvxSqlALTERTABLE* a) {
              a->AlterKind = vxakColumnDescription;
              SetColumn(a, "B");
              a->ColumnDescription.Set(u"the name");
            }),
            0);
  EXPECT_EQ(Dictionary("T")->GetFieldsDescriptor()->GetField(1)->GetDescription(), "the name");
  EXPECT_EQ(Count("T"), 2u);
}

// (Adding a CHECK restructures the table through the front end's condition
// parser, which this layer's tests do not start.)
TEST_F(SqlAlterTable, DropConstraintRefusals) {
  EXPECT_EQ(Raised([&] {
              Alter([](TvxSqlALTERTABLE* a) {
                a->AlterKind = vxakDropConstraint;
                a->ConstraintName.Set("Nope");
              });
            }),
            "No such constraint found:\"Nope\"");
  EXPECT_EQ(Alter([](TvxSqlALTERTABLE* a) {
              a->AlterKind = vxakDropConstraint;
              a->ConstraintName.Set("Nope");
              a->IfExists = true;
            }),
            0);
  EXPECT_EQ(Raised([&] {
              Alter([](TvxSqlALTERTABLE* a) { a->AlterKind = vxakDropConstraint; });
            }),
            "Name of constraint to drop cannot be blank");
}

TEST_F(SqlAlterTable, RenameTableAndAtomicRefusal) {
  ASSERT_EQ(Alter([](TvxSqlALTERTABLE* a) {
              a->AlterKind = vxakRenameTable;
              a->NewName.Set("T2");
            }),
            0);
  EXPECT_FALSE(proxy_->TableExists("T", ""));
  EXPECT_TRUE(proxy_->TableExists("T2", ""));
  NewScript();
  auto* block = Add<TvxSqlStatementBlock>();
  block->Atomic = 1;
  auto* a = Add<TvxSqlALTERTABLE>(block);
  a->TableName.Set("T2");
  a->AlterKind = vxakTableDescription;
  EXPECT_EQ(Raised([&] { Run(); }), "DDL statements not allowed in ATOMIC blocks");
  EXPECT_EQ(Raised([&] {
              Alter([](TvxSqlALTERTABLE* x) {
                x->TableName.Set("Missing");
                x->AlterKind = vxakTableDescription;
              });
            }),
            "Error in statement: Unable to open table: \"Missing\"");
}

}  // namespace
