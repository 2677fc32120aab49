// The remote server engine: the abstract server engine of a server in another process.
#include "vxreRemoteServerEngine.h"

#include "vxreRemoteDatabase.h"

#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "vxllMemory.h"
#include "vxllStartup.h"
#include "vxsrBytes.h"

namespace {

constexpr int32_t kNotApplicable = 10756;
constexpr int32_t kUnrecognized = 15522;
constexpr int32_t kLost = 11276;

// Callback data of one request.
struct TRequestCall {
  TvxRemoteSession* Session;
  TvxObject* Context;
  int32_t MessageID;
  TvxStream* Stream;
  TvxNetMsgDataType Type;
  TvxDataMessageQueue* Queue;
};

void ReplyCallback(int32_t messageId, int32_t errorCode, const void* data, int32_t length, void* callbackData) {
  auto* c = static_cast<TRequestCall*>(callbackData);
  if (c->Type != 0 && c->Stream && messageId == c->MessageID) {
    if (length > 0 && data) {
      c->Stream->Write(data, length);
      if (c->Type == 1) c->Stream->SetPosition(0);
    }
    c->Queue->Add(c->Context, messageId, c->Session->GetSessionID(), errorCode, nullptr, 0);
    return;
  }
  c->Queue->Add(c->Context, messageId, c->Session->GetSessionID(), errorCode, data, length);
}

int32_t ReaderCode(const std::function<void()>& read) {
  try {
    read();
    return 0;
  } catch (...) {
    return kLost;  // R3
  }
}

}  // namespace

// ---- fixed-record helpers ----------------------------------------------------------------------

void vxrePutShortString(uint8_t* out256, const std::string& text) {
  std::memset(out256, 0, 256);
  vxsr::PutShortString(out256, text, 255);
}

bool vxreGetShortString(const uint8_t* data, int32_t length, std::string& text) {
  text.clear();
  if (!data || length < 1) return false;
  const int32_t n = data[0];
  if (n > length - 1) return false;  // R3
  text.assign(reinterpret_cast<const char*>(data + 1), static_cast<std::size_t>(n));
  return true;
}

bool vxreReadTaskStatus(const uint8_t* data, int32_t length, TvxTaskStatus& status) {
  status = TvxTaskStatus{};
  if (!data || length < 26) return false;
  status.StartTick = vxsr::GetU32(data);
  status.LastChangeTick = vxsr::GetU32(data + 4);
  status.Total = vxsr::GetU32(data + 8);
  status.Done = vxsr::GetU32(data + 12);
  status.SecondCount = vxsr::GetU32(data + 16);
  status.Result = vxsr::GetI32(data + 20);
  status.PercentDone = data[24];
  status.Finished = data[25] != 0;
  return true;
}

void vxreWriteTaskStatus(const TvxTaskStatus& status, uint8_t* out26) {
  vxsr::PutU32(out26, status.StartTick);
  vxsr::PutU32(out26 + 4, status.LastChangeTick);
  vxsr::PutU32(out26 + 8, status.Total);
  vxsr::PutU32(out26 + 12, status.Done);
  vxsr::PutU32(out26 + 16, status.SecondCount);
  vxsr::PutI32(out26 + 20, status.Result);
  out26[24] = status.PercentDone;
  out26[25] = status.Finished ? 1 : 0;
}

void vxreReadAliasPairs(TvxStream& reply, std::vector<std::pair<std::string, std::string>>& pairs) {
  pairs.clear();
  reply.SetPosition(0);
  TvxReader reader(&reply);
  reader.ReadListBegin();
  while (!reader.EndOfList()) {
    std::string name = reader.ReadString();
    std::string path = reader.ReadString();
    pairs.emplace_back(std::move(name), std::move(path));
  }
  reader.ReadListEnd();
}

// ---- the engine ------------------------------------------------------------------------------------

