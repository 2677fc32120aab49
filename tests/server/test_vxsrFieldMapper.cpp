// The BLOB converters over stand-in server cursors: every BLOB cell of the
// matrix, BLOB copies and memo re-encoding, text into BLOBs, BLOBs into
// text, empty sources, and the clean-up of a failed BLOB write.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "server_test_cursor.h"
#include "server_test_util.h"
#include "vxllWideStrings.h"
#include "vxsrFieldMapper.h"

using namespace vxtest;

namespace {

// A stand-in cursor whose BLOBs are created, written, deleted and copied in
// its map; writes fail with `FailWrite` when it is set.
class TBlobCursor : public TStubCursor {
 public:
  using TStubCursor::TStubCursor;
  int32_t FailWrite = 0;
  uint64_t Next = 100;
  int Deletes = 0, Copies = 0;
  int32_t sbcBlobCreate(int32_t, uint64_t& n) override {
    n = Next++;
    Blobs[n] = "";
    return 0;
  }
  int32_t sbcBlobWrite(int32_t, uint32_t position, uint64_t n, uint32_t count, const void* data) override {
    if (FailWrite) return FailWrite;
    Blobs[n].replace(position, count, static_cast<const char*>(data), count);
    return 0;
  }
  int32_t sbcBlobDelete(int32_t, uint64_t n) override {
    ++Deletes;
    Blobs.erase(n);
    return 0;
  }
  int32_t sbcBlobCopyFrom(TvxServerBaseCursor* source, int32_t, uint64_t from, int32_t, uint64_t& n,
                          int32_t) override {
    ++Copies;
    n = Next++;
    Blobs[n] = static_cast<TBlobCursor*>(source)->Blobs[from];
    return 0;
  }
};

struct TField {
  TvxFieldType Type;
  int32_t Units;
  uint16_t CodePage;  // 0: no locale
};

class BlobMapperTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    Folder();
  }
  void TearDown() override {
    for (TBlobCursor* c : {source_, target_})
      if (c) c->Free();
    ServerFixture::TearDown();
  }
  // Field 2 of each cursor's table is the pair's field.
  void Pair(TField s, TField t) {
    for (TBlobCursor*& c : {std::ref(source_), std::ref(target_)}) {
      if (c) c->Free();
      c = vxNewServerObject<TBlobCursor>(database_, TvxServerOpenMode::ReadWrite);
    }
    for (auto [c, f] : {std::pair{source_, s}, std::pair{target_, t}}) {
      TvxFieldsDescriptor* fields = c->Dictionary().GetFieldsDescriptor();
      TvxFieldDescriptor* d = fields->AddField("F", "", f.Type, f.Units, 0, false);
      if (f.CodePage) {
        TvxLocaleDescriptor* l = d->AddLocaleDescriptor();
        l->SetLocale(0x0409);
        l->SetCodePageOverride(f.CodePage);
      }
      fields->CalcOffsets();
    }
  }
  TvxFieldDescriptor* Field(TBlobCursor* c) { return c->Dictionary().GetFieldsDescriptor()->GetField(2); }
  // Converts the source bytes under `action`; the target field's bytes in `out`.
  int32_t Convert(const std::vector<uint8_t>& source, TvxDataLossAction action, std::vector<uint8_t>& out) {
    TvxFieldMapperDescriptor d;
    d.SetDataLossAction(action);
    TvxFieldMapperMethod method;
    auto object = TvxBaseFieldMapper::FindFieldMapper(Field(source_), source_, Field(target_), target_, &d, method);
    EXPECT_TRUE(method.Assigned());
    if (!method.Assigned()) return -1;
    out.assign(static_cast<size_t>(Field(target_)->GetLength()), 0xEE);
    std::vector<uint8_t> in = source;
    in.resize(std::max<size_t>(in.size(), static_cast<size_t>(Field(source_)->GetLength())), 0);
    return method(in.data(), out.data());
  }
  static std::vector<uint8_t> BlobField(uint64_t n) {
    std::vector<uint8_t> b(8);
    std::memcpy(b.data(), &n, 8);
    return b;
  }
  static uint64_t BlobOf(const std::vector<uint8_t>& b) {
    uint64_t n = 0;
    std::memcpy(&n, b.data(), 8);
    return n;
  }
  static std::vector<uint8_t> NullString(const std::string& s, size_t length) {
    std::vector<uint8_t> b(length, 0);
    std::memcpy(b.data(), s.data(), std::min(s.size(), length - 1));
    return b;
  }
  static std::string AnsiText(TvxFieldType t, const std::vector<uint8_t>& b) {
    if (t == vxtShortString) return std::string(reinterpret_cast<const char*>(b.data() + 1), b[0]);
    return std::string(reinterpret_cast<const char*>(b.data()));
  }
  TBlobCursor* source_ = nullptr;
  TBlobCursor* target_ = nullptr;
};

