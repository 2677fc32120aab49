// Literal nodes: the constants of SQL text and their parsing.
#include "vxsqlLiterals.h"

#include <charconv>
#include <cmath>

#include "vxllWideStrings.h"
#include "vxosNls.h"
#include "vxsdDataDictionary.h"
#include "vxsdDateTimeParser.h"
#include "vxsqlBaseScript.h"
#include "vxsqlBaseStream.h"
#include "vxsqlCondExpTypes.h"
#include "vxsqlProxies.h"

namespace {

bool ltEqualIgnoreCase(const std::string& a, const std::string& b) {
  return vxos::CompareStringA(vxos::LOCALE_USER_DEFAULT, vxos::NORM_IGNORECASE, a, b) == vxos::CSTR_EQUAL;
}

std::u16string ltWide(const std::string& s) { return vxStringToWideString(s); }

// Every "''" replaced by "'", left to right, pairs not overlapping.
template <typename S>
S ltReduceQuotes(const S& text) {
  S out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    out.push_back(text[i]);
    if (text[i] == '\'' && i + 1 < text.size() && text[i + 1] == '\'') ++i;
  }
  return out;
}

std::u16string ltJoinTokens(const std::vector<PToken>& tokens) {
  std::u16string t;
  for (PToken tok : tokens) t += vxSqlTokenWideText(tok);
  return t;
}

[[noreturn]] void ltTypeMismatch(std::string_view suffix = {}) { TvxSqlNode::TypeMismatchError(suffix); }

bool ltIsTextTarget(uint8_t t) {
  switch (t) {
    case vxtChar:
    case vxtWideChar:
    case vxtBlob:
    case vxtBlobMemo:
    case vxtBlobGraphic:
    case vxtShortString:
    case vxtNullString:
    case vxtWideString:
    case vxtBlobWideMemo:
      return true;
    default:
      return false;
  }
}

int ltHexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

}  // namespace

// ---- shared routines --------------------------------------------------------------

std::u16string vxSqlQuoteText(const std::u16string& text) {
  std::u16string out = u"'";
  for (char16_t c : text) {
    out.push_back(c);
    if (c == u'\'') out.push_back(c);
  }
  out.push_back(u'\'');
  return out;
}

std::u16string vxSqlWideUpperCase(const std::u16string& text, const TvxLocaleDescriptor* locale) {
  uint32_t id = locale != nullptr && locale->GetLocale() != 0 ? locale->GetLocale() : 2048;
  TvxWideStringUpperCaseTransformer t(id);
  std::u16string out;
  t.Transform(text, out);
  return out;
}

TvxDateTime vxSqlIncMonth(TvxDateTime value, int64_t months) {
  int y = 0, m = 0, d = 0;
  vxDecodeDate(value, y, m, d);
  int64_t total = static_cast<int64_t>(y) * 12 + (m - 1) + months;
  int64_t ny = total >= 0 ? total / 12 : -((-total + 11) / 12);
  int nm = static_cast<int>(total - ny * 12) + 1;
  if (ny < 1 || ny > 9999) throw EvxBaseException::CreateMsg("Invalid argument to date encode");
  int nd = std::min(d, vxDaysInMonth(static_cast<int>(ny), nm));
  TvxDateTime time = std::fabs(value - std::trunc(value));
  TvxDateTime date = vxEncodeDate(static_cast<int>(ny), nm, nd);
  return date >= 0 ? date + time : date - time;
}

std::string TvxSqlLiteralText::Get() const {
  if (Token == nullptr) return Text;
  return Unquoted ? vxSqlTokenText(Token) : vxSqlTokenAnsiText(Token);
}

void TvxSqlLiteralText::Set(const std::string& text) {
  if (text != Get()) {
    Text = text;
    Token = nullptr;
  }
}

// ---- TvxSqlLiteral -----------------------------------------------------------------

TvxDateTime TvxSqlLiteral::AddToDateTime(TvxDateTime) { StatementError("Internal error: Type Mismatch"); }
TvxDateTime TvxSqlLiteral::SubtractFromDateTime(TvxDateTime) { StatementError("Internal error: Type Mismatch"); }

// ---- NULL ------------------------------------------------------------------------------

uint8_t TvxSqlNullLiteral::GetResultType(TvxSqlContext* context) {
  if (context != nullptr && context->TypeProbe != 0) return vxtBoolean;
  throw EvxBaseException::CreateMsg("Literal NULL cannot be used in this context");
}

