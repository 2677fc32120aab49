// Parameters of the framework (TParam, TParams): named values with a field
// type and a parameter type, read and written as Variants or in the native
// buffer form of their field type (vxdfConsts.h).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vxdfConsts.h"
#include "vxdfErrors.h"
#include "vxllVariant.h"

class TField;

class TParam {
 public:
  TParam() = default;
  TParam(std::string_view name, TFieldType dataType, TParamType paramType)
      : Name(name), DataType(dataType), ParamType(paramType) {}

  std::string Name;
  TFieldType DataType = ftUnknown;
  TParamType ParamType = ptUnknown;
  int32_t Size = 0;       // characters of a text, bytes of a byte value
  int32_t Precision = 0;  // BCD digits
  int32_t NumericScale = 0;
  // A parameter is bound once a value was given to it (or it was marked so).
  bool Bound = false;

  const TvxVariant& GetValue() const { return value_; }
  // Stores the value (the data type stays); binds the parameter.
  void SetValue(const TvxVariant& value);
  bool IsNull() const { return value_.IsEmpty() || value_.IsNull(); }
  void Clear() { value_ = TvxVariant::Null(); }

  // Setters that also set the data type.
  void SetAsString(const std::string& value);
  void SetAsWideString(const std::u16string& value);
  void SetAsInteger(int32_t value);
  void SetAsLargeInt(int64_t value);
  void SetAsFloat(double value);
  void SetAsCurrency(int64_t value);  // ten-thousandths
  void SetAsBoolean(bool value);
  void SetAsDateTime(double value, TFieldType type = ftDateTime);
  void SetAsBlob(const std::vector<uint8_t>& value);
  std::string GetAsString() const { return IsNull() ? std::string() : value_.AsString(); }
  int32_t GetAsInteger() const { return IsNull() ? 0 : value_.AsInteger(); }

  // Bytes of the native buffer of the data type (for texts: the value's
  // length plus the terminator; for BLOBs and byte types: the value's bytes).
  int32_t GetDataSize() const;
  // Writes the value in the native form (GetDataSize bytes); a null value
  // writes nothing.
  void GetData(void* buffer) const;
  // Reads a value of the data type from a native buffer.
  void SetData(const void* buffer, int32_t size = -1);

  // Takes value and data type of a field (null stays null).
  void AssignField(const TField* field);
  void Assign(const TParam& source);

 private:
  TvxVariant value_ = TvxVariant::Null();
};

class TParams {
 public:
  TParams() = default;
  TParams(const TParams& other) { Assign(other); }
  TParams& operator=(const TParams& other) {
    Assign(other);
    return *this;
  }

  TParam* CreateParam(TFieldType dataType, std::string_view name, TParamType paramType);
  int Count() const { return static_cast<int>(items_.size()); }
  TParam* Items(int i) const { return items_.at(static_cast<size_t>(i)).get(); }
  void Clear() { items_.clear(); }
  // The first parameter of that name (ignoring case), or nullptr.
  TParam* FindParam(std::string_view name) const;
  // The parameter or "Parameter '%s' not found".
  TParam* ParamByName(std::string_view name) const;
  // Copies every parameter (name, types, value).
  void Assign(const TParams& source);
  // Values of same-named parameters of `source` go to this list.
  void AssignValues(const TParams& source);
  // Same count, and each parameter has the same name, types and value.
  bool IsEqual(const TParams& other) const;

 private:
  std::vector<std::unique_ptr<TParam>> items_;
};