TvxRemoteServerEngine::TvxRemoteServerEngine(TvxComponentRoot* owner) : TvxBaseServerEngine(owner) {}

TvxRemoteServerEngine::~TvxRemoteServerEngine() {
  Close();
  bseFreeSessions();
  if (transport_) vxcUnlinkDependent(transport_);
}

void TvxRemoteServerEngine::rseSetTransport(TvxBaseTransport* transport) {
  if (transport == transport_) return;
  scCheckInactive();
  if (transport_) vxcUnlinkDependent(transport_);
  transport_ = transport;
  if (transport_) vxcLinkDependent(transport_);
}

void TvxRemoteServerEngine::SetCacheAliases(bool value) {
  if (value == cacheAliases_) return;
  if (!value) rseInvalidateAliasCaches();
  cacheAliases_ = value;
}

void TvxRemoteServerEngine::rseInvalidateAliasCaches() {
  for (TvxAbstractSession* s : GetSessions())
    if (auto* r = dynamic_cast<TvxRemoteSession*>(s)) r->rsInvalidateAliasCache();
}

void TvxRemoteServerEngine::vxcNotification(TvxComponent* sender, uint8_t kind, const void* data) {
  TvxBaseServerEngine::vxcNotification(sender, kind, data);
  if (kind == vxnDestroying && sender && sender == transport_) {
    Close();
    vxcUnlinkDependent(transport_);
    transport_ = nullptr;
  }
}

bool TvxRemoteServerEngine::scIsStateParent(const TvxComponent* component) const {
  if (component && component == transport_) return true;
  return TvxBaseServerEngine::scIsStateParent(component);
}

void TvxRemoteServerEngine::scInitializing() {
  if (!transport_) vxcError("Transport required");
  TvxBaseServerEngine::scInitializing();
}

int32_t TvxRemoteServerEngine::GetServerGuid(TvxGuid& guid) {
  guid = TvxGuid{};
  if (transport_) guid = transport_->btGetServerGuid();
  return 0;
}

int32_t TvxRemoteServerEngine::SessionOpenEx(TvxAbstractSession*& session, const std::string& userName,
                                             const std::string& password, const std::string& connectedFrom,
                                             uint32_t timeout, int32_t clientVersion) {
  scCheckStarted();
  session = nullptr;
  try {
    int32_t serverVersion = 0;
    TvxSessionID id = 0;
    int32_t r = transport_->btEstablishSession(GetTransportID(), userName, password, static_cast<int32_t>(timeout),
                                               clientVersion, serverVersion, id);
    if (r != 0) return r;
    auto* s = vxNewServerObject<TvxRemoteSession>(this, id, serverVersion, userName, password, connectedFrom,
                                                  timeout);
    session = s;
    s->rsSendClientInfo();
    return 0;
  } catch (...) {
    return ConvertException(std::current_exception(), nullptr);
  }
}

// ---- requests of objects ---------------------------------------------------------------------------

int32_t TvxRemoteRequestSite::ProcessRequest(int32_t messageId, TvxMemoryStream& request,
                                             std::unique_ptr<TvxStream>* reply) {
  TvxStream* target = reply && *reply ? reply->get() : nullptr;
  return session_->ProcessRequest(context_, Priority, messageId, Timeout, request.GetMemory(), request.GetSize(),
                                  target, nullptr, 1);
}

// ---- the session ---------------------------------------------------------------------------------

TvxRemoteSession::TvxRemoteSession(TvxRemoteServerEngine* engine, uint32_t sessionId, int32_t serverVersion,
                                   const std::string& userName, const std::string& password,
                                   const std::string& connectedFrom, uint32_t timeout)
    : TvxAbstractSession(engine, timeout, userName, password, connectedFrom),
      priority_(static_cast<int8_t>(engine->GetRemoteThreadPriority())),
      sessionId_(sessionId),
      serverVersion_(serverVersion),
      queue_(new TvxDataMessageQueue()),
      site_(this, this) {
  site_.Priority = priority_;
  site_.Timeout = timeout;
}