bool TvxSqlNullLiteral::IsEqual(const TvxSqlNode* other) const {
  return other != nullptr && &other->GetClassInfo() == &GetClassInfo();
}

// ---- Boolean ---------------------------------------------------------------------------

void TvxSqlBooleanLiteral::CheckAssignable(uint8_t fieldType) {
  if (fieldType != vxtBoolean) ltTypeMismatch();
}

void TvxSqlBooleanLiteral::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  Value = static_cast<const TvxSqlBooleanLiteral&>(source).Value;
}

bool TvxSqlBooleanLiteral::IsEqual(const TvxSqlNode* other) const {
  if (other == nullptr || &other->GetClassInfo() != &GetClassInfo()) return false;
  return static_cast<const TvxSqlBooleanLiteral*>(other)->Value == Value;
}

// The stream holds a Boolean byte: TRUE or FALSE (a NULL literal value is
// written as FALSE, as the stream has no third state).
void TvxSqlBooleanLiteral::LoadFromStream(TvxSqlPSMReader& reader) { Value = TvxVariant(reader.ReadBoolean()); }

void TvxSqlBooleanLiteral::SaveToStream(TvxSqlPSMWriter& writer) const {
  writer.WriteBoolean(!Value.IsNull() && Value.AsBoolean());
}

void TvxSqlBooleanLiteral::GetSQL(std::u16string& text) const {
  if (Value.IsNull())
    text = u" NULL";
  else
    text = Value.AsBoolean() ? u" TRUE" : u" FALSE";
}

// ---- integer ---------------------------------------------------------------------------

uint8_t TvxSqlIntegerLiteral::GetResultType(TvxSqlContext*) {
  return Value >= -2147483647 && Value <= 2147483647 ? vxtInt32 : vxtInt64;
}

void TvxSqlIntegerLiteral::CheckAssignable(uint8_t t) {
  if ((t >= vxtByte && t <= vxtCurrency) || t == vxtShortString || t == vxtNullString || t == vxtWideString ||
      t == vxtBCD || t == vxtFmtBCD)
    return;
  if (t == vxtBoolean) {
    std::string option;
    TvxSqlRootNode* root = GetRootNode();
    if (root != nullptr && root->GetDatabaseProxy() != nullptr &&
        root->GetDatabaseProxy()->sdpGetOption("NONSTRICTASSIGNMENT", option) && option == "1")
      return;
    ltTypeMismatch("(Boolean is not compatible with integer. Use NONSTRICTASSIGNMENT option for query if needed.)");
  }
  ltTypeMismatch();
}

void TvxSqlIntegerLiteral::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  Value = static_cast<const TvxSqlIntegerLiteral&>(source).Value;
}

bool TvxSqlIntegerLiteral::IsEqual(const TvxSqlNode* other) const {
  return other != nullptr && &other->GetClassInfo() == &GetClassInfo() &&
         static_cast<const TvxSqlIntegerLiteral*>(other)->Value == Value;
}

void TvxSqlIntegerLiteral::SaveToStream(TvxSqlPSMWriter& writer) const { writer.WriteInt64(Value); }

void TvxSqlIntegerLiteral::GetSQL(std::u16string& text) const { text = u" " + ltWide(std::to_string(Value)); }

// ---- float -------------------------------------------------------------------------------

void TvxSqlFloatLiteral::SetText(const std::string& text) {
  if (text != Source.Get()) Resolved = 0;
  Source.Set(text);
}

void TvxSqlFloatLiteral::GetValue(TvxSqlContext*, TvxVariant& value) {
  if (Resolved == 0) {
    // Locale-independent conversion with "." as the decimal point; a text
    // that does not convert completely keeps the part that did and is
    // converted again at the next use.
    std::string text = Source.Get();
    double v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec == std::errc::result_out_of_range) {
      v = 0;
    } else if (r.ec != std::errc()) {
      v = 0;
    }
    Value = v;
    if (r.ec == std::errc() && r.ptr == text.data() + text.size()) Resolved = 1;
  }
  value = TvxVariant(Value);
}

void TvxSqlFloatLiteral::CheckAssignable(uint8_t fieldType) {
  if (!vxSqlIsNumericType(fieldType)) ltTypeMismatch();
}

void TvxSqlFloatLiteral::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  Source = static_cast<const TvxSqlFloatLiteral&>(source).Source;
  Resolved = 0;
}

