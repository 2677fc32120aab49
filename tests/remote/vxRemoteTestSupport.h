// Shared pieces of the transport tests: an echo command handler, a listening
// Winsock transport on a free loopback port, a client, and raw sockets that
// play misbehaving peers.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "vxllExceptions.h"
#include "vxllStartup.h"
#include "vxosSocket.h"
#include "vxtwWinsockTransport.h"
#include "vxTestTimeouts.h"

#include <mutex>

namespace vxtest {

// Message IDs the echo handler understands.
enum : int32_t {
  kEcho = 1,       // answers the payload
  kRaise = 2,      // raises before answering
  kSilent = 3,     // returns without answering
  kTwice = 4,      // answers twice (the second raises 9990, recorded)
  kErrorText = 5,  // answers 10024 with the text "no such table here"
  kPostSink = 6,   // a post: counts it
};

class TEchoHandler : public TvxBaseCommandHandler {
 public:
  TvxGuid bchGetServerGuid() override {
    TvxGuid g;
    g.D1 = 0x12345678;
    return g;
  }
  int32_t bchAddSession(TvxBaseTransport*, const std::string& user, const std::string& password, const std::string&,
                        int32_t, int32_t clientVersion, TvxSessionID& sessionId, int32_t& serverVersion) override {
    if (user == "bad") return 10036;
    std::lock_guard<std::mutex> hold(lastLock);  // sessions arrive on several workers at once
    lastUser = user;
    lastPassword = password;
    lastClientVersion = clientVersion;
    sessionId = ++sessions;
    serverVersion = vxEngineVersion;
    return 0;
  }
  int32_t bchRemoveSession(TvxBaseTransport*, TvxSessionID) override {
    ++removed;
    return 0;
  }
  void bchProcessRequest(TvxRequestContext& c) override {
    TvxBaseTransport* t = vxGetThreadTransport();
    switch (c.MessageID) {
      case kEcho:
        t->btSendReply(c.MessageID, 0, c.Data, c.Length);
        break;
      case kRaise:
        throw EvxBaseException::CreateCode(10024);
      case kSilent:
        break;
      case kTwice:
        t->btSendReply(c.MessageID, 0, c.Data, c.Length);
        try {
          t->btSendReply(c.MessageID, 0, c.Data, c.Length);
        } catch (const EvxBaseException& e) {
          secondAnswerCode = e.GetErrorCode();
        }
        break;
      case kErrorText:
        EvxBaseException::StorePendingError(10024, "no such table here");
        t->btSendReply(c.MessageID, 10024, nullptr, 0);
        break;
      case kPostSink:
        ++posts;
        break;
      default:
        break;
    }
  }
  std::atomic<int> sessions{0};
  std::atomic<int> removed{0};
  std::atomic<int> posts{0};
  std::atomic<int32_t> secondAnswerCode{0};
  std::mutex lastLock;
  std::string lastUser, lastPassword;
  int32_t lastClientVersion = 0;
};

// A listening transport with an echo handler on 127.0.0.1 and a port the
// system chose.
struct TServer {
  TvxComponentPtr<TEchoHandler> handler{new TEchoHandler()};
  TvxComponentPtr<TvxWinsockTransport> transport{new TvxWinsockTransport()};
  explicit TServer(uint32_t watchdogInterval = 0) {
    transport->SetName("server");
    transport->SetMode(vxtmListen);
    transport->SetServerNameRuntime("Main");
    transport->SetPort(0);
    transport->SetWatchdogInterval(watchdogInterval);
    transport->SetListenAddresses({"127.0.0.1"});
    transport->SetCommandHandler(handler.get());
    transport->Open();
  }
  uint16_t Port() const { return transport->GetBoundPort(); }
};

inline TvxComponentPtr<TvxWinsockTransport> MakeClient(uint16_t port, bool open = true, uint32_t heartbeat = 0) {
  TvxComponentPtr<TvxWinsockTransport> c(new TvxWinsockTransport());
  c->SetName("client");
  c->SetServerNameRuntime("Main@127.0.0.1");
  c->SetPort(port);
  c->SetHeartbeatInterval(heartbeat);
  c->SetTimeout(kFarTimeout);
  if (open) c->Open();
  return c;
}

struct TReply {
  int32_t Code = -1;
  int32_t MessageID = 0;
  int Calls = 0;
  std::vector<uint8_t> Data;
};

inline void CaptureReply(int32_t messageId, int32_t errorCode, const void* data, int32_t length, void* self) {
  auto* r = static_cast<TReply*>(self);
  ++r->Calls;
  r->Code = errorCode;
  r->MessageID = messageId;
  if (data && length > 0) r->Data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
}

inline TReply Request(TvxBaseTransport& t, TvxSessionID session, int32_t messageId, const std::string& payload) {
  TReply r;
  t.btRequest(0, session, 0, messageId, 0, payload.data(), static_cast<int32_t>(payload.size()), &CaptureReply, &r);
  return r;
}

inline TvxSessionID Logon(TvxBaseTransport& t, const std::string& user = "alice") {
  TvxSessionID id = 0;
  int32_t version = 0;
  EXPECT_EQ(t.btEstablishSession(0, user, "secret", kFarTimeout, vxEngineVersion, version, id), 0);
  EXPECT_EQ(version, vxEngineVersion);
  return id;
}

// A raw TCP connection to 127.0.0.1:port.
inline vxos::TSocket RawConnect(uint16_t port) {
  vxos::TSocket s = vxos::SocketCreate(true);
  if (!vxos::ConnectWithTimeout(s, vxos::MakeAddress("127.0.0.1", port), 2000)) {
    vxos::CloseSocket(s);
    return vxos::InvalidSocket;
  }
  return s;
}

inline bool RawSend(vxos::TSocket s, const std::vector<uint8_t>& bytes) {
  iovec v{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  return vxos::SendAll(s, &v, 1);
}

inline std::vector<uint8_t> Frame(const TvxMessageHeader& h, const std::vector<uint8_t>& payload = {}) {
  std::vector<uint8_t> out(vxptHeaderSize);
  vxptEncodeHeader(h, out.data());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Reads one framed message from a raw socket (false when the peer closed).
inline bool RawReceive(vxos::TSocket s, TvxMessageHeader& h, std::vector<uint8_t>& payload) {
  uint8_t head[vxptHeaderSize];
  if (!vxos::RecvExact(s, head, sizeof head)) return false;
  h = vxptDecodeHeader(head);
  if (h.TotalLength < 32 || h.TotalLength > (1u << 24)) return false;
  payload.resize(h.TotalLength - 32);
  return payload.empty() || vxos::RecvExact(s, payload.data(), payload.size());
}

class RemoteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { vxFoundationStartup(); }
};

}  // namespace vxtest
