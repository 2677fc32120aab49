// The built-in scalar functions (ABS .. OPTION), TOSTRING's value text and their registration.
#include "vxsqlBuiltinFuncs.h"

#include <cmath>
#include <cstdio>
#include <random>

#include "vxllComponents.h"
#include "vxllFormatSettings.h"
#include "vxllWideStrings.h"
#include "vxosNls.h"
#include "vxsdDataDictionary.h"
#include "vxsqlBaseScript.h"
#include "vxsqlCondExp.h"
#include "vxsqlCondExpTypes.h"
#include "vxsqlProxies.h"

namespace {

constexpr double kPi = 3.1415926535897932385;

bool IsNumericFieldType(uint8_t t) { return (t >= vxtByte && t <= vxtCurrency) || t == vxtRecRev || t == vxtBCD || t == vxtFmtBCD; }
bool IsNullValue(const TvxVariant& v) { return v.IsNull() || v.IsEmpty(); }

// Argument i of the call (its read error raises its code).
TvxVariant Arg(TvxVariantList* args, int32_t i) {
  if (!args) throw EvxBaseException::CreateCode(vxec::InvalidParameter);
  TvxVariant v;
  const int32_t code = args->GetValue(i, v);
  if (code != 0) throw EvxBaseException::CreateCode(code);
  return v;
}

uint8_t ArgType(TvxVariantList* args, int32_t i) { return args ? args->vlGetType(i) : 0; }

void RequireNumeric(TvxVariantList* args, int32_t i, const char* name) {
  if (!IsNumericFieldType(ArgType(args, i)))
    throw EvxBaseException::CreateMsgFmt("The %s function only accepts numeric argument values", name);
}

// The numeric argument as a double; false (and a NULL result) for NULL.
bool NumericArg(TvxVariantList* args, int32_t i, const char* name, double& value, TvxVariant& result) {
  RequireNumeric(args, i, name);
  TvxVariant v = Arg(args, i);
  if (IsNullValue(v)) {
    result = TvxVariant::Null();
    return false;
  }
  value = v.AsDouble();
  return true;
}

[[noreturn]] void InvalidOperation() { throw EvxBaseException::CreateMsg("Invalid floating point operation"); }

TvxSqlDatabaseProxy* ProxyOf(TvxSqlFieldRef* caller) {
  if (!caller || !caller->GetRootNode()) return nullptr;
  return caller->GetRootNode()->GetDatabaseProxy();
}

double Timestamp(TvxSqlContext* context) { return context ? context->Timestamp : TvxStateComponent::vxNowHook(); }

std::string Pad(int v, int width) {
  char b[16];
  std::snprintf(b, sizeof b, "%0*d", width, v);
  return b;
}

std::u16string AsciiCase(const std::u16string& text, bool upper) {
  std::string s = vxWideStringToString(text);
  for (char& c : s) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return vxStringToWideString(s);
}

std::u16string MapCase(TvxVariantList* args, const TvxVariant& v, bool upper) {
  TvxLocaleDescriptor* locale = args ? args->vlGetLocale(0) : nullptr;
  if (locale) {
    const std::u16string text = v.AsOleStr();
    if (text.empty()) return text;
    const uint32_t flags = upper ? vxos::LCMAP_UPPERCASE : vxos::LCMAP_LOWERCASE;
    std::u16string out(text.size(), u'\0');
    const int n = vxos::LCMapStringW(locale->GetLocale(), flags, text.data(), static_cast<int>(text.size()), out.data(),
                                     static_cast<int>(out.size()));
    if (n > 0) {
      out.resize(static_cast<size_t>(n));
      return out;
    }
  }
  return AsciiCase(v.AsOleStr(), upper);
}

}  // namespace

std::u16string vxSqlValueToText(const TvxVariant& value, uint8_t fieldType) {
  if (IsNullValue(value)) return u"<null>";
  if (value.IsByteArray()) {
    static const char hex[] = "0123456789ABCDEF";
    std::string s = "[";
    for (uint8_t b : value.RawBytes()) {
      s += hex[b >> 4];
      s += hex[b & 15];
    }
    return vxStringToWideString(s + "]");
  }
  if (value.VarType() == vxvtDate) {
    const TvxDateTime d = value.RawFloat();
    int y = 0, m = 0, day = 0, h = 0, n = 0, s = 0, ms = 0;
    vxDecodeDate(d, y, m, day);
    vxDecodeTime(d, h, n, s, ms);
    const std::string date = Pad(y, 4) + "-" + Pad(m, 2) + "-" + Pad(day, 2);
    const std::string time = Pad(h, 2) + ":" + Pad(n, 2) + ":" + Pad(s, 2) + "." + Pad(ms, 3);
    switch (fieldType) {
      case vxtDate: return vxStringToWideString(date);
      case vxtTime: return vxStringToWideString(time);
      case vxtDateTime: return vxStringToWideString(date + " " + time);
      default: return u"";
    }
  }
  return value.AsOleStr();
}

