// The remote tests' fixture: a local server engine (with the SQL engine)
// behind a listening transport of each kind and its command handler, and a
// remote engine over a client transport of the same kind; the real command
// handler's variant of it (ServedRemoteEngine), and that one with a log of
// the filter messages it receives (ObservedRemoteEngine).
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vxnpNamedPipeTransport.h"
#include "vxosClock.h"
#include "vxosDiskSpace.h"
#include "vxosMessages.h"
#include "vxosPipe.h"
#include "vxosSharedMemory.h"
#include "vxreRemoteServerEngine.h"
#include "vxrhCommandHandler.h"
#include "vxsdDataDictionary.h"
#include "vxsqlEngine.h"
#include "vxsqlFrontStartup.h"
#include "vxsrServerEngine.h"
#include "vxsrServerStartup.h"
#include "vxtmSharedMemoryTransport.h"
#include "vxtwWinsockTransport.h"
#include "vxTestTimeouts.h"

namespace vxtest {

inline void InstallWindowHook() {
  vxAllocateUtilWindowHook = [](TvxWndMethod method, TvxThread*) {
    return vxos::CreateMessageWindow([method](vxos::THwnd, uint32_t m, uintptr_t w, intptr_t l) -> intptr_t {
      TvxMessage msg{m, w, l, 0};
      method(msg);
      return msg.Result;
    });
  };
  vxDeallocateUtilWindowHook = [](vxos::THwnd h) { vxos::DestroyMessageWindow(h); };
}

enum TKind { kPipe, kShared, kTcp };
inline const char* KindName(TKind k) { return k == kPipe ? "pipe" : k == kShared ? "shared" : "tcp"; }

// "Parts": ID (Int32, unique index ByID) and Name (string of 20, index
// ByName with duplicates unless `byName` is false).
inline std::unique_ptr<TvxDataDictionary> PartsDictionary(bool byName = true) {
  auto d = std::make_unique<TvxDataDictionary>();
  TvxFieldsDescriptor* f = d->GetFieldsDescriptor();
  f->AddField("ID", "", vxtInt32, 0, 0, true);
  f->AddField("Name", "", vxtNullString, 20, 0, false);
  TvxMainIndicesDescriptor* ix = d->EnsureIndicesDescriptor();
  auto key = [](TvxIndexDescriptor* index) { return static_cast<TvxCompKeyDescriptor*>(index->GetKeyDescriptor()); };
  key(ix->AddIndex("ByID", 0, nullptr, nullptr, "", vxDupNone))->AddKeyField(0);
  if (byName) key(ix->AddIndex("ByName", 0, nullptr, nullptr, "", vxDupAllowed))->AddKeyField(1);
  return d;
}

// A record of a cursor over "Parts".
inline std::vector<uint8_t> PartRow(TvxAbstractCursor* c, int32_t id, const std::string& name) {
  TvxFieldsDescriptor* f = c->GetTableDescriptor()->GetFieldsDescriptor();
  std::vector<uint8_t> row(static_cast<std::size_t>(f->GetRecordLength()));
  f->InitRecord(row.data());
  f->SetRecordFieldAsVariant(row.data(), 0, TvxVariant(id));
  f->SetRecordFieldAsVariant(row.data(), 1, TvxVariant::AnsiString(name));
  return row;
}

// A listening transport of that kind named `name` (TCP on 127.0.0.1, the
// port the system chooses when `port` is 0), or a client transport to one.
inline TvxBasePooledTransport* MakeTransport(TKind kind, bool listen, const std::string& name, uint16_t port) {
  TvxBasePooledTransport* t = nullptr;
  switch (kind) {
    case kPipe:
      t = new TvxNamedPipeTransport();
      break;
    case kShared:
      t = new TvxSharedMemoryTransport();
      break;
    case kTcp: {
      auto* w = new TvxWinsockTransport();
      if (listen) w->SetListenAddresses({"127.0.0.1"});
      t = w;
      break;
    }
  }
  t->SetName(listen ? "server" : "client");
  t->SetPort(port);
  if (listen) {
    t->SetMode(vxtmListen);
    t->SetServerNameRuntime(name);
    t->SetWatchdogInterval(0);
  } else {
    t->SetServerNameRuntime(kind == kTcp ? name + "@127.0.0.1" : name);
    t->SetHeartbeatInterval(0);
    t->SetTimeout(vxtest::kFarTimeout);
  }
  return t;
}

// A local server engine, a listening transport with the server's command
// handler (MakeHandler) and a client transport of the same kind.
class RemoteEngineBase : public ::testing::TestWithParam<TKind> {
 protected:
  static void SetUpTestSuite() {
    vxServerStartup();
    vxSqlFrontStartup();
    InstallWindowHook();
    const std::string tag = std::to_string(getpid());
    vxos::SetPipeFolder("/tmp/vxpipe-re-" + tag);
    vxos::SetKernelObjectFolder("/tmp/vxobjects-re-" + tag);
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(vxos::PipeFolder());
    std::filesystem::remove_all(vxos::KernelObjectFolder());
  }
  void SetUp() override {
    dir_ = vxos::GetTempPath() + "vxre." + std::to_string(getpid()) + "." +
           std::to_string(reinterpret_cast<uintptr_t>(this));
    std::filesystem::create_directories(dir_);
    local_.reset(new TvxServerEngine());
    local_->SetMaxRAM(16);
    local_->SetTempStoreSize(0);
    local_->SetTempStorePath(dir_ + "/");
    local_->Open();
    serverHandler_.reset(MakeHandler());
    server_.reset(Make(true));
    server_->SetCommandHandler(serverHandler_.get());
    server_->Open();
    client_.reset(Make(false));
    engine_.reset(new TvxRemoteServerEngine());
    engine_->SetTransport(client_.get());
    engine_->Open();
  }
  void TearDown() override {
    if (session_) session_->Free();
    engine_.reset();
    client_.reset();
    server_.reset();
    serverHandler_.reset();
    local_->Close();
    local_->seSetSqlEngine(nullptr);
    local_.reset();
    sql_.reset();
    std::filesystem::remove_all(dir_);
  }
  // The server's command handler.
  virtual TvxBaseCommandHandler* MakeHandler() = 0;
  // Requests the server has handled so far.
  int Requests() const { return static_cast<int>(server_->btGetRequestCount()); }
  TvxBasePooledTransport* Make(bool listen) {
    static std::atomic<uint16_t> next{17000};
    if (listen) port_ = GetParam() == kTcp ? 0 : next.fetch_add(1);
    if (!listen && GetParam() == kTcp) port_ = static_cast<TvxWinsockTransport*>(server_.get())->GetBoundPort();
    TvxBasePooledTransport* t = MakeTransport(GetParam(), listen, "Main", port_);
    if (!listen) t->SetTimeout(vxtest::kFarTimeout);
    return t;
  }
  TvxRemoteSession* Open() {
    TvxAbstractSession* s = nullptr;
    EXPECT_EQ(engine_->SessionOpen(s, "alice", "", "test", vxtest::kFarTimeout), 0);
    session_ = static_cast<TvxRemoteSession*>(s);
    return session_;
  }

