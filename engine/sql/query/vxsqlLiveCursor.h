// Live result mapping: the handler of the server's mapping cursor that
// presents a SELECT over one table as the table's own rows seen through
// the select list, and the builder behind TvxSqlTableProxy::OpenLiveCursor.
//
// Invariants:
//  L1. A result field maps to at most one source field, of the same name
//      and a copy of its definition; a calculated result field maps to
//      none and is never written back.
//  L2. Every key field of the source's active index is in the result
//      (hidden when not selected), so the mapping cursor keeps the index.
//  L3. Mapping never raises: an exception while a record is mapped
//      becomes the engine's error code of the call.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vxsrServerMappingCursor.h"

class TvxSqlColumnCalculator;
class TvxSqlContext;
class TvxSqlNode;
class TvxSqlTableProxy;
class TvxFieldsDescriptor;

class TvxSqlLiveCursorMappingHandler : public TvxBaseMappingHandler {
  VX_CLASS_INFO(TvxSqlLiveCursorMappingHandler, TvxBaseMappingHandler)
 public:
  // `source`: the layout of the source cursor (not owned).
  TvxSqlLiveCursorMappingHandler(TvxFieldsDescriptor* source, std::unique_ptr<TvxDataDictionary> result);
  ~TvxSqlLiveCursorMappingHandler() override;

  // Result field -> source field (-1 for a calculated column).
  int32_t GetInternalFieldNumber(int32_t field) const;
  // Source field -> result field (-1 when not in the result).
  int32_t GetExternalFieldNumber(int32_t sourceField) const;
  // Writes the result record's mapped fields into the source record (L1).
  int32_t MapExternalToInternal(const void* result, void* source);
  // Builds the result record from a source record, calculated columns included.
  int32_t MapInternalToExternal(const void* source, void* result);

  int32_t MapToSourceField(int32_t field) override { return GetInternalFieldNumber(field); }
  int32_t MapFromSourceField(int32_t sourceField) override { return GetExternalFieldNumber(sourceField); }
  int32_t MapToSourceRecord(const void* mapped, void* source) override { return MapExternalToInternal(mapped, source); }
  int32_t MapFromSourceRecord(const void* source, void* mapped) override {
    return MapInternalToExternal(source, mapped);
  }

  // Calculator of result column `index` (taken over; nil for a plain column).
  void SetCalculator(int32_t index, std::unique_ptr<TvxSqlColumnCalculator> calculator);
  // Builds both field maps by name (call once the result layout is complete).
  void BuildMaps();

 private:
  // Copies field `from` of record `a` (layout fa) to field `to` of record b (layout fb).
  void slcCopyField(TvxFieldsDescriptor* fa, const void* a, int32_t from, TvxFieldsDescriptor* fb, void* b, int32_t to);

  TvxFieldsDescriptor* source_;
  std::vector<std::unique_ptr<TvxSqlColumnCalculator>> calculators_;
  std::vector<int32_t> internalToExternal_;
  std::vector<int32_t> externalToInternal_;
  std::vector<uint8_t> value_;
};

// The builder installed as vxSqlClassRefs.OpenLiveCursor: the mapping
// cursor over `source`'s cursor with the result `columns` (name and
// expression node, nil for a plain base column) and the WHERE as filter text.
TvxServerBaseCursor* vxSqlOpenLiveCursor(TvxSqlTableProxy* source, TvxSqlContext* context,
                                         const std::u16string& filterText,
                                         const std::vector<std::pair<std::string, TvxSqlNode*>>& columns);