// ---- evaluation ----------------------------------------------------------------------------------

void TsfABS::safEvaluate(TvxVariantList* args, TvxSqlFieldRef*, TvxVariant& result, TvxSqlContext*) {
  double d = 0;
  if (NumericArg(args, 0, "ABS", d, result)) result = TvxVariant(std::fabs(d));
}

void TsfARCTAN::safEvaluate(TvxVariantList* args, TvxSqlFieldRef*, TvxVariant& result, TvxSqlContext*) {
  double d = 0;
  if (NumericArg(args, 0, "ARCTAN", d, result)) result = TvxVariant(std::atan(d));
}

void TsfARCTAN2::safEvaluate(TvxVariantList* args, TvxSqlFieldRef*, TvxVariant& result, TvxSqlContext*) {
  double a = 0, b = 0;
  if (NumericArg(args, 0, "ARCTAN2", a, result) && NumericArg(args, 1, "ARCTAN2", b, result))
    result = TvxVariant(std::atan2(a, b));
}

namespace {
bool IntegerRangeArg(TvxVariantList* args, const char* name, double& d, TvxVariant& result) {
  if (!NumericArg(args, 0, name, d, result)) return false;
  if (!(d >= -2147483648.0 && d <= 2147483647.0))
    throw EvxBaseException::CreateMsgFmt("The %s function only accepts argument values in the INTEGER range", name);
  return true;
}
}  // namespace

void TsfCEILING::safEvaluate(TvxVariantList* args, TvxSqlFieldRef*, TvxVariant& result, TvxSqlContext*) {
  double d = 0;
  if (IntegerRangeArg(args, "CEILING", d, result)) result = TvxVariant(static_cast<int64_t>(std::ceil(d)));
}

void TsfFLOOR::safEvaluate(TvxVariantList* args, TvxSqlFieldRef*, TvxVariant& result, TvxSqlContext*) {
  double d = 0;
  if (IntegerRangeArg(args, "FLOOR", d, result)) result = TvxVariant(std::floor(d));
}

void TsfCHR::safEvaluate(TvxVariantList* args, TvxSqlFieldRef*, TvxVariant& result, TvxSqlContext*) {
  TvxVariant v = Arg(args, 0);
  if (IsNullValue(v)) {
    result = TvxVariant::Null();
    return;
  }
  const int64_t code = v.AsInt64();
  if (code < 1) throw EvxBaseException::CreateMsgFmt("The %s function does not accept 0 as an argument.", "CHR");
  result = TvxVariant(vxStringToWideString(std::string(1, static_cast<char>(code & 0xFF))));
}

void TsfNCHR::safEvaluate(TvxVariantList* args, TvxSqlFieldRef*, TvxVariant& result, TvxSqlContext*) {
  TvxVariant v = Arg(args, 0);
  if (IsNullValue(v)) {
    result = TvxVariant::Null();
    return;
  }
  const int64_t code = v.AsInt64();
  if (code < 0 || code > 65535)
    throw EvxBaseException::CreateMsgFmt("The %s function only accepts argument values in the WORD range", "NCHR");
  result = TvxVariant(std::u16string(1, static_cast<char16_t>(code)));
}

void TsfCURRENTDATE::safEvaluate(TvxVariantList*, TvxSqlFieldRef*, TvxVariant& result, TvxSqlContext* context) {
  result = TvxVariant::Date(std::trunc(Timestamp(context)));
}

void TsfCURRENTTIME::safEvaluate(TvxVariantList*, TvxSqlFieldRef*, TvxVariant& result, TvxSqlContext* context) {
  const double t = Timestamp(context);
  result = TvxVariant::Date(std::fabs(t - std::trunc(t)));
}

