// Tests of vxsrEncryptionEngineBase, vxseEncryptionEngineBlowfishRC4.
//
// Encryption engines: the registries, the Blowfish/RC4 engine's block and
// key check formats (pinned bytes), pass phrases and kinds, tampering, and
// encrypted table files through the buffer manager.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "storage_test_util.h"
#include "vxseEncryptionEngineBlowfishRC4.h"
#include "vxsrEncryptionEngineBase.h"

using namespace vxtest;

namespace {

constexpr int32_t K = TvxBlowfishRC4EncryptionEngine::KeyCheckSize;

std::vector<uint8_t> Hex(const char* text) {
  std::vector<uint8_t> out;
  for (const char* p = text; p[0] && p[1]; p += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
  return out;
}

uint64_t Fnv1a64(const uint8_t* p, size_t n) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
  return h;
}

// A block as the sub-engines lay it out: "TEST", the block number, a
// sequence number, then a pattern; the engine's last 16 bytes are zero.
std::vector<uint8_t> TestBlock(int32_t size, uint32_t number, uint8_t seed = 0) {
  std::vector<uint8_t> b(static_cast<size_t>(size), 0);
  std::memcpy(b.data(), "TEST", 4);
  PutU32(b.data() + 4, number);
  for (int k = 0; k < 8; ++k) b[8 + k] = static_cast<uint8_t>(8 - k);
  for (int32_t k = 16; k < size - 16; ++k) b[static_cast<size_t>(k)] = static_cast<uint8_t>(k * 7 + 3 + seed);
  return b;
}

bool SameContent(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() - 16) == 0;
}

// The fixed random source of the pinned vectors: call n answers the bytes
// ((8n + k) * 37 + 5) mod 256, k = 0..7 (scripts/encryption_vectors.py).
std::atomic<int> g_calls{0};
TvxBlowFishBytes FixedRandom() {
  const int n = g_calls++;
  TvxBlowFishBytes b;
  for (int k = 0; k < 8; ++k) b[static_cast<size_t>(k)] = static_cast<uint8_t>(((n * 8 + k) * 37 + 5) & 255);
  return b;
}
struct TFixedRandom {
  TFixedRandom() {
    g_calls = 0;
    vxSetEncryptionRandomSource(&FixedRandom);
  }
  ~TFixedRandom() { vxSetEncryptionRandomSource(nullptr); }
};

using TEnginePtr = std::unique_ptr<TvxBaseEncryptionEngine>;

TEnginePtr Create(uint8_t* area, const TvxPassPhrases& phrases, uint8_t kind = vxEncryptionUser) {
  return TEnginePtr(vxCreateEncryptionEngine("vx1xDefault", phrases, kind, true, area));
}
TEnginePtr Open(uint8_t* area, const TvxPassPhrases& phrases, uint8_t kind = vxEncryptionUser) {
  return TEnginePtr(vxCreateEncryptionEngine("vx1xDefault", phrases, kind, false, area));
}

std::vector<uint8_t> Encrypt(TvxBaseEncryptionEngine& e, const std::vector<uint8_t>& plain) {
  std::vector<uint8_t> out(plain.size());
  e.EncryptBlock(plain.data(), out.data(), 4096, static_cast<int32_t>(plain.size()));
  return out;
}
std::vector<uint8_t> Decrypt(TvxBaseEncryptionEngine& e, std::vector<uint8_t> stored) {
  e.DecryptBlock(stored.data(), static_cast<int32_t>(stored.size()), 4096);
  return stored;
}

// The composed message of a call's exception (CreateCode takes the text of
// the error table).
template <class F>
std::string MessageOf(F&& f) {
  try {
    f();
  } catch (EvxBaseException& e) {
    return e.Message();
  }
  return {};
}

class EncryptionTest : public StorageFixture {};

// ---- registries ---------------------------------------------------------------------------

