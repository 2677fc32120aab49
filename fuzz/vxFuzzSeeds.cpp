// Writes the seed corpus of every fuzz target, made by the engine itself:
// filer values, dictionaries and filter descriptors written by their
// writers, bookmarks written by the handlers, table files and journals
// written by the storage engine, texts and Variants the parsers accept.
//   vxFuzzSeeds <folder>     (one sub-folder per target)
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "vxFuzz.h"
#include "vxllChecksum.h"
#include "vxsrBytes.h"
#include "vxsrServerTasks.h"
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
#include "vxsdTableMapperDescriptor.h"
#include "vxdbQuery.h"
#include "vxdbStartup.h"
#include "vxnpNamedPipeTransport.h"
#include "vxosRegistry.h"
#include "vxosStringList.h"
#include "vxptBasePooledTransport.h"
#include "vxsdDataDictionaryFulltext.h"
#include "vxsdDataDictionaryRefInt.h"
#include "vxsdTableMapperDescriptorBase.h"
#include "vxseRecordCompressionEngineSmart.h"
#include "vxseStreamEngineSimple.h"
#include "vxsrServerEngine.h"
#include "vxsqlBaseFieldRef.h"
#include "vxsqlBaseScript.h"
#include "vxsqlBaseStream.h"
#include "vxsqlCondExp.h"
#include "vxsqlCondition.h"
#include "vxsqlLikePattern.h"
#include "vxsqlLiterals.h"
#include "vxsqlOrderItems.h"
#include "vxsqlQueryStartup.h"
#include "vxsqlDataDef.h"
#include "vxsqlDataManip.h"
#include "vxsqlPSM.h"
#include "vxsqlStatementsStartup.h"
#include "vxsqlTest.h"
#include "vxsqlViews.h"
#include "vxsqlQueryStartup.h"
#include "vxsqlTableExp.h"
#include "vxsqlAggregates.h"
#include "vxsqlCast.h"
#include "vxsqlSimpleFunc.h"
#include "vxsqlPredicates.h"
#include "vxsrServerStartup.h"
#include "vxreRemoteServerEngine.h"
#include "vxtmSharedMemoryTransport.h"
#include "vxtwWinsockTransport.h"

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
    Bytes b(1 + std::strlen(t.text));
    b[0] = static_cast<uint8_t>(t.locale);
    std::memcpy(b.data() + 1, t.text, b.size() - 1);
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
  for (int32_t kind : {0, 1, 2})
    Seed("journal", "sealed-kind-" + std::to_string(kind), vxfuzz::MakeJournal(kind, table, true));
  for (int32_t kind : {0, 1, 2}) {
    // The older format: check word 0, no checksums in the records.
    Bytes older = vxfuzz::MakeJournal(kind, table);
    vxsr::PutU16(older.data() + 10, 0);
    for (size_t at = 12; at + 268 <= older.size(); at += 268 + static_cast<size_t>(vxBlockSize(older[at + 8])))
      std::memset(older.data() + at + 260, 0, 8);
    Seed("journal", "older-kind-" + std::to_string(kind), older);
  }
  {
    // A chain: the sealed journal's records again as a second group, numbered above the first.
    Bytes chain = vxfuzz::MakeJournal(1, table, true);
    const size_t header = 12, groupEnd = chain.size();
    chain.insert(chain.end(), chain.begin() + header, chain.begin() + groupEnd);
    for (size_t at = groupEnd; at + 268 <= chain.size();) {
      uint8_t* r = chain.data() + at;
      const size_t size = static_cast<size_t>(vxBlockSize(r[8]));
      vxsr::PutU64(r + 244, vxsr::GetU64(r + 244) + 1);
      vxsr::PutU32(r + 264, vxCrc32(r, 264));
      at += 268 + size;
    }
    Seed("journal", "sealed-chain", chain);
  }
  // Bit arrays: bit 0; bits 0 and 20 (grown); bit 13 with a set request.
  Seed("bit_array", "bit-0", Bytes{1, 0, 0, 0, 0x01});
  Seed("bit_array", "bits-0-20", Bytes{2, 0, 0, 0, 0x01, 0x00, 0x10});
  Seed("bit_array", "bit-13", Bytes{1, 0, 0, 0, 0x00, 0x20, 0x00, 0x00, 0x00, 0x09});
}

// BLOB items: engine byte (0 segmented, 1 simple), the BLOB number, the file.
void BlobItems() {
  for (uint8_t simple : {0, 1}) {
    std::vector<uint64_t> numbers;
    const Bytes file = vxfuzz::MakeBlobFile(simple ? "vx1xSimple" : "vx1xDefault", numbers);
    for (size_t i = 0; i < numbers.size(); ++i) {
      Bytes seed(9 + file.size());
      seed[0] = simple;
      for (size_t k = 0; k < 8; ++k) seed[1 + k] = static_cast<uint8_t>(numbers[i] >> (8 * k));
      std::copy(file.begin(), file.end(), seed.begin() + 9);
      Seed("blob_items", std::string(simple ? "simple-" : "segmented-") + std::to_string(i), seed);
    }
  }
}

// ---- mapper descriptors ------------------------------------------------------------------------
void MapperStreams() {
  auto written = [](uint8_t kind, auto write) {
    TvxMemoryStream s;
    {
      TvxWriter w(&s);
      write(w);
      w.FlushBuffer();
    }
    return Prefixed({kind}, StreamBytes(s));
  };
  for (TvxDataLossAction a : {dlaFail, dlaNull, dlaBestFit}) {
    TvxFieldMapperDescriptor d("Source", a, "Target");
    d.SetUseDefault(a == dlaNull);
    Seed("mapper_stream", std::string("field-") + vxDataLossActionName(a),
         written(0, [&](TvxWriter& w) { WriteFieldMapperDescriptor(d, w, vxEngineVersion); }));
  }
  TvxDataDictionary source, target;
  for (auto* d : {&source, &target}) {
    d->GetFieldsDescriptor()->AddField("ID", "", vxtInt32, 0, 0, false);
    d->GetFieldsDescriptor()->AddField("Name", "", vxtNullString, 20, 0, false);
    d->GetTablesDescriptor()->AddTable("Lines")->GetFieldsDescriptor()->AddField("Qty", "", vxtInt32, 0, 0, false);
  }
  TvxTableMapperDescriptor m;
  m.SetMapTo("Target");
  m.MapAllTablesAndFieldsByName(&source, &target, dlaBestFit);
  Seed("mapper_stream", "table", written(1, [&](TvxWriter& w) { vxWriteTableMapperDescriptor(m, w, vxEngineVersion); }));
  TvxTableMapperDescriptor bare;
  Seed("mapper_stream", "table-bare",
       written(1, [&](TvxWriter& w) { vxWriteTableMapperDescriptor(bare, w, vxEngineVersion); }));
}

// ---- storage blocks ------------------------------------------------------------------------------
// The file-image targets make their tables themselves; a seed holds the
// target's leading values and no patch (the table as the engine wrote it),
// or a patch of one block's first bytes.
Bytes Patch(uint8_t block, uint16_t offset, const Bytes& bytes) {
  Bytes b = {block, static_cast<uint8_t>(offset), static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(bytes.size())};
  b.insert(b.end(), bytes.begin(), bytes.end());
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

Bytes U32(uint32_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)}; }
Bytes U16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }

void StorageBlocks() {
  // stream_file: mode, chain, patches.
  Seed("stream_file", "clean", Cat({{0}, U32(1)}));
  Seed("stream_file", "next-cut", Cat({{0}, U32(2), Patch(2, 16, U32(0xFFFFFFFF))}));
  Seed("stream_file", "length-wild", Cat({{0}, U32(2), Patch(2, 24, U32(0x7FFFFFFF))}));
  {
    std::unique_ptr<vxos::TStringList> map = TvxSimpleStreamEngine::NewNameMap();
    map->AddObject("Alpha", reinterpret_cast<void*>(uintptr_t{3}));
    map->AddObject("beta", reinterpret_cast<void*>(uintptr_t{7}));
    map->AddObject("Gamma", reinterpret_cast<void*>(uintptr_t{12}));
    TvxMemoryStream m;
    TvxSimpleStreamEngine::EncodeNameMap(*map, m);
    Seed("stream_file", "name-map", Prefixed({1}, StreamBytes(m)));
  }
  // record_file: two references, patches.
  const Bytes refs = Cat({U32(1), U16(1), U32(2), U16(5)});
  Seed("record_file", "clean", refs);
  Seed("record_file", "free-chain", Cat({refs, Patch(1, 28, U16(0x7FFF))}));
  Seed("record_file", "used-count", Cat({refs, Patch(2, 30, U16(0xFFFF))}));
  // heap_file: compression byte, two references, patches.
  for (uint8_t plain : {0, 1}) {
    Seed("heap_file", "clean-" + std::to_string(plain), Cat({{plain}, U32(1), U16(1), U32(2), U16(2)}));
    Seed("heap_file", "map-count-" + std::to_string(plain), Cat({{plain}, U32(1), U16(1), U32(0), U16(0), Patch(2, 20, U16(0x4000))}));
  }
  // index_file: the search record's A and B, patches.
  Seed("index_file", "clean", Cat({U32(150), U32(3)}));
  Seed("index_file", "key-count", Cat({U32(7), U32(0), Patch(1, 40, U16(0x7FFF))}));
}

// ---- record compression ----------------------------------------------------------------------------
void Compressed() {
  TvxDataDictionary d;
  auto* heap = static_cast<TvxHeapRecordDescriptor*>(
      d.AddRecordDescriptor(TvxBaseRecordDescriptor::TClass::Of<TvxHeapRecordDescriptor>()));
  TvxBaseRecordCompressionDescriptor* compression = heap->AddRecordCompressionDescriptor();
  TvxFieldsDescriptor& f = *d.GetFieldsDescriptor();
  vxfuzz::AddCompressionFields(f);
  std::unique_ptr<TvxBaseRecordCompressionEngine> e(TvxBaseRecordCompressionEngine::FromDescriptor(compression));
  Bytes record(static_cast<size_t>(f.GetRecordLength()));
  f.InitRecord(record.data());
  auto put = [&](const std::string& name) {
    Bytes out(record.size() + 64);
    out.resize(e->Compress(record.data(), out.data()));
    Seed("record_compression", name, out);
  };
  put("all-null");
  f.SetRecordFieldAsVariant(record.data(), 0, TvxVariant(int32_t{42}));
  f.SetRecordFieldAsVariant(record.data(), 1, TvxVariant(u"abcd"));
  f.SetRecordFieldAsVariant(record.data(), 2, TvxVariant(u"xy"));
  f.SetRecordFieldAsVariant(record.data(), 3, TvxVariant(u"w\u00e9"));
  f.SetRecordFieldAsVariant(record.data(), 5, TvxVariant(2.5));
  put("some");
  const struct {
    int field;
    TvxVariant value;
  } more[] = {{4, TvxVariant(true)}, {6, TvxVariant::Currency(12345)}, {10, TvxVariant(int64_t{1} << 40)},
              {11, TvxVariant::Date(45351)}, {12, TvxVariant(u"z")}, {13, TvxVariant(u"")}, {15, TvxVariant(int32_t{-3})}};
  for (const auto& m : more) {
    try {
      f.SetRecordFieldAsVariant(record.data(), m.field, m.value);
    } catch (const EvxBaseException&) {
    }
  }
  put("most");
}

