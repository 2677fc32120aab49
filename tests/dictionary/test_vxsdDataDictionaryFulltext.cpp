// Full-text descriptors: the pipeline tree, the stream round trip through
// the dictionary stream, the checks that bring the token keys of the
// storage indices in line, the token key engines made from those keys,
// renumbering and malformed streams.
#include <gtest/gtest.h>

#include "dictionary_test_util.h"
#include "vxosNls.h"
#include "vxsdDataDictionaryFulltext.h"
#include "vxsdKeyEngineToken.h"

using namespace vxtest;

namespace {

using TFilterClass = TvxBaseTokenFilterDescriptor::TClass;
using TTokenIndexClass = TvxBaseTokenIndexDescriptor::TClass;
using TKeyClass = TvxBaseKeyDescriptor::TClass;

class FulltextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d_ = NewDictionary();
    TvxFieldsDescriptor& f = Fields(*d_);
    f.AddField("ID", "", vxtWord32, 0, 0, true);       // 0
    f.AddField("Title", "", vxtWideString, 40, 0, false);  // 1
    f.AddField("Body", "", vxtBlobMemo, 0, 0, false);   // 2
    f.AddField("Score", "", vxtInt32, 0, 0, false);     // 3
    TvxMainIndicesDescriptor* indices = d_->EnsureIndicesDescriptor();
    // 0 is the dictionary's "Sequential Access Index" (a reference key).
    AddKeyedIndex("ByScore", 3, vxDupNone);  // 1: unique, but not an unsigned 32-bit key
    AddKeyedIndex("ByID", 0, vxDupNone);     // 2: the usable location index
    indices->AddIndex("Words", 0, nullptr, TKeyClass::Of<TvxMainIndexTokenKeyDescriptor>(), "", vxDupAllowed);  // 3
    d_->Upgrade(false);
  }

  TvxIndexDescriptor* AddKeyedIndex(const char* name, int32_t field, uint8_t dupMode) {
    TvxIndexDescriptor* index = d_->EnsureIndicesDescriptor()->AddIndex(name, 0, nullptr, nullptr, "", dupMode);
    static_cast<TvxCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(field);
    return index;
  }

  TvxFulltextDescriptor* AddFulltext() {
    return static_cast<TvxFulltextDescriptor*>(d_->GetCustomDescsDescriptor()->AddCustom(
        vxFulltextName, TvxBaseCustomDescriptor::TClass::Of<TvxFulltextDescriptor>()));
  }

  // A full pipeline: one field extractor with a filter of its own, three
  // filters, a bit-array token index with storage indices and a main-index
  // token index.
  TvxFulltextDescriptor* BuildPipeline() {
    TvxFulltextDescriptor* ft = AddFulltext();
    TvxFulltextIndexDescriptor* index = ft->AddFulltextIndex("", nullptr, -1);
    auto* title = static_cast<TvxFieldTokenExtractorDescriptor*>(index->GetTokenExtractorHub()->Add("Title"));
    title->SetFieldNumber(1);
    title->GetTokenFilterHub()->Add("Lower", TFilterClass::Of<TvxLowercaseLocaleMappingTokenFilterDescriptor>());
    auto* body = static_cast<TvxFieldTokenExtractorDescriptor*>(index->GetTokenExtractorHub()->Add("Body"));
    body->SetFieldNumber(2);
    TvxTokenFilterHubDescriptor* filters = index->GetTokenFilterHub();
    auto* cats = static_cast<TvxCategorySeparatorTokenFilterDescriptor*>(
        filters->Add("Cut", TFilterClass::Of<TvxCategorySeparatorTokenFilterDescriptor>()));
    cats->SetSeparatorDistance(3);
    static_cast<TvxCustomFoldStringTokenFilterDescriptor*>(
        filters->Add("Fold", TFilterClass::Of<TvxCustomFoldStringTokenFilterDescriptor>()))
        ->SetFlags(vxos::MAP_PRECOMPOSED | 0x80);
    static_cast<TvxWideCharSeparatorTokenFilterDescriptor*>(filters->Add("Dash"))->SetSeparatorChar(u'-');
    auto* words = static_cast<TvxBitArrayTokenIndexDescriptor*>(index->GetTokenIndexHub()->Add("W"));
    words->SetMaxTokenSize(24);
    words->SetPerFieldIndex(true);
    auto* main = static_cast<TvxMainIndexTokenIndexDescriptor*>(
        index->GetTokenIndexHub()->Add("Main", TTokenIndexClass::Of<TvxMainIndexTokenIndexDescriptor>()));
    main->SetMainIndexNumber(3);
    TvxTokenIndicesDescriptor* storage = ft->SetIndicesDescriptor(nullptr);
    for (const std::string& name : {words->GetIndexName(), words->GetIndexName("Reverse")})
      storage->AddIndex(name, 0, nullptr, TKeyClass::Of<TvxBitArrayTokenKeyDescriptor>(), "", vxDupAllowed);
    return ft;
  }

  template <class T>
  static std::string Bytes(const T& item, int32_t version) {
    TvxMemoryStream m;
    {
      TvxWriter w(&m);
      item.Write(w, version);
      w.FlushBuffer();
    }
    return std::string(reinterpret_cast<const char*>(m.GetMemory()), static_cast<size_t>(m.GetSize()));
  }
  template <class T>
  static void ReadInto(T& item, const std::string& bytes) {
    TvxMemoryStream m;
    m.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
    m.SetPosition(0);
    TvxReader r(&m);
    item.Read(r);
  }

  std::unique_ptr<TvxDataDictionary> d_;
};

