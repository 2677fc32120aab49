// Record compression: the "Smart" format byte for byte, round trips, and
// damaged stored items that must raise instead of running past a buffer;
// the "Null" engine.
#include <gtest/gtest.h>

#include "subengine_test_util.h"
#include "vxseRecordCompressionEngineSmart.h"

using namespace vxtest;

namespace {

class RecordCompressionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vxStorageStartup();
    auto* heap = static_cast<TvxHeapRecordDescriptor*>(
        d_.AddRecordDescriptor(TvxBaseRecordDescriptor::TClass::Of<TvxHeapRecordDescriptor>()));
    compression_ = heap->AddRecordCompressionDescriptor();
  }
  // Fields I int32, S short string(4), N null string(5), W wide string(2), B boolean.
  void FiveFields() {
    TvxFieldsDescriptor& f = *d_.GetFieldsDescriptor();
    f.AddField("I", "", vxtInt32, 0, 0, false);
    f.AddField("S", "", vxtShortString, 4, 0, false);
    f.AddField("N", "", vxtNullString, 5, 0, false);
    f.AddField("W", "", vxtWideString, 2, 0, false);
    f.AddField("B", "", vxtBoolean, 0, 0, false);
  }
  std::unique_ptr<TvxBaseRecordCompressionEngine> Engine() {
    return std::unique_ptr<TvxBaseRecordCompressionEngine>(TvxBaseRecordCompressionEngine::FromDescriptor(compression_));
  }
  TvxFieldsDescriptor& Fields() { return *d_.GetFieldsDescriptor(); }
  std::vector<uint8_t> NewRecord() {
    std::vector<uint8_t> r(static_cast<size_t>(Fields().GetRecordLength()));
    Fields().InitRecord(r.data());
    return r;
  }
  // Sets field i from `bytes`, padded with zeros to the field's length.
  void Set(std::vector<uint8_t>& r, int i, std::vector<uint8_t> bytes) {
    bytes.resize(static_cast<size_t>(Fields().GetField(i)->GetLength()), 0);
    Fields().SetRecordField(i, r.data(), bytes.data());
  }
  std::vector<uint8_t> Compress(TvxBaseRecordCompressionEngine& e, const std::vector<uint8_t>& r) {
    std::vector<uint8_t> out(r.size());
    const uint16_t n = e.Compress(r.data(), out.data());
    out.resize(n);
    return out;
  }

  TvxDataDictionary d_;
  TvxBaseRecordCompressionDescriptor* compression_ = nullptr;
};

TEST_F(RecordCompressionTest, SmartEncodesEachFieldAsTheFormatSays) {
  FiveFields();
  auto e = Engine();
  ASSERT_STREQ(e->ClassName(), "TvxSmartRecordCompressionEngine");
  std::vector<uint8_t> r = NewRecord();
  Set(r, 0, {0x44, 0x33, 0x22, 0x11});
  Set(r, 1, {2, 'a', 'b', 'J', 'K'});      // bytes after the length are not stored
  Set(r, 2, {'x', 'y', 'z', 0, 'G', 'G'});  // nor after the terminator
  Set(r, 3, {'Q', 0, 0, 0, 'R', 0});
  // B stays null: bit 4.
  const std::vector<uint8_t> expected{0x10, 0x44, 0x33, 0x22, 0x11, 2, 'a', 'b', 'x', 'y', 'z', 0, 'Q', 0, 0, 0};
  EXPECT_EQ(Compress(*e, r), expected);
  // Back: the same fields, every byte after a terminator 0.
  std::vector<uint8_t> back(r.size(), 0xEE);
  e->Decompress(expected.data(), static_cast<uint32_t>(expected.size()), back.data());
  std::vector<uint8_t> want = NewRecord();
  Set(want, 0, {0x44, 0x33, 0x22, 0x11});
  Set(want, 1, {2, 'a', 'b'});
  Set(want, 2, {'x', 'y', 'z'});
  Set(want, 3, {'Q', 0});
  EXPECT_EQ(back, want);
}

TEST_F(RecordCompressionTest, BitmapsNullsAndEmptyStrings) {
  for (int i = 0; i < 9; ++i) Fields().AddField("F" + std::to_string(i), "", vxtInt32, 0, 0, false);
  auto e = Engine();
  // Nine fields: a 2-byte bitmap in the compressed form (the record's is 4 bytes).
  EXPECT_EQ(Compress(*e, NewRecord()), (std::vector<uint8_t>{0xFF, 0x01}));
  std::vector<uint8_t> r = NewRecord();
  Set(r, 8, {1, 0, 0, 0});
  EXPECT_EQ(Compress(*e, r), (std::vector<uint8_t>{0xFF, 0x00, 1, 0, 0, 0}));

  TvxDataDictionary strings;
  auto* heap = static_cast<TvxHeapRecordDescriptor*>(
      strings.AddRecordDescriptor(TvxBaseRecordDescriptor::TClass::Of<TvxHeapRecordDescriptor>()));
  strings.GetFieldsDescriptor()->AddField("S", "", vxtShortString, 4, 0, false);
  strings.GetFieldsDescriptor()->AddField("N", "", vxtNullString, 4, 0, false);
  strings.GetFieldsDescriptor()->AddField("W", "", vxtWideString, 4, 0, false);
  std::unique_ptr<TvxBaseRecordCompressionEngine> se(
      TvxBaseRecordCompressionEngine::FromDescriptor(heap->AddRecordCompressionDescriptor()));
  TvxFieldsDescriptor& f = *strings.GetFieldsDescriptor();
  std::vector<uint8_t> empty(static_cast<size_t>(f.GetRecordLength()));
  f.InitRecord(empty.data());
  std::vector<uint8_t> zeros(16, 0);
  for (int i = 0; i < 3; ++i) f.SetRecordField(i, empty.data(), zeros.data());
  std::vector<uint8_t> out(empty.size());
  // Bitmap, then 1 byte, 1 byte and 2 bytes.
  EXPECT_EQ(se->Compress(empty.data(), out.data()), 1 + 1 + 1 + 2);
}

