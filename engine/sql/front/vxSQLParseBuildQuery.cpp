// Phase 2 builders of queries: table expressions with joins and set
// operations, SELECT with its clauses, table references and sort options.
#include <utility>

#include "vxSQLParseBuild.h"
#include "vxSQLParserBase.h"
#include "vxllExceptions.h"
#include "vxsqlCondExp.h"
#include "vxsqlCondition.h"
#include "vxsqlLikePattern.h"
#include "vxsqlOrderItems.h"
#include "vxsqlTableExp.h"

void TvxSqlTreeBuilder::GiveCorrelationName(int32_t optCorrelation, TvxSqlNode* parent) {
  if (!Has(optCorrelation)) return;
  auto* ref = dynamic_cast<TvxSqlTableRef*>(parent);
  if (!ref) throw EvxBaseException::CreateMsg("Invalid class typecast");
  ref->SetAliasToken(Tok(Kid(Sub(optCorrelation), 1)));  // [ "AS" ] name
}

std::unique_ptr<TvxSqlTableExp> TvxSqlTreeBuilder::BuildTableExpression(int32_t n, TvxSqlNode* parent) {
  // ( join form | non-join form | "(" table-expression ")" [ corr ] ) { set operation }
  auto te = std::make_unique<TvxSqlTableExp>(parent, nullptr);
  const int32_t first = Kid(n, 0);
  const int32_t x = Sub(first);
  // Only the first SELECT of the non-join form is simplified with the
  // statement (TvxSqlTableExp::Simplify), and it is the next one built.
  const bool unwrap = std::exchange(unwrapNextSelect_, false);
  switch (AltIndex(first)) {
    case 0: {  // table-primary join-clause { join-clause } [ correlation-name ]
      const int32_t clauses = Kid(x, 1);
      te->Join = BuildJoin(Kid(x, 0), clauses, Count(clauses), te.get());
      GiveCorrelationName(Kid(x, 2), parent);
      break;
    }
    case 1: {
      auto nonJoin = std::make_unique<TvxSqlNonJoinTableExp>(te.get());
      unwrapNextSelect_ = unwrap && AltIndex(Kid(x, 0)) == 0;
      nonJoin->Term = BuildNonJoinTerm(x, nonJoin.get());
      unwrapNextSelect_ = false;
      te->NonJoin = std::move(nonJoin);
      break;
    }
    default:
      te->Nested = BuildTableExpression(Kid(x, 1), te.get());
      GiveCorrelationName(Kid(x, 3), parent);
      break;
  }
  const int32_t ops = Kid(n, 1);
  for (int32_t i = 0; i < Count(ops); ++i) {
    const int32_t op = Kid(ops, i);  // ( UNION | EXCEPT ) [ ALL | DISTINCT ] non-join-table-term
    const bool all = Has(Kid(op, 1)) && AltIndex(Sub(Kid(op, 1))) == 0;
    auto term = BuildNonJoinTerm(Kid(op, 2), te.get());
    te->AddTerm(std::move(term), static_cast<uint8_t>(AltIndex(Kid(op, 0))), all);
  }
  return te;
}

std::unique_ptr<TvxSqlJoinTableExp> TvxSqlTreeBuilder::BuildJoin(int32_t primary, int32_t clauses, int32_t count,
                                                                 TvxSqlNode* parent) {
  // «a J1 b J2 c» nests to the left: ((a J1 b) J2 c).
  auto join = std::make_unique<TvxSqlJoinTableExp>(parent, nullptr);
  if (count == 1) {
    join->Left = BuildTablePrimary(primary, join.get());
  } else {
    auto ref = std::make_unique<TvxSqlTableRef>(join.get());
    auto inner = std::make_unique<TvxSqlTableExp>(ref.get(), nullptr);
    inner->Join = BuildJoin(primary, clauses, count - 1, inner.get());
    ref->SetTableExp(std::move(inner));
    join->Left = std::move(ref);
  }
  FillJoinClause(Kid(clauses, count - 1), join.get());
  return join;
}

