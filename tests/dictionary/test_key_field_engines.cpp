// Tests of vxsdKeyFieldEngineBase.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "key_test_util.h"
#include "vxosNls.h"

using vxtest::Bytes;
using vxtest::Hex;
using vxtest::KeyOf;
using vxtest::KeyTable;

namespace {

Bytes Le(uint64_t v, int n) {
  Bytes b;
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b;
}
Bytes DoubleBytes(double d) {
  Bytes b(8);
  std::memcpy(b.data(), &d, 8);
  return b;
}
Bytes FloatBytes(float f) {
  Bytes b(4);
  std::memcpy(b.data(), &f, 4);
  return b;
}
// 80-bit extended: mantissa (64 bits, integer bit set) and sign/exponent.
Bytes Extended(bool negative, uint16_t exponent, uint64_t mantissa) {
  Bytes b = Le(mantissa, 8);
  uint16_t se = static_cast<uint16_t>(exponent | (negative ? 0x8000 : 0));
  b.push_back(static_cast<uint8_t>(se));
  b.push_back(static_cast<uint8_t>(se >> 8));
  return b;
}
Bytes Text(const std::string& s) {
  Bytes b;
  for (char c : s) b.push_back(static_cast<uint8_t>(c));
  return b;
}
Bytes Short(const std::string& s) {
  Bytes b = Text(s);
  b.insert(b.begin(), static_cast<uint8_t>(s.size()));
  return b;
}
Bytes Wide(const std::u16string& s) {
  Bytes b;
  for (char16_t c : s) {
    b.push_back(static_cast<uint8_t>(c));
    b.push_back(static_cast<uint8_t>(c >> 8));
  }
  return b;
}

// ---- Ordering of every keyable type --------------------------------------------------------------
// Values in ascending order, as raw field bytes. Every pair of keys, every
// pair of records and the descending key field must agree with that order.
struct OrderCase {
  const char* what;
  TvxFieldType type;
  int32_t units;
  std::vector<Bytes> ascending;
  int32_t decimals = 0;
};

std::vector<OrderCase> OrderCases() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  (void)nan;
  return {
      {"Boolean", vxtBoolean, 0, {{0}, {1}}},
      {"Char (bytes, no locale)", vxtChar, 0, {{'A'}, {'B'}, {'a'}, {0xE9}}},
      {"WideChar", vxtWideChar, 0, {Wide(u"a"), Wide(u"b"), Wide(u"z")}},
      {"Byte", vxtByte, 0, {{0}, {7}, {255}}},
      {"Word16", vxtWord16, 0, {Le(0, 2), Le(0x00FF, 2), Le(0x0100, 2), Le(0xFFFF, 2)}},
      {"Word32", vxtWord32, 0, {Le(0, 4), Le(0xFF, 4), Le(0x100, 4), Le(0x80000000u, 4), Le(0xFFFFFFFFu, 4)}},
      {"AutoInc", vxtAutoInc, 0, {Le(1, 4), Le(0x10000, 4), Le(0xFFFFFFFFu, 4)}},
      {"RecRev", vxtRecRev, 0, {Le(1, 4), Le(0x7FFFFFFF, 4), Le(0x80000000u, 4)}},
      {"Int8", vxtInt8, 0, {{0x80}, {0xFF}, {0}, {0x7F}}},
      {"Int16", vxtInt16, 0, {Le(0x8000, 2), Le(0xFFFF, 2), Le(0, 2), Le(0x00FF, 2), Le(0x0100, 2)}},
      {"Int32", vxtInt32, 0, {Le(0x80000000u, 4), Le(0xFFFFFFFFu, 4), Le(0, 4), Le(5, 4), Le(0x7FFFFFFF, 4)}},
      {"Date", vxtDate, 0, {Le(1, 4), Le(693594, 4), Le(730120, 4)}},
      {"Time", vxtTime, 0, {Le(0, 4), Le(1000, 4), Le(86399999, 4)}},
      {"Int64 (high half signed, low half unsigned)",
       vxtInt64,
       0,
       {Le(0x8000000000000000ull, 8), Le(0xFFFFFFFF00000000ull, 8), Le(0xFFFFFFFFFFFFFFFFull, 8), Le(0, 8),
        Le(0xFFFFFFFFull, 8), Le(0x100000000ull, 8)}},
      {"Currency", vxtCurrency, 0, {Le(uint64_t(-55000), 8), Le(0, 8), Le(12500, 8)}},
      {"BCD", vxtBCD, 0, {Le(uint64_t(-1), 8), Le(1, 8), Le(0x100000000ull, 8)}},
      {"Single", vxtSingle, 0, {FloatBytes(-1e30f), FloatBytes(-1.5f), FloatBytes(0), FloatBytes(2.5f), FloatBytes(1e30f)}},
      {"Double", vxtDouble, 0, {DoubleBytes(-1e300), DoubleBytes(-1), DoubleBytes(0), DoubleBytes(1e-300), DoubleBytes(1)}},
      {"DateTime", vxtDateTime, 0, {DoubleBytes(1000), DoubleBytes(5e10), DoubleBytes(6e10)}},
      {"Interval", vxtInterval, 0, {DoubleBytes(-5), DoubleBytes(0), DoubleBytes(7)}},
      {"Extended",
       vxtExtended,
       0,
       {Extended(true, 0x4010, 0x8000000000000000ull), Extended(true, 0x3FFF, 0xC000000000000000ull),
        Extended(false, 0, 0), Extended(false, 0x3FFE, 0x8000000000000000ull),
        Extended(false, 0x3FFF, 0x8000000000000001ull), Extended(false, 0x4000, 0x8000000000000000ull)}},
      {"ByteArray", vxtByteArray, 3, {{0, 0, 0}, {0, 1, 0}, {0, 2, 0}, {1, 0, 0}, {0xFF, 0, 0}}},
      {"ShortString (prefix, then length)", vxtShortString, 6, {Short(""), Short("A"), Short("AB"), Short("ABC"), Short("B"), Short("a")}},
      {"NullString", vxtNullString, 6, {Text(""), Text("A"), Text("AB"), Text("ABC"), Text("B"), Text("a")}},
      {"WideString (collated)", vxtWideString, 5, {Wide(u""), Wide(u"a"), Wide(u"ab"), Wide(u"B"), Wide(u"c")}},
      {"Guid (bytes)",
       vxtGuid,
       0,
       {Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0},
        Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}},
  };
}

