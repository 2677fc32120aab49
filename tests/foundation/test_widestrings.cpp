// Tests of vxllWideStrings, vxllUnicodeCategories.
//
// Wide strings, transformers, comparers, wide-string lists and Unicode
// categories.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "vxllFiler.h"
#include "vxllStartup.h"
#include "vxllStreams.h"
#include "vxllUnicodeCategories.h"
#include "vxllWideStrings.h"
#include "vxosError.h"
#include "vxosNls.h"

namespace {

class WideStrings : public ::testing::Test {
 protected:
  void SetUp() override { vxFoundationStartup(); }
};

template <class E>
std::string RaisedText(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    if constexpr (std::is_base_of_v<EvxBaseException, E>)
      return e.GetRawMessage();
    else
      return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "other exception: " << e.what();
    return "<other>";
  }
  ADD_FAILURE() << "nothing raised";
  return "<none>";
}

std::vector<TvxWideString> Items(const TvxWideStrings& l) {
  std::vector<TvxWideString> v;
  for (int32_t i = 0; i < l.GetCount(); ++i) v.push_back(l.Get(i));
  return v;
}

// ---- Conversions ---------------------------------------------------------------------

TEST_F(WideStrings, Conversions) {
  struct Case {
    uint32_t cp;
    std::string bytes;
    TvxWideString wide;
  } cases[] = {
      {1252, "caf\xE9 \x80", u"caf\u00E9 \u20AC"},
      {1250, "\x9Elu\x9Dou\xE8k\xFD", u"\u017Elu\u0165ou\u010Dk\u00FD"},
      {852, "\xA6lu\x9C", u"\u017Dlu\u0165"},
      {65001, "\xF0\x9F\x98\x80!", u"\U0001F600!"},
      {0, "caf\xE9", u"caf\u00E9"},  // the default: the thread's ANSI code page (en-US, 1252)
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vxStringToWideString(c.bytes, c.cp), c.wide) << c.cp;
    EXPECT_EQ(vxWideStringToString(c.wide, c.cp), c.bytes) << c.cp;
    EXPECT_EQ(vxBytesToWideString(c.bytes.data(), c.bytes.size(), c.cp), c.wide) << c.cp;
    EXPECT_EQ(vxWideStringToBytes(c.wide, c.cp), TvxDynByteArray(c.bytes.begin(), c.bytes.end())) << c.cp;
    EXPECT_EQ(vxWideStringBufferToBytes(c.wide.data(), c.wide.size(), c.cp), TvxDynByteArray(c.bytes.begin(), c.bytes.end()));
    EXPECT_EQ(vxWideStringBufferToString(c.wide.data(), c.wide.size(), c.cp), c.bytes) << c.cp;
  }
  // An empty input makes no system call: even an unknown code page answers.
  EXPECT_EQ(vxStringToWideString("", 4711), u"");
  EXPECT_EQ(vxWideStringToString(u"", 4711), "");
  EXPECT_TRUE(vxWideStringToBytes(u"", 4711).empty());
  struct Failure {
    std::function<void()> f;
    const char* action;
  } failures[] = {
      {[] { vxStringToWideString("a", 4711); }, "vxStringToWideString/MultiByteToWideChar/1"},
      {[] { vxWideStringToString(u"a", 4711); }, "vxWideStringToString/WideCharToMultiByte/1"},
      {[] { vxBytesToWideString("a", 1, 4711); }, "vxBytesToWideString/MultiByteToWideChar/1"},
      {[] { vxWideStringToBytes(u"a", 4711); }, "vxWideStringToString/WideCharToMultiByte/1"},
      {[] { vxWideStringBufferToBytes(u"a", 1, 4711); }, "vxWideStringBufferToBytes/WideCharToMultiByte/1"},
      {[] { vxWideStringBufferToString(u"a", 1, 4711); }, "vxWideStringBufferToString/WideCharToMultiByte/1"},
  };
  for (const auto& f : failures) {
    try {
      f.f();
      ADD_FAILURE() << f.action;
    } catch (const EvxBaseException& e) {
      EXPECT_EQ(e.GetErrorCode(), 11047);
      EXPECT_NE(e.GetRawMessage().find(f.action), std::string::npos) << e.GetRawMessage();
    }
  }
}

