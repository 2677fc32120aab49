// Data blocks "VXDH" and the header section of the static record engine:
// a table of 300 records (some deleted, so that blocks have free chains)
// made by the engine, then damaged by the input and read and changed
// through the engine. Input: 2 references (u32 block, u16 slot), then
// patches of the file image (vxFuzz.h, ApplyPatches).
#include "vxFuzzRecords.h"

namespace {

struct TTable {
  TvxDataDictionary Dictionary;
  std::vector<uint8_t> Image;
  size_t RecordLength = 0;
  TTable() {
    Dictionary.GetFieldsDescriptor()->AddField("N", "", vxtInt32, 0, 0, false);
    Dictionary.GetFieldsDescriptor()->AddField("S", "", vxtNullString, 20, 0, false);
    RecordLength = static_cast<size_t>(Dictionary.GetFieldsDescriptor()->GetRecordLength());
    Image = vxfuzz::MakeTable({
        [&](TvxBaseTransaction* t, TvxBlockAccess* a) {
          std::unique_ptr<TvxBaseRecordEngine> e(TvxBaseRecordEngine::FromDictionary(&Dictionary, t, {a}));
        },
        [&](TvxBaseTransaction* t, TvxBlockAccess* a) {
          std::unique_ptr<TvxBaseRecordEngine> e(TvxBaseRecordEngine::FromDictionary(&Dictionary, nullptr, {a}));
          std::vector<uint64_t> refs;
          std::vector<uint8_t> record(RecordLength, 0);
          for (uint32_t i = 0; i < 300; ++i) {
            std::memcpy(record.data(), &i, 4);
            record[4] = static_cast<uint8_t>('A' + i % 26);
            uint64_t ref = 0;
            e->RecordInsert(t, ref, record.data());
            refs.push_back(ref);
          }
          for (size_t i = 0; i < refs.size(); i += 7) e->RecordDelete(t, refs[i]);
        },
    });
  }
};

}  // namespace

VX_FUZZ_TARGET(record_file) {
  vxfuzz::Startup();
  static TTable* table = new TTable();
  vxfuzz::TInput in(data, size);
  const std::vector<uint64_t> refs = vxfuzz::InputRefs(in, 2);
  std::vector<uint8_t> image = table->Image;
  vxfuzz::ApplyPatches(image, in);
  vxfuzz::PutFile("/db/r.dat", image);
  vxfuzz::UseTable("/db/r.dat", [&](TvxBaseTransaction* t, TvxBlockAccess* a) {
    std::unique_ptr<TvxBaseRecordEngine> e(TvxBaseRecordEngine::FromDictionary(&table->Dictionary, nullptr, {a}));
    vxfuzz::ExerciseRecordEngine(e.get(), t, table->RecordLength, refs);
  });
  vxfuzz::ClearFolder();
  return 0;
}
