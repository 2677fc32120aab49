#include <gtest/gtest.h>

#include "KelBaseClasses.h"
#include "KelSQLObjects.h"
#include "app_test_support.h"
#include "corlaneUnit.h"
#include "vxllFormat.h"

using namespace apptest;

namespace {

// Runs corlane with these parameters; answers the boxes it showed.
std::vector<TKpMessageBox> RunCorlane(const std::vector<std::string>& parameters) {
  TBoxes boxes;
  KelCommandLine() = parameters;
  RunTableUpdate();
  KelCommandLine().clear();
  return boxes.Items;
}

class CorlaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KelDataLayerStartup();
    dir = tmp.Sub("db");
  }
  // Makes the source table SRC with rows, through a separate engine object.
  void Source(const std::vector<TRow>& rows, const char* name = "SRC") {
    auto e = DirectEngine(dir);
    CreateTable(*e, "DB", name, SourceColumns());
    AddRows(*e, "DB", name, rows);
  }
  std::vector<std::string> Ext() {
    auto e = DirectEngine(dir);
    return Rows(*e, "DB", "EXTTABLES");
  }
  TTempDir tmp;
  std::string dir;
};

TEST(CorlaneScript, ExtTablesScriptHasExactlyTheseLines) {
  TKelStrings lines;
  TKelSQLObject sql;
  sql.Lines = &lines;
  lines.Add("old line");
  WriteExtTablesScript(&sql);
  const std::vector<std::string> expected = {
      "#T 0",
      "CREATE TABLE EXTTABLES (",
      "\"MODUL\" NVARCHAR(10) DEFAULT '',",
      "\"ID\" INTEGER DEFAULT 0,",
      "\"TABLENAME\" NVARCHAR(25) DEFAULT '',",
      "\"DESC\" NVARCHAR(50) DEFAULT '',",
      "\"SYNCHRO\" BOOLEAN DEFAULT TRUE,",
      "\"SYNTYPEIMPORT\" INTEGER DEFAULT 0,",
      "\"SYNEXPORTINDEX\" NVARCHAR(30) DEFAULT '',",
      "\"SYNIMPORTINDEX\" NVARCHAR(30) DEFAULT ''",
      ");",
  };
  EXPECT_EQ(lines.Items(), expected);
}

TEST(CorlaneSwitches, SpellingsAndOrder) {
  struct TCase {
    std::vector<std::string> Parameters;
    std::string Path, Table;
  } cases[] = {
      {{"/PATH=/a/b", "/TABLE=T1"}, "/a/b", "T1"},
      {{"/PATH:/a/b", "/TABLE:T1"}, "/a/b", "T1"},
      {{"/path=/a/b", "/table=t1"}, "/a/b", "t1"},
      {{"/Path /a/b"}, "/a/b", ""},           // any one separator character
      {{"/PATH=/x", "/PATH=/y"}, "/y", ""},   // a later one wins
      {{"/PATH", "/TABLE", "other"}, "", ""},  // no value at all
      {{"-PATH=/x", "PATH=/x"}, "", ""},
  };
  for (const TCase& c : cases) {
    CorlaneState() = TCorlaneState{};
    KelCommandLine() = c.Parameters;
    ReadSwitches();
    EXPECT_EQ(CorlaneState().Path, c.Path) << c.Parameters[0];
    EXPECT_EQ(CorlaneState().TableName, c.Table) << c.Parameters[0];
  }
  KelCommandLine().clear();
}

TEST(CorlaneSwitches, MissingSwitchesEndInErrorBoxesTableFirst) {
  auto boxes = RunCorlane({});
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].Caption, "Upozornění");
  EXPECT_EQ(boxes[0].Text, "Není zadán parametr /TABLE");
  EXPECT_EQ(boxes[0].Flags, kpMbIconError);
  boxes = RunCorlane({"/TABLE=X", "/PATH="});
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].Text, "Není zadán parametr /PATH");
}