// ---- descriptors -----------------------------------------------------------------------------------
template <class F>
Bytes Written(F&& write) {
  TvxMemoryStream s;
  {
    TvxWriter w(&s);
    write(w);
    w.FlushBuffer();
  }
  return StreamBytes(s);
}

void Descriptors() {
  {
    TvxBaseTableMapperDescriptor m;
    m.SetName("Orders");
    m.SetMapTo("NewOrders");
    m.AddTableMapper("Lines")->AddTableMapper("Taxes");
    m.AddTableMapper("Notes");
    Seed("descriptors", "table-mapper",
         Prefixed({0}, Written([&](TvxWriter& w) { vxWriteTableMapperDescriptor(m, w, vxEngineVersion); })));
    // No record mapper class is registered: the record mapper reader meets
    // the class name and refuses it (the table mapper stream above has none).
    Seed("descriptors", "record-mapper", Prefixed({1}, Written([&](TvxWriter& w) {
           w.WriteIdent("TvxBaseRecordMapperDescriptor");
           w.WriteInteger(int32_t{1});
         })));
  }
  auto d = std::make_unique<TvxDataDictionary>();
  TvxFieldsDescriptor& f = *d->GetFieldsDescriptor();
  f.AddField("ID", "", vxtWord32, 0, 0, true);
  f.AddField("Title", "", vxtWideString, 40, 0, false);
  f.AddField("Body", "", vxtBlobMemo, 0, 0, false);
  f.AddField("Score", "", vxtInt32, 0, 0, false);
  TvxMainIndicesDescriptor* indices = d->EnsureIndicesDescriptor();
  CompKey(indices->AddIndex("ByID", 0, nullptr, nullptr, "", vxDupNone))->AddKeyField(0);
  indices->AddIndex("Words", 0, nullptr, TvxBaseKeyDescriptor::TClass::Of<TvxMainIndexTokenKeyDescriptor>(), "",
                    vxDupAllowed);
  d->Upgrade(false);
  {
    TvxRefIntegrityDescriptor* ri = vxAddRefIntegrityDescriptor(d.get());
    TvxReferenceDescriptor* ref = ri->AddReference();
    static_cast<TvxTableTargetCursorDescriptor*>(ref->GetTargetCursor())->SetTableName("Masters");
    ref->SetTargetIndex("ByID");
    static_cast<TvxFieldSourceDescriptor*>(ref->AddSource())->SetFieldNumber(3);
    ref->AddAction();
    Seed("descriptors", "refint", Prefixed({2}, Written([&](TvxWriter& w) { ri->Write(w, vxEngineVersion); })));
  }
  {
    auto* ft = static_cast<TvxFulltextDescriptor*>(d->GetCustomDescsDescriptor()->AddCustom(
        vxFulltextName, TvxBaseCustomDescriptor::TClass::Of<TvxFulltextDescriptor>()));
    TvxFulltextIndexDescriptor* index = ft->AddFulltextIndex("", nullptr, -1);
    auto* title = static_cast<TvxFieldTokenExtractorDescriptor*>(index->GetTokenExtractorHub()->Add("Title"));
    title->SetFieldNumber(1);
    title->GetTokenFilterHub()->Add(
        "Lower", TvxBaseTokenFilterDescriptor::TClass::Of<TvxLowercaseLocaleMappingTokenFilterDescriptor>());
    static_cast<TvxWideCharSeparatorTokenFilterDescriptor*>(index->GetTokenFilterHub()->Add("Dash"))
        ->SetSeparatorChar(u'-');
    auto* words = static_cast<TvxBitArrayTokenIndexDescriptor*>(index->GetTokenIndexHub()->Add("W"));
    words->SetMaxTokenSize(24);
    Seed("descriptors", "fulltext", Prefixed({3}, Written([&](TvxWriter& w) { ft->Write(w, vxEngineVersion); })));
  }
  {
    TvxBitArrayTokenKeyDescriptor key(nullptr);
    key.SetMaxTokenSize(30);
    key.SetPerFieldIndex(true);
    key.SetLocale(0x0409);
    Seed("descriptors", "bit-array-key", Prefixed({4}, Written([&](TvxWriter& w) { key.Write(w, vxEngineVersion); })));
    TvxMainIndexTokenKeyDescriptor main(nullptr);
    main.SetIncludeLocation(true);
    Seed("descriptors", "main-index-key", Prefixed({5}, Written([&](TvxWriter& w) { main.Write(w, vxEngineVersion); })));
  }
}

// ---- field converters ------------------------------------------------------------------------------
void FieldConversions() {
  // source type, source units, target type, target units, decimals, locales, action, source bytes
  const struct {
    const char* name;
    Bytes head;
    std::string source;
  } cases[] = {
      {"null-to-int", {vxtNullString, 12, vxtInt32, 0, 0, 0, 0}, std::string("-12345\0", 7)},
      {"null-to-double", {vxtNullString, 12, vxtDouble, 0, 0, 0, 2}, std::string("1.5e3\0", 6)},
      {"short-to-int64", {vxtShortString, 20, vxtInt64, 0, 0, 0, 0}, std::string("\x0a" "9223372036")},
      {"null-to-bcd", {vxtNullString, 20, vxtBCD, 10, 2, 0, 2}, std::string("123.456\0", 8)},
      {"null-to-date-de", {vxtNullString, 20, vxtDate, 0, 0, 2, 0}, std::string("29.02.2024\0", 11)},
      {"null-to-datetime", {vxtNullString, 30, vxtDateTime, 0, 0, 1, 0}, std::string("2/29/2024 1:05:09 PM\0", 21)},
      {"wide-to-int", {vxtWideString, 8, vxtInt32, 0, 0, 0, 0}, std::string("4\0" "2\0\0\0", 6)},
      {"wide-to-null-437", {vxtWideString, 8, vxtNullString, 8, 0, 12, 2}, std::string("\xe9\0x\0\0\0", 6)},
      {"null-to-wide", {vxtNullString, 8, vxtWideString, 8, 0, 3, 0}, std::string("\x82\xe9z\0", 4)},
      {"int-to-null", {vxtInt32, 0, vxtNullString, 4, 0, 0, 0}, std::string("\x39\x30\0\0", 4)},
      {"double-to-short", {vxtDouble, 0, vxtShortString, 6, 0, 0, 2}, std::string("\0\0\0\0\0\0\xf8\x3f", 8)},
      {"bytes-to-bytes", {vxtByteArray, 6, vxtByteArray, 3, 0, 0, 2}, std::string("\x06\0abcdef", 8)},
      {"null-to-guid", {vxtNullString, 40, vxtGuid, 0, 0, 0, 0},
       std::string("{01234567-89AB-CDEF-0123-456789ABCDEF}\0", 39)},
      {"null-to-bool", {vxtNullString, 8, vxtBoolean, 0, 0, 0, 3}, std::string("true\0", 5)},
      {"currency-to-null", {vxtCurrency, 0, vxtNullString, 20, 0, 4, 0}, std::string("\x10\x27\0\0\0\0\0\0", 8)},
  };
  for (const auto& c : cases) Seed("field_convert", c.name, Cat({c.head, Bytes(c.source.begin(), c.source.end())}));
}

// ---- remote wire -----------------------------------------------------------------------------------
void Wire() {
  TvxMessageHeader h;
  h.TransportID = 7;
  h.SessionID = 9;
  h.Version = 1;
  h.Flags = 1;
  h.MessageID = 42;
  h.Kind = vxmkReply;
  h.ErrorCode = 9729;
  const std::string text = "Key violation";
  Bytes payload = Cat({U32(static_cast<uint32_t>(text.size())), Bytes(text.begin(), text.end()), Bytes{1, 2, 3}});
  h.TotalLength = static_cast<uint32_t>(vxptHeaderSize + payload.size());
  h.PieceCount = 1;
  Bytes header(vxptHeaderSize);
  vxptEncodeHeader(h, header.data());
  Seed("remote_wire", "header-text", Cat({{0}, header, payload}));
  h.Flags = 0;
  h.Version = 0;
  vxptEncodeHeader(h, header.data());
  Seed("remote_wire", "header-plain", Cat({{0}, header, Bytes{1, 2, 3}}));

  TvxBlowFishRC4 cipher(vxptCipherKey());
  TvxLogonData logon;
  logon.UserName = "admin";
  logon.Password = "secret";
  logon.Timeout = 30000;
  logon.ClientVersion = vxEngineVersion;
  Bytes block(vxptLogonSize);
  vxptBuildLogon(cipher, logon, block.data());
  Seed("remote_wire", "logon", Prefixed({1}, block));

  TvxGuid guid;
  guid.D1 = 0x12345678;
  const std::string answer = vxWinsockBuildAnswer("Main", guid);
  Seed("remote_wire", "answer", Prefixed({2}, Bytes(answer.begin(), answer.end())));

  // One message in one pipe piece: u16 length, fill, the piece.
  h.Version = 1;
  h.Flags = 0;
  h.Kind = vxmkRequest;
  h.TotalLength = vxptHeaderSize + 3;
  h.PieceCount = 1;
  vxptEncodeHeader(h, header.data());
  const Bytes piece = Cat({header, Bytes{1, 2, 3}});
  Seed("remote_wire", "pipe-one", Cat({{3}, U16(static_cast<uint16_t>(piece.size())), {0}, piece}));
  // A message of two pieces: the first 65504 bytes long (filled), then the rest.
  h.TotalLength = vxnpPieceSize + 10;
  h.PieceCount = 2;
  vxptEncodeHeader(h, header.data());
  Seed("remote_wire", "pipe-two",
       Cat({{3}, U16(static_cast<uint16_t>(vxnpPieceSize)), {0x55}, header, U16(10), {0x66}}));
}

// ---- the listening side of the transports -------------------------------------------------------
// Steps of fuzz_server_listener: 0 connect, 1 send, 2 claim, 3 close, 4 flood,
// 5 register, 6 wait, 7 callback.
void Listener() {
  TvxMessageHeader h;
  h.Version = 1;
  h.Kind = vxmkRequest;
  h.TotalLength = vxptHeaderSize + 3;
  Bytes header(vxptHeaderSize);
  vxptEncodeHeader(h, header.data());
  const Bytes request = Cat({header, Bytes{1, 2, 3}});
  const Bytes claim256 = U32(vxptMaxMessageLength);
  // A TCP and a pipe client register; each sends a request and claims 256 MB.
  Seed("server_listener", "register-claim",
       Cat({{0, 0}, {0, 1}, {5, 0}, {5, 1}, {1, 0}, U16(static_cast<uint16_t>(request.size())), request, {2, 0},
            claim256, {1}, {2, 1}, claim256, {1}, {6, 10}, {3, 0}, {3, 1}}));
  // A flood of half-sent connections over the limit, then one that registers.
  Seed("server_listener", "flood", Cat({{4, 40}, {6, 15}, {0, 0}, {5, 60}, {4, 20}, {6, 5}}));
  // Half a header that waits out the log-on time-out (300 ms).
  Bytes waits = {0, 0, 1, 0};
  const Bytes half = Bytes(header.begin(), header.begin() + 10);
  waits = Cat({waits, U16(10), half});
  for (int i = 0; i < 20; ++i) waits = Cat({waits, {6, 19}});
  Seed("server_listener", "half-sent", waits);
  // A client makes its connection a callback connection and goes.
  Seed("server_listener", "callback-gone", Cat({{0, 0}, {5, 0}, {7, 0}, {6, 5}, {3, 0}, {0, 1}, {5, 1}, {7, 1}}));
}

