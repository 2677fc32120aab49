// SELECT evaluation: the dispatch and the held result, the statement-level
// Execute with INTO, the sub-query services, and the set operations' and
// joins' results.
#include <algorithm>
#include <cmath>

#include "vxllUtils.h"
#include "vxsdDataDictionary.h"
#include "vxsdFieldType.h"
#include "vxsrServerBaseCursor.h"
#include "vxsqlBaseFieldRef.h"
#include "vxsqlBaseScript.h"
#include "vxsqlCompareFast.h"
#include "vxsqlCondExp.h"
#include "vxsqlCondExpTypes.h"
#include "vxsqlCondition.h"
#include "vxsqlNodeAs.h"
#include "vxsqlPredicates.h"
#include "vxsqlProxies.h"
#include "vxsqlProxiesFieldDefs.h"
#include "vxsqlProxiesRecordCopier.h"
#include "vxsqlPSMDictionary.h"
#include "vxsqlProxiesTable.h"
#include "vxsqlTableExp.h"
#include "vxsqlTableExpHelpers.h"

using namespace vxsqlq;

// ---- held result ------------------------------------------------------------------------------

bool TvxSqlSELECT::MustReevaluate(TvxSqlContext* context) {
  if (Correlated || (context && context->PerRecordFilter) || srnDependsOnContext(context)) return true;
  if (HasAncestorNamed(this, {"TvxSqlWHILE", "TvxSqlREPEAT", "TvxSqlSETStatement"})) return true;
  for (TvxSqlNode* n = GetParent(); n; n = n->GetParent()) {
    TvxSqlNode* root = n->GetRootNode();
    if (NodeIsNamed(root, "TvxSqlSETStatement") || NodeIsNamed(root, "TvxSqlWHILE")) return true;
  }
  return false;
}

void TvxSqlSELECT::EnsureResult(TvxSqlContext* context, bool fill, bool twoRowsEnough) {
  TvxSqlTableProxy* reuse = nullptr;
  if (ResultTable && (MustReevaluate(context) || (fill && !ResultFilled))) {
    ResultFilled = false;
    for (int32_t i = 0; i < InternalTables->Count(); ++i) InternalTables->GetItem(i)->Refresh(context);
    reuse = ResultTable;
    ResultTable = nullptr;
  }
  if (!Bound) Bind(0, context);
  if (!ResultTable) {
    int32_t rows = 0;
    // The paths take the proxy handed for reuse: they fill it again or free it.
    ResultTable = OpenResult(context, fill, twoRowsEnough, reuse, rows);
    ResultFilled = fill;
  }
}

TvxSqlRefreshCallback TvxSqlSELECT::GetRefreshCallback() {
  if (!Correlated && !ssInRoutineOrLoop()) return nullptr;
  return [this](TvxSqlContext* context) {
    int32_t rows = 0;
    TvxSqlTableProxy* old = ResultTable;
    ResultTable = nullptr;
    ResultTable = OpenResult(context, true, false, old, rows);
    ResultFilled = true;
  };
}

TvxSqlTableProxy* TvxSqlSELECT::GetResultTable(TvxSqlContext* context, bool fill) {
  if (!IntoName.Get().empty()) throw EvxBaseException::CreateMsg("\"INTO\" cannot be used in this context");
  EnsureResult(context, fill, false);
  return ResultTable;
}

uint8_t TvxSqlSELECT::GetResultType(TvxSqlContext* context) {
  if (!ResultTypeCache.Known) {
    EnsureResult(context, false, false);
    TvxSqlFieldProxy* f = ResultTable->stpGetFieldChecked(0);
    ResultTypeCache.Type = f->sfpGetRealType();
    ResultTypeCache.Size = f->sfpGetUnits();
    ResultTypeCache.Decimals = f->sfpGetDecimals();
    ResultTypeCache.Known = true;
  }
  return ResultTypeCache.Type;
}

int32_t TvxSqlSELECT::GetResultSize(TvxSqlContext* context) {
  GetResultType(context);
  return ResultTypeCache.Size;
}

int32_t TvxSqlSELECT::GetResultDecimals(TvxSqlContext* context) {
  GetResultType(context);
  return ResultTypeCache.Decimals;
}

uint32_t TvxSqlSELECT::GetFirstColumnLocaleID(TvxSqlContext* context) {
  EnsureResult(context, false, true);
  TvxLocaleDescriptor* l = ResultTable->stpGetFieldChecked(0)->sfpGetLocale();
  return l ? l->GetLocale() : 2048;
}

TvxLocaleDescriptor* TvxSqlSELECT::GetFirstColumnLocale(TvxSqlContext* context) {
  EnsureResult(context, false, true);
  return ResultTable->stpGetFieldChecked(0)->sfpGetLocale();
}

// ---- Execute ----------------------------------------------------------------------------------