// A do-nothing engine for the registry cases.
class TPlainEngine : public TvxBaseEncryptionEngine {
  VX_CLASS_INFO(TPlainEngine, TvxBaseEncryptionEngine)
 public:
  using TvxBaseEncryptionEngine::TvxBaseEncryptionEngine;
  void EncryptBlock(const void* s, void* d, int64_t, int32_t n) override { std::memmove(d, s, static_cast<size_t>(n)); }
  void DecryptBlock(void*, int32_t, int64_t) override {}
};

std::vector<std::string> Names(uint8_t kind) {
  vxos::TStringList list;
  list.Add("stale");
  vxListEncryptionEngines(list, kind);
  std::vector<std::string> out;
  for (int i = 0; i < list.Count(); ++i) out.push_back(list.Get(i));
  return out;
}

TEST_F(EncryptionTest, StartupRegistersTheEngineForBothKindsAndFillsTheFileHook) {
  EXPECT_EQ(Names(vxEncryptionUser), (std::vector<std::string>{"", "vx1xDefault"}));
  EXPECT_EQ(Names(vxEncryptionServer), (std::vector<std::string>{"", "vx1xDefault"}));
  EXPECT_EQ(Names(7), (std::vector<std::string>{""}));
  EXPECT_EQ(vxGetKeyCheckSize("", vxEncryptionUser), 0);
  EXPECT_EQ(vxGetKeyCheckSize("VX1XDEFAULT", vxEncryptionServer), 48);
  for (uint8_t code = 0; code <= vxMaxBlockSizeCode; ++code)
    EXPECT_EQ(vxGetBlockOverhead("vx1xDefault", vxEncryptionUser, code), 16);

  ASSERT_NE(vxCreateFileEncryptionHook, nullptr);
  uint8_t area[K] = {};
  struct {
    uint8_t kind;
    const char* cls;
  } kinds[] = {{vxEncryptionUser, "TvxUserBlowfishRC4EncryptionEngine"},
               {vxEncryptionServer, "TvxServerBlowfishRC4EncryptionEngine"}};
  for (const auto& k : kinds) {
    std::unique_ptr<IvxFileEncryption> e(vxCreateFileEncryptionHook("vx1xDefault", {"pw"}, k.kind, true, area));
    EXPECT_STREQ(dynamic_cast<TvxObject*>(e.get())->ClassName(), k.cls);
  }
}

TEST_F(EncryptionTest, UnknownNamesAndKindsAnswer15503WithTheName) {
  uint8_t area[K] = {};
  const std::vector<std::function<void()>> calls = {
      [&] { Create(area, {}, 2); },
      [&] { TEnginePtr(vxCreateEncryptionEngine("Rot13", {}, vxEncryptionUser, true, area)); },
      [&] { vxGetKeyCheckSize("Rot13", vxEncryptionServer); },
      [&] { vxGetBlockOverhead("Rot13", vxEncryptionUser, 0); },
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    TRaised r = Raised(calls[i]);
    EXPECT_EQ(r.Code, 15503);
    EXPECT_EQ(r.Class, "EvxBaseEncryptionEngineException");
  }
  EXPECT_EQ(Raised(calls[1]).Raw, "Unknown encryption engine: \"Rot13\"");
  EXPECT_EQ(Raised(calls[0]).Raw, "Unknown encryption engine: \"vx1xDefault\"");
}

