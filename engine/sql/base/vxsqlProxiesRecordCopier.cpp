// Record copiers: one table proxy's current record copied into another's.
#include "vxsqlProxiesRecordCopier.h"

#include <cstring>

#include "vxsdDataDictionary.h"
#include "vxsdFieldMapperBase.h"
#include "vxsdFieldMapperDescriptor.h"
#include "vxsdFieldType.h"
#include "vxsqlProxiesTable.h"
#include "vxsrServerBaseCursor.h"

namespace {

bool vxIsBlobKind(uint8_t type) {
  return type == vxtBlob || type == vxtBlobMemo || type == vxtBlobGraphic || type == vxtBlobWideMemo;
}

TvxFieldDescriptor* vxFieldOf(TvxSqlFieldProxy* f) {
  return f->GetOwner()->GetFieldsDescriptor()->GetField(f->GetFieldNumber());
}

}  // namespace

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
  const int32_t code = (*method_)(source + from->GetField(s)->GetOffset(), target + to->GetField(t)->GetOffset());
  if (code == 1) to->SetRecordFieldNull(t, target, true);
  else if (code != 0) throw EvxSqlMapFieldCopierException::CreateCode(code);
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
  if (from->GetOwner()->SystemTable || to->GetOwner()->SystemTable) {
    notBlittable_ = true;
    if (!sameLayout) copiers_.push_back(std::make_unique<TvxSqlCalcFieldCopier>(source, to));
    else if (blob) copiers_.push_back(std::make_unique<TvxSqlBLOBFieldCopier>(source, to));
    else copiers_.push_back(std::make_unique<TvxSqlBlitFieldCopier>(source, to));
    return;
  }
  if (vxIsBlobKind(source->sfpGetRealType())) {
    // R2: contents, never the source table's BLOB number.
    copiers_.push_back(std::make_unique<TvxSqlBLOBFieldCopier>(source, to));
    hasBlob_ = true;
    notBlittable_ = true;
    return;
  }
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
