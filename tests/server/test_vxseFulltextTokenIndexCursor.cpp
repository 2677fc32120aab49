// Token index maintenance: bit-array keys and the bit arrays behind them
// after insert, modify and delete (checked byte by byte), the segment
// addressing and directory, per-field and whole-record tokens, the sorted
// difference that leaves unchanged tokens alone, main-index token keys,
// and the 9729 cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fulltext_test_util.h"
#include "vxsdDataDictionaryFulltext.h"
#include "vxsdKeyEngineToken.h"
#include "vxsrServerStartup.h"
#include "vxsrBytes.h"

using namespace vxtest;

namespace {

using Bytes = std::vector<uint8_t>;

// Key bytes: u16 values then UTF-16 text padded to `max` units, then tail u16s.
std::string KeyOf(std::vector<uint16_t> head, std::u16string text, int32_t max, std::vector<uint16_t> tail) {
  std::string k;
  auto put = [&](uint16_t v) {
    k.push_back(static_cast<char>(v & 0xFF));
    k.push_back(static_cast<char>(v >> 8));
  };
  for (uint16_t v : head) put(v);
  for (int32_t i = 0; i < max; ++i) put(i < static_cast<int32_t>(text.size()) ? text[static_cast<size_t>(i)] : 0);
  for (uint16_t v : tail) put(v);
  return k;
}

class TokenIndexTest : public ::testing::Test {
 protected:
  static constexpr int32_t kMax = 8;

  void SetUp() override {
    vxServerStartup();
    d_ = std::make_unique<TvxDataDictionary>();
    d_->GetFieldsDescriptor()->AddField("Loc", "", vxtWord32, 0, 0, false);
  }

  // A bit-array token index with the given flags over forward (and reverse) keys.
  void MakeBitArray(bool perField, bool whole, bool directory, bool withReverse = false) {
    engine_.reset();  // its key buffers belong to the key engines replaced below
    desc_ = std::make_unique<TvxBitArrayTokenIndexDescriptor>(nullptr);
    desc_->SetPerFieldIndex(perField);
    desc_->SetPerLocationIndex(whole);
    desc_->SetSegmentIndex(directory);
    TvxTokenKeySettings s;
    s.MaxTokenSize = kMax;
    s.PerFieldIndex = perField;
    fwdKeys_ = std::make_unique<TvxBitArrayTokenKeyEngine>(nullptr, s);
    fwd_ = std::make_unique<TMemoryKeys>(fwdKeys_.get());
    if (withReverse) {
      s.Reverse = true;
      revKeys_ = std::make_unique<TvxBitArrayTokenKeyEngine>(nullptr, s);
      rev_ = std::make_unique<TMemoryKeys>(revKeys_.get());
    }
    engine_ = std::make_unique<TvxBitArrayTokenIndexCursorEngine>(
        &newSrc_, &oldSrc_, desc_.get(), d_->GetFieldsDescriptor(), 0, fwd_.get(), rev_.get(), &handler_);
  }

  Bytes Record(std::optional<uint32_t> location) {
    TvxFieldsDescriptor& f = *d_->GetFieldsDescriptor();
    Bytes r(static_cast<size_t>(f.GetRecordLength()));
    f.InitRecord(r.data());
    if (location) {
      uint8_t b[4];
      vxsr::PutU32(b, *location);
      f.SetRecordField(0, r.data(), b);
    }
    return r;
  }
  // Insert, modify and delete as the full-text index engine passes them.
  void Insert(const Bytes& r) { ASSERT_EQ(engine_->UpdateRecord(nullptr, nullptr, 1, r.data(), 0), 0); }
  void Modify(const Bytes& o, const Bytes& n) { ASSERT_EQ(engine_->UpdateRecord(nullptr, o.data(), 1, n.data(), 1), 0); }
  void Delete(const Bytes& o) { ASSERT_EQ(engine_->UpdateRecord(nullptr, o.data(), 0, nullptr, 1), 0); }

  // The BLOB behind a forward key, empty when the key is missing.
  Bytes ArrayOf(uint16_t segment, std::u16string token, uint16_t field = vxWholeRecordField) {
    std::vector<uint16_t> tail;
    if (desc_->GetPerFieldIndex()) tail.push_back(field);
    auto it = fwd_->Keys.find(KeyOf({segment, static_cast<uint16_t>(token.size())}, token, kMax, tail));
    if (it == fwd_->Keys.end()) return {};
    return blobs_.blobs_.at(static_cast<uint64_t>(it->second));
  }
  template <class F>
  static std::pair<int32_t, std::string> Raised(F&& f) {
    try {
      f();
    } catch (const EvxBaseException& e) {
      return {e.GetErrorCode(), e.ClassName()};
    }
    return {0, ""};
  }

