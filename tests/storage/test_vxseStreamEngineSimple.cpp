// The stream engine: the "VXSH" block and name map layout, chains of every
// length, the name rules, rollback, and damaged chains that must end in
// 15421 (or 15409) instead of a crash, a hang or a wild allocation.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <random>

#include "subengine_test_util.h"
#include "vxsrBytes.h"

using namespace vxtest;

namespace {

constexpr int32_t kU = 4092;        // usable size of a 4 KB "VX!2" block
constexpr int32_t kC = kU - 32;     // stream bytes per block

class StreamEngineTest : public SubEngineFixture {
 protected:
  const std::string f_ = "/db/s.dat";
  // The section offset of the file's stream engine.
  uint16_t Section() { return static_cast<TvxSimpleStreamEngine*>(Streams(f_))->GetSectionOffset(); }
  uint32_t HeaderWord(int32_t at) {
    std::vector<uint8_t> b0 = StoredBlock(f_, 0);
    return GetU32(b0.data() + Section() + at);
  }
  uint32_t Used() {
    TTxn t(bm_.get());
    return SubEngineFixture::Used(f_, &t);
  }
  template <class F>
  void Commit(F&& change) {
    TTxn t(bm_.get());
    t.FlushNow = true;
    change(&t);
    t.Commit();
  }
};

// A "VXSH" block as the layout table gives it: signature, number, sequence
// 0, next, tag, total length, first block, the data, zeros to U, and the
// owner identifier at U.
std::vector<uint8_t> VxshBlock(uint32_t number, uint32_t next, const char* tag, uint32_t length, uint32_t first,
                               const std::string& data, uint32_t owner = 0) {
  std::vector<uint8_t> b(4096, 0);
  std::memcpy(b.data(), "VXSH", 4);
  PutU32(b.data() + 4, number);
  PutU32(b.data() + 16, next);
  std::memcpy(b.data() + 20, tag, 4);
  PutU32(b.data() + 24, length);
  PutU32(b.data() + 28, first);
  std::memcpy(b.data() + 32, data.data(), data.size());
  PutU32(b.data() + kU, owner);
  return b;
}

TEST_F(StreamEngineTest, BlocksAndNameMapHaveTheDocumentedLayout) {
  NewTable(f_);
  const std::string dict = "dict-bytes", foo = Pattern(5000, 3), bar = "xyz";
  Commit([&](TvxBaseTransaction* t) {
    TvxBaseStreamEngine* e = Streams(f_);
    Write(e, t, "DICT", dict);  // block 1
    Write(e, t, "Foo", foo);    // blocks 2 and 3, then the map in block 4
    Write(e, t, "bar", bar);    // block 5; the map is rewritten in block 4
  });
  EXPECT_EQ(StoredBlock(f_, 1), VxshBlock(1, 0xFFFFFFFF, "DICT", 10, 1, dict));
  EXPECT_EQ(StoredBlock(f_, 2), VxshBlock(2, 3, "USER", 5000, 2, foo.substr(0, kC)));
  EXPECT_EQ(StoredBlock(f_, 3), VxshBlock(3, 0xFFFFFFFF, "USER", 0, 2, foo.substr(kC)));
  // The map: count 2, then "bar" before "Foo" (sorted without regard to case).
  const std::string map = std::string("\x02\x00\x00\x00", 4) + "\x03" + "bar" + std::string("\x05\x00\x00\x00", 4) +
                          "\x03" + "Foo" + std::string("\x02\x00\x00\x00", 4);
  EXPECT_EQ(StoredBlock(f_, 4), VxshBlock(4, 0xFFFFFFFF, "SMAP", 20, 4, map));
  EXPECT_EQ(StoredBlock(f_, 5), VxshBlock(5, 0xFFFFFFFF, "USER", 3, 5, bar));
  // Header section: the first block of "DICT", then of "SMAP".
  EXPECT_EQ(HeaderWord(0), 1u);
  EXPECT_EQ(HeaderWord(4), 4u);
}

TEST_F(StreamEngineTest, ChainLengthsNamesAndMap) {
  NewTable(f_);
  struct Case {
    const char* what;
    size_t length;
    uint32_t blocks;
  } cases[] = {{"empty", 0, 1}, {"one byte", 1, 1}, {"exactly one block", kC, 1}, {"one byte more", kC + 1, 2},
               {"three blocks", 2 * kC + 5, 3}};
  uint8_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t before = Used();
    const std::string bytes = Pattern(c.length, seed++);
    Commit([&](TvxBaseTransaction* t) { Write(Streams(f_), t, "DICT", ""), Write(Streams(f_), t, c.what, bytes); });
    Reopen(f_);
    TTxn t(bm_.get());
    EXPECT_EQ(Read(Streams(f_), &t, c.what), bytes);
    // New chain blocks (the map and "DICT" chains exist from the first case on).
    EXPECT_EQ(Used() - before, c.blocks + (before == 1 ? 2 : 0));
  }
  TTxn t(bm_.get());
  TvxBaseStreamEngine* e = Streams(f_);
  // Sorted without regard to case, "DICT" last.
  EXPECT_EQ(Names(e, &t), (std::vector<std::string>{"empty", "exactly one block", "one byte", "one byte more",
                                                    "three blocks", "DICT"}));
  // Any case names the same stream; "dict" is the dictionary.
  EXPECT_EQ(Read(e, &t, "ONE BYTE").size(), 1u);
  Write(e, &t, "dict", "d");
  EXPECT_EQ(Read(e, &t, "DICT"), "d");
  TvxMemoryStream m;
  EXPECT_EQ(e->ReadStream(&t, "missing", m), vxec::ObjectNotFound);
  EXPECT_EQ(e->DeleteStream(&t, "missing"), vxec::ObjectNotFound);
  t.Rollback();
}

