// Tests of vxsdKeyEngineBase, vxsdKeyEngineComp, vxsdKeyEngineRef,
// vxsdKeyEngineToken.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "filter_support.h"
#include "key_test_util.h"
#include "vxllStartup.h"
#include "vxllStreams.h"
#include "vxsdFilterEngineCallback.h"
#include "vxsdFilterEngineSimpleExpression.h"
#include "vxsdKeyEngineRef.h"
#include "vxsdKeyEngineToken.h"

using vxtest::Bytes;
using vxtest::Hex;
using vxtest::KeyOf;
using vxtest::KeyTable;

namespace {

// ---- Composite layout -------------------------------------------------------------------------------
TEST(KeyEngines, CompositeKeyLayout) {
  KeyTable t;
  int i = t.AddField(vxtInt32);
  int s = t.AddField(vxtNullString, 10);
  t.AddKeyField(i);
  t.AddKeyField(s);
  auto e = t.Engine();
  ASSERT_TRUE(e->InheritsFrom(TvxCompKeyEngine::ClassInfo()));
  EXPECT_EQ(e->GetKeyLength(), 16);
  EXPECT_EQ(e->GetDataOffset(), 1);
  void* k = e->AllocKey();
  EXPECT_EQ(Hex(k, 16), "FF 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
  EXPECT_TRUE(e->HasNullField(k));
  e->FreeKey(k);
  EXPECT_EQ(k, nullptr);

  Bytes r = t.Record();
  t.Set(r, i, TvxVariant(int32_t(5)));
  t.Set(r, s, TvxVariant(u"abc"));
  Bytes key = KeyOf(*e, r);
  EXPECT_EQ(Hex(key.data(), key.size()), "FC 05 00 00 00 61 62 63 00 00 00 00 00 00 00 00");
  EXPECT_FALSE(e->HasNullField(key.data()));
  // The second field null: its bit stays set, its bytes 0.
  t.Set(r, s, TvxVariant::Null());
  key = KeyOf(*e, r);
  EXPECT_EQ(Hex(key.data(), key.size()), "FE 05 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
  EXPECT_TRUE(e->HasNullField(key.data()));
  Bytes copy(16);
  e->CopyKey(key.data(), copy.data());
  EXPECT_EQ(copy, key);
  EXPECT_EQ(e->BuildKey(nullptr, copy.data(), 0, false), 9986);
}

TEST(KeyEngines, NoNullKeysHaveNoBitmap) {
  KeyTable t;
  int i = t.AddField(vxtInt16, 0, true);
  int s = t.AddField(vxtShortString, 3, true);
  t.Key(true);
  t.AddKeyField(i);
  t.AddKeyField(s)->SetNullBehaviour(nbFilterNonNull);
  auto e = t.Engine();
  ASSERT_TRUE(e->InheritsFrom(TvxNoNullCompKeyEngine::ClassInfo()));
  EXPECT_EQ(e->GetKeyLength(), 2 + 4);
  EXPECT_EQ(e->GetDataOffset(), 1);  // B, although the keys have no bitmap
  void* k = e->AllocKey();
  EXPECT_EQ(Hex(k, 6), "00 00 00 00 00 00");
  EXPECT_FALSE(e->HasNullField(k));
  e->FreeKey(k);
  Bytes r = t.Record();
  t.Set(r, i, TvxVariant(int32_t(-1)));
  t.Set(r, s, TvxVariant(u"xy"));
  // Nulls are not looked at, nor the null rules.
  Bytes key = KeyOf(*e, r);
  EXPECT_EQ(Hex(key.data(), key.size()), "FF FF 02 78 79 00");
  TvxVariant v;
  e->KeyToVariant(key.data(), -1, v);
  ASSERT_TRUE(v.IsVariantArray());
  EXPECT_EQ(v.Items()[0].AsInteger(), -1);
  EXPECT_EQ(v.Items()[1].AsOleStr(), u"xy");
}

// ---- Null rules when building -------------------------------------------------------------------------
TEST(KeyEngines, NullRulesDecideWhetherARecordGetsAKey) {
  struct Case {
    TvxNullBehaviour nulls;
    bool fieldNull;
    int32_t result;          // BuildKey without ignoring the filter
    std::string ignoredKey;  // the key built when ignoring it
  };
  const Case cases[] = {
      {nbFilterNull, true, 1, "FF 00 00 00 00"},    {nbFilterNull, false, 0, "FE 07 00 00 00"},
      {nbFilterNonNull, true, 0, "FF 00 00 00 00"}, {nbFilterNonNull, false, 1, "FE 07 00 00 00"},
      {nbTop, true, 0, "FF 00 00 00 00"},           {nbBottom, false, 0, "FE 07 00 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(vxNullBehaviourNames[c.nulls]) + (c.fieldNull ? " null" : " not null"));
    KeyTable t;
    int f = t.AddField(vxtInt32);
    t.AddKeyField(f, true, c.nulls);
    auto e = t.Engine();
    Bytes r = t.Record();
    if (!c.fieldNull) t.Set(r, f, TvxVariant(int32_t(7)));
    KeyOf(*e, r, c.result, false);
    Bytes k = KeyOf(*e, r, 0, true);
    EXPECT_EQ(Hex(k.data(), k.size()), c.ignoredKey);
  }
}

// A key does not depend on what its buffer held: it is what the whole key
// initialised (InitKey) and the key fields built over it give - also where
// BuildKey writes only what the key field builds leave out, and where a null
// rule turns the record away half way. Every key layout of the table, random
// records (fields null at random, texts with stray bytes after their end),
// buffers filled with zeros, ones and noise beforehand.
TEST(KeyEngines, AKeyIsTheSameWhateverItsBufferHeldBefore) {
  struct TLayout {
    const char* Name;
    std::vector<std::pair<TvxFieldType, int32_t>> Fields;  // type, units
    std::function<void(KeyTable&)> Keys;
    bool NoNull = false;
  };
  const TLayout layouts[] = {
      {"numbers and a null text", {{vxtInt32, 0}, {vxtNullString, 10}, {vxtInt64, 0}},
       [](KeyTable& t) { t.AddKeyField(0); t.AddKeyField(1, false); t.AddKeyField(2); }},
      {"a short text", {{vxtShortString, 5}, {vxtInt16, 0}},
       [](KeyTable& t) { t.AddKeyField(0); t.AddKeyField(1); }},
      {"a wide text and a double", {{vxtWideString, 4}, {vxtDouble, 0}},
       [](KeyTable& t) { t.AddKeyField(0); t.AddKeyField(1, false, nbBottom); }},
      {"a cut null text", {{vxtNullString, 8}, {vxtInt32, 0}},
       [](KeyTable& t) { t.AddKeyField(0)->SetOverrideLengthChars(3); t.AddKeyField(1); }},
      {"a cut wide text", {{vxtWideString, 6}, {vxtInt32, 0}},
       [](KeyTable& t) { t.AddKeyField(0)->SetOverrideLengthChars(2); t.AddKeyField(1); }},
      {"digits only", {{vxtInt32, 0}, {vxtNullString, 7}},
       [](KeyTable& t) { t.AddKeyField(0); t.AddKeyField(1)->SetKeyFieldEngine("NumbersOnly"); }},
      {"nulls filtered out", {{vxtInt32, 0}, {vxtNullString, 6}, {vxtInt32, 0}},
       [](KeyTable& t) { t.AddKeyField(0); t.AddKeyField(1, true, nbFilterNull); t.AddKeyField(2); }},
      {"values filtered out", {{vxtNullString, 6}, {vxtInt32, 0}, {vxtInt16, 0}},
       [](KeyTable& t) { t.AddKeyField(0); t.AddKeyField(1, true, nbFilterNonNull); t.AddKeyField(2); }},
      {"no nulls", {{vxtInt32, 0}, {vxtNullString, 9}},
       [](KeyTable& t) { t.Key(true); t.AddKeyField(0); t.AddKeyField(1); }, true},
  };
  std::mt19937 rng(4224);
  for (const TLayout& layout : layouts) {
    SCOPED_TRACE(layout.Name);
    KeyTable t;
    for (const auto& [type, units] : layout.Fields) t.AddField(type, units, layout.NoNull);
    layout.Keys(t);
    auto engine = t.Engine();
    auto* e = static_cast<TvxCompKeyEngine*>(engine.get());
    const auto length = static_cast<size_t>(e->GetKeyLength());
    for (int n = 0; n < 300; ++n) {
      Bytes r = t.Record();
      for (int f = 0; f < static_cast<int>(layout.Fields.size()); ++f) {
        if (!layout.NoNull && rng() % 4 == 0) continue;
        Bytes raw(static_cast<size_t>(t.F().GetField(f)->GetLength()));
        for (uint8_t& b : raw) b = static_cast<uint8_t>("0a7Z\x01\xe9"[rng() % 6]);
        if (layout.Fields[static_cast<size_t>(f)].first == vxtShortString) raw[0] = static_cast<uint8_t>(rng() % 7);
        if (rng() % 2) raw[rng() % raw.size()] = 0;  // a text that ends early, stray bytes after it
        t.SetRaw(r, f, raw);
      }
      for (const bool ignoreFilter : {false, true}) {
        // The model: the whole key initialised, then each key field built.
        Bytes model(length, 0xCC);
        e->InitKey(model.data());
        int32_t modelResult = 0;
        for (int32_t i = 0; i < e->GetKeyFieldCount(); ++i) {
          const TvxCompositeKeyFieldEngine& kf = *e->GetKeyFieldEngine(i);
          const bool null = !layout.NoNull && t.F().IsRecordFieldNull(kf.GetFieldNumber(), r.data());
          if (!layout.NoNull && !ignoreFilter && (null ? kf.GetSkipNulls() : kf.GetSkipNonNulls())) {
            modelResult = 1;
            break;
          }
          if (null) continue;
          kf.BuildKeyField(r.data() + kf.GetFieldOffset(), model.data() + e->GetKeyFieldOffset(i));
          if (!layout.NoNull) model[static_cast<size_t>(i >> 3)] &= static_cast<uint8_t>(~(1u << (i & 7)));
        }
        for (const int before : {0x00, 0xFF, -1}) {
          Bytes key(length);
          for (uint8_t& b : key) b = static_cast<uint8_t>(before >= 0 ? before : static_cast<int>(rng() % 256));
          ASSERT_EQ(e->BuildKey(r.data(), key.data(), 0, ignoreFilter), modelResult) << n;
          ASSERT_EQ(Hex(key.data(), length), Hex(model.data(), length))
              << "record " << n << ", buffer " << before << (ignoreFilter ? ", filter ignored" : "");
        }
      }
    }
  }
}

// ---- Key filters --------------------------------------------------------------------------------------------
bool OddOnly(intptr_t field, const void* record) {
  int32_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(record) + field, 4);
  return (v & 1) != 0;
}

TEST(KeyEngines, KeyFilterDecidesWhichRecordsGetAKey) {
  KeyTable t;
  int f = t.AddField(vxtInt32);
  t.AddKeyField(f);
  t.Key()->SetKeyFilter(std::make_unique<TvxCallbackFilterDescriptor>(0, &OddOnly));
  auto e = t.Engine();
  ASSERT_NE(e->GetKeyFilter(), nullptr);
  EXPECT_TRUE(e->GetKeyFilter()->GetActive());
  Bytes odd = t.Record(), even = t.Record();
  t.Set(odd, f, TvxVariant(int32_t(3)));
  t.Set(even, f, TvxVariant(int32_t(4)));
  KeyOf(*e, odd, 0);
  KeyOf(*e, even, 1);
  Bytes k = KeyOf(*e, even, 0, true);
  EXPECT_EQ(Hex(k.data(), k.size()), "FE 04 00 00 00");
  // Record compares ignore the filter.
  EXPECT_EQ(e->CompareRecordsFull(even.data(), odd.data()), 1);
  // A key without filter has no filter engine.
  t.Key()->SetKeyFilter(nullptr);
  EXPECT_EQ(t.Engine()->GetKeyFilter(), nullptr);
}

TEST(KeyEngines, KeyFilterTravelsWithTheDictionary) {
  using namespace filtertest;
  KeyTable t;
  int f = t.AddField(vxtInt32);
  t.AddKeyField(f);
  // F0 > 5
  t.Key()->SetKeyFilter(
      std::make_unique<TvxSimpleExpressionFilterDescriptor>(TvxCANExpr(Tree(Cmp(kGt, Field(1, "F0"), CI32(5))))));
  TvxDataDictionary copy;
  copy.Assign(*t.dict);
  auto* key = static_cast<TvxCompKeyDescriptor*>(copy.GetIndicesDescriptor()->GetIndex(1)->GetKeyDescriptor());
  ASSERT_NE(key->GetKeyFilter(), nullptr);
  EXPECT_TRUE(key->GetKeyFilter()->InheritsFrom(TvxSimpleExpressionFilterDescriptor::ClassInfo()));
  std::unique_ptr<TvxBaseKeyEngine> e(TvxBaseKeyEngine::CreateFor(key));
  Bytes r = t.Record();
  t.Set(r, f, TvxVariant(int32_t(9)));
  KeyOf(*e, r, 0);
  t.Set(r, f, TvxVariant(int32_t(5)));
  KeyOf(*e, r, 1);

  // Engines below 20000 cannot hold a key filter; callbacks cannot travel.
  TvxMemoryStream stream;
  EXPECT_RAISES([&] { vxWriteDictionaryToStream(*t.dict, &stream, 19999); }, 12039, "");
  t.Key()->SetKeyFilter(std::make_unique<TvxCallbackFilterDescriptor>(0, &OddOnly));
  TvxMemoryStream stream2;
  EXPECT_RAISES([&] { vxWriteDictionaryToStream(*t.dict, &stream2, vxEngineVersion); }, 12289, "");
}

// ---- Comparisons ----------------------------------------------------------------------------------------
TEST(KeyEngines, NullOrderOfTheFirstField) {
  struct Case {
    TvxNullBehaviour nulls;
    bool ascending;
    int nullFirstKey;  // key 1 (first field null) against key 2
  };
  const Case cases[] = {{nbTop, true, -1},      {nbTop, false, -1},       {nbBottom, true, 1},
                        {nbBottom, false, 1},   {nbAsAscend, true, -1},   {nbAsAscend, false, 1},
                        {nbFilterNull, true, -1}, {nbFilterNonNull, true, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(vxNullBehaviourNames[c.nulls]) + (c.ascending ? " ascending" : " descending"));
    KeyTable t;
    int a = t.AddField(vxtInt32);
    int b = t.AddField(vxtInt32);
    t.AddKeyField(a, c.ascending, c.nulls);
    t.AddKeyField(b);
    auto* e = static_cast<TvxCompKeyEngine*>(t.Engine().release());
    std::unique_ptr<TvxBaseKeyEngine> owner(e);
    EXPECT_EQ(e->GetNullOrder(0), -c.nullFirstKey);
    Bytes r1 = t.Record(), r2 = t.Record();
    t.Set(r1, b, TvxVariant(int32_t(9)));
    t.Set(r2, a, TvxVariant(int32_t(1)));
    t.Set(r2, b, TvxVariant(int32_t(1)));
    Bytes k1 = KeyOf(*e, r1, 0, true), k2 = KeyOf(*e, r2, 0, true);
    EXPECT_EQ(e->CompareKeysFull(k1.data(), k2.data()), c.nullFirstKey);
    EXPECT_EQ(e->CompareKeysFull(k2.data(), k1.data()), -c.nullFirstKey);
    EXPECT_EQ(e->CompareRecordsFull(r1.data(), r2.data()), c.nullFirstKey);
  }
}

TEST(KeyEngines, LeadingFieldsAndPartialLastField) {
  KeyTable t;
  int a = t.AddField(vxtInt32);
  int b = t.AddField(vxtNullString, 8);
  int c = t.AddField(vxtInt32);
  t.AddKeyField(a);
  t.AddKeyField(b);
  t.AddKeyField(c);
  auto e = t.Engine();
  auto rec = [&](int32_t x, const char16_t* y, int32_t z) {
    Bytes r = t.Record();
    t.Set(r, a, TvxVariant(x));
    t.Set(r, b, TvxVariant(y));
    t.Set(r, c, TvxVariant(z));
    return r;
  };
  Bytes r1 = rec(1, u"abcd", 5), r2 = rec(1, u"abxy", 3), r3 = rec(2, u"abcd", 5), r4 = rec(1, u"abcd", 3);
  Bytes k1 = KeyOf(*e, r1), k2 = KeyOf(*e, r2), k3 = KeyOf(*e, r3), k4 = KeyOf(*e, r4);
  struct Case {
    const char* what;
    const Bytes* x;
    const Bytes* y;
    const Bytes* rx;
    const Bytes* ry;
    int32_t fieldCount;
    int32_t partial;
    int expected;
  };
  const Case cases[] = {
      {"all fields", &k1, &k2, &r1, &r2, 0, 0, -1},
      {"first field only", &k1, &k2, &r1, &r2, 1, 0, 0},
      {"first field only, differing", &k1, &k3, &r1, &r3, 1, 0, -1},
      {"first field partially (count 0)", &k1, &k2, &r1, &r2, 0, 3, 0},
      {"one field, then the second on 2", &k1, &k2, &r1, &r2, 1, 2, 0},
      {"one field, then the second on 3", &k1, &k2, &r1, &r2, 1, 3, -1},
      {"two fields in full", &k1, &k2, &r1, &r2, 2, 0, -1},
      {"count above n", &k1, &k2, &r1, &r2, 9, 0, -1},
      {"count above n with partial: n - 1 fields in full", &k1, &k2, &r1, &r2, 9, 2, -1},
      {"count above n with partial: the last field", &k4, &k1, &r4, &r1, 9, 1, -1},
      {"partial on a field without partial compare: full", &k1, &k4, &r1, &r4, 2, 1, 1},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    EXPECT_EQ(e->CompareKeys(cs.x->data(), cs.y->data(), cs.fieldCount, cs.partial), cs.expected);
    EXPECT_EQ(e->CompareRecords(cs.rx->data(), cs.ry->data(), 1, 2, cs.fieldCount, cs.partial), cs.expected);
  }
  // Reference numbers play no part in composite record compares.
  EXPECT_EQ(e->CompareRecordsWithRef(r1.data(), r1.data(), 5, 1), 0);
}

// Sorting random records by their keys gives the order of sorting them by
// the record comparison, over every kind of key field at once.
TEST(KeyEngines, SortingKeysAndSortingRecordsAgree) {
  KeyTable t;
  t.dict->AddLocaleDescriptor()->SetLocale(0x0409);
  int fb = t.AddField(vxtBoolean);
  int fi = t.AddField(vxtInt16);
  int fs = t.AddField(vxtShortString, 5);
  int fn = t.AddField(vxtNullString, 6);
  int fw = t.AddField(vxtWideString, 4);
  int fd = t.AddField(vxtDouble);
  int fl = t.AddField(vxtInt64);
  t.AddKeyField(fb, true, nbBottom);
  t.AddKeyField(fi, false, nbAsAscend);
  t.AddKeyField(fs, true, nbTop, true, true)->SetOverrideLengthChars(3);
  t.AddKeyField(fn, false, nbTop);
  t.AddKeyField(fw, true, nbBottom, true, true);
  t.AddKeyField(fd, false, nbTop);
  t.AddKeyField(fl, true, nbAsAscend);
  auto e = t.Engine();

  std::mt19937 rng(20240611);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char16_t* words[] = {u"", u"a", u"A", u"ab", u"Ab", u"abc", u"b", u"B", u"ba", u"zz", u"\u00e9", u"e"};
  std::vector<Bytes> records;
  for (int n = 0; n < 400; ++n) {
    Bytes r = t.Record();
    auto maybe = [&](int field, const TvxVariant& v) {
      if (pick(6) != 0) t.Set(r, field, v);
    };
    maybe(fb, TvxVariant(pick(2) == 1));
    maybe(fi, TvxVariant(int32_t(pick(5) - 2)));
    maybe(fs, TvxVariant(words[pick(12)]));
    maybe(fn, TvxVariant(words[pick(12)]));
    maybe(fw, TvxVariant(words[pick(12)]));
    maybe(fd, TvxVariant(double(pick(7)) / 2 - 1));
    maybe(fl, TvxVariant(int64_t(pick(5) - 2) << 33));
    records.push_back(r);
  }
  std::vector<Bytes> keys;
  for (const Bytes& r : records) keys.push_back(KeyOf(*e, r));

  std::vector<int> byKey(records.size()), byRecord(records.size());
  std::iota(byKey.begin(), byKey.end(), 0);
  std::iota(byRecord.begin(), byRecord.end(), 0);
  std::stable_sort(byKey.begin(), byKey.end(),
                   [&](int x, int y) { return e->CompareKeysFull(keys[x].data(), keys[y].data()) < 0; });
  std::stable_sort(byRecord.begin(), byRecord.end(),
                   [&](int x, int y) { return e->CompareRecordsFull(records[x].data(), records[y].data()) < 0; });
  EXPECT_EQ(byKey, byRecord);
  // The order is a total preorder: neighbours never compare backwards.
  for (size_t i = 0; i + 1 < byKey.size(); ++i)
    EXPECT_LE(e->CompareKeysFull(keys[byKey[i]].data(), keys[byKey[i + 1]].data()), 0);
  // And every pair agrees, not only the sort.
  for (int n = 0; n < 3000; ++n) {
    int x = pick(400), y = pick(400);
    ASSERT_EQ(e->CompareKeysFull(keys[x].data(), keys[y].data()),
              e->CompareRecordsFull(records[x].data(), records[y].data()))
        << x << " " << y;
  }
}

// Order words of keys that lead with texts the platform collates: with
// `collated` the words carry the first bytes of the texts' sort keys, and
// a smaller word always belongs to a smaller key (the key engine's own
// comparison, over every pair); without it such a text ends the words. A number-only key's words are
// whole and read from the records as from the keys.
TEST(KeyEngines, OrderWordsAgreeWithTheKeyComparison) {
  KeyTable t;
  const int fi = t.AddField(vxtInt32);
  const int fs = t.AddField(vxtShortString, 6);
  const int fn = t.AddField(vxtNullString, 6);
  const int fw = t.AddField(vxtWideString, 6);
  const int ff = t.AddField(vxtWideString, 6);
  const int fj = t.AddField(vxtNullString, 6);
  const int fl = t.AddField(vxtInt64);
  const int fh = t.AddField(vxtInt16);
  t.F().GetField(fs)->AddLocaleDescriptor()->SetLocale(1031);
  t.F().GetField(fn)->AddLocaleDescriptor()->SetLocale(1031);
  t.F().GetField(fn)->GetLocaleDescriptor()->SetIgnoreNonSpace(true);
  t.F().GetField(ff)->AddLocaleDescriptor()->SetLocale(1033);
  t.F().GetField(ff)->GetLocaleDescriptor()->SetIgnoreWidth(true);
  t.F().GetField(fj)->AddLocaleDescriptor()->SetLocale(1041);    // a multi-byte code page
  const char16_t* words[] = {u"",  u"a",      u"A",      u"\u00E9", u"E",      u"\u00DF", u"ss",
                             u"s", u" a",     u"-a",     u"ab-c",   u"abcdef", u"abcdeg", u"\uFF21",
                             u"z", u"\u00C9e", u"\u3042"};
  std::mt19937 rng(3124);
  std::vector<Bytes> records;
  for (int n = 0; n < 300; ++n) {
    Bytes r = t.Record();
    for (int f : {fs, fn, fw, ff, fj}) {
      if (rng() % 8 != 0) t.Set(r, f, TvxVariant(words[rng() % std::size(words)]));
    }
    if (rng() % 8 != 0) t.Set(r, fi, TvxVariant(int32_t(rng() % 5) - 2));
    if (rng() % 8 != 0) t.Set(r, fl, TvxVariant(int64_t(rng() % 5) << 40));
    if (rng() % 8 != 0) t.Set(r, fh, TvxVariant(int16_t(int(rng() % 7) - 3)));
    records.push_back(r);
  }
  struct TKeyField {
    int Field;
    bool Ascending;
    TvxNullBehaviour Nulls;
    bool IgnoreCase;
  };
  struct TCase {
    const char* Name;
    std::vector<TKeyField> Fields;
  };
  const TCase cases[] = {
      {"German short string", {{fs, true, nbTop, false}}},
      {"German null string, accents ignored, descending, nulls last", {{fn, false, nbBottom, false}}},
      {"int32 then German text, case ignored", {{fi, true, nbTop, false}, {fs, true, nbTop, true}}},
      {"wide text without locale, case ignored", {{fw, true, nbTop, true}}},
      {"wide text, width ignored, descending", {{ff, false, nbTop, false}}},
      {"multi-byte code page", {{fj, true, nbTop, false}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    t.dict->GetIndicesDescriptor()->RemoveIndex(0);
    t.index = nullptr;
    for (const TKeyField& f : c.Fields) t.AddKeyField(f.Field, f.Ascending, f.Nulls, true, f.IgnoreCase);
    auto e = t.Engine();
    const TvxKeyOrderWords plain(e.get()), collated(e.get(), true);
    EXPECT_FALSE(collated.Complete());
    EXPECT_FALSE(collated.FromRecords());
    // A leading text: words only when collated.
    if (c.Fields.size() == 1) {
      EXPECT_TRUE(plain.Empty());
      EXPECT_FALSE(collated.Empty());
    }
    std::vector<Bytes> keys;
    std::vector<uint64_t> w;
    for (const Bytes& r : records) {
      keys.push_back(KeyOf(*e, r));
      w.push_back(collated.Word(keys.back().data()));
    }
    EXPECT_GT(std::set<uint64_t>(w.begin(), w.end()).size(), 10u);
    int faults = 0;
    for (size_t x = 0; x < keys.size(); ++x)
      for (size_t y = 0; y < keys.size(); ++y)
        if (w[x] < w[y] && e->CompareKeysFull(keys[x].data(), keys[y].data()) >= 0) ++faults;
    EXPECT_EQ(faults, 0);
  }
  // Numbers only: whole words, the same from the record as from the key
  // (a lone number field's short way on both, two fields the general
  // loop), in either direction with nulls at either end, and ordered as
  // the keys are.
  for (const std::vector<int>& fields : {std::vector<int>{fi}, std::vector<int>{fi, fh}})
  for (const bool ascending : {true, false})
    for (const TvxNullBehaviour nulls : {nbTop, nbBottom}) {
      SCOPED_TRACE(std::to_string(fields.size()) + " fields, " + (ascending ? "ascending" : "descending") +
                   (nulls == nbTop ? ", nulls first" : ""));
      t.dict->GetIndicesDescriptor()->RemoveIndex(0);
      t.index = nullptr;
      for (int f : fields) t.AddKeyField(f, ascending, nulls);
      auto e = t.Engine();
      const TvxKeyOrderWords numbers(e.get(), true);
      ASSERT_TRUE(numbers.Complete());
      ASSERT_TRUE(numbers.FromRecords());
      std::vector<Bytes> keys;
      for (const Bytes& r : records) {
        keys.push_back(KeyOf(*e, r));
        EXPECT_EQ(numbers.RecordWord(r.data()), numbers.Word(keys.back().data()));
      }
      for (size_t x = 0; x < keys.size(); x += 7)
        for (size_t y = 0; y < keys.size(); ++y) {
          const uint64_t a = numbers.Word(keys[x].data()), b = numbers.Word(keys[y].data());
          ASSERT_EQ(a < b ? -1 : (a > b ? 1 : 0), e->CompareKeysFull(keys[x].data(), keys[y].data())) << x << " " << y;
        }
    }
}

// The order word of a text compared by its bytes: its first eight
// characters before its end (a zero byte, or the field's room), 'a'..'z'
// folded where case is ignored, the first one highest. Null strings of
// rooms below, at and above eight characters (the short way reads eight
// bytes at once), ASCII letters at the fold's edges and bytes above 0x7F.
TEST(KeyEngines, ByteTextPrefixIsTheTextsFirstEightCharacters) {
  const uint8_t alphabet[] = {'a', 'z', 'A', 'Z', '`', '{', '@', '[', 'm', '0', ' ', 0x7F, 0x80, 0xE1, 0xFA, 0xC1, 0xFF};
  std::mt19937 rng(4711);
  int checked = 0;
  for (const int32_t length : {6, 8, 9, 12, 20})
    for (const bool ignoreCase : {false, true}) {
      SCOPED_TRACE("length " + std::to_string(length) + (ignoreCase ? ", case ignored" : ""));
      KeyTable t;
      const int f = t.AddField(vxtNullString, length);
      t.AddKeyField(f, true, nbTop, true, ignoreCase);
      auto e = t.Engine();
      const TvxCompositeKeyFieldEngine* field = static_cast<TvxCompKeyEngine*>(e.get())->GetKeyFieldEngine(0);
      const auto room = static_cast<size_t>(field->GetKeyFieldLength());
      for (int n = 0; n < 400; ++n) {
        // Random bytes over the whole field, a zero byte somewhere or none.
        Bytes text(room);
        for (auto& b : text) b = alphabet[rng() % std::size(alphabet)];
        if (rng() % 4 != 0) text[rng() % room] = 0;
        uint64_t expected = 0;
        for (size_t i = 0; i < std::min<size_t>(8, room - 1) && text[i] != 0; ++i) {
          uint8_t c = text[i];
          if (ignoreCase && c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 32);
          expected |= uint64_t{c} << (56 - 8 * i);
        }
        ASSERT_EQ(field->ByteTextPrefix(text.data()), expected) << n;
        ++checked;
      }
    }
  EXPECT_EQ(checked, 4000);
}

// ---- Variants, text, fields source ---------------------------------------------------------------------
TEST(KeyEngines, KeyToVariantAndText) {
  KeyTable t;
  int a = t.AddField(vxtInt32);
  int b = t.AddField(vxtNullString, 8);
  t.AddKeyField(a);
  t.AddKeyField(b);
  auto e = t.Engine();
  struct Case {
    const char* what;
    TvxVariant x;
    TvxVariant y;
    std::string text;
  };
  const Case cases[] = {
      {"integer and text", TvxVariant(int32_t(5)), TvxVariant(u"abc"), "5, 'abc'"},
      {"inner quotes doubled", TvxVariant(int32_t(-1)), TvxVariant(u"it's"), "-1, 'it''s'"},
      {"nulls", TvxVariant::Null(), TvxVariant::Null(), "NULL, NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes r = t.Record();
    t.Set(r, a, c.x);
    t.Set(r, b, c.y);
    Bytes k = KeyOf(*e, r);
    std::string text = "garbage";
    e->KeyToText(k.data(), text);
    EXPECT_EQ(text, c.text);
  }
  Bytes r = t.Record();
  t.Set(r, a, TvxVariant(int32_t(5)));
  Bytes k = KeyOf(*e, r);
  TvxVariant v;
  e->KeyToVariant(k.data(), 0, v);
  EXPECT_EQ(v.AsInteger(), 5);
  e->KeyToVariant(k.data(), 1, v);
  EXPECT_TRUE(v.IsNull());
  e->KeyToVariant(k.data(), -1, v);
  ASSERT_TRUE(v.IsVariantArray());
  EXPECT_EQ(v.Items().size(), 2u);
  EXPECT_RAISES([&] { e->KeyToVariant(k.data(), 2, v); }, 9999, "");
  EXPECT_RAISES([&] { e->KeyToVariant(k.data(), -2, v); }, 9999, "");
  e->GetFieldAsVariant(k.data(), 0, v);
  EXPECT_EQ(v.AsInteger(), 5);

  // One key field: the value alone; a null one reads NULL.
  KeyTable one;
  int f = one.AddField(vxtInt32);
  one.AddKeyField(f);
  auto e1 = one.Engine();
  Bytes rn = one.Record();
  Bytes kn = KeyOf(*e1, rn);
  std::string text;
  e1->KeyToText(kn.data(), text);
  EXPECT_EQ(text, "NULL");
  e1->KeyToVariant(kn.data(), -1, v);
  EXPECT_TRUE(v.IsNull());
}

TEST(KeyEngines, KeyToTextShowsValuesThatCannotBeTextAsErrors) {
  KeyTable t;
  int a = t.AddField(vxtByteArray, 2);
  int b = t.AddField(vxtBoolean);
  t.AddKeyField(a);
  t.AddKeyField(b);
  auto e = t.Engine();
  Bytes r = t.Record();
  t.SetRaw(r, a, {1, 2});
  t.Set(r, b, TvxVariant(true));
  Bytes k = KeyOf(*e, r);
  std::string text;
  e->KeyToText(k.data(), text);
  EXPECT_EQ(text.rfind("[Error: ", 0), 0u) << text;
  EXPECT_NE(text.find("]"), std::string::npos);
  EXPECT_NE(text.find(", True"), std::string::npos) << text;
}

TEST(KeyEngines, KeysAsAFieldsSource) {
  KeyTable t;
  int a = t.AddField(vxtInt32);
  int s = t.AddField(vxtShortString, 6);
  t.F().GetField(a)->SetName("Amount");
  t.F().GetField(s)->SetName("Name");
  t.AddKeyField(a);
  t.AddKeyField(s);
  t.AddKeyField(s)->SetKeyFieldEngine("NumbersOnly");
  auto e = t.Engine();
  IvxFieldsSource* source = nullptr;
  ASSERT_EQ(e->QueryInterface(IID_IvxFieldsSource, reinterpret_cast<void**>(&source)), VX_S_OK);
  EXPECT_EQ(source->FieldCount(), 3);
  EXPECT_EQ(source->FieldIndexByName("amount"), 0);
  EXPECT_EQ(source->FieldIndexByName("NAME"), 1);
  EXPECT_EQ(source->FieldIndexByName("Name_NumbersOnly"), 2);
  EXPECT_EQ(source->FieldIndexByName("Other"), -1);
  EXPECT_FALSE(source->CanReadBlobs());
  EXPECT_EQ(source->GetCursor(), nullptr);

  Bytes r = t.Record();
  t.Set(r, s, TvxVariant(u"a1b2"));
  Bytes k = KeyOf(*e, r);
  TvxFieldType type;
  int32_t size;
  bool isNull;
  const uint8_t* data;
  ASSERT_TRUE(source->GetFieldData(0, "", k.data(), type, size, isNull, data));
  EXPECT_EQ(type, vxtInt32);
  EXPECT_TRUE(isNull);
  EXPECT_EQ(data, nullptr);
  ASSERT_TRUE(source->GetFieldData(-1, "Name", k.data(), type, size, isNull, data));
  EXPECT_EQ(type, vxtShortString);
  EXPECT_FALSE(isNull);
  EXPECT_EQ(size, 4);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), 4), "a1b2");
  ASSERT_TRUE(source->GetFieldData(2, "", k.data(), type, size, isNull, data));
  EXPECT_EQ(size, 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), 2), "12");
  EXPECT_FALSE(source->GetFieldData(3, "", k.data(), type, size, isNull, data));
  EXPECT_FALSE(source->GetFieldData(0, "Nothing", k.data(), type, size, isNull, data));
  EXPECT_EQ(source->GetFieldTypeInfo(1)->GetFieldType(), vxtShortString);
  EXPECT_EQ(source->GetFieldTypeInfo(3), nullptr);
}

// ---- The reference key ------------------------------------------------------------------------------------
TEST(KeyEngines, ReferenceKeyOfTheSequentialAccessIndex) {
  KeyTable t;
  TvxBaseKeyDescriptor* d = t.dict->GetIndicesDescriptor()->GetIndex(0)->GetKeyDescriptor();
  std::unique_ptr<TvxBaseKeyEngine> e(TvxBaseKeyEngine::CreateFor(d));
  ASSERT_TRUE(e->InheritsFrom(TvxRefKeyEngine::ClassInfo()));
  EXPECT_EQ(e->GetKeyLength(), 8);
  const int64_t refs[] = {INT64_MIN, -1, 0, 1, int64_t(7) << 32, INT64_MAX};
  std::vector<Bytes> keys;
  for (int64_t ref : refs) {
    Bytes k(8);
    EXPECT_EQ(e->BuildKey(nullptr, k.data(), ref, false), 0);
    keys.push_back(k);
  }
  EXPECT_EQ(Hex(keys[1].data(), 8), "FF FF FF FF FF FF FF FF");
  for (size_t i = 0; i < keys.size(); ++i)
    for (size_t j = 0; j < keys.size(); ++j) {
      int expected = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(e->CompareKeys(keys[i].data(), keys[j].data(), 1, 5), expected);
      EXPECT_EQ(e->CompareRecords(nullptr, nullptr, refs[i], refs[j], 0, 0), expected);
    }
  TvxVariant v;
  e->KeyToVariant(keys[4].data(), -1, v);
  EXPECT_EQ(v.VarType(), vxvtInt64);
  EXPECT_EQ(v.AsInt64(), int64_t(7) << 32);
  e->KeyToVariant(keys[1].data(), 0, v);
  EXPECT_EQ(v.AsInt64(), -1);
  EXPECT_RAISES([&] { e->KeyToVariant(keys[1].data(), 1, v); }, 9999, "");
  std::string text;
  e->KeyToText(keys[4].data(), text);
  EXPECT_EQ(text, "30064771072");
  EXPECT_EQ(e->FieldCount(), 1);
  EXPECT_EQ(e->FieldIndexByName("refnr"), 0);
  EXPECT_EQ(e->FieldIndexByName("Ref"), -1);
  TvxFieldType type;
  int32_t size;
  bool isNull;
  const uint8_t* data;
  ASSERT_TRUE(e->GetFieldData(0, "", keys[2].data(), type, size, isNull, data));
  EXPECT_EQ(type, vxtInt64);
  EXPECT_FALSE(isNull);
  ASSERT_TRUE(e->GetFieldData(-1, "RefNr", nullptr, type, size, isNull, data));
  EXPECT_TRUE(isNull);
  IvxFieldTypeInfo* info = e->GetFieldTypeInfo(0);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->GetFieldType(), vxtInt64);
  EXPECT_EQ(info->GetLocaleDescriptor(), nullptr);
  void* init = e->AllocKey();
  EXPECT_EQ(Hex(init, 8), "00 00 00 00 00 00 00 00");
  e->FreeKey(init);
}

