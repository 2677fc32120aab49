// Parser runtime of the SQL front end: the token list that the tokenizer
// fills and the parser reads, the ternary tree that maps keywords to token
// codes, and the base of the backtracking parser.
//
// Token list invariants:
//  T1. Every page is one committed block of TokenPageSize bytes aligned to
//      TokenPageSize, so the page of a token record is its address with the
//      low bits cleared.
//  T2. Every page but the last holds exactly TokensPerPage tokens; token i
//      lies on page i / TokensPerPage at slot i % TokensPerPage.
//  T3. A page's first line and column are those of its first token.
//  T4. A token's length fits 22 bits; AddToken refuses longer ones before
//      anything is stored.
//  T5. All tokens of a list point into one source text, in text order, and
//      that text must outlive the list; positions are counted in it.
//  T6. A list's pages come from, and go back to, a few spare pages kept per
//      thread; only pages beyond those are mapped and released each time.
//
// Records hold a pointer, so they are 16 bytes here and a page is 128 KB;
// the count of 8190 tokens per page is kept.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vxllObjects.h"
#include "vxsqlNodeMemory.h"

constexpr std::size_t TokenPageSize = 131072;
constexpr int32_t TokensPerPage = 8190;
constexpr uint32_t MaxTokenLength = 4194303;  // 22 bits

// One token: its first character, code in the low 10 bits of CodeHi with
// bits 16 to 21 of the length in the high 6, and the low 16 bits of the length.
struct TToken {
  const char16_t* Start;
  uint16_t CodeHi;
  uint16_t LenLo;
  int32_t Code() const { return CodeHi & 0x3FF; }
  uint32_t Length() const { return (static_cast<uint32_t>(CodeHi >> 10) << 16) | LenLo; }
};
using PToken = const TToken*;

class TTokenList : public TvxObject {
  VX_CLASS_INFO(TTokenList, TvxObject)
 public:
  VX_SQL_NODE_MEMORY
  TTokenList() = default;
  ~TTokenList() override;  // gives every page back (T6)
  TTokenList(const TTokenList&) = delete;
  TTokenList& operator=(const TTokenList&) = delete;

  // Appends a token [start, end) with its start position; "Token too long"
  // when end - start does not fit 22 bits (or is negative).
  void AddToken(const char16_t* start, const char16_t* end, int32_t code, int32_t line, int32_t column);
  int32_t Count() const { return count_; }

  // Token record i; "Invalid token index" when its page does not exist.
  PToken Token(int32_t i);
  int32_t TokenCode(int32_t i) { return Token(i)->Code(); }
  const char16_t* TokenStart(int32_t i) { return Token(i)->Start; }
  const char16_t* TokenEnd(int32_t i);
  int32_t TokenLine(int32_t i);
  int32_t TokenColumn(int32_t i);
  int32_t TokenEndLine(int32_t i);
  int32_t TokenEndColumn(int32_t i);
  // Source text from the start of token a to the end of token b (empty when
  // that end is not after that start).
  std::u16string TextBetween(int32_t a, int32_t b);
  int32_t TokenAsInteger(int32_t i);
  int64_t TokenAsInt64(int32_t i);

  struct TPage;  // one page of records (layout in the source)

 private:
  TPage* NewPage(int32_t line, int32_t column);

  TPage* first_ = nullptr;
  TPage* last_ = nullptr;
  TPage* beforeLast_ = nullptr;
  int32_t count_ = 0;
  TPage* cache_ = nullptr;       // page last looked up
  int32_t cacheFirst_ = 0;       // index of its first token
  int32_t cacheLast_ = -1;       // index of its last slot

};

// Helpers on single token records (nullptr stands for "no token").
std::u16string TokenWideText(PToken t);
std::string TokenAnsiText(PToken t);
std::u16string TokenUnquotedWideText(PToken t);
std::string TokenUnquotedAnsiText(PToken t);
std::string TokenPositionText(PToken t);  // " at line %d, pos %d", empty for none
bool TokensEqual(PToken a, PToken b);
int32_t TokenLength(PToken t);
int32_t TokenLine(PToken t);
int32_t TokenColumn(PToken t);
int32_t TokenEndLine(PToken t);
int32_t TokenEndColumn(PToken t);
int32_t TokenIntValue(PToken t);

