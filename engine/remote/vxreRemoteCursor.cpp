// Remote cursor: the client-side counterpart of a server cursor (messages 0x3.. and 0x8..).
#include "vxreRemoteCursor.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "vxllMemory.h"
#include "vxllUtils.h"
#include "vxosClock.h"
#include "vxreRemoteInternal.h"
#include "vxsdFilterEngineHub.h"
#include "vxsrBytes.h"

using namespace vxre_internal;

namespace {

constexpr int32_t kInvalidParameter = vxec::InvalidParameter;
constexpr int32_t kFilterInvalid = vxec::InvalidFilterHandle;
constexpr int32_t kCursorMismatch = 10020;
constexpr int32_t kOtherSession = 10760;

// A reply block of the engine's memory manager, freed at scope end.
struct TReply {
  void* Data = nullptr;
  int32_t Length = 0;
  ~TReply() { vxFreeMem(Data); }
  TReply() = default;
  TReply(const TReply&) = delete;
  TReply& operator=(const TReply&) = delete;
  const uint8_t* Bytes() const { return static_cast<const uint8_t*>(Data); }
  void Reset() {
    vxFreeMem(Data);
    Data = nullptr;
    Length = 0;
  }
};

// Does the chain (one engine or a hub) hold an engine the server evaluates?
// The cursor removed the whole chain on the server at once (C7).
void ServerDroppedAll(TvxBaseFilterEngine* chain) {
  if (auto* remote = dynamic_cast<TvxBaseRemoteFilterEngine*>(chain)) return remote->rfeServerDropped();
  if (auto* hub = dynamic_cast<TvxFilterEngineHub*>(chain))
    for (int32_t i = 0; i < hub->Count(); ++i) ServerDroppedAll(hub->Engines(i));
}

// The fields of a key of the cursor's current index, for a key filter the
// client evaluates: the index's key engine read as a fields source. It
// reaches the cursor through the cursor's anchor (C7), so an engine that
// outlives the cursor raises instead of touching it.
class TvxRemoteKeyFieldsSource final : public TvxInterfacedObject, public IvxFieldsSource {
  VX_CLASS_INFO(TvxRemoteKeyFieldsSource, TvxInterfacedObject)
 public:
  explicit TvxRemoteKeyFieldsSource(std::shared_ptr<TvxRemoteCursor*> anchor) : anchor_(std::move(anchor)) {}
  int32_t QueryInterface(const TvxGuid& iid, void** obj) override { return TvxInterfacedObject::QueryInterface(iid, obj); }
  int32_t AddRef() override { return TvxInterfacedObject::AddRef(); }
  int32_t Release() override { return TvxInterfacedObject::Release(); }
  bool GetFieldData(int32_t index, std::string_view name, const void* key, TvxFieldType& type, int32_t& size,
                    bool& isNull, const uint8_t*& data) override {
    return Target()->GetFieldData(index, name, key, type, size, isNull, data);
  }
  void GetFieldAsVariant(const void* key, int32_t index, TvxVariant& value) override {
    Target()->GetFieldAsVariant(key, index, value);
  }
  bool CanReadBlobs() override { return false; }
  int32_t FieldIndexByName(std::string_view name) override { return Target()->FieldIndexByName(name); }
  int32_t FieldCount() override { return Target()->FieldCount(); }
  IvxFieldTypeInfo* GetFieldTypeInfo(int32_t index) override { return Target()->GetFieldTypeInfo(index); }
  TvxAbstractCursor* GetCursor() override { return *anchor_; }
  int32_t GetDataOffset() override { return Target()->GetDataOffset(); }

 private:
  IvxFieldsSource* Target() const {
    TvxRemoteCursor* cursor = *anchor_;
    TvxBaseKeyEngine* engine = cursor ? cursor->rcKeyEngine() : nullptr;
    if (!engine) throw EvxRemoteKeyFilterEngineException::CreateCode(vxec::NoAssociatedIndex);
    return engine;
  }
  std::shared_ptr<TvxRemoteCursor*> anchor_;
};

// Table names as the folder holds them: the same without regard to case.
bool SameTableName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool HasServerEngines(const TvxBaseFilterEngine* chain) {
  if (!chain) return false;
  if (dynamic_cast<const TvxBaseRemoteFilterEngine*>(chain)) return true;
  if (const auto* hub = dynamic_cast<const TvxFilterEngineHub*>(chain)) {
    for (int32_t i = 0; i < hub->Count(); ++i)
      if (HasServerEngines(hub->Engines(i))) return true;
  }
  return false;
}

}  // namespace

// ---- the server-side filter engines ----------------------------------------------------------

TvxBaseRemoteFilterEngine::TvxBaseRemoteFilterEngine(TvxRemoteCursor* cursor, uint32_t handle, int32_t activateId,
                                                     int32_t deactivateId, int32_t removeId)
    : TvxBaseFilterEngine(nullptr, nullptr),
      anchor_(cursor ? cursor->rcAnchor() : std::make_shared<TvxRemoteCursor*>(nullptr)),
      serverHolds_(std::make_shared<bool>(true)),
      handle_(handle),
      activateId_(activateId),
      deactivateId_(deactivateId),
      removeId_(removeId) {}

TvxBaseRemoteFilterEngine::~TvxBaseRemoteFilterEngine() {
  if (!IsRegistered()) return;
  registered_ = false;
  try {
    rfeSend(removeId_);  // C4; the answer is not looked at
  } catch (...) {
  }
  *serverHolds_ = false;  // C7: the copies send nothing more for this handle
}

int32_t TvxBaseRemoteFilterEngine::rfeSend(int32_t messageId) {
  TvxRemoteCursor* cursor = *anchor_;  // C7
  return cursor && *serverHolds_ ? cursor->rcFilterRequest(this, messageId, handle_) : 0;
}

TvxBaseFilterDescriptor* TvxBaseRemoteFilterEngine::GetDescriptor() {
  rfeRaise(vxec::CapabilityNotSupported);
  return nullptr;  // not reached: rfeRaise raises
}

int32_t TvxBaseRemoteFilterEngine::Activate(TvxBaseFilterEngine* handle) {
  int32_t r = TvxBaseFilterEngine::Activate(handle);
  if (r == 0 && registered_ && handle) r = rfeSend(activateId_);
  return r;
}

int32_t TvxBaseRemoteFilterEngine::Deactivate(TvxBaseFilterEngine* handle) {
  int32_t r = TvxBaseFilterEngine::Deactivate(handle);
  if (r == 0 && registered_ && handle) r = rfeSend(deactivateId_);
  return r;
}

void TvxBaseRemoteFilterEngine::Detach() {
  TvxBaseFilterEngine::Detach();
  registered_ = false;
}

void TvxRemoteFilterEngine::rfeRaise(int32_t code) const {
  throw EvxRemoteFilterEngineException::CreateCode(code);
}

void TvxRemoteKeyFilterEngine::rfeRaise(int32_t code) const {
  throw EvxRemoteKeyFilterEngineException::CreateCode(code);
}

void vxreReadOpenTableReply(TvxStream& reply, const std::string& tableName, uint32_t& cursorId, int32_t& indexId,
                            TvxDataDictionary& dictionary) {
  TvxReader reader(&reply);
  cursorId = static_cast<uint32_t>(reader.ReadInteger());
  indexId = reader.ReadInteger();
  reply.SetPosition(reader.GetPosition());
  dictionary.ReadFromStream(&reply, tableName);
  // C1: the index the cursor is on must be one of the dictionary's.
  auto* indices = dictionary.GetIndicesDescriptor();
  if (indexId < -1 || (indexId >= 0 && (!indices || indexId >= indices->Count())))
    throw EvxRemoteServerEngineException::CreateCode(kLost);
}

TvxRemoteCursor::TvxRemoteCursor(TvxAbstractDatabase* database, TvxRemoteSession* session, int8_t priority,
                                 const std::string& tableName, std::unique_ptr<TvxDataDictionary> dictionary,
                                 int32_t indexId, uint32_t cursorId, uint32_t timeout)
    : TvxAbstractCursor(database, timeout),
      session_(session),
      serverId_(cursorId),
      indexId_(indexId),
      dictionary_(std::move(dictionary)),  // C3
      tableName_(tableName),
      site_(session, this) {
  anchor_ = std::make_shared<TvxRemoteCursor*>(this);
  site_.Priority = priority;
  site_.Timeout = timeout;
  const std::size_t colon = tableName_.find(':');
  table_ = colon == std::string::npos ? dictionary_.get()
                                      : dictionary_->GetTableDescriptorByPath(tableName_.substr(colon + 1));
  if (!table_) acRaise(10024);
  recordLength_ = table_->GetFieldsDescriptor()->GetRecordLength();
  rcBuildBookmarkHandlers();
  dictionary_->SetReadOnly();
}

