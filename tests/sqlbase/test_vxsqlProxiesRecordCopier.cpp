// Record copiers: the block move between identical layouts in field order,
// field copiers otherwise (conversions, Null, BLOB contents).
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "../server/server_test_util.h"
#include "sqlbase_test_util.h"
#include "vxsqlProxies.h"
#include "vxsqlProxiesFieldDefs.h"
#include "vxsqlProxiesRecordCopier.h"
#include "vxsqlProxiesTable.h"
#include "vxsrServerTableCursor.h"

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

// Where a BLOB goes: into a temporary table of the same database as a link
// to the stored table's BLOB (a link is followed to its stored BLOB), into a
// stored table and when BLOBs go by value as contents.
TEST_F(SqlRecordCopier, BlobsLinkIntoTemporaryTablesOnly) {
  TvxSqlTableProxy* a = Make("A", {{"ID", vxtInt32, 0}, {"Memo", vxtBlobMemo, 0}, {"Data", vxtBlob, 0}});
  TvxSqlTableProxy* b = Make("B", {{"ID", vxtInt32, 0}, {"Memo", vxtBlobMemo, 0}, {"Data", vxtBlob, 0}});
  ASSERT_EQ(proxy_->StartTransaction(false, false), 0);
  F(a, "ID")->SetValue(TvxVariant(int32_t{1}), false, true);
  F(a, "Memo")->SetValue(TvxVariant(u"stored memo"), false, true);
  F(a, "Data")->SetValue(TvxVariant::ByteArray({4, 5, 6}, 1), false, true);
  ASSERT_EQ(a->InsertRecord(true), 0) << vxtest::PendingText();
  proxy_->Commit();
  ASSERT_TRUE(a->First());
  auto temp = [&] { return std::unique_ptr<TvxSqlTableProxy>(proxy_->CreateTempTable(nullptr, a->GetFieldDefs().get())); };
  // The link's target table and BLOB number, "" when the BLOB has contents.
  auto linkOf = [](TvxSqlTableProxy* t, const char* field) {
    auto* cursor = dynamic_cast<TvxServerTableCursor*>(t->stpGetCursor());
    bool isLink = false;
    std::string table;
    uint64_t linked = 0;
    EXPECT_EQ(cursor->tcBlobTableLink(F(t, field)->sfpGetBlobNr(), isLink, table, linked), 0);
    return isLink ? table + "#" + std::to_string(linked) : std::string();
  };
  auto copy = [&](TvxSqlTableProxy* from, TvxSqlTableProxy* to, bool byValue) {
    ASSERT_EQ(proxy_->StartTransaction(false, false), 0);
    to->InitRecord();
    TvxSqlRecordCopier copier(byValue, false);
    for (const char* f : {"ID", "Memo", "Data"}) copier.AddField(F(from, f), F(to, f));
    EXPECT_TRUE(copier.GetHasBlob());
    copier.Execute();
    EXPECT_FALSE(copier.GetWholeRecord());
    ASSERT_EQ(to->InsertRecord(true), 0) << vxtest::PendingText();
    proxy_->Commit();
    ASSERT_TRUE(to->First());
    EXPECT_EQ(Get(to, "Memo").AsOleStr(), u"stored memo");
    EXPECT_EQ(Get(to, "Data").RawBytes(), (std::vector<uint8_t>{4, 5, 6}));
  };
  const std::string memoLink = "A#" + std::to_string(F(a, "Memo")->sfpGetBlobNr());
  const std::string dataLink = "A#" + std::to_string(F(a, "Data")->sfpGetBlobNr());

  // Stored -> temporary: links, no contents written.
  std::unique_ptr<TvxSqlTableProxy> t1 = temp();
  copy(a, t1.get(), false);
  EXPECT_EQ(linkOf(t1.get(), "Memo"), memoLink);
  EXPECT_EQ(linkOf(t1.get(), "Data"), dataLink);
  EXPECT_EQ(F(t1.get(), "Memo")->sfpQueryBlob(), 1);
  // Temporary (links) -> temporary: the links lead to the stored BLOBs.
  std::unique_ptr<TvxSqlTableProxy> t2 = temp();
  copy(t1.get(), t2.get(), false);
  EXPECT_EQ(linkOf(t2.get(), "Memo"), memoLink);
  // Temporary -> stored: contents.
  copy(t2.get(), b, false);
  EXPECT_EQ(linkOf(b, "Memo"), "");
  EXPECT_NE(F(b, "Memo")->sfpGetBlobNr(), 0u);
  // By value, and out of a temporary table whose BLOB has contents: contents.
  std::unique_ptr<TvxSqlTableProxy> t3 = temp();
  copy(a, t3.get(), true);
  EXPECT_EQ(linkOf(t3.get(), "Memo"), "");
  std::unique_ptr<TvxSqlTableProxy> t4 = temp();
  copy(t3.get(), t4.get(), false);
  EXPECT_EQ(linkOf(t4.get(), "Data"), "");
  // Null stays Null.
  ASSERT_TRUE(a->First());
  F(a, "Data")->SetNull();
  std::unique_ptr<TvxSqlTableProxy> t5 = temp();
  TvxSqlRecordCopier copier(false, false);
  copier.AddField(F(a, "Data"), F(t5.get(), "Data"));
  F(t5.get(), "Data")->sfpSetBlobNr(99);  // stale: overwritten by the Null
  copier.Execute();
  EXPECT_TRUE(F(t5.get(), "Data")->IsNull());
}

