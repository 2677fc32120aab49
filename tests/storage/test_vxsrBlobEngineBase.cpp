// Both BLOB engines through the kind base: randomised writes, truncations
// and reads from 0 bytes to several MB in nested transactions against a
// byte-string model (every item type of the segmented engine visited and
// left again, the BLOB numbers never changing), reopen, power loss at every
// sync point, file and table links, and the error table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <random>
#include <set>

#include "blob_test_util.h"
#include "vxsrFileHandling.h"

using namespace vxtest;

namespace {

using TModel = std::map<uint64_t, std::string>;

std::string Bytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

class BlobEngineTest : public BlobFixture, public testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    BlobFixture::SetUp();
    NewBlobTable(GetParam());
  }
  void CheckAll(TvxBaseTransaction* t, const TModel& m) {
    for (const auto& [n, s] : m) {
      ASSERT_EQ(Length(t, n), static_cast<int32_t>(s.size())) << n;
      ASSERT_TRUE(ReadAll(t, n) == s) << n;
    }
  }
};

INSTANTIATE_TEST_SUITE_P(Engines, BlobEngineTest, testing::Values("vx1xDefault", "vx1xSimple"));

TEST_P(BlobEngineTest, RandomRunsFollowAByteStringModelThroughNestedLevelsAndReopen) {
  std::mt19937 rng(3114);
  std::vector<TModel> levels(1);
  auto tx = std::make_unique<TTxn>(bm_.get());
  TTxn& t = *tx;
  t.FlushNow = true;
  for (int i = 0; i < 4; ++i) levels.back()[Create(&t)] = "";
  std::set<std::pair<int, int>> seen;
  const size_t cap = 6u << 20;
  for (int step = 0; step < 700; ++step) {
    SCOPED_TRACE(step);
    // The buffer manager's invariants after the step before (some steps end early).
    ASSERT_NO_THROW(bm_->bmCheckInvariants());
    const int op = static_cast<int>(rng() % 100);
    if (op < 4 && levels.size() < 4) {
      t.StartLevel();
      levels.push_back(levels.back());
      continue;
    }
    if (op < 8 && levels.size() > 1) {
      if (rng() % 2) {
        t.Commit();
        TModel top = std::move(levels.back());
        levels.pop_back();
        levels.back() = std::move(top);
      } else {
        t.Rollback();
        levels.pop_back();
      }
      CheckAll(&t, levels.back());
      continue;
    }
    TModel& m = levels.back();
    if (op < 11 && m.size() < 10) {  // new BLOBs find roomy blocks for their roots
      m[Create(&t)] = "";
      continue;
    }
    if (op < 13 && m.size() > 2) {
      auto gone = std::next(m.begin(), static_cast<long>(rng() % m.size()));
      engine_->BlobDelete(&t, gone->first);
      m.erase(gone);
      continue;
    }
    auto it = std::next(m.begin(), static_cast<long>(rng() % m.size()));
    const uint64_t n = it->first;
    std::string& s = it->second;
    const int before = Segmented() ? Root(&t, n).first : -1;
    if (op < 60) {
      const size_t offset = rng() % (s.size() + 1);
      const uint32_t k = rng() % 100;
      size_t size = k < 25 ? 1 + rng() % 11 : k < 50 ? rng() % 6000 : k < 80 ? rng() % 70000
                  : k < 95 ? rng() % 600000 : rng() % 3000000;
      if (offset + size > cap) size = rng() % 100;
      const std::string data = Bytes(size, static_cast<uint32_t>(step));
      Write(&t, n, static_cast<int64_t>(offset), data);
      if (offset + size > s.size()) s.resize(offset + size);
      s.replace(offset, size, data);
    } else if (op < 85) {
      const uint32_t k = rng() % 100;
      size_t target = k < 15 ? 0 : k < 30 ? rng() % 12 : k < 50 ? rng() % 5000 : rng() % (s.size() + 1);
      target = std::min(target, s.size());
      engine_->BlobTruncate(&t, static_cast<int64_t>(target), n);
      s.resize(target);
    } else {
      const size_t offset = rng() % (s.size() + 2);
      const int32_t count = static_cast<int32_t>(rng() % 20000);
      const std::string want = offset < s.size() ? s.substr(offset, static_cast<size_t>(count)) : "";
      ASSERT_TRUE(Read(&t, n, static_cast<int64_t>(offset), count) == want);
    }
    ASSERT_EQ(Length(&t, n), static_cast<int32_t>(s.size()));
    if (s.size() < 200000 || step % 10 == 0) {
      ASSERT_TRUE(ReadAll(&t, n) == s);
    }
    if (Segmented()) seen.insert({before, Root(&t, n).first});
  }
  ASSERT_NO_THROW(bm_->bmCheckInvariants());
  while (levels.size() > 1) {
    t.Commit();
    TModel top = std::move(levels.back());
    levels.pop_back();
    levels.back() = std::move(top);
  }
  t.Commit();
  engine_->TransactionEnded(&t);
  tx.reset();
  ReopenAll();
  TTxn r(bm_.get());
  CheckAll(&r, levels.back());
  r.Rollback();
  if (Segmented()) {
    // Every item type is reached from the others and left again.
    for (auto p : std::vector<std::pair<int, int>>{{0, 3}, {3, 4}, {4, 5}, {0, 4}, {0, 5}, {3, 5}, {5, 5}, {5, 4},
                                                   {5, 3}, {5, 0}, {4, 3}, {4, 0}, {3, 0}})
      EXPECT_TRUE(seen.count(p)) << p.first << " -> " << p.second;
  }
}