TEST_F(RecordCompressionTest, StringsWithoutTerminatorAreStoredCutToTheirField) {
  FiveFields();
  auto e = Engine();
  std::vector<uint8_t> r = NewRecord();
  Set(r, 1, {200, 'a', 'b', 'c', 'd'});           // length byte beyond the field
  Set(r, 2, {'x', 'x', 'x', 'x', 'x', 'x'});      // no terminator
  Set(r, 3, {'A', 0, 'B', 0, 'C', 0});            // no terminating unit
  Set(r, 0, {1, 2, 3, 4});
  Set(r, 4, {1});
  const std::vector<uint8_t> c = Compress(*e, r);
  std::vector<uint8_t> back(r.size());
  e->Decompress(c.data(), static_cast<uint32_t>(c.size()), back.data());
  uint8_t* s = Fields().GetFieldData(1, back.data());
  EXPECT_EQ(s[0], 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(Fields().GetFieldData(2, back.data()))), "xxxxx");
  uint8_t* w = Fields().GetFieldData(3, back.data());
  EXPECT_EQ(std::vector<uint8_t>(w, w + 6), (std::vector<uint8_t>{'A', 0, 'B', 0, 0, 0}));
}

TEST_F(RecordCompressionTest, DamagedStoredItemsRaiseWithoutOverflowingTheRecord) {
  FiveFields();
  auto e = Engine();
  ASSERT_EQ(Fields().GetField(4)->GetLength(), 1);
  const std::vector<uint8_t> good{0x00, 1, 2, 3, 4, 2, 'a', 'b', 'x', 0, 'Q', 0, 0, 0, 1};
  {
    std::vector<uint8_t> back(static_cast<size_t>(Fields().GetRecordLength()));
    e->Decompress(good.data(), static_cast<uint32_t>(good.size()), back.data());
  }
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"shorter than the bitmap", {}},
      {"fixed field cut short", {0x00, 1, 2}},
      {"short string longer than its field", {0x1C, 1, 2, 3, 4, 9, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'}},
      {"short string past the data", {0x1C, 1, 2, 3, 4, 3, 'a'}},
      {"null string without terminator", {0x18, 1, 2, 3, 4, 2, 'a', 'b', 'x', 'x', 'x', 'x', 'x', 'x', 'x'}},
      {"null string at the end of the data", {0x18, 1, 2, 3, 4, 2, 'a', 'b', 'x', 'y'}},
      {"wide string without terminator", {0x10, 1, 2, 3, 4, 0, 'x', 0, 'A', 0, 'B', 0, 'C', 0}},
      {"trailing bytes", {0x1E, 1, 2, 3, 4, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Exactly the stated bytes on the heap, so that any read beyond them is caught.
    std::unique_ptr<uint8_t[]> data(new uint8_t[c.bytes.size() + 1]);
    std::copy(c.bytes.begin(), c.bytes.end(), data.get());
    std::vector<uint8_t> back(static_cast<size_t>(Fields().GetRecordLength()));
    TRaised r = Raised([&] { e->Decompress(data.get(), static_cast<uint32_t>(c.bytes.size()), back.data()); });
    EXPECT_EQ(r.Code, 8962);
    EXPECT_EQ(r.Class, "EvxSmartRecordCompressionEngineException");
  }
}

TEST_F(RecordCompressionTest, TheNullEngineCompressesNothing) {
  FiveFields();
  std::unique_ptr<TvxBaseRecordCompressionEngine> e(TvxBaseRecordCompressionEngine::FromDescriptor(nullptr));
  std::vector<uint8_t> r = NewRecord(), out(r.size(), 0xAB);
  EXPECT_EQ(e->Compress(r.data(), out.data()), 0);
  EXPECT_EQ(out[0], 0xAB);
  TRaised raised = Raised([&] { e->Decompress(out.data(), 4, r.data()); });
  EXPECT_EQ(raised.Code, 12289);
  EXPECT_EQ(raised.Class, "EvxNullRecordCompressionEngineException");
  compression_->SetCompressionEngine("null");
  EXPECT_STREQ(Engine()->ClassName(), "TvxNullRecordCompressionEngine");
}

}  // namespace