void TvxRemoteCursor::rcBuildBookmarkHandlers() {
  TvxMainIndicesDescriptor* indices = table_->GetIndicesDescriptor();
  const int count = indices ? indices->Count() : 0;
  keyEngines_.resize(static_cast<std::size_t>(count));
  bookmarkHandlers_.resize(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    try {  // C8: what cannot be built stays empty
      TvxIndexDescriptor* index = indices->GetIndex(i);
      if (!index || !index->GetKeyDescriptor()) continue;
      keyEngines_[static_cast<std::size_t>(i)].reset(TvxBaseKeyEngine::CreateFor(index->GetKeyDescriptor()));
      bookmarkHandlers_[static_cast<std::size_t>(i)] =
          std::make_unique<TvxBookmarkHandler>(i, keyEngines_[static_cast<std::size_t>(i)].get());
    } catch (...) {
      bookmarkHandlers_[static_cast<std::size_t>(i)].reset();
      keyEngines_[static_cast<std::size_t>(i)].reset();
    }
  }
}

TvxBookmarkHandler* TvxRemoteCursor::rcBookmarkHandler() const {
  if (indexId_ < 0) return vxDefaultBookmarkHandler();
  const auto i = static_cast<std::size_t>(indexId_);
  return i < bookmarkHandlers_.size() ? bookmarkHandlers_[i].get() : nullptr;
}

void TvxRemoteCursor::BeforeDestruction() {
  TvxAbstractCursor::BeforeDestruction();
  // C4: server-side engines still registered send their remove first.
  acChainFree(recordFilter_, false);
  acChainFree(keyFilter_, false);
  *anchor_ = nullptr;  // C7: copies of its engines that live on no longer reach it
  SendFree(session_, this, site_.Priority, 0x3FF, serverId_);
}

bool TvxRemoteCursor::rcClientFilterActive() const {
  return (recordFilter_ && recordFilter_->GetActive() && recordFilter_->IsLocalFilter()) || rcClientKeyFilterActive();
}

bool TvxRemoteCursor::rcClientKeyFilterActive() const {
  return keyFilter_ && keyFilter_->GetActive() && keyFilter_->IsLocalFilter() && rcKeyEngine();
}

TvxBaseKeyEngine* TvxRemoteCursor::rcKeyEngine() const {
  if (indexId_ < 0 || static_cast<std::size_t>(indexId_) >= keyEngines_.size()) return nullptr;
  return keyEngines_[static_cast<std::size_t>(indexId_)].get();
}

bool TvxRemoteCursor::rcTestsRecords() const {
  return (recordFilter_ && recordFilter_->GetActive()) || rcClientKeyFilterActive();
}

bool TvxRemoteCursor::rcMatch(const void* record) {
  if (recordFilter_ && recordFilter_->GetActive() && !recordFilter_->MatchRecord(record)) return false;
  if (!rcClientKeyFilterActive()) return true;
  // The key filter sees the record's key of the current index, as on the
  // server (the key engine's own key filter applies first).
  TvxBaseKeyEngine* engine = rcKeyEngine();
  void* key = engine->AllocKey();
  bool passes = false;
  try {
    passes = engine->BuildKey(record, key, 0, false) == 0 && keyFilter_->MatchRecord(key);
  } catch (...) {
    engine->FreeKey(key);
    throw;
  }
  engine->FreeKey(key);
  return passes;
}

int32_t TvxRemoteCursor::rcFilterRequest(TvxObject* context, int32_t messageId, uint32_t handle) {
  uint8_t record[8];
  vxsr::PutU32(record, serverId_);
  vxsr::PutU32(record + 4, handle);
  return session_->ProcessRequest(context, site_.Priority, messageId, GetTimeout(), record, 8, nullptr, nullptr, 0);
}

bool TvxRemoteCursor::rcFilterAccepts(const void* record) {
  if (!rcTestsRecords()) return true;
  try {
    return rcMatch(record);
  } catch (...) {
    ConvertCurrentException();  // the failure stays the thread's pending error
    return false;
  }
}

bool TvxRemoteCursor::rcDeadlinePassed() const { return vxos::TickCount64() > filterDeadline_; }

uint64_t TvxRemoteCursor::rcDeadlineAfter(uint32_t milliseconds) {
  // C6: 0 is no time-out, as on the server's own cursors.
  return milliseconds == 0 ? UINT64_MAX : vxos::TickCount64() + milliseconds;
}

VX_REMOTE_OPTIONS(TvxRemoteCursor, 0x3F0)

void TvxRemoteCursor::SetTimeout(uint32_t milliseconds) {
  if (milliseconds == GetTimeout()) return;
  TvxAbstractCursor::SetTimeout(milliseconds);
  site_.Timeout = milliseconds;
  SendTimeout(session_, this, site_.Priority, 0x3F0, serverId_, milliseconds);
}

int32_t TvxRemoteCursor::rcBookmarkSize() const {
  auto* indices = table_->GetIndicesDescriptor();
  if (indexId_ < 0 || !indices || indexId_ >= indices->Count()) return 24;
  return table_->GetBookmarkSize(indexId_);
}

int32_t TvxRemoteCursor::rcKeyLength() const {
  auto* indices = table_->GetIndicesDescriptor();
  if (indexId_ < 0 || !indices || indexId_ >= indices->Count()) return 0;
  return table_->GetKeyLength(indexId_);
}

int32_t TvxRemoteCursor::rcFixed(int32_t messageId, const void* record, int32_t size, void** reply, int32_t* length) {
  return session_->ProcessRequest(this, site_.Priority, messageId, GetTimeout(), record, size, reply, length, 0);
}

int32_t TvxRemoteCursor::rcId(int32_t messageId) {
  uint8_t record[4];
  vxsr::PutU32(record, serverId_);
  return rcFixed(messageId, record, 4);
}

int32_t TvxRemoteCursor::rcIdByte(int32_t messageId, uint8_t value) {
  uint8_t record[5];
  vxsr::PutU32(record, serverId_);
  record[4] = value;
  return rcFixed(messageId, record, 5);
}

int32_t TvxRemoteCursor::rcLockTest(int32_t messageId, uint8_t lockType, bool& locked) {
  locked = false;
  uint8_t record[5];
  vxsr::PutU32(record, serverId_);
  record[4] = lockType;
  uint8_t out = 0;
  int32_t r = rcFixedValue(messageId, record, 5, &out, 1);
  if (r == 0) locked = out != 0;
  return r;
}

int32_t TvxRemoteCursor::rcFixedValue(int32_t messageId, const void* record, int32_t size, void* out, int32_t count) {
  TReply reply;
  int32_t r = rcFixed(messageId, record, size, &reply.Data, &reply.Length);
  if (r != 0) return r;
  if (reply.Length < count) return kLost;  // C2
  std::memcpy(out, reply.Data, static_cast<std::size_t>(count));
  return 0;
}

TvxRemoteCursor* TvxRemoteCursor::rcSameSession(TvxAbstractCursor* other) const {
  auto* remote = dynamic_cast<TvxRemoteCursor*>(other);
  return remote && remote->session_ == session_ ? remote : nullptr;
}

int32_t TvxRemoteCursor::GetTableName(std::string& name) {
  name = tableName_;
  return 0;
}

// ---- positioning --------------------------------------------------------------------------------

int32_t TvxRemoteCursor::SetToBegin() { return rcId(0x301); }
int32_t TvxRemoteCursor::SetToEnd() { return rcId(0x303); }

int32_t TvxRemoteCursor::SetToCursor(TvxAbstractCursor* cursor) {
  if (cursor == this) return 0;
  TvxRemoteCursor* other = rcSameSession(cursor);
  if (!other) return kCursorMismatch;
  uint8_t record[8];
  vxsr::PutU32(record, serverId_);
  vxsr::PutU32(record + 4, other->serverId_);
  return rcFixed(0x302, record, 8);
}

