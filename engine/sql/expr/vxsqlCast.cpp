// CAST and the length functions CHAR_LENGTH and OCTET_LENGTH.
#include "vxsqlCast.h"

#include <cmath>
#include <cstdio>

#include "vxllComponents.h"
#include "vxllFormatSettings.h"
#include "vxllUtils.h"
#include "vxsdDataDictionary.h"
#include "vxsdDateTimeParser.h"
#include "vxsdFmtBcd.h"
#include "vxsqlBaseStream.h"
#include "vxsqlCondExpTypes.h"
#include "vxsqlProxies.h"

namespace {

bool IsIntegerKind(TvxVarType t) {
  return t == vxvtSmallint || t == vxvtInteger || (t >= vxvtShortInt && t <= vxvtInt64);
}
bool IsFloatKind(TvxVarType t) { return t == vxvtSingle || t == vxvtDouble || t == vxvtCurrency; }

// Format settings with "." as decimal and "," as thousands separator.
TvxFormatSettings PointSettings(const TvxSqlNode& node) {
  TvxFormatSettings fs = vxGlobalFormatSettings();
  if (TvxSqlRootNode* root = node.GetRootNode())
    if (TvxSqlDatabaseProxy* proxy = root->GetDatabaseProxy()) fs = proxy->GetFormatSettings();
  fs.DecimalSeparator = '.';
  fs.ThousandSeparator = ',';
  return fs;
}

bool IsNational(uint8_t t) { return t == vxtWideChar || t == vxtWideString; }

}  // namespace

// ---- TvxSqlsfCast ---------------------------------------------------------------------------

TvxSqlsfCast::TvxSqlsfCast(TvxSqlNode* parent) : TvxSqlSimpleFunc(parent) {}
TvxSqlsfCast::~TvxSqlsfCast() = default;

void TvxSqlsfCast::scInvalidCast(const char* suffix) const {
  StatementError("Invalid cast" + vxSqlTokenPositionText(StartToken) + suffix);
}

uint8_t TvxSqlsfCast::GetResultType(TvxSqlContext* context) {
  if (!TypeResolved) {
    vxSqlPartType(Source.get(), context, 0);
    ResultType = TargetType;
    TypeResolved = 1;
  }
  return ResultType;
}

TvxLocaleDescriptor* TvxSqlsfCast::GetLocaleDescriptor(TvxSqlContext* context) {
  // A locale or code page option is given by name, or (LOCALE n) by number.
  const std::string localeName = LocaleName.Get(), codePageName = CodePageName.Get();
  const bool hasLocale = !localeName.empty() || LocaleId > 0;
  const bool hasCodePage = !codePageName.empty() || CodePage > 0;
  if (!hasLocale && !hasCodePage) return Source ? Source->GetLocaleDescriptor(context) : nullptr;
  if (!locale_) {
    auto d = std::make_unique<TvxLocaleDescriptor>(nullptr);
    if (hasLocale) {
      if (!localeName.empty()) LocaleId = vxLocaleFromName(localeName);  // -1 when unknown
      if (LocaleId > 0) d->SetLocale(static_cast<uint32_t>(LocaleId));
    }
    if (hasCodePage) {
      if (!codePageName.empty()) CodePage = vxCodePageFromName(codePageName);
      if (CodePage > 0 && CodePage <= 0xFFFF) d->SetCodePageOverride(static_cast<uint16_t>(CodePage));
    }
    if (HasCompareFlags) d->SetCompareFlags(CompareFlags);
    locale_ = std::move(d);
  }
  return locale_.get();
}

