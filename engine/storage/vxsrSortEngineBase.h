// Base of the external sort engine that rewrites a table in the order of an
// index. The process-wide default class (vxDefaultSortEngineClass) is set by
// the merge sort's start-up when empty.
#pragma once
#include <cstdint>
#include <memory>

#include "vxsdDataDictionary.h"
#include "vxsdKeyEngineBase.h"

class TvxAbstractDatabase;
class TvxBaseSortEngine;

// Callback of Iterate / IterateGroup: answers false to stop.
using TvxSortIterateProc = bool (*)(void* context, const void* record, bool groupStart);

// The class reference of a sort engine: its virtual constructor.
struct TvxSortEngineClass {
  const TvxClassInfo* Info = nullptr;
  TvxBaseSortEngine* (*Create)(TvxAbstractDatabase* database, TvxIndexDescriptor* sortIndex,
                               TvxDataDictionary* dictionary) = nullptr;
};
extern const TvxSortEngineClass* vxDefaultSortEngineClass;

class TvxBaseSortEngine : public TvxObject {
  VX_CLASS_INFO(TvxBaseSortEngine, TvxObject)
 public:
  // Copies the table's dictionary without indices (the run tables'
  // dictionary), gives a second copy an indices descriptor holding a copy of
  // the sort index, takes the record length (rounded up to 16 for the
  // buffer) and creates the sort index's key engine.
  TvxBaseSortEngine(TvxAbstractDatabase* database, TvxIndexDescriptor* sortIndex, TvxDataDictionary* dictionary);
  ~TvxBaseSortEngine() override;
  TvxBaseSortEngine(const TvxBaseSortEngine&) = delete;
  TvxBaseSortEngine& operator=(const TvxBaseSortEngine&) = delete;

  // The next record in sort order into `record` (or skipped when null);
  // 8706 at the end.
  virtual int32_t Get(void* record) = 0;
  // Adds a record; answers an error code.
  virtual int32_t Put(const void* record) = 0;
  virtual bool Iterate(void* record, bool* groupStart, void* context, TvxSortIterateProc callback) = 0;
  virtual bool IterateGroup(void* record, void* context, TvxSortIterateProc callback) = 0;

  TvxAbstractDatabase* GetDatabase() const { return database_; }
  TvxDataDictionary* GetSortDictionary() const { return sortDictionary_.get(); }
  TvxDataDictionary* GetDictionaryWithoutIndexes() const { return plainDictionary_.get(); }
  int32_t GetRecordLength() const { return recordLength_; }
  int32_t GetBufferedRecordLength() const { return bufferedRecordLength_; }
  TvxBaseKeyEngine* GetKeyEngine() const { return keyEngine_.get(); }

 protected:
  TvxAbstractDatabase* database_;                       // not owned
  std::unique_ptr<TvxDataDictionary> sortDictionary_;   // its only index is the sort index
  std::unique_ptr<TvxDataDictionary> plainDictionary_;  // no indices descriptor
  int32_t recordLength_ = 0;
  int32_t bufferedRecordLength_ = 0;
  std::unique_ptr<TvxBaseKeyEngine> keyEngine_;
};