  std::string dir_;
  std::unique_ptr<TvxSqlEngine> sql_;
  TvxComponentPtr<TvxServerEngine> local_;
  TvxComponentPtr<TvxBaseCommandHandler> serverHandler_;
  TvxComponentPtr<TvxBasePooledTransport> server_;
  TvxComponentPtr<TvxBasePooledTransport> client_;
  TvxComponentPtr<TvxRemoteServerEngine> engine_;
  TvxRemoteSession* session_ = nullptr;
  uint16_t port_ = 0;
};

// The same over the server program's command handler, on a local engine
// with the SQL engine attached.
class ServedRemoteEngine : public RemoteEngineBase {
 protected:
  TvxBaseCommandHandler* MakeHandler() override {
    local_->Close();
    sql_ = std::make_unique<TvxSqlEngine>();
    local_->seSetSqlEngine(sql_.get());
    local_->Open();
    served_ = new TvxServerCommandHandler(local_.get());
    return served_;
  }
  // Waits (at most kFarWait) until the server holds no session of a client.
  bool SessionsEnd() {
    return vxtest::WaitUntil([&] { return served_->schSessionCount() == 0; }, vxtest::kFarWait,
                             std::chrono::milliseconds(10));
  }
  TvxServerCommandHandler* served_ = nullptr;
};

// A plug-in that notes every filter message (0x304, 0x361..0x36D) and
// cursor free (0x3FF) as it came, and leaves them to the handler.
class TFilterLogPlugin : public TvxBasePluginCommandHandler {
 public:
  using TLog = std::vector<std::pair<int32_t, std::vector<uint8_t>>>;
  void bpchProcessRequest(TvxRequestContext& c, bool& handled) override {
    handled = false;
    const int32_t id = c.MessageID;
    if (id != 0x304 && (id < 0x361 || id > 0x36D) && id != 0x3FF) return;
    const auto* data = static_cast<const uint8_t*>(c.Data);
    std::lock_guard<std::mutex> g(lock_);
    log_.emplace_back(id, c.Length > 0 ? std::vector<uint8_t>(data, data + c.Length) : std::vector<uint8_t>{});
  }
  // The log so far, emptied.
  TLog Take() {
    std::lock_guard<std::mutex> g(lock_);
    return std::exchange(log_, {});
  }

 private:
  std::mutex lock_;
  TLog log_;
};

// The server program's handler with the filter log of TFilterLogPlugin:
// what the remote cursor sends for its filters, answered by the real handler.
class ObservedRemoteEngine : public ServedRemoteEngine {
 protected:
  TvxBaseCommandHandler* MakeHandler() override {
    TvxBaseCommandHandler* handler = ServedRemoteEngine::MakeHandler();
    plugin_.reset(new TFilterLogPlugin());
    served_->vxcLinkDependent(plugin_.get());
    plugin_->Open();
    return handler;
  }
  void TearDown() override {
    RemoteEngineBase::TearDown();
    plugin_.reset();
  }
  TFilterLogPlugin::TLog TakeFilterLog() { return plugin_->Take(); }
  // The filters the server holds for the client's session.
  std::size_t FiltersHeld() {
    auto held = session_ ? served_->schFindSession(session_->GetSessionID()) : nullptr;
    return held ? held->hsFilterCount() : 0;
  }
  TvxComponentPtr<TFilterLogPlugin> plugin_;
};

}  // namespace vxtest
