// Literal nodes: the constants of SQL text (NULL, Boolean, integer, float,
// string and national string, Unicode string with escapes, BLOB in
// hexadecimal, DATE, TIME, TIMESTAMP, GUID and INTERVAL).
//
// The source of a literal is the text the parser handed it (one or more
// tokens, or a text set later); the value is derived from the source on
// first use and kept. Copies and the node stream carry the source, never
// the derived value, so a copy derives the same value again (L1).
//
// Literal text comes from outside (SQL text, stored routines): every
// derivation checks its bounds and refuses malformed text with a clear
// error instead of reading past it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "vxllFormatSettings.h"
#include "vxllObjects.h"
#include "vxsdFieldType.h"
#include "vxsqlBase.h"
#include "vxsqlBaseStream.h"

class TvxLocaleDescriptor;

// The text enclosed in single quotes, inner single quotes doubled.
std::u16string vxSqlQuoteText(const std::u16string& text);
// The text upper-cased with the descriptor's locale (the system default,
// 2048, without one).
std::u16string vxSqlWideUpperCase(const std::u16string& text, const TvxLocaleDescriptor* locale);
// value plus `months` months; the day is kept, clamped to the month's end,
// the time of day stays.
TvxDateTime vxSqlIncMonth(TvxDateTime value, int64_t months);

// A source text held as a parser token (its text as written, or without
// enclosing quotes) or as a text of its own.
struct TvxSqlLiteralText {
  PToken Token = nullptr;
  std::string Text;
  bool Unquoted = false;  // the token's text without its quotes
  std::string Get() const;
  void Set(const std::string& text);
};

class TvxSqlLiteral : public TvxSqlNode {
  VX_CLASS_INFO(TvxSqlLiteral, TvxSqlNode)
 public:
  explicit TvxSqlLiteral(TvxSqlNode* parent) : TvxSqlNode(parent) {}

  virtual void Prepare() {}
  // INTERVAL literals only; others raise "Internal error: Type Mismatch".
  virtual TvxDateTime AddToDateTime(TvxDateTime value);
  virtual void GetValue(TvxSqlContext* context, TvxVariant& value) = 0;
  virtual TvxLocaleDescriptor* GetLocaleDescriptor(TvxSqlContext* context) { return nullptr; }
  // Raises when the literal cannot be assigned to a column of `fieldType`.
  virtual void CheckAssignable(uint8_t fieldType) = 0;
  virtual TvxDateTime SubtractFromDateTime(TvxDateTime value);
  // A literal reports itself only.
  void EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) override {
    callback(userData, this, data);
  }
};

class TvxSqlNullLiteral : public TvxSqlLiteral {
  VX_SQL_NODE(TvxSqlNullLiteral, TvxSqlLiteral)
 public:
  explicit TvxSqlNullLiteral(TvxSqlNode* parent) : TvxSqlLiteral(parent) {}
  // vxtBoolean while the context allows NULL literals (arguments of a user
  // function being typed), else "Literal NULL cannot be used in this context".
  uint8_t GetResultType(TvxSqlContext* context) override;
  void GetValue(TvxSqlContext*, TvxVariant& value) override { value = TvxVariant::Null(); }
  void CheckAssignable(uint8_t) override {}
  void Assign(const TvxSqlNode& source) override { snCheckAssign(source); }
  bool IsEqual(const TvxSqlNode* other) const override;
  void GetSQL(std::u16string& text) const override { text = u"NULL"; }
  void EnumNodes(const TvxSqlEnumNodesCallback&, void*, void*, bool) override {}
};

class TvxSqlBooleanLiteral : public TvxSqlLiteral {
  VX_SQL_NODE(TvxSqlBooleanLiteral, TvxSqlLiteral)
 public:
  explicit TvxSqlBooleanLiteral(TvxSqlNode* parent) : TvxSqlLiteral(parent) {}
  uint8_t GetResultType(TvxSqlContext*) override { return vxtBoolean; }
  void GetValue(TvxSqlContext*, TvxVariant& value) override { value = Value; }
  void CheckAssignable(uint8_t fieldType) override;
  void Assign(const TvxSqlNode& source) override;
  bool IsEqual(const TvxSqlNode* other) const override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;

