// Value expressions: the expression node base and the factor, term and simple-expression nodes.
#include "vxsqlCondExp.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "vxllFiler.h"
#include "vxllFormatSettings.h"
#include "vxllStreams.h"
#include "vxllWideStrings.h"
#include "vxsqlBaseScript.h"
#include "vxsqlCondExpTypes.h"
#include "vxsqlCondition.h"
#include "vxsqlVariantOps.h"

namespace {

std::u16string ceWide(const std::string& s) { return vxStringToWideString(s); }

bool ceIsBlobType(uint8_t t) { return t == vxtBlob || t == vxtBlobMemo || t == vxtBlobGraphic || t == vxtBlobWideMemo; }

// The bytes of a value for byte concatenation: a byte array's bytes, else
// the bytes of its 8-bit text.
std::vector<uint8_t> ceBytes(const TvxVariant& v) {
  if (v.IsByteArray()) return v.RawBytes();
  std::string s = v.AsString();
  return std::vector<uint8_t>(s.begin(), s.end());
}

}  // namespace

// Left and right joined as bytes: a new byte array with bounds 1 to n.
TvxVariant vxSqlConcatBytes(const TvxVariant& left, const TvxVariant& right) {
  std::vector<uint8_t> bytes = ceBytes(left);
  std::vector<uint8_t> r = ceBytes(right);
  bytes.insert(bytes.end(), r.begin(), r.end());
  return TvxVariant::ByteArray(bytes);
}

// ---- TvxSqlExprNode ------------------------------------------------------------------------

bool TvxSqlExprNode::IsConstant(TvxSqlContext* context) {
  if (ConstantDetermined == 0) DetermineConstant(context);
  return Constant != 0;
}

void TvxSqlExprNode::RaiseOperandMismatch(PToken token) {
  if (token == nullptr) StatementError("Operator/operand mismatch");
  StatementError("Operator/operand mismatch " + vxSqlTokenPositionText(token));
}

// ---- TvxSqlFac -----------------------------------------------------------------------------------

uint8_t TvxSqlFac::GetResultType(TvxSqlContext* context) {
  if (TypeResolved == 0) ResolveType(context);
  return ResultType;
}

void TvxSqlFac::ResolveType(TvxSqlContext* context) {
  if (Negated != 0 && !vxSqlIsNumericType(ResultType)) RaiseOperandMismatch(nullptr);
  TypeResolved = 1;
}

bool TvxSqlFac::IsNull(TvxSqlContext* context) {
  TvxVariant v;
  GetValue(context, v);
  return v.IsNull();
}

void TvxSqlFac::fcApplyMinus(TvxVariant& value) const {
  if (Negated != 0 && !value.IsNull()) value = vxSqlVarNeg(value);
}

// ---- TvxSqlFacOperand ---------------------------------------------------------------------

void TvxSqlFacOperand::SetOperand(std::unique_ptr<TvxSqlNode> operand) { Operand = std::move(operand); }

void TvxSqlFacOperand::foCheckOperand() const {
  if (!Operand) StatementError("Operand missing in expression");
}

int32_t TvxSqlFacOperand::GetResultSize(TvxSqlContext* context) {
  foCheckOperand();
  return Operand->GetResultSize(context);
}

int32_t TvxSqlFacOperand::GetResultDecimals(TvxSqlContext* context) {
  foCheckOperand();
  return Operand->GetResultDecimals(context);
}

void TvxSqlFacOperand::ResolveType(TvxSqlContext* context) {
  foCheckOperand();
  ResultType = Operand->GetResultType(context);
  TvxSqlFac::ResolveType(context);
}

void TvxSqlFacOperand::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlFacOperand&>(source);
  Operator = s.Operator;
  Negated = s.Negated;
  Token = s.Token;
  Operand = s.Operand ? s.Operand->Clone(this) : nullptr;
}

bool TvxSqlFacOperand::IsEqual(const TvxSqlNode* other) const {
  if (other == nullptr || &other->GetClassInfo() != &GetClassInfo()) return false;
  const auto* o = static_cast<const TvxSqlFacOperand*>(other);
  if (o->Operator != Operator || o->Negated != Negated) return false;
  if (!Operand || !o->Operand) return !Operand && !o->Operand;
  return Operand->IsEqual(o->Operand.get());
}

void TvxSqlFacOperand::LoadFromStream(TvxSqlPSMReader& reader) {
  int32_t op = reader.ReadInteger();
  if (op < 0 || op > 1) throw EvxSqlPSMException::CreateCode(15498);
  Operator = static_cast<uint8_t>(op);
  Negated = reader.ReadBoolean() ? 1 : 0;
  Operand = reader.ReadNodeOf(this, foOperandClass());
}

void TvxSqlFacOperand::SaveToStream(TvxSqlPSMWriter& writer) const {
  foCheckOperand();
  writer.WriteInteger(Operator);
  writer.WriteBoolean(Negated != 0);
  writer.WriteNode(*Operand);
}

void TvxSqlFacOperand::GetSQL(std::u16string& text) const {
  std::u16string inner;
  if (Operand) Operand->GetSQL(inner);
  text = foParenthesised() ? fcPrefix() + u" (" + inner + u")" : fcPrefix() + inner;
}

void TvxSqlFacOperand::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) {
  callback(userData, this, data);
  if (Operand) Operand->EnumNodes(callback, userData, data, deep);
}

// ---- TvxSqlFacLit ---------------------------------------------------------------------------

void TvxSqlFacLit::DetermineConstant(TvxSqlContext* context) {
  foCheckOperand();
  if (vxSqlNodeIs(Literal(), &TvxSqlIntervalLiteral::ClassInfo())) {
    ConstantDetermined = 1;
    Constant = 0;
    return;
  }
  TvxVariant v;
  Literal()->GetValue(context, v);
  fcApplyMinus(v);
  ConstValue = v;
  Constant = 1;
  ConstantDetermined = 1;
}

