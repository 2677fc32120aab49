// System storage cursor.
#include "vxsrSystemStorage.h"

#include <cstring>

#include "vxllMemoryManager.h"
#include "vxsdConst.h"
#include "vxsdServerEngine.h"

namespace {
const char* const kNotEditing = "Not in Insert or Edit mode";
const char* const kAlreadyEditing = "Already in Insert or Edit mode";
}  // namespace

TvxsdCursorWrapper::TvxsdCursorWrapper(TvxAbstractCursor* cursor) : cursor_(cursor) {
  try {
    TvxBaseTableDescriptor* table = cursor_->GetTableDescriptor();
    if (!table || !table->GetFieldsDescriptor()) Check(vxec::InvalidParameter);
    fields_ = table->GetFieldsDescriptor();
    recordLength_ = fields_->GetRecordLength();
    buffer_ = static_cast<uint8_t*>(vxGetMemPtr(static_cast<size_t>(recordLength_)));
    std::memset(buffer_, 0, static_cast<size_t>(recordLength_));
    First();
  } catch (...) {
    cwFree();
    throw;
  }
}

TvxsdCursorWrapper::~TvxsdCursorWrapper() { cwFree(); }

void TvxsdCursorWrapper::cwFree() noexcept {
  if (cursor_) {
    try {
      cursor_->Free();
    } catch (...) {
    }
    cursor_ = nullptr;
  }
  if (buffer_) {
    vxFreeMemPtr(buffer_);
    buffer_ = nullptr;
  }
}

void TvxsdCursorWrapper::Check(int32_t code) {
  if (code != 0) throw EvxBaseDictionaryException::CreateCode(code);
}

void TvxsdCursorWrapper::SetMode(uint8_t mode) {
  if (mode_ == mode) return;
  if (mode_ == kModeEdit) cursor_->RecordRelLock(true);
  mode_ = mode;
}

void TvxsdCursorWrapper::cwRequireEditing() const {
  if (mode_ == kModeBrowse) throw EvxBaseException::CreateMsg(kNotEditing);
}

void TvxsdCursorWrapper::First() {
  atEnd_ = 0;
  atBegin_ = 1;
  SetMode(kModeBrowse);
  Check(cursor_->SetToBegin());
  if (cursor_->RecordGetNext(0, buffer_) != 0) atEnd_ = 1;
}

void TvxsdCursorWrapper::Insert() {
  if (mode_ != kModeBrowse) throw EvxBaseException::CreateMsg(kAlreadyEditing);
  std::memset(buffer_, 0, static_cast<size_t>(recordLength_));
  fields_->InitRecord(buffer_);
  SetMode(kModeInsert);
}

void TvxsdCursorWrapper::Edit() {
  if (mode_ != kModeBrowse) throw EvxBaseException::CreateMsg(kAlreadyEditing);
  // Not checked: a record that cannot be read or locked makes Post fail.
  cursor_->RecordGet(2, buffer_);
  SetMode(kModeEdit);
}

void TvxsdCursorWrapper::Post() {
  cwRequireEditing();
  if (mode_ == kModeInsert)
    Check(cursor_->RecordInsert(0, buffer_));
  else
    Check(cursor_->RecordModify(buffer_, true));
  cursor_->RecordGet(0, buffer_);
  SetMode(kModeBrowse);
}

void TvxsdCursorWrapper::Cancel() {
  cwRequireEditing();
  SetMode(kModeBrowse);
  cursor_->RecordGet(0, buffer_);
}

void TvxsdCursorWrapper::SetFieldAsVariant(std::string_view name, const TvxVariant& value) {
  cwRequireEditing();
  if (value.VarType() == vxvtString) {
    fields_->SetRecordFieldAsVariantByName(buffer_, name, TvxVariant(value.AsOleStr()));
    return;
  }
  fields_->SetRecordFieldAsVariantByName(buffer_, name, value);
}

void TvxsdCursorWrapper::SetFieldAsString(std::string_view name, const std::string& text) {
  const int i = fields_->GetFieldFromName(name);
  // C3: only BLOB fields hold a BLOB number.
  if (i < 0 || !vxIsBlobFieldType(fields_->GetField(i)->GetFieldType()))
    throw EvxBaseDictionaryException::CreateCodeFmt(9999, "Invalid BLOB field: %.*s", static_cast<int>(name.size()),
                                                    name.data());
  if (text.size() > 0x7FFFFFFFu)
    throw EvxBaseDictionaryException::CreateCode(15490);
  const auto n = static_cast<uint32_t>(text.size());
  uint64_t blob = 0;
  bool isNull = false;
  fields_->GetRecordField(i, buffer_, &blob, isNull);
  if (isNull) blob = 0;
  if (blob == 0) {
    if (n == 0) {
      fields_->SetRecordFieldNull(i, buffer_, true);
      return;
    }
    uint64_t created = 0;
    if (const int32_t code = cursor_->BlobCreate(i, created)) throw EvxDictionaryItemException::CreateCode(code);
    // C2: a BLOB that did not take the text is deleted again and not referenced.
    if (const int32_t code = cursor_->BlobWrite(i, 0, created, n, text.data())) {
      cursor_->BlobDelete(i, created);
      throw EvxDictionaryItemException::CreateCode(code);
    }
    fields_->SetRecordField(i, buffer_, &created);
    return;
  }
  uint32_t length = 0;
  if (const int32_t code = cursor_->BlobGetLength(i, length, blob, false))
    throw EvxDictionaryItemException::CreateCode(code);
  // C2: the answers are checked, so success is never reported for text
  // that was not stored.
  if (n < length) {
    if (const int32_t code = cursor_->BlobTruncate(i, n, blob)) throw EvxDictionaryItemException::CreateCode(code);
  }
  if (n == 0) {
    fields_->SetRecordFieldNull(i, buffer_, true);
    return;
  }
  if (const int32_t code = cursor_->BlobWrite(i, 0, blob, n, text.data()))
    throw EvxDictionaryItemException::CreateCode(code);
}