// ---- shared memory -------------------------------------------------------------------------------
void SharedMemory() {
  TvxMessageHeader h;
  h.Version = 1;
  h.Kind = vxmkRequest;
  h.TotalLength = vxptHeaderSize + 3;
  h.PieceCount = 1;
  Bytes header(vxptHeaderSize);
  vxptEncodeHeader(h, header.data());
  const Bytes one = Cat({header, Bytes{1, 2, 3}});
  Seed("shared_memory", "one-piece", Cat({{0}, U16(static_cast<uint16_t>(one.size())), {0}, one}));
  // Two pieces: a full first view (filled), then one byte.
  h.TotalLength = vxtmSectionSize + 1;
  h.PieceCount = 2;
  vxptEncodeHeader(h, header.data());
  Seed("shared_memory", "two-pieces", Cat({{0}, U16(vxptHeaderSize), {0x55}, header, U16(1), {0x66}, {0x66}}));
  const std::string name = "TvxSharedMemoryServer_1234_5";
  Seed("shared_memory", "handshake", Cat({{1}, Bytes(name.begin(), name.end()), {0}}));
  Bytes registry(2 * vxtmRegistryEntrySize);
  TvxSharedMemoryRegistryEntry e;
  e.Used = true;
  e.Name = "Main";
  e.Identifier.D1 = 0x12345678;
  e.Version = vxEngineVersion;
  vxtmWriteRegistryEntry(registry.data() + vxtmRegistryEntrySize, e);
  Seed("shared_memory", "registry", Prefixed({2}, registry));
  const std::string request = "\\\\box\\mailslot\\OrvaneDB\\1.0\\16000\\Client\\12_1";
  Seed("mailslot", "request", Cat({{1}, Bytes(request.begin(), request.end()), {0}}));
  const std::string answer = vxnpBuildAnswer("Main", "box", e.Identifier);
  Seed("mailslot", "answer", Prefixed({0}, Bytes(answer.begin(), answer.end())));

  // Remote replies: a batch of two records, a short string, a task status, an alias list.
  auto record = [](int32_t id, int32_t error, const std::string& data) {
    return Cat({U32(static_cast<uint32_t>(id)), U32(static_cast<uint32_t>(12 + data.size())),
                U32(static_cast<uint32_t>(error)), Bytes(data.begin(), data.end())});
  };
  Seed("remote_replies", "batch", Cat({{0}, record(0x301, 0, "abc"), record(0x301, 0, "")}));
  Seed("remote_replies", "short-string", Cat({{1}, {4}, Bytes{'/', 'd', 'b', '/'}}));
  TvxTaskStatus status;
  status.Done = 5;
  status.Finished = true;
  Bytes task(26);
  vxreWriteTaskStatus(status, task.data());
  Seed("remote_replies", "task-status", Prefixed({1}, task));
  TvxMemoryStream aliases(0);
  {
    TvxWriter w(&aliases);
    w.WriteListBegin();
    w.WriteString("Sales");
    w.WriteString("/data/sales/");
    w.WriteListEnd();
  }
  const uint8_t* a = aliases.GetMemory();
  Seed("remote_replies", "aliases", Prefixed({2}, Bytes(a, a + aliases.GetSize())));
  // Output parameters of (input, output, input-output) entries of field type 3.
  TvxMemoryStream outputs(0);
  {
    TvxWriter w(&outputs);
    w.WriteInteger(3);
    w.WriteInteger(3);
    w.WriteInteger(0);
    for (int i = 0; i < 2; ++i) {
      w.WriteInteger(3);
      w.WriteInteger(2);
      w.WriteListBegin();
      w.Write("ok", 2);
      w.WriteListEnd();
    }
  }
  const uint8_t* o = outputs.GetMemory();
  Seed("remote_replies", "parameters", Prefixed({3}, Bytes(o, o + outputs.GetSize())));
  // An opened table: cursor ID, index ID, the dictionary.
  TvxMemoryStream opened(0);
  {
    TvxWriter w(&opened);
    w.WriteInteger(5);
    w.WriteInteger(0);
  }
  TvxDataDictionary table;
  table.GetFieldsDescriptor()->AddField("ID", "", vxtInt32, 0, 0, true);
  vxWriteDictionaryToStream(table, &opened, vxEngineVersion);
  const uint8_t* t = opened.GetMemory();
  Seed("remote_replies", "opened-table", Prefixed({4}, Bytes(t, t + opened.GetSize())));
  // A filtered cursor over (ID, Name) indexed by ID: operations, each
  // followed by the replies it reads (head byte, length, bytes).
  TvxDataDictionary parts;
  parts.GetFieldsDescriptor()->AddField("ID", "", vxtInt32, 0, 0, true);
  parts.GetFieldsDescriptor()->AddField("Name", "", vxtNullString, 20, 0, false);
  static_cast<TvxCompKeyDescriptor*>(
      parts.EnsureIndicesDescriptor()->AddIndex("ByID", 0, nullptr, nullptr, "", vxDupNone)->GetKeyDescriptor())
      ->AddKeyField(0);
  auto row = [&](int32_t id) {
    TvxFieldsDescriptor* f = parts.GetFieldsDescriptor();
    Bytes r(static_cast<std::size_t>(f->GetRecordLength()));
    f->InitRecord(r.data());
    f->SetRecordFieldAsVariant(r.data(), 0, TvxVariant(id));
    return Cat({{0, static_cast<uint8_t>(r.size())}, r});
  };
  const auto ok = Bytes{0, 0};
  const Bytes bookmark = Cat({{0, static_cast<uint8_t>(parts.GetBookmarkSize(0))},
                              Bytes(static_cast<std::size_t>(parts.GetBookmarkSize(0)))});
  Seed("remote_replies", "filtered-cursor",
       Cat({{5},
            {1, 0}, {0, 4, 5, 0, 0, 0},    // FilterAdd (empty expression): handle 5
            {0},                           // FilterAddCallback: nothing sent
            {3, 0}, ok,                    // activate all: one 0x363
            {6, 1}, row(3), row(4),        // RecordGetNext: 3 is skipped
            {9}, bookmark, ok, row(6), {0x81, 0}, ok,  // GetRecordCount on the client
            {8, 1, 1}, row(5), ok,         // RecordGet of a rejected record: 8709, lock released
            {5, 0}, ok}));                 // FilterRemove (all): one 0x365
}

// ---- texts ------------------------------------------------------------------------------------------
void SqlTexts() {
  const char* texts[] = {
      "SELECT a, b AS \"Name\", COUNT(*) FROM t WHERE x >= 10 AND y <> 'it''s' ORDER BY 1 DESC",
      "INSERT INTO \"My Table\" (a, b) VALUES (1.5e-3, X'0aFF')",
      "UPDATE t SET a = a + 1 -- comment\nWHERE b IS NULL /* block\ncomment */",
      "CREATE TABLE #tmp (id INTEGER NOT NULL PRIMARY KEY, s VARCHAR(20))",
      "SELECT 12345678901234567890, .5, 1., 0x1F FROM t;",
      "DELETE FROM t WHERE name LIKE 'a%' ESCAPE '\\'",
  };
  int n = 0;
  for (const char* t : texts) {
    Seed("sql_tokenize", "text-" + std::to_string(n), Prefixed({static_cast<uint8_t>(n & 1)}, Bytes(t, t + std::strlen(t))));
    ++n;
  }
  // The same text as UTF-16 with a character beyond 8 bits.
  const std::u16string wide = u"SELECT \u00e9t\u00e9, N'\u4e2d' FROM t";
  Bytes w;
  for (char16_t c : wide) {
    w.push_back(static_cast<uint8_t>(c));
    w.push_back(static_cast<uint8_t>(c >> 8));
  }
  Seed("sql_tokenize", "wide", Prefixed({2}, w));
  // Whole scripts for the parser, one of each statement family.
  const char* scripts[] = {
      "#L+ #T 5000 SELECT DISTINCT TOP 5, 2 a, b AS x FROM t JOIN u ON t.k = u.k LEFT JOIN v USING (k) "
      "WHERE a BETWEEN 1 AND 5 AND b LIKE 'x%' OR c IN (1, 2) GROUP BY a HAVING COUNT(*) > 1 ORDER BY 1 DESC",
      "INSERT INTO t VALUES (1, 'a'); INSERT INTO t VALUES (2, 'b'); UPDATE t SET a = a + 1 WHERE b IS NULL; "
      "DELETE FROM t WHERE EXISTS (SELECT * FROM u WHERE u.a = t.a)",
      "CREATE TABLE t (a INTEGER PRIMARY KEY, b NVARCHAR(20) DEFAULT 'x' NOT NULL, c NUMERIC(10,2), "
      "CONSTRAINT ck CHECK (a > 0), FOREIGN KEY (a) REFERENCES u ON DELETE CASCADE)",
      "CREATE PROCEDURE p(IN a INT, OUT b INT) BEGIN DECLARE x INT DEFAULT 1; WHILE x < a DO SET x = x + 1; "
      "END WHILE; SET b = x; END",
      "CREATE FUNCTION f(a AS INT) RETURNS INT RETURN CASE WHEN a > 0 THEN CAST(a AS BIGINT) ELSE NULL END",
      "ALTER TABLE t ALTER COLUMN a CAST AS BIGINT RESTRICT; DROP INDEX t.i; CREATE VIEW v AS SELECT * FROM t",
      "SELECT SUBSTRING(a FROM 2 FOR 3), TRIM(LEADING 'x' FROM a), EXTRACT(YEAR FROM d), INTERVAL -'5' DAY TO "
      "HOUR, X'0aff', U&'\\0041', GUID '{00000000-0000-0000-0000-000000000000}' FROM t",
  };
  n = 0;
  for (const char* t : scripts) Seed("sql_parse", "script-" + std::to_string(n++), Prefixed({0}, Bytes(t, t + std::strlen(t))));
}

