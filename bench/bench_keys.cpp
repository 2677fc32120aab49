// Key engine throughput: building composite keys from records and comparing
// them (byte rules and locale collation), and comparing records directly.
// Prints nanoseconds per operation; asserts nothing.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "vxsdDataDictionary.h"
#include "vxsdKeyEngineBase.h"
#include "vxsdStartup.h"

namespace {

volatile int g_sink = 0;

template <class Fn>
double NsPer(long reps, Fn fn) {
  auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < reps; ++i) fn(i);
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(reps);
}

void Run(const char* what, bool locale, bool ignoreCase) {
  TvxDataDictionary dict;
  if (locale) dict.AddLocaleDescriptor()->SetLocale(0x0409);
  TvxFieldsDescriptor& fields = *dict.GetFieldsDescriptor();
  fields.AddField("Id", "", vxtInt32, 0, 0, false);
  fields.AddField("Name", "", vxtNullString, 20, 0, false);
  TvxIndexDescriptor* index = dict.GetIndicesDescriptor()->AddIndex("K", 0, nullptr, nullptr, "", vxDupAllowed);
  auto* key = static_cast<TvxCompKeyDescriptor*>(index->GetKeyDescriptor());
  key->AddKeyField(1, TvxKeyFieldDescriptor::TClass::Of<TvxTextKeyFieldDescriptor>());
  static_cast<TvxTextKeyFieldDescriptor*>(key->GetKeyField(0))->SetIgnoreCase(ignoreCase);
  key->AddKeyField(0);
  std::unique_ptr<TvxBaseKeyEngine> e(TvxBaseKeyEngine::CreateFor(key));

  const int n = 4096;
  const int32_t recordLength = fields.GetRecordLength();
  std::vector<uint8_t> records(static_cast<size_t>(n) * recordLength);
  std::vector<uint8_t> keys(static_cast<size_t>(n) * e->GetKeyLength());
  std::mt19937 rng(7);
  for (int i = 0; i < n; ++i) {
    uint8_t* r = records.data() + static_cast<size_t>(i) * recordLength;
    fields.InitRecord(r);
    std::u16string name;
    for (int c = 0; c < 12; ++c) name += static_cast<char16_t>((rng() % 2 ? u'a' : u'A') + rng() % 26);
    fields.SetRecordFieldAsVariant(r, 0, TvxVariant(static_cast<int32_t>(rng() % 1000)));
    fields.SetRecordFieldAsVariant(r, 1, TvxVariant(name));
  }
  double build = NsPer(200000, [&](long i) {
    int k = static_cast<int>(i % n);
    g_sink = g_sink + e->BuildKey(records.data() + static_cast<size_t>(k) * recordLength,
                                  keys.data() + static_cast<size_t>(k) * e->GetKeyLength(), 0, false);
  });
  double compareKeys = NsPer(1000000, [&](long i) {
    int a = static_cast<int>(i % n), b = static_cast<int>((i * 7 + 1) % n);
    g_sink = g_sink + e->CompareKeysFull(keys.data() + static_cast<size_t>(a) * e->GetKeyLength(),
                                         keys.data() + static_cast<size_t>(b) * e->GetKeyLength());
  });
  double compareRecords = NsPer(1000000, [&](long i) {
    int a = static_cast<int>(i % n), b = static_cast<int>((i * 7 + 1) % n);
    g_sink = g_sink + e->CompareRecordsFull(records.data() + static_cast<size_t>(a) * recordLength,
                                            records.data() + static_cast<size_t>(b) * recordLength);
  });
  std::printf("  %-32s build %8.1f ns  compare keys %8.1f ns  compare records %8.1f ns\n", what, build, compareKeys,
              compareRecords);
}

}  // namespace

int main() {
  vxDictionaryStartup();
  std::printf("Composite key (null string of 20, int32), 4096 records:\n");
  Run("bytes", false, false);
  Run("bytes, case ignored", false, true);
  Run("locale en-US", true, false);
  Run("locale en-US, case ignored", true, true);
  return 0;
}
