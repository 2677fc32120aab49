// Phase 2 builders of statements: data manipulation (with the merge of
// consecutive INSERT ... VALUES), procedural and transaction statements,
// assertions, and data definition with routines, triggers and views.
#include "vxSQLParseBuild.h"
#include "vxSQLParserBase.h"
#include "vxllExceptions.h"
#include "vxllWideStrings.h"
#include "vxsqlAggregates.h"
#include "vxsqlBaseScript.h"
#include "vxsqlCondExp.h"
#include "vxsqlCondition.h"
#include "vxsqlDataDef.h"
#include "vxsqlDataManip.h"
#include "vxsqlLikePattern.h"
#include "vxsqlLiterals.h"
#include "vxsqlPSM.h"
#include "vxsqlTableExp.h"
#include "vxsqlTest.h"
#include "vxsqlViews.h"

namespace {

std::string Text(PToken t) { return t ? TokenUnquotedAnsiText(t) : std::string(); }

// Whether `child` (a child of `select` on the way up from a node) is the
// select list or one of its items.
bool InSelectList(TvxSqlSELECT* select, TvxSqlNode* child) {
  if (!select->SelectionList) return false;
  if (child == select->SelectionList.get()) return true;
  for (int32_t i = 0; i < select->SelectionList->snlGetCount(); ++i)
    if (child == select->SelectionList->GetItem(i)) return true;
  return false;
}

// The clause an aggregate that no query feeds stands in, named for the
// refusal: the first WHERE, ON or CHECK on the way up, else none.
const char* AggregatePlace(TvxSqlNode* aggregate) {
  for (TvxSqlNode* child = aggregate; TvxSqlNode* parent = child->GetParent(); child = parent) {
    if (auto* select = dynamic_cast<TvxSqlSELECT*>(parent); select && child == select->Where.get()) return "WHERE";
    if (auto* join = dynamic_cast<TvxSqlJoinTableExp*>(parent); join && child == join->OnCondition.get()) return "ON";
    if (auto* del = dynamic_cast<TvxSqlDELETE*>(parent); del && child == del->Where.get()) return "WHERE";
    if (auto* element = dynamic_cast<TvxSqlTableElement*>(parent); element && child == element->CheckCondition.get())
      return "CHECK";
    if (auto* constraint = dynamic_cast<TvxSqlTableConstraint*>(parent);
        constraint && child == constraint->CheckCondition.get())
      return "CHECK";
  }
  return nullptr;
}

}  // namespace

void TvxSqlTreeBuilder::CheckAggregatePlaces(std::size_t first) const {
  for (std::size_t i = first; i < aggregates_.size(); ++i) {
    TvxSqlAggregate* aggregate = aggregates_[i].first;
    const std::string position = vxSqlTokenPositionText(aggregates_[i].second);
    // Nested: another aggregate holds it in its argument, no query between
    // (COUNT(SUM(a)) has no meaning a query gives it).
    for (TvxSqlNode* n = aggregate->GetParent(); n && !vxSqlNodeIs(n, &TvxSqlSELECT::ClassInfo()); n = n->GetParent())
      if (vxSqlNodeIs(n, &TvxSqlAggregate::ClassInfo()))
        throw EvxBaseException::CreateMsg("Aggregate functions may not be nested" + position);
    // Fed by the SELECT it belongs to only from its select list and HAVING.
    if (TvxSqlSELECT* home = vxSqlAggregateHome(aggregate)) {
      TvxSqlNode* child = aggregate;
      while (child->GetParent() && child->GetParent() != home) child = child->GetParent();
      if (child->GetParent() == home && (InSelectList(home, child) || child == home->Having.get())) continue;
    }
    if (const char* place = AggregatePlace(aggregate))
      throw EvxBaseException::CreateMsgFmt("Aggregate functions may not be used in %s%s", place, position.c_str());
    throw EvxBaseException::CreateMsg("Aggregate functions may be used only in a select list or HAVING" + position);
  }
}

int32_t TvxSqlTreeBuilder::LastTokIndex(int32_t n) const {
  const auto& c = p_->Cst(n);
  if (c.Kind == TvxSQLParser::ckToken) return c.Value;
  for (int32_t k = c.Count - 1; k >= 0; --k) {
    const int32_t t = LastTokIndex(Kid(n, k));
    if (t >= 0) return t;
  }
  return -1;
}

std::u16string TvxSqlTreeBuilder::SourceText(int32_t first, int32_t last) const {
  const int32_t count = p_->Tokens()->Count();
  if (last >= count) last = count - 1;
  return p_->Tokens()->TextBetween(first, last);
}

std::unique_ptr<TvxSqlStatementBlock> TvxSqlTreeBuilder::BuildListBlock(int32_t n, TvxSqlNode* parent) {
  auto block = std::make_unique<TvxSqlStatementBlock>(parent, nullptr);
  BuildStatementList(n, block.get());
  return block;
}

// A qualified name «a.b»: a the database, b the object.
void TvxSqlTreeBuilder::QualifiedName(int32_t n, PToken& database, PToken& object) const {
  const int32_t second = Kid(n, 1);
  if (Has(second)) {
    database = Tok(Kid(n, 0));
    object = Tok(Kid(Sub(second), 1));
  } else {
    database = nullptr;
    object = Tok(Kid(n, 0));
  }
}

// ---- data manipulation ----------------------------------------------------------------------

