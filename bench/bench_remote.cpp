// Round trips per second of a small request over TCP loopback: the Winsock
// transport (client request through the pooled connection, listener worker,
// echo handler, reply) against a plain blocking socket echo of the same
// frame size in the same run. Prints both figures and their ratio.
#include <netinet/in.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vxllStartup.h"
#include "vxosSocket.h"
#include "vxtwWinsockTransport.h"

namespace {

class TEcho : public TvxBaseCommandHandler {
 public:
  TvxGuid bchGetServerGuid() override { return TvxGuid{}; }
  int32_t bchAddSession(TvxBaseTransport*, const std::string&, const std::string&, const std::string&, int32_t,
                        int32_t, TvxSessionID& id, int32_t& version) override {
    id = 1;
    version = vxEngineVersion;
    return 0;
  }
  void bchProcessRequest(TvxRequestContext& c) override {
    vxGetThreadTransport()->btSendReply(c.MessageID, 0, c.Data, c.Length);
  }
};

void Ignore(int32_t, int32_t, const void*, int32_t, void*) {}

double TransportRate(int seconds, const std::string& payload) {
  TvxComponentPtr<TEcho> handler(new TEcho());
  TvxComponentPtr<TvxWinsockTransport> server(new TvxWinsockTransport());
  server->SetMode(vxtmListen);
  server->SetServerNameRuntime("Bench");
  server->SetPort(0);
  server->SetWatchdogInterval(0);
  server->SetListenAddresses({"127.0.0.1"});
  server->SetCommandHandler(handler.get());
  server->Open();
  TvxComponentPtr<TvxWinsockTransport> client(new TvxWinsockTransport());
  client->SetServerNameRuntime("Bench@127.0.0.1");
  client->SetPort(server->GetBoundPort());
  client->SetHeartbeatInterval(0);
  client->Open();
  TvxSessionID session = 0;
  int32_t version = 0;
  client->btEstablishSession(0, "u", "p", 0, vxEngineVersion, version, session);
  auto start = std::chrono::steady_clock::now();
  auto end = start + std::chrono::seconds(seconds);
  long n = 0;
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 100; ++i)
      client->btRequest(0, session, 0, 1, 0, payload.data(), static_cast<int32_t>(payload.size()), &Ignore, nullptr);
    n += 100;
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return n / s;
}

double PlainRate(int seconds, std::size_t frame) {
  vxos::TSocket listener = vxos::ListenOn(vxos::MakeAddress("127.0.0.1", 0), 4);
  sockaddr_in a{};
  vxos::LocalAddressOf(listener, a);
  std::thread echo([&] {
    sockaddr_in peer{};
    vxos::TSocket s = vxos::Accept(listener, peer);
    std::vector<uint8_t> buf(frame);
    while (vxos::RecvExact(s, buf.data(), frame)) {
      iovec v{buf.data(), frame};
      if (!vxos::SendAll(s, &v, 1)) break;
    }
    vxos::CloseSocket(s);
  });
  vxos::TSocket c = vxos::SocketCreate(true);
  vxos::ConnectWithTimeout(c, a, 2000);
  std::vector<uint8_t> buf(frame, 7);
  auto start = std::chrono::steady_clock::now();
  auto end = start + std::chrono::seconds(seconds);
  long n = 0;
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 100; ++i) {
      iovec v{buf.data(), frame};
      vxos::SendAll(c, &v, 1);
      vxos::RecvExact(c, buf.data(), frame);
    }
    n += 100;
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  vxos::ShutdownSocket(c);
  echo.join();
  vxos::CloseSocket(c);
  vxos::CloseSocket(listener);
  return n / s;
}

}  // namespace

int main(int argc, char** argv) {
  vxFoundationStartup();
  int seconds = argc > 1 ? std::atoi(argv[1]) : 2;
  std::string payload(64, 'r');
  double engine = TransportRate(seconds, payload);
  double plain = PlainRate(seconds, 32 + payload.size());
  std::printf("small request (64-byte payload, 96-byte frame) round trips over TCP loopback\n");
  std::printf("  Winsock transport : %10.0f round trips/s\n", engine);
  std::printf("  plain socket echo : %10.0f round trips/s\n", plain);
  std::printf("  ratio transport/plain: %.2f\n", engine / plain);
  return 0;
}
