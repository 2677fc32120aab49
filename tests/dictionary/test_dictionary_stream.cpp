// Tests of vxsdDataDictionary (vxsdDictionaryStream.cpp).
//
// The data dictionary stream: round trips in every layout, golden bytes of a
// small table, refusals and damaged streams.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dictionary_test_util.h"
#include "vxllStartup.h"
#include "vxsdFilterEngineCallback.h"
#include "vxsdFilterEngineSQL.h"

using vxtest::Catch;
using vxtest::Fields;
using vxtest::NewDictionary;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int32_t kCurrent = vxEngineVersion;  // 20804
constexpr int32_t kOlder = 19999;

Bytes WriteBytes(const TvxDataDictionary& d, int32_t engineVersion) {
  TvxMemoryStream stream;
  vxWriteDictionaryToStream(d, &stream, engineVersion);
  return Bytes(stream.GetMemory(), stream.GetMemory() + stream.GetSize());
}

void ReadBytes(TvxDataDictionary& d, const Bytes& bytes, std::string_view baseName = "Orders") {
  TvxStaticMemoryStream stream(const_cast<uint8_t*>(bytes.data()), static_cast<int32_t>(bytes.size()));
  EXPECT_EQ(d.ReadFromStream(&stream, baseName), 0);
}

std::unique_ptr<TvxDataDictionary> ReadNew(const Bytes& bytes) {
  auto d = NewDictionary();
  ReadBytes(*d, bytes);
  return d;
}

// Every identifier in the tree, sorted.
void CollectIds(const TvxDictionaryItem& item, std::vector<int32_t>& ids) {
  ids.push_back(item.GetIdentifier());
  for (int i = 0; i < item.ChildCount(); ++i) CollectIds(*item.GetChild(i), ids);
}
std::vector<int32_t> Ids(const TvxDictionaryItem& item) {
  std::vector<int32_t> ids;
  CollectIds(item, ids);
  std::sort(ids.begin(), ids.end());
  return ids;
}

void ExpectDefaultLayout(TvxDataDictionary& d) {
  EXPECT_EQ(d.GetVersion(), 3);
  EXPECT_EQ(Fields(d).Count(), 0);
  EXPECT_EQ(d.GetFilesDescriptor()->Count(), 1);
  ASSERT_NE(d.GetIndicesDescriptor(), nullptr);
  EXPECT_EQ(d.GetIndicesDescriptor()->Count(), 1);
  EXPECT_NE(d.GetStreamDescriptor(), nullptr);
  EXPECT_NE(d.GetRecordDescriptor(), nullptr);
  EXPECT_EQ(d.GetBlobDescriptor(), nullptr);
  EXPECT_EQ(d.GetAutoIncDescriptor(), nullptr);
  EXPECT_EQ(d.GetCustomDescsDescriptor()->Count(), 0);
  EXPECT_EQ(d.GetTablesDescriptor()->Count(), 0);
}

// Reads `bytes` into a fresh dictionary and answers what was raised; a read
// that raises must leave the default layout, and nothing but an engine
// exception may come out.
vxtest::Raised ReadRaised(const Bytes& bytes) {
  auto d = NewDictionary();
  vxtest::Raised r;
  try {
    r = Catch([&] { ReadBytes(*d, bytes); });
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not an engine exception: " << e.what();
    return r;
  }
  if (r.raised) ExpectDefaultLayout(*d);
  return r;
}

// The bytes with the first Str value `from` replaced by `to` (same length).
Bytes PatchString(Bytes bytes, const std::string& from, const std::string& to) {
  EXPECT_EQ(from.size(), to.size());
  Bytes pattern = {0x06, static_cast<uint8_t>(from.size())};
  pattern.insert(pattern.end(), from.begin(), from.end());
  auto it = std::search(bytes.begin(), bytes.end(), pattern.begin(), pattern.end());
  EXPECT_NE(it, bytes.end()) << from;
  if (it != bytes.end()) std::copy(to.begin(), to.end(), it + 2);
  return bytes;
}

// Offset just behind the first occurrence of `pattern`.
size_t After(const Bytes& bytes, const Bytes& pattern) {
  auto it = std::search(bytes.begin(), bytes.end(), pattern.begin(), pattern.end());
  EXPECT_NE(it, bytes.end());
  return static_cast<size_t>(it - bytes.begin()) + pattern.size();
}

// "" when equal, else where and how the two first differ.
std::string Difference(const Bytes& got, const Bytes& want) {
  if (got == want) return "";
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  auto dump = [&](const Bytes& b) {
    std::string out;
    for (size_t k = i >= 8 ? i - 8 : 0; k < b.size() && k < i + 16; ++k) out += vxFormat("%s%02X", k == i ? " [" : " ", b[k]);
    return out;
  };
  return vxFormat("sizes %d/%d, first difference at %d:\n got: %s\nwant: %s", static_cast<int>(got.size()),
                  static_cast<int>(want.size()), static_cast<int>(i), dump(got).c_str(), dump(want).c_str());
}

Bytes StrValue(const std::string& s) {
  Bytes b = {0x06, static_cast<uint8_t>(s.size())};
  b.insert(b.end(), s.begin(), s.end());
  return b;
}

TvxCompKeyDescriptor* CompKey(TvxIndexDescriptor* index) {
  return static_cast<TvxCompKeyDescriptor*>(index->GetKeyDescriptor());
}

template <class F, class C>
const typename F::TClass* Cls() {
  return F::TClass::template Of<C>();
}