TEST(KeyFieldEngines, EveryTypeOrdersKeysAndRecordsTheSameWay) {
  for (const auto& c : OrderCases()) {
    for (bool ascending : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (ascending ? " ascending" : " descending"));
      KeyTable t;
      int f = t.AddField(c.type, c.units, false, c.decimals);
      t.AddKeyField(f, ascending);
      auto e = t.Engine();
      std::vector<Bytes> records, keys;
      for (const Bytes& v : c.ascending) {
        Bytes r = t.Record();
        t.SetRaw(r, f, v);
        records.push_back(r);
        keys.push_back(KeyOf(*e, r));
      }
      for (size_t i = 0; i < keys.size(); ++i)
        for (size_t j = 0; j < keys.size(); ++j) {
          int expected = i < j ? -1 : (i > j ? 1 : 0);
          if (!ascending) expected = -expected;
          EXPECT_EQ(e->CompareKeysFull(keys[i].data(), keys[j].data()), expected) << i << " vs " << j;
          EXPECT_EQ(e->CompareRecordsFull(records[i].data(), records[j].data()), expected) << i << " vs " << j;
        }
    }
  }
}

TEST(KeyFieldEngines, UnorderedFloatsAreEqualToEverything) {
  KeyTable t;
  int f = t.AddField(vxtDouble);
  t.AddKeyField(f);
  auto e = t.Engine();
  Bytes a = t.Record(), b = t.Record();
  t.SetRaw(a, f, DoubleBytes(std::numeric_limits<double>::quiet_NaN()));
  t.SetRaw(b, f, DoubleBytes(1));
  EXPECT_EQ(e->CompareKeysFull(KeyOf(*e, a).data(), KeyOf(*e, b).data()), 0);
  Bytes x = Extended(false, 0x7FFF, 0xC000000000000000ull);  // extended NaN
  KeyTable t2;
  int g = t2.AddField(vxtExtended);
  t2.AddKeyField(g);
  auto e2 = t2.Engine();
  Bytes c = t2.Record(), d = t2.Record();
  t2.SetRaw(c, g, x);
  t2.SetRaw(d, g, Extended(true, 0x3FFF, 0x8000000000000000ull));
  EXPECT_EQ(e2->CompareKeysFull(KeyOf(*e2, c).data(), KeyOf(*e2, d).data()), 0);
}

