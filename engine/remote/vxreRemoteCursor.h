// Remote cursor: the client-side counterpart of a server cursor (an open
// table or a statement's result set), messages 0x3.. and 0x8... It holds the
// table's data dictionary (read-only) so that record, key and bookmark
// lengths are known on the client; the server cursor holds the position.
//
// Invariants:
//  C1. Every length sent in a fixed record is derived from the dictionary
//      the cursor holds (record length, key length, bookmark size of the
//      current index), never from the caller's buffers.
//  C2. A reply is copied into a caller's buffer only when it carries at least
//      the bytes the buffer is to receive; a shorter reply is 11276 and the
//      buffer is left as it was (R3).
//  C3. The cursor owns its dictionary from construction on; a creation that
//      raises frees it with the cursor, so the creator never frees it twice.
//  C4. The cursor owns its record filter and key filter (none, one engine or
//      a hub). A server-side engine stands for a filter the server holds
//      while its registered flag is set: freeing it then tells the server
//      (remove), and the cursor frees its filters before its own free
//      message, so the server never keeps a filter of a freed cursor.
//  C5. A record that an active client-side filter rejects never reaches the
//      caller's buffer as an answer of 0: record reading asks the server for
//      the next one until the filter accepts one, the table ends or the
//      filter deadline passes (15444, or 15461 inside a local scan). A
//      successful reply without the record it was asked for is 11276 then.
//  C7. A server-side filter engine reaches its cursor only through the
//      cursor's anchor, which the cursor clears when it is freed, so a copy
//      (Clone) that outlives the cursor sends nothing and never touches it.
//      An engine and its copies share whether the server still holds the
//      filter: the first of them that sends the remove (or the cursor's
//      removal of the whole filter) ends it for all, so the server never
//      hears a second remove, or an activation, for a handle it let go.
//  C6. A time-out of 0 is no time-out, as everywhere in the engine: a filter
//      time-out of 0 (the value at creation) lets a client-side filter scan
//      run until the filter accepts a record or the table ends, and a cursor
//      time-out of 0 does the same for a local record count; the server's
//      cursors read 0 the same way, so a filter behaves alike on both sides.
//  C8. Bookmarks are checked, compared and turned into Variants on the
//      client by the bookmark handler of the current index (the shared
//      default handler without index); the cursor builds a key engine and a
//      handler per index of its table descriptor, and an index whose engine
//      cannot be built has none: its bookmarks go to the server unchecked.
//      A bookmark the handler refuses (10021) is never sent.
//
// Filters: a filter whose descriptor can be streamed goes to the server
// (0x361, 0x36A) and is represented by a TvxRemoteFilterEngine or
// TvxRemoteKeyFilterEngine; any other filter (a callback filter, or one the
// server refused) runs on the client: a record filter over this cursor as
// its fields source, a key filter over the key of the current index, built
// from each record the server hands over (with no index every key passes,
// as on the server's cursors).
#pragma once
#include <memory>
#include <string>

#include <vector>

#include "vxreRemoteServerEngine.h"
#include "vxsdBookmarkHandling.h"
#include "vxsdDataDictionary.h"
#include "vxsdKeyEngineBase.h"
#include "vxsdFilterEngineBase.h"

class TvxRemoteDatabase;
class TvxRemoteCursor;

VX_DECLARE_EXCEPTION(EvxRemoteFilterEngineException, EvxBaseFilterEngineException);
VX_DECLARE_EXCEPTION(EvxRemoteKeyFilterEngineException, EvxBaseFilterEngineException);

// A filter held by the server for one remote cursor: the server evaluates it,
// so its record test accepts every record. Requests are fixed 8-byte records
// (the cursor's ID, then the server's filter handle) sent with the engine as
// context. The two concrete classes differ only in their message IDs and
// exception class.
class TvxBaseRemoteFilterEngine : public TvxBaseFilterEngine {
  VX_CLASS_INFO(TvxBaseRemoteFilterEngine, TvxBaseFilterEngine)
 public:
  // Sends the remove message when the server still holds the filter (C4).
  ~TvxBaseRemoteFilterEngine() override;

