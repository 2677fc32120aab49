// Phase 2 builders of the SQL parser: script, statements, expressions,
// predicates, literals, data types and default values.
#include "vxSQLParseBuild.h"

#include "vxSQLParserBase.h"
#include "vxSQLTok.h"
#include "vxllExceptions.h"
#include "vxsdFieldType.h"
#include "vxsqlBaseScript.h"
#include "vxsqlCondExp.h"
#include "vxsqlCondition.h"
#include "vxsqlAggregates.h"
#include "vxsqlCast.h"
#include "vxsqlLikePattern.h"
#include "vxsqlLiterals.h"
#include "vxsqlPredicates.h"
#include "vxsqlSimpleFunc.h"
#include "vxsqlTableExp.h"
#include "vxosNls.h"

namespace {


}  // namespace

// ---- navigation -----------------------------------------------------------------------------

int32_t TvxSqlTreeBuilder::AltIndex(int32_t n) const {
  const auto& c = p_->Cst(n);
  if (c.Kind != TvxSQLParser::ckAlt) throw EvxBaseException::CreateMsg("Invalid syntax tree: choice expected");
  return c.Value;
}

bool TvxSqlTreeBuilder::Has(int32_t n) const {
  const auto& c = p_->Cst(n);
  if (c.Kind != TvxSQLParser::ckOpt) throw EvxBaseException::CreateMsg("Invalid syntax tree: option expected");
  return c.Count == 1;
}

int32_t TvxSqlTreeBuilder::TokIndex(int32_t n) const {
  for (;;) {
    const auto& c = p_->Cst(n);
    if (c.Kind == TvxSQLParser::ckToken) return c.Value;
    if (c.Count == 0) throw EvxBaseException::CreateMsg("Invalid syntax tree: token expected");
    n = Kid(n, 0);
  }
}

PToken TvxSqlTreeBuilder::Tok(int32_t n) const { return p_->Tokens()->Token(TokIndex(n)); }
int32_t TvxSqlTreeBuilder::IntOf(int32_t n) const { return p_->Tokens()->TokenAsInteger(TokIndex(n)); }
int64_t TvxSqlTreeBuilder::Int64Of(int32_t n) const { return p_->Tokens()->TokenAsInt64(TokIndex(n)); }

void TvxSqlTreeBuilder::NotSupported(const char* what) {
  throw EvxBaseException::CreateMsgFmt("Not supported in this build: %s", what);
}

// ---- script ---------------------------------------------------------------------------------

std::unique_ptr<TvxSqlBlock> TvxSqlTreeBuilder::BuildBlock(int32_t root) {
  // script ::= { options } [ statement ] { ";" [ statement ] } [ ";" ] <eof>
  auto block = std::make_unique<TvxSqlBlock>(nullptr, nullptr);
  script_ = block.get();
  const int32_t options = Kid(root, 0);
  for (int32_t i = 0; i < Count(options); ++i) {
    const int32_t opt = Kid(options, i);
    const int32_t o = Sub(opt);
    switch (AltIndex(opt)) {
      case 0:  // "#L" ( "+" | "-" )
        block->sbSetLogging(AltIndex(Kid(o, 1)) == 0);
        break;
      case 1:  // "#T" <integer_literal>
        block->TimeoutToken = Tok(Kid(o, 1));
        break;
      case 2: {  // "#OPT" "::" identifier "::" identifier [ "=" string ]
        const int32_t value = Kid(o, 5);
        block->AddCustomSwitch(Tok(Kid(o, 2)), Tok(Kid(o, 4)), Has(value) ? Tok(Kid(Sub(value), 1)) : nullptr);
        break;
      }
      case 3:  // "#V" ( "+" | "-" )
        block->sbSetVerbose(AltIndex(Kid(o, 1)) == 0);
        break;
    }
  }
  const int32_t statements = Kid(root, 1);
  for (int32_t i = 0; i < ListItems(statements); ++i) {
    const int32_t item = ListItem(statements, i);
    if (!Has(item)) continue;
    block->Add(BuildStatement(Sub(item), block.get()));
  }
  return block;
}

TvxSqlRootNode* TvxSqlTreeBuilder::BuildStatement(int32_t n, TvxSqlNode* parent) {
  // statement ::= { b-option | i-option | s-option } statement-body
  bool index = true, simplify = true, blobCopy = false;
  const int32_t options = Kid(n, 0);
  for (int32_t i = 0; i < Count(options); ++i) {
    const int32_t opt = Kid(options, i);
    const bool on = AltIndex(Kid(Sub(opt), 1)) == 0;
    switch (AltIndex(opt)) {
      case 0: blobCopy = on; break;
      case 1: index = on; break;
      case 2: simplify = on; break;
    }
  }
  // A query statement that is simplified before it is read (its own
  // simplification on, the block's caller simplifying) and whose block keeps
  // no log that would show the simplification's passes takes its plain
  // column select items in their simplified form (BuildSelect).
  unwrapNextSelect_ = simplifiedAfter_ && simplify && script_ != nullptr && script_->Logging == 0 &&
                      AltIndex(Kid(n, 1)) == sbTableExpression;
  const std::size_t firstAggregate = aggregates_.size();
  std::unique_ptr<TvxSqlRootNode> node(BuildStatementBody(Kid(n, 1), parent));
  unwrapNextSelect_ = false;
  if (!node) {
    // Merged into the statement before (an INSERT of constant rows): its
    // own nodes are gone.
    aggregates_.resize(firstAggregate);
    return nullptr;
  }
  CheckAggregatePlaces(firstAggregate);
  node->srnSetIndexSwitch(index ? 1 : 0);
  node->SimplifySwitch = simplify ? 1 : 0;
  node->srnSetBlobCopySwitch(blobCopy ? 1 : 0);
  return node.release();
}