TEST_F(BlobMapperTest, MemosAreReencodedBetweenDifferentCodePagesAndCopiedOtherwise) {
  const std::string text = "caf\xE9 \x80";  // 8-bit text of code page 1252
  struct TCase {
    uint16_t From, To;
    bool Copied;
  } cases[] = {{1252, 1251, false}, {1252, 1252, true}, {0, 1251, true}, {1252, 0, true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.From) + " -> " + std::to_string(c.To));
    Pair({vxtBlobMemo, 0, c.From}, {vxtBlobMemo, 0, c.To});
    source_->Blobs[7] = text;
    std::vector<uint8_t> out;
    ASSERT_EQ(Convert(BlobField(7), dlaFail, out), 0);
    EXPECT_EQ(target_->Copies, c.Copied ? 1 : 0);
    const std::string expected =
        c.Copied ? text : [&] {
          const TvxDynByteArray b = vxWideStringToBytes(vxStringToWideString(text, 1252), 1251);
          return std::string(b.begin(), b.end());
        }();
    EXPECT_EQ(target_->Blobs[BlobOf(out)], expected);
    if (!c.Copied) {
      EXPECT_NE(expected, text);
    }
  }
  // A plain BLOB into a wide memo moves the bytes unchanged; a memo into a
  // wide memo becomes UTF-16; a wide memo into a memo 8-bit text.
  Pair({vxtBlob, 0, 0}, {vxtBlobWideMemo, 0, 0});
  source_->Blobs[7] = "xyz";
  std::vector<uint8_t> out;
  ASSERT_EQ(Convert(BlobField(7), dlaFail, out), 0);
  EXPECT_EQ(target_->Blobs[BlobOf(out)], "xyz");
  Pair({vxtBlobMemo, 0, 1252}, {vxtBlobWideMemo, 0, 0});
  source_->Blobs[7] = "ab";
  ASSERT_EQ(Convert(BlobField(7), dlaFail, out), 0);
  EXPECT_EQ(target_->Blobs[BlobOf(out)], std::string("a\0b\0", 4));
  Pair({vxtBlobWideMemo, 0, 0}, {vxtBlobMemo, 0, 1252});
  source_->Blobs[7] = std::string("h\0i\0!", 5);  // the odd last byte is ignored
  ASSERT_EQ(Convert(BlobField(7), dlaFail, out), 0);
  EXPECT_EQ(target_->Blobs[BlobOf(out)], "hi");
}

TEST_F(BlobMapperTest, AnEmptySourceGivesTheEmptyResultAndNoBlob) {
  struct TCase {
    const char* Name;
    TField Source, Target;
    std::vector<uint8_t> Value;
  } cases[] = {
      {"empty null string", {vxtNullString, 20, 1252}, {vxtBlobMemo, 0, 1252}, NullString("", 21)},
      {"BLOB number 0", {vxtBlobMemo, 0, 0}, {vxtBlobMemo, 0, 0}, BlobField(0)},
      {"BLOB of length 0", {vxtBlobMemo, 0, 0}, {vxtNullString, 20, 0}, BlobField(9)},
      {"empty wide string", {vxtWideString, 5, 0}, {vxtBlob, 0, 0}, std::vector<uint8_t>(12, 0)},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    for (auto [action, answer] : {std::pair{dlaBestFit, 1}, std::pair{dlaNull, 10002}, std::pair{dlaFail, 10002}}) {
      Pair(c.Source, c.Target);
      source_->Blobs[9] = "";
      std::vector<uint8_t> out;
      EXPECT_EQ(Convert(c.Value, action, out), answer);
      if (vxIsBlobFieldType(c.Target.Type)) {
        EXPECT_EQ(BlobOf(out), 0u);
      }
      EXPECT_EQ(target_->Blobs.size(), 0u) << "no BLOB was made";
    }
  }
}