void TvxSqlFacLit::GetValue(TvxSqlContext* context, TvxVariant& value) {
  if (IsConstant(context)) {
    value = ConstValue;
    return;
  }
  Literal()->GetValue(context, value);
  fcApplyMinus(value);
}

bool TvxSqlFacLit::IsNullLiteral() { return vxSqlNodeIs(Literal(), &TvxSqlNullLiteral::ClassInfo()); }

// ---- TvxSqlFacColumn -------------------------------------------------------------------------

void TvxSqlFacColumn::GetValue(TvxSqlContext* context, TvxVariant& value) {
  foCheckOperand();
  Ref()->GetValue(context, value);
  fcApplyMinus(value);
}

bool TvxSqlFacColumn::SetColumnRef(const std::string& table, const std::string& column) {
  if (!IsPlainColumn()) return false;
  Ref()->sfrSetTableName(table);
  Ref()->sfrSetFieldName(column);
  return true;
}

bool TvxSqlFacColumn::GetColumnRef(std::string& table, std::string& column) {
  if (!IsPlainColumn()) return false;
  table = Ref()->sfrGetTableName();
  column = Ref()->sfrGetFieldName();
  return true;
}

bool TvxSqlFacColumn::GetFullColumnRef(std::string& prefix, std::string& table, std::string& column) {
  if (!IsPlainColumn()) return false;
  prefix = Ref()->sfrGetPrefix();
  table = Ref()->sfrGetTableName();
  column = Ref()->sfrGetFieldName();
  return true;
}

TvxSqlFieldProxy* TvxSqlFacColumn::GetFieldProxy(TvxSqlContext* context) {
  if (!IsPlainColumn() || Negated != 0) return nullptr;
  return Ref()->GetField(context, false);
}

bool TvxSqlFacColumn::IsFieldOf(TvxSqlContext* context, TvxSqlTableProxy* table, uint8_t& direct,
                                TvxSqlFieldProxy*& field) {
  return Ref()->IsFieldOf(context, table, false, false, direct, field);
}

void TvxSqlFacColumn::Unbind() {
  if (Ref() != nullptr) Ref()->Unbind();
  TvxSqlFac::Unbind();
}

// ---- TvxSqlFacParm ----------------------------------------------------------------------------

TvxSqlFacParm::TvxSqlFacParm(TvxSqlNode* parent) : TvxSqlFac(parent) {
  if (TvxSqlRootNode* root = GetRootNode()) {
    Number = root->srnGetParamCount();
    root->AddParam();
  }
}

bool TvxSqlFacParm::fpFetch() {
  TvxSqlRootNode* root = GetRootNode();
  if (root == nullptr || root->srnGetParamCount() == 0)
    throw EvxBaseException::CreateMsg(
        "No parameter values specified for query. Verify that the parameters listed in the TvxQuery.Params "
        "property matches the parameters specified in the TvxQuery.SQL property.");
  value_ = root->srnGetParamValue(Number);
  return value_ != nullptr;
}

namespace {

// The typed-value envelope of a BLOB parameter: a filer string "vxenv", the
// field type and, for short strings, the length and the bytes. Answers
// false when the bytes carry no envelope mark. The bytes come from the
// client: every read is bounded by the array (the filer reader raises on a
// short stream) and the length is checked against the bytes left.
bool fpReadEnvelope(const std::vector<uint8_t>& bytes, uint8_t& type, TvxVariant& value) {
  static const char kMark[] = "vxenv";
  if (bytes.size() < 7 || std::memcmp(bytes.data() + 2, kMark, 5) != 0) return false;
  std::vector<uint8_t> copy(bytes);
  TvxStaticMemoryStream stream(copy.data(), static_cast<int32_t>(copy.size()));
  TvxReader reader(&stream);
  (void)reader.ReadString();
  int32_t fieldType = reader.ReadInteger();
  if (fieldType < 0 || fieldType > vxtFmtBCD) throw EvxBaseException::CreateMsg("Invalid typed parameter value");
  type = static_cast<uint8_t>(fieldType);
  if (type == vxtShortString) {
    int32_t length = reader.ReadInteger();
    if (length <= 0) {
      value = TvxVariant();
    } else {
      if (static_cast<int64_t>(length) > stream.GetSize() - reader.GetPosition())
        throw EvxBaseException::CreateMsg("Invalid typed parameter value");
      std::string text(static_cast<size_t>(length), '\0');
      reader.Read(text.data(), length);
      value = TvxVariant::AnsiString(text);
    }
  }
  return true;
}

}  // namespace

uint8_t TvxSqlFacParm::GetResultType(TvxSqlContext* context) {
  if (ownTypeResolved_ != 0) return ownType_;
  if (!fpFetch()) return vxtInterval;
  uint8_t type = GetRootNode()->srnGetParamType(Number);
  if (type == vxtBlob) {
    if (value_->IsByteArray()) {
      TvxVariant unpacked = *value_;
      uint8_t envType = vxtBlob;
      if (fpReadEnvelope(value_->RawBytes(), envType, unpacked)) {
        type = envType;
        if (type == vxtShortString) {
          envelope_ = unpacked;
          value_ = &envelope_;
        }
      }
    } else {
      type = vxtInterval;
    }
  }
  ownType_ = type;
  ownTypeResolved_ = 1;
  return ownType_;
}

void TvxSqlFacParm::ResolveType(TvxSqlContext* context) {
  ResultType = GetResultType(context);
  TvxSqlFac::ResolveType(context);
}

