// The SQL parser: phase 1 recognition over the grammar with recorded
// choices, phase 2 replay into a syntax tree, and the parse of a whole text.
#include "vxSQLParse.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <new>

#include "vxSQLGrammar.h"
#include "vxSQLParseBuild.h"
#include "vxSQLTok.h"
#include "vxllExceptions.h"
#include "vxllWideStrings.h"
#include "vxsqlBaseScript.h"

struct TvxSQLParser::TWork {
  std::vector<uint16_t> Codes;
  std::vector<int32_t> Choices;
  std::vector<int32_t> MemoIndex;
  std::vector<TMemo> Memo;
  std::vector<int32_t> MemoChoices;
  std::vector<TCst> Cst;
  std::vector<int32_t> Kids;
  std::vector<int32_t> Stack;
  // Bytes held; a set grown by a very long script is not kept.
  std::size_t Bytes() const {
    return Codes.capacity() * sizeof(uint16_t) +
           (Choices.capacity() + MemoIndex.capacity() + MemoChoices.capacity() + Kids.capacity() + Stack.capacity()) *
               sizeof(int32_t) +
           Memo.capacity() * sizeof(TMemo) + Cst.capacity() * sizeof(TCst);
  }
  void Clear() {
    Codes.clear();
    Choices.clear();
    MemoIndex.clear();
    Memo.clear();
    MemoChoices.clear();
    Cst.clear();
    Kids.clear();
    Stack.clear();
  }
};

