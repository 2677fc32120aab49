// The SQL parser: a two-phase backtracking parser over one token list.
// Phase 1 (Parse) recognises the whole script with ordered choice and
// records every choice it made; phase 2 (BuildTree) builds the SQL nodes of
// the script from a syntax tree of the grammar's shape, which the quick
// recognition of phase 1 makes as it matches (G6) and which is otherwise
// replayed from the recorded choices. The grammar is data (vxSQLGrammar); the builders
// (vxSQLParseBuild) know the node classes.
//
// Invariants:
//  G1. Phase 1 writes choices only at the output position; a failed attempt
//      restores the output position, so only the successful path remains.
//  G2. Phase 2 reads exactly the choices phase 1 recorded for each element,
//      in the same order, and consumes the same tokens; a mismatch raises
//      "Invalid choice index" instead of reading outside the list.
//  G3. Nodes hold references to token records, never copies of their text:
//      the token list must outlive the block BuildTree hands out.
//  G4. Recognition is bounded: every nesting takes a mark (at most
//      SqlParseMarkLimit, which bounds the depth of every later recursion
//      over the tree as well), and
//      the outcome of a memoised production at a token position is decided
//      once per recognition, so no input makes phase 1 run away.
//  G5. Phase 1 runs first without noting expected tokens and passes over
//      every element that cannot start at the current token, as long as
//      entering it could not have run out of marks (the element's first
//      set and depth, TvxGrammarElem). When that run fails or would run out
//      of marks, the recognition is run again element by element, noting
//      what was expected, so messages and positions are those of the full
//      recognition; when it succeeds, its choices are those of the full
//      recognition, which would have taken the same path (an element passed
//      over fails without consuming).
//  G6. The quick recognition builds the syntax tree as it matches: the tree
//      of its successful path is the one phase 2 would replay from its
//      choices, so phase 2 replays only after a full recognition. Nodes of
//      failed attempts stay unused in the node list (a kept outcome of a
//      memoised production names its tree).
//  G7. A successful quick recognition is kept by its thread, named by the
//      grammar's build and the token codes it read (all of them, compared
//      whole, not only their hash); a later parse of the same codes under
//      the same build takes its choices and syntax tree instead of
//      recognising again. The quick recognition reads nothing of a token but
//      its code, so what it takes is what it would have made. Only the quick
//      recognition keeps and takes them: the full one (a failure, a
//      statement nested too deeply) always runs.
//  G8. Within one list (the rows of VALUES, the values of a row) the quick
//      recognition takes an item as a copy of the item before it - its
//      choices, and its syntax tree with token positions moved on - only
//      where the codes of every token the earlier item's recognition read
//      (from its start to the farthest token any of its steps looked at)
//      stand in the same order from the new item's start, at the same depth,
//      and that recognition replayed no outcome of a memoised production
//      decided before it began: the recognition reads nothing but the codes,
//      its depth and the outcomes it decides itself, so it would have made
//      exactly the copy. The copy decides no memoised outcome; a later visit
//      of its positions decides them as a first one would.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vxSQLGrammar.h"
#include "vxSQLParserBase.h"

class TvxSqlBlock;

// Marks the SQL parser may hold at once: a level of parentheses in an
// expression or condition takes 11, a derived table 12, a scalar sub-query
// 15, so this allows some 200 to 270 levels of nesting, far more than
// statements are written with, while the recursions of the parser, the
// node building and the nodes stay well inside a thread's stack (below 1 MB
// at the limit in an optimised build). Beyond it the statement is refused
// as nested too deeply.
constexpr int32_t SqlParseMarkLimit = 3000;

class TvxSQLParser : public TBaseParser {
  VX_CLASS_INFO(TvxSQLParser, TBaseParser)
 public:
  // A parser over `tokens` (not owned; must outlive the parser and the block).
  explicit TvxSQLParser(TTokenList* tokens);
  ~TvxSQLParser() override;

  // Phase 1: true when the whole token list is one script.
  bool Parse() override;
  // Phase 2: builds the script; take it with TakeBlock.
  void BuildTree() override;
  void TokenName(int32_t code, std::u16string& text) override;

  // The built script (the caller owns it from now on); nil before BuildTree.
  std::unique_ptr<TvxSqlBlock> TakeBlock();
  // The source text of the script (the statement gives it before phase 2).
  void SetSourceText(const std::u16string& text) { source_ = text; }
  // Set before phase 2 when the caller simplifies the block before anything
  // else reads it: the builder may then make parts of it in the form the
  // simplification would give them (never while the block logs, whose
  // simplification lines would change).
  void SetSimplifiedAfter(bool on) { simplifiedAfter_ = on; }

  // ---- syntax tree of phase 2 (used by the builders) ----
  enum TCstKind : uint8_t { ckToken, ckSeq, ckAlt, ckOpt, ckRep, ckList };
  struct TCst {
    uint8_t Kind;
    int32_t Value;  // token index, alternative index
    int32_t First;  // first child in kids_
    int32_t Count;  // number of children
  };
  const TCst& Cst(int32_t n) const { return cst_[static_cast<std::size_t>(n)]; }
  int32_t CstChild(int32_t n, int32_t k) const {
    const TCst& c = Cst(n);
    if (k < 0 || k >= c.Count) RaiseBadCstIndex();
    return kids_[static_cast<std::size_t>(c.First + k)];
  }
  TTokenList* Tokens() const { return tokens_; }

  // The working lists of a parse. They come from, and go back to, a spare
  // set kept per thread, so a statement's parse mostly reuses memory
  // allocated for the statements before.
  struct TWork;