TEST_F(CorlaneTest, FirstRunCreatesExtTablesAndAppendsEveryRowSecondRunAppendsNothing) {
  TStandInSql sql;
  Source({{"SKLAD", 1, "ZBOZI", "Zboží"}, {"SKLAD", 2, "POHYBY", "Pohyby"}, {"FAKTURY", 1, "FAKTURY", "Faktury"}});
  auto boxes = RunCorlane({"/PATH=" + dir, "/TABLE=SRC"});
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].Caption, "Oznámení");
  EXPECT_EQ(boxes[0].Flags, kpMbIconInformation);
  EXPECT_EQ(boxes[0].Text, "Aktualizace EXTTABLES provedena (založeno 3 záznamů).");
  ASSERT_EQ(SqlLog().Texts.size(), 1u);
  EXPECT_EQ(SqlLog().Texts[0].substr(0, 30), "#T 0\r\nCREATE TABLE EXTTABLES (");
  EXPECT_EQ(Ext(), (std::vector<std::string>{"SKLAD|1|ZBOZI|Zboží", "SKLAD|2|POHYBY|Pohyby",
                                              "FAKTURY|1|FAKTURY|Faktury"}));

  boxes = RunCorlane({"/PATH=" + dir, "/TABLE=SRC"});
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].Text, "Aktualizace EXTTABLES provedena (založeno 0 záznamů).");
  EXPECT_EQ(SqlLog().Texts.size(), 1u);  // EXTTABLES existed: no second CREATE
  EXPECT_EQ(Ext().size(), 3u);
}

TEST_F(CorlaneTest, RowsDifferingOnlyInLetterCaseAreNotAppended) {
  {
    auto e = DirectEngine(dir);
    CreateTable(*e, "DB", "EXTTABLES", SourceColumns());
    AddRows(*e, "DB", "EXTTABLES", {{"sklad", 1, "zbozi", "old"}});
  }
  Source({{"SKLAD", 1, "ZBOZI", "new"}, {"SKLAD", 2, "ZBOZI", "other id"}, {"SKLADY", 1, "ZBOZI", "other modul"}});
  auto boxes = RunCorlane({"/PATH=" + dir, "/TABLE=SRC"});
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].Text, "Aktualizace EXTTABLES provedena (založeno 2 záznamů).");
  EXPECT_EQ(Ext(), (std::vector<std::string>{"sklad|1|zbozi|old", "SKLAD|2|ZBOZI|other id",
                                              "SKLADY|1|ZBOZI|other modul"}));
}

TEST_F(CorlaneTest, OnlyFieldsPresentInBothTablesAreCopied) {
  {
    auto e = DirectEngine(dir);
    auto ext = SourceColumns();
    ext.push_back({"EXTRA", vxtInt32, 0});
    CreateTable(*e, "DB", "EXTTABLES", ext);
    auto src = SourceColumns();
    src.erase(src.begin() + 3);  // no DESC
    src.push_back({"OTHER", vxtInt32, 0});
    CreateTable(*e, "DB", "SRC", src);
    TvxComponentPtr<TKelTable> t(new TKelTable());
    e->PrepareTable(t.get(), "DB", "SRC", "");
    ASSERT_TRUE(t->OpenChecked());
    t->Append();
    t->FieldByName("MODUL")->SetAsString("M");
    t->FieldByName("ID")->SetAsInteger(7);
    t->FieldByName("TABLENAME")->SetAsString("T");
    t->FieldByName("OTHER")->SetAsInteger(99);
    ASSERT_TRUE(t->PostChecked());
  }
  auto boxes = RunCorlane({"/PATH=" + dir, "/TABLE=SRC"});
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].Text, "Aktualizace EXTTABLES provedena (založeno 1 záznamů).");
  auto e = DirectEngine(dir);
  TvxComponentPtr<TKelTable> t(new TKelTable());
  e->PrepareTable(t.get(), "DB", "EXTTABLES", "");
  ASSERT_TRUE(t->OpenChecked());
  t->First();
  EXPECT_EQ(t->FieldByName("MODUL")->GetAsString(), "M");
  EXPECT_EQ(t->FieldByName("ID")->GetAsInteger(), 7);
  EXPECT_TRUE(t->FieldByName("DESC")->IsNull());
  EXPECT_TRUE(t->FieldByName("EXTRA")->IsNull());
}