bool TvxSqlFloatLiteral::IsEqual(const TvxSqlNode* other) const {
  return other != nullptr && &other->GetClassInfo() == &GetClassInfo() &&
         ltEqualIgnoreCase(static_cast<const TvxSqlFloatLiteral*>(other)->Source.Get(), Source.Get());
}

void TvxSqlFloatLiteral::LoadFromStream(TvxSqlPSMReader& reader) { SetText(reader.ReadString()); }
void TvxSqlFloatLiteral::SaveToStream(TvxSqlPSMWriter& writer) const { writer.WriteString(Source.Get()); }
void TvxSqlFloatLiteral::GetSQL(std::u16string& text) const { text = ltWide(Source.Get()); }

// ---- string ------------------------------------------------------------------------------

void TvxSqlStringLiteral::AddToken(PToken token) {
  if (Tokens.empty() && !Text.empty()) return SetText(Text + vxSqlTokenWideText(token));
  Tokens.push_back(token);
  isResolved_ = 0;
}

std::u16string TvxSqlStringLiteral::GetText() const { return Tokens.empty() ? Text : ltJoinTokens(Tokens); }

void TvxSqlStringLiteral::SetText(const std::u16string& text) {
  if (text == GetText()) return;
  Text = text;
  Tokens.clear();
  isResolved_ = 0;
}

const std::u16string& TvxSqlStringLiteral::slResolved() {
  if (isResolved_ == 0) {
    // The text keeps every character, national or not; a column of an 8-bit
    // type converts it when the value is stored.
    resolved_ = ltReduceQuotes(GetText());
    beyondCodePage_ = vxStringToWideString(vxWideStringToString(resolved_)) != resolved_ ? 1 : 0;
    isResolved_ = 1;
  }
  return resolved_;
}

uint8_t TvxSqlStringLiteral::GetResultType(TvxSqlContext*) {
  if (National != 0) return vxtWideString;
  slResolved();
  return beyondCodePage_ != 0 ? vxtWideString : vxtNullString;
}

int32_t TvxSqlStringLiteral::GetResultSize(TvxSqlContext*) { return static_cast<int32_t>(slResolved().size()); }

TvxLocaleDescriptor* TvxSqlStringLiteral::GetLocaleDescriptor(TvxSqlContext* context) {
  return context != nullptr ? context->Locale : nullptr;
}

void TvxSqlStringLiteral::GetValue(TvxSqlContext*, TvxVariant& value) { value = TvxVariant(slResolved()); }

void TvxSqlStringLiteral::CheckAssignable(uint8_t fieldType) {
  if (fieldType == GetResultType(nullptr) || ltIsTextTarget(fieldType)) return;
  ltTypeMismatch(vxSqlTokenPositionText(Tokens.empty() ? nullptr : Tokens.front()));
}

void TvxSqlStringLiteral::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlStringLiteral&>(source);
  Text = s.GetText();
  Tokens.clear();
  National = s.National;
  isResolved_ = 0;
}

bool TvxSqlStringLiteral::IsEqual(const TvxSqlNode* other) const {
  if (other == nullptr || &other->GetClassInfo() != &GetClassInfo()) return false;
  // Case counts: 'b' and 'B' are different values, and simplification
  // merges equal nodes (with case ignored it dropped S = 'B' from
  // S = 'b' OR S = 'B').
  return static_cast<const TvxSqlStringLiteral*>(other)->GetText() == GetText();
}

void TvxSqlStringLiteral::LoadFromStream(TvxSqlPSMReader& reader) {
  SetText(reader.ReadWideString());
  National = reader.ReadBoolean() ? 1 : 0;
}

void TvxSqlStringLiteral::SaveToStream(TvxSqlPSMWriter& writer) const {
  writer.WriteWideString(GetText());
  writer.WriteBoolean(National != 0);
}

void TvxSqlStringLiteral::GetSQL(std::u16string& text) const {
  // The value of the source (without resolving this node, which may be const).
  text = vxSqlQuoteText(ltReduceQuotes(GetText()));
}

// ---- Unicode -----------------------------------------------------------------------------

