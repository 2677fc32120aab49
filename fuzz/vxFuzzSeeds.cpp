// Writes the seed corpus of every fuzz target, made by the engine itself:
// filer values, dictionaries and filter descriptors written by their
// writers, bookmarks written by the handlers, table files and journals
// written by the storage engine, texts and Variants the parsers accept.
//   vxFuzzSeeds <folder>     (one sub-folder per target)
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "vxFuzz.h"
#include "vxFuzzFields.h"
#include "vxllFiler.h"
#include "vxllFormat.h"
#include "vxllStartup.h"
#include "vxllStreams.h"
#include "vxsdBookmarkHandling.h"
#include "vxsdDataDictionary.h"
#include "vxsdFilterEngineSQL.h"
#include "vxsdFilterEngineSimpleExpression.h"
#include "vxsdKeyEngineBase.h"
#include "vxsdKeyEngineComp.h"

namespace {

using Bytes = std::vector<uint8_t>;
std::filesystem::path gRoot;

void Seed(const char* target, const std::string& name, const Bytes& bytes) {
  const std::filesystem::path dir = gRoot / target;
  std::filesystem::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes Prefixed(std::initializer_list<uint8_t> head, const Bytes& rest) {
  Bytes b(head);
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

Bytes StreamBytes(TvxMemoryStream& s) { return Bytes(s.GetMemory(), s.GetMemory() + s.GetSize()); }

template <class F, class C>
const typename F::TClass* Cls() {
  return F::TClass::template Of<C>();
}
TvxCompKeyDescriptor* CompKey(TvxIndexDescriptor* index) {
  return static_cast<TvxCompKeyDescriptor*>(index->GetKeyDescriptor());
}

// ---- dictionaries ---------------------------------------------------------------------------
std::unique_ptr<TvxDataDictionary> SmallTable() {
  auto d = std::make_unique<TvxDataDictionary>();
  d->GetFieldsDescriptor()->AddField("ID", "", vxtInt32, 0, 0, true);
  return d;
}

// A dictionary with every descriptor kind.
std::unique_ptr<TvxDataDictionary> FullTable() {
  auto d = std::make_unique<TvxDataDictionary>();
  d->SetEncryptionEngine("Blowfish");
  d->CustomStrings() = {"seed"};
  TvxLocaleDescriptor* tableLocale = d->AddLocaleDescriptor();
  tableLocale->SetLocale(0x0409);
  tableLocale->SetCodePageOverride(1252);
  TvxFilesDescriptor* files = d->GetFilesDescriptor();
  files->AddFile("IDX", 2, nullptr, "Index file");
  files->AddFile("BLB", 0, nullptr, "BLOB file");
  auto* record = static_cast<TvxHeapRecordDescriptor*>(
      d->AddRecordDescriptor(Cls<TvxBaseRecordDescriptor, TvxHeapRecordDescriptor>()));
  record->SetRecordEngine("Variable");
  record->AddHeapDescriptor()->SetHeapEngine("vx1xHeap");
  record->AddRecordCompressionDescriptor()->SetCompressionEngine("Smart");
  auto* blob = static_cast<TvxHeapBlobDescriptor*>(d->AddBlobDescriptor());
  blob->SetFileNumber(2);
  blob->AddHeapDescriptor();
  auto* autoInc = static_cast<TvxAdvAutoIncDescriptor*>(
      d->AddAutoIncDescriptor(Cls<TvxBaseAutoIncDescriptor, TvxAdvAutoIncDescriptor>()));
  autoInc->SetSeed(100);

  TvxFieldsDescriptor& f = *d->GetFieldsDescriptor();
  f.AddField("ID", "Key", vxtAutoInc, 0, 0, true)->SetConstraintName("PK_ID");
  TvxFieldDescriptor* name = f.AddField("Name", "Customer", vxtNullString, 40, 0, true);
  name->AddLocaleDescriptor()->SetLocale(0x0407);
  auto* fixed = static_cast<TvxNoChangeValidationDescriptor*>(name->AddValidations()->AddValidation(
      "Fixed", Cls<TvxBaseFieldValidationDescriptor, TvxNoChangeValidationDescriptor>()));
  fixed->AddKeyField(Cls<TvxKeyFieldDescriptor, TvxExtTextKeyFieldDescriptor>())->AddLocaleDescriptor();
  TvxFieldDescriptor* amount = f.AddField("Amount", "", vxtCurrency, 0, 4, false);
  static_cast<TvxConstDefaultValueDescriptor*>(amount->AddDefaultValue())->SetValue({0x10, 0x27, 0, 0, 0, 0, 0, 0});
  f.AddField("When", "", vxtDateTime, 0, 0, false)
      ->AddDefaultValue(Cls<TvxBaseDefaultValueDescriptor, TvxCurrentDateTimeDefaultValueDescriptor>());
  f.AddField("Who", "", vxtShortString, 20, 0, false)
      ->AddDefaultValue(Cls<TvxBaseDefaultValueDescriptor, TvxCurrentUserDefaultValueDescriptor>());
  f.AddField("Uid", "", vxtGuid, 0, 0, false)
      ->AddDefaultValue(Cls<TvxBaseDefaultValueDescriptor, TvxAutoGuidDefaultValueDescriptor>());
  TvxFieldDescriptor* price = f.AddField("Price", "", vxtBCD, 10, 2, false);
  auto* range = static_cast<TvxMinMaxValidationDescriptor*>(price->AddValidations()->AddValidation(
      "Range", Cls<TvxBaseFieldValidationDescriptor, TvxMinMaxValidationDescriptor>()));
  range->SetMinimum(TvxByteArray(static_cast<size_t>(price->GetLength()), 0x11));
  range->SetMaximum(TvxByteArray(static_cast<size_t>(price->GetLength()), 0x77));
  f.AddField("Ratio", "", vxtFmtBCD, 12, 4, false);
  f.AddField("Memo", "", vxtBlobMemo, 0, 0, false);
  f.AddField("Flag", "", vxtBoolean, 0, 0, false)
      ->AddDefaultValue(Cls<TvxBaseDefaultValueDescriptor, TvxEmptyDefaultValueDescriptor>());
  f.AddField("Wide", "", vxtWideString, 10, 0, false);
  auto* positive = static_cast<TvxSqlCheckValidationDescriptor*>(f.AddValidations()->AddValidation(
      "Positive", Cls<TvxBaseFieldValidationDescriptor, TvxSqlCheckValidationDescriptor>()));
  positive->SetExpression(u"Amount > 0");

  TvxMainIndicesDescriptor* indices = d->GetIndicesDescriptor();
  TvxIndexDescriptor* byName = indices->AddIndex("ByName", 1, nullptr, nullptr, "by name", vxDupAllowed);
  TvxKeyFieldDescriptor* kf =
      CompKey(byName)->AddKeyField(1, Cls<TvxKeyFieldDescriptor, TvxExtTextKeyFieldDescriptor>());
  static_cast<TvxTextKeyFieldDescriptor*>(kf)->SetIgnoreCase(true);
  kf->AddLocaleDescriptor()->SetLocale(0x040C);
  byName->GetKeyDescriptor()->SetKeyFilter(std::make_unique<TvxSqlFilterDescriptor>(u"Amount > 0"));
  CompKey(byName)->AddKeyField(0)->SetNullBehaviour(nbBottom);
  TvxIndexDescriptor* byBoth = indices->AddIndex("ByBoth", 1, nullptr,
                                                 Cls<TvxBaseKeyDescriptor, TvxNoNullCompKeyDescriptor>(), "both",
                                                 vxDupNone);
  CompKey(byBoth)->AddKeyField(1);
  d->GetCustomDescsDescriptor()->AddCustom("Extra");
  TvxNestedTableDescriptor* lines = d->GetTablesDescriptor()->AddTable("Lines");
  lines->GetFieldsDescriptor()->AddField("Qty", "", vxtInt32, 0, 0, true);
  lines->AddRecordDescriptor();
  d->Upgrade(false);
  return d;
}

Bytes DictionaryBytes(const TvxDataDictionary& d, int32_t engineVersion) {
  TvxMemoryStream s;
  vxWriteDictionaryToStream(d, &s, engineVersion);
  return StreamBytes(s);
}

void Dictionaries() {
  auto small = SmallTable();
  auto full = FullTable();
  Seed("dictionary_stream", "small-current", DictionaryBytes(*small, vxEngineVersion));
  Seed("dictionary_stream", "small-older", DictionaryBytes(*small, 19999));
  Seed("dictionary_stream", "full-current", DictionaryBytes(*full, vxEngineVersion));
  try {
    Seed("dictionary_stream", "full-older", DictionaryBytes(*full, 19999));
  } catch (const EvxBaseException&) {
  }
  auto empty = std::make_unique<TvxDataDictionary>();
  Seed("dictionary_stream", "default", DictionaryBytes(*empty, vxEngineVersion));
  // The filer target reads a dictionary too: mode 0, then the stream.
  Seed("filer", "dictionary", Prefixed({0}, DictionaryBytes(*full, vxEngineVersion)));
}

// ---- filer values ---------------------------------------------------------------------------
void FilerValues() {
  TvxMemoryStream s;
  {
    TvxWriter w(&s);
    w.WriteListBegin();
    w.WriteInteger(int32_t{7});
    w.WriteInteger(int32_t{-300});
    w.WriteInteger(int32_t{100000});
    w.WriteInteger(int64_t{1} << 40);
    w.WriteBoolean(true);
    w.WriteBoolean(false);
    w.WriteString("short");
    w.WriteString(std::string(300, 'x'));
    w.WriteWideString(u"wide \u00e9");
    w.WriteIdent("Ident");
    w.WriteFloat(1.5);
    w.WriteSingle(2.5f);
    w.WriteCurrency(12345);
    w.WriteDate(45351.5);
    const uint8_t bin[] = {1, 2, 3, 4};
    w.WriteBinary(bin, 4);
    w.WriteListEnd();
  }
  const Bytes values = StreamBytes(s);
  for (uint8_t mode : {0, 1, 2, 3}) Seed("filer", "values-" + std::to_string(mode), Prefixed({mode}, values));
}

// ---- filters ---------------------------------------------------------------------------------
std::vector<Bytes> Trees() {
  using namespace filtertest;
  TreeWriter w;
  return {
      w.Build(Cmp(kEq, Field(1, "Int"), CI32(42))),
      w.Build(Bin(kAnd, Cmp(kGt, Field(3, "Price"), CF64(1.5)), Un(kNot, Cmp(kLt, Field(4, "Stamp"), CStamp(1e12))))),
      w.Build(Cmp(kLike, Field(2, "Name"), Str("ab%"), true)),
      w.Build(Bin(kOr, Un(kBlank, Field(9, "Day")), Cmp(kEq, Field(9, "Day"), CDate(730000)))),
      w.Build(Cmp(kEq, Field(6, "Wide"), Str("x"), false, 1)),
      w.Build(Cmp(kGe, Field(13, "Big"), CI64(-5))),
      w.Build(Cmp(kNe, Field(24, "Fmt"), CF64(0))),
      w.Build(Cmp(kLe, Field(10, "Clock"), CTime(3600000))),
  };
}

void Filters() {
  filtertest::FakeFieldsSource source(vxfuzz::FilterFields());
  Bytes record(static_cast<size_t>(source.RecordLength()), 0);
  const int32_t answer = 42;
  std::memcpy(record.data(), &answer, 4);
  std::memcpy(record.data() + source.Offset(1), "abc", 4);
  int n = 0;
  for (const Bytes& tree : Trees()) {
    Bytes input = {static_cast<uint8_t>(tree.size()), static_cast<uint8_t>(tree.size() >> 8)};
    input.insert(input.end(), tree.begin(), tree.end());
    input.insert(input.end(), record.begin(), record.end());
    Seed("filter_tree", "tree-" + std::to_string(n), input);
    TvxSimpleExpressionFilterDescriptor descriptor{TvxCANExpr(tree)};
    TvxMemoryStream s;
    descriptor.SaveToStream(&s);
    Seed("filter_stream", "simple-" + std::to_string(n), StreamBytes(s));
    ++n;
  }
  TvxSqlFilterDescriptor sql(u"Amount > 0 AND Name LIKE 'a%'");
  TvxMemoryStream s;
  sql.SaveToStream(&s);
  Seed("filter_stream", "sql", StreamBytes(s));
}

// ---- keys and bookmarks -------------------------------------------------------------------------
// The same table as the key_bookmark target.
void Bookmarks() {
  auto dict = std::make_unique<TvxDataDictionary>();
  TvxFieldsDescriptor& f = *dict->GetFieldsDescriptor();
  const struct {
    TvxFieldType type;
    int32_t units, decimals;
  } fields[] = {{vxtInt32, 0, 0},    {vxtNullString, 10, 0}, {vxtDateTime, 0, 0}, {vxtDouble, 0, 0},
                {vxtCurrency, 0, 0}, {vxtWideString, 8, 0},  {vxtBoolean, 0, 0},  {vxtDate, 0, 0},
                {vxtFmtBCD, 10, 2},  {vxtGuid, 0, 0},        {vxtInt64, 0, 0},    {vxtTime, 0, 0}};
  int count = 0;
  for (const auto& d : fields) f.AddField("F" + std::to_string(count++), "", d.type, d.units, d.decimals, false);
  TvxMainIndicesDescriptor* indices = dict->GetIndicesDescriptor();
  auto* key = CompKey(indices->AddIndex("K", 0, nullptr, nullptr, "", vxDupAllowed));
  for (int i = 0; i < count; ++i) {
    const bool text = i == 1 || i == 5;
    TvxKeyFieldDescriptor* kf =
        key->AddKeyField(i, text ? TvxKeyFieldDescriptor::TClass::Of<TvxTextKeyFieldDescriptor>() : nullptr);
    kf->SetAscending(i % 2 == 0);
    kf->SetNullBehaviour(i % 3 == 0 ? nbBottom : nbTop);
    if (text) static_cast<TvxTextKeyFieldDescriptor*>(kf)->SetIgnoreCase(i == 1);
  }
  std::unique_ptr<TvxBaseKeyEngine> comp(TvxBaseKeyEngine::CreateFor(key));
  std::unique_ptr<TvxBaseKeyEngine> ref(TvxBaseKeyEngine::CreateFor(indices->GetIndex(0)->GetKeyDescriptor()));
  TvxBookmarkHandler compHandler(1, comp.get()), refHandler(0, ref.get());

  Bytes record(static_cast<size_t>(f.GetRecordLength()));
  f.InitRecord(record.data());
  f.SetRecordFieldAsVariant(record.data(), 0, TvxVariant(int32_t{7}));
  f.SetRecordFieldAsVariant(record.data(), 1, TvxVariant(u"Name"));
  f.SetRecordFieldAsVariant(record.data(), 2, TvxVariant::Date(45351.25));
  f.SetRecordFieldAsVariant(record.data(), 4, TvxVariant::Currency(12345));
  f.SetRecordFieldAsVariant(record.data(), 5, TvxVariant(u"wide"));
  f.SetRecordFieldAsVariant(record.data(), 7, TvxVariant::Date(45351));
  Bytes compKey(static_cast<size_t>(comp->GetKeyLength()));
  comp->BuildKey(record.data(), compKey.data(), 5, true);
  // A stored time stamp that is no date (NaN): its key reads back as an error.
  Bytes nanRecord = record;
  const double nan = std::nan("");
  f.SetRecordField(2, nanRecord.data(), &nan);
  Bytes nanKey(compKey.size());
  comp->BuildKey(nanRecord.data(), nanKey.data(), 5, true);
  {
    Bytes b(static_cast<size_t>(compHandler.GetBookmarkSize()));
    compHandler.WriteBookmark(b.data(), static_cast<int32_t>(b.size()), bpOnRecord, true, false, 5, nanKey.data());
    Seed("key_bookmark", "mark-datetime-nan", Prefixed({2}, b));
  }
  Bytes refKey(static_cast<size_t>(ref->GetKeyLength()));
  ref->BuildKey(record.data(), refKey.data(), 5, true);

  struct Mark {
    uint8_t mode;
    TvxBookmarkHandler* h;
    const Bytes* key;
  } marks[] = {{0, vxDefaultBookmarkHandler(), nullptr}, {1, &refHandler, &refKey}, {2, &compHandler, &compKey}};
  for (const Mark& m : marks)
    for (TvxBookmarkPosition p : {bpOnRecord, bpGapBefore, bpBeginning})
      for (bool valid : {true, false}) {
        Bytes b(static_cast<size_t>(m.h->GetBookmarkSize()));
        m.h->WriteBookmark(b.data(), static_cast<int32_t>(b.size()), p, valid, false, 5, m.key ? m.key->data() : nullptr);
        for (uint8_t fix : {0, 4})
          Seed("key_bookmark", vxFormat("mark-%d-%d-%d-%d", m.mode, p, valid ? 1 : 0, fix),
               Prefixed({static_cast<uint8_t>(m.mode | fix)}, b));
      }
}

// ---- text and Variants ------------------------------------------------------------------------
void Texts() {
  const struct {
    uint8_t locale;
    const char* text;
  } texts[] = {{0, "1.5"},
               {0, "-2.25e3"},
               {0, " 12.345 "},
               {0, "922337203685477.5807"},
               {0, "2/29/2024"},
               {0, "13:05:09"},
               {0, "2/29/2024 1:05:09 PM"},
               {0, "2024-02-29"},
               {0, "13:05:09.123"},
               {0, "2024-02-29 13:05:09.5"},
               {0, "$FF"},
               {0, "0x7fffffffffffffff"},
               {0, "dddd, mmmm d, yyyy hh:nn:ss.zzz am/pm"},
               {0, "c \"at\" tt"},
               {1, "29.02.2024"},
               {1, "1,5"},
               {2, "29.02.2024 13:05"},
               {3, "2024/02/29"},
               {0, "true"},
               {0, "123456789012345678901234567890.1234"}};
  int n = 0;
  for (const auto& t : texts) {
    Bytes b = {t.locale};
    b.insert(b.end(), t.text, t.text + std::strlen(t.text));
    Seed("text_parse", "text-" + std::to_string(n++), b);
  }
}

void Variants() {
  // field type, units, decimals, flags, Variant kind, payload
  auto put = [](const std::string& name, std::initializer_list<uint8_t> head, const Bytes& payload) {
    Seed("variant_field", name, Prefixed(head, payload));
  };
  auto bytesOf = [](auto v) {
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
  };
  const Bytes text = {'1', '2', '.', '5'};
  put("int32-from-int", {vxtInt32, 0, 0, 0, 2}, bytesOf(int32_t{42}));
  put("int64-from-text", {vxtInt64, 0, 0, 0, 9}, text);
  put("double-from-double", {vxtDouble, 0, 0, 0, 4}, bytesOf(2.5));
  put("date-from-date", {vxtDate, 0, 0, 0, 5}, bytesOf(45351.0));
  put("time-from-date", {vxtTime, 0, 0, 0, 5}, bytesOf(0.25));
  put("datetime-from-date", {vxtDateTime, 0, 0, 0, 5}, bytesOf(45351.5));
  put("datetime-from-text", {vxtDateTime, 0, 0, 0, 9}, Bytes{'2', '/', '2', '9', '/', '2', '0', '2', '4'});
  put("currency-from-currency", {vxtCurrency, 0, 0, 0, 6}, bytesOf(int64_t{123456}));
  put("bcd-from-text", {vxtBCD, 10, 2, 0, 9}, text);
  put("fmtbcd-from-text", {vxtFmtBCD, 12, 4, 0, 9}, text);
  put("string-from-wide", {vxtNullString, 10, 0, 1, 10}, Bytes{'a', 0, 'b', 0, 0xE9, 0});
  put("short-from-ansi-pad", {vxtShortString, 10, 0, 8, 9}, Bytes{'a', 'b', ' ', ' '});
  put("wide-from-ansi", {vxtWideString, 10, 0, 0, 9}, Bytes{'x', 'y'});
  put("bytes-from-bytes", {vxtByteArray, 8, 0, 4, 11}, Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9});
  put("bytes-from-empty", {vxtByteArray, 8, 0, 0, 11}, Bytes{});
  put("guid-from-text", {vxtGuid, 0, 0, 0, 9},
      [] {
        const char* g = "{01234567-89AB-CDEF-0123-456789ABCDEF}";
        return Bytes(g, g + std::strlen(g));
      }());
  put("boolean-from-bool", {vxtBoolean, 0, 0, 0, 7}, Bytes{1});
  put("extended-from-double", {vxtExtended, 0, 0, 0, 4}, bytesOf(1e300));
  put("char-from-ansi", {vxtChar, 0, 0, 2, 9}, Bytes{'c'});
  put("memo-from-bytes", {vxtBlobMemo, 0, 0, 0, 11}, Bytes{'m', 0});
}

// ---- storage ------------------------------------------------------------------------------------
void Storage() {
  const Bytes table = vxfuzz::MakeTableFile(3);
  Seed("table_file", "vx2-3-blocks", table);
  Seed("table_file", "vx2-empty", vxfuzz::MakeTableFile(0));
  Seed("table_file", "vx2-8k", vxfuzz::MakeTableFile(2, 1));
  for (int32_t kind : {0, 1, 2}) Seed("journal", "kind-" + std::to_string(kind), vxfuzz::MakeJournal(kind, table));
  // Bit arrays: bit 0; bits 0 and 20 (grown); bit 13 with a set request.
  Seed("bit_array", "bit-0", Bytes{1, 0, 0, 0, 0x01});
  Seed("bit_array", "bits-0-20", Bytes{2, 0, 0, 0, 0x01, 0x00, 0x10});
  Seed("bit_array", "bit-13", Bytes{1, 0, 0, 0, 0x00, 0x20, 0x00, 0x00, 0x00, 0x09});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vxFuzzSeeds <folder>\n");
    return 2;
  }
  gRoot = argv[1];
  vxfuzz::Startup();
  try {
    FilerValues();
    Dictionaries();
    Filters();
    Bookmarks();
    Texts();
    Variants();
    Storage();
  } catch (const EvxBaseException& e) {
    std::fprintf(stderr, "writing the seeds failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