TEST_F(CorlaneTest, TableNameWithExtensionPassesTheExistenceTest) {
  TStandInSql sql;
  Source({{"A", 1, "B", "C"}});
  auto boxes = RunCorlane({"/PATH=" + dir, "/TABLE=src.vx1"});
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].Caption, "Oznámení");
}

TEST_F(CorlaneTest, MissingTableIsReportedUnchanged) {
  Source({});
  auto boxes = RunCorlane({"/PATH=" + dir, "/TABLE=Nothere.vx1"});
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].Text, "Nenalezena tabulka Nothere.vx1.");
}

TEST_F(CorlaneTest, FailedCreationOfExtTablesShowsOnlyTheErrorBox) {
  // No SQL engine: the CREATE TABLE statement cannot run.
  TNoSql noSql;
  Source({{"A", 1, "B", "C"}});
  auto boxes = RunCorlane({"/PATH=" + dir, "/TABLE=SRC"});
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].Text, "Nepodařilo se založit tabulku EXTTABLES.");
  EXPECT_EQ(boxes[0].Caption, "Upozornění");
}

TEST_F(CorlaneTest, RowWhosePostFailsIsSkippedAndNotCounted) {
  {
    auto e = DirectEngine(dir);
    CreateTable(*e, "DB", "EXTTABLES", SourceColumns(), "ID");  // ID unique
  }
  Source({{"A", 1, "T1", ""}, {"B", 1, "T2", "same ID"}, {"C", 2, "T3", ""}});
  auto boxes = RunCorlane({"/PATH=" + dir, "/TABLE=SRC"});
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].Text, "Aktualizace EXTTABLES provedena (založeno 2 záznamů).");
  EXPECT_EQ(Ext(), (std::vector<std::string>{"A|1|T1|", "C|2|T3|"}));
}

TEST_F(CorlaneTest, EmptyDirectoryHasNoTable) {
  auto boxes = RunCorlane({"/PATH=" + dir, "/TABLE=SRC"});
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].Text, "Nenalezena tabulka SRC.");
}

}  // namespace

namespace {

// The whole run with the engine's own SQL engine on a fresh folder.
TEST_F(CorlaneTest, WholeRunWithTheSqlEngine) {
  Source({{"SKLAD", 1, "ZBOZI", "Zboží"}, {"sklad", 1, "zbozi", "duplicate in other case"},
          {"FAKTURY", 1, "FAKTURY", "Faktury"}});
  auto boxes = RunCorlane({"/PATH=" + dir, "/TABLE=SRC"});
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].Text, "Aktualizace EXTTABLES provedena (založeno 2 záznamů).");
  EXPECT_EQ(Ext(), (std::vector<std::string>{"SKLAD|1|ZBOZI|Zboží", "FAKTURY|1|FAKTURY|Faktury"}));
  {
    auto e = DirectEngine(dir);
    TvxComponentPtr<TKelTable> t(new TKelTable());
    e->PrepareTable(t.get(), "DB", "EXTTABLES", "");
    ASSERT_TRUE(t->OpenChecked());
    const std::vector<std::string> columns = {"MODUL", "ID", "TABLENAME", "DESC", "SYNCHRO", "SYNTYPEIMPORT",
                                              "SYNEXPORTINDEX", "SYNIMPORTINDEX"};
    ASSERT_EQ(t->FieldCount(), static_cast<int>(columns.size()));
    for (int i = 0; i < t->FieldCount(); ++i) EXPECT_EQ(t->Fields(i)->GetFieldName(), columns[static_cast<size_t>(i)]);
    t->First();
    EXPECT_TRUE(t->FieldByName("SYNCHRO")->GetAsBoolean());  // the column's default
    EXPECT_EQ(t->FieldByName("SYNTYPEIMPORT")->GetAsInteger(), 0);
  }
  boxes = RunCorlane({"/PATH=" + dir, "/TABLE=SRC"});
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].Text, "Aktualizace EXTTABLES provedena (založeno 0 záznamů).");
}

}  // namespace

