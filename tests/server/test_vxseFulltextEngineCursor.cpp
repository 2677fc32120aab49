// The full-text token pipeline: field extractors over each text type with
// the field's code page (two locales), the extractor hub's field indexes,
// separator filters and their distances, case mapping in two locales, the
// order of filters, and the order in which full-text indexes hear of a
// change.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fulltext_test_util.h"
#include "vxosNls.h"
#include "vxsdDataDictionaryFulltext.h"
#include "vxsrServerStartup.h"
#include "vxseFulltextEngineCursor.h"
#include "vxseFulltextTokenIndexCursor.h"
#include "vxsrBytes.h"

using namespace vxtest;

namespace {

using TFilterClass = TvxBaseTokenFilterDescriptor::TClass;

struct TTok {
  std::u16string Text;
  int32_t Distance;
  uint16_t Field;
  bool operator==(const TTok&) const = default;
};

std::ostream& operator<<(std::ostream& os, const TTok& t) {
  os << '"';
  for (char16_t c : t.Text) os << (c < 128 ? static_cast<char>(c) : '?');
  return os << "\"/" << t.Distance << "/" << t.Field;
}

std::vector<TTok> Drain(TvxBaseTokenSourceCursorEngine& source) {
  std::vector<TTok> out;
  source.Reset();
  TvxTokenPtr t;
  while (source.NextToken(t)) out.push_back({t->GetToken(), t->GetDistance(), t->GetFieldIndex()});
  return out;
}

// BLOBs by number; a number in Broken cannot be read.
class TFieldBlobs final : public TvxFulltextFieldBlobs {
 public:
  std::map<uint64_t, std::string> Blobs;
  std::vector<uint64_t> Broken;
  std::vector<bool> BeforeImages;
  int32_t BlobGetLength(int32_t, uint64_t blob, bool beforeImage, uint32_t& length) override {
    BeforeImages.push_back(beforeImage);
    for (uint64_t b : Broken)
      if (b == blob) return 10000;
    auto it = Blobs.find(blob);
    if (it == Blobs.end()) return 10000;
    length = static_cast<uint32_t>(it->second.size());
    return 0;
  }
  int32_t BlobRead(int32_t, uint64_t blob, bool, uint32_t count, void* buffer, uint32_t& read) override {
    const std::string& s = Blobs.at(blob);
    read = std::min<uint32_t>(count, static_cast<uint32_t>(s.size()));
    std::memcpy(buffer, s.data(), read);
    return 0;
  }
};

class PipelineTest : public ::testing::Test {
 protected:
  static constexpr int kID = 0, kShort = 1, kNull = 2, kWide = 3, kMemo = 4, kWideMemo = 5, kNumber = 6;

  void SetUp() override {
    vxServerStartup();
    d_ = std::make_unique<TvxDataDictionary>();
    TvxFieldsDescriptor& f = *d_->GetFieldsDescriptor();
    f.AddField("ID", "", vxtWord32, 0, 0, true);
    f.AddField("Short", "", vxtShortString, 20, 0, false);
    f.AddField("Null", "", vxtNullString, 20, 0, false);
    f.AddField("Wide", "", vxtWideString, 20, 0, false);
    f.AddField("Memo", "", vxtBlobMemo, 0, 0, false);
    f.AddField("WideMemo", "", vxtBlobWideMemo, 0, 0, false);
    f.AddField("Number", "", vxtInt32, 0, 0, false);
    TvxIndexDescriptor* byId = d_->EnsureIndicesDescriptor()->AddIndex("ByID", 0, nullptr, nullptr, "", vxDupNone);
    static_cast<TvxCompKeyDescriptor*>(byId->GetKeyDescriptor())->AddKeyField(kID);
    d_->Upgrade(false);
    ft_ = static_cast<TvxFulltextDescriptor*>(d_->GetCustomDescsDescriptor()->AddCustom(
        vxFulltextName, TvxBaseCustomDescriptor::TClass::Of<TvxFulltextDescriptor>()));
    index_ = ft_->AddFulltextIndex("", nullptr, -1);
  }