namespace {

[[noreturn]] void ulSyntax() { throw EvxSqlException::CreateMsg("Syntax error in Unicode escape sequence"); }

// Reads `count` hexadecimal digits of text at index i; raises when fewer
// remain or a character is no digit.
int64_t ulHex(const std::u16string& text, size_t i, size_t count) {
  if (text.size() < i + count) ulSyntax();
  int64_t v = 0;
  for (size_t k = 0; k < count; ++k) {
    int d = ltHexDigit(text[i + k]);
    if (d < 0) ulSyntax();
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

void TvxSqlUnicodeLiteral::AddToken(PToken token) {
  if (Tokens.empty() && !Text.empty()) return SetText(Text + vxSqlTokenWideText(token));
  Tokens.push_back(token);
  isResolved_ = 0;
}

std::u16string TvxSqlUnicodeLiteral::GetText() const { return Tokens.empty() ? Text : ltJoinTokens(Tokens); }

void TvxSqlUnicodeLiteral::SetText(const std::u16string& text) {
  if (text == GetText()) return;
  Text = text;
  Tokens.clear();
  isResolved_ = 0;
}

void TvxSqlUnicodeLiteral::SetEscapeText(const std::u16string& text) {
  EscapeText = text;
  EscapeToken = nullptr;
  isResolved_ = 0;
}

std::u16string TvxSqlUnicodeLiteral::GetEscape() const {
  if (!EscapeText.empty()) return EscapeText;
  if (EscapeToken != nullptr) return ltWide(vxSqlTokenText(EscapeToken));
  return u"\\";
}

const std::u16string& TvxSqlUnicodeLiteral::ulResolved() {
  if (isResolved_ != 0) return resolved_;
  std::u16string esc = GetEscape();
  if (esc.size() != 1) throw EvxSqlException::CreateMsg("A Unicode escape sequence must be a single character");
  char16_t e = esc[0];
  if (e < 256 && (e < 32 || e == u' ' || e == u'"' || e == u'\'' || e == u'+' || ltHexDigit(e) >= 0))
    throw EvxSqlException::CreateMsg("Invalid Unicode escape character specified");
  std::u16string text = GetText(), out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] != e) {
      out.push_back(text[i++]);
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == u'+') {
      int64_t v = ulHex(text, i + 2, 6);
      if (v <= 0 || v > 0x10FFFF) ulSyntax();  // beyond the last Unicode character
      if (v <= 0xFFFF) {
        out.push_back(static_cast<char16_t>(v));
      } else {
        out.push_back(static_cast<char16_t>(0xD7C0 + (v >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 | (v & 0x3FF)));
      }
      i += 8;
    } else if (i + 1 < text.size() && text[i + 1] == e) {
      out.push_back(e);
      i += 2;
    } else {
      int64_t v = ulHex(text, i + 1, 4);
      if (v <= 0 || v > 0xFFFF) ulSyntax();
      out.push_back(static_cast<char16_t>(v));
      i += 5;
    }
  }
  resolved_ = ltReduceQuotes(out);
  isResolved_ = 1;
  return resolved_;
}

int32_t TvxSqlUnicodeLiteral::GetResultSize(TvxSqlContext*) { return static_cast<int32_t>(ulResolved().size()); }

TvxLocaleDescriptor* TvxSqlUnicodeLiteral::GetLocaleDescriptor(TvxSqlContext* context) {
  return context != nullptr ? context->Locale : nullptr;
}

void TvxSqlUnicodeLiteral::GetValue(TvxSqlContext*, TvxVariant& value) { value = TvxVariant(ulResolved()); }

void TvxSqlUnicodeLiteral::CheckAssignable(uint8_t fieldType) {
  if (ltIsTextTarget(fieldType)) return;
  ltTypeMismatch(vxSqlTokenPositionText(Tokens.empty() ? nullptr : Tokens.front()));
}

void TvxSqlUnicodeLiteral::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlUnicodeLiteral&>(source);
  Text = s.GetText();
  Tokens.clear();
  EscapeText = s.GetEscape() == u"\\" && s.EscapeText.empty() && s.EscapeToken == nullptr ? u"" : s.GetEscape();
  EscapeToken = nullptr;
  isResolved_ = 0;
}

bool TvxSqlUnicodeLiteral::IsEqual(const TvxSqlNode* other) const {
  if (other == nullptr || &other->GetClassInfo() != &GetClassInfo()) return false;
  const auto* o = static_cast<const TvxSqlUnicodeLiteral*>(other);
  // Case counts here too (see the string literal).
  return o->GetText() == GetText() && o->GetEscape() == GetEscape();
}

void TvxSqlUnicodeLiteral::LoadFromStream(TvxSqlPSMReader& reader) {
  SetText(reader.ReadWideString());
  SetEscapeText(reader.ReadWideString());
}

