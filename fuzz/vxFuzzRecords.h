// What the record-file targets do with a record engine over a damaged
// table: count, scan both ways, get every record found and a few
// references from the input, step with get-next and get-prior, positions,
// and then change the table (insert, modify, delete) in the transaction
// that is rolled back afterwards. Every operation may end in an engine
// error; none may crash, hang or reach outside its buffers.
#pragma once
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "vxFuzz.h"
#include "vxsdDataDictionary.h"
#include "vxsrBlockAccess.h"
#include "vxsrRecordEngineBase.h"

namespace vxfuzz {

template <class F>
inline bool Try(F&& f) {
  try {
    f();
    return true;
  } catch (const EvxBaseException&) {
    return false;
  }
}

inline void ExerciseRecordEngine(TvxBaseRecordEngine* engine, TvxBaseTransaction* t, size_t recordLength,
                                 const std::vector<uint64_t>& extraRefs) {
  struct TScan {
    std::vector<uint64_t> Refs;
  } scan;
  auto collect = [](void* data, intptr_t, const uint8_t*, uint32_t lo, uint32_t hi) -> uint8_t {
    auto* s = static_cast<TScan*>(data);
    s->Refs.push_back(static_cast<uint64_t>(hi) << 32 | lo);
    return s->Refs.size() > 4096 ? 1 : 0;
  };
  // The record buffer with guard bytes behind it.
  std::vector<uint8_t> buffer(recordLength + 16, 0xA5);
  auto guarded = [&] {
    for (size_t i = 0; i < 16; ++i) VX_FUZZ_CHECK(buffer[recordLength + i] == 0xA5);
  };
  uint32_t count = 0;
  Try([&] { engine->GetRecordCount(t, count); });
  Try([&] {
    uint64_t ref = 1;
    uint8_t* var = nullptr;
    engine->ScanForward(t, ref, nullptr, 0, collect, &scan, &var);
  });
  Try([&] {
    TScan back;
    uint64_t ref = 1;
    uint8_t* var = nullptr;
    engine->ScanBackward(t, ref, nullptr, 0, collect, &back, &var);
  });
  std::vector<uint64_t> refs = scan.Refs;
  refs.insert(refs.end(), extraRefs.begin(), extraRefs.end());
  for (uint64_t ref : refs) {
    Try([&] { engine->RecordGet(t, buffer.data(), ref); });
    guarded();
  }
  // Record by record from the start and from the end (bounded).
  for (bool forward : {true, false}) {
    uint64_t current = 0;
    std::set<uint64_t> seen;
    for (int i = 0; i < 64; ++i) {
      uint64_t next = 0;
      if (!Try([&] {
            if (forward)
              engine->RecordGetNext(t, next, buffer.data(), current);
            else
              engine->RecordGetPrior(t, next, buffer.data(), current);
          }))
        break;
      guarded();
      if (next == 0 || !seen.insert(next).second) break;
      current = next;
    }
  }
  for (uint64_t ref : refs) {
    uint32_t position = 0;
    Try([&] { engine->RecNoGet(t, nullptr, false, position, ref); });
    break;
  }
  for (uint32_t position : {1u, 2u, count, count + 1}) {
    uint64_t ref = 0;
    Try([&] { engine->RecNoSet(t, position, position == 2, nullptr, ref); });
  }
  // Changes through the damaged blocks.
  std::vector<uint8_t> record(recordLength, 0);
  for (size_t i = 0; i + 1 < recordLength; ++i) record[i] = static_cast<uint8_t>('a' + i % 26);
  uint64_t inserted = 0;
  Try([&] { engine->RecordInsert(t, inserted, record.data()); });
  if (!refs.empty()) {
    std::vector<uint8_t> old(recordLength + 16, 0xA5);
    Try([&] { engine->RecordModify(t, record.data(), old.data(), refs.front()); });
    for (size_t i = 0; i < 16; ++i) VX_FUZZ_CHECK(old[recordLength + i] == 0xA5);
    Try([&] { engine->RecordDelete(t, refs.back()); });
  }
  if (inserted) Try([&] { engine->RecordDelete(t, inserted); });
  Try([&] { engine->GetRecordCount(t, count); });
}

// References from the input: n pairs of u32 block, u16 slot.
inline std::vector<uint64_t> InputRefs(TInput& in, int n) {
  std::vector<uint64_t> refs;
  for (int i = 0; i < n; ++i) {
    const uint32_t block = in.Raw<uint32_t>();
    const uint16_t slot = in.Word();
    refs.push_back(static_cast<uint64_t>(block) << 32 | slot);
  }
  return refs;
}

}  // namespace vxfuzz
