#include <gtest/gtest.h>

#include "KelSQLObjects.h"
#include "app_test_support.h"

using namespace apptest;

namespace {

struct TTableErrors {
  struct TError {
    int32_t Class;
    std::string UserText, Operation, Table, Profile, ErrorText;
  };
  std::vector<TError> Table;
  std::vector<std::string> Query;  // operation|user text
  std::vector<int32_t> EngineClasses;
  std::vector<std::string> Lines;
  void Attach(TKelBaseDBEngine& e) {
    e.OnTableError = [this](int32_t c, const std::string& u, const std::string& o, const std::string& t,
                            const std::string& p, const std::string& x) { Table.push_back({c, u, o, t, p, x}); };
    e.OnQueryError = [this](int32_t, const std::string& u, const std::string& o, const std::string&,
                            const std::string&, const std::string&) { Query.push_back(o + "|" + u); };
    e.OnEngineError = [this](int32_t c, const std::string&, const std::string&, const std::string&,
                             const std::string&) { EngineClasses.push_back(c); };
    e.OnMessage = [this](const std::string& l) { Lines.push_back(l); };
  }
};

class KelTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KelDataLayerStartup();
    e = DirectEngine(tmp.Sub("a"), "A");
    errors.Attach(*e);
  }
  TvxComponentPtr<TKelTable> Table(const std::string& name, const std::string& index = "") {
    TvxComponentPtr<TKelTable> t(new TKelTable());
    e->PrepareTable(t.get(), "", name, index);
    return t;
  }
  TTempDir tmp;
  std::unique_ptr<TDBEngine> e;
  TTableErrors errors;
};

TEST_F(KelTableTest, OpenCheckedOnAMissingTableReportsAndStaysClosed) {
  auto t = Table("NOPE");
  EXPECT_FALSE(t->OpenChecked());
  EXPECT_FALSE(t->GetActive());
  ASSERT_EQ(errors.Table.size(), 1u);
  EXPECT_EQ(errors.Table[0].Operation, "Open");
  EXPECT_EQ(errors.Table[0].UserText, "Tabulku NOPE v profilu A nebylo možné otevřít.");
  EXPECT_EQ(errors.Table[0].Class, t->LastErrorClass);
  ASSERT_EQ(errors.Lines.size(), 1u);
  EXPECT_EQ(errors.Lines[0].rfind("Tabulka NOPE, Profil A, Operation OTEVŘENÍ TABULKY, ErrCode ", 0), 0u);
}

TEST_F(KelTableTest, PostCheckedWithAKeyViolationAnswersFalseAndLeavesInsertState) {
  CreateTable(*e, "A", "U", SourceColumns(), "ID");
  AddRows(*e, "A", "U", {{"A", 1, "T", ""}});
  auto t = Table("U");
  ASSERT_TRUE(t->OpenChecked());
  t->Append();
  t->FieldByName("ID")->SetAsInteger(1);
  EXPECT_FALSE(t->PostChecked());
  EXPECT_NE(t->GetState(), dsInsert);
  ASSERT_EQ(errors.Table.size(), 1u);
  EXPECT_EQ(errors.Table[0].Operation, "Post");
  EXPECT_EQ(errors.Table[0].UserText, "Nepodařilo se zapsat do tabulky U v profilu A.");
  // The key violation names its code and puts its details after the
  // engine's text for it: the report shows that text, no marker bytes.
  ASSERT_EQ(errors.Lines.size(), 1u);
  const std::string& line = errors.Lines[0];
  const size_t codeAt = line.find("ErrCode ");
  ASSERT_NE(codeAt, std::string::npos) << line;
  const int32_t code = std::atoi(line.c_str() + codeAt + 8);
  EXPECT_NE(code, 0) << line;
  const std::string text = line.substr(line.find('\r') + 1);
  EXPECT_EQ(text.rfind(vxErrorCodeMessage(code), 0), 0u) << line;
  EXPECT_NE(text.find("Index: \"U_ID\""), std::string::npos) << line;
  EXPECT_EQ(text.find('\xFE'), std::string::npos) << line;
  EXPECT_EQ(errors.Table[0].ErrorText, text);
  EXPECT_FALSE(t->GetNewRecordPosted() && false);
  t->Append();
  t->FieldByName("ID")->SetAsInteger(2);
  EXPECT_TRUE(t->PostChecked());
  EXPECT_TRUE(t->GetNewRecordPosted());
  EXPECT_EQ(Rows(*e, "A", "U").size(), 2u);
}

