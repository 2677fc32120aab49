// Tests of vxllBlowfishRC4.
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vxllBlowfishRC4.h"
#include "vxllStartup.h"

namespace {

std::vector<uint8_t> Hex(const char* text) {
  std::vector<uint8_t> out;
  for (const char* p = text; p[0] && p[1]; p += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
  return out;
}

uint32_t BE(const uint8_t* b) { return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]; }
uint32_t LE(const uint8_t* b) { return uint32_t(b[3]) << 24 | uint32_t(b[2]) << 16 | uint32_t(b[1]) << 8 | b[0]; }

// ---- the published tables and the published ciphers ------------------------------------

TEST(BlowfishTables, AreTheFractionDigitsOfPi) {
  EXPECT_EQ(vxBlowfishInitialP[0], 0x243F6A88u);
  EXPECT_EQ(vxBlowfishInitialP[1], 0x85A308D3u);
  EXPECT_EQ(vxBlowfishInitialP[17], 0x8979FB1Bu);
  EXPECT_EQ(vxBlowfishInitialS[0][0], 0xD1310BA6u);
  EXPECT_EQ(vxBlowfishInitialS[3][255], 0x3AC372E6u);
}

// The published cipher (big-endian key words and blocks, S-box 0 by the
// highest byte) over the same round code the chain uses.
TEST(BlowfishPublished, KnownVectors) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher;
  } cases[] = {
      {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
      {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
      {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
      {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto key = Hex(c.key), plain = Hex(c.plain), cipher = Hex(c.cipher);
    uint32_t p[18], s[4][256];
    vxbf::KeySchedule(vxbf::TByteOrder::Published, p, s, key.data(), key.size());
    uint32_t l = BE(plain.data()), r = BE(plain.data() + 4);
    vxbf::Encrypt(vxbf::TByteOrder::Published, p, s, l, r);
    EXPECT_EQ(l, BE(cipher.data()));
    EXPECT_EQ(r, BE(cipher.data() + 4));
    vxbf::Decrypt(vxbf::TByteOrder::Published, p, s, l, r);
    EXPECT_EQ(l, BE(plain.data()));
    EXPECT_EQ(r, BE(plain.data() + 4));
  }
}

TEST(RC4, KnownVectors) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher;
  } cases[] = {
      {"Key", "Plaintext", "BBF316E8D940AF0AD3"},
      {"Wiki", "pedia", "1021BF0420"},
      {"Secret", "Attack at dawn", "45A01F645FC35B383552544B9BF5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    TvxRC4 rc4(c.key);
    std::string plain = c.plain;
    std::vector<uint8_t> stream;
    while (stream.size() < plain.size()) {
      uint32_t w = rc4.NextWord();
      for (int n = 0; n < 4; ++n) stream.push_back(static_cast<uint8_t>(w >> (8 * n)));
    }
    std::vector<uint8_t> out;
    for (size_t n = 0; n < plain.size(); ++n) out.push_back(static_cast<uint8_t>(plain[n]) ^ stream[n]);
    EXPECT_EQ(out, Hex(c.cipher));
  }
}

TEST(RC4, EmptyKeyIsIdentityAndRekeyStartsFromTheTemplate) {
  TvxRC4 empty("");
  for (int n = 0; n < 256; ++n) {
    ASSERT_EQ(empty.State()[n], n);
    ASSERT_EQ(empty.Template()[n], n);
  }
  TvxRC4 rc4("pass phrase");
  std::vector<uint8_t> tmpl(rc4.Template(), rc4.Template() + 256);
  uint8_t k[256];
  for (int n = 0; n < 256; ++n) k[n] = static_cast<uint8_t>(n * 7 + 3);
  rc4.Rekey(k);
  uint32_t a = rc4.NextWord(), b = rc4.NextWord();
  rc4.NextWord();
  rc4.Rekey(k);  // the same keystream again: rekeying starts from the template
  EXPECT_EQ(rc4.NextWord(), a);
  EXPECT_EQ(rc4.NextWord(), b);
  EXPECT_EQ(std::vector<uint8_t>(rc4.Template(), rc4.Template() + 256), tmpl);
}

// ---- a model of the chain written from its description -------------------------------------

struct Model {
  uint32_t P[18];
  uint32_t S[4][256];
  uint8_t tmpl[256], st[256];
  uint8_t i = 0, j = 0;
  uint32_t c0 = 0, c1 = 0, cs0 = 0, cs1 = 0, kept1 = 0;

  explicit Model(const std::string& keyText) {
    // RC4 keyed with the text as given.
    for (int n = 0; n < 256; ++n) tmpl[n] = static_cast<uint8_t>(n);
    if (!keyText.empty()) {
      uint8_t jj = 0;
      for (int n = 0; n < 256; ++n) {
        jj = static_cast<uint8_t>(jj + tmpl[n] + static_cast<uint8_t>(keyText[n % keyText.size()]));
        std::swap(tmpl[n], tmpl[jj]);
      }
    }
    // Blowfish keyed with the text, a blank for an empty one.
    std::string k = keyText.empty() ? " " : keyText;
    std::memcpy(P, vxBlowfishInitialP, sizeof P);
    std::memcpy(S, vxBlowfishInitialS, sizeof S);
    for (int n = 0; n < 18; ++n) {
      uint8_t w[4];
      for (int b = 0; b < 4; ++b) w[b] = static_cast<uint8_t>(k[(4 * n + b) % k.size()]);
      P[n] ^= LE(w);
    }
    uint32_t l = 0, r = 0;
    for (int n = 0; n < 18; n += 2) {
      Enc(l, r);
      P[n] = l;
      P[n + 1] = r;
    }
    for (auto& box : S)
      for (int n = 0; n < 256; n += 2) {
        Enc(l, r);
        box[n] = l;
        box[n + 1] = r;
      }
  }
  uint32_t F(uint32_t x) const {
    uint8_t b[4] = {uint8_t(x), uint8_t(x >> 8), uint8_t(x >> 16), uint8_t(x >> 24)};
    return ((S[0][b[0]] + S[1][b[1]]) ^ S[2][b[2]]) + S[3][b[3]];
  }
  void Enc(uint32_t& L, uint32_t& R) const {
    uint32_t h[2] = {L ^ P[0], R};
    for (int k = 1; k <= 16; ++k) h[k & 1] ^= F(h[(k + 1) & 1]) ^ P[k];
    h[1] ^= P[17];
    L = h[1];
    R = h[0];
  }
  void Dec(uint32_t& L, uint32_t& R) const {
    uint32_t h[2] = {L ^ P[17], R};
    for (int k = 16; k >= 1; --k) h[k & 1 ? 0 : 1] ^= F(h[k & 1 ? 1 : 0]) ^ P[k];
    h[1] ^= P[0];
    L = h[1];
    R = h[0];
  }
  uint8_t Byte() {
    i = static_cast<uint8_t>(i + 1);
    j = static_cast<uint8_t>(j + st[i]);
    std::swap(st[i], st[j]);
    return st[static_cast<uint8_t>(st[i] + st[j])];
  }
  uint32_t Word() {
    uint8_t b[4];
    for (auto& x : b) x = Byte();
    return LE(b);
  }
  void Start(uint32_t i0, uint32_t i1) {
    c0 = i0;
    c1 = i1;
    uint8_t K[256];
    for (uint32_t n = 0; n < 32; ++n) {
      uint32_t x0 = i0, x1 = n;
      Enc(x0, x1);
      x1 ^= i1;
      for (int b = 0; b < 4; ++b) {
        K[8 * n + b] = uint8_t(x0 >> (8 * b));
        K[8 * n + 4 + b] = uint8_t(x1 >> (8 * b));
      }
    }
    std::memcpy(st, tmpl, 256);
    uint8_t jj = 0;
    for (int n = 0; n < 256; ++n) {
      jj = static_cast<uint8_t>(jj + st[n] + K[n]);
      std::swap(st[n], st[jj]);
    }
    i = j = 0;
    cs0 = cs1 = 0;
    kept1 = Word();
    Word();  // kept word 2
  }
  void Encrypt(std::vector<uint8_t>& buf) {
    for (size_t off = 0; off < buf.size(); off += 8) {
      uint32_t p0 = LE(&buf[off]), p1 = LE(&buf[off + 4]);
      uint32_t x0 = p0 ^ c0, x1 = p1 ^ c1;
      Enc(x0, x1);
      x0 ^= Word();
      x1 ^= Word();
      Put(buf, off, x0, x1);
      c0 = x0;
      c1 = x1;
      cs0 ^= p0;
      cs1 ^= p1;
    }
  }
  std::vector<uint8_t> Checksum() {
    uint32_t s0 = cs0 ^ Word(), s1 = cs1 ^ Word();
    Enc(s0, s1);
    std::vector<uint8_t> out(8);
    Put(out, 0, s0 ^ kept1, s1 ^ kept1);
    return out;
  }
  static void Put(std::vector<uint8_t>& b, size_t off, uint32_t w0, uint32_t w1) {
    for (int n = 0; n < 4; ++n) {
      b[off + n] = uint8_t(w0 >> (8 * n));
      b[off + 4 + n] = uint8_t(w1 >> (8 * n));
    }
  }
};

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t k = 0; k < n; ++k) v[k] = static_cast<uint8_t>(seed + k * 31 + (k >> 3));
  return v;
}