void TsfCURRENTDATETIME::safEvaluate(TvxVariantList*, TvxSqlFieldRef*, TvxVariant& result, TvxSqlContext* context) {
  result = TvxVariant::Date(Timestamp(context));
}

void TsfCURRENTUSER::safEvaluate(TvxVariantList*, TvxSqlFieldRef* caller, TvxVariant& result, TvxSqlContext*) {
  TvxSqlDatabaseProxy* proxy = ProxyOf(caller);
  result = TvxVariant(proxy ? vxStringToWideString(proxy->GetUserName()) : std::u16string());
}

void TsfCOS::safEvaluate(TvxVariantList* args, TvxSqlFieldRef*, TvxVariant& result, TvxSqlContext*) {
  double d = 0;
  if (NumericArg(args, 0, "COS", d, result)) result = TvxVariant(std::cos(d));
}

void TsfSIN::safEvaluate(TvxVariantList* args, TvxSqlFieldRef*, TvxVariant& result, TvxSqlContext*) {
  double d = 0;
  if (NumericArg(args, 0, "SIN", d, result)) result = TvxVariant(std::sin(d));
}

void TsfEXP::safEvaluate(TvxVariantList* args, TvxSqlFieldRef*, TvxVariant& result, TvxSqlContext*) {
  double d = 0;
  if (!NumericArg(args, 0, "EXP", d, result)) return;
  const double r = std::exp(d);
  if (!std::isfinite(r)) throw EvxBaseException::CreateMsg("Floating point overflow");
  result = TvxVariant(r);
}

void TsfLOG::safEvaluate(TvxVariantList* args, TvxSqlFieldRef*, TvxVariant& result, TvxSqlContext*) {
  double d = 0;
  if (!NumericArg(args, 0, "LN", d, result)) return;
  if (!(d > 0)) InvalidOperation();  // no -INF or NaN into results
  result = TvxVariant(std::log(d));
}

void TsfSQRT::safEvaluate(TvxVariantList* args, TvxSqlFieldRef*, TvxVariant& result, TvxSqlContext*) {
  double d = 0;
  if (!NumericArg(args, 0, "SQRT", d, result)) return;
  if (d < 0)
    throw EvxBaseException::CreateMsgFmt("The %s function only accepts argument values greater or equal to zero",
                                         "SQRT");
  result = TvxVariant(std::sqrt(d));
}

void TsfDELETING::safEvaluate(TvxVariantList*, TvxSqlFieldRef*, TvxVariant& result, TvxSqlContext* context) {
  result = TvxVariant(context != nullptr && context->Action == 3);
}

void TsfINSERTING::safEvaluate(TvxVariantList*, TvxSqlFieldRef*, TvxVariant& result, TvxSqlContext* context) {
  result = TvxVariant(context != nullptr && context->Action == 1);
}

void TsfUPDATING::safEvaluate(TvxVariantList*, TvxSqlFieldRef*, TvxVariant& result, TvxSqlContext* context) {
  result = TvxVariant(context != nullptr && context->Action == 2);
}

void TsfEQUIVALENT::safEvaluate(TvxVariantList* args, TvxSqlFieldRef*, TvxVariant& result, TvxSqlContext*) {
  const TvxVariant a = Arg(args, 0), b = Arg(args, 1);
  const bool an = IsNullValue(a), bn = IsNullValue(b);
  if (an || bn) {
    result = TvxVariant(an && bn);
    return;
  }
  result = TvxVariant(vxSqlCompareValues(vxsrEqual, a, b, args->vlGetLocale(0), args->vlGetLocale(1), false, false, false));
}

void TsfEXCEPTIONMESSAGE::safEvaluate(TvxVariantList*, TvxSqlFieldRef*, TvxVariant& result, TvxSqlContext* context) {
  if (!context || context->ErrorMessage.empty())
    throw EvxBaseException::CreateMsg("The ERROR_MESSAGE function may only be called from within a CATCH phrase");
  result = TvxVariant(vxStringToWideString(context->ErrorMessage));
}

void TsfIDENTITY::safEvaluate(TvxVariantList*, TvxSqlFieldRef* caller, TvxVariant& result, TvxSqlContext*) {
  TvxSqlDatabaseProxy* proxy = ProxyOf(caller);
  result = TvxVariant::Null();
  if (proxy) proxy->GetLastAutoInc(result);
}

