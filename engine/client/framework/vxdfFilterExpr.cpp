// Filter expressions of the framework.
#include "vxdfFilterExpr.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "vxdfDataSet.h"
#include "vxllFormatSettings.h"
#include "vxsdDateTimeParser.h"

namespace {
// Logical type codes of constants.
enum : uint16_t {
  ctString = 1, ctDate = 2, ctBlob = 3, ctBoolean = 4, ctInt16 = 5, ctInt32 = 6, ctFloat = 7, ctBCD = 8,
  ctBytes = 9, ctTime = 10, ctTimeStamp = 11, ctWord16 = 12, ctInt64 = 18
};
enum : uint32_t { ncUnary = 1, ncBinary = 2, ncCompare = 3, ncField = 4, ncConst = 5, ncContinue = 7 };
constexpr uint16_t kTreeVersion = 2;
constexpr uint32_t kHeaderSize = 10;

uint32_t NodeSize(uint32_t cls) {
  switch (cls) {
    case ncUnary:
    case ncContinue: return 10;
    case ncBinary:
    case ncField: return 12;
    case ncConst: return 14;
    case ncCompare: return 16;
    default: return 8;
  }
}

[[noreturn]] void TooComplex() { vxdfDatabaseError(vxdfmsg::ExprTooComplex); }
[[noreturn]] void BadConst(const char* type) { vxdfDatabaseErrorFmt(nullptr, vxdfmsg::ExprBadConst, type); }

template <class T>
std::vector<uint8_t> Bytes(T v) {
  std::vector<uint8_t> b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);  // little-endian host
  return b;
}

bool IsIntegralKind(const TvxVariant& v) {
  switch (v.VarType()) {
    case vxvtSmallint:
    case vxvtInteger:
    case vxvtShortInt:
    case vxvtByte:
    case vxvtWord:
    case vxvtLongWord:
    case vxvtInt64: return true;
    default: return false;
  }
}

// The literal as a 64-bit integer; false when it is not integral.
bool LiteralInt(const TvxVariant& v, int64_t& out) {
  if (IsIntegralKind(v)) {
    out = v.AsInt64();
    return true;
  }
  if (v.VarType() == vxvtBoolean) {
    out = v.AsBoolean() ? 1 : 0;
    return true;
  }
  if (v.VarType() == vxvtDouble || v.VarType() == vxvtSingle || v.VarType() == vxvtCurrency) {
    double d = v.AsDouble();
    if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9.2e18) return false;
    out = static_cast<int64_t>(d);
    return true;
  }
  if (v.IsString()) return vxTryStrToInt64(v.AsString(), out);
  return false;
}

bool LiteralFloat(const TvxVariant& v, double& out) {
  if (v.IsString()) return vxTryStrToFloat(v.AsString(), out, vxGlobalFormatSettings());
  if (v.IsNumeric() || v.VarType() == vxvtFmtBcd) {
    out = v.AsDouble();
    return true;
  }
  return false;
}

// Date-time literal: a date-time Variant, or a text in the locale's or the
// SQL form (yyyy-mm-dd, hh:nn:ss, both).
bool LiteralDateTime(const TvxVariant& v, uint16_t code, TvxDateTime& out) {
  if (v.VarType() == vxvtDate) {
    out = v.AsDateTime();
    return true;
  }
  if (!v.IsString()) return false;
  std::string s = v.AsString();
  const TvxFormatSettings& fs = vxGlobalFormatSettings();
  try {
    switch (code) {
      case ctDate:
        if (vxTryStrToDate(s, out, fs)) return true;
        if (vxIsSqlDate(s)) {
          out = vxSqlDateToDateTime(s);
          return true;
        }
        return false;
      case ctTime:
        if (vxTryStrToTime(s, out, fs)) return true;
        if (vxIsSqlTime(s)) {
          out = vxSqlTimeToDateTime(s);
          return true;
        }
        return false;
      default:
        if (vxTryStrToDateTime(s, out, fs)) return true;
        if (vxIsSqlTimestamp(s)) {
          out = vxSqlTimestampToDateTime(s);
          return true;
        }
        if (vxIsSqlDate(s)) {
          out = vxSqlDateToDateTime(s);
          return true;
        }
        return false;
    }
  } catch (const EvxBaseException&) {
    return false;
  }
}

bool SameTextCI(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}
}  // namespace

