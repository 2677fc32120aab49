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
#pragma once
#include <memory>
#include <string>

#include "vxreRemoteServerEngine.h"
#include "vxsdDataDictionary.h"

class TvxRemoteDatabase;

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
  TvxRemoteSession* rcSession() const { return session_; }
  // The record length of the table descriptor.
  int32_t rcRecordLength() const { return recordLength_; }
  // Bookmark size and key length of the current index (24 and 0 without one).
  int32_t rcBookmarkSize() const;
  int32_t rcKeyLength() const;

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

  TvxRemoteSession* session_;
  uint32_t serverId_;
  int32_t indexId_;
  std::unique_ptr<TvxDataDictionary> dictionary_;
  std::string tableName_;
  TvxBaseTableDescriptor* table_ = nullptr;
  int32_t recordLength_ = 0;
  uint32_t filterTimeout_ = 0;
  TvxRemoteRequestSite site_;
};

// Reads an OpenTable reply (cursor ID, index ID, then the dictionary) from
// `reply` at its position (R3: raises on a malformed reply).
void vxreReadOpenTableReply(TvxStream& reply, const std::string& tableName, uint32_t& cursorId, int32_t& indexId,
                            TvxDataDictionary& dictionary);
