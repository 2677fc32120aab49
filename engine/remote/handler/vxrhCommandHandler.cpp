// The command handler of the server program: sessions, the per-session
// handle table, the dispatch by message family, the request and reply
// helpers and the messages every object kind answers alike.
#include "vxrhCommandHandler.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "vxllExceptions.h"
#include "vxllStartup.h"
#include "vxrhHandlerInternal.h"
#include "vxsrServerEngine.h"

// ==== TvxHandlerSession ==========================================================================

TvxHandlerSession::~TvxHandlerSession() { hsRelease(); }

uint32_t TvxHandlerSession::hsRegister(TvxAbstractServerObject* object, TvxHandleOwnership ownership) {
  TvxPadlockGuard g(table_);
  // H1: a handle still naming this address named an object that has died
  // (freed by its owner) and whose memory the new one took: it goes.
  for (auto it = objects_.begin(); it != objects_.end();) {
    if (it->second.Object == object) {
      const uint32_t stale = it->first;
      it = objects_.erase(it);
      for (auto f = filters_.begin(); f != filters_.end();) f = f->second.Cursor == stale ? filters_.erase(f) : std::next(f);
    } else {
      ++it;
    }
  }
  do {
    ++lastHandle_;
  } while (lastHandle_ == 0 || objects_.count(lastHandle_) || filters_.count(lastHandle_));
  objects_[lastHandle_] = {object, ownership};
  return lastHandle_;
}

bool TvxHandlerSession::hsAlive(TvxAbstractServerObject* object, const TvxClassInfo& cls) const {
  TvxAbstractServerObject* checked = nullptr;
  return session_ && TvxAbstractServerObject::CheckHandle(cls, session_, object, checked) == 0 &&
         checked == object && !object->GetDestroying();
}

TvxAbstractServerObject* TvxHandlerSession::hsFindObject(const TvxClassInfo& cls, uint32_t handle) {
  TvxPadlockGuard g(table_);
  auto it = objects_.find(handle);
  if (it == objects_.end()) return nullptr;
  return hsAlive(it->second.Object, cls) ? it->second.Object : nullptr;  // H1
}

bool TvxHandlerSession::hsIsOwned(uint32_t handle) {
  TvxPadlockGuard g(table_);
  auto it = objects_.find(handle);
  return it != objects_.end() && it->second.Ownership == TvxHandleOwnership::Owned;
}

void TvxHandlerSession::hsForget(uint32_t handle) {
  TvxPadlockGuard g(table_);
  objects_.erase(handle);
}

void TvxHandlerSession::hsFree(uint32_t handle) {
  TvxAbstractServerObject* object = nullptr;
  {
    TvxPadlockGuard g(table_);
    auto it = objects_.find(handle);
    if (it == objects_.end() || it->second.Ownership != TvxHandleOwnership::Owned) return;
    if (hsAlive(it->second.Object, TvxAbstractServerObject::ClassInfo())) object = it->second.Object;
    objects_.erase(it);
  }
  hsForgetFilters(handle, 0, false);
  hsForgetFilters(handle, 0, true);
  if (object) object->Free();
  hsSweep();
}

void TvxHandlerSession::hsSweep() {
  std::vector<uint32_t> gone;
  {
    TvxPadlockGuard g(table_);
    for (auto& [handle, entry] : objects_)
      if (!hsAlive(entry.Object, TvxAbstractServerObject::ClassInfo())) gone.push_back(handle);
    for (uint32_t handle : gone) objects_.erase(handle);
  }
  for (uint32_t handle : gone) {
    hsForgetFilters(handle, 0, false);
    hsForgetFilters(handle, 0, true);
  }
}

uint32_t TvxHandlerSession::hsRegisterFilter(uint32_t cursor, TvxBaseFilterEngine* engine, bool key) {
  TvxPadlockGuard g(table_);
  do {
    ++lastHandle_;
  } while (lastHandle_ == 0 || objects_.count(lastHandle_) || filters_.count(lastHandle_));
  filters_[lastHandle_] = {cursor, engine, key};
  return lastHandle_;
}

