#include <gtest/gtest.h>

#include "KelSQLObjects.h"
#include "app_test_support.h"

using namespace apptest;

namespace {

TEST(KelSQLObject, NamesTablesAndFieldLists) {
  TKelSQLObject o;
  EXPECT_EQ(o.ColumnText("A", "T", "B"), "T.\"A\" AS \"B\"");
  EXPECT_EQ(o.ColumnText("A", "", ""), "\"A\"");
  EXPECT_EQ(o.TableText("T", "X", "S"), "\"S\".\"T\" AS X");
  EXPECT_EQ(o.TableText("T", "", ""), "\"T\"");
  EXPECT_EQ(o.FieldListText("", "T"), "T.*");
  EXPECT_EQ(o.FieldListText("", ""), "*");
  EXPECT_EQ(o.FieldListText("A, ,B", "T"), "T.\"A\", T.\"B\"");
  EXPECT_EQ(o.StringLiteral("it's"), "'it''s'");
  EXPECT_EQ(o.BooleanLiteral(true), "True");
  EXPECT_EQ(o.CastToDate("D", "T"), "CAST(T.\"D\" AS DATE)");
  EXPECT_EQ(o.CurrentDateText(), "CURRENT_DATE");
}

TEST(KelSQLObject, IndexFieldListWithIgnoreCaseAndDescending) {
  TKelSQLObject o;
  TIndexDef def;
  def.Fields = "NAME;ID";
  def.CaseInsFields = "NAME";
  def.Options = ixDescending;
  EXPECT_EQ(o.IndexFieldList(def), "\"NAME\" IGNORE CASE DESC, \"ID\" DESC");
  def.Options = 0;
  EXPECT_EQ(o.IndexFieldList(def), "\"NAME\" IGNORE CASE, \"ID\"");
}

TEST(KelSQLObject, LiteralsAndColumnDeclarations) {
  TKelSQLObject o;
  const TvxDateTime when = vxEncodeDate(2024, 3, 9) + vxEncodeTime(7, 5, 4, 321);
  EXPECT_EQ(o.DateLiteral(when), "DATE'2024-03-09'");
  EXPECT_EQ(o.TimestampLiteral(true, when), "TIMESTAMP'2024-03-09 07:05:04.321'");
  EXPECT_EQ(o.TimestampLiteral(false, when), "TIMESTAMP'2024-03-09 07:05:04'");
  EXPECT_EQ(o.VarCharColumn("A", 5), "\"A\" VARCHAR(5) DEFAULT ''");
  EXPECT_EQ(o.SmallIntColumn("A", 3), "\"A\" SMALLINT DEFAULT 3");
  EXPECT_EQ(o.DecimalColumn("A", 10, 2), "\"A\" DECIMAL (10,2)");
  EXPECT_EQ(o.BooleanColumn("A", true), "\"A\" BOOLEAN DEFAULT FALSE");
  EXPECT_EQ(o.BooleanColumn("A", false), "\"A\" BOOLEAN DEFAULT TRUE");
  EXPECT_EQ(o.NClobColumn("A"), "\"A\" NCLOB");
  TKelStrings lines;
  o.Lines = &lines;
  o.AddCreateIndex("IX", "T", "A;B");
  o.AddDropIndex("IX", "T");
  o.AddDropTable(lines, "T", "");
  o.AddUpdate(lines, "T", "X", "S");
  o.AddDeleteFrom(lines, "T", "S", "X");
  o.AddLeftJoin(lines, "U", "U.A = T.A", "", "");
  o.AddDateTimeColumn("D", true);
  EXPECT_EQ(lines.Items(), (std::vector<std::string>{
                               "CREATE INDEX \"IX\" ON \"T\" (\"A\", \"B\");",
                               "DROP INDEX IF EXISTS \"T\".\"IX\";",
                               "DROP TABLE IF EXISTS \"T\";",
                               "UPDATE \"S\".\"T\" AS X",
                               "DELETE FROM \"S\".\"T\" AS X",
                               "LEFT JOIN \"U\"",
                               "ON U.A = T.A",
                               "\"D\" DATETIME",
                           }));
}

TEST(KelSQLObject, UnsupportedTypesShowADialogAndGiveNothing) {
  TBoxes boxes;
  TKelSQLObject o;
  TFieldDefs defs(nullptr);
  TFieldDef* g = defs.Add("G", ftGuid);
  EXPECT_EQ(o.FieldTypeToScript(*g), "");
  std::string text;
  EXPECT_FALSE(o.FieldTypeToDefaultValue(*g, text));
  ASSERT_EQ(boxes.Items.size(), 2u);
  EXPECT_EQ(boxes.Items[0].Text, "FieldTypeToScript: Nepodporovaný typ " + std::to_string(int(ftGuid)) + ".");
  EXPECT_EQ(boxes.Items[1].Text, "FieldTypeToDefaultValue: Nepodporovaný typ " + std::to_string(int(ftGuid)) + ".");
  TFieldDef* b = defs.Add("B", ftBCD, 2);
  b->Precision = 12;
  EXPECT_EQ(o.FieldTypeToScript(*b), "DECIMAL(12,2)");
}

TEST(KelSQLObject, CreateTableScriptOfAnOpenTable) {
  KelDataLayerStartup();
  TTempDir tmp;
  auto e = DirectEngine(tmp.Sub("a"), "A");
  {
    TvxDataDictionary d;
    TvxFieldsDescriptor& f = *d.GetFieldsDescriptor();
    f.AddField("NAME", "", vxtNullString, 20, 0, false);
    f.AddField("QTY", "", vxtInt32, 0, 0, false);
    f.AddField("OK", "", vxtBoolean, 0, 0, false);
    auto* key = static_cast<TvxCompKeyDescriptor*>(
        d.GetIndicesDescriptor()->AddIndex("BYQTY", 0, nullptr, nullptr, "", vxDupNone)->GetKeyDescriptor());
    key->AddKeyField(1);
    e->GetSession()->bsOpenDatabase("A")->CreateTable(true, "T", "", &d, 0);
  }
  TvxComponentPtr<TKelTable> t(new TKelTable());
  e->PrepareTable(t.get(), "", "T", "");
  ASSERT_TRUE(t->OpenChecked());
  TKelSQLObject o;
  TKelStrings lines;
  o.AddCreateTable(lines, t.get());
  EXPECT_EQ(lines.Items(), (std::vector<std::string>{
                               "DROP TABLE IF EXISTS \"T\";",
                               "CREATE TABLE \"T\"",
                               "DEFAULT LOCALE 1029",
                               "(",
                               "\"NAME\" VARCHAR(20) DEFAULT '',",
                               "\"QTY\" INTEGER,",
                               "\"OK\" BOOLEAN DEFAULT FALSE",
                               ");",
                           }));
  TKelStrings indexes;
  EXPECT_TRUE(o.AddCreateIndexes(indexes, t.get()));
  bool found = false;
  for (const auto& l : indexes.Items()) found = found || l == "CREATE UNIQUE INDEX \"BYQTY\" ON \"T\" (\"QTY\");";
  EXPECT_TRUE(found) << (indexes.Count() ? indexes.Get(0) : std::string("no lines"));
}

}  // namespace
