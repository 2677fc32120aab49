// Tests of vxsdDataDictionary (the dictionary model).
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "dictionary_test_util.h"

using vxtest::Catch;
using vxtest::Fields;
using vxtest::NewDictionary;

namespace {

// ---- The default layout -------------------------------------------------------------------
TEST(DictionaryModel, FreshDictionaryHasTheDefaultLayout) {
  auto d = NewDictionary();
  EXPECT_EQ(d->GetVersion(), 3);
  EXPECT_EQ(d->GetHeaderSignature(), "VX!2");
  EXPECT_EQ(d->GetEncryptionEngine(), "");
  EXPECT_FALSE(d->GetReadOnly());

  TvxFilesDescriptor* files = d->GetFilesDescriptor();
  ASSERT_EQ(files->Count(), 1);
  EXPECT_EQ(files->GetFile(0)->GetExtension(), "");
  EXPECT_EQ(files->GetFile(0)->GetDescription(), "Data/DataDict File");
  EXPECT_EQ(files->GetFile(0)->GetBlockSize(), 0);
  EXPECT_EQ(files->GetFile(0)->GetBlockSizeBytes(), 4096);
  EXPECT_EQ(files->GetFile(0)->GetInitialSize(), 4);
  EXPECT_EQ(files->GetFile(0)->GetGrowthSize(), 1);

  ASSERT_NE(d->GetStreamDescriptor(), nullptr);
  EXPECT_STREQ(d->GetStreamDescriptor()->ClassName(), "TvxBaseStreamDescriptor");
  EXPECT_EQ(d->GetStreamDescriptor()->GetSectionName(), "Stream");
  EXPECT_EQ(d->GetStreamDescriptor()->GetStreamEngine(), "vx1xDefault");

  ASSERT_NE(d->GetRecordDescriptor(), nullptr);
  EXPECT_STREQ(d->GetRecordDescriptor()->ClassName(), "TvxBaseRecordDescriptor");
  EXPECT_EQ(d->GetRecordDescriptor()->GetSectionName(), "Record");
  EXPECT_EQ(d->GetRecordDescriptor()->GetFileNumber(), 0);

  TvxMainIndicesDescriptor* indices = d->GetIndicesDescriptor();
  ASSERT_NE(indices, nullptr);
  EXPECT_EQ(indices->GetSectionName(), "Indices");
  ASSERT_EQ(indices->Count(), 1);
  TvxIndexDescriptor* seq = indices->GetIndex(0);
  EXPECT_EQ(seq->GetName(), "Sequential Access Index");
  EXPECT_EQ(seq->GetDescription(), "Sequential Access Index");
  EXPECT_EQ(seq->GetFileNumber(), 0);
  EXPECT_EQ(seq->GetDuplicatesMode(), vxDupNone);
  EXPECT_STREQ(seq->GetKeyDescriptor()->ClassName(), "TvxRefKeyDescriptor");
  EXPECT_EQ(indices->GetDefaultIndex(), 0);

  EXPECT_EQ(d->GetBlobDescriptor(), nullptr);
  EXPECT_EQ(d->GetAutoIncDescriptor(), nullptr);
  EXPECT_EQ(Fields(*d).Count(), 0);
  EXPECT_EQ(d->GetCustomDescsDescriptor()->Count(), 0);
  EXPECT_EQ(d->GetTablesDescriptor()->Count(), 0);

  EXPECT_RAISES([&] { d->Upgrade(false); }, 10003, "FieldsDescriptor requires a minimum of one field");
  EXPECT_EQ(Catch([&] { d->Upgrade(false); }).cls, "EvxFieldsDescriptorException");
}

TEST(DictionaryModel, IdentifiersAreUniqueAndCounted) {
  auto d = NewDictionary();
  Fields(*d).AddField("A", "", vxtInt32, 0, 0, false);
  Fields(*d).AddField("B", "", vxtInt32, 0, 0, false);
  std::set<int32_t> ids;
  int32_t maxId = 0;
  std::function<void(TvxDictionaryItem*)> walk = [&](TvxDictionaryItem* item) {
    if (item != d.get()) {
      EXPECT_GT(item->GetIdentifier(), 0) << item->ClassName();
      EXPECT_TRUE(ids.insert(item->GetIdentifier()).second) << item->ClassName();
      maxId = std::max(maxId, item->GetIdentifier());
    }
    for (int i = 0; i < item->ChildCount(); ++i) walk(item->GetChild(i));
  };
  walk(d.get());
  EXPECT_EQ(d->GetIdentifier(), 0);
  EXPECT_EQ(maxId, d->GetCurrentID());
  // An item outside any dictionary gets 0.
  TvxFieldsDescriptor loose(nullptr);
  EXPECT_EQ(loose.AddField("X", "", vxtBoolean, 0, 0, false)->GetIdentifier(), 0);
}

// ---- Record layout in every layout version ---------------------------------------------------
struct LayoutCase {
  const char* what;
  int version;
  std::vector<std::pair<TvxFieldType, int32_t>> fields;  // type, units
  std::vector<int32_t> offsets;
  int32_t logical, bitmap, record;
};

TEST(DictionaryModel, RecordLayoutInEveryVersion) {
  const std::pair<TvxFieldType, int32_t> b{vxtBoolean, 0}, i32{vxtInt32, 0}, i16{vxtInt16, 0}, s2{vxtNullString, 2},
      w3{vxtWideString, 3}, d8{vxtDateTime, 0};
  std::vector<LayoutCase> cases = {
      {"1,4,3 v3", 3, {b, i32, s2}, {0, 1, 5}, 8, 8, 12},
      {"1,4,3 v2", 2, {b, i32, s2}, {0, 1, 5}, 8, 8, 12},
      {"1,4,3 v1", 1, {b, i32, s2}, {0, 1, 5}, 8, 8, 12},
      {"1,4,2 v3", 3, {b, i32, i16}, {0, 1, 5}, 7, 8, 12},
      {"1,4,2 v2", 2, {b, i32, i16}, {0, 1, 5}, 7, 8, 12},
      {"1,4,2 v1", 1, {b, i32, i16}, {0, 1, 5}, 7, 7, 12},
      {"8,8,1 v3", 3, {w3, d8, b}, {0, 8, 16}, 17, 20, 24},
      {"8,8,1 v1", 1, {w3, d8, b}, {0, 8, 16}, 17, 17, 24},
  };
  // 33 one-byte fields need two bitmap words.
  for (int version : {1, 2, 3}) {
    LayoutCase c{"33 booleans", version, {}, {}, 33, version == 1 ? 33 : 36, 44};
    for (int i = 0; i < 33; ++i) {
      c.fields.push_back(b);
      c.offsets.push_back(i);
    }
    cases.push_back(c);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " version " + std::to_string(c.version));
    auto d = NewDictionary();
    d->ddSetVersion(c.version);
    TvxFieldsDescriptor& f = Fields(*d);
    for (size_t i = 0; i < c.fields.size(); ++i)
      f.AddField("F" + std::to_string(i), "", c.fields[i].first, c.fields[i].second, 0, false);
    for (size_t i = 0; i < c.offsets.size(); ++i) EXPECT_EQ(f.GetField(int(i))->GetOffset(), c.offsets[i]) << i;
    EXPECT_EQ(f.GetLogicalLength(), c.logical);
    EXPECT_EQ(f.GetNullBitmapOffset(), c.bitmap);
    EXPECT_EQ(f.GetLogicalRecordLength(), c.bitmap);
    EXPECT_EQ(f.GetRecordLength(), c.record);
    EXPECT_NO_THROW(d->Upgrade(false));
  }
}

