// The table proxy: the SQL engine's cursor on one table, temporary table or intermediate result.
#include "vxsqlProxiesTable.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "vxllBytes.h"
#include "vxllMemory.h"
#include "vxllObjectAs.h"
#include "vxllStreams.h"
#include "vxllWideStrings.h"
#include "vxllUtils.h"
#include "vxosNls.h"
#include "vxsdDataDictionary.h"
#include "vxsdFieldType.h"
#include "vxsdKeyEngineComp.h"
#include "vxsdNativeVariantConverter.h"
#include "vxsqlBase.h"
#include "vxsqlBaseScript.h"
#include "vxsqlProxies.h"
#include "vxsqlProxiesFieldDefs.h"
#include "vxsrDataDictionary.h"
#include "vxsrServerBaseCursor.h"
#include "vxsrServerSession.h"
#include "vxsrServerTableCursor.h"
#include "vxsrServerTransactions.h"

namespace {
constexpr int32_t BulkLimit = 256;
// A temporary table's batches reach this size: its keys are gathered per
// batch and an empty index is built from them bottom-up.
constexpr size_t TemporaryBulkBytes = size_t{32} << 20;
}

// ---- TvxSqlTableProxy ---------------------------------------------------------------------

size_t vxSqlHeldResultBytes = size_t{64} << 10;

TvxSqlTableProxy::TvxSqlTableProxy(TvxSqlNode* owner, const std::string& correlationName,
                                   const std::string& tableName, TvxServerBaseCursor* cursor,
                                   TvxSqlDatabaseProxy* database)
    : owner_(owner), correlationName_(correlationName), tableName_(tableName), cursor_(cursor), database_(database) {
  // The table's own spelling of the name asked for (a private table, asked
  // for without a name, keeps none).
  std::string own;
  if (cursor_ && !tableName.empty() && cursor_->GetTableName(own) == 0 && vxSqlSameText(own, tableName))
    tableName_ = own;
  layout_ = cursor_ ? cursor_->GetTableDescriptor()->GetFieldsDescriptor() : nullptr;
  recordLength_ = layout_ ? layout_->GetRecordLength() : 0;
  // P1
  record_ = std::make_unique<uint8_t[]>(static_cast<size_t>(recordLength_ > 0 ? recordLength_ : 1));
  lowKey_ = std::make_unique<uint8_t[]>(static_cast<size_t>(recordLength_ > 0 ? recordLength_ : 1));
  highKey_ = std::make_unique<uint8_t[]>(static_cast<size_t>(recordLength_ > 0 ? recordLength_ : 1));
  if (layout_)
    for (int i = 0; i < layout_->Count(); ++i) fields_.Add(std::make_unique<TvxSqlTableFieldProxy>(this, i));
  stpStartState();
}

void TvxSqlTableProxy::stpStartState() {
  // P1: every field Null in a record as the layout initialises it.
  if (layout_) {
    layout_->InitRecord(record_.get());
    for (int i = 0; i < layout_->Count(); ++i) layout_->SetRecordFieldNull(i, record_.get(), true);
  }
  const size_t bytes = static_cast<size_t>(recordLength_ > 0 ? recordLength_ : 1);
  std::memset(lowKey_.get(), 0, bytes);
  std::memset(highKey_.get(), 0, bytes);
  eof_ = false;
  scannedByLeaves_ = false;
  bulkRecords_.clear();
  bulkCount_ = 0;
  bulkLimit_ = 0;
  bulkFlushed_ = false;
  HoldResultRows = false;
  nonStrict_ = -1;
  activeIndex_.clear();
  currentRef_ = 0;
  keyScan_ = TKeyScanCache{};
  indexNumbers_ = TIndexNumbers{};
  postMap_ = nullptr;
  foundIndex_ = TFoundIndex{};
}

TvxSqlTableProxy::~TvxSqlTableProxy() {
  stpDropKept();  // P6
  // P2: once the database proxy has released its resources the database
  // frees the cursors; they are not touched again.
  if (database_ && database_->GetResourcesFreed()) cursor_ = nullptr;
  if (cursor_ && !CursorHandedOver) cursor_->sbcSetChangeCallback(nullptr);
  std::vector<TNotification> notifications;
  notifications.swap(notifications_);
  for (const TNotification& n : notifications) n.Callback(n.Data, this);
  stpFreeVirtualIndices();
  fields_.Clear();
  if (liveCursor_) {
    // The mapping cursor owns this proxy's cursor and frees it with itself
    // (P2: neither is touched once the database has freed its cursors).
    TvxServerBaseCursor* live = liveCursor_;
    liveCursor_ = nullptr;
    if (cursor_) cursor_ = CursorHandedOver ? nullptr : live;
  }
  if (!CursorHandedOver) stpCloseCursor();  // P2
}

void TvxSqlTableProxy::OpenLiveCursor(TvxSqlContext* context, const std::u16string& filterText,
                                      const std::vector<std::pair<std::string, TvxSqlNode*>>& columns) {
  if (liveCursor_) throw EvxBaseException::CreateMsg("The live cursor is already open");
  if (!vxSqlClassRefs.OpenLiveCursor) TvxSqlNode::RaiseNotImplemented("live result mapping");
  liveCursor_ = vxSqlClassRefs.OpenLiveCursor(this, context, filterText, columns);
}

void TvxSqlTableProxy::stpCloseCursor() {
  stpClearKeptHandler();  // P341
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
  if (alternate_) return stpFollowAlternate(alternate_->First());  // P4
  cursor_->sbcSetToBegin();
  return Next();
}

bool TvxSqlTableProxy::stpFollowAlternate(bool found) {
  TvxSqlFieldProxy* refField = stpVirtualRefField(*alternate_);
  TvxVariant ref;
  for (; found; found = alternate_->Next()) {
    refField->GetValue(nullptr, ref);
    if (GotoRefNr(static_cast<uint64_t>(ref.AsInt64()))) return true;
  }
  eof_ = true;
  currentRef_ = 0;
  return false;
}

bool TvxSqlTableProxy::Next() {
  if (alternate_) return stpFollowAlternate(alternate_->Next());  // P4
  const int32_t code = cursor_->sbcRecordGetNext(0, record_.get());
  eof_ = code != 0;
  // GetRefNr names the record now in the buffer (none past the end).
  if (auto* table = dynamic_cast<TvxServerTableCursor*>(cursor_))
    currentRef_ = eof_ ? 0 : static_cast<uint64_t>(table->tcGetRefNr());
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
    if (bulkCount_ >= bulkLimit_) stpFlushBulk();  // P3
    bulkRecords_.append(record_.get(), static_cast<size_t>(recordLength_));
    ++bulkCount_;
    return 0;
  }
  if (!cursor_) {  // a computed table (the system tables) takes no rows
    if (!returnCodeOnly) throw EvxSqlDatabaseProxyException::CreateCode(vxec::TableReadOnly);
    return vxec::TableReadOnly;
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
  if (!cursor_) return vxec::TableReadOnly;
  const uint32_t before = cursor_->sbcGetAutoIncValue();
  const int32_t code = cursor_->sbcRecordInsert(0, vxInsertSetAutoInc | vxInsertValidate, record_.get());
  const uint32_t after = cursor_->sbcGetAutoIncValue();
  eof_ = false;
  if (after != before && database_) database_->sdpSetLastAutoInc(after);
  return code;
}

int32_t TvxSqlTableProxy::ModifyRecord() {
  return cursor_ ? cursor_->sbcRecordModify(record_.get(), true) : vxec::TableReadOnly;
}

int32_t TvxSqlTableProxy::DeleteRecord() {
  return cursor_ ? cursor_->sbcRecordDelete(record_.get()) : vxec::TableReadOnly;
}

void TvxSqlTableProxy::DeleteAllRecords() {
  const int32_t code = cursor_ ? cursor_->sbcDeleteRecords() : vxec::TableReadOnly;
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
  bulkFlushed_ = false;
  bulkLimit_ = BulkLimit;
  if (Temporary && recordLength_ > 0)
    bulkLimit_ = std::max<int32_t>(BulkLimit, static_cast<int32_t>(TemporaryBulkBytes / static_cast<size_t>(recordLength_)));
  if (bulk_) bulkRecords_.reserve(static_cast<size_t>(recordLength_) * BulkLimit);
}

void TvxSqlTableProxy::TBulkBuffer::reserve(size_t bytes) {
  if (bytes <= capacity_) return;
  // vxReallocMem keeps the contents; a large block grows without a copy.
  data_ = static_cast<uint8_t*>(data_ ? vxReallocMem(data_, bytes) : vxGetMem(bytes));
  capacity_ = bytes;
}

void TvxSqlTableProxy::TBulkBuffer::append(const uint8_t* from, size_t bytes) {
  if (size_ + bytes > capacity_) reserve(std::max(size_ + bytes, capacity_ * 2));
  std::memcpy(data_ + size_, from, bytes);
  size_ += bytes;
}

void TvxSqlTableProxy::TBulkBuffer::Free() {
  vxFreeMem(data_);
  data_ = nullptr;
  size_ = capacity_ = 0;
}

void TvxSqlTableProxy::stpFlushBulk() {
  const int32_t count = bulkCount_;
  bulkCount_ = 0;
  if (count == 0) {
    bulkRecords_.clear();
    return;
  }
  // The batch is not retried: its records are dropped on every path, the
  // buffer kept for the next batch.
  struct TDrop {
    TBulkBuffer& Buffer;
    ~TDrop() { Buffer.clear(); }
  } drop{bulkRecords_};
  bulkFlushed_ = true;
  const int32_t code = cursor_->sbcRecordInsertBatch(count, bulkRecords_.data());
  if (code != 0) throw EvxSqlDatabaseProxyException::CreateCode(code);
}

