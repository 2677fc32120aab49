#include "vxsqlProxiesTable.h"

#include <cstring>

#include "vxllStreams.h"
#include "vxllWideStrings.h"
#include "vxosNls.h"
#include "vxsdDataDictionary.h"
#include "vxsdFieldType.h"
#include "vxsdNativeVariantConverter.h"
#include "vxsqlBase.h"
#include "vxsqlProxies.h"
#include "vxsrServerBaseCursor.h"
#include "vxsrServerSession.h"

namespace {
constexpr int32_t BulkLimit = 256;
}

// ---- TvxSqlTableProxy ---------------------------------------------------------------------

TvxSqlTableProxy::TvxSqlTableProxy(TvxSqlNode* owner, const std::string& correlationName,
                                   const std::string& tableName, TvxServerBaseCursor* cursor,
                                   TvxSqlDatabaseProxy* database)
    : owner_(owner), correlationName_(correlationName), tableName_(tableName), cursor_(cursor), database_(database) {
  std::string own;
  if (cursor_ && cursor_->GetTableName(own) == 0 && vxSqlSameText(own, tableName)) tableName_ = own;
  layout_ = cursor_ ? cursor_->GetTableDescriptor()->GetFieldsDescriptor() : nullptr;
  recordLength_ = layout_ ? layout_->GetRecordLength() : 0;
  // P1
  record_ = std::make_unique<uint8_t[]>(static_cast<size_t>(recordLength_ > 0 ? recordLength_ : 1));
  lowKey_ = std::make_unique<uint8_t[]>(static_cast<size_t>(recordLength_ > 0 ? recordLength_ : 1));
  highKey_ = std::make_unique<uint8_t[]>(static_cast<size_t>(recordLength_ > 0 ? recordLength_ : 1));
  if (layout_) {
    layout_->InitRecord(record_.get());
    for (int i = 0; i < layout_->Count(); ++i) {
      fields_.push_back(std::make_unique<TvxSqlTableFieldProxy>(this, i));
      layout_->SetRecordFieldNull(i, record_.get(), true);
    }
  }
}

TvxSqlTableProxy::~TvxSqlTableProxy() {
  // P2: once the database proxy has released its resources the database
  // frees the cursors; they are not touched again.
  if (database_ && database_->GetResourcesFreed()) cursor_ = nullptr;
  if (cursor_ && !CursorHandedOver) cursor_->sbcSetChangeCallback(nullptr);
  std::vector<TNotification> notifications;
  notifications.swap(notifications_);
  for (const TNotification& n : notifications) n.Callback(n.Data, this);
  fields_.clear();
  if (!CursorHandedOver) stpCloseCursor();  // P2
}

void TvxSqlTableProxy::stpCloseCursor() {
  TvxServerBaseCursor* c = cursor_;
  cursor_ = nullptr;
  if (!c) return;
  try {
    c->Free();
  } catch (...) {
    // Closing never raises from a destructor. The engine has no process-wide
    // event log to write "Exception when closing TvxSqlTableProxy: %s" to
    // yet; the error stays the thread's pending error.
    vxConvertException(std::current_exception());
  }
}

bool TvxSqlTableProxy::First() {
  cursor_->sbcSetToBegin();
  return Next();
}

bool TvxSqlTableProxy::Next() {
  const int32_t code = cursor_->sbcRecordGetNext(0, record_.get());
  eof_ = code != 0;
  return !eof_;
}

uint32_t TvxSqlTableProxy::GetRecordCount() {
  uint32_t count = 0;
  cursor_->sbcGetRecordCountEx(4, count, false);  // the code is not used
  return count;
}

void TvxSqlTableProxy::SetNullRecord() {
  if (layout_)
    for (int i = 0; i < layout_->Count(); ++i) layout_->SetRecordFieldNull(i, record_.get(), true);
  eof_ = true;
}

bool TvxSqlTableProxy::stpIsPositionedAtEnd() { return cursor_->sbcGetPosition() == 5; }

void TvxSqlTableProxy::InitRecord() {
  if (layout_) layout_->InitRecord(record_.get());
}