int32_t TvxSqlSELECT::Execute(TvxSqlContext* context, uint8_t& live, TvxAbstractCursor*& cursor, int32_t& rowsRead,
                              int32_t&) {
  // A table function or a procedure call in FROM runs again on every
  // execution: its arguments may read parameters and variables that have
  // changed since, and the rows it reads may have changed.
  if (Bound) {
    bool calls = false;
    for (int32_t i = 0; i < TableRefList->snlGetCount() && !calls; ++i) {
      TvxSqlTableRef* ref = TableRefList->GetItem(i);
      calls = ref->IsFunctionCall() || (ref->GetTableExp() && ref->GetTableExp()->steCallsProcedure());
    }
    if (calls) Reset();
  }
  LiveRequested = live;
  // Nothing but the caller reads a result that no INTO stores, outside
  // routines, loops and enclosing statements.
  resultForCaller_ = IntoName.Get().empty() && !ssNestedOrInRoutine();
  TvxSqlTableProxy* result = nullptr;
  try {
    result = OpenResult(context, true, false, nullptr, rowsRead);
  } catch (...) {
    resultForCaller_ = false;
    throw;
  }
  resultForCaller_ = false;
  // A step below that fails (a copy refused, memory short while the result
  // is kept) still frees the result this statement owns.
  TProxyGuard guard{result->GetOwner() == this ? result : nullptr};
  cursor = result->GetLiveCursor() ? result->GetLiveCursor() : result->stpGetCursor();
  live = LiveRequested;
  result->CursorHandedOver = true;
  const std::string n = IntoName.Get();
  const std::string d = IntoDatabase.Get();
  if (n.size() >= 2 && d.empty() && n[0] == '#' && n[1] != '#' && !ssNoLaterQueryInScript() &&
      result->GetOwner() == this) {
    TvxServerBaseCursor* c = result->stpGetCursor();
    FreeProxy(guard.Release());
    result = nullptr;
    DatabaseOf(this)->RegisterTempTable(n, c);
    cursor = nullptr;
  } else if (!n.empty()) {
    // A new table N of database D with the result's structure and rows;
    // the cursor still receives the result.
    result->CopyStructureTo(d, n, true, nullptr, true);
  }
  if (result && result->GetOwner() == this) {
    // A plain result's table serves the next result of its definition once
    // its cursor is gone.
    if (n.empty() && !result->GetLiveCursor() && DatabaseOf(this)->sdpKeepResult(result))
      guard.Release();  // shelved beside its table (332 of vxsqlProxies.h)
    else
      FreeProxy(guard.Release());
  }
  return 0;
}

// ---- tables kept between runs -----------------------------------------------------------------

bool TvxSqlSELECT::ssDetachTables() {
  if (!Bound || LiveRequested || ResultTable || InternalTables->Count() == 0) return false;
  // The optimiser log tells of each binding and plan.
  if (TvxSqlBlock* block = srnGetOwnerBlock(); block && block->Logging) return false;
  if (detachable_ < 0) {
    detachable_ = 0;
    if (ssNestedOrInRoutine() || !DatabaseOf(this)) return false;
    if (!vxSqlBindingKeepable(this, DatabaseOf(this), detachedNames_)) return false;
    for (int32_t i = 0; i < InternalTables->Count(); ++i) {
      TvxSqlTableRef* ref = InternalTables->GetItem(i)->TableRef;
      if (!ref || ref->GetTableExp() || ref->IsFunctionCall() || ref->IsView() || ref->GetColumnNames() ||
          ref->GetJoin() || !ref->GetDatabaseName().empty() || ref->GetTableName().empty() ||
          ref->GetTableName()[0] == '#')
        return false;
    }
    detachable_ = 1;
  }
  if (!detachable_) return false;
  for (int32_t i = 0; i < InternalTables->Count(); ++i) {
    TvxInternalTableRef* e = InternalTables->GetItem(i);
    TvxSqlTableProxy* p = e->GetProxy();
    if (!p || e->TableRef->GetHeldProxy() != p || p->GetOwner() != e->TableRef ||
        &p->GetClassInfo() != &TvxSqlTableProxy::ClassInfo() || p->Temporary || p->SystemTable ||
        p->GetLiveCursor() || !p->stpGetCursor() || p->stpIsDetached())
      return false;
  }
  // All or none: a proxy that refuses (virtual indices, say) leaves the
  // ones detached before it to the reset that follows.
  for (int32_t i = 0; i < InternalTables->Count(); ++i)
    if (!InternalTables->GetItem(i)->GetProxy()->stpDetachCursor()) return false;
  return true;
}

bool TvxSqlSELECT::ssTablesDetached() const {
  if (!Bound || InternalTables->Count() == 0) return false;
  for (int32_t i = 0; i < InternalTables->Count(); ++i) {
    TvxSqlTableProxy* p = InternalTables->GetItem(i)->GetProxy();
    if (!p || !p->stpIsDetached()) return false;
  }
  return true;
}