void TvxSqlTreeBuilder::FillJoinClause(int32_t n, TvxSqlJoinTableExp* join) {
  const int32_t x = Sub(n);
  if (AltIndex(n) == 0) {  // "CROSS" "JOIN" table-primary
    join->Kind = 0;
    join->Right = BuildTablePrimary(Kid(x, 2), join);
    return;
  }
  // [ NATURAL ] [ type ] "JOIN" table-primary [ ON condition | USING ( list ) ]
  join->Natural = Has(Kid(x, 0));
  join->Kind = Has(Kid(x, 1)) ? static_cast<uint8_t>(AltIndex(Sub(Kid(x, 1))) + 1) : 1;
  join->Right = BuildTablePrimary(Kid(x, 3), join);
  const int32_t condition = Kid(x, 4);
  if (!Has(condition)) return;
  const int32_t c = Sub(condition);
  if (AltIndex(c) == 0) {
    join->OnCondition = BuildSearchCondition(Kid(Sub(c), 1), join);
  } else {
    auto list = std::make_unique<TvxSqlUsingList>(join);
    const int32_t names = Kid(Sub(c), 2);
    for (int32_t i = 0; i < ListItems(names); ++i) {
      auto item = std::make_unique<TvxSqlUsingItem>(list->GetItemParent());
      item->Name.Token = Tok(ListItem(names, i));
      list->Add(item.release());
    }
    join->UsingList = std::move(list);
  }
}

std::unique_ptr<TvxSqlTableRef> TvxSqlTreeBuilder::BuildTablePrimary(int32_t n, TvxSqlNode* parent) {
  const int32_t x = Sub(n);
  if (AltIndex(n) == 0) return BuildTableReference(x, parent);
  // "(" table-expression ")" [ correlation-name ]
  auto ref = std::make_unique<TvxSqlTableRef>(parent);
  ref->SetTableExp(BuildTableExpression(Kid(x, 1), ref.get()));
  GiveCorrelationName(Kid(x, 3), ref.get());
  return ref;
}

std::unique_ptr<TvxSqlTableRef> TvxSqlTreeBuilder::BuildTableReference(int32_t n, TvxSqlNode* parent) {
  auto ref = std::make_unique<TvxSqlTableRef>(parent);
  const int32_t x = Sub(n);
  if (AltIndex(n) == 0) {  // name [ "." name ] [ correlation-name ]
    const int32_t second = Kid(x, 1);
    if (Has(second)) {
      ref->SetDatabaseNameToken(Tok(Kid(x, 0)));
      ref->SetTableNameToken(Tok(Kid(Sub(second), 1)));
    } else {
      ref->SetTableNameToken(Tok(Kid(x, 0)));
    }
    GiveCorrelationName(Kid(x, 2), ref.get());
    return ref;
  }
  // "TABLE" "(" name "(" [ args ] ")" ")" correlation-name
  ref->SetFunctionName(TokenUnquotedAnsiText(Tok(Kid(x, 2))));
  const int32_t args = Kid(Kid(x, 3), 1);
  for (int32_t i = 0; i < ListItems(args); ++i) ref->AddArgument(BuildValueExpression(ListItem(args, i), ref.get()));
  ref->SetAliasToken(Tok(Kid(Kid(x, 5), 1)));
  return ref;
}

std::unique_ptr<TvxSqlTableRef> TvxSqlTreeBuilder::BuildFromItem(int32_t n, TvxSqlNode* parent) {
  // ( joined-table | table-reference ) [ "(" column-name-list ")" ]
  const int32_t which = Kid(n, 0);
  const int32_t x = Sub(which);
  std::unique_ptr<TvxSqlTableRef> ref;
  if (AltIndex(which) == 0) {
    // A joined table becomes a reference holding the table expression built from it.
    ref = std::make_unique<TvxSqlTableRef>(parent);
    auto te = std::make_unique<TvxSqlTableExp>(ref.get(), nullptr);
    const int32_t j = Sub(x);
    if (AltIndex(x) == 0) {
      const int32_t clauses = Kid(j, 1);
      te->Join = BuildJoin(Kid(j, 0), clauses, Count(clauses), te.get());
      GiveCorrelationName(Kid(j, 2), ref.get());
    } else {
      te->Nested = BuildTableExpression(Kid(j, 1), te.get());
      GiveCorrelationName(Kid(j, 3), ref.get());
    }
    ref->SetTableExp(std::move(te));
  } else {
    ref = BuildTableReference(x, parent);
  }
  const int32_t aliases = Kid(n, 1);
  if (Has(aliases)) ref->SetColumnNames(BuildColumnNameList(Kid(Sub(aliases), 1), ref.get()));
  return ref;
}

