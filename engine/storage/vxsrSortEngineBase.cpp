// Base of the external sort engine that rewrites a table in the order of an index.
#include "vxsrSortEngineBase.h"

const TvxSortEngineClass* vxDefaultSortEngineClass = nullptr;

TvxBaseSortEngine::TvxBaseSortEngine(TvxAbstractDatabase* database, TvxIndexDescriptor* sortIndex,
                                     TvxDataDictionary* dictionary)
    : database_(database) {
  sortDictionary_ = std::make_unique<TvxDataDictionary>();
  sortDictionary_->Assign(*dictionary);
  sortDictionary_->RemoveIndicesDescriptor();
  plainDictionary_ = std::make_unique<TvxDataDictionary>();
  plainDictionary_->Assign(*sortDictionary_);
  TvxIndexDescriptor* index = sortDictionary_->AddIndicesDescriptor()->AddIndexCopy(*sortIndex);
  recordLength_ = sortDictionary_->GetFieldsDescriptor()->GetRecordLength();
  bufferedRecordLength_ = (recordLength_ + 15) & ~15;
  keyEngine_.reset(TvxBaseKeyEngine::CreateFor(index->GetKeyDescriptor()));
}

TvxBaseSortEngine::~TvxBaseSortEngine() {
  keyEngine_.reset();
  plainDictionary_.reset();
  sortDictionary_.reset();
}
