// The Blowfish/RC4 chained cipher (TvxBlowFishRC4) and its RC4 keystream
// generator (TvxRC4).
//
// The chain is a format shared with the standalone server: table encryption
// and the transports' log-on block depend on every bit of it. What differs
// from the published Blowfish (the tables, the 16 rounds and the key
// schedule's encryptions are the published ones):
// 1. A block is 8 bytes read as two little-endian 32-bit words, the first
//    being the left half.
// 2. F(x) = ((S0[x & 0xFF] + S1[x >> 8 & 0xFF]) xor S2[x >> 16 & 0xFF])
//    + S3[x >> 24]: S-box 0 takes the lowest byte.
// 3. Key words are little-endian: W(b) = key[b] | key[b+1] << 8 | ...,
//    indices taken modulo the key length.
//
// Chain, per block (P = plaintext words, C = previous cipher block):
//   encrypt:  X = Blowfish(P xor C); out = X xor (k0, k1); C := out
//   decrypt:  Y = D xor (k0, k1); out = Blowfish^-1(Y) xor C; C := D
// where k0, k1 are the next two RC4 keystream words (left half first), and
// both directions xor the plaintext words into checksum 0 and 1. A chain
// starts from an initial value (I0, I1) that rekeys the RC4 generator from
// its keyed template (ResetChain), and ends with GetChecksum.
//
// Ownership: TvxBlowFishRC4 owns its TvxRC4. vxSharedBlowFishRC4 owns the
// shared instance until the unit shuts down. An instance serves one thread
// at a time; EncryptBlock and DecryptBlock change nothing and may be called
// by several threads at once (the shared instance is used that way).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vxllObjects.h"

// The published initial tables (hexadecimal fraction digits of pi), generated
// by scripts/gen_pi_tables.py into vxllBlowfishTables.cpp.
extern const uint32_t vxBlowfishInitialP[18];
extern const uint32_t vxBlowfishInitialS[4][256];

// Two 32-bit words: (left, right) of a block, or an initial value (I0, I1).
using TvxBlowFishBlock = std::array<uint32_t, 2>;
// Eight bytes: a checksum or a random block, words little-endian.
using TvxBlowFishBytes = std::array<uint8_t, 8>;

// RC4 keystream generator with a keyed template for rekeying.
class TvxRC4 : public TvxObject {
  VX_CLASS_INFO(TvxRC4, TvxObject)
 public:
  // Keys the generator with `key` (empty: the identity permutation) and keeps
  // the keyed state as the template.
  explicit TvxRC4(std::string_view key);
  // Zeroes the state and the template.
  ~TvxRC4() override;
  TvxRC4(const TvxRC4&) = delete;
  TvxRC4& operator=(const TvxRC4&) = delete;

  // state := template, scheduled with the 256-byte key; i = j = 0. The
  // template stays as it is.
  void Rekey(const uint8_t key[256]);
  // Four keystream bytes, the first in bits 0-7.
  uint32_t NextWord();

  // For inspection.
  const uint8_t* State() const { return state_; }
  const uint8_t* Template() const { return template_; }
  uint8_t I() const { return i_; }
  uint8_t J() const { return j_; }

 private:
  uint8_t state_[256];
  uint8_t i_ = 0;
  uint8_t j_ = 0;
  uint8_t template_[256];
};

class TvxBlowFishRC4 : public TvxObject {
  VX_CLASS_INFO(TvxBlowFishRC4, TvxObject)
 public:
  // Sets the key (SetKey).
  explicit TvxBlowFishRC4(std::string_view key);
  // Zeroes kept words, P-array and S-boxes, frees the RC4 generator and
  // clears the shared-instance variable when this is the shared instance.
  ~TvxBlowFishRC4() override;
  TvxBlowFishRC4(const TvxBlowFishRC4&) = delete;
  TvxBlowFishRC4& operator=(const TvxBlowFishRC4&) = delete;

  // A new RC4 generator keyed with `key`; the key text is stored (an empty
  // one as " "); P-array and S-boxes are reset to the published tables and
  // keyed with the stored text.
  void SetKey(std::string_view key);
  const std::string& GetKey() const { return key_; }

  // One Blowfish encryption / decryption of (left, right) in place.
  void EncryptBlock(uint32_t& left, uint32_t& right) const;
  void DecryptBlock(uint32_t& left, uint32_t& right) const;

  // Starts a chain from `initial` (the value a sender transmits).
  void StartChain(const TvxBlowFishBlock& initial);
  // Starts a chain from a random initial value, which it answers.
  TvxBlowFishBlock StartChainRandom();
  // Rekeys the keystream for a chain from `initial`, clears the checksums
  // and draws the two kept keystream words.
  void ResetChain(const TvxBlowFishBlock& initial);

  // Encrypt / decrypt `length` bytes in place, 8 at a time; a length that is
  // not a multiple of 8 is rounded up, so the buffer must hold
  // (length + 7) & ~7 bytes. Chain block and checksums carry over.
  void EncryptBuffer(void* buffer, std::size_t length);
  void DecryptBuffer(void* buffer, std::size_t length);

  // The chain's final checksum; marks the chain finished.
  TvxBlowFishBytes GetChecksum();
  // The performance counter, low word first, encrypted with the shared
  // instance.
  static TvxBlowFishBytes RandomBlock();

  // For inspection.
  bool GetFinished() const { return finished_; }
  const TvxBlowFishBlock& ChainBlock() const { return chain_; }
  uint32_t Checksum0() const { return checksum0_; }
  uint32_t Checksum1() const { return checksum1_; }
  const uint32_t* PArray() const { return p_; }
  const uint32_t (*SBoxes() const)[256] { return s_; }
  TvxRC4* RC4() const { return rc4_.get(); }

 private:
  std::string key_;
  uint32_t p_[18];
  uint32_t s_[4][256];
  std::unique_ptr<TvxRC4> rc4_;
  uint32_t checksum0_ = 0;
  uint32_t checksum1_ = 0;
  uint32_t kept1_ = 0;
  uint32_t kept2_ = 0;
  bool finished_ = false;
  TvxBlowFishBlock chain_{0, 0};
};

// The shared instance with a random key, created on first use (a racing
// creator that loses frees its own and answers the installed one).
TvxBlowFishRC4* vxSharedBlowFishRC4();

// Unit shut-down: frees the shared instance.
void vxllBlowfishRC4Shutdown();

// ---- the block cipher core ------------------------------------------------------
// One set of round functions serves both byte orders, so the published
// cipher's test vectors check the rounds the chain uses.
namespace vxbf {
enum class TByteOrder {
  Chain,      // this system's order: S-box 0 by the lowest byte, key words little-endian
  Published,  // the published cipher: S-box 0 by the highest byte, key words big-endian
};
// P := the published P-array xor the key words, S := the published S-boxes,
// then the 521 encryptions of the key schedule. An empty key leaves the
// tables as published before the encryptions.
void KeySchedule(TByteOrder order, uint32_t p[18], uint32_t s[4][256], const uint8_t* key, std::size_t length);
void Encrypt(TByteOrder order, const uint32_t p[18], const uint32_t s[4][256], uint32_t& left, uint32_t& right);
void Decrypt(TByteOrder order, const uint32_t p[18], const uint32_t s[4][256], uint32_t& left, uint32_t& right);
}  // namespace vxbf
