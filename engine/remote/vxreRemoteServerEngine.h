// The remote server engine: the abstract server engine of a server in
// another process. Every operation of a remote object is one request
// message (a message ID and a payload) sent through the engine's transport;
// the reply's error code is the operation's result and its data, on 0, is
// decoded into the out-arguments.
//
// Payloads are fixed little-endian records (short strings of 256 bytes:
// length byte and up to 255 characters) or request-writer streams (filer
// values; every object but the session starts with its 32-bit server ID).
//
// Invariants:
//  R1. A request's result is the matching reply's error code, 15522 when the
//      reply that follows carries another message ID (it is discarded), or
//      10756 when none came; reply data is decoded only on 0.
//  R2. Replies for other requests wait in the session's queue; a request
//      is answered from the queue without being sent when the queue's head
//      has its message ID and context, and every other message ahead of it
//      is discarded.
//  R3. Reply decoding checks every count and length against the reply's
//      bytes before it reads them; a reply too short for its layout gives
//      11276 (an exception of the filer reader ends as its code).
//  R5. A reply of type 1 replaces what the caller's stream held, whether it
//      was sent for or taken from the queue; type 2 appends at the position.
//  R4. Remote objects take no session lock and set no thread deadline: a
//      remote session is used by one thread at a time (its queue has no lock).
#pragma once
#include <atomic>
#include <memory>
#include <string>

#include "vxdb.h"
#include "vxllPluginBase.h"
#include "vxllRequests.h"
#include "vxllTransport.h"
#include "vxsdServerEngine.h"

VX_DECLARE_EXCEPTION(EvxRemoteServerEngineException, EvxServerException);

class TvxRemoteSession;

class TvxRemoteServerEngine : public TvxBaseServerEngine {
  VX_CLASS_INFO(TvxRemoteServerEngine, TvxBaseServerEngine)
 public:
  explicit TvxRemoteServerEngine(TvxComponentRoot* owner = nullptr);
  ~TvxRemoteServerEngine() override;

  TvxBaseTransport* GetTransport() const { return transport_; }
  void SetTransport(TvxBaseTransport* transport) { rseSetTransport(transport); }
  void rseSetTransport(TvxBaseTransport* transport);
  bool GetCacheAliases() const { return cacheAliases_; }
  void SetCacheAliases(bool value);
  int32_t GetRemoteThreadPriority() const { return remotePriority_; }
  void SetRemoteThreadPriority(int32_t value) { remotePriority_ = value < -15 ? -15 : value > 15 ? 15 : value; }
  // Always 0: a client names no server-side connection.
  uint32_t GetTransportID() const { return 0; }

  void vxcNotification(TvxComponent* sender, uint8_t kind, const void* data) override;
  bool scIsStateParent(const TvxComponent* component) const override;
  void scInitializing() override;
  TvxExceptionClassRef bseExceptionClass() const override { return vxRaiseCodeAs<EvxRemoteServerEngineException>; }
  int32_t GetServerGuid(TvxGuid& guid) override;
  int32_t SessionOpenEx(TvxAbstractSession*& session, const std::string& userName, const std::string& password,
                        const std::string& connectedFrom, uint32_t timeout, int32_t clientVersion) override;

  // Marks the alias cache of every session invalid.
  void rseInvalidateAliasCaches();

 private:
  TvxBaseTransport* transport_ = nullptr;
  bool cacheAliases_ = false;
  int32_t remotePriority_ = 0;
};

// The request processor of one remote object: request writers of the object
// send through it (its streamed-request method).
class TvxRemoteRequestSite : public IvxRequestProcessor {
 public:
  TvxRemoteRequestSite(TvxRemoteSession* session, TvxObject* context) : session_(session), context_(context) {}
  int32_t ProcessRequest(int32_t messageId, TvxMemoryStream& request, std::unique_ptr<TvxStream>* reply) override;
  int8_t Priority = 0;
  uint32_t Timeout = 0;

 private:
  TvxRemoteSession* session_;
  TvxObject* context_;
};

class TvxRemoteSession : public TvxAbstractSession, public IvxSessionRequests {
  VX_CLASS_INFO(TvxRemoteSession, TvxAbstractSession)
 public:
  // Copies the engine's priority and creates the queue and the alias
  // cache; the client information is sent by rsSendClientInfo.
  TvxRemoteSession(TvxRemoteServerEngine* engine, uint32_t sessionId, int32_t serverVersion,
                   const std::string& userName, const std::string& password, const std::string& connectedFrom,
                   uint32_t timeout);

  // ---- IvxUnknown: IvxSessionRequests (not counted), IvxSessionNotifications
  int32_t QueryInterface(const TvxGuid& iid, void** obj) override;
  int32_t AddRef() override { return -1; }
  int32_t Release() override { return -1; }
  // ---- IvxSessionRequests
  int32_t ProcessRequest(TvxObject* context, int8_t priority, int32_t messageId, uint32_t timeout, const void* data,
                         int32_t length, void* replyTarget, int32_t* replyLength,
                         TvxNetMsgDataType replyType) override;
  int32_t ProcessDirectRequest(int8_t priority, int32_t messageId, uint32_t timeout, const void* data,
                               int32_t length, void* replyTarget, int32_t* replyLength,
                               TvxNetMsgDataType replyType) override;
  void ProcessPost(TvxObject* context, int8_t priority, int32_t messageId, uint32_t timeout, const void* data,
                   int32_t length) override;

