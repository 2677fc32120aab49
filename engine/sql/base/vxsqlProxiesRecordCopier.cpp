// Record copiers: one table proxy's current record copied into another's.
#include "vxsqlProxiesRecordCopier.h"

#include <algorithm>
#include <cstring>

#include "vxsdDataDictionary.h"
#include "vxsdFieldMapperBase.h"
#include "vxsdFieldMapperDescriptor.h"
#include "vxsdFieldType.h"
#include "vxsqlProxiesTable.h"
#include "vxsrBlobKeeper.h"
#include "vxsrServerBaseCursor.h"
#include "vxsrServerTable.h"
#include "vxsrServerTableCursor.h"

namespace {

bool vxIsBlobKind(uint8_t type) {
  return type == vxtBlob || type == vxtBlobMemo || type == vxtBlobGraphic || type == vxtBlobWideMemo;
}

TvxFieldDescriptor* vxFieldOf(TvxSqlFieldProxy* f) {
  return f->GetOwner()->GetFieldsDescriptor()->GetField(f->GetFieldNumber());
}

bool vxNarrow(TvxSqlFieldProxy* a, TvxSqlFieldProxy* b) { return a->GetFieldNumber() < 256 && b->GetFieldNumber() < 256; }

}  // namespace

TvxSqlFieldSpot::TvxSqlFieldSpot(TvxSqlFieldProxy* field)
    : NullByte(field->GetOwner()->GetFieldsDescriptor()->GetNullBitmapOffset() + field->GetFieldNumber() / 8),
      NullMask(static_cast<uint8_t>(1u << (field->GetFieldNumber() % 8))),
      Offset(vxFieldOf(field)->GetOffset()),
      Length(vxFieldOf(field)->GetLength()) {}

TvxSqlNarrowBlitFieldCopier::TvxSqlNarrowBlitFieldCopier(TvxSqlFieldProxy* source, TvxSqlTableFieldProxy* target)
    : TvxSqlBlitFieldCopier(source, target), spots_(source, target) {}

void TvxSqlNarrowBlitFieldCopier::Execute() {
  const uint8_t* source = source_->GetOwner()->GetRecordBuffer();
  uint8_t* target = target_->GetOwner()->GetRecordBuffer();
  if (spots_.CopyNullFlag(source, target))
    std::memcpy(target + spots_.To.Offset, source + spots_.From.Offset, static_cast<size_t>(spots_.From.Length));
}

void TvxSqlBlitFieldCopier::Execute() {
  TvxFieldsDescriptor* from = source_->GetOwner()->GetFieldsDescriptor();
  TvxFieldsDescriptor* to = target_->GetOwner()->GetFieldsDescriptor();
  uint8_t* target = target_->GetOwner()->GetRecordBuffer();
  const int32_t s = source_->GetFieldNumber(), t = target_->GetFieldNumber();
  if (from->IsRecordFieldNull(s, source_->GetOwner()->GetRecordBuffer())) {
    to->SetRecordFieldNull(t, target, true);
    return;
  }
  to->SetRecordFieldNull(t, target, false);
  TvxFieldDescriptor* sf = from->GetField(s);
  std::memcpy(target + to->GetField(t)->GetOffset(), source_->GetOwner()->GetRecordBuffer() + sf->GetOffset(),
              static_cast<size_t>(sf->GetLength()));
}

TvxSqlMapFieldCopier::TvxSqlMapFieldCopier(TvxSqlFieldProxy* source, TvxSqlTableFieldProxy* target)
    : TvxSqlAbstractFieldCopier(source, target), method_(std::make_unique<TvxFieldMapperMethod>()) {
  TvxFieldDescriptor* sf = vxFieldOf(source_);
  TvxFieldDescriptor* tf = vxFieldOf(target_);
  TvxFieldMapperDescriptor descriptor(sf->GetName(), dlaFail, tf->GetName());
  mapper_ = TvxBaseFieldMapper::FindFieldMapper(sf, source_->GetOwner()->stpGetCursor(), tf,
                                                target_->GetOwner()->stpGetCursor(), &descriptor, *method_);
  if (!method_->Assigned())
    throw EvxSqlMapFieldCopierException::CreateCodeFmt(10002, "No conversion from field %s to field %s",
                                                       sf->GetName().c_str(), tf->GetName().c_str());
}

TvxSqlMapFieldCopier::~TvxSqlMapFieldCopier() = default;