int32_t TvxRemoteCursor::SetToFilter(TvxBaseFilterDescriptor* filter, TvxBaseFilterDescriptor* keyFilter,
                                     bool backward) {
  if (!filter || keyFilter) return kNotSupported;
  try {
    TvxMemoryStream request(0);
    uint8_t id[4];
    vxsr::PutU32(id, serverId_);
    request.WriteBuffer(id, 4);
    if (int32_t r = filter->SaveToStream(&request)) return r;  // nothing sent
    const uint8_t back = backward ? 1 : 0;
    request.WriteBuffer(&back, 1);
    return rcFixed(0x304, request.GetMemory(), static_cast<int32_t>(request.GetSize()));
  } catch (...) {
    return ConvertCurrentException();
  }
}

int32_t TvxRemoteCursor::GetBookmark(void* bookmark, int32_t size) {
  if (!bookmark || size < 0) return kInvalidParameter;
  uint8_t record[8];
  vxsr::PutU32(record, serverId_);
  vxsr::PutI32(record + 4, size);
  return rcFixedValue(0x311, record, 8, bookmark, size);  // C2: a shorter bookmark is refused
}

int32_t TvxRemoteCursor::CompareBookmarks(const void* bookmark1, const void* bookmark2, int32_t size,
                                          int8_t& result) {
  result = 0;
  if (!bookmark1 || !bookmark2 || size < 0) return kInvalidParameter;
  if (TvxBookmarkHandler* handler = rcBookmarkHandler())  // C8
    return handler->CompareBookmarks(bookmark1, bookmark2, size, result);
  TvxRequestWriter w(&site_);
  w.WriteInteger(static_cast<int32_t>(serverId_));
  w.WriteInteger(static_cast<int64_t>(size));
  w.WriteListBegin();
  w.Write(bookmark1, size);
  w.WriteListEnd();
  w.WriteListBegin();
  w.Write(bookmark2, size);
  w.WriteListEnd();
  TvxReplyReader* reply = nullptr;
  int32_t r = w.Send(0x312, reply);
  if (r != 0) return r;
  return ReadRaw(reply, &result, 1);
}

int32_t TvxRemoteCursor::SetToBookmark(const void* bookmark, int32_t size) {
  if (!bookmark || size < 0) return kInvalidParameter;
  if (TvxBookmarkHandler* handler = rcBookmarkHandler())  // C8
    if (int32_t r = handler->CheckBookmark(bookmark, size)) return r;
  TvxRequestWriter w(&site_);
  w.WriteInteger(static_cast<int32_t>(serverId_));
  w.WriteInteger(static_cast<int64_t>(size));
  w.WriteListBegin();
  w.Write(bookmark, size);
  w.WriteListEnd();
  return w.Post(0x313);
}

int32_t TvxRemoteCursor::GetBookmarkAsVariant(const void* bookmark, int32_t size, TvxVariant& value) {
  value = TvxVariant();
  TvxBookmarkHandler* handler = rcBookmarkHandler();  // C8
  return handler ? handler->BookmarkToVariant(bookmark, size, value) : kNotSupported;
}

int32_t TvxRemoteCursor::GetRecNo(int32_t& number, bool flag) {
  return rcClientFilterActive() ? rcLocalGetRecNo(number, flag) : rcServerGetRecNo(number, flag);
}

int32_t TvxRemoteCursor::rcServerGetRecNo(int32_t& number, bool backward) {
  number = -1;
  uint8_t record[5];
  vxsr::PutU32(record, serverId_);
  record[4] = backward ? 0xFF : 0;
  uint8_t out[4];
  int32_t r = rcFixedValue(0x316, record, 5, out, 4);
  if (r == 0) number = vxsr::GetI32(out);
  return r;
}

int32_t TvxRemoteCursor::SetToRecNo(int32_t number, bool flag) {
  if (rcClientFilterActive()) return rcLocalSetToRecNo(number, flag);
  uint8_t record[9];
  vxsr::PutU32(record, serverId_);
  vxsr::PutI32(record + 4, number);
  record[8] = flag ? 0xFF : 0;
  return rcFixed(0x317, record, 9);
}

// ---- records ------------------------------------------------------------------------------------

template <class Send>
int32_t TvxRemoteCursor::rcFilteredRead(Send send, uint8_t lockType, void* record, void*& replyData,
                                        int32_t& replyLength) {
  replyData = nullptr;
  replyLength = 0;
  if ((recordFilter_ || keyFilter_) && localScanDepth_ == 0) filterDeadline_ = rcDeadlineAfter(filterTimeout_);
  TReply reply;
  for (bool first = true;; first = false) {
    reply.Reset();
    int32_t r = send(first, reply.Data, reply.Length);
    if (r == vxec::FilterTimedOut && localScanDepth_ > 0 && !rcDeadlinePassed()) continue;
    const bool testing = rcTestsRecords();
    if (reply.Length > 0 && reply.Length < recordLength_ && (record || testing)) return r != 0 ? r : kLost;  // C2
    if (r != 0) {
      if (record && reply.Length > 0) std::memcpy(record, reply.Data, static_cast<std::size_t>(recordLength_));
      return r;
    }
    // Nothing to test: with a client-side filter active the record was asked
    // for, and an answer without it cannot be let through as accepted (C5).
    if (reply.Length == 0) return testing && rcClientFilterActive() ? kLost : 0;
    if (testing && !rcMatch(reply.Data)) {
      if (lockType != 0) RecordRelLock(false);
      if (rcDeadlinePassed()) {
        if (record) std::memcpy(record, reply.Data, static_cast<std::size_t>(recordLength_));
        return localScanDepth_ > 0 ? vxec::OperationTimedOut : vxec::FilterTimedOut;
      }
      continue;  // C5: the server cursor moves on with the next request
    }
    if (record) std::memcpy(record, reply.Data, static_cast<std::size_t>(recordLength_));
    replyData = reply.Data;
    replyLength = reply.Length;
    reply.Data = nullptr;
    return 0;
  }
}

int32_t TvxRemoteCursor::rcRecordRead(int32_t messageId, uint8_t lockType, void* record) {
  uint8_t request[9];
  vxsr::PutU32(request, serverId_);
  request[4] = lockType;
  // C1; a client-side filter needs the record to test it.
  vxsr::PutU16(request + 5, static_cast<uint16_t>(record || rcClientFilterActive() ? recordLength_ : 0));
  vxsr::PutU16(request + 7, static_cast<uint16_t>(rcBookmarkSize()));
  int32_t r = 0;
  try {  // a filter's record test may raise (a callback, a BLOB it reads)
    if (messageId == 0x321) {
      TReply reply;
      r = rcFixed(messageId, request, 9, &reply.Data, &reply.Length);
      const bool testing = rcTestsRecords();
      if (reply.Length > 0 && reply.Length < recordLength_ && (record || testing)) return r != 0 ? r : kLost;  // C2
      if (r == 0 && reply.Length == 0 && rcClientFilterActive()) return kLost;  // C5: nothing to test
      if (r == 0 && reply.Length > 0 && testing && !rcMatch(reply.Data)) {
        r = vxec::NoCurrentRecord;
        if (lockType != 0) RecordRelLock(false);
      }
      if (record && reply.Length > 0) std::memcpy(record, reply.Data, static_cast<std::size_t>(recordLength_));
    } else {
      TReply accepted;
      r = rcFilteredRead(
          [&](bool, void*& data, int32_t& length) { return rcFixed(messageId, request, 9, &data, &length); },
          lockType, record, accepted.Data, accepted.Length);
    }
  } catch (...) {
    return ConvertCurrentException();
  }
  if (r == 0) esoNotifyExtenders(vxeaRecordRead, false, {lockType, static_cast<const void*>(record), int64_t{0}});
  return r;
}

int32_t TvxRemoteCursor::RecordGet(uint8_t lockType, void* record) { return rcRecordRead(0x321, lockType, record); }
int32_t TvxRemoteCursor::RecordGetNext(uint8_t lockType, void* record) {
  return rcRecordRead(0x322, lockType, record);
}
int32_t TvxRemoteCursor::RecordGetPrior(uint8_t lockType, void* record) {
  return rcRecordRead(0x323, lockType, record);
}