// ---- Key bytes ----------------------------------------------------------------------------------
TEST(KeyFieldEngines, KeyBytesOfRecordFields) {
  struct Case {
    const char* what;
    TvxFieldType type;
    int32_t units;
    TvxVariant value;
    std::string bytes;  // the key field's bytes
  };
  const Case cases[] = {
      {"Boolean true", vxtBoolean, 0, TvxVariant(true), "01"},
      {"Int32 5", vxtInt32, 0, TvxVariant(int32_t(5)), "05 00 00 00"},
      {"Int32 -2", vxtInt32, 0, TvxVariant(int32_t(-2)), "FE FF FF FF"},
      {"Int64 2^40", vxtInt64, 0, TvxVariant(int64_t(1) << 40), "00 00 00 00 00 01 00 00"},
      {"Word16 258", vxtWord16, 0, TvxVariant(int32_t(258)), "02 01"},
      {"Currency 1.25", vxtCurrency, 0, TvxVariant::Currency(12500), "D4 30 00 00 00 00 00 00"},
      {"Double 1.0", vxtDouble, 0, TvxVariant(1.0), "00 00 00 00 00 00 F0 3F"},
      {"ShortString AB of 5", vxtShortString, 5, TvxVariant(u"AB"), "02 41 42 00 00 00"},
      {"NullString AB of 5", vxtNullString, 5, TvxVariant(u"AB"), "41 42 00 00 00 00"},
      {"WideString A of 2", vxtWideString, 2, TvxVariant(u"A"), "41 00 00 00 00 00"},
      {"Guid", vxtGuid, 0, TvxVariant(u"{00112233-4455-6677-8899-AABBCCDDEEFF}"),
       "33 22 11 00 55 44 77 66 88 99 AA BB CC DD EE FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KeyTable t;
    int f = t.AddField(c.type, c.units);
    t.AddKeyField(f);
    auto e = t.Engine();
    Bytes r = t.Record();
    t.Set(r, f, c.value);
    Bytes k = KeyOf(*e, r);
    EXPECT_EQ(k[0], 0xFE) << "null bitmap: bit 0 cleared, the unused bits stay set";
    EXPECT_EQ(Hex(k.data() + 1, k.size() - 1), c.bytes);
    auto* kfe = static_cast<TvxCompKeyEngine&>(*e).GetKeyFieldEngine(0);
    EXPECT_TRUE(kfe->GetExactValue());
  }
}

TEST(KeyFieldEngines, TextKeysWithAndWithoutCaseAndLocale) {
  struct Case {
    const char* what;
    TvxFieldType type;
    bool locale;      // en-US on the table
    bool ignoreCase;  // a text key field with ignore case
    const char16_t* a;
    const char16_t* b;
    int expected;
  };
  const Case cases[] = {
      {"bytes: B before a", vxtNullString, false, false, u"B", u"a", -1},
      {"bytes, case ignored: a equals A", vxtNullString, false, true, u"abc", u"ABC", 0},
      {"bytes, case ignored: a before B", vxtShortString, false, true, u"a", u"B", -1},
      {"short bytes: shorter first", vxtShortString, false, false, u"AB", u"ABC", -1},
      {"locale: a before B", vxtNullString, true, false, u"a", u"B", -1},
      {"locale: a before A, both before b", vxtShortString, true, false, u"a", u"A", -1},
      {"locale: A before b", vxtShortString, true, false, u"A", u"b", -1},
      {"locale, case ignored: a equals A", vxtShortString, true, true, u"a", u"A", 0},
      {"locale: accent sorts with its letter", vxtNullString, true, false, u"\u00E9", u"f", -1},
      {"char, locale: a before B", vxtChar, true, false, u"a", u"B", -1},
      {"char, case ignored: a equals A", vxtChar, false, true, u"a", u"A", 0},
      {"wide, case ignored: a equals A", vxtWideString, false, true, u"abc", u"ABC", 0},
      {"wide: collated a before B", vxtWideString, false, false, u"a", u"B", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KeyTable t;
    if (c.locale) t.dict->AddLocaleDescriptor()->SetLocale(0x0409);
    int f = t.AddField(c.type, c.type == vxtChar ? 0 : 8);
    t.AddKeyField(f, true, nbTop, true, c.ignoreCase);
    auto e = t.Engine();
    Bytes ra = t.Record(), rb = t.Record();
    t.Set(ra, f, TvxVariant(c.a));
    t.Set(rb, f, TvxVariant(c.b));
    Bytes ka = KeyOf(*e, ra), kb = KeyOf(*e, rb);
    EXPECT_EQ(e->CompareKeysFull(ka.data(), kb.data()), c.expected);
    EXPECT_EQ(e->CompareKeysFull(kb.data(), ka.data()), -c.expected);
    EXPECT_EQ(e->CompareRecordsFull(ra.data(), rb.data()), c.expected);
  }
}

// Wide text keys compare as the platform compares the texts, whether the
// key field looked its locale up once (a locale of its own) or looks it up
// on each compare (no locale: the default one), on random texts that reach
// every branch of the collation: letters of both cases, accented letters
// precomposed and with a combining mark, hyphens and apostrophes (word
// sort), digits, units beyond the weight tables and surrogate pairs, equal
// texts and prefixes; keys short enough for the compare's stack copies and
// longer ones.
TEST(KeyFieldEngines, WideTextKeysCompareAsThePlatformUnderEveryLocaleAndFlag) {
  struct Setting {
    uint32_t lcid;    // 0: no locale on the table
    uint32_t flags;   // the locale's compare flags
    bool ignoreCase;  // the text key field's own
    int32_t units;
    bool descending = false;
  };
  const Setting settings[] = {
      {0x0409, vxos::NORM_IGNORENONSPACE, false, 16}, {0x0409, 0, true, 16},
      {0x0409, vxos::SORT_STRINGSORT, false, 8},      {0x041D, 0, false, 12},
      {0x0407, vxos::NORM_IGNORENONSPACE, true, 100}, {0x0409, vxos::NORM_IGNOREWIDTH, false, 16},
      {0, 0, false, 16},                              {0x040E, vxos::NORM_IGNORESYMBOLS, false, 16},
      {0x0409, 0, false, 16, true},                   {0x0407, vxos::NORM_IGNORENONSPACE, false, 31, true},
  };
  const std::u16string alphabet =
      u"aAbBcCkKzZ\u00E9\u00C9\u00E5\u00F6\u00DF\u0301-'0 9\u4E00\uFF21";
  std::mt19937 g(3917);
  for (const Setting& st : settings) {
    SCOPED_TRACE(testing::Message() << "locale " << st.lcid << " flags " << st.flags << " ignore case "
                                    << st.ignoreCase << " units " << st.units << " descending " << st.descending);
    KeyTable t;
    if (st.lcid != 0) {
      TvxLocaleDescriptor* l = t.dict->AddLocaleDescriptor();
      l->SetLocale(st.lcid);
      l->SetCompareFlags(st.flags);
    }
    const int f = t.AddField(vxtWideString, st.units);
    t.AddKeyField(f, !st.descending, nbTop, true, st.ignoreCase);
    auto e = t.Engine();
    auto* comp = dynamic_cast<TvxCompKeyEngine*>(e.get());
    ASSERT_NE(comp, nullptr);
    const uint32_t flags = (st.lcid != 0 ? st.flags : 0) | (st.ignoreCase ? vxos::NORM_IGNORECASE : 0);
    // A search key prepared once (TvxKeyProbe) answers as CompareKeys,
    // a null key on either side included.
    TvxKeyProbe probe;
    Bytes nullKey(static_cast<size_t>(e->GetKeyLength()));
    e->InitKey(nullKey.data());
    auto probed = [&](const Bytes& stored, const Bytes& key) {
      probe.Prepare(comp, e.get(), key.data());
      return probe.Compare(stored.data());
    };
    auto text = [&] {
      std::u16string w;
      const int n = static_cast<int>(g() % static_cast<uint32_t>(std::min(st.units, 12) + 1));
      while (static_cast<int>(w.size()) < n) {
        if (g() % 16 == 0 && static_cast<int>(w.size()) + 2 <= n) {
          w += u"\U0001F600";
          continue;
        }
        w += alphabet[g() % alphabet.size()];
      }
      return w;
    };
    for (int i = 0; i < 600; ++i) {
      std::u16string a = text(), b = text();
      // Texts that differ only where a flag or a later level decides:
      // equal, of other case, of other accents, with a hyphen, a prefix.
      if (i % 6 == 0) b = a;
      if (i % 6 == 1) {
        b = a;
        for (char16_t& c : b)
          if (c < 128 && std::isalpha(c) && g() % 2) c ^= 0x20;
      }
      if (i % 6 == 2) {
        b = a;
        for (char16_t& c : b)
          if (c == u'\u00E9') c = g() % 2 ? u'e' : u'\u00C9';
      }
      if (i % 6 == 3 && static_cast<int>(a.size()) < std::min(st.units, 12)) {
        b = a;
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(g() % (a.size() + 1)), g() % 2 ? u'-' : u'\'');
      }
      if (i % 6 == 4 && !a.empty()) b = a.substr(0, a.size() / 2);
      Bytes ra = t.Record(), rb = t.Record();
      t.Set(ra, f, TvxVariant(a));
      t.Set(rb, f, TvxVariant(b));
      const int collated = vxos::CompareStringW(st.lcid, flags, a, b) - 2;
      ASSERT_GE(collated, -1) << "the platform refused the texts";
      const int expected = st.descending ? -collated : collated;
      Bytes ka = KeyOf(*e, ra), kb = KeyOf(*e, rb);
      ASSERT_EQ(e->CompareKeysFull(ka.data(), kb.data()), expected) << i << ": " << Hex(ka.data(), ka.size())
                                                                    << " against " << Hex(kb.data(), kb.size());
      ASSERT_EQ(e->CompareKeysFull(kb.data(), ka.data()), -expected) << i;
      ASSERT_EQ(e->CompareRecordsFull(ra.data(), rb.data()), expected) << i;
      ASSERT_EQ(probed(ka, kb), expected) << i;
      ASSERT_EQ(probed(kb, ka), -expected) << i;
      ASSERT_EQ(probed(ka, nullKey), e->CompareKeysFull(ka.data(), nullKey.data())) << i;
      ASSERT_EQ(probed(nullKey, ka), e->CompareKeysFull(nullKey.data(), ka.data())) << i;
    }
  }
}

// Null strings keyed by their bytes (no locale, case kept) order as their
// bytes up to the first zero, a shorter text first, at most the key's
// characters: on random texts of few distinct bytes (many shared
// prefixes), high bytes, lengths on both sides of every eight-byte group,
// and junk after the terminator where a key is read in place. A search key
// prepared once (TvxKeyProbe) answers the same in both directions, with
// NULLs first and last on either side: from its byte words where the text
// and its zero fit them and the key holds eight bytes (keys of 3 units do
// not; texts longer than 31 bytes go to the key field's compare), a group
// at the key's end read from its last eight bytes (12 and 21 units).
TEST(KeyFieldEngines, ByteTextKeysOrderAsTheirBytesUpToTheirEnd) {
  struct TSetting {
    int32_t units;
    bool ascending;
    TvxNullBehaviour nulls;
  };
  const TSetting settings[] = {{3, true, nbTop},    {8, true, nbTop},     {12, true, nbTop},
                               {16, true, nbTop},   {21, true, nbTop},    {21, false, nbTop},
                               {16, false, nbBottom}, {12, true, nbBottom}, {40, true, nbTop}};
  for (const TSetting& st : settings) {
    SCOPED_TRACE(testing::Message() << "units " << st.units << " ascending " << st.ascending << " nulls "
                                    << static_cast<int>(st.nulls));
    const int32_t units = st.units;
    KeyTable t;
    const int f = t.AddField(vxtNullString, units);
    t.AddKeyField(f, st.ascending, st.nulls, true, false);
    auto e = t.Engine();
    auto* comp = dynamic_cast<TvxCompKeyEngine*>(e.get());
    ASSERT_NE(comp, nullptr);
    const TvxCompositeKeyFieldEngine* kf = comp->GetKeyFieldEngine(0);
    const size_t chars = static_cast<size_t>(kf->GetKeyFieldLength() - 1);
    const size_t at = static_cast<size_t>(comp->GetKeyFieldOffset(0));
    const uint8_t alphabet[] = {'a', 'b', 0x01, 0x7F, 0x80, 0xFF};
    std::mt19937 g(4111);
    auto text = [&] {
      std::string s(g() % (static_cast<uint32_t>(units) + 1), 'a');
      for (char& c : s) c = static_cast<char>(alphabet[g() % std::size(alphabet)]);
      return s;
    };
    // The key of `s` with its bytes after the terminator replaced by junk.
    auto key = [&](const std::string& s) {
      Bytes r = t.Record();
      t.SetRaw(r, f, Text(s));
      Bytes k = KeyOf(*e, r);
      for (size_t i = at + s.size() + 1; i < at + chars + 1 && i < k.size(); ++i) k[i] = static_cast<uint8_t>(g());
      return k;
    };
    const Bytes nullKey = KeyOf(*e, t.Record());
    const int nullFirst = st.nulls == nbBottom ? 1 : -1;  // a NULL against a value
    TvxKeyProbe probe;
    // Every other key prepared from the key engine's shape taken once (as
    // an index engine prepares its searches' probes), on the same probe
    // that a NULL or another text was prepared on just before.
    const TvxKeyProbe::TShape shape = TvxKeyProbe::Shape(comp);
    const auto prepare = [&](int i, const Bytes& k) {
      if (i % 2)
        probe.Prepare(shape, e.get(), k.data());
      else
        probe.Prepare(comp, e.get(), k.data());
    };
    int byWords = 0;
    for (int i = 0; i < 3000; ++i) {
      std::string a = text(), b = text();
      if (i % 4 == 0) b = a;
      if (i % 4 == 1) b = a.substr(0, a.size() - std::min<size_t>(a.size(), g() % 3));
      const std::string ca = a.substr(0, chars), cb = b.substr(0, chars);
      const int c = ca.compare(cb);  // unsigned bytes: char_traits<char> compares as unsigned char
      const int expected = (c < 0 ? -1 : (c > 0 ? 1 : 0)) * (st.ascending ? 1 : -1);
      const Bytes ka = key(a), kb = key(b);
      ASSERT_EQ(e->CompareKeysFull(ka.data(), kb.data()), expected) << i << " " << Hex(ka.data(), ka.size());
      ASSERT_EQ(e->CompareKeysFull(kb.data(), ka.data()), -expected) << i;
      prepare(i, kb);
      byWords += probe.GetByteGroups() > 0;
      ASSERT_EQ(probe.Compare(ka.data()), expected) << i << " " << Hex(ka.data(), ka.size()) << " against "
                                                    << Hex(kb.data(), kb.size());
      ASSERT_EQ(probe.Compare(nullKey.data()), nullFirst) << i;
      prepare(i / 2, nullKey);
      ASSERT_EQ(probe.Compare(ka.data()), -nullFirst) << i;
      ASSERT_EQ(probe.Compare(nullKey.data()), 0) << i;
    }
    // The probe's bound over keys laid out in their order, as an index node
    // holds them (NULLs, equal texts with different junk after the zero):
    // the first place of a window whose key CompareKeys does not rank below
    // the probe (with `upper`: ranks above it), the window's end if none.
    std::vector<Bytes> sorted;
    for (int i = 0; i < 160; ++i) sorted.push_back(i % 20 == 0 ? nullKey : key(text()));
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](const Bytes& a, const Bytes& b) { return e->CompareKeysFull(a.data(), b.data()) < 0; });
    const auto stride = static_cast<int32_t>(sorted[0].size());
    const auto n = static_cast<int32_t>(sorted.size());
    Bytes node;
    for (const Bytes& k : sorted) node.insert(node.end(), k.begin(), k.end());
    int bounded = 0;
    for (int i = 0; i < 400; ++i) {
      // A third of them the text of a key laid out (a NULL's: the empty text).
      const auto* laid = reinterpret_cast<const char*>(sorted[g() % sorted.size()].data() + at);
      const Bytes sought = i % 3 == 0 ? key(std::string(laid, strnlen(laid, chars))) : key(text());
      prepare(i, sought);
      if (probe.GetByteGroups() == 0) continue;
      ++bounded;
      int32_t lo = static_cast<int32_t>(g() % 8), hi = n - static_cast<int32_t>(g() % 8);
      if (i % 2) lo = 0, hi = n;
      for (const bool upper : {false, true}) {
        int32_t expected = lo;
        while (expected < hi) {
          const int c = e->CompareKeysFull(sorted[static_cast<size_t>(expected)].data(), sought.data());
          if (!(c < 0 || (upper && c == 0))) break;
          ++expected;
        }
        ASSERT_EQ(probe.BytesBound(node.data(), stride, lo, hi, upper), expected)
            << i << " upper " << upper << " " << Hex(sought.data(), sought.size());
      }
    }
    EXPECT_EQ(bounded > 0, units != 3);
    // Every key of eight bytes or more was probed from its words but where
    // its text with the zero took more than four groups.
    if (units == 3)
      EXPECT_EQ(byWords, 0);
    else if (units < 32)
      EXPECT_EQ(byWords, 3000);
    else
      EXPECT_GT(byWords, 1000);
  }
}