void TvxSqlMapFieldCopier::Execute() {
  TvxFieldsDescriptor* from = source_->GetOwner()->GetFieldsDescriptor();
  TvxFieldsDescriptor* to = target_->GetOwner()->GetFieldsDescriptor();
  const uint8_t* source = source_->GetOwner()->GetRecordBuffer();
  uint8_t* target = target_->GetOwner()->GetRecordBuffer();
  const int32_t s = source_->GetFieldNumber(), t = target_->GetFieldNumber();
  if (from->IsRecordFieldNull(s, source)) {
    to->SetRecordFieldNull(t, target, true);
    return;
  }
  to->SetRecordFieldNull(t, target, false);
  smfcMap(source + from->GetField(s)->GetOffset(), target + to->GetField(t)->GetOffset(), t);
}

void TvxSqlMapFieldCopier::smfcMap(const uint8_t* source, uint8_t* target, int32_t targetField) {
  const int32_t code = (*method_)(source, target);
  if (code == 1)
    target_->GetOwner()->GetFieldsDescriptor()->SetRecordFieldNull(targetField, target_->GetOwner()->GetRecordBuffer(),
                                                                   true);
  else if (code != 0)
    throw EvxSqlMapFieldCopierException::CreateCode(code);
}

TvxSqlNarrowMapFieldCopier::TvxSqlNarrowMapFieldCopier(TvxSqlFieldProxy* source, TvxSqlTableFieldProxy* target)
    : TvxSqlMapFieldCopier(source, target), spots_(source, target) {}

void TvxSqlNarrowMapFieldCopier::Execute() {
  const uint8_t* source = source_->GetOwner()->GetRecordBuffer();
  uint8_t* target = target_->GetOwner()->GetRecordBuffer();
  if (spots_.CopyNullFlag(source, target))
    smfcMap(source + spots_.From.Offset, target + spots_.To.Offset, target_->GetFieldNumber());
}

TvxSqlNarrowSameFieldCopier::TvxSqlNarrowSameFieldCopier(TvxSqlFieldProxy* source, TvxSqlTableFieldProxy* target,
                                                         TKind kind)
    : TvxSqlAbstractFieldCopier(source, target), spots_(source, target), kind_(kind) {}

bool TvxSqlNarrowSameFieldCopier::Applies(TvxSqlFieldProxy* source, TvxSqlFieldProxy* target, TKind& kind) {
  if (!vxNarrow(source, target)) return false;
  TvxFieldDescriptor* sf = vxFieldOf(source);
  TvxFieldDescriptor* tf = vxFieldOf(target);
  const TvxFieldType type = sf->GetFieldType();
  if (type != tf->GetFieldType() || sf->GetLength() != tf->GetLength() || sf->GetLength() <= 0) return false;
  switch (type) {
    // The mappers of these pairs store the value as read: its bytes.
    case vxtByte:
    case vxtWord16:
    case vxtWord32:
    case vxtInt8:
    case vxtInt16:
    case vxtInt32:
    case vxtInt64:
    case vxtDate:
    case vxtTime:
    case vxtDateTime:
    case vxtGuid:
      kind = TKind::Bytes;
      return true;
    case vxtWideString:
    case vxtNullString:
    case vxtShortString:
      break;
    default:
      return false;
  }
  // Text: the mapper trims a source that keeps its trailing blanks into a
  // target that drops them, and recodes 8-bit text between code pages.
  if (sf->GetDecimals() == 0 && tf->GetDecimals() > 0) return false;
  if (type == vxtWideString) {
    kind = TKind::WideText;
    return true;
  }
  const uint16_t from = sf->GetStorageCodePage(), to = tf->GetStorageCodePage();
  if (from != 0 && to != 0 && from != to) return false;
  kind = type == vxtNullString ? TKind::NullText : TKind::ShortText;
  return true;
}

void TvxSqlNarrowSameFieldCopier::Execute() {
  const uint8_t* source = source_->GetOwner()->GetRecordBuffer();
  uint8_t* target = target_->GetOwner()->GetRecordBuffer();
  if (!spots_.CopyNullFlag(source, target)) return;
  const uint8_t* s = source + spots_.From.Offset;
  uint8_t* t = target + spots_.To.Offset;
  const int32_t length = spots_.From.Length;
  switch (kind_) {
    case TKind::Bytes:
      std::memcpy(t, s, static_cast<size_t>(length));
      return;
    case TKind::WideText: {
      // The units up to the first zero unit (at most length / 2 - 1), then one.
      const int32_t cap = length / 2 - 1;
      int32_t n = 0;
      while (n < cap && (s[2 * n] | s[2 * n + 1])) ++n;
      std::memmove(t, s, static_cast<size_t>(n) * 2);
      t[2 * n] = 0;
      t[2 * n + 1] = 0;
      return;
    }
    case TKind::NullText: {
      const int32_t cap = length - 1;
      const void* z = cap > 0 ? std::memchr(s, 0, static_cast<size_t>(cap)) : nullptr;
      const int32_t n = cap <= 0 ? 0 : z ? static_cast<int32_t>(static_cast<const uint8_t*>(z) - s) : cap;
      std::memmove(t, s, static_cast<size_t>(n));
      t[n] = 0;
      return;
    }
    case TKind::ShortText: {
      const int32_t cap = std::min(length - 1, 255);
      const int32_t n = cap <= 0 ? 0 : std::min<int32_t>(s[0], cap);
      t[0] = static_cast<uint8_t>(n);
      std::memmove(t + 1, s + 1, static_cast<size_t>(n));
      return;
    }
  }
}