bool TvxSqlSELECT::ssReattachTables() {
  TvxSqlDatabaseProxy* database = DatabaseOf(this);
  if (!database || !ssTablesDetached()) return false;
  // A stored function of a column's name, made since, takes the name.
  if (vxSqlNamesTakenByFunctions(database, detachedNames_)) return false;
  for (int32_t i = 0; i < InternalTables->Count(); ++i) {
    TvxInternalTableRef* e = InternalTables->GetItem(i);
    TvxSqlTableProxy* p = e->GetProxy();
    TvxServerBaseCursor* fresh = nullptr;
    try {
      fresh = database->ReopenCursor(e->TableRef->GetTableName());
    } catch (...) {
      return false;  // the binding after the reset raises what a first binding would
    }
    if (!fresh) return false;
    if (!p->stpReattach(fresh)) {
      fresh->Free();
      return false;
    }
  }
  return true;
}

bool vxSqlBindingKeepable(TvxSqlNode* root, TvxSqlDatabaseProxy* database, TvxSqlKeptNames& names) {
  // A column name a function could take over on a later binding
  // (unqualified, unquoted) is asked again at the reattach; a reference
  // to a stored function or a variable is bound anew on every run.
  bool refused = false;
  names = TvxSqlKeptNames{};
  std::vector<TvxSqlFieldRef*> calls;
  root->EnumNodes(
      [&](void*, TvxSqlNode* node, void*) {
        if (node != root && vxSqlNodeIs(node, &TvxSqlSELECT::ClassInfo())) refused = true;
        if (!node->InheritsFrom(TvxSqlFieldRef::ClassInfo())) return;
        auto* ref = static_cast<TvxSqlFieldRef*>(node);
        if (!ref->Resolved || ref->IsVariable || ref->ExternalIndex != -1 ||
            (ref->Function && ref->Function->safIsStoredFunction()))
          refused = true;
        else if (ref->Function)
          calls.push_back(ref);
        else if (ref->Table.Get().empty() && !ref->IsQuoted() && !ref->NoFunction &&
                 std::find(names.Names.begin(), names.Names.end(), ref->Name.Get()) == names.Names.end())
          names.Names.push_back(ref->Name.Get());
      },
      nullptr, nullptr, true);
  if (refused) return false;
  names.UsesFunctions = !calls.empty();
  const TvxSqlFunctionLookup lookup = vxSqlGetFunctionLookup();
  const TvxSqlLookupStoredOnly storedOnly = vxSqlGetLookupStoredOnly();
  if (!lookup || !storedOnly || !database || !database->GetCatalogue()) return true;
  // Read before the lookups: the binding's names are free and its
  // functions the lookup's under this generation only when the lookup
  // answers so now (a change made during the run that bound it is seen).
  const uint64_t generation = vxSqlFunctionsGeneration();
  if (!storedOnly(database)) return true;
  auto lookUp = [&](const std::string& name, const TvxSqlAbstractFunc* held) {
    bool final = false;
    TvxSqlRootNode* found = lookup(database, vxSqlWide(name), final);
    const bool same = found == held;
    if (found && !same) {
      if (found->InheritsFrom(TvxSqlAbstractFunc::ClassInfo()))
        static_cast<TvxSqlAbstractFunc*>(found)->safRelease();
      else
        delete found;
    }
    return same;
  };
  for (const std::string& name : names.Names)
    if (!lookUp(name, nullptr)) return false;
  for (TvxSqlFieldRef* ref : calls)
    if (!lookUp(ref->Name.Get(), ref->Function)) return false;
  names.Database = database;
  names.Generation = generation;
  return true;
}

bool vxSqlNamesTakenByFunctions(TvxSqlDatabaseProxy* database, TvxSqlKeptNames& names) {
  TvxSqlFunctionLookup lookup = vxSqlGetFunctionLookup();
  // Read before any lookup: a change made meanwhile leaves another number.
  const uint64_t generation = vxSqlFunctionsGeneration();
  if (lookup && names.Generation == generation && names.Database == database) {
    if (names.Names.empty()) return false;
    TvxSqlPSMDictionary* catalogue = database ? database->GetCatalogue() : nullptr;
    return catalogue && catalogue->AnyRoutineNamed(names.Names);
  }
  if (names.UsesFunctions) return true;
  names.Database = nullptr;
  names.Generation = 0;
  if (!lookup) return false;
  for (const std::string& name : names.Names) {
    bool final = false;
    TvxSqlRootNode* found = lookup(database, vxSqlWide(name), final);
    if (!found) continue;
    if (found->InheritsFrom(TvxSqlAbstractFunc::ClassInfo()))
      static_cast<TvxSqlAbstractFunc*>(found)->safRelease();
    else
      delete found;
    return true;
  }
  const TvxSqlLookupStoredOnly storedOnly = vxSqlGetLookupStoredOnly();
  if (storedOnly && database && database->GetCatalogue() && storedOnly(database)) {
    names.Database = database;
    names.Generation = generation;
  }
  return false;
}