TvxSqlRootNode* TvxSqlTreeBuilder::BuildStatementBody(int32_t n, TvxSqlNode* parent) {
  const int32_t alt = AltIndex(n);
  const int32_t body = Sub(n);
  switch (alt) {
    case sbSetPasswords:
      return BuildSetPasswords(body, parent);
    case sbCompound:
      return BuildCompound(body, parent);
    case sbTableExpression:
      return BuildTableExpression(body, parent).release();
    default:
      return BuildProceduralBody(alt, body, parent);
  }
}

TvxSqlStatementBlock* TvxSqlTreeBuilder::BuildCompound(int32_t n, TvxSqlNode* parent) {
  // block ::= "BEGIN" [ [ "NOT" ] "ATOMIC" ] statement-list "END"
  auto block = std::make_unique<TvxSqlStatementBlock>(parent, nullptr);
  const int32_t atomic = Kid(n, 1);
  block->Atomic = Has(atomic) && !Has(Kid(Sub(atomic), 0)) ? 1 : 0;
  BuildStatementList(Kid(n, 2), block.get());
  return block.release();
}

void TvxSqlTreeBuilder::BuildStatementList(int32_t n, TvxSqlStatementBlock* block) {
  // statement-list ::= statement-body { ";" statement-body } ";"
  const int32_t list = Kid(n, 0);
  for (int32_t i = 0; i < ListItems(list); ++i) block->Add(BuildStatementBody(ListItem(list, i), block));
}

TvxSqlRootNode* TvxSqlTreeBuilder::BuildSetPasswords(int32_t n, TvxSqlNode* parent) {
  // "SET" "PASSWORDS" [ [ "ADD" | "REMOVE" ] password-list ]
  auto node = std::make_unique<TvxSqlSetPasswords>(parent, nullptr);
  const int32_t rest = Kid(n, 2);
  node->Mode = 0;
  if (Has(rest)) {
    const int32_t seq = Sub(rest);
    const int32_t kind = Kid(seq, 0);
    node->Mode = Has(kind) ? (AltIndex(Sub(kind)) == 0 ? 1 : 2) : 3;
    const int32_t list = Kid(seq, 1);
    node->Passwords = std::make_unique<std::vector<std::string>>();
    for (int32_t i = 0; i < ListItems(list); ++i) node->Passwords->push_back(TokenUnquotedAnsiText(Tok(ListItem(list, i))));
  }
  return node.release();
}

// ---- search conditions ----------------------------------------------------------------------

std::unique_ptr<TvxSqlCondExp> TvxSqlTreeBuilder::BuildSearchCondition(int32_t n, TvxSqlNode* parent) {
  auto cond = std::make_unique<TvxSqlCondExp>(parent);
  for (int32_t i = 0; i < ListItems(n); ++i) {
    const int32_t termN = ListItem(n, i);
    auto term = std::make_unique<TvxSqlCondTerm>(cond.get());
    for (int32_t j = 0; j < ListItems(termN); ++j) {
      const int32_t factorN = ListItem(termN, j);  // [ "NOT" ] predicate
      auto factor = std::make_unique<TvxSqlCondFactor>(term.get());
      factor->Not = Has(Kid(factorN, 0)) ? 1 : 0;
      factor->SetPredicate(BuildPredicate(Kid(factorN, 1), factor.get()));
      term->AddFactor(std::move(factor));
    }
    cond->AddTerm(std::move(term));
  }
  return cond;
}

std::unique_ptr<TvxSqlCP> TvxSqlTreeBuilder::BuildPredicate(int32_t n, TvxSqlNode* parent) {
  const int32_t x = Sub(n);
  switch (AltIndex(n)) {
    case 0: {  // "EXISTS" "(" select ")"
      auto cp = std::make_unique<TvxSqlCPExists>(parent);
      cp->Query = BuildSelect(Kid(x, 2), cp.get());
      return cp;
    }
    case 1: {  // "UNIQUE" "(" table-expression ")"
      auto cp = std::make_unique<TvxSqlCPUnique>(parent);
      cp->Query = BuildTableExpression(Kid(x, 2), cp.get());
      return cp;
    }
    case 2: {  // "CONTAINS" "(" name "," full-text-condition ")"
      auto cp = std::make_unique<TvxSqlCPContains>(parent);
      cp->IndexToken = Tok(Kid(x, 2));
      const int32_t terms = Kid(x, 4);
      for (int32_t i = 0; i < ListItems(terms); ++i) {
        const int32_t termN = ListItem(terms, i);
        auto term = std::make_unique<TvxSqlFullTextSearchTerm>(cp.get());
        for (int32_t j = 0; j < ListItems(termN); ++j) {
          const int32_t f = ListItem(termN, j);  // [ "NOT" ] value-expression
          auto factor = std::make_unique<TvxSqlFullTextSearchFactor>(term.get());
          factor->Not = Has(Kid(f, 0)) ? 1 : 0;
          factor->Expression = BuildValueExpression(Kid(f, 1), factor.get());
          term->AddFactor(std::move(factor));
        }
        cp->AddTerm(std::move(term));
      }
      return cp;
    }
    default:
      return BuildTailPredicate(x, parent);
  }
}