TEST_F(StreamEngineTest, ReplacingKeepsTheFirstBlockAndDeletingTheLastStreamFreesTheMap) {
  NewTable(f_);
  Commit([&](TvxBaseTransaction* t) { Write(Streams(f_), t, "a", Pattern(3 * kC, 1)); });
  Commit([&](TvxBaseTransaction* t) { Write(Streams(f_), t, "A", "short"); });
  // A block changed again carries the sequence number of the transaction
  // that changed it (bytes 8..15, the buffer manager's stamp).
  std::vector<uint8_t> rewritten = VxshBlock(1, 0xFFFFFFFF, "USER", 5, 1, "short");
  const std::vector<uint8_t> stored = StoredBlock(f_, 1);
  EXPECT_NE(GetU64(stored.data() + 8), 0u);
  std::copy(stored.begin() + 8, stored.begin() + 16, rewritten.begin() + 8);
  EXPECT_EQ(stored, rewritten);
  // The freed blocks 2 and 3 serve the next chain.
  Commit([&](TvxBaseTransaction* t) { Write(Streams(f_), t, "b", Pattern(kC + 1, 2)); });
  EXPECT_EQ(Used(), 5u);  // header, "a", the map at 4 and two reused blocks for "b"
  EXPECT_NE(HeaderWord(4), 0u);
  Commit([&](TvxBaseTransaction* t) {
    EXPECT_EQ(Streams(f_)->DeleteStream(t, "a"), 0);
    EXPECT_EQ(Streams(f_)->DeleteStream(t, "B"), 0);
  });
  EXPECT_EQ(HeaderWord(4), 0u);
  TTxn t(bm_.get());
  EXPECT_TRUE(Names(Streams(f_), &t).empty());
}

