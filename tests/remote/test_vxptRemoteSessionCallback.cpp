// The listener's session callback: a handler that, while it serves a client's
// request, asks the client back (RequestTo, RequestWith), posts to it,
// keeps named items, and keeps the callback past the request; Disconnect,
// session end and a vanished client answer 11276 (or do nothing) at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "vxRemoteTestSupport.h"
#include "vxllMemoryManager.h"
#include "vxnpNamedPipeTransport.h"

using namespace vxtest;

namespace {

enum : int32_t {
  kAskBack = 20,   // RequestTo(kEcho, payload) to the client, answers its code and data
  kPostBack = 21,  // PostTo(kPostSink) to the client, answers 0
  kKeep = 22,      // keeps the session callback, answers 0
};

class TCountingNotifier : public TvxInterfacedObject, public IvxSessionNotifier {
 public:
  int32_t QueryInterface(const TvxGuid& iid, void** obj) override { return TvxInterfacedObject::QueryInterface(iid, obj); }
  int32_t AddRef() override { return TvxInterfacedObject::AddRef(); }
  int32_t Release() override { return TvxInterfacedObject::Release(); }
  void Notify() override { ++calls; }
  std::atomic<int> calls{0};
};

// A listening handler that talks back to its clients.
class TCallbackHandler : public TEchoHandler {
 public:
  void bchProcessRequest(TvxRequestContext& c) override {
    TvxBaseTransport* t = vxGetThreadTransport();
    if (c.MessageID < kAskBack) return TEchoHandler::bchProcessRequest(c);
    TvxIntfPtr<IvxSessionCallback> cb;
    t->btGetSessionCallback(cb);
    if (!cb) return t->btSendReply(c.MessageID, 9990, nullptr, 0);
    TvxSessionCallbackRequestsPtr requests(cb.get());
    switch (c.MessageID) {
      case kAskBack: {
        void* reply = nullptr;
        int32_t replyLength = 0;
        int32_t code = requests->RequestTo(0, kEcho, 2000, c.Data, c.Length, reply, replyLength);
        t->btSendReply(c.MessageID, code, reply, replyLength);
        if (reply) vxFreeMemPtr(reply);
        break;
      }
      case kPostBack:
        requests->PostTo(0, kPostSink, "p", 1, 2000);
        t->btSendReply(c.MessageID, 0, nullptr, 0);
        break;
      case kKeep: {
        std::lock_guard<std::mutex> hold(keptLock);
        kept = cb;
        t->btSendReply(c.MessageID, 0, nullptr, 0);
        break;
      }
      default:
        break;
    }
  }
  TvxIntfPtr<IvxSessionCallback> Kept() {
    std::lock_guard<std::mutex> hold(keptLock);
    return kept;
  }
  std::mutex keptLock;
  TvxIntfPtr<IvxSessionCallback> kept;

 private:
  // The request interface of a callback (the object offers it).
  struct TvxSessionCallbackRequestsPtr {
    explicit TvxSessionCallbackRequestsPtr(IvxSessionCallback* cb) {
      void* obj = nullptr;
      EXPECT_EQ(cb->QueryInterface(IID_IvxSessionCallbackRequests, &obj), VX_S_OK);
      p = static_cast<IvxSessionCallbackRequests*>(obj);
    }
    ~TvxSessionCallbackRequestsPtr() {
      if (p) p->Release();
    }
    IvxSessionCallbackRequests* operator->() const { return p; }
    IvxSessionCallbackRequests* p = nullptr;
  };
};

template <class I>
TvxIntfPtr<I> Query(IvxUnknown* from, const TvxGuid& iid) {
  void* obj = nullptr;
  if (from->QueryInterface(iid, &obj) != VX_S_OK) return {};
  TvxIntfPtr<I> out(static_cast<I*>(obj));
  out->Release();  // the query's reference, now held by `out`
  return out;
}

// A client whose process goes away without a word: once `Silent` is set
// its sessions are not ended on the listener (not even when it closes).
template <class T>
class TVanishingClient : public T {
 public:
  void btTerminateSession(uint32_t transportId, TvxSessionID sessionId, uint32_t timeout) override {
    if (!Silent.load()) T::btTerminateSession(transportId, sessionId, timeout);
  }
  std::atomic<bool> Silent{false};
};

// A listener and a client with one callback thread over one transport kind.
struct TPair {
  TvxComponentPtr<TCallbackHandler> serverHandler{new TCallbackHandler()};
  TvxComponentPtr<TEchoHandler> clientHandler{new TEchoHandler()};
  TvxComponentPtr<TvxBasePooledTransport> server;
  TvxComponentPtr<TvxBasePooledTransport> client;
  std::atomic<bool>* silent = nullptr;