TvxBaseFilterEngine* TvxHandlerSession::hsFindFilter(uint32_t cursor, uint32_t handle, bool key) {
  TvxPadlockGuard g(table_);
  auto it = filters_.find(handle);
  if (it == filters_.end() || it->second.Cursor != cursor || it->second.Key != key) return nullptr;
  return it->second.Engine;
}

void TvxHandlerSession::hsForgetFilters(uint32_t cursor, uint32_t handle, bool key) {
  TvxPadlockGuard g(table_);
  for (auto it = filters_.begin(); it != filters_.end();) {
    const bool mine = it->second.Cursor == cursor && it->second.Key == key;
    if (mine && (handle == 0 || it->first == handle))
      it = filters_.erase(it);
    else
      ++it;
  }
}

std::size_t TvxHandlerSession::hsFilterCount() {
  TvxPadlockGuard g(table_);
  return filters_.size();
}

std::size_t TvxHandlerSession::hsObjectCount() {
  TvxPadlockGuard g(table_);
  return objects_.size();
}

void TvxHandlerSession::hsRelease() {
  TvxPadlockGuard work(work_);  // H2: after the request that runs now
  if (!session_) return;
  // H3: open transactions first, while every object still lives.
  for (TvxAbstractTransContext* tc : session_->GetTransContexts()) {
    try {
      int32_t level = 0;
      for (int guard = 0; guard < 64 && tc->GetTransactionLevel(level) == 0 && level > 0; ++guard) tc->Rollback();
    } catch (...) {
      // A rollback that fails leaves the rest to the engine session's end.
    }
  }
  std::vector<std::pair<uint32_t, TEntry>> entries;
  {
    TvxPadlockGuard g(table_);
    entries.assign(objects_.begin(), objects_.end());
  }
  // Newest first; each is checked again, for freeing one may free others.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->second.Ownership != TvxHandleOwnership::Owned) continue;
    bool alive;
    {
      TvxPadlockGuard g(table_);
      alive = hsAlive(it->second.Object, TvxAbstractServerObject::ClassInfo());
    }
    if (!alive) continue;
    try {
      it->second.Object->Free();
    } catch (...) {
    }
  }
  {
    TvxPadlockGuard g(table_);
    objects_.clear();
    filters_.clear();
  }
  TvxAbstractSession* session = session_;
  session_ = nullptr;
  try {
    session->Free();
  } catch (...) {
  }
}

// ==== TvxServerCommandHandler ====================================================================

TvxServerCommandHandler::TvxServerCommandHandler(TvxServerEngine* engine, TvxComponentRoot* owner)
    : TvxBaseCommandHandler(owner), engine_(engine) {}

TvxServerCommandHandler::~TvxServerCommandHandler() { schReleaseAll(); }

void TvxServerCommandHandler::schSetEngine(TvxServerEngine* engine) {
  scCheckInactive();
  engine_ = engine;
}

TvxGuid TvxServerCommandHandler::bchGetServerGuid() {
  TvxGuid guid{};
  if (engine_) engine_->GetServerGuid(guid);
  return guid;
}

int32_t TvxServerCommandHandler::bchAddSession(TvxBaseTransport* transport, const std::string& userName,
                                               const std::string& password, const std::string& connectedFrom,
                                               int32_t timeout, int32_t clientVersion, TvxSessionID& sessionId,
                                               int32_t& serverVersion) {
  if (!engine_) return vxec::CapabilityNotSupported;
  TvxAbstractSession* session = nullptr;
  int32_t code = 0;
  try {
    code = engine_->SessionOpenEx(session, userName, password, connectedFrom, static_cast<uint32_t>(timeout),
                                  clientVersion);
  } catch (...) {
    code = vxConvertCurrentException();
  }
  if (code != 0) {
    schLog("log-on of \"" + userName + "\" refused (" + std::to_string(code) + ")");
    return code;
  }
  {
    TvxPadlockGuard g(sessionsLock_);
    do {
      ++lastSession_;
    } while (lastSession_ == 0 || sessions_.count(lastSession_));
    sessionId = lastSession_;
    sessions_[sessionId] = std::make_shared<TvxHandlerSession>(session, sessionId);
  }
  serverVersion = vxEngineVersion;
  schLog("session " + std::to_string(sessionId) + " opened for \"" + userName + "\"");
  bchNotifyAddSession(transport, sessionId, clientVersion);
  return 0;
}