  // Raises the engine's exception class with 12289: the descriptor stays on
  // the server.
  TvxBaseFilterDescriptor* GetDescriptor() override;
  bool MatchRecord(const void*) override { return true; }
  // The inherited step; then, for this engine's own handle (not "all") and
  // while registered, the activate (deactivate) message; its result.
  int32_t Activate(TvxBaseFilterEngine* handle) override;
  int32_t Deactivate(TvxBaseFilterEngine* handle) override;
  // The cursor has told the server about the whole filter: no remove message
  // any more.
  void Detach() override;
  bool IsLocalFilter() const override { return false; }

  // The cursor, or none once it was freed (C7).
  TvxRemoteCursor* GetCursor() const { return *anchor_; }
  uint32_t GetServerHandle() const { return handle_; }
  // Registered, and the server still holds the filter (no copy and no
  // "all" removal took it away, C7).
  bool IsRegistered() const { return registered_ && *serverHolds_; }
  // The cursor removed its whole filter on the server at once: this engine
  // and its copies send nothing more for the handle (C7).
  void rfeServerDropped() { *serverHolds_ = false; }

 protected:
  TvxBaseRemoteFilterEngine(TvxRemoteCursor* cursor, uint32_t handle, int32_t activateId, int32_t deactivateId,
                            int32_t removeId);
  // The copy: same class, cursor and handle, same active and registered
  // flags; it shares the cursor's anchor and the server filter's state with
  // this engine (C7).
  template <class E>
  TvxBaseFilterEngine* rfeCopy() const {
    auto* e = new E(nullptr, handle_);
    auto* base = static_cast<TvxBaseRemoteFilterEngine*>(e);
    base->anchor_ = anchor_;
    base->serverHolds_ = serverHolds_;
    base->registered_ = registered_;
    e->SetActive(GetActive());
    return e;
  }
  [[noreturn]] virtual void rfeRaise(int32_t code) const = 0;

 private:
  int32_t rfeSend(int32_t messageId);

  // The cursor while it lives: it clears the anchor when it goes (C7).
  std::shared_ptr<TvxRemoteCursor*> anchor_;
  // Whether the server still holds the filter, shared with the copies (C7).
  std::shared_ptr<bool> serverHolds_;
  uint32_t handle_;         // the server's filter handle
  bool registered_ = true;  // this engine still answers for the server's filter
  int32_t activateId_, deactivateId_, removeId_;
};

// A record filter held by the server (0x363 activate, 0x364 deactivate,
// 0x365 remove).
class TvxRemoteFilterEngine : public TvxBaseRemoteFilterEngine {
  VX_CLASS_INFO(TvxRemoteFilterEngine, TvxBaseRemoteFilterEngine)
 public:
  TvxRemoteFilterEngine(TvxRemoteCursor* cursor, uint32_t handle)
      : TvxBaseRemoteFilterEngine(cursor, handle, 0x363, 0x364, 0x365) {}
  TvxBaseFilterEngine* Clone(IvxFieldsSource*) override { return rfeCopy<TvxRemoteFilterEngine>(); }

 protected:
  [[noreturn]] void rfeRaise(int32_t code) const override;
};

// A key filter held by the server (0x36B activate, 0x36C deactivate, 0x36D
// remove).
class TvxRemoteKeyFilterEngine : public TvxBaseRemoteFilterEngine {
  VX_CLASS_INFO(TvxRemoteKeyFilterEngine, TvxBaseRemoteFilterEngine)
 public:
  TvxRemoteKeyFilterEngine(TvxRemoteCursor* cursor, uint32_t handle)
      : TvxBaseRemoteFilterEngine(cursor, handle, 0x36B, 0x36C, 0x36D) {}
  TvxBaseFilterEngine* Clone(IvxFieldsSource*) override { return rfeCopy<TvxRemoteKeyFilterEngine>(); }