TEST_F(FulltextTest, IndicesNamesAndLocationIndex) {
  TvxFulltextDescriptor* ft = AddFulltext();
  EXPECT_EQ(vxFindFulltextDescriptor(d_.get()), ft);
  TvxFulltextIndexDescriptor* first = ft->AddFulltextIndex("", nullptr, -1);
  EXPECT_EQ(first->GetName(), "Default");
  EXPECT_EQ(first->GetLocationIndexNumber(), 2);  // the first usable one
  EXPECT_EQ(first->GetLocationIndexDescriptor()->GetName(), "ByID");
  EXPECT_RAISES([&] { ft->AddFulltextIndex("", nullptr, -1); }, 10009, "");
  EXPECT_RAISES([&] { ft->AddFulltextIndex("DEFAULT", nullptr, 2); }, 10009, "");
  EXPECT_RAISES([&] { ft->AddFulltextIndex("Bad\tName", nullptr, 2); }, 10068, "");
  // A reference key, a signed key, a duplicates index and a number outside
  // the indices are unusable.
  for (int32_t n : {0, 1, 3, 4, 99}) {
    Raised r = Catch([&] { ft->AddFulltextIndex("X", nullptr, n); });
    EXPECT_EQ(r.code, 10004) << n;
    EXPECT_EQ(r.raw, "Invalid location index (" + std::to_string(n) + ")");
    EXPECT_EQ(r.cls, "EvxFulltextIndexDescriptorException");
  }
}

TEST_F(FulltextTest, NoUsableLocationIndexFailsTheAutomaticChoice) {
  auto d = NewDictionary();
  Fields(*d).AddField("N", "", vxtInt32, 0, 0, false);
  TvxIndexDescriptor* only = d->EnsureIndicesDescriptor()->AddIndex("ByN", 0, nullptr, nullptr, "", vxDupNone);
  static_cast<TvxCompKeyDescriptor*>(only->GetKeyDescriptor())->AddKeyField(0);
  auto* ft = static_cast<TvxFulltextDescriptor*>(d->GetCustomDescsDescriptor()->AddCustom(
      vxFulltextName, TvxBaseCustomDescriptor::TClass::Of<TvxFulltextDescriptor>()));
  EXPECT_RAISES([&] { ft->AddFulltextIndex("", nullptr, -1); }, 10004, "Invalid location index (-1)");
}

