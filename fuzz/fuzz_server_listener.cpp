// The listening side of the pooled transports as a server meets it from the
// network: a TCP and a named-pipe listener with small bounds (4 connections
// served, messages of 64 KB after log-on, a log-on time-out of 300 ms) take
// the connections and bytes an input scripts (huge claimed lengths, half-sent
// messages, floods of connections, registrations, garbage). After every step
// the bounds hold (connections served and refused, workers); once the
// input's connections are closed, nothing of them is left on the listener
// (no connection, no client). Input: steps, each a byte choosing
//   0 connect: u8 (bit 0: pipe, else TCP)
//   1 send: u8 connection, u16 length, the bytes (a pipe piece each)
//   2 claim: u8 connection, u32 total length, u8 kind: a header alone
//   3 close: u8 connection
//   4 flood: u8 count of connections that send half a header and stay
//   5 register: u8 connection (a well-formed kind 10; the answer's handle
//     is kept)
//   6 wait: u8 milliseconds
//   7 callback: u8 connection (kind 30 with the connection's handle)
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vxFuzz.h"
#include "vxllBytes.h"
#include "vxllStartup.h"
#include "vxnpNamedPipeTransport.h"
#include "vxosClock.h"
#include "vxosPipe.h"
#include "vxosSync.h"
#include "vxtwWinsockTransport.h"