TEST(KeyFieldEngines, GuidTextKeyFieldOrdersByText) {
  // Bytes 0..3 hold Data1 little-endian: by bytes A sorts first, by text B.
  const char16_t* a = u"{00000002-0000-0000-0000-000000000000}";
  const char16_t* b = u"{00000100-0000-0000-0000-000000000000}";
  for (bool text : {false, true}) {
    SCOPED_TRACE(text ? "text key field" : "plain key field");
    KeyTable t;
    int f = t.AddField(vxtGuid);
    t.AddKeyField(f, true, nbTop, text);
    auto e = t.Engine();
    Bytes ra = t.Record(), rb = t.Record();
    t.Set(ra, f, TvxVariant(a));
    t.Set(rb, f, TvxVariant(b));
    EXPECT_EQ(e->CompareKeysFull(KeyOf(*e, ra).data(), KeyOf(*e, rb).data()), text ? -1 : 1);
  }
}

TEST(KeyFieldEngines, FmtBcdKeysCompareNumerically) {
  KeyTable t;
  int f = t.AddField(vxtFmtBCD, 10, false, 2);
  t.AddKeyField(f);
  auto e = t.Engine();
  const char16_t* values[] = {u"-12.5", u"-0.01", u"0", u"3.25", u"100"};
  std::vector<Bytes> keys;
  for (auto v : values) {
    Bytes r = t.Record();
    t.Set(r, f, TvxVariant(v));
    keys.push_back(KeyOf(*e, r));
  }
  for (size_t i = 0; i + 1 < keys.size(); ++i) EXPECT_EQ(e->CompareKeysFull(keys[i].data(), keys[i + 1].data()), -1) << i;
}