void TvxSqlTableProxy::EndBulkInsert(bool exceptionPending) {
  const bool wasBulk = bulk_;
  const bool hold = HoldResultRows;
  bulk_ = false;
  HoldResultRows = false;
  if (!wasBulk) return;
  if (exceptionPending) {  // P3
    bulkRecords_.Free();
    bulkCount_ = 0;
    return;
  }
  // A small result for the caller stays in memory, in its cursor.
  if (hold && !bulkFlushed_ && bulkCount_ > 0 && bulkRecords_.size() <= vxSqlHeldResultBytes && !liveCursor_) {
    auto* table = dynamic_cast<TvxServerTableCursor*>(cursor_);
    if (table && table->tcHoldRows(bulkRecords_.data(), bulkCount_)) {
      bulkCount_ = 0;
      bulkRecords_.Free();
      return;
    }
  }
  stpFlushBulk();
  bulkRecords_.Free();
}

void TvxSqlTableProxy::AddNotifyObject(TNotifyCallback callback, void* data) {
  // A table's proxy is mostly heard by its table reference and the
  // SELECT's entry of it: room for both at the first.
  if (notifications_.capacity() == 0) notifications_.reserve(2);
  notifications_.push_back(TNotification{callback, data});
}

void TvxSqlTableProxy::RemoveNotifyObject(TNotifyCallback callback) {
  std::erase_if(notifications_, [&](const TNotification& n) { return n.Callback == callback; });
}

void TvxSqlTableProxy::RemoveNotifyObject(TNotifyCallback callback, void* data) {
  std::erase_if(notifications_, [&](const TNotification& n) { return n.Callback == callback && n.Data == data; });
}