void TsfLOWER::safEvaluate(TvxVariantList* args, TvxSqlFieldRef*, TvxVariant& result, TvxSqlContext*) {
  const TvxVariant v = Arg(args, 0);
  result = IsNullValue(v) ? TvxVariant::Null() : TvxVariant(MapCase(args, v, false));
}

void TsfUPPER::safEvaluate(TvxVariantList* args, TvxSqlFieldRef*, TvxVariant& result, TvxSqlContext*) {
  const TvxVariant v = Arg(args, 0);
  result = IsNullValue(v) ? TvxVariant::Null() : TvxVariant(MapCase(args, v, true));
}

int32_t TsfLOWER::safGetResultSize(const std::vector<TvxSqlNode*>& arguments, TvxSqlContext* context) {
  return !arguments.empty() && arguments[0] ? arguments[0]->GetResultSize(context) : ResultSize;
}

int32_t TsfUPPER::safGetResultSize(const std::vector<TvxSqlNode*>& arguments, TvxSqlContext* context) {
  return !arguments.empty() && arguments[0] ? arguments[0]->GetResultSize(context) : ResultSize;
}

void TsfMOD::safEvaluate(TvxVariantList* args, TvxSqlFieldRef*, TvxVariant& result, TvxSqlContext*) {
  RequireNumeric(args, 0, "MOD");
  RequireNumeric(args, 1, "MOD");
  TvxVariant a = Arg(args, 0), b = Arg(args, 1);
  if (IsNullValue(a) || IsNullValue(b)) {
    result = TvxVariant::Null();
    return;
  }
  if ((a.VarType() == vxvtDouble || a.VarType() == vxvtSingle) && a.RawFloat() > 2147483647.0)
    a = TvxVariant(static_cast<int64_t>(a.AsDouble()));
  const int64_t x = a.AsInt64(), y = b.AsInt64();
  if (y == 0) throw EvxBaseException::CreateMsg("Division by zero");
  // INT64_MIN mod -1 would trap in hardware; its remainder is 0.
  result = TvxVariant(y == -1 ? int64_t{0} : x % y);
}

void TsfNEWGUID::safEvaluate(TvxVariantList*, TvxSqlFieldRef*, TvxVariant& result, TvxSqlContext*) {
  result = TvxVariant(vxStringToWideString(vxNewGuidText()));
}

void TsfODD::safEvaluate(TvxVariantList* args, TvxSqlFieldRef*, TvxVariant& result, TvxSqlContext*) {
  const TvxVariant v = Arg(args, 0);
  result = IsNullValue(v) ? TvxVariant::Null() : TvxVariant((v.AsInt64() & 1) != 0);
}

void TsfORD::safEvaluate(TvxVariantList* args, TvxSqlFieldRef*, TvxVariant& result, TvxSqlContext*) {
  const TvxVariant v = Arg(args, 0);
  if (IsNullValue(v)) {
    result = TvxVariant::Null();
    return;
  }
  std::string s;
  if (v.VarType() == vxvtOleStr) {
    if (v.RawOleStr().size() != 1)
      throw EvxBaseException::CreateMsg("Error in argument to ORD standard function. A string with length 1 expected");
    s = v.AsString();
  } else if (v.VarType() == vxvtString) {
    s = v.RawString();
  } else {
    throw EvxBaseException::CreateMsg("Error in argument to ORD standard function. String type expected");
  }
  if (s.size() != 1)
    throw EvxBaseException::CreateMsg("Error in argument to ORD standard function. A string with length 1 expected");
  result = TvxVariant(static_cast<int32_t>(static_cast<uint8_t>(s[0])));
}

void TsfPI::safEvaluate(TvxVariantList*, TvxSqlFieldRef*, TvxVariant& result, TvxSqlContext*) { result = TvxVariant(kPi); }

void TsfPOWER::safEvaluate(TvxVariantList* args, TvxSqlFieldRef*, TvxVariant& result, TvxSqlContext*) {
  double a = 0, b = 0;
  if (!NumericArg(args, 0, "POWER", a, result) || !NumericArg(args, 1, "POWER", b, result)) return;
  const float base = static_cast<float>(a), exponent = static_cast<float>(b);
  double r;
  if (exponent == std::trunc(exponent) && std::fabs(exponent) < 2147483648.0f) {
    int64_t n = static_cast<int64_t>(std::fabs(exponent));
    double x = base, p = 1.0;
    while (n > 0) {
      if (n & 1) p *= x;
      x *= x;
      n >>= 1;
    }
    if (exponent < 0) {
      if (p == 0) throw EvxBaseException::CreateMsg("Division by zero");
      p = 1.0 / p;
    }
    r = p;
  } else {
    if (base < 0) InvalidOperation();
    r = base == 0 ? 0.0 : std::exp(static_cast<double>(exponent) * std::log(static_cast<double>(base)));
  }
  if (!std::isfinite(r)) throw EvxBaseException::CreateMsg("Floating point overflow");
  result = TvxVariant(r);
}