std::unique_ptr<TvxSqlNodeList> TvxSqlTreeBuilder::BuildColumnNameList(int32_t n, TvxSqlNode* parent) {
  auto list = std::make_unique<TvxSqlNodeList>(parent);
  for (int32_t i = 0; i < ListItems(n); ++i) {
    auto item = std::make_unique<TvxSqlInsertItem>(list->GetItemParent());
    item->Name.Token = Tok(ListItem(n, i));
    list->Add(item.release());
  }
  return list;
}

std::unique_ptr<TvxSqlNonJoinTableTerm> TvxSqlTreeBuilder::BuildNonJoinTerm(int32_t n, TvxSqlNode* parent) {
  // non-join-table-primary { "INTERSECT" [ ALL | DISTINCT ] non-join-table-primary }
  auto term = std::make_unique<TvxSqlNonJoinTableTerm>(parent);
  term->First = BuildNonJoinPrimary(Kid(n, 0), term.get());
  const int32_t more = Kid(n, 1);
  for (int32_t i = 0; i < Count(more); ++i) {
    const int32_t m = Kid(more, i);
    const bool all = Has(Kid(m, 1)) && AltIndex(Sub(Kid(m, 1))) == 0;
    term->AddPrimary(BuildNonJoinPrimary(Kid(m, 2), term.get()), all);
  }
  return term;
}

std::unique_ptr<TvxSqlNonJoinTablePrimary> TvxSqlTreeBuilder::BuildNonJoinPrimary(int32_t n, TvxSqlNode* parent) {
  auto primary = std::make_unique<TvxSqlNonJoinTablePrimary>(parent);
  const int32_t x = Sub(n);
  switch (AltIndex(n)) {
    case 0:
      primary->Select = BuildSelect(x, primary.get());
      break;
    case 1: {  // "(" non-join-table-expression ")"
      auto inner = std::make_unique<TvxSqlNonJoinTableExp>(primary.get());
      inner->Term = BuildNonJoinTerm(Kid(x, 1), inner.get());
      primary->Parenthesised = std::move(inner);
      break;
    }
    default:  // "TABLE" "(" routine-invocation ")"
      primary->ProcedureCall.reset(BuildCall(Kid(x, 2), primary.get(), true));
      break;
  }
  return primary;
}

int32_t TvxSqlTreeBuilder::NestedSelect(int32_t n) const {
  // nested-select ::= "(" nested-select ")" | select
  while (AltIndex(n) == 0) n = Kid(Sub(n), 1);
  return Sub(n);
}

