// Keys and foreign keys through SQL text: CREATE INDEX, DROP INDEX, ALTER
// TABLE ADD/DROP of primary, unique and foreign keys, the referential
// actions the server enforces for them, DROP TABLE's referential clean-up,
// and the constraints read back after the engine is restarted.
#include "sql_script_fixture.h"
#include "vxsdDataDictionaryRefInt.h"

namespace {

class SqlKeys : public sqltext::ScriptFixture {
 protected:
  // The references of the table's referential-integrity descriptors.
  int References(const std::string& table) {
    auto d = Dictionary(table);
    TvxCustomDescsDescriptor* custom = d->GetCustomDescsDescriptor();
    int count = 0;
    for (int i = 0; custom && i < custom->Count(); ++i)
      if (auto* ri = dynamic_cast<TvxRefIntegrityDescriptor*>(custom->GetCustom(i))) count += ri->ReferenceCount();
    return count;
  }
};

TEST_F(SqlKeys, CreateIndexBuildsTheKeysOfStoredRowsAndRefusesWhatItCannotKeep) {
  Ok(u"CREATE TABLE T (A INTEGER, B VARCHAR(10), C BLOB)");
  Ok(u"INSERT INTO T (A, B) VALUES (1, 'x'), (2, 'Y'), (2, 'z')");
  Ok(u"CREATE INDEX IB ON T (B IGNORE CASE DESC)");
  {
    auto d = Dictionary("T");
    TvxIndexDescriptor* ib = Index(d.get(), "IB");
    ASSERT_NE(ib, nullptr);
    EXPECT_EQ(ib->GetDuplicatesMode(), vxDupAllowed);
    auto* key = static_cast<TvxCompKeyDescriptor*>(ib->GetKeyDescriptor());
    ASSERT_EQ(key->KeyFieldCount(), 1);
    auto* text = dynamic_cast<TvxTextKeyFieldDescriptor*>(key->GetKeyField(0));
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(text->GetIgnoreCase());
    EXPECT_FALSE(text->GetAscending());
  }
  // The index holds the rows stored before it: a lookup through it finds them.
  EXPECT_EQ(Count(u"SELECT * FROM T WHERE B = 'Y'"), 1u);
  EXPECT_EQ(Count(u"SELECT * FROM T WHERE B >= 'y'"), 1u);
  EXPECT_EQ(Count(u"SELECT * FROM T ORDER BY B"), 3u);

  // Refusals, each leaving the table's indices as they were.
  const int indicesBefore = Dictionary("T")->GetIndicesDescriptor()->Count();
  EXPECT_EQ(Exec(u"CREATE INDEX IB ON T (A)"), 10027);  // the name is taken
  EXPECT_EQ(Refused(u"CREATE INDEX IX ON T (Nope)"), "Column Nope referenced in CREATE INDEX not found in table T");
  EXPECT_EQ(Exec(u"CREATE UNIQUE INDEX UA ON T (A)"), 9729);  // two rows hold 2: key violation
  EXPECT_EQ(Index(Dictionary("T").get(), "UA"), nullptr);
  EXPECT_EQ(Refused(u"CREATE INDEX IC ON T (C)"),
            "Columns of large object type are not allowed in contexts where ordering is required: C.");
  EXPECT_EQ(Dictionary("T")->GetIndicesDescriptor()->Count(), indicesBefore);

  // Once the rows differ the unique index is built and then guards inserts.
  Ok(u"DELETE FROM T WHERE B = 'z'");
  Ok(u"CREATE UNIQUE INDEX UA ON T (A)");
  EXPECT_EQ(Index(Dictionary("T").get(), "UA")->GetDuplicatesMode(), vxDupNullsOnly);
  EXPECT_NE(Exec(u"INSERT INTO T (A, B) VALUES (1, 'again')"), 0);
  Ok(u"INSERT INTO T (B) VALUES ('nokey'), ('nokey2')");  // Nulls may repeat

  // DROP INDEX, with and without IF EXISTS.
  Ok(u"DROP INDEX T.IB");
  EXPECT_EQ(Index(Dictionary("T").get(), "IB"), nullptr);
  EXPECT_NE(Exec(u"DROP INDEX T.IB"), 0);
  Ok(u"DROP INDEX IF EXISTS T.IB");
}

TEST_F(SqlKeys, ALocalTemporaryTableTakesAnIndexOnlyWhileEmpty) {
  Ok(u"CREATE TABLE #X (A INTEGER); CREATE INDEX IX ON #X (A); INSERT INTO #X VALUES (2), (1); "
     u"SELECT * FROM #X ORDER BY A");
  EXPECT_EQ(Refused(u"CREATE TABLE #Y (A INTEGER); INSERT INTO #Y VALUES (1); CREATE INDEX IY ON #Y (A)"),
            "You cannot add an index to a non-empty # table. Use a ## or ### table instead");
}

TEST_F(SqlKeys, CreatePrimaryIndexMakesTheColumnsRequiredAndDropIndexRestoresTheSequentialDefault) {
  Ok(u"CREATE TABLE P (A INTEGER, B INTEGER)");
  Ok(u"INSERT INTO P VALUES (1, 1), (2, 1)");
  Ok(u"CREATE PRIMARY INDEX PK ON P (A)");
  EXPECT_EQ(DefaultIndex("P"), "PK");
  EXPECT_TRUE(Dictionary("P")->GetFieldsDescriptor()->GetField(0)->GetRequired());
  EXPECT_NE(Exec(u"INSERT INTO P (B) VALUES (3)"), 0);  // A is required now
  EXPECT_NE(Exec(u"CREATE PRIMARY INDEX PK2 ON P (B)"), 0);  // one primary key
  Ok(u"DROP INDEX P.PK");
  EXPECT_EQ(DefaultIndex("P"), "Sequential Access Index");
}

TEST_F(SqlKeys, AlterTableAddsAndDropsPrimaryAndUniqueKeys) {
  Ok(u"CREATE TABLE T (A INTEGER, B VARCHAR(10))");
  Ok(u"INSERT INTO T VALUES (1, 'x'), (1, 'y'), (NULL, 'z')");
  EXPECT_EQ(Refused(u"ALTER TABLE T ADD CONSTRAINT U1 UNIQUE (Nope)"),
            "Column Nope referenced in table constraint not found in table T");

  // UNIQUE over B: named by the constraint, then enforced.
  Ok(u"ALTER TABLE T ADD CONSTRAINT U1 UNIQUE (B)");
  {
    auto d = Dictionary("T");
    TvxIndexDescriptor* u = Index(d.get(), "$SQL$UNIQUE$INDEX#0");
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->GetConstraintName(), "U1");
  }
  EXPECT_NE(Exec(u"INSERT INTO T VALUES (5, 'x')"), 0);
  EXPECT_EQ(Refused(u"ALTER TABLE T ADD UNIQUE (B)"), "Table T already has a unique constraint with this set of columns");
  // The constraint name is the key's: a second constraint of that name is refused.
  EXPECT_EQ(Refused(u"ALTER TABLE T ADD CONSTRAINT U1 UNIQUE (A, B)"), "Constraint name already in use: \"U1\"");