std::unique_ptr<TvxSqlCP> TvxSqlTreeBuilder::BuildTailPredicate(int32_t seq, TvxSqlNode* parent) {
  // value-expression [ tail ]: the predicate is made first, so that the
  // expression is built under it.
  const int32_t ve = Kid(seq, 0);
  const int32_t tail = Kid(seq, 1);
  if (!Has(tail)) {
    auto cp = std::make_unique<TvxSqlCPSimple>(parent);
    cp->Left = BuildValueExpression(ve, cp.get());
    return cp;
  }
  const int32_t t = Sub(tail);
  const int32_t x = Sub(t);
  switch (AltIndex(t)) {
    case 0: {  // comparison
      const int32_t op = Kid(x, 0);
      auto cp = std::make_unique<TvxSqlCPSimple>(parent);
      cp->Left = BuildValueExpression(ve, cp.get());
      cp->Relation = static_cast<uint8_t>(AltIndex(op) + 1);
      cp->Token = Tok(op);
      const int32_t right = Kid(x, 1);
      if (AltIndex(right) == 0) {  // ( "ALL" | "ANY" | "SOME" ) "(" select ")"
        const int32_t q = Sub(right);
        auto clause = std::make_unique<TvxSqlAllOrAnyClause>(cp.get());
        clause->All = AltIndex(Kid(q, 0)) == 0 ? 1 : 0;
        clause->SetQuery(BuildSelect(Kid(q, 2), clause.get()));
        cp->AllOrAny = std::move(clause);
        return cp;
      }
      cp->Right = BuildValueExpression(Sub(right), cp.get());
      if (cp->Right->IsNullLiteral())
        throw EvxBaseException::CreateMsgFmt(
            "Comparing against literal NULL is not allowed (%s). Use an IS NULL test instead",
            TokenAnsiText(cp->Token).c_str());
      return cp;
    }
    case 1: {  // [ "NOT" ] "BETWEEN" ve "AND" ve
      auto cp = std::make_unique<TvxSqlCPBetween>(parent);
      cp->Not = Has(Kid(x, 0)) ? 1 : 0;
      const int32_t b = Kid(x, 1);
      cp->Operand = BuildValueExpression(ve, cp.get());
      cp->Lower = BuildValueExpression(Kid(b, 1), cp.get());
      cp->Upper = BuildValueExpression(Kid(b, 3), cp.get());
      return cp;
    }
    case 2: {  // [ "NOT" ] "LIKE" ve [ "ESCAPE" ve ] [ "IGNORE" "CASE" ]
      auto cp = std::make_unique<TvxSqlCPLike>(parent);
      cp->Not = Has(Kid(x, 0)) ? 1 : 0;
      const int32_t l = Kid(x, 1);
      cp->Operand = BuildValueExpression(ve, cp.get());
      cp->Pattern = BuildValueExpression(Kid(l, 1), cp.get());
      if (Has(Kid(l, 2))) cp->Escape = BuildValueExpression(Kid(Sub(Kid(l, 2)), 1), cp.get());
      cp->IgnoreCase = Has(Kid(l, 3)) ? 1 : 0;
      return cp;
    }
    case 3: {  // [ "NOT" ] "IN" "(" ( select | value-list ) ")"
      auto cp = std::make_unique<TvxSqlCPIn>(parent);
      cp->Operand = BuildValueExpression(ve, cp.get());
      const int32_t in = Kid(Kid(x, 1), 2);
      const uint8_t negated = Has(Kid(x, 0)) ? 1 : 0;
      if (AltIndex(in) == 0) {
        auto sub = std::make_unique<TvxSqlInSub>(cp.get());
        sub->Query = BuildSelect(Sub(in), sub.get());
        sub->Not = negated;
        cp->InOperand = std::move(sub);
      } else {
        auto simple = std::make_unique<TvxSqlInSimple>(cp.get());
        simple->List = std::make_unique<TvxSqlSimpleExpressionList>(simple.get());
        const int32_t list = Sub(in);
        for (int32_t i = 0; i < ListItems(list); ++i)
          simple->List->Add(BuildValueExpression(ListItem(list, i), simple.get()).release());
        simple->Not = negated;
        cp->InOperand = std::move(simple);
      }
      return cp;
    }
    case 4: {  // "MATCH" [ "UNIQUE" ] [ "PARTIAL" | "FULL" | "SIMPLE" ] "(" select ")"
      auto cp = std::make_unique<TvxSqlCPMatch>(parent);
      cp->Operand = BuildValueExpression(ve, cp.get());
      cp->Unique = Has(Kid(x, 1)) ? 1 : 0;
      const int32_t kind = Kid(x, 2);
      const int32_t k = Has(kind) ? AltIndex(Sub(kind)) : 2;
      cp->MatchType = k == 0 ? 1 : k == 1 ? 2 : 0;
      cp->Query = BuildSelect(Kid(x, 4), cp.get());
      return cp;
    }
    default: {  // "IS" [ "NOT" ] ( "NULL" | "TRUE" | "FALSE" | "UNKNOWN" )
      auto cp = std::make_unique<TvxSqlCPIs>(parent);
      cp->Operand = BuildValueExpression(ve, cp.get());
      cp->Not = Has(Kid(x, 1)) ? 1 : 0;
      cp->Target = static_cast<uint8_t>(AltIndex(Kid(x, 2)));
      return cp;
    }
  }
}