TEST_F(EncryptionTest, RegistriesAreSortedRefuseDuplicatesAndUnregisterFromBothKinds) {
  const TvxEncryptionEngineClass* plain = TvxEncryptionEngineClass::Of<TPlainEngine>();
  vxRegisterEncryptionEngine(plain, "zzPlain", vxEncryptionUser);
  vxRegisterEncryptionEngine(plain, "aaPlain", vxEncryptionUser);
  vxRegisterEncryptionEngine(plain, "Plain", vxEncryptionServer);
  EXPECT_EQ(Names(vxEncryptionUser), (std::vector<std::string>{"", "aaPlain", "vx1xDefault", "zzPlain"}));
  EXPECT_THROW(vxRegisterEncryptionEngine(plain, "ZZPLAIN", vxEncryptionUser), vxos::EStringListError);
  EXPECT_EQ(Raised([&] { vxRegisterEncryptionEngine(plain, "x", 2); }).Code, 9986);

  uint8_t area[K] = {};
  TEnginePtr e(vxCreateEncryptionEngine("plain", {}, vxEncryptionServer, true, area));
  EXPECT_STREQ(e->ClassName(), "TPlainEngine");
  EXPECT_EQ(e->GetEngineName(), "plain");
  EXPECT_EQ(vxGetKeyCheckSize("Plain", vxEncryptionServer), 0);
  EXPECT_EQ(vxGetBlockOverhead("Plain", vxEncryptionServer, 3), 0);
  // What the base answers for engines that keep no pass phrase.
  EXPECT_EQ(e->CheckPassPhrases({"anything"}), 0);
  EXPECT_EQ(e->GetUsedKey(), "");
  EXPECT_EQ(Raised([&] { e->ChangeKey(area, "new"); }).Code, 12289);

  vxUnregisterEncryptionEngine(plain);
  EXPECT_EQ(Names(vxEncryptionUser), (std::vector<std::string>{"", "vx1xDefault"}));
  EXPECT_EQ(Names(vxEncryptionServer), (std::vector<std::string>{"", "vx1xDefault"}));
}

// ---- blocks -------------------------------------------------------------------------------

TEST_F(EncryptionTest, WholeBlocksRoundTripForEveryBlockSize) {
  uint8_t area[K] = {};
  TEnginePtr writer = Create(area, {"pw"});
  TEnginePtr reader = Open(area, {"pw"});
  for (uint8_t code = 0; code <= vxMaxBlockSizeCode; ++code) {
    const int32_t size = vxBlockSize(code);
    SCOPED_TRACE(size);
    std::vector<uint8_t> plain = TestBlock(size, 3 + code, code);
    const std::vector<uint8_t> kept = plain;
    std::vector<uint8_t> stored = Encrypt(*writer, plain);
    EXPECT_EQ(plain, kept) << "the source stays plain";
    EXPECT_NE(std::memcmp(stored.data(), plain.data(), 64), 0);
    EXPECT_TRUE(SameContent(Decrypt(*writer, stored), plain));
    EXPECT_TRUE(SameContent(Decrypt(*reader, stored), plain)) << "an engine opened from the key check area reads it";
    // In place (source = destination) as well.
    std::vector<uint8_t> inPlace = plain;
    writer->EncryptBlock(inPlace.data(), inPlace.data(), 0, size);
    EXPECT_TRUE(SameContent(Decrypt(*reader, inPlace), plain));
  }
}

TEST_F(EncryptionTest, WritingTheSameBlockTwiceStoresDifferentBytesThatBothDecrypt) {
  uint8_t area[K] = {};
  TEnginePtr e = Create(area, {});
  const std::vector<uint8_t> plain = TestBlock(8192, 9);
  std::vector<uint8_t> a = Encrypt(*e, plain), b = Encrypt(*e, plain);
  EXPECT_NE(a, b);
  EXPECT_NE(std::memcmp(a.data() + 8192 - 16, b.data() + 8192 - 16, 8), 0) << "a new chain start value per write";
  EXPECT_TRUE(SameContent(Decrypt(*e, a), plain));
  EXPECT_TRUE(SameContent(Decrypt(*e, b), plain));
}

// Any changed byte of a stored block (content, chain start value, checksum)
// is found on reading.
TEST_F(EncryptionTest, ADamagedBlockRaises8962) {
  uint8_t area[K] = {};
  TEnginePtr e = Create(area, {"pw"});
  const std::vector<uint8_t> stored = Encrypt(*e, TestBlock(4096, 1));
  for (size_t at : {size_t{0}, size_t{2000}, size_t{4079}, size_t{4080}, size_t{4087}, size_t{4088}, size_t{4095}}) {
    SCOPED_TRACE(at);
    std::vector<uint8_t> bad = stored;
    bad[at] ^= 0x01;
    TRaised r = Raised([&] { Decrypt(*e, bad); });
    EXPECT_EQ(r.Code, 8962);
    EXPECT_EQ(MessageOf([&] { Decrypt(*e, bad); }), "OrvaneDB: Corrupt file - other than header. [$2302/8962]");
    EXPECT_EQ(r.Class, "EvxBlowfishRC4EncryptionEngineException");
  }
  std::vector<uint8_t> odd(100);
  EXPECT_EQ(Raised([&] { e->EncryptBlock(odd.data(), odd.data(), 0, 100); }).Code, 9986);
  EXPECT_EQ(Raised([&] { e->DecryptBlock(odd.data(), 16, 0); }).Code, 9986);
}

