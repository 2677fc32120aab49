// The mapping cursor: another server cursor (the source, normally a table
// cursor) presented through a field mapping. The client sees records laid
// out by the mapping handler's own dictionary; every read, write, lock and
// BLOB operation runs on the source. Filters set on the mapping cursor are
// tested on the source's records after mapping, through a mapping filter
// engine that the source carries in its record filter chain.
//
// Invariants:
//  M1. The mapping cursor owns its handler and its source cursor and frees
//      them with itself (a source freed first, by its database, is
//      forgotten, never freed twice).
//  M2. It offers at most one index, number 0: the source's index as found
//      or chosen at creation, offered only when every key field maps; the
//      choice never changes afterwards.
//  M3. Bookmarks handed out carry index number 0 and a checksum over
//      exactly that content; a bookmark given back is translated to the
//      source's index number (checksum recomputed) only when the own
//      handler accepts it, else it goes to the source unchanged. A source
//      bookmark whose key-length field is not the index's is handed out
//      unchanged.
//  M4. The mapping filter engine reads the mapping cursor's record filter
//      through the variable that holds it, so filters added later apply;
//      it is never copied into clones.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vxsdBookmarkHandling.h"
#include "vxsdKeyEngineBase.h"
#include "vxsrServerBaseCursor.h"

class TvxServerMappingCursor;

VX_DECLARE_EXCEPTION(EvxMappingFilterEngine, EvxBaseFilterEngineException);

// The mapping contract its creator supplies (owned by the mapping cursor).
class TvxBaseMappingHandler : public TvxObject {
  VX_CLASS_INFO(TvxBaseMappingHandler, TvxObject)
 public:
  // Takes over the dictionary of the mapped records.
  explicit TvxBaseMappingHandler(std::unique_ptr<TvxDataDictionary> dictionary);

  TvxDataDictionary* GetDictionary() const { return dictionary_.get(); }
  // The mapped record layout's table descriptor (the dictionary).
  TvxBaseTableDescriptor* GetTableDescriptor() const { return dictionary_.get(); }
  TvxServerMappingCursor* GetMappingCursor() const { return cursor_; }

  virtual void SetMappingCursor(TvxServerMappingCursor* cursor) { cursor_ = cursor; }
  // The source field of a mapped field, -1 when it has none.
  virtual int32_t MapToSourceField(int32_t field) = 0;
  // The mapped field of a source field, -1 when it is not mapped.
  virtual int32_t MapFromSourceField(int32_t sourceField) = 0;
  // Writes the mapped fields' values into the source record; a code.
  virtual int32_t MapToSourceRecord(const void* mapped, void* source) = 0;
  // Builds the mapped record from a source record; a code.
  virtual int32_t MapFromSourceRecord(const void* source, void* mapped) = 0;

 private:
  std::unique_ptr<TvxDataDictionary> dictionary_;
  TvxServerMappingCursor* cursor_ = nullptr;
};

// Tests the mapping cursor's record filter on source records (M4).
class TvxMappingFilterEngine : public TvxBaseFilterEngine {
  VX_CLASS_INFO(TvxMappingFilterEngine, TvxBaseFilterEngine)
 public:
  // `filter`: the variable that holds the record filter to apply.
  TvxMappingFilterEngine(TvxServerMappingCursor* cursor, TvxBaseFilterEngine** filter);

  bool GetActive() const override;
  // Passes without an active filter; else the filter's answer on the mapped
  // record (a record that cannot be mapped does not pass).
  bool MatchRecord(const void* sourceRecord) override;
  bool IsLocalFilter() const override;
  bool IsServerFilter() const override;
  // Not carried into clones.
  TvxBaseFilterEngine* Clone(IvxFieldsSource*) override { return nullptr; }
  // Raises EvxMappingFilterEngine 12289: there is no descriptor.
  TvxBaseFilterDescriptor* GetDescriptor() override;

 private:
  TvxServerMappingCursor* cursor_;
  TvxBaseFilterEngine** filter_;
  std::vector<uint8_t> mapped_;
};