TvxRemoteSession::~TvxRemoteSession() {
  delete notifications_.load();
}

void TvxRemoteSession::BeforeDestruction() {
  if (TvxSessionNotifications* n = notifications_.load()) n->NotifyAll();
  TvxAbstractSession::BeforeDestruction();
  TvxRemoteServerEngine* e = rsEngine();
  if (e && e->GetTransport()) {
    try {
      e->GetTransport()->btTerminateSession(e->GetTransportID(), sessionId_, GetTimeout());
    } catch (...) {
    }
  }
}

int32_t TvxRemoteSession::QueryInterface(const TvxGuid& iid, void** obj) {
  if (!obj) return VX_E_NOINTERFACE;
  if (iid == IID_IvxSessionRequests) {
    *obj = static_cast<IvxSessionRequests*>(this);
    return VX_S_OK;
  }
  if (iid == IID_IvxSessionNotifications) {
    TvxSessionNotifications* n = notifications_.load();
    if (!n) {
      auto* made = new TvxSessionNotifications(static_cast<IvxSessionRequests*>(this));
      TvxSessionNotifications* expected = nullptr;
      if (notifications_.compare_exchange_strong(expected, made)) {
        n = made;
      } else {
        delete made;  // another thread published its own first
        n = expected;
      }
    }
    *obj = static_cast<IvxSessionNotifications*>(n);
    return VX_S_OK;
  }
  return TvxAbstractSession::QueryInterface(iid, obj);
}

int32_t TvxRemoteSession::ProcessRequest(TvxObject* context, int8_t priority, int32_t messageId, uint32_t timeout,
                                         const void* data, int32_t length, void* replyTarget, int32_t* replyLength,
                                         TvxNetMsgDataType replyType) {
  int32_t result = kNotApplicable;
  TvxStream* stream = replyType != 0 ? static_cast<TvxStream*>(replyTarget) : nullptr;
  if (replyType != 0 && !stream) {
    replyType = 0;
    replyTarget = nullptr;
  }
  if (replyLength) *replyLength = 0;
  // A type-1 stream holds exactly the reply, also when the reply comes from
  // the queue (R5).
  if (replyType == 1) {
    stream->SetSize(0);
    stream->SetPosition(0);
  }
  // R2: queued replies first.
  TvxQueuedDataMessage* m = queue_->TakeNext();
  while (m && !(m->MessageID == messageId && m->Context == context)) {
    vxFreeQueuedMessage(m);
    m = queue_->TakeNext();
  }
  if (!m) {
    TvxRemoteServerEngine* e = rsEngine();
    TRequestCall call{this, context, messageId, stream, replyType, queue_.get()};
    try {
      if (!e || !e->GetTransport()) return kLost;
      e->GetTransport()->btRequest(e->GetTransportID(), sessionId_, priority, messageId, timeout, data, length,
                                   &ReplyCallback, &call);
    } catch (...) {
      return ConvertCurrentException();
    }
    m = queue_->TakeNext();
  }
  if (!m) return result;
  if (m->MessageID != messageId) {  // R1
    vxFreeQueuedMessage(m);
    return kUnrecognized;
  }
  if (replyLength) *replyLength = m->DataLength;
  if (replyType != 0) {
    if (m->DataLength > 0) {
      stream->Write(m->Data, m->DataLength);
      if (replyType == 1) stream->SetPosition(0);
    }
  } else if (replyTarget && m->DataLength > 0) {
    *static_cast<void**>(replyTarget) = m->Data;
    m->Data = nullptr;
  }
  result = m->ErrorCode;
  vxFreeQueuedMessage(m);
  return result;
}

