// The command handler of the server program (`TvxServerCommandHandler`):
// the dispatch of a client's requests to the message families and every
// reader of their payloads (fixed records, filer streams, dictionaries,
// index and mapper descriptors, parameter blocks, filter descriptors). The
// input is a series of requests (u16 message ID, u16 length, payload) of
// one client session on a server engine with the SQL engine over a
// temporary folder; the session starts with a database opened on that
// folder (handles 1, its transaction context, and 2, the database);
// DatabaseOpen requests of the input are left out, and so are the requests
// that name a table by a path or an alias's folder and hold a '/' (they
// could reach tables in any folder). Every request is answered exactly once, and the session's end
// frees everything the input made: the engine holds the same number of
// databases, cursors, statements and sessions afterwards.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vxFuzz.h"
#include "vxFuzzServer.h"
#include "vxllBytes.h"
#include "vxllFiler.h"
#include "vxllStartup.h"
#include "vxllStreams.h"
#include "vxrhCommandHandler.h"
#include "vxsqlEngine.h"
#include "vxsqlFrontStartup.h"

namespace {

// A transport that only takes the handler's replies.
class TReplyTaker : public TvxBaseTransport {
 public:
  void btSendReply(int32_t, int32_t, const void*, int32_t) override { ++Replies; }
  std::string btGetTransportName() const override { return "fuzz"; }
  TvxIntfPtr<IvxActiveBroadcast> btStartBroadcast(IvxBroadcastReplyHandler*, uint32_t) override { return {}; }
  int32_t btGetConnectionCount() override { return 0; }
  int32_t btIsConnected() override { return 0; }
  int32_t btEstablishSession(uint32_t, const std::string&, const std::string&, int32_t, int32_t, int32_t&,
                             TvxSessionID&) override {
    return 12289;
  }
  void btRequest(uint32_t, TvxSessionID, int32_t, int32_t, uint32_t, const void*, int32_t, TvxReplyCallback,
                 void*) override {}
  void btPost(uint32_t, TvxSessionID, int32_t, int32_t, const void*, int32_t, uint32_t) override {}
  void btPostToSessions(int32_t, int32_t, const void*, int32_t, uint32_t) override {}
  void btTerminateSession(uint32_t, TvxSessionID, uint32_t) override {}
  int Replies = 0;
};

struct TSite {
  TvxServerEngine* Engine = nullptr;
  TvxServerCommandHandler* Handler = nullptr;
  TReplyTaker* Transport = nullptr;
  std::string Path;
};

TSite& Site() {
  static TSite site = [] {
    TSite s;
    // The folder of the shared server site, its own engine with the SQL engine.
    s.Path = vxfuzz::ServerSite().Path + "handler/";
    std::filesystem::create_directories(s.Path);
    vxSqlFrontStartup();
    s.Engine = new TvxServerEngine();
    s.Engine->SetMaxRAM(16);
    s.Engine->SetTempStoreSize(0);
    s.Engine->SetTempStorePath(vxfuzz::ServerSite().Path);
    s.Engine->seSetSqlEngine(new TvxSqlEngine());
    s.Engine->Open();
    s.Handler = new TvxServerCommandHandler(s.Engine);
    s.Transport = new TReplyTaker();
    s.Transport->btSetThreadTransport();
    return s;
  }();
  return site;
}

// One request of the session; the handler must answer it exactly once.
void Request(TSite& site, TvxSessionID session, int32_t id, const std::vector<uint8_t>& payload) {
  TvxRequestContext c;
  c.MessageID = id;
  c.SessionID = session;
  c.Data = payload.empty() ? nullptr : payload.data();
  c.Length = static_cast<int32_t>(payload.size());
  site.Transport->btSetThreadTransport();
  const int before = site.Transport->Replies;
  site.Handler->bchProcessRequest(c);
  VX_FUZZ_CHECK(site.Transport->Replies == before + 1);
}

template <class F>
std::vector<uint8_t> Stream(F&& f) {
  TvxMemoryStream m(0);
  {
    TvxWriter w(&m);
    f(w);
    w.FlushBuffer();
  }
  const auto* p = static_cast<const uint8_t*>(m.GetMemory());
  return std::vector<uint8_t>(p, p + m.GetSize());
}

}  // namespace

VX_FUZZ_TARGET(command_handler) {
  TSite& site = Site();
  const int32_t databases = site.Engine->GetDatabaseCount();
  const int32_t cursors = site.Engine->GetCursorCount();
  const int32_t statements = site.Engine->GetStatementCount();
  const int32_t sessions = site.Engine->GetSessionCount();
  TvxSessionID session = 0;
  int32_t version = 0;
  VX_FUZZ_CHECK(site.Handler->bchAddSession(site.Transport, "fuzz", "", "fuzz", 10000, vxEngineVersion, session,
                                            version) == 0);
  // The session's database on the target's folder (handles 1 and 2).
  Request(site, session, 0x122, Stream([&](TvxWriter& w) {
            w.WriteString("Path");
            w.WriteString(site.Path);
            w.WriteInteger(0);
            w.WriteInteger(2);
            w.WriteInteger(1);
            w.WriteInteger(10000);
          }));
  vxfuzz::TInput in(data, size);
  for (int n = 0; n < 32 && in.Left() >= 4; ++n) {
    const int32_t id = in.Word();
    const std::vector<uint8_t> payload = in.Bytes(in.Word());
    if (id == 0x122) continue;  // only the folder above
    // Messages whose table name may be a path, and aliases (SQL reaches
    // tables through them).
    const bool paths = id == 0x101 || id == 0x103 || id == 0x215 || id == 0x224 || id == 0x232 || id == 0x713 ||
                       id == 0x716 || id == 0x721;
    if (paths && std::find(payload.begin(), payload.end(), '/') != payload.end()) continue;
    Request(site, session, id, payload);
  }
  VX_FUZZ_CHECK(site.Handler->bchRemoveSession(site.Transport, session) == 0);
  VX_FUZZ_CHECK(site.Handler->schSessionCount() == 0);
  VX_FUZZ_CHECK(site.Engine->GetSessionCount() == sessions);
  VX_FUZZ_CHECK(site.Engine->GetDatabaseCount() == databases);
  VX_FUZZ_CHECK(site.Engine->GetCursorCount() == cursors);
  VX_FUZZ_CHECK(site.Engine->GetStatementCount() == statements);
  return 0;
}
