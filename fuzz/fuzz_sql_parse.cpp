// SQL text through the tokenizer, both phases of the parser and the node
// building, then the built script printed and freed; the same tokens
// recognized element by element only (as after a failed quick recognition)
// must give the same outcome: choices and script, or the same refusal.
// Input: a mode byte (bit 0: the text is UTF-16LE rather than one character
// per byte), then the text. Refusals are engine exceptions; anything else
// is a finding.
#include <memory>
#include <vector>

#include "vxFuzz.h"
#include "vxSQLParse.h"
#include "vxSqlParseOutcome.h"
#include "vxSQLTok.h"
#include "vxllExceptions.h"
#include "vxsqlBaseScript.h"
#include "vxsqlFrontStartup.h"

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
      VX_FUZZ_CHECK(vxtest::ParseOutcomeOf<TvxSQLParser>(tokens.get()) ==
                    vxtest::ParseOutcomeOf<vxtest::TFullRecognitionParser>(tokens.get()));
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