bool TvxSqlSELECT::ssNoLaterQueryInScript() const {
  TvxSqlNode* p = GetParent();
  if (!NodeIsNamed(p, "TvxSqlNonJoinTablePrimary")) return true;
  p = p->GetParent();
  if (!NodeIsNamed(p, "TvxSqlNonJoinTableTerm")) return true;
  p = p->GetParent();
  if (!NodeIsNamed(p, "TvxSqlNonJoinTableExp")) return true;
  TvxSqlNode* exp = p->GetParent();
  if (!NodeIsNamed(exp, "TvxSqlTableExp")) return true;
  TvxSqlNode* block = exp->GetParent();
  if (!vxSqlNodeIs(block, &TvxSqlBlock::ClassInfo())) return true;
  auto* b = static_cast<TvxSqlBlock*>(block);
  bool after = false;
  for (int32_t i = 0; i < b->Count(); ++i) {
    if (after && NodeIsNamed(b->Item(i), "TvxSqlTableExp")) return false;
    if (b->Item(i) == exp) after = true;
  }
  return true;
}

// ---- sub-query services ---------------------------------------------------------------------------

namespace {
std::string ValueText(const TvxVariant& v) {
  if (v.IsNull()) return "<null>";
  try {
    return vxWideStringToString(v.AsOleStr());
  } catch (...) {
    return "<?>";
  }
}

// Platform variant comparison: -1, 0, 1 (both sides not Null).
int CompareVariants(const TvxVariant& a, const TvxVariant& b) {
  const uint8_t r = CompareVariantsFast(a, b, 0, 0);
  return r == 0 ? -1 : (r == 1 ? 0 : 1);
}
}  // namespace

void TvxSqlSELECT::GetScalarValue(TvxSqlContext* context, TvxVariant& value) {
  EnsureResult(context, true, true);
  TvxSqlTableProxy* r = ResultTable;
  if (!r->First()) {
    value = TvxVariant::Null();
    return;
  }
  r->stpGetFieldChecked(0)->GetValue(context, value);
  // A temporary result knows its rows: one row needs no step to the end
  // (an aggregate sub-query's, run once per outer row).
  if ((!r->Temporary || r->GetRecordCount() != 1) && r->Next()) {
    TvxVariant second;
    r->stpGetField(0)->GetValue(context, second);
    throw EvxBaseException::CreateMsgFmt(
        "Scalar sub-query expected:\"%s\". First two row values in sub-query result were: (%s),(%s)",
        Narrow(SQLText()).c_str(), ValueText(value).c_str(), ValueText(second).c_str());
  }
  if (r->stpCountVisibleFields() > 1)
    throw EvxSqlException::CreateMsgFmt("Single-value query expected:\"%s\"", Narrow(SQLText()).c_str());
}

bool TvxSqlSELECT::OpenFirst(TvxSqlContext* context) {
  EnsureResult(context, true, true);
  return ResultTable->First();
}

void TvxSqlSELECT::CheckSingleColumn(TvxSqlContext* context, bool allowMany) {
  if (!allowMany && (!SelectionList || SelectionList->snlGetCount() != 1))
    StatementError("Single-column sub-query expected");
  EnsureResult(context, false, false);
}

void TvxSqlSELECT::CompareAll(TvxSqlContext* context, uint8_t relation, TvxVariant& result, const TvxVariant& value) {
  EnsureResult(context, true, false);
  result = TvxVariant();
  if (value.IsNull()) return;
  // A failing row decides (false) wherever it stands; otherwise a NULL row
  // leaves the answer unknown; otherwise every row passed.
  result = TvxVariant(false);
  bool sawNull = false;
  TvxSqlTableProxy* r = ResultTable;
  TvxSqlFieldProxy* f = r->FirstVisibleField();
  for (bool ok = r->First(); ok; ok = r->Next()) {
    TvxVariant v;
    f->GetValue(context, v);
    if (v.IsNull()) {
      sawNull = true;
      continue;
    }
    const int c = CompareVariants(value, v);
    bool fails = false;
    switch (relation) {
      case 1: fails = c != 0; break;
      case 2: fails = c > 0; break;
      case 3: fails = c >= 0; break;
      case 4: fails = c <= 0; break;
      case 5: fails = c < 0; break;
      case 6: fails = c == 0; break;
      default: break;
    }
    if (fails) return;
  }
  result = sawNull ? TvxVariant::Null() : TvxVariant(true);
}

void TvxSqlSELECT::CompareAny(TvxSqlContext* context, uint8_t relation, TvxVariant& result, const TvxVariant& value) {
  EnsureResult(context, true, false);
  // A satisfying row decides (true) wherever it stands; otherwise a NULL
  // row (or a NULL value) leaves the answer unknown; otherwise false.
  result = TvxVariant(true);
  bool sawNull = false;
  TvxSqlTableProxy* r = ResultTable;
  TvxSqlFieldProxy* f = r->FirstVisibleField();
  for (bool ok = r->First(); ok; ok = r->Next()) {
    TvxVariant v;
    f->GetValue(context, v);
    if (v.IsNull() || value.IsNull()) {
      sawNull = true;
      continue;
    }
    const int c = CompareVariants(value, v);
    bool satisfies = false;
    switch (relation) {
      case 1: satisfies = c == 0; break;
      case 2: satisfies = c <= 0; break;
      case 3: satisfies = c < 0; break;
      case 4: satisfies = c > 0; break;
      case 5: satisfies = c >= 0; break;
      case 6: satisfies = c != 0; break;
      default: break;
    }
    if (satisfies) return;
  }
  result = sawNull ? TvxVariant::Null() : TvxVariant(false);
}