// ---- A dictionary with every descriptor kind ----------------------------------------------
std::unique_ptr<TvxDataDictionary> BuildFull() {
  auto d = NewDictionary();
  d->SetEncryptionEngine("Blowfish");
  d->SetHeaderSignature("VX!1");
  d->CustomStrings() = {"created by the stream test", "second line"};
  TvxLocaleDescriptor* tableLocale = d->AddLocaleDescriptor();
  tableLocale->SetLocale(0x0409);
  tableLocale->SetCodePageOverride(1252);
  tableLocale->SetStringSort(true);

  TvxFilesDescriptor* files = d->GetFilesDescriptor();
  files->GetFile(0)->SetBlockSize(1);
  files->GetFile(0)->SetInitialSize(8);
  files->GetFile(0)->SetGrowthSize(2);
  files->AddFile("IDX", 2, nullptr, "Index file");
  files->AddFile("BLB", 0, nullptr, "BLOB file")->CustomStrings().push_back("blobs");
  d->GetStreamDescriptor()->SetStreamEngine("vx1xStream");

  auto* record = static_cast<TvxHeapRecordDescriptor*>(d->AddRecordDescriptor(Cls<TvxBaseRecordDescriptor, TvxHeapRecordDescriptor>()));
  record->SetRecordEngine("Variable");
  record->AddHeapDescriptor()->SetHeapEngine("vx1xHeap");
  record->GetHeapDescriptor()->AddBlockHeapDescriptor()->SetBlockHeapEngine("vx1xBlocks");
  record->AddRecordCompressionDescriptor()->SetCompressionEngine("Smart");
  auto* blob = static_cast<TvxHeapBlobDescriptor*>(d->AddBlobDescriptor());
  blob->SetBlobEngine("vx1xBlob");
  blob->SetFileNumber(2);
  blob->AddHeapDescriptor();
  auto* autoInc = static_cast<TvxAdvAutoIncDescriptor*>(d->AddAutoIncDescriptor(Cls<TvxBaseAutoIncDescriptor, TvxAdvAutoIncDescriptor>()));
  autoInc->SetSeed(100);
  autoInc->SetIncrement(5);

  TvxFieldsDescriptor& f = Fields(*d);
  f.AddField("ID", "Key", vxtAutoInc, 0, 0, true)->SetConstraintName("PK_ID");
  TvxFieldDescriptor* name = f.AddField("Name", "Customer", vxtNullString, 40, 0, true);
  name->AddLocaleDescriptor()->SetLocale(0x0407);
  name->GetOwnLocaleDescriptor()->SetIgnoreWidth(true);
  name->GetOwnLocaleDescriptor()->CustomStrings().push_back("german");
  auto* fixed = static_cast<TvxNoChangeValidationDescriptor*>(
      name->AddValidations()->AddValidation("Fixed", Cls<TvxBaseFieldValidationDescriptor, TvxNoChangeValidationDescriptor>()));
  fixed->SetApplyAt(vxApplyAtServer | vxApplyAtClient);
  fixed->AddKeyField(Cls<TvxKeyFieldDescriptor, TvxExtTextKeyFieldDescriptor>())->AddLocaleDescriptor()->SetIgnoreSymbols(true);
  TvxFieldDescriptor* amount = f.AddField("Amount", "", vxtCurrency, 0, 4, false);
  auto* amountDefault = static_cast<TvxConstDefaultValueDescriptor*>(amount->AddDefaultValue());
  amountDefault->SetValue({0x10, 0x27, 0, 0, 0, 0, 0, 0});
  auto* when = f.AddField("When", "", vxtDateTime, 0, 0, false)
                   ->AddDefaultValue(Cls<TvxBaseDefaultValueDescriptor, TvxCurrentDateTimeDefaultValueDescriptor>());
  when->SetApplyOnModify(true);
  when->SetOverwrite(true);
  when->SetApplyAt(vxApplyAtServer);
  f.AddField("Who", "", vxtShortString, 20, 0, false)
      ->AddDefaultValue(Cls<TvxBaseDefaultValueDescriptor, TvxCurrentUserDefaultValueDescriptor>());
  f.AddField("Uid", "", vxtGuid, 0, 0, false)
      ->AddDefaultValue(Cls<TvxBaseDefaultValueDescriptor, TvxAutoGuidDefaultValueDescriptor>());
  TvxFieldDescriptor* price = f.AddField("Price", "", vxtBCD, 10, 2, false);
  auto* range = static_cast<TvxMinMaxValidationDescriptor*>(
      price->AddValidations()->AddValidation("Range", Cls<TvxBaseFieldValidationDescriptor, TvxMinMaxValidationDescriptor>()));
  range->SetMinimum(TvxByteArray(static_cast<size_t>(price->GetLength()), 0x11));
  range->SetMaximum(TvxByteArray(static_cast<size_t>(price->GetLength()), 0x77));
  static_cast<TvxTextKeyFieldDescriptor*>(range->AddKeyField(Cls<TvxKeyFieldDescriptor, TvxTextKeyFieldDescriptor>()))
      ->SetIgnoreCase(true);
  f.AddField("Ratio", "", vxtFmtBCD, 12, 4, false);
  f.AddField("Memo", "", vxtBlobMemo, 0, 0, false);
  TvxFieldDescriptor* flag = f.AddField("Flag", "", vxtBoolean, 0, 0, false);
  flag->SetHidden(true);
  flag->AddDefaultValue(Cls<TvxBaseDefaultValueDescriptor, TvxEmptyDefaultValueDescriptor>());
  f.AddField("Code", "", vxtByteArray, 16, 0, false);
  f.AddField("Wide", "", vxtWideString, 10, 0, false);
  auto* positive = static_cast<TvxSqlCheckValidationDescriptor*>(
      f.AddValidations()->AddValidation("Positive", Cls<TvxBaseFieldValidationDescriptor, TvxSqlCheckValidationDescriptor>()));
  positive->SetExpression(u"Amount > 0 AND Name <> '\u00e9t\u00e9'");
  positive->SetErrorMessage("The amount must be positive");

  TvxMainIndicesDescriptor* indices = d->GetIndicesDescriptor();
  indices->SetIndexEngine("vx1xIndices");
  TvxIndexDescriptor* byName = indices->AddIndex("ByName", 1, nullptr, nullptr, "by name", vxDupAllowed);
  byName->SetConstraintName("UQ_Name");
  byName->CustomStrings().push_back("index note");
  TvxKeyFieldDescriptor* kf = CompKey(byName)->AddKeyField(1, Cls<TvxKeyFieldDescriptor, TvxExtTextKeyFieldDescriptor>());
  static_cast<TvxTextKeyFieldDescriptor*>(kf)->SetIgnoreCase(true);
  kf->AddLocaleDescriptor()->SetLocale(0x040C);
  kf->SetDescription("name, case-blind");
  byName->GetKeyDescriptor()->SetKeyFilter(std::make_unique<TvxSqlFilterDescriptor>(u"Amount > 0"));
  TvxKeyFieldDescriptor* kf0 = CompKey(byName)->AddKeyField(0);
  kf0->SetAscending(false);
  kf0->SetNullBehaviour(nbBottom);
  kf0->SetKeyFieldEngine("Special");
  TvxIndexDescriptor* byBoth =
      indices->AddIndex("ByBoth", 1, nullptr, Cls<TvxBaseKeyDescriptor, TvxNoNullCompKeyDescriptor>(), "both", vxDupNone);
  byBoth->SetIndexEngine("vx1xBTree");
  CompKey(byBoth)->AddKeyField(1);
  TvxIndexDescriptor* byWho = indices->AddIndex("ByWho", 0, nullptr, nullptr, "", vxDupNullsOnly);
  TvxKeyFieldDescriptor* who = CompKey(byWho)->AddKeyField(4, Cls<TvxKeyFieldDescriptor, TvxTextKeyFieldDescriptor>());
  who->SetOverrideLengthChars(10);
  who->SetOverrideLengthBytes(12);
  who->SetNullBehaviour(nbFilterNull);
  indices->SetDefaultIndex(1);

  d->GetCustomDescsDescriptor()->AddCustom("Extra")->CustomStrings().push_back("custom");

  TvxNestedTableDescriptor* lines = d->GetTablesDescriptor()->AddTable("Lines");
  lines->GetFieldsDescriptor()->AddField("Qty", "", vxtInt32, 0, 0, true)->SetConstraintName("PK_ID");  // own table level
  lines->GetFieldsDescriptor()->AddField("LineNo", "", vxtAutoInc, 0, 0, false);
  lines->GetFieldsDescriptor()->AddField("Picture", "", vxtBlobGraphic, 0, 0, false);
  lines->AddRecordDescriptor()->SetFileNumber(0);
  lines->AddBlobDescriptor(Cls<TvxBaseBlobDescriptor, TvxBaseBlobDescriptor>())->SetFileNumber(2);
  lines->AddAutoIncDescriptor()->SetAutoIncEngine("vx1xCounter");
  CompKey(lines->EnsureIndicesDescriptor()->AddIndex("ByQty", 0, nullptr, nullptr, "", vxDupNone))->AddKeyField(0);
  TvxNestedTableDescriptor* notes = lines->GetTablesDescriptor()->AddTable("Notes");
  notes->GetFieldsDescriptor()->AddField("Text", "", vxtNullString, 100, 0, false);
  notes->AddRecordDescriptor();
  notes->AddLocaleDescriptor()->SetLocale(0x0407);

  d->Upgrade(false);  // complete and valid before it is written
  return d;
}

// ---- Round trips ---------------------------------------------------------------------------
TEST(DictionaryStream, EveryDescriptorKindRoundTripsAtTheCurrentVersion) {
  auto d = BuildFull();
  const Bytes bytes = WriteBytes(*d, kCurrent);
  auto copy = ReadNew(bytes);
  EXPECT_TRUE(copy->IsEqual(*d));
  EXPECT_TRUE(d->IsEqual(*copy));
  // What IsEqual leaves aside travels too: identifiers, CurrentID, custom
  // strings, constraint names, the layout version and the header signature.
  EXPECT_EQ(copy->GetCurrentID(), d->GetCurrentID());
  EXPECT_EQ(Ids(*copy), Ids(*d));
  EXPECT_EQ(copy->GetVersion(), 3);
  EXPECT_EQ(copy->GetHeaderSignature(), "VX!1");
  EXPECT_EQ(copy->GetBaseName(), "Orders");
  EXPECT_EQ(copy->CustomStrings(), d->CustomStrings());
  for (int i = 0; i < Fields(*d).Count(); ++i)
    EXPECT_EQ(Fields(*copy).GetField(i)->GetIdentifier(), Fields(*d).GetField(i)->GetIdentifier()) << i;
  EXPECT_EQ(Fields(*copy).GetField(0)->GetConstraintName(), "PK_ID");
  EXPECT_EQ(copy->GetConstraintItem("uq_name"), copy->GetIndicesDescriptor()->GetIndex(1));
  EXPECT_EQ(copy->GetTablesDescriptor()->GetTable(0)->GetConstraintItem("PK_ID"),
            copy->GetTablesDescriptor()->GetTable(0)->GetFieldsDescriptor()->GetField(0));
  EXPECT_EQ(copy->GetIndicesDescriptor()->GetIndex(1)->CustomStrings(), std::vector<std::string>{"index note"});
  EXPECT_EQ(Fields(*copy).GetField(1)->GetOwnLocaleDescriptor()->CustomStrings(), std::vector<std::string>{"german"});
  EXPECT_STREQ(copy->GetTablesDescriptor()->GetTable(0)->GetBlobDescriptor()->ClassName(), "TvxBaseBlobDescriptor");
  EXPECT_EQ(copy->GetIndicesDescriptor()->GetIndex(3)->GetDuplicatesMode(), vxDupNullsOnly);
  auto* keyFilter = copy->GetIndicesDescriptor()->GetIndex(1)->GetKeyDescriptor()->GetKeyFilter();
  ASSERT_NE(keyFilter, nullptr);
  EXPECT_STREQ(keyFilter->ClassName(), "TvxSqlFilterDescriptor");
  EXPECT_EQ(static_cast<TvxSqlFilterDescriptor*>(keyFilter)->GetExpression(), u"Amount > 0");
  auto* value = static_cast<TvxConstDefaultValueDescriptor*>(Fields(*copy).GetField(2)->GetDefaultValue());
  EXPECT_TRUE(value->InLineWithField());
  EXPECT_EQ(value->GetValue(), (TvxByteArray{0x10, 0x27, 0, 0, 0, 0, 0, 0}));
  // Writing what was read gives the same bytes.
  EXPECT_EQ(WriteBytes(*copy, kCurrent), bytes);
}