int32_t TvxRemoteSession::ProcessDirectRequest(int8_t priority, int32_t messageId, uint32_t timeout,
                                               const void* data, int32_t length, void* replyTarget,
                                               int32_t* replyLength, TvxNetMsgDataType replyType) {
  TvxReplyTarget target;
  target.ExpectedMessageID = messageId;
  target.Result = kNotApplicable;
  target.Variable = replyTarget;
  target.LengthOut = replyLength;
  target.Mode = replyType;
  TvxRemoteServerEngine* e = rsEngine();
  try {
    if (!e || !e->GetTransport()) return kLost;
    e->GetTransport()->btRequest(e->GetTransportID(), sessionId_, priority, messageId, timeout, data, length,
                                 &vxGenericReplyCallback, &target);
  } catch (...) {
    return ConvertCurrentException();
  }
  return target.Result;
}

void TvxRemoteSession::ProcessPost(TvxObject*, int8_t priority, int32_t messageId, uint32_t timeout,
                                   const void* data, int32_t length) {
  TvxRemoteServerEngine* e = rsEngine();
  if (!e || !e->GetTransport()) return;
  try {
    e->GetTransport()->btPost(e->GetTransportID(), sessionId_, priority, messageId, data, length, timeout);
  } catch (...) {
  }
}

int32_t TvxRemoteSession::rsRequest(int32_t messageId, const void* data, int32_t length, TvxStream* reply) {
  return ProcessRequest(this, priority_, messageId, GetTimeout(), data, length, reply, nullptr, reply ? 1 : 0);
}

// ---- common messages of the session (no server ID) ----------------------------------------------

int32_t TvxRemoteSession::OptionDelete(const std::string& name) {
  TvxRequestWriter w(&site_);
  w.WriteString(name);
  return w.Post(0x1F3);
}

int32_t TvxRemoteSession::OptionSet(const std::string& name, const std::string& value) {
  TvxRequestWriter w(&site_);
  w.WriteString(name);
  w.WriteString(value);
  return w.Post(0x1F4);
}

namespace {
int32_t ReadValueReply(TvxRequestWriter& w, int32_t messageId, std::string& value) {
  TvxReplyReader* reply = nullptr;
  int32_t r = w.Send(messageId, reply);
  if (r != 0) return r;
  return ReaderCode([&] { value = reply->ReadString(); });
}

int32_t ReadListReply(TvxRequestWriter& w, int32_t messageId, vxos::TStringList& list) {
  list.Clear();
  TvxReplyReader* reply = nullptr;
  int32_t r = w.Send(messageId, reply);
  if (r != 0) return r;
  return ReaderCode([&] { reply->ReadStrings(list); });
}
}  // namespace

int32_t TvxRemoteSession::OptionGetOwn(const std::string& name, std::string& value) {
  value.clear();
  TvxRequestWriter w(&site_);
  w.WriteString(name);
  return ReadValueReply(w, 0x1F5, value);
}

int32_t TvxRemoteSession::OptionGet(const std::string& name, std::string& value) {
  value.clear();
  TvxRequestWriter w(&site_);
  w.WriteString(name);
  return ReadValueReply(w, 0x1F6, value);
}

int32_t TvxRemoteSession::OptionListOwn(vxos::TStringList& list) {
  TvxRequestWriter w(&site_);
  return ReadListReply(w, 0x1F7, list);
}

int32_t TvxRemoteSession::OptionListAll(vxos::TStringList& list) {
  TvxRequestWriter w(&site_);
  return ReadListReply(w, 0x1F8, list);
}

void TvxRemoteSession::SetTimeout(uint32_t milliseconds) {
  if (milliseconds == GetTimeout()) return;
  TvxAbstractSession::SetTimeout(milliseconds);
  site_.Timeout = milliseconds;
  uint8_t record[4];
  vxsr::PutU32(record, milliseconds);
  rsRequest(0x1F0, record, 4);  // result ignored
}

void TvxRemoteSession::MarkFailed(bool permanent, bool) {
  ProcessDirectRequest(priority_, permanent ? 0x1F2 : 0x1F1, GetTimeout(), nullptr, 0, nullptr, nullptr, 0);
}