  // PRIMARY KEY over A fails while the rows repeat A (and hold a Null);
  // nothing of it stays.
  EXPECT_EQ(Exec(u"ALTER TABLE T ADD PRIMARY KEY (A)"), 9729);
  EXPECT_EQ(Index(Dictionary("T").get(), "$SQL$PRIMARYKEY$INDEX#"), nullptr);
  EXPECT_EQ(DefaultIndex("T"), "Sequential Access Index");
  Ok(u"DELETE FROM T WHERE B = 'y'");
  // Unique now, but a Null cannot be made required: the index goes again.
  EXPECT_NE(Exec(u"ALTER TABLE T ADD PRIMARY KEY (A)"), 0);
  EXPECT_EQ(Index(Dictionary("T").get(), "$SQL$PRIMARYKEY$INDEX#"), nullptr);
  Ok(u"DELETE FROM T WHERE A IS NULL");
  Ok(u"ALTER TABLE T ADD CONSTRAINT PK PRIMARY KEY (A)");
  EXPECT_EQ(DefaultIndex("T"), "$SQL$PRIMARYKEY$INDEX#");
  EXPECT_TRUE(Dictionary("T")->GetFieldsDescriptor()->GetField(0)->GetRequired());
  EXPECT_EQ(Refused(u"ALTER TABLE T ADD PRIMARY KEY (B, A)"), "Table T already has a primary key");

