// What the SQL parser makes of one token list, to set the quick recognition
// beside the full one (the parse tests and the parse fuzz target): whether
// it recognized the tokens, its choices or where and why it failed, and the
// built script printed (or the build's refusal).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vxSQLParse.h"
#include "vxllExceptions.h"
#include "vxsqlBaseScript.h"

namespace vxtest {

// A parser that recognizes element by element only, as Parse does after the
// quick recognition failed or ran out of marks.
class TFullRecognitionParser : public TvxSQLParser {
 public:
  explicit TFullRecognitionParser(TTokenList* tokens) : TvxSQLParser(tokens) { quickRecognition_ = false; }
};

struct TParseOutcome {
  bool Ok = false;
  std::vector<int32_t> Choices;
  int32_t Farthest = -1;
  std::u16string Expected;
  bool Overflowed = false;
  int32_t OverflowAt = -1;
  std::u16string Built;
  std::string Refusal;
  bool operator==(const TParseOutcome&) const = default;
};

// Parses `tokens` (which outlive the call) with a parser of class TParser.
template <class TParser>
TParseOutcome ParseOutcomeOf(TTokenList* tokens) {
  TParser parser(tokens);
  TParseOutcome r;
  r.Ok = parser.Parse();
  if (!r.Ok) {
    r.Farthest = parser.FarthestFailure();
    r.Expected = parser.ExpectedText();
    r.Overflowed = parser.StackOverflowed();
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

}  // namespace vxtest