// ---- aliases -------------------------------------------------------------------------------------

int32_t TvxRemoteSession::rsAfterAliasChange(int32_t result) {
  aliasCacheValid_ = false;
  if (rsEngine() && rsEngine()->GetCacheAliases()) rsEngine()->rseInvalidateAliasCaches();
  return result;
}

int32_t TvxRemoteSession::AliasAdd(const std::string& alias, const std::string& path) {
  if (int32_t r = vxCheckAliasName(alias, false)) return r;
  TvxNotifyArg args[] = {alias, path};
  if (int32_t r = esoNotifyExtenders(vxeaAliasAdd, true, args)) return r;
  uint8_t record[512];
  vxrePutShortString(record, alias);
  vxrePutShortString(record + 256, path);
  int32_t r = rsAfterAliasChange(rsRequest(0x101, record, sizeof record));
  if (r == 0) esoNotifyExtenders(vxeaAliasAdd, false, args);
  return r;
}

int32_t TvxRemoteSession::AliasDelete(const std::string& alias) {
  if (int32_t r = vxCheckAliasName(alias, true)) return r;
  TvxNotifyArg args[] = {alias};
  if (int32_t r = esoNotifyExtenders(vxeaAliasDelete, true, args)) return r;
  uint8_t record[256];
  vxrePutShortString(record, alias);
  int32_t r = rsAfterAliasChange(rsRequest(0x102, record, sizeof record));
  if (r == 0) esoNotifyExtenders(vxeaAliasDelete, false, args);
  return r;
}

int32_t TvxRemoteSession::AliasModify(const std::string& alias, const std::string& newAlias,
                                      const std::string& newPath) {
  if (int32_t r = vxCheckAliasName(alias, true)) return r;
  TvxNotifyArg args[] = {alias, newAlias, newPath};
  if (int32_t r = esoNotifyExtenders(vxeaAliasModify, true, args)) return r;
  uint8_t record[768];
  vxrePutShortString(record, alias);
  vxrePutShortString(record + 256, newAlias);
  vxrePutShortString(record + 512, newPath);
  int32_t r = rsAfterAliasChange(rsRequest(0x103, record, sizeof record));
  if (r == 0) esoNotifyExtenders(vxeaAliasModify, false, args);
  return r;
}

int32_t TvxRemoteSession::GetAliasNames(TvxAliasList& list) {
  TvxNotifyArg args[] = {static_cast<const void*>(&list)};
  if (int32_t r = esoNotifyExtenders(vxeaGetAliasNames, true, args)) return r;
  const bool caching = rsEngine() && rsEngine()->GetCacheAliases();
  if (caching && aliasCacheValid_) {
    for (int i = 0; i < aliasCache_.Count(); ++i) {
      const std::string& line = aliasCache_.Get(i);
      const std::size_t eq = line.find('=');
      list.push_back(std::make_unique<TvxAliasDescriptor>(line.substr(0, eq), line.substr(eq + 1)));
    }
  } else {
    aliasCache_.Clear();
    TvxMemoryStream reply(0);
    int32_t r = rsRequest(0x104, nullptr, 0, &reply);
    if (r != 0) return r;
    std::vector<std::pair<std::string, std::string>> pairs;
    if (int32_t e = ReaderCode([&] { vxreReadAliasPairs(reply, pairs); })) return e;
    for (auto& p : pairs) {
      if (vxCheckAliasName(p.first, true) != 0) continue;  // an alias that fails the check is skipped
      aliasCache_.Add(p.first + "=" + p.second);
      list.push_back(std::make_unique<TvxAliasDescriptor>(p.first, p.second));
    }
    aliasCacheValid_ = caching;
  }
  esoNotifyExtenders(vxeaGetAliasNames, false, args);
  return 0;
}