int32_t TvxSqlTableProxy::InsertRecord(bool returnCodeOnly) {
  if (bulk_) {
    if (bulkCount_ >= BulkLimit) stpFlushBulk();  // P3
    bulkRecords_.insert(bulkRecords_.end(), record_.get(), record_.get() + recordLength_);
    ++bulkCount_;
    return 0;
  }
  const uint32_t before = cursor_->sbcGetAutoIncValue();
  const int32_t code = cursor_->sbcRecordInsert(0, vxInsertSetDefault | vxInsertSetAutoInc | vxInsertValidate,
                                                record_.get());
  const uint32_t after = cursor_->sbcGetAutoIncValue();
  if (code != 0 && !returnCodeOnly) throw EvxSqlDatabaseProxyException::CreateCode(code);
  eof_ = false;
  if (after != before && database_) database_->sdpSetLastAutoInc(after);
  return code;
}

int32_t TvxSqlTableProxy::InsertRecordNoDefaults() {
  const uint32_t before = cursor_->sbcGetAutoIncValue();
  const int32_t code = cursor_->sbcRecordInsert(0, vxInsertSetAutoInc | vxInsertValidate, record_.get());
  const uint32_t after = cursor_->sbcGetAutoIncValue();
  eof_ = false;
  if (after != before && database_) database_->sdpSetLastAutoInc(after);
  return code;
}

int32_t TvxSqlTableProxy::ModifyRecord() { return cursor_->sbcRecordModify(record_.get(), true); }

int32_t TvxSqlTableProxy::DeleteRecord() { return cursor_->sbcRecordDelete(record_.get()); }

void TvxSqlTableProxy::DeleteAllRecords() {
  const int32_t code = cursor_->sbcDeleteRecords();
  if (code != 0) throw EvxSqlTableProxyException::CreateCode(code);
}

void TvxSqlTableProxy::BeginBulkInsert() {
  // Tables with BLOB fields insert record by record: their BLOB numbers
  // must exist when the record is written.
  bool blob = false;
  for (const auto& f : fields_) blob = blob || f->sfpIsBlob();
  bulk_ = !blob;
  bulkCount_ = 0;
  bulkRecords_.clear();
  if (bulk_) bulkRecords_.reserve(static_cast<size_t>(recordLength_) * BulkLimit);
}

void TvxSqlTableProxy::stpFlushBulk() {
  const int32_t count = bulkCount_;
  std::vector<uint8_t> records;
  records.swap(bulkRecords_);
  bulkCount_ = 0;
  if (count == 0) return;
  const int32_t code = cursor_->sbcRecordInsertBatch(count, records.data());
  if (code != 0) throw EvxSqlDatabaseProxyException::CreateCode(code);  // the batch is not retried
}

void TvxSqlTableProxy::EndBulkInsert(bool exceptionPending) {
  const bool wasBulk = bulk_;
  bulk_ = false;
  if (!wasBulk) return;
  if (exceptionPending) {  // P3
    bulkRecords_.clear();
    bulkCount_ = 0;
    return;
  }
  stpFlushBulk();
}

void TvxSqlTableProxy::AddNotifyObject(TNotifyCallback callback, void* data) {
  notifications_.push_back(TNotification{callback, data});
}

void TvxSqlTableProxy::RemoveNotifyObject(TNotifyCallback callback) {
  std::erase_if(notifications_, [&](const TNotification& n) { return n.Callback == callback; });
}

TvxSqlFieldProxy* TvxSqlTableProxy::stpGetFieldChecked(int32_t index) const {
  if (index < 0 || index >= stpGetFieldCount())
    throw EvxBaseException::CreateCodeFmt(vxec::InvalidParameter, "Field Index out of range (%d)", index);
  return stpGetField(index);
}

TvxSqlFieldProxy* TvxSqlTableProxy::FieldByName(const std::string& name) const {
  for (const auto& f : fields_)
    if (vxSqlSameText(f->sfpGetName(), name)) return f.get();
  return nullptr;
}

int32_t TvxSqlTableProxy::stpCountVisibleFields() const {
  int32_t n = 0;
  for (const auto& f : fields_)
    if (!static_cast<TvxSqlTableFieldProxy*>(f.get())->sfpIsHidden()) ++n;
  return n;
}

TvxSqlFieldProxy* TvxSqlTableProxy::FirstVisibleField() const {
  for (const auto& f : fields_)
    if (!static_cast<TvxSqlTableFieldProxy*>(f.get())->sfpIsHidden()) return f.get();
  throw EvxBaseException::CreateMsg("No visible fields in table");
}

bool TvxSqlTableProxy::IsNonStrictAssignment() {
  if (nonStrict_ < 0) {
    std::string value;
    TvxServerSession* s = database_ && database_->GetServerDatabase()
                              ? database_->GetServerDatabase()->GetServerSession()
                              : nullptr;
    if (s) s->OptionGet("NONSTRICTASSIGNMENT", value);
    nonStrict_ = value == "1" ? 1 : 0;
  }
  return nonStrict_ == 1;
}