// A dictionary that the older layout can hold, with what that layout keeps
// apart from the current one: the BLOB file as a file kind, the engines as
// names, key field locales in the older form.
std::unique_ptr<TvxDataDictionary> BuildOlder() {
  auto d = NewDictionary();
  d->GetFilesDescriptor()->AddFile("IDX", 1, nullptr, "Index file");
  d->GetFilesDescriptor()->AddFile("BLB", 2, nullptr, "BLOB file");
  d->GetStreamDescriptor()->SetStreamEngine("vx1xStream");
  auto* record = static_cast<TvxHeapRecordDescriptor*>(d->AddRecordDescriptor(Cls<TvxBaseRecordDescriptor, TvxHeapRecordDescriptor>()));
  record->SetRecordEngine("Variable");
  record->AddHeapDescriptor()->SetHeapEngine("vx1xHeap");
  static_cast<TvxHeapBlobDescriptor*>(d->AddBlobDescriptor())->SetFileNumber(2);
  d->AddAutoIncDescriptor()->SetAutoIncEngine("vx1xCounter");
  TvxFieldsDescriptor& f = Fields(*d);
  f.AddField("ID", "Key", vxtAutoInc, 0, 0, true);
  f.AddField("Name", "Customer", vxtShortString, 30, 0, true);
  auto* v = static_cast<TvxConstDefaultValueDescriptor*>(f.AddField("Qty", "", vxtInt16, 0, 0, false)->AddDefaultValue());
  v->SetValue({7, 0});
  f.AddField("When", "", vxtDate, 0, 0, false)
      ->AddDefaultValue(Cls<TvxBaseDefaultValueDescriptor, TvxCurrentDateTimeDefaultValueDescriptor>());
  f.AddField("Memo", "", vxtBlob, 0, 0, false)->SetHidden(true);
  d->GetIndicesDescriptor()->SetIndexEngine("vx1xIndices");
  TvxIndexDescriptor* byName = d->GetIndicesDescriptor()->AddIndex("ByName", 1, nullptr, nullptr, "by name", vxDupAllowed);
  TvxKeyFieldDescriptor* kf = CompKey(byName)->AddKeyField(1, Cls<TvxKeyFieldDescriptor, TvxExtTextKeyFieldDescriptor>());
  kf->AddLocaleDescriptor()->SetLocale(0x0407);
  kf->GetOwnLocaleDescriptor()->SetIgnoreKanaType(true);
  kf->GetOwnLocaleDescriptor()->SetStringSort(true);
  CompKey(byName)->AddKeyField(0, Cls<TvxKeyFieldDescriptor, TvxExtTextKeyFieldDescriptor>())->SetAscending(false);
  TvxIndexDescriptor* byId = d->GetIndicesDescriptor()->AddIndex("ById", 0, nullptr,
                                                                 Cls<TvxBaseKeyDescriptor, TvxNoNullCompKeyDescriptor>(), "", vxDupNone);
  CompKey(byId)->AddKeyField(1)->SetNullBehaviour(nbAsAscend);
  d->GetIndicesDescriptor()->SetDefaultIndex(2);
  d->GetCustomDescsDescriptor()->AddCustom("Extra");
  d->Upgrade(false);
  return d;
}

TEST(DictionaryStream, OlderEnginesGetTheOlderLayoutWhichReadsBack) {
  auto d = BuildOlder();
  const Bytes bytes = WriteBytes(*d, kOlder);
  // Layout version 2; no files descriptor, table body or locale blocks.
  EXPECT_EQ(bytes[10], 0x02);
  EXPECT_EQ(bytes[11], 0x02);
  for (const char* absent : {"FilesDescriptor", "LocaleDescriptor", "TablesDescriptor", "CurrentID", "BKD", "BDVD"}) {
    std::string s(absent);
    EXPECT_EQ(std::search(bytes.begin(), bytes.end(), s.begin(), s.end()), bytes.end()) << absent;
  }
  auto copy = ReadNew(bytes);
  EXPECT_EQ(copy->GetVersion(), 2);
  EXPECT_TRUE(copy->IsEqual(*d));
  EXPECT_TRUE(d->IsEqual(*copy));
  EXPECT_EQ(copy->GetBlobDescriptor()->GetFileNumber(), 2);
  EXPECT_EQ(copy->GetIndicesDescriptor()->GetDefaultIndex(), 2);
  TvxLocaleDescriptor* locale = CompKey(copy->GetIndicesDescriptor()->GetIndex(1))->GetKeyField(0)->GetOwnLocaleDescriptor();
  ASSERT_NE(locale, nullptr);
  EXPECT_EQ(locale->GetLocale(), 0x0407u);
  EXPECT_TRUE(locale->GetIgnoreKanaType());
  EXPECT_TRUE(locale->GetStringSort());
  EXPECT_FALSE(locale->GetIgnoreWidth());
  // Item headers of version 1 carry no identifiers: the items read take
  // fresh ones.
  EXPECT_NE(Fields(*copy).GetField(1)->GetIdentifier(), Fields(*d).GetField(1)->GetIdentifier());
  EXPECT_EQ(copy->GetCurrentID(), Ids(*copy).back());
  // Read back it writes the same bytes again.
  EXPECT_EQ(WriteBytes(*copy, kOlder), bytes);
}

TEST(DictionaryStream, OlderLayoutDictionariesKeepTheirLayout) {
  // Layout version 1: no null bitmap offset is stored, the bitmap follows
  // the field data without alignment.
  auto d = NewDictionary();
  Fields(*d).AddField("A", "", vxtInt8, 0, 0, false);
  Fields(*d).AddField("B", "", vxtInt32, 0, 0, false);
  Fields(*d).AddField("C", "", vxtInt16, 0, 0, false);
  d->AddAutoIncDescriptor();
  d->AddBlobDescriptor();
  d->ddSetVersion(1);
  Fields(*d).fdsSetStoredLayout(7, 7);
  d->Upgrade(false);
  auto copy = ReadNew(WriteBytes(*d, kCurrent));
  EXPECT_EQ(copy->GetVersion(), 1);
  EXPECT_EQ(Fields(*copy).GetLogicalLength(), 7);
  EXPECT_EQ(Fields(*copy).GetNullBitmapOffset(), 7);
  EXPECT_EQ(Fields(*copy).GetRecordLength(), 12);
  EXPECT_TRUE(copy->IsEqual(*d));
  // Written for the current engine the older layout keeps the identifiers
  // (item headers of version 3); the counter covers every one of them.
  EXPECT_EQ(Fields(*copy).GetField(2)->GetIdentifier(), Fields(*d).GetField(2)->GetIdentifier());
  EXPECT_EQ(copy->GetRecordDescriptor()->GetIdentifier(), d->GetRecordDescriptor()->GetIdentifier());
  EXPECT_GE(copy->GetCurrentID(), Ids(*copy).back());

  // Layout version 2 stores the aligned offset.
  d->ddSetVersion(2);
  Fields(*d).fdsSetStoredLayout(7, 8);
  auto copy2 = ReadNew(WriteBytes(*d, kCurrent));
  EXPECT_EQ(copy2->GetVersion(), 2);
  EXPECT_EQ(Fields(*copy2).GetNullBitmapOffset(), 8);
}