bool TvxSqlsfCast::IsAggregate(bool excludeLiterals) { return Source && Source->IsAggregate(excludeLiterals); }
bool TvxSqlsfCast::IsRowIndependent(TvxSqlContext* context, bool allowColumns) {
  return Source && Source->IsRowIndependent(context, allowColumns);
}
bool TvxSqlsfCast::DependsOn(TvxSqlContext* context, TvxSqlTableProxy* table) {
  return Source && Source->DependsOn(context, table);
}
bool TvxSqlsfCast::DependsOnContext(TvxSqlContext* context) { return Source && Source->DependsOnContext(context); }
bool TvxSqlsfCast::ReferencesTable(const std::string& name) { return Source && Source->ReferencesTable(name); }
bool TvxSqlsfCast::ReferencesColumn(const std::string& table, const std::string& column) {
  return Source && Source->ReferencesColumn(table, column);
}
bool TvxSqlsfCast::Simplify() { return Source && Source->Simplify(); }

void TvxSqlsfCast::CheckType(TvxSqlContext* context, uint8_t fieldType) {
  vxSqlCheckAcceptance(fieldType, GetResultType(context), true, false);
}

void TvxSqlsfCast::Unbind() {
  if (Source) Source->Unbind();
  TypeResolved = 0;
}

void TvxSqlsfCast::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlsfCast&>(source);
  Source.reset(s.Source ? static_cast<TvxSqlSimpleExpression*>(s.Source->Clone(this).release()) : nullptr);
  HasCompareFlags = s.HasCompareFlags;
  CompareFlags = s.CompareFlags;
  TargetType = s.TargetType;
  TargetDecimals = s.TargetDecimals;
  TargetSize = s.TargetSize;
  CodePageName = s.CodePageName;
  CodePage = s.CodePage;
  LocaleName = s.LocaleName;
  LocaleId = s.LocaleId;
  StartToken = s.StartToken;
  TypeResolved = 0;
  locale_.reset();
}

bool TvxSqlsfCast::IsEqual(const TvxSqlNode* other) const {
  if (!other || &other->GetClassInfo() != &GetClassInfo()) return false;
  const auto* o = static_cast<const TvxSqlsfCast*>(other);
  return vxSqlNodesEqual(Source.get(), o->Source.get()) && TargetType == o->TargetType &&
         TargetDecimals == o->TargetDecimals && TargetSize == o->TargetSize &&
         vxSqlSameText(CodePageName.Get(), o->CodePageName.Get()) && vxSqlSameText(LocaleName.Get(), o->LocaleName.Get()) &&
         CodePage == o->CodePage && LocaleId == o->LocaleId && HasCompareFlags == o->HasCompareFlags &&
         CompareFlags == o->CompareFlags;
}

void TvxSqlsfCast::LoadFromStream(TvxSqlPSMReader& reader) {
  const int32_t type = reader.ReadInteger();
  if (type < 0 || type > vxtFmtBCD) throw EvxSqlPSMException::CreateCode(vxec::IncompatibleStream);
  TargetType = static_cast<uint8_t>(type);
  TargetDecimals = reader.ReadInteger();
  std::unique_ptr<TvxSqlNode> n = reader.ReadOptionalNode(this);
  if (n && !n->InheritsFrom(TvxSqlSimpleExpression::ClassInfo()))
    throw EvxSqlPSMException::CreateCode(vxec::IncompatibleStream);
  Source.reset(static_cast<TvxSqlSimpleExpression*>(n.release()));
  TargetSize = reader.ReadInteger();
  TypeResolved = 0;
}

void TvxSqlsfCast::SaveToStream(TvxSqlPSMWriter& writer) const {
  // K2: code page, locale and compare options are not stored.
  writer.WriteInteger(TargetType);
  writer.WriteInteger(TargetDecimals);
  writer.WriteOptionalNode(Source.get());
  writer.WriteInteger(TargetSize);
}

void TvxSqlsfCast::GetSQL(std::u16string& text) const {
  text = u" CAST(" + (Source ? Source->SQLText() : u"NULL") + u" AS " +
         vxSqlWide(FieldTypeToSqlText(TargetType, TargetDecimals, TargetSize)) + u" )";
}

void TvxSqlsfCast::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) {
  callback(userData, this, data);
  if (Source) Source->EnumNodes(callback, userData, data, deep);
}