// Pinned bytes of the shared format. The expected values were computed by
// scripts/encryption_vectors.py, an implementation of the chain and of the
// key check and block layouts written separately from the engine (it shares
// no code with it, and its chain reproduces the cipher's own pinned vector),
// fed with the same fixed random values.
TEST_F(EncryptionTest, PinnedKeyCheckAreaAndBlockCiphertext) {
  TFixedRandom fixed;
  uint8_t area[K] = {};
  TEnginePtr e = Create(area, {"Correct horse"});
  EXPECT_EQ(std::vector<uint8_t>(area, area + K),
            Hex("052A4F7499BEE3082D52779CC1E60B30A5CAEF14395E83A805F0F9AC3DDBE026"
                "3F4106B7B404749EAD03E801C2AD6E50"));
  // The derived key is calls 2 and 3 of the random source.
  auto* bf = static_cast<TvxBlowfishRC4EncryptionEngine*>(e.get());
  EXPECT_EQ(std::vector<uint8_t>(bf->GetDerivedKey(), bf->GetDerivedKey() + 16),
            Hex("557A9FC4E90E33587DA2C7EC11365B80"));
  EXPECT_EQ(bf->GetBlowfishKey(), std::string(reinterpret_cast<const char*>(bf->GetDerivedKey()), 16));

  const std::vector<uint8_t> plain = TestBlock(4096, 5);
  std::vector<uint8_t> stored = Encrypt(*e, plain);
  EXPECT_EQ(std::vector<uint8_t>(stored.begin(), stored.begin() + 32),
            Hex("F8888E54C6C1A1A1B9445B79EC0B2E6AB5FE23D07D3693385ECDF1BF2C4FAD36"));
  EXPECT_EQ(std::vector<uint8_t>(stored.end() - 16, stored.end()), Hex("CDF2173C6186ABD083325AD3BE3123F4"));
  EXPECT_EQ(Fnv1a64(stored.data(), stored.size()), 0x9383BD89823C9DF0ull);

  // An engine opened from the pinned area with the phrase reads the pinned block.
  std::vector<uint8_t> pinnedArea = Hex(
      "052A4F7499BEE3082D52779CC1E60B30A5CAEF14395E83A805F0F9AC3DDBE0263F4106B7B404749EAD03E801C2AD6E50");
  TEnginePtr reader = Open(pinnedArea.data(), {"Correct horse"});
  EXPECT_TRUE(SameContent(Decrypt(*reader, stored), plain));
}