  explicit TPair(const std::string& kind) {
    if (kind == "tcp") {
      auto* s = new TvxWinsockTransport();
      s->SetPort(0);
      s->SetListenAddresses({"127.0.0.1"});
      server.reset(s);
    } else {
      auto* s = new TvxNamedPipeTransport();
      s->SetPort(16100);
      server.reset(s);
    }
    server->SetName("server");
    server->SetMode(vxtmListen);
    server->SetServerNameRuntime("Main");
    server->SetWatchdogInterval(0);
    server->SetCommandHandler(serverHandler.get());
    server->Open();
    if (kind == "tcp") {
      auto* c = new TVanishingClient<TvxWinsockTransport>();
      c->SetServerNameRuntime("Main@127.0.0.1");
      c->SetPort(static_cast<TvxWinsockTransport*>(server.get())->GetBoundPort());
      silent = &c->Silent;
      client.reset(c);
    } else {
      auto* c = new TVanishingClient<TvxNamedPipeTransport>();
      c->SetServerNameRuntime("Main");
      c->SetPort(16100);
      silent = &c->Silent;
      client.reset(c);
    }
    client->SetName("client");
    client->SetHeartbeatInterval(0);
    client->SetTimeout(vxtest::kFarTimeout);
    client->SetCallbackThreadCount(1);
    client->SetCommandHandler(clientHandler.get());
    client->Open();
  }
  ~TPair() {
    client.reset();
    server.reset();
  }
};

class SessionCallback : public RemoteTest, public ::testing::WithParamInterface<const char*> {
 protected:
  static void SetUpTestSuite() {
    RemoteTest::SetUpTestSuite();
    vxos::SetPipeFolder("/tmp/vxpipe-cb-test-" + std::to_string(getpid()));
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(vxos::PipeFolder()); }
};

std::string Text(const TReply& r) { return std::string(r.Data.begin(), r.Data.end()); }

TEST_P(SessionCallback, HandlerAsksTheClientBackWhileServingItsRequest) {
  TPair p(GetParam());
  TvxSessionID session = Logon(*p.client);
  TReply r = Request(*p.client, session, kAskBack, "round trip");
  EXPECT_EQ(r.Code, 0);
  EXPECT_EQ(Text(r), "round trip");
  EXPECT_EQ(Request(*p.client, session, kPostBack, "").Code, 0);
  // The post travelled on the same callback connection ahead of this request.
  EXPECT_EQ(Request(*p.client, session, kAskBack, "after").Code, 0);
  EXPECT_EQ(p.clientHandler->posts.load(), 1);
  // Outside a request there is no current session.
  TvxIntfPtr<IvxSessionCallback> none;
  p.server->btGetSessionCallback(none);
  EXPECT_FALSE(none);
}

TEST_P(SessionCallback, KeptCallbackServesLaterAndDisconnectNotifies) {
  TPair p(GetParam());
  TvxSessionID session = Logon(*p.client);
  ASSERT_EQ(Request(*p.client, session, kKeep, "").Code, 0);
  TvxIntfPtr<IvxSessionCallback> cb = p.serverHandler->Kept();
  ASSERT_TRUE(cb);
  // The same object for every request of the session.
  ASSERT_EQ(Request(*p.client, session, kKeep, "").Code, 0);
  EXPECT_EQ(p.serverHandler->Kept().get(), cb.get());

  TReply r;
  cb->Request(0, kEcho, 2000, "later", 5, &CaptureReply, &r);
  EXPECT_EQ(r.Calls, 1);
  EXPECT_EQ(r.Code, 0);
  EXPECT_EQ(Text(r), "later");
  TReply raised;
  cb->Request(0, kRaise, 2000, nullptr, 0, &CaptureReply, &raised);
  EXPECT_EQ(raised.Code, 15521);

  auto requests = Query<IvxSessionCallbackRequests>(cb.get(), IID_IvxSessionCallbackRequests);
  ASSERT_TRUE(requests);
  TvxMemoryStream stream;
  stream.WriteBuffer("head:", 5);
  EXPECT_EQ(requests->RequestWith(0, kEcho, 2000, "tail", 4, &stream, true), 0);
  EXPECT_EQ(stream.GetSize(), 9);
  EXPECT_EQ(std::memcmp(stream.GetMemory(), "head:tail", 9), 0);
  EXPECT_EQ(requests->RequestWith(0, kEcho, 2000, "xy", 2, &stream, false), 0);
  EXPECT_EQ(stream.GetPosition(), 0);
  // A reply for another message ID is refused by the generic reply target.
  void* block = nullptr;
  int32_t length = -1;
  EXPECT_EQ(requests->RequestTo(0, kSilent, 2000, nullptr, 0, block, length), 15522);
  EXPECT_EQ(block, nullptr);
  cb->Post(0, kPostSink, nullptr, 0, 2000);
  requests->PostTo(0, kPostSink, nullptr, 0, 2000);
  EXPECT_EQ(requests->RequestTo(0, kEcho, 2000, "z", 1, block, length), 0);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(length, 1);
  vxFreeMemPtr(block);
  EXPECT_EQ(p.clientHandler->posts.load(), 2);

  // Disconnect: the registered notifier runs once; later requests fail at
  // once and posts go nowhere.
  auto notifications = Query<IvxSessionNotifications>(cb.get(), IID_IvxSessionNotifications);
  ASSERT_TRUE(notifications);
  TvxIntfPtr<TCountingNotifier> notifier(new TCountingNotifier());
  TvxSessionNotifierHandle handle;
  notifications->AddNotifier(notifier.get(), handle);
  cb->Disconnect();
  EXPECT_EQ(notifier->calls.load(), 1);
  TReply after;
  cb->Request(0, kEcho, 0, "x", 1, &CaptureReply, &after);
  EXPECT_EQ(after.Calls, 1);
  EXPECT_EQ(after.Code, 11276);
  EXPECT_EQ(requests->RequestTo(0, kEcho, 0, "x", 1, block, length), 11276);
  cb->Post(0, kPostSink, nullptr, 0, 0);
  EXPECT_EQ(Request(*p.client, session, kEcho, "still").Code, 0);  // the session itself lives on
  EXPECT_EQ(p.clientHandler->posts.load(), 2);
  // The disconnected object is not handed out again: the session's next
  // request gets a new callback that reaches the client, with no items.
  auto oldItems = Query<IvxSessionCallbackItems>(cb.get(), IID_IvxSessionCallbackItems);
  TvxIntfPtr<TCountingNotifier> kept(new TCountingNotifier());
  bool found = true;
  oldItems->ItemGetOrAdd("cursor", static_cast<TvxInterfacedObject*>(kept.get()), found);
  ASSERT_EQ(Request(*p.client, session, kKeep, "").Code, 0);
  TvxIntfPtr<IvxSessionCallback> fresh = p.serverHandler->Kept();
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh.get(), cb.get());
  TReply again;
  fresh->Request(0, kEcho, 2000, "again", 5, &CaptureReply, &again);
  EXPECT_EQ(again.Code, 0);
  EXPECT_EQ(Text(again), "again");
  auto freshItems = Query<IvxSessionCallbackItems>(fresh.get(), IID_IvxSessionCallbackItems);
  EXPECT_FALSE(freshItems->ItemFind("cursor"));
  // The same new object for the following requests, until it is disconnected.
  ASSERT_EQ(Request(*p.client, session, kKeep, "").Code, 0);
  EXPECT_EQ(p.serverHandler->Kept().get(), fresh.get());
}

