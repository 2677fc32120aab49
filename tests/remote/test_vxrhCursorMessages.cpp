// The command handler's cursor messages in-process (the contract suite,
// test_remoteContract.cpp, runs the cursor operations themselves against
// the server program): the remote cursor's own handling of bookmarks, and
// damaged cursor messages, which get an error code and leave the session
// working.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "vxContractSupport.h"
#include "vxllMemory.h"
#include "vxreRemoteCursor.h"
#include "vxsdFilterEngineSimpleExpression.h"
#include "vxsrBytes.h"

namespace {

using namespace vxcontract;

// The real handler's fixture; the remote engine works in a folder of its own.
class CursorMessages : public vxtest::ServedRemoteEngine {
 protected:
  void SetUp() override {
    ServedRemoteEngine::SetUp();
    std::filesystem::create_directories(dir_ + "/remote");
  }
  TSide Remote() {
    return TSide{[this] {
                   TvxAbstractSession* s = nullptr;
                   EXPECT_EQ(engine_->SessionOpen(s, "alice", "", "test", vxtest::kFarTimeout), 0);
                   return s;
                 },
                 dir_ + "/remote",
                 {}};
  }
};

// The remote cursor compares, checks and converts bookmarks itself: none of
// it reaches the server, and a bookmark it refuses is never sent.
TEST_P(CursorMessages, BookmarksAreHandledOnTheClient) {
  TSide side = Remote();
  TvxAbstractCursor* c = side.Filled(side.Database(), 4);
  ASSERT_TRUE(c);
  std::vector<uint8_t> first(static_cast<std::size_t>(static_cast<TvxRemoteCursor*>(c)->rcBookmarkSize()));
  std::vector<uint8_t> last(first.size());
  const auto size = static_cast<int32_t>(first.size());
  ASSERT_EQ(Seek(c, 1), 0);
  ASSERT_EQ(c->GetBookmark(first.data(), size), 0);
  ASSERT_EQ(Seek(c, 4), 0);
  ASSERT_EQ(c->GetBookmark(last.data(), size), 0);
  const int sent = Requests();
  int8_t order = 0;
  EXPECT_EQ(c->CompareBookmarks(last.data(), first.data(), size, order), 0);
  EXPECT_EQ(order, 1);
  TvxVariant value;
  ASSERT_EQ(c->GetBookmarkAsVariant(last.data(), size, value), 0);
  EXPECT_EQ(value.AsInt64(), 4);
  std::vector<uint8_t> damaged = first;
  damaged[20] ^= 1;  // the key length
  EXPECT_EQ(c->SetToBookmark(damaged.data(), size), 10021);
  EXPECT_EQ(Requests(), sent);
  // Bookmarks of another index are refused the same way.
  ASSERT_EQ(c->SwitchToIndex("ByName", -1, false), 0);
  EXPECT_EQ(c->SetToBookmark(first.data(), size), 10021);
  EXPECT_EQ(c->CompareBookmarks(first.data(), last.data(), size, order), 10021);
  // A clone builds its own handlers.
  TvxAbstractCursor* clone = nullptr;
  ASSERT_EQ(c->CursorClone(TvxServerOpenMode::ReadOnly, clone), 0);
  ASSERT_EQ(clone->SwitchToIndex("ByID", -1, false), 0);
  const int before = Requests();
  EXPECT_EQ(clone->CompareBookmarks(first.data(), last.data(), size, order), 0);
  EXPECT_EQ(order, -1);
  EXPECT_EQ(Requests(), before);
  ASSERT_EQ(clone->SetToBookmark(last.data(), size), 0);
  TRow row(clone);
  ASSERT_EQ(clone->RecordGet(0, row.Data()), 0);
  EXPECT_EQ(row.ID(), 4);
  clone->Free();
}





// ---- damaged messages ---------------------------------------------------------------------------

// A request of the remote session's own path, raw: its code.
int32_t Raw(TvxAbstractSession* s, int32_t id, const std::vector<uint8_t>& payload) {
  void* reply = nullptr;
  int32_t length = 0;
  const int32_t r = static_cast<TvxRemoteSession*>(s)->ProcessRequest(
      nullptr, 0, id, 5000, payload.data(), static_cast<int32_t>(payload.size()), &reply, &length, 0);
  vxFreeMem(reply);
  return r;
}

// A fixed record: the cursor ID, then `rest`.
std::vector<uint8_t> Fixed(uint32_t cursor, std::vector<uint8_t> rest = {}) {
  std::vector<uint8_t> p(4);
  vxsr::PutU32(p.data(), cursor);
  p.insert(p.end(), rest.begin(), rest.end());
  return p;
}
std::vector<uint8_t> I32s(std::initializer_list<int32_t> values) {
  std::vector<uint8_t> p(values.size() * 4);
  uint8_t* at = p.data();
  for (int32_t v : values) {
    vxsr::PutI32(at, v);
    at += 4;
  }
  return p;
}
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// A writer stream: the cursor ID, then what `f` writes.
std::vector<uint8_t> Stream(uint32_t cursor, const std::function<void(TvxWriter&)>& f) {
  TvxMemoryStream s(0);
  {
    TvxWriter w(&s);
    w.WriteInteger(static_cast<int32_t>(cursor));
    f(w);
    w.FlushBuffer();
  }
  const auto* m = static_cast<const uint8_t*>(s.GetMemory());
  return std::vector<uint8_t>(m, m + s.GetSize());
}

// A remote cursor over "Parts" with `rows` records for raw requests: its
// database, the cursor, its session, its server ID and record length.
struct TRawTarget {
  TvxAbstractDatabase* Db = nullptr;
  TvxAbstractCursor* Cursor = nullptr;
  TvxAbstractSession* Session = nullptr;
  uint32_t Id = 0;
  int32_t RecordLength = 0;
};
TRawTarget RawTarget(TSide& side, int32_t rows) {
  TRawTarget t;
  t.Db = side.Database();
  t.Cursor = t.Db ? side.Filled(t.Db, rows) : nullptr;
  if (!t.Cursor) return t;
  t.Session = side.Sessions.back();
  t.Id = static_cast<TvxRemoteCursor*>(t.Cursor)->GetServerID();
  t.RecordLength = t.Cursor->GetTableDescriptor()->GetFieldsDescriptor()->GetRecordLength();
  return t;
}

TEST_P(CursorMessages, DamagedMessagesGetAnErrorAndTheCursorGoesOn) {
  TSide side = Remote();
  auto [db, c, s, id, recordLength] = RawTarget(side, 3);
  ASSERT_TRUE(c);
  const int32_t length = recordLength;  // for the stream writers below
  int32_t index = -1;
  c->GetIndexID(index);
  const int32_t keyLength = c->GetTableDescriptor()->GetKeyLength(index);
  auto zeros = [](std::size_t n) { return std::vector<uint8_t>(n, 0); };
  struct TCase {
    const char* Name;
    int32_t Message;
    std::vector<uint8_t> Payload;
    int32_t Expected;  // 0: any error code
  };
  const uint32_t bad = 0x7EADBEEF;
  const TCase cases[] = {
      // Unknown and foreign handles.
      {"empty begin", 0x301, {}, vxec::InvalidHandle},
      {"bad begin", 0x301, Fixed(bad), vxec::InvalidHandle},
      {"bad get", 0x321, Fixed(bad, zeros(5)), vxec::InvalidHandle},
      {"bad BLOB read", 0x895, Stream(bad, [](TvxWriter& w) { w.WriteInteger(2); }), vxec::InvalidHandle},
      {"bad free", 0x3FF, Fixed(bad), vxec::InvalidHandle},
      {"other cursor unknown", 0x302, Fixed(id, I32s({static_cast<int32_t>(bad)})), vxec::InvalidHandle},
      {"copy to unknown", 0x383, Fixed(id, I32s({static_cast<int32_t>(bad)}) + zeros(5)), vxec::InvalidHandle},
      // Fixed records cut short.
      {"short other cursor", 0x302, Fixed(id), vxec::InvalidParameter},
      {"other cursor of nothing", 0x302, Fixed(id, I32s({0})), vxec::InvalidHandle},
      {"short bookmark", 0x311, Fixed(id), vxec::InvalidParameter},
      {"huge bookmark", 0x311, Fixed(id, I32s({0x7FFFFFFF})), vxec::InvalidParameter},
      {"short get", 0x321, Fixed(id, zeros(3)), vxec::InvalidParameter},
      {"short delete", 0x333, Fixed(id), vxec::InvalidParameter},
      {"short recno", 0x316, Fixed(id), vxec::InvalidParameter},
      {"short to recno", 0x317, Fixed(id, zeros(4)), vxec::InvalidParameter},
      {"short auto-inc", 0x352, Fixed(id), vxec::InvalidParameter},
      {"short switch", 0x371, Fixed(id, zeros(100)), vxec::InvalidParameter},
      {"key missing", 0x373, Fixed(id, zeros(10)), vxec::InvalidParameter},
      {"key cut", 0x373, Fixed(id, zeros(10 + static_cast<std::size_t>(keyLength) - 1)), vxec::InvalidParameter},
      {"record key cut", 0x374,
       Fixed(id, zeros(14) + std::vector<uint8_t>{0xFF} + zeros(static_cast<std::size_t>(recordLength) - 1)),
       vxec::InvalidParameter},
      {"range lengths past the end", 0x376, Fixed(id, I32s({1, 0, 0x7FFFFFF0}) + zeros(16)), vxec::InvalidParameter},
      {"range key shorter than a record", 0x376,
       Fixed(id, I32s({1, 0, 3}) + std::vector<uint8_t>{1, 0xFF} + I32s({0, 0, 0}) + zeros(2) + zeros(3)),
       vxec::InvalidParameter},
      {"compare key shorter than a key", 0x377,
       Fixed(id, I32s({1, 0, 1}) + std::vector<uint8_t>{0} + I32s({0}) + std::vector<uint8_t>{0} + zeros(1)),
       vxec::InvalidParameter},
      {"compare without a second key", 0x377,
       Fixed(id, I32s({1, 0, keyLength}) + std::vector<uint8_t>{0} + I32s({0}) + std::vector<uint8_t>{0} +
                     zeros(static_cast<std::size_t>(keyLength))),
       vxec::InvalidParameter},
      {"compare without keys", 0x377, Fixed(id, I32s({1, 0, 0}) + std::vector<uint8_t>{0} + I32s({0}) + zeros(1)),
       vxec::InvalidParameter},
      {"short clone", 0x3C1, Fixed(id), vxec::InvalidParameter},
      {"clone of no mode", 0x3C1, Fixed(id, {77}), vxec::InvalidParameter},
      {"short count ex", 0x3D3, Fixed(id), vxec::InvalidParameter},
      {"short batch read", 0x381, Fixed(id, zeros(4)), vxec::InvalidParameter},
      {"batch without byte limit", 0x385, Fixed(id, I32s({5, 0}) + zeros(1)), vxec::InvalidParameter},
      {"short copy", 0x383, Fixed(id, zeros(4)), vxec::InvalidParameter},
      {"short stream read", 0x3A3, Fixed(id, zeros(100)), vxec::InvalidParameter},
      {"short table lock", 0x3B3, Fixed(id, zeros(1)), vxec::InvalidParameter},
      {"batch insert header only", 0x382, Fixed(id, zeros(2)), vxec::InvalidParameter},
      {"batch insert count beyond", 0x382, Fixed(id, I32s({1000000})), vxec::InvalidParameter},
      {"batch insert block beyond", 0x382, Fixed(id, I32s({1, recordLength + 100}) + zeros(8)),
       vxec::InvalidParameter},
      // Writer streams with lengths that do not fit.
      {"bookmark size past the end", 0x313, Stream(id, [](TvxWriter& w) { w.WriteInteger(int64_t{1} << 40); }),
       vxec::InvalidParameter},
      {"negative bookmark size", 0x312, Stream(id, [](TvxWriter& w) { w.WriteInteger(int64_t{-5}); }),
       vxec::InvalidParameter},
      {"record of another length", 0x331,
       Stream(id, [&](TvxWriter& w) {
         w.WriteInteger(0);
         w.WriteInteger(length + 1);
       }),
       vxec::InvalidParameter},
      {"record cut", 0x331,
       Stream(id, [&](TvxWriter& w) {
         w.WriteInteger(0);
         w.WriteInteger(length);
         w.WriteListBegin();
       }),
       0},
      {"BLOB bytes past the end", 0x896,
       Stream(id, [](TvxWriter& w) {
         w.WriteInteger(kNote);
         w.WriteInteger(int64_t{1});
         w.WriteInteger(int64_t{0});
         w.WriteInteger(int64_t{1000});
         w.Write("abc", 3);
       }),
       vxec::InvalidParameter},
      {"BLOB position beyond 32 bits", 0x895,
       Stream(id, [](TvxWriter& w) {
         w.WriteInteger(kNote);
         w.WriteInteger(int64_t{1});
         w.WriteInteger(int64_t{1} << 33);
         w.WriteInteger(int64_t{5});
         w.WriteBoolean(false);
       }),
       vxec::InvalidParameter},
      {"BLOB of no field", 0x891, Stream(id, [](TvxWriter& w) { w.WriteInteger(999); }), vxec::InvalidParameter},
      {"BLOB message cut", 0x897, Stream(id, [](TvxWriter& w) { w.WriteInteger(kNote); }), 0},
      {"stream size past the end", 0x3A2,
       Stream(id, [](TvxWriter& w) {
         w.WriteString("S");
         w.WriteInteger(int64_t{1} << 30);
       }),
       vxec::InvalidParameter},
      {"stream cut", 0x3A2, Stream(id, [](TvxWriter&) {}), 0},
      {"filter that is no descriptor", 0x361, Fixed(id, zeros(9)), vxec::CapabilityNotSupported},
      {"filter handle unknown", 0x363, Fixed(id, I32s({12345})), vxec::InvalidFilterHandle},
  };
  // The handler's only session, the first it numbered.
  ASSERT_EQ(served_->schSessionCount(), 1);
  auto held = served_->schFindSession(1);
  ASSERT_TRUE(held);
  const std::size_t objects = held->hsObjectCount(), filters = held->hsFilterCount();
  for (const TCase& tc : cases) {
    const int32_t r = Raw(s, tc.Message, tc.Payload);
    if (tc.Expected)
      EXPECT_EQ(r, tc.Expected) << tc.Name;
    else
      EXPECT_NE(r, 0) << tc.Name;
  }
  // Nothing of it changed the table, the cursor or what the session holds.
  EXPECT_EQ(held->hsObjectCount(), objects);
  EXPECT_EQ(held->hsFilterCount(), filters);
  EXPECT_EQ(Walk(c), "1 2 3 | 8706");
  TvxAbstractCursor* check = TSide::Parts(side.Database());
  ASSERT_TRUE(check);
  EXPECT_EQ(Walk(check), "1 2 3 | 8706");
}

// Every cursor message the client sends, with payloads of random lengths
// and contents after a valid cursor ID (lengths, counts and handles among
// the usual edge values): each gets an answer, and the session goes on.
TEST_P(CursorMessages, RandomPayloadsOfEveryCursorMessage) {
  TSide side = Remote();
  auto [db, c, s, id, recordLength] = RawTarget(side, 5);
  ASSERT_TRUE(c);
  // Not sent: the free (the cursor must stay) and the table password (a
  // random one would lock the table away from the check below).
  const int32_t messages[] = {0x301, 0x302, 0x303, 0x304, 0x311, 0x312, 0x313, 0x316, 0x317, 0x321, 0x322, 0x323,
                              0x331, 0x332, 0x333, 0x341, 0x342, 0x351, 0x352, 0x361, 0x362, 0x363, 0x364, 0x365,
                              0x36A, 0x36B, 0x36C, 0x36D, 0x371, 0x373, 0x374, 0x375, 0x376, 0x377, 0x381, 0x382,
                              0x383, 0x384, 0x385, 0x386, 0x3A1, 0x3A2, 0x3A3, 0x3A4, 0x3B1, 0x3B2, 0x3B3, 0x3C1,
                              0x3D1, 0x3D2, 0x3D3, 0x3F3, 0x3F4, 0x3F5, 0x3F6, 0x3F7, 0x3F8, 0x891, 0x892, 0x893,
                              0x894, 0x895, 0x896, 0x897, 0x89A};
  const int64_t edges[] = {0, 1, 2, -1, recordLength, recordLength - 1, 0x7FFFFFFF, int64_t{1} << 40, INT32_MIN, 5};
  std::mt19937 random(38);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  for (int round = 0; round < 30; ++round) {
    for (int32_t message : messages) {
      const bool stream = message == 0x312 || message == 0x313 || message == 0x331 || message == 0x332 ||
                          message == 0x3A2 || (message & 0xF00) == 0x800 || (message & 0xFF) >= 0xF3;
      std::vector<uint8_t> payload;
      if (stream) {
        payload = Stream(id, [&](TvxWriter& w) {
          for (std::size_t i = pick(5); i > 0; --i) w.WriteInteger(edges[pick(std::size(edges))]);
          if (pick(2)) w.WriteBoolean(pick(2) != 0);
        });
      } else {
        payload = Fixed(id);
        for (std::size_t i = pick(6); i > 0; --i)
          payload = payload + I32s({static_cast<int32_t>(edges[pick(std::size(edges))])});
      }
      std::vector<uint8_t> tail(pick(2) ? pick(300) : 0);
      for (uint8_t& b : tail) b = static_cast<uint8_t>(random());
      payload = payload + tail;
      // An answer came, whatever its code: the connection is not lost.
      EXPECT_NE(Raw(s, message, payload), 11276) << std::hex << message;
    }
  }
  // The session still serves its cursors.
  c->Free();
  TvxAbstractCursor* check = TSide::Parts(db);
  ASSERT_TRUE(check);
  EXPECT_EQ(Walk(check).substr(Walk(check).size() - 4), "8706");
}

INSTANTIATE_TEST_SUITE_P(Transports, CursorMessages, ::testing::Values(vxtest::kPipe, vxtest::kShared, vxtest::kTcp),
                         [](const auto& info) { return std::string(vxtest::KindName(info.param)); });

}  // namespace
