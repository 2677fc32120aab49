// The stream engine "vx1xDefault": its header section, chains of "VXSH"
// blocks and the name map "SMAP". A table with a dictionary stream and user
// streams of several lengths, made by the engine, damaged by the input and
// then read (names, every stream, chains from any block) and changed (a
// stream written, one deleted) in a transaction that is rolled back; the
// map the engine keeps must then agree with its index and the map chain.
// The name map decoder also reads the input's bytes directly. Input: a mode
// byte (bit 0: the rest is a name map's bytes), u32 a chain's first block,
// then patches of the file image (ApplyPatches).
#include <memory>

#include "vxFuzzRecords.h"
#include "vxllStreams.h"
#include "vxosStringList.h"
#include "vxseStreamEngineSimple.h"

namespace {

std::unique_ptr<TvxMemoryStream> MemoryOf(size_t n, uint8_t seed) {
  auto m = std::make_unique<TvxMemoryStream>();
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  if (n) m->WriteBuffer(bytes.data(), static_cast<int32_t>(n));
  m->SetPosition(0);
  return m;
}

std::vector<uint8_t>& Image() {
  static std::vector<uint8_t>* image = new std::vector<uint8_t>(vxfuzz::MakeTable({
      [](TvxBaseTransaction* t, TvxBlockAccess* a) {
        std::unique_ptr<TvxBaseStreamEngine> e(TvxBaseStreamEngine::FromDescriptor(nullptr, t, a));
        e->WriteStream(t, "DICT", *MemoryOf(300, 1));
        e->WriteStream(t, "Empty", *MemoryOf(0, 2));
        e->WriteStream(t, "Long", *MemoryOf(9000, 3));
        e->WriteStream(t, "short", *MemoryOf(10, 4));
        e->WriteStream(t, "Two", *MemoryOf(5000, 5));
      },
  }));
  return *image;
}

void NameMap(const std::vector<uint8_t>& bytes) {
  std::unique_ptr<vxos::TStringList> map = TvxSimpleStreamEngine::NewNameMap();
  try {
    TvxSimpleStreamEngine::DecodeNameMap(bytes.data(), static_cast<int32_t>(bytes.size()), *map, "fuzz");
  } catch (const EvxBaseException&) {
    return;
  }
  // A map that decodes encodes to the same bytes.
  TvxMemoryStream out;
  TvxSimpleStreamEngine::EncodeNameMap(*map, out);
  VX_FUZZ_CHECK(static_cast<size_t>(out.GetSize()) == bytes.size() &&
                std::equal(bytes.begin(), bytes.end(), static_cast<const uint8_t*>(out.GetMemory())));
}

}  // namespace

VX_FUZZ_TARGET(stream_file) {
  vxfuzz::Startup();
  vxfuzz::TInput in(data, size);
  if (in.Byte() & 1) {
    NameMap(in.Rest());
    return 0;
  }
  const uint32_t chain = in.Raw<uint32_t>();
  std::vector<uint8_t> image = Image();
  vxfuzz::ApplyPatches(image, in);
  vxfuzz::PutFile("/db/s.dat", image);
  vxfuzz::UseTable("/db/s.dat", [&](TvxBaseTransaction* t, TvxBlockAccess* a) {
    std::unique_ptr<TvxBaseStreamEngine> e(TvxBaseStreamEngine::FromDescriptor(nullptr, nullptr, a));
    vxos::TStringList names;
    vxfuzz::Try([&] { e->GetStreamNames(t, names); });
    for (int i = 0; i < names.Count() && i < 64; ++i) {
      TvxMemoryStream m;
      vxfuzz::Try([&] { e->ReadStream(t, names.Get(i), m); });
    }
    TvxMemoryStream m;
    vxfuzz::Try([&] { e->ReadStream(t, "DICT", m); });
    vxfuzz::Try([&] {
      TvxMemoryStream c;
      e->ReadChain(t, chain, c);
    });
    vxfuzz::Try([&] { e->WriteStream(t, "Added", *MemoryOf(6000, 9)); });
    vxfuzz::Try([&] { e->WriteStream(t, "Long", *MemoryOf(100, 8)); });
    vxfuzz::Try([&] { e->DeleteStream(t, "Two"); });
    vxfuzz::Try([&] { e->GetStreamNames(t, names); });
    // Whatever the damage, the map the engine kept agrees with its index
    // and with the map chain (T7).
    try {
      static_cast<TvxSimpleStreamEngine*>(e.get())->CheckNameMap(t);
    } catch (const EvxBaseException& x) {
      VX_FUZZ_CHECK(x.Message().rfind("Invariant", 0) != 0);
    }
    vxfuzz::Try([&] { e->FreeChain(t, chain); });
  });
  vxfuzz::ClearFolder();
  return 0;
}