// ---- Field-type map ------------------------------------------------------------------
const TvxFilterTypeMap& vxdfDefaultFilterTypeMap() {
  static const TvxFilterTypeMap map = [] {
    TvxFilterTypeMap m{};
    auto set = [&m](TFieldType t, uint16_t code) { m[t] = code; };
    set(ftUnknown, 0), set(ftString, 1), set(ftSmallint, 5), set(ftInteger, 6), set(ftWord, 12);
    set(ftBoolean, 4), set(ftFloat, 7), set(ftCurrency, 7), set(ftBCD, 8), set(ftDate, 2), set(ftTime, 10);
    set(ftDateTime, 11), set(ftBytes, 9), set(ftVarBytes, 15), set(ftAutoInc, 6), set(ftBlob, 3), set(ftMemo, 3);
    set(ftGraphic, 3), set(ftFmtMemo, 3), set(ftParadoxOle, 3), set(ftDBaseOle, 3), set(ftTypedBinary, 3);
    set(ftCursor, 17), set(ftFixedChar, 1), set(ftWideString, 1), set(ftLargeint, 18), set(ftADT, 20);
    set(ftArray, 21), set(ftReference, 22), set(ftDataSet, 23), set(ftOraBlob, 3), set(ftOraClob, 3);
    set(ftVariant, 0), set(ftInterface, 0), set(ftIDispatch, 0), set(ftGuid, 1), set(ftTimeStamp, 11);
    set(ftFMTBcd, 8), set(ftFixedWideChar, 1), set(ftWideMemo, 3), set(ftOraTimeStamp, 11), set(ftOraInterval, 1);
    return m;
  }();
  return map;
}

TvxFilterFieldResolver vxdfDataSetFieldResolver(TDataSet* dataSet) {
  return [dataSet](std::string_view name, TvxFilterField& out) {
    TField* f = dataSet ? dataSet->FindField(name) : nullptr;
    if (!f) return false;
    if (f->GetFieldNo() <= 0 || (f->GetFieldKind() != fkData && f->GetFieldKind() != fkInternalCalc))
      vxdfDatabaseErrorFmt(nullptr, vxdfmsg::ExprBadField, f->GetFieldName().c_str());
    out.FieldNo = f->GetFieldNo();
    out.DataType = f->GetDataType();
    out.Name = f->GetFieldName();
    return true;
  };
}

// ---- Builder ------------------------------------------------------------------------------
TFilterExpr::TFilterExpr(TvxFilterFieldResolver resolver, const TvxFilterTypeMap& typeMap, TFilterOptions options)
    : resolver_(std::move(resolver)), typeMap_(typeMap), options_(options) {}

TFilterExpr::TNode TFilterExpr::Add(Node node) {
  // F2: no node deeper than the engine evaluates.
  node.Depth = 1 + std::max(DepthOf(node.Left), DepthOf(node.Right));
  if (node.Depth > vxdfMaxFilterDepth) TooComplex();
  if (nodes_.size() >= 0xFFFF / 8) TooComplex();
  nodes_.push_back(std::move(node));
  return static_cast<TNode>(nodes_.size() - 1);
}

TFilterExpr::TNode TFilterExpr::NewFieldNode(std::string_view name) {
  Node n;
  n.Class = ncField;
  if (!resolver_ || !resolver_(name, n.Field))
    vxdfDatabaseErrorFmt(nullptr, vxdfmsg::FieldNotFound, std::string(name).c_str());
  if (n.Field.FieldNo <= 0 || n.Field.FieldNo > 0xFFFF)
    vxdfDatabaseErrorFmt(nullptr, vxdfmsg::ExprBadField, std::string(name).c_str());
  if (n.Field.DataType >= vxdfFieldTypeCount) vxdfDatabaseErrorFmt(nullptr, vxdfmsg::ExprBadField, std::string(name).c_str());
  if (n.Field.Name.empty()) n.Field.Name = name;
  return Add(std::move(n));
}

TFilterExpr::TNode TFilterExpr::NewConstNode(const TvxVariant& value) {
  Node n;
  n.Class = ncConst;
  n.Literal = value;
  return Add(std::move(n));
}

TFilterExpr::TNode TFilterExpr::NewConstantCondition(bool value) {
  Node n;
  n.Class = ncContinue;
  n.Op = value ? 1 : 0;
  return Add(std::move(n));
}