int32_t TvxRemoteCursor::rcRecordWrite(int32_t messageId, uint8_t lockOrRelease, bool isModify, void* record) {
  if (!record) return kInvalidParameter;
  TvxRequestWriter w(&site_);
  w.WriteInteger(static_cast<int32_t>(serverId_));
  if (isModify) w.WriteBoolean(lockOrRelease != 0);
  else w.WriteInteger(static_cast<int32_t>(lockOrRelease));
  w.WriteInteger(recordLength_);  // C1
  w.WriteListBegin();
  w.Write(record, recordLength_);
  w.WriteListEnd();
  w.WriteInteger(static_cast<int64_t>(rcBookmarkSize()));
  return w.Post(messageId);
}

int32_t TvxRemoteCursor::RecordInsert(uint8_t lockType, void* record) {
  // A record kept locked must be one the active filter lets through.
  if (lockType != 0 && record && !rcFilterAccepts(record)) return vxec::RecordLockFailed;
  TvxNotifyArg args[] = {lockType, static_cast<const void*>(record), int64_t{0}};
  if (int32_t r = esoNotifyExtenders(vxeaRecordInsert, true, args)) return r;
  int32_t r = rcRecordWrite(0x331, lockType, false, record);
  if (r == 0) esoNotifyExtenders(vxeaRecordInsert, false, args);
  return r;
}

int32_t TvxRemoteCursor::RecordModify(void* record, bool releaseLock) {
  if (!releaseLock && record && !rcFilterAccepts(record)) return vxec::RecordLockFailed;
  TvxNotifyArg args[] = {static_cast<const void*>(record), std::monostate{}, releaseLock, int64_t{0}};
  if (int32_t r = esoNotifyExtenders(vxeaRecordModify, true, args)) return r;
  int32_t r = rcRecordWrite(0x332, releaseLock ? 1 : 0, true, record);
  if (r == 0) esoNotifyExtenders(vxeaRecordModify, false, args);
  return r;
}

int32_t TvxRemoteCursor::RecordDelete(void* record) {
  TvxNotifyArg args[] = {static_cast<const void*>(record), int64_t{0}};
  if (int32_t r = esoNotifyExtenders(vxeaRecordDelete, true, args)) return r;
  const bool local = rcClientFilterActive();
  if (local) {
    // Only a record the filters accept is deleted: read it (locked) first,
    // into a buffer of our own - the caller's stays as the server's delete
    // leaves it.
    std::vector<uint8_t> scratch(static_cast<std::size_t>(recordLength_));
    if (int32_t r = RecordGet(2, scratch.data())) return r;
  }
  uint8_t request[6];
  vxsr::PutU32(request, serverId_);
  vxsr::PutU16(request + 4, static_cast<uint16_t>(record && !local ? recordLength_ : 0));  // C1
  TReply reply;
  int32_t r = rcFixed(0x333, request, 6, &reply.Data, &reply.Length);
  if (r != 0) return r;
  if (record && reply.Length > 0) {
    if (reply.Length < recordLength_) return kLost;  // C2
    std::memcpy(record, reply.Data, static_cast<std::size_t>(recordLength_));
  }
  TvxNotifyArg after[] = {static_cast<const void*>(reply.Length > 0 ? record : nullptr), int64_t{0}};
  esoNotifyExtenders(vxeaRecordDelete, false, after);
  return 0;
}

int32_t TvxRemoteCursor::IsRecordLocked(uint8_t lockType, bool& locked) {
  return rcLockTest(0x341, lockType, locked);
}

int32_t TvxRemoteCursor::RecordRelLock(bool all) {
  return rcIdByte(0x342, all ? 1 : 0);
}

int32_t TvxRemoteCursor::GetAutoIncValue(uint32_t& value) {
  value = 0;
  uint8_t record[4];
  vxsr::PutU32(record, serverId_);
  uint8_t out[4];
  int32_t r = rcFixedValue(0x351, record, 4, out, 4);
  if (r == 0) value = vxsr::GetU32(out);
  return r;
}

int32_t TvxRemoteCursor::SetAutoIncValue(uint32_t value) {
  uint8_t record[8];
  vxsr::PutU32(record, serverId_);
  vxsr::PutU32(record + 4, value);
  return rcFixed(0x352, record, 8);
}

// ---- filters ----------------------------------------------------------------------------------------

int32_t TvxRemoteCursor::rcRegisterFilter(int32_t messageId, TvxBaseFilterDescriptor* filter,
                                          uint32_t& serverHandle) {
  serverHandle = 0;
  TvxMemoryStream request(0);
  uint8_t id[4];
  vxsr::PutU32(id, serverId_);
  request.WriteBuffer(id, 4);
  if (int32_t r = filter->SaveToStream(&request)) return r;
  uint8_t out[4];
  int32_t r = rcFixedValue(messageId, request.GetMemory(), static_cast<int32_t>(request.GetSize()), out, 4);
  if (r == 0) serverHandle = vxsr::GetU32(out);
  return r;
}

int32_t TvxRemoteCursor::FilterAdd(TvxBaseFilterDescriptor* filter, TvxBaseFilterEngine*& handle) {
  handle = nullptr;
  if (!filter) return kInvalidParameter;
  try {
    uint32_t serverHandle = 0;
    const int32_t r = rcRegisterFilter(0x361, filter, serverHandle);
    // A reply that does not hold a handle leaves a filter the server may
    // hold but the cursor cannot name.
    if (r == kLost) return r;
    std::unique_ptr<TvxBaseFilterEngine> engine;
    if (r == 0) engine.reset(new TvxRemoteFilterEngine(this, serverHandle));
    // Not streamable, or refused by the server: evaluated here.
    else engine.reset(TvxBaseFilterEngine::CreateFor(filter, this));
    handle = acChainAdd(recordFilter_, engine.release());
    return 0;
  } catch (...) {
    return ConvertCurrentException();
  }
}

int32_t TvxRemoteCursor::SetFilterTimeout(uint32_t milliseconds) {
  if (milliseconds == filterTimeout_) return 0;
  uint8_t record[8];
  vxsr::PutU32(record, serverId_);
  vxsr::PutU32(record + 4, milliseconds);
  int32_t r = rcFixed(0x362, record, 8);
  if (r == 0) filterTimeout_ = milliseconds;
  return r;
}

int32_t TvxRemoteCursor::rcChainActivate(TvxBaseFilterEngine* chain, TvxBaseFilterEngine* handle, bool activate,
                                         int32_t allId) {
  if (!chain) return kFilterInvalid;
  try {
    int32_t r = activate ? chain->Activate(handle) : chain->Deactivate(handle);
    // The server-side engines send nothing for "all": one message does it.
    if (r == 0 && !handle && HasServerEngines(chain)) r = rcFilterRequest(this, allId, 0);
    return r;
  } catch (...) {
    return ConvertCurrentException();
  }
}

int32_t TvxRemoteCursor::rcChainRemove(TvxBaseFilterEngine*& chain, TvxBaseFilterEngine* handle, int32_t allId) {
  try {
    if (handle) return acChainRemove(chain, handle);  // a removed server-side engine tells the server itself
    if (!chain) return 0;
    const bool server = HasServerEngines(chain);
    chain->Detach();  // the server hears of the whole filter at once
    if (server) {
      rcFilterRequest(this, allId, 0);
      ServerDroppedAll(chain);
    }
    acChainFree(chain, false);
    return 0;
  } catch (...) {
    return ConvertCurrentException();
  }
}

int32_t TvxRemoteCursor::FilterActivate(TvxBaseFilterEngine* handle) {
  return rcChainActivate(recordFilter_, handle, true, 0x363);
}
int32_t TvxRemoteCursor::FilterDeactivate(TvxBaseFilterEngine* handle) {
  return rcChainActivate(recordFilter_, handle, false, 0x364);
}
int32_t TvxRemoteCursor::FilterRemove(TvxBaseFilterEngine* handle) { return rcChainRemove(recordFilter_, handle, 0x365); }