int32_t TvxSqlFacParm::GetResultSize(TvxSqlContext* context) {
  uint8_t t = GetResultType(context);
  if (value_ == nullptr || value_->IsNull() || value_->IsEmpty()) return 0;
  if (t == vxtBlob) return value_->IsByteArray() ? std::max(0, value_->HighBound()) : 0;
  if (t == vxtNullString || t == vxtWideString) return static_cast<int32_t>(value_->AsString().size());
  return 0;
}

TvxLocaleDescriptor* TvxSqlFacParm::GetLocaleDescriptor(TvxSqlContext* context) {
  TvxSqlRootNode* root = GetRootNode();
  TvxLocaleDescriptor* l = root != nullptr && root->srnGetParamCount() > 0 ? root->srnGetParamLocale(Number) : nullptr;
  if (l != nullptr) return l;
  return context != nullptr ? context->Locale : nullptr;
}

void TvxSqlFacParm::GetValue(TvxSqlContext* context, TvxVariant& value) {
  if (value_ == nullptr) GetResultType(context);
  if (value_ == nullptr) throw EvxBaseException::CreateMsg("Parameter value not yet available");
  value = *value_;
  fcApplyMinus(value);
}

void TvxSqlFacParm::Unbind() {
  ownTypeResolved_ = 0;
  value_ = nullptr;
  envelope_ = TvxVariant();
  TvxSqlFac::Unbind();
}

void TvxSqlFacParm::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlFacParm&>(source);
  Operator = s.Operator;
  Negated = s.Negated;
  Number = s.Number;
  Token = s.Token;
}

bool TvxSqlFacParm::IsEqual(const TvxSqlNode* other) const {
  if (other == nullptr || &other->GetClassInfo() != &GetClassInfo()) return false;
  const auto* o = static_cast<const TvxSqlFacParm*>(other);
  return o->Operator == Operator && o->Negated == Negated && o->Number == Number;
}

void TvxSqlFacParm::LoadFromStream(TvxSqlPSMReader&) {
  throw EvxSqlPSMException::CreateMsg(":-style parameter references cannot be streamed");
}

void TvxSqlFacParm::SaveToStream(TvxSqlPSMWriter&) const {
  throw EvxSqlPSMException::CreateMsg(":-style parameter references cannot be streamed");
}

void TvxSqlFacParm::GetSQL(std::u16string& text) const {
  auto* self = const_cast<TvxSqlFacParm*>(this);
  uint8_t type = vxtInterval;
  try {
    type = self->GetResultType(nullptr);
  } catch (const EvxBaseException&) {
    // No script: printed without a value.
  }
  if (value_ == nullptr) {
    text = u" ? /* " + ceWide(std::to_string(Number)) + u" */";
    return;
  }
  const TvxVariant& v = *value_;
  std::u16string body;
  if (v.IsNull() || v.IsEmpty()) {
    body = u"NULL";
  } else {
    char buf[64];
    switch (type) {
      case vxtChar:
      case vxtWideChar:
      case vxtShortString:
      case vxtNullString:
      case vxtWideString:
        body = vxSqlQuoteText(v.AsOleStr());
        break;
      case vxtDate:
      case vxtTime:
      case vxtDateTime: {
        int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
        TvxDateTime dt = v.AsDateTime();
        vxDecodeDate(dt, y, mo, d);
        vxDecodeTime(dt, h, mi, s, ms);
        if (type == vxtDate) {
          std::snprintf(buf, sizeof buf, " DATE '%04d-%02d-%02d'", y, mo, d);
        } else if (type == vxtTime) {
          std::snprintf(buf, sizeof buf, " TIME '%02d:%02d:%02d.%03d'", h, mi, s, ms);
        } else {
          std::snprintf(buf, sizeof buf, " TIMESTAMP '%04d-%02d-%02d %02d:%02d:%02d.%03d'", y, mo, d, h, mi, s, ms);
        }
        body = ceWide(buf);
        break;
      }
      case vxtGuid:
        body = u" GUID " + vxSqlQuoteText(v.AsOleStr());
        break;
      default:
        if (v.IsByteArray()) {
          body = u"NULL";
          try {
            body = v.AsOleStr();
          } catch (const EvxBaseException&) {
          }
        } else {
          body = v.AsOleStr();
        }
    }
  }
  text = fcPrefix() + body;
}

// ---- TvxSqlTerm -------------------------------------------------------------------------------

TvxSqlFac* TvxSqlTerm::AddFactor(std::unique_ptr<TvxSqlFac> factor) {
  Factors.push_back(std::move(factor));
  return Factors.back().get();
}

void TvxSqlTerm::ResolveType(TvxSqlContext* context) {
  if (Factors.empty()) StatementError("Operand missing in expression");
  uint8_t t = Factors[0]->GetResultType(context);
  if (Factors.size() > 1 && !vxSqlIsNumericType(t)) RaiseOperandMismatch(Factors[1]->Token);
  for (size_t i = 1; i < Factors.size(); ++i) {
    uint8_t f = Factors[i]->GetResultType(context);
    if (!vxSqlIsNumericType(f)) RaiseOperandMismatch(Factors[i]->Token);
    t = vxSqlNumericResultType(t, f);
  }
  ResultType = t;
  TypeResolved = 1;
}

uint8_t TvxSqlTerm::GetResultType(TvxSqlContext* context) {
  if (TypeResolved == 0) ResolveType(context);
  return ResultType;
}

int32_t TvxSqlTerm::GetResultDecimals(TvxSqlContext* context) {
  if (Factors.empty()) return 0;
  uint8_t t = GetResultType(context);
  if (t == vxtBCD || t == vxtFmtBCD) {
    int32_t d = Factors[0]->GetResultDecimals(context);
    for (size_t i = 1; i < Factors.size(); ++i)
      d = Factors[i]->Operator == 0 ? std::min(d + Factors[i]->GetResultDecimals(context), 4) : 4;
    return std::min(d, 4);
  }
  int32_t d = 0;
  for (auto& f : Factors) d = std::max(d, f->GetResultDecimals(context));
  return d;
}