void TsfRAND::safEvaluate(TvxVariantList*, TvxSqlFieldRef*, TvxVariant& result, TvxSqlContext*) {
  // One generator per thread, seeded from the system's random source.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  result = TvxVariant(std::uniform_real_distribution<double>(0.0, 1.0)(generator));
}

void TsfBROUND::safEvaluate(TvxVariantList* args, TvxSqlFieldRef*, TvxVariant& result, TvxSqlContext*) {
  double d = 0;
  if (!NumericArg(args, 0, "BROUND", d, result)) return;
  int64_t r = 0;
  if (!vxTryRound(d, r)) throw EvxBaseException::CreateMsg("Floating point overflow");
  result = TvxVariant(r);
}

void TsfROUND::safEvaluate(TvxVariantList* args, TvxSqlFieldRef*, TvxVariant& result, TvxSqlContext*) {
  double d = 0;
  if (NumericArg(args, 0, "ROUND", d, result)) result = TvxVariant(std::round(d));
}

void TsfROWSAFFECTED::safEvaluate(TvxVariantList*, TvxSqlFieldRef*, TvxVariant& result, TvxSqlContext* context) {
  result = TvxVariant(static_cast<int64_t>(context ? context->RowsAffected : 0));
}

void TsfROWSREAD::safEvaluate(TvxVariantList*, TvxSqlFieldRef*, TvxVariant& result, TvxSqlContext* context) {
  result = TvxVariant(static_cast<int64_t>(context ? context->RowsRead : 0));
}

void TsfTOSTRING::safEvaluate(TvxVariantList* args, TvxSqlFieldRef*, TvxVariant& result, TvxSqlContext*) {
  result = TvxVariant(vxSqlValueToText(Arg(args, 0), ArgType(args, 0)));
}

namespace {
int32_t TextSizeOf(TvxSqlNode* argument, TvxSqlContext* context) {
  auto* e = dynamic_cast<TvxSqlExprNode*>(argument);
  if (e && e->IsConstant(context)) {
    TvxVariant v;
    e->GetValue(context, v);
    return static_cast<int32_t>(vxSqlValueToText(v, e->GetResultType(context)).size());
  }
  const uint8_t t = argument->GetResultType(context);
  if (vxSqlIsStringType(t)) return argument->GetResultSize(context);
  if (IsNumericFieldType(t)) return 40;
  if (t == vxtDate || t == vxtTime || t == vxtDateTime) return 30;
  return 8192;
}
}  // namespace

int32_t TsfTOSTRING::safGetResultSize(const std::vector<TvxSqlNode*>& arguments, TvxSqlContext* context) {
  return !arguments.empty() && arguments[0] ? TextSizeOf(arguments[0], context) : ResultSize;
}

void TsfTOSTRINGLEN::safEvaluate(TvxVariantList* args, TvxSqlFieldRef*, TvxVariant& result, TvxSqlContext*) {
  std::u16string text = vxSqlValueToText(Arg(args, 0), ArgType(args, 0));
  const TvxVariant n = Arg(args, 1);
  if (!IsNullValue(n)) {
    const int64_t count = n.AsInt64();
    if (count <= 0)
      text.clear();
    else if (static_cast<uint64_t>(count) < text.size())
      text.resize(static_cast<size_t>(count));
  }
  result = TvxVariant(text);
}

int32_t TsfTOSTRINGLEN::safGetResultSize(const std::vector<TvxSqlNode*>& arguments, TvxSqlContext* context) {
  if (arguments.size() < 2 || !arguments[1]) return ResultSize;
  auto* e = dynamic_cast<TvxSqlValueNode*>(arguments[1]);
  if (!e) return ResultSize;
  TvxVariant v;
  e->GetValue(context, v);
  if (IsNullValue(v)) return ResultSize;
  const int64_t n = v.AsInt64();
  return n < 0 ? 0 : static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX));
}