int32_t TvxRemoteCursor::KeyFilterAdd(TvxBaseFilterDescriptor* filter, TvxBaseFilterEngine*& handle) {
  handle = nullptr;
  if (!filter) return kInvalidParameter;
  try {
    uint32_t serverHandle = 0;
    const int32_t r = rcRegisterFilter(0x36A, filter, serverHandle);
    if (r == kLost) return r;
    std::unique_ptr<TvxBaseFilterEngine> engine;
    if (r == 0) engine.reset(new TvxRemoteKeyFilterEngine(this, serverHandle));
    // Not streamable, or refused by the server: evaluated here on the keys
    // of the current index.
    else engine.reset(TvxBaseFilterEngine::CreateFor(filter, new TvxRemoteKeyFieldsSource(anchor_)));
    handle = acChainAdd(keyFilter_, engine.release());
    return 0;
  } catch (...) {
    return ConvertCurrentException();
  }
}
int32_t TvxRemoteCursor::KeyFilterActivate(TvxBaseFilterEngine* handle) {
  return rcChainActivate(keyFilter_, handle, true, 0x36B);
}
int32_t TvxRemoteCursor::KeyFilterDeactivate(TvxBaseFilterEngine* handle) {
  return rcChainActivate(keyFilter_, handle, false, 0x36C);
}
int32_t TvxRemoteCursor::KeyFilterRemove(TvxBaseFilterEngine* handle) {
  return rcChainRemove(keyFilter_, handle, 0x36D);
}

// ---- indexes, keys and ranges -------------------------------------------------------------------

int32_t TvxRemoteCursor::SwitchToIndex(const std::string& indexName, int32_t indexNumber, bool keepPosition) {
  if (int32_t r = CheckIndexName(indexName)) return r;
  uint8_t record[265];
  vxsr::PutU32(record, serverId_);
  vxrePutShortString(record + 4, indexName);
  vxsr::PutI32(record + 260, indexNumber);
  record[264] = keepPosition ? 1 : 0;
  uint8_t out[4];
  int32_t r = rcFixedValue(0x371, record, 265, out, 4);
  if (r != 0) return r;
  const int32_t id = vxsr::GetI32(out);
  auto* indices = table_->GetIndicesDescriptor();
  // An index the dictionary does not have would give wrong key and bookmark lengths (C1).
  if (id < -1 || (id >= 0 && (!indices || id >= indices->Count()))) return kLost;
  indexId_ = id;
  // The key filter's keys belong to the old index: it stops here (the server
  // keeps it and hears nothing).
  if (keyFilter_) keyFilter_->Deactivate(nullptr);
  return 0;
}

int32_t TvxRemoteCursor::SetToKey(uint8_t searchAction, int32_t fieldCount, int32_t partialLength, bool keyIsRecord,
                                  const void* key) {
  if (!key) return kInvalidParameter;
  const int32_t n = keyIsRecord ? recordLength_ : rcKeyLength();  // C1
  std::vector<uint8_t> record(14 + static_cast<std::size_t>(n));
  vxsr::PutU32(record.data(), serverId_);
  vxsr::PutI32(record.data() + 4, fieldCount);
  vxsr::PutI32(record.data() + 8, partialLength);
  record[12] = searchAction;
  record[13] = keyIsRecord ? 0xFF : 0;
  std::memcpy(record.data() + 14, key, static_cast<std::size_t>(n));
  return rcFixed(0x373, record.data(), static_cast<int32_t>(record.size()));
}

int32_t TvxRemoteCursor::RecordGetForKey(int32_t fieldCount, int32_t partialLength, bool keyIsRecord,
                                         const void* key, void* record, uint8_t searchMode, bool firstCall) {
  if (!key) return kInvalidParameter;
  const int32_t n = keyIsRecord ? recordLength_ : rcKeyLength();  // C1
  std::vector<uint8_t> request(19 + static_cast<std::size_t>(n));
  uint8_t* p = request.data();
  vxsr::PutU32(p, serverId_);
  vxsr::PutI32(p + 4, fieldCount);
  vxsr::PutI32(p + 8, partialLength);
  p[12] = searchMode;
  vxsr::PutU16(p + 14, static_cast<uint16_t>(record || rcClientFilterActive() ? recordLength_ : 0));
  vxsr::PutU16(p + 16, static_cast<uint16_t>(rcBookmarkSize()));
  p[18] = keyIsRecord ? 0xFF : 0;
  std::memcpy(p + 19, key, static_cast<std::size_t>(n));
  TReply reply;
  int32_t r = 0;
  try {
    r = rcFilteredRead(
        [&](bool first, void*& data, int32_t& length) {
          p[13] = first && firstCall ? 1 : 0;  // a repeated request goes on from where the server stands
          return rcFixed(0x374, p, static_cast<int32_t>(request.size()), &data, &length);
        },
        0, record, reply.Data, reply.Length);
  } catch (...) {
    return ConvertCurrentException();
  }
  if (r != 0) return r;
  esoNotifyExtenders(vxeaRecordRead, false,
                     {uint8_t{0}, static_cast<const void*>(reply.Length > 0 ? reply.Data : nullptr), int64_t{0}});
  return 0;
}

int32_t TvxRemoteCursor::ResetRange() { return rcId(0x375); }

int32_t TvxRemoteCursor::SetRange(int32_t startFieldCount, int32_t startPartialLength, bool startIsRecord,
                                  const void* startKey, bool startInclusive, int32_t endFieldCount,
                                  int32_t endPartialLength, bool endIsRecord, const void* endKey,
                                  bool endInclusive) {
  const int32_t l1 = startKey ? (startIsRecord ? recordLength_ : rcKeyLength()) : 0;  // C1
  const int32_t l2 = endKey ? (endIsRecord ? recordLength_ : rcKeyLength()) : 0;
  std::vector<uint8_t> request(32 + static_cast<std::size_t>(l1 + l2));
  uint8_t* p = request.data();
  vxsr::PutU32(p, serverId_);
  vxsr::PutI32(p + 4, startFieldCount);
  vxsr::PutI32(p + 8, startPartialLength);
  vxsr::PutI32(p + 12, l1);
  p[16] = startInclusive ? 1 : 0;
  p[17] = startIsRecord ? 0xFF : 0;
  vxsr::PutI32(p + 18, endFieldCount);
  vxsr::PutI32(p + 22, endPartialLength);
  vxsr::PutI32(p + 26, l2);
  p[30] = endInclusive ? 1 : 0;
  p[31] = endIsRecord ? 0xFF : 0;
  if (l1) std::memcpy(p + 32, startKey, static_cast<std::size_t>(l1));
  if (l2) std::memcpy(p + 32 + l1, endKey, static_cast<std::size_t>(l2));
  return rcFixed(0x376, p, static_cast<int32_t>(request.size()));
}

int32_t TvxRemoteCursor::CompareKeys(int32_t fieldCount, int32_t partialLength, bool key1IsRecord, const void* key1,
                                     bool key2IsRecord, const void* key2, int8_t& result) {
  result = 0;
  const int32_t l1 = key1 ? (key1IsRecord ? recordLength_ : rcKeyLength()) : 0;  // C1
  const int32_t l2 = key2 ? (key2IsRecord ? recordLength_ : rcKeyLength()) : 0;
  std::vector<uint8_t> request(22 + static_cast<std::size_t>(l1 + l2));
  uint8_t* p = request.data();
  vxsr::PutU32(p, serverId_);
  vxsr::PutI32(p + 4, fieldCount);
  vxsr::PutI32(p + 8, partialLength);
  vxsr::PutI32(p + 12, l1);
  p[16] = key1IsRecord ? 0xFF : 0;
  vxsr::PutI32(p + 17, l2);
  p[21] = key2IsRecord ? 0xFF : 0;
  if (l1) std::memcpy(p + 22, key1, static_cast<std::size_t>(l1));
  if (l2) std::memcpy(p + 22 + l1, key2, static_cast<std::size_t>(l2));
  uint8_t out = 0;
  int32_t r = rcFixedValue(0x377, p, static_cast<int32_t>(request.size()), &out, 1);
  if (r == 0) result = static_cast<int8_t>(out);
  return r;
}

// ---- batches, copying, deleting and counting ------------------------------------------------------

int32_t TvxRemoteCursor::RecordGetBatch(int32_t recordCount, TvxRecordGetBatchExOptions options, TvxStream* reply,
                                        int32_t byteLimit, bool forward) {
  if (rcClientFilterActive()) return rcLocalBatch(recordCount, options, reply, byteLimit, forward);
  const uint8_t back = vxBatchOption(gboBackwards);
  options = forward ? static_cast<uint8_t>(options & ~back) : static_cast<uint8_t>(options | back);
  uint8_t record[13];
  vxsr::PutU32(record, serverId_);
  vxsr::PutI32(record + 4, recordCount);
  if (byteLimit < 1) {
    record[8] = options;
    return session_->ProcessRequest(this, site_.Priority, 0x381, GetTimeout(), record, 9, reply, nullptr, 1);
  }
  vxsr::PutI32(record + 8, byteLimit);
  record[12] = options;
  return session_->ProcessRequest(this, site_.Priority, 0x385, GetTimeout(), record, 13, reply, nullptr, 1);
}