bool TvxSqlSELECT::ContainsValue(TvxSqlContext* context, const TvxVariant& value, bool trim) {
  if (value.IsNull()) return false;
  EnsureResult(context, true, false);
  TvxSqlTableProxy* r = ResultTable;
  if (r->stpCountVisibleFields() != 1)
    throw EvxBaseException::CreateMsg("Error in IN clause: Single-column query expected");
  TvxSqlFieldProxy* f = r->FirstVisibleField();
  const bool nullString = f->sfpGetRealType() == vxtNullString;
  const bool trimRows = (trim || f->sfpGetDecimals() != 0) && nullString;
  TvxVariant searched = value;
  if (trim && nullString && !value.IsNull())
    searched = TvxVariant(vxSqlWide(Trim(vxWideStringToString(value.AsOleStr()))));
  // A scan answers for every result; the key lookup of an uncorrelated
  // result runs through its sorted copy's index once it is built that way.
  for (bool ok = r->First(); ok; ok = r->Next()) {
    TvxVariant v;
    f->GetValue(context, v);
    if (trimRows && !v.IsNull()) v = TvxVariant(vxSqlWide(Trim(vxWideStringToString(v.AsOleStr()))));
    if (CompareVariantsFast(searched, v, 0, 0) == 1) return true;
  }
  return false;
}

bool TvxSqlSELECT::MatchLookup(TvxSqlContext* context, const TvxVariant& value, bool unique) {
  EnsureResult(context, true, false);
  if (value.IsNull()) return true;
  TvxSqlTableProxy* r = ResultTable;
  TvxSqlFieldProxy* f = r->FirstVisibleField();
  int32_t found = 0;
  for (bool ok = r->First(); ok; ok = r->Next()) {
    TvxVariant v;
    f->GetValue(context, v);
    if (CompareVariantsFast(value, v, 0, 0) == 1 && ++found > 1) break;
  }
  return unique ? found == 1 : found > 0;
}

TvxSqlFieldProxy* TvxSqlSELECT::GetResultField(TvxSqlContext* context, TvxSqlNode* expression) {
  TvxSqlTableProxy* r = GetResultTable(context, false);
  for (int32_t i = 0; i < Columns->clGetCount() && i < r->stpGetFieldCount(); ++i)
    if (Columns->clGetItem(i)->Info == expression) return r->stpGetField(i);
  return nullptr;
}

bool TvxSqlSELECT::IsCorrelated(TvxSqlContext* context) {
  if (!Bound) Bind(0, context);
  return Correlated;
}

bool TvxSqlSELECT::UsesTemporaryTable() { return TableRefList->UsesTemporaryTable(); }

bool TvxSqlSELECT::OwnsProxy(TvxSqlTableProxy* proxy) {
  return proxy && (proxy == ResultTable || TableRefList->OwnsProxy(proxy));
}

void TvxSqlSELECT::GetSelectAlias(std::string& name, TvxSqlTableProxy* table, const std::string& column) {
  if (!SelectionList) return;
  for (int32_t i = 0; i < SelectionList->snlGetCount(); ++i) {
    TvxSqlSelection* item = SelectionList->GetItem(i);
    if (!item->Expression || item->Expression->GetTermCount() == 0 ||
        item->Expression->GetTerm(0)->GetFactorCount() == 0)
      continue;
    TvxSqlFac* f = item->Expression->GetTerm(0)->GetFactor(0);
    std::string t, c;
    if (!f->GetColumnRef(t, c) || c != column) continue;
    if (!t.empty() && (!table || t != table->GetTableName())) continue;
    if (item->Alias) {
      name = item->ssGetAliasName();
      return;
    }
  }
}

bool TvxSqlSELECT::CollectTableColumns(TvxSqlContext*, std::vector<std::string>& list) {
  (void)list;
  return false;
}

// ---- parts that wait for the row builder ------------------------------------------------------