TEST(BlowFishRC4, MatchesTheModelForKeysOfEveryLength) {
  for (std::string key : {std::string(), std::string("x"), std::string("ab"), std::string("abc"),
                          std::string("OrvaneDB"), std::string("a rather long pass phrase of more than 72 bytes, "
                                                                "so that the schedule cycles partway through it")}) {
    SCOPED_TRACE("key length " + std::to_string(key.size()));
    TvxBlowFishRC4 bf(key);
    Model m(key);
    ASSERT_TRUE(std::equal(m.P, m.P + 18, bf.PArray()));
    ASSERT_EQ(std::memcmp(m.S, bf.SBoxes(), sizeof m.S), 0);
    uint32_t l = 0x01234567, r = 0x89ABCDEF, ml = l, mr = r;
    bf.EncryptBlock(l, r);
    m.Enc(ml, mr);
    EXPECT_EQ(l, ml);
    EXPECT_EQ(r, mr);
    m.Dec(ml, mr);
    EXPECT_EQ(ml, 0x01234567u);
    EXPECT_EQ(mr, 0x89ABCDEFu);

    bf.StartChain({0xCAFEBABE, 7});
    m.Start(0xCAFEBABE, 7);
    auto data = Pattern(40, static_cast<uint8_t>(key.size()));
    auto expect = data;
    m.Encrypt(expect);
    bf.EncryptBuffer(data.data(), data.size());
    EXPECT_EQ(data, expect);
    auto sum = bf.GetChecksum();
    EXPECT_EQ(std::vector<uint8_t>(sum.begin(), sum.end()), m.Checksum());
  }
}

