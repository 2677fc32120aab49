// The SQL tokenizer and the dialect's token table.
#include "vxSQLTok.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <string_view>

#include "vxllExceptions.h"

namespace {

// Texts of codes 0 to 33, then the keywords of 34 to 302 in code order.
const char* const kFixedTexts[34] = {
    "<eof>", "<identifier>", "<float_literal>", "<integer_literal>", "<character_string_literal>",
    "<quoted_temp_name>", "<quoted_name>", "<bracketed_binary_string_literal>", "<comment1>", "<comment2>",
    "<comment3>", "<white_space>", "%%", "::", "<=", ">=", "<>", "||", "%", "&", "/", ";", "?", ":", ".", "=",
    ")", "(", "*", "<", ">", ",", "+", "-"};

const char* const kKeywords =
    // 34 to 223: reserved words
    "COUNT ALL DISTINCT MIN MAX SUM AVG MED STD LIST ANY SOME ALTER IF EXISTS IGNORE TABLE COLUMN SET "
    "DEFAULT DROP CONSTRAINT NOT NULL CAST AS TO ASSERT ORDER EMPTY PRIMARY UNIQUE CHECK REFERENCES ON "
    "UPDATE DELETE BETWEEN AND TRUE FALSE UNKNOWN LEAVE START COMMIT ROLLBACK ELSE END OR ITERATE CREATE "
    "ASSEMBLY AUTHORIZATION FROM FUNCTION RETURNS RETURN EXTERNAL IN OUT INOUT LANGUAGE SQL DETERMINISTIC "
    "NO CONTAINS READS MODIFIES CALLED PROCEDURE INDEX GLOBAL LOCAL WITH CHARACTER LOCALE LIKE TRIGGER "
    "INSERT OF REFERENCING ROW FOR EACH WHEN TEXT LARGE CHAR CLOB SHORTSTRING VARYING VARCHAR SINGLECHAR "
    "NULLSTRING NCHAR NVARCHAR NATIONAL NTEXT NCLOB NSINGLECHAR COLLATE BLOB BINARY IMAGE BYTEARRAY "
    "TINYINT BYTE WORD DWORD INT INTEGER SMALLINT SHORTINT LARGEINT BIGINT AUTOINC FLOAT REAL DOUBLE "
    "PRECISION EXTENDED MONEY NUMERIC DECIMAL DEC DATE TIME DATETIME TIMESTAMP BOOL BOOLEAN RECREV GUID "
    "DECLARE WHERE CALL THEN ELSEIF CASE INTO VALUES INTERVAL IS CROSS JOIN NATURAL INNER LEFT RIGHT FULL "
    "USING ESCAPE MATCH INTERSECT REPEAT UNTIL CHARACTER_LENGTH CHAR_LENGTH OCTET_LENGTH COALESCE EXTRACT "
    "NULLIF POSITION SUBSTRING SYSTEM_ROW# TRIM LEADING TRAILING BOTH SELECT GROUP BY HAVING PASSWORDS "
    "BEGIN ATOMIC FOREIGN UNION EXCEPT SIGNAL TRY CATCH WHILE DO YEAR MONTH DAY HOUR MINUTE SECOND "
    // 224 to 230: statement option markers
    "#B #I #L #OPT #S #T #V "
    // 231 to 302: non-reserved words
    "ADD AFTER ASC BEFORE BLOCK BLOCKSIZE CASCADE CHARACTERS CLR CODEPAGE COLLATION CURRENT_DATE "
    "CURRENT_TIME CURRENT_TIMESTAMP CURRENT_USER DATA DESC DESCRIPTION ENCRYPT ENCRYPTION ENGINE FIRST "
    "GROW GROWSIZE INITIAL INITIALSIZE INPUT KANA KEY LAST LOCALTIME LOCALTIMESTAMP LOGMESSAGE N NAME NEW "
    "NEWGUID NONSPACE NORESTRICT NULLS OBJECT OCTETS OLD ONLY OUTER PARTIAL PERCENT REMOVE RENAME RESTRICT "
    "ROUTINE SERIALIZABLE SESSION_USER SIMPLE SIZE SNAPSHOT SORT STORAGE STRING SYMBOLS TEMPORARY TOP "
    "TRANSACTION TYPE U UESCAPE USE USER VIEW WIDTH WORK X";

std::array<std::u16string, SqlTokenCount>* gTokenTable = nullptr;
TTernaryTree* gKeywordTree = nullptr;

// The tokenizer's index of the keyword tree: the tree's words hashed (after
// folding as the tree compares: low 8 bits, ASCII letters in upper case)
// into open slots holding code + 1, so a word takes one hash and a probe or
// two instead of a walk. It answers what the tree answers for every word
// (checked when it is built).
constexpr uint32_t KeywordSlots = 1024;
constexpr std::size_t KeywordMaxLength = 32;
uint16_t gKeywordSlots[KeywordSlots] = {};

// Folds a word as the tree compares it; false when no keyword can match.
bool FoldKeyword(const char16_t* word, std::size_t length, uint8_t* folded) {
  if (length == 0 || length > KeywordMaxLength) return false;
  for (std::size_t i = 0; i < length; ++i) {
    const char16_t w = word[i];
    if (w == 0 || w > 0xFF) return false;
    folded[i] = static_cast<uint8_t>(w >= u'a' && w <= u'z' ? w - 32 : w);
  }
  return true;
}

uint32_t KeywordSlot(const uint8_t* folded, std::size_t length) {
  uint32_t h = 2166136261u;
  for (std::size_t i = 0; i < length; ++i) h = (h ^ folded[i]) * 16777619u;
  return h & (KeywordSlots - 1);
}

int32_t FindKeyword(const char16_t* word, std::size_t length) {
  uint8_t folded[KeywordMaxLength];
  if (!FoldKeyword(word, length, folded)) return 0;
  for (uint32_t i = KeywordSlot(folded, length); gKeywordSlots[i] != 0; i = (i + 1) & (KeywordSlots - 1)) {
    const int32_t code = gKeywordSlots[i] - 1;
    const std::u16string& text = (*gTokenTable)[static_cast<std::size_t>(code)];
    if (text.size() == length && std::equal(folded, folded + length, text.begin())) return code;
  }
  return 0;
}

void BuildKeywordIndex(const std::array<std::u16string, SqlTokenCount>& table, const TTernaryTree& tree) {
  std::fill(std::begin(gKeywordSlots), std::end(gKeywordSlots), uint16_t{0});
  for (int32_t c = tkFirstReserved; c < SqlTokenCount; ++c) {
    const std::u16string& text = table[static_cast<std::size_t>(c)];
    const int32_t code = tree.Find(text);
    uint8_t folded[KeywordMaxLength];
    if (code != c || !FoldKeyword(text.data(), text.size(), folded) ||
        !std::equal(folded, folded + text.size(), text.begin()))
      throw EvxBaseException::CreateMsg("SQL keyword index does not match the keyword tree");
    uint32_t i = KeywordSlot(folded, text.size());
    while (gKeywordSlots[i] != 0) i = (i + 1) & (KeywordSlots - 1);
    gKeywordSlots[i] = static_cast<uint16_t>(c + 1);
  }
}

std::u16string Widen(std::string_view s) { return std::u16string(s.begin(), s.end()); }

const TTernaryTree& KeywordTree() {
  if (!gKeywordTree) throw EvxBaseException::CreateMsg("The SQL token table has not been built");
  return *gKeywordTree;
}

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool IsHex(char16_t c) { return IsDigit(c) || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f'); }
bool IsBlank(char16_t c) { return c == u'\t' || c == u'\n' || c == u'\r' || c == u' '; }

// Characters a name may be made of (after its first).
bool IsIdentChar(char16_t c) {
  return c > 32 && c != u'"' && !(c >= u'%' && c <= u'@') && c != u'[' && c != u']' && c != u'|';
}

// Characters allowed between the double quotes of a quoted name.
bool IsNameChar(char16_t c) {
  if (IsDigit(c) || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z')) return true;
  if (c >= u'#' && c <= u'&') return true;
  switch (c) {
    case u' ': case u'!': case u'(': case u')': case u'+': case u'-': case u'.': case u':': case u'@':
    case u'[': case u'\\': case u']': case u'^': case u'_': case u'{': case u'}': case u'~':
      return true;
    default:
      return false;
  }
}

}  // namespace

void vxBuildSqlKeywordTree() {
  if (gKeywordTree) return;
  auto table = std::make_unique<std::array<std::u16string, SqlTokenCount>>();
  for (int32_t i = 0; i < 34; ++i) (*table)[static_cast<std::size_t>(i)] = Widen(kFixedTexts[i]);
  std::string_view words(kKeywords);
  int32_t code = tkFirstReserved;
  while (!words.empty()) {
    std::size_t sp = words.find(' ');
    std::string_view w = words.substr(0, sp);
    if (code >= SqlTokenCount) throw EvxBaseException::CreateMsg("SQL token table overflow");
    (*table)[static_cast<std::size_t>(code++)] = Widen(w);
    words = sp == std::string_view::npos ? std::string_view() : words.substr(sp + 1);
  }
  if (code != SqlTokenCount) throw EvxBaseException::CreateMsg("SQL token table incomplete");
  auto tree = std::make_unique<TTernaryTree>();
  for (int32_t c = tkFirstReserved; c <= 225; ++c) tree->Add((*table)[static_cast<std::size_t>(c)], c);
  for (int32_t c = 224; c < SqlTokenCount; ++c) tree->Add((*table)[static_cast<std::size_t>(c)], c);
  BuildKeywordIndex(*table, *tree);
  gTokenTable = table.release();
  gKeywordTree = tree.release();
}

void vxFreeSqlKeywordTree() {
  delete gKeywordTree;
  gKeywordTree = nullptr;
  delete gTokenTable;
  gTokenTable = nullptr;
}

const std::u16string& vxSqlTokenText(int32_t code) {
  static const std::u16string empty;
  if (!gTokenTable || code < 0 || code >= SqlTokenCount) return empty;
  return (*gTokenTable)[static_cast<std::size_t>(code)];
}

int32_t vxSqlKeywordCode(std::u16string_view text) { return KeywordTree().Find(text); }

bool vxIsSqlReservedWord(std::u16string_view text) {
  int32_t code = vxSqlKeywordCode(text);
  return code >= tkFirstReserved && code <= 225;
}

// ---- scanning -------------------------------------------------------------------

void TvxSQLTokenizer::Step() {
  if (*cur_ == u'\n') {
    ++line_;
    column_ = 1;
  } else {
    ++column_;
  }
  ++cur_;
}

void TvxSQLTokenizer::Mark() {
  if (markCount_ >= 5) throw EvxBaseException::CreateMsg("Tokenizer mark stack overflow");
  marks_[markCount_++] = TMark{cur_, line_, column_};
}

void TvxSQLTokenizer::Restore() {
  const TMark& m = marks_[--markCount_];
  cur_ = m.Pos;
  line_ = m.Line;
  column_ = m.Column;
}

void TvxSQLTokenizer::Drop() { --markCount_; }

// "'", then characters other than "'" or the pair "''", then "'".
bool TvxSQLTokenizer::ScanString() {
  Mark();
  Step();
  while (!AtEnd()) {
    if (*cur_ == u'\'') {
      if (Peek(1) == u'\'' && cur_ + 1 < end_) {
        Step();
        Step();
        continue;
      }
      Step();
      Drop();
      return true;
    }
    Step();
  }
  Restore();
  return false;
}

// "\"<name>\"" gives 5, "\"name\"" gives 6, -1 when neither matches
// (nothing consumed then).
int32_t TvxSQLTokenizer::ScanQuotedName() {
  Mark();
  Step();
  if (!AtEnd() && *cur_ == u'<') {
    Mark();
    Step();
    int32_t n = 0;
    while (!AtEnd() && IsNameChar(*cur_)) Step(), ++n;
    if (n > 0 && cur_ + 1 < end_ && cur_[0] == u'>' && cur_[1] == u'"') {
      Step();
      Step();
      Drop();
      Drop();
      return tkQuotedTempName;
    }
    Restore();
  }
  int32_t n = 0;
  while (!AtEnd() && IsNameChar(*cur_)) Step(), ++n;
  if (n > 0 && !AtEnd() && *cur_ == u'"') {
    Step();
    Drop();
    return tkQuotedName;
  }
  Restore();
  return -1;
}

bool TvxSQLTokenizer::ScanBinary() {
  Mark();
  Step();
  int32_t pairs = 0;
  while (cur_ + 1 < end_ && IsHex(cur_[0]) && IsHex(cur_[1])) {
    Step();
    Step();
    ++pairs;
  }
  if (pairs > 0 && !AtEnd() && *cur_ == u']') {
    Step();
    Drop();
    return true;
  }
  Restore();
  return false;
}

// "E" or "e", an optional sign, one or more digits; nothing consumed when incomplete.
bool TvxSQLTokenizer::ScanExponent() {
  if (AtEnd() || (*cur_ != u'E' && *cur_ != u'e')) return false;
  Mark();
  Step();
  if (!AtEnd() && (*cur_ == u'+' || *cur_ == u'-')) Step();
  if (AtEnd() || !IsDigit(*cur_)) {
    Restore();
    return false;
  }
  while (!AtEnd() && IsDigit(*cur_)) Step();
  Drop();
  return true;
}

int32_t TvxSQLTokenizer::ScanNumber() {
  if (*cur_ == u'.') {  // caller checked that a digit follows
    Step();
    while (!AtEnd() && IsDigit(*cur_)) Step();
    ScanExponent();
    return tkFloatLiteral;
  }
  while (!AtEnd() && IsDigit(*cur_)) Step();
  if (!AtEnd() && *cur_ == u'.') {
    Step();
    while (!AtEnd() && IsDigit(*cur_)) Step();
    ScanExponent();
    return tkFloatLiteral;
  }
  if (ScanExponent()) return tkFloatLiteral;
  return tkIntegerLiteral;
}

// Two introducing characters, anything but a carriage return, then one.
bool TvxSQLTokenizer::ScanLineComment() {
  Mark();
  Step();
  Step();
  while (!AtEnd() && *cur_ != u'\r') Step();
  if (AtEnd()) {
    Restore();
    return false;
  }
  Step();
  Drop();
  return true;
}

bool TvxSQLTokenizer::ScanBlockComment() {
  Mark();
  Step();
  Step();
  while (!AtEnd()) {
    if (*cur_ == u'*' && Peek(1) == u'/' && cur_ + 1 < end_) {
      Step();
      Step();
      Drop();
      return true;
    }
    Step();
  }
  Restore();
  return false;
}

void TvxSQLTokenizer::ScanIdentifier() {
  Step();
  // No line feed is a name character: the column counts on.
  const char16_t* p = cur_;
  while (p < end_ && (IsIdentChar(*p) || IsDigit(*p) || *p == u'@')) ++p;
  column_ += static_cast<int32_t>(p - cur_);
  cur_ = p;
}

bool TvxSQLTokenizer::Tokenize(const char16_t* text, int32_t length, bool /*flag*/, bool keepBlanks,
                               std::unique_ptr<TTokenList>& tokens) {
  tokens = std::make_unique<TTokenList>();
  if (length < 0 || (!text && length > 0)) return false;
  tokStart_ = cur_ = text;
  end_ = text ? text + length : text;
  line_ = column_ = 1;
  markCount_ = 0;
  try {
    KeywordTree();  // the table and its index are built
    while (cur_ < end_) {
      tokStart_ = cur_;
      tokLine_ = line_;
      tokColumn_ = column_;
      const char16_t c = *cur_;
      const char16_t next = Peek(1);
      int32_t code = -1;
      bool emit = true;
      if (c == 0) {
        tokens->AddToken(cur_, cur_, tkEOF, line_, column_);
        return true;
      }
      if (c > 126) {
        ScanIdentifier();
        code = tkIdentifier;
      } else if (IsBlank(c)) {
        while (!AtEnd() && IsBlank(*cur_)) Step();
        code = tkWhiteSpace;
        emit = keepBlanks;
      } else if ((c >= u'A' && c <= u'Y' && c != u'Q') || (c >= u'a' && c <= u'y' && c != u'q') || c == u'#') {
        ScanIdentifier();
        code = FindKeyword(tokStart_, static_cast<std::size_t>(cur_ - tokStart_));
        if (code == 0) code = tkIdentifier;
      } else if (IsDigit(c) || (c == u'.' && IsDigit(next) && cur_ + 1 < end_)) {
        code = ScanNumber();
      } else {
        switch (c) {
          case u'\'':
            if (ScanString()) code = tkStringLiteral;
            break;
          case u'"':
            code = ScanQuotedName();
            break;
          case u'[':
            if (ScanBinary()) code = tkBinaryLiteral;
            break;
          case u'.': Step(); code = 24; break;
          case u'-':
            if (next == u'-' && cur_ + 1 < end_ && ScanLineComment()) {
              code = tkComment2;
              emit = keepBlanks;
            } else {
              Step();
              code = 33;
            }
            break;
          case u'/':
            if (next == u'/' && cur_ + 1 < end_ && ScanLineComment()) {
              code = tkComment1;
              emit = keepBlanks;
            } else if (next == u'*' && cur_ + 1 < end_ && ScanBlockComment()) {
              code = tkComment3;
              emit = keepBlanks;
            } else {
              Step();
              code = 20;
            }
            break;
          case u'%': code = next == u'%' ? 12 : 18; break;
          case u':': code = next == u':' ? 13 : 23; break;
          case u'<': code = next == u'=' ? 14 : next == u'>' ? 16 : 29; break;
          case u'>': code = next == u'=' ? 15 : 30; break;
          case u'|': if (next == u'|') code = 17; break;
          case u'&': code = 19; break;
          case u'(': code = 27; break;
          case u')': code = 26; break;
          case u'*': code = 28; break;
          case u'+': code = 32; break;
          case u',': code = 31; break;
          case u';': code = 21; break;
          case u'=': code = 25; break;
          case u'?': code = 22; break;
          case u'Q': case u'Z': case u'q': case u'z': case u'!': case u'$': case u'@': case u'\\':
          case u'^': case u'_': case u'`': case u'{': case u'}': case u'~':
            ScanIdentifier();
            code = tkIdentifier;
            break;
          default:
            break;  // 1 to 8, 11, 12, 14 to 31, "]": no token starts here
        }
        // Operators advance here: two characters for the doubled forms.
        if (code >= 12 && code <= 33 && cur_ == tokStart_) {
          Step();
          if (code <= 17) Step();
        }
      }
      if (code < 0) return false;
      if (emit) tokens->AddToken(tokStart_, cur_, code, tokLine_, tokColumn_);
    }
    tokens->AddToken(cur_, cur_, tkEOF, line_, column_);
    return true;
  } catch (...) {
    // A token too long for the list, or no memory: the tokens so far stay.
    return false;
  }
}