// The default keys are part of the stored format: a file created without a
// pass phrase opens only with the same constant. Pinned like the vectors above.
TEST_F(EncryptionTest, PinnedKeyCheckAreasOfTheDefaultKeys) {
  struct {
    uint8_t kind;
    const char* area;
  } cases[] = {
      {vxEncryptionUser,
       "052A4F7499BEE3082D52779CC1E60B30A5CAEF14395E83A80E0D8A2D91F152F931EFE5EEBE3B9480A9E77AD4FF8A68FC"},
      {vxEncryptionServer,
       "052A4F7499BEE3082D52779CC1E60B30A5CAEF14395E83A80F685EC6ADDD48CA1A45ECAE0F5B1AE4D7ACD5B46297F03C"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    TFixedRandom fixed;
    uint8_t area[K] = {};
    TEnginePtr e = Create(area, {}, c.kind);
    EXPECT_EQ(std::vector<uint8_t>(area, area + K), Hex(c.area));
    std::string key = static_cast<TvxBlowfishRC4EncryptionEngine*>(e.get())->GetDefaultKey();
    EXPECT_EQ(key.size(), 64u);
    EXPECT_TRUE(std::any_of(key.begin(), key.end(), [](char ch) { return static_cast<uint8_t>(ch) > 127; }));
  }
}

// ---- pass phrases -----------------------------------------------------------------------------

TEST_F(EncryptionTest, AWrongPassPhraseAnswers10015) {
  uint8_t area[K] = {};
  Create(area, {"secret"});
  for (const TvxPassPhrases& phrases : {TvxPassPhrases{}, TvxPassPhrases{"wrong"}, TvxPassPhrases{"Secret", "secret "},
                                        TvxPassPhrases{""}}) {
    SCOPED_TRACE(phrases.size());
    TRaised r = Raised([&] { Open(area, phrases); });
    EXPECT_EQ(r.Code, 10015);
    EXPECT_EQ(MessageOf([&] { Open(area, phrases); }), "OrvaneDB: Invalid password given. [$271F/10015]");
    EXPECT_EQ(r.Class, "EvxBlowfishRC4EncryptionEngineException");
  }
  // The server kind verifies the same phrase: the kind only picks the default key.
  EXPECT_EQ(Open(area, {"secret"}, vxEncryptionServer)->GetUsedKey(), "secret");
}

TEST_F(EncryptionTest, TheFirstVerifyingPhraseOfTheListBecomesTheUsedKey) {
  uint8_t area[K] = {};
  TEnginePtr created = Create(area, {"second"});
  EXPECT_EQ(created->GetUsedKey(), "second");
  TEnginePtr e = Open(area, {"first", "second", "third"});
  EXPECT_EQ(e->GetUsedKey(), "second");
  EXPECT_EQ(e->CheckPassPhrases({"x", "second"}), 0);
  EXPECT_EQ(e->CheckPassPhrases({"x"}), 10015);
  EXPECT_EQ(e->CheckPassPhrases({}), 10015);
}

TEST_F(EncryptionTest, AFileWithoutPassPhraseOpensWithAnyListAndReportsNoUsedKey) {
  uint8_t area[K] = {};
  TEnginePtr created = Create(area, {});
  EXPECT_EQ(created->GetUsedKey(), "");
  const std::vector<uint8_t> stored = Encrypt(*created, TestBlock(4096, 2));
  for (const TvxPassPhrases& phrases : {TvxPassPhrases{}, TvxPassPhrases{"whatever"}}) {
    TEnginePtr e = Open(area, phrases);
    EXPECT_EQ(e->GetUsedKey(), "");
    EXPECT_EQ(e->CheckPassPhrases({}), 0);
    EXPECT_TRUE(SameContent(Decrypt(*e, stored), TestBlock(4096, 2)));
  }
}

// An empty pass phrase given on creation means no pass phrase, as it does
// when the pass phrase is changed: the file opens with an empty list.
TEST_F(EncryptionTest, AnEmptyPassPhraseOnCreationIsNoPassPhrase) {
  uint8_t area[K] = {};
  EXPECT_EQ(Create(area, {""})->GetUsedKey(), "");
  EXPECT_EQ(Open(area, {})->GetUsedKey(), "");
}

TEST_F(EncryptionTest, CreatingWithMoreThanOnePassPhraseAnswers9986) {
  uint8_t area[K] = {};
  std::vector<uint8_t> untouched(area, area + K);
  TRaised r = Raised([&] { Create(area, {"a", "b"}); });
  EXPECT_EQ(r.Code, 9986);
  EXPECT_EQ(r.Raw, "More then one key specified when creating new table");
  EXPECT_EQ(std::vector<uint8_t>(area, area + K), untouched);
}

// ---- kinds ---------------------------------------------------------------------------------------

TEST_F(EncryptionTest, UserAndServerKindsHaveTheirOwnDefaultKeys) {
  uint8_t userArea[K] = {}, serverArea[K] = {};
  Create(userArea, {}, vxEncryptionUser);
  Create(serverArea, {}, vxEncryptionServer);
  EXPECT_NO_THROW(Open(userArea, {}, vxEncryptionUser));
  EXPECT_NO_THROW(Open(serverArea, {}, vxEncryptionServer));
  EXPECT_EQ(Raised([&] { Open(userArea, {}, vxEncryptionServer); }).Code, 10015);
  EXPECT_EQ(Raised([&] { Open(serverArea, {}, vxEncryptionUser); }).Code, 10015);

  // Without a key check area (version 1 headers) the blocks are keyed with
  // the default key of the kind, and no pass phrase is verified.
  TEnginePtr user = Open(nullptr, {"ignored"}, vxEncryptionUser);
  TEnginePtr user2 = Open(nullptr, {}, vxEncryptionUser);
  TEnginePtr server = Open(nullptr, {}, vxEncryptionServer);
  EXPECT_EQ(static_cast<TvxBlowfishRC4EncryptionEngine*>(user.get())->GetBlowfishKey(),
            static_cast<TvxBlowfishRC4EncryptionEngine*>(user.get())->GetDefaultKey());
  EXPECT_EQ(user->GetUsedKey(), "");
  const std::vector<uint8_t> plain = TestBlock(4096, 4);
  const std::vector<uint8_t> stored = Encrypt(*user, plain);
  EXPECT_TRUE(SameContent(Decrypt(*user2, stored), plain));
  EXPECT_EQ(Raised([&] { Decrypt(*server, stored); }).Code, 8962);
  EXPECT_EQ(Raised([&] { user->ChangeKey(userArea, "new"); }).Code, 12289);
}

// ---- changing the pass phrase -----------------------------------------------------------------------

TEST_F(EncryptionTest, ChangingThePassPhraseRewrapsOnlyTheKeyCheckArea) {
  uint8_t area[K] = {};
  TEnginePtr e = Create(area, {"old"});
  const std::vector<uint8_t> plain = TestBlock(16384, 7);
  const std::vector<uint8_t> stored = Encrypt(*e, plain);
  const std::vector<uint8_t> before(area, area + K);

  e->ChangeKey(area, "new");
  EXPECT_EQ(e->GetUsedKey(), "new");
  EXPECT_NE(std::memcmp(area, before.data(), 16), 0) << "a new salt";
  EXPECT_EQ(Raised([&] { Open(area, {"old"}); }).Code, 10015);
  TEnginePtr reopened = Open(area, {"new"});
  EXPECT_TRUE(SameContent(Decrypt(*reopened, stored), plain)) << "blocks depend only on the derived key";
  EXPECT_TRUE(SameContent(Decrypt(*e, Encrypt(*reopened, plain)), plain));

  // An empty new phrase: the default key wraps, the file opens with an empty list.
  reopened->ChangeKey(area, "");
  EXPECT_EQ(reopened->GetUsedKey(), "");
  TEnginePtr open = Open(area, {});
  EXPECT_EQ(open->GetUsedKey(), "");
  EXPECT_TRUE(SameContent(Decrypt(*open, stored), plain));
  EXPECT_EQ(Raised([&] { open->ChangeKey(nullptr, "x"); }).Code, 12289);
}

// ---- threads --------------------------------------------------------------------------------------

// Each call takes its own cipher from the engine's cache, so threads may
// encrypt and decrypt at once with one engine.
TEST_F(EncryptionTest, ThreadsShareOneEngine) {
  uint8_t area[K] = {};
  TEnginePtr e = Create(area, {"pw"});
  constexpr int kThreads = 6;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int n = 0; n < 40; ++n) {
        const std::vector<uint8_t> plain = TestBlock(4096, static_cast<uint32_t>(t * 100 + n), static_cast<uint8_t>(t));
        try {
          if (!SameContent(Decrypt(*e, Encrypt(*e, plain)), plain)) ++failures;
        } catch (...) {
          ++failures;
        }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  const int32_t cached = static_cast<TvxBlowfishRC4EncryptionEngine*>(e.get())->GetCachedCipherCount();
  EXPECT_GE(cached, 1);
  EXPECT_LE(cached, kThreads);
}

// ---- table files through the buffer manager ------------------------------------------------------

// The test header format with a key check area at U - K - 1, U being the
// block size less the encryption overhead.
class TKeyCheckHeaderFactory : public TTestHeaderFactory {
 public:
  using TTestHeaderFactory::TTestHeaderFactory;
  uint8_t* GetKeyCheckData(uint8_t* header) const override {
    const int32_t usable = file_->GetBlockSize() - 16;
    return header + usable - K - 1;
  }
  static TvxBaseFileHeaderAccessFactory* Create(std::string_view sig, TvxBaseFile* file, uint8_t* h) {
    return new TKeyCheckHeaderFactory(sig, file, h);
  }
};

class EncryptedFileTest : public EncryptionTest {
 protected:
  void SetUp() override {
    EncryptionTest::SetUp();
    vxRegisterHeaderAccessFactory(&TKeyCheckHeaderFactory::Create, "TSE!");
  }
  void TearDown() override {
    vxUnregisterHeaderAccessFactory(&TKeyCheckHeaderFactory::Create);
    EncryptionTest::TearDown();
  }
  std::unique_ptr<TvxBaseFile> NewFile(const std::string& name, uint8_t kind) {
    std::unique_ptr<TvxBaseFile> f(vxCreateTableFile(name, true, &bm_));
    f->SetFlags(vxFileNoFlushThread);
    f->SetEncryptionEngineName("vx1xDefault");
    f->SetEncryptionKind(kind);
    return f;
  }
  // A new file of block-size code `code` with blocks 1..3 from TestBlock.
  void CreateTable(const std::string& name, uint8_t code, const TvxPassPhrases& phrases, uint8_t kind) {
    auto f = NewFile(name, kind);
    f->SetBlockSizeCode(code);
    f->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, true);
    {
      TTestTransaction t(&bm_);
      f->bfCreateHeader(&t, phrases, "TSE!");
      for (uint32_t b = 1; b <= 3; ++b) {
        TvxReleaseHandle r;
        uint8_t* p = bm_.bmGetNewBlock(f.get(), &t, b, r);
        std::vector<uint8_t> content = TestBlock(f->GetBlockSize(), b, static_cast<uint8_t>(b));
        std::memcpy(p, content.data(), content.size());
        r.Release(p);
      }
      t.Commit();
    }
    f->PrepareQueuedBlocks();
    f->WritePendingBlocks(true, nullptr);
    f->Close();
    bm_.bmRemoveFile(f.get());
  }
  void Remove(TvxBaseFile* f) {
    f->Close();
    bm_.bmRemoveFile(f);
  }

  TvxBufferManager bm_{"/tmp"};
};