TEST_F(BlobMapperTest, ABlobTextIntoAStringIsCutUnderBestFitAndRefusedWhenTooLongUnderTheCheckingAction) {
  std::string memo;
  for (int i = 0; i < 1000; ++i) memo += static_cast<char>('a' + i % 26);
  struct TCase {
    const char* Name;
    TField Source, Target;
    std::string Blob;
    TvxDataLossAction Action;
    int32_t Answer;
    std::string Text;  // what the target holds (8-bit; UTF-16 as its bytes)
  } cases[] = {
      {"1000 bytes into NullString(20), best fit", {vxtBlobMemo, 0, 0}, {vxtNullString, 20, 0}, memo, dlaBestFit, 0,
       memo.substr(0, 20)},
      {"1000 bytes into NullString(20), fail", {vxtBlobMemo, 0, 0}, {vxtNullString, 20, 0}, memo, dlaFail, 10002, ""},
      {"1000 bytes into NullString(5), fail", {vxtBlobMemo, 0, 0}, {vxtNullString, 5, 0}, memo, dlaFail, 10002, ""},
      {"fits NullString(20), fail", {vxtBlobMemo, 0, 0}, {vxtNullString, 20, 0}, "hello", dlaFail, 0, "hello"},
      {"text ends at its zero byte", {vxtBlob, 0, 0}, {vxtNullString, 5, 0}, std::string("ab\0cdefgh", 9), dlaFail,
       0, "ab"},
      {"300 bytes into ShortString(255)", {vxtBlobMemo, 0, 0}, {vxtShortString, 255, 0}, memo.substr(0, 300),
       dlaBestFit, 0, memo.substr(0, 255)},
      {"300 bytes into ShortString(10), fail", {vxtBlobMemo, 0, 0}, {vxtShortString, 10, 0}, memo.substr(0, 300),
       dlaFail, 10002, ""},
      {"re-encoded and cut", {vxtBlobMemo, 0, 1252}, {vxtNullString, 3, 1251}, "abcdef", dlaBestFit, 0, "abc"},
      {"re-encoded and refused", {vxtBlobMemo, 0, 1252}, {vxtNullString, 3, 1251}, "abcdef", dlaFail, 10002, ""},
      {"wide memo of 5 units into WideString(3), best fit", {vxtBlobWideMemo, 0, 0}, {vxtWideString, 3, 0},
       std::string("v\0w\0x\0y\0z\0", 10), dlaBestFit, 0, std::string("v\0w\0x\0", 6)},
      {"wide memo of 5 units into WideString(3), fail", {vxtBlobWideMemo, 0, 0}, {vxtWideString, 3, 0},
       std::string("v\0w\0x\0y\0z\0", 10), dlaFail, 10002, ""},
      {"wide memo into NullString", {vxtBlobWideMemo, 0, 0}, {vxtNullString, 10, 1252}, std::string("o\0k\0\0\0z\0", 8),
       dlaFail, 0, "ok"},
      {"memo into WideString", {vxtBlobMemo, 0, 1252}, {vxtWideString, 10, 0}, "hi", dlaFail, 0,
       std::string("h\0i\0", 4)},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Pair(c.Source, c.Target);
    source_->Blobs[7] = c.Blob;
    std::vector<uint8_t> out;
    ASSERT_EQ(Convert(BlobField(7), c.Action, out), c.Answer);
    if (c.Answer != 0) continue;
    if (c.Target.Type == vxtWideString) {
      std::string bytes(reinterpret_cast<const char*>(out.data()), c.Text.size() + 2);
      EXPECT_EQ(bytes, c.Text + std::string(2, '\0'));
    } else {
      EXPECT_EQ(AnsiText(c.Target.Type, out), c.Text);
    }
  }
}

TEST_F(BlobMapperTest, TextGoesIntoBlobsAsBytesOrUnits) {
  struct TCase {
    const char* Name;
    TField Source, Target;
    std::vector<uint8_t> Value;
    std::string Blob;
  } cases[] = {
      {"null string into BLOB", {vxtNullString, 10, 1252}, {vxtBlob, 0, 0}, NullString("abc", 11), "abc"},
      {"short string into wide memo", {vxtShortString, 10, 1252}, {vxtBlobWideMemo, 0, 0}, {2, 'h', 'i'},
       std::string("h\0i\0", 4)},
      {"wide string into memo", {vxtWideString, 10, 0}, {vxtBlobMemo, 0, 1252}, {'o', 0, 'k', 0, 0, 0}, "ok"},
      {"wide string into BLOB", {vxtWideString, 10, 0}, {vxtBlob, 0, 0}, {'o', 0, 'k', 0, 0, 0},
       std::string("o\0k\0", 4)},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Pair(c.Source, c.Target);
    std::vector<uint8_t> out;
    ASSERT_EQ(Convert(c.Value, dlaFail, out), 0);
    EXPECT_EQ(target_->Blobs[BlobOf(out)], c.Blob);
  }
}