void TvxSqlUnicodeLiteral::SaveToStream(TvxSqlPSMWriter& writer) const {
  writer.WriteWideString(GetText());
  writer.WriteWideString(EscapeText.empty() && EscapeToken == nullptr ? std::u16string() : GetEscape());
}

void TvxSqlUnicodeLiteral::GetSQL(std::u16string& text) const {
  // Printing must not fail on a literal whose escapes are malformed: such a
  // literal prints its source text.
  TvxSqlUnicodeLiteral copy(nullptr);
  copy.Assign(*this);
  try {
    text = vxSqlQuoteText(copy.ulResolved());
  } catch (const EvxBaseException&) {
    text = vxSqlQuoteText(GetText());
  }
}

// ---- BLOB --------------------------------------------------------------------------------

void TvxSqlBlobLiteral::AddToken(PToken token) {
  Tokens.push_back(token);
  isResolved_ = 0;
}

void TvxSqlBlobLiteral::SetText(const std::string& text) {
  if (text != Single.Get()) isResolved_ = 0;
  Single.Set(text);
}

std::string TvxSqlBlobLiteral::blListText() const {
  if (Tokens.empty()) return ListText;
  std::string t = ListText;
  for (PToken tok : Tokens) t += vxSqlTokenAnsiText(tok);
  return t;
}

const std::vector<uint8_t>& TvxSqlBlobLiteral::blResolved() {
  if (isResolved_ != 0) return bytes_;
  if (!Tokens.empty()) {
    ListText = blListText();
    Tokens.clear();
  }
  std::string text = Single.Get();
  if (text.empty()) text = ListText;
  // The first and last characters are delimiters; an odd trailing digit is ignored.
  size_t count = text.size() < 2 ? 0 : (text.size() - 2) / 2;
  std::vector<uint8_t> bytes(count);
  for (size_t j = 0; j < count; ++j) {
    int v[2];
    for (int k = 0; k < 2; ++k) {
      char c = text[1 + 2 * j + static_cast<size_t>(k)];
      v[k] = ltHexDigit(static_cast<unsigned char>(c));
      if (v[k] < 0) throw EvxBaseException::CreateMsgFmt("Invalid character in BLOB literal:%s", std::string(1, c).c_str());
    }
    bytes[j] = static_cast<uint8_t>(v[0] * 16 + v[1]);
  }
  bytes_ = std::move(bytes);
  isResolved_ = 1;
  return bytes_;
}

int32_t TvxSqlBlobLiteral::GetResultSize(TvxSqlContext*) { return static_cast<int32_t>(blResolved().size()); }

void TvxSqlBlobLiteral::GetValue(TvxSqlContext*, TvxVariant& value) { value = TvxVariant::ByteArray(blResolved()); }

void TvxSqlBlobLiteral::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlBlobLiteral&>(source);
  Single.Token = nullptr;
  Single.Text = s.Single.Get();
  ListText = s.blListText();
  Tokens.clear();
  isResolved_ = 0;
}

bool TvxSqlBlobLiteral::IsEqual(const TvxSqlNode* other) const {
  if (other == nullptr || &other->GetClassInfo() != &GetClassInfo()) return false;
  const auto* o = static_cast<const TvxSqlBlobLiteral*>(other);
  return ltEqualIgnoreCase(o->blListText(), blListText()) && ltEqualIgnoreCase(o->Single.Get(), Single.Get());
}

void TvxSqlBlobLiteral::LoadFromStream(TvxSqlPSMReader& reader) {
  ListText = reader.ReadString();
  Tokens.clear();
  Single.Token = nullptr;
  Single.Text = reader.ReadString();
  isResolved_ = 0;
}

void TvxSqlBlobLiteral::SaveToStream(TvxSqlPSMWriter& writer) const {
  writer.WriteString(blListText());
  writer.WriteString(Single.Get());
}

void TvxSqlBlobLiteral::GetSQL(std::u16string& text) const {
  static const char16_t kHex[] = u"0123456789ABCDEF";
  TvxSqlBlobLiteral copy(nullptr);
  copy.Assign(*this);
  text = u"[";
  try {
    for (uint8_t b : copy.blResolved()) {
      text.push_back(kHex[b >> 4]);
      text.push_back(kHex[b & 15]);
    }
  } catch (const EvxBaseException&) {
    // A malformed literal prints its source between the brackets.
    text = ltWide(copy.Single.Get().empty() ? copy.ListText : copy.Single.Get());
    return;
  }
  text.push_back(u']');
}