// A workload of several commits (new BLOBs, appends, overwrites and
// truncations, each commit changing the first BLOB) is stopped at its N-th
// write, sync, resize or delete, N = 1, 2, ...; after power loss (or a
// killed process) and recovery the BLOBs are those of one commit point, at
// least the acknowledged one, and they take further writes.
TEST_P(BlobEngineTest, PowerLossAtEverySyncPointKeepsEveryAcknowledgedCommit) {
  TManualClock clock;
  engine_.reset();
  CloseAll();
  const std::vector<uint8_t> base = fs_.Contents(f_);
  const uint32_t ops = TFaultFileSystem::OpWrite | TFaultFileSystem::OpSync | TFaultFileSystem::OpSetSize |
                       TFaultFileSystem::OpDelete;
  std::vector<TModel> states(1);
  auto removeAll = [&] {
    std::vector<std::string> names;
    fs_.ListFolder("/db", names);
    for (const std::string& name : names) vxDeleteFile("/db/" + name);
  };
  auto run = [&](int crashAt, bool record) {
    engine_.reset();
    CloseAll();
    NewManager();
    removeAll();
    fs_.PutFile(f_, base);
    Open(f_);
    OpenEngine();
    if (crashAt > 0) fs_.CrashAt(ops, crashAt);
    int done = 0;
    TModel m;
    for (int c = 0; c < 4; ++c) {
      TTxn t(bm_.get());
      const bool ok = Raised([&] {
                        const uint64_t fresh = Create(&t);
                        const std::string a = Bytes(static_cast<size_t>(3000 + 9000 * c), static_cast<uint32_t>(c));
                        Write(&t, fresh, 0, a);
                        m[fresh] = a;
                        auto first = m.begin();
                        const std::string tag = Bytes(static_cast<size_t>(700 + 40 * c), static_cast<uint32_t>(c + 50));
                        Write(&t, first->first, static_cast<int64_t>(first->second.size()), tag);
                        first->second += tag;
                        if (c >= 2) {
                          auto second = std::next(m.begin());
                          const size_t cut = second->second.size() / 3;
                          engine_->BlobTruncate(&t, static_cast<int64_t>(cut), second->first);
                          second->second.resize(cut);
                          Write(&t, first->first, 5, "overwritten");
                          first->second.replace(5, 11, "overwritten");
                        }
                        t.SetJournal(vx1xRollbackJournalEngineClass().Create("/db/" + std::to_string(t.GetSequence()) +
                                                                           ".v$2"));
                        t.Commit();
                      }).Code == 0;
      engine_->TransactionEnded(&t);
      if (!ok) {
        Raised([&] { t.Rollback(); });
        break;
      }
      ++done;
      if (record) states.push_back(m);
    }
    engine_.reset();
    CloseAll();
    bm_.reset();
    return done;
  };
  ASSERT_EQ(run(0, true), 4);
  ASSERT_EQ(states.size(), 5u);
  for (bool powerLoss : {true, false}) {
    SCOPED_TRACE(powerLoss ? "power loss" : "process kill");
    int n = 1;
    for (; n < 3000; ++n) {
      SCOPED_TRACE(n);
      const int done = run(n, false);
      const bool crashed = fs_.Crashed();
      fs_.ClearErrors();
      if (powerLoss)
        fs_.PowerLoss();
      else
        fs_.ProcessKill();
      NewManager();
      vx1xRollbackJournalEngineClass().RecoverJournalFiles("db", "/db/");
      Open(f_);
      OpenEngine();
      // The state found: the last commit point whose BLOBs all read back.
      int found = -1;
      {
        TTxn t(bm_.get());
        for (int i = 4; i >= 0 && found < 0; --i) {
          bool all = true;
          for (const auto& entry : states[static_cast<size_t>(i)]) {
            const uint64_t num = entry.first;
            const std::string& bytes = entry.second;
            std::string got;
            int32_t length = -1;
            const TRaised r = Raised([&] {
              if (engine_->BlobGetLength(&t, length, nullptr, nullptr, num) == 0) got = ReadAll(&t, num);
            });
            all = all && r.Code == 0 && length == static_cast<int32_t>(bytes.size()) && got == bytes;
          }
          if (all) found = i;
        }
        t.Rollback();
      }
      EXPECT_GE(found, done);
      EXPECT_LE(found, done + 1);
      // The recovered file takes further writes.
      if (found >= 0) {
        TTxn t(bm_.get());
        TModel m = states[static_cast<size_t>(found)];
        const TRaised r = Raised([&] {
          for (auto& [num, bytes] : m) {
            Write(&t, num, static_cast<int64_t>(bytes.size()), std::string(5000, 'z'));
            bytes += std::string(5000, 'z');
          }
          const uint64_t more = Create(&t);
          Write(&t, more, 0, std::string(9000, 'y'));
          m[more] = std::string(9000, 'y');
          CheckAll(&t, m);
        });
        EXPECT_EQ(r.Code, 0) << r.Raw;
        t.Rollback();
        engine_->TransactionEnded(&t);
      }
      engine_.reset();
      CloseAll();
      if (!crashed) break;
    }
    EXPECT_GT(n, 4);
  }
}

