// Checksums of byte ranges.
#include "vxllChecksum.h"

#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// Eight tables: the checksum takes eight bytes per step.
constexpr std::array<std::array<uint32_t, 256>, 8> MakeTables() {
  std::array<std::array<uint32_t, 256>, 8> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; ++i)
    for (size_t s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  return t;
}

constexpr auto kTables = MakeTables();

#if defined(__x86_64__)
// Carry-less multiplication folds 16 bytes at a time (four lanes of 16 while
// 64 or more remain) into a 128-bit remainder, which a Barrett reduction
// turns into the 32-bit checksum. The folding constants are powers of x
// modulo the polynomial (for the distance of 64 and of 16 bytes, then for
// the last 64 and 32 bits); the reduction takes the polynomial and the
// quotient of x^64 by it; all bit-reflected, as the checksum is.
#define VX_CRC_FOLDING __attribute__((target("pclmul,sse4.1")))

VX_CRC_FOLDING inline __m128i Load16(const uint8_t *at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
}

// x times the two constants of k (low half by low, high by high), plus next.
VX_CRC_FOLDING inline __m128i Fold16(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

// `c` is the running register (not inverted); `length` is at least 64 and a
// multiple of 16.
VX_CRC_FOLDING uint32_t FoldCrc32(const uint8_t *p, size_t length, uint32_t c) {
  const __m128i k1k2 = _mm_set_epi64x(0x1C6E41596ll, 0x154442BD4ll);
  const __m128i k3k4 = _mm_set_epi64x(0x0CCAA009Ell, 0x1751997D0ll);
  const __m128i k5 = _mm_set_epi64x(0, 0x163CD6124ll);
  const __m128i poly = _mm_set_epi64x(0x1F7011641ll, 0x1DB710641ll);
  const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);
  __m128i x1 = _mm_xor_si128(Load16(p), _mm_cvtsi32_si128(static_cast<int>(c)));
  __m128i x2 = Load16(p + 16), x3 = Load16(p + 32), x4 = Load16(p + 48);
  for (p += 64, length -= 64; length >= 64; p += 64, length -= 64) {
    x1 = Fold16(x1, k1k2, Load16(p));
    x2 = Fold16(x2, k1k2, Load16(p + 16));
    x3 = Fold16(x3, k1k2, Load16(p + 32));
    x4 = Fold16(x4, k1k2, Load16(p + 48));
  }
  x1 = Fold16(Fold16(Fold16(x1, k3k4, x2), k3k4, x3), k3k4, x4);
  for (; length >= 16; p += 16, length -= 16) x1 = Fold16(x1, k3k4, Load16(p));
  // 128 bits to 64, then to 32 with 32 zero bits appended.
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(k3k4, x1, 0x01));
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 4), _mm_clmulepi64_si128(_mm_and_si128(x1, low32), k5, 0x00));
  __m128i t = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly, 0x10), low32);
  x1 = _mm_xor_si128(x1, _mm_clmulepi64_si128(t, poly, 0x00));
  return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

#undef VX_CRC_FOLDING

bool CanFold() {
  static const bool can = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return can;
}
#endif

}  // namespace

uint32_t vxCrc32(const void *data, size_t length, uint32_t previous) {
  const auto *p = static_cast<const uint8_t *>(data);
  uint32_t c = ~previous;
#if defined(__x86_64__)
  if (length >= 64 && CanFold()) {
    const size_t folded = length & ~size_t{15};
    c = FoldCrc32(p, folded, c);
    p += folded;
    length -= folded;
  }
#endif
  for (; length >= 8; p += 8, length -= 8) {
    const uint32_t lo = c ^ (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
    c = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^ kTables[4][lo >> 24] ^
        kTables[3][p[4]] ^ kTables[2][p[5]] ^ kTables[1][p[6]] ^ kTables[0][p[7]];
  }
  for (; length > 0; ++p, --length) c = (c >> 8) ^ kTables[0][(c ^ *p) & 0xFF];
  return ~c;
}
