// Tests of vxsdDataDictionary (descriptors).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "dictionary_test_util.h"
#include "vxllStartup.h"
#include "vxosNls.h"
#include "vxsdNativeVariantConverter.h"

using vxtest::Catch;
using vxtest::Fields;
using vxtest::NewDictionary;

namespace {

// ---- Registration --------------------------------------------------------------------------------
TEST(DictionaryDescriptors, StartUpRegistersEveryClassInOrder) {
  vxDictionaryStartup();
  const char* expected[] = {
      "TvxFileDescriptor", "TvxFilesDescriptor", "TvxLocaleDescriptor", "TvxConstDefaultValueDescriptor",
      "TvxCurrentDateTimeDefaultValueDescriptor", "TvxCurrentUserDefaultValueDescriptor",
      "TvxAutoGuidDefaultValueDescriptor", "TvxEmptyDefaultValueDescriptor", "TvxFieldDescriptor",
      "TvxRefKeyDescriptor", "TvxCompKeyDescriptor", "TvxNoNullCompKeyDescriptor", "TvxKeyFieldDescriptor",
      "TvxTextKeyFieldDescriptor", "TvxExtTextKeyFieldDescriptor", "TvxIndexDescriptor", "TvxFieldsDescriptor",
      "TvxBaseIndicesDescriptor", "TvxMainIndicesDescriptor", "TvxBaseBlockHeapDescriptor", "TvxBaseHeapDescriptor",
      "TvxBaseRecordDescriptor", "TvxHeapRecordDescriptor", "TvxBaseBlobDescriptor", "TvxHeapBlobDescriptor",
      "TvxBaseCustomDescriptor", "TvxBaseAutoIncDescriptor", "TvxAdvAutoIncDescriptor", "TvxBaseStreamDescriptor",
      "TvxCustomDescsDescriptor", "TvxTablesDescriptor", "TvxNestedTableDescriptor",
      "TvxMinMaxValidationDescriptor", "TvxNoChangeValidationDescriptor", "TvxFieldValidationsDescriptor",
      "TvxBaseRecordCompressionDescriptor", "TvxSqlCheckValidationDescriptor", "TvxFieldsValidationsDescriptor",
      "TvxValidationsDescriptor"};
  const auto& regs = vxsdDescriptorRegistrations();
  ASSERT_EQ(regs.size(), std::size(expected));
  for (size_t i = 0; i < regs.size(); ++i) EXPECT_STREQ(regs[i].Name, expected[i]) << i;
  EXPECT_STREQ(regs.back().Class->Name, "TvxFieldValidationsDescriptor");

  // Each family finds its own classes (without regard to case) and no others.
  EXPECT_EQ(TvxBaseRecordDescriptor::FindClassByName("tvxheaprecorddescriptor"),
            TvxBaseRecordDescriptor::TClass::Of<TvxHeapRecordDescriptor>());
  EXPECT_EQ(TvxBaseRecordDescriptor::FindClassByName("TvxHeapBlobDescriptor"), nullptr);
  EXPECT_EQ(TvxFieldValidationsDescriptor::FindClassByName("TvxValidationsDescriptor"),
            TvxFieldValidationsDescriptor::TClass::Of<TvxFieldValidationsDescriptor>());
  EXPECT_EQ(TvxMainIndicesDescriptor::FindClassByName("TvxMainIndicesDescriptor"),
            TvxBaseIndicesDescriptor::TClass::Of<TvxMainIndicesDescriptor>());
  EXPECT_EQ(TvxBaseIndicesDescriptor::FindClassByName("TvxMainIndicesDescriptor"), nullptr);
  EXPECT_EQ(TvxBaseKeyDescriptor::FindClassByName("TvxBaseKeyDescriptor"), nullptr);
  const auto* sqlCheck = TvxBaseFieldValidationDescriptor::FindClassByName("TvxSqlCheckValidationDescriptor");
  ASSERT_NE(sqlCheck, nullptr);
  EXPECT_TRUE(sqlCheck->InheritsFrom(TvxBaseFieldsValidationDescriptor::ClassInfo()));
  // A class registered twice under one name is refused.
  EXPECT_THROW(TvxBaseRegisterableDescriptor::RegisterDescriptor<TvxFieldDescriptor>(
                   "tvxfielddescriptor", TvxFieldDescriptor::TClass::Of<TvxFieldDescriptor>()),
               vxos::EStringListError);
  EXPECT_EQ(TvxFieldDescriptor::Registry()->Count(), 1);
  // Families keep separate registries; the main indices have their own.
  EXPECT_NE(TvxMainIndicesDescriptor::Registry().get(), TvxBaseIndicesDescriptor::Registry().get());
  EXPECT_EQ(&TvxHeapRecordDescriptor::Registry(), &TvxBaseRecordDescriptor::Registry());
  EXPECT_EQ(TvxFieldValidationsDescriptor::Registry()->Count(), 3);
}

TEST(DictionaryDescriptors, ShutdownEmptiesTheRegistries) {
  vxDictionaryStartup();
  vxShutdown();
  EXPECT_EQ(TvxFieldDescriptor::FindClassByName("TvxFieldDescriptor"), nullptr);
  EXPECT_EQ(TvxFieldDescriptor::Registry(), nullptr);
  TvxFieldType t;
  EXPECT_FALSE(vxFieldTypeFromSqlName("INTEGER", t));
  vxDictionaryStartup();
  EXPECT_NE(TvxFieldDescriptor::FindClassByName("TvxFieldDescriptor"), nullptr);
  EXPECT_TRUE(vxFieldTypeFromSqlName("INTEGER", t));
}

// ---- Files --------------------------------------------------------------------------------------
TEST(DictionaryDescriptors, FilesAndBlockSizes) {
  auto d = NewDictionary();
  TvxFilesDescriptor* files = d->GetFilesDescriptor();
  TvxFileDescriptor* idx = files->AddFile("$Idx", 3, nullptr, "Indices");
  EXPECT_EQ(idx->GetNumber(), 1);
  EXPECT_EQ(idx->GetBlockSizeBytes(), 32768);
  EXPECT_EQ(idx->GetBlockSizeFromDictionary(), 32768);
  EXPECT_EQ(files->IndexOfExtension("$IDX"), 1);
  idx->SetBlockSizeBytes(65536);
  EXPECT_EQ(idx->GetBlockSize(), 4);
  for (int code = 0; code <= 4; ++code) EXPECT_EQ(d->BlockSizeFromCode(uint8_t(code)), 4096 << code);
  EXPECT_RAISES([&] { idx->SetBlockSizeBytes(12288); }, 10004, "12288 is not a valid BlockSize");
  EXPECT_RAISES([&] { idx->SetBlockSize(5); }, 10004, "Invalid block size code: 5");
  EXPECT_EQ(idx->GetBlockSize(), 4);
  EXPECT_RAISES([&] { files->AddFile("", 0); }, 10042, "Invalid file extension: \"\"");
  EXPECT_RAISES([&] { files->AddFile("a.b/c", 0); }, 10042, "Invalid file extension: \"a.b/c\"");
  TvxFileDescriptor loose(nullptr, "X");
  EXPECT_RAISES([&] { loose.GetBlockSizeFromDictionary(); }, 8712, "No Parent of type TvxDataDictionary could be found");
  // The check wants file 0 without and every other file with a valid extension.
  Fields(*d).AddField("A", "", vxtInt32, 0, 0, false);
  d->Upgrade(false);
  files->Clear(false);
  EXPECT_RAISES([&] { files->CheckValid(); }, 10003, "FilesDescriptor requires a minimum of one file");
}

// ---- Storage descriptors ---------------------------------------------------------------------------
TEST(DictionaryDescriptors, ChecksCompleteTheStorageTree) {
  auto d = NewDictionary();
  Fields(*d).AddField("A", "", vxtInt32, 0, 0, false);
  auto* record = static_cast<TvxHeapRecordDescriptor*>(
      d->AddRecordDescriptor(TvxBaseRecordDescriptor::TClass::Of<TvxHeapRecordDescriptor>()));
  EXPECT_EQ(record->GetHeapDescriptor(), nullptr);
  d->Upgrade(false);
  ASSERT_NE(record->GetHeapDescriptor(), nullptr);
  EXPECT_STREQ(record->GetHeapDescriptor()->ClassName(), "TvxBaseHeapDescriptor");
  ASSERT_NE(record->GetHeapDescriptor()->GetBlockHeapDescriptor(), nullptr);
  EXPECT_STREQ(record->GetHeapDescriptor()->GetBlockHeapDescriptor()->ClassName(), "TvxBaseBlockHeapDescriptor");
  EXPECT_EQ(record->GetHeapDescriptor()->GetHeapEngine(), "vx1xDefault");
  EXPECT_EQ(record->GetHeapDescriptor()->GetBlockHeapDescriptor()->GetBlockHeapEngine(), "vx1xDefault");
  EXPECT_EQ(record->GetRecordCompressionDescriptor(), nullptr);
  EXPECT_EQ(record->AddRecordCompressionDescriptor()->GetCompressionEngine(), "Smart");
  // A record descriptor's file must exist.
  record->SetRecordEngine("Variable");
  EXPECT_RAISES([&] { record->SetFileNumber(1); }, 9999, "Invalid file number: 1");
  EXPECT_EQ(Catch([&] { record->SetFileNumber(1); }).cls, "EvxHeapRecordDescriptorException");
  TvxAdvAutoIncDescriptor* ai = static_cast<TvxAdvAutoIncDescriptor*>(
      d->AddAutoIncDescriptor(TvxBaseAutoIncDescriptor::TClass::Of<TvxAdvAutoIncDescriptor>()));
  EXPECT_EQ(ai->GetSeed(), 1);
  EXPECT_EQ(ai->GetIncrement(), 1);
  ai->SetSeed(100);
  ai->SetIncrement(5);
  EXPECT_EQ(ai->GetAutoIncEngine(), "vx1xDefault");
  EXPECT_EQ(ai->GetSectionName(), "AutoInc");
  d->Upgrade(false);
}

// ---- Locale ---------------------------------------------------------------------------------------
TEST(DictionaryDescriptors, LocaleDescriptor) {
  auto d = NewDictionary();
  TvxLocaleDescriptor* loc = d->AddLocaleDescriptor();
  EXPECT_EQ(loc->GetLocale(), vxos::ConvertDefaultLocale(vxos::LOCALE_SYSTEM_DEFAULT));
  EXPECT_EQ(loc->GetLocale(), 0x0409u);
  EXPECT_EQ(loc->GetStorageCodePage(), 1252);
  loc->SetLocale(0x0405);  // Czech
  EXPECT_EQ(loc->GetLocaleCodePage(), 1250);
  loc->SetCodePageOverride(852);
  EXPECT_EQ(loc->GetStorageCodePage(), 852);
  loc->SetLocale(0);
  EXPECT_EQ(loc->GetLocaleCodePage(), 0);
  EXPECT_EQ(loc->GetStorageCodePage(), 852);
  loc->SetCodePageOverride(0);
  EXPECT_EQ(loc->GetStorageCodePage(), 0);

  loc->SetCompareFlags(0x10000 | 2 | 4 | 0x20000 | 0x1000);
  EXPECT_TRUE(loc->GetIgnoreKanaType() && loc->GetIgnoreNonSpace() && loc->GetIgnoreSymbols() &&
              loc->GetIgnoreWidth() && loc->GetStringSort());
  loc->SetCompareFlags(4);
  EXPECT_EQ(loc->GetCompareFlags(), 4u);
  EXPECT_FALSE(loc->GetIgnoreWidth());

  EXPECT_NO_THROW(loc->CheckValid());
  loc->SetLocale(0x7777);
  EXPECT_RAISES([&] { loc->CheckValid(); }, 10043, "Locale not supported/installed: 30583");
  loc->SetLocale(0x0409);
  loc->SetCodePageOverride(12345);
  EXPECT_RAISES([&] { loc->CheckValid(); }, 10043, "Invalid codepage: 12345");
  EXPECT_EQ(Catch([&] { loc->CheckValid(); }).cls, "EvxLocaleDescriptorException");
  // A locale the system does not know has no code page.
  loc->SetCodePageOverride(0);
  loc->SetLocale(0x7777);
  EXPECT_RAISES([&] { loc->GetStorageCodePage(); }, 11047, "");
}

// ---- Default values ---------------------------------------------------------------------------------
TEST(DictionaryDescriptors, DefaultValueTypes) {
  struct Case {
    const char* what;
    const TvxBaseDefaultValueDescriptor::TClass* cls;
    TvxFieldType type;
    bool passes;
  };
  using C = TvxBaseDefaultValueDescriptor::TClass;
  const Case cases[] = {
      {"current user on int32", C::Of<TvxCurrentUserDefaultValueDescriptor>(), vxtInt32, false},
      {"current user on null string", C::Of<TvxCurrentUserDefaultValueDescriptor>(), vxtNullString, true},
      {"current user on wide string", C::Of<TvxCurrentUserDefaultValueDescriptor>(), vxtWideString, true},
      {"current date/time on date", C::Of<TvxCurrentDateTimeDefaultValueDescriptor>(), vxtDate, true},
      {"current date/time on string", C::Of<TvxCurrentDateTimeDefaultValueDescriptor>(), vxtShortString, false},
      {"auto guid on guid", C::Of<TvxAutoGuidDefaultValueDescriptor>(), vxtGuid, true},
      {"auto guid on int64", C::Of<TvxAutoGuidDefaultValueDescriptor>(), vxtInt64, false},
      {"empty on string", C::Of<TvxEmptyDefaultValueDescriptor>(), vxtNullString, true},
      {"empty on date", C::Of<TvxEmptyDefaultValueDescriptor>(), vxtDate, false},
      {"empty on interval", C::Of<TvxEmptyDefaultValueDescriptor>(), vxtInterval, false},
      {"empty on wide memo", C::Of<TvxEmptyDefaultValueDescriptor>(), vxtBlobWideMemo, false},
      {"constant on currency", C::Of<TvxConstDefaultValueDescriptor>(), vxtCurrency, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = NewDictionary();
    TvxFieldDescriptor* f = Fields(*d).AddField("F", "", c.type, 10, 0, false);
    vxtest::Raised r = Catch([&] {
      f->AddDefaultValue(c.cls);
      d->Upgrade(false);
    });
    EXPECT_EQ(r.raised, !c.passes) << r.message;
    if (!c.passes) {
      EXPECT_EQ(r.code, 10001);
      EXPECT_EQ(r.raw, std::string("\"") + c.cls->Name() + "\" is not supported for field type \"" +
                           vxFieldTypeEnumName(c.type) + "\"");
    }
  }
  // Any default on a BLOB field fails already when it is created.
  auto d = NewDictionary();
  TvxFieldDescriptor* blob = Fields(*d).AddField("B", "", vxtBlob, 0, 0, false);
  EXPECT_RAISES([&] { blob->AddDefaultValue(C::Of<TvxEmptyDefaultValueDescriptor>()); }, 10001,
                "\"TvxEmptyDefaultValueDescriptor\" is not supported for field type \"vxtBlob\"");
  EXPECT_EQ(blob->GetDefaultValue(), nullptr);
  EXPECT_EQ(blob->ChildCount(), 0);
}

TEST(DictionaryDescriptors, ConstantDefaultFollowsItsField) {
  auto d = NewDictionary();
  d->AddLocaleDescriptor();  // the field's storage code page comes from it
  TvxFieldDescriptor* f = Fields(*d).AddField("N", "", vxtInt16, 0, 0, false);
  auto* def = static_cast<TvxConstDefaultValueDescriptor*>(f->AddDefaultValue());
  EXPECT_TRUE(def->GetApplyOnInsert());
  EXPECT_FALSE(def->GetApplyOnModify());
  EXPECT_FALSE(def->GetOverwrite());
  EXPECT_EQ(def->GetApplyAt(), vxApplyAtServer | vxApplyAtClient);
  EXPECT_EQ(def->GetValue(), TvxByteArray(2, 0));
  EXPECT_EQ(def->GetFieldTypeCopy(), vxtInt16);
  EXPECT_EQ(def->GetFieldLengthCopy(), 2);
  EXPECT_EQ(def->GetFieldCodePageCopy(), 1252);
  EXPECT_TRUE(def->InLineWithField());
  d->GetOwnLocaleDescriptor()->SetLocale(0x0405);
  EXPECT_FALSE(def->InLineWithField());  // the code page changed
  d->GetOwnLocaleDescriptor()->SetLocale(0x0409);
  EXPECT_TRUE(def->InLineWithField());
  f->SetFieldType(vxtInt32);
  f->UpdateLength();
  EXPECT_FALSE(def->InLineWithField());
}

// ---- Validations --------------------------------------------------------------------------------------
TEST(DictionaryDescriptors, ValidationLists) {
  using C = TvxBaseFieldValidationDescriptor::TClass;
  auto d = NewDictionary();
  TvxFieldDescriptor* f = Fields(*d).AddField("Qty", "", vxtInt32, 0, 0, false);
  TvxFieldValidationsDescriptor* list = f->AddValidations();
  auto* range = static_cast<TvxMinMaxValidationDescriptor*>(list->AddValidation("Range", C::Of<TvxMinMaxValidationDescriptor>()));
  EXPECT_EQ(range->GetApplyAt(), vxApplyAtServer);
  EXPECT_EQ(range->GetField(), f);
  EXPECT_RAISES([&] { list->AddValidation("range", C::Of<TvxNoChangeValidationDescriptor>()); }, 10009,
                "Duplicated validation descriptor name: range");
  EXPECT_RAISES([&] { list->AddValidation("a|b"); }, 10068, "");
  EXPECT_EQ(list->IndexOfValidation("RANGE"), 0);
  // The default class of a field list is the validation base.
  EXPECT_STREQ(list->AddValidation("Plain")->ClassName(), "TvxBaseFieldValidationDescriptor");
  list->RemoveValidation(1);
  list->RemoveValidation(7);
  EXPECT_EQ(list->Count(), 1);

  // The check adds the key field that describes the owning field.
  EXPECT_EQ(range->GetKeyField(), nullptr);
  range->SetMinimum(TvxByteArray{1, 0, 0, 0});
  d->Upgrade(false);
  ASSERT_NE(range->GetKeyField(), nullptr);
  EXPECT_EQ(range->GetKeyField()->GetFieldNumber(), vxOwningFieldNumber);
  EXPECT_EQ(range->GetKeyField()->GetField(), f);
  EXPECT_EQ(range->GetKeyField()->GetKeyFieldLength(), 4);
  // Such a key field ignores renumbering: the field can go.
  EXPECT_NO_THROW(Fields(*d).RemoveField(0));

  // Table-level list: only fields validations.
  TvxFieldsValidationsDescriptor* table = Fields(*d).AddValidations();
  vxtest::Raised r = Catch([&] { table->AddValidation("Range", C::Of<TvxMinMaxValidationDescriptor>()); });
  EXPECT_EQ(r.code, 9986);
  EXPECT_EQ(r.raw,
            "TvxFieldsValidationsDescriptor.AddValidation: aClass must be of type TvxBaseFieldsValidationDescriptor but "
            "is of type TvxMinMaxValidationDescriptor");
  EXPECT_EQ(r.cls, "EvxFieldValidationsDescriptorException");
  auto* check = static_cast<TvxSqlCheckValidationDescriptor*>(table->AddValidation("Positive", C::Of<TvxSqlCheckValidationDescriptor>()));
  check->SetApplyAt(vxApplyAtServer | vxApplyAtClient);
  EXPECT_EQ(check->GetApplyAt(), vxApplyAtServer);
  check->SetApplyAt(vxApplyAtClient);
  EXPECT_EQ(check->GetApplyAt(), 0);
  EXPECT_EQ(check->GetField(), nullptr);
  EXPECT_STREQ(table->AddValidation("Base")->ClassName(), "TvxBaseFieldsValidationDescriptor");
}

TEST(DictionaryDescriptors, ValidationFieldTypes) {
  using C = TvxBaseFieldValidationDescriptor::TClass;
  auto d = NewDictionary();
  TvxFieldDescriptor* memo = Fields(*d).AddField("Memo", "", vxtBlobMemo, 0, 0, false);
  memo->AddValidations()->AddValidation("Fixed", C::Of<TvxNoChangeValidationDescriptor>());
  EXPECT_RAISES([&] { d->Upgrade(false); }, 10001,
                "\"TvxNoChangeValidationDescriptor\" is not supported for field type \"vxtBlobMemo\"");
  memo->GetValidations()->Clear();
  memo->GetValidations()->AddValidation("A");
  memo->GetValidations()->AddValidation("B");
  EXPECT_NO_THROW(d->Upgrade(false));  // the base class does not test the type
}

TEST(DictionaryDescriptors, CopiesOfStorageAndValueDescriptors) {
  using C = TvxBaseFieldValidationDescriptor::TClass;
  auto d = NewDictionary();
  TvxFieldDescriptor* f = Fields(*d).AddField("Qty", "", vxtInt32, 0, 0, false);
  auto* range = static_cast<TvxMinMaxValidationDescriptor*>(f->AddValidations()->AddValidation("Range", C::Of<TvxMinMaxValidationDescriptor>()));
  range->SetMaximum(TvxByteArray{9, 0, 0, 0});
  range->AddKeyField(TvxKeyFieldDescriptor::TClass::Of<TvxTextKeyFieldDescriptor>());
  auto* def = static_cast<TvxConstDefaultValueDescriptor*>(f->AddDefaultValue());
  def->SetValue(TvxByteArray{5, 0, 0, 0});
  auto* ai = static_cast<TvxAdvAutoIncDescriptor*>(d->AddAutoIncDescriptor(TvxBaseAutoIncDescriptor::TClass::Of<TvxAdvAutoIncDescriptor>()));
  ai->SetSeed(10);
  d->AddLocaleDescriptor()->SetLocale(0x0405);
  d->Upgrade(false);

  auto copy = NewDictionary();
  copy->Assign(*d);
  EXPECT_TRUE(copy->IsEqual(*d));
  TvxFieldDescriptor* g = Fields(*copy).GetField(0);
  auto* copyDef = static_cast<TvxConstDefaultValueDescriptor*>(g->GetDefaultValue());
  EXPECT_EQ(copyDef->GetValue(), (TvxByteArray{5, 0, 0, 0}));
  auto* copyRange = static_cast<TvxMinMaxValidationDescriptor*>(g->GetValidations()->GetValidation(0));
  EXPECT_FALSE(copyRange->GetMinimum().has_value());
  EXPECT_EQ(copyRange->GetMaximum(), (TvxByteArray{9, 0, 0, 0}));
  EXPECT_STREQ(copyRange->GetKeyField()->ClassName(), "TvxTextKeyFieldDescriptor");
  EXPECT_EQ(copyRange->GetKeyField()->GetField(), g);
  EXPECT_EQ(static_cast<TvxAdvAutoIncDescriptor*>(copy->GetAutoIncDescriptor())->GetSeed(), 10);
  EXPECT_EQ(copy->GetOwnLocaleDescriptor()->GetLocale(), 0x0405u);
  // And the differences that matter.
  copyDef->SetValue(TvxByteArray{6, 0, 0, 0});
  EXPECT_FALSE(copy->IsEqual(*d));
  copyDef->SetValue(TvxByteArray{5, 0, 0, 0});
  copyRange->SetMinimum(TvxByteArray{0, 0, 0, 0});
  EXPECT_FALSE(copy->IsEqual(*d));
  copyRange->SetMinimum(std::nullopt);
  static_cast<TvxAdvAutoIncDescriptor*>(copy->GetAutoIncDescriptor())->SetIncrement(2);
  EXPECT_FALSE(copy->IsEqual(*d));
  static_cast<TvxAdvAutoIncDescriptor*>(copy->GetAutoIncDescriptor())->SetIncrement(1);
  copy->GetOwnLocaleDescriptor()->SetCodePageOverride(852);
  EXPECT_FALSE(copy->IsEqual(*d));
  copy->GetOwnLocaleDescriptor()->SetCodePageOverride(0);
  EXPECT_TRUE(copy->IsEqual(*d));
}

}  // namespace

namespace {

// ---- Values through Variants ------------------------------------------------------------------------
TEST(DictionaryValues, ConstantDefaultConvertsWhenItsFieldChanges) {
  auto d = NewDictionary();
  TvxFieldDescriptor* f = Fields(*d).AddField("N", "", vxtInt16, 0, 0, false);
  auto* def = static_cast<TvxConstDefaultValueDescriptor*>(f->AddDefaultValue());
  def->cdvSetAsVariant(TvxVariant(int32_t(5)));
  EXPECT_EQ(def->GetValue(), (TvxByteArray{5, 0}));
  EXPECT_EQ(def->cdvGetAsVariant().AsInteger(), 5);
  f->SetFieldType(vxtInt32);
  f->UpdateLength();
  EXPECT_EQ(def->cdvGetAsVariant().AsInteger(), 5);
  EXPECT_EQ(def->GetValue(), (TvxByteArray{5, 0, 0, 0}));
  EXPECT_EQ(def->GetFieldTypeCopy(), vxtInt32);
  f->SetFieldType(vxtGuid);
  f->UpdateLength();
  vxtest::Raised r = Catch([&] { def->cdvGetAsVariant(); });
  EXPECT_EQ(r.code, 10002);
  EXPECT_EQ(r.cls, "EvxConstDefaultValueDescriptorException");
  EXPECT_EQ(def->GetValue(), TvxByteArray(16, 0));
  // Setting brings the value in line without converting the old one.
  f->SetFieldType(vxtNullString);
  f->SetUnits(10);
  f->UpdateLength();
  def->cdvSetAsVariant(TvxVariant(u"abc"));
  EXPECT_EQ(def->GetValue().size(), 11u);
  EXPECT_EQ(def->cdvGetAsVariant().AsOleStr(), u"abc");
  def->cdvSetAsVariant(TvxVariant::Null());
  EXPECT_EQ(def->GetValue(), TvxByteArray(11, 0));
  EXPECT_RAISES([&] { def->SetValue(TvxByteArray{1, 2}); }, 9986, "The default value must be 11 bytes long, not 2");
}

TEST(DictionaryValues, RecordFieldsThroughVariants) {
  auto d = NewDictionary();
  d->AddLocaleDescriptor()->SetLocale(0x0405);  // code page 1250
  TvxFieldsDescriptor& f = Fields(*d);
  f.AddField("ID", "", vxtInt32, 0, 0, true);
  f.AddField("Name", "", vxtShortString, 10, 0, false);
  f.AddField("Code", "", vxtNullString, 4, 4, false);  // fixed length: padded
  f.AddField("Price", "", vxtBCD, 10, 2, false);
  std::vector<uint8_t> rec(size_t(f.GetRecordLength()));
  f.InitRecord(rec.data());
  f.SetRecordFieldAsVariant(rec.data(), 0, TvxVariant(int32_t(42)));
  f.SetRecordFieldAsVariantByName(rec.data(), "name", TvxVariant(u"Žluť"));
  f.SetRecordFieldAsVariant(rec.data(), 2, TvxVariant(u"AB"));
  f.SetRecordFieldAsVariant(rec.data(), 3, TvxVariant(12.346));

  TvxVariant v;
  f.GetFieldAsVariant(rec.data(), 0, v);
  EXPECT_EQ(v.AsInteger(), 42);
  f.GetFieldAsVariant(rec.data(), 1, v);
  EXPECT_EQ(v.AsOleStr(), u"Žluť");
  EXPECT_EQ(rec[4], 4);           // length byte
  EXPECT_EQ(rec[5], 0x8E);        // "Ž" in code page 1250
  f.GetFieldAsVariant(rec.data(), 2, v);
  EXPECT_EQ(v.AsOleStr(), u"AB  ");
  f.GetFieldAsVariant(rec.data(), 3, v);
  EXPECT_EQ(v.AsCurrency(), 123500);  // rounded to 2 decimals

  // The fields source view.
  IvxFieldsSource* source = &f;
  TvxFieldType type;
  int32_t size;
  bool isNull;
  const uint8_t* data;
  ASSERT_TRUE(source->GetFieldData(1, "", rec.data(), type, size, isNull, data));
  EXPECT_EQ(type, vxtShortString);
  EXPECT_EQ(size, 4);
  EXPECT_EQ(data, rec.data() + 5);
  EXPECT_FALSE(isNull);
  ASSERT_TRUE(source->GetFieldData(0, "", rec.data(), type, size, isNull, data));
  EXPECT_EQ(size, 10);
  EXPECT_FALSE(source->GetFieldData(4, "", rec.data(), type, size, isNull, data));
  EXPECT_EQ(source->FieldIndexByName("PRICE"), 3);
  EXPECT_EQ(source->FieldCount(), 4);
  EXPECT_EQ(source->GetFieldTypeInfo(3)->GetDecimals(), 2);
  EXPECT_FALSE(source->CanReadBlobs());
  EXPECT_EQ(source->GetCursor(), nullptr);
  EXPECT_EQ(source->GetDataOffset(), 0);
  void* p = nullptr;
  EXPECT_EQ(f.QueryInterface(IID_IvxFieldsSource, &p), VX_S_OK);
  EXPECT_EQ(p, static_cast<void*>(source));

  // Null and Empty make the field null; a failed conversion zeroes it.
  f.SetRecordFieldAsVariant(rec.data(), 0, TvxVariant());
  EXPECT_TRUE(f.IsRecordFieldNull(0, rec.data()));
  f.GetFieldAsVariant(rec.data(), 0, v);
  EXPECT_TRUE(v.IsNull());
  vxtest::Raised r = Catch([&] { f.SetRecordFieldAsVariant(rec.data(), 2, TvxVariant(u"TOO LONG")); });
  EXPECT_TRUE(r.raised);
  EXPECT_EQ(std::vector<uint8_t>(rec.begin() + 15, rec.begin() + 20), std::vector<uint8_t>(5, 0));
  EXPECT_RAISES([&] { f.SetRecordFieldAsVariantByName(rec.data(), "none", TvxVariant(1)); }, 9999,
                "Index out of bounds: -1");
  EXPECT_RAISES([&] { f.GetFieldAsVariant(rec.data(), 9, v); }, 9999, "Index out of bounds: 9");
  TvxVariant nullValue;
  f.GetField(0)->DataToVariant(nullptr, nullValue);
  EXPECT_TRUE(nullValue.IsNull());
}

// Numbers read through the fields descriptor come out as the field's own
// converter makes them (kind and value), for the kinds it reads in place
// and their neighbours, at the ends of their ranges; a null field reads as
// Null, and a Variant that held a text before holds only the number.
TEST(DictionaryValues, NumberFieldsReadAsTheirConverterMakesThem) {
  auto d = NewDictionary();
  TvxFieldsDescriptor& f = Fields(*d);
  struct TKind {
    TvxFieldType Type;
    std::vector<TvxVariant> Values;
  };
  const std::vector<TKind> kinds = {
      {vxtInt16, {TvxVariant(int32_t{-32768}), TvxVariant(int32_t{0}), TvxVariant(int32_t{32767})}},
      {vxtInt32, {TvxVariant(INT32_MIN), TvxVariant(int32_t{-1}), TvxVariant(INT32_MAX)}},
      {vxtDouble, {TvxVariant(-1.5e300), TvxVariant(0.1), TvxVariant(-0.0)}},
      {vxtInt8, {TvxVariant(int32_t{-128}), TvxVariant(int32_t{127})}},
      {vxtWord16, {TvxVariant(int32_t{65535})}},
      {vxtWord32, {TvxVariant(int64_t{4294967295})}},
      {vxtInt64, {TvxVariant(INT64_MIN), TvxVariant(int64_t{1} << 40)}},
      {vxtSingle, {TvxVariant(0.25)}},
  };
  for (size_t k = 0; k < kinds.size(); ++k) f.AddField("F" + std::to_string(k), "", kinds[k].Type, 0, 0, false);
  std::vector<uint8_t> rec(size_t(f.GetRecordLength()));
  for (size_t at = 0; at < 3; ++at) {
    f.InitRecord(rec.data());
    for (size_t k = 0; k < kinds.size(); ++k)
      if (at < kinds[k].Values.size()) f.SetRecordFieldAsVariant(rec.data(), int32_t(k), kinds[k].Values[at]);
    for (size_t k = 0; k < kinds.size(); ++k) {
      SCOPED_TRACE("field " + std::to_string(k) + " value " + std::to_string(at));
      TvxVariant got(u"held before"), want;
      f.GetFieldAsVariant(rec.data(), int32_t(k), got);
      if (at >= kinds[k].Values.size()) {
        EXPECT_TRUE(got.IsNull());
        continue;
      }
      const TvxFieldDescriptor* field = f.GetField(int32_t(k));
      vxFieldToVariant(kinds[k].Type, 0, field->GetLength(), rec.data() + field->GetOffset(), 0, want);
      EXPECT_EQ(got.VarType(), want.VarType());
      EXPECT_TRUE(got == want);
      EXPECT_TRUE(got.RawOleStr().empty());
      EXPECT_EQ(std::signbit(got.RawFloat()), std::signbit(want.RawFloat()));
    }
  }
}

}  // namespace
