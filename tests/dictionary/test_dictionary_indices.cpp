// Tests of vxsdDataDictionary (vxsdDictionaryIndices.cpp).
#include <gtest/gtest.h>

#include <vector>

#include "dictionary_test_util.h"

using vxtest::Catch;
using vxtest::Fields;
using vxtest::NewDictionary;

namespace {

TvxCompKeyDescriptor* CompKey(TvxIndexDescriptor* index) {
  return static_cast<TvxCompKeyDescriptor*>(index->GetKeyDescriptor());
}

const TvxBaseKeyDescriptor::TClass* NoNullKey() { return TvxBaseKeyDescriptor::TClass::Of<TvxNoNullCompKeyDescriptor>(); }

// ---- Key lengths ---------------------------------------------------------------------------------
TEST(DictionaryIndices, KeyLengthsOfRepresentativeKeys) {
  struct KeyField {
    TvxFieldType type;
    int32_t units;
    bool required;
    int32_t overrideChars = 0;
    int32_t overrideBytes = 0;
  };
  struct Case {
    const char* what;
    std::vector<KeyField> fields;
    bool noNull;
    int32_t length;
  };
  const Case cases[] = {
      {"int32 + shortstring(20)", {{vxtInt32, 0, true}, {vxtShortString, 20, true}}, false, 4 + 21 + 1},
      {"same without null flags", {{vxtInt32, 0, true}, {vxtShortString, 20, true}}, true, 25},
      {"shortstring(20) chars 10", {{vxtShortString, 20, false, 10}}, false, 11 + 1},
      {"shortstring(20) chars 10 bytes 30", {{vxtShortString, 20, false, 10, 30}}, false, 30 + 1},
      {"nullstring(20) chars 25 (ignored)", {{vxtNullString, 20, false, 25}}, false, 21 + 1},
      {"widestring(10) chars 3", {{vxtWideString, 10, false, 3}}, false, 8 + 1},
      {"widestring(10)", {{vxtWideString, 10, false}}, false, 22 + 1},
      {"bytearray(10) bytes 4", {{vxtByteArray, 10, false, 0, 4}}, false, 4 + 1},
      {"bytearray(10) bytes 12 (ignored)", {{vxtByteArray, 10, false, 0, 12}}, false, 10 + 1},
      {"nine key fields: two flag bytes", std::vector<KeyField>(9, KeyField{vxtBoolean, 0, false}), false, 9 + 2},
      {"guid + datetime + bcd", {{vxtGuid, 0, true}, {vxtDateTime, 0, true}, {vxtBCD, 10, true}}, true, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = NewDictionary();
    for (size_t i = 0; i < c.fields.size(); ++i)
      Fields(*d).AddField("F" + std::to_string(i), "", c.fields[i].type, c.fields[i].units, 0, c.fields[i].required);
    TvxIndexDescriptor* index =
        d->GetIndicesDescriptor()->AddIndex("K", 0, nullptr, c.noNull ? NoNullKey() : nullptr, "", vxDupNone);
    for (size_t i = 0; i < c.fields.size(); ++i) {
      TvxKeyFieldDescriptor* kf = CompKey(index)->AddKeyField(int32_t(i));
      kf->SetOverrideLengthChars(c.fields[i].overrideChars);
      kf->SetOverrideLengthBytes(c.fields[i].overrideBytes);
    }
    EXPECT_EQ(index->GetKeyDescriptor()->KeyLength(), c.length);
    EXPECT_EQ(d->GetKeyLength(1), c.length);
    EXPECT_EQ(d->GetBookmarkSize(1), 24 + c.length);
    EXPECT_NO_THROW(d->Upgrade(false));
  }
}

TEST(DictionaryIndices, KeyLengthFollowsFieldsAndIsCachedWhenReadOnly) {
  auto d = NewDictionary();
  TvxFieldDescriptor* name = Fields(*d).AddField("Name", "", vxtNullString, 10, 0, false);
  TvxIndexDescriptor* index = d->GetIndicesDescriptor()->AddIndex("ByName", 0, nullptr, nullptr, "", vxDupNone);
  CompKey(index)->AddKeyField(0);
  EXPECT_EQ(d->GetKeyLength(1), 12);
  name->SetUnits(20);
  Fields(*d).CalcOffsets();
  EXPECT_EQ(d->GetKeyLength(1), 22);
  d->SetReadOnly();
  EXPECT_EQ(d->GetKeyLength(1), 22);
  EXPECT_EQ(d->GetKeyLength(0), 8);  // the sequential access index
  EXPECT_RAISES([&] { d->GetKeyLength(2); }, 9999, "Index out of bounds: 2");
  EXPECT_RAISES([&] { d->GetBookmarkSize(-1); }, 9999, "Index out of bounds: -1");
  auto bare = NewDictionary();
  bare->RemoveIndicesDescriptor();
  EXPECT_EQ(bare->GetBookmarkSize(0), 24);
  EXPECT_RAISES([&] { bare->GetKeyLength(0); }, 9999, "Index out of bounds: 0");
}

TEST(DictionaryIndices, NullabilityOfKeys) {
  auto d = NewDictionary();
  Fields(*d).AddField("Req", "", vxtInt32, 0, 0, true);
  Fields(*d).AddField("Opt", "", vxtInt32, 0, 0, false);
  TvxIndexDescriptor* index = d->GetIndicesDescriptor()->AddIndex("K", 0, nullptr, nullptr, "", vxDupNone);
  TvxKeyFieldDescriptor* req = CompKey(index)->AddKeyField(0);
  EXPECT_FALSE(req->IsNullable());
  EXPECT_FALSE(index->GetKeyDescriptor()->MayHoldNulls());
  TvxKeyFieldDescriptor* opt = CompKey(index)->AddKeyField(1);
  EXPECT_TRUE(opt->IsNullable());
  EXPECT_TRUE(index->GetKeyDescriptor()->MayHoldNulls());
  opt->SetNullBehaviour(nbFilterNull);
  EXPECT_FALSE(opt->IsNullable());
  EXPECT_FALSE(index->GetKeyDescriptor()->MayHoldNulls());
  EXPECT_FALSE(d->GetIndicesDescriptor()->GetIndex(0)->GetKeyDescriptor()->MayHoldNulls());  // reference key
  // Null behaviour names as stored.
  TvxNullBehaviour nb;
  ASSERT_TRUE(vxNullBehaviourFromName("nbFilterNonNull", nb));
  EXPECT_EQ(nb, nbFilterNonNull);
  EXPECT_STREQ(vxNullBehaviourNames[nbTop], "nbTop");
}

// ---- The default index --------------------------------------------------------------------------
TEST(DictionaryIndices, DefaultIndexMovesWithAddsAndRemovals) {
  auto d = NewDictionary();
  d->RemoveIndicesDescriptor();
  TvxMainIndicesDescriptor* indices = d->EnsureIndicesDescriptor();
  EXPECT_EQ(indices->GetDefaultIndex(), -1);
  indices->AddIndex("I0", 0, nullptr, nullptr, "", vxDupNone);
  EXPECT_EQ(indices->GetDefaultIndex(), 0);
  indices->AddIndex("I1", 0, nullptr, nullptr, "", vxDupNone);
  EXPECT_EQ(indices->GetDefaultIndex(), 0);
  indices->RemoveIndex(0);
  EXPECT_EQ(indices->Count(), 1);
  EXPECT_EQ(indices->GetIndex(0)->GetName(), "I1");
  EXPECT_EQ(indices->GetIndex(0)->GetNumber(), 0);
  EXPECT_EQ(indices->GetDefaultIndex(), 0);
  indices->RemoveIndex(0);
  EXPECT_EQ(indices->GetDefaultIndex(), -1);

  // With indices 0..2 and default 2, removing index 1 makes the default 1.
  for (const char* n : {"A", "B", "C"}) indices->AddIndex(n, 0, nullptr, nullptr, "", vxDupNone);
  indices->SetDefaultIndex(2);
  indices->RemoveIndex(1);
  EXPECT_EQ(indices->GetDefaultIndex(), 1);
  EXPECT_EQ(indices->GetIndex(1)->GetName(), "C");
  // Removing an index behind the default leaves it.
  indices->AddIndex("D", 0, nullptr, nullptr, "", vxDupNone);
  indices->RemoveIndexByName("d");
  EXPECT_EQ(indices->GetDefaultIndex(), 1);
  // Removing the default index makes index 0 the default.
  indices->RemoveIndex(1);
  EXPECT_EQ(indices->GetDefaultIndex(), 0);

  EXPECT_RAISES([&] { indices->SetDefaultIndex(5); }, 9999, "Invalid default index number: 5");
  indices->SetDefaultIndex(-3);
  EXPECT_EQ(indices->GetDefaultIndex(), 0);
  indices->Clear(true);
  EXPECT_EQ(indices->GetDefaultIndex(), -1);
  indices->SetDefaultIndex(4);
  EXPECT_EQ(indices->GetDefaultIndex(), -1);
}

TEST(DictionaryIndices, IndexListenersHearRenumbering) {
  class Watcher : public TvxBaseCustomDescriptor {
   public:
    Watcher(TvxDictionaryItem* owner, std::string_view name) : TvxBaseCustomDescriptor(owner, name) {}
    void IndexNumberChanged(bool checkOnly, int32_t oldNumber, int32_t newNumber) override {
      if (checkOnly && oldNumber == refuse) diErrorMsg(15502, "in use");
      if (!checkOnly) heard.push_back(std::to_string(oldNumber) + "->" + std::to_string(newNumber));
    }
    int32_t refuse = -5;
    std::vector<std::string> heard;
  };
  auto d = NewDictionary();
  TvxMainIndicesDescriptor* indices = d->GetIndicesDescriptor();
  Watcher watcher(d->GetCustomDescsDescriptor(), "W");
  indices->RegisterListener(&watcher);
  indices->AddIndex("A", 0, nullptr, nullptr, "", vxDupNone);
  indices->AddIndex("B", 0, nullptr, nullptr, "", vxDupNone);
  watcher.refuse = 1;
  EXPECT_RAISES([&] { indices->RemoveIndex(1); }, 15502, "in use");
  EXPECT_EQ(indices->Count(), 3);
  watcher.refuse = -5;
  indices->RemoveIndex(1);
  EXPECT_EQ(watcher.heard, (std::vector<std::string>{"-1->1", "-1->2", "1->-1"}));
  indices->UnregisterListener(&watcher);
}

// ---- Index definitions ------------------------------------------------------------------------------
TEST(DictionaryIndices, AddIndexChecksNamesFilesAndModes) {
  auto d = NewDictionary();
  d->GetFilesDescriptor()->AddFile("IDX", 0);
  TvxMainIndicesDescriptor* indices = d->GetIndicesDescriptor();
  EXPECT_RAISES([&] { indices->AddIndex("Sequential access INDEX", 0, nullptr, nullptr, "", vxDupNone); }, 10027,
                "Duplicated index name: Sequential access INDEX");
  EXPECT_RAISES([&] { indices->AddIndex("I", 3, nullptr, nullptr, "", vxDupNone); }, 9999, "Invalid file number: 3");
  EXPECT_RAISES([&] { indices->AddIndex("", 0, nullptr, nullptr, "", vxDupNone); }, 10022, "");
  EXPECT_EQ(indices->Count(), 1);
  TvxIndexDescriptor* i = indices->AddIndexFlag("$Dup", 1, nullptr, nullptr, "dups", true);
  EXPECT_EQ(i->GetDuplicatesMode(), vxDupAllowed);
  EXPECT_EQ(i->GetFileDescriptor(), d->GetFilesDescriptor()->GetFile(1));
  EXPECT_EQ(i->GetIndexEngine(), "vx1xDefault");
  EXPECT_STREQ(i->GetKeyDescriptor()->ClassName(), "TvxCompKeyDescriptor");
  EXPECT_EQ(indices->GetIndexDescriptorByName("$dup"), i);
  EXPECT_EQ(d->GetIndexFromName("$DUP"), 1);
  EXPECT_EQ(d->GetIndexFromName("none"), -1);
  // Removing the file the index lives in is refused.
  EXPECT_RAISES([&] { d->GetFilesDescriptor()->Clear(true); }, 15502, "");
}

TEST(DictionaryIndices, IndexChecks) {
  auto d = NewDictionary();
  Fields(*d).AddField("A", "", vxtInt32, 0, 0, true);
  TvxMainIndicesDescriptor* indices = d->GetIndicesDescriptor();
  for (int i = 1; i <= 256; ++i) {
    TvxIndexDescriptor* index = indices->AddIndex("I" + std::to_string(i), 0, nullptr, nullptr, "", vxDupNone);
    CompKey(index)->AddKeyField(0);
  }
  EXPECT_RAISES([&] { d->Upgrade(false); }, 9487, "");
  indices->RemoveIndex(256);
  EXPECT_NO_THROW(d->Upgrade(false));
  // A default index out of range is refused by the check; a negative one becomes 0.
  indices->midSetStoredDefault(300);
  EXPECT_RAISES([&] { d->Upgrade(false); }, 9999, "Invalid default index number: 300");
  indices->midSetStoredDefault(-1);
  d->Upgrade(false);
  EXPECT_EQ(indices->GetDefaultIndex(), 0);
}

TEST(DictionaryIndices, FitsTableAndAcceptsIndex) {
  auto d = NewDictionary();
  Fields(*d).AddField("A", "", vxtInt32, 0, 0, false);
  Fields(*d).AddField("B", "", vxtInt32, 0, 0, false);
  auto other = NewDictionary();
  Fields(*other).AddField("A", "", vxtInt32, 0, 0, false);
  TvxIndexDescriptor* onB = d->GetIndicesDescriptor()->AddIndex("OnB", 0, nullptr, nullptr, "", vxDupNone);
  EXPECT_FALSE(onB->FitsTable(*d));  // no key fields yet
  CompKey(onB)->AddKeyField(1);
  EXPECT_TRUE(onB->FitsTable(*d));
  EXPECT_FALSE(onB->FitsTable(*other));  // field 1 is missing there
  EXPECT_FALSE(other->AcceptsIndex(*onB));
  d->GetFilesDescriptor()->AddFile("IDX", 0);
  TvxIndexDescriptor* onFile1 = d->GetIndicesDescriptor()->AddIndex("OnFile1", 1, nullptr, nullptr, "", vxDupNone);
  CompKey(onFile1)->AddKeyField(0);
  EXPECT_TRUE(d->AcceptsIndex(*onFile1));
  EXPECT_FALSE(other->AcceptsIndex(*onFile1));  // one file only
}

TEST(DictionaryIndices, AddIndexCopyGivesAnEqualIndexWithItsOwnIdentifier) {
  auto src = NewDictionary();
  Fields(*src).AddField("A", "", vxtInt32, 0, 0, true);
  Fields(*src).AddField("B", "", vxtNullString, 30, 0, true);
  TvxIndexDescriptor* source =
      src->GetIndicesDescriptor()->AddIndex("ByBA", 0, nullptr, NoNullKey(), "both", vxDupNullsOnly);
  source->SetIndexEngine("Special");
  source->CustomStrings().push_back("note");
  TvxKeyFieldDescriptor* kf = CompKey(source)->AddKeyField(1, TvxKeyFieldDescriptor::TClass::Of<TvxExtTextKeyFieldDescriptor>());
  static_cast<TvxTextKeyFieldDescriptor*>(kf)->SetIgnoreCase(true);
  kf->SetAscending(false);
  kf->SetOverrideLengthChars(12);
  kf->AddLocaleDescriptor()->SetStringSort(true);
  CompKey(source)->AddKeyField(0)->SetNullBehaviour(nbBottom);
  const int32_t sourceId = source->GetIdentifier();
  const int32_t sourceKeyFieldId = kf->GetIdentifier();

  auto d = NewDictionary();
  d->AddBlobDescriptor();  // shifts this dictionary's identifiers
  Fields(*d).AddField("A", "", vxtInt32, 0, 0, true);
  Fields(*d).AddField("B", "", vxtNullString, 30, 0, true);
  TvxIndexDescriptor* copy = d->GetIndicesDescriptor()->AddIndexCopy(*source);
  EXPECT_TRUE(copy->IsEqual(*source));
  EXPECT_EQ(copy->GetNumber(), 1);
  EXPECT_EQ(copy->CustomStrings(), source->CustomStrings());
  EXPECT_NE(copy->GetIdentifier(), sourceId);
  EXPECT_EQ(copy->GetIdentifier(), d->GetCurrentID() - 4);  // key, key field, its locale, key field follow
  EXPECT_EQ(CompKey(copy)->GetKeyField(0)->GetIdentifier(), copy->GetIdentifier() + 2);
  EXPECT_NE(CompKey(copy)->GetKeyField(0)->GetIdentifier(), sourceKeyFieldId);
  // The source is left as it was.
  EXPECT_EQ(source->GetIdentifier(), sourceId);
  EXPECT_EQ(kf->GetIdentifier(), sourceKeyFieldId);
  EXPECT_STREQ(CompKey(copy)->GetKeyField(0)->ClassName(), "TvxExtTextKeyFieldDescriptor");
  EXPECT_EQ(d->GetKeyLength(1), src->GetKeyLength(1));
  d->Upgrade(false);
  // The copy's key fields listen to its own table's fields.
  EXPECT_RAISES([&] { Fields(*d).RemoveField(1); }, 15502,
                "Cannot remove field B because it is still referenced by an index");

  // A copy whose constraint name the target table has is withdrawn again.
  source->SetConstraintName("UQ");
  Fields(*d).GetField(0)->SetConstraintName("uq");
  copy->SetConstraintName("");
  d->GetIndicesDescriptor()->RemoveIndex(1);
  EXPECT_RAISES([&] { d->GetIndicesDescriptor()->AddIndexCopy(*source); }, 10009, "Constraint name already in use: \"UQ\"");
  EXPECT_EQ(d->GetIndicesDescriptor()->Count(), 1);
}

TEST(DictionaryIndices, KeyFieldsAndTheirLocales) {
  auto d = NewDictionary();
  d->AddLocaleDescriptor()->SetLocale(0x0407);
  TvxFieldDescriptor* name = Fields(*d).AddField("Name", "", vxtNullString, 10, 0, false);
  TvxIndexDescriptor* index = d->GetIndicesDescriptor()->AddIndex("ByName", 0, nullptr, nullptr, "", vxDupNone);
  TvxKeyFieldDescriptor* kf = CompKey(index)->AddKeyField(0);
  // A key field compares with its own locale, else its field's, else the table's.
  EXPECT_EQ(kf->GetLocaleDescriptor(), d->GetOwnLocaleDescriptor());
  TvxLocaleDescriptor* fieldLocale = name->AddLocaleDescriptor();
  EXPECT_EQ(kf->GetLocaleDescriptor(), fieldLocale);
  TvxLocaleDescriptor* own = kf->AddLocaleDescriptor();
  EXPECT_EQ(kf->GetLocaleDescriptor(), own);
  EXPECT_EQ(kf->GetKeyCharLength(), 10);
  kf->SetOverrideLengthChars(4);
  EXPECT_EQ(kf->GetKeyCharLength(), 4);
  EXPECT_EQ(kf->GetField(), name);
  // Insert before the first key field.
  TvxKeyFieldDescriptor* first = CompKey(index)->InsertKeyField(0, 0);
  EXPECT_EQ(CompKey(index)->GetKeyField(0), first);
  EXPECT_RAISES([&] { CompKey(index)->InsertKeyField(5, 0); }, 9999, "Index out of bounds: 5");
  CompKey(index)->ClearKeyFields();
  EXPECT_EQ(CompKey(index)->KeyFieldCount(), 0);
  EXPECT_NO_THROW(Fields(*d).RemoveField(0));  // nothing refers to it any more
}

TEST(DictionaryIndices, ClearWithNoticesIsRefusedByListeners) {
  auto d = NewDictionary();
  class Refuser : public TvxBaseCustomDescriptor {
   public:
    using TvxBaseCustomDescriptor::TvxBaseCustomDescriptor;
    void IndexNumberChanged(bool checkOnly, int32_t oldNumber, int32_t) override {
      if (checkOnly && oldNumber == 0) diErrorMsg(15502, "Index 0 is used");
    }
  };
  Refuser r(d->GetCustomDescsDescriptor(), "R");
  d->GetIndicesDescriptor()->RegisterListener(&r);
  EXPECT_RAISES([&] { d->RemoveIndicesDescriptor(); }, 15502, "Index 0 is used");
  EXPECT_NE(d->GetIndicesDescriptor(), nullptr);
  EXPECT_EQ(d->GetIndicesDescriptor()->Count(), 1);
  d->GetIndicesDescriptor()->UnregisterListener(&r);
  d->RemoveIndicesDescriptor();
  EXPECT_EQ(d->GetIndicesDescriptor(), nullptr);
}

}  // namespace