void TsfOPTION::safEvaluate(TvxVariantList* args, TvxSqlFieldRef* caller, TvxVariant& result, TvxSqlContext*) {
  const TvxVariant name = Arg(args, 0);
  if (IsNullValue(name)) {
    result = TvxVariant::Null();
    return;
  }
  std::string value;
  TvxSqlDatabaseProxy* proxy = ProxyOf(caller);
  if (!proxy || !proxy->sdpGetOption(name.AsString(), value)) value.clear();
  result = TvxVariant(vxStringToWideString(value));
}

// ---- registration ---------------------------------------------------------------------------------

namespace {

struct TBuiltin {
  const char* Name;
  std::unique_ptr<TvxSqlAbstractFunc> (*Create)();
};

template <class T>
std::unique_ptr<TvxSqlAbstractFunc> Make() {
  return std::make_unique<T>();
}

const std::vector<TBuiltin>& Builtins() {
  static const std::vector<TBuiltin> table = {
      {"ABS", Make<TsfABS>},
      {"ATAN", Make<TsfARCTAN>},
      {"ATAN2", Make<TsfARCTAN2>},
      {"ATN2", Make<TsfARCTAN2>},
      {"CEILING", Make<TsfCEILING>},
      {"CHR", Make<TsfCHR>},
      {"CURRENT_DATE", Make<TsfCURRENTDATE>},
      {"CURRENT_TIME", Make<TsfCURRENTTIME>},
      {"LOCALTIME", Make<TsfCURRENTTIME>},
      {"CURRENT_TIMESTAMP", Make<TsfCURRENTDATETIME>},
      {"LOCALTIMESTAMP", Make<TsfCURRENTDATETIME>},
      {"CURRENT_USER", Make<TsfCURRENTUSER>},
      {"SESSION_USER", Make<TsfCURRENTUSER>},
      {"USER", Make<TsfCURRENTUSER>},
      {"COS", Make<TsfCOS>},
      {"DELETING", Make<TsfDELETING>},
      {"EQUIVALENT", Make<TsfEQUIVALENT>},
      {"ERROR_MESSAGE", Make<TsfEXCEPTIONMESSAGE>},
      {"EXP", Make<TsfEXP>},
      {"FLOOR", Make<TsfFLOOR>},
      {"IDENTITY", Make<TsfIDENTITY>},
      {"LASTAUTOINC", Make<TsfIDENTITY>},
      {"INSERTING", Make<TsfINSERTING>},
      {"LN", Make<TsfLOG>},
      {"LOWER", Make<TsfLOWER>},
      {"MOD", Make<TsfMOD>},
      {"NCHR", Make<TsfNCHR>},
      {"NEWGUID", Make<TsfNEWGUID>},
      {"ODD", Make<TsfODD>},
      {"ORD", Make<TsfORD>},
      {"PI", Make<TsfPI>},
      {"POWER", Make<TsfPOWER>},
      {"RAND", Make<TsfRAND>},
      {"BROUND", Make<TsfBROUND>},
      {"ROUND", Make<TsfROUND>},
      {"ROWSAFFECTED", Make<TsfROWSAFFECTED>},
      {"ROWSREAD", Make<TsfROWSREAD>},
      {"SIN", Make<TsfSIN>},
      {"SQRT", Make<TsfSQRT>},
      {"TOSTRING", Make<TsfTOSTRING>},
      {"TOSTRINGLEN", Make<TsfTOSTRINGLEN>},
      {"UPPER", Make<TsfUPPER>},
      {"UPDATING", Make<TsfUPDATING>},
      {"OPTION", Make<TsfOPTION>},
  };
  return table;
}

}  // namespace

const std::vector<const char*>& vxSqlBuiltinFunctionNames() {
  static const std::vector<const char*> names = [] {
    std::vector<const char*> v;
    for (const TBuiltin& b : Builtins()) v.push_back(b.Name);
    return v;
  }();
  return names;
}

void vxRegisterSqlFunctions(const TvxSqlAddFunctionProc& add) {
  for (const TBuiltin& b : Builtins()) add(vxStringToWideString(b.Name), b.Create());
}

void vxUnregisterSqlFunctions(const TvxSqlRemoveFunctionProc& remove) {
  for (const TBuiltin& b : Builtins()) remove(vxStringToWideString(b.Name));
}
