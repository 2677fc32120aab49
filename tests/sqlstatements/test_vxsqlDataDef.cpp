// Tests of vxsqlDataDef: CREATE TABLE with its column and constraint
// definitions, DROP TABLE, DROP INDEX and the node streams of the DDL nodes.
#include "sqlstmt_test_util.h"
#include "vxsqlDataDef.h"
#include "vxsqlDataManip.h"

using namespace stmttest;

namespace {

TvxSqlTableElement* AddColumn(TvxSqlCREATETABLE* t, const std::string& name, uint8_t type, int32_t size = 0) {
  auto e = std::make_unique<TvxSqlTableElement>(t);
  e->Column = std::make_unique<TvxSqlColumn>(e.get());
  e->Column->scSetName(name);
  e->FieldType = type;
  e->Size = size;
  return t->AddElement(std::move(e));
}

TvxSqlTableConstraint* AddKey(TvxSqlCREATETABLE* t, bool primary, std::initializer_list<const char*> columns,
                              const std::string& name = "") {
  auto c = std::make_unique<TvxSqlTableConstraint>(t);
  c->PrimaryKey = primary;
  c->Unique = !primary;
  c->Name.Set(name);
  for (const char* n : columns) c->AddColumn(std::make_unique<TvxSqlColumn>(c.get()))->scSetName(n);
  return t->AddConstraint(std::move(c));
}

std::vector<std::string> IndexNames(TvxDataDictionary& d) {
  std::vector<std::string> names;
  if (auto* ix = d.GetIndicesDescriptor())
    for (int i = 0; i < ix->Count(); ++i) names.push_back(ix->GetIndex(i)->GetName());
  return names;
}

class SqlCreateTable : public Fixture {
 protected:
  // CREATE TABLE name (ID INT, Name VARCHAR(20), Amount MONEY) with `extra` applied.
  int32_t Create(const std::string& name, const std::function<void(TvxSqlCREATETABLE*)>& extra = {}) {
    return RunOne<TvxSqlCREATETABLE>([&](TvxSqlCREATETABLE* t) {
      t->TableName.Set(name);
      AddColumn(t, "ID", vxtInt32);
      AddColumn(t, "Name", vxtNullString, 20);
      AddColumn(t, "Amount", vxtCurrency, 16);
      if (extra) extra(t);
    });
  }
};

TEST_F(SqlCreateTable, CreatesTheColumnsAndNamesTheKeysByKind) {
  ASSERT_EQ(Create("Orders",
                   [](TvxSqlCREATETABLE* t) {
                     t->Elements[0]->PrimaryKey = true;
                     t->Elements[0]->NotNull = true;
                     t->Elements[1]->Unique = true;
                     AddKey(t, false, {"Name", "Amount"}, "UQ_NAME_AMOUNT");
                   }),
            0);
  auto d = Dictionary("Orders");
  TvxFieldsDescriptor* f = d->GetFieldsDescriptor();
  ASSERT_EQ(f->FieldCount(), 3);
  EXPECT_EQ(f->GetField(0)->GetName(), "ID");
  EXPECT_EQ(f->GetField(1)->GetFieldType(), vxtNullString);
  EXPECT_EQ(f->GetField(1)->GetUnits(), 20);
  EXPECT_TRUE(f->GetField(0)->GetRequired());
  const std::vector<std::string> names = IndexNames(*d);
  auto has = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  EXPECT_TRUE(has("$SQL$PRIMARYKEY$INDEX#0"));
  EXPECT_TRUE(has("$SQL$UNIQUE$INDEX#0"));
  EXPECT_TRUE(has("$SQL$UNIQUE$INDEX#1"));
  EXPECT_EQ(Count("Orders"), 0u);
}

TEST_F(SqlCreateTable, RefusesBadDefinitionsBeforeAnythingIsCreated) {
  struct TCase {
    const char* Expected;
    std::function<void(TvxSqlCREATETABLE*)> Extra;
  } cases[] = {
      {"Invalid block size specified for CREATE TABLE", [](TvxSqlCREATETABLE* t) { t->BlockSize = 12; }},
      {"Only one primary key definition may exist per table",
       [](TvxSqlCREATETABLE* t) {
         t->Elements[0]->PrimaryKey = true;
         AddKey(t, true, {"Name"});
       }},
      {"Multiple unique constraints defined for the same set of columns",
       [](TvxSqlCREATETABLE* t) {
         AddKey(t, false, {"ID", "Name"});
         AddKey(t, false, {"ID", "Name"});
       }},
      {"Multiple unique constraints defined for the same set of columns",
       [](TvxSqlCREATETABLE* t) {
         t->Elements[0]->Unique = true;
         AddKey(t, false, {"ID"});
       }},
      {"Compound constraints may refer to the same column only once",
       [](TvxSqlCREATETABLE* t) { AddKey(t, true, {"ID", "id"}); }},
      {"Unknown constraint column:\"Nope\"", [](TvxSqlCREATETABLE* t) { AddKey(t, false, {"Nope"}); }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Raised([&] { Create("Bad", c.Extra); }), c.Expected);
    EXPECT_FALSE(proxy_->TableExists("Bad", "")) << c.Expected;
  }
  // UNIQUE (a, b) and UNIQUE (b, a) are different sets.
  EXPECT_EQ(Create("Good",
                   [](TvxSqlCREATETABLE* t) {
                     AddKey(t, false, {"ID", "Name"});
                     AddKey(t, false, {"Name", "ID"});
                   }),
            0);
  EXPECT_EQ(IndexNames(*Dictionary("Good")).size(), 3u);  // two keys and the sequential index
}

TEST_F(SqlCreateTable, NoBlockSizeMeansFourKilobytesAndPrintsNone) {
  NewScript();
  auto* t = Add<TvxSqlCREATETABLE>();
  t->TableName.Set("T");
  AddColumn(t, "A", vxtInt32);
  EXPECT_EQ(vxWideStringToString(t->SQLText()), "CREATE TABLE T ( A INT DEFAULT NULL ) ");
  t->BlockSize = 8;
  EXPECT_EQ(vxWideStringToString(t->SQLText()), "CREATE TABLE T BLOCKSIZE: 8 K ( A INT DEFAULT NULL ) ");
}

TEST_F(SqlCreateTable, AConstraintMayNameAColumnALikeClauseBringsIn) {
  ASSERT_EQ(Create("Source", [](TvxSqlCREATETABLE* t) { t->Elements[0]->DefaultKind = 2; }), 0);
  ASSERT_EQ(RunOne<TvxSqlCREATETABLE>([&](TvxSqlCREATETABLE* t) {
              t->TableName.Set("Copy");
              AddColumn(t, "First", vxtInt32);
              t->AddCloneName(nullptr, nullptr)->TableName.Set("Source");
              AddColumn(t, "Last", vxtInt32);
              AddKey(t, true, {"Amount"});
            }),
            0);
  auto dict = Dictionary("Copy");
  TvxFieldsDescriptor* f = dict->GetFieldsDescriptor();
  ASSERT_EQ(f->FieldCount(), 5);
  const char* expected[] = {"First", "ID", "Name", "Amount", "Last"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(f->GetField(i)->GetName(), expected[i]);
  EXPECT_TRUE(f->GetField(3)->GetRequired());  // the primary key's column
  // A missing LIKE source is the cannot-open error.
  EXPECT_EQ(Raised([&] {
              RunOne<TvxSqlCREATETABLE>([&](TvxSqlCREATETABLE* t) {
                t->TableName.Set("X");
                t->AddCloneName(nullptr, nullptr)->TableName.Set("Missing");
              });
            }),
            "Error in statement: Unable to open table: \"Missing\"");
}

TEST_F(SqlCreateTable, OnlyTheFirstAutoIncrementOfTheLikeSourcesStaysOne) {
  for (const char* name : {"A1", "A2"})
    ASSERT_EQ(RunOne<TvxSqlCREATETABLE>([&](TvxSqlCREATETABLE* t) {
                t->TableName.Set(name);
                AddColumn(t, std::string("Id") + name, vxtAutoInc);
              }),
              0);
  ASSERT_EQ(RunOne<TvxSqlCREATETABLE>([&](TvxSqlCREATETABLE* t) {
              t->TableName.Set("Both");
              t->AddCloneName(nullptr, nullptr)->TableName.Set("A1");
              t->AddCloneName(nullptr, nullptr)->TableName.Set("A2");
            }),
            0);
  auto dict = Dictionary("Both");
  TvxFieldsDescriptor* f = dict->GetFieldsDescriptor();
  ASSERT_EQ(f->FieldCount(), 2);
  EXPECT_EQ((f->GetField(0)->GetFieldType() == vxtAutoInc ? 1 : 0) + (f->GetField(1)->GetFieldType() == vxtAutoInc ? 1 : 0), 1);
  EXPECT_TRUE(f->GetField(0)->GetFieldType() == vxtWord32 || f->GetField(1)->GetFieldType() == vxtWord32);
}

TEST_F(SqlCreateTable, DdlInsideAnAtomicBlockIsRefused) {
  NewScript();
  auto* block = Add<TvxSqlStatementBlock>();
  block->Atomic = 1;
  auto* t = Add<TvxSqlCREATETABLE>(block);
  t->TableName.Set("Never");
  AddColumn(t, "A", vxtInt32);
  auto* drop = new TvxSqlDROPTABLE(block, nullptr);
  drop->TableName.Set("Never");
  EXPECT_EQ(Raised([&] { Run(); }), "DDL statements not allowed in ATOMIC blocks");
  EXPECT_FALSE(proxy_->TableExists("Never", ""));
  delete drop;
}

TEST_F(SqlCreateTable, ATableNamedLikeAViewIsRefused) {
  TvxSqlPSMDictionary* cat = proxy_->GetCatalogue();
  ASSERT_NE(cat, nullptr);
  cat->Lock();
  auto stream = cat->ViewAddBegin("V");
  stream->Write("x", 1);
  cat->AddEnd(TvxSqlPSMDictionary::rkView, "V", "", u"", u"", std::move(stream));
  cat->Unlock();
  EXPECT_EQ(Raised([&] { Create("V"); }), "Error : A table (view) named \"V\" already exists in the target database");
}

// ---- DROP TABLE and DROP INDEX ------------------------------------------------------------

TEST_F(SqlCreateTable, DropTableIfExistsAndItsMessages) {
  EXPECT_EQ(RunOne<TvxSqlDROPTABLE>([](TvxSqlDROPTABLE* d) {
              d->TableName.Set("Missing");
              d->IfExists = true;
            }),
            0);
  EXPECT_EQ(Raised([&] { RunOne<TvxSqlDROPTABLE>([](TvxSqlDROPTABLE* d) { d->TableName.Set("Missing"); }); }),
            "Can't DROP table. No such table:\"Missing\"");
  ASSERT_EQ(Create("Gone"), 0);
  {
    auto holder = Open("Gone");  // another cursor keeps it from exclusive use
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(Raised([&] { RunOne<TvxSqlDROPTABLE>([](TvxSqlDROPTABLE* d) { d->TableName.Set("Gone"); }); }),
              "Can't DROP table. Unable to open table for exclusive use:\"Gone\"");
  }
  EXPECT_EQ(RunOne<TvxSqlDROPTABLE>([](TvxSqlDROPTABLE* d) { d->TableName.Set("Gone"); }), 0);
  EXPECT_FALSE(proxy_->TableExists("Gone", ""));
}

TEST_F(SqlCreateTable, DropIndexRefusesDetailIndicesAndHonoursIfExists) {
  ASSERT_EQ(Create("T", [](TvxSqlCREATETABLE* t) { t->Elements[1]->Unique = true; }), 0);
  EXPECT_EQ(Raised([&] {
              RunOne<TvxSqlDROPINDEX>([](TvxSqlDROPINDEX* d) {
                d->TableName.Set("T");
                d->IndexName.Set("$SQL$FOREIGNKEY$DETAIL$INDEX#0$U");
              });
            }),
            "Can't drop implicit SQL constraint index with DROP INDEX. Use ALTER TABLE ... DROP CONSTRAINT instead");
  EXPECT_EQ(RunOne<TvxSqlDROPINDEX>([](TvxSqlDROPINDEX* d) {
              d->TableName.Set("T");
              d->IndexName.Set("Nope");
              d->IfExists = true;
            }),
            0);
  EXPECT_NE(RaisedCode([&] {
              RunOne<TvxSqlDROPINDEX>([](TvxSqlDROPINDEX* d) {
                d->TableName.Set("T");
                d->IndexName.Set("Nope");
              });
            }),
            -1);
  EXPECT_EQ(RunOne<TvxSqlDROPINDEX>([](TvxSqlDROPINDEX* d) {
              d->TableName.Set("T");
              d->IndexName.Set("$SQL$UNIQUE$INDEX#0");
            }),
            0);
  EXPECT_EQ(IndexNames(*Dictionary("T")).size(), 1u);
}

TEST(SqlDetailIndexNames, TheReferencedTableFollowsTheFirstDollarBehindThePrefix) {
  EXPECT_EQ(vxSqlReferencedTableOfDetailIndex("$SQL$FOREIGNKEY$DETAIL$INDEX#0$Master"), "Master");
  EXPECT_EQ(vxSqlReferencedTableOfDetailIndex("$SQL$FOREIGNKEY$DETAIL$INDEX#12$A$B"), "A$B");
  EXPECT_EQ(vxSqlReferencedTableOfDetailIndex("$SQL$FOREIGNKEY$DETAIL$INDEX#3"), "");
  EXPECT_EQ(vxSqlReferencedTableOfDetailIndex("short"), "");
}

// ---- node streams --------------------------------------------------------------------------

TEST(SqlDataDefStreams, CreateStatementsReadBackEqual) {
  vxSqlStatementsStartup();
  TvxSqlCREATETABLE t(nullptr, nullptr);
  t.TableName.Set("Orders");
  t.BlockSize = 16;
  t.Description.Set(u"Orders of the year");
  auto* id = AddColumn(&t, "ID", vxtAutoInc);
  id->AutoIncSeed = 100;
  id->AutoIncStep = 5;
  id->PrimaryKey = true;
  id->PrimaryKeyName.Set("PK");
  auto* name = AddColumn(&t, "Name", vxtNullString, 30);
  name->DefaultKind = 1;
  name->DefaultLiteral = std::make_unique<TvxSqlStringLiteral>(name);
  static_cast<TvxSqlStringLiteral*>(name->DefaultLiteral.get())->SetText(u"none");
  name->References = true;
  name->ReferencedTable.Set("Names");
  name->ReferencedColumn = std::make_unique<TvxSqlColumn>(name);
  name->ReferencedColumn->scSetName("Text");
  name->UpdateRule = 0;
  auto* key = AddKey(&t, false, {"Name", "ID"}, "UQ");
  key->AddReferencedColumn(std::make_unique<TvxSqlColumn>(key))->scSetName("X");
  key->DeleteRule = 2;
  t.AddCloneName(nullptr, nullptr)->TableName.Set("Other");
  auto back = RoundTrip(t);
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(t.IsEqual(back.get()));
  EXPECT_EQ(vxWideStringToString(back->SQLText()), vxWideStringToString(t.SQLText()));
  auto copy = t.Clone(nullptr);
  EXPECT_TRUE(copy->IsEqual(&t));
  static_cast<TvxSqlCREATETABLE*>(copy.get())->Elements[1]->Size = 31;
  EXPECT_FALSE(copy->IsEqual(&t));

  TvxSqlCREATEINDEX ix(nullptr, nullptr);
  ix.IndexName.Set("IX");
  ix.TableName.Set("Orders");
  ix.Unique = true;
  auto e = std::make_unique<TvxSqlIndexElement>(&ix);
  e->Column = std::make_unique<TvxSqlColumn>(e.get());
  e->Column->scSetName("Name");
  e->Descending = true;
  e->NullsOrder = 3;
  ix.AddElement(std::move(e));
  auto ixBack = RoundTrip(ix);
  EXPECT_TRUE(ix.IsEqual(ixBack.get()));
  EXPECT_EQ(vxWideStringToString(ixBack->SQLText()), "CREATE UNIQUE INDEX IX ON Orders ( Name DESC NO NULLS)");

  TvxSqlALTERTABLE alter(nullptr, nullptr);
  alter.AlterKind = vxakDropConstraint;
  alter.TableName.Set("Orders");
  alter.ConstraintName.Set("UQ");
  alter.IfExists = true;
  alter.RestrictMode = 2;
  EXPECT_TRUE(alter.IsEqual(RoundTrip(alter).get()));

  for (TvxSqlDROP* drop : std::initializer_list<TvxSqlDROP*>{new TvxSqlDROPTABLE(nullptr, nullptr),
                                                             new TvxSqlDROPINDEX(nullptr, nullptr)}) {
    std::unique_ptr<TvxSqlDROP> owned(drop);
    if (auto* d = dynamic_cast<TvxSqlDROPTABLE*>(drop)) {
      d->TableName.Set("T");
      d->IfExists = true;
    } else {
      auto* i = static_cast<TvxSqlDROPINDEX*>(drop);
      i->TableName.Set("T");
      i->IndexName.Set("I");
    }
    EXPECT_TRUE(drop->IsEqual(RoundTrip(*drop).get()));
  }
}

TEST(SqlDataDefStreams, AVersionOneConstraintReadsWithoutReferencedColumnsAndZeroRules) {
  vxSqlStatementsStartup();
  TvxMemoryStream stream;
  TvxSqlPSMWriter w(&stream);
  // Node header by hand: marker, version 1, class name, then the version-1 fields.
  w.WriteByte(0xFF);
  w.WriteInteger(1);
  w.WriteShortString("TvxSqlTableConstraint");
  w.WriteByte(0);  // no CHECK
  w.WriteString("FK");
  w.WriteInteger(0);
  w.WriteBoolean(false);
  w.WriteBoolean(false);
  w.WriteString("Master");
  stream.Seek(0, 0);
  TvxSqlPSMReader r(&stream);
  auto node = r.ReadNodeAs<TvxSqlTableConstraint>(nullptr);
  EXPECT_EQ(node->Name.Get(), "FK");
  EXPECT_TRUE(node->ReferencedColumns.empty());
  EXPECT_EQ(node->UpdateRule, 0);
  EXPECT_EQ(node->DeleteRule, 0);
  EXPECT_TRUE(node->IsForeignKey());
}

TEST(SqlDataDefStreams, ACopiedElementKeepsItsOwnParts) {
  vxSqlStatementsStartup();
  auto source = std::make_unique<TvxSqlTableElement>(nullptr);
  source->Column = std::make_unique<TvxSqlColumn>(source.get());
  source->Column->scSetName("C");
  source->FieldType = vxtChar;
  source->Size = 30;
  source->Decimals = 1;
  source->DefaultKind = 3;
  source->CheckName.Set("CK");
  source->ReferencedColumn = std::make_unique<TvxSqlColumn>(source.get());
  source->ReferencedColumn->scSetName("R");
  auto copy = source->Clone(nullptr);
  source.reset();
  auto* c = static_cast<TvxSqlTableElement*>(copy.get());
  EXPECT_EQ(c->Decimals, 1);
  EXPECT_EQ(c->DefaultKind, 3);
  EXPECT_EQ(c->CheckName.Get(), "CK");
  EXPECT_EQ(c->ReferencedColumn->scGetName(), "R");
  EXPECT_EQ(c->ReferencedColumn->GetParent(), c);
  // DEFAULT CURRENT_DATE prints as " DEFAULT NULL ".
  EXPECT_NE(vxWideStringToString(c->SQLText()).find(" DEFAULT NULL "), std::string::npos);
}

}  // namespace
