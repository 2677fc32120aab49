// Stored records of the "Smart" record compression (null bitmap, then each
// non-null field in its compact form) decompressed into a record of every
// field kind; a record that decompresses compresses and decompresses to
// itself. Input: the stored bytes.
#include <memory>

#include "vxFuzz.h"
#include "vxFuzzFields.h"
#include "vxseRecordCompressionEngineSmart.h"
#include "vxsdDataDictionary.h"

namespace {

struct TTable {
  TvxDataDictionary Dictionary;
  std::unique_ptr<TvxBaseRecordCompressionEngine> Engine;
  int32_t RecordLength = 0;
  TTable() {
    auto* heap = static_cast<TvxHeapRecordDescriptor*>(
        Dictionary.AddRecordDescriptor(TvxBaseRecordDescriptor::TClass::Of<TvxHeapRecordDescriptor>()));
    TvxBaseRecordCompressionDescriptor* compression = heap->AddRecordCompressionDescriptor();
    TvxFieldsDescriptor& f = *Dictionary.GetFieldsDescriptor();
    vxfuzz::AddCompressionFields(f);
    RecordLength = f.GetRecordLength();
    Engine.reset(TvxBaseRecordCompressionEngine::FromDescriptor(compression));
  }
};

}  // namespace

VX_FUZZ_TARGET(record_compression) {
  vxfuzz::Startup();
  static TTable* table = new TTable();
  const size_t length = static_cast<size_t>(table->RecordLength);
  // Guard bytes on both sides: a write outside the record is a finding even
  // without a sanitizer.
  std::vector<uint8_t> buffer(length + 64, 0xA5);
  uint8_t* record = buffer.data() + 32;
  const std::vector<uint8_t> stored(data, data + size);
  try {
    table->Engine->Decompress(stored.empty() ? nullptr : stored.data(), static_cast<uint32_t>(size), record);
  } catch (const EvxBaseException&) {
    for (size_t i = 0; i < 32; ++i) VX_FUZZ_CHECK(buffer[i] == 0xA5 && buffer[32 + length + i] == 0xA5);
    return 0;
  }
  for (size_t i = 0; i < 32; ++i) VX_FUZZ_CHECK(buffer[i] == 0xA5 && buffer[32 + length + i] == 0xA5);
  std::vector<uint8_t> compact(length + 64);
  const uint16_t n = table->Engine->Compress(record, compact.data());
  VX_FUZZ_CHECK(n <= length);
  std::vector<uint8_t> again(length, 0xA5);  // the same bytes under what decoding leaves alone
  table->Engine->Decompress(compact.data(), n, again.data());
  VX_FUZZ_CHECK(std::equal(again.begin(), again.end(), record));
  return 0;
}