namespace {

constexpr uint32_t kMaxConnections = 4;
constexpr std::size_t kMaxClients = 200;  // client ends an input may hold at once

class TNoSessions : public TvxBaseCommandHandler {
 public:
  TvxGuid bchGetServerGuid() override { return {}; }
};

struct TListeners {
  TvxComponentPtr<TNoSessions> Handler{new TNoSessions()};
  TvxComponentPtr<TvxWinsockTransport> Tcp{new TvxWinsockTransport()};
  TvxComponentPtr<TvxNamedPipeTransport> Pipe{new TvxNamedPipeTransport()};
  std::string PipeName;
};

TListeners& Listeners() {
  static TListeners* l = [] {
    auto* s = new TListeners();  // lives as long as the process
    vxos::SetPipeFolder(std::filesystem::temp_directory_path().string() + "/vxfuzz-listener-" +
                        std::to_string(getpid()));
    for (TvxBasePooledTransport* t : {static_cast<TvxBasePooledTransport*>(s->Tcp.get()),
                                      static_cast<TvxBasePooledTransport*>(s->Pipe.get())}) {
      t->SetMode(vxtmListen);
      t->SetServerNameRuntime("Fuzz");
      t->SetWatchdogInterval(0);
      t->SetMaxConnections(kMaxConnections);
      t->SetMaxMessageSize(65536);
      t->SetLogonTimeout(300);
      t->SetCommandHandler(s->Handler.get());
    }
    s->Tcp->SetPort(0);
    s->Tcp->SetListenAddresses({"127.0.0.1"});
    s->Pipe->SetPort(static_cast<uint16_t>(20000 + getpid() % 20000));
    s->PipeName = s->Pipe->npPipeName("Fuzz");
    s->Tcp->Open();
    s->Pipe->Open();
    return s;
  }();
  return *l;
}

// P12, P13: what a listener holds stays within its bounds.
void CheckBounds(TvxBasePooledTransport& t) {
  VX_FUZZ_CHECK(static_cast<uint32_t>(t.ptServedCount()) <= kMaxConnections);
  VX_FUZZ_CHECK(t.ptRefusingCount() <= vxptRefusalSlots);
  VX_FUZZ_CHECK(t.ptWorkerCount() <= static_cast<int32_t>(kMaxConnections) + vxptRefusalSlots + 2);
}

struct TClient {
  int Fd = -1;
  bool Pipe = false;
  uint32_t Handle = 0;  // from a registration's answer
};

int Connect(bool pipe) {
  if (pipe) return vxos::PipeOpen(Listeners().PipeName, 200);
  vxos::TSocket s = vxos::SocketCreate(true);
  if (!vxos::ConnectWithTimeout(s, vxos::MakeAddress("127.0.0.1", Listeners().Tcp->GetBoundPort()), 1000)) {
    vxos::CloseSocket(s);
    return -1;
  }
  return s;
}

// Sends without waiting (a listener that stopped reading must not hold the
// input), then drops what the listener answered.
void Send(const TClient& c, const std::vector<uint8_t>& bytes) {
  if (c.Fd < 0 || bytes.empty()) return;
  if (c.Pipe) {
    for (std::size_t at = 0; at < bytes.size(); at += vxnpPieceSize)
      if (::send(c.Fd, bytes.data() + at, std::min<std::size_t>(vxnpPieceSize, bytes.size() - at),
                 MSG_DONTWAIT | MSG_NOSIGNAL) < 0)
        break;
  } else {
    [[maybe_unused]] const ssize_t n = ::send(c.Fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  char drop[65536];
  while (::recv(c.Fd, drop, sizeof drop, MSG_DONTWAIT) > 0) {
  }
}

std::vector<uint8_t> Header(uint32_t total, uint8_t kind, bool pipe) {
  TvxMessageHeader h;
  h.Version = 1;
  h.Kind = kind;
  h.TotalLength = total;
  if (pipe) h.PieceCount = (total + vxnpPieceSize - 1) / vxnpPieceSize;
  std::vector<uint8_t> out(vxptHeaderSize);
  vxptEncodeHeader(h, out.data());
  return out;
}

}  // namespace

VX_FUZZ_TARGET(server_listener) {
  vxfuzz::Startup();
  TListeners& l = Listeners();
  vxfuzz::TInput in(data, size);
  std::vector<TClient> clients;
  auto pick = [&](uint8_t n) -> TClient* { return clients.empty() ? nullptr : &clients[n % clients.size()]; };
  for (int step = 0; step < 64 && in.Left() > 0; ++step) {
    switch (in.Byte() % 8) {
      case 0: {
        const bool pipe = in.Byte() & 1;
        if (clients.size() < kMaxClients) clients.push_back(TClient{Connect(pipe), pipe});
        break;
      }
      case 1: {
        TClient* c = pick(in.Byte());
        const std::vector<uint8_t> bytes = in.Bytes(std::min<std::size_t>(in.Word(), 70000));
        if (c) Send(*c, bytes);
        break;
      }
      case 2: {
        TClient* c = pick(in.Byte());
        const uint32_t total = in.Raw<uint32_t>();
        const uint8_t kind = in.Byte();
        if (c) Send(*c, Header(total, kind, c->Pipe));
        break;
      }
      case 3: {
        TClient* c = pick(in.Byte());
        if (c && c->Fd >= 0) {
          ::close(c->Fd);
          c->Fd = -1;
        }
        break;
      }
      case 4: {
        for (int i = in.Byte() % 64; i > 0 && clients.size() < kMaxClients; --i) {
          const bool pipe = i & 1;
          TClient c{Connect(pipe), pipe};
          std::vector<uint8_t> half = Header(36, vxmkRegisterTransport, pipe);
          half.resize(16);
          if (!pipe) Send(c, half);  // a pipe piece arrives whole: a pipe peer that sends nothing waits the same
          clients.push_back(c);
        }
        break;
      }
      case 5: {
        TClient* c = pick(in.Byte());
        if (c && c->Fd >= 0) {
          std::vector<uint8_t> m = Header(36, vxmkRegisterTransport, c->Pipe);
          m.resize(36, 0);
          Send(*c, m);
          pollfd p{c->Fd, POLLIN, 0};
          uint8_t answer[64];
          if (::poll(&p, 1, 100) > 0 && ::recv(c->Fd, answer, sizeof answer, MSG_DONTWAIT) >= vxptHeaderSize)
            c->Handle = vxptDecodeHeader(answer).TransportID;
        }
        break;
      }
      case 6:
        vxos::Sleep(in.Byte() % 20);
        break;
      default: {
        TClient* c = pick(in.Byte());
        if (c) {
          std::vector<uint8_t> m = Header(vxptHeaderSize, vxmkRegisterCallback, c->Pipe);
          vxll::Store<uint32_t>(m.data(), c->Handle);
          Send(*c, m);
        }
        break;
      }
    }
    CheckBounds(*l.Tcp);
    CheckBounds(*l.Pipe);
  }
  for (TClient& c : clients)
    if (c.Fd >= 0) ::close(c.Fd);
  // P13, P14: the listeners let go of everything the input made.
  for (TvxBasePooledTransport* t :
       {static_cast<TvxBasePooledTransport*>(l.Tcp.get()), static_cast<TvxBasePooledTransport*>(l.Pipe.get())}) {
    for (int i = 0; i < 500 && (t->ptServerConnectionCount() > 0 || t->ptRemoteTransportCount() > 0); ++i)
      vxos::Sleep(5);
    VX_FUZZ_CHECK(t->ptServerConnectionCount() == 0);
    VX_FUZZ_CHECK(t->ptRemoteTransportCount() == 0);
    CheckBounds(*t);
  }
  return 0;
}