TEST(DictionaryStream, OlderBodiesReadWithTheirDefaults) {
  // A heap record, heap BLOB and heap of body version 1 without their heaps
  // get default ones; an older default value body gets the default settings.
  auto d = NewDictionary();
  Fields(*d).AddField("A", "", vxtInt32, 0, 0, false)->AddDefaultValue();
  Fields(*d).AddField("M", "", vxtBlob, 0, 0, false);
  d->AddRecordDescriptor(Cls<TvxBaseRecordDescriptor, TvxHeapRecordDescriptor>());
  d->AddBlobDescriptor();
  d->AddAutoIncDescriptor();
  const Bytes bytes = WriteBytes(*d, kOlder);
  auto copy = ReadNew(bytes);
  auto* record = static_cast<TvxHeapRecordDescriptor*>(copy->GetRecordDescriptor());
  ASSERT_NE(record->GetHeapDescriptor(), nullptr);
  EXPECT_NE(record->GetHeapDescriptor()->GetBlockHeapDescriptor(), nullptr);
  EXPECT_NE(static_cast<TvxHeapBlobDescriptor*>(copy->GetBlobDescriptor())->GetHeapDescriptor(), nullptr);
  TvxBaseDefaultValueDescriptor* value = Fields(*copy).GetField(0)->GetDefaultValue();
  EXPECT_TRUE(value->GetApplyOnInsert());
  EXPECT_FALSE(value->GetApplyOnModify());
  EXPECT_EQ(value->GetApplyAt(), vxApplyAtServer | vxApplyAtClient);

  // Without auto-increment and BLOB descriptors the older reader still adds
  // default ones (the older layout names their engines only).
  auto plain = NewDictionary();
  Fields(*plain).AddField("A", "", vxtInt32, 0, 0, false);
  auto plainCopy = ReadNew(WriteBytes(*plain, kOlder));
  EXPECT_STREQ(plainCopy->GetAutoIncDescriptor()->ClassName(), "TvxBaseAutoIncDescriptor");
  EXPECT_STREQ(plainCopy->GetBlobDescriptor()->ClassName(), "TvxHeapBlobDescriptor");
}

TEST(DictionaryStream, AdvancedAutoIncrementOfVersionOneHoldsTheValueBeforeTheSeed) {
  auto d = NewDictionary();
  Fields(*d).AddField("A", "", vxtAutoInc, 0, 0, false);
  auto* autoInc = static_cast<TvxAdvAutoIncDescriptor*>(d->AddAutoIncDescriptor(Cls<TvxBaseAutoIncDescriptor, TvxAdvAutoIncDescriptor>()));
  autoInc->SetSeed(10);
  autoInc->SetIncrement(5);
  Bytes bytes = WriteBytes(*d, kCurrent);
  // Advanced part: Int 2, Int 10, Int 5 -> Int 1, Int 10, Int 5.
  size_t at = After(bytes, {0x02, 0x02, 0x02, 0x0A, 0x02, 0x05}) - 5;
  bytes[at] = 0x01;
  auto copy = ReadNew(bytes);
  auto* read = static_cast<TvxAdvAutoIncDescriptor*>(copy->GetAutoIncDescriptor());
  EXPECT_EQ(read->GetSeed(), 15);
  EXPECT_EQ(read->GetIncrement(), 5);
}

TEST(DictionaryStream, ExtendedTextKeyFieldsReadBothOlderForms) {
  auto d = NewDictionary();
  Fields(*d).AddField("Name", "", vxtNullString, 20, 0, false);
  TvxIndexDescriptor* index = d->GetIndicesDescriptor()->AddIndex("ByName", 0, nullptr, nullptr, "", vxDupNone);
  CompKey(index)->AddKeyField(0, Cls<TvxKeyFieldDescriptor, TvxExtTextKeyFieldDescriptor>());
  Bytes bytes = WriteBytes(*d, kOlder);
  // Text part Int 1, Bool ignore case; extended part Int 1, Int 0 and five
  // false Booleans, then the default index.
  const Bytes withFlags = {0x02, 0x01, 0x08, 0x02, 0x01, 0x02, 0x00, 0x08, 0x08, 0x08, 0x08, 0x08, 0x02, 0x00};
  size_t end = After(bytes, withFlags);
  auto copy = ReadNew(bytes);
  EXPECT_TRUE(copy->GetIndicesDescriptor()->IsEqual(*d->GetIndicesDescriptor()));
  // The form without the five Booleans reads the same.
  Bytes without = bytes;
  without.erase(without.begin() + static_cast<std::ptrdiff_t>(end - 7), without.begin() + static_cast<std::ptrdiff_t>(end - 2));
  auto copy2 = ReadNew(without);
  EXPECT_TRUE(copy2->GetIndicesDescriptor()->IsEqual(*d->GetIndicesDescriptor()));
  EXPECT_EQ(CompKey(copy2->GetIndicesDescriptor()->GetIndex(1))->GetKeyField(0)->GetOwnLocaleDescriptor(), nullptr);
}

TEST(DictionaryStream, IndexDefinitionMessageAddsTheSameIndexElsewhere) {
  auto d = BuildFull();
  TvxIndexDescriptor* source = d->GetIndicesDescriptor()->GetIndex(3);  // duplicates mode 1
  TvxMemoryStream stream;
  {
    TvxWriter writer(&stream);
    source->WriteWithClassNames(writer);
  }
  stream.SetPosition(0);
  TvxReader reader(&stream);
  EXPECT_EQ(reader.ReadString(), "TvxIndexDescriptor");
  EXPECT_EQ(reader.ReadString(), "TvxCompKeyDescriptor");
  EXPECT_EQ(reader.ReadInteger(), 3);
  EXPECT_EQ(reader.ReadString(), "ByWho");
  EXPECT_EQ(reader.ReadInteger(), 0);
  // The server adds it through its own indices descriptor.
  auto target = BuildFull();
  target->GetIndicesDescriptor()->RemoveIndex(3);
  TvxIndexDescriptor* added = target->GetIndicesDescriptor()->AddIndex("ByWho", 0, nullptr, nullptr, "", vxDupNone);
  added->Read(reader);
  EXPECT_TRUE(added->IsEqual(*source));
  EXPECT_EQ(added->GetIdentifier(), source->GetIdentifier());  // no copy in progress: the stored identifier
  EXPECT_TRUE(target->IsEqual(*d));
}

TEST(DictionaryStream, KeyFiltersTravelInTheirOwnStreamForm) {
  auto d = NewDictionary();
  Fields(*d).AddField("A", "", vxtInt32, 0, 0, false);
  TvxIndexDescriptor* index = d->GetIndicesDescriptor()->AddIndex("ByA", 0, nullptr, nullptr, "", vxDupNone);
  CompKey(index)->AddKeyField(0);
  TvxBaseKeyDescriptor* key = index->GetKeyDescriptor();
  key->SetKeyFilter(std::make_unique<TvxSqlFilterDescriptor>(u"A > 1"));

  // The body embeds Int n and the n bytes that the filter saves itself.
  TvxMemoryStream own;
  ASSERT_EQ(key->GetKeyFilter()->SaveToStream(&own), 0);
  Bytes framed = {0x07, 0x03, 'B', 'K', 'D', 0x02, 0x01, 0x09, 0x02, static_cast<uint8_t>(own.GetSize())};
  framed.insert(framed.end(), own.GetMemory(), own.GetMemory() + own.GetSize());
  const Bytes bytes = WriteBytes(*d, kCurrent);
  EXPECT_NE(std::search(bytes.begin(), bytes.end(), framed.begin(), framed.end()), bytes.end());

  // Copies carry it: a dictionary read back, an index added as a copy.
  auto copy = ReadNew(bytes);
  auto* filter = static_cast<TvxSqlFilterDescriptor*>(copy->GetIndicesDescriptor()->GetIndex(1)->GetKeyDescriptor()->GetKeyFilter());
  ASSERT_NE(filter, nullptr);
  EXPECT_EQ(filter->GetExpression(), u"A > 1");
  copy->GetIndicesDescriptor()->RemoveIndex(1);
  TvxIndexDescriptor* added = copy->GetIndicesDescriptor()->AddIndexCopy(*index);
  ASSERT_NE(added->GetKeyDescriptor()->GetKeyFilter(), nullptr);
  EXPECT_NE(added->GetKeyDescriptor()->GetKeyFilter(), key->GetKeyFilter());

  // Engines below 20000 cannot hold it; a filter without a stream form
  // cannot be written at all.
  EXPECT_RAISES([&] { WriteBytes(*d, kOlder); }, 12039, "");
  key->SetKeyFilter(std::make_unique<TvxCallbackFilterDescriptor>(0, [](intptr_t, const void*) { return true; }));
  EXPECT_RAISES([&] { WriteBytes(*d, kCurrent); }, vxec::CapabilityNotSupported, "");

  // Filter bytes naming an unknown class: the loader's code is raised.
  Bytes unknown = bytes;
  const std::string name = "TvxSqlFilterDescriptor";
  auto it = std::search(unknown.begin(), unknown.end(), name.begin(), name.end());
  ASSERT_NE(it, unknown.end());
  it[3] = 'Q';
  EXPECT_EQ(ReadRaised(unknown).code, vxec::CapabilityNotSupported);
  // Reading a key body replaces the filter: a body without one removes it.
  key->RemoveKeyFilter();
  EXPECT_EQ(key->GetKeyFilter(), nullptr);
  key->SetKeyFilter(std::make_unique<TvxSqlFilterDescriptor>(u"A > 2"));
  key->Assign(*NewDictionary()->GetIndicesDescriptor()->AddIndex("X", 0, nullptr, nullptr, "", vxDupNone)->GetKeyDescriptor());
  EXPECT_EQ(key->GetKeyFilter(), nullptr);
}

