// The Blowfish/RC4 encryption engine of table files, registered as "vx1xDefault" for both kinds.
#include "vxseEncryptionEngineBlowfishRC4.h"

#include <atomic>
#include <cstring>

#include "vxllBytes.h"
#include "vxllScratch.h"

namespace {

constexpr int32_t kSaltSize = 16;
constexpr int32_t kStartOffset = 16;
constexpr int32_t kWrappedKeyOffset = 24;
constexpr int32_t kChecksumOffset = 40;

std::atomic<TvxEncryptionRandomProc> g_random{nullptr};

// 8 random bytes.
TvxBlowFishBytes RandomBytes() {
  TvxEncryptionRandomProc source = g_random.load(std::memory_order_acquire);
  return source ? source() : TvxBlowFishRC4::RandomBlock();
}

// `count` random bytes, 8 at a time (count is a multiple of 8).
void RandomFill(uint8_t* out, int32_t count) {
  for (int32_t n = 0; n < count; n += 8) {
    TvxBlowFishBytes b = RandomBytes();
    std::memcpy(out + n, b.data(), 8);
  }
}

// Starts a chain of `cipher` from a random value, which it answers.
TvxBlowFishBlock StartRandomChain(TvxBlowFishRC4& cipher) {
  TvxEncryptionRandomProc source = g_random.load(std::memory_order_acquire);
  if (!source) return cipher.StartChainRandom();
  TvxBlowFishBytes b = source();
  TvxBlowFishBlock start{vxll::GetU32(b.data()), vxll::GetU32(b.data() + 4)};
  cipher.StartChain(start);
  return start;
}

// The key check cipher's key: the salt followed by the pass phrase.
std::string KeyCheckKey(const uint8_t* salt, const std::string& phrase) {
  std::string key(reinterpret_cast<const char*>(salt), kSaltSize);
  key += phrase;
  return key;
}

// Built-in pass phrases of the two kinds. Files are bound to them: a file
// without a pass phrase opens only with the same constant.
const char kUserDefaultKey[] =
    "\x26\x37\x67\xCA\x3F\x22\x48\xE9\x59\xEC\xF1\xC4\xA6\xE9\xB1\xA8"
    "\x4F\x46\x36\x70\x23\x59\xA8\xE5\xE3\x50\xF9\x2C\xB7\xC0\x5F\x6E"
    "\xA3\x6C\xBF\x38\x2B\x5A\x33\x30\x6C\xBA\xE1\x7B\x73\x24\xCA\x38"
    "\x40\x2B\xED\x33\xE6\xDB\x24\x53\x5C\xCD\x7B\x68\x3C\xF2\xC3\xCD";
const char kServerDefaultKey[] =
    "\xD3\x3F\xC3\x72\x42\xB8\x55\xEF\xA3\x3A\xE7\x75\xA9\xF2\xA7\x27"
    "\xD9\x34\x40\xE1\xDE\x7B\x57\xBC\xC9\x42\xD4\x64\xA2\x79\x65\xBF"
    "\xE5\x66\xD4\xA4\x23\xBC\xB0\x2B\x63\xF6\x55\xF3\xDB\x30\x3A\xB2"
    "\xE8\x3B\x6B\x75\xE4\x41\xC7\x40\x26\xEA\xDE\x62\xB3\xE3\xDF\x6E";
static_assert(sizeof(kUserDefaultKey) == 65 && sizeof(kServerDefaultKey) == 65);

}  // namespace

void vxSetEncryptionRandomSource(TvxEncryptionRandomProc source) { g_random.store(source, std::memory_order_release); }

// ---- TvxBlowfishRC4EncryptionEngine ------------------------------------------------------

TvxBlowfishRC4EncryptionEngine::TvxBlowfishRC4EncryptionEngine(const std::string& name, uint8_t kind, bool creating,
                                                               uint8_t* keyCheckData, const TvxPassPhrases& phrases,
                                                               const std::string& defaultKey)
    : TvxBaseEncryptionEngine(name, kind, creating, keyCheckData, phrases), defaultKey_(defaultKey) {
  if (!keyCheckData) {
    // No key check area: the blocks are keyed with the default key.
    blowfishKey_ = defaultKey_;
    return;
  }
  hasKeyCheck_ = true;
  if (creating) {
    if (phrases.size() > 1)
      throw EvxBlowfishRC4EncryptionEngineException::CreateCodeMsg(
          vxec::InvalidParameter, "More then one key specified when creating new table");
    usedKey_ = phrases.empty() ? std::string() : phrases.front();
    uint8_t salt[kSaltSize];
    RandomFill(salt, kSaltSize);
    RandomFill(derivedKey_, DerivedKeySize);
    uint8_t area[KeyCheckSize];
    brWrapDerivedKey(area, salt, usedKey_);
    std::memcpy(keyCheckData, area, KeyCheckSize);
    vxSecureZero(area, sizeof(area));
  } else {
    bool verified = false;
    for (const std::string& phrase : phrases)
      if (brVerify(keyCheckData, phrase)) {
        usedKey_ = phrase;
        verified = true;
        break;
      }
    if (!verified) {
      if (!brVerify(keyCheckData, defaultKey_))
        throw EvxBlowfishRC4EncryptionEngineException::CreateCode(vxec::InvalidPassword);
      usedKey_.clear();
    }
  }
  blowfishKey_.assign(reinterpret_cast<const char*>(derivedKey_), DerivedKeySize);
}