TEST_P(BlobEngineTest, FileLinksAnswerTheExternalFileAndRefuseChanges) {
  const std::string content = Bytes(10000, 7);
  fs_.PutFile("/db/ext.bin", std::vector<uint8_t>(content.begin(), content.end()));
  TTxn t(bm_.get());
  uint64_t rel = 0, abs = 0, missing = 0;
  engine_->BlobLinkCreate(&t, "ext.bin", rel);
  engine_->BlobLinkCreate(&t, "/db/ext.bin", abs);
  engine_->BlobLinkCreate(&t, "nothing.bin", missing);
  for (uint64_t n : {rel, abs}) {
    EXPECT_EQ(Length(&t, n), 10000);
    EXPECT_TRUE(Read(&t, n, 9990, 100) == content.substr(9990));
    EXPECT_TRUE(Read(&t, n, 123, 4000) == content.substr(123, 4000));
    EXPECT_EQ(Read(&t, n, 20000, 10), "");
  }
  std::string name;
  EXPECT_TRUE(engine_->BlobGetFileLink(&t, name, rel));
  EXPECT_EQ(name, "ext.bin");
  uint64_t linked = 0;
  EXPECT_FALSE(engine_->BlobGetTableLink(&t, name, linked, rel));
  // Failures of the external file are answered: open 15440, read 15441.
  int32_t length = 0;
  EXPECT_EQ(engine_->BlobGetLength(&t, length, nullptr, nullptr, missing), 15440);
  TvxMemoryStream m;
  EXPECT_EQ(engine_->BlobRead(&t, 0, m, nullptr, nullptr, 10, missing), 15440);
  fs_.InjectError(TFaultFileSystem::OpRead, 1, EIO);
  EXPECT_EQ(engine_->BlobRead(&t, 0, m, nullptr, nullptr, 10, rel), 15441);
  fs_.ClearErrors();
  EXPECT_EQ(m.GetSize(), 0);
  // Read-only.
  EXPECT_EQ(Raised([&] { Write(&t, rel, 0, "x"); }).Code, 10502);
  EXPECT_EQ(Raised([&] { engine_->BlobTruncate(&t, 5, rel); }).Code, 10502);
  EXPECT_EQ(Length(&t, rel), 10000);
  EXPECT_FALSE(engine_->BlobFree(&t, rel));
  engine_->BlobDelete(&t, rel);
  t.Rollback();
}

