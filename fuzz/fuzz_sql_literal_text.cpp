// The literal texts of SQL: a literal of the kind the first byte picks gets
// the rest of the input as its source text (and, for intervals, the field
// codes of bytes 1 and 2; for Unicode strings, the escape of byte 3) and is
// asked for its value, size, SQL text, assignability and date arithmetic.
// Engine exceptions end an input; anything else is a finding. A literal
// whose value derives must keep it across its node stream round trip and
// its copy. Input: kind byte, leading and trailing field code, escape byte,
// the text.
#include <memory>
#include <string>
#include <vector>

#include "vxFuzz.h"
#include "vxllExceptions.h"
#include "vxllFormatSettings.h"
#include "vxllStreams.h"
#include "vxllWideStrings.h"
#include "vxsqlBaseStream.h"
#include "vxsqlExprStartup.h"
#include "vxsqlLiterals.h"

namespace {

std::unique_ptr<TvxSqlNode> RoundTrip(const TvxSqlNode& node) {
  TvxMemoryStream s;
  TvxSqlPSMWriter w(&s);
  w.WriteNode(node);
  s.SetPosition(0);
  TvxSqlPSMReader r(&s);
  return r.ReadNode(nullptr);
}

std::unique_ptr<TvxSqlLiteral> Make(uint8_t kind, uint8_t lead, uint8_t trail, uint8_t escape, const std::string& text) {
  switch (kind % 9) {
    case 0: {
      auto l = std::make_unique<TvxSqlFloatLiteral>(nullptr);
      l->SetText(text);
      return l;
    }
    case 1: {
      auto l = std::make_unique<TvxSqlStringLiteral>(nullptr);
      l->SetText(vxStringToWideString(text));
      l->National = escape & 1;
      return l;
    }
    case 2: {
      auto l = std::make_unique<TvxSqlUnicodeLiteral>(nullptr);
      l->SetText(vxStringToWideString(text));
      if (escape != 0) l->SetEscapeText(std::u16string(1, char16_t(escape)));
      return l;
    }
    case 3: {
      auto l = std::make_unique<TvxSqlBlobLiteral>(nullptr);
      l->SetText(text);
      return l;
    }
    case 4: {
      auto l = std::make_unique<TvxSqlDateLiteral>(nullptr);
      l->SetText(text);
      return l;
    }
    case 5: {
      auto l = std::make_unique<TvxSqlTimeLiteral>(nullptr);
      l->SetText(text);
      return l;
    }
    case 6: {
      auto l = std::make_unique<TvxSqlTimestampLiteral>(nullptr);
      l->SetText(text);
      return l;
    }
    case 7: {
      auto l = std::make_unique<TvxSqlGuidLiteral>(nullptr);
      l->SetText(text);
      return l;
    }
    default: {
      auto l = std::make_unique<TvxSqlIntervalLiteral>(nullptr);
      l->SetText(text);
      l->Leading = lead % 7;
      l->Trailing = trail % 7;
      l->Negative = escape & 1;
      return l;
    }
  }
}

}  // namespace

VX_FUZZ_TARGET(sql_literal_text) {
  static const bool started = (vxSqlExprStartup(), true);
  (void)started;
  if (size < 4) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 4, size - 4);
  std::unique_ptr<TvxSqlLiteral> literal = Make(data[0], data[1], data[2], data[3], text);
  (void)literal->SQLText();  // printing never raises
  TvxVariant value;
  try {
    literal->GetValue(nullptr, value);
    (void)literal->GetResultSize(nullptr);
    if (vxSqlNodeIs(literal.get(), &TvxSqlIntervalLiteral::ClassInfo())) {
      TvxDateTime day = vxEncodeDate(2024, 1, 31);
      (void)literal->AddToDateTime(day);
      (void)literal->SubtractFromDateTime(day);
    }
  } catch (const EvxBaseException&) {
    return 0;
  }
  std::vector<std::unique_ptr<TvxSqlNode>> copies;
  copies.push_back(RoundTrip(*literal));
  copies.push_back(literal->Clone(nullptr));
  for (auto& copy : copies) {
    VX_FUZZ_CHECK(copy->IsEqual(literal.get()));
    TvxVariant again;
    static_cast<TvxSqlLiteral&>(*copy).GetValue(nullptr, again);
    VX_FUZZ_CHECK(again == value || (value.VarType() == vxvtDouble && value.RawFloat() != value.RawFloat()));
  }
  return 0;
}
