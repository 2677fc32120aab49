// Record copiers: the block move between identical layouts in field order,
// field copiers otherwise (conversions, Null, BLOB contents).
#include <gtest/gtest.h>

#include "../server/server_test_util.h"
#include "sqlbase_test_util.h"
#include "vxsqlProxies.h"
#include "vxsqlProxiesFieldDefs.h"
#include "vxsqlProxiesRecordCopier.h"
#include "vxsqlProxiesTable.h"

using namespace sqltest;

namespace {

class SqlRecordCopier : public vxtest::ServerFixture {
 protected:
  void SetUp() override {
    vxtest::ServerFixture::SetUp();
    StartSql();
    Folder();
    ASSERT_NE(database_, nullptr);
    proxy_ = std::make_unique<TvxSqlDatabaseProxy>(database_, 0, 2048);
  }
  void TearDown() override {
    tables_.clear();
    proxy_.reset();
    vxtest::ServerFixture::TearDown();
  }
  TvxSqlTableProxy* Make(const std::string& name, std::vector<std::tuple<const char*, uint8_t, int32_t>> columns) {
    TvxSqlFieldDefList defs;
    for (auto [n, type, units] : columns)
      defs.Add(n, "", type, units, 0, 1, 1, false, 0, TvxVariant(), false, nullptr, nullptr);
    proxy_->CreateTable(name, &defs, {}, 0, 0, 0, "", "", "", {}, 2048, 0, "", {}, {}, 0, false, false, false, false,
                        false);
    tables_.emplace_back(proxy_->OpenTable(nullptr, "", name, "", 1, true, ""));
    tables_.back()->InitRecord();
    return tables_.back().get();
  }
  static TvxSqlTableFieldProxy* F(TvxSqlTableProxy* t, const char* name) {
    return static_cast<TvxSqlTableFieldProxy*>(t->FieldByName(name));
  }
  static TvxVariant Get(TvxSqlTableProxy* t, const char* name) {
    TvxVariant v;
    t->FieldByName(name)->GetValue(nullptr, v);
    return v;
  }
  std::unique_ptr<TvxSqlDatabaseProxy> proxy_;
  std::vector<std::unique_ptr<TvxSqlTableProxy>> tables_;
};

TEST_F(SqlRecordCopier, WholeRecordsMoveOnlyBetweenLayoutsInOrder) {
  TvxSqlTableProxy* a = Make("A", {{"ID", vxtInt32, 0}, {"Name", vxtNullString, 20}});
  TvxSqlTableProxy* b = Make("B", {{"ID", vxtInt32, 0}, {"Name", vxtNullString, 20}});
  F(a, "ID")->SetValue(TvxVariant(int32_t{7}), false, true);
  F(a, "Name")->SetValue(TvxVariant(u"seven"), false, true);

  TvxSqlRecordCopier inOrder(false, false);
  inOrder.AddField(F(a, "ID"), F(b, "ID"));
  inOrder.AddField(F(a, "Name"), F(b, "Name"));
  inOrder.Execute();
  EXPECT_TRUE(inOrder.GetWholeRecord());
  EXPECT_EQ(Get(b, "ID").AsInteger(), 7);
  EXPECT_EQ(Get(b, "Name").AsString(), "seven");

  // One field left out: field by field, the other field untouched.
  b->InitRecord();
  TvxSqlRecordCopier partial(false, false);
  partial.AddField(F(a, "ID"), F(b, "ID"));
  partial.Execute();
  EXPECT_FALSE(partial.GetWholeRecord());
  EXPECT_EQ(Get(b, "ID").AsInteger(), 7);
  EXPECT_TRUE(Get(b, "Name").IsNull());

  // Another order: field by field.
  TvxSqlTableProxy* c = Make("C", {{"Name", vxtNullString, 20}, {"ID", vxtInt32, 0}});
  TvxSqlRecordCopier swapped(false, false);
  swapped.AddField(F(a, "Name"), F(c, "Name"));
  swapped.AddField(F(a, "ID"), F(c, "ID"));
  swapped.Execute();
  EXPECT_FALSE(swapped.GetWholeRecord());
  EXPECT_EQ(Get(c, "ID").AsInteger(), 7);
  EXPECT_EQ(Get(c, "Name").AsString(), "seven");
}

// A target with a field more than the source is filled field by field even
// when that field fits into the source's padding and the record lengths
// come out equal: a block move would overwrite the extra field and its
// null flag with the source's padding.
TEST_F(SqlRecordCopier, NoBlockMoveOntoATargetWithMoreFields) {
  TvxSqlTableProxy* a = Make("A", {{"Name", vxtNullString, 8}});
  TvxSqlTableProxy* b = Make("B", {{"Name", vxtNullString, 8}, {"Flag", vxtNullString, 1}});
  ASSERT_EQ(a->GetRecordLength(), b->GetRecordLength());
  F(a, "Name")->SetValue(TvxVariant(u"x"), false, true);
  for (const TvxVariant& flag : {TvxVariant::Null(), TvxVariant(u"b")}) {
    b->InitRecord();
    F(b, "Flag")->SetValue(flag, false, true);
    TvxSqlRecordCopier copier(false, false);
    copier.AddField(F(a, "Name"), F(b, "Name"));
    copier.Execute();
    EXPECT_FALSE(copier.GetWholeRecord());
    EXPECT_EQ(Get(b, "Name").AsString(), "x");
    if (flag.IsNull()) EXPECT_TRUE(Get(b, "Flag").IsNull());
    else EXPECT_EQ(Get(b, "Flag").AsString(), "b");
  }
}

TEST_F(SqlRecordCopier, ConversionsNullsAndBlobContents) {
  TvxSqlTableProxy* a = Make("A", {{"N", vxtInt32, 0}, {"Memo", vxtBlobMemo, 0}, {"Z", vxtInt32, 0}});
  TvxSqlTableProxy* b = Make("B", {{"D", vxtDouble, 0}, {"Memo", vxtBlobMemo, 0}, {"Z", vxtInt32, 0}});
  F(a, "N")->SetValue(TvxVariant(int32_t{12}), false, true);
  F(a, "Memo")->SetBlobValue(TvxVariant::AnsiString("long text"));
  F(b, "Z")->SetValue(TvxVariant(int32_t{5}), false, true);  // overwritten by the Null of A.Z
  TvxSqlRecordCopier copier(false, false);
  copier.AddField(F(a, "N"), F(b, "D"));
  copier.AddField(F(a, "Memo"), F(b, "Memo"));
  copier.AddField(F(a, "Z"), F(b, "Z"));
  EXPECT_TRUE(copier.GetHasBlob());
  copier.Execute();
  EXPECT_FALSE(copier.GetWholeRecord());
  EXPECT_DOUBLE_EQ(Get(b, "D").AsDouble(), 12.0);
  EXPECT_TRUE(Get(b, "Z").IsNull());
  ASSERT_EQ(b->InsertRecord(true), 0) << vxtest::PendingText();
  ASSERT_TRUE(b->First());
  TvxVariant memo;
  F(b, "Memo")->GetBlobValue(memo);
  EXPECT_EQ(memo.AsString(), "long text");
  // The target's BLOB is its own, not the source's number.
  EXPECT_NE(F(b, "Memo")->sfpGetBlobNr(), 0u);

  // A pair without a conversion is refused when chosen.
  TvxSqlTableProxy* g = Make("G", {{"Flag", vxtGuid, 0}});
  EXPECT_THROW(TvxSqlRecordCopier(false, false).AddField(F(a, "N"), F(g, "Flag")), EvxSqlMapFieldCopierException);
}

}  // namespace