// Short texts convert in one call into a buffer of the frame, longer ones
// are measured first: around that limit (128 bytes or units), and with
// characters of one to four bytes, both give what the measured conversion
// gives, and a short text whose result does not fit the buffer (UTF-7 may
// need more than three bytes a unit) leaves the thread's last error as it was.
TEST_F(WideStrings, ConversionsAroundTheShortTextLimit) {
  const auto measuredNarrow = [](const TvxWideString& w, uint32_t cp) {
    const int n = vxos::WideCharToMultiByte(cp, 0, w.data(), static_cast<int>(w.size()), nullptr, 0);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    vxos::WideCharToMultiByte(cp, 0, w.data(), static_cast<int>(w.size()), out.data(), n);
    return out;
  };
  const auto measuredWiden = [](const std::string& b, uint32_t cp) {
    const int n = vxos::MultiByteToWideChar(cp, 0, b.data(), static_cast<int>(b.size()), nullptr, 0);
    TvxWideString out(static_cast<std::size_t>(n > 0 ? n : 0), u'\0');
    vxos::MultiByteToWideChar(cp, 0, b.data(), static_cast<int>(b.size()), out.data(), n);
    return out;
  };
  struct Case {
    uint32_t cp;
    TvxWideString unit;  // repeated to the length
  } cases[] = {
      {1252, u"a"},
      {1252, u"\u00E9x\u20AC"},
      {65001, u"a"},
      {65001, u"\u00E9"},                 // two bytes
      {65001, u"\u4E2D"},                 // three bytes: 43 of them pass 128 bytes
      {65001, u"\U0001F600"},             // a surrogate pair, four bytes
      {932, u"\u65E5\u672Ca"},           // Shift-JIS: two bytes, two bytes, one
      {65000, u"\u00E9\u4E2D+"},         // UTF-7: more than three bytes a unit
      {0, u"caf\u00E9"},
  };
  for (const Case& c : cases)
    for (std::size_t units : {1, 42, 43, 64, 127, 128, 129, 200, 400}) {
      TvxWideString wide;
      while (wide.size() + c.unit.size() <= units) wide += c.unit;
      if (wide.empty()) wide = c.unit;
      const std::string bytes = measuredNarrow(wide, c.cp);
      ASSERT_FALSE(bytes.empty()) << c.cp;
      EXPECT_EQ(vxWideStringToString(wide, c.cp), bytes) << c.cp << " " << wide.size();
      EXPECT_EQ(vxStringToWideString(bytes, c.cp), measuredWiden(bytes, c.cp)) << c.cp << " " << bytes.size();
      EXPECT_EQ(vxStringToWideString(bytes, c.cp), wide) << c.cp << " " << bytes.size();
    }
  // Byte counts right at the limit, in one-byte and in mixed UTF-8 text.
  for (std::size_t n : {127, 128, 129}) {
    const std::string ascii(n, 'q');
    EXPECT_EQ(vxStringToWideString(ascii, 65001), TvxWideString(n, u'q'));
    const std::string mixed = std::string(n - 2, 'q') + "\xC3\xA9";  // ends in a two-byte character
    EXPECT_EQ(vxStringToWideString(mixed, 65001), TvxWideString(n - 2, u'q') + u"\u00E9") << n;
  }
  const TvxWideString seven = u"\u00E9";  // "+AOk-": five bytes for one unit
  const std::string sevenBytes = measuredNarrow(seven, 65000);
  ASSERT_GT(sevenBytes.size(), 3 * seven.size());
  vxos::SetLastError(4321);
  EXPECT_EQ(vxWideStringToString(seven, 65000), sevenBytes);
  EXPECT_EQ(vxos::GetLastError(), 4321);
}

TEST_F(WideStrings, Helpers) {
  EXPECT_EQ(vxLocaleCodePage(0x0405), 1250u);
  EXPECT_EQ(vxLocaleCodePage(0x0409), 1252u);
  EXPECT_EQ(vxLocaleCodePage(0x0411), 932u);
  EXPECT_EQ(vxLocaleCodePage(0x0C0F), vxDefaultCodePage);  // unknown locale
  EXPECT_EQ(vxQuoteWideString(u"it's", u'\''), u"'it''s'");
  EXPECT_EQ(vxQuoteWideString(u"", u'"'), u"\"\"");
  EXPECT_EQ(vxWideLCMapStringW(u"\u017Elu\u0165", 0x0405, vxos::LCMAP_UPPERCASE), u"\u017DLU\u0164");
  EXPECT_EQ(vxWideLCMapStringA(u"\u017Elu\u0165", 0x0405, vxos::LCMAP_UPPERCASE), u"\u017DLU\u0164");
  EXPECT_EQ(vxWideLCMapStringA(u"\u00C4b", 0x0409, vxos::LCMAP_LOWERCASE), u"\u00E4b");
  EXPECT_EQ(vxWideLCMapStringW(u"", 0x0405, 0x7), u"");
  try {
    vxWideLCMapStringW(u"a", 0x0409, vxos::LCMAP_UPPERCASE | vxos::LCMAP_LOWERCASE);
    ADD_FAILURE();
  } catch (const EvxBaseException& e) {
    EXPECT_EQ(e.GetErrorCode(), 11047);
    EXPECT_NE(e.GetRawMessage().find("vxWideLCMapStringW"), std::string::npos);
  }
}

// ---- Transformers and comparers -------------------------------------------------------------

