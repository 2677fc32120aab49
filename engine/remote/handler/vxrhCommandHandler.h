// The server side of the remote protocol: the command handler that answers a
// listening transport's sessions and requests on the objects of a local
// server engine (with its SQL engine), and the table of the objects each
// client session holds, keyed by the handles handed to the client.
//
// A request is dispatched by the family of its message ID to the unit of
// that family (vxrhSessionMessages: 0x1.., 0x5..; vxrhDatabaseMessages:
// 0x2.., 0x7..; vxrhCursorMessages: 0x3.., 0x8..; vxrhStatementMessages:
// 0x4..; vxrhTransContextMessages: 0x9..), which reads the request with the
// helpers of vxrhHandlerInternal.h and answers exactly once.
//
// Invariants:
//  H1. A handle names one object of one client session: every lookup goes
//      through the session's own table, so a client never reaches another
//      session's objects, and it checks with the engine's registry of live
//      server objects (CheckHandle) that the object still lives and is of
//      the class asked for before it is used; a new object that takes the
//      memory of one freed by its owner drops the old one's handle.
//  H2. The requests of one session run one at a time (the session's work
//      padlock); its end takes the same padlock, so nothing a running request
//      uses is freed under it.
//  H3. A session that ends (closed by its client, failed with its
//      connection, or the handler stopping) first rolls back every
//      transaction its transaction contexts and databases hold open, then
//      frees the objects it holds, newest first, then the engine session.
//      An object freed by its owner (a database's cursors and statements, a
//      statement's result) leaves the table at the next sweep; an object
//      registered as held by another (the transaction context DatabaseOpen
//      made for its database) is never freed through its handle.
//  H4. Lock order: the handler's session-map padlock, then nothing (a
//      session is found and its reference taken under it); a session's work
//      padlock, then its table padlock, a leaf.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "vxllSync.h"
#include "vxllTransport.h"
#include "vxsdServerEngine.h"

class TvxServerEngine;
class TvxBaseFilterEngine;

// How a registered object is freed: through its handle (its free message or
// the session's end), or only by the object that holds it (H3).
enum class TvxHandleOwnership : uint8_t { Owned = 0, HeldByOther = 1 };

// One client session of the handler and the objects it holds (H1-H3).
class TvxHandlerSession {
 public:
  TvxHandlerSession(TvxAbstractSession* session, TvxSessionID id) : session_(session), id_(id) {}
  ~TvxHandlerSession();
  TvxHandlerSession(const TvxHandlerSession&) = delete;
  TvxHandlerSession& operator=(const TvxHandlerSession&) = delete;

  // The engine session; nullptr once the session was released.
  TvxAbstractSession* GetSession() const { return session_; }
  TvxSessionID GetID() const { return id_; }
  // Held while one request of the session runs (H2).
  TvxPadlock& GetWorkLock() { return work_; }

  // A new handle (never 0) for `object`.
  uint32_t hsRegister(TvxAbstractServerObject* object,
                      TvxHandleOwnership ownership = TvxHandleOwnership::Owned);
  // The live object of class T (or derived) behind `handle`; nullptr for an
  // unknown handle, a freed object or another class (H1).
  template <class T>
  T* hsFind(uint32_t handle) {
    TvxAbstractServerObject* o = hsFindObject(T::ClassInfo(), handle);
    return o ? static_cast<T*>(o) : nullptr;
  }
  TvxAbstractServerObject* hsFindObject(const TvxClassInfo& cls, uint32_t handle);
  // Whether the object behind `handle` may be freed through it.
  bool hsIsOwned(uint32_t handle);
  // Drops a handle (the object is not touched).
  void hsForget(uint32_t handle);
  // Frees the object behind `handle` (which must be owned) and forgets it,
  // with its filters and every handle whose object went with it.
  void hsFree(uint32_t handle);
  // Forgets the handles whose objects no longer live (freed by their owner).
  void hsSweep();