// ---- DATE, TIME, TIMESTAMP -----------------------------------------------------------

void TvxSqlDateTimeLiteral::SetText(const std::string& text) {
  if (text != Source.Get()) isResolved_ = 0;
  Source.Set(text);
}

TvxDateTime TvxSqlDateTimeLiteral::dlResolved() {
  if (isResolved_ == 0) {
    TvxDateTime v = 0;
    if (!dlParse(Source.Get(), v)) dlSyntaxError();
    value_ = v;
    isResolved_ = 1;
  }
  return value_;
}

void TvxSqlDateTimeLiteral::GetValue(TvxSqlContext*, TvxVariant& value) { value = TvxVariant::Date(dlResolved()); }

void TvxSqlDateTimeLiteral::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  Source.Token = nullptr;
  Source.Text = static_cast<const TvxSqlDateTimeLiteral&>(source).Source.Get();
  isResolved_ = 0;
}

bool TvxSqlDateTimeLiteral::IsEqual(const TvxSqlNode* other) const {
  return other != nullptr && &other->GetClassInfo() == &GetClassInfo() &&
         ltEqualIgnoreCase(static_cast<const TvxSqlDateTimeLiteral*>(other)->Source.Get(), Source.Get());
}

void TvxSqlDateTimeLiteral::LoadFromStream(TvxSqlPSMReader& reader) { SetText(reader.ReadString()); }
void TvxSqlDateTimeLiteral::SaveToStream(TvxSqlPSMWriter& writer) const { writer.WriteString(Source.Get()); }
void TvxSqlDateTimeLiteral::GetSQL(std::u16string& text) const { text = dlKeyword() + ltWide(Source.Get()); }

bool TvxSqlDateLiteral::dlParse(const std::string& text, TvxDateTime& value) const {
  if (!vxIsSqlDate(text)) return false;
  value = vxSqlDateToDateTime(text);
  return true;
}

void TvxSqlDateLiteral::dlSyntaxError() const {
  StatementError("Syntax error in date literal" + vxSqlTokenPositionText(Source.Token));
}

void TvxSqlDateLiteral::CheckAssignable(uint8_t t) {
  if (t != vxtDate && t != vxtDateTime) ltTypeMismatch();
}

bool TvxSqlTimeLiteral::dlParse(const std::string& text, TvxDateTime& value) const {
  if (!vxIsSqlTime(text)) return false;
  value = vxSqlTimeToDateTime(text);
  return true;
}

void TvxSqlTimeLiteral::dlSyntaxError() const { StatementError("Syntax error in time literal"); }

void TvxSqlTimeLiteral::CheckAssignable(uint8_t t) {
  if (t != vxtTime && t != vxtDateTime) ltTypeMismatch();
}

bool TvxSqlTimestampLiteral::dlParse(const std::string& text, TvxDateTime& value) const {
  if (!vxIsSqlTimestamp(text)) return false;
  value = vxSqlTimestampToDateTime(text);
  return true;
}

void TvxSqlTimestampLiteral::dlSyntaxError() const { StatementError("Syntax error in time stamp literal"); }

void TvxSqlTimestampLiteral::CheckAssignable(uint8_t t) {
  if (t != vxtTime && t != vxtDateTime) ltTypeMismatch();
}

// ---- GUID --------------------------------------------------------------------------------

std::string TvxSqlGuidLiteral::glText() const {
  std::string t = Source.Get();
  for (char& c : t)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return t;
}

void TvxSqlGuidLiteral::SetText(const std::string& text) {
  if (text != Source.Get()) isResolved_ = 0;
  Source.Set(text);
}

const TvxGuid& TvxSqlGuidLiteral::glResolved() {
  if (isResolved_ == 0) {
    std::string t = glText();
    TvxGuid g;
    if (!TvxGuid::TryParse(t, g)) throw EvxBaseException::CreateMsgFmt("'%s' is not a valid GUID value", t.c_str());
    guid_ = g;
    isResolved_ = 1;
  }
  return guid_;
}

void TvxSqlGuidLiteral::GetValue(TvxSqlContext*, TvxVariant& value) {
  glResolved();
  value = TvxVariant(ltWide(glText()));
}

void TvxSqlGuidLiteral::CheckAssignable(uint8_t t) {
  if (t != vxtGuid) ltTypeMismatch();
}