TEST(DictionaryModel, RecordOperationsUseTheNullBitmap) {
  for (int version : {1, 3}) {
    SCOPED_TRACE(version);
    auto d = NewDictionary();
    d->ddSetVersion(version);
    TvxFieldsDescriptor& f = Fields(*d);
    for (int i = 0; i < 33; ++i) f.AddField("B" + std::to_string(i), "", vxtBoolean, 0, 0, false);
    f.AddField("N", "", vxtInt32, 0, 0, false);
    std::vector<uint8_t> rec(size_t(f.GetRecordLength()), 0xAA);
    f.InitRecord(rec.data());
    const int32_t bm = f.GetNullBitmapOffset();
    for (int i = 0; i < 37; ++i) EXPECT_EQ(rec[size_t(i)], 0) << "data byte " << i;
    for (int i = 0; i < 34; ++i) EXPECT_TRUE(f.IsRecordFieldNull(i, rec.data())) << i;
    // Word 0 holds fields 0..31, bit 0 of word 1 is field 32, bit 1 field 33.
    EXPECT_EQ(rec[size_t(bm + 4)], 0x03);
    EXPECT_EQ(rec[size_t(bm + 5)], 0x00);

    int32_t value = 0x11223344;
    f.SetRecordField(33, rec.data(), &value);
    EXPECT_FALSE(f.IsRecordFieldNull(33, rec.data()));
    EXPECT_EQ(rec[size_t(bm + 4)], 0x01);
    bool isNull = true;
    int32_t back = 0;
    f.GetRecordField(33, rec.data(), &back, isNull);
    EXPECT_FALSE(isNull);
    EXPECT_EQ(back, value);
    EXPECT_EQ(f.GetFieldData(33, rec.data()), rec.data() + 33);

    f.SetRecordFieldNull(32, rec.data(), false);
    EXPECT_EQ(rec[size_t(bm + 4)], 0x00);
    // Setting null through SetRecordField zeroes the bytes.
    f.SetRecordField(33, rec.data(), nullptr);
    EXPECT_TRUE(f.IsRecordFieldNull(33, rec.data()));
    EXPECT_EQ(f.GetFieldData(33, rec.data()), nullptr);
    for (int i = 33; i < 37; ++i) EXPECT_EQ(rec[size_t(i)], 0);
    // Clearing the flag only leaves the bytes as they are.
    std::memset(rec.data() + 33, 0x5A, 4);
    f.SetRecordFieldNull(33, rec.data(), true);
    EXPECT_EQ(rec[33], 0);
    rec[33] = 0x5A;
    f.SetRecordFieldNull(33, rec.data(), false);
    EXPECT_EQ(rec[33], 0x5A);

    uint8_t* p = nullptr;
    int32_t len = 0;
    TvxFieldType t = vxtBoolean;
    EXPECT_TRUE(f.GetFieldDataPtr(33, rec.data(), p, len, t));
    EXPECT_EQ(len, 4);
    EXPECT_EQ(t, vxtInt32);
    EXPECT_FALSE(f.GetFieldDataPtr(34, rec.data(), p, len, t));
    EXPECT_TRUE(f.IsRecordFieldNull(0, nullptr));
    EXPECT_RAISES([&] { f.IsRecordFieldNull(34, rec.data()); }, 9999, "Index out of bounds: 34");
    EXPECT_RAISES([&] { f.SetRecordField(-1, rec.data(), nullptr); }, 9999, "Index out of bounds: -1");
  }
}

TEST(DictionaryModel, UpgradeRealignsTheBitmap) {
  auto d = NewDictionary();
  d->ddSetVersion(1);
  d->SetHeaderSignature("VX!1");
  Fields(*d).AddField("A", "", vxtBoolean, 0, 0, false);
  Fields(*d).AddField("B", "", vxtInt16, 0, 0, false);
  EXPECT_EQ(Fields(*d).GetNullBitmapOffset(), 3);
  d->Upgrade(false);
  EXPECT_EQ(d->GetVersion(), 1);
  d->Upgrade(true);
  EXPECT_EQ(d->GetVersion(), 3);
  EXPECT_EQ(d->GetHeaderSignature(), "VX!2");
  EXPECT_EQ(Fields(*d).GetNullBitmapOffset(), 4);
  EXPECT_EQ(Fields(*d).GetRecordLength(), 8);
}

// ---- Checks that refuse bad definitions ------------------------------------------------------
struct RefusalCase {
  const char* what;
  std::function<void(TvxDataDictionary&)> build;  // may raise by itself
  int32_t code;
  std::string raw;  // expected raw message ("" = the code's own text)
  const char* cls;
};