namespace {

// A set holding more than this (grown by a very long script) is not kept.
constexpr std::size_t SpareWorkBytes = 1 << 20;

// This thread's spare set, nullptr while a parser has it; a parser gives
// its lists back to the thread it is freed on. The holder frees the set
// when the thread ends (both variables stay readable after that).
thread_local TvxSQLParser::TWork* tSpareWork = nullptr;
thread_local bool tSpareWorkEnded = false;
struct TSpareWorkHolder {
  bool Armed = false;
  ~TSpareWorkHolder() {
    delete tSpareWork;
    tSpareWork = nullptr;
    tSpareWorkEnded = true;
  }
};
thread_local TSpareWorkHolder tSpareWorkHolder;

// Recognitions this thread made before (G7), by token codes: the quick
// recognition reads nothing of a token but its code, so the same codes
// under the same grammar give the same choices and syntax tree, whatever
// names and literals the tokens hold. A statement sent again and again
// with other values is recognised once.
struct TKeptRecognition {
  uint64_t Build = 0;  // the grammar's build
  uint64_t Hash = 0;   // of Codes
  uint64_t LastUse = 0;
  std::vector<uint16_t> Codes;
  std::vector<int32_t> Choices;
  std::vector<TvxSQLParser::TCst> Cst;
  std::vector<int32_t> Kids;
  int32_t Root = -1;
};
// Kept per thread, the least recently used replaced first; a recognition of
// more tokens or tree nodes than this is not kept.
constexpr std::size_t KeptRecognitions = 16;
constexpr std::size_t KeptRecognitionTokens = 128;
constexpr std::size_t KeptRecognitionNodes = 2048;
struct TKeptRecognitions {
  TKeptRecognition Items[KeptRecognitions];
  uint64_t Uses = 0;
};
thread_local TKeptRecognitions* tKept = nullptr;
thread_local bool tKeptEnded = false;
struct TKeptHolder {
  bool Armed = false;
  ~TKeptHolder() {
    delete tKept;
    tKept = nullptr;
    tKeptEnded = true;
  }
};
thread_local TKeptHolder tKeptHolder;
// Off in tests that count recognitions (vxSqlKeepRecognitions).
std::atomic<bool> gKeepRecognitions{true};

uint64_t HashCodes(const std::vector<uint16_t>& codes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (const uint16_t c : codes) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

}  // namespace

void vxSqlKeepRecognitions(bool on) { gKeepRecognitions.store(on, std::memory_order_relaxed); }

bool TvxSQLParser::TakeKeptRecognition(uint64_t hash) {
  if (!tKept) return false;
  for (TKeptRecognition& k : tKept->Items)
    if (k.Hash == hash && k.Build == grammar_->Build && k.Codes == codes_) {
      k.LastUse = ++tKept->Uses;
      choices_.assign(k.Choices.begin(), k.Choices.end());
      cst_.assign(k.Cst.begin(), k.Cst.end());
      kids_.assign(k.Kids.begin(), k.Kids.end());
      stack_.clear();
      ResetRecognition();
      pos_ = tokens_->Count();
      out_ = static_cast<int32_t>(choices_.size());
      cstRoot_ = k.Root;
      return true;
    }
  return false;
}

void TvxSQLParser::KeepRecognition(uint64_t hash) {
  if (codes_.size() > KeptRecognitionTokens || cst_.size() > KeptRecognitionNodes ||
      kids_.size() > KeptRecognitionNodes || choices_.size() > KeptRecognitionNodes || tKeptEnded)
    return;
  if (!tKept) {
    tKept = new (std::nothrow) TKeptRecognitions;
    if (!tKept) return;
    tKeptHolder.Armed = true;  // its end frees them
  }
  TKeptRecognition* slot = &tKept->Items[0];
  for (TKeptRecognition& k : tKept->Items)
    if (k.LastUse < slot->LastUse) slot = &k;
  try {
    slot->Build = 0;  // unusable until whole
    slot->Codes = codes_;
    slot->Choices = choices_;
    slot->Cst = cst_;
    slot->Kids = kids_;
  } catch (const std::bad_alloc&) {
    return;
  }
  slot->Root = cstRoot_;
  slot->Hash = hash;
  slot->LastUse = ++tKept->Uses;
  slot->Build = grammar_->Build;
}

void TvxSQLParser::SwapWork(TWork& work) {
  codes_.swap(work.Codes);
  choices_.swap(work.Choices);
  memoIndex_.swap(work.MemoIndex);
  memo_.swap(work.Memo);
  memoChoices_.swap(work.MemoChoices);
  cst_.swap(work.Cst);
  kids_.swap(work.Kids);
  stack_.swap(work.Stack);
}

TvxSQLParser::TvxSQLParser(TTokenList* tokens) : TBaseParser(tokens, SqlParseMarkLimit) {
  if (!tSpareWork) return;
  work_.reset(tSpareWork);
  tSpareWork = nullptr;
  SwapWork(*work_);
}

TvxSQLParser::~TvxSQLParser() {
  if (tSpareWork || tSpareWorkEnded) return;  // work_ and the lists are freed
  if (!work_) work_.reset(new (std::nothrow) TWork);
  if (!work_) return;
  SwapWork(*work_);
  if (work_->Bytes() > SpareWorkBytes) return;
  work_->Clear();
  tSpareWorkHolder.Armed = true;  // its end frees the set
  tSpareWork = work_.release();
}

void TvxSQLParser::TokenName(int32_t code, std::u16string& text) { text = vxSqlTokenText(code); }

// ---- phase 1 ------------------------------------------------------------------------------

namespace {
// The quick recognition would take more marks than the parser may hold.
struct TQuickOverflow {};
}  // namespace

bool TvxSQLParser::Parse() {
  cstRoot_ = -1;
  try {
    grammar_ = &vxSqlGrammar();
    if (!quickRecognition_) throw TQuickOverflow{};
    const int32_t count = tokens_->Count();
    codes_.resize(static_cast<std::size_t>(count) + 1);
    for (int32_t i = 0; i < count; ++i) codes_[static_cast<std::size_t>(i)] = static_cast<uint16_t>(tokens_->TokenCode(i));
    codes_[static_cast<std::size_t>(count)] = GrammarNoToken;
    // G5: the quick recognition first (some eight choices and ten syntax
    // tree nodes per token; a long script grows the lists as it goes).
    const std::size_t guess = std::min<std::size_t>(static_cast<std::size_t>(count) * 10 + 64, 1 << 16);
    choices_.resize(guess);
    cst_.clear();
    kids_.clear();
    stack_.clear();
    cst_.reserve(guess);
    kids_.reserve(guess);
    const bool keep = gKeepRecognitions.load(std::memory_order_relaxed);
    const uint64_t hash = keep ? HashCodes(codes_) : 0;
    if (keep && TakeKeptRecognition(hash)) return true;  // G7
    ResetRecognition();
    ResetMemo();
    depth_ = 0;
    high_ = 0;
    oldestReplay_ = INT32_MAX;
    cstRoot_ = QuickProduction(spScript);
    if (cstRoot_ >= 0) {
      choices_.resize(static_cast<std::size_t>(out_));
      if (keep) KeepRecognition(hash);
      return true;
    }
  } catch (...) {
    // Out of marks (or memory): the full recognition decides.
    cstRoot_ = -1;
  }
  choices_.clear();
  ResetRecognition();
  if (!grammar_) return false;  // the front end is not started
  try {
    ResetMemo();
    if (!RecProduction(spScript)) return false;
    choices_.resize(static_cast<std::size_t>(out_));
    return true;
  } catch (...) {
    // Parse stack overflow and the like: a failed recognition (G4).
    choices_.clear();
    choices_.shrink_to_fit();
    return false;
  }
}

void TvxSQLParser::ResetMemo() {
  memoStride_ = tokens_->Count() + 1;
  memoIndex_.assign(static_cast<std::size_t>(grammar_->MemoCount) * static_cast<std::size_t>(memoStride_), -1);
  memo_.clear();
  memoChoices_.clear();
}

bool TvxSQLParser::MemoReplay(int32_t entry) {
  const TMemo& m = memo_[static_cast<std::size_t>(entry)];
  if (!m.Ok) return false;
  for (int32_t k = 0; k < m.Count; ++k) PutChoice(memoChoices_[static_cast<std::size_t>(m.First + k)]);
  pos_ = m.EndPos;
  return true;
}

void TvxSQLParser::MemoKeep(int32_t& slot, bool ok, int32_t outStart, int32_t node) {
  TMemo m{ok, pos_, static_cast<int32_t>(memoChoices_.size()), ok ? out_ - outStart : 0, node};
  memoChoices_.insert(memoChoices_.end(), choices_.begin() + outStart, choices_.begin() + outStart + m.Count);
  slot = static_cast<int32_t>(memo_.size());
  memo_.push_back(m);
}

// ---- quick recognition (G5) ----

void TvxSQLParser::QuickEnter() {
  if (depth_ >= MarkLimit()) throw TQuickOverflow{};
  ++depth_;
}

int32_t TvxSQLParser::QuickProduction(int32_t prod) {
  // The production's expression starts as the production does.
  if (grammar_->MemoSlot[prod] < 0) return Quick(grammar_->Prods[prod]);
  int32_t& slot = MemoAt(prod);
  if (slot >= 0) {
    if (slot < oldestReplay_) oldestReplay_ = slot;  // G8
    return MemoReplay(slot) ? memo_[static_cast<std::size_t>(slot)].Node : -1;
  }
  const int32_t outStart = out_;
  const int32_t node = Quick(grammar_->Prods[prod]);
  MemoKeep(slot, node >= 0, outStart, node);
  return node;
}

int32_t TvxSQLParser::NewCst(uint8_t kind, int32_t value, int32_t first, int32_t count) {
  cst_.push_back(TCst{kind, value, first, count});
  return static_cast<int32_t>(cst_.size()) - 1;
}

// Inlined into its callers: every element of a sequence and of a list goes
// through it.
[[gnu::always_inline]] inline int32_t TvxSQLParser::QuickTry(int32_t elem) {
  // Passed over when it cannot start at this token and entering it could
  // not have run out of marks (a token that does not match among them).
  NoteRead();  // G8
  if (grammar_->CannotStart(grammar_->StartRow(codes_[static_cast<std::size_t>(pos_)]), elem, MarkLimit() - depth_))
    return -1;
  return Quick(elem);
}

int32_t TvxSQLParser::QuickOptional(int32_t elem) {
  // As the full recognition: 1, the element, or 0 in place of both when it
  // does not match (a failure of the caller discards the 0 with the rest).
  // An element passed over at this token (QuickTry one mark deeper) leaves
  // just the 0; entering still raises when no mark is left.
  NoteRead();  // G8
  if (depth_ < MarkLimit() &&
      grammar_->CannotStart(grammar_->StartRow(codes_[static_cast<std::size_t>(pos_)]), elem, MarkLimit() - depth_ - 1)) {
    PutChoice(0);
    return -1;
  }
  QuickEnter();
  const int32_t p0 = pos_, o0 = out_;
  PutChoice(1);
  const int32_t node = QuickTry(elem);
  QuickLeave();
  if (node < 0) {
    pos_ = p0;
    out_ = o0;
    PutChoice(0);
  }
  return node;
}

int32_t TvxSQLParser::Quick(int32_t elem) {
  const TvxGrammarElem& e = grammar_->Elems[static_cast<std::size_t>(elem)];
  NoteRead();  // G8
  const uint32_t code = codes_[static_cast<std::size_t>(pos_)];
  const int32_t kidsEnd = static_cast<int32_t>(kids_.size());
  // The nodes of an attempt that fails stay behind unused: a kept outcome
  // may name them (G4).
  const int32_t* kids = grammar_->Kids.data() + e.First;
  switch (e.Kind) {
    case gkToken:
      if (code != static_cast<uint32_t>(e.A)) return -1;
      return NewCst(ckToken, pos_++, kidsEnd, 0);
    case gkRange:
      if (code < static_cast<uint32_t>(e.A) || code > static_cast<uint32_t>(e.B)) return -1;
      return NewCst(ckToken, pos_++, kidsEnd, 0);
    case gkProduction:
      return QuickProduction(e.A);
    case gkSeq: {
      QuickEnter();
      const int32_t p0 = pos_, o0 = out_;
      // The children's places are known beforehand.
      kids_.resize(static_cast<std::size_t>(kidsEnd + e.Count));
      for (int32_t k = 0; k < e.Count; ++k) {
        const int32_t child = QuickTry(kids[k]);
        if (child < 0) {
          pos_ = p0;
          out_ = o0;
          QuickLeave();
          return -1;
        }
        kids_[static_cast<std::size_t>(kidsEnd + k)] = child;
      }
      QuickLeave();
      return NewCst(ckSeq, 0, kidsEnd, e.Count);
    }
    case gkAlt: {
      QuickEnter();
      const int32_t p0 = pos_, o0 = out_;
      const int32_t room = MarkLimit() - depth_;
      // Alternative k from the choice's start: its node, or -1 (an
      // alternative that fails leaves the positions as they were).
      const auto tryAlt = [&](int32_t k) -> int32_t {
        pos_ = p0;
        out_ = o0;
        PutChoice(k);
        const int32_t child = Quick(kids[k]);
        if (child < 0) return -1;
        QuickLeave();
        kids_.push_back(child);
        return NewCst(ckAlt, k, static_cast<int32_t>(kids_.size()) - 1, 1);
      };
      if (const int32_t maskAt = grammar_->AltMaskAt[static_cast<std::size_t>(elem)];
          maskAt >= 0 && grammar_->MaxDepth <= room) {
        // With room for any entry, the alternatives not passed over below
        // are those of the token's mask: visited in the same order.
        for (uint64_t m = grammar_->AltMasks[static_cast<std::size_t>(maskAt) + code]; m != 0; m &= m - 1)
          if (const int32_t node = tryAlt(std::countr_zero(m)); node >= 0) return node;
      } else {
        const uint64_t* row = grammar_->StartRow(code);
        for (int32_t k = 0; k < e.Count; ++k)
          if (!grammar_->CannotStart(row, kids[k], room))
            if (const int32_t node = tryAlt(k); node >= 0) return node;
      }
      pos_ = p0;
      out_ = o0;
      QuickLeave();
      return -1;
    }
    case gkOpt: {
      const int32_t child = QuickOptional(kids[0]);
      if (child < 0) return NewCst(ckOpt, 0, static_cast<int32_t>(kids_.size()), 0);
      kids_.push_back(child);
      return NewCst(ckOpt, 1, static_cast<int32_t>(kids_.size()) - 1, 1);
    }
    case gkRep:
    case gkRep1: {
      // Items gather on the shared stack (above `base` while this runs).
      const std::size_t base = stack_.size();
      for (bool first = true;; first = false) {
        const int32_t child = QuickOptional(kids[0]);
        if (child >= 0) {
          stack_.push_back(child);
          continue;
        }
        if (first && e.Kind == gkRep1) return -1;
        return PopCst(ckRep, 0, base);
      }
    }
    case gkList:
    case gkOptList: {
      // Items at even places, separators at odd places.
      const std::size_t base = stack_.size();
      const int32_t head = QuickOptional(kids[0]);
      if (head < 0) return e.Kind == gkList ? -1 : PopCst(ckList, 0, base);
      stack_.push_back(head);
      TItemSpan last;  // G8: the item before
      for (;;) {
        QuickEnter();
        const int32_t p0 = pos_, o0 = out_;
        PutChoice(2);
        const int32_t sep = QuickTry(kids[1]);
        if (sep >= 0) {
          PutChoice(1);
          int32_t item = last.Copyable ? QuickCopyItem(last) : -1;
          if (item < 0) item = QuickListItem(kids[0], last);
          if (item >= 0) {
            QuickLeave();
            stack_.push_back(sep);
            stack_.push_back(item);
            continue;
          }
        }
        pos_ = p0;
        out_ = o0;
        QuickLeave();
        PutChoice(0);
        PutChoice(0);
        return PopCst(ckList, 0, base);
      }
    }
    default:
      return -1;
  }
}

int32_t TvxSQLParser::QuickListItem(int32_t elem, TItemSpan& span) {
  // G8: the reads and replays of this item alone, then those of the list's
  // own recognition again.
  const int32_t outerHigh = high_, outerOldest = oldestReplay_;
  high_ = pos_;
  oldestReplay_ = INT32_MAX;
  const int32_t memoFrom = static_cast<int32_t>(memo_.size());
  span.Start = pos_;
  span.ChoicesFrom = out_;
  span.CstFrom = static_cast<int32_t>(cst_.size());
  span.KidsFrom = static_cast<int32_t>(kids_.size());
  const int32_t node = QuickTry(elem);
  span.End = pos_;
  span.High = high_;
  span.ChoicesTo = out_;
  span.CstTo = static_cast<int32_t>(cst_.size());
  span.KidsTo = static_cast<int32_t>(kids_.size());
  span.Node = node;
  span.Copyable = node >= 0 && oldestReplay_ >= memoFrom && span.CstTo > span.CstFrom;
  high_ = std::max(outerHigh, high_);
  oldestReplay_ = std::min(outerOldest, oldestReplay_);
  return node;
}

int32_t TvxSQLParser::QuickCopyItem(TItemSpan& span) {
  const int32_t at = pos_;
  const int32_t read = span.High - span.Start + 1;  // the codes the item's recognition read
  if (at <= span.Start || static_cast<std::size_t>(at + read) > codes_.size() ||
      std::memcmp(&codes_[static_cast<std::size_t>(at)], &codes_[static_cast<std::size_t>(span.Start)],
                  static_cast<std::size_t>(read) * sizeof(codes_[0])) != 0)
    return -1;
  const int32_t shift = at - span.Start;
  const int32_t cstShift = static_cast<int32_t>(cst_.size()) - span.CstFrom;
  const int32_t kidsShift = static_cast<int32_t>(kids_.size()) - span.KidsFrom;
  const int32_t choicesFrom = out_;
  for (int32_t c = span.ChoicesFrom; c < span.ChoicesTo; ++c) PutChoice(choices_[static_cast<std::size_t>(c)]);
  cst_.reserve(cst_.size() + static_cast<std::size_t>(span.CstTo - span.CstFrom));
  for (int32_t n = span.CstFrom; n < span.CstTo; ++n) {
    TCst c = cst_[static_cast<std::size_t>(n)];
    if (c.Kind == ckToken) c.Value += shift;
    c.First += kidsShift;
    cst_.push_back(c);
  }
  // (Slots of attempts that failed may hold anything: they are moved on
  // with the rest and read by nobody.)
  kids_.reserve(kids_.size() + static_cast<std::size_t>(span.KidsTo - span.KidsFrom));
  for (int32_t k = span.KidsFrom; k < span.KidsTo; ++k) kids_.push_back(kids_[static_cast<std::size_t>(k)] + cstShift);
  pos_ = span.End + shift;
  high_ = std::max(high_, span.High + shift);
  // The copy is the next item's source as its recognition would have been.
  span.Start = at;
  span.End = pos_;
  span.High += shift;
  span.ChoicesTo = out_;
  span.ChoicesFrom = choicesFrom;
  span.CstFrom += cstShift;
  span.CstTo += cstShift;
  span.KidsFrom += kidsShift;
  span.KidsTo += kidsShift;
  span.Node += cstShift;
  return span.Node;
}

// ---- full recognition ----

bool TvxSQLParser::RecProduction(int32_t prod) {
  if (grammar_->MemoSlot[prod] < 0) return Rec(grammar_->Prods[prod]);
  // G4: a memoised production is recognised once per position.
  int32_t& slot = MemoAt(prod);
  if (slot >= 0) return MemoReplay(slot);
  const int32_t outStart = out_;
  const bool ok = Rec(grammar_->Prods[prod]);
  MemoKeep(slot, ok, outStart, -1);
  return ok;
}

bool TvxSQLParser::Rec(int32_t elem) {
  const TvxSqlGrammar& g = *grammar_;
  const TvxGrammarElem& e = g.Elems[static_cast<std::size_t>(elem)];
  const int32_t* kids = g.Kids.data() + e.First;
  switch (e.Kind) {
    case gkToken:
      return Expect(e.A);
    case gkRange:
      return ExpectRange(e.A, e.B);
    case gkProduction:
      return RecProduction(e.A);
    case gkSeq: {
      PushMark();
      for (int32_t k = 0; k < e.Count; ++k)
        if (!Rec(kids[k])) {
          EndMark(false);  // G1
          return false;
        }
      EndMark(true);
      return true;
    }
    case gkAlt: {
      BeginAlternatives();
      for (int32_t k = 0; k < e.Count; ++k) {
        if (k > 0) RetryChoice(k);
        if (Rec(kids[k])) {
          EndMark(true);
          return true;
        }
      }
      PopMark();
      return false;
    }
    case gkOpt:
      BeginOptional();
      if (Rec(kids[0])) {
        EndMark(true);
      } else {
        PopChoice(0);
      }
      return true;
    case gkRep:
    case gkRep1: {
      bool first = true;
      for (;;) {
        BeginOptional();
        if (Rec(kids[0])) {
          EndMark(true);
          first = false;
          continue;
        }
        if (first && e.Kind == gkRep1) {
          PopMark();
          return false;
        }
        PopChoice(0);
        return true;
      }
    }
    case gkList:
    case gkOptList: {
      BeginOptional();
      if (!Rec(kids[0])) {
        if (e.Kind == gkList) {
          PopMark();
          return false;
        }
        PopChoice(0);
        return true;
      }
      EndMark(true);
      for (;;) {
        BeginListItem();
        if (Rec(kids[1])) {
          RecordChoice(1);
          if (Rec(kids[0])) {
            EndMark(true);
            continue;
          }
        }
        PopChoice(0);
        RecordChoice(0);
        return true;
      }
    }
    default:
      return false;
  }
}

// ---- phase 2 ------------------------------------------------------------------------------

int32_t TvxSQLParser::AddCst(uint8_t kind, int32_t value, const int32_t* kids, int32_t count) {
  TCst c{kind, value, static_cast<int32_t>(kids_.size()), count};
  kids_.insert(kids_.end(), kids, kids + count);
  cst_.push_back(c);
  return static_cast<int32_t>(cst_.size()) - 1;
}

int32_t TvxSQLParser::PopCst(uint8_t kind, int32_t value, std::size_t base) {
  const int32_t id = AddCst(kind, value, stack_.data() + base, static_cast<int32_t>(stack_.size() - base));
  stack_.resize(base);
  return id;
}

void TvxSQLParser::RaiseBadCstIndex() { throw EvxBaseException::CreateMsg("Invalid syntax tree index"); }

int32_t TvxSQLParser::Replay(int32_t elem) {
  const TvxSqlGrammar& g = *grammar_;
  const TvxGrammarElem& e = g.Elems[static_cast<std::size_t>(elem)];
  const int32_t* kids = g.Kids.data() + e.First;
  switch (e.Kind) {
    case gkToken:
    case gkRange: {
      if (pos_ >= tokens_->Count()) throw EvxBaseException::CreateMsg("Invalid token index");
      cst_.push_back(TCst{ckToken, pos_++, static_cast<int32_t>(kids_.size()), 0});
      return static_cast<int32_t>(cst_.size()) - 1;
    }
    case gkProduction:
      return Replay(g.Prods[e.A]);
    case gkSeq: {
      // The children's places are known beforehand.
      const std::size_t first = kids_.size();
      kids_.resize(first + static_cast<std::size_t>(e.Count));
      for (int32_t k = 0; k < e.Count; ++k) {
        const int32_t child = Replay(kids[k]);
        kids_[first + static_cast<std::size_t>(k)] = child;
      }
      cst_.push_back(TCst{ckSeq, 0, static_cast<int32_t>(first), e.Count});
      return static_cast<int32_t>(cst_.size()) - 1;
    }
    case gkAlt: {
      const int32_t k = NextChoice();  // G2
      if (k < 0 || k >= e.Count) throw EvxBaseException::CreateMsg("Invalid choice index");
      const int32_t child = Replay(kids[k]);
      return AddCst(ckAlt, k, &child, 1);
    }
    case gkOpt: {
      if (NextChoice() == 1) {
        const int32_t child = Replay(kids[0]);
        return AddCst(ckOpt, 1, &child, 1);
      }
      return AddCst(ckOpt, 0, nullptr, 0);
    }
    case gkRep:
    case gkRep1: {
      const std::size_t base = stack_.size();
      while (NextChoice() == 1) {
        const int32_t child = Replay(kids[0]);
        stack_.push_back(child);
      }
      return PopCst(ckRep, 0, base);
    }
    case gkList:
    case gkOptList: {
      // Items at even places, separators at odd places.
      const std::size_t base = stack_.size();
      if (NextChoice() == 1) {
        int32_t child = Replay(kids[0]);
        stack_.push_back(child);
        while (NextChoice() == 2) {
          child = Replay(kids[1]);
          stack_.push_back(child);
          NextChoice();
          child = Replay(kids[0]);
          stack_.push_back(child);
        }
        NextChoice();
      }
      return PopCst(ckList, 0, base);
    }
    default:
      throw EvxBaseException::CreateMsg("Invalid grammar element");
  }
}

void TvxSQLParser::BuildTree() {
  BeginReplay();
  if (cstRoot_ >= 0) {
    // The quick recognition built the syntax tree.
    TvxSqlTreeBuilder builder(this, simplifiedAfter_);
    block_ = builder.BuildBlock(cstRoot_);
    return;
  }
  cst_.clear();
  kids_.clear();
  stack_.clear();
  // A node per token and per recorded choice, give or take a few.
  const std::size_t nodes =
      std::min<std::size_t>(choices_.size() + static_cast<std::size_t>(tokens_->Count()) + 16, 1 << 16);
  cst_.reserve(nodes);
  kids_.reserve(nodes);
  if (!grammar_) grammar_ = &vxSqlGrammar();
  const int32_t root = Replay(grammar_->Prods[spScript]);
  TvxSqlTreeBuilder builder(this, simplifiedAfter_);
  block_ = builder.BuildBlock(root);
}

std::unique_ptr<TvxSqlBlock> TvxSQLParser::TakeBlock() { return std::move(block_); }

// ---- the parse of a text ------------------------------------------------------------------

std::unique_ptr<TvxSQLParser> vxSqlRecognizeScript(const std::u16string& text, std::unique_ptr<TTokenList>& tokens) {
  TvxSQLTokenizer tokenizer;
  const bool ok = tokenizer.Tokenize(text.data(), static_cast<int32_t>(text.size()), false, false, tokens);
  if (!ok) {
    if (!tokens || tokens->Count() == 0) throw EvxBaseException::CreateMsg("Invalid token: error at line 1 pos 1");
    const int32_t last = tokens->Count() - 1;
    throw EvxBaseException::CreateMsgFmt("Invalid token: error at line %d pos %d", tokens->TokenEndLine(last),
                                         tokens->TokenEndColumn(last));
  }
  auto parser = std::make_unique<TvxSQLParser>(tokens.get());
  if (!parser->Parse()) {
    if (parser->StackOverflowed()) {
      int32_t at = parser->OverflowPosition();
      if (at >= tokens->Count()) at = tokens->Count() - 1;
      if (at < 0) at = 0;
      throw EvxBaseException::CreateMsgFmt("Statement nested too deeply at line %d pos %d", tokens->TokenLine(at),
                                           tokens->TokenColumn(at));
    }
    int32_t at = parser->FarthestFailure();
    if (at < 0) at = 0;
    if (at >= tokens->Count()) at = tokens->Count() - 1;
    const std::string expected = vxWideStringToString(parser->ExpectedText());
    throw EvxBaseException::CreateMsgFmt("Syntax error at line %d pos %d: %s expected", tokens->TokenLine(at),
                                         tokens->TokenColumn(at), expected.c_str());
  }
  parser->SetSourceText(text);
  return parser;
}

std::unique_ptr<TvxSqlBlock> vxSqlParseScript(const std::u16string& text, std::unique_ptr<TTokenList>& tokens,
                                              bool simplifiedAfter) {
  std::unique_ptr<TvxSQLParser> parser = vxSqlRecognizeScript(text, tokens);
  parser->SetSimplifiedAfter(simplifiedAfter);
  parser->BuildTree();
  return parser->TakeBlock();
}