void TvxSqlGuidLiteral::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  Source.Token = nullptr;
  Source.Text = static_cast<const TvxSqlGuidLiteral&>(source).Source.Get();
  isResolved_ = 0;
}

bool TvxSqlGuidLiteral::IsEqual(const TvxSqlNode* other) const {
  return other != nullptr && &other->GetClassInfo() == &GetClassInfo() &&
         ltEqualIgnoreCase(static_cast<const TvxSqlGuidLiteral*>(other)->Source.Get(), Source.Get());
}

void TvxSqlGuidLiteral::LoadFromStream(TvxSqlPSMReader& reader) { SetText(reader.ReadString()); }
void TvxSqlGuidLiteral::SaveToStream(TvxSqlPSMWriter& writer) const { writer.WriteString(Source.Get()); }
void TvxSqlGuidLiteral::GetSQL(std::u16string& text) const { text = u" GUID " + vxSqlQuoteText(ltWide(glText())); }

// ---- INTERVAL ----------------------------------------------------------------------------

namespace {

const char* kIntervalWords[] = {"", "YEAR", "MONTH", "DAY", "HOUR", "MINUTE", "SECOND"};

[[noreturn]] void ilSyntax(const char* suffix = "") {
  TvxSqlNode::StatementError(std::string("Syntax error in interval literal") + suffix);
}

// The number made of the digits of text[from, to); other characters are
// skipped. A number beyond the 32-bit range is refused.
int32_t ilNumber(const std::string& text, size_t from, size_t to) {
  int64_t v = 0;
  for (size_t i = from; i < to && i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') continue;
    v = v * 10 + (text[i] - '0');
    if (v > 2147483647) ilSyntax(": number out of range");
  }
  return static_cast<int32_t>(v);
}

// Index of `c` in text at or after `from`; raises the syntax error with
// the expected separator when missing.
size_t ilFind(const std::string& text, char c, size_t from, const char* suffix) {
  size_t p = text.find(c, from);
  if (p == std::string::npos) ilSyntax(suffix);
  return p;
}

}  // namespace

void TvxSqlIntervalLiteral::SetText(const std::string& text) {
  if (text != Source.Get()) isResolved_ = 0;
  Source.Set(text);
}

void TvxSqlIntervalLiteral::ilResolve() {
  if (isResolved_ != 0) return;
  std::string raw = Source.Get();
  // The first and last characters are the quotes.
  std::string t = raw.size() >= 2 ? raw.substr(1, raw.size() - 2) : std::string();
  for (char c : t) {
    if ((c >= '0' && c <= '9') || c == ' ' || c == '-' || c == ':') continue;
    StatementError(vxFormat("Invalid character in interval literal%s:%s", vxSqlTokenPositionText(Source.Token).c_str(),
                            std::string(1, c).c_str()));
  }
  int32_t years = 0, mm = 0, days = 0, hours = 0, seconds = 0;
  const size_t n = t.size();
  static const char* kDash = ": \"-\" expected";
  static const char* kSpace = ": \" \" expected";
  static const char* kColon = ": \":\" expected";
  auto hms = [&](size_t from, int parts) {  // hours[:minutes[:seconds]] from `from`
    if (parts == 1) {
      hours = ilNumber(t, from, n);
      return;
    }
    size_t c1 = ilFind(t, ':', from, kColon);
    hours = ilNumber(t, from, c1);
    if (parts == 2) {
      mm = ilNumber(t, c1 + 1, n);
      return;
    }
    size_t c2 = ilFind(t, ':', c1 + 1, kColon);
    mm = ilNumber(t, c1 + 1, c2);
    seconds = ilNumber(t, c2 + 1, n);
  };
  switch (Leading * 10 + Trailing) {
    case vxifYear * 10:
      years = ilNumber(t, 0, n);
      break;
    case vxifYear * 10 + vxifMonth: {
      size_t d = ilFind(t, '-', 0, kDash);
      years = ilNumber(t, 0, d);
      mm = ilNumber(t, d + 1, n);
      break;
    }
    case vxifMonth * 10:
      mm = ilNumber(t, 0, n);
      break;
    case vxifDay * 10:
      days = ilNumber(t, 0, n);
      break;
    case vxifDay * 10 + vxifHour:
    case vxifDay * 10 + vxifMinute:
    case vxifDay * 10 + vxifSecond: {
      size_t s = ilFind(t, ' ', 0, kSpace);
      days = ilNumber(t, 0, s);
      hms(s + 1, Trailing - vxifDay);
      break;
    }
    case vxifHour * 10:
      hours = ilNumber(t, 0, n);
      break;
    case vxifHour * 10 + vxifMinute:
    case vxifHour * 10 + vxifSecond:
      hms(0, Trailing - vxifHour + 1);
      break;
    case vxifMinute * 10:
      mm = ilNumber(t, 0, n);
      break;
    case vxifMinute * 10 + vxifSecond: {
      size_t c = ilFind(t, ':', 0, kColon);
      mm = ilNumber(t, 0, c);
      seconds = ilNumber(t, c + 1, n);
      break;
    }
    case vxifSecond * 10:
      seconds = ilNumber(t, 0, n);
      break;
    default:
      ilSyntax();
  }
  Years = years;
  MonthsOrMinutes = mm;
  Days = days;
  Hours = hours;
  Seconds = seconds;
  isResolved_ = 1;
}