  // ADD COLUMN ... UNIQUE takes the first free unique name.
  Ok(u"ALTER TABLE T ADD C INTEGER UNIQUE");
  EXPECT_NE(Index(Dictionary("T").get(), "$SQL$UNIQUE$INDEX#1"), nullptr);
  Ok(u"UPDATE T SET C = 7");
  Ok(u"INSERT INTO T VALUES (2, 'w', 8)");
  EXPECT_NE(Exec(u"INSERT INTO T VALUES (3, 'v', 8)"), 0);

  // DROP CONSTRAINT by constraint name and by index name.
  Ok(u"ALTER TABLE T DROP CONSTRAINT U1");
  EXPECT_EQ(Index(Dictionary("T").get(), "$SQL$UNIQUE$INDEX#0"), nullptr);
  Ok(u"INSERT INTO T (A, B) VALUES (9, 'x')");
  Ok(u"ALTER TABLE T DROP CONSTRAINT \"$SQL$UNIQUE$INDEX#1\"");
  Ok(u"INSERT INTO T VALUES (4, 'u', 8)");
}

TEST_F(SqlKeys, ForeignKeysRefuseOrphansAndApplyTheirDeleteRules) {
  Ok(u"CREATE TABLE M (ID INTEGER PRIMARY KEY, N VARCHAR(10))");
  Ok(u"CREATE TABLE D (ID INTEGER, MID INTEGER REFERENCES M ON DELETE CASCADE)");
  Ok(u"CREATE TABLE R (X INTEGER, CONSTRAINT FKR FOREIGN KEY (X) REFERENCES M (ID))");
  Ok(u"INSERT INTO M VALUES (1, 'one'), (2, 'two'), (3, 'three')");
  Ok(u"INSERT INTO D VALUES (10, 1), (11, 1), (12, 2)");
  Ok(u"INSERT INTO D (ID) VALUES (13)");  // a Null refers to nothing
  Ok(u"INSERT INTO R VALUES (3)");

  // An orphan is refused by either form.
  EXPECT_NE(Exec(u"INSERT INTO D VALUES (14, 99)"), 0);
  EXPECT_NE(Exec(u"INSERT INTO R VALUES (99)"), 0);
  EXPECT_NE(Exec(u"UPDATE D SET MID = 98 WHERE ID = 12"), 0);
  EXPECT_EQ(Count(u"SELECT * FROM D"), 4u);

  // ON DELETE CASCADE takes the detail rows along; RESTRICT (the default)
  // refuses while a detail row refers to the master row.
  Ok(u"DELETE FROM M WHERE ID = 1");
  EXPECT_EQ(Count(u"SELECT * FROM D"), 2u);
  EXPECT_EQ(Count(u"SELECT * FROM D WHERE MID = 1"), 0u);
  EXPECT_NE(Exec(u"DELETE FROM M WHERE ID = 3"), 0);
  EXPECT_EQ(Count(u"SELECT * FROM M"), 2u);

  // The master cannot go while details refer to it.
  EXPECT_EQ(Refused(u"DROP TABLE M"), "The table \"M\" cannot be dropped. It is referred to from the table \"D\"");

  // Everything read back from the files keeps the constraints.
  Restart();
  EXPECT_NE(Exec(u"INSERT INTO D VALUES (15, 42)"), 0);
  EXPECT_NE(Exec(u"DELETE FROM M WHERE ID = 3"), 0);
  Ok(u"DELETE FROM M WHERE ID = 2");
  EXPECT_EQ(Count(u"SELECT * FROM D"), 1u);

  // A referenced table is not renamed under RESTRICT.
  EXPECT_EQ(Refused(u"ALTER TABLE M RENAME TO M2 RESTRICT"),
            "The table \"M\" cannot be renamed. It is referred to from the table \"D\"");

  // DROP CONSTRAINT removes both sides: orphans and master deletes pass.
  Ok(u"ALTER TABLE R DROP CONSTRAINT FKR");
  Ok(u"INSERT INTO R VALUES (77)");
  Ok(u"DELETE FROM M WHERE ID = 3");
  // A dropped detail table leaves its master free to go.
  Ok(u"DROP TABLE D");
  Ok(u"DROP TABLE M");
}