namespace {

// True when the IN sub-query of `factor` yields, for every outer row, exactly
// the values of its one table's column `inner` that equal the outer column
// `outer` of `outerLabel`: a plain SELECT of that column alone (no grouping,
// HAVING or TOP), whose WHERE, when it has one, is nothing but the equality
// of that column with the outer column. Only such an IN is the same as a
// join with the DISTINCT values of the column.
bool InSubqueryIsInnerColumn(TvxSqlCondFactor* factor, const std::string& outerLabel, const std::string& inner,
                             const std::string& outer) {
  auto* in = dynamic_cast<TvxSqlCPIn*>(factor->Predicate.get());
  auto* sub = in ? dynamic_cast<TvxSqlInSub*>(in->InOperand.get()) : nullptr;
  TvxSqlNode* query = sub ? sub->Query.get() : nullptr;
  if (!query) return false;
  TvxSqlSELECT* s = nullptr;
  if (query->InheritsFrom(TvxSqlSELECT::ClassInfo()))
    s = static_cast<TvxSqlSELECT*>(query);
  else if (query->InheritsFrom(TvxSqlTableExp::ClassInfo()))
    s = static_cast<TvxSqlTableExp*>(query)->GetSingleSelect();
  if (!s || s->TableRefList->snlGetCount() != 1 || s->Having || s->TopCount >= 0 || s->TopStart >= 0 ||
      (s->GroupColumnList && s->GroupColumnList->snlGetCount() > 0))
    return false;
  TvxSqlTableRef* from = s->TableRefList->GetItem(0);
  const std::string innerLabel = from->GetAlias().empty() ? from->GetTableName() : from->GetAlias();
  auto isInner = [&](TvxSqlSimpleExpression* e) {
    std::string t, c;
    return e && e->GetColumnRef(t, c) && vxSqlSameText(c, inner) && (t.empty() || vxSqlSameText(t, innerLabel));
  };
  if (!s->SelectionList || s->SelectionList->snlGetCount() != 1 ||
      !isInner(s->SelectionList->GetItem(0)->Expression.get()))
    return false;
  if (!s->Where) return true;
  if (s->Where->GetTermCount() != 1 || s->Where->GetTerm(0)->GetFactorCount() != 1) return false;
  TvxSqlCondFactor* only = s->Where->GetTerm(0)->GetFactor(0);
  auto* eq = dynamic_cast<TvxSqlCPSimple*>(only->Predicate.get());
  if (only->Not != 0 || !eq || eq->Relation != vxsrEqual || eq->AllOrAny || !eq->Left || !eq->Right) return false;
  auto isOuter = [&](TvxSqlSimpleExpression* e) {
    std::string t, c;
    return e->GetColumnRef(t, c) && vxSqlSameText(t, outerLabel) && vxSqlSameText(c, outer);
  };
  return (isInner(eq->Left.get()) && isOuter(eq->Right.get())) ||
         (isOuter(eq->Left.get()) && isInner(eq->Right.get()));
}

}  // namespace

bool TvxSqlSELECT::ssSimplifyRewrites() {
  if (Where && Where->Simplify()) return true;
  if (Having && Having->Simplify()) return true;

  // Outer-join reduction: a WHERE that needs a row of the null-supplying
  // side in every OR-term makes the NULL rows of that side disappear.
  auto everyTermRelatesTo = [&](const std::string& label) {
    if (label.empty() || !Where || Where->GetTermCount() == 0) return false;
    for (int32_t t = 0; t < Where->GetTermCount(); ++t) {
      TvxSqlCondTerm* term = Where->GetTerm(t);
      bool found = false;
      for (int32_t f = 0; f < term->GetFactorCount() && !found; ++f) found = term->GetFactor(f)->IsRelationOnTable(label);
      if (!found) return false;
    }
    return true;
  };
  auto label = [](TvxSqlTableRef* r) { return !r->GetAlias().empty() ? r->GetAlias() : r->GetTableName(); };
  for (int32_t i = 0; i < TableRefList->snlGetCount(); ++i) {
    TvxSqlTableRef* item = TableRefList->GetItem(i);
    TvxSqlJoinTableExp* join = nullptr;
    if (item->GetSideOuterJoin(join)) {
      TvxSqlTableRef* nullSide = join->Kind == 2 ? join->Right.get() : join->Left.get();
      if (everyTermRelatesTo(label(nullSide))) {
        join->Kind = 1;
        return true;
      }
    } else if (item->GetFullOuterJoin(join)) {
      if (everyTermRelatesTo(label(join->Left.get()))) {
        join->Kind = 2;
        return true;
      }
      if (everyTermRelatesTo(label(join->Right.get()))) {
        join->Kind = 3;
        return true;
      }
    }
  }

  // IN flattening: an IN over a one-table sub-query becomes a join with the
  // sub-query's DISTINCT values.
  if (Where && TableRefList->snlGetCount() == 1) {
    TvxSqlTableRef* item = TableRefList->GetItem(0);
    const std::string a = item->GetAlias();
    const std::string db = item->GetDatabaseName();
    if (!a.empty() && (!SelectionList || SelectionList->AllQualifiedWith(a))) {
      std::string ic, it, idb, oc;
      TvxSqlCondFactor* factor = nullptr;
      if (Where->FindInSubqueryFactor(db, a, ic, it, idb, oc, factor) && factor &&
          InSubqueryIsInnerColumn(factor, a, ic, oc)) {
        const std::string name = "flattened_in_table_" + std::to_string(TableRefList->snlGetCount());
        auto r = std::make_unique<TvxSqlTableRef>(this);
        r->SetAlias(name);
        TvxSqlSELECT* sub = nullptr;
        auto chain = TvxSqlTableExp::MakeForSelect(r.get(), sub);
        auto from = std::make_unique<TvxSqlTableRef>(sub);
        from->SetTableName(it);
        from->SetDatabaseName(idb);
        sub->TableRefList->Add(from.release());
        sub->Distinct = true;
        sub->RewriteDistinct = true;
        sub->ssEnsureSelectionList();
        if (!ic.empty()) {
          auto sel = std::make_unique<TvxSqlSelection>(sub);
          sel->SetExpression(MakeColumnExpression(sel.get(), std::string(), ic));
          sub->SelectionList->Add(sel.release());
        }
        r->SetTableExp(std::move(chain));
        TableRefList->Add(r.release());
        TvxSqlCondFactor replacement(factor->GetParent());
        auto cp = std::make_unique<TvxSqlCPSimple>(&replacement);
        cp->Relation = 1;
        cp->Left = MakeColumnExpression(cp.get(), name, ic);
        cp->Right = MakeColumnExpression(cp.get(), a, oc);
        if (!db.empty())
          static_cast<TvxSqlFacColumn*>(cp->Right->SingleFactor())->Ref()->sfrSetPrefix(db);
        replacement.SetPredicate(std::move(cp));
        factor->Assign(replacement);
        return true;
      }
    }
  }
  if (ssRewriteExistsToIn()) return true;
  return ssRewriteCorrelatedTable();
}

