// Transport base: the generic reply callback, the throttle, priorities,
// discovery replies and the start-up rules.
#include <gtest/gtest.h>

#include <thread>

#include "vxRemoteTestSupport.h"
#include "vxllMemoryManager.h"
#include "vxpvHooks.h"

using namespace vxtest;

namespace {

class TransportBase : public RemoteTest {};

TEST_F(TransportBase, GenericReplyCallbackModes) {
  const char data[] = "abcdef";
  {  // a foreign message ID leaves 15522 and writes nothing
    TvxMemoryStream stream;
    TvxStream* sp = &stream;
    int32_t length = -1;
    TvxReplyTarget t{7, 10756, &sp, &length, 1};
    vxGenericReplyCallback(8, 0, data, 6, &t);
    EXPECT_EQ(t.Result, 15522);
    EXPECT_EQ(length, -1);
    EXPECT_EQ(stream.GetSize(), 0);
  }
  {  // mode 0: a new block
    void* block = nullptr;
    int32_t length = 0;
    TvxReplyTarget t{7, 10756, &block, &length, 0};
    vxGenericReplyCallback(7, 0, data, 6, &t);
    EXPECT_EQ(t.Result, 0);
    EXPECT_EQ(length, 6);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::memcmp(block, data, 6), 0);
    vxFreeMemPtr(block);
  }
  {  // mode 1 rewinds, mode 2 appends
    TvxMemoryStream stream;
    stream.WriteBuffer("xy", 2);
    TvxStream* sp = &stream;
    TvxReplyTarget append{7, 10756, &sp, nullptr, 2};
    vxGenericReplyCallback(7, 10024, data, 6, &append);
    EXPECT_EQ(append.Result, 10024);
    EXPECT_EQ(stream.GetSize(), 8);
    EXPECT_EQ(stream.GetPosition(), 8);
    TvxReplyTarget rewind{7, 10756, &sp, nullptr, 1};
    vxGenericReplyCallback(7, 0, data, 6, &rewind);
    EXPECT_EQ(stream.GetPosition(), 0);
  }
  {  // no data: only the code
    TvxReplyTarget t{7, 10756, nullptr, nullptr, 0};
    vxGenericReplyCallback(7, 11276, nullptr, 0, &t);
    EXPECT_EQ(t.Result, 11276);
  }
}

TEST_F(TransportBase, ThrottleDelays) {
  TvxThrottleState s;
  // 1000 bytes per second: the count reaches 2500 at 300 ms into a second.
  EXPECT_EQ(vxThrottleDelay(s, 5000, 999, 1000, 0), 0u);  // new second: reset, no delay
  EXPECT_EQ(s.Bytes, 0u);
  EXPECT_EQ(vxThrottleDelay(s, 5100, 1000, 1000, 0), 0u);   // 1000 bytes: not above the limit
  EXPECT_EQ(vxThrottleDelay(s, 5300, 1500, 1000, 0), 1300u);  // 2500: 300 + (2 - 1) x 1000
  // The first message of a new second resets without adding its own length.
  EXPECT_EQ(vxThrottleDelay(s, 6001, 5000, 1000, 0), 0u);
  EXPECT_EQ(s.Bytes, 0u);
  // PingTime / 2 is the least delay.
  EXPECT_EQ(vxThrottleDelay(s, 7000, 1, 1000, 300), 150u);
}

TEST_F(TransportBase, PriorityClampAndDefaults) {
  auto t = MakeClient(1, false);
  EXPECT_EQ(t->GetTimeout(), kFarTimeout);  // MakeClient's
  EXPECT_EQ(t->GetPort(), 1);
  EXPECT_EQ(t->GetMode(), vxtmSend);
  EXPECT_EQ(t->btGetTransportName(), "Winsock TCP/IPv4");
  EXPECT_EQ(t->ptGetCategoryName(), "Sockets");
  t->SetThreadPriorityMin(-2);
  t->SetThreadPriorityMax(2);
  EXPECT_EQ(t->btClampPriority(-15), -2);
  EXPECT_EQ(t->btClampPriority(15), 2);
  EXPECT_EQ(t->btClampPriority(1), 1);
  EXPECT_EQ(t->btClampPriority(0x101), 1);  // a signed byte
  TvxComponentPtr<TvxIPv4Transport> v4(new TvxIPv4Transport());
  EXPECT_EQ(v4->btGetShortName(), "ipv4");
  EXPECT_EQ(TvxWinsockTransport::wtHostOf("Main@10.0.0.5"), "10.0.0.5");
  EXPECT_EQ(TvxWinsockTransport::wtHostOf("dbhost"), "dbhost");
}