TEST_F(BlobMapperTest, AFailedBlobWriteAnswersItsCodeAndLeavesNoBlob) {
  for (auto [source, value] : {std::pair{TField{vxtNullString, 10, 0}, NullString("abc", 11)},
                               std::pair{TField{vxtBlobMemo, 0, 1252}, BlobField(7)}}) {
    SCOPED_TRACE(source.Type);
    Pair(source, {vxtBlobMemo, 0, 1251});
    source_->Blobs[7] = "memo";
    target_->FailWrite = 9217;
    std::vector<uint8_t> out;
    EXPECT_EQ(Convert(value, dlaBestFit, out), 9217) << "the failure is not reported as success";
    EXPECT_EQ(BlobOf(out), 0u);
    EXPECT_EQ(target_->Deletes, 1);
    EXPECT_TRUE(target_->Blobs.empty()) << "the new BLOB was removed";
  }
}

// Every BLOB cell of the converter matrix: the pairs of the four BLOB types
// and the three text types but text to text, forty in all. Each takes its
// converter class and turns the text "hi" (its UTF-16 units where the
// source holds UTF-16) into what the target type holds: a BLOB copy keeps
// the bytes as they are, memo and text conversions move between 8-bit text
// and UTF-16.
TEST_F(BlobMapperTest, EveryBlobCellOfTheMatrixTakesItsConverterAndCarriesTheText) {
  const std::string kAnsi = "hi", kWide = std::string("h\0i\0", 4);
  struct TCase {
    TvxFieldType Source, Target;
    const char* Converter;
    std::string Result;  // the target BLOB's bytes, or the text field's characters
  } cases[] = {
      {vxtBlob, vxtBlob, "TvxBlobMapper", kAnsi},
      {vxtBlob, vxtBlobMemo, "TvxBlobMapper", kAnsi},
      {vxtBlob, vxtBlobGraphic, "TvxBlobMapper", kAnsi},
      {vxtBlob, vxtBlobWideMemo, "TvxBlobMapper", kAnsi},
      {vxtBlob, vxtNullString, "TvxBlobToNullStringMapper", kAnsi},
      {vxtBlob, vxtShortString, "TvxBlobToShortStringMapper", kAnsi},
      {vxtBlob, vxtWideString, "TvxBlobToWideStringMapper", kWide},
      {vxtBlobMemo, vxtBlob, "TvxBlobMapper", kAnsi},
      {vxtBlobMemo, vxtBlobMemo, "TvxBlobMemoToBlobMemoMapper", kAnsi},
      {vxtBlobMemo, vxtBlobGraphic, "TvxBlobMapper", kAnsi},
      {vxtBlobMemo, vxtBlobWideMemo, "TvxBlobMemoToBlobWideMemoMapper", kWide},
      {vxtBlobMemo, vxtNullString, "TvxBlobToNullStringMapper", kAnsi},
      {vxtBlobMemo, vxtShortString, "TvxBlobToShortStringMapper", kAnsi},
      {vxtBlobMemo, vxtWideString, "TvxBlobToWideStringMapper", kWide},
      {vxtBlobGraphic, vxtBlob, "TvxBlobMapper", kAnsi},
      {vxtBlobGraphic, vxtBlobMemo, "TvxBlobMapper", kAnsi},
      {vxtBlobGraphic, vxtBlobGraphic, "TvxBlobMapper", kAnsi},
      {vxtBlobGraphic, vxtBlobWideMemo, "TvxBlobMapper", kAnsi},
      {vxtBlobGraphic, vxtNullString, "TvxBlobToNullStringMapper", kAnsi},
      {vxtBlobGraphic, vxtShortString, "TvxBlobToShortStringMapper", kAnsi},
      {vxtBlobGraphic, vxtWideString, "TvxBlobToWideStringMapper", kWide},
      {vxtBlobWideMemo, vxtBlob, "TvxBlobMapper", kWide},
      {vxtBlobWideMemo, vxtBlobMemo, "TvxBlobWideMemoToBlobMemoMapper", kAnsi},
      {vxtBlobWideMemo, vxtBlobGraphic, "TvxBlobMapper", kWide},
      {vxtBlobWideMemo, vxtBlobWideMemo, "TvxBlobMapper", kWide},
      {vxtBlobWideMemo, vxtNullString, "TvxBlobWideMemoToAnsiStringMapper", kAnsi},
      {vxtBlobWideMemo, vxtShortString, "TvxBlobWideMemoToAnsiStringMapper", kAnsi},
      {vxtBlobWideMemo, vxtWideString, "TvxBlobWideMemoToWideStringMapper", kWide},
      {vxtNullString, vxtBlob, "TvxNullStringToBlobMapper", kAnsi},
      {vxtNullString, vxtBlobMemo, "TvxNullStringToBlobMapper", kAnsi},
      {vxtNullString, vxtBlobGraphic, "TvxNullStringToBlobMapper", kAnsi},
      {vxtNullString, vxtBlobWideMemo, "TvxNullStringToBlobMapper", kWide},
      {vxtShortString, vxtBlob, "TvxShortStringToBlobMapper", kAnsi},
      {vxtShortString, vxtBlobMemo, "TvxShortStringToBlobMapper", kAnsi},
      {vxtShortString, vxtBlobGraphic, "TvxShortStringToBlobMapper", kAnsi},
      {vxtShortString, vxtBlobWideMemo, "TvxShortStringToBlobMapper", kWide},
      {vxtWideString, vxtBlob, "TvxWideStringToBlobMapper", kWide},
      {vxtWideString, vxtBlobMemo, "TvxWideStringToBlobMapper", kAnsi},
      {vxtWideString, vxtBlobGraphic, "TvxWideStringToBlobMapper", kWide},
      {vxtWideString, vxtBlobWideMemo, "TvxWideStringToBlobMapper", kWide},
  };
  ASSERT_EQ(std::size(cases), 40u);
  auto isWide = [](TvxFieldType t) { return t == vxtBlobWideMemo || t == vxtWideString; };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Source) + " -> " + std::to_string(c.Target));
    Pair({c.Source, vxIsBlobFieldType(c.Source) ? 0 : 10, 0}, {c.Target, vxIsBlobFieldType(c.Target) ? 0 : 10, 0});
    TvxFieldMapperDescriptor d;
    d.SetDataLossAction(dlaFail);
    TvxFieldMapperMethod method;
    auto object = TvxBaseFieldMapper::FindFieldMapper(Field(source_), source_, Field(target_), target_, &d, method);
    ASSERT_TRUE(object && method.Assigned());
    EXPECT_STREQ(object->GetClassInfo().Name, c.Converter);
    const std::string text = isWide(c.Source) ? kWide : kAnsi;
    std::vector<uint8_t> in(static_cast<size_t>(Field(source_)->GetLength()), 0);
    if (vxIsBlobFieldType(c.Source)) {
      source_->Blobs[7] = text;
      in = BlobField(7);
    } else if (c.Source == vxtShortString) {
      in[0] = static_cast<uint8_t>(text.size());
      std::memcpy(in.data() + 1, text.data(), text.size());
    } else {
      std::memcpy(in.data(), text.data(), text.size());
    }
    std::vector<uint8_t> out(static_cast<size_t>(Field(target_)->GetLength()), 0xEE);
    ASSERT_EQ(method(in.data(), out.data()), 0) << PendingText();
    if (vxIsBlobFieldType(c.Target)) {
      EXPECT_EQ(target_->Blobs[BlobOf(out)], c.Result);
    } else if (c.Target == vxtWideString) {
      const std::string units(reinterpret_cast<const char*>(out.data()), c.Result.size() + 2);
      EXPECT_EQ(units, c.Result + std::string(2, '\0'));
    } else {
      EXPECT_EQ(AnsiText(c.Target, out), c.Result);
    }
  }
}

TEST_F(BlobMapperTest, NoConverterWithoutServerCursors) {
  Pair({vxtBlobMemo, 0, 0}, {vxtBlobMemo, 0, 0});
  TvxFieldMapperMethod method;
  auto object = TvxBaseFieldMapper::FindFieldMapper(Field(source_), nullptr, Field(target_), target_, nullptr, method);
  EXPECT_FALSE(method.Assigned());
}

}  // namespace