// ---- value expressions ----------------------------------------------------------------------

std::unique_ptr<TvxSqlSimpleExpression> TvxSqlTreeBuilder::BuildValueExpression(int32_t n, TvxSqlNode* parent) {
  auto expr = std::make_unique<TvxSqlSimpleExpression>(parent);
  for (int32_t i = 0; i < ListItems(n); ++i) {
    auto term = std::make_unique<TvxSqlTerm>(expr.get());
    if (i > 0) {
      const int32_t sep = ListSep(n, i);
      term->Operator = static_cast<uint8_t>(AltIndex(sep));
      term->OperatorToken = Tok(sep);
    }
    const int32_t termN = ListItem(n, i);
    for (int32_t j = 0; j < ListItems(termN); ++j) {
      std::unique_ptr<TvxSqlFac> factor = BuildFactor(ListItem(termN, j), term.get());
      if (j > 0) {
        const int32_t sep = ListSep(termN, j);
        factor->Operator = static_cast<uint8_t>(AltIndex(sep));
        factor->Token = Tok(sep);
      }
      term->AddFactor(std::move(factor));
    }
    expr->AddTerm(std::move(term));
  }
  return expr;
}

std::unique_ptr<TvxSqlFac> TvxSqlTreeBuilder::BuildFactor(int32_t n, TvxSqlNode* parent) {
  // [ "-" ] ( literal | ... | "?" | ":" name )
  const bool negated = Has(Kid(n, 0));
  const int32_t choice = Kid(n, 1);
  const int32_t alt = AltIndex(choice);
  const int32_t x = Sub(choice);
  std::unique_ptr<TvxSqlFac> factor;
  if (alt <= 11) {
    auto lit = std::make_unique<TvxSqlFacLit>(parent);
    lit->SetOperand(BuildLiteral(alt, x, lit.get()));
    factor = std::move(lit);
  } else {
    switch (alt) {
      case 12: {
        auto col = std::make_unique<TvxSqlFacColumn>(parent);
        col->SetFieldRef(BuildNameReference(x, col.get()));
        factor = std::move(col);
        break;
      }
      case 13: {
        auto fc = std::make_unique<TvxSqlFacFunc>(parent);
        fc->SetOperand(BuildSpecialFunction(x, fc.get()));
        factor = std::move(fc);
        break;
      }
      case 14: {
        auto fc = std::make_unique<TvxSqlFacAgg>(parent);
        fc->SetOperand(BuildAggregate(x, fc.get()));
        factor = std::move(fc);
        break;
      }
      case 15: {  // "(" ( search-condition | select ) ")"
        const int32_t inner = Kid(x, 1);
        if (AltIndex(inner) != 0) {
          auto fs = std::make_unique<TvxSqlFacSub>(parent);
          fs->SetOperand(BuildSelect(Sub(inner), fs.get()));
          factor = std::move(fs);
        } else {
          auto fc = std::make_unique<TvxSqlFacCond>(parent);
          fc->SetOperand(BuildSearchCondition(Sub(inner), fc.get()));
          factor = std::move(fc);
        }
        break;
      }
      case 16:
        factor = std::make_unique<TvxSqlFacParm>(parent);
        break;
      default:
        throw EvxBaseException::CreateMsg("Invalid factor");
    }
  }
  factor->Negated = negated ? 1 : 0;
  return factor;
}

std::unique_ptr<TvxSqlFieldRef> TvxSqlTreeBuilder::BuildNameReference(int32_t n, TvxSqlNode* parent) {
  // name [ "." ( name [ "." name ] | "*" ) ] [ argument-list ]
  auto ref = std::make_unique<TvxSqlFieldRef>(parent);
  const PToken first = Tok(Kid(n, 0));
  const int32_t qual = Kid(n, 1);
  if (!Has(qual)) {
    ref->Name.Token = first;
  } else {
    const int32_t rest = Kid(Sub(qual), 1);
    if (AltIndex(rest) == 1) {  // t.*
      ref->Table.Token = first;
      ref->IsStar = 1;
    } else {
      const int32_t names = Sub(rest);
      const PToken second = Tok(Kid(names, 0));
      const int32_t third = Kid(names, 1);
      if (Has(third)) {
        ref->Prefix.Token = first;
        ref->Table.Token = second;
        ref->Name.Token = Tok(Kid(Sub(third), 1));
      } else {
        ref->Table.Token = first;
        ref->Name.Token = second;
      }
    }
  }
  const int32_t args = Kid(n, 2);
  if (Has(args)) {
    const int32_t list = Kid(Sub(args), 1);
    for (int32_t i = 0; i < ListItems(list); ++i) ref->AddArgument(BuildValueExpression(ListItem(list, i), ref.get()).release());
  }
  return ref;
}

// ---- functions and aggregates -----------------------------------------------------------

