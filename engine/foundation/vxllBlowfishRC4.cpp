// The Blowfish/RC4 chained cipher (TvxBlowFishRC4) and its RC4 keystream generator (TvxRC4).
#include "vxllBlowfishRC4.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>

#include "vxllBytes.h"
#include "vxllScratch.h"
#include "vxllFormat.h"
#include "vxosClock.h"
#include "vxosSync.h"

namespace {

// The RC4 key schedule over `state` with a 256-byte key.
void Rc4Schedule(uint8_t state[256], const uint8_t key[256]) {
  uint8_t j = 0;
  for (int n = 0; n < 256; ++n) {
    j = static_cast<uint8_t>(j + state[n] + key[n]);
    uint8_t t = state[n];
    state[n] = state[j];
    state[j] = t;
  }
}

std::atomic<TvxBlowFishRC4*> g_shared{nullptr};

}  // namespace

// ---- block cipher core -----------------------------------------------------------

namespace vxbf {
namespace {

template <TByteOrder O>
inline uint32_t F(const uint32_t s[4][256], uint32_t x) {
  uint32_t a, b, c, d;  // indices into S-boxes 0..3
  if constexpr (O == TByteOrder::Chain) {
    a = x & 0xFF;
    b = x >> 8 & 0xFF;
    c = x >> 16 & 0xFF;
    d = x >> 24;
  } else {
    a = x >> 24;
    b = x >> 16 & 0xFF;
    c = x >> 8 & 0xFF;
    d = x & 0xFF;
  }
  return ((s[0][a] + s[1][b]) ^ s[2][c]) + s[3][d];
}

template <TByteOrder O>
inline void EncryptT(const uint32_t p[18], const uint32_t s[4][256], uint32_t& left, uint32_t& right) {
  uint32_t l = left ^ p[0];
  uint32_t r = right;
  for (int k = 1; k <= 16; k += 2) {
    r ^= F<O>(s, l) ^ p[k];
    l ^= F<O>(s, r) ^ p[k + 1];
  }
  r ^= p[17];
  left = r;
  right = l;
}

template <TByteOrder O>
inline void DecryptT(const uint32_t p[18], const uint32_t s[4][256], uint32_t& left, uint32_t& right) {
  uint32_t l = left ^ p[17];
  uint32_t r = right;
  for (int k = 16; k >= 1; k -= 2) {
    r ^= F<O>(s, l) ^ p[k];
    l ^= F<O>(s, r) ^ p[k - 1];
  }
  r ^= p[0];
  left = r;
  right = l;
}

template <TByteOrder O>
void KeyScheduleT(uint32_t p[18], uint32_t s[4][256], const uint8_t* key, std::size_t length) {
  std::memcpy(p, vxBlowfishInitialP, sizeof(vxBlowfishInitialP));
  std::memcpy(s, vxBlowfishInitialS, sizeof(vxBlowfishInitialS));
  if (length > 0) {
    std::size_t b = 0;
    for (int i = 0; i < 18; ++i) {
      uint32_t w = 0;
      for (int n = 0; n < 4; ++n) {
        uint32_t byte = key[b];
        b = (b + 1) % length;
        if constexpr (O == TByteOrder::Chain)
          w |= byte << (8 * n);
        else
          w = w << 8 | byte;
      }
      p[i] ^= w;
    }
  }
  uint32_t l = 0, r = 0;
  for (int i = 0; i < 18; i += 2) {
    EncryptT<O>(p, s, l, r);
    p[i] = l;
    p[i + 1] = r;
  }
  for (int box = 0; box < 4; ++box)
    for (int i = 0; i < 256; i += 2) {
      EncryptT<O>(p, s, l, r);
      s[box][i] = l;
      s[box][i + 1] = r;
    }
}

}  // namespace

void KeySchedule(TByteOrder order, uint32_t p[18], uint32_t s[4][256], const uint8_t* key, std::size_t length) {
  if (order == TByteOrder::Chain)
    KeyScheduleT<TByteOrder::Chain>(p, s, key, length);
  else
    KeyScheduleT<TByteOrder::Published>(p, s, key, length);
}

void Encrypt(TByteOrder order, const uint32_t p[18], const uint32_t s[4][256], uint32_t& left, uint32_t& right) {
  if (order == TByteOrder::Chain)
    EncryptT<TByteOrder::Chain>(p, s, left, right);
  else
    EncryptT<TByteOrder::Published>(p, s, left, right);
}

void Decrypt(TByteOrder order, const uint32_t p[18], const uint32_t s[4][256], uint32_t& left, uint32_t& right) {
  if (order == TByteOrder::Chain)
    DecryptT<TByteOrder::Chain>(p, s, left, right);
  else
    DecryptT<TByteOrder::Published>(p, s, left, right);
}

}  // namespace vxbf

