// The Blowfish/RC4 encryption engine of table files, registered as
// "vx1xDefault" for both kinds: TvxUserBlowfishRC4EncryptionEngine (user)
// and TvxServerBlowfishRC4EncryptionEngine (server), which differ only in
// their built-in default pass phrase.
//
// Stored formats (shared with the standalone server; words little-endian):
//
// Key check area, 48 bytes in block 0 (where the header format puts it):
//   0  16  salt: 16 random bytes
//   16  8  chain start value of the key check cipher (random)
//   24 16  derived key, encrypted with the key check cipher
//   40  8  checksum of the key check cipher's chain
// The key check cipher is a TvxBlowFishRC4 keyed with the 16 salt bytes
// followed by the pass phrase (the default key of the kind when the file has
// no pass phrase). A phrase verifies when decrypting offset 24 with it gives
// the checksum stored at 40; what it decrypts to is the derived key.
//
// Encrypted block of size S (every block except block 0):
//   0 .. S-17     content, encrypted by a cipher keyed with the derived key
//   S-16 .. S-9   the chain start value (random, new for every write)
//   S-8 .. S-1    the chain's checksum (a mismatch on reading is 8962)
// The block's position in the file takes no part. Files without a key
// check area (version 1 headers) key the block ciphers with the default key
// of the kind instead of a derived key.
//
// Invariants:
// 1. The block key (derived key, or default key without a key check area)
//    never changes during the engine's life: changing the pass phrase only
//    rewraps the derived key in block 0, so cached ciphers stay valid.
// 2. Every EncryptBlock/DecryptBlock takes its own cipher from the cache
//    (a thread-safe stack) and puts it back, so several threads may encrypt
//    and decrypt at once; the cache owns its ciphers, the engine frees them.
// 3. The used key is the phrase that opened or created the file; it is
//    empty exactly when the default key did.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "vxllBlowfishRC4.h"
#include "vxllSync.h"
#include "vxsrEncryptionEngineBase.h"

VX_DECLARE_EXCEPTION(EvxBlowfishRC4EncryptionEngineException, EvxBaseEncryptionEngineException);

class TvxBlowfishRC4EncryptionEngine;

// A block cipher of an engine's cache: keyed with its owner's block key.
class TvxOwnedBlowFishRC4 : public TvxBlowFishRC4 {
  VX_CLASS_INFO(TvxOwnedBlowFishRC4, TvxBlowFishRC4)
 public:
  TvxOwnedBlowFishRC4(std::string_view key, TvxBlowfishRC4EncryptionEngine* owner)
      : TvxBlowFishRC4(key), owner_(owner) {}
  TvxBlowfishRC4EncryptionEngine* GetOwner() const { return owner_; }

 private:
  TvxBlowfishRC4EncryptionEngine* owner_;  // not owned
};

class TvxBlowfishRC4EncryptionEngine : public TvxBaseEncryptionEngine {
  VX_CLASS_INFO(TvxBlowfishRC4EncryptionEngine, TvxBaseEncryptionEngine)
 public:
  static constexpr int32_t BlockOverhead = 16;
  static constexpr int32_t KeyCheckSize = 48;
  static constexpr int32_t DerivedKeySize = 16;

  // Frees the cached ciphers and zeroes the keys.
  ~TvxBlowfishRC4EncryptionEngine() override;

  static int32_t GetBlockOverhead(uint8_t blockSizeCode) {
    (void)blockSizeCode;
    return BlockOverhead;
  }
  static int32_t GetKeyCheckSize() { return KeyCheckSize; }

  // `size` must be a whole number of 8-byte blocks and more than 16, else 9986.
  void EncryptBlock(const void* source, void* dest, int64_t offset, int32_t size) override;
  void DecryptBlock(void* buffer, int32_t size, int64_t offset) override;
  // With a used key: 10015 unless the list holds exactly that phrase; else 0.
  int32_t CheckPassPhrases(const TvxPassPhrases& phrases) override;
  std::string GetUsedKey() const override { return usedKey_; }
  // New salt and chain start; the derived key wrapped for `newPhrase` (the
  // default key when empty), which becomes the used key. 12289 for an engine
  // of a file without a key check area or a null area.
  void ChangeKey(uint8_t* keyCheckData, const std::string& newPhrase) override;

  // The built-in pass phrase of the engine's kind: 64 8-bit characters.
  virtual std::string GetDefaultKey() const = 0;

  // For inspection.
  const uint8_t* GetDerivedKey() const { return derivedKey_; }
  const std::string& GetBlowfishKey() const { return blowfishKey_; }
  int32_t GetCachedCipherCount() const { return cipherCache_.Count(); }

 protected:
  // Runs the whole creation (see the unit comment); `defaultKey` is what
  // GetDefaultKey of the concrete class answers, which a constructor cannot
  // ask for itself.
  TvxBlowfishRC4EncryptionEngine(const std::string& name, uint8_t kind, bool creating, uint8_t* keyCheckData,
                                 const TvxPassPhrases& phrases, const std::string& defaultKey);

 private:
  // Writes a key check area (48 bytes) with `salt` and a new chain start
  // that wraps the current derived key for `phrase` (the default key when
  // empty).
  void brWrapDerivedKey(uint8_t* area, const uint8_t* salt, const std::string& phrase) const;
  // True when `phrase` unwraps the area; the derived key is then set.
  bool brVerify(const uint8_t* area, const std::string& phrase);
  TvxOwnedBlowFishRC4* brTakeCipher();
  void brReturnCipher(TvxOwnedBlowFishRC4* cipher) noexcept;
  static void brCheckSize(int32_t size);

  uint8_t derivedKey_[DerivedKeySize] = {};
  std::string usedKey_;
  TvxThreadSafeStack cipherCache_;  // of TvxOwnedBlowFishRC4*
  std::string blowfishKey_;
  bool hasKeyCheck_ = false;
  std::string defaultKey_;
};

class TvxUserBlowfishRC4EncryptionEngine : public TvxBlowfishRC4EncryptionEngine {
  VX_CLASS_INFO(TvxUserBlowfishRC4EncryptionEngine, TvxBlowfishRC4EncryptionEngine)
 public:
  TvxUserBlowfishRC4EncryptionEngine(const std::string& name, uint8_t kind, bool creating, uint8_t* keyCheckData,
                                     const TvxPassPhrases& phrases);
  std::string GetDefaultKey() const override;
};

class TvxServerBlowfishRC4EncryptionEngine : public TvxBlowfishRC4EncryptionEngine {
  VX_CLASS_INFO(TvxServerBlowfishRC4EncryptionEngine, TvxBlowfishRC4EncryptionEngine)
 public:
  TvxServerBlowfishRC4EncryptionEngine(const std::string& name, uint8_t kind, bool creating, uint8_t* keyCheckData,
                                       const TvxPassPhrases& phrases);
  std::string GetDefaultKey() const override;
};

// Source of the engine's random values (salts, derived keys and chain start
// values), one 8-byte value per call. Unset, the cipher's random values are
// used (TvxBlowFishRC4::RandomBlock, StartChainRandom). Tests install a
// fixed sequence to pin stored bytes; null restores the default.
using TvxEncryptionRandomProc = TvxBlowFishBytes (*)();
void vxSetEncryptionRandomSource(TvxEncryptionRandomProc source);

// Unit start-up: registers the user engine, then the server engine, both as
// "vx1xDefault"; shut-down unregisters both.
void vxseEncryptionEngineBlowfishRC4Init();
void vxseEncryptionEngineBlowfishRC4Fini();
