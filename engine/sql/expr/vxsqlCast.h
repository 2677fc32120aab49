// CAST(value AS type) with the engine's range, format and truncation
// rules, and the length functions CHAR_LENGTH (CHARACTER_LENGTH) and
// OCTET_LENGTH, on the special-function base of vxsqlSimpleFunc.
//
// Invariants:
// K1. A CAST never answers a value outside its target type: integer
//     targets are range-checked, character targets never exceed the
//     target length (formatted values raise instead of being cut), and a
//     text that is not a number, date, time or timestamp raises.
// K2. The code page, locale and compare options of a CAST are not part of
//     its stored form; a CAST read back keeps type, size and decimals.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "vxsqlSimpleFunc.h"

class TvxLocaleDescriptor;

class TvxSqlsfCast : public TvxSqlSimpleFunc {
  VX_SQL_NODE(TvxSqlsfCast, TvxSqlSimpleFunc)
 public:
  explicit TvxSqlsfCast(TvxSqlNode* parent);
  ~TvxSqlsfCast() override;

  void SetSource(TvxSqlExprPtr source) { Source = std::move(source); }
  // Names of the options, from tokens or texts (a different text drops the token).
  std::string GetLocaleName() const { return LocaleName.Get(); }
  void SetLocaleName(const std::string& name) { LocaleName.Set(name); }
  std::string GetCodePageName() const { return CodePageName.Get(); }
  void SetCodePageName(const std::string& name) { CodePageName.Set(name); }

  uint8_t GetResultType(TvxSqlContext* context) override;
  int32_t GetResultSize(TvxSqlContext*) override { return TargetSize; }
  int32_t GetResultDecimals(TvxSqlContext*) override { return TargetDecimals; }
  TvxLocaleDescriptor* GetLocaleDescriptor(TvxSqlContext* context) override;
  std::string GetName() const override { return "CAST"; }
  bool IsAggregate(bool excludeLiterals) override;
  bool IsRowIndependent(TvxSqlContext* context, bool allowColumns) override;
  bool DependsOn(TvxSqlContext* context, TvxSqlTableProxy* table) override;
  bool DependsOnContext(TvxSqlContext* context) override;
  bool ReferencesTable(const std::string& name) override;
  bool ReferencesColumn(const std::string& table, const std::string& column) override;
  bool Simplify() override;
  void CheckType(TvxSqlContext* context, uint8_t fieldType) override;
  void Unbind() override;

  void Assign(const TvxSqlNode& source) override;
  bool IsEqual(const TvxSqlNode* other) const override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;
  void EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) override;

  // Converts a value (not NULL) to the target as CAST does; `sourceType` is
  // the source expression's type. Raises as the CAST would.
  void ConvertValue(TvxSqlContext* context, const TvxVariant& source, uint8_t sourceType, TvxVariant& result);

  int32_t CodePage = 0;  // resolved from CodePageName on first use
  TvxSqlName LocaleName;
  TvxSqlName CodePageName;
  int32_t LocaleId = 0;
  uint8_t TargetType = 0;
  int32_t TargetDecimals = 0;  // numeric: scale; character: non-zero = fixed length
  TvxSqlExprPtr Source;        // nil for CAST(NULL AS type)
  int32_t TargetSize = 0;      // character length, or DECIMAL/MONEY precision
  // The compare options of the data type syntax (IGNORE KANA TYPE ...), as
  // the flags of TvxLocaleDescriptor::GetCompareFlags; HasCompareFlags
  // tells that a compare-flags clause was given.
  uint8_t HasCompareFlags = 0;
  uint32_t CompareFlags = 0;
  PToken StartToken = nullptr;  // where the CAST began (nil when read from a stream)

 protected:
  bool sfPartsConstant(TvxSqlContext* context) override { return sfConst(Source.get(), context); }
  void sfEvaluate(TvxSqlContext* context, TvxVariant& value) override;

 private:
  [[noreturn]] void scInvalidCast(const char* suffix = "") const;
  void scToInteger(const TvxVariant& v, TvxVariant& result) const;
  void scToNumeric(TvxSqlContext* context, const TvxVariant& v, TvxVariant& result) const;
  void scToDateTime(const TvxVariant& v, TvxVariant& result) const;
  void scToString(const TvxVariant& v, uint8_t sourceType, TvxVariant& result) const;
  std::unique_ptr<TvxLocaleDescriptor> locale_;
};

