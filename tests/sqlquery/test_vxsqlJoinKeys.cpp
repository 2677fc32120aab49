// Tests of vxsqlJoinKeys: an index key field the compare engine says orders
// a column as it compares (J3) walks that column's values in the engine's
// order, GUIDs by their stored bytes; keys it refuses do not.
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "sqlquery_test_util.h"
#include "vxllUtils.h"
#include "vxosNls.h"
#include "vxsqlCompareFast.h"
#include "vxsqlJoinKeys.h"
#include "vxsqlProxiesTable.h"

using namespace querytest;

namespace {

class SqlJoinKeys : public QueryFixture {};

TEST_F(SqlJoinKeys, AKeyThatOrdersAsTheJoinWalksItsValuesInTheJoinsOrder) {
  auto d = std::make_unique<TvxDataDictionary>();
  TvxFieldsDescriptor* fields = d->GetFieldsDescriptor();
  fields->AddField("ID", "", vxtInt32, 0, 0, false);
  fields->AddField("G", "", vxtGuid, 0, 0, false);
  TvxLocaleDescriptor* locale = fields->AddField("W", "", vxtWideString, 12, 0, false)->AddLocaleDescriptor();
  locale->SetLocale(1033);
  locale->SetIgnoreNonSpace(true);
  const int32_t g = fields->GetFieldFromName("G"), w = fields->GetFieldFromName("W");
  struct TIndex {
    const char* Name;
    int32_t Field;
    bool Text, IgnoreCase, Descending;
    bool Orders;  // as the join's compare engine
  };
  const TIndex indices[] = {
      {"IG", g, false, false, false, true},   // the GUID's bytes
      {"IGT", g, true, false, false, false},  // the GUID's braced text
      {"IW", w, false, false, false, true},   // the column's locale and flags
      {"IWT", w, true, false, false, true},   // the same through a text key
      {"IWI", w, true, true, false, false},   // case ignored, which the join heeds
      {"IWD", w, false, false, true, false},  // descending
  };
  for (const TIndex& x : indices) {
    auto* key = static_cast<TvxCompKeyDescriptor*>(
        d->GetIndicesDescriptor()->AddIndex(x.Name, 0, nullptr, nullptr, "", vxDupAllowed)->GetKeyDescriptor());
    TvxKeyFieldDescriptor* kf =
        x.Text ? key->AddKeyField(x.Field, TvxKeyFieldDescriptor::TClass::Of<TvxTextKeyFieldDescriptor>())
               : key->AddKeyField(x.Field);
    if (x.IgnoreCase) static_cast<TvxTextKeyFieldDescriptor*>(kf)->SetIgnoreCase(true);
    kf->SetAscending(!x.Descending);
  }
  ASSERT_EQ(database_->CreateTable(false, "K", "", d.get(), 0, false), 0) << vxtest::PendingText();
  TvxAbstractCursor* c = nullptr;
  ASSERT_EQ(database_->OpenTable(c, "K", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared,
                                 vxtest::kFarTimeout, false),
            0);
  auto t = std::make_unique<TvxSqlTableProxy>(nullptr, "", "K", static_cast<TvxServerBaseCursor*>(c), proxy_.get());
  const char16_t* words[] = {u"resume", u"r\u00e9sum\u00e9", u"R\u00e9sum\u00e9", u"RESUME", u"abc", u"ABC",
                             u"Abc",    u"",                 u"\u00e9",           u"e",      u"abc "};
  std::mt19937 rng(39);
  t->BeginBulkInsert();
  for (int i = 0; i < 300; ++i) {
    t->InitRecord();
    char guid[40];
    std::snprintf(guid, sizeof guid, "{%08X-%04X-%04X-%04X-%04X%08X}", static_cast<unsigned>(rng()),
                  static_cast<unsigned>(rng() & 0xFFFF), static_cast<unsigned>(rng() & 0xFFFF),
                  static_cast<unsigned>(rng() & 0xFFFF), static_cast<unsigned>(rng() & 0xFFFF),
                  static_cast<unsigned>(rng()));
    const bool null = rng() % 10 == 0;
    static_cast<TvxSqlTableFieldProxy*>(t->stpGetField(0))->SetValue(TvxVariant(i), false, true);
    static_cast<TvxSqlTableFieldProxy*>(t->stpGetField(g))
        ->SetValue(null ? TvxVariant::Null() : TvxVariant(vxStringToWideString(guid)), false, true);
    static_cast<TvxSqlTableFieldProxy*>(t->stpGetField(w))
        ->SetValue(null ? TvxVariant::Null() : TvxVariant(std::u16string(words[rng() % 11])), false, true);
    ASSERT_EQ(t->InsertRecord(false), 0);
  }
  t->EndBulkInsert(false);

  for (const TIndex& x : indices) {
    SCOPED_TRACE(x.Name);
    TvxSqlFieldProxy* column = t->stpGetField(x.Field);
    TvxSqlJoinKeys keys;
    keys.Add(column, column);
    TvxIndexDescriptor* index = t->FindIndexByName(x.Name);
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(keys.KeyFieldOrders(0, 0, static_cast<TvxCompKeyDescriptor*>(index->GetKeyDescriptor())->GetKeyField(0)),
              x.Orders);
    // Walked through the index, the keys (NULLs aside) never descend by
    // the engine's order where it says the index orders as it does; the
    // GUID's text order does descend.
    t->SetIndex(x.Name);
    std::vector<TvxVariant> previous, key;
    bool any = false, descends = false;
    for (bool more = t->First(); more; more = t->Next()) {
      if (!keys.Read(nullptr, 0, {column}, key)) continue;
      if (any && keys.Compare(previous, key) == vxcfGreater) descends = true;
      previous = key;
      any = true;
    }
    EXPECT_TRUE(any);
    if (x.Orders) {
      EXPECT_FALSE(descends);
    }
    if (x.Name == std::string("IGT") || x.Descending) {
      EXPECT_TRUE(descends);
    }
  }
  t.reset();
}

// J4a: the byte form read in place from the records is the form of the key
// read as values, for texts under a locale with flags, plain and 8-bit
// texts (of another code page, trailing blanks dropped where the column
// drops them; without a locale, of two code pages, written from their
// bytes), small integers, NULLs and keys of several columns; equal
// raw keys have equal forms. An integer kind read as a value of another
// class (a DWORD) keeps the values.
TEST_F(SqlJoinKeys, FormsReadInPlaceAreTheFormsOfTheKeysReadAsValues) {
  auto d = std::make_unique<TvxDataDictionary>();
  TvxFieldsDescriptor* fields = d->GetFieldsDescriptor();
  fields->AddField("ID", "", vxtInt32, 0, 0, false);
  TvxLocaleDescriptor* l1 = fields->AddField("W", "", vxtWideString, 8, 0, false)->AddLocaleDescriptor();
  l1->SetLocale(1033);
  l1->SetIgnoreNonSpace(true);
  fields->AddField("X", "", vxtWideString, 8, 0, false);
  fields->AddField("P", "", vxtWideString, 8, 1, false);  // drops trailing blanks
  fields->AddField("N", "", vxtNullString, 8, 0, false)->AddLocaleDescriptor()->SetLocale(1033);
  TvxLocaleDescriptor* cyrillic = fields->AddField("C", "", vxtNullString, 8, 0, false)->AddLocaleDescriptor();
  cyrillic->SetLocale(1033);
  cyrillic->SetCodePageOverride(1251);
  fields->AddField("S", "", vxtShortString, 8, 1, false);
  // 8-bit texts without a locale (their forms written from the bytes), of
  // the default and of another single-byte code page.
  fields->AddField("Z", "", vxtNullString, 8, 0, false);
  fields->AddField("Y", "", vxtNullString, 8, 0, false)->AddLocaleDescriptor()->SetCodePageOverride(1251);
  fields->AddField("I16", "", vxtInt16, 0, 0, false);
  fields->AddField("B", "", vxtByte, 0, 0, false);
  fields->AddField("U", "", vxtWord32, 0, 0, false);
  ASSERT_EQ(database_->CreateTable(false, "F", "", d.get(), 0, false), 0) << vxtest::PendingText();
  TvxAbstractCursor* c = nullptr;
  ASSERT_EQ(database_->OpenTable(c, "F", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared,
                                 vxtest::kFarTimeout, false),
            0);
  auto t = std::make_unique<TvxSqlTableProxy>(nullptr, "", "F", static_cast<TvxServerBaseCursor*>(c), proxy_.get());
  const char16_t* words[] = {u"resume", u"r\u00e9sum\u00e9", u"R\u00e9sum\u00e9", u"RESUME", u"abc", u"abc  ",
                             u"",       u"\u00e9",           u"e ",               u"\u0436\u0443", u"x",
                             u"\u20ac\u00ff\u0401"};
  std::mt19937 rng(40);
  auto field = [&](const char* name) { return static_cast<TvxSqlTableFieldProxy*>(t->FieldByName(name)); };
  const char* texts[] = {"W", "X", "P", "N", "C", "S", "Z", "Y"};
  struct TKey {
    std::vector<const char*> Columns;
    bool InPlace;
  };
  const TKey keys[] = {{{"W"}, true},      {{"X"}, true}, {{"P"}, true},  {{"N"}, true},
                       {{"C"}, true},      {{"S"}, true}, {{"I16"}, true}, {{"B"}, true},
                       {{"W", "I16", "C"}, true}, {{"U"}, false}, {{"W", "U"}, false},
                       {{"Z"}, true},      {{"Y"}, true}, {{"Z", "I16", "Y"}, true}};
  for (int i = 0; i < 200; ++i) {
    t->InitRecord();
    field("ID")->SetValue(TvxVariant(i), false, true);
    for (const char* name : texts)
      field(name)->SetValue(rng() % 8 == 0 ? TvxVariant::Null() : TvxVariant(std::u16string(words[rng() % 12])), false,
                            true);
    field("I16")->SetValue(rng() % 8 == 0 ? TvxVariant::Null() : TvxVariant(static_cast<int32_t>(rng() % 60000) - 30000),
                           false, true);
    field("B")->SetValue(TvxVariant(static_cast<int32_t>(rng() % 256)), false, true);
    field("U")->SetValue(TvxVariant(static_cast<int32_t>(rng() % 100)), false, true);
    ASSERT_EQ(t->InsertRecord(false), 0);
  }
  for (const TKey& k : keys) {
    std::string trace;
    std::vector<TvxSqlFieldProxy*> columns;
    TvxSqlJoinKeys engine;
    for (const char* name : k.Columns) {
      trace += std::string(name) + " ";
      columns.push_back(field(name));
      engine.Add(field(name), field(name));
    }
    SCOPED_TRACE(trace);
    ASSERT_EQ(engine.ReadsInPlace(), k.InPlace);
    if (!k.InPlace) continue;
    std::map<std::string, std::string> formOfRaw;
    int rows = 0;
    for (bool more = t->First(); more; more = t->Next(), ++rows) {
      for (int side = 0; side < 2; ++side) {
        std::vector<TvxVariant> values;
        std::string expected, form, raw;
        const bool complete = engine.Read(nullptr, side, columns, values);
        ASSERT_EQ(engine.ReadForm(side, form), complete) << "row " << rows;
        ASSERT_EQ(engine.ReadRaw(side, raw), complete) << "row " << rows;
        if (!complete) continue;
        ASSERT_TRUE(engine.Encode(values.data(), expected));
        EXPECT_EQ(form, expected) << "row " << rows;
        const auto [at, fresh] = formOfRaw.emplace(raw, form);
        if (!fresh) {
          EXPECT_EQ(at->second, form) << "row " << rows;
        }
      }
    }
    EXPECT_EQ(rows, 200);
  }
  t.reset();
}

// The hash form of an 8-bit text without a locale is its bytes, each the
// first byte of its unit: two texts' hash forms are equal exactly where
// their forms are, in every single-byte code page (the engine's default
// code page set to each in turn for a field that names none).
TEST_F(SqlJoinKeys, HashFormsOfBytesAreEqualExactlyWhereTheirFormsAre) {
  const uint32_t codePages[] = {vxDefaultCodePage, 437, 850, 866, 874, 1250, 1251, 1252, 1253, 1255, 1256, 1257, 1258};
  struct TRestore {
    uint32_t Saved = vxDefaultCodePage;
    ~TRestore() { vxDefaultCodePage = Saved; }
  } restore;
  auto d = std::make_unique<TvxDataDictionary>();
  d->GetFieldsDescriptor()->AddField("T", "", vxtNullString, 8, 0, false);
  ASSERT_EQ(database_->CreateTable(false, "H", "", d.get(), 0, false), 0) << vxtest::PendingText();
  TvxAbstractCursor* c = nullptr;
  ASSERT_EQ(database_->OpenTable(c, "H", "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared,
                                 vxtest::kFarTimeout, false),
            0);
  auto t = std::make_unique<TvxSqlTableProxy>(nullptr, "", "H", static_cast<TvxServerBaseCursor*>(c), proxy_.get());
  auto* field = static_cast<TvxSqlTableFieldProxy*>(t->FieldByName("T"));
  for (const uint32_t cp : codePages) {
    SCOPED_TRACE("code page " + std::to_string(cp));
    vxDefaultCodePage = cp;
    TvxSqlJoinKeys engine;
    engine.Add(field, field);
    // Texts of one byte, and of that byte before an "a" and after it.
    std::vector<std::string> forms, hashForms;
    for (int b = 1; b < 256; ++b)
      for (const char* shape : {"b", "ba", "ab"}) {
        t->InitRecord();
        field->SetValue(TvxVariant(std::u16string(u"a")), false, true);
        uint8_t* data = field->sfpData();
        std::memset(data, 0, 8);
        for (int i = 0; shape[i]; ++i) data[i] = shape[i] == 'b' ? static_cast<uint8_t>(b) : uint8_t{'a'};
        std::string form, hashForm;
        ASSERT_TRUE(engine.ReadForm(0, form));
        ASSERT_TRUE(engine.ReadHashForm(1, hashForm));
        forms.push_back(form);
        hashForms.push_back(hashForm);
      }
    std::map<std::string, std::string> hashOfForm, formOfHash;
    for (size_t i = 0; i < forms.size(); ++i) {
      const auto [h, newForm] = hashOfForm.emplace(forms[i], hashForms[i]);
      EXPECT_EQ(h->second, hashForms[i]) << "text " << i;
      const auto [f, newHash] = formOfHash.emplace(hashForms[i], forms[i]);
      EXPECT_EQ(f->second, forms[i]) << "text " << i;
    }
    // The hash forms were the bytes' own (a byte and its zero).
    EXPECT_EQ(hashForms[0].size(), 2u);
  }
  t.reset();
}

}  // namespace