TEST_F(FulltextTest, HubsNumberTheirItemsByPosition) {
  TvxFulltextIndexDescriptor* index = AddFulltext()->AddFulltextIndex("Docs", nullptr, 2);
  TvxTokenFilterHubDescriptor* filters = index->GetTokenFilterHub();
  EXPECT_EQ(filters->Add("")->GetNumber(), 0);
  EXPECT_EQ(filters->Names(0), "Default");
  filters->Add("B", TFilterClass::Of<TvxUppercaseLocaleMappingTokenFilterDescriptor>());
  filters->Add("C", TFilterClass::Of<TvxDecomposeFoldStringTokenFilterDescriptor>());
  EXPECT_RAISES([&] { filters->Add("b"); }, 10009, "");
  filters->Delete(0);
  filters->Delete(7);  // outside: nothing
  ASSERT_EQ(filters->TokenFilterCount(), 2);
  EXPECT_EQ(filters->Items(0)->GetNumber(), 0);
  EXPECT_EQ(filters->Items(1)->GetNumber(), 1);
  EXPECT_EQ(filters->Names(1), "C");
  // The stream carries the new numbers and reads back.
  TvxTokenFilterHubDescriptor copy(nullptr);
  ReadInto(copy, Bytes(*filters, 20804));
  ASSERT_EQ(copy.TokenFilterCount(), 2);
  EXPECT_EQ(copy.Items(1)->GetNumber(), 1);
  EXPECT_TRUE(copy.IsEqual(*filters));
  // Mapping flags of the fixed and custom filters.
  EXPECT_EQ(static_cast<TvxBaseLocaleMappingTokenFilterDescriptor*>(filters->Items(0))->MappingFlags(),
            vxos::LCMAP_UPPERCASE);
  EXPECT_EQ(static_cast<TvxBaseFoldStringTokenFilterDescriptor*>(filters->Items(1))->MappingFlags(),
            vxos::MAP_COMPOSITE);
  // The extractor hub keeps an empty name.
  EXPECT_EQ(index->GetTokenExtractorHub()->Add("")->GetNumber(), 0);
  EXPECT_EQ(index->GetTokenExtractorHub()->Names(0), "");
}

TEST_F(FulltextTest, CategorySeparatorKeepsItsSevenBytes) {
  TvxCategorySeparatorTokenFilterDescriptor f(nullptr);
  const TvxCategorySeparatorTokenFilterDescriptor::TCategoryBytes defaults{0x00, 0x0E, 0xE0, 0x03, 0x00, 0x30, 0x20};
  EXPECT_EQ(f.GetCategoryBytes(), defaults);
  f.SetSeparatorCategories(vxCategories({ccPunctuationDash, ccSpaceOther, ccLetterUppercase}));
  const std::string bytes = Bytes(f, 20804);
  const TvxCategorySeparatorTokenFilterDescriptor::TCategoryBytes expected{0x01, 0x00, 0x10, 0x00, 0x00, 0x00, 0x20};
  EXPECT_NE(bytes.find(std::string(reinterpret_cast<const char*>(expected.data()), 7)), std::string::npos);
  TvxCategorySeparatorTokenFilterDescriptor back(nullptr);
  ReadInto(back, bytes);
  EXPECT_EQ(back.GetCategoryBytes(), expected);
  EXPECT_TRUE(back.IsEqual(f));
}