 protected:
  [[noreturn]] void rfeRaise(int32_t code) const override;
};

class TvxRemoteCursor : public TvxAbstractCursor {
  VX_CLASS_INFO(TvxRemoteCursor, TvxAbstractCursor)
 public:
  // Takes over `dictionary` (C3). `tableName` is empty for
  // a result set; a ":" path in it names a nested table descriptor.
  TvxRemoteCursor(TvxAbstractDatabase* database, TvxRemoteSession* session, int8_t priority,
                  const std::string& tableName, std::unique_ptr<TvxDataDictionary> dictionary, int32_t indexId, uint32_t cursorId,
                  uint32_t timeout);

  int32_t GetThreadPriority() const override { return site_.Priority; }
  void SetThreadPriority(int32_t priority) override { site_.Priority = static_cast<int8_t>(priority); }
  int32_t OptionDelete(const std::string& name) override;
  int32_t OptionSet(const std::string& name, const std::string& value) override;
  int32_t OptionGetOwn(const std::string& name, std::string& value) override;
  int32_t OptionGet(const std::string& name, std::string& value) override;
  int32_t OptionListOwn(vxos::TStringList& list) override;
  int32_t OptionListAll(vxos::TStringList& list) override;
  void SetTimeout(uint32_t milliseconds) override;

