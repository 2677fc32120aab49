// Tests of vxsdBookmarkHandling.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "key_test_util.h"
#include "vxllUtils.h"
#include "vxsdBookmarkHandling.h"

using vxtest::Bytes;
using vxtest::Hex;
using vxtest::KeyOf;
using vxtest::KeyTable;

namespace {

// An index over one Int32 field with its handler as index 2.
struct BookmarkFixture {
  KeyTable t;
  int f;
  std::unique_ptr<TvxBaseKeyEngine> e;
  std::unique_ptr<TvxBookmarkHandler> h;

  explicit BookmarkFixture(int32_t indexNumber = 2) {
    f = t.AddField(vxtInt32);
    t.AddKeyField(f);
    e = t.Engine();
    h = std::make_unique<TvxBookmarkHandler>(indexNumber, e.get());
  }
  Bytes KeyFor(int32_t value) {
    Bytes r = t.Record();
    t.Set(r, f, TvxVariant(value));
    return KeyOf(*e, r);
  }
  Bytes Mark(TvxBookmarkPosition position, int32_t value, int64_t refNr, bool keyValid = true, bool deleted = false) {
    Bytes b(static_cast<size_t>(h->GetBookmarkSize()));
    Bytes k = KeyFor(value);
    EXPECT_EQ(h->WriteBookmark(b.data(), static_cast<int32_t>(b.size()), position, keyValid, deleted, refNr, k.data()), 0);
    return b;
  }
};

TEST(Bookmarks, LayoutOfAKeyedBookmark) {
  BookmarkFixture x;
  EXPECT_EQ(x.h->GetBookmarkSize(), 24 + 5);
  Bytes b = x.Mark(bpOnRecord, 7, 0x0000000100000002LL, true, true);
  EXPECT_EQ(Hex(b.data() + 4, 25),
            "02 00 00 00 04 01 01 00 02 00 00 00 01 00 00 00 05 00 00 00 FE 07 00 00 00");
  uint32_t sum;
  std::memcpy(&sum, b.data(), 4);
  EXPECT_EQ(sum, vxElfHash(b.data() + 4, 20 + 5));
  EXPECT_EQ(x.h->CheckBookmark(b.data(), 29), 0);

  // Without a valid key an initialised key is written.
  Bytes n = x.Mark(bpGapBefore, 7, 3, false);
  EXPECT_EQ(n[9], 0);
  EXPECT_EQ(Hex(n.data() + 24, 5), "FF 00 00 00 00");

  // A buffer one byte short is refused.
  Bytes small(28);
  Bytes k = x.KeyFor(1);
  EXPECT_EQ(x.h->WriteBookmark(small.data(), 28, bpOnRecord, true, false, 1, k.data()), 9986);
}

TEST(Bookmarks, CheckRefusesWhatDoesNotBelong) {
  BookmarkFixture x;
  const Bytes good = x.Mark(bpOnRecord, 7, 42);
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    int32_t size;
  };
  const Case cases[] = {
      {"a changed reference number", [](Bytes& b) { b[12] ^= 1; }, 29},
      {"a changed key byte", [](Bytes& b) { b[26] ^= 0x80; }, 29},
      {"a changed deleted byte", [](Bytes& b) { b[10] = 1; }, 29},
      {"a changed checksum", [](Bytes& b) { b[0] ^= 1; }, 29},
      {"another key length, checksum made to match",
       [](Bytes& b) {
         b[20] = 4;
         uint32_t sum = vxElfHash(b.data() + 4, 24);
         std::memcpy(b.data(), &sum, 4);
       },
       29},
      {"too short a size", [](Bytes&) {}, 28},
      {"a negative size", [](Bytes&) {}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes b = good;
    c.damage(b);
    EXPECT_EQ(x.h->CheckBookmark(b.data(), c.size), 10021);
    TvxVariant v = TvxVariant(int32_t(1));
    EXPECT_EQ(x.h->BookmarkToVariant(b.data(), c.size, v), 10021);
    EXPECT_TRUE(v.IsEmpty());
  }
  EXPECT_EQ(x.h->CheckBookmark(nullptr, 29), 10021);
  EXPECT_EQ(vxErrorCodeMessage(10021), "Bookmarks do not match table.");

  // A bookmark of index 2 given to the handler of index 3, same sizes.
  TvxBookmarkHandler other(3, x.e.get());
  EXPECT_EQ(other.CheckBookmark(good.data(), 29), 10021);
  // Nor does the default handler take it, nor a keyed handler a default bookmark.
  EXPECT_EQ(vxDefaultBookmarkHandler()->CheckBookmark(good.data(), 29), 10021);
  Bytes plain(24);
  ASSERT_EQ(vxDefaultBookmarkHandler()->WriteBookmark(plain.data(), 24, bpOnRecord, false, false, 5, nullptr), 0);
  plain.resize(29);
  EXPECT_EQ(x.h->CheckBookmark(plain.data(), 29), 10021);
}

// The handler hashes the bytes it writes before the reference number from a
// table: every flag combination it writes must carry the whole-hash
// checksum, and bytes it never writes there (made by hand, with the
// checksum made to match) are still judged by the whole hash.
TEST(Bookmarks, ChecksumIsTheWholeHashForEveryFlagCombination) {
  vxDictionaryStartup();
  auto whole = [](const Bytes& b) { return vxElfHash(b.data() + 4, b.size() - 4); };
  auto sumOf = [](const Bytes& b) {
    uint32_t sum;
    std::memcpy(&sum, b.data(), 4);
    return sum;
  };
  // Index numbers whose flag hashes are made once for all handlers, and
  // numbers past them, made by the handler.
  for (int32_t number : {0, 63, 64, 4096}) {
    SCOPED_TRACE(testing::Message() << "index " << number);
    BookmarkFixture other(number);
    const Bytes b = other.Mark(bpOnRecord, -5, 77, true, false);
    EXPECT_EQ(sumOf(b), whole(b));
    EXPECT_EQ(other.h->CheckBookmark(b.data(), 29), 0);
  }
  BookmarkFixture x;
  for (int position = bpNone; position <= bpEnd; ++position)
    for (bool valid : {false, true})
      for (bool deleted : {false, true}) {
        SCOPED_TRACE(testing::Message() << "position " << position << " valid " << valid << " deleted " << deleted);
        const Bytes b = x.Mark(static_cast<TvxBookmarkPosition>(position), -5, int64_t(3) << 32 | 0xFFFF, valid, deleted);
        EXPECT_EQ(sumOf(b), whole(b));
        EXPECT_EQ(x.h->CheckBookmark(b.data(), 29), 0);
        Bytes plain(24);
        ASSERT_EQ(vxDefaultBookmarkHandler()->WriteBookmark(plain.data(), 24, static_cast<TvxBookmarkPosition>(position),
                                                            valid, deleted, -1, nullptr),
                  0);
        EXPECT_EQ(sumOf(plain), whole(plain));
        EXPECT_EQ(vxDefaultBookmarkHandler()->CheckBookmark(plain.data(), 24), 0);
      }
  // Bytes 8 to 11 the writer never produces: accepted exactly when the
  // checksum is the whole hash over them.
  const Bytes good = x.Mark(bpOnRecord, 7, 42);
  struct Case {
    int at;
    uint8_t value;
  };
  for (const Case& c : {Case{8, 6}, Case{8, 0xFF}, Case{9, 2}, Case{10, 0x80}, Case{11, 1}, Case{11, 0xFF}}) {
    SCOPED_TRACE(testing::Message() << "byte " << c.at << " = " << int(c.value));
    Bytes b = good;
    b[static_cast<size_t>(c.at)] = c.value;
    EXPECT_EQ(x.h->CheckBookmark(b.data(), 29), 10021);  // the old checksum no longer matches
    const uint32_t sum = whole(b);
    std::memcpy(b.data(), &sum, 4);
    EXPECT_EQ(x.h->CheckBookmark(b.data(), 29), 0);
  }
}

TEST(Bookmarks, DefaultHandlerBookmarks) {
  vxDictionaryStartup();
  TvxBookmarkHandler* d = vxDefaultBookmarkHandler();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->GetIndexNumber(), -1);
  EXPECT_EQ(d->GetBookmarkSize(), 24);
  Bytes b(24);
  ASSERT_EQ(d->WriteBookmark(b.data(), 24, bpOnRecord, false, false, int64_t(9) << 32 | 3, nullptr), 0);
  EXPECT_EQ(Hex(b.data() + 4, 20), "FF FF FF FF 04 00 00 00 03 00 00 00 09 00 00 00 00 00 00 00");
  TvxVariant v;
  ASSERT_EQ(d->BookmarkToVariant(b.data(), 24, v), 0);
  EXPECT_EQ(v.VarType(), vxvtInt64);
  EXPECT_EQ(v.AsInt64(), int64_t(9) << 32 | 3);
  ASSERT_EQ(d->WriteBookmark(b.data(), 24, bpEnd, false, false, 0, nullptr), 0);
  ASSERT_EQ(d->BookmarkToVariant(b.data(), 24, v), 0);
  EXPECT_TRUE(v.IsNull());
  ASSERT_EQ(d->WriteBookmark(b.data(), 24, bpNone, false, false, 0, nullptr), 0);
  EXPECT_EQ(d->BookmarkToVariant(b.data(), 24, v), 10021);
  // Without key engine records compare by reference number.
  Bytes a(24), c(24);
  d->WriteBookmark(a.data(), 24, bpOnRecord, false, false, -1, nullptr);
  d->WriteBookmark(c.data(), 24, bpOnRecord, false, false, 0, nullptr);
  int8_t r = 9;
  ASSERT_EQ(d->CompareBookmarks(a.data(), c.data(), 24, r), 0);
  EXPECT_EQ(r, -1);
}

