// The column calculator: an SQL expression compiled once and evaluated over record buffers through external fields.
#include "vxsqlColumnCalculator.h"

#include <cstring>

#include "vxllBytes.h"
#include "vxllStreams.h"
#include "vxllWideStrings.h"
#include "vxsdDataDictionary.h"
#include "vxsdServerEngine.h"
#include "vxsqlBaseScript.h"
#include "vxsqlProxies.h"
#include "vxsrServerBaseCursor.h"
#include "vxsrServerSession.h"

namespace {
bool vxIsBlobField(uint8_t type) {
  return type == vxtBlob || type == vxtBlobMemo || type == vxtBlobGraphic || type == vxtBlobWideMemo;
}
}  // namespace

TvxSqlColumnCalculator::TvxSqlColumnCalculator(TvxFieldsDescriptor* fields, const std::string& expression,
                                               TvxAbstractCursor* cursor)
    : fields_(fields), cursor_(cursor), text_(expression) {
  serverCursor_ = dynamic_cast<TvxServerBaseCursor*>(cursor);
  std::unique_ptr<TvxSqlNode> tree = ParseConditionText(expression, tokens_);
  block_.reset(dynamic_cast<TvxSqlBlock*>(tree.get()));
  if (!block_) throw EvxSqlException::CreateMsg("Syntax error at line 1 pos 1: expression expected");
  tree.release();
  if (cursor_)
    if (auto* database = dynamic_cast<TvxServerDatabase*>(cursor_->GetDatabase()))
      block_->Prepare(GetSqlDatabaseProxy(database, 2048, 0), nullptr);
  context_ = std::make_unique<TvxSqlContext>(nullptr, 0);
  context_->OnExternalField = [this](const std::string& name, uint8_t& type, int32_t& size, int32_t& decimals,
                                     TvxLocaleDescriptor*& locale) {
    return sccResolveField(name, type, size, decimals, locale);
  };
  context_->OnExternalValue = [this](int32_t index, TvxVariant& value) { sccFieldValue(index, value); };
}

TvxSqlColumnCalculator::~TvxSqlColumnCalculator() {
  context_.reset();
  block_.reset();
  tokens_.reset();
}

void TvxSqlColumnCalculator::Calculate(const uint8_t* record, TvxVariant& value) {
  record_ = record;
  block_->GetFilterValue(context_.get(), value);
}

int32_t TvxSqlColumnCalculator::sccResolveField(const std::string& name, uint8_t& fieldType, int32_t& size,
                                                int32_t& decimals, TvxLocaleDescriptor*& locale) {
  const int32_t index = fields_->GetFieldFromName(name);
  if (index < 0) return index;
  TvxFieldDescriptor* f = fields_->GetField(index);
  const uint8_t type = static_cast<uint8_t>(f->GetFieldType());
  if (vxIsBlobField(type) && !cursor_) return -1;  // a BLOB needs the cursor
  fieldType = type;
  size = f->GetUnits();
  decimals = f->GetDecimals();
  locale = f->GetLocaleDescriptor();
  return index;
}

void TvxSqlColumnCalculator::sccFieldValue(int32_t index, TvxVariant& value) {
  value = TvxVariant::Null();
  if (!record_ || index < 0 || index >= fields_->Count()) return;
  auto* record = const_cast<uint8_t*>(record_);
  uint8_t* data = nullptr;
  int32_t length = 0;
  TvxFieldType type{};
  if (!fields_->GetFieldDataPtr(index, record, data, length, type) || !data) return;
  TvxFieldDescriptor* f = fields_->GetField(index);
  if (!vxIsBlobField(static_cast<uint8_t>(type))) {
    f->DataToVariant(data, value);
    return;
  }
  if (!cursor_) return;
  if (length < 8) return;
  const uint64_t blob = vxll::GetU64(data);  // the field's little-endian BLOB number
  uint32_t size = 0;
  int32_t code = cursor_->BlobGetLength(index, size, blob, false);
  if (code != 0) throw EvxSqlCheckStatementException::CreateCode(code);
  if (size == 0) return;
  TvxMemoryStream stream(static_cast<int32_t>(size));
  code = cursor_->BlobRead(index, 0, blob, size, &stream, false);
  if (code != 0) throw EvxSqlCheckStatementException::CreateCode(code);
  const uint8_t* bytes = stream.GetMemory();
  const size_t got = static_cast<size_t>(stream.GetSize());
  if (type == vxtBlobWideMemo) {
    std::u16string text(got / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char16_t>(vxll::GetU16(bytes + 2 * i));
    value = TvxVariant(text);
  } else if (type == vxtBlobMemo) {
    value = TvxVariant(vxStringToWideString(std::string(reinterpret_cast<const char*>(bytes), got),
                                            f->GetStorageCodePage()));
  } else {
    value = TvxVariant::ByteArray(std::vector<uint8_t>(bytes, bytes + got));
  }
}