TEST_F(TransportBase, BroadcastReplyFromTexts) {
  TvxIntfPtr<TvxBroadcastReply> a(TvxBroadcastReply::FromTexts("S", "{00000001-0002-0003-0405-060708090A0B}", "20804"));
  EXPECT_EQ(a->GetServerGuid().D1, 1u);
  EXPECT_EQ(a->GetServerVersion(), 20804);
  TvxIntfPtr<TvxBroadcastReply> b(TvxBroadcastReply::FromTexts("S", "not a guid", "12x"));
  EXPECT_TRUE(b->GetServerGuid() == TvxGuid{});
  EXPECT_EQ(b->GetServerVersion(), 0);
}

TEST_F(TransportBase, ListenerNeedsAServerNameAndAClientNeedsAServer) {
  TvxComponentPtr<TvxWinsockTransport> t(new TvxWinsockTransport());
  t->SetMode(vxtmListen);
  t->SetServerNameRuntime("");
  t->SetPort(0);
  t->OnFindServers = [](TvxBaseTransport*, bool) {};
  // Discovery finds nothing within a short time-out.
  t->SetTimeout(40);
  try {
    t->Open();
    FAIL();
  } catch (const EvxBaseException& e) {
    EXPECT_EQ(e.GetErrorCode(), 15505);
  }
  TvxComponentPtr<TvxWinsockTransport> c(new TvxWinsockTransport());
  c->SetTimeout(40);
  c->SetPort(0);
  try {
    c->Open();
    FAIL();
  } catch (const EvxBaseException& e) {
    EXPECT_EQ(e.GetErrorCode(), 11278);
  }
}

// A client transport whose discovery answers a fixed list of names.
class TDiscoveryStub : public TvxWinsockTransport {
 public:
  std::vector<std::string> Found;
  void btGetServerNames(std::vector<std::string>& list, uint32_t) override { list = Found; }
};

// The server choice of a discovery: the only server, else the event's pick,
// else (main thread only) the selection hook's, else the first in order.
TEST_F(TransportBase, ChooseServerAsksTheEventThenTheSelectionHook) {
  struct THookCalls {
    int Count = 0;
    std::vector<std::string> Names;
  };
  struct TCase {
    const char* Name;
    std::vector<std::string> Found;
    int Event;  // 0 none, 1 picks "B", 2 declines
    int Hook;   // 0 none, 1 picks the last name, 2 declines
    bool OtherThread;
    std::string Expected;
    int HookCalls;
  } cases[] = {
      {"nothing found", {}, 0, 1, false, "", 0},
      {"one server, the hook is not asked", {"ONLY"}, 0, 1, false, "ONLY", 0},
      {"several, no event, no hook: the first in order", {"C", "A", "B"}, 0, 0, false, "A", 0},
      {"several: the hook picks", {"C", "A", "B", "A"}, 0, 1, false, "C", 1},
      {"the hook declines: the first", {"C", "A", "B"}, 0, 2, false, "A", 1},
      {"the event picks, the hook is not asked", {"C", "A", "B"}, 1, 1, false, "B", 0},
      {"the event declines: the first, the hook is not asked", {"C", "A", "B"}, 2, 1, false, "A", 0},
      {"off the main thread the hook is never shown", {"C", "A", "B"}, 0, 1, true, "A", 0},
  };
  const TvxPickServerHook saved = vxPickServerHook;
  for (const TCase& c : cases) {
    TvxComponentPtr<TDiscoveryStub> t(new TDiscoveryStub());
    t->Found = c.Found;
    if (c.Event)
      t->OnChooseServer = [&c](TvxBaseTransport*, const std::vector<std::string>&, std::string& name, bool& handled) {
        handled = c.Event == 1;
        if (handled) name = "B";
      };
    THookCalls calls;
    vxPickServerHook = nullptr;
    if (c.Hook)
      vxPickServerHook = [&c, &calls](const std::vector<std::string>& names, std::string& chosen) {
        ++calls.Count;
        calls.Names = names;
        EXPECT_TRUE(chosen.empty()) << c.Name;
        if (c.Hook == 2) return false;
        chosen = names.back();
        return true;
      };
    std::string chosen = "unset";
    if (c.OtherThread)
      std::thread([&] { chosen = t->btChooseServer(); }).join();
    else
      chosen = t->btChooseServer();
    EXPECT_EQ(chosen, c.Expected) << c.Name;
    EXPECT_EQ(calls.Count, c.HookCalls) << c.Name;
    if (calls.Count) {
      EXPECT_EQ(calls.Names, (std::vector<std::string>{"A", "B", "C"})) << c.Name;
    }
  }
  // A client without a server name takes the hook's choice as its name.
  TvxComponentPtr<TDiscoveryStub> t(new TDiscoveryStub());
  t->SetServerNameRuntime("");
  t->Found = {"Main@hostb", "Main@hosta"};
  vxPickServerHook = [](const std::vector<std::string>&, std::string& chosen) {
    chosen = "Main@hostb";
    return true;
  };
  t->btFindServerIfNoName();
  EXPECT_EQ(t->btGetServername(), "Main@hostb");
  vxPickServerHook = saved;
}