TEST(Bookmarks, KeyedBookmarkToVariant) {
  BookmarkFixture x;
  TvxVariant v;
  Bytes b = x.Mark(bpGapAfter, 7, 1);
  ASSERT_EQ(x.h->BookmarkToVariant(b.data(), 29, v), 0);
  EXPECT_EQ(v.AsInteger(), 7);
  b = x.Mark(bpOnRecord, 7, 1, false);
  EXPECT_EQ(x.h->BookmarkToVariant(b.data(), 29, v), 10021);
  b = x.Mark(bpBeginning, 7, 1, false);
  ASSERT_EQ(x.h->BookmarkToVariant(b.data(), 29, v), 0);
  EXPECT_TRUE(v.IsNull());
}

// A client's bookmark whose key holds a time stamp that is no date (a
// damaged record or crafted bytes) is answered with the code of the
// conversion error (no code given: 15520), never converted.
TEST(Bookmarks, ImpossibleDateTimeKeyIsAnsweredWithACode) {
  KeyTable t;
  const int f = t.AddField(vxtDateTime);
  t.AddKeyField(f);
  auto e = t.Engine();
  TvxBookmarkHandler h(0, e.get());
  auto markFor = [&](double ms) {
    Bytes r = t.Record();
    Bytes raw(8);
    std::memcpy(raw.data(), &ms, 8);
    t.SetRaw(r, f, raw);
    Bytes k = KeyOf(*e, r);
    Bytes b(static_cast<size_t>(h.GetBookmarkSize()));
    EXPECT_EQ(h.WriteBookmark(b.data(), static_cast<int32_t>(b.size()), bpOnRecord, true, false, 1, k.data()), 0);
    return b;
  };
  TvxVariant v;
  Bytes good = markFor(730000.0 * 86400000.0 + 5000);
  ASSERT_EQ(h.BookmarkToVariant(good.data(), static_cast<int32_t>(good.size()), v), 0);
  EXPECT_EQ(vxDateTimeToTimeStamp(v.AsDateTime()).Date, 730000);
  for (double ms : {std::nan(""), HUGE_VAL, -HUGE_VAL, 1e300, -1e300, 1e30}) {
    Bytes b = markFor(ms);
    EXPECT_EQ(h.BookmarkToVariant(b.data(), static_cast<int32_t>(b.size()), v), vxec::NoErrorCodeGiven) << ms;
    EXPECT_TRUE(v.IsEmpty());
  }
}