  std::unique_ptr<TvxDataDictionary> d_;
  TMemoryBlobs blobs_;
  TvxSimpleBitArrayStorageHandlerTableEngine handler_{nullptr, &blobs_};
  TListSource newSrc_, oldSrc_;
  std::unique_ptr<TvxBitArrayTokenIndexDescriptor> desc_;
  std::unique_ptr<TvxBitArrayTokenKeyEngine> fwdKeys_, revKeys_;
  std::unique_ptr<TMemoryKeys> fwd_, rev_;
  std::unique_ptr<TvxBitArrayTokenIndexCursorEngine> engine_;
};

// Truncates, and writes each unit 0 as '0'.
class TZerosMarked final : public TvxWideStringTruncateTransformer {
 public:
  using TvxWideStringTruncateTransformer::TvxWideStringTruncateTransformer;
  void Transform(const TvxWideString& in, TvxWideString& out) override {
    TvxWideStringTruncateTransformer::Transform(in, out);
    std::replace(out.begin(), out.end(), char16_t(0), u'0');
  }
};

TEST(LocationAddressing, SegmentsOf524288Locations) {
  struct TCase {
    uint32_t Location;
    uint16_t Segment;
    uint32_t Bit;
  };
  for (const TCase& c : {TCase{0, 0, 0}, TCase{524287, 0, 524287}, TCase{524288, 1, 0},
                         TCase{0xFFFFFFFFu, 0x1FFF, 0x7FFFF}}) {
    EXPECT_EQ(vxLocationSegment(c.Location), c.Segment) << c.Location;
    EXPECT_EQ(vxLocationBit(c.Location), c.Bit) << c.Location;
  }
}

// The token precomposition answers what the folding routine answers, for
// ASCII tokens (copied) and for tokens it has to fold.
TEST(TokenPreCompose, AgreesWithTheFoldingTransformer) {
  vxServerStartup();
  TvxWideStringPreComposeTransformer folding;
  TvxTokenPreComposeTransformer token;
  std::u16string printable;
  for (char16_t c = 1; c < 0x80; ++c) printable += c;
  const std::vector<std::u16string> cases = {
      u"", u"a", u"word", printable, u"e\u0301t\u00E9",  // e + combining acute composes
      u"A\u030A", u"\u00C5ngstr\u00F6m", std::u16string(u"x\0y", 3), u"\u1100\u1161",
      std::u16string{char16_t(0xD83D), char16_t(0xDE00), u'z'}, u"caf\u00E9 au lait"};
  for (const std::u16string& in : cases) {
    std::u16string a, b;
    folding.Transform(in, a);
    token.Transform(in, b);
    EXPECT_EQ(a, b) << std::string(in.begin(), in.end());
  }
  std::u16string sameInOut = u"e\u0301";
  std::u16string expected;
  folding.Transform(sameInOut, expected);
  token.Transform(sameInOut, sameInOut);
  EXPECT_EQ(sameInOut, expected);
  EXPECT_EQ(expected, u"\u00E9");
}

// The distinct tokens of a record, per field and for the whole record,
// are those of the plain way: every token through the transformer, sorted
// under the comparer, the first of equal ones kept - without a locale
// (precomposed, cut to the maximum, in the byte order of the units: 0x100
// before 0xFF) where short ASCII tokens skip the transformer, and with a
// locale that ignores case. Random tokens mix ASCII, accented letters,
// combining accents, units whose byte order differs from their value,
// surrogate pairs, tokens longer than the maximum and repeated ones. Under
// the byte comparer the lists are sorted by the first eight units as
// numbers: the long cases make tokens that share those and differ later,
// or end within them with zero units, and lists of many tokens. Every
// list's probes are those of its tokens made one by one.
// The containers of a change wait for the next one, but for one that read a
// record of many tokens: its room is not kept.
TEST(UniqueTokens, ACacheKeepsTheContainersOfAChangeButNotTheRoomOfAHugeRecord) {
  TvxWideStringComparerPtr units(new TvxWideStringByteComparer());
  TvxWideStringTransformerPtr truncate(new TvxWideStringTruncateTransformer(20));
  const TvxTokenContainerCache::TShape shape{nullptr, false, true, 0, 0, 20};
  for (const size_t words : {size_t{12}, size_t{40000}}) {
    SCOPED_TRACE(words);
    TListSource source;
    for (size_t i = 0; i < words; ++i) {
      const std::string n = std::to_string(i);
      source.Tokens.push_back(vxMakeToken(u"w" + std::u16string(n.begin(), n.end()), 0, 0));
    }
    TvxTokenContainerCache cache;
    EXPECT_EQ(cache.TakeSpare(), nullptr);
    TvxUniqueTokenContainer* kept = cache.Keep(
        shape, std::make_unique<TvxUniqueTokenContainer>(&source, false, true, truncate.get(), units.get(), 20));
    EXPECT_EQ(cache.Find(shape), kept);
    EXPECT_EQ(kept->GetWholeRecord()->size(), words);
    cache.Clear();
    EXPECT_EQ(cache.Find(shape), nullptr);
    std::unique_ptr<TvxUniqueTokenContainer> spare = cache.TakeSpare();
    EXPECT_EQ(spare.get(), words < 100 ? kept : nullptr);
    EXPECT_EQ(cache.TakeSpare(), nullptr);
  }
}

TEST(UniqueTokens, AreThoseOfTheTransformerAndComparer) {
  vxServerStartup();
  constexpr uint32_t kMaxUnits = 6, kLongUnits = 24;
  struct TCase {
    const char* Name;
    IvxWideStringComparer* Comparer;
    IvxWideStringTransformer* Transformer;
    size_t AsciiKept;
    int MaxPieces;  // per token
    int MaxTokens;  // per record
    bool Zeros;     // units 0 among the pieces
  };
  TvxWideStringComparerPtr units(new TvxWideStringByteComparer());
  TvxWideStringComparerPtr noCase(new TvxWideStringCompareStringWComparer(0x0409, 1));
  TvxWideStringTransformerPtr precompose(new TvxWideStringTransformerHub(
      {TvxWideStringTransformerPtr(new TvxTokenPreComposeTransformer()),
       TvxWideStringTransformerPtr(new TvxWideStringTruncateTransformer(kMaxUnits))}));
  TvxWideStringTransformerPtr truncate(new TvxWideStringTruncateTransformer(kMaxUnits));
  TvxWideStringTransformerPtr precomposeLong(new TvxWideStringTransformerHub(
      {TvxWideStringTransformerPtr(new TvxTokenPreComposeTransformer()),
       TvxWideStringTransformerPtr(new TvxWideStringTruncateTransformer(kLongUnits))}));
  TvxWideStringTransformerPtr truncateLong(new TvxWideStringTruncateTransformer(kLongUnits));
  // Leaves tokens of up to eight units 1 to 0x7F as they are, but not a unit 0.
  TvxWideStringTransformerPtr zerosMarked(new TZerosMarked(8));
  // Short ASCII tokens (up to eight units: AsciiKept of NoLocale) are taken
  // without the transformer; a unit 0 or one past 0x7F anywhere in them,
  // the end included, makes them go through it.
  const TCase cases[] = {{"NoLocale", units.get(), precompose.get(), kMaxUnits, 5, 14, false},
                         {"IgnoreCase", noCase.get(), truncate.get(), 0, 5, 14, false},
                         {"NoLocaleLong", units.get(), precomposeLong.get(), kLongUnits, 16, 70, false},
                         {"UnitsWithZeros", units.get(), truncateLong.get(), 0, 16, 70, true},
                         {"ZerosMarked", units.get(), zerosMarked.get(), 8, 5, 14, true}};
  const std::vector<std::u16string> pieces = {u"a",      u"b",      u"A",      u"z",      u"\u00E9", u"e\u0301",
                                              u"\u0100", u"\u00FF", u"\u01FF", u"\u0200", u"ab",      u"ba"};
  const std::u16string pair{char16_t(0xD83D), char16_t(0xDE00)};
  const std::u16string zero(1, char16_t(0));
  std::mt19937 rng(99);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::unique_ptr<TvxUniqueTokenContainer> kept;
    const bool zeros = c.Zeros;
    for (int round = 0; round < 300; ++round) {
      TListSource source;
      std::vector<std::pair<std::u16string, uint16_t>> tokens;
      // A shared start of eight units or more, so that the rest decides.
      const std::u16string stem = u"abAzbaab" + pieces[rng() % pieces.size()];
      for (int n = static_cast<int>(rng() % c.MaxTokens); n > 0; --n) {
        std::u16string t = c.MaxPieces > 5 && rng() % 2 ? stem.substr(0, 6 + rng() % 5) : u"";
        for (int k = 1 + static_cast<int>(rng() % c.MaxPieces); k > 0; --k)
          t += zeros && rng() % 5 == 0 ? zero : rng() % 9 == 0 ? pair : pieces[rng() % pieces.size()];
        if (zeros && rng() % 4 == 0) t.append(1 + rng() % 3, char16_t(0));  // ends in zeros
        if (rng() % 4 == 0 && !tokens.empty()) t = tokens[rng() % tokens.size()].first;  // repeated
        tokens.emplace_back(t, static_cast<uint16_t>(rng() % 3));
        source.Tokens.push_back(vxMakeToken(t, 0, tokens.back().second));
      }
      // The plain way: transformed, stably sorted, the first of equal ones kept.
      auto plain = [&](std::vector<std::u16string> list) {
        for (std::u16string& t : list) {
          std::u16string out;
          c.Transformer->Transform(t, out);
          t = out;
        }
        std::stable_sort(list.begin(), list.end(), [&](const std::u16string& a, const std::u16string& b) {
          return c.Comparer->Compare(a, b) < 0;
        });
        list.erase(std::unique(list.begin(), list.end(),
                               [&](const std::u16string& a, const std::u16string& b) {
                                 return c.Comparer->Compare(a, b) == 0;
                               }),
                   list.end());
        return list;
      };
      // A list's probes (made with its order under the byte comparer) are
      // those each token makes alone.
      auto probesMatch = [](const TvxTokenList& list) {
        const TvxTokenProbe* probes = list.Probes();
        for (size_t k = 0; k < list.size(); ++k) {
          const TvxTokenProbe alone = TvxTokenProbe::Of(list[k]);
          if (probes[k].Word[0] != alone.Word[0] || probes[k].Word[1] != alone.Word[1] || probes[k].Hash != alone.Hash)
            return false;
        }
        return true;
      };
      // One container of the case, filled again for every record and shape,
      // answers as a new one (lists, their absence and their probes).
      auto sameAs = [&](const TvxUniqueTokenContainer& made) {
        auto same = [&](const TvxTokenList* a, const TvxTokenList* b) {
          if (!a || !b) return a == b;
          return *a == *b && probesMatch(*a);
        };
        if (!same(kept->GetWholeRecord(), made.GetWholeRecord())) return false;
        for (size_t f = 0; f < std::max(made.FieldSlots(), kept->FieldSlots()); ++f)
          if (!same(kept->GetField(f), made.GetField(f))) return false;
        return true;
      };
      std::vector<std::vector<std::u16string>> perField(3);
      std::vector<std::u16string> whole;
      for (const auto& [t, f] : tokens) perField[f].push_back(t);
      for (const auto& [perFieldFlag, wholeFlag] :
           {std::pair{false, true}, std::pair{true, true}, std::pair{true, false}}) {
        TvxUniqueTokenContainer made(&source, perFieldFlag, wholeFlag, c.Transformer, c.Comparer, c.AsciiKept);
        if (!kept) kept = std::make_unique<TvxUniqueTokenContainer>(&source, perFieldFlag, wholeFlag, c.Transformer,
                                                                    c.Comparer, c.AsciiKept);
        else kept->Fill(&source, perFieldFlag, wholeFlag, c.Transformer, c.Comparer, c.AsciiKept);
        EXPECT_TRUE(sameAs(made)) << "round " << round << " kept";
        std::vector<std::u16string> all;
        if (perFieldFlag) {
          for (size_t f = 0; f < 3; ++f) {
            const TvxTokenList* list = made.GetField(f);
            if (perField[f].empty()) {
              EXPECT_TRUE(!list || list->empty()) << f;
              continue;
            }
            ASSERT_NE(list, nullptr) << f;
            const std::vector<std::u16string> expected = plain(perField[f]);
            EXPECT_EQ(*list, expected) << "field " << f << " of round " << round;
            EXPECT_TRUE(probesMatch(*list)) << "field " << f << " of round " << round;
            all.insert(all.end(), expected.begin(), expected.end());
          }
        } else {
          for (const auto& [t, f] : tokens) all.push_back(t);
        }
        if (!wholeFlag) {
          EXPECT_EQ(made.GetWholeRecord(), nullptr);
          continue;
        }
        ASSERT_NE(made.GetWholeRecord(), nullptr);
        EXPECT_EQ(*made.GetWholeRecord(), plain(all)) << "round " << round;
        EXPECT_TRUE(probesMatch(*made.GetWholeRecord())) << "round " << round;
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST_F(TokenIndexTest, InsertStoresEachWordOnceWithItsBitArray) {
  MakeBitArray(false, true, false, true);
  newSrc_.Set({u"alpha", u"beta", u"alpha"});
  Insert(Record(13));
  ASSERT_EQ(fwd_->Keys.size(), 2u);
  // Key: segment 0, length 5, "alpha" padded to 8 units (no field index).
  EXPECT_EQ(fwd_->Keys.count(KeyOf({0, 5}, u"alpha", kMax, {})), 1u);
  EXPECT_EQ(rev_->Keys.count(KeyOf({0, 5}, u"ahpla", kMax, {})), 1u);
  EXPECT_EQ(ArrayOf(0, u"alpha"), (Bytes{1, 0, 0, 0, 0x00, 0x20}));  // bit 13
  EXPECT_EQ(rev_->Keys.size(), 2u);
  // Reverse keys point to the same arrays.
  EXPECT_EQ(rev_->Keys.at(KeyOf({0, 4}, u"ateb", kMax, {})), fwd_->Keys.at(KeyOf({0, 4}, u"beta", kMax, {})));
  // A second record with "alpha" sets its bit in the same array.
  newSrc_.Set({u"alpha"});
  Insert(Record(2));
  EXPECT_EQ(ArrayOf(0, u"alpha"), (Bytes{2, 0, 0, 0, 0x04, 0x20}));
}

TEST_F(TokenIndexTest, ModifyTouchesOnlyChangedWords) {
  MakeBitArray(false, true, false, true);
  newSrc_.Set({u"alpha", u"beta"});
  Insert(Record(3));
  const int keyChanges = fwd_->Changes + rev_->Changes, writes = blobs_.Writes;
  oldSrc_.Set({u"beta", u"alpha"});
  newSrc_.Set({u"alpha", u"beta", u"beta"});
  Modify(Record(3), Record(3));
  EXPECT_EQ(fwd_->Changes + rev_->Changes, keyChanges);
  EXPECT_EQ(blobs_.Writes, writes);
  // One word changed: beta's array (its only bit) goes with both keys, gamma comes.
  oldSrc_.Set({u"alpha", u"beta"});
  newSrc_.Set({u"alpha", u"gamma"});
  Modify(Record(3), Record(3));
  EXPECT_TRUE(ArrayOf(0, u"beta").empty());
  EXPECT_EQ(rev_->Keys.count(KeyOf({0, 4}, u"ateb", kMax, {})), 0u);
  EXPECT_EQ(ArrayOf(0, u"gamma"), (Bytes{1, 0, 0, 0, 0x08}));
  EXPECT_EQ(blobs_.blobs_.size(), 2u);
}

TEST_F(TokenIndexTest, ChangedLocationMovesEveryToken) {
  MakeBitArray(false, true, false);
  newSrc_.Set({u"alpha"});
  Insert(Record(0));
  newSrc_.Set({u"beta"});
  Insert(Record(1));
  oldSrc_.Set({u"alpha"});
  newSrc_.Set({u"alpha"});
  Modify(Record(0), Record(9));
  EXPECT_EQ(ArrayOf(0, u"alpha"), (Bytes{1, 0, 0, 0, 0x00, 0x02}));  // bit 0 cleared, bit 9 set
  oldSrc_.Set({u"alpha"});
  Delete(Record(9));
  EXPECT_TRUE(ArrayOf(0, u"alpha").empty());
  EXPECT_EQ(ArrayOf(0, u"beta"), (Bytes{1, 0, 0, 0, 0x02}));
}

TEST_F(TokenIndexTest, SegmentsAndTheirDirectory) {
  MakeBitArray(false, true, true);
  newSrc_.Set({u"w"});
  Insert(Record(524287));
  EXPECT_EQ(ArrayOf(0, u"w").size(), 4u + 65536u);
  EXPECT_EQ(ArrayOf(0, u"w").back(), 0x80);
  EXPECT_EQ(ArrayOf(0xFFFF, u"w"), (Bytes{1, 0, 0, 0, 0x01}));  // segment 0 has an array
  Insert(Record(524288));
  EXPECT_EQ(ArrayOf(1, u"w"), (Bytes{1, 0, 0, 0, 0x01}));
  EXPECT_EQ(ArrayOf(0xFFFF, u"w"), (Bytes{2, 0, 0, 0, 0x03}));
  oldSrc_.Set({u"w"});
  Delete(Record(524288));
  EXPECT_TRUE(ArrayOf(1, u"w").empty());
  EXPECT_EQ(ArrayOf(0xFFFF, u"w"), (Bytes{1, 0, 0, 0, 0x01}));
  Delete(Record(524287));
  EXPECT_TRUE(fwd_->Keys.empty());
  EXPECT_TRUE(blobs_.blobs_.empty());
}

TEST_F(TokenIndexTest, PerFieldAndWholeRecordTokens) {
  MakeBitArray(true, true, false);
  newSrc_.Tokens = {vxMakeToken(u"x", 0, 0), vxMakeToken(u"x", 0, 2), vxMakeToken(u"y", 0, 2)};
  Insert(Record(1));
  EXPECT_EQ(ArrayOf(0, u"x", 0), (Bytes{1, 0, 0, 0, 0x02}));
  EXPECT_EQ(ArrayOf(0, u"x", 2), (Bytes{1, 0, 0, 0, 0x02}));
  EXPECT_EQ(ArrayOf(0, u"x", 0xFFFF), (Bytes{1, 0, 0, 0, 0x02}));  // once for the record
  EXPECT_EQ(ArrayOf(0, u"y", 0xFFFF), (Bytes{1, 0, 0, 0, 0x02}));
  EXPECT_EQ(fwd_->Keys.size(), 5u);
  // Field 0 loses its token, field 2 keeps both: only (x, 0) goes.
  oldSrc_.Tokens = newSrc_.Tokens;
  newSrc_.Tokens = {vxMakeToken(u"x", 0, 2), vxMakeToken(u"y", 0, 2)};
  Modify(Record(1), Record(1));
  EXPECT_TRUE(ArrayOf(0, u"x", 0).empty());
  EXPECT_EQ(fwd_->Keys.size(), 4u);
}

TEST_F(TokenIndexTest, NothingStoredWithoutFlagsOrLocation) {
  MakeBitArray(false, false, false);
  newSrc_.Set({u"a"});
  Insert(Record(1));
  EXPECT_TRUE(fwd_->Keys.empty());
  MakeBitArray(false, true, false);
  Insert(Record(std::nullopt));
  EXPECT_TRUE(fwd_->Keys.empty());
  EXPECT_TRUE(blobs_.blobs_.empty());
}

TEST_F(TokenIndexTest, InconsistenciesRaise9729) {
  MakeBitArray(false, true, false, true);
  oldSrc_.Set({u"ghost"});
  EXPECT_EQ(Raised([&] { Delete(Record(1)); }), std::make_pair(9729, std::string("EvxBitArrayTokenIndexCursorEngineException")));
  newSrc_.Set({u"a"});
  Insert(Record(1));
  // The bit is set already: the storage handler refuses.
  EXPECT_EQ(Raised([&] { Insert(Record(1)); }).first, 9729);
  // A reverse key that went missing is found out on removal.
  rev_->Keys.clear();
  oldSrc_.Set({u"a"});
  EXPECT_EQ(Raised([&] { Delete(Record(1)); }).first, 9729);
}

TEST_F(TokenIndexTest, FilteredIndexSourcesAndCutTokens) {
  MakeBitArray(false, true, false);
  // Tokens longer than the key's maximum are cut; the cut forms collide.
  newSrc_.Set({u"abcdefghXY", u"abcdefghZ"});
  Insert(Record(0));
  EXPECT_EQ(fwd_->Keys.size(), 1u);
  EXPECT_EQ(ArrayOf(0, u"abcdefgh"), (Bytes{1, 0, 0, 0, 0x01}));
}

class MainIndexTest : public TokenIndexTest {
 protected:
  void MakeMain(bool includeLocation, uint32_t locale, bool ignoreCase, int32_t max = kMax) {
    mainEngine_.reset();
    main_ = std::make_unique<TvxMainIndexTokenIndexDescriptor>(nullptr);
    main_->SetIgnoreCase(ignoreCase);
    if (locale) main_->AddLocaleDescriptor()->SetLocale(locale);
    TvxTokenKeySettings s;
    s.MaxTokenSize = max;
    s.IncludeLocation = includeLocation;
    s.Locale = locale;
    s.Flags = ignoreCase ? 1 : 0;
    mainKeys_ = std::make_unique<TvxMainIndexTokenKeyEngine>(nullptr, s);
    mainIndex_ = std::make_unique<TMemoryKeys>(mainKeys_.get());
    mainEngine_ = std::make_unique<TvxMainIndexTokenIndexCursorEngine>(
        &newSrc_, &oldSrc_, main_.get(), mainIndex_.get(), d_->GetFieldsDescriptor(), includeLocation ? 0 : -1);
  }
  int32_t Update(const Bytes* o, int64_t newRef, const Bytes* n, int64_t oldRef) {
    return mainEngine_->UpdateRecord(nullptr, o ? o->data() : nullptr, newRef, n ? n->data() : nullptr, oldRef);
  }
  std::unique_ptr<TvxMainIndexTokenIndexDescriptor> main_;
  std::unique_ptr<TvxMainIndexTokenKeyEngine> mainKeys_;
  std::unique_ptr<TMemoryKeys> mainIndex_;
  std::unique_ptr<TvxMainIndexTokenIndexCursorEngine> mainEngine_;
};

TEST_F(MainIndexTest, KeysHoldTokenAndLocationAndPointToTheRecord) {
  MakeMain(true, 0, false);
  const Bytes r = Record(0x01020304);
  newSrc_.Set({u"tok", u"tok"});
  ASSERT_EQ(Update(nullptr, 77, &r, 0), 0);
  std::string key = KeyOf({3}, u"tok", kMax, {});
  key += std::string("\x04\x03\x02\x01", 4);
  ASSERT_EQ(mainIndex_->Keys.size(), 1u);
  EXPECT_EQ(mainIndex_->Keys.at(key), 77);
  // A delete removes the key with the record's reference.
  oldSrc_.Set({u"tok"});
  ASSERT_EQ(Update(&r, 0, nullptr, 77), 0);
  EXPECT_TRUE(mainIndex_->Keys.empty());
}

TEST_F(MainIndexTest, IgnoreCaseStoresTheFirstSpellingOnceInTwoLocales) {
  for (uint32_t locale : {0x0409u, 0x0407u}) {
    MakeMain(false, locale, true);
    const Bytes r = Record(1);
    newSrc_.Set({u"Word", u"WORD", u"word", u"other"});
    ASSERT_EQ(Update(nullptr, 5, &r, 0), 0);
    EXPECT_EQ(mainIndex_->Keys.size(), 2u) << std::hex << locale;
    EXPECT_EQ(mainIndex_->Keys.count(KeyOf({4}, u"Word", kMax, {})), 1u) << std::hex << locale;
    // A modify whose words differ only in case changes nothing.
    const int changes = mainIndex_->Changes;
    oldSrc_.Tokens = newSrc_.Tokens;
    newSrc_.Set({u"other", u"word"});
    ASSERT_EQ(Update(&r, 5, &r, 5), 0);
    EXPECT_EQ(mainIndex_->Changes, changes);
  }
}

TEST_F(MainIndexTest, DuplicateInUniqueIndexOrMissingKeyRaise9729) {
  MakeMain(false, 0, false);
  const Bytes r = Record(1);
  newSrc_.Set({u"a"});
  ASSERT_EQ(Update(nullptr, 5, &r, 0), 0);
  // Another record with the same token: the memory index is unique.
  EXPECT_EQ(Raised([&] { Update(nullptr, 6, &r, 0); }),
            std::make_pair(9729, std::string("EvxMainIndexTokenIndexCursorEngineException")));
  oldSrc_.Set({u"b"});
  EXPECT_EQ(Raised([&] { Update(&r, 0, nullptr, 5); }).first, 9729);
}

// Members of a hub that read its source alike (same flags, comparer and
// transformer) take the tokens of a change from one reading of the source;
// a member that cuts tokens shorter reads it for itself. Each stores what
// it stores alone.
TEST_F(MainIndexTest, HubMembersShareTheTokensOfAChangeOnlyWhenTheyReadThemAlike) {
  for (const int32_t mainMax : {kMax, 4}) {
    SCOPED_TRACE(mainMax);
    MakeBitArray(false, true, false);
    MakeMain(false, 0, false, mainMax);
    TvxTokenIndexHubCursorEngine hub(&newSrc_, &oldSrc_, nullptr);
    hub.Add(std::move(engine_));
    hub.Add(std::move(mainEngine_));
    const Bytes r = Record(3);
    newSrc_.Set({u"abcdefgh", u"xy", u"xy"});
    newSrc_.Resets = 0;
    ASSERT_EQ(hub.UpdateRecord(nullptr, nullptr, 9, r.data(), 0), 0);
    EXPECT_EQ(newSrc_.Resets, mainMax == kMax ? 1 : 2);
    EXPECT_EQ(ArrayOf(0, u"abcdefgh"), (Bytes{1, 0, 0, 0, 0x08}));
    EXPECT_EQ(ArrayOf(0, u"xy"), (Bytes{1, 0, 0, 0, 0x08}));
    const std::u16string cut = mainMax == kMax ? u"abcdefgh" : u"abcd";
    EXPECT_EQ(mainIndex_->Keys,
              (std::map<std::string, int64_t>{{KeyOf({static_cast<uint16_t>(cut.size())}, cut, mainMax, {}), 9},
                                              {KeyOf({2}, u"xy", mainMax, {}), 9}}));
  }
}

TEST(TokenIndexHub, MembersInOrderUntilTheFirstFailure) {
  vxServerStartup();
  TvxTokenIndexHubCursorEngine hub(nullptr, nullptr, nullptr);
  EXPECT_EQ(hub.UpdateRecord(nullptr, nullptr, 1, nullptr, 0), 0);
  hub.Add(std::make_unique<TvxBaseTokenIndexCursorEngine>(nullptr, nullptr, nullptr));
  EXPECT_EQ(hub.UpdateRecord(nullptr, nullptr, 1, nullptr, 0), 12289);
}

TEST_F(TokenIndexTest, RandomChangesMatchABruteForceModel) {
  MakeBitArray(false, true, true, true);
  std::mt19937 rng(23);
  const std::vector<std::u16string> vocabulary = {u"ant", u"bee", u"cat", u"dog", u"eel", u"fox", u"gnu",
                                                  u"hen", u"ibis", u"jay", u"kiwi", u"lynx"};
  auto randomWords = [&] {
    std::vector<std::u16string> w;
    for (int n = static_cast<int>(rng() % 5); n > 0; --n) w.push_back(vocabulary[rng() % vocabulary.size()]);
    return w;
  };
  auto setSource = [](TListSource& s, const std::vector<std::u16string>& words) {
    s.Tokens.clear();
    for (const auto& w : words) s.Tokens.push_back(vxMakeToken(w, 0, 0));
  };
  // Locations spread over segments 0, 1 and 5.
  auto randomLocation = [&] { return static_cast<uint32_t>((rng() % 3 == 0 ? 5u : rng() % 2) * 524288u + rng() % 64); };
  std::map<uint32_t, std::vector<std::u16string>> model;  // location -> words
  for (int step = 0; step < 600; ++step) {
    const uint32_t op = rng() % 3;
    if (op == 0 || model.empty()) {
      const uint32_t loc = randomLocation();
      if (model.count(loc)) continue;
      model[loc] = randomWords();
      setSource(newSrc_, model[loc]);
      Insert(Record(loc));
    } else {
      auto it = model.begin();
      std::advance(it, static_cast<long>(rng() % model.size()));
      setSource(oldSrc_, it->second);
      if (op == 1) {
        uint32_t loc = rng() % 2 ? it->first : randomLocation();
        if (loc != it->first && model.count(loc)) loc = it->first;
        const std::vector<std::u16string> words = randomWords();
        setSource(newSrc_, words);
        Modify(Record(it->first), Record(loc));
        model.erase(it);
        model[loc] = words;
      } else {
        Delete(Record(it->first));
        model.erase(it);
      }
    }
  }
  // Expected arrays: per word and segment the bits, per word the directory.
  std::map<std::pair<std::u16string, uint16_t>, std::set<uint32_t>> expected;
  for (const auto& [loc, words] : model)
    for (const auto& w : words) {
      expected[{w, vxLocationSegment(loc)}].insert(vxLocationBit(loc));
      expected[{w, vxSegmentDirectory}].insert(vxLocationSegment(loc));
    }
  EXPECT_EQ(fwd_->Keys.size(), expected.size());
  EXPECT_EQ(rev_->Keys.size(), expected.size());
  EXPECT_EQ(blobs_.blobs_.size(), expected.size());
  for (const auto& [key, bits] : expected) {
    const Bytes blob = ArrayOf(key.second, key.first);
    ASSERT_FALSE(blob.empty());
    const std::vector<uint32_t> stored = vxReadBitArrayBlob(blob.data(), blob.size());
    EXPECT_EQ(std::set<uint32_t>(stored.begin(), stored.end()), bits);
  }
}

}  // namespace
