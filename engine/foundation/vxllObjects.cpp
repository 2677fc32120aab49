// Engine object roots: GUIDs, the interface root, engine-allocated objects, class-info records.
#include "vxllObjects.h"

#include <cstdio>
#include <new>

#include "vxllMemory.h"

std::string TvxGuid::ToString() const {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", D1, D2, D3, D4[0], D4[1],
                D4[2], D4[3], D4[4], D4[5], D4[6], D4[7]);
  return buf;
}

bool TvxGuid::TryParse(std::string_view text, TvxGuid& out) {
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  auto hex = [&](size_t pos, size_t len, uint64_t& v) {
    v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      char c = text[i];
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + static_cast<uint64_t>(d);
    }
    return true;
  };
  if (text[9] != '-' || text[14] != '-' || text[19] != '-' || text[24] != '-') return false;
  TvxGuid g;
  uint64_t v;
  if (!hex(1, 8, v)) return false;
  g.D1 = static_cast<uint32_t>(v);
  if (!hex(10, 4, v)) return false;
  g.D2 = static_cast<uint16_t>(v);
  if (!hex(15, 4, v)) return false;
  g.D3 = static_cast<uint16_t>(v);
  static const size_t pos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!hex(pos[i], 2, v)) return false;
    g.D4[i] = static_cast<uint8_t>(v);
  }
  out = g;
  return true;
}

void* TvxObject::operator new(std::size_t size) { return vxGetMem(size); }
// A deallocation function must not throw: a pointer the memory manager
// refuses is left alone.
void TvxObject::operator delete(void* p) noexcept {
  try {
    vxFreeMem(p);
  } catch (...) {
  }
}
void* TvxObject::operator new[](std::size_t size) { return vxGetMem(size); }
void TvxObject::operator delete[](void* p) noexcept {
  try {
    vxFreeMem(p);
  } catch (...) {
  }
}

int32_t TvxInterfacedObject::QueryInterface(const TvxGuid& iid, void** obj) {
  if (ioGetInterface(iid, obj)) {
    AddRef();
    return VX_S_OK;
  }
  *obj = nullptr;
  return VX_E_NOINTERFACE;
}