namespace {

// A column factor whose field reference has neither qualifier nor name: "*".
std::unique_ptr<TvxSqlSimpleExpression> MakeStarExpression(TvxSqlNode* parent) {
  auto expr = std::make_unique<TvxSqlSimpleExpression>(parent);
  auto term = std::make_unique<TvxSqlTerm>(expr.get());
  auto fac = std::make_unique<TvxSqlFacColumn>(term.get());
  fac->SetFieldRef(std::make_unique<TvxSqlFieldRef>(fac.get()));
  term->AddFactor(std::move(fac));
  expr->AddTerm(std::move(term));
  return expr;
}

// The qualifier of the column on side `column` of the only factor (an "=" of
// two columns) that is not qualified with `table`.
std::string OtherQualifier(TvxSqlCondFactor* factor, const std::string& table) {
  auto* p = dynamic_cast<TvxSqlCPSimple*>(factor->Predicate.get());
  std::string lt, lc, rt, rc;
  if (!p || !p->Left || !p->Right || !p->Left->GetColumnRef(lt, lc) || !p->Right->GetColumnRef(rt, rc)) return "";
  return vxSqlSameText(lt, table) ? rt : lt;
}

}  // namespace

bool TvxSqlSELECT::ssRewriteExistsToIn() {
  // EXISTS (SELECT ... FROM i WHERE i.c = o.k) in a one-term WHERE of the
  // enclosing query O becomes o.k IN (SELECT DISTINCT c FROM i).
  if (!Where || Where->GetTermCount() != 1 || TableRefList->snlGetCount() != 1) return false;
  // The shape of the tree first: most queries are no EXISTS operand.
  TvxSqlNode* exists = GetParent();
  if (!NodeIsNamed(exists, "TvxSqlCPExists") || Having) return false;
  TvxSqlTableRef* item = TableRefList->GetItem(0);
  if (item->GetTableName().empty() || !item->GetDatabaseName().empty()) return false;
  if (!ssIsNested()) return false;
  auto* factor = dynamic_cast<TvxSqlCondFactor*>(exists->GetParent());
  if (!factor || factor->Not != 0) return false;
  TvxSqlNode* ownerNode = exists->snGetOwnerSelect();
  if (!ownerNode || ownerNode == this || !vxSqlNodeIs(ownerNode, &TvxSqlSELECT::ClassInfo())) return false;
  auto* owner = static_cast<TvxSqlSELECT*>(ownerNode);
  // The EXISTS must be a factor of O's only OR-term, and O must read one
  // table: otherwise the outer column could belong to another table and
  // qualifying O's select list would change its meaning.
  if (!owner->Where || owner->Where->GetTermCount() != 1 || owner->TableRefList->snlGetCount() != 1) return false;
  TvxSqlCondTerm* outerTerm = owner->Where->GetTerm(0);
  if (factor->GetParent() != outerTerm) return false;
  TvxSqlTableRef* outerItem = owner->TableRefList->GetItem(0);
  const std::string ot = outerItem->GetTableName();
  if (ot.empty()) return false;
  std::string oc, ic;
  if (!Where->FindColumnEquality(ot, oc, ic)) return false;
  // The inner column must be this query's own: unqualified or qualified
  // with its table or correlation name.
  const std::string iq = OtherQualifier(Where->GetTerm(0)->GetFactor(0), ot);
  if (!iq.empty() && !vxSqlSameText(iq, item->GetTableName()) && !vxSqlSameText(iq, item->GetAlias())) return false;
  const std::string it = item->GetTableName();
  const std::string idb = item->GetDatabaseName();
  const std::string outerLabel = outerItem->GetAlias();
  if (owner->SelectionList) owner->SelectionList->QualifyWith(outerLabel.empty() ? ot : outerLabel);

  auto in = std::make_unique<TvxSqlCondFactor>(outerTerm);
  auto cp = std::make_unique<TvxSqlCPIn>(in.get());
  cp->Operand = MakeColumnExpression(cp.get(), outerLabel, oc);
  auto sub = std::make_unique<TvxSqlInSub>(cp.get());
  auto select = std::make_unique<TvxSqlSELECT>(sub.get(), nullptr);
  select->Distinct = true;
  select->RewriteDistinct = true;
  auto sel = std::make_unique<TvxSqlSelection>(select->ssEnsureSelectionList()->GetItemParent());
  sel->SetExpression(MakeColumnExpression(sel.get(), std::string(), ic));
  select->SelectionList->Add(sel.release());
  auto from = std::make_unique<TvxSqlTableRef>(select->TableRefList->GetItemParent());
  from->SetTableName(it);
  from->SetDatabaseName(idb);
  select->TableRefList->Add(from.release());
  sub->Query = std::move(select);
  cp->InOperand = std::move(sub);
  in->SetPredicate(std::move(cp));
  // The EXISTS factor (and this SELECT with it) leaves the tree now but is
  // freed only at O's next Simplify: the callers that reached this SELECT
  // through it are still on the stack.
  owner->RetiredNodes.push_back(outerTerm->RemoveFactor(factor));
  outerTerm->AddFactor(std::move(in));
  return true;
}