// ---- Golden bytes ---------------------------------------------------------------------------
// The byte sequences below were composed by hand from the format tables
// (top level, item header, table body and the per-class bodies) and checked
// byte by byte against them; they are not produced by the writer. Any
// change of the format makes these tests fail.
//
// Builder: B() appends tag and length bytes as written, C() the characters
// of the string or identifier just begun, V() an Int version (02 v) and
// remembers where the version byte lies.
struct Fixture {
  Bytes bytes;
  std::vector<size_t> versions;
  Fixture& B(std::initializer_list<int> list) {
    for (int b : list) bytes.push_back(static_cast<uint8_t>(b));
    return *this;
  }
  Fixture& C(const char* text) {
    bytes.insert(bytes.end(), text, text + std::strlen(text));
    return *this;
  }
  Fixture& V(int version) {
    bytes.push_back(0x02);
    versions.push_back(bytes.size());
    bytes.push_back(static_cast<uint8_t>(version));
    return *this;
  }
};

// The small table: a fresh dictionary (default layout) with one required
// vxtInt32 field "ID" (declared with units 0, which the type normalises to
// its 10 digits). Identifiers by creation: dictionary 0, fields 1,
// custom descriptor list 2, nested tables list 3, files 4, stream 5,
// record 6, file 0 7, indices 8, sequential index 9, its key 10, field 11.
std::unique_ptr<TvxDataDictionary> BuildSmall() {
  auto d = NewDictionary();
  Fields(*d).AddField("ID", "", vxtInt32, 0, 0, true);
  return d;
}

Fixture SmallCurrent() {
  Fixture f;
  f.B({0x07, 0x08}).C("OrvaneDB")                // Id "OrvaneDB"
      .V(3)                                      // Int 3: layout version
      .C("VX!2")                                 // raw 4: header signature
      .B({0x06, 0x00})                           // Str "": not encrypted
      .B({0x07, 0x10}).C("StreamDescriptor")     // Id
      .B({0x09})                                 // Bool true
      .B({0x06, 0x17}).C("TvxBaseStreamDescriptor")
      .V(3).B({0x01, 0x00, 0x02, 0x05, 0x06, 0x00})  // item header: version 3, no strings, id 5, no constraint
      .V(1).B({0x06, 0x0B}).C("vx1xDefault")     // body 1, stream engine
      .B({0x07, 0x0F}).C("FilesDescriptor")      // Id
      .B({0x09})                                 // Bool true
      .B({0x06, 0x12}).C("TvxFilesDescriptor")
      .V(3).B({0x01, 0x00, 0x02, 0x04, 0x06, 0x00})  // item header, id 4
      .V(1).B({0x02, 0x01})                      // body 1, one file
      .B({0x06, 0x11}).C("TvxFileDescriptor")    // its class
      .B({0x06, 0x00})                           // extension ""
      .V(3).B({0x01, 0x00, 0x02, 0x07, 0x06, 0x00})  // item header, id 7
      .V(1).B({0x06, 0x12}).C("Data/DataDict File")  // body 1, description
      .B({0x03, 0x00, 0x10})                     // Int 4096: block size
      .B({0x02, 0x04})                           // Int 4: initial size
      .B({0x02, 0x01})                           // Int 1: growth size
      // The dictionary's table body.
      .V(3).B({0x01, 0x00, 0x02, 0x00, 0x06, 0x00})  // item header, id 0
      .V(1)                                      // table body 1
      .B({0x07, 0x10}).C("LocaleDescriptor")
      .V(1).B({0x08})                            // locale block 1, no own locale
      .B({0x07, 0x10}).C("RecordDescriptor")
      .B({0x09}).B({0x06, 0x17}).C("TvxBaseRecordDescriptor")
      .V(3).B({0x01, 0x00, 0x02, 0x06, 0x06, 0x00})  // item header, id 6
      .V(2).B({0x06, 0x0B}).C("vx1xDefault")     // record body 2, engine
      .B({0x02, 0x00})                           // file number 0
      .B({0x07, 0x0E}).C("BlobDescriptor")
      .B({0x08})                                 // none
      .B({0x07, 0x10}).C("FieldsDescriptor")
      .B({0x09}).B({0x06, 0x13}).C("TvxFieldsDescriptor")
      .V(3).B({0x01, 0x00, 0x02, 0x01, 0x06, 0x00})  // item header, id 1
      .V(2).B({0x02, 0x01})                      // fields body 2, one field
      .B({0x06, 0x12}).C("TvxFieldDescriptor")   // class
      .B({0x06, 0x02}).C("ID")                   // name
      .B({0x06, 0x00})                           // description
      .B({0x06, 0x08}).C("vxtInt32")             // type
      .B({0x02, 0x0A, 0x02, 0x00, 0x09})         // units 10 (vxtInt32 digits), decimals 0, required
      .V(3).B({0x01, 0x00, 0x02, 0x0B, 0x06, 0x00})  // item header, id 11
      .V(3)                                      // field body 3
      .B({0x02, 0x00, 0x02, 0x04})               // fdOffset 0, fdLength 4
      .B({0x08, 0x08})                           // no default value, not hidden
      .V(1).B({0x08})                            // locale block 1, no own locale
      .B({0x08})                                 // no validations
      .B({0x02, 0x04, 0x02, 0x04})               // logical length 4, null bitmap offset 4
      .B({0x08})                                 // no table-level validations
      .B({0x07, 0x11}).C("IndicesDescriptor")
      .B({0x09}).B({0x06, 0x18}).C("TvxMainIndicesDescriptor")
      .V(3).B({0x01, 0x00, 0x02, 0x08, 0x06, 0x00})  // item header, id 8
      .V(1).B({0x06, 0x0B}).C("vx1xDefault")     // indices body 1, engine
      .B({0x02, 0x01})                           // one index
      .B({0x06, 0x12}).C("TvxIndexDescriptor")
      .B({0x06, 0x13}).C("TvxRefKeyDescriptor")
      .B({0x06, 0x17}).C("Sequential Access Index")
      .B({0x02, 0x00})                           // file number 0
      .V(3).B({0x01, 0x00, 0x02, 0x09, 0x06, 0x00})  // item header, id 9
      .V(1).B({0x06, 0x0B}).C("vx1xDefault")     // index body 1, engine
      .B({0x06, 0x17}).C("Sequential Access Index")  // description
      .B({0x08})                                 // duplicates: no
      .V(3).B({0x01, 0x00, 0x02, 0x0A, 0x06, 0x00})  // key item header, id 10
      .B({0x07, 0x03}).C("BKD").V(1).B({0x08})   // base key: Id "BKD", body 1, no key filter
      .V(1)                                      // reference key body 1
      .V(1).B({0x02, 0x00})                      // main indices body 1, default index 0
      .B({0x07, 0x11}).C("AutoIncDescriptor")
      .B({0x08})                                 // none
      .B({0x07, 0x15}).C("CustomDescsDescriptor")
      .B({0x09}).B({0x06, 0x18}).C("TvxCustomDescsDescriptor")
      .V(3).B({0x01, 0x00, 0x02, 0x02, 0x06, 0x00})  // item header, id 2
      .V(1).B({0x02, 0x00})                      // body 1, none
      .B({0x07, 0x10}).C("TablesDescriptor")
      .B({0x09}).B({0x06, 0x13}).C("TvxTablesDescriptor")
      .V(3).B({0x01, 0x00, 0x02, 0x03, 0x06, 0x00})  // item header, id 3
      .V(1).B({0x02, 0x00})                      // body 1, none
      .B({0x07, 0x09}).C("CurrentID")
      .B({0x02, 0x0B})                           // CurrentID 11
      .B({0x07, 0x08}).C("OrvaneDB");
  return f;
}