int32_t TvxSqlTerm::GetResultSize(TvxSqlContext* context) {
  if (Factors.empty()) return 0;
  uint8_t t = GetResultType(context);
  if (t != vxtBCD && t != vxtFmtBCD) return Factors[0]->GetResultSize(context);
  int32_t largest = 0;
  for (auto& f : Factors) {
    uint8_t ft = f->GetResultType(context);
    largest = std::max(largest, ft == vxtBCD || ft == vxtFmtBCD ? f->GetResultSize(context) : 20);
  }
  return std::min(largest, 20 - GetResultDecimals(context));
}

void TvxSqlTerm::DetermineConstant(TvxSqlContext* context) {
  for (auto& f : Factors)
    if (!f->IsConstant(context)) {
      Constant = 0;
      ConstantDetermined = 1;
      return;
    }
  TvxVariant v;
  tmEvaluate(context, v);
  ConstValue = v;
  Constant = 1;
  ConstantDetermined = 1;
}

bool TvxSqlTerm::IsAggregate(bool excludeLiterals) {
  return Factors.size() == 1 && Factors[0]->IsAggregate(excludeLiterals);
}

void TvxSqlTerm::tmEvaluate(TvxSqlContext* context, TvxVariant& value) {
  if (Factors.empty()) StatementError("Operand missing in expression");
  Factors[0]->GetValue(context, value);
  if (value.IsNull() || Factors.size() == 1) return;
  for (size_t i = 1; i < Factors.size(); ++i) {
    TvxVariant f;
    Factors[i]->GetValue(context, f);
    if (f.IsNull()) {
      value = TvxVariant::Null();
      return;
    }
    if (Factors[i]->Operator == 0) {
      value = vxSqlVarMul(value, f);
    } else {
      if (vxSqlVarIsZero(f)) {
        std::u16string src;
        Factors[i]->GetSQL(src);
        throw EvxBaseException::CreateMsg("Division by 0.\rOperand source: " + vxWideStringToString(src));
      }
      value = vxSqlIsIntegerVariant(value) && vxSqlIsIntegerVariant(f) ? vxSqlVarIntDiv(value, f)
                                                                          : vxSqlVarDiv(value, f);
    }
  }
}

void TvxSqlTerm::GetValue(TvxSqlContext* context, TvxVariant& value) {
  if (IsConstant(context)) {
    value = ConstValue;
    return;
  }
  tmEvaluate(context, value);
}

TvxLocaleDescriptor* TvxSqlTerm::GetLocaleDescriptor(TvxSqlContext* context) {
  return Factors.size() == 1 ? Factors[0]->GetLocaleDescriptor(context) : nullptr;
}

bool TvxSqlTerm::DependsOn(TvxSqlContext* context, TvxSqlTableProxy* table) {
  return std::any_of(Factors.begin(), Factors.end(), [&](auto& f) { return f->DependsOn(context, table); });
}

bool TvxSqlTerm::IsRowIndependent(TvxSqlContext* context, bool allowColumns) {
  return std::all_of(Factors.begin(), Factors.end(),
                     [&](auto& f) { return f->IsRowIndependent(context, allowColumns); });
}

bool TvxSqlTerm::ReferencesColumns() {
  return std::any_of(Factors.begin(), Factors.end(), [](auto& f) { return f->ReferencesColumns(); });
}

bool TvxSqlTerm::ReferencesTable(const std::string& name) {
  return std::any_of(Factors.begin(), Factors.end(), [&](auto& f) { return f->ReferencesTable(name); });
}

bool TvxSqlTerm::ReferencesColumn(const std::string& table, const std::string& column) {
  return std::any_of(Factors.begin(), Factors.end(), [&](auto& f) { return f->ReferencesColumn(table, column); });
}

void TvxSqlTerm::Unbind() {
  for (auto& f : Factors) f->Unbind();
  TypeResolved = 0;
}

bool TvxSqlTerm::Simplify() {
  for (auto& f : Factors) {
    // A parenthesised bare value without a minus of its own, " (x)", is
    // replaced by its inner factor, which takes over the operator.
    if (vxSqlNodeIs(f.get(), &TvxSqlFacCond::ClassInfo()) && f->Negated == 0) {
      auto* cond = static_cast<TvxSqlFacCond*>(f.get())->Cond();
      TvxSqlCondFactor* cf = cond != nullptr ? cond->SingleFactor() : nullptr;
      TvxSqlCP* p = cf != nullptr && cf->Not == 0 ? cf->Predicate.get() : nullptr;
      if (vxSqlNodeIs(p, &TvxSqlCPSimple::ClassInfo())) {
        auto* simple = static_cast<TvxSqlCPSimple*>(p);
        TvxSqlFac* inner = simple->Relation == 0 && simple->Left ? simple->Left->SingleFactor() : nullptr;
        if (inner != nullptr) {
          std::unique_ptr<TvxSqlNode> c = inner->Clone(this);
          auto* replacement = static_cast<TvxSqlFac*>(c.release());
          replacement->Operator = f->Operator;
          f.reset(replacement);
          TypeResolved = 0;
          return true;
        }
      }
    }
    if (f->Simplify()) return true;
  }
  return false;
}

void TvxSqlTerm::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlTerm&>(source);
  Factors.clear();
  for (auto& f : s.Factors) {
    Factors.push_back(vxSqlCloneAs(f.get(), this));
  }
  Operator = s.Operator;
  OperatorToken = s.OperatorToken;
  TypeResolved = 0;
}