TFilterExpr::TNode TFilterExpr::NewCompareNode(std::string_view fieldName, TCANOperator op, const TvxVariant& value) {
  TNode field = NewFieldNode(fieldName);
  if (value.IsNull() || value.IsEmpty()) {
    if (op == coEQ) return NewNode(coISBLANK, field);
    if (op == coNE) return NewNode(coNOTBLANK, field);
  }
  return NewNode(op, field, NewConstNode(value));
}

bool TFilterExpr::IsText(TNode constant) const {
  const Node& n = nodes_[static_cast<size_t>(constant)];
  return n.Class == ncConst && n.Typed && n.ConstType == ctString;
}

void TFilterExpr::TypeConstant(TNode constant, const TvxFilterField* field) {
  Node& n = nodes_[static_cast<size_t>(constant)];
  if (n.Class != ncConst || n.Typed) return;
  const TvxVariant& v = n.Literal;
  uint16_t code;
  if (field) {
    code = typeMap_[field->DataType];
  } else if (v.IsString()) {
    code = ctString;
  } else if (v.VarType() == vxvtBoolean) {
    code = ctBoolean;
  } else if (IsIntegralKind(v)) {
    code = ctInt64;
  } else if (v.VarType() == vxvtDate) {
    code = ctTimeStamp;
  } else {
    code = ctFloat;
  }
  if (v.IsNull() || v.IsEmpty()) BadConst("Null");
  const char* typeName = field ? vxdfFieldTypeName(field->DataType) : "literal";
  std::vector<uint8_t> data;
  switch (code) {
    case ctString: {
      std::string s;
      if (v.VarType() == vxvtBoolean)
        s = v.AsBoolean() ? "True" : "False";
      else
        s = v.AsString();
      if (s.find('\0') != std::string::npos) BadConst(typeName);
      data.assign(s.begin(), s.end());
      data.push_back(0);
      break;
    }
    case ctBoolean: {
      bool b;
      if (v.VarType() == vxvtBoolean)
        b = v.AsBoolean();
      else if (v.IsString() && (SameTextCI(v.AsString(), "True") || SameTextCI(v.AsString(), "False")))
        b = SameTextCI(v.AsString(), "True");
      else {
        int64_t i;
        if (!LiteralInt(v, i) || (i != 0 && i != 1)) BadConst(typeName);
        b = i != 0;
      }
      data = Bytes<uint16_t>(b ? 1 : 0);
      break;
    }
    case ctInt16:
    case ctInt32:
    case ctWord16:
    case ctInt64: {
      int64_t i;
      if (!LiteralInt(v, i)) BadConst(typeName);
      if (code == ctInt16) {
        if (i < INT16_MIN || i > INT16_MAX) BadConst(typeName);
        data = Bytes<int16_t>(static_cast<int16_t>(i));
      } else if (code == ctWord16) {
        if (i < 0 || i > UINT16_MAX) BadConst(typeName);
        data = Bytes<uint16_t>(static_cast<uint16_t>(i));
      } else if (code == ctInt32) {
        if (i < INT32_MIN || i > INT32_MAX) BadConst(typeName);
        data = Bytes<int32_t>(static_cast<int32_t>(i));
      } else {
        data = Bytes<int64_t>(i);
      }
      break;
    }
    case ctFloat:
    case ctBCD: {
      double d;
      if (!LiteralFloat(v, d)) BadConst(typeName);
      code = ctFloat;  // the evaluator reads BCD values against float constants
      data = Bytes<double>(d);
      break;
    }
    case ctDate:
    case ctTime:
    case ctTimeStamp: {
      TvxDateTime dt;
      if (!LiteralDateTime(v, code, dt)) BadConst(typeName);
      if (code == ctDate)
        data = Bytes<int32_t>(vxDateTimeToTimeStamp(dt).Date);
      else if (code == ctTime)
        data = Bytes<int32_t>(vxDateTimeToTimeStamp(dt).Time);
      else
        data = Bytes<double>(vxTimeStampToMSecs(vxDateTimeToTimeStamp(dt)));
      break;
    }
    default:
      if (field) vxdfDatabaseErrorFmt(nullptr, vxdfmsg::ExprBadField, field->Name.c_str());
      BadConst(typeName);
  }
  n.ConstType = code;
  n.ConstData = std::move(data);
  n.Typed = true;
}