TEST_F(FulltextTest, TokenKeyLengthsAndVersions) {
  TvxBitArrayTokenKeyDescriptor bit(nullptr);
  EXPECT_EQ(bit.KeyLength(), 44);
  bit.SetPerFieldIndex(true);
  EXPECT_EQ(bit.KeyLength(), 46);
  EXPECT_FALSE(bit.MayHoldNulls());
  TvxMainIndexTokenKeyDescriptor main(nullptr);
  EXPECT_EQ(main.KeyLength(), 42);
  main.SetIncludeLocation(true);
  EXPECT_EQ(main.KeyLength(), 46);
  EXPECT_FALSE(main.MayHoldNulls());
  // The location needs an engine of 20700.
  EXPECT_RAISES([&] { Bytes(main, 20699); }, 12039, "");
  TvxMainIndexTokenKeyDescriptor back(nullptr);
  ReadInto(back, Bytes(main, 20700));
  EXPECT_TRUE(back.GetIncludeLocation());
  EXPECT_TRUE(back.IsEqual(main));
  main.SetIncludeLocation(false);
  main.SetLocale(0x0407);
  ReadInto(back, Bytes(main, 20000));  // version 1: without the location
  EXPECT_FALSE(back.GetIncludeLocation());
  EXPECT_EQ(back.GetLocale(), 0x0407u);
  // Sizes that would overflow the key are refused by setters and readers.
  EXPECT_RAISES([&] { bit.SetMaxTokenSize(0); }, 9986, "");
  EXPECT_RAISES([&] { bit.SetMaxTokenSize(kMaxTokenKeySize + 1); }, 9986, "");
  bit.SetMaxTokenSize(kMaxTokenKeySize);
  EXPECT_EQ(bit.KeyLength(), 65534);
}