TEST_F(SqlKeys, AlterTableAddsForeignKeysAndCreateTableResolvesTheirTargets) {
  Ok(u"CREATE TABLE M (ID INTEGER PRIMARY KEY, CODE VARCHAR(5) UNIQUE, N INTEGER)");
  Ok(u"INSERT INTO M VALUES (1, 'a', 0), (2, 'b', 0)");
  Ok(u"CREATE TABLE D (ID INTEGER, MCODE VARCHAR(5))");
  Ok(u"INSERT INTO D VALUES (1, 'a')");
  Ok(u"ALTER TABLE D ADD CONSTRAINT FKC FOREIGN KEY (MCODE) REFERENCES M (CODE) ON DELETE SET NULL");
  {
    auto d = Dictionary("D");
    TvxIndexDescriptor* detail = Index(d.get(), "$SQL$FOREIGNKEY$DETAIL$INDEX#0$M");
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->GetConstraintName(), "FKC");
  }
  EXPECT_NE(Exec(u"INSERT INTO D VALUES (2, 'zz')"), 0);
  Ok(u"INSERT INTO D VALUES (2, 'b')");
  Ok(u"DELETE FROM M WHERE CODE = 'a'");  // SET NULL
  EXPECT_EQ(Count(u"SELECT * FROM D WHERE MCODE IS NULL"), 1u);
  EXPECT_EQ(Count(u"SELECT * FROM D"), 2u);

  // Targets that cannot be resolved.
  const struct {
    const char16_t* Sql;
    const char* Message;
  } refusals[] = {
      {u"CREATE TABLE X1 (A INTEGER REFERENCES Nowhere)", "Table \"Nowhere\" could not be opened"},
      {u"CREATE TABLE X2 (A INTEGER REFERENCES M (Nope))", "Error: Table \"M\" does not contain a column named \"Nope\""},
      {u"CREATE TABLE X3 (A INTEGER REFERENCES M (N))",
       "Table \"M\" does not have a unique key, which matches the constraint column list. Referring table:X3. "
       "Column(s):A. Constraint name:"},
      {u"CREATE TABLE X4 (A DATE REFERENCES M)", "Type mismatch on foreign reference key. Column:\"ID\""},
      {u"CREATE TABLE X5 (A INTEGER, B INTEGER, FOREIGN KEY (A, B) REFERENCES M)",
       "Error: Table M does not have a primary key, which matches the requested implicit foreign key reference. "
       "Referring table:X5. Constraint name:"},
      {u"ALTER TABLE D ADD FOREIGN KEY (Nope) REFERENCES M", "Column Nope referenced in table constraint not found in table D"},
  };
  for (const auto& r : refusals) {
    const std::string message = Refused(r.Sql);
    EXPECT_TRUE(StartsWith(message, r.Message)) << message;
  }
  for (const char* t : {"X1", "X2", "X3", "X4", "X5"}) {
    bool exists = true;
    ASSERT_EQ(database_->TableExists(t, "", exists, false), 0);
    EXPECT_FALSE(exists) << t;
  }
}

