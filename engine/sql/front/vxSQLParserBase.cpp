// Parser runtime of the SQL front end.
#include "vxSQLParserBase.h"

#include <algorithm>
#include <new>

#include "vxllExceptions.h"
#include "vxllFormat.h"
#include "vxosNls.h"
#include "vxosVirtualMemory.h"

// ---- token list ---------------------------------------------------------------

struct TTokenList::TPage {
  TPage* Next;
  int32_t Count;
  int32_t Line;
  int32_t Column;
  TToken Tokens[TokensPerPage];
};
static_assert(sizeof(TTokenList::TPage) <= TokenPageSize, "a token page must fit its block");

namespace {

[[noreturn]] void RaiseMsg(const char* text) { throw EvxBaseException::CreateMsg(text); }

// T1: the page of a record is its address with the low bits cleared.
const TTokenList::TPage* PageOf(PToken t) {
  return reinterpret_cast<const TTokenList::TPage*>(reinterpret_cast<uintptr_t>(t) &
                                                    ~static_cast<uintptr_t>(TokenPageSize - 1));
}

int32_t LineOf(PToken t, const char16_t* upTo) {
  const auto* page = PageOf(t);
  const char16_t* p = page->Tokens[0].Start;
  int32_t line = page->Line;
  for (; p < upTo; ++p)
    if (*p == u'\n') ++line;
  return line;
}

}  // namespace

namespace {

// T6: pages given back by the token lists of this thread wait here for the
// next list instead of going back to the system, so a statement's text is
// tokenized into memory that is already mapped. At most SparePagesKept
// wait; the rest, and all of them when the thread ends, are released (a
// list freed after that, by a destructor running at thread end, releases
// its pages at once). The pages and their count stay readable after the
// holder ran.
constexpr int32_t SparePagesKept = 4;
thread_local void* tSparePages[SparePagesKept] = {};
thread_local int32_t tSpareCount = 0;  // -1 once the thread's end released them
struct TSparePagesHolder {
  bool Armed = false;
  ~TSparePagesHolder() {
    while (tSpareCount > 0) vxos::AsRelease(tSparePages[--tSpareCount], TokenPageSize);
    tSpareCount = -1;
  }
};
thread_local TSparePagesHolder tSparePagesHolder;

void* TakePage() {
  if (tSpareCount > 0) return tSparePages[--tSpareCount];
  return vxos::AsAllocCommitted(TokenPageSize, TokenPageSize);  // T1
}

void GivePage(void* page) {
  if (tSpareCount >= 0 && tSpareCount < SparePagesKept) {
    tSparePagesHolder.Armed = true;  // its end releases the spare pages
    tSparePages[tSpareCount++] = page;
  } else {
    vxos::AsRelease(page, TokenPageSize);
  }
}

}  // namespace

TTokenList::~TTokenList() {
  TPage* p = first_;
  while (p) {
    TPage* next = p->Next;
    GivePage(p);
    p = next;
  }
}

TTokenList::TPage* TTokenList::NewPage(int32_t line, int32_t column) {
  void* mem = TakePage();
  if (!mem) throw std::bad_alloc();
  auto* page = static_cast<TPage*>(mem);
  page->Next = nullptr;
  page->Count = 0;
  page->Line = line;  // T3
  page->Column = column;
  return page;
}

void TTokenList::AddToken(const char16_t* start, const char16_t* end, int32_t code, int32_t line, int32_t column) {
  // T4: refuse a length that does not fit before anything changes.
  if (end < start || static_cast<std::size_t>(end - start) > MaxTokenLength) RaiseMsg("Token too long");
  uint32_t len = static_cast<uint32_t>(end - start);
  if (!last_ || last_->Count == TokensPerPage) {  // T2
    TPage* page = NewPage(line, column);
    beforeLast_ = last_;
    if (last_)
      last_->Next = page;
    else
      first_ = page;
    last_ = page;
  }
  TToken& t = last_->Tokens[last_->Count];
  t.Start = start;
  t.CodeHi = static_cast<uint16_t>((code & 0x3FF) | ((len >> 16) << 10));
  t.LenLo = static_cast<uint16_t>(len & 0xFFFF);
  ++last_->Count;
  ++count_;
}