TEST_F(StreamEngineTest, ARolledBackRewriteKeepsTheOldContent) {
  NewTable(f_);
  const std::string old = Pattern(2 * kC + 100, 7);
  Commit([&](TvxBaseTransaction* t) {
    Write(Streams(f_), t, "DICT", "old dictionary");
    Write(Streams(f_), t, "data", old);
    Write(Streams(f_), t, "other", "x");
  });
  {
    TTxn t(bm_.get());
    TvxBaseStreamEngine* e = Streams(f_);
    Write(e, &t, "data", Pattern(5 * kC, 9));
    Write(e, &t, "DICT", "new dictionary");
    EXPECT_EQ(e->DeleteStream(&t, "other"), 0);
    Write(e, &t, "added", "y");
    EXPECT_EQ(Read(e, &t, "data").size(), 5u * kC);
    t.Rollback();
  }
  for (bool reopened : {false, true}) {
    SCOPED_TRACE(reopened ? "reopened" : "same session");
    if (reopened) Reopen(f_);
    TTxn t(bm_.get());
    TvxBaseStreamEngine* e = Streams(f_);
    EXPECT_EQ(Read(e, &t, "data"), old);
    EXPECT_EQ(Read(e, &t, "DICT"), "old dictionary");
    EXPECT_EQ(Names(e, &t), (std::vector<std::string>{"data", "other", "DICT"}));
  }
}

TEST_F(StreamEngineTest, WhatTheFormatCannotHoldIsRefusedBeforeAnythingChanges) {
  NewTable(f_);
  TTxn t(bm_.get());
  TvxBaseStreamEngine* e = Streams(f_);
  const std::string longName(256, 'n');
  TRaised r = Raised([&] { e->WriteStream(&t, longName, *MemoryOf("x")); });
  EXPECT_EQ(r.Code, vxec::InvalidName);
  EXPECT_EQ(r.Class, "EvxseStreamEngineExcpetion");
  Write(e, &t, std::string(255, 'n'), "x");  // 255 bytes still fit the map
  EXPECT_EQ(Names(e, &t).size(), 1u);
  t.Rollback();
}

// ---- damaged files ------------------------------------------------------------------------------