int32_t TvxRemoteSession::AliasGetPath(const std::string& alias, std::string& path) {
  path.clear();
  if (int32_t r = vxCheckAliasName(alias, true)) return r;
  TvxNotifyArg before[] = {alias, std::string()};
  if (int32_t r = esoNotifyExtenders(vxeaAliasGetPath, true, before)) return r;
  if (rsEngine() && rsEngine()->GetCacheAliases() && aliasCacheValid_) {
    for (int i = 0; i < aliasCache_.Count(); ++i) {
      const std::string& line = aliasCache_.Get(i);
      const std::size_t eq = line.find('=');
      if (strcasecmp(line.substr(0, eq).c_str(), alias.c_str()) == 0) path = line.substr(eq + 1);
    }
    if (path.empty()) return 10014;
  } else {
    uint8_t record[256];
    vxrePutShortString(record, alias);
    void* data = nullptr;
    int32_t length = 0;
    int32_t r = ProcessRequest(this, priority_, 0x105, GetTimeout(), record, sizeof record, &data, &length, 0);
    struct TFree {
      void* p;
      ~TFree() { vxFreeMem(p); }
    } release{data};
    if (r != 0) return r;
    if (!vxreGetShortString(static_cast<const uint8_t*>(data), length, path)) return kLost;  // R3
  }
  TvxNotifyArg after[] = {alias, path};
  esoNotifyExtenders(vxeaAliasGetPath, false, after);
  return 0;
}

// ---- passwords, folders, tables ---------------------------------------------------------------------

int32_t TvxRemoteSession::PasswordAdd(const std::string& password) {
  TvxRequestWriter w(&site_);
  w.WriteString(password);
  return w.Post(0x141);
}

int32_t TvxRemoteSession::PasswordRemove(const std::string& password) {
  TvxRequestWriter w(&site_);
  w.WriteString(password);
  return w.Post(0x142);
}

int32_t TvxRemoteSession::PasswordRemoveAll() { return rsRequest(0x143, nullptr, 0); }

int32_t TvxRemoteSession::CloseInactiveFolders() {
  if (int32_t r = esoNotifyExtenders(vxeaCloseInactiveFolders, true)) return r;
  int32_t r = rsRequest(0x111, nullptr, 0);
  if (r == 0) esoNotifyExtenders(vxeaCloseInactiveFolders, false);
  return r;
}

int32_t TvxRemoteSession::CloseInactiveTables() {
  if (int32_t r = esoNotifyExtenders(vxeaCloseInactiveTables, true)) return r;
  int32_t r = rsRequest(0x112, nullptr, 0);
  if (r == 0) esoNotifyExtenders(vxeaCloseInactiveTables, false);
  return r;
}

int32_t TvxRemoteSession::DatabaseOpen(TvxAbstractDatabase*& database, const std::string& kind,
                                       const std::string& aliasOrPath, TvxAbstractTransContext* transContext,
                                       TvxServerOpenMode openMode, TvxServerShareMode shareMode, uint32_t timeout) {
  database = nullptr;
  if (strcasecmp(kind.c_str(), "Name") == 0)
    if (int32_t r = vxCheckAliasName(aliasOrPath, true)) return r;
  auto* context = dynamic_cast<TvxRemoteTransContext*>(transContext);
  if (transContext && !context) return 9990;
  if (context && context->GetSession() != this) return 10760;
  TvxRequestWriter w(&site_);
  w.WriteString(kind);
  w.WriteString(aliasOrPath);
  w.WriteInteger(static_cast<int32_t>(context ? context->GetServerID() : 0));
  w.WriteInteger(static_cast<int32_t>(openMode));
  w.WriteInteger(static_cast<int32_t>(shareMode));
  w.WriteInteger(static_cast<int32_t>(timeout));
  TvxReplyReader* reply = nullptr;
  int32_t r = w.Send(0x122, reply);
  if (r != 0) return r;
  bool withContext = false;
  uint32_t contextId = 0, databaseId = 0;
  if (int32_t e = ReaderCode([&] {
        withContext = reply->ReadBoolean();
        if (withContext) contextId = static_cast<uint32_t>(reply->ReadInteger());
        databaseId = static_cast<uint32_t>(reply->ReadInteger());
      }))
    return e;
  TvxRemoteTransContext* made = nullptr;
  try {
    if (withContext) {
      made = vxNewServerObject<TvxRemoteTransContext>(this, contextId, timeout, false);
      database = vxNewServerObject<TvxRemoteDatabase>(this, databaseId, made, true, timeout);
    } else {
      database = vxNewServerObject<TvxRemoteDatabase>(this, databaseId, transContext, false, timeout);
    }
  } catch (...) {
    TvxAbstractServerObject::Free(made);
    return ConvertCurrentException();
  }
  return 0;
}