// The pipeline written into a table's dictionary stream comes back equal;
// CheckValid then brings the keys of the storage indices in line with
// their token indices, creates the storage handler and the BLOB storage,
// and the token key engines are made from those keys through the key
// engine family.
TEST_F(FulltextTest, RoundTripThroughTheDictionaryStreamAndCheck) {
  TvxFulltextDescriptor* ft = BuildPipeline();
  TvxLocaleDescriptor* locale = d_->AddLocaleDescriptor();
  locale->SetLocale(0x0407);
  locale->SetIgnoreNonSpace(true);
  auto* ownWords = static_cast<TvxBitArrayTokenIndexDescriptor*>(ft->GetFulltextIndex(0)->GetTokenIndexHub()->Items(0));
  EXPECT_FALSE(static_cast<TvxBitArrayTokenKeyDescriptor*>(ownWords->GetReverseIndex()->GetKeyDescriptor())->GetReverse());
  EXPECT_EQ(ownWords->GetStorageHandler(), nullptr);
  EXPECT_EQ(ft->GetBlobDescriptor(), nullptr);
  d_->CheckValid();
  ASSERT_NE(ownWords->GetStorageHandler(), nullptr);
  EXPECT_STREQ(ownWords->GetStorageHandler()->ClassName(), "TvxSimpleBitArrayStorageHandlerDescriptor");
  ASSERT_NE(ft->GetBlobDescriptor(), nullptr);
  EXPECT_STREQ(ft->GetBlobDescriptor()->ClassName(), "TvxHeapBlobDescriptor");
  EXPECT_EQ(ft->GetBlobDescriptor()->GetSectionName(), "Fulltext$Blob");

  // The storage handler is not part of the stream: the body read alone has none.
  {
    TvxFulltextDescriptor body(d_->GetCustomDescsDescriptor(), "Other");
    ReadInto(body, Bytes(*ft, 20804));
    auto* w = static_cast<TvxBitArrayTokenIndexDescriptor*>(body.GetFulltextIndex(0)->GetTokenIndexHub()->Items(0));
    EXPECT_EQ(w->GetStorageHandler(), nullptr);
    EXPECT_EQ(w->GetMaxTokenSize(), 24);
  }

  TvxMemoryStream m;
  vxWriteDictionaryToStream(*d_, &m, 20804);
  m.SetPosition(0);
  TvxDataDictionary back;
  ASSERT_EQ(back.ReadFromStream(&m, "t"), 0);  // reading checks the dictionary
  EXPECT_TRUE(back.IsEqual(*d_));
  TvxFulltextDescriptor* bft = vxFindFulltextDescriptor(&back);
  ASSERT_NE(bft, nullptr);
  EXPECT_TRUE(bft->IsEqual(*ft));
  ASSERT_EQ(bft->FulltextIndexCount(), 1);
  TvxFulltextIndexDescriptor* index = bft->GetFulltextIndex(0);
  EXPECT_EQ(index->GetName(), "Default");
  EXPECT_EQ(index->GetLocationIndexNumber(), 2);
  ASSERT_EQ(index->GetTokenExtractorHub()->Count(), 2);
  EXPECT_EQ(static_cast<TvxFieldTokenExtractorDescriptor*>(index->GetTokenExtractorHub()->Items(1))->GetFieldNumber(),
            2);
  EXPECT_EQ(index->GetTokenExtractorHub()->Items(0)->GetTokenFilterHub()->Names(0), "Lower");
  auto* fold = static_cast<TvxCustomFoldStringTokenFilterDescriptor*>(index->GetTokenFilterHub()->Items(1));
  EXPECT_EQ(fold->MappingFlags(), vxos::MAP_PRECOMPOSED | 0x80u);  // stored as given
  auto* words = static_cast<TvxBitArrayTokenIndexDescriptor*>(index->GetTokenIndexHub()->Items(0));
  EXPECT_EQ(words->GetMaxTokenSize(), 24);
  ASSERT_NE(words->GetStorageHandler(), nullptr);  // recreated by the check
  ASSERT_NE(bft->GetBlobDescriptor(), nullptr);
  ASSERT_NE(bft->GetIndicesDescriptor(), nullptr);
  EXPECT_EQ(bft->GetIndicesDescriptor()->GetSectionName(), "Fulltext$Indices");
  EXPECT_EQ(words->GetIndexName(), "Default$W");
  ASSERT_NE(words->GetMainIndex(), nullptr);
  ASSERT_NE(words->GetReverseIndex(), nullptr);
  EXPECT_EQ(words->GetReverseIndex()->GetName(), "Default$W$Reverse");

  auto* mainKey = static_cast<TvxBitArrayTokenKeyDescriptor*>(words->GetMainIndex()->GetKeyDescriptor());
  auto* reverseKey = static_cast<TvxBitArrayTokenKeyDescriptor*>(words->GetReverseIndex()->GetKeyDescriptor());
  const uint32_t flags = back.GetLocaleDescriptor()->GetCompareFlags();
  for (auto* key : {mainKey, reverseKey}) {
    EXPECT_EQ(key->GetMaxTokenSize(), 24);
    EXPECT_TRUE(key->GetPerFieldIndex());
    EXPECT_EQ(key->GetLocale(), back.GetLocaleDescriptor()->GetLocale());
    EXPECT_EQ(key->GetFlags(), flags);
  }
  EXPECT_FALSE(mainKey->GetReverse());
  EXPECT_TRUE(reverseKey->GetReverse());
  auto* wordsKey = static_cast<TvxMainIndexTokenKeyDescriptor*>(back.GetIndicesDescriptor()->GetIndex(3)->GetKeyDescriptor());
  EXPECT_EQ(wordsKey->GetFlags(), flags | vxos::NORM_IGNORECASE);  // ignore case is on by default

  // The key engines of the storage and main indices come from their keys.
  std::unique_ptr<TvxBaseKeyEngine> reverseEngine(TvxBaseKeyEngine::CreateFor(reverseKey));
  ASSERT_STREQ(reverseEngine->ClassName(), "TvxBitArrayTokenKeyEngine");
  EXPECT_EQ(reverseEngine->GetKeyLength(), reverseKey->KeyLength());
  auto& settings = static_cast<TvxBitArrayTokenKeyEngine&>(*reverseEngine).GetSettings();
  EXPECT_TRUE(settings.Reverse);
  EXPECT_TRUE(settings.PerFieldIndex);
  EXPECT_EQ(settings.Locale, reverseKey->GetLocale());
  std::vector<uint8_t> key(static_cast<size_t>(reverseEngine->GetKeyLength()));
  reverseEngine->BuildTokenKey(3, u"abc", 2, key.data());
  EXPECT_EQ(key[4], 'c');  // mirrored
  std::unique_ptr<TvxBaseKeyEngine> wordsEngine(TvxBaseKeyEngine::CreateFor(wordsKey));
  EXPECT_STREQ(wordsEngine->ClassName(), "TvxMainIndexTokenKeyEngine");
  EXPECT_EQ(wordsEngine->GetKeyLength(), 42);
  EXPECT_NO_THROW(TvxBaseKeyEngine::CheckDescriptorFor(mainKey));
  // An engine class refuses a key of the other kind.
  EXPECT_THROW(TvxMainIndexTokenKeyEngine engine(mainKey), EvxBaseKeyEngineException);

  // A changed locale is followed by the next check (and marks the change).
  back.GetLocaleDescriptor()->SetLocale(0x040C);
  back.CheckValid();
  EXPECT_EQ(mainKey->GetLocale(), back.GetLocaleDescriptor()->GetLocale());
}