TEST(DictionaryModel, ChecksRefuseBadDefinitions) {
  auto checked = [](auto build) {
    return [build](TvxDataDictionary& d) {
      build(d);
      d.Upgrade(false);
    };
  };
  const RefusalCase cases[] = {
      {"duplicate field name in other case", [](TvxDataDictionary& d) {
         Fields(d).AddField("Name", "", vxtInt32, 0, 0, false);
         Fields(d).AddField("NAME", "", vxtInt32, 0, 0, false);
       }, 10009, "Duplicated field name: NAME", "EvxFieldsDescriptorException"},
      {"empty field name", [](TvxDataDictionary& d) { Fields(d).AddField("", "", vxtInt32, 0, 0, false); }, 10038,
       std::string(vxCodeTextMarker) + " Empty string is not allowed.", "EvxFieldsDescriptorException"},
      {"field name with *", [](TvxDataDictionary& d) { Fields(d).AddField("a*b", "", vxtInt32, 0, 0, false); }, 10038,
       std::string(vxCodeTextMarker) + " \"*\" is not a valid character.", "EvxFieldsDescriptorException"},
      {"field name with leading blank", [](TvxDataDictionary& d) { Fields(d).AddField(" a", "", vxtInt32, 0, 0, false); },
       10038, std::string(vxCodeTextMarker) + " Leading/trailing spaces are not allowed.", "EvxFieldsDescriptorException"},
      {"stored length of Int32 is 2", checked([](TvxDataDictionary& d) {
         Fields(d).AddField("ID", "", vxtInt32, 0, 0, false)->fdSetStoredLayout(0, 2);
         Fields(d).fdsSetStoredLayout(2, 4);
       }), 10003, "fdLength is wrong for field 0 (ID). Expected 4 found 2.", "EvxFieldDescriptorException"},
      {"short string units above 255", checked([](TvxDataDictionary& d) {
         Fields(d).AddField("S", "", vxtShortString, 20, 0, false)->SetUnits(300);
       }), 10003, "fdUnits is wrong for field 0 (S). Expected 255 found 300.", "EvxFieldDescriptorException"},
      {"currency decimals 9", checked([](TvxDataDictionary& d) {
         Fields(d).AddField("C", "", vxtCurrency, 10, 2, false)->SetDecimals(9);
       }), 10003, "fdDecPl is wrong for field 0 (C). Expected 4 found 9.", "EvxFieldDescriptorException"},
      {"autoinc required", checked([](TvxDataDictionary& d) {
         Fields(d).AddField("A", "", vxtAutoInc, 0, 0, false)->SetRequired(true);
       }), 10003, "fdRequired is wrong for field 0 (A). Expected False found True.", "EvxFieldDescriptorException"},
      {"null string units 0", checked([](TvxDataDictionary& d) { Fields(d).AddField("S", "", vxtNullString, 0, 0, false); }),
       10001, "Units must be > 0", "EvxFieldDescriptorException"},
      {"byte array units 0", checked([](TvxDataDictionary& d) { Fields(d).AddField("S", "", vxtByteArray, 0, 0, false); }),
       10001, "Units must be > 0", "EvxFieldDescriptorException"},
      {"offset of field 1 wrong", checked([](TvxDataDictionary& d) {
         Fields(d).AddField("A", "", vxtInt32, 0, 0, false);
         Fields(d).AddField("B", "", vxtInt32, 0, 0, false)->fdSetStoredLayout(3, 4);
       }), 10003, "fdOffset is wrong for field 1 (B). Expected 4 found 3.", "EvxFieldsDescriptorException"},
      {"two autoinc fields", checked([](TvxDataDictionary& d) {
         Fields(d).AddField("A", "", vxtAutoInc, 0, 0, false);
         Fields(d).AddField("B", "", vxtAutoInc, 0, 0, false);
       }), 15501, "", "EvxFieldsDescriptorException"},
      {"two recrev fields", checked([](TvxDataDictionary& d) {
         Fields(d).AddField("A", "", vxtRecRev, 0, 0, false);
         Fields(d).AddField("B", "", vxtRecRev, 0, 0, false);
       }), 15506, "", "EvxFieldsDescriptorException"},
      {"no record descriptor", checked([](TvxDataDictionary& d) {
         Fields(d).AddField("A", "", vxtInt32, 0, 0, false);
         d.RemoveRecordDescriptor();
       }), 10004, "A record descriptor is required", "EvxDataDictionaryException"},
      {"no stream descriptor", checked([](TvxDataDictionary& d) {
         Fields(d).AddField("A", "", vxtInt32, 0, 0, false);
         d.RemoveStreamDescriptor();
       }), 10004, "A stream descriptor is required", "EvxDataDictionaryException"},
      {"composite key without key fields", checked([](TvxDataDictionary& d) {
         Fields(d).AddField("A", "", vxtInt32, 0, 0, false);
         d.GetIndicesDescriptor()->AddIndex("ByA", 0, nullptr, nullptr, "", vxDupNone);
       }), 10004, "Composite key requires a minimum of one field", "EvxCompKeyDescriptorException"},
      {"key field number out of range", checked([](TvxDataDictionary& d) {
         Fields(d).AddField("A", "", vxtInt32, 0, 0, false);
         auto* key = static_cast<TvxCompKeyDescriptor*>(
             d.GetIndicesDescriptor()->AddIndex("ByA", 0, nullptr, nullptr, "", vxDupNone)->GetKeyDescriptor());
         key->AddKeyField(5);
       }), 9999, "Invalid field number: 5", "EvxKeyFieldDescriptorException"},
      {"no-null key over an optional field", checked([](TvxDataDictionary& d) {
         Fields(d).AddField("Code", "", vxtInt32, 0, 0, false);
         auto* key = static_cast<TvxCompKeyDescriptor*>(
             d.GetIndicesDescriptor()
                 ->AddIndex("ByCode", 0, nullptr, TvxBaseKeyDescriptor::TClass::Of<TvxNoNullCompKeyDescriptor>(), "",
                            vxDupNone)
                 ->GetKeyDescriptor());
         key->AddKeyField(0);
       }), 10004, "Field \"Code\" is not marked as required", "EvxNoNullCompKeyDescriptorException"},
      {"index on a missing file", [](TvxDataDictionary& d) {
         d.GetFilesDescriptor()->AddFile("IDX", 0);
         d.GetIndicesDescriptor()->AddIndex("I", 3, nullptr, nullptr, "", vxDupNone);
       }, 9999, "Invalid file number: 3", "EvxMainIndicesDescriptorException"},
      {"index name in other case", [](TvxDataDictionary& d) {
         d.GetIndicesDescriptor()->AddIndex("sequential access index", 0, nullptr, nullptr, "", vxDupNone);
       }, 10027, "Duplicated index name: sequential access index", "EvxMainIndicesDescriptorException"},
      {"invalid index name", [](TvxDataDictionary& d) {
         d.GetIndicesDescriptor()->AddIndex("a:b", 0, nullptr, nullptr, "", vxDupNone);
       }, 10022, std::string(vxCodeTextMarker) + " \":\" is not a valid character.", "EvxMainIndicesDescriptorException"},
      {"no indices", checked([](TvxDataDictionary& d) {
         Fields(d).AddField("A", "", vxtInt32, 0, 0, false);
         d.GetIndicesDescriptor()->RemoveIndex(0);
       }), 10005, "IndicesDescriptor requires a minimum of one index", "EvxMainIndicesDescriptorException"},
      {"nested table name used", [](TvxDataDictionary& d) {
         d.GetTablesDescriptor()->AddTable("Lines");
         d.GetTablesDescriptor()->AddTable("LINES");
       }, 10009, "Duplicated table name: LINES", "EvxTablesDescriptorException"},
      {"invalid nested table name", [](TvxDataDictionary& d) { d.GetTablesDescriptor()->AddTable("a/b"); }, 10039,
       std::string(vxCodeTextMarker) + " \"/\" is not a valid character.", "EvxTablesDescriptorException"},
      {"custom descriptor name used", [](TvxDataDictionary& d) {
         d.GetCustomDescsDescriptor()->AddCustom("RefIntegrity");
         d.GetCustomDescsDescriptor()->AddCustom("refintegrity");
       }, 10009, "Duplicated custom descriptor name: refintegrity", "EvxCustomDescsDescriptorException"},
      {"reserved custom descriptor name", [](TvxDataDictionary& d) { d.GetCustomDescsDescriptor()->AddCustom(""); },
       10068, std::string(vxCodeTextMarker) + " Empty string is not allowed.", "EvxCustomDescsDescriptorException"},
      {"constraint name used", [](TvxDataDictionary& d) {
         Fields(d).AddField("A", "", vxtInt32, 0, 0, false)->SetConstraintName("PK");
         d.GetIndicesDescriptor()->GetIndex(0)->SetConstraintName("pk");
       }, 10009, "Constraint name already in use: \"pk\"", "EvxDataDictionaryException"},
      {"field renamed to its own name in other case", [](TvxDataDictionary& d) {
         Fields(d).AddField("Name", "", vxtInt32, 0, 0, false)->SetName("NAME");
       }, 10009, "", "EvxFieldDescriptorException"},
      {"first file with an extension", [](TvxDataDictionary& d) {
         d.GetIndicesDescriptor()->RemoveIndex(0);
         d.RemoveRecordDescriptor();
         d.GetFilesDescriptor()->Clear(true);
         d.GetFilesDescriptor()->AddFile("dat", 0);
       }, 10042, "Invalid file extension: \"dat\"", "EvxFilesDescriptorException"},
      {"file extension used in other case", [](TvxDataDictionary& d) {
         d.GetFilesDescriptor()->AddFile("idx", 0);
         d.GetFilesDescriptor()->AddFile("IDX", 0);
       }, 10009, "Duplicated file extension: \"IDX\"", "EvxFilesDescriptorException"},
      {"block size of 12288 bytes", [](TvxDataDictionary& d) { d.GetFilesDescriptor()->GetFile(0)->SetBlockSizeBytes(12288); },
       10004, "12288 is not a valid BlockSize", "EvxFileDescriptorException"},
      {"stored logical length disagrees", checked([](TvxDataDictionary& d) {
         Fields(d).AddField("A", "", vxtInt32, 0, 0, false);
         Fields(d).fdsSetStoredLayout(6, 8);
       }), 10003, "Logical record length is wrong. Expected 4 found 6.", "EvxFieldsDescriptorException"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = NewDictionary();
    vxtest::Raised r = Catch([&] { c.build(*d); });
    ASSERT_TRUE(r.raised);
    EXPECT_EQ(r.code, c.code) << r.message;
    if (!c.raw.empty()) {
      EXPECT_EQ(r.raw, c.raw) << r.message;
    }
    EXPECT_EQ(r.cls, c.cls);
  }
}

TEST(DictionaryModel, IdentifierReasonReachesTheMessage) {
  auto d = NewDictionary();
  vxtest::Raised r = Catch([&] { Fields(*d).AddField("", "", vxtInt32, 0, 0, false); });
  EXPECT_EQ(r.message, "OrvaneDB: Invalid field name. Empty string is not allowed. [$2736/10038]");
  r = Catch([&] { Fields(*d).AddField("$x", "", vxtInt32, 0, 0, false); });
  EXPECT_FALSE(r.raised);  // a leading "$" is allowed
}

TEST(DictionaryModel, FieldOutsideAFieldsDescriptor) {
  vxDictionaryStartup();
  std::unique_ptr<TvxFieldDescriptor> f(
      TvxFieldDescriptor::TClass::Of<TvxFieldDescriptor>()->Create(nullptr, "Loose", "", vxtShortString, 300, 2, true));
  EXPECT_EQ(f->GetUnits(), 255);
  EXPECT_EQ(f->GetDecimals(), 255);
  EXPECT_EQ(f->GetLength(), 256);
  EXPECT_RAISES([&] { f->SetName("Other"); }, 8712, "No Parent of type TvxFieldsDescriptor could be found");
  EXPECT_EQ(f->GetName(), "Loose");
  EXPECT_RAISES([&] { TvxFieldDescriptor::TClass::Of<TvxFieldDescriptor>()->Create(nullptr, "a b ", "", vxtInt32, 0, 0, false); },
                10038, "");
}

TEST(DictionaryModel, ReadOnlyDictionaryRefusesEveryChange) {
  auto d = NewDictionary();
  TvxFieldDescriptor* a = Fields(*d).AddField("A", "", vxtInt32, 0, 0, false);
  d->SetReadOnly();
  EXPECT_TRUE(d->GetCacheActive());
  EXPECT_TRUE(a->GetCacheActive());
  const std::function<void()> changes[] = {
      [&] { Fields(*d).AddField("B", "", vxtInt32, 0, 0, false); },
      [&] { a->SetConstraintName("PK"); },
      [&] { a->SetDescription("x"); },
      [&] { Fields(*d).RemoveField(0); },
      [&] { d->GetIndicesDescriptor()->RemoveIndex(0); },
      [&] { d->GetFilesDescriptor()->AddFile("IDX", 0); },
      [&] { d->AddBlobDescriptor(); },
      [&] { d->ResetChecked(); },
      [&] { d->ddSetVersion(1), d->Upgrade(true); },
  };
  for (const auto& change : changes) {
    vxtest::Raised r = Catch(change);
    EXPECT_TRUE(r.raised);
    EXPECT_EQ(r.code, 15500) << r.message;
  }
  EXPECT_EQ(Fields(*d).Count(), 1);
  // Reset lifts the flag and drops the caches.
  d->Reset(false);
  EXPECT_FALSE(d->GetReadOnly());
  EXPECT_FALSE(d->GetCacheActive());
  EXPECT_NO_THROW(Fields(*d).AddField("B", "", vxtInt32, 0, 0, false));
}

TEST(DictionaryModel, ReadOnlyCachesRecordLengthAndLocale) {
  auto d = NewDictionary();
  d->AddLocaleDescriptor()->SetCodePageOverride(1250);
  TvxFieldDescriptor* a = Fields(*d).AddField("A", "", vxtNullString, 10, 0, false);
  EXPECT_EQ(a->GetStorageCodePage(), 1250);
  d->SetReadOnly();
  EXPECT_EQ(Fields(*d).GetRecordLength(), 16);
  EXPECT_EQ(a->GetLocaleDescriptor(), d->GetOwnLocaleDescriptor());
  EXPECT_EQ(a->GetStorageCodePage(), 1250);
}

// ---- Renumbering and refused removals ----------------------------------------------------------
// A custom descriptor that listens to field renumbering and records the notices.
class TvxTestFieldWatcher : public TvxBaseCustomDescriptor {
  VX_CLASS_INFO(TvxTestFieldWatcher, TvxBaseCustomDescriptor)
 public:
  TvxTestFieldWatcher(TvxDictionaryItem* owner, std::string_view name) : TvxBaseCustomDescriptor(owner, name) {
    fields_ = Related<TvxFieldsDescriptor>();
    fields_->RegisterListener(this);
  }
  ~TvxTestFieldWatcher() override { fields_->UnregisterListener(this); }
  void FieldNumberChanged(bool checkOnly, int32_t oldNumber, int32_t newNumber) override {
    notices.push_back((checkOnly ? "check " : "apply ") + std::to_string(oldNumber) + "->" + std::to_string(newNumber));
  }
  std::vector<std::string> notices;

 private:
  TvxFieldsDescriptor* fields_;
};

TEST(DictionaryModel, RemovalRefusedByAKeyFieldLeavesFieldsUnchanged) {
  auto d = NewDictionary();
  TvxFieldsDescriptor& f = Fields(*d);
  f.AddField("A", "", vxtInt32, 0, 0, false);
  f.AddField("B", "", vxtNullString, 10, 0, false);
  f.AddField("C", "", vxtInt16, 0, 0, false);
  auto* key = static_cast<TvxCompKeyDescriptor*>(
      d->GetIndicesDescriptor()->AddIndex("ByB", 0, nullptr, nullptr, "", vxDupNone)->GetKeyDescriptor());
  TvxKeyFieldDescriptor* kf = key->AddKeyField(1);

  EXPECT_RAISES([&] { f.RemoveField(1); }, 15502, "Cannot remove field B because it is still referenced by an index");
  EXPECT_EQ(Catch([&] { f.RemoveField(1); }).cls, "EvxKeyFieldDescriptorException");
  ASSERT_EQ(f.Count(), 3);
  EXPECT_EQ(f.GetField(1)->GetName(), "B");
  EXPECT_EQ(f.GetField(2)->GetOffset(), 15);
  EXPECT_EQ(f.GetLogicalLength(), 17);
  EXPECT_EQ(kf->GetFieldNumber(), 1);

  // Removing a field before it moves the key field down.
  f.RemoveField(0);
  EXPECT_EQ(kf->GetFieldNumber(), 0);
  EXPECT_EQ(kf->GetField()->GetName(), "B");
  EXPECT_EQ(f.GetField(0)->GetOffset(), 0);
  EXPECT_EQ(f.GetField(1)->GetOffset(), 11);
  EXPECT_EQ(f.GetField(1)->GetNumber(), 1);
  EXPECT_EQ(f.GetLogicalLength(), 13);
  EXPECT_EQ(f.GetNullBitmapOffset(), 16);
  // Clearing the fields with notices is refused as well.
  EXPECT_RAISES([&] { f.Clear(true); }, 15502, "Cannot remove field B because it is still referenced by an index");
  EXPECT_EQ(f.Count(), 2);
}

TEST(DictionaryModel, RenumberingNoticesReachListeners) {
  auto d = NewDictionary();
  TvxFieldsDescriptor& f = Fields(*d);
  for (const char* n : {"A", "B", "C"}) f.AddField(n, "", vxtInt32, 0, 0, false);
  auto* watcher = static_cast<TvxTestFieldWatcher*>(d->GetCustomDescsDescriptor()->AddCustom(
      "Watch", TvxBaseCustomDescriptor::TClass::Of<TvxTestFieldWatcher>()));
  f.RemoveField(1);
  EXPECT_EQ(watcher->notices, (std::vector<std::string>{"check 1->-1", "apply 1->-1"}));
  watcher->notices.clear();
  // The last field: no apply notice.
  f.RemoveField(1);
  EXPECT_EQ(watcher->notices, (std::vector<std::string>{"check 1->-1"}));
  watcher->notices.clear();
  f.RemoveField(5);  // out of range: nothing
  EXPECT_TRUE(watcher->notices.empty());
  f.AddField("D", "", vxtInt32, 0, 0, false);
  f.Clear(true);
  EXPECT_EQ(watcher->notices, (std::vector<std::string>{"check 1->-1", "check 0->-1", "apply 1->-1", "apply 0->-1"}));
}

TEST(DictionaryModel, RenumberingRule) {
  auto d = NewDictionary();
  TvxFieldsDescriptor& f = Fields(*d);
  for (const char* n : {"A", "B", "C", "D", "E"}) f.AddField(n, "", vxtInt32, 0, 0, false);
  auto* key = static_cast<TvxCompKeyDescriptor*>(
      d->GetIndicesDescriptor()->AddIndex("K", 0, nullptr, nullptr, "", vxDupNone)->GetKeyDescriptor());
  TvxKeyFieldDescriptor* kf = key->AddKeyField(2);
  struct Step {
    int32_t oldNumber, newNumber, expected;
  };
  // Applied one after another to the key field holding 2.
  const Step steps[] = {
      {2, 4, 4},    // its own field moves
      {1, -1, 3},   // a field before it is removed
      {5, 0, 4},    // a field moves from behind to the front
      {-1, 4, 5},   // a field is inserted at its place
      {-1, 6, 5},   // inserted behind it
      {0, 5, 4},    // moved from before to its place
      {7, -1, 4},   // removed behind it
  };
  for (const auto& s : steps) {
    kf->FieldNumberChanged(false, s.oldNumber, s.newNumber);
    EXPECT_EQ(kf->GetFieldNumber(), s.expected) << s.oldNumber << "->" << s.newNumber;
  }
}

TEST(DictionaryModel, FileRemovalRefusedByItsUsers) {
  auto d = NewDictionary();
  TvxFilesDescriptor* files = d->GetFilesDescriptor();
  files->AddFile("IDX", 1);
  files->AddFile("BLB", 2);
  d->GetRecordDescriptor()->SetFileNumber(0);
  d->AddBlobDescriptor()->SetFileNumber(2);
  EXPECT_RAISES([&] { d->GetBlobDescriptor()->SetFileNumber(3); }, 9999, "Invalid file number: 3");
  EXPECT_RAISES([&] { files->Clear(true); }, 15502,
                "Cannot remove file 2 because it is still referenced by a blob engine");
  EXPECT_EQ(files->Count(), 3);
  d->RemoveBlobDescriptor();
  EXPECT_RAISES([&] { files->Clear(true); }, 15502,
                "Cannot remove file 0 because it is still referenced by a record engine");
  d->RemoveRecordDescriptor();
  EXPECT_RAISES([&] { files->Clear(true); }, 15502,
                "Cannot remove file 0 because it is still referenced by an index");
  d->AddRecordDescriptor();
  d->AddAutoIncDescriptor()->SetFileNumber(1);
  d->RemoveRecordDescriptor();
  d->RemoveIndicesDescriptor();
  EXPECT_RAISES([&] { files->Clear(true); }, 15502,
                "Cannot remove file 1 because it is still referenced by an autoinc engine");
  d->RemoveAutoIncDescriptor();
  EXPECT_NO_THROW(files->Clear(true));
  EXPECT_EQ(files->Count(), 0);
}

// ---- Comparison ----------------------------------------------------------------------------------
std::unique_ptr<TvxDataDictionary> BuildSample() {
  auto d = NewDictionary();
  d->SetBaseName("Orders");
  d->SetEncryptionEngine("Blowfish");
  TvxFieldsDescriptor& f = Fields(*d);
  f.AddField("ID", "Key", vxtAutoInc, 0, 0, true);
  f.AddField("Name", "Customer", vxtNullString, 40, 0, true)->AddLocaleDescriptor();
  f.AddField("Amount", "", vxtCurrency, 0, 2, false)->AddDefaultValue();
  f.AddField("When", "", vxtDateTime, 0, 0, false);
  f.AddField("Memo", "", vxtBlobMemo, 0, 0, false);
  f.GetField(1)->AddValidations()->AddValidation("NotEmpty", TvxBaseFieldValidationDescriptor::TClass::Of<TvxNoChangeValidationDescriptor>());
  f.AddValidations()->AddValidation("Positive", TvxBaseFieldValidationDescriptor::TClass::Of<TvxSqlCheckValidationDescriptor>());
  d->GetFilesDescriptor()->AddFile("IDX", 1, nullptr, "Index file");
  TvxIndexDescriptor* byName = d->GetIndicesDescriptor()->AddIndex("ByName", 1, nullptr, nullptr, "by name", vxDupAllowed);
  static_cast<TvxCompKeyDescriptor*>(byName->GetKeyDescriptor())->AddKeyField(1, TvxKeyFieldDescriptor::TClass::Of<TvxTextKeyFieldDescriptor>());
  static_cast<TvxCompKeyDescriptor*>(byName->GetKeyDescriptor())->AddKeyField(3);
  TvxNestedTableDescriptor* lines = d->GetTablesDescriptor()->AddTable("Lines");
  lines->GetFieldsDescriptor()->AddField("Qty", "", vxtInt32, 0, 0, false);
  lines->AddRecordDescriptor();
  d->GetCustomDescsDescriptor()->AddCustom("Extra");
  d->Upgrade(false);  // completes the storage tree (BLOB, auto-increment, heaps)
  return d;
}

std::unique_ptr<TvxDataDictionary> CopyOf(const TvxDataDictionary& source) {
  auto copy = NewDictionary();
  copy->Assign(source);
  return copy;
}

TEST(DictionaryModel, CopyCarriesEverythingAndIsEqual) {
  auto d = BuildSample();
  auto copy = CopyOf(*d);
  EXPECT_TRUE(copy->IsEqual(*d));
  EXPECT_TRUE(d->IsEqual(*copy));
  EXPECT_EQ(copy->GetBaseName(), "Orders");
  EXPECT_EQ(copy->GetCurrentID(), d->GetCurrentID());
  EXPECT_EQ(Fields(*copy).GetField(2)->GetIdentifier(), Fields(*d).GetField(2)->GetIdentifier());
  EXPECT_STREQ(copy->GetBlobDescriptor()->ClassName(), "TvxHeapBlobDescriptor");
  EXPECT_STREQ(static_cast<TvxCompKeyDescriptor*>(copy->GetIndicesDescriptor()->GetIndex(1)->GetKeyDescriptor())
                   ->GetKeyField(0)->ClassName(),
               "TvxTextKeyFieldDescriptor");
  // The copy is independent of its source.
  Fields(*copy).GetField(0)->SetDescription("changed");
  EXPECT_EQ(Fields(*d).GetField(0)->GetDescription(), "Key");
}

TEST(DictionaryModel, IsEqualTableOfDifferences) {
  struct Diff {
    const char* what;
    std::function<void(TvxDataDictionary&)> change;
    bool equal;
  };
  auto field = [](TvxDataDictionary& d, int i) { return Fields(d).GetField(i); };
  auto keyOf = [](TvxDataDictionary& d) {
    return static_cast<TvxCompKeyDescriptor*>(d.GetIndicesDescriptor()->GetIndex(1)->GetKeyDescriptor());
  };
  const Diff diffs[] = {
      {"field name in other case", [&](TvxDataDictionary& d) { field(d, 1)->SetName("Tmp"), field(d, 1)->SetName("NAME"); }, false},
      {"field description", [&](TvxDataDictionary& d) { field(d, 1)->SetDescription("x"); }, false},
      {"field type not storage-compatible", [&](TvxDataDictionary& d) { field(d, 3)->SetFieldType(vxtDouble); }, false},
      {"field type storage-compatible", [&](TvxDataDictionary& d) { field(d, 3)->SetFieldType(vxtInterval); }, true},
      {"field units", [&](TvxDataDictionary& d) { field(d, 1)->SetUnits(41); }, false},
      {"field decimals", [&](TvxDataDictionary& d) { field(d, 2)->SetDecimals(3); }, false},
      {"field required", [&](TvxDataDictionary& d) { field(d, 3)->SetRequired(true); }, false},
      {"field hidden", [&](TvxDataDictionary& d) { field(d, 3)->SetHidden(true); }, false},
      {"field offset", [&](TvxDataDictionary& d) { field(d, 3)->fdSetStoredLayout(50, 8); }, false},
      {"field default value removed", [&](TvxDataDictionary& d) { field(d, 2)->RemoveDefaultValue(); }, false},
      {"default value settings", [&](TvxDataDictionary& d) { field(d, 2)->GetDefaultValue()->SetApplyOnModify(true); }, false},
      {"field locale removed", [&](TvxDataDictionary& d) { field(d, 1)->RemoveLocaleDescriptor(); }, false},
      {"field locale option", [&](TvxDataDictionary& d) { field(d, 1)->GetOwnLocaleDescriptor()->SetIgnoreWidth(true); }, false},
      {"field validation apply side", [&](TvxDataDictionary& d) { field(d, 1)->GetValidations()->GetValidation(0)->SetApplyAt(vxApplyAtClient); }, false},
      {"field validation name (not compared)", [&](TvxDataDictionary& d) {
         field(d, 1)->GetValidations()->RemoveValidation(0);
         field(d, 1)->GetValidations()->AddValidation("Other", TvxBaseFieldValidationDescriptor::TClass::Of<TvxNoChangeValidationDescriptor>())->CheckValid();
       }, true},
      {"table validation expression", [&](TvxDataDictionary& d) {
         static_cast<TvxSqlCheckValidationDescriptor*>(Fields(d).GetValidations()->GetValidation(0))->SetExpression(u"Amount > 0");
       }, false},
      {"table validation message (not compared)", [&](TvxDataDictionary& d) {
         static_cast<TvxSqlCheckValidationDescriptor*>(Fields(d).GetValidations()->GetValidation(0))->SetErrorMessage("no");
       }, true},
      {"extra field", [&](TvxDataDictionary& d) { Fields(d).AddField("X", "", vxtBoolean, 0, 0, false); }, false},
      {"index name in other case", [&](TvxDataDictionary& d) {
         d.GetIndicesDescriptor()->RemoveIndex(1);
         auto* i = d.GetIndicesDescriptor()->AddIndex("BYNAME", 1, nullptr, nullptr, "by name", vxDupAllowed);
         static_cast<TvxCompKeyDescriptor*>(i->GetKeyDescriptor())->AddKeyField(1, TvxKeyFieldDescriptor::TClass::Of<TvxTextKeyFieldDescriptor>());
         static_cast<TvxCompKeyDescriptor*>(i->GetKeyDescriptor())->AddKeyField(3);
       }, false},
      {"index description", [&](TvxDataDictionary& d) { d.GetIndicesDescriptor()->GetIndex(1)->SetDescription("x"); }, false},
      {"index engine in other case", [&](TvxDataDictionary& d) { d.GetIndicesDescriptor()->GetIndex(1)->SetIndexEngine("VX1XDEFAULT"); }, true},
      {"index engine", [&](TvxDataDictionary& d) { d.GetIndicesDescriptor()->GetIndex(1)->SetIndexEngine("Other"); }, false},
      {"index duplicates mode", [&](TvxDataDictionary& d) { d.GetIndicesDescriptor()->GetIndex(1)->SetDuplicatesMode(vxDupNullsOnly); }, false},
      {"default index", [&](TvxDataDictionary& d) { d.GetIndicesDescriptor()->SetDefaultIndex(1); }, false},
      {"indices engine", [&](TvxDataDictionary& d) { d.GetIndicesDescriptor()->SetIndexEngine("Other"); }, false},
      {"key field ascending", [&](TvxDataDictionary& d) { keyOf(d)->GetKeyField(0)->SetAscending(false); }, false},
      {"key field null behaviour", [&](TvxDataDictionary& d) { keyOf(d)->GetKeyField(0)->SetNullBehaviour(nbBottom); }, false},
      {"key field override", [&](TvxDataDictionary& d) { keyOf(d)->GetKeyField(0)->SetOverrideLengthChars(5); }, false},
      {"key field ignore case", [&](TvxDataDictionary& d) { static_cast<TvxTextKeyFieldDescriptor*>(keyOf(d)->GetKeyField(0))->SetIgnoreCase(true); }, false},
      {"key field engine in other case", [&](TvxDataDictionary& d) { keyOf(d)->GetKeyField(1)->SetKeyFieldEngine(""); }, true},
      {"extra key field", [&](TvxDataDictionary& d) { keyOf(d)->AddKeyField(0); }, false},
      {"record engine", [&](TvxDataDictionary& d) { d.GetRecordDescriptor()->SetRecordEngine("Variable"); }, false},
      {"record engine in other case", [&](TvxDataDictionary& d) { d.GetRecordDescriptor()->SetRecordEngine("VX1XDEFAULT"); }, true},
      {"record file", [&](TvxDataDictionary& d) { d.GetRecordDescriptor()->SetFileNumber(1); }, false},
      {"blob engine", [&](TvxDataDictionary& d) { d.GetBlobDescriptor()->SetBlobEngine("vx1xSimple"); }, false},
      {"blob heap removed", [&](TvxDataDictionary& d) { static_cast<TvxHeapBlobDescriptor*>(d.GetBlobDescriptor())->RemoveHeapDescriptor(); }, false},
      {"auto-increment removed", [&](TvxDataDictionary& d) { d.RemoveAutoIncDescriptor(); }, false},
      {"auto-increment class", [&](TvxDataDictionary& d) { d.AddAutoIncDescriptor(TvxBaseAutoIncDescriptor::TClass::Of<TvxAdvAutoIncDescriptor>()); }, false},
      {"file description", [&](TvxDataDictionary& d) { d.GetFilesDescriptor()->GetFile(1)->SetDescription("x"); }, false},
      {"file block size", [&](TvxDataDictionary& d) { d.GetFilesDescriptor()->GetFile(1)->SetBlockSize(2); }, false},
      {"file growth", [&](TvxDataDictionary& d) { d.GetFilesDescriptor()->GetFile(1)->SetGrowthSize(8); }, false},
      {"extra file", [&](TvxDataDictionary& d) { d.GetFilesDescriptor()->AddFile("X2", 0); }, false},
      {"stream engine", [&](TvxDataDictionary& d) { d.GetStreamDescriptor()->SetStreamEngine("Other"); }, false},
      {"stream removed", [&](TvxDataDictionary& d) { d.RemoveStreamDescriptor(); }, false},
      {"encryption engine in other case", [&](TvxDataDictionary& d) { d.SetEncryptionEngine("BLOWFISH"); }, true},
      {"encryption engine", [&](TvxDataDictionary& d) { d.SetEncryptionEngine(""); }, false},
      {"table locale", [&](TvxDataDictionary& d) { d.AddLocaleDescriptor(); }, false},
      {"nested table name in other case", [&](TvxDataDictionary& d) {
         d.GetTablesDescriptor()->Clear();
         TvxNestedTableDescriptor* t = d.GetTablesDescriptor()->AddTable("LINES");
         t->GetFieldsDescriptor()->AddField("Qty", "", vxtInt32, 0, 0, false);
         t->AddRecordDescriptor()->CheckValid();
       }, true},
      {"nested table field", [&](TvxDataDictionary& d) {
         d.GetTablesDescriptor()->GetTable(0)->GetFieldsDescriptor()->AddField("Price", "", vxtInt32, 0, 0, false);
       }, false},
      {"custom descriptor removed", [&](TvxDataDictionary& d) { d.GetCustomDescsDescriptor()->RemoveCustom(0); }, false},
      {"identifiers (not compared)", [&](TvxDataDictionary& d) { field(d, 0)->SetIdentifier(999); d.SetCurrentID(1000); }, true},
      {"constraint name (not compared)", [&](TvxDataDictionary& d) { field(d, 0)->SetConstraintName("PK"); }, true},
      {"custom strings (not compared)", [&](TvxDataDictionary& d) { field(d, 0)->CustomStrings().push_back("x"); }, true},
      {"layout version (not compared)", [&](TvxDataDictionary& d) { d.ddSetVersion(2); }, true},
      {"header signature (not compared)", [&](TvxDataDictionary& d) { d.SetHeaderSignature("VX!1"); }, true},
      {"base name (not compared)", [&](TvxDataDictionary& d) { d.SetBaseName("Other"); }, true},
  };
  auto d = BuildSample();
  for (const auto& diff : diffs) {
    auto copy = CopyOf(*d);
    diff.change(*copy);
    EXPECT_EQ(copy->IsEqual(*d), diff.equal) << diff.what;
    EXPECT_EQ(d->IsEqual(*copy), diff.equal) << diff.what;
  }
}

TEST(DictionaryModel, ItemAssignKeepsItsOwnIdentifiers) {
  auto d = BuildSample();
  auto other = NewDictionary();
  TvxFieldsDescriptor& target = Fields(*other);
  int32_t ownId = target.GetIdentifier();
  target.Assign(Fields(*d));
  EXPECT_TRUE(target.IsEqual(Fields(*d)));
  EXPECT_EQ(target.GetIdentifier(), ownId);
  // Items created by the copy take fresh identifiers of their dictionary.
  EXPECT_GT(target.GetField(0)->GetIdentifier(), ownId);
  EXPECT_LE(target.GetField(0)->GetIdentifier(), other->GetCurrentID());
  // Assigning an item of another class is refused.
  vxtest::Raised r = Catch([&] { target.Assign(*d->GetFilesDescriptor()); });
  EXPECT_TRUE(r.raised);
  EXPECT_EQ(r.raw, "Cannot assign a TvxFilesDescriptor to a TvxFieldsDescriptor");
}

TEST(DictionaryModel, FailedDictionaryAssignLeavesTheDefaultLayout) {
  auto empty = NewDictionary();  // no fields: its check fails
  auto d = BuildSample();
  EXPECT_RAISES([&] { d->Assign(*empty); }, 10003, "FieldsDescriptor requires a minimum of one field");
  EXPECT_EQ(Fields(*d).Count(), 0);
  EXPECT_EQ(d->GetIndicesDescriptor()->Count(), 1);
  EXPECT_EQ(d->GetFilesDescriptor()->Count(), 1);
  EXPECT_NE(d->GetStreamDescriptor(), nullptr);
}

// ---- CopyStructure ---------------------------------------------------------------------------------
TEST(DictionaryModel, CopyStructureCopiesWhatIsListedAndNothingMore) {
  auto src = BuildSample();
  src->AddLocaleDescriptor()->SetIgnoreSymbols(true);
  Fields(*src).GetField(3)->SetHidden(true);
  src->GetTablesDescriptor()->GetTable(0)->GetFieldsDescriptor()->GetField(0)->SetRequired(true);
  src->GetTablesDescriptor()->GetTable(0)->GetFieldsDescriptor()->GetField(0)->UpdateLength();

  auto d = NewDictionary();
  d->CopyStructure(*src);
  // Copied: fields (name, description, type, units, decimals, class; not required), own locales, nested tables.
  TvxFieldsDescriptor& f = Fields(*d);
  ASSERT_EQ(f.Count(), Fields(*src).Count());
  for (int i = 0; i < f.Count(); ++i) {
    const TvxFieldDescriptor* a = f.GetField(i);
    const TvxFieldDescriptor* b = Fields(*src).GetField(i);
    EXPECT_EQ(a->GetName(), b->GetName());
    EXPECT_EQ(a->GetDescription(), b->GetDescription());
    EXPECT_EQ(a->GetFieldType(), b->GetFieldType());
    EXPECT_EQ(a->GetUnits(), b->GetUnits());
    EXPECT_EQ(a->GetDecimals(), b->GetDecimals());
    EXPECT_EQ(a->GetLength(), b->GetLength());
    EXPECT_EQ(a->GetOffset(), b->GetOffset());
    EXPECT_FALSE(a->GetRequired()) << a->GetName();
    EXPECT_FALSE(a->GetHidden());
    EXPECT_EQ(a->GetDefaultValue(), nullptr);
    EXPECT_EQ(a->GetValidations(), nullptr);
  }
  ASSERT_NE(f.GetField(1)->GetOwnLocaleDescriptor(), nullptr);
  EXPECT_TRUE(f.GetField(1)->GetOwnLocaleDescriptor()->IsEqual(*Fields(*src).GetField(1)->GetOwnLocaleDescriptor()));
  ASSERT_NE(d->GetOwnLocaleDescriptor(), nullptr);
  EXPECT_TRUE(d->GetOwnLocaleDescriptor()->GetIgnoreSymbols());
  EXPECT_EQ(f.GetValidations(), nullptr);
  ASSERT_EQ(d->GetTablesDescriptor()->Count(), 1);
  TvxNestedTableDescriptor* lines = d->GetTablesDescriptor()->GetTable(0);
  EXPECT_EQ(lines->GetName(), "Lines");
  ASSERT_EQ(lines->GetFieldsDescriptor()->Count(), 1);
  EXPECT_FALSE(lines->GetFieldsDescriptor()->GetField(0)->GetRequired());
  EXPECT_EQ(lines->GetIndicesDescriptor(), nullptr);
  EXPECT_STREQ(lines->GetRecordDescriptor()->ClassName(), "TvxHeapRecordDescriptor");
  // Not copied: indices, BLOB, auto-increment, custom descriptors.
  EXPECT_EQ(d->GetIndicesDescriptor(), nullptr);
  EXPECT_EQ(d->GetBlobDescriptor(), nullptr);
  EXPECT_EQ(d->GetAutoIncDescriptor(), nullptr);
  EXPECT_EQ(d->GetCustomDescsDescriptor()->Count(), 0);
  // The record descriptor is a heap record with the variable engine and smart compression.
  auto* record = d->GetRecordDescriptor();
  ASSERT_STREQ(record->ClassName(), "TvxHeapRecordDescriptor");
  EXPECT_EQ(record->GetRecordEngine(), "Variable");
  auto* compression = static_cast<TvxHeapRecordDescriptor*>(record)->GetRecordCompressionDescriptor();
  ASSERT_NE(compression, nullptr);
  EXPECT_EQ(compression->GetCompressionEngine(), "Smart");
  EXPECT_EQ(static_cast<TvxHeapRecordDescriptor*>(record)->GetHeapDescriptor(), nullptr);
  // Files and stream: the default layout's.
  EXPECT_EQ(d->GetFilesDescriptor()->Count(), 1);
  EXPECT_NE(d->GetStreamDescriptor(), nullptr);
  EXPECT_EQ(d->GetEncryptionEngine(), "");
}

// ---- Paths, related items, nested tables --------------------------------------------------------
TEST(DictionaryModel, TablePathsAndNames) {
  auto d = NewDictionary();
  d->SetBaseName("Orders");
  TvxNestedTableDescriptor* lines = d->GetTablesDescriptor()->AddTable("Lines");
  TvxNestedTableDescriptor* notes = d->GetTablesDescriptor()->AddTable("Notes");
  TvxNestedTableDescriptor* parts = lines->GetTablesDescriptor()->AddTable("Parts");
  EXPECT_EQ(parts->GetTableName(), "Orders:Lines:Parts");
  EXPECT_EQ(lines->GetTableDescriptorByPath("..:Notes"), notes);
  EXPECT_EQ(parts->GetTableDescriptorByPath("..:..:notes"), notes);
  EXPECT_EQ(d->GetTableDescriptorByPath("Lines:Parts"), parts);
  EXPECT_EQ(d->GetTableDescriptorByPath(""), d.get());
  EXPECT_EQ(d->GetTableDescriptorByPath(".:Lines"), lines);
  EXPECT_RAISES([&] { d->GetTableDescriptorByPath(".."); }, 10024, "");
  EXPECT_RAISES([&] { d->GetTableDescriptorByPath("Lines:Missing"); }, 10024, "");
  EXPECT_RAISES([&] { d->GetTablesDescriptor()->GetTableByName("x"); }, 10024, "");
  // Identifiers of nested items come from the dictionary.
  EXPECT_GT(parts->GetFieldsDescriptor()->GetIdentifier(), lines->GetIdentifier());
  // Related items resolve within the nearest table.
  TvxFieldDescriptor* qty = parts->GetFieldsDescriptor()->AddField("Qty", "", vxtInt32, 0, 0, false);
  EXPECT_EQ(qty->Related<TvxFieldsDescriptor>(), parts->GetFieldsDescriptor());
  EXPECT_EQ(qty->Related<TvxFilesDescriptor>(), d->GetFilesDescriptor());
  EXPECT_EQ(qty->Ancestor<TvxBaseTableDescriptor>(), parts);
  EXPECT_RAISES([&] { qty->GetAncestor(TvxDataDictionary::ClassInfo()); qty->GetAncestor(TvxIndexDescriptor::ClassInfo()); },
                8712, "No Parent of type TvxIndexDescriptor could be found");
  TvxFieldsDescriptor loose(nullptr);
  EXPECT_RAISES([&] { loose.GetRelated(TvxFilesDescriptor::ClassInfo()); }, 8712,
                "No related Descriptor of type TvxFilesDescriptor could be found");
}

TEST(DictionaryModel, ConstraintNamesAreRegisteredPerTableLevel) {
  auto d = NewDictionary();
  TvxFieldDescriptor* a = Fields(*d).AddField("A", "", vxtInt32, 0, 0, false);
  TvxNestedTableDescriptor* lines = d->GetTablesDescriptor()->AddTable("Lines");
  TvxFieldDescriptor* b = lines->GetFieldsDescriptor()->AddField("B", "", vxtInt32, 0, 0, false);
  a->SetConstraintName("PK");
  b->SetConstraintName("pk");  // another table level
  EXPECT_EQ(d->GetConstraintItem("pk"), a);
  EXPECT_EQ(lines->GetConstraintItem("PK"), b);
  // Renaming registers the new name first and frees the old one.
  a->SetConstraintName("PK2");
  EXPECT_EQ(d->GetConstraintItem("PK"), nullptr);
  EXPECT_EQ(d->GetConstraintItem("pk2"), a);
  EXPECT_RAISES([&] { a->SetConstraintName("bad name?"); }, 10068, "");
  EXPECT_EQ(a->GetConstraintName(), "PK2");
  // Freeing an item frees its name.
  Fields(*d).RemoveField(0);
  EXPECT_EQ(d->GetConstraintItem("PK2"), nullptr);
  // An index carrying a name the table has is not accepted.
  Fields(*d).AddField("C", "", vxtInt32, 0, 0, false)->SetConstraintName("UQ");
  auto other = NewDictionary();
  Fields(*other).AddField("C", "", vxtInt32, 0, 0, false);
  TvxIndexDescriptor* index = other->GetIndicesDescriptor()->AddIndex("ByC", 0, nullptr, nullptr, "", vxDupNone);
  static_cast<TvxCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(0);
  EXPECT_TRUE(d->AcceptsIndex(*index));
  index->SetConstraintName("uq");
  EXPECT_FALSE(d->AcceptsIndex(*index));
}

TEST(DictionaryModel, FieldLookupsAndCompatibility) {
  auto d = NewDictionary();
  TvxFieldsDescriptor& f = Fields(*d);
  f.AddField("ID", "", vxtWord32, 0, 0, false);
  f.AddField("Pic", "", vxtBlobGraphic, 0, 0, false);
  f.AddField("Rev", "", vxtRecRev, 0, 0, false);
  f.AddField("Text", "", vxtBlobMemo, 0, 0, false);
  EXPECT_EQ(d->GetFieldFromName("pic"), 1);
  EXPECT_EQ(d->GetFieldFromName("none"), -1);
  int at = -1;
  EXPECT_FALSE(f.FindAutoIncField(at));
  EXPECT_TRUE(f.FindRecRevField(at));
  EXPECT_EQ(at, 2);
  std::vector<int> blobs;
  EXPECT_TRUE(f.GetBlobFields(&blobs));
  EXPECT_EQ(blobs, (std::vector<int>{1, 3}));
  EXPECT_TRUE(f.GetBlobFields(nullptr));

  auto other = NewDictionary();
  TvxFieldsDescriptor& g = Fields(*other);
  g.AddField("X", "", vxtAutoInc, 0, 0, false);
  g.AddField("Y", "", vxtBlob, 0, 0, false);
  g.AddField("Z", "", vxtWord32, 0, 0, false);
  g.AddField("W", "", vxtBlobWideMemo, 0, 0, false);
  std::vector<int> passed;
  EXPECT_TRUE(f.IsCompatibleWith(g, &passed));
  EXPECT_EQ(passed, (std::vector<int>{1, 3}));
  g.GetField(2)->SetFieldType(vxtInt32);
  EXPECT_FALSE(f.IsCompatibleWith(g, &passed));
  EXPECT_EQ(passed, (std::vector<int>{1}));
  g.RemoveField(3);
  EXPECT_FALSE(f.IsCompatibleWith(g, nullptr));
}

TEST(DictionaryModel, FieldCheckAddsStorageDescriptors) {
  auto d = NewDictionary();
  Fields(*d).AddField("ID", "", vxtAutoInc, 0, 0, false);
  Fields(*d).AddField("Data", "", vxtBlob, 0, 0, false);
  d->Upgrade(false);
  ASSERT_NE(d->GetBlobDescriptor(), nullptr);
  EXPECT_STREQ(d->GetBlobDescriptor()->ClassName(), "TvxHeapBlobDescriptor");
  EXPECT_EQ(d->GetBlobDescriptor()->GetSectionName(), "Blob");
  ASSERT_NE(d->GetAutoIncDescriptor(), nullptr);
  EXPECT_STREQ(d->GetAutoIncDescriptor()->ClassName(), "TvxBaseAutoIncDescriptor");
  EXPECT_EQ(d->GetAutoIncDescriptor()->GetSectionName(), "AutoInc");
  // The check completed the BLOB's heap as well.
  auto* heap = static_cast<TvxHeapBlobDescriptor*>(d->GetBlobDescriptor())->GetHeapDescriptor();
  ASSERT_NE(heap, nullptr);
  EXPECT_NE(heap->GetBlockHeapDescriptor(), nullptr);
}

int CountDependents(void* context, TvxDictionaryItem* item, void* data) {
  auto* seen = static_cast<std::vector<std::string>*>(context);
  seen->push_back(item->ClassName());
  return seen->size() == *static_cast<size_t*>(data) ? 1 : 0;
}

class TvxTestDependent : public TvxBaseCustomDescriptor {
  VX_CLASS_INFO(TvxTestDependent, TvxBaseCustomDescriptor)
 public:
  using TvxBaseCustomDescriptor::TvxBaseCustomDescriptor;
  bool IsDependentOn(const TvxDictionaryItem& item) const override { return true; }
};

TEST(DictionaryModel, ForEachDependentWalksDepthFirstAndStops) {
  auto d = NewDictionary();
  auto* customs = d->GetCustomDescsDescriptor();
  customs->AddCustom("A", TvxBaseCustomDescriptor::TClass::Of<TvxTestDependent>());
  customs->AddCustom("B", TvxBaseCustomDescriptor::TClass::Of<TvxTestDependent>());
  std::vector<std::string> seen;
  size_t stopAt = 100;
  EXPECT_EQ(d->ForEachDependent(*d, CountDependents, &seen, &stopAt, false), 0);
  EXPECT_TRUE(seen.empty());  // the direct children are not dependents
  EXPECT_EQ(d->ForEachDependent(*d, CountDependents, &seen, &stopAt, true), 0);
  EXPECT_EQ(seen.size(), 2u);
  seen.clear();
  stopAt = 1;
  EXPECT_EQ(d->ForEachDependent(*d, CountDependents, &seen, &stopAt, true), 1);
  EXPECT_EQ(seen.size(), 1u);
}

TEST(DictionaryModel, FieldTypeInfoInterface) {
  auto d = NewDictionary();
  TvxFieldDescriptor* f = Fields(*d).AddField("Price", "", vxtBCD, 12, 2, false);
  void* p = nullptr;
  ASSERT_EQ(f->QueryInterface(IID_IvxFieldTypeInfo, &p), VX_S_OK);
  auto* info = static_cast<IvxFieldTypeInfo*>(p);
  EXPECT_EQ(info->GetFieldType(), vxtBCD);
  EXPECT_EQ(info->GetUnits(), 12);
  EXPECT_EQ(info->GetDecimals(), 2);
  EXPECT_EQ(info->AddRef(), -1);
  EXPECT_EQ(info->GetLocaleDescriptor(), nullptr);
  d->AddLocaleDescriptor();
  EXPECT_EQ(info->GetLocaleDescriptor(), d->GetOwnLocaleDescriptor());
  EXPECT_EQ(d->GetFilesDescriptor()->QueryInterface(IID_IvxFieldTypeInfo, &p), VX_E_NOINTERFACE);
}

}  // namespace
