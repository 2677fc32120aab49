// Bytes that reach the shared-memory transport from another process: the
// pieces of a message in a 64 KB section, the section name of the
// connection handshake, and the registry section of a port. Input: a mode
// byte, then
//   0  pieces: per piece u16 length, u8 fill, then up to length bytes (the
//      rest of the 64 KB view is the fill byte); the first is the first piece
//   1  handshake view: the bytes at the start of a zeroed view
//   2  registry: up to 71680 bytes of the section (the rest zero)
#include <cstring>

#include "vxFuzz.h"
#include "vxtmSharedMemoryTransport.h"

namespace {

std::vector<uint8_t> View(vxfuzz::TInput& in) {
  size_t length = in.Word();
  const uint8_t fill = in.Byte();
  std::vector<uint8_t> view = in.Bytes(std::min<size_t>(length, vxtmSectionSize));
  view.resize(vxtmSectionSize, fill);
  return view;
}

void Pieces(vxfuzz::TInput& in) {
  if (in.Left() < 3) return;
  const std::vector<uint8_t> first = View(in);
  std::vector<std::vector<uint8_t>> views;
  size_t taken = 0;
  auto next = [&]() -> const uint8_t* {
    if (in.Left() < 3 || taken > 64) return nullptr;  // the writer went away
    views.push_back(View(in));
    ++taken;
    return views.back().data();
  };
  TvxMessageHeader header;
  std::vector<uint8_t> buffer;
  const uint8_t* m = vxtmAssembleMessage(first.data(), next, header, buffer);
  if (!m) return;
  VX_FUZZ_CHECK(vxptCheckHeader(header) == 0);
  VX_FUZZ_CHECK(header.PieceCount == (header.TotalLength + vxtmSectionSize - 1) / vxtmSectionSize);
  if (header.PieceCount < 2) {
    VX_FUZZ_CHECK(m == first.data());
  } else {
    VX_FUZZ_CHECK(m == buffer.data() && buffer.size() == header.TotalLength);
    VX_FUZZ_CHECK(taken == header.PieceCount - 1);
  }
  // The payload splits like any other message.
  const uint8_t* data = m + vxptHeaderSize;
  int32_t length = static_cast<int32_t>(header.TotalLength) - vxptHeaderSize;
  std::string text;
  bool hasText = false;
  if (vxptSplitErrorText(header, data, length, text, hasText)) VX_FUZZ_CHECK(length >= 0);
}

void Handshake(vxfuzz::TInput& in) {
  std::vector<uint8_t> view = in.Rest();
  view.resize(vxtmSectionSize, 0);
  view.back() = 'x';  // no terminating NUL inside the view: the name stops at its end
  const std::string name = vxtmReadName(view.data());
  VX_FUZZ_CHECK(name.size() <= vxtmSectionSize);
  if (vxtmValidSectionName(name)) {
    VX_FUZZ_CHECK(name.size() <= 255 && name.find('/') == std::string::npos);
    VX_FUZZ_CHECK(vxos::KernelObjectPath(name).rfind(vxos::KernelObjectFolder() + "/", 0) == 0);
  }
}

void Registry(vxfuzz::TInput& in) {
  std::vector<uint8_t> section = in.Bytes(vxtmRegistrySize);
  section.resize(vxtmRegistrySize, 0);
  for (uint32_t i = 0; i < vxtmRegistryEntries; ++i) {
    const uint8_t* entry = section.data() + i * vxtmRegistryEntrySize;
    const TvxSharedMemoryRegistryEntry e = vxtmReadRegistryEntry(entry);
    VX_FUZZ_CHECK(e.Name.size() <= 255);
    // What was read is written and read back unchanged.
    uint8_t again[vxtmRegistryEntrySize];
    vxtmWriteRegistryEntry(again, e);
    const TvxSharedMemoryRegistryEntry back = vxtmReadRegistryEntry(again);
    VX_FUZZ_CHECK(back.Used == e.Used && back.Name == e.Name && back.Identifier == e.Identifier &&
                  back.Version == e.Version);
  }
}

}  // namespace

VX_FUZZ_TARGET(shared_memory) {
  vxfuzz::Startup();
  vxfuzz::TInput in(data, size);
  switch (in.Byte() % 3) {
    case 0:
      Pieces(in);
      break;
    case 1:
      Handshake(in);
      break;
    default:
      Registry(in);
      break;
  }
  return 0;
}
