// The SQL tokenizer and the dialect's token table.
//
// Tokenize reads UTF-16 SQL text of a given length and never reads outside
// [text, text + length); a character 0 ends the text early. Codes: 0 end of
// text, 1 identifier, 2 to 7 literals, 8 to 10 comments, 11 white space,
// 12 to 33 operators, 34 to 223 reserved words, 224 to 230 statement option
// markers, 231 to 302 non-reserved words.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "vxSQLParserBase.h"

constexpr int32_t SqlTokenCount = 303;

enum : int32_t {
  tkEOF = 0,
  tkIdentifier = 1,
  tkFloatLiteral = 2,
  tkIntegerLiteral = 3,
  tkStringLiteral = 4,
  tkQuotedTempName = 5,
  tkQuotedName = 6,
  tkBinaryLiteral = 7,
  tkComment1 = 8,
  tkComment2 = 9,
  tkComment3 = 10,
  tkWhiteSpace = 11,
  tkFirstOperator = 12,
  tkFirstReserved = 34,
  tkLastReserved = 223,
  tkFirstMarker = 224,
  tkLastMarker = 230,
  tkFirstNonReserved = 231,
  tkLastNonReserved = 302,
};

class TBaseTokenizer : public TvxObject {
  VX_CLASS_INFO(TBaseTokenizer, TvxObject)
 public:
  // Tokenizes `length` characters at `text` into a new list handed over in
  // `tokens` (also on failure; the tokens before the failure stay in it).
  // `flag` is not used; with `keepBlanks` false white space and comments
  // give no tokens. False when a character starts no token or a token is
  // too long; a negative length or a null text with characters fails with
  // an empty list.
  virtual bool Tokenize(const char16_t* text, int32_t length, bool flag, bool keepBlanks,
                        std::unique_ptr<TTokenList>& tokens) = 0;
};

class TvxSQLTokenizer : public TBaseTokenizer {
  VX_CLASS_INFO(TvxSQLTokenizer, TBaseTokenizer)
 public:
  bool Tokenize(const char16_t* text, int32_t length, bool flag, bool keepBlanks,
                std::unique_ptr<TTokenList>& tokens) override;

 private:
  struct TMark {
    const char16_t* Pos;
    int32_t Line;
    int32_t Column;
  };
  bool AtEnd() const { return cur_ >= end_; }
  // Character at offset k from the position, 0 past the end.
  char16_t Peek(int32_t k = 0) const { return cur_ + k < end_ ? cur_[k] : u'\0'; }
  void Step();
  void Mark();
  void Restore();  // back to the last mark and drop it
  void Drop();     // drop the last mark
  bool ScanString();
  int32_t ScanQuotedName();
  bool ScanBinary();
  int32_t ScanNumber();
  bool ScanExponent();
  bool ScanLineComment();
  bool ScanBlockComment();
  void ScanIdentifier();

  const char16_t* tokStart_ = nullptr;
  const char16_t* cur_ = nullptr;
  const char16_t* end_ = nullptr;
  int32_t line_ = 1;
  int32_t column_ = 1;
  int32_t tokLine_ = 1;
  int32_t tokColumn_ = 1;
  int32_t markCount_ = 0;
  TMark marks_[5] = {};
};

// Display text of a token code ("<identifier>", "SELECT", ...); empty
// outside 0 to 302.
const std::u16string& vxSqlTokenText(int32_t code);
// True when the keyword tree gives the text a code from 34 to 225.
bool vxIsSqlReservedWord(std::u16string_view text);
// Code of a keyword (case-insensitive), 0 when the text is none.
int32_t vxSqlKeywordCode(std::u16string_view text);
// Builds the token table and the keyword tree (unit start) and frees them
// (unit end).
void vxBuildSqlKeywordTree();
void vxFreeSqlKeywordTree();