TEST_P(SessionCallback, EndedSessionAndVanishedClientAnswer11276WithoutWaiting) {
  TPair p(GetParam());
  TvxSessionID first = Logon(*p.client);
  TvxSessionID second = Logon(*p.client, "bob");
  ASSERT_EQ(Request(*p.client, first, kKeep, "").Code, 0);
  TvxIntfPtr<IvxSessionCallback> ended = p.serverHandler->Kept();
  ASSERT_EQ(Request(*p.client, second, kKeep, "").Code, 0);
  TvxIntfPtr<IvxSessionCallback> orphan = p.serverHandler->Kept();
  ASSERT_TRUE(ended && orphan && ended.get() != orphan.get());
  auto notifications = Query<IvxSessionNotifications>(ended.get(), IID_IvxSessionNotifications);
  TvxIntfPtr<TCountingNotifier> notifier(new TCountingNotifier());
  TvxSessionNotifierHandle handle;
  notifications->AddNotifier(notifier.get(), handle);

  // The client ends the first session: its callback is disconnected.
  p.client->btTerminateSession(0, first, 2000);
  vxtest::WaitUntil([&] { return notifier->calls.load() != 0; }, vxtest::kFarWait, std::chrono::milliseconds(10));
  EXPECT_EQ(notifier->calls.load(), 1);
  TReply r;
  ended->Request(0, kEcho, 0, "x", 1, &CaptureReply, &r);
  EXPECT_EQ(r.Code, 11276);

  // The client goes away without ending the second session: the listener
  // keeps it (no watchdog here), yet requests with no time limit come back
  // with 11276 instead of waiting for a callback connection.
  *p.silent = true;
  p.client->Close();
  EXPECT_EQ(p.serverHandler->removed.load(), 1);
  for (int attempt = 0; attempt < 3; ++attempt) {
    TReply gone;
    orphan->Request(0, kEcho, 0, "x", 1, &CaptureReply, &gone);
    EXPECT_EQ(gone.Calls, 1);
    EXPECT_EQ(gone.Code, 11276);
  }
  orphan->Post(0, kPostSink, nullptr, 0, 0);
}