TvxSqlRootNode* TvxSqlTreeBuilder::BuildInsert(int32_t n, TvxSqlNode* parent) {
  // "INSERT" "INTO" name [ "." name ] ( "DEFAULT" "VALUES" | [ "(" columns ")" ] ( values | query ) )
  auto insert = std::make_unique<TvxSqlINSERT>(parent, nullptr);
  PToken database = nullptr, table = nullptr;
  QualifiedName(Kid(n, 2), database, table);
  insert->TableName.Token = table;
  insert->Qualifier.Token = database;
  const int32_t body = Kid(n, 3);
  if (AltIndex(body) == 0) {
    insert->DefaultValues = true;
    return insert.release();
  }
  const int32_t b = Sub(body);
  if (Has(Kid(b, 0))) insert->ColumnNames = BuildColumnNameList(Kid(Sub(Kid(b, 0)), 1), insert.get());
  const int32_t source = Kid(b, 1);
  if (AltIndex(source) == 1) {
    insert->Source = BuildTableExpression(Sub(source), insert.get());
    return insert.release();
  }
  // "VALUES" "(" list ")" { "," "(" list ")" }
  auto rows = std::make_unique<TvxSqlValueListList>(insert.get());
  const int32_t rowList = Kid(Sub(source), 1);
  for (int32_t r = 0; r < ListItems(rowList); ++r) {
    const int32_t values = Kid(ListItem(rowList, r), 1);
    auto* row = new TvxSqlValueList(rows->GetItemParent());
    rows->AddRow(row);
    // AddRow took the row while it was empty: its flag is folded in below.
    for (int32_t i = 0; i < ListItems(values); ++i) {
      const int32_t v = ListItem(values, i);  // "DEFAULT" | "NULL" | value-expression
      // Held here until the row takes it: building its expression may fail.
      auto item = std::make_unique<TvxSqlValueItem>(row->GetItemParent());
      if (AltIndex(v) == 0)
        item->Default = true;
      else if (AltIndex(v) == 2)
        item->Expression = BuildValueExpression(Sub(v), item.get());
      row->AddItem(item.release());
    }
    if (!row->IsConstant()) rows->AllConstant = false;
  }
  insert->Rows = std::move(rows);
  // Consecutive single-table INSERT ... VALUES statements of a script become one.
  // Only the same table of the same database: both without qualifier, or
  // both with the same one.
  auto* previous = dynamic_cast<TvxSqlINSERT*>(parent == script_ ? script_->LastStatement() : nullptr);
  const bool sameDatabase =
      previous && (previous->Qualifier.Token == nullptr) == (database == nullptr) &&
      (!database || TokenWideText(previous->Qualifier.Token) == TokenWideText(database));
  if (previous && sameDatabase && !previous->DefaultValues && previous->Rows && script_->ParamCount == 0 &&
      previous->TableName.Token && TokenWideText(previous->TableName.Token) == TokenWideText(table)) {
    auto* prevRows = static_cast<TvxSqlValueListList*>(previous->Rows.get());
    auto* newRows = static_cast<TvxSqlValueListList*>(insert->Rows.get());
    const bool sameColumns = (!previous->ColumnNames && !insert->ColumnNames) ||
                             (previous->ColumnNames && insert->ColumnNames &&
                              vxSqlNodeListsEqual(previous->ColumnNames.get(), insert->ColumnNames.get()));
    if (prevRows->IsConstant() && newRows->IsConstant() && sameColumns) {
      // The rows are copied under the previous INSERT (a moved row would
      // keep this INSERT, which is freed, as its parent and root).
      for (int32_t r = 0; r < newRows->snlGetCount(); ++r) {
        std::unique_ptr<TvxSqlNode> copy = newRows->GetRow(r)->Clone(prevRows->GetItemParent());
        prevRows->AddRow(static_cast<TvxSqlValueList*>(copy.release()));
      }
      return nullptr;
    }
  }
  return insert.release();
}

TvxSqlRootNode* TvxSqlTreeBuilder::BuildUpdate(int32_t n, TvxSqlNode* parent) {
  // "UPDATE" table-reference "SET" update-list [ "WHERE" condition ]
  auto update = std::make_unique<TvxSqlUPDATE>(parent, nullptr);
  update->TableRef = BuildTableReference(Kid(n, 1), update.get());
  update->SetList = std::make_unique<TvxSqlUpdateList>(update.get());
  const int32_t list = Kid(n, 3);
  for (int32_t i = 0; i < ListItems(list); ++i) {
    const int32_t u = ListItem(list, i);  // name [ "." name ] "=" ( NULL | ve | DEFAULT )
    auto* item = new TvxSqlUpdateItem(update->SetList->GetItemParent());
    update->SetList->Add(item);
    PToken qualifier = nullptr, column = nullptr;
    QualifiedName(Kid(u, 0), qualifier, column);
    item->ColumnName.Token = column;
    const int32_t v = Kid(u, 2);
    if (AltIndex(v) == 1)
      item->Expression = BuildValueExpression(Sub(v), item);
    else if (AltIndex(v) == 2)
      item->Default = true;
  }
  if (Has(Kid(n, 4))) update->Where = BuildSearchCondition(Kid(Sub(Kid(n, 4)), 1), update.get());
  return update.release();
}

TvxSqlRootNode* TvxSqlTreeBuilder::BuildDelete(int32_t n, TvxSqlNode* parent) {
  // "DELETE" "FROM" table-reference [ "WHERE" condition ]
  auto del = std::make_unique<TvxSqlDELETE>(parent, nullptr);
  del->TableRef = BuildTableReference(Kid(n, 2), del.get());
  if (Has(Kid(n, 3))) del->Where = BuildSearchCondition(Kid(Sub(Kid(n, 3)), 1), del.get());
  return del.release();
}

// ---- procedural statements --------------------------------------------------------------------

TvxSqlRootNode* TvxSqlTreeBuilder::BuildDeclare(int32_t n, TvxSqlNode* parent) {
  // "DECLARE" identifier { "," identifier } data-type [ "DEFAULT" default-value ]
  auto declare = std::make_unique<TvxSqlDECLAREStatement>(parent, nullptr);
  std::vector<std::string> names;
  const int32_t list = Kid(n, 1);
  for (int32_t i = 0; i < ListItems(list); ++i) names.push_back(Text(Tok(ListItem(list, i))));
  TvxSqlTypeDesc type;
  BuildDataType(Kid(n, 2), type);
  TvxSqlDefaultDesc def;
  if (Has(Kid(n, 3))) BuildDefaultValue(Kid(Sub(Kid(n, 3)), 1), declare.get(), def);
  declare->DeclareVariables(names, type.FieldType, type.Size, type.Scale, Text(type.CharacterSet), type.CodePage,
                            Text(type.Collation), type.Locale, Has(Kid(n, 3)) ? def.Kind : 0,
                            std::move(def.Literal));
  return declare.release();
}