class TPlainHandler : public TvxBaseCommandHandler {
 public:
  TvxGuid bchGetServerGuid() override { return {}; }
};

// A plug-in that handles one message ID (0: every one), records what it
// heard and may raise from its add-session notice.
class TRecordingPlugin : public TvxBasePluginCommandHandler {
 public:
  int32_t Handles = 0;
  bool RaiseOnAdd = false;
  std::vector<std::string> Heard;
  std::vector<std::string> Log;
  void bpchAddSession(TvxBaseTransport*, TvxSessionID id, int32_t value) override {
    if (RaiseOnAdd) throw EvxBaseException::CreateCodeMsg(10024, "plug-in broke");
    Heard.push_back("add " + std::to_string(id) + "/" + std::to_string(value));
  }
  void bpchRemoveSession(TvxBaseTransport*, TvxSessionID id) override { Heard.push_back("remove " + std::to_string(id)); }
  void bpchSessionFailed(TvxBaseTransport*, TvxSessionID id) override { Heard.push_back("failed " + std::to_string(id)); }
  void bpchProcessRequest(TvxRequestContext& context, bool& handled) override {
    Heard.push_back("request " + std::to_string(context.MessageID));
    handled = Handles == 0 || Handles == context.MessageID;
  }
  void lcLog(const std::string& message, int32_t, TvxLogPriority, const std::string&, double, uint32_t) override {
    Log.push_back(message);
  }
};

// Plug-ins join the handler's list when linked to it, are offered requests
// in the order they joined until one handles it, hear of sessions only while
// started, and leave the list when unlinked or freed.
TEST_F(TransportBase, CommandHandlerOffersRequestsAndNoticesToItsPlugins) {
  TvxComponentPtr<TPlainHandler> handler(new TPlainHandler());
  TvxComponentPtr<TRecordingPlugin> first(new TRecordingPlugin()), rest(new TRecordingPlugin()),
      stopped(new TRecordingPlugin());
  first->Handles = 7;
  first->RaiseOnAdd = true;
  for (TRecordingPlugin* p : {first.get(), rest.get(), stopped.get()}) handler->vxcLinkDependent(p);
  EXPECT_EQ(handler->bchPluginCount(), 3);
  first->Open();
  rest->Open();
  ASSERT_EQ(first->GetState(), vxsStarted);

  struct {
    int32_t MessageID;
    bool Handled;
    std::vector<std::string> First, Rest;
  } cases[] = {
      {7, true, {"request 7"}, {}},               // the first handles it: nobody after it is asked
      {8, true, {"request 8"}, {"request 8"}},    // the first declines, the next answers
  };
  for (auto& c : cases) {
    first->Heard.clear();
    rest->Heard.clear();
    TvxRequestContext context;
    context.MessageID = c.MessageID;
    EXPECT_EQ(handler->bchOfferToPlugins(context), c.Handled) << c.MessageID;
    EXPECT_EQ(first->Heard, c.First) << c.MessageID;
    EXPECT_EQ(rest->Heard, c.Rest) << c.MessageID;
  }
  first->Heard.clear();
  rest->Heard.clear();

  // A plug-in that raises is logged; the others hear the notice all the same.
  handler->bchNotifyAddSession(nullptr, 5, 20804);
  handler->bchNotifyRemoveSession(nullptr, 5);
  handler->bchSessionFailed(nullptr, 6);  // the base handler's failure notice
  EXPECT_EQ(rest->Heard, (std::vector<std::string>{"add 5/20804", "remove 5", "failed 6"}));
  EXPECT_EQ(first->Heard, (std::vector<std::string>{"remove 5", "failed 6"}));
  EXPECT_EQ(first->Log, (std::vector<std::string>{
                            "Exception while sending AddSession notifications to plugins: EvxBaseException: "
                            "OrvaneDB: plug-in broke [$2728/10024]"}));
  EXPECT_TRUE(stopped->Heard.empty());  // never started, never called

  // Through the handler's request path; a closed plug-in is not asked.
  rest->Close();
  rest->Heard.clear();
  TvxRequestContext context;
  context.MessageID = 8;
  handler->bchProcessRequest(context);
  EXPECT_TRUE(rest->Heard.empty());
  EXPECT_EQ(first->Heard.back(), "request 8");

  // Freed or unlinked plug-ins leave the list.
  first.reset();
  EXPECT_EQ(handler->bchPluginCount(), 2);
  handler->vxcUnlinkDependent(rest.get());
  handler->vxcUnlinkDependent(stopped.get());
  EXPECT_EQ(handler->bchPluginCount(), 0);
  rest->Open();
  EXPECT_FALSE(handler->bchOfferToPlugins(context));
  EXPECT_TRUE(rest->Heard.empty());
}

}  // namespace