// A client that closes ends its sessions on the listener: their callbacks
// are disconnected (notifiers told) and the handler removes them at once,
// without waiting for LostConnectionTimeout (no watchdog runs here at all).
TEST_P(SessionCallback, ClientCloseEndsItsSessionsOnTheListener) {
  TPair p(GetParam());
  TvxSessionID session = Logon(*p.client);
  Logon(*p.client, "bob");
  ASSERT_EQ(Request(*p.client, session, kKeep, "").Code, 0);
  TvxIntfPtr<IvxSessionCallback> cb = p.serverHandler->Kept();
  ASSERT_TRUE(cb);
  auto notifications = Query<IvxSessionNotifications>(cb.get(), IID_IvxSessionNotifications);
  TvxIntfPtr<TCountingNotifier> notifier(new TCountingNotifier());
  TvxSessionNotifierHandle handle;
  notifications->AddNotifier(notifier.get(), handle);
  p.client->Close();
  vxtest::WaitUntil([&] { return p.serverHandler->removed.load() >= 2; }, vxtest::kFarWait, std::chrono::milliseconds(10));
  EXPECT_EQ(p.serverHandler->removed.load(), 2);
  EXPECT_EQ(notifier->calls.load(), 1);
  EXPECT_EQ(p.server->ptRemoteSessionCount(), 0);
  TReply r;
  cb->Request(0, kEcho, 0, "x", 1, &CaptureReply, &r);
  EXPECT_EQ(r.Code, 11276);
}

// The listener establishes a session on its client over the callback
// connection the client offered, then requests, posts and ends it.
TEST_P(SessionCallback, ListenerEstablishesSessionOnTheClient) {
  TPair p(GetParam());
  Logon(*p.client);
  const uint32_t tid = p.client->ptRegisteredTransportID();
  ASSERT_NE(tid, 0u);
  TvxSessionID sid = 0;
  int32_t version = 0;
  EXPECT_EQ(p.server->btEstablishSession(tid, "bad", "pw", 2000, vxEngineVersion, version, sid), 10036);
  EXPECT_EQ(p.server->btEstablishSession(tid + 1000, "carol", "pw", 2000, vxEngineVersion, version, sid), 9990);
  ASSERT_EQ(p.server->btEstablishSession(tid, "carol", "pw", 2000, vxEngineVersion, version, sid), 0);
  EXPECT_NE(sid, 0u);
  EXPECT_EQ(version, vxEngineVersion);
  {
    std::lock_guard<std::mutex> hold(p.clientHandler->lastLock);
    EXPECT_EQ(p.clientHandler->lastUser, "carol");
    EXPECT_EQ(p.clientHandler->lastPassword, "pw");
  }
  TReply r;
  p.server->btRequest(tid, sid, 0, kEcho, 2000, "reverse", 7, &CaptureReply, &r);
  EXPECT_EQ(r.Calls, 1);
  EXPECT_EQ(r.Code, 0);
  EXPECT_EQ(Text(r), "reverse");
  p.server->btPost(tid, sid, 0, kPostSink, nullptr, 0, 2000);
  TReply wrongSession;  // the client refuses a handle it did not issue
  p.server->btRequest(tid, sid + 77, 0, kEcho, 2000, "x", 1, &CaptureReply, &wrongSession);
  EXPECT_EQ(wrongSession.Code, 9990);
  EXPECT_EQ(p.clientHandler->posts.load(), 1);
  TReply unknown;  // an unknown transport ID leaves the preset result
  p.server->btRequest(tid + 1000, sid, 0, kEcho, 2000, "x", 1, &CaptureReply, &unknown);
  EXPECT_EQ(unknown.Calls, 0);

  p.server->btTerminateSession(tid, sid, 2000);
  vxtest::WaitUntil([&] { return p.clientHandler->removed.load() != 0; }, vxtest::kFarWait, std::chrono::milliseconds(10));
  EXPECT_EQ(p.clientHandler->removed.load(), 1);
  TReply ended;
  p.server->btRequest(tid, sid, 0, kEcho, 2000, "x", 1, &CaptureReply, &ended);
  EXPECT_EQ(ended.Code, 9990);
  // A second reverse session stays until the client closes; closing ends it.
  ASSERT_EQ(p.server->btEstablishSession(tid, "dave", "pw", 2000, vxEngineVersion, version, sid), 0);
  p.client->Close();
  EXPECT_EQ(p.clientHandler->removed.load(), 2);
}