  TvxVariant Value = TvxVariant(false);  // TRUE, FALSE or NULL
};

class TvxSqlIntegerLiteral : public TvxSqlLiteral {
  VX_SQL_NODE(TvxSqlIntegerLiteral, TvxSqlLiteral)
 public:
  explicit TvxSqlIntegerLiteral(TvxSqlNode* parent) : TvxSqlLiteral(parent) {}
  // vxtInt32 within -2147483647 .. 2147483647, else vxtInt64.
  uint8_t GetResultType(TvxSqlContext*) override;
  void GetValue(TvxSqlContext*, TvxVariant& value) override { value = TvxVariant(Value); }
  void CheckAssignable(uint8_t fieldType) override;
  void Assign(const TvxSqlNode& source) override;
  bool IsEqual(const TvxSqlNode* other) const override;
  void LoadFromStream(TvxSqlPSMReader& reader) override { Value = reader.ReadInt64(); }
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;

  int64_t Value = 0;
};

class TvxSqlFloatLiteral : public TvxSqlLiteral {
  VX_SQL_NODE(TvxSqlFloatLiteral, TvxSqlLiteral)
 public:
  explicit TvxSqlFloatLiteral(TvxSqlNode* parent) : TvxSqlLiteral(parent) {}
  uint8_t GetResultType(TvxSqlContext*) override { return vxtDouble; }
  int32_t GetResultSize(TvxSqlContext*) override { return 4; }
  int32_t GetResultDecimals(TvxSqlContext*) override { return 4; }
  void GetValue(TvxSqlContext*, TvxVariant& value) override;
  void CheckAssignable(uint8_t fieldType) override;
  void Assign(const TvxSqlNode& source) override;
  bool IsEqual(const TvxSqlNode* other) const override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;
  void SetText(const std::string& text);

  TvxSqlLiteralText Source;
  double Value = 0;
  uint8_t Resolved = 0;
};

// Plain and national string literals.
class TvxSqlStringLiteral : public TvxSqlLiteral {
  VX_SQL_NODE(TvxSqlStringLiteral, TvxSqlLiteral)
 public:
  explicit TvxSqlStringLiteral(TvxSqlNode* parent) : TvxSqlLiteral(parent) {}
  // A wide string when national, or when its text holds a character the
  // 8-bit code page has not; else an 8-bit string.
  uint8_t GetResultType(TvxSqlContext*) override;
  int32_t GetResultSize(TvxSqlContext*) override;
  int32_t GetResultDecimals(TvxSqlContext* context) override { return GetResultSize(context); }
  TvxLocaleDescriptor* GetLocaleDescriptor(TvxSqlContext* context) override;
  void GetValue(TvxSqlContext*, TvxVariant& value) override;
  void CheckAssignable(uint8_t fieldType) override;
  void Assign(const TvxSqlNode& source) override;
  bool IsEqual(const TvxSqlNode* other) const override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;

  // Appends one quoted piece of the literal (the parser).
  void AddToken(PToken token);
  // The source text (quote pairs still doubled); drops the tokens when it differs.
  void SetText(const std::u16string& text);
  std::u16string GetText() const;
  // The value: the source with every quote pair reduced.
  const std::u16string& slResolved();

  std::vector<PToken> Tokens;
  std::u16string Text;
  uint8_t National = 0;

 private:
  std::u16string resolved_;
  uint8_t isResolved_ = 0;
  uint8_t beyondCodePage_ = 0;  // the resolved text holds a character the 8-bit code page has not
};