// ---- node streams -----------------------------------------------------------------------------------
// Stored statements: CREATE TABLE with its definitions, CREATE INDEX, ALTER
// TABLE, a procedure with a loop, a function, a trigger, TRY and INSERT.
void SqlStatementStreams() {
  vxSqlStatementsStartup();
  auto write = [](const TvxSqlNode& node) {
    TvxMemoryStream s;
    TvxSqlPSMWriter w(&s);
    w.WriteNode(node);
    return Bytes(s.GetMemory(), s.GetMemory() + s.GetSize());
  };
  auto column = [](TvxSqlNode* parent, const char* name) {
    auto c = std::make_unique<TvxSqlColumn>(parent);
    c->scSetName(name);
    return c;
  };
  auto intExpr = [](TvxSqlNode* parent, int64_t v) {
    auto e = std::make_unique<TvxSqlSimpleExpression>(parent);
    auto t = std::make_unique<TvxSqlTerm>(e.get());
    auto f = std::make_unique<TvxSqlFacLit>(t.get());
    auto l = std::make_unique<TvxSqlIntegerLiteral>(f.get());
    l->Value = v;
    f->SetOperand(std::move(l));
    t->AddFactor(std::move(f));
    e->AddTerm(std::move(t));
    return e;
  };
  auto cond = [&](TvxSqlNode* parent, int64_t a, uint8_t relation, int64_t b) {
    auto c = std::make_unique<TvxSqlCondExp>(parent);
    auto t = std::make_unique<TvxSqlCondTerm>(c.get());
    auto f = std::make_unique<TvxSqlCondFactor>(t.get());
    auto p = std::make_unique<TvxSqlCPSimple>(f.get());
    p->Left = intExpr(p.get(), a);
    p->Right = intExpr(p.get(), b);
    p->Relation = relation;
    f->SetPredicate(std::move(p));
    t->AddFactor(std::move(f));
    c->AddTerm(std::move(t));
    return c;
  };
  {
    TvxSqlCREATETABLE t(nullptr, nullptr);
    t.TableName.Set("Orders");
    t.BlockSize = 8;
    t.Description.Set(u"orders");
    auto id = std::make_unique<TvxSqlTableElement>(&t);
    id->Column = column(id.get(), "ID");
    id->FieldType = vxtAutoInc;
    id->AutoIncSeed = 10;
    id->PrimaryKey = true;
    t.AddElement(std::move(id));
    auto name = std::make_unique<TvxSqlTableElement>(&t);
    name->Column = column(name.get(), "Name");
    name->FieldType = vxtNullString;
    name->Size = 20;
    name->DefaultKind = 1;
    auto lit = std::make_unique<TvxSqlStringLiteral>(name.get());
    lit->SetText(u"none");
    name->DefaultLiteral = std::move(lit);
    name->References = true;
    name->ReferencedTable.Set("Names");
    name->ReferencedColumn = column(name.get(), "Text");
    name->CheckCondition = cond(name.get(), 1, vxsrLess, 2);
    t.AddElement(std::move(name));
    auto key = std::make_unique<TvxSqlTableConstraint>(&t);
    key->Unique = true;
    key->AddColumn(column(key.get(), "Name"));
    key->AddReferencedColumn(column(key.get(), "X"));
    t.AddConstraint(std::move(key));
    t.AddCloneName(nullptr, nullptr)->TableName.Set("Other");
    Seed("sql_statement_stream", "create-table", write(t));

    TvxSqlCREATEINDEX ix(nullptr, nullptr);
    ix.IndexName.Set("IX");
    ix.TableName.Set("Orders");
    auto e = std::make_unique<TvxSqlIndexElement>(&ix);
    e->Column = column(e.get(), "Name");
    e->Descending = true;
    e->NullsOrder = 4;
    ix.AddElement(std::move(e));
    Seed("sql_statement_stream", "create-index", write(ix));

    TvxSqlALTERTABLE alter(nullptr, nullptr);
    alter.AlterKind = vxakAlterColumn;
    alter.TableName.Set("Orders");
    alter.Column = column(&alter, "Name");
    alter.Cast = true;
    alter.NewFieldType = vxtWideString;
    alter.NewSize = 40;
    alter.NewCompareFlags = std::make_unique<TvxSqlCompareFlags>(&alter);
    Seed("sql_statement_stream", "alter-table", write(alter));
  }
  {
    TvxSqlCREATEPROC p(nullptr, nullptr);
    p.Name.Set("P");
    p.AddParam("n", vxtInt32, 0, nullptr, 0, 0, "", 0, "", 0, 0);
    p.AddParam("r", vxtInt32, 2, nullptr, 0, 0, "", 0, "", 0, 0);
    p.Body = std::make_unique<TvxSqlStatementBlock>(&p, nullptr);
    auto* declare = new TvxSqlDECLAREStatement(p.Body.get(), nullptr);
    declare->DeclareVariables({"i", "j"}, vxtInt32, 0, 0, "", 0, "", 0, 1, std::make_unique<TvxSqlIntegerLiteral>(declare));
    p.Body->Add(declare);
    auto* loop = new TvxSqlWHILE(p.Body.get(), nullptr);
    loop->Condition = cond(loop, 1, vxsrLess, 2);
    loop->Body = std::make_unique<TvxSqlStatementBlock>(loop, nullptr);
    auto* branch = new TvxSqlIfStatement(loop->Body.get(), nullptr);
    branch->Condition = cond(branch, 1, vxsrEqual, 1);
    branch->ThenBlock = std::make_unique<TvxSqlStatementBlock>(branch, nullptr);
    branch->ThenBlock->Add(new TvxSqlBreakStatement(branch->ThenBlock.get(), nullptr));
    branch->AddElseIf(cond(branch, 2, vxsrEqual, 2), std::make_unique<TvxSqlStatementBlock>(branch, nullptr));
    loop->Body->Add(branch);
    p.Body->Add(loop);
    auto* set = new TvxSqlSETStatement(p.Body.get(), nullptr);
    set->Name.Set("r");
    set->Kind = 2;
    set->Expression = cond(set, 3, vxsrGreater, 2);
    p.Body->Add(set);
    auto* call = new TvxSqlExecStatement(p.Body.get(), nullptr);
    call->RoutineName.Set("Q");
    call->AddArgument(intExpr(call, 7));
    p.Body->Add(call);
    Seed("sql_statement_stream", "procedure", write(p));

    TvxSqlCREATEFUNC f(nullptr, nullptr);
    f.Name.Set("F");
    f.AddParam("a", vxtInt32, nullptr, 0, 0, "", 0, "", 0, 0);
    f.SetReturnType(vxtInt32, 0, 0, "", 0, "", 0);
    f.Body = std::make_unique<TvxSqlStatementBlock>(&f, nullptr);
    auto* ret = new TvxSqlRETURN(f.Body.get(), nullptr);
    ret->Value = cond(ret, 1, 0, 0);
    f.Body->Add(ret);
    Seed("sql_statement_stream", "function", write(f));

    TvxSqlCREATETRIGGER tr(nullptr, nullptr);
    tr.Name.Set("Tr");
    tr.TableName.Set("Orders");
    tr.Events = 3;
    tr.Body = std::make_unique<TvxSqlStatementBlock>(&tr, nullptr);
    auto* log = new TvxSqlLogStatement(tr.Body.get(), nullptr);
    log->AddExpression(intExpr(log, 1));
    tr.Body->Add(log);
    tr.WhenCondition = cond(&tr, 1, vxsrEqual, 1);
    Seed("sql_statement_stream", "trigger", write(tr));
  }
  {
    TvxSqlTRY t(nullptr, nullptr);
    t.Body = std::make_unique<TvxSqlStatementBlock>(&t, nullptr);
    auto* signal = new TvxSqlTHROW(t.Body.get(), nullptr);
    signal->Expression = intExpr(signal, 1);
    t.Body->Add(signal);
    auto phrase = std::make_unique<TvxSqlCatchBlock>(&t);
    phrase->Condition = cond(phrase.get(), 1, vxsrEqual, 1);
    t.AddCatch(std::move(phrase));
    Seed("sql_statement_stream", "try", write(t));

    TvxSqlINSERT ins(nullptr, nullptr);
    ins.TableName.Set("Orders");
    ins.DefaultValues = true;
    Seed("sql_statement_stream", "insert", write(ins));
    TvxSqlBeginTransaction begin(nullptr, nullptr);
    begin.Snapshot = true;
    Seed("sql_statement_stream", "begin", write(begin));
    TvxSqlDROPROUTINE drop(nullptr, nullptr);
    drop.Name.Set("F");
    drop.IfExists = true;
    Seed("sql_statement_stream", "drop-routine", write(drop));
  }
}