PToken TTokenList::Token(int32_t i) {
  // Indices past the last token are refused as well: a record there holds
  // nothing that could be read safely.
  if (i < 0 || i >= count_) RaiseMsg("Invalid token index");
  if (i < TokensPerPage) return &first_->Tokens[i];
  if (cache_ && i >= cacheFirst_) {
    if (i <= cacheLast_) return &cache_->Tokens[i - cacheFirst_];
    if (i <= cacheLast_ + TokensPerPage && cache_->Next) {
      cache_ = cache_->Next;
      cacheFirst_ += TokensPerPage;
      cacheLast_ += TokensPerPage;
      return &cache_->Tokens[i - cacheFirst_];
    }
  }
  int32_t links = i / TokensPerPage;
  TPage* p = first_;
  for (int32_t k = 0; k < links && p; ++k) p = p->Next;
  if (!p) RaiseMsg("Invalid token index");
  cache_ = p;
  cacheFirst_ = links * TokensPerPage;
  cacheLast_ = cacheFirst_ + TokensPerPage - 1;
  return &p->Tokens[i - cacheFirst_];
}

const char16_t* TTokenList::TokenEnd(int32_t i) {
  PToken t = Token(i);
  return t->Start + t->Length();
}
int32_t TTokenList::TokenLine(int32_t i) { return ::TokenLine(Token(i)); }
int32_t TTokenList::TokenColumn(int32_t i) { return ::TokenColumn(Token(i)); }
int32_t TTokenList::TokenEndLine(int32_t i) { return ::TokenEndLine(Token(i)); }
int32_t TTokenList::TokenEndColumn(int32_t i) { return ::TokenEndColumn(Token(i)); }

std::u16string TTokenList::TextBetween(int32_t a, int32_t b) {
  const char16_t* s = Token(a)->Start;
  const char16_t* e = TokenEnd(b);
  if (e <= s) return std::u16string();
  return std::u16string(s, static_cast<std::size_t>(e - s));
}

int32_t TTokenList::TokenAsInteger(int32_t i) { return TokenIntValue(Token(i)); }

int64_t TTokenList::TokenAsInt64(int32_t i) {
  PToken t = Token(i);
  uint32_t len = t->Length();
  if (len <= 9) return TokenIntValue(t);
  uint64_t v = 0;
  for (uint32_t k = 0; k < len; ++k) v = v * 10 + static_cast<uint64_t>(static_cast<int64_t>(t->Start[k]) - u'0');
  return static_cast<int64_t>(v);
}

// ---- single tokens --------------------------------------------------------------

std::u16string TokenWideText(PToken t) {
  if (!t) return std::u16string();
  return std::u16string(t->Start, t->Length());
}

std::string TokenAnsiText(PToken t) {
  std::string s;
  if (!t) return s;
  uint32_t len = t->Length();
  s.resize(len);
  for (uint32_t k = 0; k < len; ++k) s[k] = static_cast<char>(t->Start[k] & 0xFF);
  return s;
}

namespace {
bool Quoted(PToken t) {
  uint32_t len = t->Length();
  if (len < 2) return false;
  char16_t a = t->Start[0], b = t->Start[len - 1];
  return a == b && (a == u'\'' || a == u'"');
}
}  // namespace

std::u16string TokenUnquotedWideText(PToken t) {
  if (!t) return std::u16string();
  if (Quoted(t)) return std::u16string(t->Start + 1, t->Length() - 2);
  return TokenWideText(t);
}

std::string TokenUnquotedAnsiText(PToken t) {
  std::string s = TokenAnsiText(t);
  if (t && Quoted(t)) return s.substr(1, s.size() - 2);
  return s;
}

std::string TokenPositionText(PToken t) {
  if (!t) return std::string();
  // Asked for every column a statement binds (the text waits for a
  // message): built without a format.
  std::string text = " at line ";
  text += std::to_string(TokenLine(t));
  text += ", pos ";
  text += std::to_string(TokenColumn(t));
  return text;
}