bool TvxSqlTerm::IsEqual(const TvxSqlNode* other) const {
  if (other == nullptr || &other->GetClassInfo() != &GetClassInfo()) return false;
  const auto* o = static_cast<const TvxSqlTerm*>(other);
  if (o->Operator != Operator || o->Factors.size() != Factors.size()) return false;
  for (size_t i = 0; i < Factors.size(); ++i)
    if (!Factors[i]->IsEqual(o->Factors[i].get())) return false;
  return true;
}

void TvxSqlTerm::LoadFromStream(TvxSqlPSMReader& reader) {
  int32_t op = reader.ReadInteger();
  if (op < 0 || op > 2) throw EvxSqlPSMException::CreateCode(15498);
  Operator = static_cast<uint8_t>(op);
  const int32_t count = reader.ReadCount();
  for (int32_t i = 0; i < count; ++i) Factors.push_back(reader.ReadNodeAs<TvxSqlFac>(this));
}

void TvxSqlTerm::SaveToStream(TvxSqlPSMWriter& writer) const {
  writer.WriteInteger(Operator);
  writer.WriteInteger(static_cast<int32_t>(Factors.size()));
  for (auto& f : Factors) writer.WriteNode(*f);
}

void TvxSqlTerm::GetSQL(std::u16string& text) const {
  text.clear();
  for (size_t i = 0; i < Factors.size(); ++i) {
    std::u16string f;
    Factors[i]->GetSQL(f);
    if (i > 0) text += Factors[i]->Operator == 0 ? u" * " : u" / ";
    text += f;
  }
}

void TvxSqlTerm::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) {
  callback(userData, this, data);
  for (auto& f : Factors) f->EnumNodes(callback, userData, data, deep);
}

// ---- TvxSqlSimpleExpression ----------------------------------------------------------------

TvxSqlTerm* TvxSqlSimpleExpression::AddTerm(std::unique_ptr<TvxSqlTerm> term) {
  Terms.push_back(std::move(term));
  return Terms.back().get();
}

TvxSqlFac* TvxSqlSimpleExpression::SingleFactor() const {
  if (Terms.size() != 1 || Terms[0]->Factors.size() != 1) return nullptr;
  return Terms[0]->Factors[0].get();
}

void TvxSqlSimpleExpression::ResolveType(TvxSqlContext* context) {
  if (Terms.empty()) StatementError("Operand missing in expression");
  uint8_t running = Terms[0]->GetResultType(context);
  if (Terms.size() > 1) {
    TvxSqlTerm* second = Terms[1].get();
    switch (second->Operator) {
      case 0:
        if (!vxSqlIsAdditiveType(running)) RaiseOperandMismatch(second->OperatorToken);
        break;
      case 1:
        if (!vxSqlIsNumericType(running)) {
          if (!vxSqlIsDateTimeType(running)) RaiseOperandMismatch(second->OperatorToken);
          if (vxSqlIsDateTimeType(second->GetResultType(context))) running = vxtDouble;
        }
        break;
      default:
        if (!vxSqlIsConcatType(running)) RaiseOperandMismatch(second->OperatorToken);
    }
  }
  for (size_t i = 1; i < Terms.size(); ++i) {
    TvxSqlTerm* term = Terms[i].get();
    uint8_t t = term->GetResultType(context);
    if (term->Operator != 2) {
      // A date minus a date was turned into a number of days above.
      bool dateDifference = i == 1 && term->Operator == 1 && running == vxtDouble &&
                            vxSqlIsDateTimeType(Terms[0]->GetResultType(context)) && vxSqlIsDateTimeType(t);
      if (!dateDifference) {
        if (!vxSqlIsAddendType(t) && t != vxtInterval) RaiseOperandMismatch(term->OperatorToken);
        if (vxSqlIsDateTimeType(running) && t != vxtInterval) RaiseOperandMismatch(term->OperatorToken);
        if (t == vxtInterval && !vxSqlIsDateTimeType(running)) RaiseOperandMismatch(term->OperatorToken);
      }
    } else {
      if (vxSqlIsStringType(t)) {
        if (!vxSqlIsStringType(running)) RaiseOperandMismatch(term->OperatorToken);
        if (!vxSqlLocalesCompatible(Terms[0]->GetLocaleDescriptor(context), term->GetLocaleDescriptor(context)))
          throw EvxBaseException::CreateMsg("Incompatible locale information in concatenation");
      } else if (t == vxtBlob) {
        if (running != vxtBlob) RaiseOperandMismatch(term->OperatorToken);
      } else if (t == vxtBlobGraphic) {
        if (running != vxtBlobGraphic) RaiseOperandMismatch(term->OperatorToken);
      } else {
        RaiseOperandMismatch(term->OperatorToken);
      }
    }
    if (vxSqlIsNumericType(t))
      running = vxSqlNumericResultType(running, t);
    else if (vxSqlIsStringType(t))
      running = vxSqlStringResultType(running, t);
  }
  ResultType = running;
  TypeResolved = 1;
}

uint8_t TvxSqlSimpleExpression::GetResultType(TvxSqlContext* context) {
  if (TypeResolved == 0) ResolveType(context);
  return ResultType;
}

int32_t TvxSqlSimpleExpression::GetResultSize(TvxSqlContext* context) {
  int64_t size = 0;
  for (auto& t : Terms) size += t->GetResultSize(context);
  return static_cast<int32_t>(std::min<int64_t>(size, INT32_MAX));
}

int32_t TvxSqlSimpleExpression::GetResultDecimals(TvxSqlContext* context) {
  int32_t d = 0;
  bool anyZero = false;
  for (auto& t : Terms) {
    int32_t td = t->GetResultDecimals(context);
    anyZero = anyZero || td == 0;
    d = std::max(d, td);
  }
  if (vxSqlIsStringType(GetResultType(context)) && anyZero) return 0;
  return d;
}