std::shared_ptr<TvxHandlerSession> TvxServerCommandHandler::schFindSession(TvxSessionID sessionId) {
  TvxPadlockGuard g(sessionsLock_);
  auto it = sessions_.find(sessionId);
  return it == sessions_.end() ? nullptr : it->second;
}

int32_t TvxServerCommandHandler::schSessionCount() {
  TvxPadlockGuard g(sessionsLock_);
  return static_cast<int32_t>(sessions_.size());
}

int32_t TvxServerCommandHandler::bchRemoveSession(TvxBaseTransport* transport, TvxSessionID sessionId) {
  const int32_t code = schDropSession(sessionId);
  if (code == 0) bchNotifyRemoveSession(transport, sessionId);
  return code;
}

int32_t TvxServerCommandHandler::schDropSession(TvxSessionID sessionId) {
  std::shared_ptr<TvxHandlerSession> session;
  {
    TvxPadlockGuard g(sessionsLock_);
    auto it = sessions_.find(sessionId);
    if (it == sessions_.end()) return vxec::InvalidHandle;
    session = std::move(it->second);
    sessions_.erase(it);
  }
  // A session that fails while one of its own requests runs on this thread
  // (its reply could not be sent) is released when that request is done.
  if (session->GetWorkLock().IsHeldByCurrentThread())
    session->hsSetReleasePending();
  else
    session->hsRelease();
  schLog("session " + std::to_string(sessionId) + " ended");
  return 0;
}

void TvxServerCommandHandler::bchSessionFailed(TvxBaseTransport* transport, TvxSessionID sessionId) {
  // A session whose connection failed never comes back: what it holds goes
  // now (its open transaction rolled back), not when the transport drops it.
  // The plug-ins hear of the failure, not of a removal.
  schDropSession(sessionId);
  TvxBaseCommandHandler::bchSessionFailed(transport, sessionId);
}

void TvxServerCommandHandler::schReleaseAll() {
  std::map<TvxSessionID, std::shared_ptr<TvxHandlerSession>> sessions;
  {
    TvxPadlockGuard g(sessionsLock_);
    sessions.swap(sessions_);
  }
  for (auto& s : sessions) s.second->hsRelease();
}

void TvxServerCommandHandler::scStopping() {
  schReleaseAll();
  TvxBaseCommandHandler::scStopping();
}

namespace {

// Answers a request by its message family (12289 for a message no family
// knows).
void DispatchByFamily(TvxHandlerRequest& request) {
  switch ((request.GetID() >> 8) & 0xFFFFFF) {
    case 0x1:
    case 0x5:
      vxrhSessionMessage(request);
      break;
    case 0x2:
    case 0x7:
      vxrhDatabaseMessage(request);
      break;
    case 0x3:
    case 0x8:
      vxrhCursorMessage(request);
      break;
    case 0x4:
      vxrhStatementMessage(request);
      break;
    case 0x9:
      vxrhTransContextMessage(request);
      break;
    default:
      break;
  }
  if (!request.Replied()) request.Fail(vxec::CapabilityNotSupported);
}

}  // namespace