// Departures from the published cipher, seen from outside: the same key
// bytes give a different cipher, and key words are read little-endian, so a
// two-byte key repeats within each word.
TEST(BlowFishRC4, DepartsFromThePublishedByteOrders) {
  auto key = Hex("0000000000000000");
  uint32_t p[18], s[4][256];
  vxbf::KeySchedule(vxbf::TByteOrder::Published, p, s, key.data(), key.size());
  uint32_t l = 0, r = 0;
  vxbf::Encrypt(vxbf::TByteOrder::Published, p, s, l, r);
  TvxBlowFishRC4 bf(std::string(8, '\0'));
  uint32_t cl = 0, cr = 0;
  bf.EncryptBlock(cl, cr);
  EXPECT_FALSE(cl == l && cr == r);

  // A key shorter than 4 bytes cycles within each P-array word.
  TvxBlowFishRC4 ab("ab"), abab("abab");
  std::string k72;
  for (int n = 0; n < 36; ++n) k72 += "ab";
  TvxBlowFishRC4 long72(k72);
  EXPECT_TRUE(std::equal(ab.PArray(), ab.PArray() + 18, abab.PArray()));
  EXPECT_TRUE(std::equal(ab.PArray(), ab.PArray() + 18, long72.PArray()));
  EXPECT_FALSE(std::equal(ab.PArray(), ab.PArray() + 18, TvxBlowFishRC4("ba").PArray()));
}

// Pins the shared format: key "OrvaneDB", initial value (1, 2), 16 bytes 00..0F.
// The model above agrees; the bytes guard the format against later changes.
TEST(BlowFishRC4, PinnedChainVector) {
  TvxBlowFishRC4 bf("OrvaneDB");
  bf.StartChain({1, 2});
  std::vector<uint8_t> data(16);
  for (int n = 0; n < 16; ++n) data[n] = static_cast<uint8_t>(n);
  bf.EncryptBuffer(data.data(), data.size());
  auto sum = bf.GetChecksum();
  Model m("OrvaneDB");
  m.Start(1, 2);
  std::vector<uint8_t> expect(16);
  for (int n = 0; n < 16; ++n) expect[n] = static_cast<uint8_t>(n);
  m.Encrypt(expect);
  EXPECT_EQ(data, expect);
  EXPECT_EQ(std::vector<uint8_t>(sum.begin(), sum.end()), m.Checksum());
  EXPECT_EQ(data, Hex("8D1A646255CE882B66B687758C9250F5"));
  EXPECT_EQ(std::vector<uint8_t>(sum.begin(), sum.end()), Hex("999BCF699F8414A8"));
}