void TvxSqlSimpleExpression::DetermineConstant(TvxSqlContext* context) {
  for (auto& t : Terms)
    if (!t->IsConstant(context)) {
      Constant = 0;
      ConstantDetermined = 1;
      return;
    }
  TvxVariant v;
  seEvaluate(context, v);
  ConstValue = v;
  Constant = 1;
  ConstantDetermined = 1;
}

bool TvxSqlSimpleExpression::IsAggregate(bool excludeLiterals) {
  return !Terms.empty() &&
         std::all_of(Terms.begin(), Terms.end(), [&](auto& t) { return t->IsAggregate(excludeLiterals); });
}

void TvxSqlSimpleExpression::seEvaluate(TvxSqlContext* context, TvxVariant& value) {
  if (Terms.empty()) StatementError("Operand missing in expression");
  Terms[0]->GetValue(context, value);
  if (value.IsNull() || Terms.size() == 1) return;
  for (size_t i = 1; i < Terms.size(); ++i) {
    TvxSqlTerm* term = Terms[i].get();
    // An integer plus or minus a constant integer term (V + 1): the sum
    // vxSqlVarAdd/vxSqlVarSub give, worked out in place; an overflow is left
    // to them, which raise it as ever.
    if (term->Operator <= 1 && vxSqlIsIntegerVariant(value) && term->IsConstant(context) &&
        vxSqlIsIntegerVariant(term->ConstValue) &&
        !(vxSqlIsDateTimeType(GetResultType(context)) && term->GetResultType(context) == vxtInterval)) {
      const __int128 x = value.RawInt(), y = term->ConstValue.RawInt();
      const __int128 r = term->Operator == 0 ? x + y : x - y;
      if (r >= INT64_MIN && r <= INT64_MAX) {
        value = TvxVariant(static_cast<int64_t>(r));
        continue;
      }
    }
    TvxVariant v;
    term->GetValue(context, v);
    if (v.IsNull()) {
      value = TvxVariant::Null();
      return;
    }
    const uint8_t resultType = GetResultType(context);
    const uint8_t t = term->GetResultType(context);
    switch (term->Operator) {
      case 0:
        if (vxSqlIsDateTimeType(resultType) && t == vxtInterval)
          value = TvxVariant::Date(term->Factors[0]->AddToDateTime(value.AsDateTime()));
        else
          value = vxSqlVarAdd(value, v);
        break;
      case 1:
        if (vxSqlIsDateTimeType(resultType) && t == vxtInterval)
          value = TvxVariant::Date(term->Factors[0]->SubtractFromDateTime(value.AsDateTime()));
        else
          value = vxSqlVarSub(value, v);
        break;
      default:
        if (resultType == vxtBlob || resultType == vxtBlobGraphic || t == vxtBlob || t == vxtBlobGraphic)
          value = vxSqlConcatBytes(value, v);
        else
          value = vxSqlVarAdd(value, v);
    }
  }
}

void TvxSqlSimpleExpression::GetValue(TvxSqlContext* context, TvxVariant& value) {
  if (IsConstant(context)) {
    value = ConstValue;
    return;
  }
  seEvaluate(context, value);
}

TvxLocaleDescriptor* TvxSqlSimpleExpression::GetLocaleDescriptor(TvxSqlContext* context) {
  if (Terms.empty()) return nullptr;
  TvxLocaleDescriptor* first = Terms[0]->GetLocaleDescriptor(context);
  for (size_t i = 1; i < Terms.size(); ++i)
    if (!vxSqlLocalesCompatible(first, Terms[i]->GetLocaleDescriptor(context)))
      throw EvxBaseException::CreateMsg("Incompatible locale information in expression:" +
                                        vxWideStringToString(SQLText()));
  return first;
}

bool TvxSqlSimpleExpression::DependsOn(TvxSqlContext* context, TvxSqlTableProxy* table) {
  return std::any_of(Terms.begin(), Terms.end(), [&](auto& t) { return t->DependsOn(context, table); });
}

bool TvxSqlSimpleExpression::IsRowIndependent(TvxSqlContext* context, bool allowColumns) {
  return std::all_of(Terms.begin(), Terms.end(), [&](auto& t) { return t->IsRowIndependent(context, allowColumns); });
}

bool TvxSqlSimpleExpression::ReferencesColumns() {
  return std::any_of(Terms.begin(), Terms.end(), [](auto& t) { return t->ReferencesColumns(); });
}

bool TvxSqlSimpleExpression::ReferencesTable(const std::string& name) {
  return std::any_of(Terms.begin(), Terms.end(), [&](auto& t) { return t->ReferencesTable(name); });
}

bool TvxSqlSimpleExpression::ReferencesColumn(const std::string& table, const std::string& column) {
  return std::any_of(Terms.begin(), Terms.end(), [&](auto& t) { return t->ReferencesColumn(table, column); });
}

void TvxSqlSimpleExpression::Unbind() {
  for (auto& t : Terms) t->Unbind();
  TypeResolved = 0;
}

bool TvxSqlSimpleExpression::Simplify() {
  for (auto& t : Terms)
    if (t->Simplify()) return true;
  return false;
}

namespace {

template <typename F>
bool seAnyFactor(const TvxSqlNodeVector<std::unique_ptr<TvxSqlTerm>>& terms, F f) {
  for (auto& t : terms)
    for (auto& x : t->Factors)
      if (f(*x)) return true;
  return false;
}

template <typename F>
bool seAllFactors(const TvxSqlNodeVector<std::unique_ptr<TvxSqlTerm>>& terms, F f) {
  for (auto& t : terms)
    for (auto& x : t->Factors)
      if (!f(*x)) return false;
  return true;
}

}  // namespace

bool TvxSqlSimpleExpression::IsNull(TvxSqlContext* context) {
  return seAnyFactor(Terms, [&](TvxSqlFac& f) { return f.IsNull(context); });
}

