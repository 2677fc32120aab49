// Tests of vxsqlDataManip: the transaction statements with the explicit-
// transaction flag, INSERT ... DEFAULT VALUES, the assignment-compatibility
// rule and the node streams of the data-change statements.
#include "sqlstmt_test_util.h"
#include "vxsqlDataDef.h"
#include "vxsqlDataManip.h"

using namespace stmttest;

namespace {

class SqlTransactions : public Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    ASSERT_EQ(RunOne<TvxSqlCREATETABLE>([](TvxSqlCREATETABLE* t) {
                t->TableName.Set("T");
                auto e = std::make_unique<TvxSqlTableElement>(t);
                e->Column = std::make_unique<TvxSqlColumn>(e.get());
                e->Column->scSetName("A");
                e->FieldType = vxtInt32;
                e->DefaultKind = 1;
                auto lit = std::make_unique<TvxSqlIntegerLiteral>(e.get());
                lit->Value = 7;
                e->DefaultLiteral = std::move(lit);
                t->AddElement(std::move(e));
              }),
              0);
  }
  TvxSqlINSERT* AddInsert() {
    auto* i = Add<TvxSqlINSERT>();
    i->TableName.Set("T");
    i->DefaultValues = true;
    return i;
  }
};

TEST_F(SqlTransactions, RollbackUndoesAndCommitKeeps) {
  NewScript();
  Add<TvxSqlBeginTransaction>();
  AddInsert();
  Add<TvxSqlRollbackTransaction>();
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(Count("T"), 0u);
  EXPECT_FALSE(proxy_->sdpGetInTransaction());

  NewScript();
  Add<TvxSqlBeginTransaction>();
  AddInsert();
  AddInsert();
  Add<TvxSqlCommitTransaction>();
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(Count("T"), 2u);
  EXPECT_FALSE(proxy_->sdpGetInTransaction());
}

TEST_F(SqlTransactions, NestingAndMissingTransactionsAreRefused) {
  NewScript();
  Add<TvxSqlBeginTransaction>();
  Add<TvxSqlBeginTransaction>();
  EXPECT_EQ(Raised([&] { Run(); }), "Explicit transaction already in progress - nested transactions are not supported");
  EXPECT_FALSE(proxy_->sdpGetInTransaction());  // the failed script rolled back

  EXPECT_EQ(Raised([&] { RunOne<TvxSqlCommitTransaction>([](TvxSqlCommitTransaction*) {}); }),
            "No explicit transaction is currently in progress");
  NewScript();
  Add<TvxSqlBeginTransaction>();
  Add<TvxSqlCommitTransaction>();
  Add<TvxSqlRollbackTransaction>();
  EXPECT_EQ(Raised([&] { Run(); }), "No explicit transaction is currently in progress");
}

TEST_F(SqlTransactions, SnapshotStartsASnapshotTransaction) {
  NewScript();
  Add<TvxSqlBeginTransaction>()->Snapshot = true;
  Add<TvxSqlCommitTransaction>();
  EXPECT_EQ(Run(), 0);
}

TEST_F(SqlTransactions, DefaultValuesInsertsOneRowWithTheDefaults) {
  NewScript();
  AddInsert();
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(affected_, 1);
  auto t = Open("T");
  ASSERT_TRUE(t->First());
  TvxVariant v;
  t->FieldByName("A")->GetValue(nullptr, v);
  EXPECT_EQ(v.AsInt64(), 7);
  // An unknown table is the cannot-open error.
  EXPECT_EQ(Raised([&] {
              RunOne<TvxSqlINSERT>([](TvxSqlINSERT* i) {
                i->TableName.Set("Missing");
                i->DefaultValues = true;
              });
            }),
            "Error in statement: Unable to open table: \"Missing\"");
}

TEST(SqlAssignment, CompatibilityRuleAndItsRelaxations) {
  struct TCase {
    uint8_t Source, Target;
    bool Parameter, ParameterNull, NonStrict, Expected;
  } cases[] = {
      {vxtInt32, vxtDouble, false, false, false, true},       // numeric into numeric
      {vxtNullString, vxtInt32, false, false, false, false},  // text into integer
      {vxtNullString, vxtInt32, false, false, true, true},    // ... unless non-strict
      {vxtBlob, vxtInt32, false, false, true, false},         // non-strict: binary needs text or BLOB
      {vxtBlobMemo, vxtInt32, false, false, true, false},     // non-strict: memo needs text
      {vxtBlobMemo, vxtWideString, false, false, true, true},
      {vxtByteArray, vxtBlobGraphic, false, false, false, true},
      {vxtInt32, vxtBoolean, false, false, false, false},
      {vxtDateTime, vxtDate, false, false, false, false},
      {vxtDateTime, vxtDate, true, false, false, true},  // a date-time parameter into a DATE
      {vxtNullString, vxtGuid, true, false, false, true},
      {vxtInt32, vxtGuid, true, true, false, true},  // a Null parameter goes anywhere
      {vxtWideString, vxtNullString, false, false, false, true},
      {vxtInt32, vxtNullString, false, false, false, false},
      {vxtGuid, vxtGuid, false, false, false, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vxSqlAssignmentCompatible(c.Source, c.Target, c.Parameter, c.ParameterNull, c.NonStrict), c.Expected)
        << int(c.Source) << " -> " << int(c.Target);
}

TEST(SqlDataManipStreams, InsertAndTransactionsReadBackEqual) {
  vxSqlStatementsStartup();
  TvxSqlINSERT insert(nullptr, nullptr);
  insert.TableName.Set("T");
  insert.Qualifier.Set("Db");
  insert.ColumnNames = std::make_unique<TvxSqlNodeList>(&insert);
  auto* item = new TvxSqlInsertItem(&insert);
  item->Name.Set("A");
  insert.ColumnNames->Add(item);
  auto back = RoundTrip(insert);
  EXPECT_TRUE(insert.IsEqual(back.get()));
  EXPECT_EQ(static_cast<TvxSqlINSERT*>(back.get())->Qualifier.Get(), "Db");

  TvxSqlBeginTransaction begin(nullptr, nullptr);
  begin.Snapshot = true;
  auto b = RoundTrip(begin);
  EXPECT_TRUE(static_cast<TvxSqlBeginTransaction*>(b.get())->Snapshot);
  EXPECT_FALSE(static_cast<TvxSqlBeginTransaction*>(begin.Clone(nullptr).get())->Snapshot);
  EXPECT_EQ(vxWideStringToString(begin.SQLText()), " BEGIN TRANSACTION");
  TvxSqlCommitTransaction commit(nullptr, nullptr);
  TvxSqlRollbackTransaction rollback(nullptr, nullptr);
  EXPECT_TRUE(commit.IsEqual(RoundTrip(commit).get()));
  EXPECT_FALSE(commit.IsEqual(&rollback));
  EXPECT_EQ(vxWideStringToString(rollback.SQLText()), " ROLLBACK WORK");
}

}  // namespace