  TvxDataDictionary* GetDataDictionary() override { return dictionary_.get(); }
  TvxBaseTableDescriptor* GetTableDescriptor() override { return table_; }
  int32_t GetTableName(std::string& name) override;
  int32_t SetToBegin() override;
  int32_t SetToEnd() override;
  int32_t SetToCursor(TvxAbstractCursor* cursor) override;
  int32_t SetToFilter(TvxBaseFilterDescriptor* filter, TvxBaseFilterDescriptor* keyFilter, bool backward) override;
  int32_t GetBookmark(void* bookmark, int32_t size) override;
  int32_t CompareBookmarks(const void* bookmark1, const void* bookmark2, int32_t size, int8_t& result) override;
  int32_t SetToBookmark(const void* bookmark, int32_t size) override;
  int32_t GetBookmarkAsVariant(const void* bookmark, int32_t size, TvxVariant& value) override;
  // Record numbers are kept under every filter: a client-side one counts
  // them on the client (GetRecNo, SetToRecNo); -1 when there is no number.
  int32_t CheckRecNoSupported() override { return 0; }
  int32_t GetRecNo(int32_t& number, bool flag) override;
  int32_t SetToRecNo(int32_t number, bool flag) override;
  int32_t RecordGet(uint8_t lockType, void* record) override;
  int32_t RecordGetNext(uint8_t lockType, void* record) override;
  int32_t RecordGetPrior(uint8_t lockType, void* record) override;
  int32_t RecordInsert(uint8_t lockType, void* record) override;
  int32_t RecordModify(void* record, bool releaseLock) override;
  int32_t RecordDelete(void* record) override;
  int32_t IsRecordLocked(uint8_t lockType, bool& locked) override;
  int32_t RecordRelLock(bool all) override;
  int32_t GetAutoIncValue(uint32_t& value) override;
  int32_t SetAutoIncValue(uint32_t value) override;
  int32_t FilterAdd(TvxBaseFilterDescriptor* filter, TvxBaseFilterEngine*& handle) override;
  int32_t SetFilterTimeout(uint32_t milliseconds) override;
  int32_t FilterActivate(TvxBaseFilterEngine* handle) override;
  int32_t FilterDeactivate(TvxBaseFilterEngine* handle) override;
  int32_t FilterRemove(TvxBaseFilterEngine* handle) override;
  int32_t SwitchToIndex(const std::string& indexName, int32_t indexNumber, bool keepPosition) override;
  int32_t GetIndexID(int32_t& indexNumber) override {
    indexNumber = indexId_;
    return 0;
  }
  int32_t SetToKey(uint8_t searchAction, int32_t fieldCount, int32_t partialLength, bool keyIsRecord,
                   const void* key) override;
  int32_t RecordGetForKey(int32_t fieldCount, int32_t partialLength, bool keyIsRecord, const void* key, void* record,
                          uint8_t searchMode, bool firstCall) override;
  int32_t ResetRange() override;
  int32_t SetRange(int32_t startFieldCount, int32_t startPartialLength, bool startIsRecord, const void* startKey,
                   bool startInclusive, int32_t endFieldCount, int32_t endPartialLength, bool endIsRecord,
                   const void* endKey, bool endInclusive) override;
  int32_t CompareKeys(int32_t fieldCount, int32_t partialLength, bool key1IsRecord, const void* key1,
                      bool key2IsRecord, const void* key2, int8_t& result) override;
  int32_t KeyFilterAdd(TvxBaseFilterDescriptor* filter, TvxBaseFilterEngine*& handle) override;
  int32_t KeyFilterActivate(TvxBaseFilterEngine* handle) override;
  int32_t KeyFilterDeactivate(TvxBaseFilterEngine* handle) override;
  int32_t KeyFilterRemove(TvxBaseFilterEngine* handle) override;
  int32_t RecordGetBatch(int32_t recordCount, TvxRecordGetBatchExOptions options, TvxStream* reply,
                         int32_t byteLimit, bool forward) override;
  int32_t RecordInsertBatch(int32_t count, const void* records) override;
  int32_t CopyRecords(TvxAbstractCursor* destination, uint8_t blobCopyMode, int32_t recordsPerTransaction) override;
  int32_t CopyRecordsEx(TvxAbstractCursor* destination, uint8_t blobCopyMode, int32_t recordsPerTransaction,
                        bool flag) override;
  int32_t DeleteRecords() override;
  int32_t BlobCreate(int32_t field, uint64_t& blobNumber) override;
  int32_t BlobLinkCreate(int32_t field, const std::string& fileName, uint64_t& blobNumber) override;
  int32_t BlobDelete(int32_t field, uint64_t blobNumber) override;
  int32_t BlobFree(int32_t field, uint64_t blobNumber) override;
  int32_t BlobRead(int32_t field, uint32_t position, uint64_t blobNumber, uint32_t count, TvxStream* stream,
                   bool flag) override;
  int32_t BlobWrite(int32_t field, uint32_t position, uint64_t blobNumber, uint32_t count, const void* data) override;
  int32_t BlobTruncate(int32_t field, uint32_t newLength, uint64_t blobNumber) override;
  int32_t BlobGetLength(int32_t field, uint32_t& length, uint64_t blobNumber, bool flag) override;
  int32_t BlobQueryCache(int32_t, bool& cached, uint64_t) override {
    cached = false;
    return 12289;
  }
  int32_t StreamGetNames(vxos::TStringList& list) override;
  int32_t StreamWrite(const std::string& streamName, TvxStream* stream) override;
  int32_t StreamRead(const std::string& streamName, TvxStream* stream) override;
  int32_t StreamDelete(const std::string& streamName) override;
  int32_t IsTableLocked(uint8_t lockType, bool& locked) override;
  int32_t TableLockAcquire(uint8_t lockType) override;
  int32_t TableLockRelease(uint8_t lockType, bool all) override;
  int32_t CursorClone(TvxServerOpenMode openMode, TvxAbstractCursor*& cursor) override;
  int32_t SetTablePassword(const std::string& newPassword) override;
  int32_t GetRecordCount(uint32_t& count) override;
  int32_t GetRecordCountAsync(TvxAbstractTaskInfo*& task) override;
  int32_t GetRecordCountEx(uint8_t mode, uint32_t& count) override;
  int32_t GetRecordCountAsyncEx(uint8_t mode, TvxAbstractTaskInfo*& task) override;