// U&'...' string literals with escape sequences.
class TvxSqlUnicodeLiteral : public TvxSqlLiteral {
  VX_SQL_NODE(TvxSqlUnicodeLiteral, TvxSqlLiteral)
 public:
  explicit TvxSqlUnicodeLiteral(TvxSqlNode* parent) : TvxSqlLiteral(parent) {}
  uint8_t GetResultType(TvxSqlContext*) override { return vxtWideString; }
  int32_t GetResultSize(TvxSqlContext*) override;
  int32_t GetResultDecimals(TvxSqlContext* context) override { return GetResultSize(context); }
  TvxLocaleDescriptor* GetLocaleDescriptor(TvxSqlContext* context) override;
  void GetValue(TvxSqlContext*, TvxVariant& value) override;
  void CheckAssignable(uint8_t fieldType) override;
  void Assign(const TvxSqlNode& source) override;
  bool IsEqual(const TvxSqlNode* other) const override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;

  void AddToken(PToken token);
  void SetText(const std::u16string& text);
  std::u16string GetText() const;
  void SetEscapeText(const std::u16string& text);
  // The escape character's text: the escape text, else the escape token's, else "\".
  std::u16string GetEscape() const;
  const std::u16string& ulResolved();

  std::vector<PToken> Tokens;
  std::u16string Text;
  PToken EscapeToken = nullptr;
  std::u16string EscapeText;

 private:
  std::u16string resolved_;
  uint8_t isResolved_ = 0;
};

// X'...' / [..] BLOB literals in hexadecimal.
class TvxSqlBlobLiteral : public TvxSqlLiteral {
  VX_SQL_NODE(TvxSqlBlobLiteral, TvxSqlLiteral)
 public:
  explicit TvxSqlBlobLiteral(TvxSqlNode* parent) : TvxSqlLiteral(parent) {}
  uint8_t GetResultType(TvxSqlContext*) override { return vxtBlob; }
  int32_t GetResultSize(TvxSqlContext*) override;
  void GetValue(TvxSqlContext*, TvxVariant& value) override;
  void CheckAssignable(uint8_t) override {}
  void Assign(const TvxSqlNode& source) override;
  bool IsEqual(const TvxSqlNode* other) const override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;

  // Appends a token to the list form.
  void AddToken(PToken token);
  // The single form's source text.
  void SetText(const std::string& text);
  const std::vector<uint8_t>& blResolved();

  TvxSqlLiteralText Single;
  std::vector<PToken> Tokens;
  std::string ListText;

 private:
  std::string blListText() const;
  std::vector<uint8_t> bytes_;
  uint8_t isResolved_ = 0;
};

// DATE, TIME and TIMESTAMP literals.
class TvxSqlDateTimeLiteral : public TvxSqlLiteral {
  VX_CLASS_INFO(TvxSqlDateTimeLiteral, TvxSqlLiteral)
 public:
  explicit TvxSqlDateTimeLiteral(TvxSqlNode* parent) : TvxSqlLiteral(parent) {}
  void GetValue(TvxSqlContext*, TvxVariant& value) override;
  void Assign(const TvxSqlNode& source) override;
  bool IsEqual(const TvxSqlNode* other) const override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;
  void SetText(const std::string& text);
  TvxDateTime dlResolved();

  TvxSqlLiteralText Source;

 protected:
  virtual const char16_t* dlKeyword() const = 0;
  virtual bool dlParse(const std::string& text, TvxDateTime& value) const = 0;
  [[noreturn]] virtual void dlSyntaxError() const = 0;

 private:
  TvxDateTime value_ = 0;
  uint8_t isResolved_ = 0;
};

class TvxSqlDateLiteral : public TvxSqlDateTimeLiteral {
  VX_SQL_NODE(TvxSqlDateLiteral, TvxSqlDateTimeLiteral)
 public:
  explicit TvxSqlDateLiteral(TvxSqlNode* parent) : TvxSqlDateTimeLiteral(parent) {}
  uint8_t GetResultType(TvxSqlContext*) override { return vxtDate; }
  void CheckAssignable(uint8_t fieldType) override;

 protected:
  const char16_t* dlKeyword() const override { return u" DATE "; }
  bool dlParse(const std::string& text, TvxDateTime& value) const override;
  [[noreturn]] void dlSyntaxError() const override;
};