// CHAR_LENGTH(value [USING CHARACTERS | OCTETS]).
class TvxSqlsfCharLen : public TvxSqlSimpleFunc {
  VX_SQL_NODE(TvxSqlsfCharLen, TvxSqlSimpleFunc)
 public:
  explicit TvxSqlsfCharLen(TvxSqlNode* parent) : TvxSqlSimpleFunc(parent) {}
  void SetArgument(TvxSqlExprPtr argument) { Argument = std::move(argument); }

  uint8_t GetResultType(TvxSqlContext* context) override;
  std::string GetName() const override { return "CHARACTER_LENGTH"; }
  bool IsAggregate(bool excludeLiterals) override { return Argument && Argument->IsAggregate(excludeLiterals); }
  bool IsRowIndependent(TvxSqlContext* context, bool allow) override {
    return Argument && Argument->IsRowIndependent(context, allow);
  }
  bool DependsOn(TvxSqlContext* context, TvxSqlTableProxy* table) override {
    return Argument && Argument->DependsOn(context, table);
  }
  bool DependsOnContext(TvxSqlContext* context) override { return Argument && Argument->DependsOnContext(context); }
  bool ReferencesTable(const std::string& name) override { return Argument && Argument->ReferencesTable(name); }
  bool ReferencesColumn(const std::string& t, const std::string& c) override {
    return Argument && Argument->ReferencesColumn(t, c);
  }
  bool Simplify() override { return Argument && Argument->Simplify(); }
  void CheckType(TvxSqlContext* context, uint8_t fieldType) override;
  void Unbind() override;

  void Assign(const TvxSqlNode& source) override;
  bool IsEqual(const TvxSqlNode* other) const override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;
  void EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) override;

  TvxSqlExprPtr Argument;
  uint8_t Units = 0;  // 0 characters, 1 octets

 protected:
  bool sfPartsConstant(TvxSqlContext* context) override { return sfConst(Argument.get(), context); }
  void sfEvaluate(TvxSqlContext* context, TvxVariant& value) override;
};

// OCTET_LENGTH(value).
class TvxSqlsfOctetLen : public TvxSqlSimpleFunc {
  VX_SQL_NODE(TvxSqlsfOctetLen, TvxSqlSimpleFunc)
 public:
  explicit TvxSqlsfOctetLen(TvxSqlNode* parent) : TvxSqlSimpleFunc(parent) {}
  void SetArgument(TvxSqlExprPtr argument) { Argument = std::move(argument); }

  uint8_t GetResultType(TvxSqlContext* context) override;
  std::string GetName() const override { return "OCTET_LENGTH"; }
  bool IsAggregate(bool excludeLiterals) override { return Argument && Argument->IsAggregate(excludeLiterals); }
  bool IsRowIndependent(TvxSqlContext* context, bool allow) override {
    return Argument && Argument->IsRowIndependent(context, allow);
  }
  bool DependsOn(TvxSqlContext* context, TvxSqlTableProxy* table) override {
    return Argument && Argument->DependsOn(context, table);
  }
  bool DependsOnContext(TvxSqlContext* context) override { return Argument && Argument->DependsOnContext(context); }
  bool ReferencesTable(const std::string& name) override { return Argument && Argument->ReferencesTable(name); }
  bool ReferencesColumn(const std::string& t, const std::string& c) override {
    return Argument && Argument->ReferencesColumn(t, c);
  }
  bool Simplify() override { return Argument && Argument->Simplify(); }
  void CheckType(TvxSqlContext* context, uint8_t fieldType) override;
  void Unbind() override;

  void Assign(const TvxSqlNode& source) override;
  bool IsEqual(const TvxSqlNode* other) const override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;
  void EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) override;

  TvxSqlExprPtr Argument;

 protected:
  bool sfPartsConstant(TvxSqlContext* context) override { return sfConst(Argument.get(), context); }
  void sfEvaluate(TvxSqlContext* context, TvxVariant& value) override;
};