 protected:
  // Off: Parse runs only the full recognition (G5), as it does after the
  // quick one failed (tests compare the two).
  bool quickRecognition_ = true;

 private:
  [[noreturn]] static void RaiseBadCstIndex();
  // Full recognition: every element entered, expected tokens noted.
  bool Rec(int32_t elem);
  bool RecProduction(int32_t prod);
  // Quick recognition (G5), which builds the syntax tree as it goes: the
  // node of what matched, -1 when nothing did. Raises TQuickOverflow where
  // marks could run out.
  int32_t Quick(int32_t elem);
  int32_t QuickTry(int32_t elem);       // Quick, unless the element cannot start here
  int32_t QuickOptional(int32_t elem);  // an attempt that records 1 or 0
  int32_t QuickProduction(int32_t prod);
  int32_t NewCst(uint8_t kind, int32_t value, int32_t first, int32_t count);
  // Records a choice at the output position (both recognitions).
  void PutChoice(int32_t n) {
    if (static_cast<std::size_t>(out_) >= choices_.size()) choices_.resize(choices_.size() * 2 + 64);
    choices_[static_cast<std::size_t>(out_++)] = n;
  }
  // G7: takes the kept recognition of codes_ (hash: of codes_), else false;
  // keeps this one.
  bool TakeKeptRecognition(uint64_t hash);
  void KeepRecognition(uint64_t hash);
  void QuickEnter();
  void QuickLeave() { --depth_; }
  int32_t Replay(int32_t elem);
  int32_t AddCst(uint8_t kind, int32_t value, const int32_t* kids, int32_t count);
  // G8: what the recognition of a list's item made and read.
  struct TItemSpan {
    int32_t Start = -1, End = 0, High = 0;         // token positions: first, past the last, farthest read
    int32_t ChoicesFrom = 0, ChoicesTo = 0;         // its choices
    int32_t CstFrom = 0, CstTo = 0, KidsFrom = 0, KidsTo = 0;
    int32_t Node = -1;
    bool Copyable = false;                          // replayed no outcome decided before it began
  };
  // The item at the current position as a copy of `span` (G8): its node,
  // or -1 (nothing changed) where the codes it read differ.
  int32_t QuickCopyItem(TItemSpan& span);
  // The item at the current position through QuickTry, noting its span.
  int32_t QuickListItem(int32_t elem, TItemSpan& span);
  void NoteRead() {
    if (pos_ > high_) high_ = pos_;
  }
  int32_t PopCst(uint8_t kind, int32_t value, std::size_t base);

  // Outcomes of memoised productions (G4): per production slot and token
  // position the index of its entry, -1 while undecided; a success keeps
  // the choices it recorded in memoChoices_.
  struct TMemo {
    bool Ok;
    int32_t EndPos;
    int32_t First;
    int32_t Count;
    int32_t Node;  // its syntax tree (quick recognition), else -1
  };
  void ResetMemo();
  int32_t& MemoAt(int32_t prod) {
    return memoIndex_[static_cast<std::size_t>(grammar_->MemoSlot[prod]) * static_cast<std::size_t>(memoStride_) +
                      static_cast<std::size_t>(pos_)];
  }
  // Replays a kept outcome at the current position; false when it failed.
  bool MemoReplay(int32_t entry);
  void MemoKeep(int32_t& slot, bool ok, int32_t outStart, int32_t node);

  void SwapWork(TWork& work);
  std::unique_ptr<TWork> work_;  // the spare set taken (holding this parser's own empty lists)

  const TvxSqlGrammar* grammar_ = nullptr;
  std::vector<uint16_t> codes_;  // token codes, GrammarNoToken past the last
  int32_t depth_ = 0;            // marks held by the quick recognition
  int32_t high_ = 0;             // G8: the farthest token position the quick recognition read
  int32_t oldestReplay_ = 0;     // G8: the lowest memo entry replayed since the item began (INT32_MAX: none)
  int32_t cstRoot_ = -1;         // the syntax tree the quick recognition built
  std::vector<int32_t> memoIndex_;
  int32_t memoStride_ = 0;
  std::vector<TMemo> memo_;
  std::vector<int32_t> memoChoices_;
  std::vector<TCst> cst_;
  std::vector<int32_t> kids_;
  std::vector<int32_t> stack_;  // children being gathered (repetitions and lists)
  std::unique_ptr<TvxSqlBlock> block_;
  bool simplifiedAfter_ = false;
  std::u16string source_;
};

// On by default: parsers keep their quick recognitions per thread and take
// one again for the same token codes (G7). Tests that compare or count
// recognitions turn it off.
void vxSqlKeepRecognitions(bool on);

// Tokenizes and parses `text` into a script, raising the front end's
// messages: "Invalid token: error at line 1 pos 1", "Invalid token: error at
// line %d pos %d", "Syntax error at line %d pos %d: %s expected". The token
// list is handed out in `tokens` (kept by the caller as long as the block).
// `simplifiedAfter`: the caller simplifies the block before anything else
// reads it (see TvxSQLParser::SetSimplifiedAfter).
std::unique_ptr<TvxSqlBlock> vxSqlParseScript(const std::u16string& text, std::unique_ptr<TTokenList>& tokens,
                                              bool simplifiedAfter = false);
// Tokenizes and recognises `text` (phase 1 only), raising the same
// messages; the parser is ready for BuildTree.
std::unique_ptr<TvxSQLParser> vxSqlRecognizeScript(const std::u16string& text, std::unique_ptr<TTokenList>& tokens);