// A committed file with a dictionary (block 1), a three-block stream "a"
// (blocks 2..4), the map (block 5) and a stream "b" (block 6); each case
// changes the stored bytes, and every operation that meets the damage raises
// the expected code (a loop would hang the test, a wild length exhaust it).
TEST_F(StreamEngineTest, DamagedChainsRaiseInsteadOfLoopingOrCrashing) {
  struct Case {
    const char* what;
    uint32_t block;
    int32_t offset;
    std::vector<uint8_t> bytes;
    int32_t read;  // reading the stream (or, for the map, any user stream)
    int32_t walk;  // deleting or rewriting it (walks the chain by its links)
  } cases[] = {
      {"chain cycles back", 3, 16, {2, 0, 0, 0}, 15421, 15421},
      {"block pointing to itself", 3, 16, {3, 0, 0, 0}, 15421, 15421},
      {"wrong tag in the chain", 3, 20, {'D', 'I', 'C', 'T'}, 15421, 15421},
      {"not a stream block", 3, 0, {'X', 'X', 'X', 'X'}, 15421, 15421},
      // The header format checks the number first (8962, passed through).
      {"other block number", 3, 4, {9, 0, 0, 0}, 8962, 8962},
      {"other chain's first block", 3, 28, {6, 0, 0, 0}, 15421, 15421},
      {"next beyond the file", 3, 16, {0x00, 0x10, 0, 0}, 15409, 15409},
      {"length beyond the file", 2, 24, {0xF0, 0xFF, 0xFF, 0xFF}, 15421, 0},
      {"chain ends early", 3, 16, {0xFF, 0xFF, 0xFF, 0xFF}, 15421, 0},
      {"map truncated", 5, 24, {3, 0, 0, 0}, 15421, 15421},
      {"map count huge", 5, 32, {0xFF, 0xFF, 0xFF, 0x7F}, 15421, 15421},
      {"map name past its end", 5, 36, {200}, 15421, 15421},
      {"map with trailing bytes", 5, 24, {30, 0, 0, 0}, 15421, 15421},
      {"map naming block 0", 5, 38, {0, 0, 0, 0}, 15421, 15421},
      {"map with a wrong tag", 5, 20, {'U', 'S', 'E', 'R'}, 15421, 15421},
      {"map chain cycles", 5, 16, {5, 0, 0, 0}, 0, 15421},
  };
  NewTable(f_);
  Commit([&](TvxBaseTransaction* t) {
    Write(Streams(f_), t, "DICT", "dictionary");
    Write(Streams(f_), t, "a", Pattern(3 * kC - 10, 1));
    Write(Streams(f_), t, "b", "bee");
  });
  CloseAll();
  const std::vector<uint8_t> good = fs_.Contents(f_);
  ASSERT_EQ(good.size() / 4096, 7u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs_.PutFile(f_, good);
    Patch(f_, static_cast<size_t>(c.block) * 4096 + static_cast<size_t>(c.offset), c.bytes);
    NewManager();
    Open(f_);
    TTxn t(bm_.get());
    TvxBaseStreamEngine* e = Streams(f_);
    TvxMemoryStream m;
    if (c.block == 5) {
      // The map: reading or listing user streams meets it, and so does
      // every change (the map is rewritten).
      EXPECT_EQ(Raised([&] { e->ReadStream(&t, "b", m); }).Code, c.read);
      EXPECT_EQ(Raised([&] { vxos::TStringList l; e->GetStreamNames(&t, l); }).Code, c.read);
      EXPECT_EQ(Raised([&] { e->WriteStream(&t, "c", *MemoryOf("c")); }).Code, c.walk);
    } else {
      EXPECT_EQ(Raised([&] { e->ReadStream(&t, "a", m); }).Code, c.read);
      EXPECT_EQ(Raised([&] { e->WriteStream(&t, "a", *MemoryOf("new")); }).Code, c.walk);
      EXPECT_EQ(Raised([&] { e->DeleteStream(&t, "a"); }).Code, c.walk);
      // The other streams are not affected.
      EXPECT_EQ(Read(e, &t, "b"), "bee");
    }
    EXPECT_EQ(Read(e, &t, "DICT"), "dictionary");
    t.Rollback();
    CloseAll();
  }
}

// A change of the map past its first block that keeps its count and length
// ("name499" out, "zzzz001" in) leaves the first block as it was (its stamp
// too, once the transaction has changed it before); an engine
// that had read the map before must still answer what the transaction
// sees after a nested level is rolled back, and after another engine
// object of the same file made the change.
TEST_F(StreamEngineTest, AKeptMapFollowsChangesPastItsFirstBlock) {
  NewTable(f_);
  Commit([&](TvxBaseTransaction* t) {
    TvxBaseStreamEngine* e = Streams(f_);
    for (int i = 0; i < 400; ++i) Write(e, t, "name" + std::to_string(100 + i), "x");
  });
  ASSERT_GT(Used(), 3u);  // the map takes two blocks
  for (bool nested : {true, false}) {
    SCOPED_TRACE(nested ? "nested level rolled back" : "another engine object");
    TTxn t(bm_.get());
    auto* e = static_cast<TvxSimpleStreamEngine*>(Streams(f_));
    // The transaction changes the map first, so that its first block
    // carries this transaction's stamp already.
    Write(e, &t, "zzzz000", "z");
    EXPECT_EQ(e->DeleteStream(&t, "zzzz000"), 0);
    EXPECT_EQ(Read(e, &t, "name499"), "x");  // the map is kept from here on
    TvxBaseStreamEngine* changer = e;
    if (nested)
      t.StartLevel();
    else
      changer = Streams(f_);
    Write(changer, &t, "zzzz001", "z");
    EXPECT_EQ(changer->DeleteStream(&t, "name499"), 0);
    if (nested) t.Rollback();
    TvxMemoryStream m;
    EXPECT_EQ(e->ReadStream(&t, "zzzz001", m), nested ? vxec::ObjectNotFound : 0);
    EXPECT_EQ(e->ReadStream(&t, "name499", m), nested ? 0 : vxec::ObjectNotFound);
    e->CheckNameMap(&t);
    EXPECT_EQ(Names(e, &t).back(), nested ? "name499" : "zzzz001");
    t.Rollback();
  }
}