TvxBlowfishRC4EncryptionEngine::~TvxBlowfishRC4EncryptionEngine() {
  while (void* p = cipherCache_.Pop()) delete static_cast<TvxOwnedBlowFishRC4*>(p);
  vxSecureZero(derivedKey_, sizeof(derivedKey_));
  if (!blowfishKey_.empty()) vxSecureZero(blowfishKey_.data(), blowfishKey_.size());
}

void TvxBlowfishRC4EncryptionEngine::brWrapDerivedKey(uint8_t* area, const uint8_t* salt,
                                                      const std::string& phrase) const {
  std::memcpy(area, salt, kSaltSize);
  std::memcpy(area + kWrappedKeyOffset, derivedKey_, DerivedKeySize);
  // An empty phrase stands for no pass phrase: the default key wraps.
  std::string key = KeyCheckKey(salt, phrase.empty() ? defaultKey_ : phrase);
  TvxBlowFishRC4 cipher(key);
  vxSecureZero(key.data(), key.size());
  TvxBlowFishBlock start = StartRandomChain(cipher);
  vxll::PutU32(area + kStartOffset, start[0]);
  vxll::PutU32(area + kStartOffset + 4, start[1]);
  cipher.EncryptBuffer(area + kWrappedKeyOffset, DerivedKeySize);
  TvxBlowFishBytes sum = cipher.GetChecksum();
  std::memcpy(area + kChecksumOffset, sum.data(), 8);
}

bool TvxBlowfishRC4EncryptionEngine::brVerify(const uint8_t* area, const std::string& phrase) {
  std::string key = KeyCheckKey(area, phrase);
  TvxBlowFishRC4 cipher(key);
  vxSecureZero(key.data(), key.size());
  cipher.StartChain({vxll::GetU32(area + kStartOffset), vxll::GetU32(area + kStartOffset + 4)});
  uint8_t derived[DerivedKeySize];
  std::memcpy(derived, area + kWrappedKeyOffset, DerivedKeySize);
  cipher.DecryptBuffer(derived, DerivedKeySize);
  TvxBlowFishBytes sum = cipher.GetChecksum();
  const bool ok = std::memcmp(sum.data(), area + kChecksumOffset, 8) == 0;
  if (ok) std::memcpy(derivedKey_, derived, DerivedKeySize);
  vxSecureZero(derived, sizeof(derived));
  return ok;
}

TvxOwnedBlowFishRC4* TvxBlowfishRC4EncryptionEngine::brTakeCipher() {
  if (void* p = cipherCache_.Pop()) return static_cast<TvxOwnedBlowFishRC4*>(p);
  return new TvxOwnedBlowFishRC4(blowfishKey_, this);
}

void TvxBlowfishRC4EncryptionEngine::brReturnCipher(TvxOwnedBlowFishRC4* cipher) noexcept {
  try {
    cipherCache_.Push(cipher);
  } catch (...) {
    delete cipher;  // no room for a node: the cipher is made again when needed
  }
}

void TvxBlowfishRC4EncryptionEngine::brCheckSize(int32_t size) {
  if (size <= BlockOverhead || size % 8 != 0)
    throw EvxBlowfishRC4EncryptionEngineException::CreateCode(vxec::InvalidParameter);
}

void TvxBlowfishRC4EncryptionEngine::EncryptBlock(const void* source, void* dest, int64_t offset, int32_t size) {
  (void)offset;
  brCheckSize(size);
  const int32_t n = size - BlockOverhead;
  uint8_t* d = static_cast<uint8_t*>(dest);
  if (dest != source) std::memmove(d, source, static_cast<size_t>(n));
  TvxOwnedBlowFishRC4* cipher = brTakeCipher();
  try {
    TvxBlowFishBlock start = StartRandomChain(*cipher);
    vxll::PutU32(d + n, start[0]);
    vxll::PutU32(d + n + 4, start[1]);
    cipher->EncryptBuffer(d, static_cast<size_t>(n));
    TvxBlowFishBytes sum = cipher->GetChecksum();
    std::memcpy(d + n + 8, sum.data(), 8);
  } catch (...) {
    brReturnCipher(cipher);
    throw;
  }
  brReturnCipher(cipher);
}