TvxSqlRootNode* TvxSqlTreeBuilder::BuildSet(int32_t n, TvxSqlNode* parent) {
  // "SET" name [ "." name ] "=" ( "NULL" | "DEFAULT" | search-condition )
  auto set = std::make_unique<TvxSqlSETStatement>(parent, nullptr);
  const PToken first = Tok(Kid(n, 1));
  if (Has(Kid(n, 2))) {
    set->Qualified = true;
    set->Qualifier.Token = first;
    set->Name.Token = Tok(Kid(Sub(Kid(n, 2)), 1));
  } else {
    set->Name.Token = first;
  }
  const int32_t v = Kid(n, 4);
  set->Kind = static_cast<uint8_t>(AltIndex(v));
  if (set->Kind == 2) set->Expression = BuildSearchCondition(Sub(v), set.get());
  return set.release();
}

TvxSqlRootNode* TvxSqlTreeBuilder::BuildIf(int32_t n, TvxSqlNode* parent) {
  // "IF" c "THEN" list { "ELSEIF" c "THEN" list } [ "ELSE" list ] "END" "IF"
  auto node = std::make_unique<TvxSqlIfStatement>(parent, nullptr);
  node->Condition = BuildSearchCondition(Kid(n, 1), node.get());
  node->ThenBlock = BuildListBlock(Kid(n, 3), node.get());
  const int32_t elseIfs = Kid(n, 4);
  for (int32_t i = 0; i < Count(elseIfs); ++i) {
    const int32_t e = Kid(elseIfs, i);
    auto condition = BuildSearchCondition(Kid(e, 1), node.get());
    node->AddElseIf(std::move(condition), BuildListBlock(Kid(e, 3), node.get()));
  }
  if (Has(Kid(n, 5))) node->ElseBlock = BuildListBlock(Kid(Sub(Kid(n, 5)), 1), node.get());
  return node.release();
}

TvxSqlRootNode* TvxSqlTreeBuilder::BuildReturn(int32_t n, TvxSqlNode* parent) {
  // "RETURN" [ search-condition | nested-table-expression ]
  auto node = std::make_unique<TvxSqlRETURN>(parent, nullptr);
  const int32_t operand = Kid(n, 1);
  if (!Has(operand)) return node.release();
  const int32_t o = Sub(operand);
  if (AltIndex(o) == 0) {
    node->Value = BuildSearchCondition(Sub(o), node.get());
    return node.release();
  }
  int32_t te = Sub(o);
  while (AltIndex(te) == 0) te = Kid(Sub(te), 1);  // parentheses removed
  // SELECT * FROM (table expression)
  auto select = std::make_unique<TvxSqlSELECT>(node.get(), nullptr);
  select->SelectionList = std::make_unique<TvxSqlSelectionList>(select.get());
  auto* selection = new TvxSqlSelection(select->SelectionList->GetItemParent());
  select->SelectionList->Add(selection);
  auto expr = std::make_unique<TvxSqlSimpleExpression>(selection);
  auto term = std::make_unique<TvxSqlTerm>(expr.get());
  auto column = std::make_unique<TvxSqlFacColumn>(term.get());
  column->SetFieldRef(std::make_unique<TvxSqlFieldRef>(column.get()));
  term->AddFactor(std::move(column));
  expr->AddTerm(std::move(term));
  selection->SetExpression(std::move(expr));
  select->TableRefList = std::make_unique<TvxSqlTableRefList>(select.get());
  auto* ref = new TvxSqlTableRef(select->TableRefList->GetItemParent());
  select->TableRefList->Add(ref);
  ref->SetTableExp(BuildTableExpression(Sub(te), ref));
  node->Query = std::move(select);
  return node.release();
}

TvxSqlRootNode* TvxSqlTreeBuilder::BuildCall(int32_t n, TvxSqlNode* parent, bool invocation) {
  // "CALL" name [ "." name ] args  |  name args
  auto call = std::make_unique<TvxSqlExecStatement>(parent, nullptr);
  int32_t args;
  if (invocation) {
    call->IsInvocation = true;
    call->RoutineName.Token = Tok(Kid(n, 0));
    args = Kid(n, 1);
  } else {
    const PToken first = Tok(Kid(n, 1));
    if (Has(Kid(n, 2))) {
      call->DatabaseName.Token = first;
      call->RoutineName.Token = Tok(Kid(Sub(Kid(n, 2)), 1));
    } else {
      call->RoutineName.Token = first;
    }
    args = Kid(n, 3);
  }
  const int32_t list = Kid(args, 1);
  for (int32_t i = 0; i < ListItems(list); ++i) call->AddArgument(BuildValueExpression(ListItem(list, i), call.get()));
  return call.release();
}

TvxSqlRootNode* TvxSqlTreeBuilder::BuildLog(int32_t n, TvxSqlNode* parent) {
  auto log = std::make_unique<TvxSqlLogStatement>(parent, nullptr);
  const int32_t list = Kid(Kid(n, 1), 1);
  for (int32_t i = 0; i < ListItems(list); ++i) log->AddExpression(BuildValueExpression(ListItem(list, i), log.get()));
  return log.release();
}

TvxSqlRootNode* TvxSqlTreeBuilder::BuildTry(int32_t n, TvxSqlNode* parent) {
  // "TRY" list "CATCH" c [ list ] { "CATCH" c [ list ] } "END"
  auto node = std::make_unique<TvxSqlTRY>(parent, nullptr);
  node->Body = BuildListBlock(Kid(n, 1), node.get());
  auto addCatch = [&](int32_t condition, int32_t statements) {
    auto phrase = std::make_unique<TvxSqlCatchBlock>(node.get());
    phrase->Condition = BuildSearchCondition(condition, phrase.get());
    if (Has(statements)) phrase->Statements = BuildListBlock(Sub(statements), phrase.get());
    node->AddCatch(std::move(phrase));
  };
  addCatch(Kid(n, 3), Kid(n, 4));
  const int32_t more = Kid(n, 5);
  for (int32_t i = 0; i < Count(more); ++i) addCatch(Kid(Kid(more, i), 1), Kid(Kid(more, i), 2));
  return node.release();
}