TEST_F(RemoteTest, ReverseSessionNeedsCallbackConnections) {
  TServer server;
  auto client = MakeClient(server.Port());
  Logon(*client);
  TvxSessionID sid = 0;
  int32_t version = 0;
  EXPECT_EQ(server.transport->btEstablishSession(client->ptRegisteredTransportID(), "carol", "pw", 300,
                                                 vxEngineVersion, version, sid),
            11276);
}

INSTANTIATE_TEST_SUITE_P(Transports, SessionCallback, ::testing::Values("tcp", "pipe"));

// Named items and the unconnected object, without a transport.
TEST_F(RemoteTest, SessionCallbackNamedItems) {
  TvxIntfPtr<TvxRemoteSessionCallback> cb(new TvxRemoteSessionCallback(nullptr, 0, 0));
  auto items = Query<IvxSessionCallbackItems>(static_cast<IvxInternalSessionCallback*>(cb.get()),
                                              IID_IvxSessionCallbackItems);
  ASSERT_TRUE(items);
  EXPECT_FALSE(items->ItemFind("cursor"));
  EXPECT_FALSE(items->ItemTake("cursor"));
  TvxIntfPtr<TCountingNotifier> a(new TCountingNotifier()), b(new TCountingNotifier());
  IvxUnknown* ua = static_cast<TvxInterfacedObject*>(a.get());
  IvxUnknown* ub = static_cast<TvxInterfacedObject*>(b.get());
  bool found = true;
  EXPECT_EQ(items->ItemGetOrAdd("cursor", ua, found).get(), ua);
  EXPECT_FALSE(found);
  // A second item under the same name (any case) is refused: the first stays.
  EXPECT_EQ(items->ItemGetOrAdd("CURSOR", ub, found).get(), ua);
  EXPECT_TRUE(found);
  EXPECT_EQ(items->ItemGetOrAdd("another", ub, found).get(), ub);
  EXPECT_FALSE(found);
  EXPECT_EQ(items->ItemFind("Cursor").get(), ua);
  EXPECT_EQ(a->RefCount(), 2);  // ours and the list's
  EXPECT_EQ(items->ItemTake("cursor").get(), ua);
  EXPECT_EQ(a->RefCount(), 1);  // taken: the list let go
  EXPECT_FALSE(items->ItemFind("cursor"));
  EXPECT_EQ(items->ItemFind("another").get(), ub);
  // An unconnected callback fails requests at once and drops posts.
  EXPECT_FALSE(cb->rscConnected());
  TReply r;
  cb->Request(0, kEcho, 0, nullptr, 0, &CaptureReply, &r);
  EXPECT_EQ(r.Calls, 1);
  EXPECT_EQ(r.Code, 11276);
  void* block = nullptr;
  int32_t length = 0;
  EXPECT_EQ(cb->RequestTo(0, kEcho, 0, nullptr, 0, block, length), 11276);
  cb->PostTo(0, kPostSink, nullptr, 0, 0);
  // Items the callback still holds are released with it.
  items.reset();
  cb.reset();
  EXPECT_EQ(b->RefCount(), 1);
}

}  // namespace