TFilterExpr::TNode TFilterExpr::NewNode(TCANOperator op, TNode left, TNode right) {
  auto valid = [this](TNode x) { return x >= 0 && static_cast<size_t>(x) < nodes_.size(); };
  Node n;
  n.Op = op;
  switch (op) {
    case coAND:
    case coOR:
      if (!valid(left) || !valid(right)) vxdfDatabaseError(vxdfmsg::ExprIncorrect);
      n.Class = ncBinary;
      n.Left = left;
      n.Right = right;
      return Add(std::move(n));
    case coNOT:
    case coISBLANK:
    case coNOTBLANK:
      if (!valid(left)) vxdfDatabaseError(vxdfmsg::ExprIncorrect);
      n.Class = ncUnary;
      n.Left = left;
      return Add(std::move(n));
    case coEQ:
    case coNE:
    case coGT:
    case coLT:
    case coGE:
    case coLE:
    case coLIKE: {
      if (!valid(left) || !valid(right)) vxdfDatabaseError(vxdfmsg::ExprIncorrect);
      Node* l = &nodes_[static_cast<size_t>(left)];
      Node* r = &nodes_[static_cast<size_t>(right)];
      if (l->Class == ncConst && r->Class == ncField && op != coLIKE) {
        // The evaluator types by the left operand: the field goes left.
        std::swap(left, right);
        switch (op) {
          case coGT: op = coLT; break;
          case coLT: op = coGT; break;
          case coGE: op = coLE; break;
          case coLE: op = coGE; break;
          default: break;
        }
        n.Op = op;
        l = &nodes_[static_cast<size_t>(left)];
        r = &nodes_[static_cast<size_t>(right)];
      }
      const TvxFilterField* lf = l->Class == ncField ? &l->Field : nullptr;
      const TvxFilterField* rf = r->Class == ncField ? &r->Field : nullptr;
      TvxFilterField lfCopy, rfCopy;
      if (lf) lfCopy = *lf, lf = &lfCopy;
      if (rf) rfCopy = *rf, rf = &rfCopy;
      TypeConstant(left, rf);
      TypeConstant(right, lf);
      n.Class = (options_ & foCaseInsensitive) || op == coLIKE ? ncCompare : ncBinary;
      n.IgnoreCase = (options_ & foCaseInsensitive) != 0;
      n.Left = left;
      n.Right = right;
      return Add(std::move(n));
    }
  }
  vxdfDatabaseError(vxdfmsg::ExprIncorrect);
}

void TFilterExpr::SetPartial(TNode compare) {
  if (compare < 0 || static_cast<size_t>(compare) >= nodes_.size()) return;
  Node& n = nodes_[static_cast<size_t>(compare)];
  if ((n.Class != ncBinary && n.Class != ncCompare) || n.Op == coAND || n.Op == coOR) return;
  if (n.Right < 0 || !IsText(n.Right)) return;
  const Node& c = nodes_[static_cast<size_t>(n.Right)];
  size_t len = c.ConstData.size() - 1;  // without the terminator
  n.Class = ncCompare;
  n.Partial = static_cast<uint16_t>(std::min<size_t>(len, 0xFFFF));
}