// ---- Creation by name ----------------------------------------------------------------------------------
class TvxTestKeyDescriptor : public TvxBaseKeyDescriptor {
  VX_CLASS_INFO(TvxTestKeyDescriptor, TvxBaseKeyDescriptor)
 public:
  explicit TvxTestKeyDescriptor(TvxDictionaryItem* owner) : TvxBaseKeyDescriptor(owner) {}
  int32_t KeyLength() override { return 4; }
};

TEST(KeyEngines, EnginesAreCreatedByTheDescriptorsClassName) {
  KeyTable t;
  int f = t.AddField(vxtInt32);
  t.AddKeyField(f);
  EXPECT_EQ(TvxBaseKeyEngine::FindClassFor("TvxCompKeyDescriptor")->Info, &TvxCompKeyEngine::ClassInfo());
  EXPECT_EQ(TvxBaseKeyEngine::FindClassFor("TvxNoNullCompKeyDESCRIPTOR")->Info, &TvxNoNullCompKeyEngine::ClassInfo());
  EXPECT_EQ(TvxBaseKeyEngine::FindClassFor("TvxRefKeyDescriptor")->Info, &TvxRefKeyEngine::ClassInfo());
  EXPECT_NO_THROW(TvxBaseKeyEngine::CheckDescriptorFor(t.Key()));

  TvxTestKeyDescriptor unknown(nullptr);
  vxtest::Raised r = vxtest::Catch([&] { delete TvxBaseKeyEngine::CreateFor(&unknown); });
  EXPECT_EQ(r.code, 15503);
  EXPECT_EQ(r.raw, "Unknown Key engine: \"TvxTestKeyEngine\"");
  EXPECT_EQ(r.cls, "EvxBaseKeyEngineException");
  r = vxtest::Catch([&] { TvxBaseKeyEngine::CheckDescriptorFor(&unknown); });
  EXPECT_EQ(r.code, 15503);

  // An engine refuses a descriptor of another kind.
  EXPECT_RAISES([&] { TvxRefKeyEngine e(t.Key()); }, 15499, "");
  EXPECT_RAISES([&] { TvxCompKeyEngine e(&unknown); }, 15499, "");
  EXPECT_RAISES([&] { TvxRefKeyEngine::CheckDescriptor(&unknown); }, 15499, "");
}