  TvxFieldsDescriptor& Fields() { return *d_->GetFieldsDescriptor(); }
  TvxFieldTokenExtractorDescriptor* Extract(const char* name, int field) {
    auto* e = static_cast<TvxFieldTokenExtractorDescriptor*>(index_->GetTokenExtractorHub()->Add(name));
    e->SetFieldNumber(field);
    return e;
  }
  std::vector<uint8_t> Record() {
    std::vector<uint8_t> r(static_cast<size_t>(Fields().GetRecordLength()));
    Fields().InitRecord(r.data());
    return r;
  }
  void SetBytes(std::vector<uint8_t>& r, int field, const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> data(static_cast<size_t>(Fields().GetField(field)->GetLength()), 0);
    std::memcpy(data.data(), bytes.data(), std::min(bytes.size(), data.size()));
    Fields().SetRecordField(field, r.data(), data.data());
  }
  void SetBlob(std::vector<uint8_t>& r, int field, uint64_t blob) {
    uint8_t b[8];
    vxsr::PutU64(b, blob);
    SetBytes(r, field, std::vector<uint8_t>(b, b + 8));
  }
  // All tokens of `record` through the index's extractor and filter hubs.
  std::vector<TTok> TokensOf(const std::vector<uint8_t>* record) {
    TvxFulltextIndexCursorEngine engine(index_, &Fields(), &blobs_);
    EXPECT_EQ(engine.UpdateRecord(nullptr, nullptr, 1, record ? record->data() : nullptr, 0), 0);
    return Drain(*engine.NewTokens());
  }
  template <class D>
  D* AddFilter(TvxTokenFilterHubDescriptor* hub, const char* name) {
    return static_cast<D*>(hub->Add(name, TFilterClass::Of<D>()));
  }