namespace {

// A source text longer than its EXTTABLES column is stored cut; the next
// run compares it as stored and appends nothing.
TEST_F(CorlaneTest, OverLongSourceTextsAreComparedAsStored) {
  {
    auto e = DirectEngine(dir);
    CreateTable(*e, "DB", "SRC",
                {{"MODUL", vxtWideString, 20}, {"ID", vxtInt32, 0}, {"TABLENAME", vxtWideString, 40},
                 {"DESC", vxtWideString, 50}});
    AddRows(*e, "DB", "SRC",
            {{"ÚČETNICTVÍ_DLOUHÉ", 1, "POLOŽKY_ÚČETNÍHO_DENÍKU_A_DALŠÍ", "Účetní deník"},
             {"SKLAD", 2, "ZBOZI", "Zboží"}});
  }
  for (int run = 1; run <= 3; ++run) {
    auto boxes = RunCorlane({"/PATH=" + dir, "/TABLE=SRC"});
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].Text, vxFormat("Aktualizace EXTTABLES provedena (založeno %d záznamů).", run == 1 ? 2 : 0))
        << "run " << run;
    EXPECT_EQ(Ext(), (std::vector<std::string>{"ÚČETNICTVÍ|1|POLOŽKY_ÚČETNÍHO_DENÍKU_A|Účetní deník",
                                                "SKLAD|2|ZBOZI|Zboží"}))
        << "run " << run;
  }
}

// Czech module texts of a source stored in code page 1250 reach EXTTABLES
// and the box with every character; letter case is ignored for Czech
// letters as for ASCII ones.
TEST_F(CorlaneTest, CzechTextsOfACodePageSourceAreCopiedExactly) {
  {
    auto e = DirectEngine(dir);
    CreateTable(*e, "DB", "ZDROJ",
                {{"MODUL", vxtNullString, 10}, {"ID", vxtInt32, 0}, {"TABLENAME", vxtNullString, 25},
                 {"DESC", vxtNullString, 50}},
                "", {{"MODUL", 1250}, {"TABLENAME", 1250}, {"DESC", 1250}});
    AddRows(*e, "DB", "ZDROJ",
            {{"ÚČTY", 1, "DENÍK", "Účetní deník – řádky"}, {"účty", 1, "deník", "the same row in lower case"},
             {"ÚČTY", 2, "ŘÁDKY", "Řádky dokladů"}});
  }
  auto boxes = RunCorlane({"/PATH=" + dir, "/TABLE=ZDROJ"});
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].Text, "Aktualizace EXTTABLES provedena (založeno 2 záznamů).");
  EXPECT_EQ(Ext(), (std::vector<std::string>{"ÚČTY|1|DENÍK|Účetní deník – řádky", "ÚČTY|2|ŘÁDKY|Řádky dokladů"}));
  boxes = RunCorlane({"/PATH=" + dir, "/TABLE=ZDROJ"});
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].Text, "Aktualizace EXTTABLES provedena (založeno 0 záznamů).");
}

TEST_F(CorlaneTest, SourceWithoutTheKeyFieldsRaisesAndFreesTheEngine) {
  TStandInSql sql;
  {
    auto e = DirectEngine(dir);
    CreateTable(*e, "DB", "BAD", {{"OTHER", vxtInt32, 0}});
    TvxComponentPtr<TKelTable> t(new TKelTable());
    e->PrepareTable(t.get(), "DB", "BAD", "");
    ASSERT_TRUE(t->OpenChecked());
    t->Append();
    t->FieldByName("OTHER")->SetAsInteger(1);
    ASSERT_TRUE(t->PostChecked());
  }
  TBoxes boxes;
  KelCommandLine() = {"/PATH=" + dir, "/TABLE=BAD"};
  try {
    RunTableUpdate();
    ADD_FAILURE() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("MODUL"), std::string::npos) << e.what();
    kpApplication().HandleException(e);  // what the program then shows
  }
  KelCommandLine().clear();
  EXPECT_EQ(CorlaneState().Engine, nullptr);
  ASSERT_EQ(boxes.Items.size(), 1u);
  EXPECT_EQ(boxes.Items[0].Flags, kpMbIconError);
  EXPECT_NE(boxes.Items[0].Text.find("MODUL"), std::string::npos);
}

}  // namespace