// Ternary search tree of keywords.
class TTernaryTree : public TvxObject {
  VX_CLASS_INFO(TTernaryTree, TvxObject)
 public:
  TTernaryTree() = default;
  ~TTernaryTree() override;
  TTernaryTree(const TTernaryTree&) = delete;
  TTernaryTree& operator=(const TTernaryTree&) = delete;

  // Adds a word (no character 0 inside); a second add replaces the code.
  void Add(std::u16string_view word, int32_t code);
  // Code of the word, 0 when absent. Compares the low 8 bits of each
  // character with ASCII letters folded to upper case; a character above
  // 0xFF matches nothing.
  int32_t Find(const char16_t* word, std::size_t length) const;
  int32_t Find(std::u16string_view word) const { return Find(word.data(), word.size()); }

 private:
  struct TNode;
  TNode* root_ = nullptr;
};

constexpr int32_t ParseStackSize = 350;
constexpr int32_t MaxExpectedTokens = 312;

// Base of the generated backtracking parser: phase 1 (Parse) records the
// chosen alternatives, phase 2 (BuildTree) replays them.
class TBaseParser : public TvxObject {
  VX_CLASS_INFO(TBaseParser, TvxObject)
 public:
  VX_SQL_NODE_MEMORY
  // `markLimit` marks may be held at once (nesting depth of the grammar).
  explicit TBaseParser(TTokenList* tokens, int32_t markLimit = ParseStackSize)
      : tokens_(tokens), markLimit_(markLimit) {}

  virtual bool Parse() = 0;
  virtual void BuildTree() = 0;
  virtual void TokenName(int32_t code, std::u16string& text) = 0;

  // Expected tokens at the farthest failure.
  int32_t ExpectedCount() const { return expectedCount_; }
  int32_t ExpectedToken(int32_t i) const;  // "Invalid failed token index"
  std::u16string ExpectedText();
  int32_t FarthestFailure() const { return farthest_; }
  // The last recognition ran out of marks, at token `OverflowPosition`.
  bool StackOverflowed() const { return overflowAt_ >= 0; }
  int32_t OverflowPosition() const { return overflowAt_; }
  int32_t MarkLimit() const { return markLimit_; }
  int32_t Position() const { return pos_; }
  const std::vector<int32_t>& Choices() const { return choices_; }

 protected:
  // ---- phase 1 ----
  void RecordChoice(int32_t n);
  void PushChoice(int32_t n);
  void BeginAlternatives() { PushChoice(0); }
  void BeginOptional() { PushChoice(1); }
  void BeginListItem() { PushChoice(2); }
  void RetryChoice(int32_t n);
  void PopChoice(int32_t n);
  void PopNotTaken() { RecordChoice(0); }
  void PushMark();
  void PopMark();
  void EndMark(bool success);
  bool Expect(int32_t code);
  bool ExpectRange(int32_t low, int32_t high);
  void AddExpected(int32_t code);
  // Starts a recognition: positions 0, no failure noted.
  void ResetRecognition();

  // ---- phase 2 ----
  void BeginReplay() { pos_ = 0; out_ = 0; }
  int32_t NextChoice();
  PToken LastToken();
  std::u16string TextBetween(int32_t a, int32_t b) { return tokens_->TextBetween(a, b); }
  int32_t LastTokenAsInteger() { return tokens_->TokenAsInteger(pos_ - 1); }
  int64_t LastTokenAsInt64() { return tokens_->TokenAsInt64(pos_ - 1); }

  int32_t CurrentCode();

  int32_t pos_ = 0;   // current token position
  int32_t out_ = 0;   // output position in the choice list
  TTokenList* tokens_;
  std::vector<int32_t> choices_;

 private:
  struct TMark {
    int32_t Pos;
    int32_t Out;
  };
  int32_t markLimit_;
  std::vector<TMark> marks_;  // grows up to markLimit_ as marks are pushed
  int32_t top_ = 0;
  int32_t overflowAt_ = -1;
  int32_t farthest_ = -1;
  int32_t expected_[MaxExpectedTokens] = {};
  int32_t expectedCount_ = 0;
};