  std::unique_ptr<TvxDataDictionary> d_;
  TvxFulltextDescriptor* ft_ = nullptr;
  TvxFulltextIndexDescriptor* index_ = nullptr;
  TFieldBlobs blobs_;
};

TEST_F(PipelineTest, EachTextTypeGivesOneTokenWithTheFieldsCodePage) {
  // Byte 0xE0 is U+0430 in the Cyrillic code page and U+00E0 in the Western one.
  struct TCase {
    uint32_t Locale;
    char16_t Expected;
  };
  for (const TCase& c : {TCase{0x0419, u'\u0430'}, TCase{0x0409, u'\u00E0'}}) {
    SetUp();
    for (int field : {kShort, kNull, kMemo}) Fields().GetField(field)->AddLocaleDescriptor()->SetLocale(c.Locale);
    Extract("S", kShort);
    Extract("N", kNull);
    Extract("W", kWide);
    Extract("M", kMemo);
    Extract("WM", kWideMemo);
    auto r = Record();
    SetBytes(r, kShort, {3, 'a', 0xE0, 'b', 'X'});  // the length byte counts 3
    SetBytes(r, kNull, {0xE0, 'z', 0, 'q'});
    SetBytes(r, kWide, {'w', 0, 0x30, 0x04, 0, 0, 'x', 0});
    blobs_.Blobs[7] = "m\xE0";
    blobs_.Blobs[8] = std::string("h\0\xE0\0", 4);
    SetBlob(r, kMemo, 7);
    SetBlob(r, kWideMemo, 8);
    const std::u16string e(1, c.Expected);
    EXPECT_EQ(TokensOf(&r), (std::vector<TTok>{{u"a" + e + u"b", 0, 0},
                                               {e + u"z", 0, 1},
                                               {u"w\u0430", 0, 2},
                                               {u"m" + e, 0, 3},
                                               {u"h\u00E0", 0, 4}}))
        << std::hex << c.Locale;
  }
}

TEST_F(PipelineTest, CodePageZeroWidensEachByte) {
  Extract("S", kShort);
  auto r = Record();
  SetBytes(r, kShort, {2, 0xE0, 0xFF});
  Fields().GetField(kShort)->AddLocaleDescriptor()->SetLocale(0);  // a locale without a code page
  EXPECT_EQ(TokensOf(&r), (std::vector<TTok>{{u"\u00E0\u00FF", 0, 0}}));
}

TEST_F(PipelineTest, NullEmptyUnreadableAndOtherTypesGiveNoToken) {
  Extract("S", kShort);
  Extract("M", kMemo);
  Extract("I", kNumber);
  auto r = Record();  // all null
  EXPECT_TRUE(TokensOf(&r).empty());
  SetBytes(r, kShort, {0});
  blobs_.Blobs[3] = "";
  SetBlob(r, kMemo, 3);
  Fields().SetRecordFieldAsVariant(r.data(), kNumber, TvxVariant(5));
  EXPECT_TRUE(TokensOf(&r).empty());
  SetBlob(r, kMemo, 0);  // BLOB number 0
  EXPECT_TRUE(TokensOf(&r).empty());
  blobs_.Blobs[4] = "text";
  blobs_.Broken = {4};
  SetBlob(r, kMemo, 4);
  EXPECT_TRUE(TokensOf(&r).empty());
  EXPECT_TRUE(TokensOf(nullptr).empty());  // a delete has no new tokens
}

// One engine reads record after record (its extractors take their last
// token again while nobody else holds it): every record gives its own
// tokens, a record without text none, and a token held from an earlier
// record keeps its text.
TEST_F(PipelineTest, ARunOfRecordsGivesEachItsOwnTokensAndHeldTokensKeepTheirText) {
  Extract("S", kShort);
  Extract("N", kNull);
  TvxFulltextIndexCursorEngine engine(index_, &Fields(), &blobs_);
  auto read = [&](const std::vector<uint8_t>& r) {
    EXPECT_EQ(engine.UpdateRecord(nullptr, nullptr, 1, r.data(), 0), 0);
    return Drain(*engine.NewTokens());
  };
  struct TCase {
    std::vector<uint8_t> Short, Null;
    std::vector<TTok> Expected;
  };
  const TCase cases[] = {
      {{5, 'a', 'b', 'c', 'd', 'e'}, {'l', 'o', 'n', 'g', 'e', 'r', ' ', 't', 'e', 'x', 't', 0},
       {{u"abcde", 0, 0}, {u"longer text", 0, 1}}},
      {{1, 'z'}, {'x', 0}, {{u"z", 0, 0}, {u"x", 0, 1}}},
      {{0}, {0}, {}},
      {{3, 'p', 'q', 'r'}, {0}, {{u"pqr", 0, 0}}},
      {{0}, {'s', 't', 0}, {{u"st", 0, 1}}},
  };
  for (int pass = 0; pass < 2; ++pass)
    for (const TCase& c : cases) {
      auto r = Record();
      SetBytes(r, kShort, c.Short);
      SetBytes(r, kNull, c.Null);
      EXPECT_EQ(read(r), c.Expected) << pass;
    }
  // A token held while the next records are read keeps its text.
  auto r = Record();
  SetBytes(r, kShort, {4, 'k', 'e', 'p', 't'});
  EXPECT_EQ(engine.UpdateRecord(nullptr, nullptr, 1, r.data(), 0), 0);
  TvxBaseTokenSourceCursorEngine& tokens = *engine.NewTokens();
  tokens.Reset();
  TvxTokenPtr held;
  ASSERT_TRUE(tokens.NextToken(held));
  SetBytes(r, kShort, {3, 'n', 'e', 'w'});
  EXPECT_EQ(read(r), (std::vector<TTok>{{u"new", 0, 0}}));
  EXPECT_EQ(read(r), (std::vector<TTok>{{u"new", 0, 0}}));
  EXPECT_EQ(held->GetToken(), u"kept");
}

TEST_F(PipelineTest, ShortStringLengthByteNeverReadsPastTheField) {
  Extract("S", kShort);
  auto r = Record();
  std::vector<uint8_t> bytes(static_cast<size_t>(Fields().GetField(kShort)->GetLength()), 'k');
  bytes[0] = 255;
  SetBytes(r, kShort, bytes);
  ASSERT_EQ(TokensOf(&r).size(), 1u);
  EXPECT_EQ(TokensOf(&r)[0].Text.size(), bytes.size() - 1);
}

TEST_F(PipelineTest, OldRecordBlobsAreReadAsStored) {
  Extract("M", kMemo);
  auto oldR = Record(), newR = Record();
  blobs_.Blobs[1] = "old";
  blobs_.Blobs[2] = "new";
  SetBlob(oldR, kMemo, 1);
  SetBlob(newR, kMemo, 2);
  TvxFulltextIndexCursorEngine engine(index_, &Fields(), &blobs_);
  ASSERT_EQ(engine.UpdateRecord(nullptr, oldR.data(), 5, newR.data(), 5), 0);
  blobs_.BeforeImages.clear();
  EXPECT_EQ(Drain(*engine.OldTokens()), (std::vector<TTok>{{u"old", 0, 0}}));
  EXPECT_EQ(Drain(*engine.NewTokens()), (std::vector<TTok>{{u"new", 0, 0}}));
  EXPECT_EQ(blobs_.BeforeImages, (std::vector<bool>{true, false}));
}

TEST_F(PipelineTest, AnUnreadableBeforeImageFailsTheChange) {
  Extract("M", kMemo);
  auto oldR = Record(), newR = Record();
  blobs_.Blobs[1] = "old";
  blobs_.Broken = {1};
  SetBlob(oldR, kMemo, 1);
  SetBlob(newR, kMemo, 1);
  TvxFulltextIndexCursorEngine engine(index_, &Fields(), &blobs_);
  ASSERT_EQ(engine.UpdateRecord(nullptr, oldR.data(), 5, newR.data(), 5), 0);
  EXPECT_TRUE(Drain(*engine.NewTokens()).empty());  // the new side: no token
  try {
    Drain(*engine.OldTokens());
    FAIL() << "old tokens read";
  } catch (const EvxBaseTokenExtractorCursorEngineException& e) {
    EXPECT_EQ(e.GetErrorCode(), 10000);
  }
}

TEST(SeparatorFilter, CutsTokensWithDistances) {
  vxServerStartup();
  TvxWideCharSeparatorTokenFilterDescriptor d(nullptr);
  d.SetSeparatorChar(u' ');
  struct TCase {
    int32_t SeparatorDistance;
    std::u16string In;
    std::vector<TTok> Out;
  };
  const std::vector<TCase> cases = {
      {0, u"alpha beta", {{u"alpha", 0, 3}, {u"beta", 1, 3}}},
      {5, u"alpha beta", {{u"alpha", 0, 3}, {u"beta", 5, 3}}},
      {0, u"  lead  trail  ", {{u"lead", 0, 3}, {u"trail", 1, 3}}},
      {4, u"  lead", {{u"lead", 4, 3}}},
      {0, u"   ", {}},
      {0, u"", {}},
  };
  for (const TCase& c : cases) {
    d.SetSeparatorDistance(c.SeparatorDistance);
    TListSource in;
    in.Tokens = {vxMakeToken(c.In, 0, 3)};
    TvxWideCharSeparatorTokenFilterCursorEngine f(&in, &d);
    EXPECT_EQ(Drain(f), c.Out);
  }
  // Over several inputs (an empty one dropped): each starts with its own
  // distance, whatever separators ended the one before.
  d.SetSeparatorDistance(5);
  TListSource in;
  in.Tokens = {vxMakeToken(u"a b  ", 0, 3), vxMakeToken(u"", 9, 3), vxMakeToken(u"c", 2, 4),
               vxMakeToken(u" d", 1, 4)};
  TvxWideCharSeparatorTokenFilterCursorEngine f(&in, &d);
  EXPECT_EQ(Drain(f), (std::vector<TTok>{{u"a", 0, 3}, {u"b", 5, 3}, {u"c", 2, 4}, {u"d", 5, 4}}));
}

// Random runs of inputs cut by one separator unit match a splitter written
// out here: an input's first piece keeps the input's distance, a later one
// starts at 1, and a piece after separators takes the separator distance
// where that is larger. Separators of either half of the unit range (a
// space, a unit above 0x7FFF) among units one off them, and the texts
// read without tokens alike.
TEST(SeparatorFilter, RandomTextsMatchASplitterModel) {
  vxServerStartup();
  std::mt19937 rng(43);
  for (const char16_t separator : {u' ', u'\xFF01'}) {
    // Units one off the separator in either byte or only in the high bit.
    const char16_t units[] = {separator,
                              separator,
                              u'a',
                              static_cast<char16_t>(separator ^ 0x8000),
                              static_cast<char16_t>(separator + 1),
                              static_cast<char16_t>(separator - 1),
                              static_cast<char16_t>(separator ^ 0x0100),
                              u'\x00E9'};
    TvxWideCharSeparatorTokenFilterDescriptor d(nullptr);
    d.SetSeparatorChar(separator);
    for (int round = 0; round < 300; ++round) {
      d.SetSeparatorDistance(static_cast<int32_t>(rng() % 4));
      TListSource in;
      std::vector<TTok> expected;
      const size_t inputs = rng() % 5;
      for (size_t i = 0; i < inputs; ++i) {
        std::u16string text;
        for (size_t n = rng() % 30; n > 0; --n) text += units[rng() % std::size(units)];
        const auto distance = static_cast<int32_t>(rng() % 3);
        const auto field = static_cast<uint16_t>(rng() % 3);
        in.Tokens.push_back(vxMakeToken(text, distance, field));
        bool first = true;
        for (size_t p = 0; p < text.size();) {
          const size_t start = text.find_first_not_of(separator, p);
          if (start == std::u16string::npos) break;
          size_t end = text.find(separator, start);
          if (end == std::u16string::npos) end = text.size();
          int32_t distance_ = first ? distance : 1;
          if (start > p && d.GetSeparatorDistance() > distance_) distance_ = d.GetSeparatorDistance();
          expected.push_back({text.substr(start, end - start), distance_, field});
          first = false;
          p = end;
        }
      }
      TvxWideCharSeparatorTokenFilterCursorEngine f(&in, &d);
      ASSERT_EQ(Drain(f), expected) << "round " << round;
      std::vector<std::pair<std::u16string, uint16_t>> texts;
      f.Reset();
      std::u16string_view text;
      uint16_t field = 0;
      while (f.NextTokenText(text, field)) texts.emplace_back(std::u16string(text), field);
      ASSERT_EQ(texts.size(), expected.size()) << "round " << round;
      for (size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(texts[i].first, expected[i].Text);
        EXPECT_EQ(texts[i].second, expected[i].Field);
      }
    }
  }
}

// The texts read without tokens (NextTokenText) are those of the tokens,
// with their field indices, for both separator filters, over several
// inputs: empty ones, leading, trailing and repeated separators, inputs
// without any; after a Reset the same again; a filter hub answers them as
// its last member does.
TEST(SeparatorFilter, TextsWithoutTokensAreTheTokensTexts) {
  vxServerStartup();
  TvxWideCharSeparatorTokenFilterDescriptor space(nullptr);
  space.SetSeparatorChar(u' ');
  space.SetSeparatorDistance(3);
  TvxCategorySeparatorTokenFilterDescriptor categories(nullptr);
  categories.SetSeparatorCategories(vxCategories({ccSeparatorSpace, ccPunctuationOther}));
  const std::vector<std::vector<std::u16string>> inputs = {
      {u"alpha beta", u"", u"  lead", u"trail  ", u"word", u"   ", u"a  b,c"},
      {u""},
      {u"x", u"y z"},
      {},
  };
  auto texts = [](TvxBaseTokenSourceCursorEngine& f) {
    std::vector<std::pair<std::u16string, uint16_t>> out;
    f.Reset();
    std::u16string_view text;
    uint16_t field = 0;
    while (f.NextTokenText(text, field)) out.emplace_back(std::u16string(text), field);
    return out;
  };
  for (const auto& input : inputs) {
    TListSource in;
    for (size_t i = 0; i < input.size(); ++i) in.Tokens.push_back(vxMakeToken(input[i], 0, static_cast<uint16_t>(i)));
    TvxWideCharSeparatorTokenFilterCursorEngine bySpace(&in, &space);
    TvxCategorySeparatorTokenFilterCursorEngine byCategory(&in, &categories);
    for (TvxBaseTokenSourceCursorEngine* f : {static_cast<TvxBaseTokenSourceCursorEngine*>(&bySpace),
                                             static_cast<TvxBaseTokenSourceCursorEngine*>(&byCategory)}) {
      std::vector<std::pair<std::u16string, uint16_t>> expected;
      for (const TTok& t : Drain(*f)) expected.emplace_back(t.Text, t.Field);
      EXPECT_EQ(texts(*f), expected);
      EXPECT_EQ(texts(*f), expected) << "again after a Reset";
    }
  }
  TListSource in;
  in.Tokens = {vxMakeToken(u"one two", 0, 1), vxMakeToken(u"three", 0, 2)};
  TvxTokenFilterHubDescriptor hub(nullptr);
  static_cast<TvxWideCharSeparatorTokenFilterDescriptor*>(
      hub.Add("Space", TFilterClass::Of<TvxWideCharSeparatorTokenFilterDescriptor>()))
      ->SetSeparatorChar(u' ');
  TvxTokenFilterHubCursorEngine filters(&in, &hub);
  EXPECT_EQ(texts(filters), (std::vector<std::pair<std::u16string, uint16_t>>{{u"one", 1}, {u"two", 1}, {u"three", 2}}));
  // A reader of many texts asks the hub's last member, or its source when
  // it has none, after resetting the hub.
  EXPECT_EQ(filters.TextSource(), filters.Item(0));
  TvxTokenFilterHubCursorEngine empty(&in, nullptr);
  EXPECT_EQ(empty.TextSource(), &in);
  filters.Reset();
  std::u16string_view text;
  uint16_t field = 0;
  ASSERT_TRUE(filters.TextSource()->NextTokenText(text, field));
  EXPECT_EQ(text, u"one");
}

TEST(SeparatorFilter, AWordWithoutSeparatorPassesAsTheSameObject) {
  vxServerStartup();
  TvxWideCharSeparatorTokenFilterDescriptor d(nullptr);
  d.SetSeparatorChar(u' ');
  TListSource in;
  in.Tokens = {vxMakeToken(u"word", 7, 2)};
  TvxWideCharSeparatorTokenFilterCursorEngine f(&in, &d);
  f.Reset();
  TvxTokenPtr t;
  ASSERT_TRUE(f.NextToken(t));
  EXPECT_EQ(t.get(), in.Tokens[0].get());
  EXPECT_FALSE(f.NextToken(t));
}

TEST(SeparatorFilter, CategoriesCutAtPunctuationAndSpaces) {
  vxServerStartup();
  TvxCategorySeparatorTokenFilterDescriptor d(nullptr);
  d.SetSeparatorCategories(vxCategories({ccSeparatorSpace, ccPunctuationOther, ccPunctuationDash}));
  TListSource in;
  in.Tokens = {vxMakeToken(u"Hello, w\u00F6rld\u2014again!", 0, 0)};
  TvxCategorySeparatorTokenFilterCursorEngine f(&in, &d);
  EXPECT_EQ(Drain(f), (std::vector<TTok>{{u"Hello", 0, 0}, {u"w\u00F6rld", 1, 0}, {u"again", 1, 0}}));
}

TEST_F(PipelineTest, ExtractorHubNumbersFieldsAndFiltersApplyInOrder) {
  Extract("S", kWide);
  Extract("T", kNull);
  TvxTokenFilterHubDescriptor* hub = index_->GetTokenFilterHub();
  AddFilter<TvxLowercaseLocaleMappingTokenFilterDescriptor>(hub, "Lower");
  AddFilter<TvxWideCharSeparatorTokenFilterDescriptor>(hub, "Space")->SetSeparatorChar(u' ');
  auto r = Record();
  SetBytes(r, kWide, {'A', 0, ' ', 0, 'B', 0, 'c', 0});
  SetBytes(r, kNull, {'D', ' ', 'e', 0});
  const std::vector<TTok> lowerFirst = TokensOf(&r);
  EXPECT_EQ(lowerFirst, (std::vector<TTok>{{u"a", 0, 0}, {u"bc", 1, 0}, {u"d", 0, 1}, {u"e", 1, 1}}));
  // Separator first, then lower case: the same tokens for a space.
  hub->Delete(0);
  AddFilter<TvxLowercaseLocaleMappingTokenFilterDescriptor>(hub, "Lower");
  EXPECT_EQ(TokensOf(&r), lowerFirst);
}

TEST_F(PipelineTest, ExtractorsOwnFiltersRunBeforeTheIndexFilters) {
  TvxFieldTokenExtractorDescriptor* e = Extract("S", kWide);
  AddFilter<TvxUppercaseLocaleMappingTokenFilterDescriptor>(e->GetTokenFilterHub(), "Upper");
  AddFilter<TvxWideCharSeparatorTokenFilterDescriptor>(index_->GetTokenFilterHub(), "Space")->SetSeparatorChar(u' ');
  auto r = Record();
  SetBytes(r, kWide, {'a', 0, ' ', 0, 'b', 0});
  EXPECT_EQ(TokensOf(&r), (std::vector<TTok>{{u"A", 0, 0}, {u"B", 1, 0}}));
}

TEST_F(PipelineTest, CaseMappingFollowsTheLocale) {
  // Dotted and dotless i: the Turkish locale maps I to U+0131.
  struct TCase {
    uint32_t Locale;
    std::u16string Lower;
  };
  for (const TCase& c : {TCase{0x041F, u"t\u0131tle"}, TCase{0x0409, u"title"}}) {
    SetUp();
    Extract("S", kWide);
    auto* lower = AddFilter<TvxLowercaseLocaleMappingTokenFilterDescriptor>(index_->GetTokenFilterHub(), "Lower");
    lower->AddLocaleDescriptor()->SetLocale(c.Locale);
    auto r = Record();
    SetBytes(r, kWide, {'T', 0, 'I', 0, 'T', 0, 'L', 0, 'E', 0});
    EXPECT_EQ(TokensOf(&r), (std::vector<TTok>{{c.Lower, 0, 0}})) << std::hex << c.Locale;
  }
}

TEST_F(PipelineTest, SortKeyMappingIsRefusedWhenTheFilterIsBuilt) {
  Extract("S", kWide);
  AddFilter<TvxCustomLocaleMappingTokenFilterDescriptor>(index_->GetTokenFilterHub(), "Keys")
      ->SetFlags(vxos::LCMAP_SORTKEY);
  try {
    TvxFulltextIndexCursorEngine engine(index_, &Fields(), &blobs_);
    FAIL() << "built";
  } catch (const EvxBaseException& e) {
    EXPECT_EQ(e.GetErrorCode(), 12289);
  }
}

// Records the order of the calls and answers a fixed code.
class TRecordingIndex final : public TvxBaseTokenIndexCursorEngine {
 public:
  TRecordingIndex(std::vector<int>& log, int id, int32_t answer)
      : TvxBaseTokenIndexCursorEngine(nullptr, nullptr, nullptr), log_(log), id_(id), answer_(answer) {}
  int32_t UpdateRecord(TvxBaseTransaction*, const void*, int64_t, const void*, int64_t) override {
    log_.push_back(id_);
    return answer_;
  }