// Rows already stored are checked when the foreign key is added: an orphan
// refuses the constraint and neither table changes.
TEST_F(SqlKeys, AForeignKeyIsNotAddedOverOrphanRows) {
  Ok(u"CREATE TABLE M (ID INTEGER PRIMARY KEY)");
  Ok(u"INSERT INTO M VALUES (1)");
  Ok(u"CREATE TABLE D (MID INTEGER)");
  Ok(u"INSERT INTO D VALUES (1), (NULL), (2)");
  std::string message;
  EXPECT_EQ(Exec(u"ALTER TABLE D ADD FOREIGN KEY (MID) REFERENCES M", &message), 9733);
  EXPECT_EQ(message, "Referential Integrity Violation. D(MID) -> M(ID): Master record missing.");
  EXPECT_EQ(Index(Dictionary("D").get(), "$SQL$FOREIGNKEY$DETAIL$INDEX#0$M"), nullptr);
  Ok(u"DROP TABLE M");  // nothing refers to it
  Ok(u"CREATE TABLE M (ID INTEGER PRIMARY KEY)");
  Ok(u"INSERT INTO M VALUES (1), (2)");
  Ok(u"ALTER TABLE D ADD FOREIGN KEY (MID) REFERENCES M");
  EXPECT_NE(Exec(u"INSERT INTO D VALUES (3)"), 0);
  // A table referring to itself is checked against its own rows.
  Ok(u"CREATE TABLE E (ID INTEGER PRIMARY KEY, BOSS INTEGER)");
  Ok(u"INSERT INTO E VALUES (1, NULL), (2, 1), (3, 7)");
  EXPECT_EQ(Exec(u"ALTER TABLE E ADD FOREIGN KEY (BOSS) REFERENCES E (ID)"), 9733);
  Ok(u"DELETE FROM E WHERE ID = 3");
  Ok(u"ALTER TABLE E ADD FOREIGN KEY (BOSS) REFERENCES E (ID)");
  EXPECT_NE(Exec(u"INSERT INTO E VALUES (4, 9)"), 0);
}

// A CREATE TABLE that fails leaves no foreign key behind on its master.
TEST_F(SqlKeys, AFailedCreateTableLeavesTheMasterAsItWas) {
  Ok(u"CREATE TABLE M (ID INTEGER PRIMARY KEY)");
  Ok(u"INSERT INTO M VALUES (1), (2)");
  Ok(u"CREATE TABLE D (X INTEGER)");
  EXPECT_EQ(Exec(u"CREATE TABLE D (Y INTEGER REFERENCES M)"), 13060);  // D exists
  EXPECT_EQ(References("M"), 0);
  Ok(u"DELETE FROM M WHERE ID = 1");
  // The server refuses the new table after the masters took their
  // references: they are taken back.
  Ok(u"CREATE TABLE N (ID INTEGER PRIMARY KEY)");
  std::string message;
  const int32_t code =
      Exec(u"CREATE TABLE E ENCRYPTION ENGINE 'Nope' (A INTEGER REFERENCES M, B INTEGER REFERENCES N)", &message);
  EXPECT_EQ(code, 15503);
  EXPECT_EQ(message, "Unknown encryption engine: \"Nope\"");
  EXPECT_EQ(References("M"), 0);
  EXPECT_EQ(References("N"), 0);
  Ok(u"DELETE FROM M");
  Ok(u"DELETE FROM N");
  Ok(u"DROP TABLE M");
  Ok(u"DROP TABLE N");
}

TEST_F(SqlKeys, AForeignKeyToItsOwnTable) {
  Ok(u"CREATE TABLE E (ID INTEGER PRIMARY KEY, BOSS INTEGER REFERENCES e (ID) ON DELETE CASCADE)");
  Ok(u"INSERT INTO E VALUES (1, NULL)");
  Ok(u"INSERT INTO E VALUES (2, 1)");
  Ok(u"INSERT INTO E VALUES (3, 2)");
  EXPECT_NE(Exec(u"INSERT INTO E VALUES (4, 9)"), 0);
  Ok(u"DELETE FROM E WHERE ID = 1");  // the chain goes with it
  EXPECT_EQ(Count(u"SELECT * FROM E"), 0u);
  Ok(u"DROP TABLE E");
}

}  // namespace