TvxSqlRootNode* TvxSqlTreeBuilder::BuildProceduralBody(int32_t alt, int32_t body, TvxSqlNode* parent) {
  switch (alt) {
    case sbInsert: return BuildInsert(body, parent);
    case sbUpdate: return BuildUpdate(body, parent);
    case sbDelete: return BuildDelete(body, parent);
    case sbLog: return BuildLog(body, parent);
    case sbCreate: return BuildCreate(body, parent);
    case sbDrop: return BuildDrop(body, parent);
    case sbAlter: return BuildAlter(body, parent);
    case sbAssert: {
      auto node = std::make_unique<TvxSqlAssertion>(parent, nullptr);
      node->FirstTable.Token = Tok(Kid(body, 2));
      node->SecondTable.Token = Tok(Kid(body, 5));
      node->IgnoreOrder = Has(Kid(body, 6));
      return node.release();
    }
    case sbReturn: return BuildReturn(body, parent);
    case sbDeclare: return BuildDeclare(body, parent);
    case sbSet: return BuildSet(body, parent);
    case sbLeave: return new TvxSqlBreakStatement(parent, nullptr);
    case sbIterate: return new TvxSqlContinueStatement(parent, nullptr);
    case sbIf: return BuildIf(body, parent);
    case sbWhile: {  // "WHILE" c "DO" list "END" "WHILE"
      auto node = std::make_unique<TvxSqlWHILE>(parent, nullptr);
      node->Condition = BuildSearchCondition(Kid(body, 1), node.get());
      node->Body = BuildListBlock(Kid(body, 3), node.get());
      return node.release();
    }
    case sbRepeat: {  // "REPEAT" list "UNTIL" c "END" "REPEAT"
      auto node = std::make_unique<TvxSqlREPEAT>(parent, nullptr);
      node->Body = BuildListBlock(Kid(body, 1), node.get());
      node->Condition = BuildSearchCondition(Kid(body, 3), node.get());
      return node.release();
    }
    case sbCall: return BuildCall(body, parent, false);
    case sbRoutineInvocation: return BuildCall(body, parent, true);
    case sbStartTransaction: {
      auto node = std::make_unique<TvxSqlBeginTransaction>(parent, nullptr);
      node->Snapshot = Has(Kid(body, 2)) && AltIndex(Sub(Kid(body, 2))) == 1;
      return node.release();
    }
    case sbCommit: return new TvxSqlCommitTransaction(parent, nullptr);
    case sbRollback: return new TvxSqlRollbackTransaction(parent, nullptr);
    case sbTry: return BuildTry(body, parent);
    case sbSignal: {
      auto node = std::make_unique<TvxSqlTHROW>(parent, nullptr);
      node->Expression = BuildValueExpression(Kid(body, 1), node.get());
      return node.release();
    }
    default:
      NotSupported("statement");
  }
}

// ---- data definition ------------------------------------------------------------------------

void TvxSqlTreeBuilder::ApplyType(const TvxSqlTypeDesc& type, TvxSqlTableElement& element) {
  element.FieldType = type.FieldType;
  element.Size = type.Size;
  element.Decimals = type.Scale;
  element.AutoIncSeed = type.AutoIncFirst;
  element.AutoIncStep = type.AutoIncSecond;
  element.CodePage = type.CodePage;
  element.CharacterSet.Token = type.CharacterSet;
  element.Locale = type.Locale;
  element.Collation.Token = type.Collation;
  element.CompareFlags = BuildCompareFlagsNode(type, &element);
}

std::unique_ptr<TvxSqlTableElement> TvxSqlTreeBuilder::BuildColumnDefinition(int32_t n, TvxSqlNode* parent) {
  // column-name data-type [ DEFAULT ] [ NOT NULL ] { constraints } [ REFERENCES ] [ DESCRIPTION ]
  auto element = std::make_unique<TvxSqlTableElement>(parent);
  element->Column = std::make_unique<TvxSqlColumn>(element.get());
  element->Column->Name.Token = Tok(Kid(n, 0));
  TvxSqlTypeDesc type;
  BuildDataType(Kid(n, 1), type);
  ApplyType(type, *element);
  if (Has(Kid(n, 2))) {
    TvxSqlDefaultDesc def;
    BuildDefaultValue(Kid(Sub(Kid(n, 2)), 1), element.get(), def);
    element->DefaultKind = def.Kind;
    element->DefaultLiteral = std::move(def.Literal);
  }
  if (Has(Kid(n, 3))) element->NotNull = true;
  const int32_t constraints = Kid(n, 4);
  for (int32_t i = 0; i < Count(constraints); ++i) {
    const int32_t c = Kid(constraints, i);  // [ CONSTRAINT name ] ( PRIMARY KEY | UNIQUE | CHECK ( c ) )
    const PToken name = Has(Kid(c, 0)) ? Tok(Kid(Sub(Kid(c, 0)), 1)) : nullptr;
    const int32_t kind = Kid(c, 1);
    switch (AltIndex(kind)) {
      case 0:
        element->PrimaryKeyName.Token = name;
        element->PrimaryKey = true;
        element->NotNull = true;
        break;
      case 1:
        element->UniqueName.Token = name;
        element->Unique = true;
        break;
      default:
        element->CheckName.Token = name;
        element->CheckCondition = BuildSearchCondition(Kid(Sub(kind), 2), element.get());
        break;
    }
  }
  const int32_t refs = Kid(n, 5);
  if (Has(refs)) {
    // [ CONSTRAINT name ] "REFERENCES" name [ "(" column ")" ] { referential-action }
    const int32_t r = Sub(refs);
    if (Has(Kid(r, 0))) element->ForeignKeyName.Token = Tok(Kid(Sub(Kid(r, 0)), 1));
    element->References = true;
    element->ReferencedTable.Token = Tok(Kid(r, 2));
    if (Has(Kid(r, 3))) {
      element->ReferencedColumn = std::make_unique<TvxSqlColumn>(element.get());
      element->ReferencedColumn->Name.Token = Tok(Kid(Sub(Kid(r, 3)), 1));
    }
    ReferentialActions(Kid(r, 4), element->UpdateRule, element->DeleteRule);
  }
  if (Has(Kid(n, 6))) element->Description.Token = Tok(Kid(Sub(Kid(n, 6)), 1));
  return element;
}

void TvxSqlTreeBuilder::ReferentialActions(int32_t rep, int32_t& updateRule, int32_t& deleteRule) {
  updateRule = 1;
  deleteRule = 1;
  for (int32_t i = 0; i < Count(rep); ++i) {
    const int32_t a = Kid(rep, i);  // "ON" ( UPDATE | DELETE ) action
    const int32_t action = AltIndex(Kid(a, 2));
    if (AltIndex(Kid(a, 1)) == 0)
      updateRule = action;
    else
      deleteRule = action;
  }
}