TvxSqlFieldProxy* TvxSqlTableProxy::stpGetFieldChecked(int32_t index) const {
  if (index < 0 || index >= stpGetFieldCount())
    throw EvxBaseException::CreateCodeFmt(vxec::InvalidParameter, "Field Index out of range (%d)", index);
  return stpGetField(index);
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

[[gnu::hot]] bool TvxSqlTableFieldProxy::IsNull() {
  return GetOwner()->GetFieldsDescriptor()->IsRecordFieldNull(GetFieldNumber(), GetOwner()->GetRecordBuffer());
}

void TvxSqlTableFieldProxy::SetNull() {
  GetOwner()->GetFieldsDescriptor()->SetRecordFieldNull(GetFieldNumber(), GetOwner()->GetRecordBuffer(), true);
}

void TvxSqlTableFieldProxy::GetValue(TvxSqlContext* context, TvxVariant& value) {
  if (context && context->GroupKey.Engine) {
    sfpGetGroupValue(*context->GroupKey.Engine, context->GroupKey.Key, value);
    return;
  }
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

void TvxSqlTableFieldProxy::sfpGetGroupValue(TvxCompKeyEngine& engine, const uint8_t* key, TvxVariant& value) {
  const std::string name = sfpGetName();
  TvxFieldsDescriptor* fields = engine.GetFieldsDescriptor();
  int32_t index = -1;  // the first key field of that name, in key order
  for (int32_t i = 0; fields && i < engine.GetKeyFieldCount() && index < 0; ++i)
    if (vxSqlSameText(fields->GetField(engine.GetKeyFieldEngine(i)->GetFieldNumber())->GetName(), name)) index = i;
  if (index < 0) throw EvxBaseException::CreateMsg("Referenced field \"" + name + "\" must be in the grouping list.");
  TvxFieldType type{};
  int32_t size = 0;
  bool isNull = true;
  const uint8_t* data = nullptr;
  engine.GetFieldData(index, {}, key, type, size, isNull, data);
  if (isNull) {
    value = TvxVariant::Null();
    return;
  }
  // The key field may be shorter than the field: the value is read from
  // its bytes, zero-padded to the field's length, never past the key.
  const size_t room = static_cast<size_t>(std::max(engine.GetKeyFieldEngine(index)->GetKeyFieldLength(), 0));
  std::vector<uint8_t> bytes(std::max(room, static_cast<size_t>(length_)), 0);
  std::memcpy(bytes.data(), key + engine.GetKeyFieldOffset(index), room);
  vxFieldToVariant(sfpGetFieldType(), codePage_, length_, bytes.data(), 0, value);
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
    // A BLOB that cannot be made or written fails the change (else the
    // row went in with Null and the statement answered success).
    uint64_t created = 0;
    int32_t code = c->sbcBlobCreate(GetFieldNumber(), created);
    if (code == 0) code = c->sbcBlobWrite(GetFieldNumber(), 0, created, length, bytes.data());
    if (code != 0) throw EvxSqlFieldProxyException::CreateCode(code);
    sfpSetBlobNr(created);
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

int32_t TvxSqlTableFieldProxy::sfpQueryBlob() {
  const uint64_t number = sfpGetBlobNr();
  auto* cursor = dynamic_cast<TvxServerTableCursor*>(GetOwner()->stpGetCursor());
  if (number == 0 || !cursor) return 0;
  bool isLink = false;
  std::string table;
  uint64_t linked = 0;
  if (cursor->tcBlobTableLink(number, isLink, table, linked) != 0) return 0;
  return isLink ? 1 : 0;
}

void TvxSqlTableFieldProxy::FreeBlob() {
  const uint64_t number = sfpGetBlobNr();
  if (number == 0) return;
  const int32_t code = GetOwner()->stpGetCursor()->sbcBlobDelete(GetFieldNumber(), number);
  if (code != 0) throw EvxSqlFieldProxyException::CreateCode(code);
}

// ---------------------------------------------------------------------------
// Indices, ranges.
// ---------------------------------------------------------------------------

namespace {

TvxCompKeyDescriptor* vxCompKey(TvxIndexDescriptor* index) {
  // Asked for every index a statement plans with, whose keys are mostly of
  // a descendant class: the class records answer without a run-time type
  // search.
  TvxBaseKeyDescriptor* key = index ? index->GetKeyDescriptor() : nullptr;
  return key && key->InheritsFrom(TvxCompKeyDescriptor::ClassInfo()) ? static_cast<TvxCompKeyDescriptor*>(key)
                                                                     : nullptr;
}

const char* const kSequentialIndexName = "Sequential Access Index";

}  // namespace

TvxDataDictionary* TvxSqlTableProxy::stpDictionary() const { return cursor_ ? cursor_->GetDataDictionary() : nullptr; }

namespace {
int32_t vxTableIndexCount(TvxDataDictionary* d) {
  return d && d->GetIndicesDescriptor() ? d->GetIndicesDescriptor()->Count() : 0;
}
}  // namespace

int32_t TvxSqlTableProxy::GetIndexCount() const {
  return vxTableIndexCount(stpDictionary()) + static_cast<int32_t>(virtual_.size());
}

std::string TvxSqlTableProxy::GetIndexName(int32_t number) const {
  TvxDataDictionary* d = stpDictionary();
  const int32_t own = vxTableIndexCount(d);
  if (own == 0 && virtual_.empty()) return "$$$UnKnOwN$$$";
  if (number < 0 || number >= own + static_cast<int32_t>(virtual_.size()))
    throw EvxSqlTableProxyException::CreateCodeFmt(9986, "List index out of bounds (%d)", number);
  if (number >= own) return virtual_[static_cast<size_t>(number - own)]->Name;
  return d->GetIndicesDescriptor()->GetIndex(number)->GetName();
}

TvxSqlTableProxy::TVirtualIndex* TvxSqlTableProxy::stpFindVirtualIndex(const std::string& name) const {
  for (auto& v : virtual_)
    if (vxSqlSameText(v->Name, name)) return v.get();
  return nullptr;
}

namespace {

int32_t vxIndexNumberIn(TvxDataDictionary* d, const std::string& name) {
  TvxMainIndicesDescriptor* ix = d ? d->GetIndicesDescriptor() : nullptr;
  if (!ix) return -1;
  for (int i = 0; i < ix->Count(); ++i)
    if (vxSqlSameText(ix->GetIndex(i)->GetName(), name)) return i;
  return -1;
}

// The description of index `index` of a dictionary, in its field numbers.
void vxIndexInfoOf(TvxIndexDescriptor* index, uint8_t& duplicates, std::string& constraintName,
                   TvxSqlIndexSegmentInfoArray& segments, int32_t& segmentCount, bool& filtered) {
  duplicates = index->GetDuplicatesMode();
  constraintName = index->GetConstraintName();
  filtered = index->GetKeyDescriptor() && index->GetKeyDescriptor()->GetKeyFilter() != nullptr;
  segmentCount = 0;
  TvxCompKeyDescriptor* key = vxCompKey(index);
  if (!key) return;
  segmentCount = key->KeyFieldCount();
  segments.assign(static_cast<size_t>(segmentCount), TvxSqlIndexSegmentInfo{});
  for (int32_t k = 0; k < segmentCount; ++k) {
    TvxKeyFieldDescriptor* kf = key->GetKeyField(k);
    TvxSqlIndexSegmentInfo& s = segments[static_cast<size_t>(k)];
    s.FieldNumber = kf->GetFieldNumber();
    // (Most key fields are no text fields: the class records answer that
    // without a run-time type search.)
    auto* text = kf->InheritsFrom(TvxTextKeyFieldDescriptor::ClassInfo()) ? static_cast<TvxTextKeyFieldDescriptor*>(kf)
                                                                          : nullptr;
    s.TextKey = text != nullptr;
    s.IgnoreCase = text && text->GetIgnoreCase();
    s.Ascending = kf->GetAscending();
    s.NullBehaviour = static_cast<uint8_t>(kf->GetNullBehaviour());
    s.Locale = kf->GetOwnLocaleDescriptor();
  }
}

}  // namespace

TvxSqlTableProxy* TvxSqlTableProxy::stpVirtualKeys(TVirtualIndex& index) {
  if (!index.Keys) stpMakeVirtualKeys(index);
  return index.Keys.get();
}

int32_t TvxSqlTableProxy::IndexOfIndex(const std::string& name) const { return vxIndexNumberIn(stpDictionary(), name); }

TvxIndexDescriptor* TvxSqlTableProxy::FindIndexByName(const std::string& name) const {
  const int32_t i = IndexOfIndex(name);
  return i < 0 ? nullptr : stpDictionary()->GetIndicesDescriptor()->GetIndex(i);
}

bool TvxSqlTableProxy::stpIndexExists(const std::string& name) const {
  if (stpFindVirtualIndex(name) != nullptr) return true;
  // (Asked on every probe of a planned key range that switched its index
  // away since: the name lookup compares through the locale.)
  const TDefinitionStamp stamp = stpStampOf(cursor_);
  if (stamp.Serial != 0 && !name.empty() && stamp == foundIndex_.Stamp && name == foundIndex_.Name) return true;
  if (IndexOfIndex(name) < 0) return false;
  if (stamp.Serial != 0) foundIndex_ = TFoundIndex{name, stamp};
  return true;
}

void TvxSqlTableProxy::GetIndexInfo(const std::string& name, uint8_t& duplicates, std::string& constraintName,
                                    TvxSqlIndexSegmentInfoArray& segments, int32_t& segmentCount,
                                    bool& filtered) const {
  if (TVirtualIndex* v = stpFindVirtualIndex(name)) {
    // The key table's answer (or, before it is made, its dictionary's),
    // its field numbers turned into this table's.
    TvxFieldsDescriptor* pendingFields = nullptr;
    if (v->Keys) {
      v->Keys->GetIndexInfo(name, duplicates, constraintName, segments, segmentCount, filtered);
    } else {
      TvxDataDictionary* d = v->Pending.get();
      vxIndexInfoOf(d->GetIndicesDescriptor()->GetIndex(vxIndexNumberIn(d, name)), duplicates, constraintName,
                    segments, segmentCount, filtered);
      pendingFields = d->GetFieldsDescriptor();
    }
    for (int32_t k = 0; k < segmentCount; ++k) {
      TvxSqlIndexSegmentInfo& s = segments[static_cast<size_t>(k)];
      TvxSqlFieldProxy* own = FieldByName(pendingFields ? pendingFields->GetField(s.FieldNumber)->GetName()
                                                        : v->Keys->stpGetField(s.FieldNumber)->sfpGetName());
      s.FieldNumber = own ? own->GetFieldNumber() : -1;
    }
    return;
  }
  TvxIndexDescriptor* index = FindIndexByName(name);
  if (!index) throw EvxSqlTableProxyException::CreateMsgFmt("Index \"%s\" not found", name.c_str());
  vxIndexInfoOf(index, duplicates, constraintName, segments, segmentCount, filtered);
}

int32_t TvxSqlTableProxy::stpGetActiveIndexNumber() const {
  int32_t number = -1;
  const int32_t code = cursor_ ? cursor_->sbcGetIndexID(number) : vxec::InvalidHandle;
  if (code != 0) throw EvxSqlTableProxyException::CreateCode(code);
  if (number < 0 || number >= GetIndexCount())
    throw EvxSqlTableProxyException::CreateMsg("The table has no active index");
  return number;
}

int32_t TvxSqlTableProxy::GetIndexSegmentCount() const {
  TvxCompKeyDescriptor* key =
      vxCompKey(stpDictionary()->GetIndicesDescriptor()->GetIndex(stpGetActiveIndexNumber()));
  return key ? key->KeyFieldCount() : 0;
}

std::string TvxSqlTableProxy::MakeUniqueIndexName(const std::string& prefix) const {
  for (int32_t i = 0;; ++i) {
    std::string name = prefix + std::to_string(i);
    if (!stpIndexExists(name)) return name;
  }
}

std::string TvxSqlTableProxy::GetIndexNameForConstraint(const std::string& constraintName, bool quiet) const {
  for (int32_t i = 0, n = vxTableIndexCount(stpDictionary()); i < n; ++i) {
    TvxIndexDescriptor* index = stpDictionary()->GetIndicesDescriptor()->GetIndex(i);
    if (vxSqlSameText(index->GetConstraintName(), constraintName)) return index->GetName();
  }
  if (quiet) return std::string();
  throw EvxSqlProxyException::CreateMsgFmt("No such constraint found:\"%s\"", constraintName.c_str());
}

std::string TvxSqlTableProxy::GetPrimaryIndexName() const {
  TvxDataDictionary* d = stpDictionary();
  TvxMainIndicesDescriptor* ix = d ? d->GetIndicesDescriptor() : nullptr;
  if (!ix) return std::string();
  const int32_t n = ix->GetDefaultIndex();
  return n >= 0 && n < ix->Count() ? ix->GetIndex(n)->GetName() : std::string();
}

bool TvxSqlTableProxy::HasPrimaryKey() const {
  const std::string name = GetPrimaryIndexName();
  return !name.empty() && name != kSequentialIndexName;
}

bool TvxSqlTableProxy::DescribeFieldIndex(const std::string& column, std::string& text) const {
  text.clear();
  TvxDataDictionary* d = stpDictionary();
  const int field = d ? d->GetFieldsDescriptor()->GetFieldFromName(column) : -1;
  if (field < 0) throw EvxBaseException::CreateMsg("Unknown column:" + column);
  for (int32_t i = 0, n = vxTableIndexCount(d); i < n; ++i) {
    TvxIndexDescriptor* index = d->GetIndicesDescriptor()->GetIndex(i);
    TvxCompKeyDescriptor* key = vxCompKey(index);
    if (key && key->KeyFieldCount() > 0 && key->GetKeyField(0)->GetFieldNumber() == field) {
      text = "Index: " + index->GetName() + " - Constraint: " + index->GetConstraintName();
      return true;
    }
  }
  return false;
}

bool TvxSqlTableProxy::HasUniqueIndexOn(const std::vector<std::string>& columns, bool acceptIgnoringNulls) const {
  TvxDataDictionary* d = stpDictionary();
  for (int32_t i = 0, n = vxTableIndexCount(d); i < n; ++i) {
    TvxIndexDescriptor* index = d->GetIndicesDescriptor()->GetIndex(i);
    TvxCompKeyDescriptor* key = vxCompKey(index);
    if (!key || key->GetKeyFilter() || key->KeyFieldCount() == 0) continue;
    const uint8_t kind = index->GetDuplicatesMode();
    if (!(kind == 0 || (kind == 1 && acceptIgnoringNulls))) continue;
    bool all = true;
    for (int k = 0; k < key->KeyFieldCount() && all; ++k) {
      const std::string& name = d->GetFieldsDescriptor()->GetField(key->GetKeyField(k)->GetFieldNumber())->GetName();
      bool found = false;
      for (const std::string& c : columns) found = found || vxSqlSameText(c, name);
      all = found;
    }
    if (all) return true;
  }
  return false;
}

bool TvxSqlTableProxy::HasIndexWithLeadingColumns(const std::vector<std::string>& columns, int32_t n) const {
  TvxDataDictionary* d = stpDictionary();
  for (int32_t i = 0, count = vxTableIndexCount(d); i < count; ++i) {
    TvxCompKeyDescriptor* key = vxCompKey(d->GetIndicesDescriptor()->GetIndex(i));
    if (!key || key->GetKeyFilter() || key->KeyFieldCount() < static_cast<int>(columns.size())) continue;
    bool match = true;
    for (int32_t k = 0; k < n && k < static_cast<int32_t>(columns.size()) && match; ++k)
      match = vxSqlSameText(d->GetFieldsDescriptor()->GetField(key->GetKeyField(k)->GetFieldNumber())->GetName(),
                            columns[static_cast<size_t>(k)]);
    if (match) return true;
  }
  return false;
}

void TvxSqlTableProxy::CheckUniqueConstraintUnused(const std::vector<int32_t>& columns) const {
  TvxDataDictionary* d = stpDictionary();
  for (int32_t i = 0, count = vxTableIndexCount(d); i < count; ++i) {
    TvxIndexDescriptor* index = d->GetIndicesDescriptor()->GetIndex(i);
    TvxCompKeyDescriptor* key = vxCompKey(index);
    if (!key || key->GetKeyFilter() || index->GetDuplicatesMode() != 1 || index->GetConstraintName().empty() ||
        key->KeyFieldCount() != static_cast<int>(columns.size()))
      continue;
    bool same = true;
    for (int k = 0; k < key->KeyFieldCount() && same; ++k)
      same = key->GetKeyField(k)->GetFieldNumber() == columns[static_cast<size_t>(k)];
    if (same)
      throw EvxBaseException::CreateMsgFmt("Table %s already has a unique constraint with this set of columns",
                                           tableName_.c_str());
  }
}

bool TvxSqlTableProxy::stpKeyFitsPage(TvxIndexDescriptor* index) const {
  TvxBaseKeyDescriptor* key = index ? index->GetKeyDescriptor() : nullptr;
  TvxDataDictionary* d = stpDictionary();
  if (!key || !d) return false;
  int32_t length = key->KeyLength();
  if (length > 32) length = (length + 3) & ~3;
  const bool refKey = dynamic_cast<TvxRefKeyDescriptor*>(key) != nullptr;
  int32_t f = index->GetDuplicatesMode() != 0 && !refKey ? 1 : 0;
  if (index->GetDuplicatesMode() == 1 && !key->MayHoldNulls()) f = 0;
  const int32_t r = refKey ? 0 : 1;
  const int32_t need = std::max(4 * length + 32 * f + 60, 3 * (length + 8 * r) + 40);
  TvxFilesDescriptor* files = d->GetFilesDescriptor();
  const int32_t block = files->Count() > 0 ? d->BlockSizeFromCode(files->GetFile(0)->GetBlockSize()) : 0;
  return need < block;
}

void TvxSqlTableProxy::SetIndex(const std::string& name) {
  // Without virtual indices the active one is kept at once (a planned key
  // range sets its index once per probe of a join).
  if (virtual_.empty() && !alternate_ && name == activeIndex_) return;
  if (TVirtualIndex* v = stpFindVirtualIndex(name)) {
    // P4: the cursor keeps its index; ranges and scans go to the key table,
    // made now when it is not made yet.
    alternate_ = stpVirtualKeys(*v);
    activeIndex_ = name;
    return;
  }
  if (name == activeIndex_ && !alternate_) return;
  alternate_ = nullptr;
  const int32_t code = cursor_ ? cursor_->sbcSwitchToIndex(name, -1, false) : vxec::InvalidHandle;
  if (code != 0)
    throw EvxSqlDatabaseProxyException::CreateCodeMsg(code, "Unable to set active index to \"" + name +
                                                                "\" on table \"" + tableName_ + "\". Reason: " +
                                                                std::string(vxCodeTextMarker));
  activeIndex_ = name;
}

void TvxSqlTableProxy::stpFillRangeKey(const std::vector<TvxVariant>& values, int32_t& count, int32_t partialLength,
                                       uint8_t* key, TvxCompKeyDescriptor* key0) {
  InitRecord();
  // The partially compared field after the counted ones takes its value too.
  int32_t last = count - 1 + (partialLength > 0 ? 1 : 0);
  if (key0) last = std::min(last, key0->KeyFieldCount() - 1);
  last = std::min(last, static_cast<int32_t>(values.size()) - 1);
  for (int32_t i = last; i >= 0 && key0; --i) {
    const TvxVariant& v = values[static_cast<size_t>(i)];
    auto* field = static_cast<TvxSqlTableFieldProxy*>(stpGetField(key0->GetKeyField(i)->GetFieldNumber()));
    const bool assigned = field->SetValue(v, true, false);
    // Trailing unassigned values take no part; a single Null does.
    if (!assigned && i == count - 1 && (!v.IsNull() || count > 1)) --count;
  }
  std::memcpy(key, record_.get(), static_cast<size_t>(recordLength_));
}

namespace {
// The values a key field of integer type `type` holds; false for any other type.
bool NumberKeyBounds(TvxFieldType type, int64_t& low, int64_t& high) {
  switch (type) {
    case vxtInt8: low = -128, high = 127; return true;
    case vxtByte: low = 0, high = 255; return true;
    case vxtInt16: low = -32768, high = 32767; return true;
    case vxtWord16: low = 0, high = 65535; return true;
    case vxtInt32: low = INT32_MIN, high = INT32_MAX; return true;
    case vxtWord32: low = 0, high = UINT32_MAX; return true;
    case vxtInt64: low = INT64_MIN, high = INT64_MAX; return true;
    default: return false;
  }
}

// `n` in the `bytes` bytes of a key field at `at`.
void StoreKeyNumber(uint8_t* at, int32_t bytes, int64_t n) {
  switch (bytes) {
    case 1: *at = static_cast<uint8_t>(n); break;
    case 2: vxll::Store<uint16_t>(at, static_cast<uint16_t>(n)); break;
    case 4: vxll::Store<uint32_t>(at, static_cast<uint32_t>(n)); break;
    default: vxll::Store<uint64_t>(at, static_cast<uint64_t>(n)); break;
  }
}
}  // namespace

bool TvxSqlTableProxy::stpMakeNumberKey(TvxCompKeyEngine* keys, const int64_t* values, int32_t count,
                                        uint8_t* key) const {
  for (int32_t i = 0; i < count; ++i) {
    int64_t low = 0, high = 0;
    if (!NumberKeyBounds(keys->GetKeyFieldEngine(i)->GetFieldType(), low, high)) return false;
    if (values[i] < low || values[i] > high) return false;
  }
  // The composite key with its null bitmap, every key field its field's
  // bytes (KeyGivesFields): the key BuildKey makes of a record holding the
  // values in the leading key fields and NULL in the others.
  keys->InitKey(key);
  for (int32_t i = 0; i < count; ++i) {
    StoreKeyNumber(key + keys->GetKeyFieldOffset(i), keys->GetKeyFieldEngine(i)->GetFieldLength(), values[i]);
    key[i >> 3] = static_cast<uint8_t>(key[i >> 3] & ~(1u << (i & 7)));  // not NULL
  }
  return true;
}

bool TvxSqlTableProxy::stpPlanNumberKey(TvxCompKeyEngine* keys, int32_t count,
                                        TKeyScanCache::TProbeEngine::TNumberKey& plan) {
  using TPlan = TKeyScanCache::TProbeEngine::TNumberKey;
  plan = TPlan{};
  const int32_t length = keys->GetKeyLength();
  if (count < 1 || count > 8 || length > static_cast<int32_t>(sizeof(plan.Bytes))) return false;
  for (int32_t i = 0; i < count; ++i) {
    TPlan::TField& f = plan.Fields[i];
    if (!NumberKeyBounds(keys->GetKeyFieldEngine(i)->GetFieldType(), f.Low, f.High)) {
      plan = TPlan{};
      return false;
    }
    f.Offset = keys->GetKeyFieldOffset(i);
    f.Bytes = keys->GetKeyFieldEngine(i)->GetFieldLength();
  }
  // The bytes no value takes, as stpMakeNumberKey leaves them.
  keys->InitKey(plan.Bytes);
  for (int32_t i = 0; i < count; ++i)
    plan.Bytes[i >> 3] = static_cast<uint8_t>(plan.Bytes[i >> 3] & ~(1u << (i & 7)));
  plan.Length = length;
  plan.Count = count;
  return true;
}

[[gnu::hot]] bool TvxSqlTableProxy::stpKeyFromPlan(const TKeyScanCache::TProbeEngine::TNumberKey& plan, const int64_t* values,
                                      uint8_t* key) {
  for (int32_t i = 0; i < plan.Count; ++i)
    if (values[i] < plan.Fields[i].Low || values[i] > plan.Fields[i].High) return false;
  std::memcpy(key, plan.Bytes, static_cast<size_t>(plan.Length));
  for (int32_t i = 0; i < plan.Count; ++i)
    StoreKeyNumber(key + plan.Fields[i].Offset, plan.Fields[i].Bytes, values[i]);
  return true;
}

bool TvxSqlTableProxy::stpProbeNumberKey(TvxCompKeyEngine* keys, const int64_t* values, int32_t count,
                                         uint8_t* key) {
  using TPlan = TKeyScanCache::TProbeEngine::TNumberKey;
  TPlan& plan = keyScan_.Probe.NumberKey;
  // The plan goes with the kept answer (a new answer starts without one),
  // so it is the kept engine's.
  const bool kept = keyScan_.Probe.Engine == keys && count >= 1 && count <= 8;
  if (kept && plan.Count != count && !stpPlanNumberKey(keys, count, plan) &&
      keys->GetKeyLength() <= static_cast<int32_t>(sizeof(plan.Bytes)))
    return false;  // a key field that is not an integer field
  if (!kept || plan.Count != count) return stpMakeNumberKey(keys, values, count, key);
  return stpKeyFromPlan(plan, values, key);
}

bool TvxSqlTableProxy::stpSetNumberKeyRange(const std::vector<TvxVariant>& values, int32_t count) {
  TvxCompKeyEngine* keys = stpKeyScanEngine({});
  if (!keys || &keys->GetClassInfo() != &TvxCompKeyEngine::ClassInfo() || count < 1 ||
      count > keys->GetKeyFieldCount() || static_cast<size_t>(count) > values.size() ||
      keys->GetKeyLength() > recordLength_)
    return false;
  int64_t numbers[8];
  if (count > 8) return false;
  for (int32_t i = 0; i < count; ++i) {
    const TvxVariant& v = values[static_cast<size_t>(i)];
    const TvxVarType vt = v.VarType();
    if (vt != vxvtInteger && vt != vxvtInt64 && vt != vxvtSmallint && vt != vxvtShortInt && vt != vxvtByte &&
        vt != vxvtWord && vt != vxvtLongWord)
      return false;
    numbers[i] = v.AsInt64();
  }
  uint8_t* key = lowKey_.get();
  if (!stpMakeNumberKey(keys, numbers, count, key)) return false;
  // The end from the start's very key: the cursor copies it.
  const int32_t code = cursor_->sbcSetRange(count, 0, true, key, true, count, 0, true, key, true);
  if (code != 0) throw EvxSqlTableProxyException::CreateCode(code);
  return true;
}

bool TvxSqlTableProxy::stpKeepsSevenBit(uint16_t fieldCodePage) {
  // Read as vxFieldToVariant reads the field (without a code page of its
  // own through the engine's default one), written as the value's
  // conversion writes it (then through the system's): each must keep the
  // printable 7-bit characters, no code page whose bytes shift states.
  const uint32_t read = fieldCodePage != 0 ? fieldCodePage : vxDefaultCodePage;
  const uint32_t write = fieldCodePage != 0 ? fieldCodePage : vxos::CP_ACP;
  for (const uint32_t cp : {read, write, read == vxos::CP_ACP || write == vxos::CP_ACP ? vxos::GetACP() : read})
    if (cp == vxos::CP_UTF7 || (cp >= 50220 && cp <= 50229)) return false;
  char bytes[95], back[192];
  char16_t wide[192];
  for (int i = 0; i < 95; ++i) bytes[i] = static_cast<char>(0x20 + i);
  if (vxos::MultiByteToWideChar(read, 0, bytes, 95, wide, 192) != 95) return false;
  for (int i = 0; i < 95; ++i)
    if (wide[i] != static_cast<char16_t>(0x20 + i)) return false;
  return vxos::WideCharToMultiByte(write, 0, wide, 95, back, 192) == 95 && std::memcmp(bytes, back, 95) == 0;
}

bool TvxSqlTableProxy::stpTextKeyBytes(TvxSqlTableFieldProxy* target, TvxSqlTableFieldProxy* source,
                                       size_t& start, size_t& bytes) const {
  if (alternate_ || ReadOnly || !cursor_ || target->GetOwner() != this) return false;
  const uint8_t type = static_cast<uint8_t>(target->sfpGetFieldType());
  const int32_t length = target->sfpFieldLength();
  if (source->sfpGetFieldType() != type || source->sfpFieldLength() != length ||
      source->sfpGetCodePage() != target->sfpGetCodePage() || length < 2)
    return false;
  // The text's bytes and where they go in the field: what the value's
  // conversion (vxVariantToFieldFmt) writes for the text it reads back.
  const uint8_t* from = source->sfpData();
  start = 0;
  bytes = 0;
  if (type == vxtWideString) {
    // Units up to the terminating zero; a text the field could not hold
    // whole (the conversion would cut it) takes the value's path.
    const size_t room = static_cast<size_t>(length - 2) / 2;
    size_t units = 0;
    while (units * 2 + 1 < static_cast<size_t>(length) && (from[2 * units] | from[2 * units + 1])) ++units;
    if (units > room) return false;
    bytes = units * 2;
  } else if (type == vxtNullString || type == vxtShortString) {
    // 7-bit text alone, whose bytes the field's code page gives back as
    // they are (the caller has asked stpKeepsSevenBit).
    const size_t room = static_cast<size_t>(type == vxtShortString ? std::min(length - 1, 255) : length - 1);
    if (type == vxtShortString) {
      start = 1;
      bytes = from[0];
      if (bytes > room) return false;
      for (size_t i = 0; i < bytes; ++i)
        if (from[start + i] < 0x20 || from[start + i] > 0x7E) return false;
    } else {
      // Up to the terminating zero (the field's end at most), each byte
      // looked at once.
      for (uint8_t c; bytes < static_cast<size_t>(length) && (c = from[bytes]) != 0; ++bytes)
        if (c < 0x20 || c > 0x7E) return false;
      if (bytes > room) return false;
    }
  } else {
    return false;
  }
  return true;
}

namespace {
// The field `to` (of `length` bytes, of type `type`) holding `bytes` bytes
// of the text at `from` from `start` on: as the value's conversion writes it.
void vxWriteTextField(uint8_t* to, int32_t length, uint8_t type, const uint8_t* from, size_t start, size_t bytes) {
  std::memset(to, 0, static_cast<size_t>(length));
  if (type == vxtShortString) to[0] = static_cast<uint8_t>(bytes);
  if (bytes > 0) std::memcpy(to + start, from + start, bytes);
}
}  // namespace

bool TvxSqlTableProxy::stpTextKeyRecord(TvxSqlTableFieldProxy* target, TvxSqlTableFieldProxy* source,
                                        bool& empty) {
  size_t start = 0, bytes = 0;
  if (!stpTextKeyBytes(target, source, start, bytes)) return false;
  TvxCompKeyDescriptor* active =
      vxCompKey(stpDictionary()->GetIndicesDescriptor()->GetIndex(stpGetActiveIndexNumber()));
  if (!active || active->KeyFieldCount() < 1 || active->GetKeyField(0)->GetFieldNumber() != target->GetFieldNumber())
    return false;
  InitRecord();
  stpDictionary()->GetFieldsDescriptor()->SetRecordFieldNull(target->GetFieldNumber(), record_.get(), false);
  vxWriteTextField(target->sfpData(), target->sfpFieldLength(), static_cast<uint8_t>(target->sfpGetFieldType()),
                   source->sfpData(), start, bytes);
  empty = bytes == 0;
  return true;
}

[[gnu::hot]] bool TvxSqlTableProxy::stpTextKey(TvxCompKeyEngine* engine, TvxSqlTableFieldProxy* target,
                                  TvxSqlTableFieldProxy* source, uint8_t* key, bool& empty) {
  // A probe of a join through the kept engine asks with the same fields
  // for every row: where the key field takes the text's bytes as they are
  // (below), the rest of the key is planned once with the kept answer and
  // each probe copies the plan and the text's bytes.
  using TPlan = TKeyScanCache::TProbeEngine::TTextKey;
  TPlan& plan = keyScan_.Probe.TextKey;
  if (plan.Length > 0 && plan.Target == target && plan.Source == source && keyScan_.Probe.Engine == engine &&
      !alternate_ && !ReadOnly && cursor_) {
    // stpTextKeyBytes of an 8-bit null string: 7-bit text up to its zero
    // (the field's end at most), shorter than the field.
    const uint8_t* from = source->sfpData();
    const auto length = static_cast<size_t>(plan.Field);
    size_t bytes = 0;
    for (uint8_t c; bytes < length && (c = from[bytes]) != 0; ++bytes)
      if (c < 0x20 || c > 0x7E) return false;
    if (bytes >= length) return false;
    empty = bytes == 0;
    std::memcpy(key, plan.Bytes, static_cast<size_t>(plan.Length));
    if (bytes > 0) std::memcpy(key + plan.Offset, from, bytes);
    return true;
  }
  // A field of common length is written on the stack and its key field
  // built from it: the key BuildKey makes of a record holding the text
  // under the first key field and NULL in every other field.
  constexpr int32_t kRoom = 1024;
  const int32_t length = target->sfpFieldLength();
  if (length <= kRoom) {
    size_t start = 0, bytes = 0;
    const TvxCompositeKeyFieldEngine* e = engine->GetKeyFieldEngine(0);
    if (e->GetFieldNumber() != target->GetFieldNumber() || !stpTextKeyBytes(target, source, start, bytes))
      return false;
    empty = bytes == 0;
    const auto type = static_cast<uint8_t>(target->sfpGetFieldType());
    engine->InitKey(key);  // every key field NULL, its bytes zero
    uint8_t* keyField = key + engine->GetKeyFieldOffset(0);
    if (type == vxtNullString && e->GetBuildFillsKeyField() && e->GetExactValue() &&
        e->GetKeyFieldLength() == length && e->GetBuildLength() == length) {
      // The build copies the field whole but its last byte, which it
      // zeroes: the text's bytes (fewer than the field's) and the zeros
      // after them, which InitKey left.
      if (bytes > 0) std::memcpy(keyField, source->sfpData() + start, bytes);
      // The plan for the next probes of the kept engine: the key as
      // InitKey leaves it, the first field not NULL (the text's bytes go
      // over its zeros). The fields' types, lengths and code pages, which
      // stpTextKeyBytes compared, stay those of the same field proxies.
      const int32_t keyLength = engine->GetKeyLength();
      if (keyScan_.Probe.Engine == engine && keyLength <= static_cast<int32_t>(sizeof(plan.Bytes))) {
        plan = TPlan{};
        engine->InitKey(plan.Bytes);
        plan.Bytes[0] = static_cast<uint8_t>(plan.Bytes[0] & ~1u);
        plan.Target = target;
        plan.Source = source;
        plan.Offset = engine->GetKeyFieldOffset(0);
        plan.Field = length;
        plan.Length = keyLength;
      }
    } else {
      uint8_t field[kRoom];
      vxWriteTextField(field, length, type, source->sfpData(), start, bytes);
      e->BuildKeyField(field, keyField);
    }
    key[0] = static_cast<uint8_t>(key[0] & ~1u);  // the first key field is not NULL
    return true;
  }
  if (!stpTextKeyRecord(target, source, empty)) return false;
  const int32_t built = engine->BuildKey(record_.get(), key, 0, true);
  return built == 0 || built == 1;
}

bool TvxSqlTableProxy::stpSetTextKeyRange(TvxSqlTableFieldProxy* target, TvxSqlTableFieldProxy* source,
                                          bool& empty) {
  if (!stpTextKeyRecord(target, source, empty)) return false;
  std::memcpy(lowKey_.get(), record_.get(), static_cast<size_t>(recordLength_));
  // The end from the start's very key, as SetRange gives one key for both.
  const int32_t code = cursor_->sbcSetRange(1, 0, false, lowKey_.get(), true, 1, 0, false, lowKey_.get(), true);
  if (code != 0) throw EvxSqlTableProxyException::CreateCode(code);
  return true;
}

void TvxSqlTableProxy::SetRange(const std::vector<TvxVariant>& low, const std::vector<TvxVariant>& high,
                                int32_t lowCount, int32_t highCount, bool lowInclusive, bool highInclusive,
                                int32_t partialLength) {
  if (alternate_) {
    alternate_->SetRange(low, high, lowCount, highCount, lowInclusive, highInclusive, partialLength);
    return;
  }
  if (&high == &low && lowCount == highCount && lowInclusive && highInclusive && partialLength == 0 &&
      stpSetNumberKeyRange(low, lowCount))
    return;
  // The active index's key, looked up once for the count and the keys.
  TvxCompKeyDescriptor* active =
      vxCompKey(stpDictionary()->GetIndicesDescriptor()->GetIndex(stpGetActiveIndexNumber()));
  const int32_t keyFields = active ? active->KeyFieldCount() : 0;
  lowCount = std::min({lowCount, keyFields, static_cast<int32_t>(low.size())});
  highCount = std::min({highCount, keyFields, static_cast<int32_t>(high.size())});
  const int32_t extra = partialLength > 0 ? 1 : 0;
  const bool hasLow = lowCount + extra >= 1, hasHigh = highCount + extra >= 1;
  const int32_t lowAsked = lowCount;
  if (hasLow) stpFillRangeKey(low, lowCount, partialLength, lowKey_.get(), active);
  // The same values and count as the low bound make the same key: the
  // cursor is given the low one for both ends.
  const bool sameKey = hasHigh && hasLow && &high == &low && highCount == lowAsked;
  if (sameKey)
    highCount = lowCount;
  else if (hasHigh)
    stpFillRangeKey(high, highCount, partialLength, highKey_.get(), active);
  uint8_t* highKey = sameKey ? lowKey_.get() : highKey_.get();
  const int32_t code =
      cursor_->sbcSetRange(lowCount, partialLength, false, hasLow ? lowKey_.get() : nullptr, lowInclusive, highCount,
                           partialLength, false, hasHigh ? highKey : nullptr, highInclusive);
  if (code != 0) throw EvxSqlTableProxyException::CreateCode(code);
}

void TvxSqlTableProxy::SetRangeEqual(const TvxVariant& value) {
  SetRange({value}, {value}, 1, 1, true, true, 0);
}

void TvxSqlTableProxy::TakeCursorFrom(TvxSqlTableProxy* other) {
  if (!other || other == this) return;
  if (other->recordLength_ != recordLength_ || other->stpGetFieldCount() != stpGetFieldCount())
    throw EvxSqlTableProxyException::CreateCodeMsg(vxec::InvalidParameter,
                                                   "A table proxy takes over a cursor of its own layout only");
  std::string index = other->activeIndex_;
  if (index == "$$$UnKnOwN$$$" || other->stpFindVirtualIndex(index) != nullptr) index.clear();
  // P4: the virtual indices refer to the records of the cursor that goes.
  stpFreeVirtualIndices();
  stpClearKeptHandler();  // P341: the handler goes with this proxy's cursor
  std::swap(cursor_, other->cursor_);
  std::swap(liveCursor_, other->liveCursor_);
  keyScan_ = TKeyScanCache{};
  indexNumbers_ = TIndexNumbers{};
  layout_ = cursor_ ? cursor_->GetTableDescriptor()->GetFieldsDescriptor() : nullptr;
  other->layout_ = other->cursor_ ? other->cursor_->GetTableDescriptor()->GetFieldsDescriptor() : nullptr;
  // P2: the other closes this proxy's former cursor.
  other->SetOwner(nullptr);
  delete other;
  eof_ = true;
  currentRef_ = 0;
  if (layout_) layout_->InitRecord(record_.get());
  activeIndex_ = "MustMatchNoIndex";  // the next step always switches
  SetIndex(index);
}

TvxSqlTableProxy::TDefinitionStamp TvxSqlTableProxy::stpStampOf(TvxServerBaseCursor* cursor) {
  return stpStampOf(vxObjectAs<TvxServerTableCursor>(cursor));
}

TvxSqlTableProxy::TDefinitionStamp TvxSqlTableProxy::stpStampOf(TvxServerTableCursor* table) {
  auto* dictionary = table ? vxObjectAs<TvxServerDataDict>(table->GetDataDictionary()) : nullptr;
  if (!dictionary) return {};
  return {dictionary, dictionary->sddGetSerial(), dictionary->sddGetChangeCount()};
}

bool TvxSqlTableProxy::stpDetachCursor() {
  if (stpIsDetached()) return true;
  if (!cursor_ || liveCursor_ || alternate_ || !virtual_.empty() || bulk_ || Temporary || SystemTable ||
      CursorHandedOver || !database_ || database_->GetResourcesFreed())
    return false;
  const TDefinitionStamp stamp = stpStampOf(cursor_);
  if (stamp.Serial == 0) return false;
  cursor_->sbcSetChangeCallback(nullptr);
  keptHandlerOn_ = nullptr;  // P341: gone with the call above
  stpCloseCursor();  // P5
  detached_ = stamp;
  keyScan_ = TKeyScanCache{};
  indexNumbers_ = TIndexNumbers{};
  eof_ = true;
  currentRef_ = 0;
  return true;
}

bool TvxSqlTableProxy::stpKeepCursor() {
  if (stpIsDetached() || !cursor_ || liveCursor_ || alternate_ || !virtual_.empty() || bulk_ || Temporary ||
      SystemTable || CursorHandedOver || !database_ || database_->GetResourcesFreed())
    return false;
  auto* table = vxObjectAs<TvxServerTableCursor>(cursor_);
  if (!table || table->GetShareMode() != TvxServerShareMode::Shared ||
      table->GetOpenMode() == TvxServerOpenMode::ReadOnly)
    return false;
  TvxServerTransContext* context = table->GetTransContext();
  TvxServerTransaction* t = context ? context->GetTransaction() : nullptr;
  // P6: only where the transaction's link already holds the table as a
  // cursor would for every other transaction.
  if (!t || !table->tcWrittenBy(t)) return false;
  const TDefinitionStamp stamp = stpStampOf(table);
  if (stamp.Serial == 0) return false;
  detached_ = stamp;
  table->tcSetKept(true);
  if (keptHandlerOn_ != cursor_) {  // P341: once for the runs of a transaction
    table->sbcSetChangeCallback([this](TvxServerBaseCursor*) { stpDropKept(); });
    keptHandlerOn_ = cursor_;
  }
  // The context's entry stays from one run to the next within the
  // transaction (a resumed proxy keeps it; at the transaction's end it
  // only forgets it).
  if (keptIn_ != context || keptTransaction_ != t) {
    if (keptIn_) keptIn_->stcForgetOnEnd(this);
    keptIn_ = context;
    keptTransaction_ = t;
    context->stcOnTransactionEnd(this, [this] {
      keptIn_ = nullptr;  // the entry is gone with the call
      stpDropKept();
    });
  }
  // P6: the key scan answers stay with the cursor (a resume takes them up
  // only over the same definition).
  eof_ = true;
  currentRef_ = 0;
  return true;
}

void TvxSqlTableProxy::stpClearKeptHandler() {
  // P341: only on the cursor it was installed on, while the proxy holds it
  // and may still touch it (P2).
  if (keptHandlerOn_ && keptHandlerOn_ == cursor_ && !CursorHandedOver &&
      !(database_ && database_->GetResourcesFreed()))
    cursor_->sbcSetChangeCallback(nullptr);
  keptHandlerOn_ = nullptr;
}

void TvxSqlTableProxy::stpDropKept() {
  if (!stpIsDetached() || !cursor_) {
    if (keptIn_) keptIn_->stcForgetOnEnd(this);
    keptIn_ = nullptr;
    keptTransaction_ = nullptr;
    stpClearKeptHandler();  // P341: the transaction it served has ended
    return;
  }
  if (keptIn_) keptIn_->stcForgetOnEnd(this);
  keptIn_ = nullptr;
  keptTransaction_ = nullptr;
  keptHandlerOn_ = nullptr;  // cleared below with the cursor
  keyScan_ = TKeyScanCache{};  // the cursor they were for goes
  indexNumbers_ = TIndexNumbers{};
  // P2: the database frees its cursors once its proxy has released them.
  if (database_ && database_->GetResourcesFreed()) {
    cursor_ = nullptr;
    return;
  }
  if (auto* table = vxObjectAs<TvxServerTableCursor>(cursor_)) table->tcSetKept(false);
  cursor_->sbcSetChangeCallback(nullptr);
  stpCloseCursor();  // P5: detached, without a cursor
}

bool TvxSqlTableProxy::stpResumeKept() {
  if (!stpIsDetached() || !cursor_) return false;
  auto* table = static_cast<TvxServerTableCursor*>(cursor_);
  TvxServerTransContext* context = table->GetTransContext();
  TvxServerTransaction* t = context ? context->GetTransaction() : nullptr;
  const TDefinitionStamp stamp = stpStampOf(table);
  if (!keptIn_ || context != keptIn_ || t != keptTransaction_ || !table->tcWrittenBy(t) ||
      !(stamp == detached_)) {
    stpDropKept();
    return false;
  }
  // The context's entry stays for the next keep in this transaction, and
  // so does the release handler (P341).
  table->tcSetKept(false);
  detached_ = TDefinitionStamp{};
  // As a run leaves a fresh cursor: no range, no position, no record; the
  // index stays the one the proxy names active.
  cursor_->sbcResetRange();
  eof_ = true;
  currentRef_ = 0;
  layout_->InitRecord(record_.get());
  return true;
}

bool TvxSqlTableProxy::stpReattach(TvxServerBaseCursor* fresh) {
  if (!stpIsDetached() || !fresh || cursor_ || liveCursor_ || alternate_ || !virtual_.empty()) return false;
  const TDefinitionStamp stamp = stpStampOf(fresh);
  // P5: the same definition, so the same layout and fields.
  if (!(stamp == detached_) || fresh->GetTableDescriptor()->GetFieldsDescriptor() != layout_)
    return false;
  detached_ = TDefinitionStamp{};
  // As TakeCursorFrom leaves the proxy with a new proxy's cursor: nothing
  // of the cursor let go is left, and no index is active.
  cursor_ = fresh;
  keyScan_ = TKeyScanCache{};
  indexNumbers_ = TIndexNumbers{};
  eof_ = true;
  currentRef_ = 0;
  layout_->InitRecord(record_.get());
  activeIndex_ = "MustMatchNoIndex";  // the next step always switches
  SetIndex("");
  return true;
}

bool TvxSqlTableProxy::stpShelveResult() {
  if (!Temporary || !CursorHandedOver || ResultDefinition.empty() || !cursor_ || stpIsDetached() || liveCursor_ ||
      alternate_ || !virtual_.empty() || bulk_ || !notifications_.empty() || keptIn_ || SystemTable || ReadOnly ||
      CatalogueTable || !database_ || database_->GetResourcesFreed())
    return false;
  const TDefinitionStamp stamp = stpStampOf(cursor_);
  if (stamp.Serial == 0) return false;
  // P2: the cursor is its caller's now; nothing of it is kept.
  cursor_ = nullptr;
  detached_ = stamp;  // P5
  keyScan_ = TKeyScanCache{};
  indexNumbers_ = TIndexNumbers{};
  foundIndex_ = TFoundIndex{};
  owner_ = nullptr;
  eof_ = true;
  currentRef_ = 0;
  return true;
}

bool TvxSqlTableProxy::stpUnshelveResult(TvxSqlNode* owner, TvxServerBaseCursor* fresh) {
  if (!stpIsDetached() || !fresh || cursor_ || !layout_) return false;
  // P5: the same definition, so the same layout and field proxies.
  if (!(stpStampOf(fresh) == detached_) || fresh->GetTableDescriptor()->GetFieldsDescriptor() != layout_)
    return false;
  // What the constructor gives a new temporary proxy over `fresh`: the
  // same start state (no index named active, so the new cursor's own is),
  // and nothing remembered of the cursor let go.
  detached_ = TDefinitionStamp{};
  cursor_ = fresh;
  owner_ = owner;
  correlationName_.clear();
  tableName_.clear();
  stpStartState();
  Temporary = true;
  CursorHandedOver = false;
  return true;
}

TvxSqlTableProxy* TvxSqlTableProxy::CloneCursor(TvxSqlNode* owner) {
  if (!cursor_) throw EvxSqlTableProxyException::CreateCode(vxec::InvalidHandle);
  TvxAbstractCursor* clone = nullptr;
  const int32_t code = cursor_->CursorClone(cursor_->GetOpenMode(), clone);
  if (code != 0) throw EvxSqlTableProxyException::CreateCode(code);
  auto* proxy = new TvxSqlTableProxy(owner, GetCorrelationName(), GetTableName(),
                                     static_cast<TvxServerBaseCursor*>(clone), GetDatabaseProxy());
  proxy->Temporary = true;
  return proxy;
}

int32_t TvxSqlTableProxy::ResetRange() {
  if (alternate_) return alternate_->ResetRange();
  if (!cursor_) return vxec::InvalidHandle;
  cursor_->sbcResetRange();
  return 0;
}

void TvxSqlTableProxy::stpDropIndex(const std::string& name) {
  auto* table = dynamic_cast<TvxServerTableCursor*>(cursor_);
  const int32_t code = table ? table->tcDropIndex(name, -1) : vxec::CapabilityNotSupported;
  if (code != 0) throw EvxSqlTableProxyException::CreateCode(code);
  if (vxSqlSameText(name, activeIndex_)) activeIndex_.clear();
}

// ---- adding indices ---------------------------------------------------------------------------

namespace {

bool stpIsCharacterType(uint8_t type) {
  return type == vxtChar || type == vxtWideChar || type == vxtShortString || type == vxtNullString ||
         type == vxtWideString;
}

bool stpIsLargeObjectType(uint8_t type) {
  return type == vxtBlob || type == vxtBlobMemo || type == vxtBlobGraphic || type == vxtByteArray ||
         type == vxtBlobWideMemo;
}

}  // namespace

// The cursor adds the index to its dictionary and fills it with the keys of
// the stored records in the same step; a unique index over rows with equal
// keys is refused there.
int32_t TvxSqlTableProxy::stpAddBuiltIndex(TvxIndexDescriptor* index, bool makeDefault) {
  auto* table = dynamic_cast<TvxServerTableCursor*>(cursor_);
  if (!table) return vxec::CapabilityNotSupported;
  // Outside a transaction the build runs in a journalled one of its own (the
  // cursor's own step commits without a journal): a process killed while
  // its blocks are written leaves the table as it was.
  TvxServerTransContext* context = table->GetTransContext();
  const bool own = context && !context->GetTransaction();
  if (own) {
    if (int32_t r = context->stcStartTransaction(true, false, false, false)) return r;
  }
  int32_t code = table->tcAddIndex(index, makeDefault);
  if (code != 0) {
    // Whatever the cursor kept of a failed build goes again.
    TvxDataDictionary* d = stpDictionary();
    TvxMainIndicesDescriptor* indices = d ? d->GetIndicesDescriptor() : nullptr;
    if (indices && indices->GetIndexFromName(index->GetName()) >= 0 && code != vxec::IndexAlreadyExists)
      table->tcDropIndex(index->GetName(), -1);
  }
  if (own) {
    const auto pending = EvxBaseException::GetPendingError();
    const int32_t committed = context->stcCommit();
    if (committed != 0 && context->GetTransaction()) context->stcRollback();
    if (code == 0) code = committed;
    else EvxBaseException::StorePendingError(pending.first, pending.second);  // the build's failure is reported
  }
  return code;
}

bool TvxSqlTableProxy::AddIndex(const std::string& name, const std::vector<std::string>& columns, uint8_t duplicates,
                                bool primary, bool ignoreCase) {
  if (primary && HasPrimaryKey())
    throw EvxBaseException::CreateMsgFmt("Table %s already has a primary key", tableName_.c_str());
  if (!stpDictionary()) throw EvxSqlTableProxyException::CreateCode(vxec::InvalidHandle);
  if (IndexOfIndex(name) >= 0) stpDropIndex(name);
  // The new index is described inside a copy of the dictionary, so that its
  // key fields find their fields; the cursor takes a copy of it.
  TvxDataDictionary scratch;
  scratch.Assign(*stpDictionary());
  TvxFieldsDescriptor* fields = scratch.GetFieldsDescriptor();
  TvxIndexDescriptor* index = scratch.EnsureIndicesDescriptor()->AddIndex(name, 0, nullptr, nullptr, "", duplicates);
  auto* key = dynamic_cast<TvxCompKeyDescriptor*>(index->GetKeyDescriptor());
  if (!key) throw EvxSqlTableProxyException::CreateCode(vxec::CapabilityNotSupported);
  for (const std::string& column : columns) {
    const int number = fields->GetFieldFromName(column);
    if (number < 0) throw EvxBaseException::CreateMsgFmt("Error in AddIndex list. Unknown column:%s", column.c_str());
    const uint8_t type = static_cast<uint8_t>(fields->GetField(number)->GetFieldType());
    if (stpIsLargeObjectType(type)) continue;
    if (stpIsCharacterType(type)) {
      auto* text = static_cast<TvxTextKeyFieldDescriptor*>(
          key->AddKeyField(number, TvxKeyFieldDescriptor::TClass::Of<TvxTextKeyFieldDescriptor>()));
      text->SetIgnoreCase(ignoreCase);
    } else {
      key->AddKeyField(number);
    }
  }
  if (!stpKeyFitsPage(index)) return false;
  return stpAddBuiltIndex(index, false) == 0;
}

void TvxSqlTableProxy::AddIndexFromSegments(const std::string& name, uint8_t duplicates, bool primary,
                                            const std::vector<TvxIndexFieldDef>& segments,
                                            const std::string& constraintName) {
  TvxDataDictionary* current = stpDictionary();
  if (!current) throw EvxSqlTableProxyException::CreateCode(vxec::InvalidHandle);
  if (!constraintName.empty() && current->GetConstraintItem(constraintName))
    throw EvxBaseException::CreateMsgFmt("Constraint name already in use: \"%s\"", constraintName.c_str());
  if (primary && HasPrimaryKey())
    throw EvxBaseException::CreateMsgFmt("Table %s already has a primary key", tableName_.c_str());
  TvxDataDictionary scratch;
  scratch.Assign(*current);
  TvxFieldsDescriptor* fields = scratch.GetFieldsDescriptor();
  TvxMainIndicesDescriptor* indices = scratch.EnsureIndicesDescriptor();
  if (indices->GetIndexFromName(name) >= 0)
    throw EvxSqlTableProxyException::CreateCode(vxec::IndexAlreadyExists);
  TvxIndexDescriptor* index = indices->AddIndex(name, 0, nullptr, nullptr, "SQL generated key", duplicates);
  auto* key = dynamic_cast<TvxCompKeyDescriptor*>(index->GetKeyDescriptor());
  if (!key) throw EvxSqlTableProxyException::CreateCode(vxec::CapabilityNotSupported);
  for (const TvxIndexFieldDef& segment : segments) {
    if (segment.FieldNumber < 0 || segment.FieldNumber >= fields->Count())
      throw EvxSqlTableProxyException::CreateMsgFmt("Field Index out of range (%d)", segment.FieldNumber);
    TvxFieldDescriptor* field = fields->GetField(segment.FieldNumber);
    const uint8_t type = static_cast<uint8_t>(field->GetFieldType());
    if (!vxSqlIsOrderableType(type))
      throw EvxSqlTableProxyException::CreateMsgFmt(
          "Columns of large object type are not allowed in contexts where ordering is required: %s.",
          field->GetName().c_str());
    if (segment.NullOrdering > nbFilterNonNull) throw EvxSqlTableProxyException::CreateCode(vxec::InvalidParameter);
    // Only character columns take text key fields; case and locale options
    // mean nothing to other keys.
    const int32_t kind = stpIsCharacterType(type) ? segment.KeyFieldKind() : 0;
    TvxKeyFieldDescriptor* kf = nullptr;
    if (kind == 0) {
      kf = key->AddKeyField(segment.FieldNumber);
    } else {
      auto* text = static_cast<TvxTextKeyFieldDescriptor*>(key->AddKeyField(
          segment.FieldNumber, kind == 1 ? TvxKeyFieldDescriptor::TClass::Of<TvxTextKeyFieldDescriptor>()
                                         : TvxKeyFieldDescriptor::TClass::Of<TvxExtTextKeyFieldDescriptor>()));
      text->SetIgnoreCase(segment.IgnoreCase);
      const bool anyOption = segment.IgnoreKanaType || segment.IgnoreNonSpace || segment.IgnoreSymbols ||
                             segment.IgnoreWidth || segment.UseStringSort;
      if (kind == 2 && ((segment.LocaleId != 0 && segment.LocaleId != 2048) || anyOption)) {
        TvxLocaleDescriptor* locale = text->AddLocaleDescriptor();
        locale->SetLocale(static_cast<uint32_t>(segment.LocaleId));
        locale->SetIgnoreKanaType(segment.IgnoreKanaType);
        locale->SetIgnoreNonSpace(segment.IgnoreNonSpace);
        locale->SetIgnoreSymbols(segment.IgnoreSymbols);
        locale->SetIgnoreWidth(segment.IgnoreWidth);
        locale->SetStringSort(segment.UseStringSort);
      }
      kf = text;
    }
    kf->SetAscending(!segment.Descending);
    kf->SetNullBehaviour(static_cast<TvxNullBehaviour>(segment.NullOrdering));
  }
  if (!constraintName.empty()) index->SetConstraintName(constraintName);
  if (!stpKeyFitsPage(index))
    throw EvxSqlProxyException::CreateMsg(
        "Failed to add index. The key definition is too wide to fit in the current table page size");
  const int32_t code = stpAddBuiltIndex(index, primary);
  if (code != 0) throw EvxSqlTableProxyException::CreateCode(code);
}

namespace {

// The text key field at the head of the index with a locale of its own, or nil.
TvxTextKeyFieldDescriptor* vxLocalizedLeadingTextKey(TvxIndexDescriptor* index) {
  TvxCompKeyDescriptor* key = vxCompKey(index);
  if (!key || key->KeyFieldCount() == 0) return nullptr;
  auto* text = dynamic_cast<TvxTextKeyFieldDescriptor*>(key->GetKeyField(0));
  TvxLocaleDescriptor* locale = text ? text->GetOwnLocaleDescriptor() : nullptr;
  return locale && locale->GetLocale() != 0 ? text : nullptr;
}

// The per-key-field tests shared by the index searches.
bool vxKeyFieldSuits(TvxKeyFieldDescriptor* kf, bool textKey, bool nulls) {
  if (textKey) {
    auto* text = dynamic_cast<TvxTextKeyFieldDescriptor*>(kf);
    if (!text || !text->GetIgnoreCase()) return false;
  }
  return nulls ? kf->GetNullBehaviour() != nbFilterNull : kf->GetNullBehaviour() != nbFilterNonNull;
}

// The names of the indices of `d` that lead with field `fieldNumber` and
// suit the search (GetIndexNamesForField), appended to `names`;
// `localeMatches` answers for a text key's locale.
void vxIndexNamesIn(TvxDataDictionary* d, int32_t fieldNumber,
                    const std::function<bool(TvxIndexDescriptor*)>& localeMatches, bool textKey, bool nulls,
                    bool locale, std::vector<std::string>& names) {
  for (int32_t i = 0, n = vxTableIndexCount(d); i < n; ++i) {
    TvxIndexDescriptor* index = d->GetIndicesDescriptor()->GetIndex(i);
    TvxCompKeyDescriptor* key = vxCompKey(index);
    if (!key || key->GetKeyFilter() || key->KeyFieldCount() == 0) continue;
    TvxKeyFieldDescriptor* first = key->GetKeyField(0);
    if (first->GetFieldNumber() != fieldNumber || !vxKeyFieldSuits(first, textKey, nulls)) continue;
    if (textKey && !localeMatches(index)) continue;
    if (locale && TvxSqlTableProxy::stpIsCaseSensitiveTextIndex(index)) continue;
    if (!nulls) {
      bool filtersNulls = false;
      for (int k = 0; k < key->KeyFieldCount(); ++k)
        filtersNulls = filtersNulls || key->GetKeyField(k)->GetNullBehaviour() == nbFilterNull;
      if (filtersNulls) break;  // ends the whole search
    }
    names.push_back(index->GetName());
  }
}

}  // namespace

uint32_t TvxSqlTableProxy::stpGetIndexLocale(TvxIndexDescriptor* index) {
  TvxTextKeyFieldDescriptor* text = vxLocalizedLeadingTextKey(index);
  return text ? text->GetOwnLocaleDescriptor()->GetLocale() : 0;
}

bool TvxSqlTableProxy::stpIsCaseSensitiveTextIndex(TvxIndexDescriptor* index) {
  TvxTextKeyFieldDescriptor* text = vxLocalizedLeadingTextKey(index);
  return text && !text->GetIgnoreCase();
}

int32_t TvxSqlTableProxy::GetIndexNamesForField(TvxSqlFieldProxy* field, bool textKey, bool nulls, bool locale,
                                                std::vector<std::string>& names) const {
  names.clear();
  TvxDataDictionary* d = stpDictionary();
  if (!d || !field) return 0;
  // The virtual indices first: their key tables answer for their column of
  // this field's name.
  for (auto& v : virtual_) {
    std::vector<std::string> found;
    if (v->Keys) {
      TvxSqlFieldProxy* keyField = v->Keys->FieldByName(field->sfpGetName());
      if (keyField) v->Keys->GetIndexNamesForField(keyField, textKey, nulls, locale, found);
    } else {
      // The key table's dictionary answers as its table would: its field of
      // this name (the first, as FieldByName finds it); a text key, which
      // would ask for that field's locale, is never among its keys.
      TvxFieldsDescriptor* keyFields = v->Pending->GetFieldsDescriptor();
      int32_t number = -1;
      for (int32_t i = 0; i < keyFields->Count() && number < 0; ++i)
        if (vxSqlSameText(keyFields->GetField(i)->GetName(), field->sfpGetName())) number = i;
      if (number >= 0)
        vxIndexNamesIn(v->Pending.get(), number, [](TvxIndexDescriptor*) { return false; }, textKey, nulls, locale,
                       found);
    }
    names.insert(names.end(), found.begin(), found.end());
  }
  vxIndexNamesIn(
      d, field->GetFieldNumber(),
      [field](TvxIndexDescriptor* index) {
        TvxLocaleDescriptor* fieldLocale = field->sfpGetLocale();
        return fieldLocale && fieldLocale->GetLocale() == stpGetIndexLocale(index);
      },
      textKey, nulls, locale, names);
  return static_cast<int32_t>(names.size());
}

std::string TvxSqlTableProxy::FindIndexForFields(const std::vector<int32_t>& fieldNumbers, bool textKey, bool nulls,
                                                 bool locale, bool caseSensitive) const {
  TvxDataDictionary* d = stpDictionary();
  if (!d || fieldNumbers.empty()) return std::string();
  for (int32_t i = 0, n = vxTableIndexCount(d); i < n; ++i) {
    TvxIndexDescriptor* index = d->GetIndicesDescriptor()->GetIndex(i);
    TvxCompKeyDescriptor* key = vxCompKey(index);
    if (!key || key->GetKeyFilter() || key->KeyFieldCount() < static_cast<int>(fieldNumbers.size())) continue;
    if (locale && stpIsCaseSensitiveTextIndex(index)) continue;
    bool suits = true;
    for (size_t k = 0; k < fieldNumbers.size() && suits; ++k) {
      TvxKeyFieldDescriptor* kf = key->GetKeyField(static_cast<int>(k));
      suits = kf->GetFieldNumber() == fieldNumbers[k] && vxKeyFieldSuits(kf, textKey, nulls);
      if (suits && caseSensitive) {
        auto* text = dynamic_cast<TvxTextKeyFieldDescriptor*>(kf);
        suits = !text || !text->GetIgnoreCase();
      }
    }
    if (suits) return index->GetName();
  }
  return std::string();
}