bool TokensEqual(PToken a, PToken b) {
  if (a == b) return true;
  if (!a || !b) return false;
  uint32_t len = a->Length();
  if (len != b->Length()) return false;
  return std::equal(a->Start, a->Start + len, b->Start);
}

int32_t TokenLength(PToken t) { return static_cast<int32_t>(t->Length()); }

int32_t TokenLine(PToken t) { return LineOf(t, t->Start); }

int32_t TokenColumn(PToken t) {
  const auto* page = PageOf(t);
  const char16_t* first = page->Tokens[0].Start;
  if (t == &page->Tokens[0] || t->Start <= first) return page->Column;
  for (const char16_t* p = t->Start - 1;; --p) {
    if (*p == u'\n') return static_cast<int32_t>(t->Start - p);
    if (p == first) break;
  }
  // No line feed back to the page's first token: the token is on that
  // token's line, counted from its column.
  return page->Column + static_cast<int32_t>(t->Start - first);
}

int32_t TokenEndLine(PToken t) { return LineOf(t, t->Start + t->Length()); }

int32_t TokenEndColumn(PToken t) {
  // Column of the position just after the token.
  int32_t col = TokenColumn(t);
  uint32_t len = t->Length();
  for (uint32_t k = 0; k < len; ++k) col = t->Start[k] == u'\n' ? 1 : col + 1;
  return col;
}

int32_t TokenIntValue(PToken t) {
  if (!t) return 0;
  uint32_t v = 0;
  uint32_t len = t->Length();
  for (uint32_t k = 0; k < len; ++k) v = v * 10u + static_cast<uint32_t>(static_cast<int32_t>(t->Start[k]) - u'0');
  return static_cast<int32_t>(v);
}

// ---- ternary tree ---------------------------------------------------------------

struct TTernaryTree::TNode {
  TNode* Lo = nullptr;
  TNode* Eq = nullptr;
  TNode* Hi = nullptr;
  int32_t Code = 0;
  char16_t Ch = 0;
};

TTernaryTree::~TTernaryTree() {
  // Frees every node; depth is bounded by the keyword lengths.
  struct F {
    static void Free(TNode* n) {
      if (!n) return;
      Free(n->Lo);
      Free(n->Eq);
      Free(n->Hi);
      delete n;
    }
  };
  F::Free(root_);
}

void TTernaryTree::Add(std::u16string_view word, int32_t code) {
  if (word.find(u'\0') != std::u16string_view::npos) RaiseMsg("Invalid keyword");
  TNode** link = &root_;
  std::size_t i = 0;
  for (;;) {
    char16_t c = i < word.size() ? word[i] : u'\0';
    if (!*link) {
      *link = new TNode;
      (*link)->Ch = c;
    }
    TNode* n = *link;
    if (c < n->Ch) {
      link = &n->Lo;
    } else if (c > n->Ch) {
      link = &n->Hi;
    } else {
      if (c == 0) {
        n->Code = code;
        return;
      }
      link = &n->Eq;
      ++i;
    }
  }
}

int32_t TTernaryTree::Find(const char16_t* word, std::size_t length) const {
  if (!word && length) return 0;
  const TNode* n = root_;
  std::size_t i = 0;
  while (n) {
    char16_t c = 0;
    if (i < length) {
      char16_t w = word[i];
      // Only the low 8 bits are compared; a wider character would otherwise
      // pass for an ASCII one, so it matches nothing.
      if (w > 0xFF || w == 0) return 0;
      c = (w >= u'a' && w <= u'z') ? static_cast<char16_t>(w - 32) : w;
    }
    if (c < n->Ch) {
      n = n->Lo;
    } else if (c > n->Ch) {
      n = n->Hi;
    } else {
      if (c == 0) return n->Code;
      n = n->Eq;
      ++i;
    }
  }
  return 0;
}

// ---- parser base ----------------------------------------------------------------

void TBaseParser::ResetRecognition() {
  pos_ = 0;
  out_ = 0;
  top_ = 0;
  overflowAt_ = -1;
  farthest_ = -1;
  expectedCount_ = 0;
}