std::unique_ptr<TvxSqlTableConstraint> TvxSqlTreeBuilder::BuildTableConstraint(int32_t n, TvxSqlNode* parent) {
  auto constraint = std::make_unique<TvxSqlTableConstraint>(parent);
  if (Has(Kid(n, 0))) constraint->Name.Token = Tok(Kid(Sub(Kid(n, 0)), 1));
  const int32_t kind = Kid(n, 1);
  const int32_t x = Sub(kind);
  auto columns = [&](int32_t keyList, bool referenced) {
    const int32_t list = Kid(keyList, 1);
    for (int32_t i = 0; i < ListItems(list); ++i) {
      auto column = std::make_unique<TvxSqlColumn>(constraint.get());
      column->Name.Token = Tok(ListItem(list, i));
      if (referenced)
        constraint->AddReferencedColumn(std::move(column));
      else
        constraint->AddColumn(std::move(column));
    }
  };
  switch (AltIndex(kind)) {
    case 0:  // PRIMARY KEY (columns)
      constraint->PrimaryKey = true;
      columns(Kid(x, 2), false);
      break;
    case 1:  // UNIQUE (columns)
      constraint->Unique = true;
      columns(Kid(x, 1), false);
      break;
    case 2:  // FOREIGN KEY (columns) REFERENCES name [ (columns) ] { actions }
      columns(Kid(x, 2), false);
      constraint->ReferencedTable.Token = Tok(Kid(x, 4));
      if (Has(Kid(x, 5))) columns(Sub(Kid(x, 5)), true);
      ReferentialActions(Kid(x, 6), constraint->UpdateRule, constraint->DeleteRule);
      break;
    default:  // CHECK ( condition )
      constraint->CheckCondition = BuildSearchCondition(Kid(x, 2), constraint.get());
      break;
  }
  return constraint;
}

TvxSqlRootNode* TvxSqlTreeBuilder::BuildCreate(int32_t n, TvxSqlNode* parent) {
  const int32_t which = Kid(n, 1);
  const int32_t x = Sub(which);
  const int32_t createToken = TokIndex(Kid(n, 0));
  switch (AltIndex(which)) {
    case 0: return BuildCreateFunction(x, parent, createToken);
    case 1: return BuildCreateIndex(x, parent);
    case 2: return BuildCreateProcedure(x, parent, createToken);
    case 3: return BuildCreateTable(x, parent);
    case 4: return BuildCreateTrigger(x, parent, createToken);
    case 5: {  // "VIEW" name [ "." name ] [ (columns) ] [ DESCRIPTION ] "AS" table-expression
      auto view = std::make_unique<TvxSqlCREATEVIEW>(parent, nullptr);
      PToken database = nullptr, name = nullptr;
      QualifiedName(Kid(x, 1), database, name);
      view->ViewName.Token = name;
      view->DatabaseName.Token = database;
      if (Has(Kid(x, 2))) view->ColumnNames = BuildColumnNameList(Kid(Sub(Kid(x, 2)), 1), view.get());
      if (Has(Kid(x, 3))) view->Description.Token = Tok(Kid(Sub(Kid(x, 3)), 1));
      view->Query = BuildTableExpression(Kid(x, 5), view.get());
      view->Source = vxWideStringToString(SourceText(createToken, LastTokIndex(x) + 1));
      return view.release();
    }
    default:
      return nullptr;  // CREATE ASSEMBLY is accepted and ignored
  }
}

TvxSqlRootNode* TvxSqlTreeBuilder::BuildCreateTable(int32_t n, TvxSqlNode* parent) {
  // [ (GLOBAL | LOCAL) TEMPORARY ] "TABLE" name [ "." name ] ( definition | query )
  auto create = std::make_unique<TvxSqlCREATETABLE>(parent, nullptr);
  PToken database = nullptr, table = nullptr;
  QualifiedName(Kid(n, 2), database, table);
  create->TableName.Token = table;
  create->DatabaseName.Token = database;
  if (Has(Kid(n, 0))) {
    if (AltIndex(Kid(Sub(Kid(n, 0)), 0)) == 0)
      vxSqlCheckGlobalTempName(table);
    else
      vxSqlCheckLocalTempName(table);
  }
  const int32_t form = Kid(n, 3);
  const int32_t f = Sub(form);
  if (AltIndex(form) == 1) {  // [ (columns) ] "AS" "(" select ")" "WITH" [ "NO" ] "DATA"
    if (Has(Kid(f, 0))) create->ColumnNames = BuildColumnNameList(Kid(Sub(Kid(f, 0)), 1), create.get());
    create->AsQuery = BuildSelect(Kid(f, 3), create.get());
    create->WithNoData = Has(Kid(f, 6));
    return create.release();
  }
  if (Has(Kid(f, 0))) create->Description.Token = Tok(Kid(Sub(Kid(f, 0)), 1));
  if (Has(Kid(f, 1))) create->BlockSize = IntOf(Kid(Sub(Kid(f, 1)), 1));
  if (Has(Kid(f, 2))) create->InitialSize = IntOf(Kid(Sub(Kid(f, 2)), 1));
  if (Has(Kid(f, 3))) create->GrowSize = IntOf(Kid(Sub(Kid(f, 3)), 1));
  if (Has(Kid(f, 4))) create->StorageEngine.Token = Tok(Kid(Sub(Kid(f, 4)), 2));
  if (Has(Kid(f, 5))) {
    const int32_t e = Sub(Kid(f, 5));  // "ENCRYPTION" [ "ENGINE" ] string [ "ENCRYPT" "WITH" string ]
    create->EncryptionEngine.Token = Tok(Kid(e, 2));
    if (Has(Kid(e, 3))) create->EncryptPassword.Token = Tok(Kid(Sub(Kid(e, 3)), 2));
  }
  if (Has(Kid(f, 6))) {
    const int32_t c = Kid(Sub(Kid(f, 6)), 1);
    if (AltIndex(c) == 0)
      create->CharacterSet.Token = Tok(Kid(Sub(c), 2));
    else
      create->CodePage = IntOf(Kid(Sub(c), 1));
  }
  if (Has(Kid(f, 7))) {
    const int32_t d = Sub(Kid(f, 7));  // "DEFAULT" ( COLLATION string | LOCALE int ) compare-flags
    const int32_t c = Kid(d, 1);
    TvxSqlTypeDesc collation;
    collation.HasCollation = true;
    if (AltIndex(c) == 0)
      create->Collation.Token = Tok(Kid(Sub(c), 1));
    else
      create->Locale = IntOf(Kid(Sub(c), 1));
    BuildCompareFlags(Kid(d, 2), collation);
    create->CompareFlags = BuildCompareFlagsNode(collation, create.get());
  }
  const int32_t elements = Kid(f, 9);
  for (int32_t i = 0; i < ListItems(elements); ++i) {
    const int32_t e = ListItem(elements, i);
    const int32_t x = Sub(e);
    switch (AltIndex(e)) {
      case 0: create->AddElement(BuildColumnDefinition(x, create.get())); break;
      case 1: create->AddConstraint(BuildTableConstraint(x, create.get())); break;
      default: {  // "LIKE" name [ "." name ]
        PToken db = nullptr, name = nullptr;
        QualifiedName(Kid(x, 1), db, name);
        create->AddCloneName(db, name);
        break;
      }
    }
  }
  return create.release();
}