  int32_t GetThreadPriority() const override { return priority_; }
  void SetThreadPriority(int32_t priority) override { priority_ = static_cast<int8_t>(priority); }
  int32_t OptionDelete(const std::string& name) override;
  int32_t OptionSet(const std::string& name, const std::string& value) override;
  int32_t OptionGetOwn(const std::string& name, std::string& value) override;
  int32_t OptionGet(const std::string& name, std::string& value) override;
  int32_t OptionListOwn(vxos::TStringList& list) override;
  int32_t OptionListAll(vxos::TStringList& list) override;
  void SetTimeout(uint32_t milliseconds) override;
  int32_t GetServerVersion() const override { return serverVersion_; }
  void MarkFailed(bool permanent, bool wait) override;
  int32_t AliasAdd(const std::string& alias, const std::string& path) override;
  int32_t AliasDelete(const std::string& alias) override;
  int32_t AliasModify(const std::string& alias, const std::string& newAlias, const std::string& newPath) override;
  int32_t GetAliasNames(TvxAliasList& list) override;
  int32_t AliasGetPath(const std::string& alias, std::string& path) override;
  int32_t PasswordAdd(const std::string& password) override;
  int32_t PasswordRemove(const std::string& password) override;
  int32_t PasswordRemoveAll() override;
  int32_t CloseInactiveFolders() override;
  int32_t CloseInactiveTables() override;
  int32_t DatabaseOpen(TvxAbstractDatabase*& database, const std::string& kind, const std::string& aliasOrPath,
                       TvxAbstractTransContext* transContext, TvxServerOpenMode openMode, TvxServerShareMode shareMode,
                       uint32_t timeout) override;
  int32_t TransContextCreate(TvxAbstractTransContext*& transContext, uint32_t timeout) override;
  int32_t GetRegisteredClassNames(const std::string& kind, vxos::TStringList& list) override;

  uint32_t GetSessionID() const { return sessionId_; }
  TvxRemoteServerEngine* rsEngine() const { return static_cast<TvxRemoteServerEngine*>(GetEngine()); }
  void rsInvalidateAliasCache() { aliasCacheValid_ = false; }
  bool rsAliasCacheValid() const { return aliasCacheValid_; }
  // Gathers the client information and sends it as "_CurrentClientInfo".
  void rsSendClientInfo();
  // The client information text (program path; size and date; computer; user).
  static std::string rsClientInfo(const std::string& programPath);
  // The queue (tests look at it).
  TvxDataMessageQueue& rsQueue() { return *queue_; }

 protected:
  ~TvxRemoteSession() override;
  void BeforeDestruction() override;

 private:
  friend class TvxRemoteRequestSite;
  // Sends a request without payload or with a fixed record; type-0 reply
  // into `reply` when given.
  int32_t rsRequest(int32_t messageId, const void* data, int32_t length, TvxStream* reply = nullptr);
  int32_t rsAfterAliasChange(int32_t result);

  int8_t priority_ = 0;
  uint32_t sessionId_;
  int32_t serverVersion_;
  std::unique_ptr<TvxDataMessageQueue> queue_;
  vxos::TStringList aliasCache_;
  bool aliasCacheValid_ = false;
  std::atomic<TvxSessionNotifications*> notifications_{nullptr};
  TvxRemoteRequestSite site_;
};

// A background task on the server (pack, copy, rebuild, restructure,
// recover, record count), created from a task ID in a reply.
class TvxRemoteTaskInfo : public TvxAbstractTaskInfo {
  VX_CLASS_INFO(TvxRemoteTaskInfo, TvxAbstractTaskInfo)
 public:
  TvxRemoteTaskInfo(TvxRemoteSession* session, uint32_t serverId);
  int32_t GetThreadPriority() const override { return site_.Priority; }
  void SetThreadPriority(int32_t priority) override { site_.Priority = static_cast<int8_t>(priority); }
  int32_t OptionDelete(const std::string& name) override;
  int32_t OptionSet(const std::string& name, const std::string& value) override;
  int32_t OptionGetOwn(const std::string& name, std::string& value) override;
  int32_t OptionGet(const std::string& name, std::string& value) override;
  int32_t OptionListOwn(vxos::TStringList& list) override;
  int32_t OptionListAll(vxos::TStringList& list) override;
  int32_t GetStatus(bool& finished, TvxTaskStatus& status) override;
  int32_t Cancel() override;
  uint32_t GetServerID() const { return serverId_; }

 protected:
  void BeforeDestruction() override;

 private:
  TvxRemoteSession* rtSession() const { return static_cast<TvxRemoteSession*>(GetSession()); }
  uint32_t serverId_;
  TvxRemoteRequestSite site_;
};

// The 26-byte task status record (little-endian) and back; false when the
// bytes are fewer than 26.
bool vxreReadTaskStatus(const uint8_t* data, int32_t length, TvxTaskStatus& status);
void vxreWriteTaskStatus(const TvxTaskStatus& status, uint8_t* out26);
// A short string of a fixed record (256 bytes: length byte, up to 255 characters).
void vxrePutShortString(uint8_t* out256, const std::string& text);
// Reads a short-string reply; false when the length byte claims more than is there (R3).
bool vxreGetShortString(const uint8_t* data, int32_t length, std::string& text);
// Reads the (name, path) pairs of an alias-list reply (R3); raises on a malformed stream.
void vxreReadAliasPairs(TvxStream& reply, std::vector<std::pair<std::string, std::string>>& pairs);