class TvxServerMappingCursor : public TvxServerBaseCursor {
  VX_CLASS_INFO(TvxServerMappingCursor, TvxServerBaseCursor)
 public:
  // Takes over `source` and `handler` (M1); chooses the offered index (M2).
  TvxServerMappingCursor(TvxServerBaseCursor* source, TvxBaseMappingHandler* handler);

  TvxServerBaseCursor* GetSource() const { return source_; }
  TvxBaseMappingHandler* GetHandler() const { return handler_.get(); }
  int32_t GetSourceIndexNumber() const { return sourceIndex_; }
  TvxBookmarkHandler* GetBookmarkHandler() const { return bookmarks_.get(); }

  void Shutdown() override;
  TvxDataDictionary* GetDataDictionary() override;
  TvxBaseTableDescriptor* GetTableDescriptor() override;
  int32_t GetTableName(std::string& name) override;
  int32_t GetRecordCountAsyncEx(uint8_t mode, TvxAbstractTaskInfo*& task) override;
  void sbcOwnedCursorFreed(TvxServerBaseCursor* cursor) override;

  void sbcSetChangeCallback(TvxReleaseHandler handler) override;
  void sbcGetRootTableName(std::string& name) override;
  int32_t sbcGetPosition() override;
  int32_t sbcRenameField(int32_t field, const std::string& newName) override;
  int32_t sbcBeginAccess(bool write, bool second) override;
  void sbcEndAccess() override;
  int32_t sbcCheckTransaction() override;
  void sbcSetToBegin() override;
  int32_t sbcSetToCursor(TvxAbstractCursor* cursor) override;
  void sbcSetToEnd() override;
  int32_t sbcSetToFilter(TvxBaseFilterEngine* filter, TvxBaseFilterEngine* keyFilter, bool forward) override;
  int32_t sbcGetBookmarkSize(int32_t& size) override;
  int32_t sbcGetBookmark(void* bookmark, int32_t size) override;
  int32_t sbcCompareBookmarks(const void* b1, const void* b2, int32_t size, int8_t& result) override;
  int32_t sbcSetToBookmark(const void* bookmark, int32_t size) override;
  int32_t sbcGetBookmarkAsVariant(const void* bookmark, int32_t size, TvxVariant& value) override;
  int32_t sbcGetRecNo(int32_t& number, bool flag) override;
  int32_t sbcSetToRecNo(int32_t number, bool flag) override;
  int32_t sbcRecordGet(uint8_t lockType, void* record) override;
  int32_t sbcRecordGetNext(uint8_t lockType, void* record) override;
  int32_t sbcRecordGetPrior(uint8_t lockType, void* record) override;
  int32_t sbcRecordInsert(uint8_t lockType, uint8_t insertOptions, void* record) override;
  int32_t sbcRecordModify(void* record, bool releaseLock) override;
  int32_t sbcRecordDelete(void* record) override;
  int32_t sbcIsRecordLocked(uint8_t lockType, bool& locked) override;
  int32_t sbcRecordRelLock(bool all) override;
  uint32_t sbcGetAutoIncValue() override;
  int32_t sbcSetAutoIncValue(uint32_t value) override;
  int32_t sbcWriteAutoIncValue(uint32_t value) override;
  IvxFieldsSource* sbcGetKeyFieldsSource() override;
  int32_t sbcSwitchToIndex(const std::string& indexName, int32_t indexNumber, bool keepPosition) override;
  int32_t sbcGetIndexID(int32_t& indexNumber) override;
  int32_t sbcSetToKey(uint8_t, int32_t, int32_t, bool, const void*) override;
  int32_t sbcRecordGetForKey(int32_t, int32_t, bool, const void*, void*, bool, bool) override;
  void sbcResetRange() override {}
  int32_t sbcSetRange(int32_t, int32_t, bool, const void*, bool, int32_t, int32_t, bool, const void*, bool) override;
  int32_t sbcCompareKeys(int32_t, int32_t, bool, const void*, bool, const void*, int8_t&) override;
  int32_t sbcRecordInsertBatch(int32_t, const void*) override;
  int32_t sbcCopyRecords(TvxAbstractCursor*, uint8_t, int32_t, bool) override;
  int32_t sbcDeleteRecords() override;
  int32_t sbcBlobCreate(int32_t field, uint64_t& blobNumber) override;
  int32_t sbcBlobLinkCreate(int32_t field, const std::string& fileName, uint64_t& blobNumber) override;
  int32_t sbcBlobTableLinkCreate(int32_t field, const std::string& tableName, uint64_t sourceBlob,
                                 uint64_t& blobNumber) override;
  int32_t sbcBlobDelete(int32_t field, uint64_t blobNumber) override;
  int32_t sbcBlobFree(int32_t field, uint64_t blobNumber) override;
  int32_t sbcBlobRead(int32_t field, uint32_t position, uint64_t blobNumber, uint32_t count, TvxStream* stream,
                      bool beforeImage) override;
  int32_t sbcBlobWrite(int32_t field, uint32_t position, uint64_t blobNumber, uint32_t count,
                       const void* data) override;
  int32_t sbcBlobTruncate(int32_t field, uint32_t newLength, uint64_t blobNumber) override;
  int32_t sbcBlobGetLength(int32_t field, uint32_t& length, uint64_t blobNumber, bool beforeImage) override;
  int32_t sbcBlobQueryCache(int32_t field, bool& cached, uint64_t blobNumber) override;
  int32_t sbcBlobCopyFrom(TvxServerBaseCursor* source, int32_t sourceField, uint64_t sourceBlob, int32_t field,
                          uint64_t& blobNumber, int32_t count) override;
  int32_t sbcBlobWriteFrom(TvxServerBaseCursor* source, int32_t sourceField, uint64_t sourceBlob, int32_t field,
                           uint64_t blobNumber, int32_t count) override;
  int32_t sbcBlobReadAsString(int32_t field, std::string& value, uint64_t blobNumber, uint32_t& extra) override;
  int32_t sbcStreamGetNames(vxos::TStringList& list) override;
  int32_t sbcStreamWrite(const std::string& streamName, TvxStream* stream) override;
  int32_t sbcStreamRead(const std::string& streamName, TvxStream* stream) override;
  int32_t sbcStreamDelete(const std::string& streamName) override;
  bool sbcIsTableLocked(uint8_t lockType) override;
  int32_t sbcTableLockAcquire(uint8_t lockType) override;
  int32_t sbcTableLockRelease(uint8_t lockType, bool all) override;
  int32_t sbcCursorClone(TvxServerOpenMode, TvxAbstractCursor*&, bool) override;
  int32_t sbcSetTablePassword(const std::string& newPassword) override;
  void sbcGetTablePassword(std::string& password) override;
  int32_t sbcGetRecordCountEx(uint8_t mode, uint32_t& count, bool flag) override;
  void sbcIterateRecords(void* record, bool backward, TvxKeyCallback keyCallback, TvxRecordCallback recordCallback,
                         void* data) override;

 protected:
  ~TvxServerMappingCursor() override;

 private:
  // M2: the source's index, chosen when it has none.
  void smcChooseIndex();
  // M2: the offered index's descriptor, key engine and bookmark handler.
  void smcOfferIndex();
  // The bookmark's index number and checksum rewritten (M3) when its
  // key-length field is the own index's; false (unchanged) otherwise.
  bool smcStamp(uint8_t* bookmark, int32_t indexNumber) const;
  void smcFreeOwned();

  TvxPadlock padlock_;
  TvxServerBaseCursor* source_;
  std::unique_ptr<TvxBaseMappingHandler> handler_;
  std::vector<uint8_t> sourceRecord_;
  std::vector<uint8_t> mappedRecord_;
  int32_t sourceIndex_ = -1;
  int32_t ownIndex_ = -1;
  std::unique_ptr<TvxBaseKeyEngine> keyEngine_;
  std::unique_ptr<TvxBookmarkHandler> bookmarks_;
  std::vector<uint8_t> bookmark_;
};