TvxSqlRootNode* TvxSqlTreeBuilder::BuildCreateIndex(int32_t n, TvxSqlNode* parent) {
  // [ UNIQUE | PRIMARY ] "INDEX" name "ON" name [ "." name ] "(" index-column { "," ... } ")"
  auto index = std::make_unique<TvxSqlCREATEINDEX>(parent, nullptr);
  if (Has(Kid(n, 0))) {
    if (AltIndex(Sub(Kid(n, 0))) == 0)
      index->Unique = true;
    else
      index->Primary = true;
  }
  index->IndexName.Token = Tok(Kid(n, 2));
  PToken database = nullptr, table = nullptr;
  QualifiedName(Kid(n, 4), database, table);
  index->TableName.Token = table;
  index->DatabaseName.Token = database;
  const int32_t columns = Kid(n, 6);
  for (int32_t i = 0; i < ListItems(columns); ++i) {
    const int32_t c = ListItem(columns, i);  // column-name sort-options
    auto element = std::make_unique<TvxSqlIndexElement>(index.get());
    element->Column = std::make_unique<TvxSqlColumn>(element.get());
    element->Column->Name.Token = Tok(Kid(c, 0));
    const int32_t sort = Kid(c, 1);
    TvxSqlTypeDesc collation;
    BuildCollation(Kid(sort, 0), collation);
    element->Locale = collation.Locale;
    element->Collation.Token = collation.Collation;
    element->CompareFlags = BuildCompareFlagsNode(collation, element.get());
    element->IgnoreCase = Count(Kid(sort, 1)) > 0;
    element->Descending = Has(Kid(sort, 2)) && AltIndex(Sub(Kid(sort, 2))) == 1;
    element->NullsOrder = 0;
    if (Has(Kid(sort, 3))) {
      const int32_t v = Sub(Kid(sort, 3));
      if (AltIndex(v) == 1) {
        element->NullsOrder = 3;
      } else {
        const int32_t w = AltIndex(Kid(Sub(v), 1));
        element->NullsOrder = w == 0 ? 0 : w == 1 ? 1 : 4;
      }
    }
    index->AddElement(std::move(element));
  }
  return index.release();
}

void TvxSqlTreeBuilder::Characteristics(int32_t rep, TvxSqlRoutineCharacteristics& c) {
  for (int32_t i = 0; i < Count(rep); ++i) {
    const int32_t item = Kid(rep, i);
    const int32_t x = Sub(item);
    switch (AltIndex(item)) {
      case 0: c.Language = static_cast<uint8_t>(AltIndex(Kid(x, 1))); break;
      case 1: c.Deterministic = Has(Kid(x, 0)) ? 0 : 1; break;
      case 2: c.DataAccess = 0; break;
      case 3: c.DataAccess = 1; break;
      case 4: c.DataAccess = 2; break;
      case 5: c.DataAccess = 3; break;
      default: c.NullCall = static_cast<uint8_t>(AltIndex(x) + 1); break;
    }
  }
}

TvxSqlRootNode* TvxSqlTreeBuilder::BuildCreateFunction(int32_t n, TvxSqlNode* parent, int32_t createToken) {
  // "FUNCTION" qname "(" params ")" "RETURNS" ( type | TABLE ) characteristics [ DESCRIPTION ] [ AS ] body
  auto func = std::make_unique<TvxSqlCREATEFUNC>(parent, nullptr);
  PToken database = nullptr, name = nullptr;
  QualifiedName(Kid(n, 1), database, name);
  func->Name.Token = name;
  func->DatabaseName.Token = database;
  const int32_t params = Kid(n, 3);
  for (int32_t i = 0; i < ListItems(params); ++i) {
    const int32_t p = ListItem(params, i);  // name [ "AS" ] data-type
    TvxSqlTypeDesc type;
    BuildDataType(Kid(p, 2), type);
    func->AddParam(Text(Tok(Kid(p, 0))), type.FieldType, nullptr, 0, type.Locale, Text(type.Collation), type.CodePage,
                   Text(type.CharacterSet), type.Size, type.Scale);
  }
  const int32_t returns = Kid(n, 6);
  if (AltIndex(returns) == 0) {
    TvxSqlTypeDesc type;
    BuildDataType(Sub(returns), type);
    func->SetReturnType(type.FieldType, type.Scale, type.Locale, Text(type.Collation), type.CodePage,
                        Text(type.CharacterSet), type.Size);
  } else {
    func->ReturnsTable = true;
  }
  Characteristics(Kid(n, 7), func->Characteristics);
  if (Has(Kid(n, 8))) func->Description.Token = Tok(Kid(Sub(Kid(n, 8)), 1));
  const int32_t body = Kid(n, 10);
  const int32_t b = Sub(body);
  switch (AltIndex(body)) {
    case 0:
      func->Body.reset(BuildCompound(b, func.get()));
      func->Source = SourceText(createToken, LastTokIndex(b));
      break;
    case 1: {  // "RETURN" ( nested-select | search-condition )
      const int32_t r = Kid(b, 1);
      if (AltIndex(r) == 0)
        func->ReturnQuery = BuildSelect(NestedSelect(Sub(r)), func.get());
      else
        func->ReturnCondition = BuildSearchCondition(Sub(r), func.get());
      func->Source = SourceText(createToken, LastTokIndex(b) + 1);
      break;
    }
    default:
      func->Source = SourceText(createToken, LastTokIndex(b) + 1);
      break;
  }
  return func.release();
}