// ---- RC4 ----------------------------------------------------------------------------

TvxRC4::TvxRC4(std::string_view key) {
  for (int n = 0; n < 256; ++n) template_[n] = static_cast<uint8_t>(n);
  std::memcpy(state_, template_, 256);
  if (key.empty()) return;
  uint8_t k[256];
  for (int n = 0; n < 256; ++n) k[n] = static_cast<uint8_t>(key[static_cast<std::size_t>(n) % key.size()]);
  Rc4Schedule(state_, k);
  std::memcpy(template_, state_, 256);
  vxSecureZero(k, sizeof(k));
}

TvxRC4::~TvxRC4() {
  vxSecureZero(state_, sizeof(state_));
  vxSecureZero(template_, sizeof(template_));
  i_ = j_ = 0;
}

void TvxRC4::Rekey(const uint8_t key[256]) {
  std::memcpy(state_, template_, 256);
  Rc4Schedule(state_, key);
  i_ = j_ = 0;
}

uint32_t TvxRC4::NextWord() {
  uint32_t w = 0;
  for (int n = 0; n < 4; ++n) {
    i_ = static_cast<uint8_t>(i_ + 1);
    j_ = static_cast<uint8_t>(j_ + state_[i_]);
    uint8_t t = state_[i_];
    state_[i_] = state_[j_];
    state_[j_] = t;
    w |= static_cast<uint32_t>(state_[static_cast<uint8_t>(state_[i_] + state_[j_])]) << (8 * n);
  }
  return w;
}

// ---- TvxBlowFishRC4 -----------------------------------------------------------------

TvxBlowFishRC4::TvxBlowFishRC4(std::string_view key) { SetKey(key); }

TvxBlowFishRC4::~TvxBlowFishRC4() {
  kept1_ = kept2_ = 0;
  vxSecureZero(p_, sizeof(p_));
  vxSecureZero(s_, sizeof(s_));
  rc4_.reset();
  TvxBlowFishRC4* self = this;
  g_shared.compare_exchange_strong(self, nullptr);
}

void TvxBlowFishRC4::SetKey(std::string_view key) {
  rc4_ = std::make_unique<TvxRC4>(key);
  key_ = key.empty() ? std::string(" ") : std::string(key);
  vxbf::KeySchedule(vxbf::TByteOrder::Chain, p_, s_, reinterpret_cast<const uint8_t*>(key_.data()), key_.size());
}

void TvxBlowFishRC4::EncryptBlock(uint32_t& left, uint32_t& right) const {
  vxbf::Encrypt(vxbf::TByteOrder::Chain, p_, s_, left, right);
}

void TvxBlowFishRC4::DecryptBlock(uint32_t& left, uint32_t& right) const {
  vxbf::Decrypt(vxbf::TByteOrder::Chain, p_, s_, left, right);
}

void TvxBlowFishRC4::StartChain(const TvxBlowFishBlock& initial) {
  chain_ = initial;
  ResetChain(initial);
  finished_ = false;
}

TvxBlowFishBlock TvxBlowFishRC4::StartChainRandom() {
  uint64_t counter = vxos::PerformanceCounterNs();
  TvxBlowFishBlock v{static_cast<uint32_t>(counter >> 32), static_cast<uint32_t>(counter)};
  vxSharedBlowFishRC4()->EncryptBlock(v[0], v[1]);
  chain_ = v;
  ResetChain(v);
  finished_ = false;
  return v;
}

void TvxBlowFishRC4::ResetChain(const TvxBlowFishBlock& initial) {
  uint8_t key[256];
  for (uint32_t n = 0; n < 32; ++n) {
    uint32_t x0 = initial[0], x1 = n;
    EncryptBlock(x0, x1);
    vxll::PutU32(key + 8 * n, x0);
    vxll::PutU32(key + 8 * n + 4, initial[1] ^ x1);
  }
  rc4_->Rekey(key);
  vxSecureZero(key, sizeof(key));
  checksum0_ = checksum1_ = 0;
  kept1_ = rc4_->NextWord();
  kept2_ = rc4_->NextWord();
}