// The same table written for an engine below 20000: layout version 2 and
// item headers of version 1 (no identifiers, no constraint names).
Fixture SmallOlder() {
  Fixture f;
  f.B({0x07, 0x08}).C("OrvaneDB")                // Id "OrvaneDB"
      .V(2)                                      // Int 2: layout version
      .C("VX!2")                                 // header signature
      .B({0x06, 0x00})                           // not encrypted
      .B({0x06, 0x0B}).C("vx1xDefault")          // stream engine
      .B({0x06, 0x0B}).C("vx1xDefault")          // auto-increment engine (none: the default)
      .B({0x06, 0x0B}).C("vx1xDefault")          // indices engine
      .B({0x07, 0x10}).C("RecordDescriptor")
      .B({0x09}).B({0x06, 0x17}).C("TvxBaseRecordDescriptor")
      .V(1).B({0x01, 0x00})                      // item header 1, no strings
      .V(1).B({0x06, 0x0B}).C("vx1xDefault")     // record body 1: engine, no file number
      .B({0x07, 0x0E}).C("BlobDescriptor")
      .B({0x08})                                 // none
      .B({0x07, 0x0E}).C("FileDescriptor")
      .B({0x02, 0x01})                           // one file
      .B({0x06, 0x11}).C("TvxFileDescriptor")
      .B({0x06, 0x00})                           // extension ""
      .B({0x02, 0x00})                           // kind 0: file 0
      .V(1).B({0x01, 0x00})                      // item header 1
      .V(1).B({0x06, 0x12}).C("Data/DataDict File")
      .B({0x03, 0x00, 0x10, 0x02, 0x04, 0x02, 0x01})  // 4096, 4, 1
      .B({0x07, 0x0F}).C("FieldDescriptor")
      .B({0x02, 0x01})                           // one field
      .B({0x06, 0x12}).C("TvxFieldDescriptor")
      .B({0x06, 0x02}).C("ID")
      .B({0x06, 0x00})
      .B({0x06, 0x08}).C("vxtInt32")
      .B({0x02, 0x0A, 0x02, 0x00, 0x09})         // units 10, decimals 0, required
      .V(1).B({0x01, 0x00})                      // item header 1
      .V(1)                                      // field body 1
      .B({0x02, 0x00, 0x02, 0x04})               // fdOffset 0, fdLength 4
      .B({0x08, 0x08})                           // no default value, not hidden
      .B({0x07, 0x0F}).C("IndexDescriptor")
      .B({0x02, 0x01})                           // one index
      .B({0x06, 0x12}).C("TvxIndexDescriptor")
      .B({0x06, 0x13}).C("TvxRefKeyDescriptor")
      .B({0x06, 0x17}).C("Sequential Access Index")
      .B({0x02, 0x00})                           // file number 0
      .V(1).B({0x01, 0x00})                      // item header 1
      .V(1).B({0x06, 0x0B}).C("vx1xDefault")     // index body 1
      .B({0x06, 0x17}).C("Sequential Access Index")
      .B({0x08})                                 // duplicates: no
      .V(1).B({0x01, 0x00})                      // key item header 1; base key: nothing
      .V(1)                                      // reference key body 1
      .B({0x02, 0x00})                           // default index 0
      .B({0x02, 0x04})                           // logical record length 4
      .B({0x02, 0x04})                           // null bitmap offset 4
      .B({0x07, 0x10}).C("CustomDescriptor")
      .B({0x02, 0x00})                           // none
      .B({0x07, 0x08}).C("OrvaneDB");
  return f;
}

TEST(DictionaryStreamGolden, SmallTableAtTheCurrentVersion) {
  auto d = BuildSmall();
  EXPECT_EQ(Difference(WriteBytes(*d, kCurrent), SmallCurrent().bytes), "");
  auto copy = ReadNew(SmallCurrent().bytes);
  EXPECT_TRUE(copy->IsEqual(*d));
  EXPECT_EQ(copy->GetCurrentID(), 11);
  EXPECT_EQ(Fields(*copy).GetField(0)->GetIdentifier(), 11);
  EXPECT_EQ(copy->GetIndicesDescriptor()->GetIndex(0)->GetKeyDescriptor()->GetIdentifier(), 10);
}

