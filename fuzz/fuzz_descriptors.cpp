// Descriptors read from streams outside the dictionary stream's own items:
// table and record mappers (they come with client requests), the
// referential-integrity and full-text descriptors and the token key
// descriptors. What reads is written, read into a fresh descriptor and
// written again: both writes agree. Input: a kind byte (0 table mapper,
// 1 record mapper, 2 referential integrity, 3 full text, 4 bit-array token
// key, 5 main-index token key), then the filer stream.
#include <memory>

#include "vxFuzz.h"
#include "vxllFiler.h"
#include "vxllStartup.h"
#include "vxllStreams.h"
#include "vxsdDataDictionary.h"
#include "vxsdDataDictionaryFulltext.h"
#include "vxsdDataDictionaryRefInt.h"
#include "vxsdTableMapperDescriptorBase.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A table for the descriptors that hang in a dictionary: the fields and
// indices the full-text and referential-integrity tests use.
TvxDataDictionary* Table() {
  static TvxDataDictionary* d = [] {
    auto* t = new TvxDataDictionary();
    TvxFieldsDescriptor& f = *t->GetFieldsDescriptor();
    f.AddField("ID", "", vxtWord32, 0, 0, true);
    f.AddField("Title", "", vxtWideString, 40, 0, false);
    f.AddField("Body", "", vxtBlobMemo, 0, 0, false);
    f.AddField("Score", "", vxtInt32, 0, 0, false);
    for (const char* name : {"A", "B", "C"}) f.AddField(name, "", vxtInt32, 0, 0, false);
    TvxMainIndicesDescriptor* indices = t->EnsureIndicesDescriptor();
    TvxIndexDescriptor* byId = indices->AddIndex("ByID", 0, nullptr, nullptr, "", vxDupNone);
    static_cast<TvxCompKeyDescriptor*>(byId->GetKeyDescriptor())->AddKeyField(0);
    indices->AddIndex("Words", 0, nullptr, TvxBaseKeyDescriptor::TClass::Of<TvxMainIndexTokenKeyDescriptor>(), "",
                      vxDupAllowed);
    t->Upgrade(false);
    return t;
  }();
  return d;
}

template <class F>
Bytes Written(F&& write) {
  TvxMemoryStream s;
  {
    TvxWriter w(&s);
    write(w);
    w.FlushBuffer();
  }
  return Bytes(s.GetMemory(), s.GetMemory() + s.GetSize());
}

// Reads `bytes` with `read` (false when the engine refuses them).
template <class F>
bool Read(const Bytes& bytes, F&& read) {
  TvxMemoryStream s;
  if (!bytes.empty()) s.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
  s.SetPosition(0);
  try {
    TvxReader r(&s);
    read(r);
    return true;
  } catch (const EvxBaseException&) {
    return false;
  }
}

// Read, written, read into `second`, written: the two writes agree.
template <class T>
void RoundTrip(const Bytes& input, T& first, T& second) {
  if (!Read(input, [&](TvxReader& r) { first.Read(r); })) return;
  Bytes saved;
  try {
    saved = Written([&](TvxWriter& w) { first.Write(w, vxEngineVersion); });
  } catch (const EvxBaseException&) {
    return;  // read, but not writable for this engine version
  }
  VX_FUZZ_CHECK(Read(saved, [&](TvxReader& r) { second.Read(r); }));
  VX_FUZZ_CHECK(Written([&](TvxWriter& w) { second.Write(w, vxEngineVersion); }) == saved);
}

void TableMapper(const Bytes& input) {
  std::unique_ptr<TvxBaseTableMapperDescriptor> first;
  if (!Read(input, [&](TvxReader& r) { first = vxReadTableMapperDescriptor(r); })) return;
  const Bytes saved = Written([&](TvxWriter& w) { vxWriteTableMapperDescriptor(*first, w, vxEngineVersion); });
  std::unique_ptr<TvxBaseTableMapperDescriptor> second;
  VX_FUZZ_CHECK(Read(saved, [&](TvxReader& r) { second = vxReadTableMapperDescriptor(r); }));
  VX_FUZZ_CHECK(Written([&](TvxWriter& w) { vxWriteTableMapperDescriptor(*second, w, vxEngineVersion); }) == saved);
}

void RecordMapper(const Bytes& input) {
  std::unique_ptr<TvxBaseRecordMapperDescriptor> first;
  if (!Read(input, [&](TvxReader& r) { first = vxReadRecordMapperDescriptor(r); })) return;
  const Bytes saved = Written([&](TvxWriter& w) { vxWriteRecordMapperDescriptor(*first, w, vxEngineVersion); });
  std::unique_ptr<TvxBaseRecordMapperDescriptor> second;
  VX_FUZZ_CHECK(Read(saved, [&](TvxReader& r) { second = vxReadRecordMapperDescriptor(r); }));
  VX_FUZZ_CHECK(Written([&](TvxWriter& w) { vxWriteRecordMapperDescriptor(*second, w, vxEngineVersion); }) == saved);
}

}  // namespace

VX_FUZZ_TARGET(descriptors) {
  vxfuzz::Startup();
  vxfuzz::TInput in(data, size);
  const uint8_t kind = in.Byte();
  const Bytes input = in.Rest();
  TvxCustomDescsDescriptor* customs = Table()->GetCustomDescsDescriptor();
  switch (kind % 6) {
    case 0:
      TableMapper(input);
      break;
    case 1:
      RecordMapper(input);
      break;
    case 2: {
      TvxRefIntegrityDescriptor first(customs, "RI1"), second(customs, "RI2");
      RoundTrip(input, first, second);
      break;
    }
    case 3: {
      TvxFulltextDescriptor first(customs, "FT1"), second(customs, "FT2");
      RoundTrip(input, first, second);
      break;
    }
    case 4: {
      TvxBitArrayTokenKeyDescriptor first(nullptr), second(nullptr);
      RoundTrip(input, first, second);
      break;
    }
    default: {
      TvxMainIndexTokenKeyDescriptor first(nullptr), second(nullptr);
      RoundTrip(input, first, second);
      break;
    }
  }
  return 0;
}