TEST_F(FulltextTest, ChecksRefuseWhatIsNotUsable) {
  TvxFulltextDescriptor* ft = BuildPipeline();
  TvxFulltextIndexDescriptor* index = ft->GetFulltextIndex(0);
  auto* title = static_cast<TvxFieldTokenExtractorDescriptor*>(index->GetTokenExtractorHub()->Items(0));
  title->SetFieldNumber(9);
  EXPECT_RAISES([&] { ft->CheckValid(); }, 9999, "Invalid field number: 9");
  title->SetFieldNumber(1);
  auto* main = static_cast<TvxMainIndexTokenIndexDescriptor*>(index->GetTokenIndexHub()->Items(1));
  main->SetMainIndexNumber(7);
  EXPECT_RAISES([&] { ft->CheckValid(); }, 9997, "");
  main->SetMainIndexNumber(2);  // a composite key
  EXPECT_RAISES([&] { ft->CheckValid(); }, 10004, "Index must use a TvxMainIndexTokenIndexKeyDescriptor");
  main->SetMainIndexNumber(3);
  // A storage index with another kind of key.
  ft->GetIndicesDescriptor()->RemoveIndexByName("Default$W$Reverse");
  ft->GetIndicesDescriptor()->AddIndex("Default$W$Reverse", 0, nullptr, nullptr, "", vxDupAllowed);
  Raised r = Catch([&] { ft->CheckValid(); });
  EXPECT_EQ(r.code, 10004);
  EXPECT_EQ(r.cls, "EvxBitArrayTokenIndexDescriptorException");
}

TEST_F(FulltextTest, RenumberingAndRemovalOfUsedFieldsAndIndices) {
  TvxFulltextDescriptor* ft = BuildPipeline();
  TvxFulltextIndexDescriptor* index = ft->GetFulltextIndex(0);
  auto* title = static_cast<TvxFieldTokenExtractorDescriptor*>(index->GetTokenExtractorHub()->Items(0));
  auto* body = static_cast<TvxFieldTokenExtractorDescriptor*>(index->GetTokenExtractorHub()->Items(1));
  auto* main = static_cast<TvxMainIndexTokenIndexDescriptor*>(index->GetTokenIndexHub()->Items(1));
  EXPECT_RAISES([&] { Fields(*d_).RemoveField(2); }, 15502,
                "Cannot remove field Body because it is still referenced by an index");
  EXPECT_RAISES([&] { Fields(*d_).RemoveField(1); }, 15502,
                "Cannot remove field Title because it is still referenced by an index");
  title->SetFieldNumber(2);
  Fields(*d_).RemoveField(1);  // Title, no longer read: Body moves down
  EXPECT_EQ(body->GetFieldNumber(), 1);
  EXPECT_EQ(title->GetFieldNumber(), 1);
  TvxMainIndicesDescriptor* indices = d_->GetIndicesDescriptor();
  EXPECT_RAISES([&] { indices->RemoveIndex(2); }, 15502,
                "Cannot remove index ByID because it is still referenced by a fulltext index");
  EXPECT_RAISES([&] { indices->RemoveIndex(3); }, 15502,
                "Cannot remove index Words because it is still referenced by a fulltext index");
  indices->RemoveIndex(1);
  EXPECT_EQ(index->GetLocationIndexNumber(), 1);
  EXPECT_EQ(main->GetMainIndexNumber(), 2);
  EXPECT_NO_THROW(ft->CheckValid());
}