void TvxSqlsfCast::sfEvaluate(TvxSqlContext* context, TvxVariant& value) {
  GetResultType(context);
  if (!Source) {
    value = TvxVariant::Null();
    return;
  }
  TvxVariant v = TvxVariant::Null();
  Source->GetValue(context, v);
  if (v.IsNull() || v.IsEmpty()) {
    value = TvxVariant::Null();
    return;
  }
  ConvertValue(context, v, vxSqlPartType(Source.get(), context, 0), value);
}

void TvxSqlsfCast::ConvertValue(TvxSqlContext* context, const TvxVariant& v, uint8_t sourceType, TvxVariant& result) {
  const TvxVarType kind = v.VarType();
  switch (TargetType) {
    case vxtBoolean:
      if (IsIntegerKind(kind) || IsFloatKind(kind)) {
        result = TvxVariant(kind == vxvtCurrency ? v.RawInt() != 0 : v.AsDouble() != 0.0);
      } else if (v.IsString()) {
        const std::u16string up = vxSqlWideUpperCase(v.AsOleStr(), nullptr);
        if (up == u"TRUE")
          result = TvxVariant(true);
        else if (up == u"FALSE")
          result = TvxVariant(false);
        else
          scInvalidCast();
      } else if (kind == vxvtBoolean) {
        result = v;
      } else {
        scInvalidCast();
      }
      return;
    case vxtByte: case vxtWord16: case vxtWord32: case vxtInt8: case vxtInt16: case vxtInt32: case vxtInt64:
    case vxtAutoInc: case vxtRecRev:
      scToInteger(v, result);
      return;
    case vxtSingle: case vxtDouble: case vxtExtended: case vxtCurrency: case vxtBCD: case vxtFmtBCD:
      scToNumeric(context, v, result);
      return;
    case vxtDate: case vxtTime: case vxtDateTime:
      scToDateTime(v, result);
      return;
    case vxtChar: case vxtWideChar: case vxtBlobMemo: case vxtShortString: case vxtNullString: case vxtWideString:
    case vxtBlobWideMemo:
      scToString(v, sourceType, result);
      return;
    case vxtBlob: case vxtBlobGraphic:
      if (sourceType != vxtBlob && sourceType != vxtBlobGraphic) scInvalidCast();
      result = v;
      return;
    case vxtGuid:
      if (kind != vxvtOleStr) scInvalidCast();
      result = v;
      return;
    default:
      scInvalidCast();
  }
}

void TvxSqlsfCast::scToInteger(const TvxVariant& v, TvxVariant& result) const {
  const TvxVarType kind = v.VarType();
  int64_t i = 0;
  if (IsIntegerKind(kind)) {
    i = v.AsInt64();
  } else if (kind == vxvtCurrency) {
    i = v.RawInt() / 10000;  // toward zero
  } else if (kind == vxvtSingle || kind == vxvtDouble || kind == vxvtDate) {
    const double d = std::trunc(v.RawFloat());
    // A value outside the 64-bit range cannot be any integer target.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
      throw EvxBaseException::CreateMsgFmt("Range error while casting: value out of range:%g", v.RawFloat());
    i = static_cast<int64_t>(d);
  } else if (v.IsString()) {
    i = vxStrToInt64(v.AsString());
  } else if (kind == vxvtBoolean) {
    i = v.AsBoolean() ? 1 : 0;
  } else {
    scInvalidCast();
  }
  auto check = [i](int64_t low, int64_t high, const char* what) {
    if (i < low || i > high)
      throw EvxBaseException::CreateMsgFmt("Range error while casting: %s value out of range:%lld", what,
                                           static_cast<long long>(i));
  };
  switch (TargetType) {
    case vxtByte: check(0, 255, "byte"); result = TvxVariant::Byte(static_cast<uint8_t>(i)); break;
    case vxtWord16: check(0, 65535, "word"); result = TvxVariant::Word(static_cast<uint16_t>(i)); break;
    case vxtWord32: case vxtAutoInc: case vxtRecRev:
      check(0, 4294967295LL, "dword");
      result = TvxVariant(static_cast<double>(i));
      break;
    case vxtInt8: check(-128, 127, "shortint"); result = TvxVariant::ShortInt(static_cast<int8_t>(i)); break;
    case vxtInt16: check(-32768, 32767, "smallint"); result = TvxVariant::Smallint(static_cast<int16_t>(i)); break;
    case vxtInt32:
      check(INT32_MIN, INT32_MAX, "integer");
      result = TvxVariant(static_cast<int32_t>(i));
      break;
    default: result = TvxVariant(i); break;
  }
}