std::vector<uint8_t> TFilterExpr::GetFilterData(TNode root) const {
  if (root < 0 || static_cast<size_t>(root) >= nodes_.size()) return {};
  // Pre-order: each node before its operands (F3), root at offset 0.
  std::vector<TNode> order;
  std::vector<uint32_t> offset(nodes_.size(), 0);
  std::vector<TNode> stack{root};
  uint32_t at = 0;
  std::vector<bool> placed(nodes_.size(), false);
  while (!stack.empty()) {
    TNode x = stack.back();
    stack.pop_back();
    if (placed[static_cast<size_t>(x)]) continue;  // shared operands are written once
    placed[static_cast<size_t>(x)] = true;
    const Node& n = nodes_[static_cast<size_t>(x)];
    offset[static_cast<size_t>(x)] = at;
    at += NodeSize(n.Class);
    order.push_back(x);
    if (n.Right >= 0) stack.push_back(n.Right);
    if (n.Left >= 0) stack.push_back(n.Left);
  }
  uint32_t nodeStart = kHeaderSize;
  uint32_t poolStart = nodeStart + at;
  // Literal pool: field names and constant values.
  std::vector<uint8_t> pool;
  std::vector<uint32_t> literal(nodes_.size(), 0);
  for (TNode x : order) {
    const Node& n = nodes_[static_cast<size_t>(x)];
    if (n.Class == ncField) {
      literal[static_cast<size_t>(x)] = static_cast<uint32_t>(pool.size());
      pool.insert(pool.end(), n.Field.Name.begin(), n.Field.Name.end());
      pool.push_back(0);
    } else if (n.Class == ncConst) {
      if (!n.Typed) vxdfDatabaseError(vxdfmsg::ExprIncorrect);  // a constant standing alone
      literal[static_cast<size_t>(x)] = static_cast<uint32_t>(pool.size());
      pool.insert(pool.end(), n.ConstData.begin(), n.ConstData.end());
    }
  }
  uint32_t total = poolStart + static_cast<uint32_t>(pool.size());
  if (total > 0xFFFF) TooComplex();
  std::vector<uint8_t> out(total, 0);
  auto w16 = [&out](uint32_t p, uint32_t v) {
    out[p] = static_cast<uint8_t>(v);
    out[p + 1] = static_cast<uint8_t>(v >> 8);
  };
  auto w32 = [&](uint32_t p, uint32_t v) {
    w16(p, v & 0xFFFF);
    w16(p + 2, v >> 16);
  };
  w16(0, kTreeVersion);
  w16(2, total);
  w16(4, static_cast<uint32_t>(order.size()));
  w16(6, nodeStart);
  w16(8, poolStart);
  for (TNode x : order) {
    const Node& n = nodes_[static_cast<size_t>(x)];
    uint32_t p = nodeStart + offset[static_cast<size_t>(x)];
    w32(p, n.Class);
    w32(p + 4, n.Op);
    auto off = [&](TNode c) { return offset[static_cast<size_t>(c)]; };
    switch (n.Class) {
      case ncUnary: w16(p + 8, off(n.Left)); break;
      case ncBinary:
        w16(p + 8, off(n.Left));
        w16(p + 10, off(n.Right));
        break;
      case ncCompare:
        w16(p + 8, n.IgnoreCase ? 1 : 0);
        w16(p + 10, n.Partial);
        w16(p + 12, off(n.Left));
        w16(p + 14, off(n.Right));
        break;
      case ncField:
        w16(p + 8, static_cast<uint32_t>(n.Field.FieldNo));
        w16(p + 10, literal[static_cast<size_t>(x)]);
        break;
      case ncConst:
        w16(p + 8, n.ConstType);
        w16(p + 10, static_cast<uint32_t>(n.ConstData.size()));
        w16(p + 12, literal[static_cast<size_t>(x)]);
        break;
      case ncContinue: w16(p + 8, n.Op); break;
      default: break;
    }
  }
  if (!pool.empty()) std::memcpy(out.data() + poolStart, pool.data(), pool.size());
  return out;
}

// ---- Parser ---------------------------------------------------------------------------------
TExprParser::TExprParser(TFilterExpr& builder, std::string_view text) : b_(builder), text_(text) {}

std::string TExprParser::Describe() const {
  switch (token_.Kind) {
    case Tok::End: return "end of expression";
    case Tok::Text: return "'" + token_.Text + "'";
    default: return "'" + token_.Text + "'";
  }
}

