// Live result mapping: the mapping handler of live SELECT results and the builder of their mapping cursor.
#include "vxsqlLiveCursor.h"

#include <algorithm>

#include "vxllExceptions.h"
#include "vxllWideStrings.h"
#include "vxsdDataDictionary.h"
#include "vxsdFilterEngineSQL.h"
#include "vxsqlColumnCalculator.h"
#include "vxsqlCondExp.h"
#include "vxsqlProxiesTable.h"
#include "vxsrServerBaseCursor.h"

TvxSqlLiveCursorMappingHandler::TvxSqlLiveCursorMappingHandler(TvxFieldsDescriptor* source,
                                                               std::unique_ptr<TvxDataDictionary> result)
    : TvxBaseMappingHandler(std::move(result)), source_(source) {}

TvxSqlLiveCursorMappingHandler::~TvxSqlLiveCursorMappingHandler() = default;

int32_t TvxSqlLiveCursorMappingHandler::GetInternalFieldNumber(int32_t field) const {
  if (field < 0 || field >= static_cast<int32_t>(externalToInternal_.size())) return -1;
  return externalToInternal_[static_cast<size_t>(field)];
}

int32_t TvxSqlLiveCursorMappingHandler::GetExternalFieldNumber(int32_t sourceField) const {
  if (sourceField < 0 || sourceField >= static_cast<int32_t>(internalToExternal_.size())) return -1;
  return internalToExternal_[static_cast<size_t>(sourceField)];
}

void TvxSqlLiveCursorMappingHandler::SetCalculator(int32_t index, std::unique_ptr<TvxSqlColumnCalculator> calculator) {
  if (index < 0) return;
  if (static_cast<size_t>(index) >= calculators_.size()) calculators_.resize(static_cast<size_t>(index) + 1);
  calculators_[static_cast<size_t>(index)] = std::move(calculator);
}

void TvxSqlLiveCursorMappingHandler::BuildMaps() {
  TvxFieldsDescriptor* result = GetDictionary()->GetFieldsDescriptor();
  calculators_.resize(static_cast<size_t>(result->Count()));
  externalToInternal_.assign(static_cast<size_t>(result->Count()), -1);
  internalToExternal_.assign(static_cast<size_t>(source_->Count()), -1);
  int32_t longest = 1;
  for (int32_t i = 0; i < result->Count(); ++i) {
    if (calculators_[static_cast<size_t>(i)]) continue;  // L1
    const int32_t s = source_->GetFieldFromName(result->GetField(i)->GetName());
    externalToInternal_[static_cast<size_t>(i)] = s;
    if (s >= 0) {
      internalToExternal_[static_cast<size_t>(s)] = i;
      longest = std::max(longest, source_->GetField(s)->GetLength());
    }
  }
  value_.assign(static_cast<size_t>(longest), 0);
}

void TvxSqlLiveCursorMappingHandler::slcCopyField(TvxFieldsDescriptor* fa, const void* a, int32_t from,
                                                  TvxFieldsDescriptor* fb, void* b, int32_t to) {
  // L1: both fields have the same definition, so the stored bytes (a BLOB's
  // number included) carry over unchanged.
  bool isNull = false;
  fa->GetRecordField(from, a, value_.data(), isNull);
  if (isNull)
    fb->SetRecordFieldNull(to, b, true);
  else
    fb->SetRecordField(to, b, value_.data());
}

int32_t TvxSqlLiveCursorMappingHandler::MapInternalToExternal(const void* source, void* result) {
  try {
    TvxFieldsDescriptor* fields = GetDictionary()->GetFieldsDescriptor();
    fields->InitRecord(result);
    for (int32_t i = 0; i < fields->Count(); ++i) {
      const int32_t s = externalToInternal_[static_cast<size_t>(i)];
      if (s >= 0) slcCopyField(source_, source, s, fields, result, i);
    }
    for (int32_t i = 0; i < fields->Count(); ++i) {
      TvxSqlColumnCalculator* c = calculators_[static_cast<size_t>(i)].get();
      if (!c) continue;
      TvxVariant value;
      c->Calculate(static_cast<const uint8_t*>(source), value);
      fields->SetRecordFieldAsVariant(result, i, value);
    }
    return 0;
  } catch (...) {
    return vxConvertException(std::current_exception());  // L3
  }
}