std::unique_ptr<TvxSqlNode> TvxSqlTreeBuilder::BuildSpecialFunction(int32_t n, TvxSqlNode* parent) {
  const int32_t x = Sub(n);
  // [ "USING" ( "CHARACTERS" | "OCTETS" ) ]: 1 for octets.
  auto units = [&](int32_t opt) { return Has(opt) && AltIndex(Kid(Sub(opt), 1)) == 1 ? 1 : 0; };
  // "NULL" | value-expression: nil for NULL.
  auto thenValue = [&](int32_t alt, TvxSqlNode* owner) {
    return AltIndex(alt) == 0 ? TvxSqlExprPtr() : BuildValueExpression(Sub(alt), owner);
  };
  switch (AltIndex(n)) {
    case 0: {  // "CASE" case-specification
      auto f = std::make_unique<TvxSqlsfCase>(parent);
      const int32_t spec = Kid(x, 1);
      const int32_t form = Kid(spec, 0);
      if (AltIndex(form) == 0) {
        const int32_t seq = Sub(form);
        f->SetOperand(BuildValueExpression(Kid(seq, 0), f.get()));
        const int32_t whens = Kid(seq, 1);
        for (int32_t i = 0; i < Count(whens); ++i) {
          const int32_t w = Kid(whens, i);  // "WHEN" ve "THEN" value
          TvxSqlExprPtr when = BuildValueExpression(Kid(w, 1), f.get());
          f->AddSimpleWhen(std::move(when), thenValue(Kid(w, 3), f.get()));
        }
      } else {
        const int32_t whens = Sub(form);
        for (int32_t i = 0; i < Count(whens); ++i) {
          const int32_t w = Kid(whens, i);  // "WHEN" condition "THEN" value
          auto cond = BuildSearchCondition(Kid(w, 1), f.get());
          f->AddWhen(std::move(cond), thenValue(Kid(w, 3), f.get()));
        }
      }
      const int32_t otherwise = Kid(spec, 1);
      if (Has(otherwise)) f->SetElse(thenValue(Kid(Sub(otherwise), 1), f.get()));
      return f;
    }
    case 1: {  // "CAST" "(" ( "NULL" | ve ) "AS" data-type ")"
      auto f = std::make_unique<TvxSqlsfCast>(parent);
      const int32_t spec = Kid(x, 1);
      f->StartToken = Tok(Kid(spec, 0));
      f->SetSource(thenValue(Kid(spec, 1), f.get()));
      TvxSqlTypeDesc type;
      BuildDataType(Kid(spec, 3), type);
      f->TargetType = type.FieldType;
      f->TargetSize = type.Size;
      f->TargetDecimals = type.Scale;
      f->CodePageName.Token = type.CharacterSet;
      f->CodePage = type.CodePage;
      f->LocaleName.Token = type.Collation;
      f->LocaleId = type.Locale;
      if (type.HasCollation) {
        f->HasCompareFlags = 1;
        uint32_t flags = 0;
        if (type.IgnoreKanaType) flags |= vxos::NORM_IGNOREKANATYPE;
        if (type.IgnoreNonSpace) flags |= vxos::NORM_IGNORENONSPACE;
        if (type.IgnoreSymbols) flags |= vxos::NORM_IGNORESYMBOLS;
        if (type.IgnoreWidth) flags |= vxos::NORM_IGNOREWIDTH;
        if (type.UseStringSort) flags |= vxos::SORT_STRINGSORT;
        f->CompareFlags = flags;
      }
      return f;
    }
    case 2: {  // ( "CHARACTER_LENGTH" | "CHAR_LENGTH" ) "(" ve [ USING ] ")"
      auto f = std::make_unique<TvxSqlsfCharLen>(parent);
      f->SetArgument(BuildValueExpression(Kid(x, 2), f.get()));
      f->Units = static_cast<uint8_t>(units(Kid(x, 3)));
      return f;
    }
    case 3: {
      auto f = std::make_unique<TvxSqlsfOctetLen>(parent);
      f->SetArgument(BuildValueExpression(Kid(x, 2), f.get()));
      return f;
    }
    case 4: {  // "COALESCE" "(" value-list ")"
      auto f = std::make_unique<TvxSqlsfCoalesce>(parent);
      const int32_t list = Kid(x, 2);
      for (int32_t i = 0; i < ListItems(list); ++i) f->AddArgument(BuildValueExpression(ListItem(list, i), f.get()));
      return f;
    }
    case 5: {  // "EXTRACT" "(" field "FROM" ve ")"
      auto f = std::make_unique<TvxSqlsfExtract>(parent);
      f->Part = AltIndex(Kid(x, 2)) + 1;
      f->Source = BuildValueExpression(Kid(x, 4), f.get());
      return f;
    }
    case 6: {  // "NULLIF" "(" ve "," ve ")"
      auto f = std::make_unique<TvxSqlsfNullIf>(parent);
      f->First = BuildValueExpression(Kid(x, 2), f.get());
      f->Second = BuildValueExpression(Kid(x, 4), f.get());
      return f;
    }
    case 7: {  // "POSITION" "(" ve "IN" ve [ USING ] ")"
      auto f = std::make_unique<TvxSqlsfPosition>(parent);
      f->Search = BuildValueExpression(Kid(x, 2), f.get());
      f->Source = BuildValueExpression(Kid(x, 4), f.get());
      f->Units = units(Kid(x, 5));
      return f;
    }
    case 8: {  // "SUBSTRING" "(" ve "FROM" ve [ "FOR" ve ] [ USING ] ")"
      auto f = std::make_unique<TvxSqlsfSubString>(parent);
      f->Source = BuildValueExpression(Kid(x, 2), f.get());
      f->Start = BuildValueExpression(Kid(x, 4), f.get());
      if (Has(Kid(x, 5))) f->Length = BuildValueExpression(Kid(Sub(Kid(x, 5)), 1), f.get());
      f->Units = units(Kid(x, 6));
      return f;
    }
    case 9:
      return std::make_unique<TvxSqlsfSystemRow>(parent);
    default: {  // "TRIM" "(" [ side ] [ ve ] [ "FROM" ve ] ")"
      auto f = std::make_unique<TvxSqlsfTrim>(parent);
      const int32_t side = Kid(x, 2);
      if (Has(side)) {
        const int32_t k = AltIndex(Sub(side));
        f->Kind = k == 0 ? 1 : k == 1 ? 2 : 0;
      }
      if (Has(Kid(x, 3))) f->Character = BuildValueExpression(Sub(Kid(x, 3)), f.get());
      if (Has(Kid(x, 4))) f->Source = BuildValueExpression(Kid(Sub(Kid(x, 4)), 1), f.get());
      return f;
    }
  }
}