class TvxSqlTimeLiteral : public TvxSqlDateTimeLiteral {
  VX_SQL_NODE(TvxSqlTimeLiteral, TvxSqlDateTimeLiteral)
 public:
  explicit TvxSqlTimeLiteral(TvxSqlNode* parent) : TvxSqlDateTimeLiteral(parent) {}
  uint8_t GetResultType(TvxSqlContext*) override { return vxtTime; }
  void CheckAssignable(uint8_t fieldType) override;

 protected:
  const char16_t* dlKeyword() const override { return u" TIME "; }
  bool dlParse(const std::string& text, TvxDateTime& value) const override;
  [[noreturn]] void dlSyntaxError() const override;
};

class TvxSqlTimestampLiteral : public TvxSqlDateTimeLiteral {
  VX_SQL_NODE(TvxSqlTimestampLiteral, TvxSqlDateTimeLiteral)
 public:
  explicit TvxSqlTimestampLiteral(TvxSqlNode* parent) : TvxSqlDateTimeLiteral(parent) {}
  uint8_t GetResultType(TvxSqlContext*) override { return vxtDateTime; }
  void CheckAssignable(uint8_t fieldType) override;

 protected:
  const char16_t* dlKeyword() const override { return u" TIMESTAMP "; }
  bool dlParse(const std::string& text, TvxDateTime& value) const override;
  [[noreturn]] void dlSyntaxError() const override;
};

class TvxSqlGuidLiteral : public TvxSqlLiteral {
  VX_SQL_NODE(TvxSqlGuidLiteral, TvxSqlLiteral)
 public:
  explicit TvxSqlGuidLiteral(TvxSqlNode* parent) : TvxSqlLiteral(parent) { Source.Unquoted = true; }
  uint8_t GetResultType(TvxSqlContext*) override { return vxtGuid; }
  void GetValue(TvxSqlContext*, TvxVariant& value) override;
  void CheckAssignable(uint8_t fieldType) override;
  void Assign(const TvxSqlNode& source) override;
  bool IsEqual(const TvxSqlNode* other) const override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;
  void SetText(const std::string& text);
  // The upper-cased source text.
  std::string glText() const;
  const TvxGuid& glResolved();

  TvxSqlLiteralText Source;

 private:
  TvxGuid guid_;
  uint8_t isResolved_ = 0;
};

// Interval field codes.
enum : int32_t { vxifNone = 0, vxifYear = 1, vxifMonth = 2, vxifDay = 3, vxifHour = 4, vxifMinute = 5, vxifSecond = 6 };

class TvxSqlIntervalLiteral : public TvxSqlLiteral {
  VX_SQL_NODE(TvxSqlIntervalLiteral, TvxSqlLiteral)
 public:
  explicit TvxSqlIntervalLiteral(TvxSqlNode* parent) : TvxSqlLiteral(parent) {}
  uint8_t GetResultType(TvxSqlContext*) override { return vxtInterval; }
  void GetValue(TvxSqlContext*, TvxVariant& value) override { value = TvxVariant(std::u16string()); }
  TvxDateTime AddToDateTime(TvxDateTime value) override;
  TvxDateTime SubtractFromDateTime(TvxDateTime value) override;
  void CheckAssignable(uint8_t fieldType) override;
  void Assign(const TvxSqlNode& source) override;
  bool IsEqual(const TvxSqlNode* other) const override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;
  void SetText(const std::string& text);
  // Parses the text into the amounts (once).
  void ilResolve();

  TvxSqlLiteralText Source;
  int32_t Leading = vxifNone;
  int32_t Trailing = vxifNone;
  uint8_t Negative = 0;
  int32_t Years = 0;
  int32_t MonthsOrMinutes = 0;  // months for YEAR and MONTH, minutes for DAY, HOUR and MINUTE
  int32_t Days = 0;
  int32_t Hours = 0;
  int32_t Seconds = 0;

 private:
  TvxDateTime ilApply(TvxDateTime value, bool subtract);
  uint8_t isResolved_ = 0;
};