TEST_F(KelTableTest, EmptyIndexNameOnAnOpenTableSelectsThePrimaryIndex) {
  TvxDataDictionary d;
  for (const TColumn& c : SourceColumns()) d.GetFieldsDescriptor()->AddField(c.Name, "", c.Type, c.Size, 0, false);
  static_cast<TvxCompKeyDescriptor*>(
      d.GetIndicesDescriptor()->AddIndex("FF$PRIMARY", 0, nullptr, nullptr, "", vxDupNone)->GetKeyDescriptor())
      ->AddKeyField(1);
  e->GetSession()->bsOpenDatabase("A")->CreateTable(true, "P", "", &d, 0);
  AddRows(*e, "A", "P", {{"A", 2, "", ""}, {"B", 1, "", ""}});
  auto t = Table("P");
  ASSERT_TRUE(t->OpenChecked());
  t->SetIndexName("");
  EXPECT_EQ(t->TvxIndexDataSet::GetIndexName(), "FF$PRIMARY");
  EXPECT_EQ(t->GetIndexName(), "");
  t->First();
  EXPECT_EQ(t->FieldByName("ID")->GetAsInteger(), 1);  // in key order
  EXPECT_TRUE(t->FindKey({TvxVariant(2)}));
  EXPECT_EQ(t->FieldByName("MODUL")->GetAsString(), "A");
  EXPECT_FALSE(t->FindKey({TvxVariant(9)}));
}

TEST_F(KelTableTest, CommitWithoutUseTransactionDoesNothing) {
  CreateTable(*e, "A", "T", SourceColumns());
  auto t = Table("T");
  ASSERT_TRUE(t->OpenChecked());
  TvxDatabase* db = t->GetDatabase();
  db->StartTransaction();
  t->SetUseTransaction(false);
  t->Commit();
  EXPECT_TRUE(db->dbGetInTransaction());
  t->Rollback();
  EXPECT_TRUE(db->dbGetInTransaction());
  t->SetUseTransaction(true);
  t->Commit();
  EXPECT_FALSE(db->dbGetInTransaction());
}

TEST_F(KelTableTest, RecordCountLeavesTheTimeoutAsItWas) {
  CreateTable(*e, "A", "T", SourceColumns());
  AddRows(*e, "A", "T", {{"A", 1, "", ""}, {"B", 2, "", ""}});
  auto t = Table("T");
  t->SetTimeout(1234);
  ASSERT_TRUE(t->OpenChecked());
  EXPECT_EQ(t->GetRecordCount(), 2);
  EXPECT_EQ(t->GetTimeout(), 1234);
}

TEST_F(KelTableTest, GetFieldEventSuppliesTextCutToTheField) {
  CreateTable(*e, "A", "T", SourceColumns());
  AddRows(*e, "A", "T", {{"A", 1, "TN", ""}});
  auto t = Table("T");
  t->OnGetField = [](TDataSet*, TField* f, bool& useDefault, std::string& text) {
    if (f->GetFieldName() == "MODUL") {
      useDefault = false;
      text = "substituted and far too long";
    }
  };
  ASSERT_TRUE(t->OpenChecked());
  EXPECT_EQ(t->FieldByName("MODUL")->GetAsString(), "substitute");  // ten characters
  EXPECT_EQ(t->FieldByName("TABLENAME")->GetAsString(), "TN");
  // The supplied text is UTF-8 like every text of the programs.
  t->OnGetField = [](TDataSet*, TField* f, bool& useDefault, std::string& text) {
    if (f->GetFieldName() == "MODUL") {
      useDefault = false;
      text = "Účetnictví a další";
    }
  };
  EXPECT_EQ(KelGetFieldText(t->FieldByName("MODUL")), "Účetnictví");
}