TEST(Bookmarks, CompareInIndexOrder) {
  BookmarkFixture x;
  struct Mark {
    TvxBookmarkPosition position;
    int32_t value;
    int64_t refNr;
  };
  struct Case {
    const char* what;
    Mark a;
    Mark b;
    int expected;
  };
  const Case cases[] = {
      {"BOF equals BOF", {bpBeginning, 0, 0}, {bpBeginning, 5, 9}, 0},
      {"BOF before a record", {bpBeginning, 0, 0}, {bpOnRecord, -100, 1}, -1},
      {"BOF before EOF", {bpBeginning, 0, 0}, {bpEnd, 0, 0}, -1},
      {"EOF equals EOF", {bpEnd, 0, 0}, {bpEnd, 0, 0}, 0},
      {"EOF after a gap", {bpEnd, 0, 0}, {bpGapAfter, 100, 1}, 1},
      {"a record after BOF", {bpOnRecord, 1, 1}, {bpBeginning, 0, 0}, 1},
      {"a record before EOF", {bpOnRecord, 1, 1}, {bpEnd, 0, 0}, -1},
      {"by key", {bpOnRecord, 3, 9}, {bpOnRecord, 5, 1}, -1},
      {"equal keys: by reference number", {bpOnRecord, 5, 2}, {bpOnRecord, 5, 1}, 1},
      {"negative reference numbers first", {bpOnRecord, 5, -1}, {bpOnRecord, 5, 0}, -1},
      {"the gap before sorts before its record", {bpGapBefore, 5, 1}, {bpOnRecord, 5, 1}, -1},
      {"the record before its gap after", {bpOnRecord, 5, 1}, {bpGapAfter, 5, 1}, -1},
      {"the record after the gap before", {bpOnRecord, 5, 1}, {bpGapBefore, 5, 1}, 1},
      {"gap before equals gap before", {bpGapBefore, 5, 1}, {bpGapBefore, 5, 1}, 0},
      {"gap after after gap before", {bpGapAfter, 5, 1}, {bpGapBefore, 5, 1}, 1},
      {"the same record", {bpOnRecord, 5, 1}, {bpOnRecord, 5, 1}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes a = x.Mark(c.a.position, c.a.value, c.a.refNr);
    Bytes b = x.Mark(c.b.position, c.b.value, c.b.refNr);
    int8_t r = 9;
    ASSERT_EQ(x.h->CompareBookmarks(a.data(), b.data(), 29, r), 0);
    EXPECT_EQ(r, c.expected);
  }
}

TEST(Bookmarks, UnusableBookmarksDoNotCompare) {
  BookmarkFixture x;
  Bytes on = x.Mark(bpOnRecord, 1, 1);
  Bytes none = x.Mark(bpNone, 1, 1);
  Bytes noKey = x.Mark(bpOnRecord, 1, 1, false);
  Bytes damaged = on;
  damaged[13] ^= 1;
  int8_t r = 9;
  EXPECT_EQ(x.h->CompareBookmarks(none.data(), on.data(), 29, r), 10021);
  EXPECT_EQ(x.h->CompareBookmarks(on.data(), none.data(), 29, r), 10021);
  EXPECT_EQ(x.h->CompareBookmarks(on.data(), noKey.data(), 29, r), 10021);
  EXPECT_EQ(x.h->CompareBookmarks(damaged.data(), on.data(), 29, r), 10021);
  EXPECT_EQ(x.h->CompareBookmarks(on.data(), damaged.data(), 29, r), 10021);
  EXPECT_EQ(x.h->CompareBookmarks(on.data(), on.data(), 28, r), 10021);
  EXPECT_EQ(r, 9);
  // A position outside the six codes, with its checksum made to match.
  Bytes odd = on;
  odd[8] = 9;
  uint32_t sum = vxElfHash(odd.data() + 4, 25);
  std::memcpy(odd.data(), &sum, 4);
  ASSERT_EQ(x.h->CheckBookmark(odd.data(), 29), 0);
  EXPECT_EQ(x.h->CompareBookmarks(odd.data(), on.data(), 29, r), 10021);
  TvxVariant v;
  EXPECT_EQ(x.h->BookmarkToVariant(odd.data(), 29, v), 10021);
}

}  // namespace