void SqlNodeStreams() {
  auto write = [](const TvxSqlNode& node) {
    TvxMemoryStream s;
    TvxSqlPSMWriter w(&s);
    w.WriteNode(node);
    return Bytes(s.GetMemory(), s.GetMemory() + s.GetSize());
  };
  // A script: an ATOMIC block with a nested block and SET PASSWORDS.
  TvxSqlBlock script(nullptr, nullptr);
  auto* block = new TvxSqlStatementBlock(&script, nullptr);
  block->Atomic = 1;
  block->Add(new TvxSqlStatementBlock(block, nullptr));
  script.Add(block);
  auto* pw = new TvxSqlSetPasswords(&script, nullptr);
  pw->Mode = 3;
  pw->Passwords = std::make_unique<std::vector<std::string>>(std::vector<std::string>{"secret", "o'key"});
  script.Add(pw);
  Seed("sql_node_stream", "script", write(script));
  // A node list of names.
  TvxSqlNodeList list(&script);
  auto* column = new TvxSqlColumn(&script);
  column->scSetName("Order Date");
  list.Add(column);
  auto* item = new TvxSqlInsertItem(&script);
  item->Name.Set("Qty");
  list.Add(item);
  auto* ref = new TvxSqlFieldRef(&script);
  ref->sfrSetFieldName("Price");
  ref->sfrSetTableName("T");
  list.Add(ref);
  Seed("sql_node_stream", "list", write(list));
  // Queries: a SELECT over a join with GROUP BY, and a UNION ALL of two SELECTs.
  {
    vxSqlQueryStartup();
    auto column = [](TvxSqlNode* parent, const std::string& table, const std::string& name) {
      auto e = std::make_unique<TvxSqlSimpleExpression>(parent);
      auto* t = e->AddTerm(std::make_unique<TvxSqlTerm>(e.get()));
      auto* f = static_cast<TvxSqlFacColumn*>(t->AddFactor(std::make_unique<TvxSqlFacColumn>(t)));
      auto r = std::make_unique<TvxSqlFieldRef>(f);
      r->sfrSetTableName(table);
      r->sfrSetFieldName(name);
      f->SetFieldRef(std::move(r));
      return e;
    };
    TvxSqlSELECT* select = nullptr;
    auto query = TvxSqlTableExp::MakeForSelect(&script, select);
    select->Distinct = true;
    select->TopCount = 10;
    auto* item = new TvxSqlSelection(select);
    item->SetExpression(column(item, "a", "k"));
    item->SetAlias("Key");
    select->ssEnsureSelectionList()->Add(item);
    auto* ref = new TvxSqlTableRef(select);
    auto joinExp = std::make_unique<TvxSqlTableExp>(ref, nullptr);
    joinExp->Join = std::make_unique<TvxSqlJoinTableExp>(joinExp.get(), nullptr);
    joinExp->Join->Kind = 4;
    joinExp->Join->sjEnsureLeft()->SetTableName("a");
    joinExp->Join->sjEnsureRight()->SetTableName("b");
    joinExp->Join->UsingList = std::make_unique<TvxSqlUsingList>(joinExp->Join.get());
    joinExp->Join->UsingList->AddName("k");
    ref->SetTableExp(std::move(joinExp));
    ref->SetAlias("j");
    select->TableRefList->Add(ref);
    auto* group = new TvxSqlGroupColumn(select);
    group->Column.Set("k");
    select->ssEnsureGroupList()->Add(group);
    auto term = std::make_unique<TvxSqlNonJoinTableTerm>(query.get());
    auto* second = term->sntEnsureFirst();
    second->Select = std::make_unique<TvxSqlSELECT>(second, nullptr);
    auto* item2 = new TvxSqlSelection(second->Select.get());
    item2->SetExpression(column(item2, "", "k"));
    second->Select->ssEnsureSelectionList()->Add(item2);
    auto* ref2 = new TvxSqlTableRef(second->Select.get());
    ref2->SetTableName("c");
    second->Select->TableRefList->Add(ref2);
    query->AddTerm(std::move(term), 0, true);
    Seed("sql_node_stream", "query", write(*query));
    TvxSqlValueListList values(&script);
    auto* row = new TvxSqlValueList(&script);
    auto* v1 = new TvxSqlValueItem(&script);
    v1->Default = true;
    row->AddItem(v1);
    row->AddItem(new TvxSqlValueItem(&script));
    values.AddRow(row);
    Seed("sql_node_stream", "values", write(values));
  }
  // The old form of a node: no marker, no version.
  Bytes old = {12};
  for (char c : std::string("TvxSqlColumn")) old.push_back(static_cast<uint8_t>(c));
  for (uint8_t b : Bytes{4, 0, 0, 0, 'N', 'a', 'm', 'e'}) old.push_back(b);
  Seed("sql_node_stream", "old-form", old);
  // A value expression with every literal kind, a column and a product.
  {
    TvxSqlSimpleExpression e(&script);
    auto addLiteral = [&](std::unique_ptr<TvxSqlLiteral> literal, uint8_t op, bool negated) {
      auto* term = e.AddTerm(std::make_unique<TvxSqlTerm>(&e));
      term->Operator = op;
      auto* f = static_cast<TvxSqlFacLit*>(term->AddFactor(std::make_unique<TvxSqlFacLit>(term)));
      f->Negated = negated ? 1 : 0;
      f->SetOperand(std::move(literal));
      return term;
    };
    auto i = std::make_unique<TvxSqlIntegerLiteral>(nullptr);
    i->Value = 42;
    auto* product = addLiteral(std::move(i), 0, true);
    auto* col = static_cast<TvxSqlFacColumn*>(product->AddFactor(std::make_unique<TvxSqlFacColumn>(product)));
    col->Operator = 1;
    auto ref = std::make_unique<TvxSqlFieldRef>(col);
    ref->sfrSetFieldName("Price");
    col->SetFieldRef(std::move(ref));
    auto f = std::make_unique<TvxSqlFloatLiteral>(nullptr);
    f->SetText("1.5E3");
    addLiteral(std::move(f), 0, false);
    auto str = std::make_unique<TvxSqlStringLiteral>(nullptr);
    str->SetText(u"it''s");
    addLiteral(std::move(str), 2, false);
    auto u = std::make_unique<TvxSqlUnicodeLiteral>(nullptr);
    u->SetText(u"!0041");
    u->SetEscapeText(u"!");
    addLiteral(std::move(u), 2, false);
    auto b = std::make_unique<TvxSqlBlobLiteral>(nullptr);
    b->SetText("[0A1B]");
    addLiteral(std::move(b), 2, false);
    auto d = std::make_unique<TvxSqlTimestampLiteral>(nullptr);
    d->SetText("'2024-02-29 10:11:12.013'");
    addLiteral(std::move(d), 1, false);
    auto iv = std::make_unique<TvxSqlIntervalLiteral>(nullptr);
    iv->SetText("'1 02:03:04'");
    iv->Leading = vxifDay;
    iv->Trailing = vxifSecond;
    addLiteral(std::move(iv), 0, false);
    auto g = std::make_unique<TvxSqlGuidLiteral>(nullptr);
    g->SetText("{00000000-0000-0000-0000-000000000001}");
    addLiteral(std::move(g), 0, false);
    auto bo = std::make_unique<TvxSqlBooleanLiteral>(nullptr);
    bo->Value = TvxVariant(true);
    addLiteral(std::move(bo), 0, false);
    addLiteral(std::make_unique<TvxSqlNullLiteral>(nullptr), 0, false);
    Seed("sql_node_stream", "expression", write(e));
    TvxSqlSimpleExpressionList items(&script);
    items.Add(e.Clone(&script).release());
    Seed("sql_node_stream", "expression-list", write(items));
    // A condition: (e <= 42 AND NOT e) OR e <> 'x', and e in parentheses as a factor.
    TvxSqlCondExp cond(&script);
    auto* t1 = cond.AddTerm(std::make_unique<TvxSqlCondTerm>(&cond));
    auto* f1 = t1->AddFactor(std::make_unique<TvxSqlCondFactor>(t1));
    auto p1 = std::make_unique<TvxSqlCPSimple>(f1);
    p1->Left.reset(static_cast<TvxSqlSimpleExpression*>(e.Clone(p1.get()).release()));
    p1->Relation = 2;
    p1->Right.reset(static_cast<TvxSqlSimpleExpression*>(e.Clone(p1.get()).release()));
    f1->SetPredicate(std::move(p1));
    auto* f2 = t1->AddFactor(std::make_unique<TvxSqlCondFactor>(t1));
    f2->Not = 1;
    auto p2 = std::make_unique<TvxSqlCPSimple>(f2);
    p2->Left.reset(static_cast<TvxSqlSimpleExpression*>(e.Clone(p2.get()).release()));
    f2->SetPredicate(std::move(p2));
    cond.AddTerm(std::unique_ptr<TvxSqlCondTerm>(static_cast<TvxSqlCondTerm*>(t1->Clone(&cond).release())));
    Seed("sql_node_stream", "condition", write(cond));
    TvxSqlFacCond paren(&script);
    paren.Negated = 1;
    paren.SetOperand(cond.Clone(&paren));
    Seed("sql_node_stream", "parenthesised", write(paren));
    // ORDER BY items: a qualified column, descending, with locale, IGNORE
    // CASE, a null order and a collation name.
    TvxSqlOrderList order(&script);
    auto* oi = new TvxSqlOrderItem(&script);
    oi->Column = std::make_unique<TvxSqlOrderColumn>(oi);
    oi->Column->Table.Set("T");
    oi->Column->Column.Set("Price");
    oi->Desc = true;
    oi->Locale = 1033;
    oi->IgnoreCase = true;
    oi->NullOrder = 4;
    oi->SetCollation("English");
    order.Add(oi);
    Seed("sql_node_stream", "order-list", write(order));
    // Every special function, CAST, the length functions and an aggregate,
    // each as a factor of one sum.
    TvxSqlSimpleExpression funcs(&script);
    auto part = [&](TvxSqlNode* parent) {
      return TvxSqlExprPtr(static_cast<TvxSqlSimpleExpression*>(e.Clone(parent).release()));
    };
    auto addFunc = [&](std::unique_ptr<TvxSqlSimpleFunc> fn) {
      auto* term = funcs.AddTerm(std::make_unique<TvxSqlTerm>(&funcs));
      auto* fac = static_cast<TvxSqlFacFunc*>(term->AddFactor(std::make_unique<TvxSqlFacFunc>(term)));
      fac->SetOperand(std::move(fn));
    };
    auto cs = std::make_unique<TvxSqlsfCase>(nullptr);
    cs->AddWhen(std::unique_ptr<TvxSqlCondExp>(static_cast<TvxSqlCondExp*>(cond.Clone(nullptr).release())), part(nullptr));
    cs->AddWhen(std::unique_ptr<TvxSqlCondExp>(static_cast<TvxSqlCondExp*>(cond.Clone(nullptr).release())), nullptr);
    cs->SetElse(part(nullptr));
    addFunc(std::move(cs));
    auto simple = std::make_unique<TvxSqlsfCase>(nullptr);
    simple->SetOperand(part(nullptr));
    simple->AddSimpleWhen(part(nullptr), part(nullptr));
    addFunc(std::move(simple));
    auto co = std::make_unique<TvxSqlsfCoalesce>(nullptr);
    co->AddArgument(part(nullptr));
    co->AddArgument(part(nullptr));
    addFunc(std::move(co));
    auto pos = std::make_unique<TvxSqlsfPosition>(nullptr);
    pos->Search = part(nullptr);
    pos->Source = part(nullptr);
    pos->Units = 1;
    addFunc(std::move(pos));
    auto sub = std::make_unique<TvxSqlsfSubString>(nullptr);
    sub->Source = part(nullptr);
    sub->Start = part(nullptr);
    sub->Length = part(nullptr);
    addFunc(std::move(sub));
    auto trim = std::make_unique<TvxSqlsfTrim>(nullptr);
    trim->Character = part(nullptr);
    trim->Source = part(nullptr);
    trim->Kind = 2;
    addFunc(std::move(trim));
    auto ex = std::make_unique<TvxSqlsfExtract>(nullptr);
    ex->Source = part(nullptr);
    ex->Part = 6;
    addFunc(std::move(ex));
    auto ni = std::make_unique<TvxSqlsfNullIf>(nullptr);
    ni->First = part(nullptr);
    ni->Second = part(nullptr);
    addFunc(std::move(ni));
    addFunc(std::make_unique<TvxSqlsfSystemRow>(nullptr));
    auto cast = std::make_unique<TvxSqlsfCast>(nullptr);
    cast->Source = part(nullptr);
    cast->TargetType = 28;
    cast->TargetSize = 10;
    cast->TargetDecimals = 2;
    addFunc(std::move(cast));
    auto cl = std::make_unique<TvxSqlsfCharLen>(nullptr);
    cl->Argument = part(nullptr);
    cl->Units = 1;
    addFunc(std::move(cl));
    auto ol = std::make_unique<TvxSqlsfOctetLen>(nullptr);
    ol->Argument = part(nullptr);
    addFunc(std::move(ol));
    auto* aggTerm = funcs.AddTerm(std::make_unique<TvxSqlTerm>(&funcs));
    auto* aggFac = static_cast<TvxSqlFacAgg*>(aggTerm->AddFactor(std::make_unique<TvxSqlFacAgg>(aggTerm)));
    auto agg = std::make_unique<TvxSqlAggregate>(nullptr);
    agg->Kind = 7;
    agg->Distinct = 1;
    agg->Argument = part(agg.get());
    aggFac->SetOperand(std::move(agg));
    Seed("sql_node_stream", "functions", write(funcs));
    // The other predicates: e BETWEEN e AND e, e IS NOT NULL, e IN (e),
    // e NOT LIKE e ESCAPE e IGNORE CASE, CONTAINS(FT, e), and compare flags.
    auto expr = [&](TvxSqlNode* parent) {
      return std::unique_ptr<TvxSqlSimpleExpression>(static_cast<TvxSqlSimpleExpression*>(e.Clone(parent).release()));
    };
    TvxSqlCondExp preds(&script);
    auto* pt = preds.AddTerm(std::make_unique<TvxSqlCondTerm>(&preds));
    auto* fb = pt->AddFactor(std::make_unique<TvxSqlCondFactor>(pt));
    auto between = std::make_unique<TvxSqlCPBetween>(fb);
    between->Operand = expr(between.get());
    between->Lower = expr(between.get());
    between->Upper = expr(between.get());
    fb->SetPredicate(std::move(between));
    auto* fi = pt->AddFactor(std::make_unique<TvxSqlCondFactor>(pt));
    auto is = std::make_unique<TvxSqlCPIs>(fi);
    is->Operand = expr(is.get());
    is->Not = 1;
    fi->SetPredicate(std::move(is));
    auto* fn = pt->AddFactor(std::make_unique<TvxSqlCondFactor>(pt));
    auto in = std::make_unique<TvxSqlCPIn>(fn);
    in->Operand = expr(in.get());
    auto list = std::make_unique<TvxSqlInSimple>(in.get());
    list->List = std::make_unique<TvxSqlSimpleExpressionList>(list.get());
    list->List->Add(expr(list->List.get()).release());
    in->InOperand = std::move(list);
    fn->SetPredicate(std::move(in));
    auto* fl = pt->AddFactor(std::make_unique<TvxSqlCondFactor>(pt));
    auto like = std::make_unique<TvxSqlCPLike>(fl);
    like->Operand = expr(like.get());
    like->Pattern = expr(like.get());
    like->Escape = expr(like.get());
    like->Not = 1;
    like->IgnoreCase = 1;
    fl->SetPredicate(std::move(like));
    auto* ct = preds.AddTerm(std::make_unique<TvxSqlCondTerm>(&preds));
    auto* fc = ct->AddFactor(std::make_unique<TvxSqlCondFactor>(ct));
    auto contains = std::make_unique<TvxSqlCPContains>(fc);
    contains->SetIndexName("FT");
    auto* st = contains->AddTerm(std::make_unique<TvxSqlFullTextSearchTerm>(contains.get()));
    auto* sf = st->AddFactor(std::make_unique<TvxSqlFullTextSearchFactor>(st));
    sf->Expression = expr(sf);
    sf->Not = 1;
    fc->SetPredicate(std::move(contains));
    Seed("sql_node_stream", "predicates", write(preds));
    TvxSqlCompareFlags flags(&script);
    flags.IgnoreWidth = true;
    flags.UseStringSort = true;
    Seed("sql_node_stream", "compare-flags", write(flags));
  }
  // Literal texts: kind, leading and trailing interval field, escape, text.
  const struct {
    uint8_t kind, lead, trail, escape;
    const char* text;
  } literals[] = {{0, 0, 0, 0, "1.5E3"},          {1, 0, 0, 1, "it''s"},
                  {2, 0, 0, 0, "A\\0042\\+01F600"}, {2, 0, 0, '!', "x!0041!!"},
                  {3, 0, 0, 0, "[0A1Bff]"},       {4, 0, 0, 0, "'2024-02-29'"},
                  {5, 0, 0, 0, "'10:11:12.013'"}, {6, 0, 0, 0, "'2024-02-29 10:11:12'"},
                  {7, 0, 0, 0, "{0a1b2c3d-0000-1111-2222-333344445555}"},
                  {8, 1, 2, 0, "'1-6'"},          {8, 3, 6, 1, "'1 02:03:04'"},
                  {8, 5, 6, 0, "'10:30'"}};
  int n = 0;
  for (const auto& l : literals)
    Seed("sql_literal_text", "literal-" + std::to_string(n++),
         Cat({{l.kind, l.lead, l.trail, l.escape}, Bytes(l.text, l.text + std::strlen(l.text))}));
  // LIKE patterns: flags, escape unit, pattern length, pattern, text (UTF-16LE).
  const struct {
    uint8_t flags;
    char escape;
    const char* pattern;
    const char* text;
  } likes[] = {{0, 0, "abc", "abc"},   {1, 0, "abc", "ABC"},   {0, 0, "%x%xy", "axxy"}, {0, 0, "ab%b", "ab"},
               {2, '\\', "a\\%b", "a%b"}, {2, '\\', "a\\_b", "a_b"}, {0, 0, "1_", "12"}, {0, 0, "%%", ""},
               {2, '!', "!!%!", "!x!"}};
  n = 0;
  for (const auto& l : likes) {
    std::vector<uint8_t> in{l.flags, static_cast<uint8_t>(l.escape), 0};
    const size_t plen = std::strlen(l.pattern);
    in.push_back(static_cast<uint8_t>(plen));
    in.push_back(0);
    for (const char* c = l.pattern; *c; ++c) in.insert(in.end(), {static_cast<uint8_t>(*c), 0});
    for (const char* c = l.text; *c; ++c) in.insert(in.end(), {static_cast<uint8_t>(*c), 0});
    Seed("like_pattern", "like-" + std::to_string(n++), in);
  }
}

