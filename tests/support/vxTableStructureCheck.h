// The structure check of a stored table that tests run after the steps
// that rewrite it: CheckTableStructure walks the table as storage sees it -
// the free-block map of every file (F1-F4), every B*-tree index (B1-B5),
// the record count against a scan and against a walk by every index, each
// walk reading the records its entries point at - and answers "" when all
// holds. No GoogleTest here: the fuzz targets use it too.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "vxllExceptions.h"
#include "vxseHeaderAccess.h"
#include "vxseIndexEngineStaticKeyBstarTree.h"
#include "vxsrBlockAccess.h"
#include "vxsrServerDatabase.h"
#include "vxsrServerEngine.h"
#include "vxsrServerTable.h"
#include "vxsrServerTableCursor.h"
#include "vxTestTimeouts.h"

namespace vxtest {

// The text of the error the last failing call left pending.
inline std::string PendingErrorText() { return EvxBaseException::GetPendingError().second; }

// A reader of the committed blocks for the structure checks.
class TCommittedReader : public TvxBaseTransaction {
 public:
  explicit TCommittedReader(TvxBufferManager* bm) : TvxBaseTransaction(bm, false, nullptr) {}
  void Commit() override {}
  void Rollback() override {}
};

// See the file's opening comment.
inline std::string CheckTableStructure(TvxServerEngine* engine, TvxServerDatabase* database,
                                       const std::string& table) {
  TvxAbstractCursor* c = nullptr;
  if (int32_t r = database->OpenTable(c, table, "", TvxServerOpenMode::ReadOnly, TvxServerShareMode::Shared,
                                      kFarTimeout, false))
    return table + ": open answers " + std::to_string(r) + " " + PendingErrorText();
  std::unique_ptr<TvxAbstractCursor, void (*)(TvxAbstractCursor*)> owner(c, [](TvxAbstractCursor* p) { p->Free(); });
  auto* tc = dynamic_cast<TvxServerTableCursor*>(c);
  TvxServerRootTable* root = tc ? tc->GetRootTable() : nullptr;
  if (!root) return table + ": not a table cursor";
  TCommittedReader reader(engine->GetBufferManager());
  try {
    for (TvxBlockAccess* access : root->GetBlockAccesses()) {
      auto header = access->baOpenHeader(&reader, false);
      if (auto* vx2 = dynamic_cast<Tvx2xFileHeaderAccess*>(header.get())) vx2->CheckFreeBlockMap(&reader);
    }
  } catch (const EvxBaseException& e) {
    return table + ": free-block map: " + e.Message();
  }
  TvxBaseIndicesEngine* indices = root->GetIndicesEngine();
  const int32_t indexCount = indices ? indices->IndexCount() : 0;
  for (int32_t n = 0; n < indexCount; ++n)
    if (auto* tree = dynamic_cast<TvxStaticKeyBstarTreeIndexEngine*>(indices->Index(n))) {
      const std::string problem = vxCheckBstarTree(tree, &reader);
      if (!problem.empty()) return table + ": index " + std::to_string(n) + ": " + problem;
    }
  uint32_t count = 0;
  if (int32_t r = c->GetRecordCountEx(0, count)) return table + ": record count answers " + std::to_string(r);
  std::vector<uint8_t> record(static_cast<size_t>(c->GetDataDictionary()->GetFieldsDescriptor()->GetRecordLength()));
  // The scan in storage order, then a walk by every index of the
  // dictionary; an index of one entry per record (not a full-text token
  // index) sees exactly the count.
  TvxMainIndicesDescriptor* described = c->GetDataDictionary()->GetIndicesDescriptor();
  const int32_t walks = described ? described->Count() : 0;
  for (int32_t n = -1; n < walks; ++n) {
    const TvxIndexDescriptor* index = n >= 0 ? described->GetIndex(n) : nullptr;
    if (index) {
      if (int32_t r = c->SwitchToIndex(index->GetName(), -1, false))
        return table + ": switch to index " + index->GetName() + " answers " + std::to_string(r);
    }
    c->SetToBegin();
    uint32_t walked = 0;
    int32_t r = 0;
    while ((r = c->RecordGetNext(0, record.data())) == 0) ++walked;
    const std::string by = index ? "a walk by index " + index->GetName() : "a scan";
    if (r != vxec::RecordAtEnd) return table + ": " + by + " answers " + std::to_string(r);
    const bool perRecord = !index || dynamic_cast<const TvxCompKeyDescriptor*>(index->GetKeyDescriptor());
    if (perRecord ? walked != count : walked < count)
      return table + ": " + by + " sees " + std::to_string(walked) + " records, the count is " + std::to_string(count);
  }
  return "";
}

}  // namespace vxtest