int32_t TvxSqlLiveCursorMappingHandler::MapExternalToInternal(const void* result, void* source) {
  try {
    TvxFieldsDescriptor* fields = GetDictionary()->GetFieldsDescriptor();
    for (int32_t i = 0; i < fields->Count(); ++i) {
      const int32_t s = externalToInternal_[static_cast<size_t>(i)];
      if (s >= 0) slcCopyField(fields, result, i, source_, source, s);
    }
    return 0;
  } catch (...) {
    return vxConvertException(std::current_exception());  // L3
  }
}

namespace {

// A copy of the source field's definition appended to the result layout.
TvxFieldDescriptor* CopyField(TvxFieldsDescriptor* to, TvxFieldDescriptor* from, bool hidden) {
  TvxFieldDescriptor* f = to->AddField(from->GetName(), from->GetDescription(), from->GetFieldType(),
                                       from->GetUnits(), from->GetDecimals(), from->GetRequired());
  f->ldiCopyLocale(*from);
  if (hidden) f->SetHidden(true);
  return f;
}

}  // namespace

TvxServerBaseCursor* vxSqlOpenLiveCursor(TvxSqlTableProxy* source, TvxSqlContext* context,
                                         const std::u16string& filterText,
                                         const std::vector<std::pair<std::string, TvxSqlNode*>>& columns) {
  TvxServerBaseCursor* cursor = source->stpGetCursor();
  if (!cursor) throw EvxBaseException::CreateMsg("Live result without a source cursor");
  TvxFieldsDescriptor* sourceFields = cursor->GetTableDescriptor()->GetFieldsDescriptor();
  auto handler = std::make_unique<TvxSqlLiveCursorMappingHandler>(sourceFields, std::make_unique<TvxDataDictionary>());
  TvxFieldsDescriptor* result = handler->GetDictionary()->GetFieldsDescriptor();
  for (const auto& [name, node] : columns) {
    auto* e = dynamic_cast<TvxSqlSimpleExpression*>(node);
    if (e) {
      const int32_t index = result->Count();
      result->AddField(vxSqlMakeValidName(name), "", static_cast<TvxFieldType>(e->GetResultType(context)),
                       e->GetResultSize(context), e->GetResultDecimals(context), false);
      handler->SetCalculator(index, std::make_unique<TvxSqlColumnCalculator>(
                                        sourceFields, vxWideStringToString(e->SQLText()), cursor));
      continue;
    }
    const int32_t s = sourceFields->GetFieldFromName(name);
    if (s < 0) throw EvxBaseException::CreateMsgFmt("Column %s not found in the live result's table", name.c_str());
    CopyField(result, sourceFields->GetField(s), false);
  }
  // L2: the active index's key fields stay in the result.
  const std::string active = source->GetActiveIndexName();
  if (!active.empty() && active != "$$$UnKnOwN$$$" && source->IndexOfIndex(active) >= 0) {
    uint8_t duplicates = 0;
    std::string constraint;
    TvxSqlIndexSegmentInfoArray segments;
    int32_t count = 0;
    bool filtered = false;
    source->GetIndexInfo(active, duplicates, constraint, segments, count, filtered);
    for (int32_t i = 0; i < count; ++i) {
      TvxFieldDescriptor* key = sourceFields->GetField(segments[static_cast<size_t>(i)].FieldNumber);
      if (result->GetFieldFromName(key->GetName()) < 0) CopyField(result, key, true);
    }
  }
  result->CalcOffsets();
  if (!filterText.empty()) {
    TvxSqlFilterDescriptor filter(filterText);
    TvxBaseFilterEngine* handle = nullptr;
    int32_t code = cursor->FilterAdd(&filter, handle);
    if (code == 0) code = cursor->FilterActivate(handle);
    if (code != 0) {
      if (handle) cursor->FilterRemove(handle);
      throw EvxSqlDatabaseProxyException::CreateCode(code);
    }
  }
  handler->BuildMaps();
  // The mapping cursor takes over the source cursor and the handler (a
  // failed construction frees the handler and leaves the source here).
  return vxNewServerObject<TvxServerMappingCursor>(cursor, handler.release());
}
