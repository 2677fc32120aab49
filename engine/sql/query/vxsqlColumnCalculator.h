// The column calculator: an SQL expression evaluated over a record buffer
// of a cursor's layout (the calculated columns of live result cursors).
// The expression is compiled once as the WHERE of "SELECT * FROM x WHERE
// <expression>;" (the table x is never opened): every column name resolves
// through the context's external-field callbacks to a field of the layout.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "vxllObjects.h"
#include "vxllVariant.h"
#include "vxsqlBase.h"

class TvxFieldsDescriptor;
class TvxAbstractCursor;
class TvxServerBaseCursor;
class TvxSqlBlock;
class TvxSqlContext;
class TvxLocaleDescriptor;

// Raised when a cursor call fails while a BLOB value is read.
VX_DECLARE_EXCEPTION(EvxSqlCheckStatementException, EvxSqlException);

class TvxSqlColumnCalculator : public TvxObject {
  VX_CLASS_INFO(TvxSqlColumnCalculator, TvxObject)
 public:
  // The layout and the cursor are not owned; the cursor may be nil (BLOB
  // fields then do not resolve). Parser errors raise.
  TvxSqlColumnCalculator(TvxFieldsDescriptor* fields, const std::string& expression, TvxAbstractCursor* cursor);
  ~TvxSqlColumnCalculator() override;
  TvxSqlColumnCalculator(const TvxSqlColumnCalculator&) = delete;
  TvxSqlColumnCalculator& operator=(const TvxSqlColumnCalculator&) = delete;

  // The expression's value over `record` (one record of the layout).
  void Calculate(const uint8_t* record, TvxVariant& value);

 private:
  int32_t sccResolveField(const std::string& name, uint8_t& fieldType, int32_t& size, int32_t& decimals,
                          TvxLocaleDescriptor*& locale);
  void sccFieldValue(int32_t index, TvxVariant& value);

  TvxFieldsDescriptor* fields_;
  TvxAbstractCursor* cursor_;
  const uint8_t* record_ = nullptr;
  TvxServerBaseCursor* serverCursor_ = nullptr;
  std::unique_ptr<TvxSqlBlock> block_;
  std::unique_ptr<TvxObject> tokens_;
  std::unique_ptr<TvxSqlContext> context_;
  std::string text_;
};