int32_t TvxRemoteSession::TransContextCreate(TvxAbstractTransContext*& transContext, uint32_t timeout) {
  transContext = nullptr;
  uint8_t record[4];
  vxsr::PutU32(record, timeout);
  void* data = nullptr;
  int32_t length = 0;
  int32_t r = ProcessRequest(this, priority_, 0x151, GetTimeout(), record, 4, &data, &length, 0);
  struct TFree {
    void* p;
    ~TFree() { vxFreeMem(p); }
  } release{data};
  if (r != 0) return r;
  if (!data || length < 4) return kLost;  // R3
  try {
    transContext =
        vxNewServerObject<TvxRemoteTransContext>(this, vxsr::GetU32(static_cast<const uint8_t*>(data)), timeout, true);
  } catch (...) {
    return ConvertCurrentException();
  }
  return 0;
}

int32_t TvxRemoteSession::GetRegisteredClassNames(const std::string& kind, vxos::TStringList& list) {
  char* end = nullptr;
  const long k = std::strtol(kind.c_str(), &end, 10);
  const bool number = !kind.empty() && end && *end == '\0' && k >= 0 && k <= 254;
  TvxNotifyArg args[] = {int32_t(number ? k : -1), static_cast<const void*>(&list)};
  if (int32_t r = esoNotifyExtenders(vxeaGetRegisteredClassNames, true, args)) return r;
  list.Clear();
  const uint8_t record[1] = {static_cast<uint8_t>(number ? k : 255)};
  TvxMemoryStream reply(0);
  int32_t r = rsRequest(0x131, record, 1, &reply);
  if (r != 0) return r;
  if (int32_t e = ReaderCode([&] {
        reply.SetPosition(0);
        TvxReader reader(&reply);
        reader.ReadStrings(list);
      }))
    return e;
  esoNotifyExtenders(vxeaGetRegisteredClassNames, false, args);
  return 0;
}

// ---- client information ------------------------------------------------------------------------