// ---- TvxSqlTableFieldProxy ----------------------------------------------------------------

TvxSqlTableFieldProxy::TvxSqlTableFieldProxy(TvxSqlTableProxy* owner, int32_t fieldNumber)
    : TvxSqlFieldProxy(owner, fieldNumber, owner->GetFieldsDescriptor()->GetField(fieldNumber)->GetFieldType(),
                       owner->GetFieldsDescriptor()->GetField(fieldNumber)->GetUnits(),
                       owner->GetFieldsDescriptor()->GetField(fieldNumber)->GetDecimals(),
                       owner->GetFieldsDescriptor()->GetField(fieldNumber)->GetLocaleDescriptor()) {
  TvxFieldDescriptor* d = owner->GetFieldsDescriptor()->GetField(fieldNumber);
  codePage_ = d->GetLocaleDescriptor() ? d->GetStorageCodePage() : 0;
  length_ = d->GetLength();
}

uint8_t* TvxSqlTableFieldProxy::sfpData() const {
  TvxFieldDescriptor* d = GetOwner()->GetFieldsDescriptor()->GetField(GetFieldNumber());
  return GetOwner()->GetRecordBuffer() + d->GetOffset();  // P1
}

std::string TvxSqlTableFieldProxy::sfpGetName() {
  return GetOwner()->GetFieldsDescriptor()->GetField(GetFieldNumber())->GetName();
}

std::string TvxSqlTableFieldProxy::sfpGetDescription() {
  return GetOwner()->GetFieldsDescriptor()->GetField(GetFieldNumber())->GetDescription();
}

bool TvxSqlTableFieldProxy::sfpIsHidden() const {
  return GetOwner()->GetFieldsDescriptor()->GetField(GetFieldNumber())->GetHidden();
}

bool TvxSqlTableFieldProxy::IsNull() {
  return GetOwner()->GetFieldsDescriptor()->IsRecordFieldNull(GetFieldNumber(), GetOwner()->GetRecordBuffer());
}

void TvxSqlTableFieldProxy::SetNull() {
  GetOwner()->GetFieldsDescriptor()->SetRecordFieldNull(GetFieldNumber(), GetOwner()->GetRecordBuffer(), true);
}

void TvxSqlTableFieldProxy::GetValue(TvxSqlContext* context, TvxVariant& value) {
  if (IsNull()) {
    value = TvxVariant::Null();
    return;
  }
  if (sfpIsBlob()) {
    GetBlobValue(value);
    return;
  }
  vxFieldToVariant(sfpGetFieldType(), codePage_, length_, sfpData(), 0, value);
}

bool TvxSqlTableFieldProxy::SetValue(const TvxVariant& value, bool stringConversion, bool useDecimals) {
  if (GetOwner()->ReadOnly)
    throw EvxBaseException::CreateMsgFmt("The value of column %s.%s cannot be modified in this context",
                                         GetOwner()->GetTableName().c_str(), sfpGetName().c_str());
  if (value.IsEmpty() || value.IsNull()) {
    if (sfpIsBlob()) FreeBlob();
    SetNull();
    return false;
  }
  if (sfpIsBlob()) {
    SetBlobValue(value);
    return true;
  }
  TvxFieldsDescriptor* layout = GetOwner()->GetFieldsDescriptor();
  try {
    layout->SetRecordFieldNull(GetFieldNumber(), GetOwner()->GetRecordBuffer(), false);
    vxVariantToFieldFmt(GetOwner()->GetDatabaseProxy() ? GetOwner()->GetDatabaseProxy()->GetFormatSettings() : vxGlobalFormatSettings(), sfpGetFieldType(), codePage_, stringConversion, length_, sfpData(),
                        value, useDecimals ? sfpGetDecimals() : 0, sfpGetUnits());
  } catch (const EvxBaseException& e) {
    throw EvxBaseException::CreateMsg(e.GetErrorText() + " [Field: " + sfpGetName() + "]");
  }
  return true;
}

uint64_t TvxSqlTableFieldProxy::sfpGetBlobNr() {
  if (IsNull()) return 0;
  uint64_t n = 0;
  std::memcpy(&n, sfpData(), sizeof n);
  return n;
}