void FilterTexts() {
  const struct {
    uint8_t options;
    const char* text;
  } texts[] = {{0, "Id = 3"},
               {0, "(Id = 1 OR Id = 2) AND Price > 20"},
               {1, "Name = 'alpha*'"},
               {2, "Name <> 'O''Brien' and not Flag"},
               {0, "Day >= '01/15/2024' AND Stamp < '2/29/2024 11:00:00 PM'"},
               {0, "Small < -5 or Big = 5000000000000 or Ratio >= 0.25"},
               {0, "Name IS NULL OR Wide IS NOT NULL"},
               {0, "Name LIKE 'Al%'"},
               {0, "Amount = 1.5 AND Count <> 7 AND Clock > '08:00:00'"},
               {0, "Flag = True"}};
  int n = 0;
  for (const auto& t : texts) {
    const size_t len = std::strlen(t.text);
    Seed("filter_text", "text-" + std::to_string(n++),
         Cat({{t.options}, U16(static_cast<uint16_t>(len)), Bytes(t.text, t.text + len), Bytes(64, 0)}));
  }
}

// ---- configuration ----------------------------------------------------------------------------------
void Configuration() {
  vxfuzz::ClearFolder();
  {
    vxos::TRegistryKey key("/db/seed.cfg");
    key.SetText("ServerName", "Main");
    key.SetText("Aliases", "Sales=/data/sales;Stock=/data/stock");
    key.SetText("Lines", "one\\two\nthree\r");
    key.SetInteger("MaxRAM", 64);
    key.SetInteger("Port", -16000);
  }
  // The key file is in the fuzz file system; the seed is its content.
  Seed("registry_key", "written", vxfuzz::GetFile("/db/seed.cfg"));
  vxfuzz::ClearFolder();

  vxServerStartup();
  {
    TvxServerEngine e;
    e.SetServerName("Main");
    e.SetMaxRAM(64);
    e.SetTempStorePath("/tmp/x");
    e.SetOptions(0);
    Seed("server_settings", "engine", Prefixed({0}, Written([&](TvxWriter& w) { e.SaveSettingsToStream(w); })));
    TvxSimpleAliasHandler h;
    h.Add("Sales", "/data/sales");
    h.Add("Stock", "/data/stock");
    Seed("server_settings", "aliases", Prefixed({1}, Written([&](TvxWriter& w) { h.SaveSettingsToStream(w); })));
  }
}

}  // namespace

// client_field: engine field type, units (16 bits), decimals, flags, then
// the stored field's bytes (or, with flag 4, the framework buffer).
void ClientFields() {
  auto put = [](const std::string& name, std::initializer_list<uint8_t> head, const Bytes& payload) {
    Seed("client_field", name, Prefixed(head, payload));
  };
  put("int32", {vxtInt32, 0, 0, 0, 0}, {0x78, 0x56, 0x34, 0x12});
  put("byte-from-word", {vxtByte, 0, 0, 0, 4}, {0x2C, 0x01});
  put("bcd-10-2", {vxtBCD, 10, 0, 2, 0}, {0x40, 0xE2, 0x01, 0, 0, 0, 0, 0});
  put("shortstring-utf8", {vxtShortString, 10, 0, 0, 3}, {3, 'a', 0xC3, 0xA9});
  put("nullstring-padded", {vxtNullString, 6, 0, 6, 0}, {'a', 'b', 0});
  put("nullstring-translated-in", {vxtNullString, 6, 0, 6, 7}, {0xE9, ' ', ' ', 0});
  put("widestring", {vxtWideString, 4, 0, 0, 0}, {'a', 0, 'b', 0, 0, 0});
  put("guid-text", {vxtGuid, 0, 0, 0, 4}, Bytes(reinterpret_cast<const uint8_t*>("{12345678-1234-5678-9ABC-DEF0012345FF}"),
                                                reinterpret_cast<const uint8_t*>("{12345678-1234-5678-9ABC-DEF0012345FF}") + 38));
  put("currency", {vxtCurrency, 0, 0, 0, 0}, {0x39, 0x30, 0, 0, 0, 0, 0, 0});
}

// task_status: records of a running, a finished and a cancelled task,
// written by the engine.
void TaskStatuses() {
  auto put = [](const char* name, const TvxTaskStatus& s) {
    Bytes b(vxTaskStatusSize);
    vxWriteTaskStatus(s, b.data());
    Seed("task_status", name, b);
  };
  TvxTaskStatus s;
  s.StartTick = 1000;
  s.LastChangeTick = 1500;
  s.Total = 25;
  s.Done = 10;
  s.SecondCount = 10;
  s.PercentDone = 40;
  put("running", s);
  s.Done = s.SecondCount = 25;
  s.PercentDone = 100;
  s.Finished = true;
  put("finished", s);
  s.Total = 4000000000u;
  s.Done = 2000000000u;
  s.Result = 13062;
  s.PercentDone = 50;
  put("cancelled-large", s);
}