TEST_F(WideStrings, Transformers) {
  struct Case {
    const char* name;
    TvxWideStringTransformerPtr t;
    TvxWideString in, out;
  };
  std::vector<TvxWideStringTransformerPtr> chain{new TvxWideStringUpperCaseTransformer(0x0409),
                                                 new TvxWideStringTruncateTransformer(3)};
  const Case cases[] = {
      {"null", new TvxWideStringNullTransformer(), u"aB", u"aB"},
      {"fold default", new TvxWideStringFoldStringTransformer(), u"e\u0301", u"\u00E9"},
      {"fold composite", new TvxWideStringFoldStringTransformer(vxos::MAP_COMPOSITE), u"\u00E9", u"e\u0301"},
      {"fold digits", new TvxWideStringFoldStringTransformer(vxos::MAP_FOLDDIGITS), u"\u0661\u0662", u"12"},
      {"precompose", new TvxWideStringPreComposeTransformer(), u"a\u030A", u"\u00E5"},
      {"fold empty", new TvxWideStringPreComposeTransformer(), u"", u""},
      {"lower cs", new TvxWideStringLowerCaseTransformer(0x0405), u"\u017DLU\u0164OU\u010CK\u00DD", u"\u017Elu\u0165ou\u010Dk\u00FD"},
      {"upper de", new TvxWideStringUpperCaseTransformer(0x0407), u"stra\u00DFe", u"STRA\u00DFE"},
      {"upper tr", new TvxWideStringUpperCaseTransformer(0x041F), u"i", u"\u0130"},
      {"mapping", new TvxWideStringLocaleMappingTransformer(0x0409, vxos::LCMAP_FULLWIDTH), u"A", u"\uFF21"},
      {"mapping empty", new TvxWideStringLocaleMappingTransformer(0x0409, vxos::LCMAP_UPPERCASE), u"", u""},
      {"truncate", new TvxWideStringTruncateTransformer(2), u"abc", u"ab"},
      {"truncate short", new TvxWideStringTruncateTransformer(5), u"abc", u"abc"},
      {"truncate pair", new TvxWideStringTruncateTransformer(3), u"ab\U0001F600", u"ab"},
      {"truncate after pair", new TvxWideStringTruncateTransformer(4), u"ab\U0001F600c", u"ab\U0001F600"},
      {"truncate zero", new TvxWideStringTruncateTransformer(0), u"abc", u""},
      {"hub", new TvxWideStringTransformerHub(chain), u"abcdef", u"ABC"},
      {"empty hub", new TvxWideStringTransformerHub({}), u"x", u"x"},
  };
  for (const auto& c : cases) {
    TvxWideString out = u"garbage";
    c.t->Transform(c.in, out);
    EXPECT_EQ(out, c.out) << c.name;
  }
  try {
    TvxWideStringLocaleMappingTransformer t(0x0409, vxos::LCMAP_SORTKEY);
    ADD_FAILURE();
  } catch (const EvxWideStringLocaleMappingTransformerException& e) {
    EXPECT_EQ(e.GetErrorCode(), 12289);
    EXPECT_EQ(e.GetRawMessage(), "LCMAP_SORTKEY is not supported by TvxWideStringLocaleMappingTransformer");
  }
  TvxWideStringTransformerPtr bad(new TvxWideStringFoldStringTransformer(vxos::MAP_PRECOMPOSED | vxos::MAP_COMPOSITE));
  try {
    TvxWideString out;
    bad->Transform(u"a", out);
    ADD_FAILURE();
  } catch (const EvxBaseException& e) {
    EXPECT_EQ(e.GetErrorCode(), 11047);
    EXPECT_NE(e.GetRawMessage().find("TvxWideStringFoldStringTransformer.Transform/FoldStringW/1"), std::string::npos);
  }
}

TEST_F(WideStrings, TruncationNeverSplitsASurrogatePair) {
  const TvxWideString text = u"a\U0001F600\U00010400bc\U0001D11E\U0001D11E";
  for (uint32_t max = 0; max <= text.size() + 1; ++max) {
    TvxWideStringTruncateTransformer t(max);
    TvxWideString out;
    t.Transform(text, out);
    EXPECT_LE(out.size(), max);
    EXPECT_EQ(text.compare(0, out.size(), out), 0) << "a prefix of the text";
    EXPECT_GE(out.size() + 1, std::min<std::size_t>(max, text.size())) << "at most one unit given up";
    if (!out.empty()) {
      EXPECT_FALSE(out.back() >= 0xD800 && out.back() <= 0xDBFF) << "max " << max;
    }
  }
}

