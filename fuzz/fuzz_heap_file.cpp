// The heap formats under the variable record engine: heap data blocks
// "VXHD" as the block heap lays them out (segment directory and items), the
// map of blocks with free space "VXHM", the record items (flags, moved
// bodies, forwarders, padding) and their "Smart" compressed records. A table
// made by the engine (records of many lengths, some grown so that they
// moved, some deleted), damaged by the input, read and changed through the
// engine. Input: a byte (bit 0: records stored uncompressed), 2 references
// (u32 block, u16 segment), then patches of the file image (ApplyPatches).
#include "vxFuzzRecords.h"

namespace {

struct TTable {
  TvxDataDictionary Dictionary;
  std::vector<uint8_t> Image;
  size_t RecordLength = 0;
  explicit TTable(bool smart) {
    Dictionary.GetFieldsDescriptor()->AddField("N", "", vxtInt32, 0, 0, false);
    Dictionary.GetFieldsDescriptor()->AddField("S", "", vxtNullString, 600, 0, false);
    RecordLength = static_cast<size_t>(Dictionary.GetFieldsDescriptor()->GetRecordLength());
    Dictionary.RemoveRecordDescriptor();
    auto* rd = static_cast<TvxHeapRecordDescriptor*>(
        Dictionary.AddRecordDescriptor(TvxBaseRecordDescriptor::TClass::Of<TvxHeapRecordDescriptor>()));
    rd->SetRecordEngine("Variable");
    if (!rd->GetHeapDescriptor()) rd->AddHeapDescriptor();
    if (!rd->GetHeapDescriptor()->GetBlockHeapDescriptor()) rd->GetHeapDescriptor()->AddBlockHeapDescriptor();
    if (smart) {
      if (!rd->GetRecordCompressionDescriptor()) rd->AddRecordCompressionDescriptor();
      rd->GetRecordCompressionDescriptor()->SetCompressionEngine("Smart");
    } else {
      rd->RemoveRecordCompressionDescriptor();
    }
    auto make = [&](uint32_t i, size_t chars) {
      std::vector<uint8_t> record(RecordLength, 0);
      std::memcpy(record.data(), &i, 4);
      for (size_t k = 0; k < chars && k + 1 < 600; ++k) record[4 + k] = static_cast<uint8_t>('a' + (i + k) % 26);
      return record;
    };
    Image = vxfuzz::MakeTable({
        [&](TvxBaseTransaction* t, TvxBlockAccess* a) {
          std::unique_ptr<TvxBaseRecordEngine> e(TvxBaseRecordEngine::FromDictionary(&Dictionary, t, {a}));
        },
        [&](TvxBaseTransaction* t, TvxBlockAccess* a) {
          std::unique_ptr<TvxBaseRecordEngine> e(TvxBaseRecordEngine::FromDictionary(&Dictionary, nullptr, {a}));
          std::vector<uint64_t> refs;
          for (uint32_t i = 0; i < 40; ++i) {
            uint64_t ref = 0;
            e->RecordInsert(t, ref, make(i, (i * 37) % 120).data());
            refs.push_back(ref);
          }
          // Grown records move (their references keep a forwarder).
          for (size_t i = 1; i < refs.size(); i += 5)
            e->RecordModify(t, make(static_cast<uint32_t>(i), 500).data(), nullptr, refs[i]);
          for (size_t i = 0; i < refs.size(); i += 6) e->RecordDelete(t, refs[i]);
        },
    });
  }
};

}  // namespace

VX_FUZZ_TARGET(heap_file) {
  vxfuzz::Startup();
  static TTable* tables[2] = {new TTable(true), new TTable(false)};
  vxfuzz::TInput in(data, size);
  TTable* table = tables[in.Byte() & 1];
  const std::vector<uint64_t> refs = vxfuzz::InputRefs(in, 2);
  std::vector<uint8_t> image = table->Image;
  vxfuzz::ApplyPatches(image, in);
  vxfuzz::PutFile("/db/h.dat", image);
  vxfuzz::UseTable("/db/h.dat", [&](TvxBaseTransaction* t, TvxBlockAccess* a) {
    std::unique_ptr<TvxBaseRecordEngine> e(TvxBaseRecordEngine::FromDictionary(&table->Dictionary, nullptr, {a}));
    vxfuzz::ExerciseRecordEngine(e.get(), t, table->RecordLength, refs);
  });
  vxfuzz::ClearFolder();
  return 0;
}