TEST_F(EncryptedFileTest, ATableFileReadsBackWhatWasWrittenAndStoresBlockZeroPlain) {
  for (uint8_t code : {uint8_t{0}, uint8_t{4}}) {
    const int32_t size = vxBlockSize(code);
    SCOPED_TRACE(size);
    const std::string name = "/db/enc" + std::to_string(code) + ".dat";
    CreateTable(name, code, {"secret"}, vxEncryptionUser);

    // On disk: block 0 plain with the key check area where the header puts
    // it; every other block encrypted.
    const std::vector<uint8_t> disk = fs_.Contents(name);
    ASSERT_GE(disk.size(), static_cast<size_t>(4 * size));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(disk.data()), 4), "TSE!");
    EXPECT_EQ(disk[16], code);
    const size_t areaAt = static_cast<size_t>(size - 16 - K - 1);
    EXPECT_FALSE(std::all_of(disk.begin() + areaAt, disk.begin() + areaAt + K, [](uint8_t v) { return v == 0; }));
    for (uint32_t b = 1; b <= 3; ++b) {
      std::vector<uint8_t> plain = TestBlock(size, b, static_cast<uint8_t>(b));
      EXPECT_NE(std::memcmp(disk.data() + static_cast<size_t>(b) * size, plain.data(), 16), 0) << b;
    }

    auto f = NewFile(name, vxEncryptionUser);
    f->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, false);
    TvxReleaseHandle r;
    bm_.bmGetHeaderBlock(f.get(), nullptr, false, {"wrong", "secret"}, r);
    r.Release();
    auto* engine = dynamic_cast<TvxBaseEncryptionEngine*>(f->GetEncryption());
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->GetUsedKey(), "secret");
    for (uint32_t b = 1; b <= 3; ++b) {
      const uint8_t* p = bm_.bmGetBlock(f.get(), nullptr, false, b, r);
      std::vector<uint8_t> read(p, p + size);
      r.Release();
      EXPECT_TRUE(SameContent(read, TestBlock(size, b, static_cast<uint8_t>(b)))) << b;
    }
    Remove(f.get());
  }
}