// ---- many streams against a model ---------------------------------------------------------------

// Random writes (new names and replacements, in any case), deletes, renames
// (read, write under the new name, delete the old), reads and listings in
// transactions that commit or roll back, with nested levels that commit or
// roll back, a second engine object of the same file changing the map in
// the same transaction, and reopening the file, against a std::map. After
// every step the engine's kept map must match its index and the map chain
// (T7), and the model must match what the engine answers. Maps of several
// blocks, so that rewriting from the first changed block is exercised.
TEST_F(StreamEngineTest, ManyStreamsAgainstAModel) {
  struct TStream {
    std::string Name, Bytes;
  };
  using TModel = std::map<std::string, TStream>;  // by the upper-case name
  const auto key = [](std::string n) {
    for (char& ch : n) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return n;
  };
  std::mt19937 rng(20261217);
  const auto below = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  std::vector<std::string> pool;
  for (int i = 0; i < 500; ++i) {
    std::string n;
    const size_t length = i % 97 == 0 ? 255 : 1 + below(40);
    for (size_t k = 0; k < length; ++k) n += "abcdefghijklmnopqrstuvwxyz0123456789 _"[below(38)];
    if (key(n) != "DICT") pool.push_back(n);
  }
  const auto anyCase = [&](std::string n) {
    for (char& ch : n)
      if (below(3) == 0) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return n;
  };
  const auto content = [&]() {
    const size_t r = below(20);
    return Pattern(r == 0 ? 2 * kC + below(100) : (r == 1 ? kC : below(200)), static_cast<uint8_t>(rng()));
  };

  NewTable(f_);
  TModel model;
  auto* e = static_cast<TvxSimpleStreamEngine*>(Streams(f_));
  const auto expectModel = [&](TvxBaseTransaction* t) {
    std::vector<std::string> names;
    for (const auto& [k, v] : model) names.push_back(v.Name);
    ASSERT_EQ(Names(e, t), names);
    for (const auto& [k, v] : model) ASSERT_EQ(Read(e, t, anyCase(v.Name)), v.Bytes) << v.Name;
  };
  int step = 0;
  // One step of a transaction, then the check of the kept map.
  const auto change = [&](TTxn& t) {
    SCOPED_TRACE(step);
    const size_t what = below(100);
    const std::string name = anyCase(pool[below(pool.size())]);
    const auto at = model.find(key(name));
    TvxMemoryStream m;
    if (what < 50) {  // write
      const std::string bytes = content();
      Write(e, &t, name, bytes);
      model[key(name)] = {at == model.end() ? name : at->second.Name, bytes};
    } else if (what < 65) {  // delete
      EXPECT_EQ(e->DeleteStream(&t, name), at == model.end() ? vxec::ObjectNotFound : 0);
      if (at != model.end()) model.erase(at);
    } else if (what < 75) {  // rename to a name not in use
      const std::string to = anyCase(pool[below(pool.size())]);
      if (at != model.end() && !model.count(key(to))) {
        const std::string bytes = Read(e, &t, name);
        EXPECT_EQ(bytes, at->second.Bytes);
        Write(e, &t, to, bytes);
        EXPECT_EQ(e->DeleteStream(&t, at->second.Name), 0);
        model.erase(at);
        model[key(to)] = {to, bytes};
      }
    } else if (what < 90) {  // read
      if (at == model.end())
        EXPECT_EQ(e->ReadStream(&t, name, m), vxec::ObjectNotFound);
      else
        EXPECT_EQ(Read(e, &t, name), at->second.Bytes);
    } else if (what < 93) {  // another engine object of the file, same transaction
      const std::string bytes = content();
      Write(Streams(f_), &t, name, bytes);
      model[key(name)] = {at == model.end() ? name : at->second.Name, bytes};
    } else {
      std::vector<std::string> names;
      for (const auto& [k, v] : model) names.push_back(v.Name);
      EXPECT_EQ(Names(e, &t), names);
    }
    e->CheckNameMap(&t);
    ++step;
  };
  for (int round = 0; round < 120 && !HasFailure(); ++round) {
    SCOPED_TRACE(round);
    const TModel before = model;
    {
      TTxn t(bm_.get());
      for (size_t n = 1 + below(30); n > 0 && !HasFailure(); --n) {
        if (below(15) == 0) {  // a nested level
          const TModel outer = model;
          t.StartLevel();
          for (size_t k = 1 + below(8); k > 0; --k) change(t);
          if (below(2) == 0) {
            t.Rollback();
            model = outer;
          } else {
            t.Commit();
          }
          e->CheckNameMap(&t);
        }
        change(t);
      }
      if (below(4) == 0) {
        t.Rollback();
        model = before;
      } else {
        t.FlushNow = true;
        t.Commit();
      }
    }  // the transaction ends before the file is reopened
    if (round % 15 == 14) {
      Reopen(f_);
      e = static_cast<TvxSimpleStreamEngine*>(Streams(f_));
    }
    TTxn r(bm_.get());
    if (round % 5 == 4) expectModel(&r);
    e->CheckNameMap(&r);
    r.Rollback();
  }
  Reopen(f_);
  e = static_cast<TvxSimpleStreamEngine*>(Streams(f_));
  TTxn t(bm_.get());
  expectModel(&t);
  t.Rollback();
  // The map grew past one block, so partial rewrites took place.
  EXPECT_GT(model.size(), 150u);
}