TEST(KeyEngines, BaseCompareRecordsRaisesWhatBuildKeyAnswers) {
  TvxTokenKeySettings s;
  TvxBitArrayTokenKeyEngine e(nullptr, s);
  Bytes r(4);
  EXPECT_RAISES([&] { e.CompareRecordsFull(r.data(), r.data()); }, 12289, "");
}

// ---- Token keys ---------------------------------------------------------------------------------------------
std::string TokenKeyHex(TvxBaseKeyEngine& e, int32_t segment, const std::u16string& token, int32_t field) {
  Bytes k(static_cast<size_t>(e.GetKeyLength()), 0xCC);
  e.BuildTokenKey(segment, token, field, k.data());
  return Hex(k.data(), k.size());
}

TEST(KeyEngines, BitArrayTokenKeyLayout) {
  struct Case {
    const char* what;
    TvxTokenKeySettings settings;
    int32_t segment;
    std::u16string token;
    int32_t field;
    std::string key;
  };
  auto settings = [](int32_t m, bool perField, bool reverse) {
    TvxTokenKeySettings s;
    s.MaxTokenSize = m;
    s.PerFieldIndex = perField;
    s.Reverse = reverse;
    return s;
  };
  const Case cases[] = {
      {"plain", settings(3, false, false), 0x0102, u"ab", 9, "02 01 02 00 61 00 62 00 00 00"},
      {"cut to M", settings(2, false, false), 1, u"abc", 0, "01 00 02 00 61 00 62 00"},
      {"per field", settings(2, true, false), 1, u"a", 0x0305, "01 00 01 00 61 00 00 00 05 03"},
      {"reverse", settings(3, false, true), 0, u"abc", 0, "00 00 03 00 63 00 62 00 61 00"},
      {"reverse keeps a surrogate pair readable", settings(4, false, true), 0, u"a\U0001F600b",
       0, "00 00 04 00 62 00 3D D8 00 DE 61 00"},
      {"a token cut after a high surrogate loses it", settings(2, false, false), 0, u"a\U0001F600", 0,
       "00 00 01 00 61 00 00 00"},
      {"empty", settings(2, false, false), 7, u"", 0, "07 00 00 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TvxBitArrayTokenKeyEngine e(nullptr, c.settings);
    EXPECT_EQ(e.GetKeyLength(), 4 + 2 * c.settings.MaxTokenSize + (c.settings.PerFieldIndex ? 2 : 0));
    EXPECT_EQ(TokenKeyHex(e, c.segment, c.token, c.field), c.key);
  }
  TvxBitArrayTokenKeyEngine e(nullptr, settings(4, true, false));
  Bytes k(static_cast<size_t>(e.GetKeyLength()));
  EXPECT_EQ(e.BuildKey(k.data(), k.data(), 0, false), 12289);
  e.BuildTokenKey(3, u"hi", -2, k.data());
  TvxVariant v;
  e.KeyToVariant(k.data(), -1, v);
  ASSERT_TRUE(v.IsVariantArray());
  ASSERT_EQ(v.Items().size(), 3u);
  EXPECT_EQ(v.Items()[0].AsInteger(), 3);
  EXPECT_EQ(v.Items()[1].AsOleStr(), u"hi");
  EXPECT_EQ(v.Items()[2].AsInteger(), -2);
  std::string text;
  e.KeyToText(k.data(), text);
  EXPECT_EQ(text, "3, 'hi', -2");
  EXPECT_RAISES([&] { e.KeyToVariant(k.data(), 3, v); }, 9999, "");
  e.BuildTokenKey(3, u"", 0, k.data());
  e.KeyToVariant(k.data(), 1, v);
  EXPECT_TRUE(v.IsNull());
}

TEST(KeyEngines, TokenKeyOrder) {
  struct Case {
    const char* what;
    uint32_t locale;
    bool perField;
    int32_t seg1;
    std::u16string tok1;
    int32_t field1;
    int32_t seg2;
    std::u16string tok2;
    int32_t field2;
    int expected;
  };
  const Case cases[] = {
      {"segments first, unsigned", 0, false, 0x8000, u"a", 0, 1, u"b", 0, 1},
      {"empty token first", 0, false, 0, u"", 0, 0, u"a", 0, -1},
      {"two empty tokens equal", 0, false, 0, u"", 0, 0, u"", 0, 0},
      {"bytes: prefix first", 0, false, 0, u"ab", 0, 0, u"abc", 0, -1},
      {"bytes: B before a", 0, false, 0, u"B", 0, 0, u"a", 0, -1},
      {"bytes: low byte first (U+0101 after U+0200)", 0, false, 0, u"\u0101", 0, 0, u"\u0200", 0, 1},
      {"locale: a before B", 0x0409, false, 0, u"a", 0, 0, u"B", 0, -1},
      {"per field: field numbers signed", 0, true, 0, u"a", -1, 0, u"a", 1, -1},
      {"not per field: field numbers ignored", 0, false, 0, u"a", 5, 0, u"a", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TvxTokenKeySettings s;
    s.MaxTokenSize = 5;
    s.Locale = c.locale;
    s.PerFieldIndex = c.perField;
    TvxBitArrayTokenKeyEngine e(nullptr, s);
    Bytes k1(static_cast<size_t>(e.GetKeyLength())), k2(k1.size());
    e.BuildTokenKey(c.seg1, c.tok1, c.field1, k1.data());
    e.BuildTokenKey(c.seg2, c.tok2, c.field2, k2.data());
    EXPECT_EQ(e.CompareKeysFull(k1.data(), k2.data()), c.expected);
    EXPECT_EQ(e.CompareKeys(k2.data(), k1.data(), 1, 1), -c.expected);
  }
}

TEST(KeyEngines, MainIndexTokenKeys) {
  TvxTokenKeySettings s;
  s.MaxTokenSize = 3;
  s.IncludeLocation = true;
  s.Locale = 0x0409;
  s.Flags = 1;
  TvxMainIndexTokenKeyEngine e(nullptr, s);
  EXPECT_EQ(e.GetKeyLength(), 2 + 6 + 4);
  EXPECT_FALSE(e.KeysFollowRecords());
  EXPECT_EQ(TokenKeyHex(e, 0x01020304, u"abcd", 0), "03 00 61 00 62 00 63 00 04 03 02 01");
  Bytes k(12), other(12), shorter(12);
  e.BuildTokenKey(5, u"Abc", 0, k.data());
  e.BuildTokenKey(9, u"aBC", 0, other.data());
  e.BuildTokenKey(1, u"abz", 0, shorter.data());
  EXPECT_EQ(e.BuildKey(k.data(), k.data(), 0, false), 1);
  // Case ignored by the flags; the location plays no part.
  EXPECT_EQ(e.CompareKeysFull(k.data(), other.data()), 0);
  EXPECT_EQ(e.CompareKeys(k.data(), shorter.data(), 0, 0), -1);
  EXPECT_EQ(e.CompareKeys(k.data(), shorter.data(), 0, 2), 0);

  EXPECT_EQ(e.FieldCount(), 2);
  EXPECT_EQ(e.FieldIndexByName("token"), 0);
  EXPECT_EQ(e.FieldIndexByName("LOCATION"), 1);
  TvxFieldType type;
  int32_t size;
  bool isNull;
  const uint8_t* data;
  ASSERT_TRUE(e.GetFieldData(-1, "Token", k.data(), type, size, isNull, data));
  EXPECT_EQ(type, vxtWideString);
  EXPECT_EQ(size, 3);
  EXPECT_FALSE(isNull);
  EXPECT_EQ(data, k.data() + 2);
  ASSERT_TRUE(e.GetFieldData(0, "", nullptr, type, size, isNull, data));
  EXPECT_TRUE(isNull);
  EXPECT_EQ(size, 3);
  ASSERT_TRUE(e.GetFieldData(1, "", k.data(), type, size, isNull, data));
  EXPECT_EQ(type, vxtAutoInc);
  EXPECT_EQ(size, 4);
  EXPECT_EQ(data, k.data() + 8);
  EXPECT_FALSE(e.GetFieldData(2, "", k.data(), type, size, isNull, data));

  TvxVariant v;
  e.KeyToVariant(k.data(), -1, v);
  EXPECT_EQ(v.AsOleStr(), u"Abc");
  e.KeyToVariant(k.data(), 1, v);
  EXPECT_EQ(v.VarType(), vxvtInteger);
  EXPECT_EQ(v.AsInteger(), 5);
  e.KeyToVariant(nullptr, 0, v);
  EXPECT_TRUE(v.IsNull());
  EXPECT_RAISES([&] { e.KeyToVariant(k.data(), 2, v); }, 9999, "");
  EXPECT_RAISES([&] { e.KeyToVariant(k.data(), -2, v); }, 9999, "");

  // Field type information of the token and of the location.
  IvxFieldTypeInfo* token = e.GetFieldTypeInfo(0);
  IvxFieldTypeInfo* location = e.GetFieldTypeInfo(1);
  ASSERT_NE(token, nullptr);
  ASSERT_NE(location, nullptr);
  EXPECT_EQ(token->GetFieldType(), vxtWideString);
  EXPECT_EQ(token->GetUnits(), 3);
  EXPECT_EQ(location->GetFieldType(), vxtAutoInc);
  EXPECT_EQ(location->GetUnits(), 4);
  ASSERT_NE(token->GetLocaleDescriptor(), nullptr);
  EXPECT_EQ(token->GetLocaleDescriptor()->GetLocale(), 0x0409u);
  EXPECT_EQ(location->GetLocaleDescriptor(), token->GetLocaleDescriptor());
  void* obj = nullptr;
  EXPECT_EQ(e.QueryInterface(IID_IvxLocationFieldTypeInfo, &obj), VX_S_OK);
  EXPECT_EQ(obj, location);

  // Without location: one field.
  TvxTokenKeySettings plain;
  plain.MaxTokenSize = 2;
  TvxMainIndexTokenKeyEngine p(nullptr, plain);
  EXPECT_EQ(p.GetKeyLength(), 6);
  EXPECT_EQ(p.FieldCount(), 1);
  EXPECT_EQ(p.FieldIndexByName("Location"), -1);
  EXPECT_EQ(p.GetFieldTypeInfo(0)->GetLocaleDescriptor(), nullptr);
  Bytes empty(6);
  p.BuildTokenKey(0, u"", 0, empty.data());
  ASSERT_TRUE(p.GetFieldData(0, "", empty.data(), type, size, isNull, data));
  EXPECT_TRUE(isNull);
  EXPECT_EQ(size, 0);
  EXPECT_RAISES([&] { p.KeyToVariant(empty.data(), 1, v); }, 9999, "");
}

}  // namespace
