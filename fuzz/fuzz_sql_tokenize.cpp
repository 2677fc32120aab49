// SQL text through the tokenizer, every token walked with the accessors a
// parser uses (code, bounds, positions, texts, integer values). Input: a
// mode byte (bit 0 keep blanks, bit 1 the text is UTF-16LE rather than one
// character per byte), then the text.
#include <memory>

#include "vxFuzz.h"
#include "vxSQLTok.h"
#include "vxllExceptions.h"
#include "vxsqlFrontStartup.h"

VX_FUZZ_TARGET(sql_tokenize) {
  static const bool started = (vxSqlFrontStartup(), true);
  (void)started;
  vxfuzz::TInput in(data, size);
  const uint8_t mode = in.Byte();
  const std::vector<uint8_t> rest = in.Rest();
  const bool wide = (mode & 2) != 0;
  const size_t n = wide ? rest.size() / 2 : rest.size();
  // Exactly n characters in their own block: a read past the text is an
  // AddressSanitizer report.
  std::unique_ptr<char16_t[]> text(new char16_t[n ? n : 1]);
  for (size_t i = 0; i < n; ++i)
    text[i] = wide ? static_cast<char16_t>(rest[2 * i] | rest[2 * i + 1] << 8) : static_cast<char16_t>(rest[i]);
  const char16_t* begin = text.get();
  const char16_t* end = begin + n;

  TvxSQLTokenizer tokenizer;
  std::unique_ptr<TTokenList> tokens;
  tokenizer.Tokenize(begin, static_cast<int32_t>(n), false, (mode & 1) != 0, tokens);
  VX_FUZZ_CHECK(tokens != nullptr);
  const int32_t count = tokens->Count();
  for (int32_t i = 0; i < count; ++i) {
    PToken t = tokens->Token(i);
    const int32_t code = tokens->TokenCode(i);
    VX_FUZZ_CHECK(code >= 0 && code < SqlTokenCount);
    const char16_t* s = tokens->TokenStart(i);
    const char16_t* e = tokens->TokenEnd(i);
    if (code != tkEOF) VX_FUZZ_CHECK(s >= begin && s <= e && e <= end);
    VX_FUZZ_CHECK(tokens->TokenLine(i) >= 1 && tokens->TokenColumn(i) >= 1);
    VX_FUZZ_CHECK(tokens->TokenEndLine(i) >= tokens->TokenLine(i));
    (void)tokens->TokenEndColumn(i);
    VX_FUZZ_CHECK(TokenWideText(t).size() == static_cast<size_t>(TokenLength(t)));
    VX_FUZZ_CHECK(TokenAnsiText(t).size() == static_cast<size_t>(TokenLength(t)));
    VX_FUZZ_CHECK(TokenUnquotedWideText(t).size() <= static_cast<size_t>(TokenLength(t)));
    (void)TokenUnquotedAnsiText(t);
    (void)TokenPositionText(t);
    VX_FUZZ_CHECK(TokensEqual(t, t));
    if (code == tkIntegerLiteral) {
      try {
        (void)tokens->TokenAsInteger(i);
        (void)tokens->TokenAsInt64(i);
      } catch (const EvxBaseException&) {
      }
    }
  }
  if (count > 0) (void)tokens->TextBetween(0, count - 1);
  try {
    (void)tokens->Token(count);  // one past the last: an engine error or a free slot, never a crash
  } catch (const EvxBaseException&) {
  }
  return 0;
}