int32_t TvxRemoteCursor::rcLocalBatch(int32_t recordCount, TvxRecordGetBatchExOptions options, TvxStream* reply,
                                      int32_t byteLimit, bool forward) {
  if (!reply) return kInvalidParameter;
  TvxFieldsDescriptor* fields = table_->GetFieldsDescriptor();
  std::vector<int> blobFields;
  if (options & vxBatchOption(gboBlobs)) fields->GetBlobFields(&blobFields);
  // The records the filter passes, read as any caller reads them.
  TvxBatchSource source;
  source.Next = [&](void* record) { return forward ? RecordGetNext(0, record) : RecordGetPrior(0, record); };
  source.Bookmark = [&](void* bookmark, int32_t size) { return GetBookmark(bookmark, size); };
  source.BlobLength = [&](int32_t field, uint32_t& length, uint64_t blob) {
    return BlobGetLength(field, length, blob, false);
  };
  source.BlobRead = [&](int32_t field, uint64_t blob, uint32_t length, TvxStream* target) {
    return BlobRead(field, 0, blob, length, target, false);
  };
  TvxMemoryStream batch(0);
  try {
    vxFillRecordBatch(batch, fields, recordCount, byteLimit < 1 ? INT32_MAX : byteLimit,
                      (options & vxBatchOption(gboBookmarks)) != 0, rcBookmarkSize(), blobFields, source);
  } catch (...) {
    return ConvertCurrentException();
  }
  reply->SetSize(0);
  reply->SetPosition(0);
  reply->Write(batch.GetMemory(), batch.GetSize());
  const auto last = static_cast<int32_t>(vxsr::GetU32(batch.GetMemory()));
  const auto count = static_cast<int32_t>(vxsr::GetU32(batch.GetMemory() + 4));
  return last == vxec::FilterTimedOut && count == 0 ? vxec::FilterTimedOut : 0;
}

int32_t TvxRemoteCursor::RecordInsertBatch(int32_t count, const void* records) {
  if (count < 0 || (count > 0 && !records)) return kInvalidParameter;
  try {
    TvxMemoryStream batch(0);
    if (int32_t r = rcBuildInsertBatch(serverId_, count, static_cast<const uint8_t*>(records), batch)) return r;
    return rcFixed(0x382, batch.GetMemory(), batch.GetSize());
  } catch (...) {
    return ConvertCurrentException();
  }
}

int32_t TvxRemoteCursor::rcBuildInsertBatch(uint32_t targetId, int32_t count, const uint8_t* records,
                                            TvxMemoryStream& batch) {
  TvxFieldsDescriptor* fields = table_->GetFieldsDescriptor();
  std::vector<int> blobFields;
  fields->GetBlobFields(&blobFields);
  auto put32 = [&](uint32_t value) {
    uint8_t b[4];
    vxsr::PutU32(b, value);
    batch.WriteBuffer(b, 4);
  };
  put32(targetId);
  put32(static_cast<uint32_t>(count));
  std::vector<uint8_t> image(static_cast<std::size_t>(recordLength_));
  for (int32_t i = 0; i < count; ++i) {
    std::memcpy(image.data(), records + static_cast<std::size_t>(i) * image.size(), image.size());
    // The BLOB items of the record after its image, in the order of its fields.
    TvxMemoryStream items(0);
    for (int f : blobFields) {
      uint8_t* data = nullptr;
      int32_t length = 0;
      TvxFieldType type{};
      if (fields->IsRecordFieldNull(f, image.data()) ||
          !fields->GetFieldDataPtr(f, image.data(), data, length, type) || !data)
        continue;
      uint64_t blob = 0;
      for (int32_t b = 0; b < length && b < 8; ++b) blob |= uint64_t{data[b]} << (8 * b);
      uint32_t size = 0;
      TvxMemoryStream content(0);
      if (int32_t r = BlobGetLength(f, size, blob, false)) return r;
      if (size > 0)
        if (int32_t r = BlobRead(f, 0, blob, size, &content, false)) return r;
      // The item's offset in the stream: past the block's length word, the
      // image and the items before it.
      const int64_t offset = int64_t{batch.GetSize()} + 4 + recordLength_ + items.GetSize();
      if (offset > INT32_MAX - 4 - int64_t{content.GetSize()}) return kInvalidParameter;
      std::memset(data, 0, static_cast<std::size_t>(length));
      for (int32_t b = 0; b < length && b < 4; ++b) data[b] = static_cast<uint8_t>(offset >> (8 * b));
      uint8_t head[4];
      vxsr::PutU32(head, static_cast<uint32_t>(content.GetSize()));
      items.WriteBuffer(head, 4);
      if (content.GetSize() > 0) items.WriteBuffer(content.GetMemory(), content.GetSize());
    }
    if (int64_t{batch.GetSize()} + 4 + recordLength_ + items.GetSize() > INT32_MAX) return kInvalidParameter;
    put32(static_cast<uint32_t>(recordLength_ + items.GetSize()));  // C1
    batch.WriteBuffer(image.data(), recordLength_);
    if (items.GetSize() > 0) batch.WriteBuffer(items.GetMemory(), items.GetSize());
  }
  return 0;
}

int32_t TvxRemoteCursor::CopyRecords(TvxAbstractCursor* destination, uint8_t blobCopyMode,
                                     int32_t recordsPerTransaction) {
  if (blobCopyMode == 2) return kInvalidParameter;
  TvxRemoteCursor* other = rcSameSession(destination);
  if (!other) return kOtherSession;
  if (rcClientFilterActive()) return rcLocalCopy(other, blobCopyMode, recordsPerTransaction);
  uint8_t record[13];
  vxsr::PutU32(record, serverId_);
  vxsr::PutU32(record + 4, other->serverId_);
  record[8] = blobCopyMode;
  vxsr::PutI32(record + 9, recordsPerTransaction);
  return rcFixed(0x383, record, 13);
}

int32_t TvxRemoteCursor::CopyRecordsEx(TvxAbstractCursor* destination, uint8_t blobCopyMode,
                                       int32_t recordsPerTransaction, bool flag) {
  if (blobCopyMode == 2) return kInvalidParameter;
  TvxRemoteCursor* other = rcSameSession(destination);
  if (!other) return kOtherSession;
  if (rcClientFilterActive()) return rcLocalCopy(other, blobCopyMode, recordsPerTransaction);
  uint8_t record[14];
  vxsr::PutU32(record, serverId_);
  vxsr::PutU32(record + 4, other->serverId_);
  record[8] = blobCopyMode;
  vxsr::PutI32(record + 9, recordsPerTransaction);
  record[13] = flag ? 1 : 0;
  return rcFixed(0x386, record, 14);
}