TEST(BlowFishRC4, EmptyKeyIsABlankForBlowfishAndIdentityForRC4) {
  TvxBlowFishRC4 empty("");
  TvxBlowFishRC4 blank(" ");
  EXPECT_EQ(empty.GetKey(), " ");
  EXPECT_TRUE(std::equal(empty.PArray(), empty.PArray() + 18, blank.PArray()));
  for (int n = 0; n < 256; ++n) ASSERT_EQ(empty.RC4()->State()[n], n);
  EXPECT_NE(std::memcmp(blank.RC4()->State(), empty.RC4()->State(), 256), 0);
}

// Round trip for every length class: empty, whole blocks, partial blocks
// (rounded up to the block), and a large buffer; the receiver decrypts with
// the initial value alone and arrives at the sender's checksum.
TEST(BlowFishRC4, RoundTripForEveryLengthClass) {
  for (size_t len : {size_t(0), size_t(1), size_t(7), size_t(8), size_t(13), size_t(16), size_t(63), size_t(4096)}) {
    SCOPED_TRACE("length " + std::to_string(len));
    size_t whole = (len + 7) & ~size_t(7);
    auto plain = Pattern(whole + 8, 0x5A);  // 8 guard bytes past the rounded length
    auto buf = plain;
    TvxBlowFishRC4 sender("secret"), receiver("secret");
    TvxBlowFishBlock iv = sender.StartChainRandom();
    sender.EncryptBuffer(buf.data(), len);
    auto sentSum = sender.GetChecksum();
    EXPECT_TRUE(std::equal(buf.begin() + whole, buf.end(), plain.begin() + whole)) << "wrote past the rounded length";
    if (whole > 0) {
      EXPECT_FALSE(std::equal(buf.begin(), buf.begin() + whole, plain.begin()));
    }

    receiver.StartChain(iv);
    receiver.DecryptBuffer(buf.data(), len);
    EXPECT_EQ(buf, plain);
    EXPECT_EQ(receiver.GetChecksum(), sentSum);
  }
}

TEST(BlowFishRC4, PartialLengthIsTheWholeBlock) {
  auto a = Pattern(16, 1), b = a;
  TvxBlowFishRC4 x("k"), y("k");
  x.StartChain({5, 6});
  y.StartChain({5, 6});
  x.EncryptBuffer(a.data(), 13);
  y.EncryptBuffer(b.data(), 16);
  EXPECT_EQ(a, b);
  EXPECT_EQ(x.GetChecksum(), y.GetChecksum());
}

TEST(BlowFishRC4, ChainAndChecksumsCarryOverBetweenCalls) {
  auto a = Pattern(48, 9), b = a;
  TvxBlowFishRC4 x("k"), y("k");
  x.StartChain({11, 12});
  y.StartChain({11, 12});
  x.EncryptBuffer(a.data(), 48);
  y.EncryptBuffer(b.data(), 8);
  y.EncryptBuffer(b.data() + 8, 24);
  y.EncryptBuffer(b.data() + 32, 16);
  EXPECT_EQ(a, b);
  EXPECT_EQ(x.ChainBlock(), y.ChainBlock());
  EXPECT_EQ(x.GetChecksum(), y.GetChecksum());
  // Two equal plaintext blocks encrypt differently (chained and keyed by the stream).
  std::vector<uint8_t> same(16, 0xAA);
  TvxBlowFishRC4 z("k");
  z.StartChain({0, 0});
  z.EncryptBuffer(same.data(), 16);
  EXPECT_NE(std::memcmp(same.data(), same.data() + 8, 8), 0);
}

TEST(BlowFishRC4, ZeroLengthLeavesChainAndChecksums) {
  TvxBlowFishRC4 x("k");
  x.StartChain({3, 4});
  auto data = Pattern(8, 2);
  x.EncryptBuffer(data.data(), 8);
  auto chain = x.ChainBlock();
  uint32_t c0 = x.Checksum0(), c1 = x.Checksum1();
  x.EncryptBuffer(data.data(), 0);
  x.DecryptBuffer(data.data(), 0);
  EXPECT_EQ(x.ChainBlock(), chain);
  EXPECT_EQ(x.Checksum0(), c0);
  EXPECT_EQ(x.Checksum1(), c1);
}