void TExprParser::Next() {
  // F1: every read is checked against the text's end.
  auto at = [this](size_t i) -> char { return i < text_.size() ? text_[i] : '\0'; };
  while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  token_ = Token();
  if (pos_ >= text_.size()) return;
  char c = text_[pos_];
  if (c == '\'') {
    std::string s;
    size_t i = pos_ + 1;
    for (;;) {
      if (i >= text_.size()) vxdfDatabaseError(vxdfmsg::ExprStringError);
      if (text_[i] == '\'') {
        if (at(i + 1) == '\'') {
          s.push_back('\'');
          i += 2;
          continue;
        }
        ++i;
        break;
      }
      s.push_back(text_[i++]);
    }
    pos_ = i;
    token_.Kind = Tok::Text;
    token_.Text = std::move(s);
    return;
  }
  if (c == '[' || c == '"') {
    char close = c == '[' ? ']' : '"';
    size_t end = text_.find(close, pos_ + 1);
    if (end == std::string_view::npos) vxdfDatabaseError(vxdfmsg::ExprNameError);
    token_.Kind = Tok::Name;
    token_.Text = std::string(text_.substr(pos_ + 1, end - pos_ - 1));
    pos_ = end + 1;
    return;
  }
  if (std::isdigit(static_cast<unsigned char>(c)) || (c == '.' && std::isdigit(static_cast<unsigned char>(at(pos_ + 1))))) {
    size_t i = pos_;
    while (std::isdigit(static_cast<unsigned char>(at(i)))) ++i;
    if (at(i) == '.') {
      ++i;
      while (std::isdigit(static_cast<unsigned char>(at(i)))) ++i;
    }
    if ((at(i) == 'e' || at(i) == 'E') &&
        (std::isdigit(static_cast<unsigned char>(at(i + 1))) ||
         ((at(i + 1) == '+' || at(i + 1) == '-') && std::isdigit(static_cast<unsigned char>(at(i + 2)))))) {
      i += 2;
      while (std::isdigit(static_cast<unsigned char>(at(i)))) ++i;
    }
    token_.Kind = Tok::Number;
    token_.Text = std::string(text_.substr(pos_, i - pos_));
    pos_ = i;
    return;
  }
  if (std::isalpha(static_cast<unsigned char>(c)) || c == '_' || static_cast<unsigned char>(c) >= 0x80) {
    size_t i = pos_;
    while (i < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[i])) || text_[i] == '_' ||
                                text_[i] == '$' || text_[i] == '.' || static_cast<unsigned char>(text_[i]) >= 0x80))
      ++i;
    std::string word(text_.substr(pos_, i - pos_));
    pos_ = i;
    std::string upper = word;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    static const char* const kKeywords[] = {"AND", "OR", "NOT", "IS", "NULL", "LIKE", "TRUE", "FALSE", "IN"};
    for (const char* k : kKeywords)
      if (upper == k) {
        token_.Kind = Tok::Keyword;
        token_.Text = upper;
        return;
      }
    token_.Kind = Tok::Name;
    token_.Text = std::move(word);
    return;
  }
  if (c == '(' || c == ')') {
    token_.Kind = c == '(' ? Tok::LParen : Tok::RParen;
    token_.Text = std::string(1, c);
    ++pos_;
    return;
  }
  if (c == '<' || c == '>' || c == '=' || c == '!') {
    std::string op(1, c);
    char d = at(pos_ + 1);
    if ((c == '<' && (d == '>' || d == '=')) || (c == '>' && d == '=') || (c == '!' && d == '=')) op.push_back(d);
    if (op == "!") {
      token_.Kind = Tok::Other;
      token_.Text = op;
      ++pos_;
      return;
    }
    token_.Kind = Tok::Op;
    token_.Text = op;
    pos_ += op.size();
    return;
  }
  token_.Kind = Tok::Other;
  token_.Text = std::string(1, c);
  ++pos_;
}

TFilterExpr::TNode TExprParser::Parse() {
  Next();
  if (token_.Kind == Tok::End) return -1;
  TFilterExpr::TNode root = ParseOr(0);
  if (token_.Kind != Tok::End) vxdfDatabaseError(vxdfmsg::ExprTermination);
  const auto& n = b_.nodes_[static_cast<size_t>(root)];
  if (n.Class == ncConst || n.Class == ncField) vxdfDatabaseError(vxdfmsg::ExprIncorrect);
  return root;
}

TFilterExpr::TNode TExprParser::ParseOr(int depth) {
  if (depth > vxdfMaxFilterDepth) TooComplex();
  TFilterExpr::TNode left = ParseAnd(depth + 1);
  while (IsKeyword("OR")) {
    Next();
    left = b_.NewNode(coOR, left, ParseAnd(depth + 1));
  }
  return left;
}

TFilterExpr::TNode TExprParser::ParseAnd(int depth) {
  if (depth > vxdfMaxFilterDepth) TooComplex();
  TFilterExpr::TNode left = ParseNot(depth + 1);
  while (IsKeyword("AND")) {
    Next();
    left = b_.NewNode(coAND, left, ParseNot(depth + 1));
  }
  return left;
}

TFilterExpr::TNode TExprParser::ParseNot(int depth) {
  if (depth > vxdfMaxFilterDepth) TooComplex();
  if (IsKeyword("NOT")) {
    Next();
    return b_.NewNode(coNOT, ParseNot(depth + 1));
  }
  return ParsePredicate(depth + 1);
}