TvxSqlRootNode* TvxSqlTreeBuilder::BuildCreateProcedure(int32_t n, TvxSqlNode* parent, int32_t createToken) {
  // "PROCEDURE" qname "(" params ")" characteristics [ DESCRIPTION ] [ AS ] ( block | statement | external )
  const int32_t body = Kid(n, 8);
  if (AltIndex(body) == 2) return nullptr;  // an external procedure yields no statement
  auto proc = std::make_unique<TvxSqlCREATEPROC>(parent, nullptr);
  PToken database = nullptr, name = nullptr;
  QualifiedName(Kid(n, 1), database, name);
  proc->Name.Token = name;
  proc->DatabaseName.Token = database;
  const int32_t params = Kid(n, 3);
  for (int32_t i = 0; i < ListItems(params); ++i) {
    const int32_t p = ListItem(params, i);  // [ IN | OUT | INOUT ] name data-type
    const uint8_t mode = Has(Kid(p, 0)) ? static_cast<uint8_t>(AltIndex(Sub(Kid(p, 0)))) : 0;
    TvxSqlTypeDesc type;
    BuildDataType(Kid(p, 2), type);
    proc->AddParam(Text(Tok(Kid(p, 1))), type.FieldType, mode, nullptr, 0, type.Locale, Text(type.Collation),
                   type.CodePage, Text(type.CharacterSet), type.Size, type.Scale);
  }
  Characteristics(Kid(n, 5), proc->Characteristics);
  if (Has(Kid(n, 6))) proc->Description.Token = Tok(Kid(Sub(Kid(n, 6)), 1));
  const int32_t b = Sub(body);
  if (AltIndex(body) == 0) {
    proc->Body.reset(BuildCompound(b, proc.get()));
  } else {
    proc->Body = std::make_unique<TvxSqlStatementBlock>(proc.get(), nullptr);
    proc->Body->Add(BuildStatementBody(b, proc->Body.get()));
  }
  proc->Source = SourceText(createToken, LastTokIndex(b) + 1);
  return proc.release();
}

TvxSqlRootNode* TvxSqlTreeBuilder::BuildCreateTrigger(int32_t n, TvxSqlNode* parent, int32_t createToken) {
  // "TRIGGER" qname ( BEFORE | AFTER ) events "ON" name [ REFERENCING ... ] [ DESCRIPTION ] [ AS ]
  // [ FOR EACH ROW ] [ WHEN ( c ) ] ( block | statement )
  auto trigger = std::make_unique<TvxSqlCREATETRIGGER>(parent, nullptr);
  PToken database = nullptr, name = nullptr;
  QualifiedName(Kid(n, 1), database, name);
  trigger->Name.Token = name;
  trigger->DatabaseName.Token = database;
  trigger->Timing = static_cast<uint8_t>(AltIndex(Kid(n, 2)));
  const int32_t events = Kid(n, 3);
  for (int32_t i = 0; i < ListItems(events); ++i) {
    const int32_t e = ListItem(events, i);
    switch (AltIndex(e)) {
      case 0: trigger->Events |= 1; break;
      case 1: {
        trigger->Events |= 2;
        const int32_t of = Kid(Sub(e), 1);
        if (Has(of)) trigger->UpdateColumns = BuildColumnNameList(Kid(Sub(of), 1), trigger.get());
        break;
      }
      default: trigger->Events |= 4; break;
    }
  }
  trigger->TableName.Token = Tok(Kid(n, 5));
  if (Has(Kid(n, 6))) {
    const int32_t names = Kid(Sub(Kid(n, 6)), 1);
    for (int32_t i = 0; i < Count(names); ++i) {
      const int32_t t = Kid(names, i);  // ( OLD | NEW ) [ ROW ] [ AS ] name
      if (AltIndex(Kid(t, 0)) == 0)
        trigger->OldName.Token = Tok(Kid(t, 3));
      else
        trigger->NewName.Token = Tok(Kid(t, 3));
    }
  }
  if (Has(Kid(n, 7))) trigger->Description.Token = Tok(Kid(Sub(Kid(n, 7)), 1));
  if (Has(Kid(n, 10))) trigger->WhenCondition = BuildSearchCondition(Kid(Sub(Kid(n, 10)), 2), trigger.get());
  const int32_t body = Kid(n, 11);
  const int32_t b = Sub(body);
  if (AltIndex(body) == 0) {
    trigger->Body.reset(BuildCompound(b, trigger.get()));
  } else {
    trigger->Body = std::make_unique<TvxSqlStatementBlock>(trigger.get(), nullptr);
    trigger->Body->Add(BuildStatementBody(b, trigger->Body.get()));
  }
  trigger->Source = SourceText(createToken, LastTokIndex(b) + 1);
  return trigger.release();
}