void TvxSqlBLOBFieldCopier::Execute() {
  if (source_->IsNull()) {
    target_->SetNull();
    return;
  }
  TvxVariant value;
  static_cast<TvxSqlTableFieldProxy*>(source_)->GetBlobValue(value);
  target_->SetBlobValue(value);
}

void TvxSqlBLOBFieldRefCopier::Execute() {
  if (source_->IsNull()) {
    target_->SetNull();
    return;
  }
  auto* from = static_cast<TvxSqlTableFieldProxy*>(source_);
  auto* sourceCursor = dynamic_cast<TvxServerTableCursor*>(from->GetOwner()->stpGetCursor());
  auto* targetCursor = dynamic_cast<TvxServerTableCursor*>(target_->GetOwner()->stpGetCursor());
  if (target_->GetOwner()->Temporary && sourceCursor && targetCursor && sbrLink(sourceCursor, targetCursor)) return;
  TvxVariant value;
  from->GetBlobValue(value);
  target_->SetBlobValue(value);
}

bool TvxSqlBLOBFieldRefCopier::sbrLink(TvxServerTableCursor* sourceCursor, TvxServerTableCursor* targetCursor) {
  const uint64_t number = static_cast<TvxSqlTableFieldProxy*>(source_)->sfpGetBlobNr();
  bool isLink = false;
  std::string table;
  uint64_t linked = 0;
  if (int32_t code = sourceCursor->tcBlobTableLink(number, isLink, table, linked))
    throw EvxSqlAbstractFieldCopierException::CreateCode(code);
  TvxServerRootTable* target = targetCursor->GetRootTable();
  TvxIntfPtr<TvxBlobKeeper> keeper;
  if (isLink) {
    // R2: a result's link names the stored BLOB; R3: the new link reads
    // through the keeper the result's link reads through.
    TvxServerRootTable* sourceRoot = sourceCursor->GetRootTable();
    if (sourceRoot->GetKind() == 3) keeper = sourceRoot->srtLinkKeeper(table);
    if (!keeper) return false;
  } else {
    if (int32_t code = sourceCursor->GetTableName(table)) throw EvxSqlAbstractFieldCopierException::CreateCode(code);
    linked = number;
    // R3: the BLOB as the table holds it now (tcBlobTableLink above is the
    // read the keeper's K2 asks for), kept so for the result.
    keeper = target->srtLinkKeeper(table);
    if (!keeper) keeper = TvxBlobKeeper::bkFor(sourceCursor, table);
    if (!keeper || !keeper->bkKeep(sourceCursor, number)) return false;
  }
  if (!target->srtHoldLinkKeeper(keeper.get())) return false;
  uint64_t created = 0;
  if (int32_t code = targetCursor->sbcBlobTableLinkCreate(target_->GetFieldNumber(), table, linked, created))
    throw EvxSqlAbstractFieldCopierException::CreateCode(code);
  target_->sfpSetBlobNr(created);
  return true;
}

void TvxSqlCalcFieldCopier::Execute() {
  TvxVariant value;
  source_->GetValue(nullptr, value);
  target_->SetValue(value, false, true);
}

TvxSqlRecordCopier::TvxSqlRecordCopier(bool blobsByValue, bool blobReferenceMode)
    : blobsByValue_(blobsByValue), blobReferenceMode_(blobReferenceMode) {}

TvxSqlRecordCopier::~TvxSqlRecordCopier() = default;