// ---- Partial compares ---------------------------------------------------------------------------------
TEST(KeyFieldEngines, PartialComparesOfStrings) {
  struct Case {
    const char* what;
    TvxFieldType type;
    bool locale;
    const char16_t* a;
    const char16_t* b;
    int32_t length;
    int expected;
  };
  const int32_t first = vxPartialLengthOfValue1, second = vxPartialLengthOfValue2;
  const Case cases[] = {
      {"null: ABC ~ ABD on 2", vxtNullString, false, u"ABC", u"ABD", 2, 0},
      {"null: ABC < ABD on 3", vxtNullString, false, u"ABC", u"ABD", 3, -1},
      {"null: AB ~ ABZ on the first's length", vxtNullString, false, u"AB", u"ABZ", first, 0},
      {"null: ABZ > AB on the first's length", vxtNullString, false, u"ABZ", u"AB", first, 1},
      {"null: ABZ ~ AB on the second's length", vxtNullString, false, u"ABZ", u"AB", second, 0},
      {"short: AB ~ ABZ on the first's length", vxtShortString, false, u"AB", u"ABZ", first, 0},
      {"short: ABC ~ ABD on 2", vxtShortString, false, u"ABC", u"ABD", 2, 0},
      {"short, locale: ab ~ ABD on 2 differs by case", vxtShortString, true, u"ab", u"ABD", 2, -1},
      {"null, locale: abc ~ abd on 2", vxtNullString, true, u"abc", u"abd", 2, 0},
      {"wide: abc ~ abd on 2", vxtWideString, false, u"abc", u"abd", 2, 0},
      {"wide: ab ~ abz on the first's length", vxtWideString, false, u"ab", u"abz", first, 0},
      {"byte array: on 1", vxtByteArray, false, u"", u"", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KeyTable t;
    if (c.locale) t.dict->AddLocaleDescriptor()->SetLocale(0x0409);
    int f = t.AddField(c.type, 6);
    t.AddKeyField(f);
    auto e = t.Engine();
    Bytes ra = t.Record(), rb = t.Record();
    if (c.type == vxtByteArray) {
      t.SetRaw(ra, f, {1, 2});
      t.SetRaw(rb, f, {1, 3});
    } else {
      t.Set(ra, f, TvxVariant(c.a));
      t.Set(rb, f, TvxVariant(c.b));
    }
    Bytes ka = KeyOf(*e, ra), kb = KeyOf(*e, rb);
    EXPECT_EQ(e->CompareKeys(ka.data(), kb.data(), 0, c.length), c.expected);
    EXPECT_EQ(e->CompareRecords(ra.data(), rb.data(), 0, 0, 0, c.length), c.expected);
  }
}

// ---- Truncation, conversion, multi-byte code pages --------------------------------------------------------
TEST(KeyFieldEngines, OverrideLengthInCharactersCutsTheKey) {
  KeyTable t;
  int f = t.AddField(vxtNullString, 10);
  TvxKeyFieldDescriptor* kf = t.AddKeyField(f);
  kf->SetOverrideLengthChars(3);
  auto e = t.Engine();
  EXPECT_EQ(e->GetKeyLength(), 1 + 4);
  auto* kfe = static_cast<TvxCompKeyEngine&>(*e).GetKeyFieldEngine(0);
  EXPECT_FALSE(kfe->GetExactValue());
  EXPECT_EQ(kfe->GetBuildLength(), 4);
  Bytes a = t.Record(), b = t.Record();
  t.Set(a, f, TvxVariant(u"ABCDEF"));
  t.Set(b, f, TvxVariant(u"ABCXYZ"));
  Bytes k = KeyOf(*e, a);
  EXPECT_EQ(Hex(k.data(), k.size()), "FE 41 42 43 00");
  // Records compare on their keys: equal on the first three characters.
  EXPECT_EQ(e->CompareRecordsFull(a.data(), b.data()), 0);

  // The same on short and wide strings.
  KeyTable s;
  int g = s.AddField(vxtShortString, 10);
  s.AddKeyField(g)->SetOverrideLengthChars(2);
  int h = s.AddField(vxtWideString, 10);
  s.AddKeyField(h)->SetOverrideLengthChars(2);
  auto es = s.Engine();
  Bytes r = s.Record();
  s.Set(r, g, TvxVariant(u"ABCD"));
  s.Set(r, h, TvxVariant(u"xyz"));
  Bytes ks = KeyOf(*es, r);
  EXPECT_EQ(Hex(ks.data(), ks.size()), "FC 02 41 42 78 00 79 00 00 00");
}

TEST(KeyFieldEngines, TextIsConvertedToTheKeyCodePage) {
  // The field stores 1252 text; the key field's locale (Russian) has 1251.
  KeyTable t;
  int f = t.AddField(vxtShortString, 8);
  TvxKeyFieldDescriptor* kf = t.AddKeyField(f);
  kf->AddLocaleDescriptor()->SetLocale(0x0419);
  t.F().GetField(f)->AddLocaleDescriptor()->SetLocale(0x0409);
  auto e = t.Engine();
  auto* kfe = static_cast<TvxCompKeyEngine&>(*e).GetKeyFieldEngine(0);
  EXPECT_EQ(kfe->GetFieldCodePage(), 1252);
  EXPECT_EQ(kfe->GetKeyCodePage(), 1251);
  EXPECT_FALSE(kfe->GetExactValue());
  Bytes r = t.Record();
  t.SetRaw(r, f, {3, 'a', 0xC4, 'b'});  // "aÄb" in 1252
  Bytes k = KeyOf(*e, r);
  // Ä has no place in 1251 and takes its best fit A.
  EXPECT_EQ(Hex(k.data() + 1, 4), "03 61 41 62");
  TvxVariant v;
  e->KeyToVariant(k.data(), 0, v);
  EXPECT_EQ(v.AsOleStr(), u"aAb");
}

TEST(KeyFieldEngines, MultiByteTextIsCutAtWholeCharacters) {
  struct Case {
    const char* what;
    int32_t overrideBytes;
    std::string key;  // the key field's bytes
  };
  // 日本語 in code page 932: 93 FA 96 7B 8C EA.
  const Case cases[] = {
      {"three characters in four bytes: one fits", 0, "93 FA 00 00"},
      {"three characters in seven bytes: all fit", 7, "93 FA 96 7B 8C EA 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KeyTable t;
    t.dict->AddLocaleDescriptor()->SetLocale(0x0411);
    int f = t.AddField(vxtNullString, 10);
    TvxKeyFieldDescriptor* kf = t.AddKeyField(f);
    kf->SetOverrideLengthChars(3);
    kf->SetOverrideLengthBytes(c.overrideBytes);
    auto e = t.Engine();
    Bytes r = t.Record();
    t.SetRaw(r, f, {0x93, 0xFA, 0x96, 0x7B, 0x8C, 0xEA, 0x82, 0xC5, 0x82, 0xB7});
    Bytes k = KeyOf(*e, r);
    EXPECT_EQ(Hex(k.data() + 1, k.size() - 1), c.key);
  }
}

TEST(KeyFieldEngines, PartialCompareInAMultiByteKeyCodePageCountsCharacters) {
  KeyTable t;
  t.dict->AddLocaleDescriptor()->SetLocale(0x0411);
  int f = t.AddField(vxtNullString, 10);
  t.AddKeyField(f);
  auto e = t.Engine();
  Bytes a = t.Record(), b = t.Record();
  t.SetRaw(a, f, {0x93, 0xFA, 0x96, 0x7B, 0x8C, 0xEA});  // 日本語
  t.SetRaw(b, f, {0x93, 0xFA, 0x96, 0x7B, 0x90, 0x6C});  // 日本人
  Bytes ka = KeyOf(*e, a), kb = KeyOf(*e, b);
  EXPECT_EQ(e->CompareKeys(ka.data(), kb.data(), 0, 2), 0);
  EXPECT_NE(e->CompareKeys(ka.data(), kb.data(), 0, 3), 0);
}

// ---- Nulls and direction ------------------------------------------------------------------------------------
TEST(KeyFieldEngines, DescendingIntegersAndTheirNulls) {
  struct Case {
    TvxNullBehaviour nulls;
    int nullAgainst5;  // comparison of the null key with the key of 5
  };
  const Case cases[] = {{nbTop, -1}, {nbBottom, 1}, {nbAsAscend, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(vxNullBehaviourNames[c.nulls]);
    KeyTable t;
    int f = t.AddField(vxtInt32);
    t.AddKeyField(f, false, c.nulls);
    auto e = t.Engine();
    Bytes r5 = t.Record(), r3 = t.Record(), rn = t.Record();
    t.Set(r5, f, TvxVariant(int32_t(5)));
    t.Set(r3, f, TvxVariant(int32_t(3)));
    Bytes k5 = KeyOf(*e, r5), k3 = KeyOf(*e, r3), kn = KeyOf(*e, rn);
    EXPECT_EQ(e->CompareKeysFull(k5.data(), k3.data()), -1);
    EXPECT_EQ(e->CompareKeysFull(kn.data(), k5.data()), c.nullAgainst5);
    EXPECT_EQ(e->CompareKeysFull(k5.data(), kn.data()), -c.nullAgainst5);
    EXPECT_EQ(e->CompareKeysFull(kn.data(), kn.data()), 0);
    EXPECT_EQ(e->CompareRecordsFull(rn.data(), r5.data()), c.nullAgainst5);
  }
}

// ---- Registry and failures --------------------------------------------------------------------------------
TEST(KeyFieldEngines, UnkeyableTypesAndUnknownEnginesAreRefused) {
  for (TvxFieldType type : {vxtBlob, vxtBlobMemo, vxtBlobGraphic, vxtBlobWideMemo}) {
    KeyTable t;
    int f = t.AddField(type);
    t.AddKeyField(f);
    EXPECT_RAISES([&] { t.Engine(); }, 12289, "");
  }
  KeyTable t;
  int f = t.AddField(vxtInt32);
  t.AddKeyField(f)->SetKeyFieldEngine("Soundex");
  vxtest::Raised r = vxtest::Catch([&] { t.Engine(); });
  EXPECT_EQ(r.code, 15503);
  EXPECT_EQ(r.raw, "CompositeKeyFieldEngine \"Soundex\" is not registered");
  EXPECT_EQ(r.cls, "EvxCompositeKeyFieldEngineException");
  r = vxtest::Catch([&] { TvxBaseKeyEngine::CheckDescriptorFor(t.Key()); });
  EXPECT_EQ(r.code, 15503);
  // Names are looked up without regard to case.
  t.Key()->GetKeyField(0)->SetKeyFieldEngine("numbersonly");
  EXPECT_NO_THROW(TvxBaseKeyEngine::CheckDescriptorFor(t.Key()));
}

TEST(KeyFieldEngines, RegisteringANameTwiceIsRefused) {
  vxDictionaryStartup();
  EXPECT_THROW(TvxCompositeKeyFieldEngine::RegisterEngine<TvxNumbersOnlyCKFE>("NUMBERSONLY"), vxos::EStringListError);
  EXPECT_NE(TvxCompositeKeyFieldEngine::FindEngineClass("NumbersOnly"), nullptr);
  EXPECT_EQ(TvxCompositeKeyFieldEngine::FindEngineClass("NumbersOnly")->Info, &TvxNumbersOnlyCKFE::ClassInfo());
  EXPECT_EQ(TvxCompositeKeyFieldEngine::FindEngineClass("")->Info, &TvxCompositeKeyFieldEngine::ClassInfo());
}

// ---- "NumbersOnly" ----------------------------------------------------------------------------------------
TEST(KeyFieldEngines, NumbersOnlyKeysTextOnItsDigits) {
  struct Case {
    const char* what;
    TvxFieldType type;
    int32_t units;
    int32_t keyChars;  // override length in characters
    const char16_t* value;
    std::string key;  // the key field's bytes
  };
  const Case cases[] = {
      {"null string", vxtNullString, 16, 0, u"+49 (30) 123-45", "34 39 33 30 31 32 33 34 35 00 00 00 00 00 00 00 00"},
      {"null string cut to build length - 1", vxtNullString, 16, 5, u"+49 (30) 123", "34 39 33 30 31 00"},
      {"short string", vxtShortString, 8, 0, u"(0)1-2 3", "04 30 31 32 33 00 00 00 00"},
      {"short string cut", vxtShortString, 8, 3, u"1 2 3 4", "03 31 32 33"},
      {"wide string", vxtWideString, 8, 0, u"a1b2c3d4", "31 00 32 00 33 00 34 00 00 00 00 00 00 00 00 00 00 00"},
      {"wide string cut", vxtWideString, 8, 2, u"1-2-3", "31 00 32 00 00 00"},
      {"no digits", vxtNullString, 4, 0, u"abc", "00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KeyTable t;
    int f = t.AddField(c.type, c.units);
    TvxKeyFieldDescriptor* kf = t.AddKeyField(f);
    kf->SetKeyFieldEngine("NumbersOnly");
    kf->SetOverrideLengthChars(c.keyChars);
    auto e = t.Engine();
    auto* kfe = static_cast<TvxCompKeyEngine&>(*e).GetKeyFieldEngine(0);
    EXPECT_TRUE(kfe->InheritsFrom(TvxNumbersOnlyCKFE::ClassInfo()));
    EXPECT_FALSE(kfe->GetExactValue());
    Bytes r = t.Record();
    t.Set(r, f, TvxVariant(c.value));
    Bytes k = KeyOf(*e, r);
    EXPECT_EQ(Hex(k.data() + 1, k.size() - 1), c.key);
  }
  // Records compare on their digits.
  KeyTable t;
  int f = t.AddField(vxtNullString, 20);
  t.AddKeyField(f)->SetKeyFieldEngine("NumbersOnly");
  auto e = t.Engine();
  Bytes a = t.Record(), b = t.Record();
  t.Set(a, f, TvxVariant(u"+49 30 1234"));
  t.Set(b, f, TvxVariant(u"(49) 301-234"));
  EXPECT_EQ(e->CompareRecordsFull(a.data(), b.data()), 0);
}

TEST(KeyFieldEngines, FieldTypeInfoOfAKeyField) {
  KeyTable t;
  t.dict->AddLocaleDescriptor()->SetLocale(0x0407);
  int f = t.AddField(vxtShortString, 30);
  t.AddKeyField(f)->SetOverrideLengthChars(10);
  auto e = t.Engine();
  IvxFieldTypeInfo* info = e->GetFieldTypeInfo(0);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->GetFieldType(), vxtShortString);
  EXPECT_EQ(info->GetUnits(), 10);
  ASSERT_NE(info->GetLocaleDescriptor(), nullptr);
  EXPECT_EQ(info->GetLocaleDescriptor()->GetLocale(), 0x0407u);
  void* obj = nullptr;
  auto* kfe = static_cast<TvxCompKeyEngine&>(*e).GetKeyFieldEngine(0);
  EXPECT_EQ(kfe->QueryInterface(IID_IvxFieldTypeInfo, &obj), VX_S_OK);
  EXPECT_EQ(obj, static_cast<IvxFieldTypeInfo*>(kfe));
}

}  // namespace