void TvxSqlsfCast::scToNumeric(TvxSqlContext*, const TvxVariant& v, TvxVariant& result) const {
  const TvxVarType kind = v.VarType();
  double d = 0;
  if (IsIntegerKind(kind) || IsFloatKind(kind) || kind == vxvtDate) {
    d = v.AsDouble();
  } else if (v.IsString()) {
    d = vxStrToFloat(v.AsString(), PointSettings(*this));
  } else if (kind == vxvtBoolean) {
    d = v.AsBoolean() ? 1.0 : 0.0;
  } else {
    scInvalidCast();
  }
  switch (TargetType) {
    case vxtSingle: result = TvxVariant(static_cast<double>(static_cast<float>(d))); return;
    case vxtDouble: case vxtExtended: result = TvxVariant(d); return;
    default: break;
  }
  // MONEY, DECIMAL (and FMTBCD, for which the same rule is used): a
  // currency of four places, then the digits of the target precision and
  // scale; digits above the precision raise "BCD overflow".
  int64_t currency = 0;
  if (!vxTryRound(d * 10000.0, currency)) throw EvxBcdOverflow::CreateCode(vxBcdOverflowCode);
  if (TargetDecimals >= TargetSize) throw EvxBaseException::CreateMsg("DECIMAL precision must be greater than scale");
  uint8_t buffer[34] = {};
  vxCurrencyToBcdFieldCheck(currency, buffer, TargetSize, TargetDecimals, vxBcdLossBelow);
  if (TargetDecimals < 4) {
    int64_t factor = 1;
    for (int32_t k = TargetDecimals; k < 4; ++k) factor *= 10;
    currency = currency / factor * factor;  // digits below the scale dropped
  }
  result = TvxVariant::Currency(currency);
}

void TvxSqlsfCast::scToDateTime(const TvxVariant& v, TvxVariant& result) const {
  const TvxVarType kind = v.VarType();
  const auto fail = [&](const char* what) {
    StatementError("Cast error: The string \"" + v.AsString() + "\" does not represent a valid SQL " + what);
  };
  switch (TargetType) {
    case vxtDate:
      if (IsIntegerKind(kind)) {
        result = TvxVariant::Date(static_cast<double>(v.AsInt64()));
      } else if (kind == vxvtDouble || kind == vxvtSingle || kind == vxvtDate) {
        result = TvxVariant::Date(std::trunc(v.RawFloat()));
      } else if (v.IsString()) {
        const std::string s = v.AsString();
        if (!vxIsSqlDate(s)) fail("date");
        result = TvxVariant::Date(vxSqlDateToDateTime(s));
      } else {
        scInvalidCast();
      }
      return;
    case vxtTime:
      if (kind == vxvtDouble || kind == vxvtSingle || kind == vxvtDate) {
        const double f = v.RawFloat();
        result = TvxVariant::Date(std::fabs(f - std::trunc(f)));
      } else if (v.IsString()) {
        const std::string s = v.AsString();
        if (!vxIsSqlTime(s)) fail("time");
        result = TvxVariant::Date(vxSqlTimeToDateTime(s));
      } else {
        scInvalidCast();
      }
      return;
    default:
      if (IsIntegerKind(kind) || kind == vxvtDouble || kind == vxvtSingle) {
        result = TvxVariant::Date(v.AsDouble());
      } else if (kind == vxvtDate) {
        double f = v.RawFloat();
        if (std::trunc(f) == 0) f += std::trunc(TvxStateComponent::vxNowHook());  // a pure time gets today's date
        result = TvxVariant::Date(f);
      } else if (v.IsString()) {
        const std::string s = v.AsString();
        if (!vxIsSqlTimestamp(s)) fail("timestamp");
        result = TvxVariant::Date(vxSqlTimestampToDateTime(s));
      } else {
        scInvalidCast();
      }
  }
}