  // Filter handles of a cursor (record filters and key filters apart): the
  // server cursor's engine behind a handle the client holds.
  uint32_t hsRegisterFilter(uint32_t cursor, TvxBaseFilterEngine* engine, bool key);
  // nullptr when `handle` is not a filter of that kind of `cursor`.
  TvxBaseFilterEngine* hsFindFilter(uint32_t cursor, uint32_t handle, bool key);
  // Forgets one filter handle of the cursor, or all of that kind (handle 0).
  void hsForgetFilters(uint32_t cursor, uint32_t handle, bool key);
  std::size_t hsFilterCount();
  std::size_t hsObjectCount();

  // H3: rolls back open transactions, frees every object and the session.
  // Safe to call more than once.
  void hsRelease();
  // The session ended while one of its requests ran on the ending thread:
  // released when that request is done.
  void hsSetReleasePending() { releasePending_ = true; }
  bool hsReleasePending() const { return releasePending_; }

 private:
  struct TEntry {
    TvxAbstractServerObject* Object = nullptr;
    TvxHandleOwnership Ownership = TvxHandleOwnership::Owned;
  };
  struct TFilter {
    uint32_t Cursor = 0;
    TvxBaseFilterEngine* Engine = nullptr;
    bool Key = false;
  };
  bool hsAlive(TvxAbstractServerObject* object, const TvxClassInfo& cls) const;

  TvxAbstractSession* session_;
  TvxSessionID id_;
  TvxPadlock work_;
  TvxPadlock table_;  // leaf (H4)
  uint32_t lastHandle_ = 0;
  bool releasePending_ = false;  // under work_
  std::map<uint32_t, TEntry> objects_;
  std::map<uint32_t, TFilter> filters_;
};

// The command handler of the server program. The engine must be started
// while clients are served; the handler does not own it.
class TvxServerCommandHandler : public TvxBaseCommandHandler {
  VX_CLASS_INFO(TvxServerCommandHandler, TvxBaseCommandHandler)
 public:
  explicit TvxServerCommandHandler(TvxServerEngine* engine = nullptr, TvxComponentRoot* owner = nullptr);
  ~TvxServerCommandHandler() override;

  TvxServerEngine* GetEngine() const { return engine_; }
  // The handler must be inactive.
  void schSetEngine(TvxServerEngine* engine);

  int32_t bchAddSession(TvxBaseTransport* transport, const std::string& userName, const std::string& password,
                        const std::string& connectedFrom, int32_t timeout, int32_t clientVersion,
                        TvxSessionID& sessionId, int32_t& serverVersion) override;
  int32_t bchRemoveSession(TvxBaseTransport* transport, TvxSessionID sessionId) override;
  void bchSessionFailed(TvxBaseTransport* transport, TvxSessionID sessionId) override;
  void bchProcessRequest(TvxRequestContext& context) override;
  TvxGuid bchGetServerGuid() override;

  // The session behind a session ID (kept alive by the answer), nullptr
  // when unknown.
  std::shared_ptr<TvxHandlerSession> schFindSession(TvxSessionID sessionId);
  // Forgets a session and releases what it holds; 9990 for an unknown one.
  int32_t schDropSession(TvxSessionID sessionId);
  int32_t schSessionCount();
  // Ends every session (H3): the server's shut-down.
  void schReleaseAll();

  // Told after a client changed the aliases (added, deleted, modified), on
  // the request's thread: the program keeps its alias store.
  std::function<void()> OnAliasesChanged;
  // Lines for the program's log (sessions opened and ended), on the
  // transports' threads; tested before each call.
  std::function<void(const std::string&)> OnLog;
  void schLog(const std::string& line) {
    if (OnLog) OnLog(line);
  }

 protected:
  void scStopping() override;

 private:
  TvxServerEngine* engine_;
  TvxPadlock sessionsLock_;  // H4
  TvxSessionID lastSession_ = 0;
  std::map<TvxSessionID, std::shared_ptr<TvxHandlerSession>> sessions_;
};