std::unique_ptr<TvxSqlNode> TvxSqlTreeBuilder::BuildAggregate(int32_t n, TvxSqlNode* parent) {
  auto agg = std::make_unique<TvxSqlAggregate>(parent);
  aggregates_.emplace_back(agg.get(), Tok(n));
  const int32_t x = Sub(n);
  if (AltIndex(n) == 0) {  // "COUNT" "(" ( "*" | [ ALL | DISTINCT ] ve ) ")"
    agg->Kind = vxakCount;
    const int32_t arg = Kid(x, 2);
    if (AltIndex(arg) == 1) {
      const int32_t seq = Sub(arg);
      agg->Distinct = Has(Kid(seq, 0)) && AltIndex(Sub(Kid(seq, 0))) == 1 ? 1 : 0;
      agg->SetArgument(BuildValueExpression(Kid(seq, 1), agg.get()));
    }
    return agg;
  }
  agg->Kind = static_cast<uint8_t>(AltIndex(Kid(x, 0)) + 1);
  agg->Distinct = Has(Kid(x, 2)) && AltIndex(Sub(Kid(x, 2))) == 1 ? 1 : 0;
  agg->SetArgument(BuildValueExpression(Kid(x, 3), agg.get()));
  if (agg->Argument->ContainsAggregate(true)) throw EvxBaseException::CreateMsg("Aggregate functions may not be nested");
  return agg;
}

std::unique_ptr<TvxSqlCompareFlags> TvxSqlTreeBuilder::BuildCompareFlagsNode(const TvxSqlTypeDesc& type,
                                                                            TvxSqlNode* parent) {
  if (!type.HasCollation) return nullptr;
  auto flags = std::make_unique<TvxSqlCompareFlags>(parent);
  flags->IgnoreKanaType = type.IgnoreKanaType;
  flags->IgnoreNonSpace = type.IgnoreNonSpace;
  flags->IgnoreSymbols = type.IgnoreSymbols;
  flags->IgnoreWidth = type.IgnoreWidth;
  flags->UseStringSort = type.UseStringSort;
  return flags;
}

// ---- literals -------------------------------------------------------------------------------

std::unique_ptr<TvxSqlLiteral> TvxSqlTreeBuilder::BuildStringLiteral(int32_t n, TvxSqlNode* parent) {
  auto lit = std::make_unique<TvxSqlStringLiteral>(parent);
  for (int32_t i = 0; i < Count(n); ++i) {
    const int32_t piece = Kid(n, i);  // [ "N" ] string
    if (Has(Kid(piece, 0))) lit->National = 1;
    lit->AddToken(Tok(Kid(piece, 1)));
  }
  return lit;
}

std::unique_ptr<TvxSqlLiteral> TvxSqlTreeBuilder::BuildIntervalLiteral(int32_t n, TvxSqlNode* parent) {
  // "INTERVAL" [ "+" | "-" ] string field [ "TO" field ]
  auto lit = std::make_unique<TvxSqlIntervalLiteral>(parent);
  const int32_t sign = Kid(n, 1);
  lit->Negative = Has(sign) && AltIndex(Sub(sign)) == 1 ? 1 : 0;
  lit->Source.Token = Tok(Kid(n, 2));
  lit->Leading = AltIndex(Kid(n, 3)) + 1;
  const int32_t to = Kid(n, 4);
  lit->Trailing = Has(to) ? AltIndex(Kid(Sub(to), 1)) + 1 : vxifNone;
  return lit;
}

std::unique_ptr<TvxSqlLiteral> TvxSqlTreeBuilder::BuildBinaryLiteral(int32_t n, TvxSqlNode* parent) {
  auto lit = std::make_unique<TvxSqlBlobLiteral>(parent);
  const int32_t x = Sub(n);
  if (AltIndex(n) == 0) {
    const int32_t pieces = Kid(x, 1);
    for (int32_t i = 0; i < Count(pieces); ++i) lit->AddToken(Tok(Kid(pieces, i)));
  } else {
    lit->Single.Token = Tok(x);
  }
  return lit;
}