void TvxBlowFishRC4::EncryptBuffer(void* buffer, std::size_t length) {
  uint8_t* b = static_cast<uint8_t*>(buffer);
  for (std::size_t off = 0; off < length; off += 8) {
    uint32_t p0 = vxll::GetU32(b + off), p1 = vxll::GetU32(b + off + 4);
    uint32_t x0 = p0 ^ chain_[0], x1 = p1 ^ chain_[1];
    EncryptBlock(x0, x1);
    x0 ^= rc4_->NextWord();
    x1 ^= rc4_->NextWord();
    vxll::PutU32(b + off, x0);
    vxll::PutU32(b + off + 4, x1);
    chain_ = {x0, x1};
    checksum0_ ^= p0;
    checksum1_ ^= p1;
  }
}

void TvxBlowFishRC4::DecryptBuffer(void* buffer, std::size_t length) {
  uint8_t* b = static_cast<uint8_t*>(buffer);
  for (std::size_t off = 0; off < length; off += 8) {
    uint32_t d0 = vxll::GetU32(b + off), d1 = vxll::GetU32(b + off + 4);
    uint32_t y0 = d0 ^ rc4_->NextWord();
    uint32_t y1 = d1 ^ rc4_->NextWord();
    DecryptBlock(y0, y1);
    y0 ^= chain_[0];
    y1 ^= chain_[1];
    vxll::PutU32(b + off, y0);
    vxll::PutU32(b + off + 4, y1);
    chain_ = {d0, d1};
    checksum0_ ^= y0;
    checksum1_ ^= y1;
  }
}

TvxBlowFishBytes TvxBlowFishRC4::GetChecksum() {
  uint32_t s0 = checksum0_ ^ rc4_->NextWord();
  uint32_t s1 = checksum1_ ^ rc4_->NextWord();
  EncryptBlock(s0, s1);
  s0 ^= kept1_;
  s1 ^= kept1_;
  TvxBlowFishBytes out;
  vxll::PutU32(out.data(), s0);
  vxll::PutU32(out.data() + 4, s1);
  finished_ = true;
  return out;
}

TvxBlowFishBytes TvxBlowFishRC4::RandomBlock() {
  uint64_t counter = vxos::PerformanceCounterNs();
  uint32_t l = static_cast<uint32_t>(counter), r = static_cast<uint32_t>(counter >> 32);
  vxSharedBlowFishRC4()->EncryptBlock(l, r);
  TvxBlowFishBytes out;
  vxll::PutU32(out.data(), l);
  vxll::PutU32(out.data() + 4, r);
  return out;
}

// ---- shared instance -------------------------------------------------------------------

namespace {

// A 16-byte key nobody can predict: a pool seeded with the date and time and
// with bytes of the system's random source, stirred in 256 rounds by a
// temporary cipher rekeyed each round with a performance-counter reading.
std::string MakeSharedKey() {
  uint32_t pool[4];
  uint64_t now = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  std::random_device rd;
  pool[0] = static_cast<uint32_t>(now) ^ rd();
  pool[1] = static_cast<uint32_t>(now >> 32) ^ rd();
  pool[2] = rd();
  pool[3] = rd();
  TvxBlowFishRC4 temp{std::string_view{}};
  for (int round = 0; round < 256; ++round) {
    temp.SetKey(vxFormat("%016llX", static_cast<unsigned long long>(vxos::PerformanceCounterNs())));
    pool[0] ^= pool[2];
    pool[1] ^= pool[3];
    temp.EncryptBlock(pool[0], pool[1]);
    pool[2] ^= pool[0];
    pool[3] ^= pool[1];
    temp.EncryptBlock(pool[2], pool[3]);
    vxos::Sleep(0);
  }
  std::string key(16, '\0');
  for (int n = 0; n < 4; ++n) vxll::PutU32(reinterpret_cast<uint8_t*>(key.data()) + 4 * n, pool[n]);
  vxSecureZero(pool, sizeof(pool));
  return key;
}

}  // namespace

TvxBlowFishRC4* vxSharedBlowFishRC4() {
  TvxBlowFishRC4* cur = g_shared.load(std::memory_order_acquire);
  if (cur) return cur;
  std::string key = MakeSharedKey();
  auto* mine = new TvxBlowFishRC4(key);
  vxSecureZero(key.data(), key.size());
  TvxBlowFishRC4* expected = nullptr;
  if (g_shared.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) return mine;
  delete mine;  // its destructor leaves the installed instance alone
  return expected;
}

void vxllBlowfishRC4Shutdown() {
  TvxBlowFishRC4* shared = g_shared.exchange(nullptr, std::memory_order_acq_rel);
  delete shared;
}