TEST_F(WideStrings, Comparers) {
  TvxWideStringComparerPtr bytes(new TvxWideStringByteComparer());
  struct Case {
    TvxWideString a, b;
    int r;
  } byteCases[] = {{u"\u0100", u"\u00FF", -1}, {u"a", u"ab", -1}, {u"ab", u"ab", 0}, {u"b", u"a", 1},
                   {u"", u"", 0},              {u"\u0201", u"\u0102", -1}};
  for (const auto& c : byteCases) EXPECT_EQ(bytes->Compare(c.a, c.b), c.r);

  TvxWideStringComparerPtr cs(new TvxWideStringCompareStringWComparer(0x0405, 0));
  TvxWideStringComparerPtr ci(new TvxWideStringCompareStringWComparer(0x0409, vxos::NORM_IGNORECASE));
  EXPECT_EQ(cs->Compare(u"chata", u"hotel"), 1);
  EXPECT_EQ(cs->Compare(u"", u"a"), -1);
  EXPECT_EQ(cs->Compare(u"a", u""), 1);
  EXPECT_EQ(cs->Compare(u"", u""), 0);
  EXPECT_EQ(ci->Compare(u"ABC", u"abc"), 0);
  // A refused comparison is an error, not an order.
  TvxWideStringComparerPtr bad(new TvxWideStringCompareStringWComparer(0x0409, 0x40000000));
  EXPECT_THROW(bad->Compare(u"a", u"b"), EvxBaseException);

  // Interfaces.
  void* p = nullptr;
  EXPECT_EQ(bytes->QueryInterface(IID_IvxWideStringComparer, &p), VX_S_OK);
  static_cast<IvxWideStringComparer*>(p)->Release();
  EXPECT_EQ(bytes->QueryInterface(IID_IvxWideStringTransformer, &p), VX_E_NOINTERFACE);
  TvxWideStringTransformerPtr t(new TvxWideStringNullTransformer());
  EXPECT_EQ(t->QueryInterface(IID_IvxWideStringTransformer, &p), VX_S_OK);
  static_cast<IvxWideStringTransformer*>(p)->Release();
}

// ---- Wide-string lists ------------------------------------------------------------------------

TEST_F(WideStrings, Text) {
  TvxWideStringList l(nullptr, nullptr);
  l.Add(u"a");
  l.Add(u"b");
  EXPECT_EQ(l.GetText(), u"a\u2028b");
  EXPECT_EQ(l.GetTextWithSeparator(u", "), u"a, b");
  struct Case {
    TvxWideString text;
    std::vector<TvxWideString> items;
  } cases[] = {
      {u"a\r\nb\r", {u"a", u"b"}},
      {u"a\n\nb", {u"a", u"", u"b"}},
      {u"a\r\rb", {u"a", u"", u"b"}},
      {u"x\u2029y\u2028z", {u"x", u"y", u"z"}},
      {TvxWideString(u"p\0q", 3), {u"p", u"q"}},
      {u"1\v2\f3", {u"1", u"2", u"3"}},
      {u"", {}},
      {u"\n", {u""}},
      {u"last", {u"last"}},
  };
  for (const auto& c : cases) {
    l.SetText(c.text);
    EXPECT_EQ(Items(l), c.items);
  }
  l.SetText(u"a\u2028b");
  EXPECT_EQ(l.GetText(), u"a\u2028b");
}

TEST_F(WideStrings, SortedListsAndDuplicates) {
  TvxWideStringList l(nullptr, nullptr);
  l.SetSorted(true);
  EXPECT_EQ(l.Add(u"b"), 0);
  EXPECT_EQ(l.Add(u"a"), 0);
  EXPECT_EQ(l.Add(u"c"), 2);
  EXPECT_EQ(l.Add(u"b"), 1);  // ignored: the existing index
  EXPECT_EQ(Items(l), (std::vector<TvxWideString>{u"a", u"b", u"c"}));
  int32_t index;
  EXPECT_FALSE(l.Find(u"bb", index));
  EXPECT_EQ(index, 2);
  EXPECT_EQ(l.IndexOf(u"c"), 2);
  EXPECT_EQ(l.IndexOf(u"z"), -1);

  l.SetDuplicates(vxos::TDuplicates::dupError);
  EXPECT_EQ(RaisedText<vxos::EStringListError>([&] { l.Add(u"a"); }), "String list does not allow duplicates");
  l.SetDuplicates(vxos::TDuplicates::dupAccept);
  l.Add(u"a");
  EXPECT_EQ(Items(l), (std::vector<TvxWideString>{u"a", u"a", u"b", u"c"}));
  EXPECT_TRUE(l.Find(u"a", index));
  EXPECT_EQ(index, 0);

  EXPECT_EQ(RaisedText<vxos::EStringListError>([&] { l.Insert(0, u"x"); }), "Operation not allowed on sorted list");
  EXPECT_EQ(RaisedText<vxos::EStringListError>([&] { l.Put(0, u"x"); }), "Operation not allowed on sorted list");
}