// An external file longer than 2^31 - 1 bytes cannot be a BLOB's content:
// its length is refused with 15490 (lengths are 32-bit on disk).
TEST_P(BlobEngineTest, FileLinksLongerThanTheLimitAreRefusedWith15490) {
  // A file system that reports 3 GB for files of 4321 bytes.
  struct TLargeFileSystem : TFaultFileSystem {
    int32_t GetSize(vxos::TFileHandle h, int64_t& size) override {
      const int32_t r = TFaultFileSystem::GetSize(h, size);
      if (r == 0 && size == 4321) size = int64_t{3} << 30;
      return r;
    }
  };
  uint64_t big = 0, small = 0;
  {
    TTxn t(bm_.get());
    t.FlushNow = true;
    engine_->BlobLinkCreate(&t, "big.bin", big);
    engine_->BlobLinkCreate(&t, "small.bin", small);
    t.Commit();
    engine_->TransactionEnded(&t);
  }
  engine_.reset();
  CloseAll();
  TLargeFileSystem large;
  large.AddDirectory("/db");
  large.PutFile(f_, fs_.Contents(f_));
  large.PutFile("/db/big.bin", std::vector<uint8_t>(4321, 1));
  large.PutFile("/db/small.bin", std::vector<uint8_t>(4320, 2));
  {
    TFaultFileSystemScope scope{large};
    NewManager();
    Open(f_);
    OpenEngine();
    TTxn t(bm_.get());
    int32_t length = 0;
    const TRaised r = Raised([&] { engine_->BlobGetLength(&t, length, nullptr, nullptr, big); });
    EXPECT_EQ(r.Code, 15490);
    EXPECT_EQ(r.Raw, "BLOB size exceeds maximum size.");
    EXPECT_EQ(Length(&t, small), 4320);
    t.Rollback();
    engine_.reset();
    CloseAll();
  }
  NewManager();
}

struct TLinkCalls {
  std::string Table;
  uint64_t Linked = 0;
  int64_t Offset = -1;
  int32_t Count = -1;
};

int32_t LinkLength(void* data, const std::string& table, int32_t* length, uint32_t low, uint32_t high) {
  auto* c = static_cast<TLinkCalls*>(data);
  c->Table = table;
  c->Linked = static_cast<uint64_t>(high) << 32 | low;
  *length = 77;
  return 0;
}

int32_t LinkRead(void* data, const std::string& table, int32_t offset, TvxStream* stream, int32_t count, uint32_t low,
                 uint32_t high) {
  auto* c = static_cast<TLinkCalls*>(data);
  c->Table = table;
  c->Linked = static_cast<uint64_t>(high) << 32 | low;
  c->Offset = offset;
  c->Count = count;
  stream->WriteBuffer("linked", 6);
  return 15441;
}