bool TvxSqlSimpleExpression::DependsOnContext(TvxSqlContext* context) {
  return seAnyFactor(Terms, [&](TvxSqlFac& f) { return f.DependsOnContext(context); });
}

bool TvxSqlSimpleExpression::IsCorrelated(TvxSqlContext* context) {
  return seAnyFactor(Terms, [&](TvxSqlFac& f) { return f.IsCorrelated(context); });
}

bool TvxSqlSimpleExpression::IsOuterReference(TvxSqlContext* context) {
  return seAnyFactor(Terms, [&](TvxSqlFac& f) { return f.IsOuterReference(context); });
}

bool TvxSqlSimpleExpression::CollectTableColumns(const std::string& table, std::vector<std::string>& names) {
  return seAllFactors(Terms, [&](TvxSqlFac& f) { return f.CollectTableColumns(table, names); });
}

void TvxSqlSimpleExpression::CheckType(TvxSqlContext* context, uint8_t fieldType) {
  for (auto& t : Terms)
    for (auto& f : t->Factors) f->CheckType(context, fieldType);
}

bool TvxSqlSimpleExpression::GetColumnRef(std::string& table, std::string& column) {
  TvxSqlFac* f = SingleFactor();
  return f != nullptr && f->GetColumnRef(table, column);
}

bool TvxSqlSimpleExpression::GetFullColumnRef(std::string& prefix, std::string& table, std::string& column) {
  TvxSqlFac* f = SingleFactor();
  return f != nullptr && f->GetFullColumnRef(prefix, table, column);
}

TvxSqlFieldProxy* TvxSqlSimpleExpression::GetFieldProxy(TvxSqlContext* context) {
  TvxSqlFac* f = SingleFactor();
  return f != nullptr ? f->GetFieldProxy(context) : nullptr;
}

bool TvxSqlSimpleExpression::IsSimpleFunc(TvxSqlNode*& function) {
  TvxSqlFac* f = SingleFactor();
  return f != nullptr && f->IsSimpleFunc(function);
}

bool TvxSqlSimpleExpression::IsFieldOf(TvxSqlContext* context, TvxSqlTableProxy* table, uint8_t& direct,
                                       TvxSqlFieldProxy*& field) {
  TvxSqlFac* f = SingleFactor();
  return f != nullptr && f->IsFieldOf(context, table, direct, field);
}

bool TvxSqlSimpleExpression::IsLiteral() {
  TvxSqlFac* f = SingleFactor();
  return f != nullptr && f->IsLiteral();
}

bool TvxSqlSimpleExpression::IsNullLiteral() {
  TvxSqlFac* f = SingleFactor();
  return f != nullptr && f->IsNullLiteral();
}

bool TvxSqlSimpleExpression::IsVariable(TvxSqlContext* context, std::string& name) {
  TvxSqlFac* f = SingleFactor();
  return f != nullptr && f->IsVariable(context, name);
}

bool TvxSqlSimpleExpression::SetColumnRef(const std::string& table, const std::string& column) {
  TvxSqlFac* f = SingleFactor();
  return f != nullptr && f->SetColumnRef(table, column);
}

bool TvxSqlSimpleExpression::GetUpperArgument(TvxSqlValueNode*& argument) {
  TvxSqlFac* f = SingleFactor();
  return f != nullptr && f->GetUpperArgument(argument);
}

std::string TvxSqlSimpleExpression::GetName() const {
  if (Terms.size() != 1 || Terms[0]->Factors.size() != 1) return "EXPR";
  return Terms[0]->Factors[0]->GetName();
}

bool TvxSqlSimpleExpression::IsParameter() const {
  TvxSqlFac* f = SingleFactor();
  return f != nullptr && vxSqlNodeIs(f, &TvxSqlFacParm::ClassInfo());
}

bool TvxSqlSimpleExpression::IsBooleanValue(TvxSqlContext* context) {
  return !IsNullLiteral() && GetResultType(context) == vxtBoolean;
}

bool TvxSqlSimpleExpression::HasBlobTerm(TvxSqlContext* context) {
  return std::any_of(Terms.begin(), Terms.end(), [&](auto& t) { return ceIsBlobType(t->GetResultType(context)); });
}

void TvxSqlSimpleExpression::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlSimpleExpression&>(source);
  Terms.clear();
  for (auto& t : s.Terms) {
    Terms.push_back(vxSqlCloneAs(t.get(), this));
  }
  TypeResolved = 0;
}

bool TvxSqlSimpleExpression::IsEqual(const TvxSqlNode* other) const {
  if (other == nullptr || &other->GetClassInfo() != &GetClassInfo()) return false;
  const auto* o = static_cast<const TvxSqlSimpleExpression*>(other);
  if (o->Terms.size() != Terms.size()) return false;
  for (size_t i = 0; i < Terms.size(); ++i)
    if (!Terms[i]->IsEqual(o->Terms[i].get())) return false;
  return true;
}

void TvxSqlSimpleExpression::LoadFromStream(TvxSqlPSMReader& reader) {
  const int32_t count = reader.ReadCount();
  for (int32_t i = 0; i < count; ++i) Terms.push_back(reader.ReadNodeAs<TvxSqlTerm>(this));
}

void TvxSqlSimpleExpression::SaveToStream(TvxSqlPSMWriter& writer) const {
  writer.WriteInteger(static_cast<int32_t>(Terms.size()));
  for (auto& t : Terms) writer.WriteNode(*t);
}

void TvxSqlSimpleExpression::GetSQL(std::u16string& text) const {
  static const char16_t* kOps[] = {u" + ", u" - ", u" || "};
  text.clear();
  for (size_t i = 0; i < Terms.size(); ++i) {
    std::u16string t;
    Terms[i]->GetSQL(t);
    if (i > 0) text += kOps[Terms[i]->Operator <= 2 ? Terms[i]->Operator : 0];
    text += t;
  }
}