void TvxServerCommandHandler::bchProcessRequest(TvxRequestContext& context) {
  TvxBaseTransport* transport = vxGetThreadTransport();
  std::shared_ptr<TvxHandlerSession> session = schFindSession(context.SessionID);
  if (!session) return transport->btSendReply(context.MessageID, vxec::InvalidHandle, nullptr, 0);
  TvxPadlockGuard work(session->GetWorkLock());  // H2
  if (!session->GetSession()) return transport->btSendReply(context.MessageID, vxec::InvalidHandle, nullptr, 0);
  TvxHandlerRequest request(context, *session, *this);
  try {
    // Plug-ins answer their own messages first; the rest is the handler's.
    if (!bchOfferToPlugins(context)) DispatchByFamily(request);
  } catch (...) {
    const int32_t code = vxConvertCurrentException();
    if (!request.Replied()) request.Fail(code ? code : vxec::UnexpectedException);
  }
  if (session->hsReleasePending()) session->hsRelease();
}

// ==== TvxHandlerRequest ==========================================================================

namespace {

// A memory stream kept from one request to the next.
class TvxKeptStream final : public TvxMemoryStream {
 public:
  // Zeroes what was filled and empties the stream, keeping its memory while
  // it holds no more than `keep` bytes, else releasing it.
  void ksEmpty(int32_t keep) {
    if (GetCapacity() > keep)
      Clear();
    else
      msEmptyZeroed();
  }
};

}  // namespace

// A request's payload copy and reply. Each worker thread keeps one pair
// from one request to the next, so that a request maps and unmaps no memory
// of its own; the pair is emptied after each request (below).
struct TvxRequestStreams {
  TvxKeptStream In;
  TvxKeptStream Out;
  bool Busy = false;
};

namespace {

// What a kept stream holds on to between requests: up to 1 MB (a batch of
// records without a byte limit is built in 512 KB). Emptying zeroes only
// what the request filled, so a small request after a large one costs no
// more than its own bytes.
constexpr int32_t kKeptAtMost = 1 << 20;

thread_local TvxRequestStreams tKeptStreams;

TvxRequestStreams* TakeKeptStreams() {
  if (tKeptStreams.Busy) return nullptr;
  tKeptStreams.Busy = true;
  return &tKeptStreams;
}

}  // namespace

TvxHandlerRequest::TvxHandlerRequest(const TvxRequestContext& context, TvxHandlerSession& session,
                                     TvxServerCommandHandler& handler)
    : id_(context.MessageID),
      data_(static_cast<const uint8_t*>(context.Data)),
      length_(context.Data ? std::max(0, context.Length) : 0),
      session_(session),
      handler_(handler),
      kept_(TakeKeptStreams()),
      own_(kept_ ? nullptr : std::make_unique<TvxRequestStreams>()),
      in_(kept_ ? kept_->In : own_->In),
      out_(kept_ ? kept_->Out : own_->Out) {
  if (length_ > 0) in_.Write(data_, length_);
  in_.SetPosition(0);
}

TvxHandlerRequest::~TvxHandlerRequest() {
  reader_.reset();
  if (!kept_) return;
  try {
    // A request never sees what an earlier one, maybe of another session,
    // left in the pair.
    kept_->In.ksEmpty(kKeptAtMost);
    kept_->Out.ksEmpty(kKeptAtMost);
    kept_->Busy = false;  // left busy when emptying failed: later requests use their own
  } catch (...) {
    // A release refused in a destructor: nobody to tell.
  }
}

std::string TvxHandlerRequest::ShortString(int32_t index) const {
  const uint8_t* p = data_ + 256 * index;
  return std::string(reinterpret_cast<const char*>(p + 1), p[0]);
}

TvxReader& TvxHandlerRequest::Reader() {
  if (!reader_) {
    in_.SetPosition(0);
    reader_ = std::make_unique<TvxReader>(&in_);
  }
  return *reader_;
}

void TvxHandlerRequest::SyncInToReader() {
  if (reader_) reader_->FlushBuffer();
}

void TvxHandlerRequest::Put(const void* data, int32_t length) {
  if (length > 0) out_.Write(data, length);
}

void TvxHandlerRequest::PutU32(uint32_t value) {
  uint8_t b[4];
  vxll::PutU32(b, value);
  Put(b, 4);
}

void TvxHandlerRequest::PutI32(int32_t value) {
  uint8_t b[4];
  vxll::PutI32(b, value);
  Put(b, 4);
}