std::string TvxRemoteSession::rsClientInfo(const std::string& programPath) {
  std::string text = programPath;
  struct stat st{};
  if (programPath.empty() || stat(programPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return text;
  char date[64] = {};
  std::tm tm{};
  time_t t = st.st_mtim.tv_sec;
  localtime_r(&t, &tm);
  std::strftime(date, sizeof date, "%d.%m.%Y %H:%M:%S", &tm);
  text += ";Size:" + std::to_string(static_cast<long long>(st.st_size)) + ";Date:" + date;
  char buffer[256] = {};
  if (gethostname(buffer, 250) != 0) return text;
  text += ";Computer:" + std::string(buffer, strnlen(buffer, 250));
  passwd pw{};
  passwd* found = nullptr;
  char store[1024];
  if (getpwuid_r(geteuid(), &pw, store, sizeof store, &found) != 0 || !found || !found->pw_name) return text;
  text += ";User:" + std::string(found->pw_name, strnlen(found->pw_name, 250));
  return text;
}

void TvxRemoteSession::rsSendClientInfo() {
  char path[4096] = {};
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  OptionSet("_CurrentClientInfo", rsClientInfo(n > 0 ? std::string(path, static_cast<std::size_t>(n)) : ""));
}

// ---- tasks ------------------------------------------------------------------------------------------

TvxRemoteTaskInfo::TvxRemoteTaskInfo(TvxRemoteSession* session, uint32_t serverId)
    : TvxAbstractTaskInfo(session), serverId_(serverId), site_(session, this) {
  site_.Priority = static_cast<int8_t>(session->GetThreadPriority());
  site_.Timeout = session->GetTimeout();
}

void TvxRemoteTaskInfo::BeforeDestruction() {
  uint8_t record[4];
  vxsr::PutU32(record, serverId_);
  try {
    if (TvxRemoteSession* s = rtSession())
      s->ProcessRequest(this, site_.Priority, 0x5FF, s->GetTimeout(), record, 4, nullptr, nullptr, 0);
  } catch (...) {
  }
  TvxAbstractTaskInfo::BeforeDestruction();
}

int32_t TvxRemoteTaskInfo::OptionDelete(const std::string& name) {
  TvxRequestWriter w(&site_);
  w.WriteInteger(static_cast<int32_t>(serverId_));
  w.WriteString(name);
  return w.Post(0x5F3);
}

int32_t TvxRemoteTaskInfo::OptionSet(const std::string& name, const std::string& value) {
  TvxRequestWriter w(&site_);
  w.WriteInteger(static_cast<int32_t>(serverId_));
  w.WriteString(name);
  w.WriteString(value);
  return w.Post(0x5F4);
}

int32_t TvxRemoteTaskInfo::OptionGetOwn(const std::string& name, std::string& value) {
  value.clear();
  TvxRequestWriter w(&site_);
  w.WriteInteger(static_cast<int32_t>(serverId_));
  w.WriteString(name);
  return ReadValueReply(w, 0x5F5, value);
}

int32_t TvxRemoteTaskInfo::OptionGet(const std::string& name, std::string& value) {
  value.clear();
  TvxRequestWriter w(&site_);
  w.WriteInteger(static_cast<int32_t>(serverId_));
  w.WriteString(name);
  return ReadValueReply(w, 0x5F6, value);
}

int32_t TvxRemoteTaskInfo::OptionListOwn(vxos::TStringList& list) {
  TvxRequestWriter w(&site_);
  w.WriteInteger(static_cast<int32_t>(serverId_));
  return ReadListReply(w, 0x5F7, list);
}

int32_t TvxRemoteTaskInfo::OptionListAll(vxos::TStringList& list) {
  TvxRequestWriter w(&site_);
  w.WriteInteger(static_cast<int32_t>(serverId_));
  return ReadListReply(w, 0x5F8, list);
}

int32_t TvxRemoteTaskInfo::GetStatus(bool& finished, TvxTaskStatus& status) {
  finished = false;
  status = TvxTaskStatus{};
  TvxRemoteSession* s = rtSession();
  if (!s) return kLost;
  uint8_t record[4];
  vxsr::PutU32(record, serverId_);
  void* data = nullptr;
  int32_t length = 0;
  int32_t r = s->ProcessRequest(this, site_.Priority, 0x501, s->GetTimeout(), record, 4, &data, &length, 0);
  struct TFree {
    void* p;
    ~TFree() { vxFreeMem(p); }
  } release{data};
  if (r != 0) return r;
  // A reply shorter than the record is refused instead of read past (R3).
  if (!vxreReadTaskStatus(static_cast<const uint8_t*>(data), length, status)) return kLost;
  finished = status.Finished;
  return 0;
}

int32_t TvxRemoteTaskInfo::Cancel() {
  TvxRemoteSession* s = rtSession();
  if (!s) return kLost;
  uint8_t record[4];
  vxsr::PutU32(record, serverId_);
  return s->ProcessRequest(this, site_.Priority, 0x502, s->GetTimeout(), record, 4, nullptr, nullptr, 0);
}