void TBaseParser::RecordChoice(int32_t n) {
  if (static_cast<std::size_t>(out_) < choices_.size())
    choices_[static_cast<std::size_t>(out_)] = n;
  else
    choices_.push_back(n);
  ++out_;
}

void TBaseParser::PushMark() {
  if (top_ >= markLimit_) {
    overflowAt_ = pos_;
    RaiseMsg("Parse stack overflow");
  }
  if (static_cast<std::size_t>(top_) == marks_.size())
    marks_.push_back(TMark{pos_, out_});
  else
    marks_[static_cast<std::size_t>(top_)] = TMark{pos_, out_};
  ++top_;
}

void TBaseParser::PushChoice(int32_t n) {
  PushMark();
  RecordChoice(n);
}

void TBaseParser::RetryChoice(int32_t n) {
  if (top_ <= 0) RaiseMsg("Parse stack underflow");
  pos_ = marks_[top_ - 1].Pos;
  out_ = marks_[top_ - 1].Out;
  RecordChoice(n);
}

void TBaseParser::PopChoice(int32_t n) {
  PopMark();
  RecordChoice(n);
}

void TBaseParser::PopMark() {
  if (top_ <= 0) RaiseMsg("Parse stack underflow");
  --top_;
  pos_ = marks_[top_].Pos;
  out_ = marks_[top_].Out;
}

void TBaseParser::EndMark(bool success) {
  if (top_ <= 0) RaiseMsg("Parse stack underflow");
  --top_;
  if (!success) {
    pos_ = marks_[top_].Pos;
    out_ = marks_[top_].Out;
  }
}

int32_t TBaseParser::CurrentCode() { return tokens_->TokenCode(pos_); }

bool TBaseParser::Expect(int32_t code) {
  if (pos_ < tokens_->Count() && CurrentCode() == code) {
    ++pos_;
    return true;
  }
  AddExpected(code);
  return false;
}

bool TBaseParser::ExpectRange(int32_t low, int32_t high) {
  if (pos_ < tokens_->Count()) {
    int32_t c = CurrentCode();
    if (c >= low && c <= high) {
      ++pos_;
      return true;
    }
  }
  return false;
}

void TBaseParser::AddExpected(int32_t code) {
  if (pos_ > farthest_) {
    farthest_ = pos_;
    expected_[0] = code;
    expectedCount_ = 1;
  } else if (pos_ == farthest_ && expectedCount_ < MaxExpectedTokens) {
    expected_[expectedCount_++] = code;
  }
}

int32_t TBaseParser::ExpectedToken(int32_t i) const {
  if (i < 0 || i >= expectedCount_) RaiseMsg("Invalid failed token index");
  return expected_[i];
}

int32_t TBaseParser::NextChoice() {
  if (out_ < 0 || static_cast<std::size_t>(out_) >= choices_.size()) RaiseMsg("Invalid choice index");
  return choices_[static_cast<std::size_t>(out_++)];
}

PToken TBaseParser::LastToken() {
  if (pos_ <= 0) return nullptr;
  return tokens_->Token(pos_ - 1);
}

std::u16string TBaseParser::ExpectedText() {
  std::vector<std::u16string> texts;
  for (int32_t k = 0; k < expectedCount_; ++k) {
    std::u16string t;
    TokenName(expected_[k], t);
    if (t.size() == 1) t = t == u"'" ? u"\"'\"" : u"'" + t + u"'";
    if (std::find(texts.begin(), texts.end(), t) == texts.end()) texts.push_back(std::move(t));
  }
  std::stable_sort(texts.begin(), texts.end(), [](const std::u16string& a, const std::u16string& b) {
    return vxos::CompareStringW(vxos::LOCALE_USER_DEFAULT, vxos::NORM_IGNORECASE, a, b) == vxos::CSTR_LESS_THAN;
  });
  // With nothing noted there is nothing to list.
  if (texts.empty()) return std::u16string();
  std::u16string r = texts.back();
  if (texts.size() >= 2) r = texts[texts.size() - 2] + u" or " + r;
  for (std::size_t k = texts.size() >= 2 ? texts.size() - 2 : 0; k-- > 0;) r = texts[k] + u", " + r;
  return r;
}