namespace {

TEST_F(TransportBase, SettingsStreamRoundTripAndVersions) {
  TvxComponentPtr<TvxWinsockTransport> a(new TvxWinsockTransport());
  a->SetName("a");
  a->SetRespondToBroadcasts(true);
  a->CompressLimit = 700;
  a->SetPort(17000);
  a->SetConcurrentIOCPThreads(3);
  a->SetServerThreadPriority(TThreadPriority::tpHigher);
  a->ListenThreadPriority = TThreadPriority::tpLowest;
  a->BroadcastThreadPriority = TThreadPriority::tpHighest;
  TvxMemoryStream stream;
  {
    TvxWriter w(&stream);
    a->SaveSettingsToStream(w);
  }
  stream.SetPosition(0);
  TvxComponentPtr<TvxWinsockTransport> b(new TvxWinsockTransport());
  {
    TvxReader r(&stream);
    b->LoadSettingsFromStream(r);
  }
  EXPECT_TRUE(b->GetRespondToBroadcasts());
  EXPECT_EQ(b->CompressLimit, 700u);
  EXPECT_EQ(b->GetPort(), 17000);
  EXPECT_EQ(b->GetConcurrentIOCPThreads(), 3);
  EXPECT_EQ(b->GetServerThreadPriority(), TThreadPriority::tpHigher);
  EXPECT_EQ(b->ListenThreadPriority, TThreadPriority::tpLowest);
  EXPECT_EQ(b->BroadcastThreadPriority, TThreadPriority::tpHighest);
  // Any other version of the pooled part is refused with 15498.
  TvxMemoryStream bad;
  {
    TvxWriter w(&bad);
    a->TvxBaseTransport::SaveSettingsToStream(w);
    w.WriteInteger(int32_t{3});
  }
  bad.SetPosition(0);
  try {
    TvxReader r(&bad);
    b->LoadSettingsFromStream(r);
    FAIL();
  } catch (const EvxBaseException& e) {
    EXPECT_EQ(e.GetErrorCode(), 15498);
  }
}

TEST_F(TransportBase, ConfigSettingsNames) {
  TvxComponentPtr<TvxWinsockTransport> a(new TvxWinsockTransport());
  TvxBaseSettings settings;
  a->GetConfigSettings(settings);
  std::vector<std::string> names;
  for (int i = 0; i < settings.Count(); ++i) names.push_back(settings.Item(i).Name);
  for (const char* n : {"RespondToBroadCasts", "CompressLimit", "WatchDogInterval", "Port", "ConcurrentIOCPThreads",
                        "ServerThreadPriority", "ListenThreadPriority", "BroadCastThreadPriority", "ListenAddresses"})
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
}

}  // namespace