TEST_P(BlobEngineTest, TableLinksAreReadThroughTheCallbacksAndNeverOverwritten) {
  TTxn t(bm_.get());
  uint64_t n = 0;
  engine_->BlobTableLinkCreate(&t, "Other table", n, 0x123456789ABCull);
  std::string table;
  uint64_t linked = 0;
  ASSERT_TRUE(engine_->BlobGetTableLink(&t, table, linked, n));
  EXPECT_EQ(table, "Other table");
  EXPECT_EQ(linked, 0x123456789ABCull);
  EXPECT_FALSE(engine_->BlobGetFileLink(&t, table, n));
  TLinkCalls calls;
  int32_t length = 0;
  EXPECT_EQ(engine_->BlobGetLength(&t, length, &LinkLength, &calls, n), 0);
  EXPECT_EQ(length, 77);
  EXPECT_EQ(calls.Table, "Other table");
  EXPECT_EQ(calls.Linked, 0x123456789ABCull);
  TvxMemoryStream m;
  EXPECT_EQ(engine_->BlobRead(&t, 5, m, &LinkRead, &calls, 9, n), 15441);  // the callback's answer
  EXPECT_EQ(calls.Offset, 5);
  EXPECT_EQ(calls.Count, 9);
  EXPECT_EQ(BytesOf(m), "linked");
  // A write or truncation would overwrite the link as data: refused.
  EXPECT_EQ(Raised([&] { Write(&t, n, 0, "data"); }).Code, 10502);
  EXPECT_EQ(Raised([&] { engine_->BlobTruncate(&t, 3, n); }).Code, 10502);
  ASSERT_TRUE(engine_->BlobGetTableLink(&t, table, linked, n));
  EXPECT_EQ(table, "Other table");
  EXPECT_EQ(linked, 0x123456789ABCull);
  t.Rollback();
}

TEST_P(BlobEngineTest, TheErrorTableAndTheEdgesOfWritesAndFrees) {
  TTxn t(bm_.get());
  const uint64_t n = Create(&t);
  EXPECT_EQ(Length(&t, n), 0);
  Write(&t, n, 0, "hello");
  Write(&t, n, 5, " world");  // at exactly the length: appends
  EXPECT_EQ(ReadAll(&t, n), "hello world");
  struct Case {
    const char* what;
    std::function<void()> run;
    int32_t code;
    const char* text;
  } cases[] = {
      {"write beyond the length", [&] { Write(&t, n, 12, "x"); }, 9998,
       "Offset value is greater than the length of the BLOB [/db/b.dat, (%d), offset 12, length 11]"},
      {"truncate beyond the length", [&] { engine_->BlobTruncate(&t, 12, n); }, 10029,
       "Truncate length is greater than length of BLOB [/db/b.dat, (%d), offset 12, length 11]"},
      // offset + count computed in 64 bits: beyond 2^31 - 1 before anything is read or changed
      {"end beyond 2^31 - 1", [&] { engine_->BlobWrite(&t, 11, "x", 0x7FFFFFFF, n); }, 15490,
       "BLOB size exceeds maximum size."},
      {"offset beyond 2^31 - 1", [&] { engine_->BlobWrite(&t, 0x80000000ll, "x", 1, n); }, 15490,
       "BLOB size exceeds maximum size."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TRaised r = Raised(c.run);
    EXPECT_EQ(r.Code, c.code);
    char text[256];
    std::snprintf(text, sizeof text, c.text, static_cast<int32_t>(n));
    EXPECT_EQ(r.Raw, text);
  }
  EXPECT_EQ(ReadAll(&t, n), "hello world");
  // Reads at or beyond the end deliver nothing; a count of 0 nothing.
  EXPECT_EQ(Read(&t, n, 11, 10), "");
  EXPECT_EQ(Read(&t, n, 3, 0), "");
  // Free: a created, never written BLOB goes; a written one stays.
  const uint64_t empty = Create(&t);
  EXPECT_FALSE(engine_->BlobFree(nullptr, empty));
  EXPECT_FALSE(engine_->BlobFree(&t, n));
  EXPECT_EQ(ReadAll(&t, n), "hello world");
  EXPECT_TRUE(engine_->BlobFree(&t, empty));
  // Truncating to 0 and writing again keeps the number.
  engine_->BlobTruncate(&t, 0, n);
  EXPECT_EQ(Length(&t, n), 0);
  Write(&t, n, 0, "again");
  EXPECT_EQ(ReadAll(&t, n), "again");
  t.Rollback();
}

}  // namespace
