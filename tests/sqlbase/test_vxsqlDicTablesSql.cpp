// The system tables through SQL over a small database: each table's rows
// and their order, the column layouts, the TABLE_NAME filter, joins and
// outer joins, and the refusal of changes.
#include "systables_test_util.h"
#include "vxllUtils.h"
#include "vxsdDataDictionaryRefInt.h"

using namespace systest;

namespace {

using Lines = std::vector<std::string>;

class SqlSystemTableQueries : public SqlFixture {
 protected:
  // T1 with a primary key, a two-column unique key and a CHECK; T2 with a
  // varying text and a date default; one routine of each kind.
  void MakeFixture() {
    for (const char* s : {
             "CREATE TABLE T1 (ID INTEGER NOT NULL, NAME NVARCHAR(20) DEFAULT 'O''Brien', AMOUNT FLOAT DEFAULT 100, "
             "CONSTRAINT PK_T1 PRIMARY KEY (ID), CONSTRAINT UQ_NA UNIQUE (NAME, AMOUNT), CONSTRAINT CK_ID CHECK (ID > 0))",
             "CREATE TABLE T2 (CODE NULLSTRING(10), D DATE DEFAULT DATE'2024-03-09')",
             "CREATE FUNCTION TWICE(A INTEGER) RETURNS INTEGER RETURN A * 2",
             "CREATE PROCEDURE P0() MODIFIES SQL DATA BEGIN DELETE FROM T2; END",
             "CREATE PROCEDURE P2(IN A INTEGER, OUT B NVARCHAR(10)) SET B = 'x'",
             "CREATE TRIGGER TR1 AFTER INSERT, UPDATE OF NAME, AMOUNT ON T1 REFERENCING NEW AS N OLD AS O FOR EACH ROW "
             "WHEN (N.ID > 5) BEGIN DELETE FROM T2; END",
             "CREATE TRIGGER TR0 BEFORE DELETE ON T2 FOR EACH ROW BEGIN DELETE FROM T1; END",
             "CREATE VIEW V1 AS SELECT ID FROM T1",
         })
      ASSERT_EQ(Exec(s), "") << s;
  }
};

// Each table's columns: name, SQL type and size, in order.
TEST_F(SqlSystemTableQueries, ColumnLayouts) {
  const struct {
    const char* Table;
    const char* Columns;
  } cases[] = {
      {"#META", "METATABLE_INDEX DWORD 4,METATABLE_NAME NVARCHAR 128,METATABLE_DESCRIPTION NVARCHAR 256"},
      {"#TABLES",
       "TABLE_INDEX DWORD 4,TABLE_NAME NVARCHAR 1,RECORD_LENGTH DWORD 4,FILES DWORD 4,COLUMNS DWORD 4,INDICES DWORD 4,"
       "ENCRYPTION_ENGINE NVARCHAR 128,STREAM_ENGINE NVARCHAR 128,AUTOINC_ENGINE NVARCHAR 128,RECORD_ENGINE NVARCHAR 128,"
       "INDEX_ENGINE NVARCHAR 128,TABLE_DESCRIPTION NVARCHAR 128,TABLE_SCHEMA NVARCHAR 128,TABLE_TYPE NVARCHAR 20,"
       "IS_INSERTABLE_INTO NVARCHAR 5,COMMIT_ACTION NVARCHAR 10,BLOCK_SIZE DWORD 4,INITIAL_SIZE DWORD 4,GROW_SIZE DWORD 4,"
       "DEFAULT_LOCALE DWORD 4,DEFAULT_COLLATION NVARCHAR 128,DEFAULT_CODEPAGE DWORD 4,DEFAULT_CHARACTERSET NVARCHAR 128,"
       "AUTOINC_STARTING_VALUE DWORD 4,AUTOINC_INCREMENT_VALUE DWORD 4,IGNORE_KANA_TYPE BOOL 1,IGNORE_NONSPACE BOOL 1,"
       "IGNORE_SYMBOLS BOOL 1,IGNORE_WIDTH BOOL 1,USE_STRING_SORT BOOL 1"},
      {"#FIELDS",
       "TABLE_INDEX DWORD 4,TABLE_NAME NVARCHAR 128,FIELD_INDEX DWORD 4,FIELD_NAME NVARCHAR 128,FIELD_TYPE_SQL NVARCHAR 64,"
       "FIELD_TYPE_ORVANE NVARCHAR 64,FIELD_LENGTH DWORD 4,FIELD_UNITS DWORD 4,FIELD_DECIMALS DWORD 4,FIELD_OFFSET DWORD 4,"
       "FIELD_REQUIRED BOOL 1,FIELD_DESC NVARCHAR 128,FIELD_HASDEFAULT BOOL 1,FIELD_LOCALE DWORD 4,"
       "FIELD_COLLATION NVARCHAR 128,FIELD_CODEPAGE DWORD 4,FIELD_CHARACTERSET NVARCHAR 128,"
       "FIELD_DATABASEALIAS NVARCHAR 128,FIELD_DEFAULTVALUE NVARCHAR 128,IGNORE_KANA_TYPE BOOL 1,IGNORE_NONSPACE BOOL 1,"
       "IGNORE_SYMBOLS BOOL 1,IGNORE_WIDTH BOOL 1,USE_STRING_SORT BOOL 1,LOCALE_DEFINED_AT NVARCHAR 6"},
      {"#INDICES",
       "TABLE_INDEX DWORD 4,TABLE_NAME NVARCHAR 128,INDEX_INDEX DWORD 4,INDEX_NAME NVARCHAR 128,"
       "INDEX_ALLOWSDUPS NVARCHAR 20,INDEX_FILENUMBER DWORD 4,INDEX_ENGINE NVARCHAR 128,INDEX_KEYDESCRIPTOR NVARCHAR 128,"
       "INDEX_DATABASEALIAS NVARCHAR 128,INDEX_ISDEFAULT BOOL 1,CONSTRAINT_NAME NVARCHAR 128"},
      {"#INDEXES",
       "TABLE_INDEX DWORD 4,TABLE_NAME NVARCHAR 128,INDEX_INDEX DWORD 4,INDEX_NAME NVARCHAR 128,"
       "INDEX_ALLOWSDUPS NVARCHAR 20,INDEX_FILENUMBER DWORD 4,INDEX_ENGINE NVARCHAR 128,INDEX_KEYDESCRIPTOR NVARCHAR 128,"
       "INDEX_DATABASEALIAS NVARCHAR 128,INDEX_ISDEFAULT BOOL 1,CONSTRAINT_NAME NVARCHAR 128"},
      {"#INDEXFIELDS",
       "TABLE_INDEX DWORD 4,TABLE_NAME NVARCHAR 128,INDEX_INDEX DWORD 4,INDEX_NAME NVARCHAR 128,SEGMENT_INDEX DWORD 4,"
       "SEGMENT_FIELD NVARCHAR 128,SEGMENT_ASCENDING BOOL 1,SEGMENT_NULLBEHAVIOR NVARCHAR 24,SEGMENT_IGNORECASE BOOL 1,"
       "LOCALE DWORD 4,COLLATION NVARCHAR 128,IGNORE_KANA_TYPE BOOL 1,IGNORE_NONSPACE BOOL 1,IGNORE_SYMBOLS BOOL 1,"
       "IGNORE_WIDTH BOOL 1,USE_STRING_SORT BOOL 1,LOCALE_DEFINED_AT NVARCHAR 12"},
      {"#FILES",
       "TABLE_INDEX DWORD 4,TABLE_NAME NVARCHAR 128,FILE_INDEX DWORD 4,FILE_EXTENSION NVARCHAR 3,FILE_BLOCKSIZE DWORD 4"},
      {"#DUMMY", "#DUMMY BOOL 1"},
      {"#FUNCTIONS",
       "FUNCTION_INDEX DWORD 4,FUNCTION_NAME NVARCHAR 128,FUNCTION_DESCRIPTION NVARCHAR 128,FUNCTION_SOURCE NTEXT 0"},
      {"#PROCEDURES",
       "PROCEDURE_INDEX DWORD 4,PROCEDURE_NAME NVARCHAR 128,PROCEDURE_DESCRIPTION NVARCHAR 128,PROCEDURE_SOURCE NTEXT 0"},
      {"#PROCEDURE_ARGUMENTS",
       "PROCEDURE_INDEX DWORD 4,PROCEDURE_NAME NVARCHAR 128,PROCEDURE_ARGUMENT_INDEX DWORD 4,"
       "PROCEDURE_ARGUMENT_NAME NVARCHAR 128,PROCEDURE_ARGUMENT_TYPE NVARCHAR 128,PROCEDURE_ARGUMENT_KIND NVARCHAR 128,"
       "PROCEDURE_ARGUMENT_UNITS DWORD 4,PROCEDURE_ARGUMENT_DECIMALS DWORD 4"},
      {"#TRIGGERS",
       "TRIGGER_INDEX DWORD 4,TRIGGER_NAME NVARCHAR 128,TRIGGER_TARGET NVARCHAR 128,TRIGGER_DESCRIPTION NVARCHAR 128,"
       "TRIGGER_DATABASEALIAS NVARCHAR 128,TRIGGER_SOURCE NTEXT 0,TRIGGER_CONDITION NVARCHAR 4096,"
       "TRIGGER_FOR_UPDATE_OF_COLUMN_LIST NVARCHAR 4096,TRIGGER_TIMING NVARCHAR 128,TRIGGER_EVENTS NVARCHAR 128,"
       "TRIGGER_NEW_REF NVARCHAR 128,TRIGGER_OLD_REF NVARCHAR 128,TRIGGER_FOR_EACH NVARCHAR 128"},
      {"#VIEWS",
       "VIEW_INDEX DWORD 4,VIEW_NAME NVARCHAR 128,VIEW_DESCRIPTION NVARCHAR 128,VIEW_SOURCE NTEXT 0,"
       "TABLE_SCHEMA NVARCHAR 128"},
      {"#COLLATIONS", "COLLATION_ID DWORD 4,COLLATION_NAME NVARCHAR 128"},
      {"#CODEPAGES", "CODEPAGE_ID DWORD 4,CODEPAGE_NAME NVARCHAR 128"},
      {"#CHECK_CONSTRAINTS",
       "CHECK_CONSTRAINT_NAME NVARCHAR 128,CHECK_CONSTRAINT_TABLE_NAME NVARCHAR 128,CHECK_CONSTRAINT_CHECK_CLAUSE NTEXT 0,"
       "CHECK_CONSTRAINT_DATABASEALIAS NVARCHAR 128"},
      {"#REFERENCES", "REFERENCING_TABLE NVARCHAR 128,REFERENCE_COUNT INT 4,TABLE_SCHEMA NVARCHAR 128"},
      {"#FUNCTION_ARGUMENTS",
       "FUNCTION_INDEX DWORD 4,FUNCTION_NAME NVARCHAR 128,FUNCTION_ARGUMENT_INDEX DWORD 4,"
       "FUNCTION_ARGUMENT_NAME NVARCHAR 128,FUNCTION_ARGUMENT_TYPE NVARCHAR 128,FUNCTION_ARGUMENT_KIND NVARCHAR 128,"
       "FUNCTION_ARGUMENT_UNITS DWORD 4,FUNCTION_ARGUMENT_DECIMALS DWORD 4"},
      {"#SCHEMAS", "SCHEMA_NAME NVARCHAR 128,SCHEMA_PATH NVARCHAR 260"},
      {"#FOREIGNKEY_CONSTRAINTS",
       "FK_CONSTRAINT_TABLE_NAME NVARCHAR 128,FK_CONSTRAINT_NAME NVARCHAR 128,"
       "FK_CONSTRAINT_REFERENCES_TABLE_NAME NVARCHAR 128,FK_CONSTRAINT_REFERENCES_CONSTRAINT_NAME NVARCHAR 128,"
       "FK_CONSTRAINT_UPDATE_RULE NVARCHAR 128,FK_CONSTRAINT_DELETE_RULE NVARCHAR 128"},
      {"#FOREIGNKEY_CONSTRAINTS_REFERENCING_COLUMNS",
       "FK_CONSTRAINT_TABLE_NAME NVARCHAR 128,FK_CONSTRAINT_NAME NVARCHAR 128,"
       "FK_CONSTRAINT_REFERENCING_COLUMNS_INDEX INT 0,FK_CONSTRAINT_REFERENCING_COLUMNS_NAME NVARCHAR 128"},
      {"#FOREIGNKEY_CONSTRAINTS_REFERENCED_COLUMNS",
       "FK_CONSTRAINT_TABLE_NAME NVARCHAR 128,FK_CONSTRAINT_NAME NVARCHAR 128,"
       "FK_CONSTRAINT_REFERENCED_COLUMNS_INDEX INT 0,FK_CONSTRAINT_REFERENCED_COLUMNS_NAME NVARCHAR 128"},
  };
  auto typeName = [](uint8_t t) -> std::string {
    switch (t) {
      case vxtWord32: return "DWORD";
      case vxtWideString: return "NVARCHAR";
      case vxtBoolean: return "BOOL";
      case vxtInt32: return "INT";
      case vxtBlobWideMemo: return "NTEXT";
      default: return "type " + std::to_string(t);
    }
  };
  ASSERT_EQ(std::size(cases), static_cast<size_t>(vxSqlSystemTableCount));
  for (const auto& c : cases) {
    std::unique_ptr<TvxSqlTableProxy> t(Proxy()->OpenTable(nullptr, "", c.Table, "", 0, false, ""));
    ASSERT_NE(t, nullptr) << c.Table;
    std::string layout;
    for (int32_t i = 0; i < t->stpGetFieldCount(); ++i) {
      TvxSqlFieldProxy* f = t->stpGetField(i);
      if (i) layout += ",";
      layout += f->sfpGetName() + " " + typeName(f->sfpGetRealType()) + " " + std::to_string(f->sfpGetUnits());
    }
    EXPECT_EQ(layout, c.Columns) << c.Table;
  }
}

TEST_F(SqlSystemTableQueries, MetaAndDummy) {
  const Lines meta = Rows("SELECT * FROM \"#META\"");
  ASSERT_EQ(meta.size(), 22u);
  for (size_t i = 0; i < meta.size(); ++i)
    EXPECT_EQ(meta[i], std::to_string(i) + "|" + vxSqlSystemTableNames[i] + "|" + vxSqlSystemTableDescriptions[i]);
  EXPECT_EQ(Rows("SELECT * FROM #DUMMY"), Lines{"-"});
  EXPECT_EQ(columns_, Lines{"#DUMMY"});
}

// The dictionary tables list the tables in the database's order and, within
// a table, its items in their order; the catalogue's "$SQL$" tables never show.
TEST_F(SqlSystemTableQueries, DictionaryTables) {
  MakeFixture();
  EXPECT_EQ(Rows("SELECT * FROM \"#TABLES\""),
            (Lines{"0|T1|56|1|3|3||vx1xDefault|-|Static|vx1xDefault|||BASE TABLE|YES|-|4096|16384|4096|0|<Default>|0|"
                   "<Default>|-|-|-|-|-|-|-",
                   "1|T2|20|1|2|1||vx1xDefault|-|Static|vx1xDefault|||BASE TABLE|YES|-|4096|16384|4096|0|<Default>|0|"
                   "<Default>|-|-|-|-|-|-|-"}));
  EXPECT_EQ(Rows("SELECT * FROM \"#FIELDS\""),
            (Lines{"0|T1|0|ID|INTEGER|vxtInt32|4|10|0|0|True||False|0|<Default>|0|<Default>||-|-|-|-|-|-|TABLE",
                   "0|T1|1|NAME|NATIONAL CHARACTER VARYING|vxtWideString|42|20|0|4|False||True|0|<Default>|0|<Default>||"
                   "'O''Brien'|-|-|-|-|-|TABLE",
                   "0|T1|2|AMOUNT|FLOAT|vxtSingle|4|0|0|46|False||True|0|<Default>|0|<Default>||1E002|-|-|-|-|-|TABLE",
                   "1|T2|0|CODE|CHARACTER VARYING|vxtNullString|11|10|0|0|False||False|0|<Default>|0|<Default>||-|-|-|-|-|"
                   "-|TABLE",
                   "1|T2|1|D|DATE|vxtDate|4|0|0|11|False||True|0|<Default>|0|<Default>||DATE'2024-03-09'|-|-|-|-|-|"
                   "TABLE"}));
  const Lines indices{
      "0|T1|0|Sequential Access Index|NO|0|vx1xDefault|TvxRefKeyDescriptor||False|",
      "0|T1|1|$SQL$PRIMARYKEY$INDEX#0|NO (NULLS IGNORED)|0|vx1xDefault|TvxCompKeyDescriptor||True|PK_T1",
      "0|T1|2|$SQL$UNIQUE$INDEX#0|NO (NULLS IGNORED)|0|vx1xDefault|TvxCompKeyDescriptor||False|UQ_NA",
      "1|T2|0|Sequential Access Index|NO|0|vx1xDefault|TvxRefKeyDescriptor||True|"};
  EXPECT_EQ(Rows("SELECT * FROM \"#INDICES\""), indices);
  EXPECT_EQ(Rows("SELECT * FROM \"#INDEXES\""), indices);
  // Only compound keys have segments.
  EXPECT_EQ(Rows("SELECT * FROM \"#INDEXFIELDS\""),
            (Lines{"0|T1|1|$SQL$PRIMARYKEY$INDEX#0|0|ID|True|NULLS AT TOP|False|-|-|-|-|-|-|-|-",
                   "0|T1|2|$SQL$UNIQUE$INDEX#0|0|NAME|True|NULLS AT TOP|False|-|-|-|-|-|-|-|-",
                   "0|T1|2|$SQL$UNIQUE$INDEX#0|1|AMOUNT|True|NULLS AT TOP|False|-|-|-|-|-|-|-|-"}));
  EXPECT_EQ(Rows("SELECT * FROM \"#FILES\""), (Lines{"0|T1|0|vx1|4096", "1|T2|0|vx1|4096"}));
  EXPECT_EQ(Rows("SELECT * FROM \"#CHECK_CONSTRAINTS\""), Lines{"CK_ID|T1|ID > 0|"});
  EXPECT_EQ(Rows("SELECT * FROM \"#REFERENCES\""), Lines{});
}

// FIELD_TYPE_SQL and FIELD_DEFAULTVALUE by type and kind of default.
TEST_F(SqlSystemTableQueries, FieldTypesAndDefaultTexts) {
  ASSERT_EQ(Exec("CREATE TABLE D (B BOOLEAN DEFAULT TRUE, C CHAR(5) DEFAULT 'x', V VARCHAR(5), "
                 "F DOUBLE PRECISION DEFAULT 1.5, M DOUBLE PRECISION DEFAULT 0.00025, N NUMERIC(10,2) DEFAULT 12.5, "
                 "T TIME DEFAULT TIME'07:05:04', S TIMESTAMP DEFAULT TIMESTAMP'2024-03-09 07:05:04', "
                 "CD DATE DEFAULT CURRENT_DATE, CT TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
                 "U NVARCHAR(20) DEFAULT CURRENT_USER, I SMALLINT DEFAULT -3, GU GUID DEFAULT NEWGUID, "
                 "E NVARCHAR(5) DEFAULT EMPTY)"),
            "");
  EXPECT_EQ(Rows("SELECT FIELD_NAME, FIELD_TYPE_SQL, FIELD_DECIMALS, FIELD_HASDEFAULT, FIELD_DEFAULTVALUE "
                 "FROM \"#FIELDS\""),
            (Lines{
                "B|BOOLEAN|0|True|TRUE",
                "C|CHARACTER|5|True|'x    '",  // a fixed text keeps its padding
                "V|CHARACTER VARYING|0|False|-",
                "F|DOUBLE PRECISION|0|True|1.5E000",
                "M|DOUBLE PRECISION|0|True|2.5E-004",
                "N|DECIMAL|2|True|1.25E001",
                "T|TIME|0|True|TIME'07:05:04.000'",
                "S|TIMESTAMP|0|True|TIMESTAMP'2024-03-09 07:05:04'",
                "CD|DATE|0|True|CURRENT_DATE",
                "CT|TIMESTAMP|0|True|CURRENT_TIMESTAMP",
                "U|NATIONAL CHARACTER VARYING|0|True|CURRENT_USER",
                "I|SMALLINT|0|True|-3",
                "GU|GUID|0|True|NEWGUID",
                "E|NATIONAL CHARACTER VARYING|0|True|EMPTY",
            }));
}

TEST_F(SqlSystemTableQueries, CatalogueTables) {
  MakeFixture();
  EXPECT_EQ(Rows("SELECT * FROM \"#FUNCTIONS\""),
            Lines{"0|TWICE||CREATE FUNCTION TWICE(A INTEGER) RETURNS INTEGER RETURN A * 2"});
  EXPECT_EQ(Rows("SELECT * FROM \"#PROCEDURES\""),
            (Lines{"0|P0||CREATE PROCEDURE P0() MODIFIES SQL DATA BEGIN DELETE FROM T2; END",
                   "1|P2||CREATE PROCEDURE P2(IN A INTEGER, OUT B NVARCHAR(10)) SET B = 'x'"}));
  EXPECT_EQ(Rows("SELECT * FROM \"#VIEWS\""), Lines{"0|V1||CREATE VIEW V1 AS SELECT ID FROM T1|"});
  EXPECT_EQ(Rows("SELECT * FROM \"#TRIGGERS\""),
            (Lines{"0|TR0|T2|||CREATE TRIGGER TR0 BEFORE DELETE ON T2 FOR EACH ROW BEGIN DELETE FROM T1; END|-|-|"
                   "BEFORE|DELETE |||ROW",
                   "1|TR1|T1|||CREATE TRIGGER TR1 AFTER INSERT, UPDATE OF NAME, AMOUNT ON T1 REFERENCING NEW AS N OLD "
                   "AS O FOR EACH ROW WHEN (N.ID > 5) BEGIN DELETE FROM T2; END|N.ID > 5|NAME, AMOUNT|AFTER|"
                   "INSERT UPDATE |N|O|ROW"}));
  // A result row before the parameters of each function; procedures
  // without parameters do not appear.
  EXPECT_EQ(Rows("SELECT * FROM \"#FUNCTION_ARGUMENTS\""),
            (Lines{"0|TWICE|-|-|INTEGER|RESULT|0|0", "0|TWICE|0|A|INTEGER|IN|0|0"}));
  EXPECT_EQ(Rows("SELECT * FROM \"#PROCEDURE_ARGUMENTS\""),
            (Lines{"1|P2|0|A|INTEGER|IN|0|0", "1|P2|1|B|NATIONAL CHARACTER VARYING|OUT|10|0"}));
  // Dropping a routine takes it out at once.
  ASSERT_EQ(Exec("DROP PROCEDURE P0"), "");
  EXPECT_EQ(Rows("SELECT PROCEDURE_INDEX, PROCEDURE_NAME FROM \"#PROCEDURES\""), Lines{"0|P2"});
}

TEST_F(SqlSystemTableQueries, InstalledListsAndAliases) {
  const Lines collations = Rows("SELECT * FROM \"#COLLATIONS\"");
  ASSERT_EQ(collations.size(), vxLocaleList().size());
  for (size_t i = 0; i < collations.size(); ++i)
    EXPECT_EQ(collations[i], std::to_string(vxLocaleList()[i].Number) + "|" + vxLocaleList()[i].Name);
  const Lines codePages = Rows("SELECT * FROM \"#CODEPAGES\"");
  ASSERT_EQ(codePages.size(), vxCodePageList().size());
  for (size_t i = 0; i < codePages.size(); ++i)
    EXPECT_EQ(codePages[i], std::to_string(vxCodePageList()[i].Number) + "|" + vxCodePageList()[i].Name);
  EXPECT_EQ(Rows("SELECT * FROM \"#SCHEMAS\""), Lines{});
  // A database opened by alias names itself in the alias columns.
  ASSERT_EQ(session_->AliasAdd("SYSDB", tmp_.Path()), 0) << vxtest::PendingText();
  ASSERT_EQ(session_->AliasAdd("OTHER", tmp_.Path() + "/nowhere"), 0) << vxtest::PendingText();
  TvxAbstractDatabase* db = nullptr;
  ASSERT_EQ(session_->DatabaseOpen(db, "Name", "SYSDB", nullptr, TvxServerOpenMode::ReadWrite,
                                   TvxServerShareMode::Shared, vxtest::kFarTimeout),
            0)
      << vxtest::PendingText();
  target_ = static_cast<TvxServerDatabase*>(db);
  ASSERT_EQ(Exec("CREATE TABLE A (X INTEGER, CONSTRAINT CX CHECK (X <> 0))"), "");
  ASSERT_EQ(Exec("CREATE VIEW VA AS SELECT X FROM A"), "");
  EXPECT_EQ(Rows("SELECT SCHEMA_NAME FROM \"#SCHEMAS\" ORDER BY SCHEMA_NAME"), (Lines{"OTHER", "SYSDB"}));
  EXPECT_EQ(Rows("SELECT TABLE_SCHEMA FROM \"#TABLES\""), Lines{"SYSDB"});
  EXPECT_EQ(Rows("SELECT FIELD_DATABASEALIAS FROM \"#FIELDS\""), Lines{"SYSDB"});
  EXPECT_EQ(Rows("SELECT CHECK_CONSTRAINT_DATABASEALIAS FROM \"#CHECK_CONSTRAINTS\""), Lines{"SYSDB"});
  EXPECT_EQ(Rows("SELECT TABLE_SCHEMA FROM \"#VIEWS\""), Lines{"SYSDB"});
  target_ = nullptr;
  db->Free();
}

// A master table whose referential-integrity descriptor names a detail
// table; the foreign-key tables read both dictionaries.
TEST_F(SqlSystemTableQueries, ForeignKeyTables) {
  {
    TvxDataDictionary detail;
    detail.GetFieldsDescriptor()->AddField("ID", "", vxtInt32, 0, 0, true);
    detail.GetFieldsDescriptor()->AddField("MA", "", vxtInt32, 0, 0, false);
    detail.GetFieldsDescriptor()->AddField("MB", "", vxtInt32, 0, 0, false);
    TvxIndexDescriptor* ix = detail.GetIndicesDescriptor()->AddIndex("IX_M", 0, nullptr, nullptr, "", vxDupAllowed);
    ix->SetConstraintName("FK_DM");
    auto* key = static_cast<TvxCompKeyDescriptor*>(ix->GetKeyDescriptor());
    key->AddKeyField(1);
    key->AddKeyField(2);
    ASSERT_EQ(database_->CreateTable(false, "DETAIL", "", &detail, 0, false), 0) << vxtest::PendingText();
  }
  {
    TvxDataDictionary master;
    master.GetFieldsDescriptor()->AddField("A", "", vxtInt32, 0, 0, true);
    master.GetFieldsDescriptor()->AddField("B", "", vxtInt32, 0, 0, true);
    TvxIndexDescriptor* ix = master.GetIndicesDescriptor()->AddIndex("PK_AB", 0, nullptr, nullptr, "", vxDupNone);
    auto* key = static_cast<TvxCompKeyDescriptor*>(ix->GetKeyDescriptor());
    key->AddKeyField(0);
    key->AddKeyField(1);
    TvxRefIntegrityDescriptor* ri = vxAddRefIntegrityDescriptor(&master);
    TvxReferenceDescriptor* ref =
        ri->AddReference(nullptr, TvxBaseTargetCursorDescriptor::TClass::Of<TvxTableTargetCursorDescriptor>());
    static_cast<TvxTableTargetCursorDescriptor*>(ref->GetTargetCursor())->SetTableName("DETAIL");
    ref->SetTargetIndex("IX_M");
    static_cast<TvxFieldSourceDescriptor*>(ref->AddSource())->SetFieldNumber(0);
    static_cast<TvxFieldSourceDescriptor*>(ref->AddSource())->SetFieldNumber(1);
    ref->AddAction(TvxBaseActionDescriptor::TClass::Of<TvxCascadeDeleteActionDescriptor>());
    ref->AddAction(TvxBaseActionDescriptor::TClass::Of<TvxClearModifyActionDescriptor>());
    ASSERT_EQ(database_->CreateTable(false, "MASTER", "", &master, 0, false), 0) << vxtest::PendingText();
  }
  EXPECT_EQ(Rows("SELECT * FROM \"#REFERENCES\""), Lines{"MASTER|1|"});
  EXPECT_EQ(Rows("SELECT * FROM \"#FOREIGNKEY_CONSTRAINTS\""),
            Lines{"DETAIL|FK_DM|MASTER|PK_AB|SET NULL|CASCADE"});
  EXPECT_EQ(Rows("SELECT * FROM \"#FOREIGNKEY_CONSTRAINTS_REFERENCING_COLUMNS\""),
            (Lines{"DETAIL|FK_DM|0|MA", "DETAIL|FK_DM|1|MB"}));
  EXPECT_EQ(Rows("SELECT * FROM \"#FOREIGNKEY_CONSTRAINTS_REFERENCED_COLUMNS\""),
            (Lines{"DETAIL|FK_DM|0|A", "DETAIL|FK_DM|1|B"}));
}

// TABLE_NAME = constant narrows the enumeration; TABLE_INDEX stays the
// position in the whole list; shapes that are no filter still filter in WHERE.
TEST_F(SqlSystemTableQueries, TableNameFilter) {
  MakeFixture();
  const struct {
    const char* Where;
    Lines Expected;
  } cases[] = {
      {"TABLE_NAME = 'T2'", {"1|T2|CODE", "1|T2|D"}},
      {"'T2' = TABLE_NAME", {"1|T2|CODE", "1|T2|D"}},
      {"TABLE_NAME = 't2'", {}},  // the filter finds the table, WHERE compares exactly
      {"UPPER(TABLE_NAME) = 'T2'", {"1|T2|CODE", "1|T2|D"}},
      {"LOWER(TABLE_NAME) = 't2' AND FIELD_INDEX = 1", {"1|T2|D"}},
      {"TABLE_NAME = 'NOSUCH'", {}},
      {"TABLE_NAME = 'T%'", {}},
      {"TABLE_NAME = 'T1' AND TABLE_NAME = 'T2'", {}},
      {"TABLE_NAME = 'T1' AND TABLE_NAME = 'T1' AND FIELD_INDEX = 2", {"0|T1|AMOUNT"}},
      {"TABLE_NAME = 'T1' OR TABLE_NAME = 'T2'", {"0|T1|ID", "0|T1|NAME", "0|T1|AMOUNT", "1|T2|CODE", "1|T2|D"}},
      {"TABLE_NAME LIKE 'T%' AND FIELD_INDEX = 0", {"0|T1|ID", "1|T2|CODE"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Rows(std::string("SELECT TABLE_INDEX, TABLE_NAME, FIELD_NAME FROM \"#FIELDS\" WHERE ") + c.Where),
              c.Expected)
        << c.Where;  // A TABLE_NAME of another table of the FROM list narrows only that table.
  EXPECT_EQ(Rows("SELECT t.TABLE_NAME, f.TABLE_NAME, f.FIELD_NAME FROM \"#TABLES\" t, \"#FIELDS\" f "
                 "WHERE t.TABLE_NAME = 'T2' AND f.FIELD_INDEX = 0"),
            (Lines{"T2|T1|ID", "T2|T2|CODE"}));
  EXPECT_EQ(Rows("SELECT f.FIELD_NAME FROM \"#TABLES\" t JOIN \"#FIELDS\" f ON f.TABLE_NAME = t.TABLE_NAME "
                 "WHERE UPPER(t.TABLE_NAME) = 'T2' AND f.TABLE_NAME = 'T2'"),
            (Lines{"CODE", "D"}));
}

TEST_F(SqlSystemTableQueries, JoinsWhereAndOuterJoins) {
  MakeFixture();
  // Fields of the tables with three columns, with their key segment if any.
  EXPECT_EQ(Rows("SELECT f.FIELD_NAME, i.INDEX_NAME, i.SEGMENT_INDEX FROM \"#TABLES\" t "
                 "JOIN \"#FIELDS\" f ON t.TABLE_NAME = f.TABLE_NAME "
                 "LEFT JOIN \"#INDEXFIELDS\" i ON i.TABLE_NAME = f.TABLE_NAME AND i.SEGMENT_FIELD = f.FIELD_NAME "
                 "WHERE t.COLUMNS = 3 ORDER BY 1"),
            (Lines{"AMOUNT|$SQL$UNIQUE$INDEX#0|1", "ID|$SQL$PRIMARYKEY$INDEX#0|0", "NAME|$SQL$UNIQUE$INDEX#0|0"}));
  // The null row of the outer side reads NULL in every column.
  EXPECT_EQ(Rows("SELECT f.TABLE_NAME, f.FIELD_NAME, i.SEGMENT_FIELD, i.SEGMENT_ASCENDING FROM \"#FIELDS\" f "
                 "LEFT JOIN \"#INDEXFIELDS\" i ON i.TABLE_NAME = f.TABLE_NAME AND i.SEGMENT_FIELD = f.FIELD_NAME "
                 "WHERE f.TABLE_NAME = 'T2'"),
            (Lines{"T2|CODE|-|-", "T2|D|-|-"}));
  // A system table joined with a base table and with itself.
  ASSERT_EQ(Exec("INSERT INTO T2 (CODE) VALUES ('#TABLES'), ('#FILES'), ('NONE')"), "");
  EXPECT_EQ(Rows("SELECT T2.CODE, m.METATABLE_INDEX FROM T2 JOIN \"#META\" m ON m.METATABLE_NAME = T2.CODE "
                 "ORDER BY 2"),
            (Lines{"#TABLES|1", "#FILES|6"}));
  // Joined on two columns, the system table takes a join index on the
  // temporary table of its rows and the planner reads it by key.
  ASSERT_EQ(Exec("CREATE TABLE W (T NVARCHAR(20), F NVARCHAR(20))"), "");
  ASSERT_EQ(Exec("INSERT INTO W VALUES ('T1', 'NAME'), ('T2', 'D'), ('T2', 'NAME'), ('T1', 'AMOUNT')"), "");
  EXPECT_EQ(Rows("SELECT W.T, W.F, f.FIELD_INDEX FROM W JOIN \"#FIELDS\" f "
                 "ON f.TABLE_NAME = W.T AND f.FIELD_NAME = W.F ORDER BY 1, 2"),
            (Lines{"T1|AMOUNT|2", "T1|NAME|1", "T2|D|1"}));
  EXPECT_EQ(Rows("SELECT W.F, f.FIELD_INDEX FROM W LEFT JOIN \"#FIELDS\" f "
                 "ON f.TABLE_NAME = W.T AND f.FIELD_NAME = W.F WHERE W.T = 'T2' ORDER BY 1"),
            (Lines{"D|1", "NAME|-"}));
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM \"#META\" a, \"#META\" b WHERE a.METATABLE_INDEX < b.METATABLE_INDEX"),
            Lines{"231"});
  EXPECT_EQ(Rows("SELECT METATABLE_NAME FROM \"#META\" WHERE METATABLE_INDEX IN (SELECT INDICES FROM \"#TABLES\")"),
            (Lines{"#TABLES", "#INDICES"}));
}

// Changes are refused with a code and without harm; an unknown "#" name
// cannot be opened.
TEST_F(SqlSystemTableQueries, ChangesAndUnknownNamesAreRefused) {
  MakeFixture();
  EXPECT_EQ(Code("DELETE FROM \"#TABLES\""), vxec::TableReadOnly);
  EXPECT_EQ(Code("UPDATE \"#FIELDS\" SET FIELD_NAME = 'x'"), vxec::TableReadOnly);
  EXPECT_EQ(Code("INSERT INTO \"#META\" (METATABLE_INDEX) VALUES (1)"), vxec::TableReadOnly);
  EXPECT_NE(Exec("INSERT INTO \"#META\" VALUES (1, 'x', 'y')").find("Table \"#META\" is read only"), std::string::npos);
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM \"#FIELDS\""), Lines{"5"});
  EXPECT_EQ(Exec("SELECT * FROM \"#NOPE\"").substr(0, 6), "15521 ");
  EXPECT_NE(Exec("SELECT * FROM \"#NOPE\"").find("Unable to open table: \"#NOPE\""), std::string::npos);
  EXPECT_NE(Code("CREATE TABLE \"#FIELDS\" (X INTEGER)"), 0);
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM \"#TABLES\""), Lines{"2"});
}

}  // namespace
namespace {

// The locale columns of a column with a collation of its own, of a table
// without one, and of a key segment over that column.
TEST_F(SqlSystemTableQueries, LocaleColumns) {
  ASSERT_EQ(Exec("CREATE TABLE L (A INTEGER, B VARCHAR(20) COLLATE 'German (Austria)' IGNORE WIDTH, "
                 "CONSTRAINT PKL PRIMARY KEY (B))"),
            "");
  EXPECT_EQ(Rows("SELECT FIELD_NAME, FIELD_LOCALE, FIELD_COLLATION, FIELD_CODEPAGE, FIELD_CHARACTERSET, "
                 "IGNORE_KANA_TYPE, IGNORE_WIDTH, LOCALE_DEFINED_AT FROM \"#FIELDS\""),
            (Lines{"A|0|<Default>|0|<Default>|-|-|TABLE",
                   "B|3079|German (Austria)|1252|ANSI - Latin I|False|True|COLUMN"}));
  EXPECT_EQ(Rows("SELECT DEFAULT_LOCALE, DEFAULT_COLLATION, DEFAULT_CODEPAGE, DEFAULT_CHARACTERSET, IGNORE_WIDTH "
                 "FROM \"#TABLES\""),
            Lines{"0|<Default>|0|<Default>|-"});
  EXPECT_EQ(Rows("SELECT SEGMENT_FIELD, SEGMENT_IGNORECASE, \"LOCALE\", \"COLLATION\", IGNORE_WIDTH, LOCALE_DEFINED_AT "
                 "FROM \"#INDEXFIELDS\""),
            Lines{"B|False|3079|German (Austria)|True|OTHER"});
}

}  // namespace