TEST_F(EncryptedFileTest, AWrongPassPhraseRefusesTheFileAndLeavesItToBeOpenedAgain) {
  CreateTable("/db/pw.dat", 0, {"secret"}, vxEncryptionUser);
  auto f = NewFile("/db/pw.dat", vxEncryptionUser);
  f->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, false);
  TvxReleaseHandle r;
  TRaised raised = Raised([&] { bm_.bmGetHeaderBlock(f.get(), nullptr, false, {"guess"}, r); });
  EXPECT_EQ(raised.Code, 10015);
  EXPECT_EQ(MessageOf([&] { bm_.bmGetHeaderBlock(f.get(), nullptr, false, {"guess"}, r); }),
            "OrvaneDB: Invalid password given. [$271F/10015]");
  EXPECT_EQ(f->GetEncryption(), nullptr);
  bm_.bmGetHeaderBlock(f.get(), nullptr, false, {"secret"}, r);
  r.Release();
  const uint8_t* p = bm_.bmGetBlock(f.get(), nullptr, false, 2, r);
  EXPECT_EQ(GetU32(p + 4), 2u);
  r.Release();
  Remove(f.get());
}

TEST_F(EncryptedFileTest, TheKindOfTheFileChoosesTheDefaultKey) {
  CreateTable("/db/srv.dat", 0, {}, vxEncryptionServer);
  auto asUser = NewFile("/db/srv.dat", vxEncryptionUser);
  asUser->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, false);
  TvxReleaseHandle r;
  EXPECT_EQ(Raised([&] { bm_.bmGetHeaderBlock(asUser.get(), nullptr, false, {}, r); }).Code, 10015);
  Remove(asUser.get());
  auto asServer = NewFile("/db/srv.dat", vxEncryptionServer);
  asServer->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, false);
  bm_.bmGetHeaderBlock(asServer.get(), nullptr, false, {}, r);
  r.Release();
  const uint8_t* p = bm_.bmGetBlock(asServer.get(), nullptr, false, 3, r);
  EXPECT_EQ(GetU32(p + 4), 3u);
  r.Release();
  Remove(asServer.get());
}

TEST_F(EncryptedFileTest, ADamagedBlockOnDiskRaises8962WhenRead) {
  CreateTable("/db/dmg.dat", 0, {"secret"}, vxEncryptionUser);
  std::vector<uint8_t> disk = fs_.Contents("/db/dmg.dat");
  disk[2 * 4096 + 100] ^= 0x40;
  fs_.PutFile("/db/dmg.dat", disk);
  auto f = NewFile("/db/dmg.dat", vxEncryptionUser);
  f->Open(TvxOpenMode::ReadWrite, TvxShareMode::Exclusive, false, false);
  TvxReleaseHandle r;
  bm_.bmGetHeaderBlock(f.get(), nullptr, false, {"secret"}, r);
  r.Release();
  EXPECT_EQ(Raised([&] { bm_.bmGetBlock(f.get(), nullptr, false, 2, r); }).Code, 8962);
  const uint8_t* p = bm_.bmGetBlock(f.get(), nullptr, false, 1, r);
  EXPECT_EQ(GetU32(p + 4), 1u);
  r.Release();
  Remove(f.get());
}

}  // namespace