void TvxSqlSimpleExpression::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data,
                                       bool deep) {
  callback(userData, this, data);
  for (auto& t : Terms) t->EnumNodes(callback, userData, data, deep);
}

// ---- TvxSqlSimpleExpressionList -----------------------------------------------------------

bool TvxSqlSimpleExpressionList::IsConstant(TvxSqlContext* context) {
  if (ConstantDetermined == 0) {
    bool all = true;
    for (int32_t i = 0; i < snlGetCount() && all; ++i) all = GetItem(i)->IsConstant(context);
    AllConstant = all ? 1 : 0;
    ConstantDetermined = 1;
  }
  return AllConstant != 0;
}

namespace {

std::u16string seTrimBlanks(const std::u16string& s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] <= u' ') ++b;
  while (e > b && s[e - 1] <= u' ') --e;
  return s.substr(b, e - b);
}

}  // namespace

bool TvxSqlSimpleExpressionList::Contains(TvxSqlContext* context, const TvxVariant& value, bool trim) {
  for (int32_t i = 0; i < snlGetCount(); ++i) {
    TvxVariant v;
    GetItem(i)->GetValue(context, v);
    if (v.IsNull()) continue;
    if (trim && v.IsString()) v = TvxVariant(seTrimBlanks(v.AsOleStr()));
    // By value, not by variant kind: an INT column's 1 is in (1, 2) of
    // 64-bit literals.
    if (vxSqlCompareValues(vxsrEqual, value, v, nullptr, nullptr, false, false, true)) return true;
  }
  return false;
}

bool TvxSqlSimpleExpressionList::DependsOn(TvxSqlContext* context, TvxSqlTableProxy* table) {
  for (int32_t i = 0; i < snlGetCount(); ++i)
    if (GetItem(i)->DependsOn(context, table)) return true;
  return false;
}

bool TvxSqlSimpleExpressionList::ReferencesTable(const std::string& name) {
  for (int32_t i = 0; i < snlGetCount(); ++i)
    if (GetItem(i)->ReferencesTable(name)) return true;
  return false;
}

bool TvxSqlSimpleExpressionList::ReferencesColumn(const std::string& table, const std::string& column) {
  for (int32_t i = 0; i < snlGetCount(); ++i)
    if (GetItem(i)->ReferencesColumn(table, column)) return true;
  return false;
}

bool TvxSqlSimpleExpressionList::DependsOnContext(TvxSqlContext* context) {
  for (int32_t i = 0; i < snlGetCount(); ++i)
    if (GetItem(i)->DependsOnContext(context)) return true;
  return false;
}

bool TvxSqlSimpleExpressionList::IsRowIndependent(TvxSqlContext* context) {
  for (int32_t i = 0; i < snlGetCount(); ++i)
    if (!GetItem(i)->IsRowIndependent(context, true)) return false;
  return true;
}

bool TvxSqlSimpleExpressionList::CollectTableColumns(const std::string& table, std::vector<std::string>& names) {
  for (int32_t i = 0; i < snlGetCount(); ++i)
    if (!GetItem(i)->CollectTableColumns(table, names)) return false;
  return true;
}

void TvxSqlSimpleExpressionList::CheckType(TvxSqlContext* context, uint8_t fieldType) {
  for (int32_t i = 0; i < snlGetCount(); ++i) GetItem(i)->CheckType(context, fieldType);
}

void TvxSqlSimpleExpressionList::Unbind() {
  for (int32_t i = 0; i < snlGetCount(); ++i) GetItem(i)->Unbind();
}

bool TvxSqlSimpleExpressionList::Simplify() {
  for (int32_t i = 0; i < snlGetCount(); ++i)
    if (GetItem(i)->Simplify()) return true;
  return false;
}

void TvxSqlSimpleExpressionList::LoadFromStream(TvxSqlPSMReader& reader) {
  // Every item of a stored list must be a value expression.
  const int32_t count = reader.ReadCount();
  for (int32_t i = 0; i < count; ++i) Add(reader.ReadNodeAs<TvxSqlSimpleExpression>(GetItemParent()).release());
}

// ---- shared -------------------------------------------------------------------------------------

bool vxSqlIsKeyValueNode(TvxSqlNode* node, TvxSqlContext* context) {
  if (vxSqlNodeIs(node, &TvxSqlSimpleExpression::ClassInfo())) {
    auto* e = static_cast<TvxSqlSimpleExpression*>(node);
    return e->IsParameter() || e->IsConstant(context);
  }
  if (vxSqlNodeIs(node, &TvxSqlSimpleExpressionList::ClassInfo())) {
    auto* l = static_cast<TvxSqlSimpleExpressionList*>(node);
    for (int32_t i = 0; i < l->snlGetCount(); ++i)
      if (!vxSqlIsKeyValueNode(l->GetItem(i), context)) return false;
    return true;
  }
  return false;
}

// The column reference of an expression whose first factor is a column
// factor (the node base's hook).
TvxSqlFieldRef* vxSqlExpressionFieldRef(TvxSqlNode* expression) {
  if (!vxSqlNodeIs(expression, &TvxSqlSimpleExpression::ClassInfo())) return nullptr;
  auto* e = static_cast<TvxSqlSimpleExpression*>(expression);
  if (e->Terms.empty() || e->Terms[0]->Factors.empty()) return nullptr;
  TvxSqlFac* f = e->Terms[0]->Factors[0].get();
  return vxSqlNodeIs(f, &TvxSqlFacColumn::ClassInfo()) ? static_cast<TvxSqlFacColumn*>(f)->Ref() : nullptr;
}
