// Tests of vxllStreams, vxllFiler, vxllRequests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vxllFiler.h"
#include "vxllRequests.h"
#include "vxllStreams.h"
#include "vxosVirtualMemory.h"

namespace {

using Bytes = std::vector<uint8_t>;

// a followed by b. (Built by resizing and copying: vector::insert of the
// second here makes GCC 12's -O3 report a false out-of-bounds access.)
Bytes Concat(const Bytes& a, const Bytes& b) {
  Bytes out(a.size() + b.size());
  std::copy(a.begin(), a.end(), out.begin());
  std::copy(b.begin(), b.end(), out.begin() + static_cast<std::ptrdiff_t>(a.size()));
  return out;
}

Bytes Content(TvxMemoryStream& s) { return Bytes(s.GetMemory(), s.GetMemory() + s.GetSize()); }

// Writes with `fn` through a writer into a fresh stream and answers the bytes.
template <class F>
Bytes Written(F fn) {
  TvxMemoryStream s;
  {
    TvxWriter w(&s);
    fn(w);
  }
  return Content(s);
}

// A reader over `bytes` (kept alive by the fixture of each test).
struct ReaderOver {
  explicit ReaderOver(Bytes b) : bytes(std::move(b)), stream(bytes.data(), static_cast<int32_t>(bytes.size())), reader(&stream) {}
  Bytes bytes;
  TvxStaticMemoryStream stream;
  TvxReader reader;
};

template <class F>
int32_t CodeOf(F fn) {
  try {
    fn();
  } catch (const EvxBaseException& e) {
    return e.GetErrorCode();
  }
  return 0;
}

// ---- memory streams --------------------------------------------------------

TEST(MemoryStream, InitialReservationRule) {
  const struct {
    int32_t initial;
    int32_t reservation;
  } cases[] = {{0, 524288}, {-5, 524288}, {65535, 524288}, {65536, 65536}, {65537, 131072}, {1000000, 1048576}};
  for (const auto& c : cases) {
    TvxMemoryStream s(c.initial);
    EXPECT_EQ(s.GetInitialReservation(), c.reservation) << c.initial;
    EXPECT_EQ(s.GetReservedSize(), 0) << "nothing is reserved before the first write";
    EXPECT_EQ(s.GetMemory(), nullptr);
  }
}

TEST(MemoryStream, FirstWriteReservesAndCommitsPages) {
  TvxMemoryStream s(0);
  uint8_t b = 7;
  EXPECT_EQ(s.Write(&b, 1), 1);
  EXPECT_EQ(s.GetReservedSize(), 524288);
  EXPECT_EQ(s.GetCapacity(), 4096);
  EXPECT_EQ(s.GetSize(), 1);
  EXPECT_EQ(s.GetPosition(), 1);
  // The committed rest of the page reads as zero.
  EXPECT_EQ(s.GetMemory()[4095], 0);
}

TEST(MemoryStream, GrowingDoublesReservationAndKeepsContent) {
  TvxMemoryStream s(0);
  Bytes data(600000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
  // Written in pieces so that the memory grows several times.
  for (size_t off = 0; off < data.size(); off += 70000) {
    int32_t n = static_cast<int32_t>(std::min<size_t>(70000, data.size() - off));
    ASSERT_EQ(s.Write(data.data() + off, n), n);
  }
  EXPECT_EQ(s.GetReservedSize(), 1048576);
  EXPECT_EQ(s.GetCapacity(), 602112);  // 600000 rounded up to 4096
  EXPECT_EQ(Content(s), data);
}

TEST(MemoryStream, MovesWhenTheSpaceBehindIsTaken) {
  TvxMemoryStream s(65536);
  Bytes first(60000, 0xAB);
  s.Write(first.data(), static_cast<int32_t>(first.size()));
  ASSERT_EQ(s.GetReservedSize(), 65536);
  uint8_t* before = s.GetMemory();
  // Occupy the address space right behind the reservation.
  void* blocker = vxos::ReserveAddressSpaceAt(before + 65536, 4096);
  Bytes second(20000, 0xCD);
  s.Write(second.data(), static_cast<int32_t>(second.size()));
  if (blocker) {
    EXPECT_NE(s.GetMemory(), before);
    EXPECT_FALSE(s.IsExtendedInPlace());
    vxos::ReleaseAddressSpace(blocker, 4096);
  }
  EXPECT_EQ(s.GetReservedSize(), 131072);
  Bytes expect = Concat(first, second);
  EXPECT_EQ(Content(s), expect);
}

TEST(MemoryStream, ExtendsInPlaceWhenTheSpaceBehindIsFree) {
  // New mappings are placed top-down: a second stream's reservation usually
  // lies right below the first one's, so releasing the first frees the
  // space behind the second.
  // Holes left by earlier tests may take the first tries.
  std::vector<std::unique_ptr<TvxMemoryStream>> keep;
  std::unique_ptr<TvxMemoryStream> above, below;
  Bytes first(60000, 0x11);
  for (int attempt = 0; attempt < 16; ++attempt) {
    above = std::make_unique<TvxMemoryStream>(65536);
    above->Write("x", 1);
    below = std::make_unique<TvxMemoryStream>(65536);
    below->Write(first.data(), static_cast<int32_t>(first.size()));
    if (below->GetMemory() + 65536 == above->GetMemory()) break;
    keep.push_back(std::move(above));
    keep.push_back(std::move(below));
  }
  if (!below || below->GetMemory() + 65536 != above->GetMemory()) GTEST_SKIP() << "reservations not adjacent";
  TvxMemoryStream& s = *below;
  uint8_t* before = s.GetMemory();
  above->Clear();
  Bytes second(60000, 0x22);
  s.Write(second.data(), static_cast<int32_t>(second.size()));
  EXPECT_EQ(s.GetMemory(), before);
  EXPECT_TRUE(s.IsExtendedInPlace());
  EXPECT_EQ(s.GetReservedSize(), 131072);
  Bytes expect = Concat(first, second);
  EXPECT_EQ(Content(s), expect);
  s.Clear();  // releases both reservations
  EXPECT_EQ(s.GetReservedSize(), 0);
  EXPECT_FALSE(s.IsExtendedInPlace());
  // The whole range is free again.
  void* probe = vxos::ReserveAddressSpaceAt(before, 131072);
  EXPECT_EQ(probe, before);
  if (probe) vxos::ReleaseAddressSpace(probe, 131072);
}

TEST(MemoryStream, SetSizeKeepsPagesClearReleasesThem) {
  TvxMemoryStream s;
  Bytes data(10000, 1);
  s.Write(data.data(), 10000);
  s.SetSize(0);
  EXPECT_EQ(s.GetSize(), 0);
  EXPECT_EQ(s.GetPosition(), 0);
  EXPECT_EQ(s.GetCapacity(), 12288);
  EXPECT_NE(s.GetMemory(), nullptr);
  s.SetCapacity(4096);  // smaller capacity: the committed pages stay
  EXPECT_EQ(s.GetCapacity(), 12288);
  s.Clear();
  EXPECT_EQ(s.GetCapacity(), 0);
  EXPECT_EQ(s.GetReservedSize(), 0);
  EXPECT_EQ(s.GetMemory(), nullptr);
  EXPECT_EQ(s.GetSize(), 0);
  EXPECT_EQ(CodeOf([&] { s.SetSize(-1); }), vxec::InvalidParameter);
}

TEST(MemoryStream, ReadAndSeekOutsideTheContent) {
  TvxMemoryStream s;
  s.Write("abcdef", 6);
  char buf[8] = {};
  EXPECT_EQ(s.Seek(10, vxsoFromBeginning), 10);
  EXPECT_EQ(s.Read(buf, 4), 0);
  EXPECT_EQ(s.GetPosition(), 10);
  EXPECT_EQ(s.Seek(-20, vxsoFromCurrent), -10);
  EXPECT_EQ(s.Read(buf, 4), 0);
  EXPECT_EQ(s.Seek(-2, vxsoFromEnd), 4);
  EXPECT_EQ(s.Read(buf, 8), 2);
  EXPECT_EQ(std::string(buf, 2), "ef");
  s.SetPosition(0);
  EXPECT_EQ(s.Read(buf, -1), 0);
  // A write behind the end grows the stream to cover the gap.
  s.SetPosition(8);
  EXPECT_EQ(s.Write("x", 1), 1);
  EXPECT_EQ(s.GetSize(), 9);
  EXPECT_EQ(s.Write("x", -1), 0);
  s.SetPosition(-1);
  EXPECT_EQ(s.Write("x", 1), 0) << "position + count not above 0";
  // SetSize below the position moves the position to the new end.
  s.SetPosition(9);
  s.SetSize(3);
  EXPECT_EQ(s.GetPosition(), 3);
}

TEST(StaticMemoryStream, CutsWritesAtTheEnd) {
  char area[10] = {};
  TvxStaticMemoryStream s(area, 10);
  s.SetPosition(8);
  EXPECT_EQ(s.Write("12345", 5), 2);
  EXPECT_EQ(s.GetPosition(), 10);
  EXPECT_EQ(std::string(area + 8, 2), "12");
  EXPECT_EQ(s.Write("1", 1), 0);
  s.SetPosition(12);
  EXPECT_EQ(s.Write("1", 1), 0);
  EXPECT_EQ(s.GetPosition(), 12);
  EXPECT_EQ(s.GetSize(), 10);
  // WriteBuffer reports the cut.
  s.SetPosition(9);
  EXPECT_EQ(CodeOf([&] { s.WriteBuffer("ab", 2); }), 9218);
}

// ---- filer values: exact bytes ---------------------------------------------

TEST(FilerWriter, IntegersTakeTheSmallestForm) {
  const struct {
    int64_t value;
    Bytes bytes;
  } cases[] = {
      {0, {2, 0}},
      {127, {2, 0x7F}},
      {-128, {2, 0x80}},
      {128, {3, 0x80, 0x00}},
      {-129, {3, 0x7F, 0xFF}},
      {32767, {3, 0xFF, 0x7F}},
      {-32768, {3, 0x00, 0x80}},
      {32768, {4, 0x00, 0x80, 0x00, 0x00}},
      {-32769, {4, 0xFF, 0x7F, 0xFF, 0xFF}},
      {2147483647, {4, 0xFF, 0xFF, 0xFF, 0x7F}},
      {-2147483648LL, {4, 0x00, 0x00, 0x00, 0x80}},
      {2147483648LL, {19, 0x00, 0x00, 0x00, 0x80, 0, 0, 0, 0}},
      {-2147483649LL, {19, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Written([&](TvxWriter& w) { w.WriteInteger(c.value); }), c.bytes) << c.value;
    if (c.value >= INT32_MIN && c.value <= INT32_MAX) {
      EXPECT_EQ(Written([&](TvxWriter& w) { w.WriteInteger(static_cast<int32_t>(c.value)); }), c.bytes) << c.value;
    }
    ReaderOver r(c.bytes);
    EXPECT_EQ(r.reader.ReadInt64(), c.value);
  }
}

TEST(FilerWriter, StringsByLength) {
  EXPECT_EQ(Written([](TvxWriter& w) { w.WriteString(""); }), (Bytes{6, 0}));
  EXPECT_EQ(Written([](TvxWriter& w) { w.WriteString("ab"); }), (Bytes{6, 2, 'a', 'b'}));

  std::string s255(255, 'x');
  Bytes b255 = Written([&](TvxWriter& w) { w.WriteString(s255); });
  ASSERT_EQ(b255.size(), 257u);
  EXPECT_EQ(b255[0], 6);
  EXPECT_EQ(b255[1], 255);

  std::string s256(256, 'y');
  Bytes b256 = Written([&](TvxWriter& w) { w.WriteString(s256); });
  ASSERT_EQ(b256.size(), 261u);
  EXPECT_EQ((Bytes(b256.begin(), b256.begin() + 5)), (Bytes{12, 0x00, 0x01, 0x00, 0x00}));
  EXPECT_EQ(std::string(b256.begin() + 5, b256.end()), s256);

  // Bytes above 127 pass unchanged.
  EXPECT_EQ(Written([](TvxWriter& w) { w.WriteString("\xE9\xFF"); }), (Bytes{6, 2, 0xE9, 0xFF}));
}

TEST(FilerWriter, OtherValueKinds) {
  EXPECT_EQ(Written([](TvxWriter& w) { w.WriteWideString(u"A\u00E9"); }),
            (Bytes{18, 2, 0, 0, 0, 'A', 0, 0xE9, 0}));
  EXPECT_EQ(Written([](TvxWriter& w) { w.WriteWideString(u""); }), (Bytes{18, 0, 0, 0, 0}));
  EXPECT_EQ(Written([](TvxWriter& w) {
              w.WriteBoolean(false);
              w.WriteBoolean(true);
              w.WriteListBegin();
              w.WriteListEnd();
            }),
            (Bytes{8, 9, 1, 0}));
  EXPECT_EQ(Written([](TvxWriter& w) { w.WriteIdent("BDVD"); }), (Bytes{7, 4, 'B', 'D', 'V', 'D'}));
  EXPECT_EQ(Written([](TvxWriter& w) {
              w.WriteIdent("false");
              w.WriteIdent("TRUE");
              w.WriteIdent("Nil");
              w.WriteIdent("null");
            }),
            (Bytes{8, 9, 13, 0}));
  EXPECT_EQ(Written([](TvxWriter& w) { w.WriteFloat(1.0); }),
            (Bytes{5, 0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F}));
  EXPECT_EQ(Written([](TvxWriter& w) { w.WriteFloat(-2.5); }),
            (Bytes{5, 0, 0, 0, 0, 0, 0, 0, 0xA0, 0x00, 0xC0}));
  EXPECT_EQ(Written([](TvxWriter& w) { w.WriteSingle(1.0f); }), (Bytes{15, 0, 0, 0x80, 0x3F}));
  EXPECT_EQ(Written([](TvxWriter& w) { w.WriteCurrency(12345); }), (Bytes{16, 0x39, 0x30, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Written([](TvxWriter& w) { w.WriteDate(2.0); }), (Bytes{17, 0, 0, 0, 0, 0, 0, 0, 0x40}));
  EXPECT_EQ(Written([](TvxWriter& w) { w.WriteBinary("\x01\x02", 2); }), (Bytes{10, 2, 0, 0, 0, 1, 2}));
}

TEST(FilerWriter, RefusesValuesTheFormatCannotHold) {
  TvxMemoryStream s;
  TvxWriter w(&s);
  EXPECT_EQ(CodeOf([&] { w.WriteIdent(std::string(256, 'a')); }), vxec::InvalidParameter);
  EXPECT_EQ(CodeOf([&] { w.WriteBinary("", -1); }), vxec::InvalidParameter);
}

// ---- filer values: reading -------------------------------------------------

TEST(FilerReader, RoundTripOfEveryKind) {
  std::string big(10000, 'q');  // crosses the 4096-byte buffer
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  std::u16string wide = u"\u00C4rger \U0001F600";
  TvxMemoryStream s;
  {
    TvxWriter w(&s);
    w.WriteListBegin();
    for (int32_t v : {0, -1, 127, 128, -129, 40000, INT32_MIN}) w.WriteInteger(v);
    w.WriteListEnd();
    w.WriteInteger(int64_t{1} << 40);
    w.WriteString(big);
    w.WriteString("short");
    w.WriteWideString(wide);
    w.WriteBoolean(true);
    w.WriteIdent("Ident");
    w.WriteFloat(3.14159);
    w.WriteFloat(5e-320);  // subnormal double
    w.WriteFloat(-std::numeric_limits<double>::infinity());
    w.WriteSingle(0.5f);
    w.WriteCurrency(-98765432);
    w.WriteDate(45000.75);
    w.WriteBinary(big.data(), 5000);
    w.Write("RAW", 3);
  }
  s.SetPosition(0);
  TvxReader r(&s);
  EXPECT_EQ(r.NextValue(), vaList);
  r.ReadListBegin();
  std::vector<int32_t> ints;
  while (!r.EndOfList()) ints.push_back(r.ReadInteger());
  r.ReadListEnd();
  EXPECT_EQ(ints, (std::vector<int32_t>{0, -1, 127, 128, -129, 40000, INT32_MIN}));
  EXPECT_EQ(r.NextValue(), vaInt64);
  EXPECT_EQ(r.ReadInt64(), int64_t{1} << 40);
  EXPECT_EQ(r.ReadString(), big);
  EXPECT_EQ(r.ReadString(), "short");
  EXPECT_EQ(r.ReadWideString(), wide);
  EXPECT_TRUE(r.ReadBoolean());
  EXPECT_EQ(r.ReadIdent(), "Ident");
  EXPECT_DOUBLE_EQ(r.ReadFloat(), 3.14159);
  EXPECT_EQ(r.ReadFloat(), 5e-320);
  EXPECT_EQ(r.ReadFloat(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(r.ReadSingle(), 0.5f);
  EXPECT_EQ(r.ReadCurrency(), -98765432);
  EXPECT_EQ(r.ReadDate(), 45000.75);
  auto bin = r.ReadBinary();
  EXPECT_EQ(std::string(bin.begin(), bin.end()), big.substr(0, 5000));
  char raw[3];
  r.Read(raw, 3);
  EXPECT_EQ(std::string(raw, 3), "RAW");
  EXPECT_EQ(r.GetPosition(), s.GetSize());
}

TEST(FilerReader, AcceptsEveryStringForm) {
  // "é" as a short string and a long string (in the ANSI code page, 1252),
  // a wide string and a UTF-8 string, each read both as 8-bit and as wide
  // text.
  const Bytes forms[] = {
      {6, 1, 0xE9},
      {12, 1, 0, 0, 0, 0xE9},
      {18, 1, 0, 0, 0, 0xE9, 0x00},
      {20, 2, 0, 0, 0, 0xC3, 0xA9},
  };
  for (const auto& f : forms) {
    ReaderOver a(f);
    EXPECT_EQ(a.reader.ReadString(), "\xE9") << int(f[0]);
    ReaderOver b(f);
    EXPECT_EQ(b.reader.ReadWideString(), u"\u00E9") << int(f[0]);
  }
}

TEST(FilerReader, WiderReadsAcceptNarrowerForms) {
  ReaderOver r(Bytes{2, 3, 3, 0xE8, 0x03, 2, 0xFF, 4, 1, 0, 0, 0, 8, 9, 13, 0});
  EXPECT_EQ(r.reader.ReadFloat(), 3.0);
  EXPECT_EQ(r.reader.ReadCurrency(), 10000000);  // whole units become ten-thousandths
  EXPECT_EQ(r.reader.ReadDate(), -1.0);
  EXPECT_EQ(r.reader.ReadSingle(), 1.0f);
  EXPECT_EQ(r.reader.ReadIdent(), "False");
  EXPECT_EQ(r.reader.ReadIdent(), "True");
  EXPECT_EQ(r.reader.ReadIdent(), "nil");
  EXPECT_EQ(r.reader.ReadIdent(), "Null");
}

TEST(FilerReader, RefusesBadInputWithTheEngineCode) {
  const struct {
    const char* name;
    Bytes bytes;
    void (*read)(TvxReader&);
  } cases[] = {
      {"string where integer", {6, 1, 'a'}, [](TvxReader& r) { r.ReadInteger(); }},
      {"int64 where 32-bit integer", {19, 0, 0, 0, 0, 1, 0, 0, 0}, [](TvxReader& r) { r.ReadInteger(); }},
      {"integer where Boolean", {2, 1}, [](TvxReader& r) { r.ReadBoolean(); }},
      {"integer where string", {2, 1}, [](TvxReader& r) { (void)r.ReadString(); }},
      {"Boolean where wide string", {9}, [](TvxReader& r) { (void)r.ReadWideString(); }},
      {"list end where list begin", {0}, [](TvxReader& r) { r.ReadListBegin(); }},
      {"unknown tag 21", {21, 0}, [](TvxReader& r) { r.ReadInteger(); }},
      {"unknown tag 255 peeked", {255}, [](TvxReader& r) { r.NextValue(); }},
      {"empty stream", {}, [](TvxReader& r) { r.NextValue(); }},
      {"truncated 32-bit integer", {4, 1, 2}, [](TvxReader& r) { r.ReadInteger(); }},
      {"truncated short string", {6, 200, 'a', 'b'}, [](TvxReader& r) { (void)r.ReadString(); }},
      {"long string past the end", {12, 0xE8, 0x03, 0, 0, 'a'}, [](TvxReader& r) { (void)r.ReadString(); }},
      {"huge long string", {12, 0xFF, 0xFF, 0xFF, 0x7F}, [](TvxReader& r) { (void)r.ReadString(); }},
      {"negative long string", {12, 0xFF, 0xFF, 0xFF, 0xFF}, [](TvxReader& r) { (void)r.ReadString(); }},
      {"huge wide string", {18, 0xFF, 0xFF, 0xFF, 0x7F}, [](TvxReader& r) { (void)r.ReadWideString(); }},
      {"negative binary", {10, 0xFE, 0xFF, 0xFF, 0xFF}, [](TvxReader& r) { (void)r.ReadBinary(); }},
      {"list without end", {1, 2, 5}, [](TvxReader& r) {
         r.ReadListBegin();
         while (!r.EndOfList()) r.ReadInteger();
       }},
      {"raw bytes past the end", {1, 2, 3}, [](TvxReader& r) {
         char b[8];
         r.Read(b, 8);
       }},
  };
  for (const auto& c : cases) {
    ReaderOver r(c.bytes);
    int32_t code = 0;
    try {
      c.read(r.reader);
    } catch (const EvxReadError& e) {
      code = e.GetErrorCode();
    }
    EXPECT_EQ(code, vxec::IncompatibleStream) << c.name;
  }
}

TEST(FilerReader, WrongKindLeavesTheValueInPlace) {
  ReaderOver r(Bytes{6, 1, 'a'});
  EXPECT_THROW(r.reader.ReadInteger(), EvxReadError);
  EXPECT_EQ(r.reader.ReadString(), "a");
}

TEST(FilerReader, GivesBackUnreadBytesToTheStream) {
  TvxMemoryStream s;
  {
    TvxWriter w(&s);
    w.WriteInteger(1);
    w.WriteInteger(1000);
    w.WriteString("tail");
  }
  s.SetPosition(0);
  {
    TvxReader r(&s);
    EXPECT_EQ(r.ReadInteger(), 1);
    EXPECT_EQ(r.GetPosition(), 2);
  }
  EXPECT_EQ(s.GetPosition(), 2);
  TvxReader r2(&s);
  EXPECT_EQ(r2.ReadInteger(), 1000);
  EXPECT_EQ(r2.ReadString(), "tail");
}

TEST(FilerWriter, StartsAtTheStreamPositionAndFlushes) {
  TvxMemoryStream s;
  s.Write("ab", 2);
  TvxWriter w(&s);
  w.WriteBoolean(true);
  EXPECT_EQ(w.GetPosition(), 3);
  EXPECT_EQ(s.GetSize(), 2) << "buffered until flushed";
  w.FlushBuffer();
  EXPECT_EQ(Content(s), (Bytes{'a', 'b', 9}));
}

struct UpdatingList {
  std::vector<std::string> items{"old"};
  int updates = 0;
  bool inUpdate = false;
  void BeginUpdate() { inUpdate = true; ++updates; }
  void EndUpdate() { inUpdate = false; }
  void Clear() { items.clear(); }
  void Add(const std::string& s) {
    EXPECT_TRUE(inUpdate);
    items.push_back(s);
  }
};

TEST(FilerReader, ReadStrings) {
  Bytes bytes = Written([](TvxWriter& w) {
    w.WriteListBegin();
    w.WriteString("one");
    w.WriteWideString(u"two");
    w.WriteListEnd();
    w.WriteListBegin();
    w.WriteListEnd();
  });
  ReaderOver r(bytes);
  UpdatingList list;
  r.reader.ReadStrings(list);
  EXPECT_EQ(list.items, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(list.updates, 1);
  EXPECT_FALSE(list.inUpdate);
  std::vector<std::string> plain{"x"};
  r.reader.ReadStrings(plain);
  EXPECT_TRUE(plain.empty());

  ReaderOver bad(Bytes{1, 2, 1, 0});
  UpdatingList l2;
  EXPECT_THROW(bad.reader.ReadStrings(l2), EvxReadError);
  EXPECT_FALSE(l2.inUpdate) << "EndUpdate also on failure";
}

// ---- request and reply -----------------------------------------------------

class FakeProcessor : public IvxRequestProcessor {
 public:
  int32_t ProcessRequest(int32_t messageId, TvxMemoryStream& request, std::unique_ptr<TvxStream>* reply) override {
    lastId = messageId;
    sent.assign(request.GetMemory(), request.GetMemory() + request.GetSize());
    withReply = reply != nullptr;
    if (reply) {
      if (replace) {
        // Hand over a different stream, positioned where the reply begins.
        auto* other = new TvxMemoryStream(0);
        TvxWriter w(other);
        w.WriteString("header");
        w.FlushBuffer();
        int32_t start = other->GetPosition();
        w.WriteInteger(answer);
        w.FlushBuffer();
        other->SetPosition(start);
        reply->reset(other);
      } else {
        TvxWriter w(reply->get());
        w.WriteInteger(answer);
        w.FlushBuffer();
        (*reply)->SetPosition(0);
      }
    }
    return code;
  }
  int32_t lastId = 0;
  Bytes sent;
  bool withReply = false;
  bool replace = false;
  int32_t answer = 0;
  int32_t code = 0;
};

TEST(RequestWriter, SendFlushesAndWrapsTheReply) {
  FakeProcessor p;
  p.answer = 4242;
  TvxRequestWriter w(&p);
  w.WriteInteger(5);
  w.WriteString("req");
  TvxReplyReader* reply = nullptr;
  EXPECT_EQ(w.Send(77, reply), 0);
  EXPECT_EQ(p.lastId, 77);
  EXPECT_TRUE(p.withReply);
  EXPECT_EQ(p.sent, (Bytes{2, 5, 6, 3, 'r', 'e', 'q'}));
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply, w.GetReply());
  EXPECT_EQ(reply->ReadInteger(), 4242);

  auto owned = w.DetachReply();
  EXPECT_EQ(owned.get(), reply);
  EXPECT_EQ(w.GetReply(), nullptr);
  EXPECT_EQ(w.DetachReply(), nullptr);
}

TEST(RequestWriter, ProcessorMayReplaceTheReplyStream) {
  FakeProcessor p;
  p.replace = true;
  p.answer = -7;
  p.code = 11276;
  TvxRequestWriter w(&p);
  TvxReplyReader* reply = nullptr;
  EXPECT_EQ(w.Send(1, reply), 11276);
  EXPECT_EQ(reply->ReadInteger(), -7);
  // A second Send replaces the current reply (the first is freed).
  p.replace = false;
  p.answer = 3;
  EXPECT_EQ(w.Send(2, reply), 11276);
  EXPECT_EQ(reply->ReadInteger(), 3);
}

TEST(RequestWriter, PostSendsWithoutReply) {
  FakeProcessor p;
  TvxRequestWriter w(&p);
  w.WriteBoolean(false);
  EXPECT_EQ(w.Post(9), 0);
  EXPECT_FALSE(w.GetReply());
  EXPECT_FALSE(p.withReply);
  EXPECT_EQ(p.sent, (Bytes{8}));
}

// The streams of finished requests and replies serve the thread's next
// ones (no memory mapped per request): a later request and its reply hold
// exactly their own bytes, never what a longer one left.
TEST(RequestWriter, LaterRequestsReuseTheStreamsAndHoldOnlyTheirOwnBytes) {
  FakeProcessor p;
  const uint8_t* used = nullptr;
  {
    TvxRequestWriter w(&p);
    const std::string text(3000, 'x');
    w.WriteString(text);
    TvxReplyReader* reply = nullptr;
    p.answer = 123456789;
    ASSERT_EQ(w.Send(1, reply), 0);
    EXPECT_EQ(reply->ReadInteger(), 123456789);
    used = w.GetRequestStream().GetMemory();
    EXPECT_GT(p.sent.size(), 3000u);
  }
  TvxRequestWriter w(&p);
  EXPECT_EQ(w.GetRequestStream().GetSize(), 0);
  w.WriteInteger(5);
  TvxReplyReader* reply = nullptr;
  p.answer = 7;
  ASSERT_EQ(w.Send(2, reply), 0);
  EXPECT_EQ(p.sent, (Bytes{2, 5}));
  EXPECT_EQ(reply->ReadInteger(), 7);
  EXPECT_THROW(reply->ReadInteger(), EvxReadError);  // nothing of the longer reply behind it
  EXPECT_EQ(w.GetRequestStream().GetMemory(), used);
}

TEST(ReplyReader, ReadsAnEmptyReplyWithoutStream) {
  TvxReplyReader r(nullptr);
  EXPECT_THROW(r.ReadInteger(), EvxReadError);
}

}  // namespace

// A dropped stream's reservation serves the thread's next stream: whatever
// the earlier stream wrote reads as zero there, up to the end of what it had
// made writable, and a stream growing past the kept pages keeps its content.
// Streams of other threads and streams dropped after their thread's keeper
// went behave alike.
TEST(MemoryStream, AKeptReservationReadsAsFreshMemory) {
  auto check = [] {
    for (int round = 0; round < 6; ++round) {
      std::vector<std::unique_ptr<TvxMemoryStream>> dirty;
      for (int i = 0; i < 5; ++i) {
        dirty.push_back(std::make_unique<TvxMemoryStream>());
        Bytes junk(static_cast<size_t>(20000 + 9000 * i), static_cast<uint8_t>(0xA0 + i));
        dirty.back()->Write(junk.data(), static_cast<int32_t>(junk.size()));
      }
      dirty.clear();
      for (int i = 0; i < 5; ++i) {
        TvxMemoryStream s;
        uint8_t b = 7;
        ASSERT_EQ(s.Write(&b, 1), 1);
        EXPECT_EQ(s.GetCapacity(), 4096);
        EXPECT_EQ(s.GetReservedSize(), 524288);
        s.SetSize(65536);
        const uint8_t* m = s.GetMemory();
        EXPECT_EQ(m[0], 7);
        EXPECT_EQ(std::count(m + 1, m + 65536, 0), 65535) << "round " << round << ", stream " << i;
        Bytes more(100000, 0x5C);
        s.Seek(0, vxsoFromEnd);
        s.Write(more.data(), static_cast<int32_t>(more.size()));
        EXPECT_EQ(s.GetSize(), 165536);
        EXPECT_EQ(s.GetMemory()[165535], 0x5C);
        EXPECT_EQ(s.GetMemory()[1000], 0);
      }
    }
  };
  check();
  std::thread other(check);
  other.join();
  // Cleared, a stream gives its address space back at once.
  TvxMemoryStream s;
  s.Write("x", 1);
  uint8_t* at = s.GetMemory();
  s.Clear();
  void* probe = vxos::ReserveAddressSpaceAt(at, 524288);
  EXPECT_EQ(probe, at);
  if (probe) vxos::ReleaseAddressSpace(probe, 524288);
}

// A stream that was filled and then shrunk (a reply emptied and written
// again, a batch cut back to its last whole entry) hands on a reservation,
// or empties itself in place, with every byte it ever held zeroed, however
// it was filled: by writes, or through its memory after a SetSize.
TEST(MemoryStream, ABufferShrunkAfterFillingIsHandedOnZeroed) {
  struct TCase {
    const char* Name;
    void (*Fill)(TvxMemoryStream& s);
  };
  const TCase cases[] = {
      {"written, then cut", [](TvxMemoryStream& s) {
         Bytes junk(30000, 0xE1);
         s.Write(junk.data(), static_cast<int32_t>(junk.size()));
         s.SetSize(10);
       }},
      {"sized, filled in place, emptied", [](TvxMemoryStream& s) {
         s.SetSize(40000);
         std::memset(s.GetMemory(), 0xE2, 40000);
         s.SetSize(0);
       }},
      {"emptied and written again", [](TvxMemoryStream& s) {
         Bytes junk(20000, 0xE3);
         s.Write(junk.data(), static_cast<int32_t>(junk.size()));
         s.SetSize(5);
         s.SetPosition(0);
         s.Write("abc", 3);
       }},
      {"cut twice, growing between", [](TvxMemoryStream& s) {
         Bytes junk(50000, 0xE4);
         s.Write(junk.data(), static_cast<int32_t>(junk.size()));
         s.SetSize(100);
         s.SetSize(60000);
         std::memset(s.GetMemory() + 100, 0xE5, 200);
         s.SetSize(7);
       }},
  };
  auto allZero = [](TvxMemoryStream& s) {
    s.SetSize(65536);
    return std::count(s.GetMemory(), s.GetMemory() + 65536, 0) == 65536;
  };
  for (const TCase& c : cases) {
    for (int round = 0; round < 3; ++round) {
      {
        TvxMemoryStream s;
        c.Fill(s);
      }
      TvxMemoryStream next;
      EXPECT_TRUE(allZero(next)) << c.Name << ", handed on, round " << round;
    }
    TvxMemoryStream s;
    c.Fill(s);
    const int32_t capacity = s.GetCapacity();
    uint8_t* memory = s.GetMemory();
    s.msEmptyZeroed();
    EXPECT_EQ(s.GetSize(), 0) << c.Name;
    EXPECT_EQ(s.GetPosition(), 0) << c.Name;
    EXPECT_EQ(s.GetCapacity(), capacity) << c.Name;
    EXPECT_EQ(s.GetMemory(), memory) << c.Name;
    EXPECT_TRUE(allZero(s)) << c.Name << ", emptied in place";
    // Filled again and emptied again: the mark starts over.
    c.Fill(s);
    s.msEmptyZeroed();
    EXPECT_TRUE(allZero(s)) << c.Name << ", emptied in place twice";
  }
}