std::unique_ptr<TvxSqlLiteral> TvxSqlTreeBuilder::BuildLiteral(int32_t alt, int32_t x, TvxSqlNode* parent) {
  switch (alt) {
    case 0:
      return BuildStringLiteral(x, parent);
    case 1: {
      auto lit = std::make_unique<TvxSqlIntegerLiteral>(parent);
      lit->Value = Int64Of(x);
      return lit;
    }
    case 2: {
      auto lit = std::make_unique<TvxSqlFloatLiteral>(parent);
      lit->Source.Token = Tok(x);
      return lit;
    }
    case 3: {
      auto lit = std::make_unique<TvxSqlBooleanLiteral>(parent);
      const int32_t v = AltIndex(x);
      lit->Value = v == 0 ? TvxVariant(true) : v == 1 ? TvxVariant(false) : TvxVariant::Null();
      return lit;
    }
    case 4: {
      auto lit = std::make_unique<TvxSqlDateLiteral>(parent);
      lit->Source.Token = Tok(Kid(x, 1));
      return lit;
    }
    case 5: {
      auto lit = std::make_unique<TvxSqlTimeLiteral>(parent);
      lit->Source.Token = Tok(Kid(x, 1));
      return lit;
    }
    case 6: {
      auto lit = std::make_unique<TvxSqlTimestampLiteral>(parent);
      lit->Source.Token = Tok(Kid(x, 1));
      return lit;
    }
    case 7:
      return BuildIntervalLiteral(x, parent);
    case 8:
      return BuildBinaryLiteral(x, parent);
    case 9: {
      auto lit = std::make_unique<TvxSqlGuidLiteral>(parent);
      lit->Source.Token = Tok(Kid(x, 1));
      return lit;
    }
    case 10: {  // "U" "&" string { string } [ "UESCAPE" string ]
      auto lit = std::make_unique<TvxSqlUnicodeLiteral>(parent);
      const int32_t pieces = Kid(x, 2);
      for (int32_t i = 0; i < Count(pieces); ++i) lit->AddToken(Tok(Kid(pieces, i)));
      const int32_t esc = Kid(x, 3);
      if (Has(esc)) lit->EscapeToken = Tok(Kid(Sub(esc), 1));
      return lit;
    }
    default:
      return std::make_unique<TvxSqlNullLiteral>(parent);
  }
}

// ---- data types and default values ----------------------------------------------------------

void TvxSqlTreeBuilder::BuildCompareFlags(int32_t n, TvxSqlTypeDesc& type) {
  // { "IGNORE" ( "KANA" "TYPE" | "NONSPACE" | "SYMBOLS" | "WIDTH" ) } [ "USE" "STRING" "SORT" ]
  const int32_t ignores = Kid(n, 0);
  for (int32_t i = 0; i < Count(ignores); ++i) {
    switch (AltIndex(Kid(Kid(ignores, i), 1))) {
      case 0: type.IgnoreKanaType = true; break;
      case 1: type.IgnoreNonSpace = true; break;
      case 2: type.IgnoreSymbols = true; break;
      case 3: type.IgnoreWidth = true; break;
    }
  }
  if (Has(Kid(n, 1))) type.UseStringSort = true;
}

void TvxSqlTreeBuilder::BuildCollation(int32_t n, TvxSqlTypeDesc& type) {
  // [ ( "COLLATE" string | "LOCALE" integer ) compare-flags ]
  if (!Has(n)) return;
  const int32_t seq = Sub(n);
  const int32_t which = Kid(seq, 0);
  type.HasCollation = true;
  if (AltIndex(which) == 0)
    type.Collation = Tok(Kid(Sub(which), 1));
  else
    type.Locale = IntOf(Kid(Sub(which), 1));
  BuildCompareFlags(Kid(seq, 1), type);
}