TEST_F(FulltextTest, TokenIndexRemovesItsStorageIndicesAndTheDescriptorFreesSafely) {
  TvxFulltextDescriptor* ft = BuildPipeline();
  TvxTokenIndicesDescriptor* storage = ft->GetIndicesDescriptor();
  ASSERT_EQ(storage->Count(), 2);
  ft->GetFulltextIndex(0)->GetTokenIndexHub()->Delete(0);
  EXPECT_EQ(storage->Count(), 0);
  // The descriptor frees its token indices before their storage (under the
  // sanitizers a use after free would show here and below).
  d_->GetCustomDescsDescriptor()->RemoveCustom(d_->GetCustomDescsDescriptor()->IndexOfCustom(vxFulltextName));
  EXPECT_EQ(vxFindFulltextDescriptor(d_.get()), nullptr);
  BuildPipeline();
  d_.reset();
}

TEST_F(FulltextTest, MalformedStreamsAreRefused) {
  TvxFulltextDescriptor* ft = BuildPipeline();
  const std::string good = Bytes(*ft, 20804);
  struct TCase {
    const char* what;
    std::string from, to;
    int32_t code;
  };
  const TCase cases[] = {
      {"unknown token filter class", "TvxCustomFoldStringTokenFilterDescriptor",
       "TvxCustomFoldStringTokenFilterDescriptoX", 15499},
      {"unknown index class", "TvxFulltextIndexDescriptor", "TvxFulltextIndexDescriptoX", 15499},
      {"unknown storage class", "TvxTokenIndicesDescriptor", "TvxTokenIndicesDescriptoX", 15499},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bad = good;
    const size_t at = bad.find(c.from);
    ASSERT_NE(at, std::string::npos);
    bad.replace(at, c.from.size(), c.to.substr(0, c.from.size()));
    TvxFulltextDescriptor target(d_->GetCustomDescsDescriptor(), "Other");
    Raised r = Catch([&] { ReadInto(target, bad); });
    EXPECT_EQ(r.code, c.code) << r.message;
  }
  // The message of an unknown hub item names the item, not its class.
  {
    std::string bad = good;
    const std::string cls = "TvxCustomFoldStringTokenFilterDescriptor";
    bad.replace(bad.find(cls), cls.size(), std::string("TvxCustomFoldStringTokenFilterDescriptoX"));
    TvxFulltextDescriptor target(d_->GetCustomDescsDescriptor(), "Other");
    Raised r = Catch([&] { ReadInto(target, bad); });
    EXPECT_EQ(r.raw, "TokenFilterDescriptor class is not supported: Fold");
  }
  // Every truncation fails cleanly.
  for (size_t n = 0; n < good.size(); n += 7) {
    TvxFulltextDescriptor target(d_->GetCustomDescsDescriptor(), "Other");
    Raised r = Catch([&] { ReadInto(target, good.substr(0, n)); });
    EXPECT_TRUE(r.raised) << n;
  }
  // A token key whose size would overflow the key length.
  TvxBitArrayTokenKeyDescriptor key(nullptr);
  TvxMemoryStream m;
  {
    TvxWriter w(&m);
    key.TvxBaseKeyDescriptor::Write(w, 20804);
    w.WriteInteger(1);
    w.WriteInteger(int32_t(0x40000000));
    w.WriteBoolean(false);
    w.WriteBoolean(false);
    w.WriteInteger(0);
    w.WriteInteger(0);
    w.FlushBuffer();
  }
  TvxBitArrayTokenKeyDescriptor back(nullptr);
  EXPECT_RAISES([&] { ReadInto(back, std::string(reinterpret_cast<const char*>(m.GetMemory()), static_cast<size_t>(m.GetSize()))); },
                15498, "");
  EXPECT_EQ(back.GetMaxTokenSize(), 20);
}

}  // namespace