void TvxSqlRecordCopier::AddField(TvxSqlFieldProxy* source, TvxSqlFieldProxy* target) {
  auto* to = dynamic_cast<TvxSqlTableFieldProxy*>(target);
  if (!to) throw EvxSqlAbstractFieldCopierException::CreateMsg("The target of a field copy must be a table field");
  auto* from = dynamic_cast<TvxSqlTableFieldProxy*>(source);
  const bool sameLayout = from && source->sfpGetFieldType() == target->sfpGetFieldType() &&
                          vxFieldOf(source)->GetLength() == vxFieldOf(target)->GetLength();
  const bool blob = vxIsBlobKind(source->sfpGetRealType()) || vxIsBlobKind(target->sfpGetRealType());
  if (!from) {
    // A value that is no field of a table goes through a variant.
    copiers_.push_back(std::make_unique<TvxSqlCalcFieldCopier>(source, to));
    notBlittable_ = true;
    return;
  }
  const bool narrow = vxNarrow(source, target);
  if (from->GetOwner()->SystemTable || to->GetOwner()->SystemTable) {
    notBlittable_ = true;
    const uint8_t type = source->sfpGetRealType();
    if (!sameLayout)
      copiers_.push_back(std::make_unique<TvxSqlCalcFieldCopier>(source, to));
    else if ((type == vxtBlob || type == vxtBlobGraphic) && !blobsByValue_)
      copiers_.push_back(std::make_unique<TvxSqlBLOBFieldRefCopier>(source, to, blobReferenceMode_));
    else if (blob)
      copiers_.push_back(std::make_unique<TvxSqlBLOBFieldCopier>(source, to));
    else if (narrow)
      copiers_.push_back(std::make_unique<TvxSqlNarrowBlitFieldCopier>(source, to));
    else
      copiers_.push_back(std::make_unique<TvxSqlBlitFieldCopier>(source, to));
    return;
  }
  if (vxIsBlobKind(source->sfpGetRealType())) {
    // R2: a link where one may be made (the BLOB query asks the record now
    // in the source buffer), else contents.
    const bool link = !blobsByValue_ && from->GetOwner()->GetDatabaseProxy() == to->GetOwner()->GetDatabaseProxy() &&
                      (!from->GetOwner()->Temporary || from->sfpQueryBlob() != 0);
    if (link)
      copiers_.push_back(std::make_unique<TvxSqlBLOBFieldRefCopier>(source, to, blobReferenceMode_));
    else
      copiers_.push_back(std::make_unique<TvxSqlBLOBFieldCopier>(source, to));
    hasBlob_ = true;
    notBlittable_ = true;
    return;
  }
  TvxSqlNarrowSameFieldCopier::TKind kind;
  if (TvxSqlNarrowSameFieldCopier::Applies(source, target, kind))
    copiers_.push_back(std::make_unique<TvxSqlNarrowSameFieldCopier>(source, to, kind));
  else if (narrow)
    copiers_.push_back(std::make_unique<TvxSqlNarrowMapFieldCopier>(source, to));
  else
    copiers_.push_back(std::make_unique<TvxSqlMapFieldCopier>(source, to));
  if (blob) hasBlob_ = true;
  if (!sourceTable_) {
    sourceTable_ = from->GetOwner();
    targetTable_ = to->GetOwner();
  }
  if (!notBlittable_) {
    // R1: still a block move only while the fields go in order onto the same numbers.
    const bool inOrder = source->GetFieldNumber() == nextField_ && target->GetFieldNumber() == nextField_ &&
                         vxFieldOf(source)->GetFieldType() == vxFieldOf(target)->GetFieldType() &&
                         vxFieldOf(source)->GetUnits() == vxFieldOf(target)->GetUnits() &&
                         from->GetOwner() == sourceTable_ && to->GetOwner() == targetTable_;
    if (inOrder) ++nextField_;
    else notBlittable_ = true;
  }
}

void TvxSqlRecordCopier::Execute() {
  if (!prepared_) {
    prepared_ = true;
    // R1: every field of both records is one of the pairs. Equal record
    // lengths alone do not make equal layouts: a target with fields the
    // source lacks can fit them into the source's alignment padding, and a
    // block move would overwrite them (and their null flags) with it.
    wholeRecord_ = !copiers_.empty() && !notBlittable_ && sourceTable_ && targetTable_ &&
                   sourceTable_->GetRecordLength() == targetTable_->GetRecordLength() &&
                   sourceTable_->stpGetFieldCount() == nextField_ && targetTable_->stpGetFieldCount() == nextField_;
  }
  if (wholeRecord_) {
    std::memmove(targetTable_->GetRecordBuffer(), sourceTable_->GetRecordBuffer(),
                 static_cast<size_t>(sourceTable_->GetRecordLength()));
    return;
  }
  for (auto& c : copiers_) c->Execute();
}