// The map decoder on its own, over byte strings cut at every length.
TEST_F(StreamEngineTest, TheNameMapDecoderChecksEveryCountAndLength) {
  auto map = TvxSimpleStreamEngine::NewNameMap();
  map->AddObject("Zed", reinterpret_cast<void*>(uintptr_t{7}));
  map->AddObject("alpha", reinterpret_cast<void*>(uintptr_t{9}));
  TvxMemoryStream bytes;
  TvxSimpleStreamEngine::EncodeNameMap(*map, bytes);
  const std::string encoded = BytesOf(bytes);
  auto back = TvxSimpleStreamEngine::NewNameMap();
  TvxSimpleStreamEngine::DecodeNameMap(bytes.GetMemory(), bytes.GetSize(), *back, "f");
  ASSERT_EQ(back->Count(), 2);
  EXPECT_EQ(back->Get(0), "alpha");
  EXPECT_EQ(reinterpret_cast<uintptr_t>(back->GetObject(1)), 7u);
  for (size_t n = 0; n < encoded.size(); ++n) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> cut(encoded.begin(), encoded.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(Raised([&] { TvxSimpleStreamEngine::DecodeNameMap(cut.data(), static_cast<int32_t>(n), *back, "f"); })
                  .Code,
              15421);
  }
  // A name twice (any case) is damage too.
  std::vector<uint8_t> dup;
  dup.insert(dup.end(), {2, 0, 0, 0, 3, 'z', 'e', 'd', 1, 0, 0, 0, 3, 'Z', 'E', 'D', 2, 0, 0, 0});
  EXPECT_EQ(Raised([&] { TvxSimpleStreamEngine::DecodeNameMap(dup.data(), 20, *back, "f"); }).Code, 15421);
  // So are entries out of order ("b" before "a").
  std::vector<uint8_t> unordered{2, 0, 0, 0, 1, 'b', 1, 0, 0, 0, 1, 'a', 2, 0, 0, 0};
  EXPECT_EQ(Raised([&] { TvxSimpleStreamEngine::DecodeNameMap(unordered.data(), 16, *back, "f"); }).Code, 15421);
}

}  // namespace