std::unique_ptr<TvxSqlSELECT> TvxSqlTreeBuilder::BuildSelect(int32_t n, TvxSqlNode* parent) {
  const bool unwrap = std::exchange(unwrapNextSelect_, false);
  auto select = std::make_unique<TvxSqlSELECT>(parent, nullptr);
  TvxSqlSELECT* s = select.get();
  // [ ALL | DISTINCT ]
  s->Distinct = Has(Kid(n, 1)) && AltIndex(Sub(Kid(n, 1))) == 1;
  // [ "TOP" int [ "PERCENT" ] [ "," int ] ]
  const int32_t top = Kid(n, 2);
  if (Has(top)) {
    const int32_t t = Sub(top);
    s->TopCount = IntOf(Kid(t, 1));
    s->TopPercent = Has(Kid(t, 2));
    if (Has(Kid(t, 3))) s->TopStart = IntOf(Kid(Sub(Kid(t, 3)), 1));
  }
  // select list: each item an expression of one term of one factor
  s->SelectionList = std::make_unique<TvxSqlSelectionList>(s);
  const int32_t items = Kid(n, 3);
  for (int32_t i = 0; i < ListItems(items); ++i) {
    const int32_t item = ListItem(items, i);
    auto* selection = new TvxSqlSelection(s->SelectionList->GetItemParent());
    s->SelectionList->Add(selection);
    auto expr = std::make_unique<TvxSqlSimpleExpression>(selection);
    auto term = std::make_unique<TvxSqlTerm>(expr.get());
    const int32_t x = Sub(item);
    if (AltIndex(item) == 0) {  // "*"
      auto fc = std::make_unique<TvxSqlFacColumn>(term.get());
      fc->SetFieldRef(std::make_unique<TvxSqlFieldRef>(fc.get()));
      term->AddFactor(std::move(fc));
    } else {  // search-condition [ column-alias ]
      std::unique_ptr<TvxSqlFac> column = unwrap ? BuildUnwrappedSelectColumn(Kid(x, 0), term.get()) : nullptr;
      if (column) {
        term->AddFactor(std::move(column));
      } else {
        auto fc = std::make_unique<TvxSqlFacCond>(term.get());
        fc->SetOperand(BuildSearchCondition(Kid(x, 0), fc.get()));
        term->AddFactor(std::move(fc));
      }
      const int32_t alias = Kid(x, 1);
      if (Has(alias)) {
        selection->Alias = std::make_unique<TvxSqlColumn>(selection);
        selection->Alias->Name.Token = Tok(Kid(Sub(alias), 1));
      }
    }
    expr->AddTerm(std::move(term));
    selection->SetExpression(std::move(expr));
  }
  // [ "INTO" name [ "." name ] ]
  const int32_t into = Kid(n, 4);
  if (Has(into)) {
    const int32_t q = Kid(Sub(into), 1);
    if (Has(Kid(q, 1))) {
      s->IntoDatabase.Token = Tok(Kid(q, 0));
      s->IntoName.Token = Tok(Kid(Sub(Kid(q, 1)), 1));
    } else {
      s->IntoName.Token = Tok(Kid(q, 0));
    }
  }
  // "FROM" from-list
  s->TableRefList = std::make_unique<TvxSqlTableRefList>(s);
  const int32_t from = Kid(n, 6);
  for (int32_t i = 0; i < ListItems(from); ++i)
    s->TableRefList->Add(BuildFromItem(ListItem(from, i), s->TableRefList->GetItemParent()).release());
  // [ "WHERE" search-condition ]
  if (Has(Kid(n, 7))) {
    s->ParsingWhere = 1;
    s->Where = BuildSearchCondition(Kid(Sub(Kid(n, 7)), 1), s);
    s->ParsingWhere = 0;
  }
  // [ "GROUP" "BY" group-column-list ]
  if (Has(Kid(n, 8))) {
    const int32_t list = Kid(Sub(Kid(n, 8)), 2);
    s->GroupColumnList = std::make_unique<TvxSqlGroupColumnList>(s);
    for (int32_t i = 0; i < ListItems(list); ++i) {
      const int32_t g = ListItem(list, i);  // name [ "." name ] collation-clause
      auto* column = new TvxSqlGroupColumn(s->GroupColumnList->GetItemParent());
      s->GroupColumnList->Add(column);
      const int32_t q = Kid(g, 0);
      if (Has(Kid(q, 1))) {
        column->Table.Token = Tok(Kid(q, 0));
        column->Column.Token = Tok(Kid(Sub(Kid(q, 1)), 1));
      } else {
        column->Column.Token = Tok(Kid(q, 0));
      }
      TvxSqlTypeDesc collation;
      BuildCollation(Kid(g, 1), collation);
      column->LocaleNumber = collation.Locale;
      column->Collation.Token = collation.Collation;
      column->CompareFlags = BuildCompareFlagsNode(collation, column);
    }
  }
  // [ "HAVING" search-condition ]
  if (Has(Kid(n, 9))) s->Having = BuildSearchCondition(Kid(Sub(Kid(n, 9)), 1), s);
  // [ "ORDER" "BY" order-list ]
  if (Has(Kid(n, 10))) s->OrderList = BuildOrderList(Kid(Sub(Kid(n, 10)), 2), s);
  return select;
}