TFilterExpr::TNode TExprParser::Compare(TCANOperator op, TFilterExpr::TNode left, TFilterExpr::TNode right) {
  auto& nodes = b_.nodes_;
  auto isNull = [&](TFilterExpr::TNode x) {
    const auto& n = nodes[static_cast<size_t>(x)];
    return n.Class == ncConst && !n.Typed && n.Literal.IsNull();
  };
  if (isNull(right) || isNull(left)) {
    TFilterExpr::TNode other = isNull(right) ? left : right;
    if (isNull(other) || (op != coEQ && op != coNE)) vxdfDatabaseError(vxdfmsg::ExprIncorrect);
    return b_.NewNode(op == coEQ ? coISBLANK : coNOTBLANK, other);
  }
  // A text constant ending in '*' compares as a prefix.
  TFilterExpr::TNode constant = nodes[static_cast<size_t>(right)].Class == ncConst ? right
                                : nodes[static_cast<size_t>(left)].Class == ncConst ? left
                                                                                     : -1;
  TFilterExpr::TNode field = nodes[static_cast<size_t>(left)].Class == ncField ? left
                             : nodes[static_cast<size_t>(right)].Class == ncField ? right
                                                                                  : -1;
  bool textField = field >= 0 && b_.typeMap_[nodes[static_cast<size_t>(field)].Field.DataType] == ctString;
  bool partial = false;
  if (constant >= 0 && textField && (op == coEQ || op == coNE) && !(b_.options_ & foNoPartialCompare)) {
    auto& lit = nodes[static_cast<size_t>(constant)].Literal;
    if (lit.IsString()) {
      std::string s = lit.AsString();
      if (s.size() > 1 && s.back() == '*') {
        s.pop_back();
        lit = TvxVariant::AnsiString(s);
        partial = true;
      }
    }
  }
  TFilterExpr::TNode n = b_.NewNode(op, left, right);
  if (partial) b_.SetPartial(n);
  return n;
}

TFilterExpr::TNode TExprParser::Like(TFilterExpr::TNode left, bool negate) {
  if (token_.Kind != Tok::Text) vxdfDatabaseErrorFmt(nullptr, vxdfmsg::ExprExpected, Describe().c_str());
  std::string pattern = token_.Text;
  Next();
  bool lead = !pattern.empty() && pattern.front() == '%';
  bool trail = pattern.size() > (lead ? 1u : 0u) && pattern.back() == '%';
  std::string core = pattern.substr(lead ? 1 : 0, pattern.size() - (lead ? 1 : 0) - (trail ? 1 : 0));
  if (core.find_first_of("%_") != std::string::npos || (lead && !trail) || core.empty())
    vxdfDatabaseErrorFmt(nullptr, vxdfmsg::ExprNotSupported, ("LIKE '" + pattern + "'").c_str());
  TFilterExpr::TNode constant = b_.NewConstNode(TvxVariant::AnsiString(core));
  TFilterExpr::TNode n;
  if (lead) {
    n = b_.NewNode(coLIKE, left, constant);
  } else {
    n = b_.NewNode(coEQ, left, constant);
    if (trail) b_.SetPartial(n);
  }
  if (!b_.IsText(b_.nodes_[static_cast<size_t>(n)].Right)) vxdfDatabaseError(vxdfmsg::ExprTypeMismatch);
  return negate ? b_.NewNode(coNOT, n) : n;
}

TFilterExpr::TNode TExprParser::ParsePredicate(int depth) {
  if (depth > vxdfMaxFilterDepth) TooComplex();
  TFilterExpr::TNode left = ParseOperand(depth + 1);
  if (token_.Kind == Tok::Op) {
    std::string op = token_.Text;
    Next();
    TFilterExpr::TNode right = ParseOperand(depth + 1);
    TCANOperator code = op == "=" ? coEQ : (op == "<>" || op == "!=") ? coNE : op == "<" ? coLT : op == ">" ? coGT
                                       : op == "<=" ? coLE : coGE;
    return Compare(code, left, right);
  }
  if (IsKeyword("IS")) {
    Next();
    bool negate = false;
    if (IsKeyword("NOT")) {
      negate = true;
      Next();
    }
    if (!IsKeyword("NULL")) vxdfDatabaseErrorFmt(nullptr, vxdfmsg::ExprExpected, Describe().c_str());
    Next();
    return b_.NewNode(negate ? coNOTBLANK : coISBLANK, left);
  }
  if (IsKeyword("LIKE")) {
    Next();
    return Like(left, false);
  }
  if (IsKeyword("NOT")) {
    Next();
    if (!IsKeyword("LIKE")) vxdfDatabaseErrorFmt(nullptr, vxdfmsg::ExprExpected, Describe().c_str());
    Next();
    return Like(left, true);
  }
  if (IsKeyword("IN")) vxdfDatabaseErrorFmt(nullptr, vxdfmsg::ExprNotSupported, "IN");
  if (token_.Kind == Tok::Other && std::strchr("+-*/", token_.Text[0]))
    vxdfDatabaseErrorFmt(nullptr, vxdfmsg::ExprNotSupported, token_.Text.c_str());
  // An operand standing alone.
  auto& n = b_.nodes_[static_cast<size_t>(left)];
  if (n.Class == ncField) {
    if (n.Field.DataType != ftBoolean) vxdfDatabaseError(vxdfmsg::ExprTypeMismatch);
    return b_.NewNode(coEQ, left, b_.NewConstNode(TvxVariant(true)));
  }
  if (n.Class == ncConst) {
    if (n.Literal.VarType() == vxvtBoolean) {
      bool value = n.Literal.AsBoolean();
      return b_.NewConstantCondition(value);
    }
    vxdfDatabaseError(vxdfmsg::ExprTypeMismatch);
  }
  return left;
}