int32_t TvxRemoteCursor::rcLocalCopy(TvxRemoteCursor* target, uint8_t blobCopyMode, int32_t perTransaction) {
  // The server's checks of a copy, in its order, on what the client holds.
  if (target == this ||
      (target->GetDatabase() == GetDatabase() && !tableName_.empty() && SameTableName(target->tableName_, tableName_)))
    return vxec::SameTableCursors;
  TvxFieldsDescriptor* fields = table_->GetFieldsDescriptor();
  std::vector<int> blobFields;
  if (target->recordLength_ != recordLength_ ||
      !fields->IsCompatibleWith(*target->table_->GetFieldsDescriptor(), &blobFields))
    return vxec::IncompatibleCursors;
  if (target->dictionary_->GetVersion() < 2) return vxec::HigherTableLevelRequired;
  int autoInc = -1;
  if (!target->table_->GetFieldsDescriptor()->FindAutoIncField(autoInc)) autoInc = -1;
  // The records gathered for the next batch; a batch is one transaction
  // level of the target's server cursor.
  constexpr int32_t kBatch = 256;
  const int32_t perBatch = perTransaction > 0 ? std::min(perTransaction, kBatch) : kBatch;
  const auto length = static_cast<std::size_t>(recordLength_);
  std::vector<uint8_t> gathered;
  int32_t count = 0;
  uint32_t maximum = 0;
  auto flush = [&]() -> int32_t {
    if (count == 0) return 0;
    TvxMemoryStream batch(0);
    int32_t r = rcBuildInsertBatch(target->serverId_, count, gathered.data(), batch);
    if (r == 0) r = target->rcFixed(0x382, batch.GetMemory(), batch.GetSize());
    gathered.clear();
    count = 0;
    return r;
  };
  TvxAbstractDatabase* db = target->GetDatabase();
  const bool oneTransaction = perTransaction <= 0;
  int32_t r = oneTransaction ? db->StartTransaction(false, false) : 0;
  if (r != 0) return r;
  try {
    r = rcLocalScan([&](const std::vector<uint8_t>&) {
      std::vector<uint8_t> record(length);
      int32_t s = SetToBegin();
      while (s == 0) {
        s = RecordGetNext(0, record.data());
        if (s == vxec::FilterTimedOut) {
          s = 0;
          continue;
        }
        if (s != 0) break;
        // BLOBs copied with mode 1 (their content read here), left out
        // (null) with mode 0.
        if (blobCopyMode == 0)
          for (int f : blobFields) fields->SetRecordFieldNull(f, record.data(), true);
        if (autoInc >= 0) {
          TvxVariant v;
          fields->GetFieldAsVariant(record.data(), autoInc, v);
          if (!v.IsNull()) maximum = std::max(maximum, static_cast<uint32_t>(v.AsInt64()));
        }
        gathered.insert(gathered.end(), record.begin(), record.end());
        if (++count == perBatch) s = flush();
      }
      if (s == vxec::RecordAtEnd) s = flush();
      return s;
    });
    // The target's counter goes past every value copied, as the server's
    // copy leaves it.
    uint32_t value = 0;
    if (r == 0 && autoInc >= 0 && (r = target->GetAutoIncValue(value)) == 0 && maximum > value)
      r = target->SetAutoIncValue(maximum);
  } catch (...) {
    r = ConvertCurrentException();
  }
  if (!oneTransaction) return r;
  if (r == 0) return db->Commit();
  db->Rollback();
  return r;
}

int32_t TvxRemoteCursor::DeleteRecords() { return rcClientFilterActive() ? rcLocalDelete() : rcId(0x384); }

int32_t TvxRemoteCursor::rcLocalDelete() {
  std::vector<uint8_t> buffer(static_cast<std::size_t>(recordLength_));
  if (int32_t r = SetToBegin()) return r;
  TvxAbstractDatabase* db = GetDatabase();
  int32_t r = db->StartTransaction(false, false);
  const bool started = r == 0;
  if (started) {
    try {
      auto next = [&] {
        int32_t n;
        do n = RecordGetNext(2, buffer.data());
        while (n == vxec::FilterTimedOut);
        return n;
      };
      r = next();
      while (r == 0) {
        r = RecordDelete(buffer.data());
        if (r != 0 && r != vxec::RecordDeleted && r != vxec::NoCurrentRecord && r != vxec::RecordNotFound) break;
        r = next();
      }
      if (r == vxec::RecordAtEnd) r = 0;
    } catch (...) {
      r = vxec::UnexpectedException;
    }
  }
  if (started && r == 0) return db->Commit();
  db->Rollback();
  return r;
}

int32_t TvxRemoteCursor::GetRecordCount(uint32_t& count) {
  count = 0;
  if (rcClientFilterActive()) return rcLocalCount(count);
  uint8_t record[4];
  vxsr::PutU32(record, serverId_);
  uint8_t out[4];
  int32_t r = rcFixedValue(0x3D1, record, 4, out, 4);
  if (r == 0) count = vxsr::GetU32(out);
  return r;
}

TvxRemoteCursor::TLocalScanDepth::TLocalScanDepth(TvxRemoteCursor& cursor) : Cursor(cursor) {
  if (++Cursor.localScanDepth_ == 1) Cursor.filterDeadline_ = rcDeadlineAfter(Cursor.GetTimeout());
}

TvxRemoteCursor::TLocalScanDepth::~TLocalScanDepth() { --Cursor.localScanDepth_; }

template <class Scan>
int32_t TvxRemoteCursor::rcLocalScan(Scan scan) {
  const TLocalScanDepth depth(*this);
  std::vector<uint8_t> bookmark(static_cast<std::size_t>(rcBookmarkSize()));
  if (int32_t r = GetBookmark(bookmark.data(), static_cast<int32_t>(bookmark.size()))) return r;
  const int32_t r = scan(bookmark);
  // The cursor goes back where it was, whatever the scan gave; a scan that
  // failed (ran out of time, lost the server) reports its failure.
  const int32_t back = SetToBookmark(bookmark.data(), static_cast<int32_t>(bookmark.size()));
  return r != 0 ? r : back;
}

int32_t TvxRemoteCursor::rcLocalCount(uint32_t& count) {
  count = 0;
  uint32_t accepted = 0;
  const int32_t r = rcLocalScan([&](const std::vector<uint8_t>&) {
    int32_t s = SetToBegin();
    if (s == 0) {
      while ((s = RecordGetNext(0, nullptr)) == 0) ++accepted;
      if (s == vxec::RecordAtEnd) s = 0;
    }
    return s;
  });
  if (r == 0) count = accepted;
  return r;
}

int32_t TvxRemoteCursor::rcLocalGetRecNo(int32_t& number, bool backward) {
  // Off a record (before the first, after the last, on a gap) the server's
  // answer is the answer; on one, the filter has to accept it.
  if (int32_t r = rcServerGetRecNo(number, backward)) return r;
  number = -1;
  if (int32_t r = RecordGet(0, nullptr)) return r;
  int32_t counted = 0;
  const int32_t r = rcLocalScan([&](const std::vector<uint8_t>& current) {
    const auto size = static_cast<int32_t>(current.size());
    std::vector<uint8_t> at(current.size());
    int32_t s = backward ? SetToEnd() : SetToBegin();
    while (s == 0 && (s = backward ? RecordGetPrior(0, nullptr) : RecordGetNext(0, nullptr)) == 0) {
      ++counted;
      int8_t order = 1;
      if ((s = GetBookmark(at.data(), size)) == 0) s = CompareBookmarks(at.data(), current.data(), size, order);
      if (s == 0 && order == 0) return 0;
    }
    return s != 0 ? s : vxec::NoCurrentRecord;
  });
  if (r == 0) number = counted;
  return r;
}

int32_t TvxRemoteCursor::rcLocalSetToRecNo(int32_t number, bool backward) {
  // Counted from the end asked for; a number before the first record
  // leaves the cursor at that end, one past the last at the other.
  int32_t r = backward ? SetToEnd() : SetToBegin();
  if (r != 0) return r;
  if (number < 1) return backward ? vxec::RecordAtEnd : vxec::RecordAtBeginning;
  const TLocalScanDepth depth(*this);
  for (int32_t i = 0; i < number && r == 0; ++i) r = backward ? RecordGetPrior(0, nullptr) : RecordGetNext(0, nullptr);
  return r;
}

int32_t TvxRemoteCursor::rcTaskReply(const void* record, int32_t size, TvxAbstractTaskInfo*& task) {
  task = nullptr;
  uint8_t out[4];
  int32_t r = rcFixedValue(0x3D2, record, size, out, 4);
  if (r != 0) return r;
  try {
    auto* t = vxNewServerObject<TvxRemoteTaskInfo>(session_, vxsr::GetU32(out));
    t->SetThreadPriority(site_.Priority);
    task = t;
  } catch (...) {
    return ConvertCurrentException();
  }
  return 0;
}

int32_t TvxRemoteCursor::GetRecordCountAsync(TvxAbstractTaskInfo*& task) {
  task = nullptr;
  if (rcClientFilterActive()) {
    // Counted here, as GetRecordCount counts: the task is done when it is made.
    uint32_t count = 0;
    if (int32_t r = rcLocalCount(count)) return r;
    try {
      task = vxNewServerObject<TvxCompletedCountTask>(session_, count, 0);
    } catch (...) {
      return ConvertCurrentException();
    }
    return 0;
  }
  uint8_t record[4];
  vxsr::PutU32(record, serverId_);
  return rcTaskReply(record, 4, task);
}

int32_t TvxRemoteCursor::GetRecordCountEx(uint8_t mode, uint32_t& count) {
  // Modes 3 and 4 count what the filters pass: a client-side one counts here.
  if (mode == 4 || (mode == 3 && rcClientFilterActive())) return GetRecordCount(count);
  count = 0;
  uint8_t record[5];
  vxsr::PutU32(record, serverId_);
  record[4] = mode;
  uint8_t out[4];
  int32_t r = rcFixedValue(0x3D3, record, 5, out, 4);
  if (r == 0) count = vxsr::GetU32(out);
  return r;
}