void TvxHandlerRequest::PutU64(uint64_t value) {
  uint8_t b[8];
  vxll::PutU64(b, value);
  Put(b, 8);
}

void TvxHandlerRequest::Reply(int32_t code) {
  if (replied_) return;
  replied_ = true;
  const int32_t size = out_.GetSize();
  vxGetThreadTransport()->btSendReply(id_, code, size ? out_.GetMemory() : nullptr, size);
}

void TvxHandlerRequest::Fail(int32_t code) {
  if (replied_) return;
  replied_ = true;
  vxGetThreadTransport()->btSendReply(id_, code, nullptr, 0);
}

// ==== shared answers =============================================================================

void vxrhWriteStrings(TvxHandlerRequest& request, const vxos::TStringList& list) {
  request.Write([&](TvxWriter& w) {
    w.WriteListBegin();
    for (int i = 0; i < list.Count(); ++i) w.WriteString(list.Get(i));
    w.WriteListEnd();
  });
}

int32_t vxrhReadModes(TvxReader& reader, TvxServerOpenMode& open, TvxServerShareMode& share) {
  const int32_t openNumber = reader.ReadInteger();
  const int32_t shareNumber = reader.ReadInteger();
  if (int32_t r = vxModeFromNumber(openNumber, open)) return r;
  return vxModeFromNumber(shareNumber, share);
}

bool vxrhAnswerCommon(TvxHandlerRequest& r, const TvxClassInfo& cls) {
  const int32_t low = r.GetID() & 0xFF;
  if (low < 0xF0) return false;
  // 0xNF0 and 0xNFF are fixed records, the option messages writer streams.
  const bool fixed = low == 0xF0 || low == 0xFF;
  const uint32_t handle = fixed ? r.FixedID() : static_cast<uint32_t>(r.Reader().ReadInteger());
  TvxAbstractServerObject* object = r.GetSession().hsFindObject(cls, handle);
  if (!object) {
    r.Fail(vxec::InvalidHandle);
    return true;
  }
  auto* extendable = dynamic_cast<TvxExtendableServerObject*>(object);
  switch (low) {
    case 0xF0: {
      auto* timed = dynamic_cast<TvxAbstractTimeoutObject*>(object);
      if (!timed || !r.Has(8)) {
        r.Fail(timed ? vxec::InvalidParameter : vxec::CapabilityNotSupported);
        return true;
      }
      timed->SetTimeout(r.U32(4));
      r.Reply(0);
      return true;
    }
    case 0xF3:
      r.Reply(extendable ? extendable->OptionDelete(r.Reader().ReadString()) : vxec::CapabilityNotSupported);
      return true;
    case 0xF4: {
      if (!extendable) break;
      std::string name = r.Reader().ReadString();
      std::string value = r.Reader().ReadString();
      r.Reply(extendable->OptionSet(name, value));
      return true;
    }
    case 0xF5:
    case 0xF6: {
      if (!extendable) break;
      std::string name = r.Reader().ReadString();
      std::string value;
      const int32_t code = low == 0xF5 ? extendable->OptionGetOwn(name, value) : extendable->OptionGet(name, value);
      r.Write([&](TvxWriter& w) { w.WriteString(value); });
      r.Reply(code);
      return true;
    }
    case 0xF7:
    case 0xF8: {
      if (!extendable) break;
      vxos::TStringList list;
      const int32_t code = low == 0xF7 ? extendable->OptionListOwn(list) : extendable->OptionListAll(list);
      vxrhWriteStrings(r, list);
      r.Reply(code);
      return true;
    }
    case 0xFF:
      if (!r.GetSession().hsIsOwned(handle)) {
        r.Fail(vxec::InvalidHandle);  // H3: freed only with its holder
        return true;
      }
      r.GetSession().hsFree(handle);
      r.Reply(0);
      return true;
    default:
      break;
  }
  r.Fail(vxec::CapabilityNotSupported);
  return true;
}