// The receiver finds tampering, a wrong key and a wrong initial value only
// through the checksum.
TEST(BlowFishRC4, ChecksumRevealsTamperingWrongKeyAndWrongStart) {
  auto plain = Pattern(32, 3);
  auto sent = plain;
  TvxBlowFishRC4 s("right");
  s.StartChain({100, 200});
  s.EncryptBuffer(sent.data(), sent.size());
  auto sum = s.GetChecksum();

  struct Case {
    const char* what;
    const char* key;
    TvxBlowFishBlock iv;
    int flip;  // byte to flip, -1 none
  } cases[] = {{"intact", "right", {100, 200}, -1},
               {"tampered", "right", {100, 200}, 17},
               {"wrong key", "wrong", {100, 200}, -1},
               {"wrong start", "right", {100, 201}, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto buf = sent;
    if (c.flip >= 0) buf[c.flip] ^= 1;
    TvxBlowFishRC4 r(c.key);
    r.StartChain(c.iv);
    r.DecryptBuffer(buf.data(), buf.size());
    bool ok = r.GetChecksum() == sum;
    bool intact = c.flip < 0 && std::string(c.key) == "right" && c.iv == TvxBlowFishBlock{100, 200};
    EXPECT_EQ(ok, intact);
  }
}

TEST(BlowFishRC4, ChainStatesAndFinishedFlag) {
  TvxBlowFishRC4 x("k");
  std::vector<uint8_t> tmpl(x.RC4()->Template(), x.RC4()->Template() + 256);
  x.StartChain({1, 1});
  EXPECT_FALSE(x.GetFinished());
  auto d = Pattern(8, 0);
  x.EncryptBuffer(d.data(), 8);
  auto first = d;
  x.GetChecksum();
  EXPECT_TRUE(x.GetFinished());
  // A new chain from the same value starts from the keyed template again.
  x.StartChain({1, 1});
  EXPECT_FALSE(x.GetFinished());
  d = Pattern(8, 0);
  x.EncryptBuffer(d.data(), 8);
  EXPECT_EQ(d, first);
  EXPECT_EQ(std::vector<uint8_t>(x.RC4()->Template(), x.RC4()->Template() + 256), tmpl);
  // SetKey replaces the generator and the tables.
  x.SetKey("other");
  EXPECT_EQ(x.GetKey(), "other");
  EXPECT_TRUE(std::equal(x.PArray(), x.PArray() + 18, TvxBlowFishRC4("other").PArray()));
}

// ---- the shared instance ------------------------------------------------------------------

class SharedBlowFishTest : public ::testing::Test {
 protected:
  void SetUp() override { vxFoundationStartup(); }
};

TEST_F(SharedBlowFishTest, RacingFirstUsersGetOneInstance) {
  vxllBlowfishRC4Shutdown();  // start without one
  constexpr int kThreads = 6;
  TvxBlowFishRC4* got[kThreads] = {};
  std::barrier start(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      start.arrive_and_wait();
      got[t] = vxSharedBlowFishRC4();
    });
  for (auto& t : ts) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(got[t], got[0]);
  EXPECT_EQ(vxSharedBlowFishRC4(), got[0]);
  EXPECT_EQ(got[0]->GetKey().size(), 16u);
}

TEST_F(SharedBlowFishTest, RandomValuesDifferAndFreeingClearsTheVariable) {
  std::set<std::vector<uint8_t>> seen;
  for (int n = 0; n < 50; ++n) {
    auto r = TvxBlowFishRC4::RandomBlock();
    seen.insert(std::vector<uint8_t>(r.begin(), r.end()));
  }
  EXPECT_EQ(seen.size(), 50u);
  TvxBlowFishRC4 x("k");
  EXPECT_NE(x.StartChainRandom(), x.StartChainRandom());

  // Two shared instances (before and after freeing) have different random keys.
  std::string firstKey = vxSharedBlowFishRC4()->GetKey();
  delete vxSharedBlowFishRC4();  // clears the variable
  TvxBlowFishRC4* again = vxSharedBlowFishRC4();
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again->GetKey(), firstKey);
  vxShutdown();  // frees the shared instance
  vxFoundationStartup();
}

}  // namespace
