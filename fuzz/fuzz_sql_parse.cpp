// SQL text through the tokenizer, both phases of the parser and the node
// building, then the built script printed and freed; the same tokens
// recognized element by element only (as after a failed quick recognition)
// must give the same outcome: choices and script, or the same refusal.
// Input: a mode byte (bit 0: the text is UTF-16LE rather than one character
// per byte), then the text. Refusals are engine exceptions; anything else
// is a finding.
#include <memory>
#include <string>
#include <vector>

#include "vxFuzz.h"
#include "vxSQLParse.h"
#include "vxSQLTok.h"
#include "vxllExceptions.h"
#include "vxsqlBaseScript.h"
#include "vxsqlFrontStartup.h"

namespace {

class TFullRecognitionParser : public TvxSQLParser {
 public:
  explicit TFullRecognitionParser(TTokenList* tokens) : TvxSQLParser(tokens) { quickRecognition_ = false; }
};

// Whether the parser recognized the tokens, its choices or where it failed,
// and the built script printed (or the build's message).
struct TOutcome {
  bool Ok = false;
  std::vector<int32_t> Choices;
  int32_t Farthest = -1;
  std::u16string Expected;
  int32_t OverflowAt = -1;
  std::u16string Built;
  std::string Refusal;
  bool operator==(const TOutcome&) const = default;
};

TOutcome Outcome(TvxSQLParser& parser) {
  TOutcome r;
  r.Ok = parser.Parse();
  if (!r.Ok) {
    r.Farthest = parser.FarthestFailure();
    r.Expected = parser.ExpectedText();
    r.OverflowAt = parser.OverflowPosition();
    return r;
  }
  r.Choices = parser.Choices();
  try {
    parser.BuildTree();
    std::unique_ptr<TvxSqlBlock> block = parser.TakeBlock();
    block->GetSQL(r.Built);
  } catch (const EvxBaseException& e) {
    r.Refusal = e.Message();
  }
  return r;
}

}  // namespace

VX_FUZZ_TARGET(sql_parse) {
  static const bool started = (vxSqlFrontStartup(), true);
  (void)started;
  vxfuzz::TInput in(data, size);
  const uint8_t mode = in.Byte();
  const std::vector<uint8_t> rest = in.Rest();
  const bool wide = (mode & 1) != 0;
  const size_t n = wide ? rest.size() / 2 : rest.size();
  std::u16string text(n, u'\0');
  for (size_t i = 0; i < n; ++i)
    text[i] = wide ? static_cast<char16_t>(rest[2 * i] | rest[2 * i + 1] << 8) : static_cast<char16_t>(rest[i]);
  {
    TvxSQLTokenizer tokenizer;
    std::unique_ptr<TTokenList> tokens;
    if (tokenizer.Tokenize(text.data(), static_cast<int32_t>(text.size()), false, false, tokens)) {
      TvxSQLParser quick(tokens.get());
      TFullRecognitionParser full(tokens.get());
      VX_FUZZ_CHECK(Outcome(quick) == Outcome(full));
    }
  }
  std::unique_ptr<TTokenList> tokens;
  std::unique_ptr<TvxSqlBlock> block;
  try {
    block = vxSqlParseScript(text, tokens);
  } catch (const EvxBaseException&) {
    return 0;
  }
  VX_FUZZ_CHECK(block != nullptr);
  try {
    std::u16string sql;
    block->GetSQL(sql);
    while (block->Simplify()) {
    }
  } catch (const EvxBaseException&) {
  }
  block.reset();  // before the tokens its nodes point into
  return 0;
}
