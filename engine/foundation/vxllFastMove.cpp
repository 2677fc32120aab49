// The loops below must stay loops of our own loads and stores: keep the
// compiler from turning them back into library calls.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("no-tree-loop-distribute-patterns")
#endif

#include "vxllFastMove.h"

#include <cstring>

#include "vxllFastCpuDetect.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define VX_HAVE_SSE2 1
#endif

TvxMoveProc vxMove = vxMoveIA32;

namespace {

using u8 = uint8_t;

intptr_t g_ntThreshold = 0;

inline uint64_t L8(const u8* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void S8(u8* p, uint64_t v) { std::memcpy(p, &v, 8); }
inline uint32_t L4(const u8* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void S4(u8* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline uint16_t L2(const u8* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline void S2(u8* p, uint16_t v) { std::memcpy(p, &v, 2); }

#if defined(VX_HAVE_SSE2)
using V16 = __m128i;
inline V16 L16(const u8* p) { return _mm_loadu_si128(reinterpret_cast<const V16*>(p)); }
inline V16 L16a(const u8* p) { return _mm_load_si128(reinterpret_cast<const V16*>(p)); }
inline void S16(u8* p, V16 v) { _mm_storeu_si128(reinterpret_cast<V16*>(p), v); }
inline void S16a(u8* p, V16 v) { _mm_store_si128(reinterpret_cast<V16*>(p), v); }
inline void S16nt(u8* p, V16 v) { _mm_stream_si128(reinterpret_cast<V16*>(p), v); }
inline void PrefetchNta(const u8* p) { _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_NTA); }
inline void Fence() { _mm_sfence(); }
#else
struct V16 {
  uint64_t a, b;
};
inline V16 L16(const u8* p) { return {L8(p), L8(p + 8)}; }
inline V16 L16a(const u8* p) { return L16(p); }
inline void S16(u8* p, V16 v) {
  S8(p, v.a);
  S8(p + 8, v.b);
}
inline void S16a(u8* p, V16 v) { S16(p, v); }
inline void S16nt(u8* p, V16 v) { S16(p, v); }
inline void PrefetchNta(const u8*) {}
inline void Fence() {}
#endif

inline void Copy16(const u8* s, u8* d) { S16(d, L16(s)); }

// Up to 48 bytes; every source byte is loaded before the first store, so
// any overlap is safe.
inline void SmallMove(const u8* s, u8* d, intptr_t n) {
  if (n > 32) {
    V16 a = L16(s), b = L16(s + 16), c = L16(s + n - 16);
    S16(d, a);
    S16(d + 16, b);
    S16(d + n - 16, c);
  } else if (n > 16) {
    V16 a = L16(s), b = L16(s + n - 16);
    S16(d, a);
    S16(d + n - 16, b);
  } else if (n > 8) {
    uint64_t a = L8(s), b = L8(s + n - 8);
    S8(d, a);
    S8(d + n - 8, b);
  } else if (n > 4) {
    uint32_t a = L4(s), b = L4(s + n - 4);
    S4(d, a);
    S4(d + n - 4, b);
  } else if (n > 2) {
    uint16_t a = L2(s), b = L2(s + n - 2);
    S2(d, a);
    S2(d + n - 2, b);
  } else if (n == 2) {
    S2(d, L2(s));
  } else if (n == 1) {
    *d = *s;
  }
}

inline intptr_t AlignGap(const u8* d, uintptr_t a) {
  return static_cast<intptr_t>((a - (reinterpret_cast<uintptr_t>(d) & (a - 1))) & (a - 1));
}

// Middle loops. The caller has loaded the first and last 16 bytes and
// stores them afterwards, so the loops cover [16, n - 16) and may spill into
// both ends. Forward loops start at dest alignment; stores never reach
// source bytes still to be read when dest lies below source. Backward loops
// start at the highest dest-aligned block and walk down; stores never reach
// source bytes still to be read when dest lies above source. Each block
// loads all its bytes before storing them.
template <intptr_t Step, class Block>
inline void Forward(const u8* s, u8* d, intptr_t n, intptr_t i, Block block) {
  for (; i + Step <= n; i += Step) block(s + i, d + i);
  for (; i < n - 16; i += 16) Copy16(s + i, d + i);
}

template <intptr_t Step, uintptr_t Align, class Block>
inline void Backward(const u8* s, u8* d, intptr_t n, Block block) {
  uintptr_t mis = (reinterpret_cast<uintptr_t>(d) + static_cast<uintptr_t>(n - Step)) & (Align - 1);
  intptr_t i = n - Step - static_cast<intptr_t>(mis);
  for (; i >= 16; i -= Step) block(s + i, d + i);
  for (intptr_t j = i + Step - 16; j > 0; j -= 16) Copy16(s + j, d + j);
}

inline void Block16x8(const u8* s, u8* d) {
  uint64_t a = L8(s), b = L8(s + 8);
  S8(d, a);
  S8(d + 8, b);
}
inline void Block32x8(const u8* s, u8* d) {
  uint64_t a = L8(s), b = L8(s + 8), c = L8(s + 16), e = L8(s + 24);
  S8(d, a);
  S8(d + 8, b);
  S8(d + 16, c);
  S8(d + 24, e);
}
inline void Block64x8(const u8* s, u8* d) {
  uint64_t r[8];
  for (int k = 0; k < 8; ++k) r[k] = L8(s + 8 * k);
  for (int k = 0; k < 8; ++k) S8(d + 8 * k, r[k]);
}
inline void Block32x16(const u8* s, u8* d) {
  V16 a = L16(s), b = L16(s + 16);
  S16a(d, a);
  S16a(d + 16, b);
}
template <bool AlignedLoads, bool NonTemporal>
inline void Block128(const u8* s, u8* d) {
  V16 r[8];
  if (NonTemporal) PrefetchNta(s + 512);
  for (int k = 0; k < 8; ++k) r[k] = AlignedLoads ? L16a(s + 16 * k) : L16(s + 16 * k);
  for (int k = 0; k < 8; ++k) {
    if (NonTemporal) S16nt(d + 16 * k, r[k]);
    else S16a(d + 16 * k, r[k]);
  }
}

inline bool GoesBackward(const u8* s, const u8* d, intptr_t n) { return d > s && d < s + n; }

// 37 bytes and more with 8-byte moves, 16 per step.
void MoveIA32Large(const u8* s, u8* d, intptr_t n) {
  V16 head = L16(s), tail = L16(s + n - 16);
  if (GoesBackward(s, d, n)) Backward<16, 8>(s, d, n, Block16x8);
  else Forward<16>(s, d, n, AlignGap(d, 8), Block16x8);
  S16(d + n - 16, tail);
  S16(d, head);
}

}  // namespace

void vxMoveIA32(const void* source, void* dest, intptr_t count) {
  auto* s = static_cast<const u8*>(source);
  auto* d = static_cast<u8*>(dest);
  if (count <= 0 || s == d) return;
  if (count <= 36) SmallMove(s, d, count);
  else MoveIA32Large(s, d, count);
}

void vxMoveMMX(const void* source, void* dest, intptr_t count) {
  auto* s = static_cast<const u8*>(source);
  auto* d = static_cast<u8*>(dest);
  if (count <= 0 || s == d) return;
  if (count <= 36) {
    SmallMove(s, d, count);
    return;
  }
  if (count < 72) {
    MoveIA32Large(s, d, count);
    return;
  }
  V16 head = L16(s), tail = L16(s + count - 16);
  if (GoesBackward(s, d, count)) Backward<32, 8>(s, d, count, Block32x8);
  else if (count >= 1024) Forward<64>(s, d, count, AlignGap(d, 16), Block64x8);
  else Forward<32>(s, d, count, AlignGap(d, 8), Block32x8);
  S16(d + count - 16, tail);
  S16(d, head);
}

void vxMoveSSE(const void* source, void* dest, intptr_t count) {
  auto* s = static_cast<const u8*>(source);
  auto* d = static_cast<u8*>(dest);
  if (count <= 0 || s == d) return;
  if (count <= 36) {
    SmallMove(s, d, count);
    return;
  }
  if (count <= 68) {
    // Two 16-byte registers plus the small copier's, all loaded first; the
    // third register is needed only above 64 bytes.
    intptr_t mid = count > 48 ? 32 : count - 16;
    V16 a = L16(s), b = L16(s + 16), c = L16(s + mid), e = L16(s + count - 32), f = L16(s + count - 16);
    S16(d, a);
    S16(d + 16, b);
    S16(d + mid, c);
    S16(d + count - 32, e);
    S16(d + count - 16, f);
    return;
  }
  V16 head = L16(s), tail = L16(s + count - 16);
  if (GoesBackward(s, d, count)) {
    Backward<32, 16>(s, d, count, Block32x16);
  } else if (count >= 2048) {
    intptr_t i = AlignGap(d, 16);
    bool alignedLoads = ((reinterpret_cast<uintptr_t>(s + i)) & 15) == 0;
    intptr_t steps = (count - i) / 128 * 128;
    if (steps > __atomic_load_n(&g_ntThreshold, __ATOMIC_RELAXED)) {
      if (alignedLoads) Forward<128>(s, d, count, i, Block128<true, true>);
      else Forward<128>(s, d, count, i, Block128<false, true>);
      Fence();
    } else {
      if (alignedLoads) Forward<128>(s, d, count, i, Block128<true, false>);
      else Forward<128>(s, d, count, i, Block128<false, false>);
    }
  } else {
    Forward<32>(s, d, count, AlignGap(d, 16), Block32x16);
  }
  S16(d + count - 16, tail);
  S16(d, head);
}

TvxMoveProc vxMoveForTarget(uint8_t target, bool sse) noexcept {
  switch (target) {
    case 1: case 7: case 8: return vxMoveMMX;
    case 2: case 3: case 4: case 5: case 6: case 9: case 10: return sse ? vxMoveSSE : vxMoveMMX;
    default: return vxMoveIA32;
  }
}

void vxMoveLib(const void* source, void* dest, intptr_t count) {
  if (count > 0 && source != dest) std::memmove(dest, source, static_cast<size_t>(count));
}

TvxMoveProc vxMoveForCpu(const TvxCpuInfo& cpu, uint8_t target) noexcept {
  return vxCpuTableKnows(cpu) ? vxMoveForTarget(target, (cpu.Features & vxcfSSE) != 0) : vxMoveLib;
}

intptr_t vxMoveNonTemporalThreshold() noexcept { return __atomic_load_n(&g_ntThreshold, __ATOMIC_RELAXED); }

void vxSetMoveNonTemporalThreshold(intptr_t bytes) noexcept { __atomic_store_n(&g_ntThreshold, bytes, __ATOMIC_RELAXED); }

void vxllFastMoveInit() {
  const TvxCpuInfo& cpu = vxGetCpuInfo();
  vxSetMoveNonTemporalThreshold(static_cast<intptr_t>(cpu.L2Cache) * 512);
  vxMove = vxMoveForCpu(cpu, vxGetCpuTarget());
}