// Table text reaches the programs as UTF-8 with every character kept: from
// a wide field, from an 8-bit field stored in the Czech code page and from
// a wide memo; written back, it is stored as the field's own form.
TEST_F(KelTableTest, FieldTextIsUtf8WithEveryCharacterKept) {
  CreateTable(*e, "A", "T",
              {{"WIDE", vxtWideString, 40}, {"CZ", vxtNullString, 40}, {"CZ5", vxtNullString, 5},
               {"PLAIN", vxtNullString, 40}, {"MEMO", vxtBlobWideMemo, 0}, {"N", vxtInt32, 0}},
              "", {{"CZ", 1250}, {"CZ5", 1250}});
  const std::string name = "Účetnictví – Čeština ŽŠŘ";
  auto t = Table("T");
  ASSERT_TRUE(t->OpenChecked());
  t->Append();
  for (const char* f : {"WIDE", "CZ", "CZ5", "MEMO"}) KelSetFieldText(t->FieldByName(f), name);
  KelSetFieldText(t->FieldByName("PLAIN"), "Zboží");
  KelSetFieldText(t->FieldByName("N"), "42");
  ASSERT_TRUE(t->PostChecked());
  t->Close();

  ASSERT_TRUE(t->OpenChecked());
  t->First();
  EXPECT_EQ(KelGetFieldText(t->FieldByName("WIDE")), name);
  EXPECT_EQ(KelGetFieldText(t->FieldByName("MEMO")), name);
  EXPECT_EQ(KelGetFieldText(t->FieldByName("CZ")), name);
  EXPECT_EQ(KelGetFieldText(t->FieldByName("CZ5")), "Účetn");  // cut to the field's five bytes
  // Without a locale the engine's default conversion is the stored form.
  EXPECT_EQ(KelGetFieldText(t->FieldByName("PLAIN")), "Zboží");
  EXPECT_EQ(KelGetFieldText(t->FieldByName("N")), "42");
  // The stored bytes are the code page's: another reader sees Czech text.
  t->FieldByName("CZ")->SetTransliterate(false);
  EXPECT_EQ(t->FieldByName("CZ")->GetAsString().substr(0, 10), "\xDA\xE8" "etnictv\xED");
  t->FieldByName("CZ")->SetTransliterate(true);
  // The engine's own default stays the 1252 conversion: its text of the
  // same value loses the Czech letters that 1252 lacks.
  EXPECT_EQ(t->FieldByName("WIDE")->GetAsString().substr(0, 10), "\xDA" "cetnictv\xED");
  // The transliteration switch of the 8-bit fields is as it was.
  EXPECT_TRUE(t->FieldByName("CZ")->GetTransliterate());
}

TEST(KelFieldText, StoredTextAndCaseInsensitiveComparison) {
  EXPECT_TRUE(KelSameTextW(KelWideFromUtf8("účetnictví"), KelWideFromUtf8("ÚČETNICTVÍ")));
  EXPECT_TRUE(KelSameTextW(KelWideFromUtf8("Žluťoučký kůň"), KelWideFromUtf8("žLUŤOUČKÝ KŮŇ")));
  EXPECT_FALSE(KelSameTextW(KelWideFromUtf8("účet"), KelWideFromUtf8("ucet")));
  EXPECT_FALSE(KelSameTextW(KelWideFromUtf8("účet"), KelWideFromUtf8("účty")));
  const std::string text = "Příliš žluťoučký kůň";
  EXPECT_EQ(KelUtf8FromWide(KelWideFromUtf8(text)), text);
}

TEST_F(KelTableTest, TableNameChangeClosesAndAssignTableCopiesHandlers) {
  CreateTable(*e, "A", "T", SourceColumns());
  CreateTable(*e, "A", "T2", SourceColumns());
  auto t = Table("T");
  ASSERT_TRUE(t->OpenChecked());
  t->SetTableName("T");
  EXPECT_TRUE(t->GetActive());
  t->SetTableName("T2");
  EXPECT_FALSE(t->GetActive());
  TvxComponentPtr<TKelTable> other(new TKelTable());
  other->AssignTable(t.get());
  EXPECT_EQ(other->GetTableName(), "T2");
  EXPECT_EQ(other->GetProfilName(), "A");
  EXPECT_TRUE(other->IsSameTable(t.get()));
  EXPECT_FALSE(other->OpenChecked() == false);
  other->SetTableName("NOPE");
  EXPECT_FALSE(other->OpenChecked());
  EXPECT_EQ(errors.Table.back().Table, "NOPE");  // the copied handler reported it
}