// batch_stream: insert requests in the batch form, the records written by
// the fields descriptor of the target's table ("ID", "Data" BLOB).
// mapping_bookmark: bookmarks written by the handlers of the mapping
// cursor's index (number 0, key "Key") and of the source's ("ByID", 1).
void ServerCursors() {
  {
    TvxDataDictionary d;
    TvxFieldsDescriptor* f = d.GetFieldsDescriptor();
    f->AddField("ID", "", vxtInt32, 0, 0, false);
    f->AddField("Data", "", vxtBlob, 0, 0, false);
    const size_t length = static_cast<size_t>(f->GetRecordLength());
    auto u32 = [](Bytes& b, uint32_t v) {
      for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    // `ids` records, each block `extra` bytes longer than a record; a BLOB
    // item after the blocks for the records whose id is odd when `blobs`.
    auto batch = [&](const std::vector<int32_t>& ids, size_t extra, bool blobs) {
      Bytes b(4, 0);
      u32(b, static_cast<uint32_t>(ids.size()));
      const size_t items = 8 + ids.size() * (4 + length + extra);
      size_t itemAt = items;
      Bytes tail;
      for (int32_t id : ids) {
        Bytes rec(length);
        f->InitRecord(rec.data());
        f->SetRecordField(0, rec.data(), &id);
        if (blobs && id % 2) {
          const uint64_t offset = itemAt;
          f->SetRecordField(1, rec.data(), &offset);
          const std::string text = "item " + std::to_string(id);
          u32(tail, static_cast<uint32_t>(text.size()));
          tail.insert(tail.end(), text.begin(), text.end());
          itemAt += 4 + text.size();
        } else {
          f->SetRecordFieldNull(1, rec.data(), true);
        }
        u32(b, static_cast<uint32_t>(length + extra));
        b.insert(b.end(), rec.begin(), rec.end());
        b.insert(b.end(), extra, 0);
      }
      b.insert(b.end(), tail.begin(), tail.end());
      return b;
    };
    Seed("batch_stream", "two", batch({1, 2}, 0, false));
    Seed("batch_stream", "longer-blocks", batch({4, 6, 8}, 12, false));
    Seed("batch_stream", "blobs", batch({1, 2, 3}, 0, true));
    Seed("batch_stream", "duplicate-key", batch({5, 5}, 0, false));
  }
  {
    TvxDataDictionary mapped;
    mapped.GetFieldsDescriptor()->AddField("Payload", "", vxtBlob, 0, 0, false);
    mapped.GetFieldsDescriptor()->AddField("Key", "", vxtInt32, 0, 0, false);
    TvxIndexDescriptor* own = mapped.EnsureIndicesDescriptor()->AddIndex("ByID", 0, nullptr, nullptr, "", vxDupNone);
    CompKey(own)->AddKeyField(1);
    TvxDataDictionary source;
    source.GetFieldsDescriptor()->AddField("ID", "", vxtInt32, 0, 0, false);
    source.GetFieldsDescriptor()->AddField("Data", "", vxtBlob, 0, 0, false);
    TvxIndexDescriptor* theirs = source.EnsureIndicesDescriptor()->AddIndex("ByID", 0, nullptr, nullptr, "", vxDupNone);
    CompKey(theirs)->AddKeyField(0);
    std::unique_ptr<TvxBaseKeyEngine> ownKeys(TvxBaseKeyEngine::CreateFor(own->GetKeyDescriptor()));
    std::unique_ptr<TvxBaseKeyEngine> sourceKeys(TvxBaseKeyEngine::CreateFor(theirs->GetKeyDescriptor()));
    TvxBookmarkHandler ownMarks(0, ownKeys.get()), sourceMarks(1, sourceKeys.get());
    auto mark = [](const TvxBookmarkHandler& h, TvxBookmarkPosition position, int64_t ref) {
      Bytes b(static_cast<size_t>(h.GetBookmarkSize()));
      if (h.WriteBookmark(b.data(), static_cast<int32_t>(b.size()), position, false, false, ref, nullptr) != 0)
        std::abort();
      return b;
    };
    Seed("mapping_bookmark", "own-on-record", Prefixed({0}, mark(ownMarks, bpOnRecord, 3)));
    Seed("mapping_bookmark", "own-beginning", Prefixed({0}, mark(ownMarks, bpBeginning, 0)));
    Seed("mapping_bookmark", "source-down", Prefixed({0}, mark(sourceMarks, bpOnRecord, 7)));
    Seed("mapping_bookmark", "source-up", Prefixed({1}, mark(sourceMarks, bpOnRecord, 7)));
  }
}

// query_text: statement texts with markers, quotes and comments (UTF-16).
// statement_reply: replies as the statement dataset reads them, with and
// without a result cursor, a stage's error text, output parameters.
void ClientQueries() {
  auto wide = [](const std::string& text) {
    Bytes b;
    for (char c : text) {
      b.push_back(static_cast<uint8_t>(c));
      b.push_back(0);
    }
    return b;
  };
  Seed("query_text", "markers", wide("select * from t where a = :A and b = ':B' -- :C\n and c = :\"D d\""));
  Seed("query_text", "comments", wide("/* :X /* :Y */ */ update t set a = :Val, b = 'it''s' where c::int = :C"));
  auto u32 = [](Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto line = [&](Bytes& b, const std::string& text) {
    u32(b, static_cast<uint32_t>(text.size()));
    b.insert(b.end(), text.begin(), text.end());
  };
  {
    Bytes b = {0, 0};  // no cursor, no parameters
    u32(b, 7);         // rows read
    u32(b, 5);         // rows affected
    u32(b, 2);
    line(b, "first line");
    line(b, "");
    Seed("statement_reply", "rows-affected", b);
  }
  {
    Bytes b = {1, 2, 2, static_cast<uint8_t>(vxtInt32), 4, 42, 0, 0, 0, 3, static_cast<uint8_t>(vxtNullString), 3,
               'a', 'b', 0};
    b.push_back(1);          // live
    u32(b, 0xFFFFFFFFu);     // the cursor's index number: none
    u32(b, 0);               // rows affected
    u32(b, 1);
    line(b, "log");
    Seed("statement_reply", "cursor-and-outputs", b);
  }
  {
    Bytes b = {0, 0};
    line(b, "syntax error near bad");
    Seed("statement_reply", "error-text", b);
  }
  // param_data: Params of every value kind as the statement dataset writes them.
  {
    vxClientStartup();
    TvxQuery q;
    q.Params().CreateParam(ftInteger, "I", ptInput)->SetAsInteger(-7);
    q.Params().CreateParam(ftString, "S", ptInputOutput)->SetAsString("text");
    q.Params().CreateParam(ftWideString, "W", ptInput)->SetAsWideString(u"wide");
    q.Params().CreateParam(ftFloat, "F", ptInput)->SetAsFloat(2.5);
    q.Params().CreateParam(ftBoolean, "B", ptInput)->SetAsBoolean(true);
    q.Params().CreateParam(ftLargeint, "L", ptInput)->SetAsLargeInt(int64_t{1} << 40);
    q.Params().CreateParam(ftBlob, "X", ptInput)->SetAsBlob({1, 0, 255});
    q.Params().CreateParam(ftCurrency, "C", ptInput)->SetAsCurrency(12345);
    q.Params().CreateParam(ftDateTime, "D", ptInput)->SetAsDateTime(45000.5);
    q.Params().CreateParam(ftInteger, "N", ptOutput);
    TvxMemoryStream s;
    {
      TvxWriter w(&s);
      q.sdsWriteParamData(w);
    }
    Seed("param_data", "kinds", Bytes(s.GetMemory(), s.GetMemory() + s.GetSize()));
  }
}

// dataset_batch: batches in the layout of the server cursor's
// RecordGetBatch for the target's table: records written by its fields
// descriptor, a 24-byte bookmark each, BLOB items behind their entry.
void DatasetBatches() {
  TvxDataDictionary d;
  TvxFieldsDescriptor* f = d.GetFieldsDescriptor();
  f->AddField("ID", "", vxtInt32, 0, 0, false);
  f->AddField("Name", "", vxtNullString, 8, 0, false);
  f->AddField("Data", "", vxtBlob, 0, 0, false);
  const size_t length = static_cast<size_t>(f->GetRecordLength());
  Bytes b = Cat({U32(8706), U32(3)});
  for (int32_t i = 1; i <= 3; ++i) {
    Bytes rec(length, 0);
    f->InitRecord(rec.data());
    f->SetRecordField(0, rec.data(), &i);
    f->SetRecordFieldAsVariant(rec.data(), 1, TvxVariant::AnsiString("n" + std::to_string(i)));
    const bool blob = i != 2;
    const size_t entryAt = b.size();
    const uint64_t blobAt = entryAt + 4 + length + 24;
    if (blob) f->SetRecordField(2, rec.data(), &blobAt);
    Bytes bookmark(24, 0);
    bookmark[0] = static_cast<uint8_t>(i);
    b = Cat({b, U32(static_cast<uint32_t>(length + 24 + (blob ? 9 : 0))), rec, bookmark});
    if (blob) b = Cat({b, U32(5), Bytes{'h', 'e', 'l', 'l', 'o'}});
  }
  Seed("dataset_batch", "three-records", b);
  Seed("dataset_batch", "end", Cat({U32(8706), U32(0)}));
}

// app_text: connection strings, corlane switches, stored values with a
// field-type code, numbers with a decimal comma, paths (mode byte first).
void AppTexts() {
  auto text = [](uint8_t mode, const std::string& t) {
    Bytes b{mode};
    b.insert(b.end(), t.begin(), t.end());
    return b;
  };
  Seed("app_text", "pipe", text(0, "pipe://srv\\data"));
  Seed("app_text", "direct", text(0, "DIRECT:///tmp/db/P"));
  Seed("app_text", "server", text(0, "SERVER://ALIAS"));
  Seed("app_text", "switches", text(1, "/PATH=/tmp/db\n/table:EXT.vx1\n/DEBUG"));
  Seed("app_text", "date", text(2, std::string("\x32\x00", 2) + "45000"));
  Seed("app_text", "percent", text(2, std::string("\x06\x04", 2) + "1,5"));
  Seed("app_text", "comma", text(3, "-12,3456"));
  Seed("app_text", "path", text(4, "C:\\DB\\P"));
}

void LocaleCompares() {
  const struct {
    uint8_t locale, flags;
    std::string a, b;
  } pairs[] = {{0, 0, "co-op", "coop"},         {0, 1, "Caf\xE9", "CAFE"},   {1, 4, "col\xB7la", "coll"},
               {2, 0, "chata", "hotel"},        {3, 1, "ccs", "cs"},          {4, 0, "llama", "luz"},
               {5, 0, "\xC4rger", "Aerger"},    {6, 0, "\xE5r", "aar"},       {9, 2, "a\xCC", "\xE0"},
               {10, 1, "\xE0\xE1", "\xC0\xC1"}, {11, 8, "\xE0\xA1", "\xA1"}, {7, 0, "I", "\xFD"}};
  int n = 0;
  for (const auto& p : pairs) {
    std::string in{static_cast<char>(p.locale), static_cast<char>(p.flags), static_cast<char>(p.a.size())};
    in += p.a + p.b;
    Seed("locale_compare", "compare-" + std::to_string(n++), std::vector<uint8_t>(in.begin(), in.end()));
  }
}


// ---- the server program's command handler -----------------------------------------------------
// Requests (u16 message ID, u16 length, payload) of one session whose
// database is handle 2: a table made, opened (handle 3), written and read;
// a statement (handle 4) prepared and run (its result: handle 5); a
// transaction context (handle 6) started and rolled back; the objects freed.
void CommandHandlerSessions() {
  auto request = [](int32_t id, const Bytes& payload) {
    Bytes b = {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(payload.size()),
               static_cast<uint8_t>(payload.size() >> 8)};
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
  };
  auto stream = [](const std::function<void(TvxWriter&)>& f) {
    TvxMemoryStream m;
    {
      TvxWriter w(&m);
      f(w);
      w.FlushBuffer();
    }
    return StreamBytes(m);
  };
  auto table = SmallTable();
  static_cast<TvxCompKeyDescriptor*>(
      table->EnsureIndicesDescriptor()->AddIndex("ByID", 0, nullptr, nullptr, "", vxDupNone)->GetKeyDescriptor())
      ->AddKeyField(0);
  TvxMemoryStream dictionary;
  vxWriteDictionaryToStream(*table, &dictionary, vxEngineVersion);
  const Bytes create = Cat({stream([](TvxWriter& w) {
                              w.WriteInteger(2);
                              w.WriteBoolean(true);
                              w.WriteInteger(0);
                              w.WriteString("");
                              w.WriteString("T");
                            }),
                            StreamBytes(dictionary)});
  const Bytes open = stream([](TvxWriter& w) {
    w.WriteInteger(2);
    w.WriteString("T");
    w.WriteString("");
    w.WriteInteger(2);
    w.WriteInteger(1);
    w.WriteInteger(10000);
  });
  Bytes record(static_cast<std::size_t>(table->GetFieldsDescriptor()->GetRecordLength()));
  table->GetFieldsDescriptor()->InitRecord(record.data());
  table->GetFieldsDescriptor()->SetRecordFieldAsVariant(record.data(), 0, TvxVariant(int32_t{7}));
  const Bytes insert = stream([&](TvxWriter& w) {
    w.WriteInteger(3);
    w.WriteInteger(0);
    w.WriteInteger(static_cast<int32_t>(record.size()));
    w.WriteListBegin();
    w.Write(record.data(), static_cast<int32_t>(record.size()));
    w.WriteListEnd();
    w.WriteInteger(int64_t{0});
  });
  const Bytes prepare = stream([](TvxWriter& w) {
    w.WriteInteger(4);
    w.WriteInteger(0);
    w.WriteWideString(u"SELECT * FROM T WHERE ID > ?");
  });
  const Bytes params = stream([](TvxWriter& w) {
    w.WriteInteger(4);
    w.WriteInteger(1);
    w.WriteInteger(2);
    w.WriteString(":1");
    w.WriteInteger(1);
    w.WriteInteger(vxtInt32);
    w.WriteInteger(4);
    w.WriteListBegin();
    w.Write("\x01\x00\x00\x00", 4);
    w.WriteListEnd();
  });
  Bytes session = Cat({request(0x211, create), request(0x232, open), request(0x331, insert),
                       request(0x301, U32(3)), request(0x322, Cat({U32(3), {0, 1, 0, 0, 0}})),
                       request(0x3D1, U32(3)), request(0x241, Cat({U32(2), U32(5000)})), request(0x401, prepare),
                       request(0x403, params), request(0x402, Cat({U32(4), {0}})), request(0x151, U32(5000)),
                       request(0x901, Cat({U32(6), {0, 0}})), request(0x906, U32(6)), request(0x904, U32(6)),
                       request(0x223, U32(2)), request(0x3FF, U32(3)), request(0x4FF, U32(4))});
  Seed("command_handler", "session", session);
  const Bytes direct = stream([](TvxWriter& w) {
    w.WriteInteger(2);
    w.WriteInteger(5000);
    w.WriteInteger(0);
    w.WriteWideString(u"CREATE TABLE Q (A INTEGER); INSERT INTO Q VALUES (1); SELECT * FROM Q");
    w.WriteInteger(0);
    w.WriteInteger(0);
  });
  Seed("command_handler", "exec-direct", request(0x242, direct));
  Seed("command_handler", "options", Cat({request(0x1F4, stream([](TvxWriter& w) {
                                                  w.WriteString("Name");
                                                  w.WriteString("Value");
                                                })),
                                          request(0x2F8, stream([](TvxWriter& w) { w.WriteInteger(2); })),
                                          request(0x104, {}), request(0x9FF, U32(1))}));
}

// A session of the command handler on a cursor (handle 3) of a table with
// an index and a BLOB field: bookmarks, record numbers, ranges, batches read
// and inserted, BLOBs, streams, clones, locks and counts.
void CommandHandlerCursors() {
  auto request = [](int32_t id, const Bytes& payload) {
    return Cat({{static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(payload.size()),
                 static_cast<uint8_t>(payload.size() >> 8)},
                payload});
  };
  auto stream = [](const std::function<void(TvxWriter&)>& f) {
    TvxMemoryStream m;
    {
      TvxWriter w(&m);
      w.WriteInteger(3);
      f(w);
      w.FlushBuffer();
    }
    return StreamBytes(m);
  };
  auto table = SmallTable();
  TvxFieldsDescriptor* fields = table->GetFieldsDescriptor();
  fields->AddField("Data", "", vxtBlob, 0, 0, false);
  table->AddBlobDescriptor();
  static_cast<TvxCompKeyDescriptor*>(
      table->EnsureIndicesDescriptor()->AddIndex("ByID", 0, nullptr, nullptr, "", vxDupNone)->GetKeyDescriptor())
      ->AddKeyField(0);
  TvxMemoryStream dictionary;
  vxWriteDictionaryToStream(*table, &dictionary, vxEngineVersion);
  TvxMemoryStream createHead;
  {
    TvxWriter w(&createHead);
    w.WriteInteger(2);
    w.WriteBoolean(true);
    w.WriteInteger(0);
    w.WriteString("");
    w.WriteString("C");
    w.FlushBuffer();
  }
  TvxMemoryStream openStream;
  {
    TvxWriter w(&openStream);
    w.WriteInteger(2);
    w.WriteString("C");
    w.WriteString("ByID");
    w.WriteInteger(2);
    w.WriteInteger(1);
    w.WriteInteger(10000);
    w.FlushBuffer();
  }
  const auto length = static_cast<std::size_t>(fields->GetRecordLength());
  auto record = [&](int32_t id) {
    Bytes r(length);
    fields->InitRecord(r.data());
    fields->SetRecordFieldAsVariant(r.data(), 0, TvxVariant(id));
    return r;
  };
  auto insert = [&](int32_t id) {
    const Bytes r = record(id);
    return stream([&](TvxWriter& w) {
      w.WriteInteger(0);
      w.WriteInteger(static_cast<int32_t>(r.size()));
      w.WriteListBegin();
      w.Write(r.data(), static_cast<int32_t>(r.size()));
      w.WriteListEnd();
      w.WriteInteger(int64_t{0});
    });
  };
  // A batch of one record whose BLOB is an item inside its block.
  Bytes batchRecord = record(9);
  const uint64_t itemAt = 8 + 4 + length;
  fields->SetRecordField(1, batchRecord.data(), &itemAt);
  const Bytes batch = Cat({U32(3), U32(1), U32(static_cast<uint32_t>(length + 9)), batchRecord, U32(5),
                           {'h', 'e', 'l', 'l', 'o'}});
  const int32_t bookmarkSize = table->GetBookmarkSize(0);
  const Bytes bookmark(static_cast<std::size_t>(bookmarkSize), 0);
  const Bytes key = Cat({{1, 0, 0, 0, 0}});
  Bytes name(256, 0);
  name[0] = 1;
  name[1] = 'S';
  Bytes index(256, 0);
  index[0] = 4;
  std::copy_n("ByID", 4, index.begin() + 1);
  const Bytes session = Cat({
      request(0x211, Cat({StreamBytes(createHead), StreamBytes(dictionary)})),
      request(0x232, StreamBytes(openStream)),
      request(0x331, insert(1)),
      request(0x331, insert(2)),
      request(0x371, Cat({U32(3), index, U32(0xFFFFFFFF), {1}})),
      request(0x301, U32(3)),
      request(0x322, Cat({U32(3), {0, 0, 0, 0, 0}})),
      request(0x311, Cat({U32(3), U32(static_cast<uint32_t>(bookmarkSize))})),
      request(0x313, stream([&](TvxWriter& w) {
        w.WriteInteger(int64_t{bookmarkSize});
        w.WriteListBegin();
        w.Write(bookmark.data(), bookmarkSize);
        w.WriteListEnd();
      })),
      request(0x312, stream([&](TvxWriter& w) {
        w.WriteInteger(int64_t{bookmarkSize});
        for (int i = 0; i < 2; ++i) {
          w.WriteListBegin();
          w.Write(bookmark.data(), bookmarkSize);
          w.WriteListEnd();
        }
      })),
      request(0x316, Cat({U32(3), {0}})),
      request(0x317, Cat({U32(3), U32(1), {0}})),
      request(0x376, Cat({U32(3), U32(1), U32(0), U32(5), {1, 0}, U32(0), U32(0), U32(0), {1, 0}, key})),
      request(0x377, Cat({U32(3), U32(1), U32(0), U32(5), {0}, U32(5), {0}, key, key})),
      request(0x375, U32(3)),
      request(0x381, Cat({U32(3), U32(10), {2}})),
      request(0x385, Cat({U32(3), U32(10), U32(100), {6}})),
      request(0x382, batch),
      request(0x891, stream([](TvxWriter& w) { w.WriteInteger(1); })),
      request(0x896, stream([](TvxWriter& w) {
        w.WriteInteger(1);
        w.WriteInteger(int64_t{1});
        w.WriteInteger(int64_t{0});
        w.WriteInteger(int64_t{5});
        w.Write("hello", 5);
      })),
      request(0x895, stream([](TvxWriter& w) {
        w.WriteInteger(1);
        w.WriteInteger(int64_t{1});
        w.WriteInteger(int64_t{1});
        w.WriteInteger(int64_t{3});
        w.WriteBoolean(false);
      })),
      request(0x89A, stream([](TvxWriter& w) {
        w.WriteInteger(1);
        w.WriteInteger(int64_t{1});
        w.WriteBoolean(false);
      })),
      request(0x897, stream([](TvxWriter& w) {
        w.WriteInteger(1);
        w.WriteInteger(int64_t{1});
        w.WriteInteger(int64_t{2});
      })),
      request(0x894, stream([](TvxWriter& w) {
        w.WriteInteger(1);
        w.WriteInteger(int64_t{1});
      })),
      request(0x3A2, stream([](TvxWriter& w) {
        w.WriteString("S");
        w.WriteInteger(int64_t{3});
        w.Write("abc", 3);
      })),
      request(0x3A1, U32(3)),
      request(0x3A3, Cat({U32(3), name})),
      request(0x3A4, Cat({U32(3), name})),
      request(0x3B2, Cat({U32(3), {2}})),
      request(0x3B1, Cat({U32(3), {2}})),
      request(0x3B3, Cat({U32(3), {2, 1}})),
      request(0x3C1, Cat({U32(3), {0}})),
      request(0x3D3, Cat({U32(3), {0}})),
      request(0x3D2, Cat({U32(3), {0}})),
      request(0x3FF, U32(3)),
  });
  Seed("command_handler", "cursor", session);
}

// Choice bytes of generated SQL scripts: a ramp, each statement kind in
// turn with middling choices, and bytes of a fixed pseudo-random sequence.
void SqlScripts() {
  Bytes ramp;
  for (int i = 0; i < 256; ++i) ramp.push_back(static_cast<uint8_t>(i));
  Seed("sql_script", "ramp", ramp);
  Bytes kinds;
  for (uint8_t kind = 0; kind < 16; ++kind)
    for (uint8_t b : {kind, uint8_t(1), uint8_t(2), uint8_t(3), uint8_t(1), uint8_t(0), uint8_t(5), uint8_t(7)})
      kinds.push_back(b);
  Seed("sql_script", "kinds", kinds);
  uint32_t x = 36;
  for (int n = 0; n < 4; ++n) {
    Bytes random;
    for (int i = 0; i < 200; ++i) {
      x = x * 1103515245u + 12345u;
      random.push_back(static_cast<uint8_t>(x >> 16));
    }
    Seed("sql_script", "random-" + std::to_string(n), random);
  }
}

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
    ClientFields();
    BlobItems();
    MapperStreams();
    StorageBlocks();
    Compressed();
    Descriptors();
    FieldConversions();
    Wire();
    SharedMemory();
    Listener();
    SqlTexts();
    SqlNodeStreams();
    SqlStatementStreams();
    FilterTexts();
    Configuration();
    ServerCursors();
    TaskStatuses();
    ClientQueries();
    DatasetBatches();
    AppTexts();
    LocaleCompares();
    CommandHandlerSessions();
    CommandHandlerCursors();
    SqlScripts();
  } catch (const EvxBaseException& e) {
    std::fprintf(stderr, "writing the seeds failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