TFilterExpr::TNode TExprParser::ParseOperand(int depth) {
  if (depth > vxdfMaxFilterDepth) TooComplex();
  switch (token_.Kind) {
    case Tok::LParen: {
      Next();
      TFilterExpr::TNode inner = ParseOr(depth + 1);
      if (token_.Kind != Tok::RParen) vxdfDatabaseErrorFmt(nullptr, vxdfmsg::ExprNoRParen, Describe().c_str());
      Next();
      return inner;
    }
    case Tok::Name: {
      std::string name = token_.Text;
      Next();
      if (token_.Kind == Tok::LParen) vxdfDatabaseErrorFmt(nullptr, vxdfmsg::ExprNotSupported, (name + "()").c_str());
      return b_.NewFieldNode(name);
    }
    case Tok::Text: {
      TFilterExpr::TNode n = b_.NewConstNode(TvxVariant::AnsiString(token_.Text));
      Next();
      return n;
    }
    case Tok::Number: {
      std::string s = token_.Text;
      Next();
      int64_t i;
      if (s.find_first_of(".eE") == std::string::npos && vxTryStrToInt64(s, i)) return b_.NewConstNode(TvxVariant(i));
      TvxFormatSettings fs = vxGlobalFormatSettings();
      fs.DecimalSeparator = '.';
      double d;
      if (!vxTryStrToFloat(s, d, fs)) vxdfDatabaseErrorFmt(nullptr, vxdfmsg::ExprInvalidChar, s.c_str());
      return b_.NewConstNode(TvxVariant(d));
    }
    case Tok::Keyword:
      if (token_.Text == "TRUE" || token_.Text == "FALSE") {
        bool v = token_.Text == "TRUE";
        Next();
        return b_.NewConstNode(TvxVariant(v));
      }
      if (token_.Text == "NULL") {
        Next();
        return b_.NewConstNode(TvxVariant::Null());
      }
      vxdfDatabaseErrorFmt(nullptr, vxdfmsg::ExprExpected, Describe().c_str());
    case Tok::Other:
      if (token_.Text == "-") {
        // A negative number.
        Next();
        if (token_.Kind != Tok::Number) vxdfDatabaseErrorFmt(nullptr, vxdfmsg::ExprNotSupported, "-");
        token_.Text = "-" + token_.Text;
        return ParseOperand(depth + 1);
      }
      if (std::strchr("+*/", token_.Text[0]))
        vxdfDatabaseErrorFmt(nullptr, vxdfmsg::ExprNotSupported, token_.Text.c_str());
      vxdfDatabaseErrorFmt(nullptr, vxdfmsg::ExprInvalidChar, token_.Text.c_str());
    default: vxdfDatabaseErrorFmt(nullptr, vxdfmsg::ExprExpected, Describe().c_str());
  }
}

std::vector<uint8_t> vxdfParseFilter(std::string_view text, const TvxFilterFieldResolver& resolver,
                                     const TvxFilterTypeMap& typeMap, TFilterOptions options) {
  TFilterExpr builder(resolver, typeMap, options);
  TExprParser parser(builder, text);
  TFilterExpr::TNode root = parser.Parse();
  return root < 0 ? std::vector<uint8_t>() : builder.GetFilterData(root);
}