void TvxBlowfishRC4EncryptionEngine::DecryptBlock(void* buffer, int32_t size, int64_t offset) {
  (void)offset;
  brCheckSize(size);
  const int32_t n = size - BlockOverhead;
  uint8_t* b = static_cast<uint8_t*>(buffer);
  TvxOwnedBlowFishRC4* cipher = brTakeCipher();
  bool ok;
  try {
    cipher->StartChain({vxll::GetU32(b + n), vxll::GetU32(b + n + 4)});
    cipher->DecryptBuffer(b, static_cast<size_t>(n));
    TvxBlowFishBytes sum = cipher->GetChecksum();
    ok = std::memcmp(sum.data(), b + n + 8, 8) == 0;
  } catch (...) {
    brReturnCipher(cipher);
    throw;
  }
  brReturnCipher(cipher);
  if (!ok) throw EvxBlowfishRC4EncryptionEngineException::CreateCode(vxec::CorruptBlock);
}

int32_t TvxBlowfishRC4EncryptionEngine::CheckPassPhrases(const TvxPassPhrases& phrases) {
  if (usedKey_.empty()) return 0;
  for (const std::string& phrase : phrases)
    if (phrase == usedKey_) return 0;
  return vxec::InvalidPassword;
}

void TvxBlowfishRC4EncryptionEngine::ChangeKey(uint8_t* keyCheckData, const std::string& newPhrase) {
  // A file without a key check area has no derived key to rewrap.
  if (!hasKeyCheck_ || !keyCheckData)
    throw EvxBlowfishRC4EncryptionEngineException::CreateCode(vxec::CapabilityNotSupported);
  uint8_t salt[kSaltSize];
  RandomFill(salt, kSaltSize);
  uint8_t area[KeyCheckSize];
  brWrapDerivedKey(area, salt, newPhrase);
  std::memcpy(keyCheckData, area, KeyCheckSize);
  vxSecureZero(area, sizeof(area));
  usedKey_ = newPhrase;
}

// ---- the two kinds ---------------------------------------------------------------------------

TvxUserBlowfishRC4EncryptionEngine::TvxUserBlowfishRC4EncryptionEngine(const std::string& name, uint8_t kind,
                                                                       bool creating, uint8_t* keyCheckData,
                                                                       const TvxPassPhrases& phrases)
    : TvxBlowfishRC4EncryptionEngine(name, kind, creating, keyCheckData, phrases,
                                     std::string(kUserDefaultKey, sizeof(kUserDefaultKey) - 1)) {}

std::string TvxUserBlowfishRC4EncryptionEngine::GetDefaultKey() const {
  return std::string(kUserDefaultKey, sizeof(kUserDefaultKey) - 1);
}

TvxServerBlowfishRC4EncryptionEngine::TvxServerBlowfishRC4EncryptionEngine(const std::string& name, uint8_t kind,
                                                                           bool creating, uint8_t* keyCheckData,
                                                                           const TvxPassPhrases& phrases)
    : TvxBlowfishRC4EncryptionEngine(name, kind, creating, keyCheckData, phrases,
                                     std::string(kServerDefaultKey, sizeof(kServerDefaultKey) - 1)) {}

std::string TvxServerBlowfishRC4EncryptionEngine::GetDefaultKey() const {
  return std::string(kServerDefaultKey, sizeof(kServerDefaultKey) - 1);
}

// ---- unit ---------------------------------------------------------------------------------------

void vxseEncryptionEngineBlowfishRC4Init() {
  vxRegisterEncryptionEngine(TvxEncryptionEngineClass::Of<TvxUserBlowfishRC4EncryptionEngine>(), "vx1xDefault",
                             vxEncryptionUser);
  vxRegisterEncryptionEngine(TvxEncryptionEngineClass::Of<TvxServerBlowfishRC4EncryptionEngine>(), "vx1xDefault",
                             vxEncryptionServer);
}

void vxseEncryptionEngineBlowfishRC4Fini() {
  vxUnregisterEncryptionEngine(TvxEncryptionEngineClass::Of<TvxServerBlowfishRC4EncryptionEngine>());
  vxUnregisterEncryptionEngine(TvxEncryptionEngineClass::Of<TvxUserBlowfishRC4EncryptionEngine>());
}