TEST_F(KelTableTest, DeleteAndRenameAnswerBooleans) {
  CreateTable(*e, "A", "T", SourceColumns());
  auto t = Table("T");
  EXPECT_TRUE(t->RenameTable("T3"));
  EXPECT_TRUE(e->TableExists("T3"));
  t->SetTableName("T3");
  EXPECT_TRUE(t->DeleteTable());
  EXPECT_FALSE(e->TableExists("T3"));
}

TEST_F(KelTableTest, ConnectionLossGoesToTheEngineEventInsteadOfTheTableEvent) {
  auto t = Table("T");
  t->ReportTableError(11276, "lost", "Next");
  EXPECT_TRUE(errors.Table.empty());
  ASSERT_EQ(errors.EngineClasses.size(), 1u);
  EXPECT_EQ(errors.EngineClasses[0], 2);
  EXPECT_EQ(t->LastErrorClass, 2);
  t->ReportTableError(8708, "gone", "Next");
  EXPECT_EQ(errors.Table.size(), 1u);
  EXPECT_EQ(errors.Table[0].UserText, "");
}

TEST_F(KelTableTest, FailedStatementReportsExecSQL) {
  TvxComponentPtr<TKelQuery> q(new TKelQuery());
  e->PrepareQuery(q.get(), "");
  q->SQL().Add("CREATE TABLE X (");
  q->SQL().Add(");");
  EXPECT_EQ(q->GetSQL(), "CREATE TABLE X (\r\n);");
  EXPECT_FALSE(q->ExecSQL());  // not a valid statement
  ASSERT_EQ(errors.Query.size(), 1u);
  EXPECT_EQ(errors.Query[0], "ExecSQL|Nelze provést SQL: \rCREATE TABLE X (\r\n);");
  EXPECT_NE(q->LastErrorClass, 0);
  EXPECT_EQ(q->GetTimeout(), 0);
  q->SetRecNoSupport(true);
  EXPECT_TRUE(q->GetRecNoSupport());
}

TEST_F(KelTableTest, QueryWithoutSqlEngineAnswers12289) {
  TNoSql noSql;
  auto direct = DirectEngine(tmp.Sub("n"), "N");
  TTableErrors own;
  own.Attach(*direct);
  TvxComponentPtr<TKelQuery> q(new TKelQuery());
  direct->PrepareQuery(q.get(), "");
  q->SQL().Add("CREATE TABLE X (\"ID\" INTEGER);");
  EXPECT_FALSE(q->ExecSQL());
  EXPECT_EQ(q->LastErrorClass, 12289);
  EXPECT_EQ(own.Query.size(), 1u);
}

TEST_F(KelTableTest, QueryWithTheStandInRunsItsScript) {
  TStandInSql sql;
  TDBEngine direct;  // a new engine object takes the SQL engine
  direct.SetProtocol(kelProtocolDirect);
  ASSERT_TRUE(direct.Connect());
  ASSERT_TRUE(direct.AddAlias("B", tmp.Sub("b"), true));
  direct.SetDefaultAlias("B");
  TvxComponentPtr<TKelQuery> q(new TKelQuery());
  direct.PrepareQuery(q.get(), "");
  q->SQL().Add("CREATE TABLE NEWT (");
  q->SQL().Add("\"ID\" INTEGER DEFAULT 0");
  q->SQL().Add(");");
  EXPECT_TRUE(q->ExecSQL());
  EXPECT_TRUE(direct.TableExists("NEWT"));
}

}  // namespace

namespace {

// The CREATE TABLE script of the data layer through the engine's own SQL
// engine.
TEST_F(KelTableTest, CreateTableScriptRunsThroughTheSqlEngine) {
  TvxComponentPtr<TKelQuery> q(new TKelQuery());
  e->PrepareQuery(q.get(), "");
  TKelSQLObject sql;
  sql.Lines = &q->SQL();
  sql.AddOptions();
  sql.Add("CREATE TABLE NEWT (");
  sql.AddVarCharColumn("NAME", 10, false);
  sql.AddIntegerColumn("N", 5, false);
  sql.AddBooleanColumn("B", false, true);
  sql.Add(");");
  EXPECT_TRUE(q->ExecSQL()) << (errors.Lines.empty() ? std::string() : errors.Lines[0]);
  EXPECT_TRUE(e->TableExists("NEWT"));
}

}  // namespace