namespace {

// The column of `table` that a cross-table equality factor names ("" when
// the factor is none).
std::string InnerEqualityColumn(TvxSqlCondFactor* factor, const std::string& table) {
  auto* p = vxSqlNodeAs<TvxSqlCPSimple>(factor->Predicate.get());
  if (p == nullptr) return std::string();
  for (TvxSqlSimpleExpression* e : {p->Left.get(), p->Right.get()}) {
    if (!vxSqlOperandIsColumnOfTable(e, table)) continue;
    std::string qualifier, column;
    if (e->SingleFactor()->GetColumnRef(qualifier, column)) return column;
  }
  return std::string();
}

// True when a stored index of the table is led by one of the columns: each
// run of the sub-query then probes it for the outer row's value, which
// reads a few rows where a scan of a derived copy reads all of them.
bool StoredIndexLeads(TvxSqlNode* owner, const std::string& table, const std::vector<std::string>& columns) {
  TvxSqlDatabaseProxy* database = DatabaseOf(owner);
  if (!database) {
    TvxSqlRootNode* root = owner->GetRootNode();
    TvxSqlBlock* block = root ? root->srnGetOwnerBlock() : nullptr;
    database = block ? block->SimplifyDatabase : nullptr;
  }
  if (!database || columns.empty() || table[0] == '#') return false;
  TvxSqlTableProxy* proxy = nullptr;
  try {
    proxy = database->OpenTable(owner, std::string(), table, std::string(), 0, false, "");
  } catch (const std::exception&) {
    return false;  // the binding raises what it raises
  }
  if (!proxy) return false;  // a view, or no such table yet
  proxy->SetOwner(owner);
  bool led = false;
  for (const std::string& column : columns) {
    TvxSqlFieldProxy* field = proxy->FieldByName(column);
    std::vector<std::string> names;
    if (field && proxy->GetIndexNamesForField(field, false, false, false, names) > 0) led = true;
  }
  FreeIfOwned(proxy, owner);
  return led;
}

}  // namespace

bool TvxSqlSELECT::ssRewriteCorrelatedTable() {
  // A correlated sub-query over one table reads that table through a
  // derived table (SELECT * FROM t), which is evaluated once and kept;
  // unless a stored index is led by the column its equality with the outer
  // query names.
  if (!Where || Where->GetTermCount() != 1 || TableRefList->snlGetCount() != 1) return false;
  // The shape of the tree first: most queries are not nested.
  if (NodeIsNamed(GetParent(), "TvxSqlCPExists") || !ssIsNested()) return false;
  TvxSqlTableRef* item = TableRefList->GetItem(0);
  const std::string table = item->GetTableName();
  if (table.empty() || !item->GetDatabaseName().empty()) return false;
  TvxSqlCondTerm* term = Where->GetTerm(0);
  std::vector<std::string> columns;
  for (int32_t f = 0; f < term->GetFactorCount(); ++f)
    if (term->GetFactor(f)->IsCrossTableEquality(table)) {
      const std::string column = InnerEqualityColumn(term->GetFactor(f), table);
      if (!column.empty()) columns.push_back(column);
    }
  if (columns.empty()) return false;
  if (StoredIndexLeads(this, table, columns)) return false;
  TvxSqlSELECT* inner = nullptr;
  auto chain = TvxSqlTableExp::MakeForSelect(item, inner);
  auto from = std::make_unique<TvxSqlTableRef>(inner->TableRefList->GetItemParent());
  from->SetTableName(table);
  from->SetAlias(item->GetAlias());
  inner->TableRefList->Add(from.release());
  auto star = std::make_unique<TvxSqlSelection>(inner->ssEnsureSelectionList()->GetItemParent());
  star->SetExpression(MakeStarExpression(star.get()));
  inner->SelectionList->Add(star.release());
  item->SetTableExp(std::move(chain));
  if (item->GetAlias().empty()) item->SetAlias(table);
  item->SetTableName("");
  return true;
}