TvxSqlRootNode* TvxSqlTreeBuilder::BuildDrop(int32_t n, TvxSqlNode* parent) {
  const int32_t which = Kid(n, 1);
  const int32_t x = Sub(which);
  switch (AltIndex(which)) {
    case 0: {  // "TABLE" if-exists qname [ RESTRICT ]
      auto drop = std::make_unique<TvxSqlDROPTABLE>(parent, nullptr);
      drop->IfExists = Has(Kid(x, 1));
      PToken database = nullptr, table = nullptr;
      QualifiedName(Kid(x, 2), database, table);
      drop->TableName.Token = table;
      drop->DatabaseName.Token = database;
      return drop.release();
    }
    case 1: {  // "INDEX" if-exists name "." name [ "." name ]
      auto drop = std::make_unique<TvxSqlDROPINDEX>(parent, nullptr);
      drop->IfExists = Has(Kid(x, 1));
      const PToken first = Tok(Kid(x, 2));
      const PToken second = Tok(Kid(x, 4));
      if (Has(Kid(x, 5))) {
        drop->DatabaseName.Token = first;
        drop->TableName.Token = second;
        drop->IndexName.Token = Tok(Kid(Sub(Kid(x, 5)), 1));
      } else {
        drop->TableName.Token = first;
        drop->IndexName.Token = second;
      }
      return drop.release();
    }
    case 2: {  // ( ROUTINE | PROCEDURE | FUNCTION ) if-exists qname [ RESTRICT ] [ NORESTRICT ]
      auto drop = std::make_unique<TvxSqlDROPROUTINE>(parent, nullptr);
      drop->Kind = static_cast<uint8_t>(AltIndex(Kid(x, 0)));
      drop->IfExists = Has(Kid(x, 1));
      PToken database = nullptr, name = nullptr;
      QualifiedName(Kid(x, 2), database, name);
      drop->Name.Token = name;
      drop->DatabaseName.Token = database;
      drop->Restrict = true;
      if (Has(Kid(x, 3))) drop->Restrict = true;
      if (Has(Kid(x, 4))) drop->Restrict = false;
      return drop.release();
    }
    case 3: {  // "TRIGGER" if-exists qname
      auto drop = std::make_unique<TvxSqlDROPTRIGGER>(parent, nullptr);
      drop->IfExists = Has(Kid(x, 1));
      PToken database = nullptr, name = nullptr;
      QualifiedName(Kid(x, 2), database, name);
      drop->Name.Token = name;
      drop->DatabaseName.Token = database;
      return drop.release();
    }
    case 4: {  // "VIEW" if-exists qname [ RESTRICT ]
      auto drop = std::make_unique<TvxSqlDROPVIEW>(parent, nullptr);
      drop->IfExists = Has(Kid(x, 1));
      PToken database = nullptr, name = nullptr;
      QualifiedName(Kid(x, 2), database, name);
      drop->ViewName.Token = name;
      drop->DatabaseName.Token = database;
      return drop.release();
    }
    default:
      return nullptr;  // DROP ASSEMBLY is accepted and ignored
  }
}

TvxSqlRootNode* TvxSqlTreeBuilder::BuildAlter(int32_t n, TvxSqlNode* parent) {
  // "ALTER" "TABLE" qname action
  auto alter = std::make_unique<TvxSqlALTERTABLE>(parent, nullptr);
  PToken database = nullptr, table = nullptr;
  QualifiedName(Kid(n, 2), database, table);
  alter->TableName.Token = table;
  alter->DatabaseName.Token = database;
  alter->RestrictMode = 0;
  const int32_t action = Kid(n, 3);
  const int32_t a = Sub(action);
  auto column = [&](int32_t c) {
    alter->Column = std::make_unique<TvxSqlColumn>(alter.get());
    alter->Column->Name.Token = Tok(c);
  };
  auto mode = [&](int32_t w) { alter->RestrictMode = AltIndex(w) + 1; };
  switch (AltIndex(action)) {
    case 0: {  // "ADD" ( [ COLUMN ] column-definition | table-constraint )
      const int32_t what = Kid(a, 1);
      if (AltIndex(what) == 0) {
        alter->AlterKind = vxakAddColumn;
        alter->Element = BuildColumnDefinition(Kid(Sub(what), 1), alter.get());
      } else {
        alter->AlterKind = vxakAddConstraint;
        alter->Constraint = BuildTableConstraint(Sub(what), alter.get());
      }
      break;
    }
    case 1: {  // "ALTER" [ COLUMN ] column alter-column-action
      column(Kid(a, 2));
      const int32_t act = Kid(a, 3);
      const int32_t y = Sub(act);
      alter->AlterKind = vxakAlterColumn;
      switch (AltIndex(act)) {
        case 0: {
          TvxSqlDefaultDesc def;
          BuildDefaultValue(Kid(y, 2), alter.get(), def);
          alter->DefaultKind = def.Kind;
          alter->DefaultLiteral = std::move(def.Literal);
          break;
        }
        case 1:
          if (AltIndex(Kid(y, 1)) == 0)
            alter->DropDefault = true;
          else
            alter->DropNotNull = true;
          break;
        case 2: alter->AddNotNull = true; break;
        case 3:
          alter->AlterKind = vxakColumnDescription;
          alter->ColumnDescription.Token = Tok(Kid(y, 2));
          break;
        case 4: {
          alter->Cast = true;
          TvxSqlTypeDesc type;
          BuildDataType(Kid(y, 2), type);
          alter->NewFieldType = type.FieldType;
          alter->NewSize = type.Size;
          alter->NewDecimals = type.Scale;
          alter->NewCharacterSet.Token = type.CharacterSet;
          alter->NewCodePage = type.CodePage;
          alter->NewCollation.Token = type.Collation;
          alter->NewLocale = type.Locale;
          alter->NewCompareFlags = BuildCompareFlagsNode(type, alter.get());
          mode(Kid(y, 3));
          break;
        }
        default:
          alter->Rename = true;
          alter->NewName.Token = Tok(Kid(y, 2));
          mode(Kid(y, 3));
          break;
      }
      break;
    }
    case 2: {  // "DROP" ( [ COLUMN if-exists ] column [ RESTRICT ] | CONSTRAINT if-exists name [ RESTRICT ] )
      const int32_t what = Kid(a, 1);
      const int32_t w = Sub(what);
      if (AltIndex(what) == 0) {
        alter->AlterKind = vxakDropColumn;
        alter->IfExists = Has(Kid(w, 0)) && Has(Kid(Sub(Kid(w, 0)), 1));
        column(Kid(w, 1));
      } else {
        alter->AlterKind = vxakDropConstraint;
        alter->IfExists = Has(Kid(w, 1));
        alter->ConstraintName.Token = Tok(Kid(w, 2));
      }
      break;
    }
    case 3:  // "SET" "DESCRIPTION" string
      alter->AlterKind = vxakTableDescription;
      alter->TableDescription.Token = Tok(Kid(a, 2));
      break;
    default:  // "RENAME" [ TO ] name ( IGNORE | RESTRICT )
      alter->AlterKind = vxakRenameTable;
      alter->NewName.Token = Tok(Kid(a, 2));
      mode(Kid(a, 3));
      break;
  }
  return alter.release();
}