std::unique_ptr<TvxSqlFac> TvxSqlTreeBuilder::BuildUnwrappedSelectColumn(int32_t n, TvxSqlNode* parent) {
  // A select item is built as a condition factor around the search
  // condition; the simplification replaces a condition that is one bare
  // value of one factor by a copy of that factor (TvxSqlTerm::Simplify).
  // For a plain column reference, [ "-" ] name [ "." name [ "." name ] | "." "*" ],
  // that copy is made here: the same factor and a reference with its names
  // as texts, as the copy holds them. nil for any other item.
  if (ListItems(n) != 1) return nullptr;
  const int32_t termN = ListItem(n, 0);
  if (ListItems(termN) != 1) return nullptr;
  const int32_t factorN = ListItem(termN, 0);  // [ "NOT" ] predicate
  if (Has(Kid(factorN, 0))) return nullptr;
  const int32_t predicate = Kid(factorN, 1);
  if (AltIndex(predicate) < 3) return nullptr;  // EXISTS, UNIQUE, CONTAINS
  const int32_t seq = Sub(predicate);            // value-expression [ tail ]
  if (Has(Kid(seq, 1))) return nullptr;
  const int32_t ve = Kid(seq, 0);
  if (ListItems(ve) != 1) return nullptr;
  const int32_t t = ListItem(ve, 0);
  if (ListItems(t) != 1) return nullptr;
  const int32_t f = ListItem(t, 0);  // [ "-" ] ( ... )
  const int32_t choice = Kid(f, 1);
  if (AltIndex(choice) != 12) return nullptr;
  const int32_t name = Sub(choice);  // name [ qualification ] [ argument-list ]
  if (Has(Kid(name, 2))) return nullptr;
  auto column = std::make_unique<TvxSqlFacColumn>(parent);
  column->Negated = Has(Kid(f, 0)) ? 1 : 0;
  std::unique_ptr<TvxSqlFieldRef> built = BuildNameReference(name, column.get());
  auto ref = std::make_unique<TvxSqlFieldRef>(column.get());
  ref->Assign(*built);
  column->SetFieldRef(std::move(ref));
  return column;
}

std::unique_ptr<TvxSqlOrderList> TvxSqlTreeBuilder::BuildOrderList(int32_t n, TvxSqlNode* parent) {
  auto list = std::make_unique<TvxSqlOrderList>(parent);
  for (int32_t i = 0; i < ListItems(n); ++i) {
    const int32_t o = ListItem(n, i);  // ( order-column | integer ) sort-options
    auto* item = new TvxSqlOrderItem(list->GetItemParent());
    list->Add(item);
    const int32_t which = Kid(o, 0);
    if (AltIndex(which) == 0) {
      const int32_t q = Sub(which);
      item->Column = std::make_unique<TvxSqlOrderColumn>(item);
      if (Has(Kid(q, 1))) {
        item->Column->Table.Token = Tok(Kid(q, 0));
        item->Column->Column.Token = Tok(Kid(Sub(Kid(q, 1)), 1));
      } else {
        item->Column->Column.Token = Tok(Kid(q, 0));
      }
    } else {
      item->Position = IntOf(Sub(which));
    }
    // collation-clause { "IGNORE" "CASE" } [ ASC | DESC ] [ NULLS ( FIRST | LAST | ONLY ) | NO NULLS ]
    const int32_t sort = Kid(o, 1);
    TvxSqlTypeDesc collation;
    BuildCollation(Kid(sort, 0), collation);
    item->Locale = collation.Locale;
    if (collation.Collation) item->SetCollationToken(collation.Collation);
    item->CompareFlags = BuildCompareFlagsNode(collation, item);
    item->IgnoreCase = Count(Kid(sort, 1)) > 0;
    item->Desc = Has(Kid(sort, 2)) && AltIndex(Sub(Kid(sort, 2))) == 1;
    const int32_t nulls = Kid(sort, 3);
    item->NullOrder = vxnoNullsFirst;
    if (Has(nulls)) {
      const int32_t v = Sub(nulls);
      if (AltIndex(v) == 1) {
        item->NullOrder = vxnoNoNulls;
      } else {
        const int32_t w = AltIndex(Kid(Sub(v), 1));
        item->NullOrder = w == 0 ? vxnoNullsFirst : w == 1 ? vxnoNullsLast : vxnoNullsOnly;
      }
    }
  }
  return list;
}