void TvxSqlsfCast::scToString(const TvxVariant& v, uint8_t sourceType, TvxVariant& result) const {
  const TvxVarType kind = v.VarType();
  TvxFormatSettings fs = vxGlobalFormatSettings();
  fs.DecimalSeparator = '.';
  std::u16string text;
  bool formatted = true;
  if (sourceType == vxtBCD || sourceType == vxtFmtBCD) {
    text = vxSqlWide(vxFloatToStr(v.AsDouble(), fs));
  } else if (IsIntegerKind(kind)) {
    text = vxSqlWide(std::to_string(v.AsInt64()));
  } else if (IsFloatKind(kind)) {
    // Fractions keep their leading zero ("0.5", "-0.5", "0").
    text = vxSqlWide(vxFloatToStr(v.AsDouble(), fs));
  } else if (kind == vxvtDate) {
    const double f = v.RawFloat();
    if (std::trunc(f) == 0)
      text = vxSqlWide("TIME'" + vxSqlTimeText(f) + "'");
    else if (f == std::trunc(f))
      text = vxSqlWide("DATE'" + vxSqlDateText(f) + "'");
    else
      text = vxSqlWide("TIMESTAMP'" + vxSqlDateText(f) + " " + vxSqlTimeText(f) + "'");
  } else if (kind == vxvtBoolean) {
    text = v.AsBoolean() ? u"TRUE" : u"FALSE";
  } else if (v.IsString()) {
    formatted = false;
    text = v.AsOleStr();
    if (TargetSize > 0 && static_cast<int64_t>(text.size()) > TargetSize) text.resize(static_cast<size_t>(TargetSize));
  } else {
    scInvalidCast();
  }
  // K1: a formatted value is never cut.
  if (formatted && static_cast<int64_t>(text.size()) > TargetSize) scInvalidCast(" string data truncation");
  if (TargetType == vxtNullString && TargetDecimals != 0 && TargetSize >= 0)
    text.resize(static_cast<size_t>(TargetSize), u' ');
  result = TvxVariant(text);
}

// ---- CHAR_LENGTH and OCTET_LENGTH -----------------------------------------------------------

uint8_t TvxSqlsfCharLen::GetResultType(TvxSqlContext* context) {
  if (!TypeResolved) {
    if (!Argument) StatementError("CHAR_LENGTH without a value");
    Argument->CheckType(context, vxtShortString);
    ResultType = vxtInt32;
    TypeResolved = 1;
  }
  return ResultType;
}

void TvxSqlsfCharLen::CheckType(TvxSqlContext*, uint8_t fieldType) {
  if (fieldType != vxtInt32) TypeMismatchError("");
}

void TvxSqlsfCharLen::Unbind() {
  if (Argument) Argument->Unbind();
  TypeResolved = 0;
}

void TvxSqlsfCharLen::sfEvaluate(TvxSqlContext* context, TvxVariant& value) {
  GetResultType(context);
  TvxVariant v = TvxVariant::Null();
  Argument->GetValue(context, v);
  if (v.IsNull() || v.IsEmpty()) {
    value = TvxVariant::Null();
    return;
  }
  int64_t n = v.IsByteArray() ? static_cast<int64_t>(v.RawBytes().size()) : static_cast<int64_t>(v.AsOleStr().size());
  if (Units == 1 && IsNational(vxSqlPartType(Argument.get(), context, 0))) n *= 2;
  value = TvxVariant(static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX)));
}

void TvxSqlsfCharLen::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlsfCharLen&>(source);
  Argument.reset(s.Argument ? static_cast<TvxSqlSimpleExpression*>(s.Argument->Clone(this).release()) : nullptr);
  Units = s.Units;
  TypeResolved = 0;
}