int32_t TvxRemoteCursor::GetRecordCountAsyncEx(uint8_t mode, TvxAbstractTaskInfo*& task) {
  if (mode == 4 || (mode == 3 && rcClientFilterActive())) return GetRecordCountAsync(task);
  uint8_t record[5];
  vxsr::PutU32(record, serverId_);
  record[4] = mode;
  return rcTaskReply(record, 5, task);
}

// ---- BLOBs ----------------------------------------------------------------------------------------

int32_t TvxRemoteCursor::BlobCreate(int32_t field, uint64_t& blobNumber) {
  blobNumber = 0;
  TvxRequestWriter w(&site_);
  w.WriteInteger(static_cast<int32_t>(serverId_));
  w.WriteInteger(field);
  return ReadU64Reply(w, 0x891, blobNumber);
}

int32_t TvxRemoteCursor::BlobLinkCreate(int32_t field, const std::string& fileName, uint64_t& blobNumber) {
  blobNumber = 0;
  TvxRequestWriter w(&site_);
  w.WriteInteger(static_cast<int32_t>(serverId_));
  w.WriteInteger(field);
  w.WriteString(fileName);
  return ReadU64Reply(w, 0x892, blobNumber);
}

int32_t TvxRemoteCursor::BlobDelete(int32_t field, uint64_t blobNumber) {
  TvxRequestWriter w(&site_);
  w.WriteInteger(static_cast<int32_t>(serverId_));
  w.WriteInteger(field);
  w.WriteInteger(static_cast<int64_t>(blobNumber));
  return w.Post(0x893);
}

int32_t TvxRemoteCursor::BlobFree(int32_t field, uint64_t blobNumber) {
  TvxRequestWriter w(&site_);
  w.WriteInteger(static_cast<int32_t>(serverId_));
  w.WriteInteger(field);
  w.WriteInteger(static_cast<int64_t>(blobNumber));
  return w.Post(0x894);
}

int32_t TvxRemoteCursor::BlobRead(int32_t field, uint32_t position, uint64_t blobNumber, uint32_t count,
                                  TvxStream* stream, bool flag) {
  TvxRequestWriter w(&site_);
  w.WriteInteger(static_cast<int32_t>(serverId_));
  w.WriteInteger(field);
  w.WriteInteger(static_cast<int64_t>(blobNumber));
  w.WriteInteger(static_cast<int64_t>(position));
  w.WriteInteger(static_cast<int64_t>(count));
  w.WriteBoolean(flag);
  w.FlushBuffer();
  TvxMemoryStream& request = w.GetRequestStream();
  return session_->ProcessRequest(this, site_.Priority, 0x895, GetTimeout(), request.GetMemory(), request.GetSize(),
                                  stream, nullptr, 2);
}

int32_t TvxRemoteCursor::BlobWrite(int32_t field, uint32_t position, uint64_t blobNumber, uint32_t count,
                                   const void* data) {
  if (count > 0 && !data) return kInvalidParameter;
  TvxRequestWriter w(&site_);
  w.WriteInteger(static_cast<int32_t>(serverId_));
  w.WriteInteger(field);
  w.WriteInteger(static_cast<int64_t>(blobNumber));
  w.WriteInteger(static_cast<int64_t>(position));
  w.WriteInteger(static_cast<int64_t>(count));
  if (count) w.Write(data, static_cast<int32_t>(count));
  return w.Post(0x896);
}

int32_t TvxRemoteCursor::BlobTruncate(int32_t field, uint32_t newLength, uint64_t blobNumber) {
  TvxRequestWriter w(&site_);
  w.WriteInteger(static_cast<int32_t>(serverId_));
  w.WriteInteger(field);
  w.WriteInteger(static_cast<int64_t>(blobNumber));
  w.WriteInteger(static_cast<int64_t>(newLength));
  return w.Post(0x897);
}

int32_t TvxRemoteCursor::BlobGetLength(int32_t field, uint32_t& length, uint64_t blobNumber, bool flag) {
  length = 0;
  TvxRequestWriter w(&site_);
  w.WriteInteger(static_cast<int32_t>(serverId_));
  w.WriteInteger(field);
  w.WriteInteger(static_cast<int64_t>(blobNumber));
  w.WriteBoolean(flag);
  return ReadU32Reply(w, 0x89A, length);
}

// ---- streams, table locks and others ---------------------------------------------------------------

int32_t TvxRemoteCursor::StreamGetNames(vxos::TStringList& list) {
  TvxMemoryStream reply(0);
  uint8_t record[4];
  vxsr::PutU32(record, serverId_);
  int32_t r = session_->ProcessRequest(this, site_.Priority, 0x3A1, GetTimeout(), record, 4, &reply, nullptr, 1);
  list.Clear();
  if (r != 0) return r;
  std::string text(reinterpret_cast<const char*>(reply.GetMemory()), static_cast<std::size_t>(reply.GetSize()));
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    list.Add(line);
    start = end + 1;
  }
  return 0;
}

int32_t TvxRemoteCursor::StreamWrite(const std::string& streamName, TvxStream* stream) {
  if (!stream) return kInvalidParameter;
  stream->SetPosition(0);
  const int64_t size = stream->GetSize();
  TvxRequestWriter w(&site_);
  w.WriteInteger(static_cast<int32_t>(serverId_));
  w.WriteString(streamName);
  w.WriteInteger(size);
  std::vector<uint8_t> bytes(static_cast<std::size_t>(size));
  if (size) {
    stream->ReadBuffer(bytes.data(), static_cast<int32_t>(size));
    w.Write(bytes.data(), static_cast<int32_t>(size));
  }
  return w.Post(0x3A2);
}

int32_t TvxRemoteCursor::StreamRead(const std::string& streamName, TvxStream* stream) {
  uint8_t record[260];
  vxsr::PutU32(record, serverId_);
  vxrePutShortString(record + 4, streamName);
  return session_->ProcessRequest(this, site_.Priority, 0x3A3, GetTimeout(), record, 260, stream, nullptr, 1);
}

int32_t TvxRemoteCursor::StreamDelete(const std::string& streamName) {
  uint8_t record[260];
  vxsr::PutU32(record, serverId_);
  vxrePutShortString(record + 4, streamName);
  return rcFixed(0x3A4, record, 260);
}

int32_t TvxRemoteCursor::IsTableLocked(uint8_t lockType, bool& locked) {
  return rcLockTest(0x3B1, lockType, locked);
}

int32_t TvxRemoteCursor::TableLockAcquire(uint8_t lockType) {
  return rcIdByte(0x3B2, lockType);
}

int32_t TvxRemoteCursor::TableLockRelease(uint8_t lockType, bool all) {
  uint8_t record[6];
  vxsr::PutU32(record, serverId_);
  record[4] = lockType;
  record[5] = all ? 1 : 0;
  return rcFixed(0x3B3, record, 6);
}

int32_t TvxRemoteCursor::CursorClone(TvxServerOpenMode openMode, TvxAbstractCursor*& cursor) {
  cursor = nullptr;
  uint8_t record[5];
  vxsr::PutU32(record, serverId_);
  record[4] = vxModeByte(openMode);
  uint8_t out[8];
  int32_t r = rcFixedValue(0x3C1, record, 5, out, 8);
  if (r != 0) return r;
  const int32_t index = vxsr::GetI32(out + 4);
  auto* indices = table_->GetIndicesDescriptor();
  if (index < -1 || (index >= 0 && (!indices || index >= indices->Count()))) return kLost;  // C1
  try {
    auto copy = std::make_unique<TvxDataDictionary>();
    copy->Assign(*dictionary_);
    cursor = vxNewServerObject<TvxRemoteCursor>(GetDatabase(), session_, site_.Priority, tableName_, std::move(copy),
                                                index, vxsr::GetU32(out), GetTimeout());
  } catch (...) {
    return ConvertCurrentException();
  }
  return 0;
}

int32_t TvxRemoteCursor::SetTablePassword(const std::string& newPassword) {
  TvxRequestWriter w(&site_);
  w.WriteInteger(static_cast<int32_t>(serverId_));
  w.WriteString(newPassword);
  return w.Post(0x3C2);
}