TvxDateTime TvxSqlIntervalLiteral::ilApply(TvxDateTime value, bool subtract) {
  ilResolve();
  const int64_t s = subtract ? -1 : 1;
  switch (Leading) {
    case vxifYear:
      return vxSqlIncMonth(value, s * (static_cast<int64_t>(Years) * 12 + MonthsOrMinutes));
    case vxifMonth:
      return vxSqlIncMonth(value, s * MonthsOrMinutes);
    case vxifDay: {
      TvxDateTime v = value;
      if (Trailing != vxifNone) v = vxSqlAddTimeParts(v, s * Hours, s * MonthsOrMinutes, s * Seconds);
      return v + static_cast<double>(s * Days);
    }
    case vxifHour:
    case vxifMinute:
    case vxifSecond:
      return vxSqlAddTimeParts(value, s * Hours, s * MonthsOrMinutes, s * Seconds);
    default:
      ilSyntax();
  }
}

TvxDateTime TvxSqlIntervalLiteral::AddToDateTime(TvxDateTime value) { return ilApply(value, Negative != 0); }
TvxDateTime TvxSqlIntervalLiteral::SubtractFromDateTime(TvxDateTime value) { return ilApply(value, Negative == 0); }

void TvxSqlIntervalLiteral::CheckAssignable(uint8_t t) {
  if (t != vxtDate && t != vxtDateTime) ltTypeMismatch();
  ilResolve();
}

void TvxSqlIntervalLiteral::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlIntervalLiteral&>(source);
  Source.Token = nullptr;
  Source.Text = s.Source.Get();
  Leading = s.Leading;
  Trailing = s.Trailing;
  Negative = s.Negative;
  isResolved_ = 0;
}

bool TvxSqlIntervalLiteral::IsEqual(const TvxSqlNode* other) const {
  if (other == nullptr || &other->GetClassInfo() != &GetClassInfo()) return false;
  const auto* o = static_cast<const TvxSqlIntervalLiteral*>(other);
  return ltEqualIgnoreCase(o->Source.Get(), Source.Get()) && o->Leading == Leading && o->Trailing == Trailing &&
         o->Negative == Negative;
}

void TvxSqlIntervalLiteral::LoadFromStream(TvxSqlPSMReader& reader) {
  int32_t trailing = reader.ReadInteger();
  int32_t leading = reader.ReadInteger();
  // Field codes come from a stored stream: refuse codes outside the table.
  if (trailing < vxifNone || trailing > vxifSecond || leading < vxifNone || leading > vxifSecond)
    throw EvxSqlPSMException::CreateCode(15498);
  Trailing = trailing;
  Leading = leading;
  SetText(reader.ReadString());
  Negative = reader.ReadBoolean() ? 1 : 0;
  isResolved_ = 0;
}

void TvxSqlIntervalLiteral::SaveToStream(TvxSqlPSMWriter& writer) const {
  writer.WriteInteger(Trailing);
  writer.WriteInteger(Leading);
  writer.WriteString(Source.Get());
  writer.WriteBoolean(Negative != 0);
}

void TvxSqlIntervalLiteral::GetSQL(std::u16string& text) const {
  std::string t = " INTERVAL ";
  if (Negative != 0) t += "- ";
  t += Source.Get();
  t += " ";
  if (Leading >= vxifNone && Leading <= vxifSecond) t += kIntervalWords[Leading];
  if (Trailing > vxifNone && Trailing <= vxifSecond) {
    t += " TO ";
    t += kIntervalWords[Trailing];
  }
  text = ltWide(t);
}