void TvxSqlTreeBuilder::BuildDataType(int32_t n, TvxSqlTypeDesc& type) {
  type = TvxSqlTypeDesc();
  const int32_t x = Sub(n);
  // The length of an optional "(" n ")" (0 when absent).
  auto optLength = [&](int32_t opt) { return Has(opt) ? IntOf(Kid(Sub(opt), 1)) : 0; };
  auto precision = [&](int32_t ps, int32_t& a, int32_t& b, bool& given) {
    given = Has(ps);
    if (!given) return;
    const int32_t seq = Sub(ps);  // "(" int [ "," int ] ")"
    a = IntOf(Kid(seq, 1));
    const int32_t second = Kid(seq, 2);
    if (Has(second)) b = IntOf(Kid(Sub(second), 1));
  };
  switch (AltIndex(n)) {
    case 0: case 1: type.FieldType = vxtByte; break;
    case 2: type.FieldType = vxtWord16; break;
    case 3: type.FieldType = vxtWord32; break;
    case 4: case 5: type.FieldType = vxtInt32; break;
    case 6: type.FieldType = vxtInt16; break;
    case 7: type.FieldType = vxtInt8; break;
    case 8: case 9: type.FieldType = vxtInt64; break;
    case 10: {
      type.FieldType = vxtAutoInc;
      bool given = false;
      precision(Kid(x, 1), type.AutoIncFirst, type.AutoIncSecond, given);
      break;
    }
    case 11:
      type.FieldType = vxtSingle;
      type.Scale = optLength(Kid(x, 1));
      break;
    case 12: case 13: type.FieldType = vxtDouble; break;
    case 14: type.FieldType = vxtExtended; break;
    case 15:
      type.FieldType = vxtCurrency;
      type.Size = 16;
      type.Scale = 4;
      break;
    case 16: case 17: case 18: {
      type.FieldType = vxtBCD;
      bool given = false;
      precision(Kid(x, 1), type.Size, type.Scale, given);
      if (!given) type.Size = 16;
      break;
    }
    case 19: {  // string-type ::= ( character | national ) collation-clause
      const int32_t kind = Kid(x, 0);
      const int32_t s = Sub(kind);
      if (AltIndex(kind) == 0) {
        // character-string-type ::= ( forms ) [ "CHARACTER" "SET" string | "CODEPAGE" integer ]
        const int32_t form = Kid(s, 0);
        const int32_t f = Sub(form);
        switch (AltIndex(form)) {
          case 0: case 1: case 2: case 3: type.FieldType = vxtBlobMemo; break;
          case 4:
            type.FieldType = vxtShortString;
            type.Size = optLength(Kid(f, 1));
            break;
          case 5: {
            type.FieldType = vxtNullString;
            const int32_t word = Kid(f, 0);
            // CHAR and CHARACTER without VARYING are fixed length.
            if (AltIndex(word) != 2 && !Has(Kid(Sub(word), 1))) type.Scale = 1;
            type.Size = optLength(Kid(f, 1));
            break;
          }
          case 6:
            type.FieldType = vxtChar;
            type.Size = 1;
            type.Scale = 1;
            break;
          default:
            type.FieldType = vxtNullString;
            type.Size = optLength(Kid(f, 1));
            break;
        }
        const int32_t cs = Kid(s, 1);
        if (Has(cs)) {
          const int32_t c = Sub(cs);
          if (AltIndex(c) == 0)
            type.CharacterSet = Tok(Kid(Sub(c), 2));
          else
            type.CodePage = IntOf(Kid(Sub(c), 1));
        }
      } else {
        switch (AltIndex(s)) {
          case 2: {
            const int32_t seq = Sub(s);
            const int32_t word = Kid(seq, 0);
            const int32_t w = Sub(word);
            type.FieldType = vxtWideString;
            switch (AltIndex(word)) {
              case 0: if (!Has(Kid(w, 1))) type.Scale = 1; break;    // NCHAR [ VARYING ]
              case 2: if (!Has(Kid(w, 2))) type.Scale = 1; break;    // NATIONAL CHAR(ACTER) [ VARYING ]
              default: break;                                        // NVARCHAR
            }
            type.Size = optLength(Kid(seq, 1));
            break;
          }
          case 5:
            type.FieldType = vxtWideChar;
            type.Size = 1;
            type.Scale = 1;
            break;
          default: type.FieldType = vxtBlobWideMemo; break;
        }
      }
      const bool isString = type.FieldType == vxtNullString || type.FieldType == vxtShortString ||
                            type.FieldType == vxtWideString;
      if (isString && type.Size == 0) type.Size = 1;
      BuildCollation(Kid(x, 1), type);
      break;
    }
    case 20: type.FieldType = vxtDate; break;
    case 21: type.FieldType = vxtTime; break;
    case 22: case 23: type.FieldType = vxtDateTime; break;
    case 24: case 25: type.FieldType = vxtBoolean; break;
    case 26: case 27: type.FieldType = vxtBlob; break;
    case 28: type.FieldType = vxtBlobGraphic; break;
    case 29:
      type.FieldType = vxtByteArray;
      type.Size = IntOf(Kid(Kid(x, 1), 1));
      break;
    case 30: type.FieldType = vxtRecRev; break;
    default: type.FieldType = vxtGuid; break;
  }
}

void TvxSqlTreeBuilder::BuildDefaultValue(int32_t n, TvxSqlNode* parent, TvxSqlDefaultDesc& value) {
  value.Literal.reset();
  const int32_t x = Sub(n);
  const int32_t alt = AltIndex(n);
  value.Kind = 1;
  switch (alt) {
    case 0: value.Kind = 0; break;  // NULL
    case 1: {
      auto lit = std::make_unique<TvxSqlFloatLiteral>(parent);
      lit->Source.Token = Tok(x);
      value.Literal = std::move(lit);
      break;
    }
    case 2: {  // [ "-" ] integer
      auto lit = std::make_unique<TvxSqlIntegerLiteral>(parent);
      lit->Value = Int64Of(Kid(x, 1));
      if (Has(Kid(x, 0))) lit->Value = -lit->Value;
      value.Literal = std::move(lit);
      break;
    }
    case 3: value.Literal = BuildStringLiteral(x, parent); break;
    case 4: value.Literal = BuildLiteral(4, x, parent); break;
    case 5: value.Literal = BuildLiteral(5, x, parent); break;
    case 6: value.Literal = BuildLiteral(6, x, parent); break;
    case 7: value.Literal = BuildIntervalLiteral(x, parent); break;
    case 8: {
      // boolean-literal is a choice of its own here.
      auto lit = std::make_unique<TvxSqlBooleanLiteral>(parent);
      const int32_t v = AltIndex(x);
      lit->Value = v == 0 ? TvxVariant(true) : v == 1 ? TvxVariant(false) : TvxVariant::Null();
      value.Literal = std::move(lit);
      break;
    }
    case 9: value.Literal = BuildBinaryLiteral(x, parent); break;
    case 10: value.Literal = BuildLiteral(9, x, parent); break;
    case 11: value.Kind = 2; break;                   // EMPTY
    case 12: value.Kind = 3; break;                   // CURRENT_DATE
    case 13: case 14: value.Kind = 4; break;          // CURRENT_TIME, LOCALTIME
    case 15: case 16: value.Kind = 5; break;          // CURRENT_TIMESTAMP, LOCALTIMESTAMP
    case 17: value.Kind = 6; break;                   // NEWGUID
    default: value.Kind = 7; break;                   // CURRENT_USER, USER, SESSION_USER
  }
}
