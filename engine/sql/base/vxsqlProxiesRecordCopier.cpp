// Record copiers: one table proxy's current record copied into another's.
#include "vxsqlProxiesRecordCopier.h"

#include <cstring>

#include "vxsdDataDictionary.h"
#include "vxsdFieldMapperBase.h"
#include "vxsdFieldMapperDescriptor.h"
#include "vxsdFieldType.h"
#include "vxsqlProxiesTable.h"
#include "vxsrServerBaseCursor.h"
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
  if (!target_->GetOwner()->Temporary || !sourceCursor) {
    TvxVariant value;
    from->GetBlobValue(value);
    target_->SetBlobValue(value);
    return;
  }
  // R2: a link to the stored table's BLOB; a source BLOB that is a link
  // itself gives the BLOB it links to.
  const uint64_t number = from->sfpGetBlobNr();
  bool isLink = false;
  std::string table;
  uint64_t linked = 0;
  int32_t code = sourceCursor->tcBlobTableLink(number, isLink, table, linked);
  if (code == 0 && !isLink) {
    code = sourceCursor->GetTableName(table);
    linked = number;
  }
  uint64_t created = 0;
  if (code == 0)
    code = target_->GetOwner()->stpGetCursor()->sbcBlobTableLinkCreate(target_->GetFieldNumber(), table, linked,
                                                                         created);
  if (code != 0) throw EvxSqlAbstractFieldCopierException::CreateCode(code);
  target_->sfpSetBlobNr(created);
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
  if (narrow)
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