// The narrow copiers (field numbers below 256) and the plain ones give the
// same values and Nulls.
TEST_F(SqlRecordCopier, NarrowAndWideFieldNumbersCopyAlike) {
  std::vector<std::tuple<const char*, uint8_t, int32_t>> columns;
  std::vector<std::string> names;
  for (int i = 0; i < 260; ++i) names.push_back("F" + std::to_string(i));
  for (int i = 0; i < 260; ++i) columns.emplace_back(names[static_cast<size_t>(i)].c_str(), vxtInt32, 0);
  TvxSqlTableProxy* a = Make("Wide", columns);
  TvxSqlTableProxy* b = Make("Narrow", {{"N3", vxtInt32, 0}, {"D3", vxtDouble, 0}, {"N258", vxtInt32, 0},
                                        {"D258", vxtDouble, 0}, {"N259", vxtInt32, 0}});
  for (int row = 0; row < 2; ++row) {
    a->InitRecord();
    b->InitRecord();
    F(a, "F3")->SetValue(TvxVariant(int32_t{30 + row}), false, true);
    F(a, "F258")->SetValue(TvxVariant(int32_t{2580 + row}), false, true);
    if (row == 0) F(a, "F259")->SetValue(TvxVariant(int32_t{1}), false, true);  // row 1: Null
    F(b, "N259")->SetValue(TvxVariant(int32_t{5}), false, true);
    TvxSqlRecordCopier copier(false, false);
    copier.AddField(F(a, "F3"), F(b, "N3"));      // narrow blit-equal map
    copier.AddField(F(a, "F3"), F(b, "D3"));      // narrow conversion
    copier.AddField(F(a, "F258"), F(b, "N258"));  // plain
    copier.AddField(F(a, "F258"), F(b, "D258"));
    copier.AddField(F(a, "F259"), F(b, "N259"));
    copier.Execute();
    EXPECT_EQ(Get(b, "N3").AsInteger(), 30 + row);
    EXPECT_DOUBLE_EQ(Get(b, "D3").AsDouble(), 30.0 + row);
    EXPECT_EQ(Get(b, "N258").AsInteger(), 2580 + row);
    EXPECT_DOUBLE_EQ(Get(b, "D258").AsDouble(), 2580.0 + row);
    EXPECT_EQ(Get(b, "N259").IsNull(), row == 1);
  }
}