 private:
  std::vector<int>& log_;
  int id_;
  int32_t answer_;
};

TEST_F(PipelineTest, IndexesHearOfAChangeFromTheLastAndTheFirstFailureStops) {
  Extract("S", kWide);
  std::vector<int> log;
  std::vector<std::unique_ptr<TvxFulltextIndexCursorEngine>> engines;
  for (int i = 0; i < 3; ++i) {
    engines.push_back(std::make_unique<TvxFulltextIndexCursorEngine>(index_, &Fields(), &blobs_));
    engines.back()->SetTokenIndexHub(std::make_unique<TRecordingIndex>(log, i, i == 1 ? 9729 : 0));
  }
  std::vector<TvxFulltextIndexCursorEngine*> list;
  for (auto& e : engines) list.push_back(e.get());
  auto r = Record();
  EXPECT_EQ(vxFulltextRecordChanged(list, nullptr, nullptr, 1, r.data(), 0), 9729);
  EXPECT_EQ(log, (std::vector<int>{2, 1}));
}

// A filter this engine does not have: its descriptor, and the cursor engine
// a test registers for it (the text reversed).
class TvxReverseTokenFilterDescriptor final : public TvxBaseTokenFilterDescriptor {
  VX_CLASS_INFO(TvxReverseTokenFilterDescriptor, TvxBaseTokenFilterDescriptor)
 public:
  using TvxBaseTokenFilterDescriptor::TvxBaseTokenFilterDescriptor;
};

class TvxReverseTokenFilterCursorEngine final : public TvxBaseTokenFilterCursorEngine {
  VX_CLASS_INFO(TvxReverseTokenFilterCursorEngine, TvxBaseTokenFilterCursorEngine)
 public:
  using TvxBaseTokenFilterCursorEngine::TvxBaseTokenFilterCursorEngine;
  bool NextToken(TvxTokenPtr& token) override {
    if (!source_->NextToken(token)) return false;
    TvxWideString text(token->GetToken().rbegin(), token->GetToken().rend());
    token = vxMakeToken(std::move(text), token->GetDistance(), token->GetFieldIndex());
    return true;
  }
};

TvxBaseTokenFilterCursorEngine* NewReverse(TvxBaseTokenFilterDescriptor*, TvxBaseTokenSourceCursorEngine* source) {
  return new TvxReverseTokenFilterCursorEngine(source);
}

class TvxOddTokenExtractorDescriptor final : public TvxBaseTokenExtractorDescriptor {
  VX_CLASS_INFO(TvxOddTokenExtractorDescriptor, TvxBaseTokenExtractorDescriptor)
 public:
  using TvxBaseTokenExtractorDescriptor::TvxBaseTokenExtractorDescriptor;
};

std::string RaisedText(const std::function<void()>& f) {
  try {
    f();
  } catch (const EvxBaseException& e) {
    return std::to_string(e.GetErrorCode()) + " " + e.GetErrorText();
  }
  return "(nothing raised)";
}

// The four registries of the pipeline hold its classes once the server has
// started; each family finds its own classes only.
TEST(FulltextCursorRegistries, HoldThePipelinesClasses) {
  vxServerStartup();
  using B = TvxBaseRegisterableEngine;
  for (const char* name : {"TvxTokenFilterHubCursorEngine", "TvxWideCharSeparatorTokenFilterCursorEngine",
                           "TvxCategorySeparatorTokenFilterCursorEngine",
                           "TvxLowercaseLocaleMappingTokenFilterCursorEngine",
                           "TvxUppercaseLocaleMappingTokenFilterCursorEngine",
                           "TvxCustomLocaleMappingTokenFilterCursorEngine",
                           "TvxPreComposeFoldStringTokenFilterCursorEngine",
                           "TvxDecomposeFoldStringTokenFilterCursorEngine", "TvxCustomFoldStringTokenFilterCursorEngine"})
    EXPECT_NE(B::FindEngineClass<TvxBaseTokenFilterCursorEngine>(name), nullptr) << name;
  for (const char* name : {"TvxTokenExtractorHubCursorEngine", "tvxfieldtokenextractorcursorengine"})
    EXPECT_NE(B::FindEngineClass<TvxBaseTokenExtractorCursorEngine>(name), nullptr) << name;
  for (const char* name :
       {"TvxTokenIndexHubCursorEngine", "TvxBitArrayTokenIndexCursorEngine", "TvxMainIndexTokenIndexCursorEngine"})
    EXPECT_NE(B::FindEngineClass<TvxBaseTokenIndexCursorEngine>(name), nullptr) << name;
  EXPECT_NE(B::FindEngineClass<TvxFulltextIndexCursorEngine>("TvxFulltextIndexCursorEngine"), nullptr);
  EXPECT_NE(B::FindEngineClass<TvxBaseFulltextCursorEngine>("TvxFulltextCursorEngine"), nullptr);
  EXPECT_EQ(B::FindEngineClass<TvxBaseTokenFilterCursorEngine>("TvxFieldTokenExtractorCursorEngine"), nullptr);
  EXPECT_EQ(B::FindEngineClass<TvxBaseTokenExtractorCursorEngine>("TvxTokenFilterHubCursorEngine"), nullptr);
}

// A new filter takes part once its engine class is registered; before, the
// pipeline is refused with the family's word. Extractors alike.
TEST_F(PipelineTest, ANewEngineClassIsAddedByRegisteringIt) {
  Extract("S", kWide);
  AddFilter<TvxReverseTokenFilterDescriptor>(index_->GetTokenFilterHub(), "Reverse");
  auto r = Record();
  SetBytes(r, kWide, {'a', 0, 'b', 0, 'c', 0});
  EXPECT_EQ(RaisedText([&] { TvxFulltextIndexCursorEngine engine(index_, &Fields(), &blobs_); }),
            "15503 Unknown TokenFilter engine: \"TvxReverseTokenFilterCursorEngine\"");
  TvxBaseRegisterableEngine::RegisterEngine<TvxReverseTokenFilterCursorEngine>(&NewReverse);
  EXPECT_EQ(TokensOf(&r), (std::vector<TTok>{{u"cba", 0, 0}}));
  TvxBaseRegisterableEngine::UnregisterEngine<TvxReverseTokenFilterCursorEngine>();
  EXPECT_NE(TvxBaseRegisterableEngine::FindEngineClass<TvxBaseTokenFilterCursorEngine>("TvxWideCharSeparatorTokenFilterCursorEngine"),
            nullptr);

  index_->GetTokenFilterHub()->Delete(0);
  index_->GetTokenExtractorHub()->Add("Odd", TvxBaseTokenExtractorDescriptor::TClass::Of<TvxOddTokenExtractorDescriptor>());
  EXPECT_EQ(RaisedText([&] { TvxFulltextIndexCursorEngine engine(index_, &Fields(), &blobs_); }),
            "15503 Unknown TokenExtractor engine: \"TvxOddTokenExtractorCursorEngine\"");
}

}  // namespace