  uint32_t GetServerID() const { return serverId_; }
  // The record filter and the key filter (owned; null when none).
  TvxBaseFilterEngine* rcRecordFilter() const { return recordFilter_; }
  TvxBaseFilterEngine* rcKeyFilter() const { return keyFilter_; }
  // True when a filter the client evaluates is active: the record filter
  // (it exists, is active and runs on the client) or the key filter (the
  // same, on a cursor with a current index).
  bool rcClientFilterActive() const;
  // The key engine of the current index, nullptr without index or engine.
  TvxBaseKeyEngine* rcKeyEngine() const;
  // A filter engine's request: the cursor's ID and `handle`, with `context`
  // as the request's context, the cursor's priority and time-out.
  int32_t rcFilterRequest(TvxObject* context, int32_t messageId, uint32_t handle);
  TvxRemoteSession* rcSession() const { return session_; }
  // The anchor the cursor's server-side filter engines reach it through (C7).
  const std::shared_ptr<TvxRemoteCursor*>& rcAnchor() const { return anchor_; }
  // The record length of the table descriptor.
  int32_t rcRecordLength() const { return recordLength_; }
  // Bookmark size and key length of the current index (24 and 0 without one).
  int32_t rcBookmarkSize() const;
  int32_t rcKeyLength() const;
  // The bookmark handler of the current index (C8): the shared default one
  // without index, nullptr for an index that has none.
  TvxBookmarkHandler* rcBookmarkHandler() const;

 protected:
  void BeforeDestruction() override;

 private:
  // A fixed request; the reply (type 0) into `reply`/`length` when given.
  int32_t rcFixed(int32_t messageId, const void* record, int32_t size, void** reply = nullptr,
                  int32_t* length = nullptr);
  // A fixed request of the cursor ID alone.
  int32_t rcId(int32_t messageId);
  // A fixed request of the cursor ID and one byte.
  int32_t rcIdByte(int32_t messageId, uint8_t value);
  // A lock test (record or table): the cursor ID and lock type, a one-byte
  // answer (non-zero: locked).
  int32_t rcLockTest(int32_t messageId, uint8_t lockType, bool& locked);
  // A fixed request whose reply is `count` bytes read into `out` (C2).
  int32_t rcFixedValue(int32_t messageId, const void* record, int32_t size, void* out, int32_t count);
  // The three record reads: 0x321, 0x322, 0x323.
  int32_t rcRecordRead(int32_t messageId, uint8_t lockType, void* record);
  int32_t rcRecordWrite(int32_t messageId, uint8_t lockOrRelease, bool isModify, void* record);
  int32_t rcTaskReply(const void* record, int32_t size, TvxAbstractTaskInfo*& task);
  // The other cursor as a remote cursor of the same session, or nullptr.
  TvxRemoteCursor* rcSameSession(TvxAbstractCursor* other) const;
  // A record read that skips what the client-side filter rejects (C5):
  // `send` (first send?, reply) makes one request; the accepted reply is
  // left in `reply`.
  template <class Send>
  int32_t rcFilteredRead(Send send, uint8_t lockType, void* record, void*& replyData, int32_t& replyLength);
  bool rcDeadlinePassed() const;
  // The filter deadline `milliseconds` from now; none for 0 (C6).
  static uint64_t rcDeadlineAfter(uint32_t milliseconds);
  // Does an active filter test records on the client's side of a read: the
  // record filter (a server-side engine accepts all), or a client-side key
  // filter?
  bool rcTestsRecords() const;
  bool rcClientKeyFilterActive() const;
  // Do the active filters accept `record`: the record filter, and the
  // client-side key filter on the record's key of the current index? Raises
  // what a test raises.
  bool rcMatch(const void* record);
  // rcMatch, true without an active filter; a test that raises counts as a
  // refusal.
  bool rcFilterAccepts(const void* record);
  // FilterAdd and KeyFilterAdd: 0x361 / 0x36A with the descriptor's stream
  // form; the server's handle, or a non-zero code.
  int32_t rcRegisterFilter(int32_t messageId, TvxBaseFilterDescriptor* filter, uint32_t& serverHandle);
  // The activate, deactivate and remove operations on one of the chains.
  int32_t rcChainActivate(TvxBaseFilterEngine* chain, TvxBaseFilterEngine* handle, bool activate, int32_t allId);
  int32_t rcChainRemove(TvxBaseFilterEngine*& chain, TvxBaseFilterEngine* handle, int32_t allId);
  // Builds the key engines and bookmark handlers of the table's indices (C8).
  void rcBuildBookmarkHandlers();
  // The 0x382 batch stream of `count` records for the cursor `targetId`
  // (C1): the cursor ID, the count, then per record its block length and
  // block: the record image, its BLOB fields holding the stream offsets of
  // BLOB items (length, bytes) that follow it; the content of a record's
  // BLOB is read through this cursor, whose table holds it.
  int32_t rcBuildInsertBatch(uint32_t targetId, int32_t count, const uint8_t* records, TvxMemoryStream& batch);
  // CopyRecords and CopyRecordsEx while a client-side filter is active: the
  // records the filters pass, read here from the start, inserted into
  // `target` in batches (0x382), in one transaction of its database when
  // `perTransaction` is not above 0; the cursor goes back where it was.
  int32_t rcLocalCopy(TvxRemoteCursor* target, uint8_t blobCopyMode, int32_t perTransaction);
  // GetRecordCount, DeleteRecords and record numbers on the client
  // (client-side filter active). The scans share one deadline, the
  // cursor's time-out (C6), and put the cursor back on its bookmark.
  struct TLocalScanDepth {  // one scan of the client while it lives
    explicit TLocalScanDepth(TvxRemoteCursor& cursor);
    ~TLocalScanDepth();
    TvxRemoteCursor& Cursor;
  };
  template <class Scan>
  int32_t rcLocalScan(Scan scan);
  int32_t rcLocalCount(uint32_t& count);
  int32_t rcLocalDelete();
  int32_t rcLocalGetRecNo(int32_t& number, bool backward);
  // RecordGetBatch on the client: the batch filled from the records the
  // client-side filter passes.
  int32_t rcLocalBatch(int32_t recordCount, TvxRecordGetBatchExOptions options, TvxStream* reply, int32_t byteLimit,
                       bool forward);
  int32_t rcLocalSetToRecNo(int32_t number, bool backward);
  // The server's record number of the current record (0x316), filters of
  // the client aside.
  int32_t rcServerGetRecNo(int32_t& number, bool backward);