void TvxSqlTableFieldProxy::sfpSetBlobNr(uint64_t number) {
  if (number == 0) {
    SetNull();
    return;
  }
  std::memcpy(sfpData(), &number, sizeof number);
  GetOwner()->GetFieldsDescriptor()->SetRecordFieldNull(GetFieldNumber(), GetOwner()->GetRecordBuffer(), false);
}

void TvxSqlTableFieldProxy::GetBlobValue(TvxVariant& value) {
  const uint64_t number = sfpGetBlobNr();
  if (number == 0) {
    value = TvxVariant::Null();
    return;
  }
  TvxServerBaseCursor* c = GetOwner()->stpGetCursor();
  uint32_t length = 0;
  if (c->sbcBlobGetLength(GetFieldNumber(), length, number, false) != 0) return;  // left unassigned
  if (length == 0) {
    value = TvxVariant::Null();
    return;
  }
  TvxMemoryStream stream;
  const int32_t code = c->sbcBlobRead(GetFieldNumber(), 0, number, length, &stream, false);
  const uint8_t* bytes = stream.GetMemory();
  const size_t n = static_cast<size_t>(stream.GetSize());
  if (sfpGetRealType() == vxtBlobWideMemo) {
    std::u16string text(length / 2, u'\0');
    for (size_t i = 0; i < text.size() && 2 * i + 1 < n; ++i) text[i] = static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    value = TvxVariant(text);
  } else if (sfpGetRealType() == vxtBlobMemo) {
    if (code == 0) value = TvxVariant(vxStringToWideString(std::string_view(reinterpret_cast<const char*>(bytes), n), codePage_));
  } else {
    value = TvxVariant::ByteArray(std::vector<uint8_t>(bytes, bytes + n), 1);
  }
}

void TvxSqlTableFieldProxy::SetBlobValue(const TvxVariant& value) {
  std::string bytes;
  if (value.IsByteArray()) {
    bytes.assign(value.RawBytes().begin(), value.RawBytes().end());
  } else if (value.VarType() == vxvtOleStr) {
    if (sfpGetRealType() == vxtBlobMemo) {
      bytes = vxWideStringToString(value.RawOleStr(), codePage_);
    } else {
      for (char16_t ch : value.RawOleStr()) {
        bytes.push_back(static_cast<char>(ch & 0xFF));
        bytes.push_back(static_cast<char>(ch >> 8));
      }
    }
  } else {
    const std::string text = value.AsString();
    if (sfpGetRealType() == vxtBlobWideMemo) {
      for (char16_t ch : vxStringToWideString(text)) {
        bytes.push_back(static_cast<char>(ch & 0xFF));
        bytes.push_back(static_cast<char>(ch >> 8));
      }
    } else {
      bytes = text;
    }
  }
  TvxServerBaseCursor* c = GetOwner()->stpGetCursor();
  const uint32_t length = static_cast<uint32_t>(bytes.size());
  const uint64_t number = sfpGetBlobNr();
  if (number == 0) {
    if (length == 0) {
      SetNull();
      return;
    }
    uint64_t created = 0;
    if (c->sbcBlobCreate(GetFieldNumber(), created) != 0) return;  // the field stays unchanged
    if (c->sbcBlobWrite(GetFieldNumber(), 0, created, length, bytes.data()) == 0) sfpSetBlobNr(created);
    return;
  }
  if (length == 0) {
    const int32_t code = c->sbcBlobDelete(GetFieldNumber(), number);
    if (code != 0) throw EvxSqlFieldProxyException::CreateCode(code);
    SetNull();
    return;
  }
  uint32_t old = 0;
  int32_t code = c->sbcBlobGetLength(GetFieldNumber(), old, number, false);
  if (code != 0) throw EvxSqlFieldProxyException::CreateCode(code);
  // A shorter value is written over a truncated BLOB so that no old tail survives.
  if (old > length) {
    code = c->sbcBlobTruncate(GetFieldNumber(), length, number);
    if (code != 0) throw EvxSqlFieldProxyException::CreateCode(code);
  }
  code = c->sbcBlobWrite(GetFieldNumber(), 0, number, length, bytes.data());
  if (code != 0) throw EvxSqlFieldProxyException::CreateCode(code);
}

void TvxSqlTableFieldProxy::FreeBlob() {
  const uint64_t number = sfpGetBlobNr();
  if (number == 0) return;
  const int32_t code = GetOwner()->stpGetCursor()->sbcBlobDelete(GetFieldNumber(), number);
  if (code != 0) throw EvxSqlFieldProxyException::CreateCode(code);
}