TEST_F(WideStrings, TransformedItemsAreTheSameItem) {
  TvxWideStringList l(nullptr, new TvxWideStringLowerCaseTransformer(0x0409));
  l.SetSorted(true);
  EXPECT_EQ(l.Add(u"ABC"), 0);
  EXPECT_EQ(l.Add(u"abc"), 0);
  EXPECT_EQ(l.GetCount(), 1);
  EXPECT_EQ(l.Get(0), u"abc");
  EXPECT_EQ(l.IndexOf(u"AbC"), 0);

  TvxWideStringList u(nullptr, new TvxWideStringUpperCaseTransformer(0x0405));
  u.Add(u"\u017Elu\u0165");
  u.Insert(0, u"x");
  EXPECT_EQ(u.Get(1), u"\u017DLU\u0164");
  EXPECT_EQ(u.IndexOf(u"\u017Elu\u0165"), 1);  // unsorted: the walk, after transforming
}

TEST_F(WideStrings, IndexErrors) {
  TvxWideStringList l(nullptr, nullptr);
  l.Add(u"a");
  struct Case {
    std::function<void()> f;
    const char* message;
  } cases[] = {
      {[&] { l.Get(1); }, "List index out of bounds (1)"},
      {[&] { l.Get(-1); }, "List index out of bounds (-1)"},
      {[&] { l.Put(2, u"x"); }, "List index out of bounds (2)"},
      {[&] { l.GetObject(5); }, "List index out of bounds (5)"},
      {[&] { l.PutObject(-2, nullptr); }, "List index out of bounds (-2)"},
      {[&] { l.Insert(3, u"x"); }, "List index out of bounds (3)"},
      {[&] { l.Delete(1); }, "List index out of bounds (1)"},
      {[&] { l.Exchange(0, 1); }, "List index out of bounds (1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(RaisedText<vxos::EStringListError>(c.f), c.message);
  EXPECT_EQ(Items(l), std::vector<TvxWideString>{u"a"});
  l.Insert(1, u"b");  // insert at count is allowed
  EXPECT_EQ(l.GetCount(), 2);
}

TEST_F(WideStrings, SortingWithALocale) {
  TvxWideStringList cs(new TvxWideStringCompareStringWComparer(0x0405, 0), nullptr);
  TvxWideStringList en(new TvxWideStringCompareStringWComparer(0x0409, 0), nullptr);
  for (auto* l : {&cs, &en}) {
    l->SetText(u"hotel\nchata\ncukr\n\u010Daj\nrum\n\u0159eka\nAbc\nabc");
    int objects = 0;
    for (int32_t i = 0; i < l->GetCount(); ++i) l->PutObject(i, reinterpret_cast<void*>(static_cast<intptr_t>(++objects)));
    l->SetSorted(true);
  }
  EXPECT_EQ(Items(cs), (std::vector<TvxWideString>{u"abc", u"Abc", u"cukr", u"\u010Daj", u"hotel", u"chata", u"rum", u"\u0159eka"}));
  EXPECT_EQ(Items(en), (std::vector<TvxWideString>{u"abc", u"Abc", u"\u010Daj", u"chata", u"cukr", u"hotel", u"\u0159eka", u"rum"}));
  // Objects travel with their strings.
  EXPECT_EQ(cs.GetObject(cs.IndexOf(u"hotel")), reinterpret_cast<void*>(1));
  EXPECT_EQ(cs.GetObject(cs.IndexOf(u"abc")), reinterpret_cast<void*>(8));
  // The byte comparer orders by little-endian bytes.
  TvxWideStringList b(nullptr, nullptr);
  b.Add(u"\u00FF");
  b.Add(u"\u0100");
  b.Sort();
  EXPECT_EQ(b.Get(0), u"\u0100");
}

TEST_F(WideStrings, EventsAndUpdates) {
  TvxWideStringList l(nullptr, nullptr);
  std::vector<std::string> log;
  l.OnChanging = [&](TvxObject* sender) { log.push_back(sender == &l ? "changing" : "?"); };
  l.OnChange = [&](TvxObject*) { log.push_back("changed"); };
  l.Add(u"a");
  l.Delete(0);
  l.Clear();  // empty: nothing happens
  EXPECT_EQ(log, (std::vector<std::string>{"changing", "changed", "changing", "changed"}));
  log.clear();
  l.BeginUpdate();
  l.Add(u"b");
  l.Add(u"c");
  l.Exchange(0, 1);
  l.EndUpdate();
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(Items(l), (std::vector<TvxWideString>{u"c", u"b"}));
  l.SetText(u"x\ny");  // one update inside: no events
  EXPECT_TRUE(log.empty());
  l.PutObject(1, &log);
  l.Move(1, 0);
  EXPECT_EQ(Items(l), (std::vector<TvxWideString>{u"y", u"x"}));
  EXPECT_EQ(l.GetObject(0), &log);
  EXPECT_EQ(l.UpdateCount(), 0);
}

TEST_F(WideStrings, Capacity) {
  TvxWideStringList l(nullptr, nullptr);
  std::vector<int32_t> caps;
  for (int i = 0; i < 100; ++i) {
    l.Add(u"x");
    if (caps.empty() || caps.back() != l.GetCapacity()) caps.push_back(l.GetCapacity());
  }
  EXPECT_EQ(caps, (std::vector<int32_t>{4, 8, 12, 28, 44, 60, 76, 95, 118}));
  l.Clear();
  EXPECT_EQ(l.GetCapacity(), 0);
  EXPECT_THROW(l.SetCapacity(-1), vxos::EStringListError);
}

TEST_F(WideStrings, AssignAndClassLibraryLists) {
  vxos::TStringList src;
  src.AddObject("caf\xE9", &src);
  src.Add("\x9D");
  TvxWideStringList l(nullptr, nullptr);
  l.Assign(src);  // default code page: 1252
  EXPECT_EQ(Items(l), (std::vector<TvxWideString>{u"caf\u00E9", u"\u009D"}));
  EXPECT_EQ(l.GetObject(0), &src);
  l.Clear();
  l.AddStrings(src, 1250);
  EXPECT_EQ(l.Get(1), u"\u0165");
  vxos::TStringList out;
  l.AssignTo(out);
  ASSERT_EQ(out.Count(), 2);
  EXPECT_EQ(out.Get(0), "caf\xE9");
  EXPECT_EQ(out.Get(1), "t");  // ť has no byte in 1252: best fit
  EXPECT_EQ(out.GetObject(0), &src);

  TvxWideStringList copy(nullptr, nullptr);
  l.AssignTo(copy);
  EXPECT_TRUE(copy.Equals(l));
  copy.Put(0, u"other");
  EXPECT_FALSE(copy.Equals(l));
  copy.Assign(copy);  // itself: unchanged
  EXPECT_EQ(copy.GetCount(), 2);
}

TEST_F(WideStrings, LoadFromStream) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool unicode;
    int32_t codePage;
    std::vector<TvxWideString> items;
  } cases[] = {
      {"bom le", {0xFF, 0xFE, 'a', 0, '\r', 0, '\n', 0, 'b', 0}, false, -1, {u"a", u"b"}},
      {"bom be swaps", {0xFE, 0xFF, 0, 'a', 0x01, 0x7E, 0, '\n', 0, 'b'}, false, -1, {u"a\u017E", u"b"}},
      {"unicode without bom", {'a', 0, 0x28, 0x20, 'b', 0}, true, -1, {u"a", u"b"}},
      {"odd byte", {'a', 0, 'b'}, true, -1, {u"a"}},
      {"8 bit 1250", {0x9E, 'l', 'u', 0x9D, '\n', 'x'}, false, 1250, {u"\u017Elu\u0165", u"x"}},
      {"8 bit default", {0xE9, '\n'}, false, -1, {u"\u00E9"}},
      {"empty", {}, true, -1, {}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes = c.bytes;
    TvxStaticMemoryStream s(bytes.data(), static_cast<int32_t>(bytes.size()));
    TvxWideStringList l(nullptr, nullptr);
    l.Add(u"old");
    l.LoadFromStream(s, c.unicode, c.codePage);
    EXPECT_EQ(Items(l), c.items) << c.name;
  }
}

TEST_F(WideStrings, SaveToStreamAndFile) {
  TvxWideStringList l(nullptr, nullptr);
  l.Add(u"\u017Elu");
  l.Add(u"b");
  struct Case {
    bool unicode;
    int32_t cp;
    bool bom;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {true, -1, true, {0xFF, 0xFE, 0x7E, 0x01, 'l', 0, 'u', 0, 0x28, 0x20, 'b', 0}},
      {true, -1, false, {0x7E, 0x01, 'l', 0, 'u', 0, 0x28, 0x20, 'b', 0}},
      {false, 1250, true, {0x9E, 'l', 'u', '?', 'b'}},  // U+2028 has no byte in 1250
  };
  for (const auto& c : cases) {
    TvxMemoryStream s;
    l.SaveToStream(s, c.unicode, c.cp, c.bom);
    EXPECT_EQ(std::vector<uint8_t>(s.GetMemory(), s.GetMemory() + s.GetSize()), c.bytes);
  }
  std::string file = testing::TempDir() + "vx_widestrings_test.txt";
  l.SaveToFile(file, true);
  TvxWideStringList back(nullptr, nullptr);
  back.LoadFromFile(file, false);  // the mark makes it UTF-16
  EXPECT_TRUE(back.Equals(l));
  std::remove(file.c_str());
  try {
    back.LoadFromFile(file, true);
    ADD_FAILURE();
  } catch (const EvxBaseException& e) {
    EXPECT_EQ(e.GetErrorCode(), 11047);
  }
}

TEST_F(WideStrings, StoredProperty) {
  TvxWideStringList empty(nullptr, nullptr), ascii(nullptr, nullptr), cjk(nullptr, nullptr);
  ascii.SetText(u"alpha\nbeta");
  cjk.SetText(u"\u4E2D\u6587\u4E2D\u6587");
  EXPECT_FALSE(empty.DefinesWideStrings(nullptr));
  EXPECT_TRUE(ascii.DefinesWideStrings(nullptr));
  TvxWideStringList same(nullptr, nullptr);
  same.Assign(ascii);
  EXPECT_FALSE(ascii.DefinesWideStrings(&same));
  EXPECT_TRUE(ascii.DefinesWideStrings(&empty));
  EXPECT_TRUE(empty.DefinesWideStrings(&ascii));

  for (TvxWideStringList* l : {&ascii, &cjk}) {
    TvxMemoryStream s;
    {
      TvxWriter w(&s);
      l->WriteWideStrings(w);
    }
    // UTF-8 when it is shorter than UTF-16, else a wide string.
    EXPECT_EQ(s.GetMemory()[0], l == &ascii ? vaUTF8String : vaWString);
    s.SetPosition(0);
    TvxWideStringList back(nullptr, nullptr);
    {
      TvxReader r(&s);
      back.ReadWideStrings(r);
    }
    EXPECT_TRUE(back.Equals(*l));
  }
  // An 8-bit string value is read with the default code page.
  TvxMemoryStream s;
  {
    TvxWriter w(&s);
    w.WriteString("caf\xE9\nx");
  }
  s.SetPosition(0);
  TvxReader r(&s);
  TvxWideStringList back(nullptr, nullptr);
  back.ReadWideStrings(r);
  EXPECT_EQ(Items(back), (std::vector<TvxWideString>{u"caf\u00E9", u"x"}));
}

// ---- Unicode categories -------------------------------------------------------------------------

TEST_F(WideStrings, CategoryLookups) {
  EXPECT_TRUE(CodePointInCategories(u'A', vxCategories({ccLetterUppercase})));
  EXPECT_FALSE(CodePointInCategories(u'a', vxCategories({ccLetterUppercase})));
  EXPECT_TRUE(CodePointInCategories(u'a', vxCategories({ccLetterUppercase, ccLetterLowercase})));
  struct Case {
    char32_t cp;
    TvxCharacterCategory category;
    bool expected;
  } cases[] = {
      // Basic plane.
      {U'A', ccLetterUppercase, true},
      {U'A', ccLeftToRight, true},
      {U'A', ccAssigned, true},
      {U'5', ccNumberDecimalDigit, true},
      {U'5', ccEuropeanNumber, true},
      {U' ', ccSeparatorSpace, true},
      {U' ', ccWhiteSpace, true},
      {U'\t', ccOtherControl, true},
      {U'\t', ccSegmentSeparator, true},
      {U'\u00E9', ccLetterLowercase, true},
      {U'\u00E9', ccComposed, true},
      {U'e', ccComposed, false},
      {U'\u0301', ccMarkNonSpacing, true},
      {U'\u05D0', ccLetterOther, true},
      {U'\u05D0', ccRightToLeft, true},
      {U'\u0627', ccRightToLeftArabic, true},
      {U'\u0660', ccArabicNumber, true},
      {U'\u20AC', ccSymbolCurrency, true},
      {U'\u20AC', ccEuropeanNumberTerminator, true},
      {U'\u2028', ccSeparatorLine, true},
      {U'\u202A', ccLeftToRightEmbedding, true},
      {U'\u202C', ccPopDirectionalFormat, true},
      {U'(', ccPunctuationOpen, true},
      {U'-', ccPunctuationDash, true},
      {U'\u00AB', ccPunctuationInitialQuote, true},
      {U'+', ccSymbolMath, true},
      {U'\u01C5', ccLetterTitlecase, true},
      {U'\u4E2D', ccLetterOther, true},
      {U'\uAC00', ccComposed, true},  // Hangul syllables decompose
      {char32_t{0xD800}, ccOtherSurrogate, true},
      {U'\uE000', ccOtherPrivate, true},
      {U'\uFFFF', ccOtherUnassigned, true},
      {U'\uFFFF', ccAssigned, false},
      {U'\u0378', ccAssigned, false},
      // Other planes.
      {U'\U0001F600', ccSymbolOther, true},
      {U'\U0001F600', ccAssigned, true},
      {U'\U0001D400', ccLetterUppercase, true},
      {U'\U00010400', ccLetterUppercase, true},
      {U'\U00010428', ccLetterLowercase, true},
      {U'\U00020000', ccLetterOther, true},
      {U'\U0001D15E', ccComposed, true},
      {U'\U000E0001', ccOtherFormat, true},
      {U'\U000F0000', ccOtherPrivate, true},
      {U'\U0010FFFF', ccOtherUnassigned, true},
      {U'\U0010FFFF', ccAssigned, false},
      {U'\U0001F600', ccLetterUppercase, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vxCharacterInCategories(c.cp, vxCategories({c.category})), c.expected)
        << std::hex << static_cast<uint32_t>(c.cp) << " category " << std::dec << int(c.category);
    if (c.cp <= 0xFFFF) {
      EXPECT_EQ(CodePointInCategories(static_cast<char16_t>(c.cp), vxCategories({c.category})), c.expected);
    }
  }
}

TEST_F(WideStrings, BasicPlaneAgreesWithTheCharacterData) {
  // Every basic-plane code unit carries exactly its general category.
  const TvxUnicodeCategoryTable& t = vxUnicodeCategoryTable();
  constexpr TvxCharacterCategories general = (TvxCharacterCategories(1) << 30) - 1;
  int wrong = 0;
  for (uint32_t c = 0; c <= 0xFFFF; ++c) {
    TvxCharacterCategories set = t.CodeUnitCategories(static_cast<char16_t>(c)) & general;
    if (__builtin_popcountll(set) != 1) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(t.CodeUnitCategories(u'A') & general, vxCategories({ccLetterUppercase}));
  EXPECT_FALSE(t.Ranges(ccLetterUppercase).empty());
  EXPECT_TRUE(t.Ranges(ccNonBreaking).empty());  // the resource has no record for it
}

// A resource of this test's own, in the same format.
std::vector<uint8_t> Resource(std::initializer_list<std::pair<uint8_t, std::vector<std::pair<uint32_t, uint32_t>>>> records) {
  std::vector<uint8_t> out;
  auto put = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  for (const auto& r : records) {
    out.push_back(r.first);
    put(static_cast<uint32_t>(r.second.size()));
    for (const auto& range : r.second) {
      put(range.first);
      put(range.second);
    }
  }
  return out;
}

TEST_F(WideStrings, CategoryTableLoading) {
  std::vector<uint8_t> res = Resource({{ccLetterUppercase, {{0x41, 0x5A}, {0x1F600, 0x1F601}}},
                                       {ccSymbolOther, {{0xFF00, 0x10005}}},
                                       {60, {{0x30, 0x39}}},  // above 55: nothing
                                       {ccAssigned, {}}});
  TvxStaticMemoryStream s(res.data(), static_cast<int32_t>(res.size()));
  TvxUnicodeCategoryTable t;
  t.LoadFromStream(s);
  EXPECT_EQ(t.CodeUnitCategories(u'B'), vxCategories({ccLetterUppercase}));
  EXPECT_EQ(t.CodeUnitCategories(u'5'), 0u);  // the record above 55 set nothing
  EXPECT_TRUE(t.HasPage(0x00));
  EXPECT_FALSE(t.HasPage(0x01));
  EXPECT_EQ(t.CodeUnitCategories(u'\u0141'), 0u);  // its page does not exist
  EXPECT_EQ(t.CodeUnitCategories(u'\uFFFF'), vxCategories({ccSymbolOther}));  // range cut at the plane's end
  EXPECT_EQ(t.CodePointCategories(0x10003), vxCategories({ccSymbolOther}));
  EXPECT_EQ(t.CodePointCategories(0x1F601), vxCategories({ccLetterUppercase}));
  EXPECT_EQ(t.CodePointCategories(0x1F602), 0u);
  EXPECT_EQ(t.Ranges(ccLetterUppercase).size(), 2u);

  // A record cut short is refused.
  std::vector<uint8_t> cut = Resource({{ccLetterLowercase, {{0x61, 0x7A}}}});
  cut.resize(cut.size() - 3);
  TvxStaticMemoryStream s2(cut.data(), static_cast<int32_t>(cut.size()));
  TvxUnicodeCategoryTable t2;
  EXPECT_THROW(t2.LoadFromStream(s2), EvxReadError);
  EXPECT_EQ(t2.CodeUnitCategories(u'a'), 0u);
  // A count far beyond the data does not allocate it.
  std::vector<uint8_t> huge = {1, 0xFF, 0xFF, 0xFF, 0x7F};
  TvxStaticMemoryStream s3(huge.data(), static_cast<int32_t>(huge.size()));
  EXPECT_THROW(t2.LoadFromStream(s3), EvxReadError);
}

TEST_F(WideStrings, CategoriesLoadOnceUnderConcurrency) {
  vxllUnicodeCategoriesFini();
  vxllUnicodeCategoriesInit();
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (CodePointInCategories(u'Z', vxCategories({ccLetterUppercase})) &&
          !CodePointInCategories(u'z', vxCategories({ccLetterUppercase})))
        ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  const TvxUnicodeCategoryTable* first = &vxUnicodeCategoryTable();
  LoadUnicodeCategories();
  EXPECT_EQ(first, &vxUnicodeCategoryTable());
}

}  // namespace
