// The loops below must stay loops of our own stores: keep the compiler from
// turning them back into library calls.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("no-tree-loop-distribute-patterns")
#endif

#include "vxllFastFillChar.h"

#include <cstring>

#include "vxllFastCpuDetect.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define VX_HAVE_SSE2 1
#endif

TvxFillCharProc vxFillChar = vxFillCharFPU;

namespace {

using u8 = uint8_t;

inline void S2(u8* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void S4(u8* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void S8(u8* p, uint64_t v) { std::memcpy(p, &v, 8); }
inline void S8nt(u8* p, uint64_t v) {
#if defined(__x86_64__)
  _mm_stream_si64(reinterpret_cast<long long*>(p), static_cast<long long>(v));
#else
  S8(p, v);
#endif
}
inline void Fence() {
#if defined(VX_HAVE_SSE2)
  _mm_sfence();
#endif
}

#if defined(VX_HAVE_SSE2)
using V16 = __m128i;
inline V16 Splat16(uint64_t v) { return _mm_set1_epi64x(static_cast<long long>(v)); }
inline void S16u(u8* p, V16 v) { _mm_storeu_si128(reinterpret_cast<V16*>(p), v); }
inline void S16a(u8* p, V16 v) { _mm_store_si128(reinterpret_cast<V16*>(p), v); }
inline void S16nt(u8* p, V16 v) { _mm_stream_si128(reinterpret_cast<V16*>(p), v); }
using F16 = __m128;
inline F16 SplatF(uint64_t v) { return _mm_castsi128_ps(Splat16(v)); }
inline void SFu(u8* p, F16 v) { _mm_storeu_ps(reinterpret_cast<float*>(p), v); }
inline void SFa(u8* p, F16 v) { _mm_store_ps(reinterpret_cast<float*>(p), v); }
inline void SFnt(u8* p, F16 v) { _mm_stream_ps(reinterpret_cast<float*>(p), v); }
#else
struct V16 {
  uint64_t a, b;
};
inline V16 Splat16(uint64_t v) { return {v, v}; }
inline void S16u(u8* p, V16 v) {
  S8(p, v.a);
  S8(p + 8, v.b);
}
inline void S16a(u8* p, V16 v) { S16u(p, v); }
inline void S16nt(u8* p, V16 v) { S16u(p, v); }
using F16 = V16;
inline F16 SplatF(uint64_t v) { return Splat16(v); }
inline void SFu(u8* p, F16 v) { S16u(p, v); }
inline void SFa(u8* p, F16 v) { S16u(p, v); }
inline void SFnt(u8* p, F16 v) { S16u(p, v); }
#endif

inline uint64_t Widen(u8 value) {
  uint16_t w = static_cast<uint16_t>(value | (value << 8));  // first to 16 bits
  return w * 0x0001000100010001ULL;
}

inline u8* AlignUp(u8* p, uintptr_t a) {
  return reinterpret_cast<u8*>((reinterpret_cast<uintptr_t>(p) + a - 1) & ~(a - 1));
}

// Counts below 32: the last byte, then 16-bit stores downward from an even length.
void FillSmallDownward(u8* p, intptr_t n, uint64_t v) {
  if (n & 1) p[n - 1] = static_cast<u8>(v);
  for (intptr_t i = (n & ~intptr_t{1}) - 2; i >= 0; i -= 2) S2(p + i, static_cast<uint16_t>(v));
}

// Fixed store sequences for counts up to 39 with 8-byte and smaller stores;
// each count is covered by overlapping stores without a loop.
inline void FillTable8(u8* p, intptr_t n, uint64_t v) {
  if (n >= 16) {
    S8(p, v);
    S8(p + 8, v);
    if (n > 24) S8(p + 16, v);
    if (n > 32) S8(p + 24, v);
    S8(p + n - 8, v);
  } else if (n >= 8) {
    S8(p, v);
    S8(p + n - 8, v);
  } else if (n >= 4) {
    S4(p, static_cast<uint32_t>(v));
    S4(p + n - 4, static_cast<uint32_t>(v));
  } else if (n >= 2) {
    S2(p, static_cast<uint16_t>(v));
    S2(p + n - 2, static_cast<uint16_t>(v));
  } else if (n == 1) {
    *p = static_cast<u8>(v);
  }
}

// The same for counts up to 31 with 16-byte stores on top.
inline void FillTable16(u8* p, intptr_t n, uint64_t v) {
  if (n >= 16) {
    V16 x = Splat16(v);
    S16u(p, x);
    S16u(p + n - 16, x);
  } else {
    FillTable8(p, n, v);
  }
}

}  // namespace

void vxFillCharFPU(void* dest, intptr_t count, uint8_t value) {
  if (count <= 0) return;
  u8* p = static_cast<u8*>(dest);
  uint64_t v = Widen(value);
  if (count < 32) {
    FillSmallDownward(p, count, v);
    return;
  }
  u8* end = p + count;
  S8(p, v);
  S8(p + 8, v);
  S8(end - 16, v);
  S8(end - 8, v);
  u8* last = end - 16;
  for (u8* q = AlignUp(p + 1, 8); q < last; q += 16) {
    S8(q, v);
    S8(q + 8, v);
  }
}

void vxFillCharMMX(void* dest, intptr_t count, uint8_t value) {
  if (count <= 0) return;
  u8* p = static_cast<u8*>(dest);
  uint64_t v = Widen(value);
  if (count <= 39) {
    FillTable8(p, count, v);
    return;
  }
  u8* end = p + count;
  S8(p, v);
  u8* q = AlignUp(p + 1, 8);
  intptr_t rest = end - q;
  for (; rest >= 32; rest -= 32, q += 32) {
    S8(q, v);
    S8(q + 8, v);
    S8(q + 16, v);
    S8(q + 24, v);
  }
  FillTable8(q, rest, v);
}

void vxFillCharMMXStream(void* dest, intptr_t count, uint8_t value) {
  if (count <= 0) return;
  u8* p = static_cast<u8*>(dest);
  uint64_t v = Widen(value);
  if (count < 32) {
    FillTable8(p, count, v);
    return;
  }
  u8* end = p + count;
  while (reinterpret_cast<uintptr_t>(p) & 7) *p++ = static_cast<u8>(v);
  intptr_t bulk = end - p - 15;
  if (bulk > 256000) {
    for (; end - p >= 16; p += 16) {
      S8nt(p, v);
      S8nt(p + 8, v);
    }
    Fence();
  } else {
    for (; end - p >= 16; p += 16) {
      S8(p, v);
      S8(p + 8, v);
    }
  }
  while (p < end) *p++ = static_cast<u8>(v);
}

void vxFillCharSSE2(void* dest, intptr_t count, uint8_t value) {
  if (count <= 0) return;
  u8* p = static_cast<u8*>(dest);
  uint64_t v = Widen(value);
  if (count < 32) {
    FillSmallDownward(p, count, v);
    return;
  }
  V16 x = Splat16(v);
  u8* end = p + count;
  S16u(p, x);
  S16u(end - 16, x);
  u8* q = AlignUp(p + 1, 16);
  u8* last = end - 16;
  if (last - q > 524288) {
    for (; q < last; q += 16) S16nt(q, x);
    Fence();
  } else {
    for (; q < last; q += 16) S16a(q, x);
  }
}

void vxFillCharSSE(void* dest, intptr_t count, uint8_t value) {
  if (count <= 0) return;
  u8* p = static_cast<u8*>(dest);
  uint64_t v = Widen(value);
  if (count < 32) {
    FillSmallDownward(p, count, v);
    return;
  }
  F16 x = SplatF(v);
  u8* end = p + count;
  SFu(p, x);
  SFu(end - 16, x);
  u8* q = AlignUp(p + 1, 16);
  u8* last = end - 16;
  if (last - q > 524288) {
    for (; q < last; q += 16) SFnt(q, x);
    Fence();
  } else {
    for (; q < last; q += 16) SFa(q, x);
  }
}

void vxFillCharSSE2Stream(void* dest, intptr_t count, uint8_t value) {
  if (count <= 0) return;
  u8* p = static_cast<u8*>(dest);
  uint64_t v = Widen(value);
  if (count < 32) {
    FillTable16(p, count, v);
    return;
  }
  V16 x = Splat16(v);
  u8* end = p + count;
  S16u(p, x);
  u8* q = AlignUp(p + 1, 16);
  u8* last = end - 16;
  if (last - q > 1048576) {
    for (; q < last; q += 16) S16nt(q, x);
    Fence();
  } else {
    for (; q < last; q += 16) S16a(q, x);
  }
  S16u(last, x);
}

TvxFillCharProc vxFillCharForTarget(uint8_t target) noexcept {
  switch (target) {
    case 1: case 7: return vxFillCharMMX;
    case 2: case 3: return vxFillCharMMXStream;
    case 4: case 5: case 6: return vxFillCharSSE2;
    case 8: return vxFillCharSSE;
    case 9: case 10: return vxFillCharSSE2Stream;
    default: return vxFillCharFPU;
  }
}

void vxFillCharLib(void* dest, intptr_t count, uint8_t value) {
  if (count > 0) std::memset(dest, value, static_cast<size_t>(count));
}

TvxFillCharProc vxFillCharForCpu(const TvxCpuInfo& cpu, uint8_t target) noexcept {
  return vxCpuTableKnows(cpu) ? vxFillCharForTarget(target) : vxFillCharLib;
}

void vxllFastFillCharInit() { vxFillChar = vxFillCharForCpu(vxGetCpuInfo(), vxGetCpuTarget()); }