bool TvxSqlsfCharLen::IsEqual(const TvxSqlNode* other) const {
  if (!other || &other->GetClassInfo() != &GetClassInfo()) return false;
  const auto* o = static_cast<const TvxSqlsfCharLen*>(other);
  return vxSqlNodesEqual(Argument.get(), o->Argument.get()) && Units == o->Units;
}

void TvxSqlsfCharLen::LoadFromStream(TvxSqlPSMReader& reader) {
  Argument = reader.ReadNodeAs<TvxSqlSimpleExpression>(this);
  Units = reader.ReadInteger() != 0 ? 1 : 0;
}

void TvxSqlsfCharLen::SaveToStream(TvxSqlPSMWriter& writer) const {
  if (!Argument) StatementError("CHAR_LENGTH without a value");
  writer.WriteNode(*Argument);
  writer.WriteInteger(Units);
}

void TvxSqlsfCharLen::GetSQL(std::u16string& text) const {
  text = u" CHAR_LENGTH(" + sfTextOf(Argument.get()) + (Units == 1 ? u" USING OCTETS " : u"") + u")";
}

void TvxSqlsfCharLen::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) {
  callback(userData, this, data);
  if (Argument) Argument->EnumNodes(callback, userData, data, deep);
}

uint8_t TvxSqlsfOctetLen::GetResultType(TvxSqlContext* context) {
  if (!TypeResolved) {
    if (!Argument) StatementError("OCTET_LENGTH without a value");
    Argument->CheckType(context, vxtShortString);
    ResultType = vxtInt32;
    TypeResolved = 1;
  }
  return ResultType;
}

void TvxSqlsfOctetLen::CheckType(TvxSqlContext*, uint8_t fieldType) {
  if (fieldType != vxtInt32) TypeMismatchError("");
}

void TvxSqlsfOctetLen::Unbind() {
  if (Argument) Argument->Unbind();
  TypeResolved = 0;
}

void TvxSqlsfOctetLen::sfEvaluate(TvxSqlContext* context, TvxVariant& value) {
  GetResultType(context);
  TvxVariant v = TvxVariant::Null();
  Argument->GetValue(context, v);
  if (v.IsNull() || v.IsEmpty()) {
    value = TvxVariant::Null();
    return;
  }
  int64_t n = v.IsByteArray() ? static_cast<int64_t>(v.RawBytes().size()) : static_cast<int64_t>(v.AsString().size());
  if (IsNational(vxSqlPartType(Argument.get(), context, 0))) n *= 2;
  value = TvxVariant(static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX)));
}

void TvxSqlsfOctetLen::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlsfOctetLen&>(source);
  Argument.reset(s.Argument ? static_cast<TvxSqlSimpleExpression*>(s.Argument->Clone(this).release()) : nullptr);
  TypeResolved = 0;
}

bool TvxSqlsfOctetLen::IsEqual(const TvxSqlNode* other) const {
  if (!other || &other->GetClassInfo() != &GetClassInfo()) return false;
  return vxSqlNodesEqual(Argument.get(), static_cast<const TvxSqlsfOctetLen*>(other)->Argument.get());
}

void TvxSqlsfOctetLen::LoadFromStream(TvxSqlPSMReader& reader) {
  Argument = reader.ReadNodeAs<TvxSqlSimpleExpression>(this);
}

void TvxSqlsfOctetLen::SaveToStream(TvxSqlPSMWriter& writer) const {
  if (!Argument) StatementError("OCTET_LENGTH without a value");
  writer.WriteNode(*Argument);
}

void TvxSqlsfOctetLen::GetSQL(std::u16string& text) const { text = u" OCTET_LENGTH(" + sfTextOf(Argument.get()) + u")"; }

void TvxSqlsfOctetLen::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) {
  callback(userData, this, data);
  if (Argument) Argument->EnumNodes(callback, userData, data, deep);
}