// A read-only dictionary writes the form it kept; whatever changed it since
// (through a change, the read-only flag cleared and set again, or the
// setters that call no Changed()) is written as a dictionary never made
// read-only writes it, for each engine version.
TEST(DictionaryStream, AReadOnlyDictionaryWritesWhatItIsNow) {
  struct TCase {
    const char* Name;
    std::function<void(TvxDataDictionary&)> Change;
  };
  const TCase cases[] = {
      {"nothing", [](TvxDataDictionary&) {}},
      {"field added",
       [](TvxDataDictionary& d) {
         d.ddClearReadOnly();
         Fields(d).AddField("Added", "", vxtInt32, 0, 0, false);
         d.SetReadOnly();
       }},
      {"reset", [](TvxDataDictionary& d) {
         d.Reset(false);
         d.SetReadOnly();
       }},
      {"current identifier set", [](TvxDataDictionary& d) { d.SetCurrentID(d.GetCurrentID() + 40); }},
      {"identifier handed out", [](TvxDataDictionary& d) { (void)d.NextIdentifier(); }},
      {"encryption engine named",
       [](TvxDataDictionary& d) {
         d.ddClearReadOnly();
         d.SetEncryptionEngine("vx1xDefault");
         d.SetReadOnly();
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto d = BuildSmall();
    auto model = BuildSmall();  // the same steps, never read-only
    d->SetReadOnly();
    for (int32_t version : {kCurrent, kOlder}) {
      EXPECT_EQ(WriteBytes(*d, version), WriteBytes(*model, version));
      EXPECT_EQ(WriteBytes(*d, version), WriteBytes(*model, version)) << "from the kept form";
    }
    c.Change(*d);
    c.Change(*model);
    if (model->GetReadOnly()) model->ddClearReadOnly();
    for (int32_t version : {kCurrent, kOlder, kCurrent}) {
      const Bytes expected = WriteBytes(*model, version);
      EXPECT_EQ(WriteBytes(*d, version), expected) << version;
      EXPECT_EQ(WriteBytes(*d, version), expected) << version << ", from the kept form";
    }
  }
  // A change refused while read-only leaves the kept form as it is.
  auto d = BuildSmall();
  d->SetReadOnly();
  const Bytes before = WriteBytes(*d, kCurrent);
  EXPECT_RAISES([&] { Fields(*d).AddField("Refused", "", vxtInt32, 0, 0, false); }, vxec::DictionaryReadOnly, "");
  EXPECT_EQ(WriteBytes(*d, kCurrent), before);
  EXPECT_EQ(WriteBytes(*BuildSmall(), kCurrent), before);
}

TEST(DictionaryStreamGolden, SmallTableForAnOlderEngine) {
  auto d = BuildSmall();
  EXPECT_EQ(Difference(WriteBytes(*d, kOlder), SmallOlder().bytes), "");
  EXPECT_EQ(Difference(WriteBytes(*d, 1), SmallOlder().bytes), "");
  auto copy = ReadNew(SmallOlder().bytes);
  EXPECT_EQ(copy->GetVersion(), 2);
  EXPECT_TRUE(copy->GetFieldsDescriptor()->IsEqual(*d->GetFieldsDescriptor()));
  EXPECT_TRUE(copy->GetIndicesDescriptor()->IsEqual(*d->GetIndicesDescriptor()));
  EXPECT_TRUE(copy->GetFilesDescriptor()->IsEqual(*d->GetFilesDescriptor()));
  EXPECT_NE(copy->GetAutoIncDescriptor(), nullptr);  // rebuilt from its engine name
}

TEST(DictionaryStreamGolden, ReadingStopsBehindTheDictionary) {
  Bytes bytes = SmallCurrent().bytes;
  const size_t size = bytes.size();
  bytes.insert(bytes.end(), {0xDE, 0xAD});
  TvxStaticMemoryStream stream(bytes.data(), static_cast<int32_t>(bytes.size()));
  auto d = NewDictionary();
  d->ReadFromStream(&stream, "T");
  EXPECT_EQ(stream.GetPosition(), static_cast<int32_t>(size));
}

// ---- Refusals ---------------------------------------------------------------------------------
TEST(DictionaryStreamRefusals, UnknownLayoutAndBodyVersions) {
  for (const Fixture& f : {SmallCurrent(), SmallOlder()}) {
    ASSERT_FALSE(f.versions.empty());
    for (size_t at : f.versions)
      for (uint8_t bad : {0, 7}) {
        Bytes bytes = f.bytes;
        bytes[at] = bad;
        vxtest::Raised r = ReadRaised(bytes);
        EXPECT_TRUE(r.raised) << "version at " << at << " = " << int(bad);
        EXPECT_EQ(r.code, 15498) << "version at " << at << " = " << int(bad) << ": " << r.message;
        EXPECT_THAT(r.message, testing::HasSubstr("Incompatible stream"));
      }
  }
  // A layout version 4, another leading identifier.
  Bytes four = SmallCurrent().bytes;
  four[11] = 4;
  EXPECT_EQ(ReadRaised(four).code, 15498);
  Bytes other = SmallCurrent().bytes;
  other[9] = 'X';  // "OrvaneDX"
  EXPECT_EQ(ReadRaised(other).code, 15498);
}

TEST(DictionaryStreamRefusals, UnknownClassesNameTheirFamily) {
  struct Case {
    const char* cls;
    const char* family;
  };
  const Case cases[] = {
      {"TvxBaseStreamDescriptor", "StreamDescriptor"},
      {"TvxFilesDescriptor", "FilesDescriptor"},
      {"TvxFileDescriptor", "FileDescriptor"},
      {"TvxLocaleDescriptor", "LocaleDescriptor"},
      {"TvxHeapRecordDescriptor", "RecordDescriptor"},
      {"TvxBaseHeapDescriptor", "HeapDescriptor"},
      {"TvxBaseBlockHeapDescriptor", "BlockHeapDescriptor"},
      {"TvxBaseRecordCompressionDescriptor", "RecordCompressionDescriptor"},
      {"TvxHeapBlobDescriptor", "BlobDescriptor"},
      {"TvxFieldsDescriptor", "FieldsDescriptor"},
      {"TvxFieldDescriptor", "FieldDescriptor"},
      {"TvxConstDefaultValueDescriptor", "DefaultValueDescriptor"},
      {"TvxFieldValidationsDescriptor", "ValidationsDescriptor"},
      {"TvxNoChangeValidationDescriptor", "ValidationDescriptor"},
      {"TvxMainIndicesDescriptor", "IndicesDescriptor"},
      {"TvxIndexDescriptor", "IndexDescriptor"},
      {"TvxRefKeyDescriptor", "KeyDescriptor"},
      {"TvxExtTextKeyFieldDescriptor", "KeyFieldDescriptor"},
      {"TvxAdvAutoIncDescriptor", "AutoIncDescriptor"},
      {"TvxCustomDescsDescriptor", "CustomDescsDescriptor"},
      {"TvxBaseCustomDescriptor", "CustomDescriptor"},
      {"TvxTablesDescriptor", "TablesDescriptor"},
      {"TvxNestedTableDescriptor", "TableDescriptor"},
      {"TvxFieldsValidationsDescriptor", "ValidationsDescriptor"},
      {"TvxSqlCheckValidationDescriptor", "ValidationDescriptor"},
  };
  const Bytes bytes = WriteBytes(*BuildFull(), kCurrent);
  for (const Case& c : cases) {
    std::string unknown = c.cls;
    unknown.back() = 'X';
    vxtest::Raised r = ReadRaised(PatchString(bytes, c.cls, unknown));
    EXPECT_EQ(r.code, 15499) << c.cls << ": " << r.message;
    EXPECT_EQ(r.raw, std::string(c.family) + " class is not supported: " + unknown);
  }
}

TEST(DictionaryStreamRefusals, OlderValidationsListNameReads) {
  // "TvxValidationsDescriptor" is registered for the field validations list.
  auto d = NewDictionary();
  Fields(*d).AddField("A", "", vxtInt32, 0, 0, false)->AddValidations();
  Bytes bytes = WriteBytes(*d, kCurrent);
  // Replace Str "TvxFieldValidationsDescriptor" (29) by Str "TvxValidationsDescriptor" (24).
  const Bytes from = StrValue("TvxFieldValidationsDescriptor");
  const Bytes to = StrValue("TvxValidationsDescriptor");
  auto it = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
  ASSERT_NE(it, bytes.end());
  it = bytes.erase(it, it + static_cast<std::ptrdiff_t>(from.size()));
  bytes.insert(it, to.begin(), to.end());
  auto copy = ReadNew(bytes);
  EXPECT_STREQ(Fields(*copy).GetField(0)->GetValidations()->ClassName(), "TvxFieldValidationsDescriptor");
  EXPECT_TRUE(copy->IsEqual(*d));
}

TEST(DictionaryStreamRefusals, WhatTheReceiverCannotHold) {
  const std::string incompatible = "Server is incompatible version.";
  struct Case {
    const char* what;
    std::function<void(TvxDataDictionary&)> change;
    int32_t engineVersion;
    int32_t code;
    const char* raw;  // "" for the code's text
  };
  const Case cases[] = {
      {"table locale, older layout", [](TvxDataDictionary& d) { d.AddLocaleDescriptor(); }, kOlder, 15498,
       "Higher dictionary version required"},
      {"GUID field, older layout", [](TvxDataDictionary& d) { Fields(d).AddField("G", "", vxtGuid, 0, 0, false); }, kOlder,
       15498, "Higher dictionary version required"},
      {"BCD field in a version 2 dictionary", [](TvxDataDictionary& d) {
         Fields(d).AddField("B", "", vxtBCD, 10, 2, false);
         d.ddSetVersion(2);
       }, kCurrent, 15498, "Higher dictionary version required"},
      {"FmtBCD field, older layout", [](TvxDataDictionary& d) { Fields(d).AddField("F", "", vxtFmtBCD, 10, 2, false); },
       kOlder, 15498, "Higher dictionary version required"},
      {"nested table, older layout", [](TvxDataDictionary& d) { d.GetTablesDescriptor()->AddTable("N"); }, kOlder, 15498,
       "Higher dictionary version required"},
      {"table validations, older layout", [](TvxDataDictionary& d) { Fields(d).AddValidations(); }, kOlder, 15498,
       "Higher dictionary version required"},
      {"advanced auto-increment, older layout", [](TvxDataDictionary& d) {
         d.AddAutoIncDescriptor(Cls<TvxBaseAutoIncDescriptor, TvxAdvAutoIncDescriptor>());
       }, kOlder, 15498, "Higher dictionary version required"},
      {"duplicates mode 1 at 20399", [](TvxDataDictionary& d) {
         CompKey(d.GetIndicesDescriptor()->AddIndex("N", 0, nullptr, nullptr, "", vxDupNullsOnly))->AddKeyField(0);
       }, 20399, 12039, ""},
      {"field locale below 20000", [](TvxDataDictionary& d) { Fields(d).GetField(0)->AddLocaleDescriptor(); }, kOlder,
       12039, ""},
      {"field validations below 20000", [](TvxDataDictionary& d) { Fields(d).GetField(0)->AddValidations(); }, kOlder,
       12039, ""},
      {"default applied on modify below 20000", [](TvxDataDictionary& d) {
         Fields(d).GetField(0)->AddDefaultValue()->SetApplyOnModify(true);
       }, kOlder, 12039, ""},
      {"default applied on the server only below 20000", [](TvxDataDictionary& d) {
         Fields(d).GetField(0)->AddDefaultValue()->SetApplyAt(vxApplyAtServer);
       }, kOlder, 12039, ""},
      {"key field locale below 20000", [](TvxDataDictionary& d) {
         CompKey(d.GetIndicesDescriptor()->AddIndex("N", 0, nullptr, nullptr, "", vxDupNone))->AddKeyField(0)->AddLocaleDescriptor();
       }, kOlder, 12039, ""},
      {"key field override below 20000", [](TvxDataDictionary& d) {
         CompKey(d.GetIndicesDescriptor()->AddIndex("N", 0, nullptr, nullptr, "", vxDupNone))->AddKeyField(0)->SetOverrideLengthBytes(2);
       }, kOlder, 12039, ""},
      {"extended key field code page below 20000", [](TvxDataDictionary& d) {
         CompKey(d.GetIndicesDescriptor()->AddIndex("N", 0, nullptr, nullptr, "", vxDupNone))
             ->AddKeyField(0, Cls<TvxKeyFieldDescriptor, TvxExtTextKeyFieldDescriptor>())
             ->AddLocaleDescriptor()
             ->SetCodePageOverride(1252);
       }, kOlder, 12039, ""},
      {"record outside file 0 below 20000", [](TvxDataDictionary& d) {
         d.GetFilesDescriptor()->AddFile("DAT", 0);
         d.GetRecordDescriptor()->SetFileNumber(1);
       }, kOlder, 12039, ""},
  };
  for (const Case& c : cases) {
    auto d = BuildSmall();
    c.change(*d);
    vxtest::Raised r = Catch([&] { WriteBytes(*d, c.engineVersion); });
    EXPECT_TRUE(r.raised) << c.what;
    EXPECT_EQ(r.code, c.code) << c.what << ": " << r.message;
    EXPECT_EQ(r.raw, c.raw) << c.what;
    if (c.code == 12039) {
      EXPECT_THAT(r.message, testing::HasSubstr(incompatible)) << c.what;
    }
  }
  // At 20400 duplicates mode 1 travels with index body version 2.
  auto d = BuildSmall();
  TvxIndexDescriptor* index = d->GetIndicesDescriptor()->AddIndex("N", 0, nullptr, nullptr, "", vxDupNullsOnly);
  CompKey(index)->AddKeyField(0);
  const Bytes bytes = WriteBytes(*d, 20400);
  const Bytes header = {0x02, 0x03, 0x01, 0x00, 0x02, static_cast<uint8_t>(index->GetIdentifier()), 0x06, 0x00};
  EXPECT_EQ(bytes[After(bytes, header) + 1], 0x02);
  EXPECT_EQ(ReadNew(bytes)->GetIndicesDescriptor()->GetIndex(1)->GetDuplicatesMode(), vxDupNullsOnly);
  // Item bodies refuse on their own too.
  EXPECT_RAISES([&] {
    TvxMemoryStream s;
    TvxWriter w(&s);
    d->GetFilesDescriptor()->Write(w, kOlder);
  }, 12039, "");
}

// Identifiers are unique within a dictionary: a stream in which two items
// carry the same one is damaged. The dictionary's own 0 ("none") may repeat.
TEST(DictionaryStreamRefusals, DuplicateIdentifiersAreRefused) {
  auto d = BuildSmall();
  Fields(*d).AddField("NAME", "", vxtInt32, 0, 0, false);
  TvxFieldDescriptor* second = Fields(*d).GetField(1);
  const int32_t own = second->GetIdentifier();
  for (const TvxDictionaryItem* other :
       {static_cast<const TvxDictionaryItem*>(Fields(*d).GetField(0)),
        static_cast<const TvxDictionaryItem*>(d->GetIndicesDescriptor()->GetIndex(0)->GetKeyDescriptor())}) {
    second->SetIdentifier(other->GetIdentifier());
    vxtest::Raised r = ReadRaised(WriteBytes(*d, kCurrent));
    EXPECT_TRUE(r.raised) << other->GetIdentifier();
    EXPECT_EQ(r.code, 15498) << r.message;
  }
  second->SetIdentifier(0);
  EXPECT_FALSE(ReadRaised(WriteBytes(*d, kCurrent)).raised);
  second->SetIdentifier(own);
  auto copy = ReadNew(WriteBytes(*d, kCurrent));
  EXPECT_EQ(Ids(*copy), Ids(*d));
}

TEST(DictionaryStreamRefusals, ReadingErrorsLeaveTheDefaultLayout) {
  // A dictionary without fields is written, but its check refuses it.
  vxtest::Raised r = ReadRaised(WriteBytes(*NewDictionary(), kCurrent));
  EXPECT_EQ(r.code, 10003);
  EXPECT_EQ(r.raw, "FieldsDescriptor requires a minimum of one field");

  // A mandatory entry missing: the fields descriptor's Boolean false.
  Bytes bytes = SmallCurrent().bytes;
  bytes[After(bytes, {0x07, 0x10, 'F', 'i', 'e', 'l', 'd', 's', 'D', 'e', 's', 'c', 'r', 'i', 'p', 't', 'o', 'r'})] = 0x08;
  EXPECT_EQ(ReadRaised(bytes).code, 15498);

  // A header signature of neither table file format.
  bytes = SmallCurrent().bytes;
  bytes[15] = '7';  // "VX!7"
  EXPECT_EQ(ReadRaised(bytes).code, 15498);

  // A block size that is not one of the five.
  bytes = SmallCurrent().bytes;
  bytes[After(bytes, StrValue("Data/DataDict File")) + 2] = 0x30;  // 12288
  r = ReadRaised(bytes);
  EXPECT_EQ(r.code, 10004);
  EXPECT_EQ(r.raw, "12288 is not a valid BlockSize");

  // Older layout: a field type unknown by name.
  bytes = PatchString(SmallOlder().bytes, "vxtInt32", "vxtInt33");
  EXPECT_EQ(ReadRaised(bytes).code, 15498);
}

TEST(DictionaryStreamRefusals, OlderLayoutFileKinds) {
  auto d = NewDictionary();
  Fields(*d).AddField("M", "", vxtBlob, 0, 0, false);
  d->GetFilesDescriptor()->AddFile("AA", 0);
  d->GetFilesDescriptor()->AddFile("BB", 0);
  d->AddBlobDescriptor()->SetFileNumber(1);
  const Bytes bytes = WriteBytes(*d, kOlder);
  const size_t kindA = After(bytes, StrValue("AA")) + 1;
  const size_t kindB = After(bytes, StrValue("BB")) + 1;
  EXPECT_EQ(bytes[kindA], 2);  // the BLOB file
  EXPECT_EQ(bytes[kindB], 1);
  EXPECT_EQ(ReadNew(bytes)->GetBlobDescriptor()->GetFileNumber(), 1);

  Bytes zero = bytes;  // kind 0 after file 0
  zero[kindB] = 0;
  EXPECT_EQ(ReadRaised(zero).code, 15498);
  Bytes second = bytes;  // a second BLOB file
  second[kindB] = 2;
  vxtest::Raised r = ReadRaised(second);
  EXPECT_EQ(r.code, 10004);
  EXPECT_EQ(r.raw, "A BLOB file has already been defined");
  Bytes moved = bytes;  // the BLOB file moves to BB
  moved[kindA] = 1;
  moved[kindB] = 2;
  EXPECT_EQ(ReadNew(moved)->GetBlobDescriptor()->GetFileNumber(), 2);
}

// ---- Damaged streams -------------------------------------------------------------------------
TEST(DictionaryStreamDamage, EveryTruncationOfTheSmallTableIsRefused) {
  for (const Fixture& f : {SmallCurrent(), SmallOlder()}) {
    for (size_t n = 0; n < f.bytes.size(); ++n) {
      Bytes cut(f.bytes.begin(), f.bytes.begin() + static_cast<std::ptrdiff_t>(n));
      vxtest::Raised r = ReadRaised(cut);
      EXPECT_TRUE(r.raised) << n;
      EXPECT_EQ(r.code, 15498) << n << ": " << r.message;
    }
  }
}

TEST(DictionaryStreamDamage, ChosenFlipsAreRefusedWithTheirCodes) {
  struct Flip {
    const char* what;
    std::function<size_t(const Bytes&)> where;
    uint8_t value;
    int32_t code;
  };
  const Flip flips[] = {
      {"layout version tag", [](const Bytes&) { return size_t(10); }, 0xEE, 15498},
      {"Str tag of the encryption engine", [](const Bytes&) { return size_t(16); }, 0x09, 15498},
      {"identifier length past the end", [](const Bytes& b) { return b.size() - 9; }, 0xFF, 15498},
      {"field count negative", [](const Bytes& b) { return After(b, StrValue("TvxFieldsDescriptor")) + 11; }, 0xFF, 15498},
      {"field length wrong", [](const Bytes& b) { return After(b, StrValue("vxtInt32")) + 18; }, 0x05, 10003},
      {"index name invalid", [](const Bytes& b) { return After(b, {0x06, 0x17, 'S'}) - 1; }, ' ', 10022},
      {"CurrentID identifier", [](const Bytes& b) { return After(b, {0x07, 0x09, 'C'}) - 1; }, 'X', 15498},
      {"closing identifier", [](const Bytes& b) { return b.size() - 1; }, 'X', 15498},
  };
  const Bytes bytes = SmallCurrent().bytes;
  for (const Flip& flip : flips) {
    Bytes damaged = bytes;
    size_t at = flip.where(bytes);
    ASSERT_LT(at, damaged.size()) << flip.what;
    damaged[at] = flip.value;
    vxtest::Raised r = ReadRaised(damaged);
    EXPECT_TRUE(r.raised) << flip.what;
    EXPECT_EQ(r.code, flip.code) << flip.what << ": " << r.message;
  }
}

// Every single-byte change of a stream either reads or raises an engine
// exception, leaving the default layout; nothing else may happen.
TEST(DictionaryStreamDamage, EveryByteChangedEndsWellOrInAnEngineError) {
  auto sweep = [](const Bytes& source, std::initializer_list<uint8_t> deltas) {
    for (size_t i = 0; i < source.size(); ++i)
      for (uint8_t delta : deltas) {
        Bytes damaged = source;
        damaged[i] = static_cast<uint8_t>(damaged[i] ^ delta);
        ReadRaised(damaged);
      }
  };
  sweep(SmallCurrent().bytes, {0xFF, 0x01, 0x80});
  sweep(SmallOlder().bytes, {0xFF, 0x01, 0x80});
  sweep(WriteBytes(*BuildFull(), kCurrent), {0xFF});
}

}  // namespace