  TvxRemoteSession* session_;
  std::shared_ptr<TvxRemoteCursor*> anchor_;  // C7: cleared when the cursor goes
  uint32_t serverId_;
  int32_t indexId_;
  std::unique_ptr<TvxDataDictionary> dictionary_;
  // C8: per index of the table descriptor (empty entries for what could not
  // be built); the engines use the dictionary, the handlers the engines.
  std::vector<std::unique_ptr<TvxBaseKeyEngine>> keyEngines_;
  std::vector<std::unique_ptr<TvxBookmarkHandler>> bookmarkHandlers_;
  std::string tableName_;
  TvxBaseTableDescriptor* table_ = nullptr;
  int32_t recordLength_ = 0;
  uint32_t filterTimeout_ = 0;
  TvxRemoteRequestSite site_;
  TvxBaseFilterEngine* recordFilter_ = nullptr;  // owned (C4)
  TvxBaseFilterEngine* keyFilter_ = nullptr;     // owned (C4)
  uint64_t filterDeadline_ = 0;                  // tick after which a client-side filter scan gives up
  int32_t localScanDepth_ = 0;                   // nesting of local scans (record counting)
};

// Reads an OpenTable reply (cursor ID, index ID, then the dictionary) from
// `reply` at its position (R3: raises on a malformed reply).
void vxreReadOpenTableReply(TvxStream& reply, const std::string& tableName, uint32_t& cursorId, int32_t& indexId,
                            TvxDataDictionary& dictionary);
