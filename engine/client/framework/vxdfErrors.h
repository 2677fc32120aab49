// The framework's database errors: EDatabaseError (every failure the
// framework raises itself) and EUpdateError (an error reported through the
// provider interface, with its own and the previous error code).
//
// Both belong to the engine's one exception family (they derive from
// EvxBaseException), so the exception conversion at code-answering
// interfaces treats them like any other engine exception. A framework error
// carries no code and its message is exactly the text given (no "OrvaneDB: "
// decoration); descendants may compose their own message.
#pragma once
#include <string>
#include <string_view>

#include "vxllExceptions.h"

class TvxComponentRoot;

class EDatabaseError : public EvxBaseException {
 public:
  const char* ClassName() const override { return "EDatabaseError"; }
  VX_EXCEPTION_FACTORIES(EDatabaseError)

 protected:
  // The message is the (property-free) text as given.
  std::string ebComposeMessage() const override;
};

class EUpdateError : public EDatabaseError {
 public:
  const char* ClassName() const override { return "EUpdateError"; }
  // Message, own error code, previous error code, and the causing
  // exception's message (that exception itself is not kept).
  static EUpdateError Create(std::string_view message, int32_t errorCode, int32_t previousError,
                             std::string_view originalMessage);
  int32_t GetUpdateErrorCode() const { return updateErrorCode_; }
  int32_t GetPreviousError() const { return previousError_; }
  const std::string& GetOriginalMessage() const { return original_; }

 private:
  int32_t updateErrorCode_ = 0;
  int32_t previousError_ = 0;
  std::string original_;
};

// Raises EDatabaseError with the message, prefixed by "<component name>: "
// when a named component is given.
[[noreturn]] void vxdfDatabaseError(std::string_view message, const TvxComponentRoot* component = nullptr);
[[noreturn]] void vxdfDatabaseErrorFmt(const TvxComponentRoot* component, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

// Framework message texts.
namespace vxdfmsg {
inline constexpr const char* FieldNotFound = "Field '%s' not found";
inline constexpr const char* NotEditing = "Dataset not in edit or insert mode";
inline constexpr const char* DataSetClosed = "Cannot perform this operation on a closed dataset";
inline constexpr const char* DataSetOpen = "Cannot perform this operation on an open dataset";
inline constexpr const char* DataSetEmpty = "Cannot perform this operation on an empty dataset";
inline constexpr const char* DataSetReadOnly = "Cannot modify a read-only dataset";
inline constexpr const char* DataSetUnidirectional = "Operation not allowed on a unidirectional dataset";
inline constexpr const char* RecordNotFound = "Record not found";
inline constexpr const char* FieldRequired = "Field '%s' must have a value";
inline constexpr const char* FieldReadOnly = "Field '%s' cannot be modified";
inline constexpr const char* FieldAccessError = "Cannot access field '%s' as type %s";
inline constexpr const char* InvalidFieldValue = "'%s' is not a valid value for field '%s'";
inline constexpr const char* FieldRangeError = "%s is not a valid value for field '%s'. The allowed range is %s to %s";
inline constexpr const char* NotIndexField = "Field '%s' is not indexed and cannot be modified";
inline constexpr const char* FieldIndexError = "Field index out of range";
inline constexpr const char* IndexFieldMissing = "Cannot access index field '%s'";
inline constexpr const char* NoIndexActive = "No index currently active";
inline constexpr const char* InvalidValueForField = "Invalid value for field '%s'";
inline constexpr const char* CircularDataLink = "Circular datalinks are not allowed";
inline constexpr const char* DuplicateFieldName = "Duplicate field name '%s'";
inline constexpr const char* IndexNotFound = "Index '%s' not found";
inline constexpr const char* NoIndexForFields = "No index for fields '%s'";
inline constexpr const char* ParameterNotFound = "Parameter '%s' not found";
inline constexpr const char* InvalidBookmark = "Invalid bookmark";
inline constexpr const char* NotBlobField = "Field '%s' is not a BLOB field";
inline constexpr const char* ExprIncorrect = "Improperly formed filter expression";
inline constexpr const char* ExprTermination = "Filter expression incorrectly terminated";
inline constexpr const char* ExprNameError = "Unterminated field name";
inline constexpr const char* ExprStringError = "Unterminated string constant";
inline constexpr const char* ExprInvalidChar = "Invalid filter expression character: '%s'";
inline constexpr const char* ExprNoRParen = "')' expected but %s found";
inline constexpr const char* ExprExpected = "Expression expected but %s found";
inline constexpr const char* ExprBadField = "Field '%s' cannot be used in a filter expression";
inline constexpr const char* ExprBadConst = "Constant is not of the correct type %s";
inline constexpr const char* ExprTypeMismatch = "Type mismatch in expression";
inline constexpr const char* ExprNotSupported = "Operation not supported in a filter expression: %s";
inline constexpr const char* ExprTooComplex = "Filter expression is too complex";
}  // namespace vxdfmsg