// A pair of fields of one type and length whose mapper writes the value
// unchanged is copied without the mapper: the target record comes out byte
// for byte as the mapper writes it, for random values, Nulls, texts of
// every length up to the field's and bytes left behind a text's end (the
// fields are copied field by field: the target's extra first field rules
// out the block move).
TEST_F(SqlRecordCopier, SameTypeFieldsComeOutAsTheirMapperWritesThem) {
  const std::vector<std::tuple<const char*, uint8_t, int32_t>> columns = {
      {"B", vxtByte, 0},       {"W", vxtWord16, 0},         {"I8", vxtInt8, 0},   {"I16", vxtInt16, 0},
      {"I32", vxtInt32, 0},    {"U32", vxtWord32, 0},       {"I64", vxtInt64, 0}, {"D", vxtDate, 0},
      {"T", vxtTime, 0},       {"DT", vxtDateTime, 0},      {"G", vxtGuid, 0},    {"WS", vxtWideString, 6},
      {"NS", vxtNullString, 6}, {"SS", vxtShortString, 6}, {"DB", vxtDouble, 0}};
  TvxSqlTableProxy* a = Make("A", columns);
  std::vector<std::tuple<const char*, uint8_t, int32_t>> target = {{"X", vxtInt32, 0}};
  target.insert(target.end(), columns.begin(), columns.end());
  TvxSqlTableProxy* fast = Make("Fast", target);
  TvxSqlTableProxy* mapped = Make("Mapped", target);
  TvxSqlRecordCopier copier(false, false);
  std::vector<std::unique_ptr<TvxSqlNarrowMapFieldCopier>> mappers;
  for (const auto& [name, type, units] : columns) {
    copier.AddField(F(a, name), F(fast, name));
    mappers.push_back(std::make_unique<TvxSqlNarrowMapFieldCopier>(F(a, name), F(mapped, name)));
  }
  std::mt19937 g(41);
  TvxFieldsDescriptor* layout = a->GetFieldsDescriptor();
  for (int round = 0; round < 300; ++round) {
    // Random bytes in every field, some Null; the texts end at a random
    // place (or run to the field's end), their rest left as it was.
    uint8_t* record = a->GetRecordBuffer();
    for (int32_t i = 0; i < a->GetRecordLength(); ++i) record[i] = static_cast<uint8_t>(g());
    for (int32_t f = 0; f < layout->Count(); ++f) {
      layout->SetRecordFieldNull(f, record, g() % 6 == 0);
      TvxFieldDescriptor* d = layout->GetField(f);
      uint8_t* data = record + d->GetOffset();
      const int32_t length = d->GetLength();
      switch (d->GetFieldType()) {
        case vxtWideString: {
          const int32_t end = static_cast<int32_t>(g() % static_cast<uint32_t>(length / 2 + 1));
          if (end < length / 2) data[2 * end] = data[2 * end + 1] = 0;
          break;
        }
        case vxtNullString: {
          const int32_t end = static_cast<int32_t>(g() % static_cast<uint32_t>(length + 1));
          if (end < length) data[end] = 0;
          break;
        }
        case vxtShortString:
          data[0] = static_cast<uint8_t>(g() % static_cast<uint32_t>(length + 2));
          break;
        default:
          break;
      }
    }
    for (TvxSqlTableProxy* t : {fast, mapped}) {
      uint8_t* r = t->GetRecordBuffer();
      for (int32_t i = 0; i < t->GetRecordLength(); ++i) r[i] = static_cast<uint8_t>(round);
    }
    copier.Execute();
    for (auto& m : mappers) m->Execute();
    ASSERT_FALSE(copier.GetWholeRecord());
    ASSERT_EQ(std::memcmp(fast->GetRecordBuffer(), mapped->GetRecordBuffer(),
                          static_cast<size_t>(fast->GetRecordLength())),
              0)
        << "round " << round;
  }
}

}  // namespace
