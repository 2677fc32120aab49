// Live results of a SELECT: the refusals, the index that delivers ORDER BY,
// the index range derived from the WHERE clause, and the clone of the base
// table's cursor with its mapping cursor.
#include "vxllUtils.h"
#include "vxsqlBaseScript.h"
#include "vxsqlCondExp.h"
#include "vxsqlCondition.h"
#include "vxsqlProxies.h"
#include "vxsqlProxiesTable.h"
#include "vxsqlRowBuilder.h"
#include "vxsqlTableExp.h"
#include "vxsqlTableExpHelpers.h"
#include "vxsrServerBaseCursor.h"

using namespace vxsqlq;

namespace {

// Relation codes of TvxSqlCondFactor::IsKeyRelation.
constexpr uint8_t kEqual = 1, kAtMost = 2, kBelow = 3, kAbove = 4, kAtLeast = 5, kBeginsWith = 7;

void PutBound(std::vector<TvxVariant>& bounds, int32_t depth, const TvxVariant& value) {
  if (bounds.size() <= static_cast<size_t>(depth)) bounds.resize(static_cast<size_t>(depth) + 1);
  bounds[static_cast<size_t>(depth)] = value;
}

// Leading bounds among the first n that are set.
int32_t LeadingBounds(const std::vector<TvxVariant>& bounds, int32_t n) {
  int32_t k = 0;
  while (k < n && static_cast<size_t>(k) < bounds.size() && !bounds[static_cast<size_t>(k)].IsEmpty()) ++k;
  return k;
}

// One key relation of a factor on the table, as IsKeyRelation gives it.
struct TLiveRelation {
  uint8_t NullKey = 0, Exact = 0, Code = 0;
  TvxSqlNode* Value = nullptr;
  TvxSqlFieldProxy* Field = nullptr;
  TvxSqlSimpleExpression* Expression() const { return dynamic_cast<TvxSqlSimpleExpression*>(Value); }
};

bool KeyRelation(TvxSqlContext* context, TvxSqlCondFactor* factor, TvxSqlTableProxy* table, TLiveRelation& r) {
  r = TLiveRelation();
  return factor->IsKeyRelation(context, table, 0, r.NullKey, r.Exact, r.Value, r.Code, r.Field) && r.Field;
}

// The key field's locale takes no part in the comparison of a value.
bool LocaleNeutral(const TvxSqlIndexSegmentInfo& s) {
  return !s.Locale || s.Locale->GetLocale() == 0 || !s.TextKey || s.IgnoreCase;
}

}  // namespace

bool TvxSqlSELECT::ssWhereHasInSubQuery() {
  bool found = false;
  if (Where)
    Where->EnumNodes(
        [&](void*, TvxSqlNode* n, void*) {
          if (NodeIsNamed(n, "TvxSqlInSub")) found = true;
        },
        nullptr, nullptr, true);
  return found;
}

bool TvxSqlSELECT::ssSelectsSubQuery() {
  if (!SelectionList) return false;
  for (int32_t i = 0; i < SelectionList->snlGetCount(); ++i) {
    TvxSqlSimpleExpression* e = SelectionList->GetItem(i)->Expression.get();
    if (e && e->GetTermCount() > 0 && e->GetTerm(0)->GetFactorCount() > 0 &&
        NodeIsNamed(e->GetTerm(0)->GetFactor(0), "TvxSqlFacSub"))
      return true;
  }
  return false;
}

// A bound holds the value of the relation now; the range is inclusive and
// the WHERE clause, applied as the cursor's filter, decides each record.
// Beyond the rules of the relations themselves a key field serves only
// where the row builder's planner would use it (vxSqlKeyFieldServes), so
// a range never leaves out a record the condition admits.
int32_t TvxSqlSELECT::ssBuildLiveRange(TvxSqlContext* context, TvxSqlTableProxy* table, int32_t depth,
                                       int32_t& partialLength, TvxSqlBlock* log, std::vector<TvxVariant>& upper,
                                       std::vector<TvxVariant>& lower, std::vector<TvxSqlCondFactor*>& used,
                                       TvxSqlCondTerm* term, const TvxSqlIndexSegmentInfoArray& segments,
                                       int32_t segmentCount) {
  auto verbose = [&](const std::string& line) {
    if (log) log->sbLogVerbose(line);
  };
  partialLength = 0;
  if (depth >= segmentCount || static_cast<size_t>(depth) >= segments.size()) {
    verbose("Not enough columns in index key");
    return depth - 1;
  }
  const TvxSqlIndexSegmentInfo& s = segments[static_cast<size_t>(depth)];
  const std::string keyName = table->stpGetField(s.FieldNumber)->sfpGetName();
  auto mismatch = [&](const TLiveRelation& r, bool caseOk) {
    verbose("  key does not match conditions:");
    if (!caseOk) verbose("    case mismatch");
    if (!r.Expression()) verbose("    argument is not a simple expression");
    if (!vxSqlSameText(r.Field->sfpGetName(), keyName))
      verbose("    not the right column name (\"" + r.Field->sfpGetName() + "\" vs \"" + keyName + "\")");
  };
  auto value = [&](const TLiveRelation& r) {
    TvxVariant v;
    r.Expression()->GetValue(context, v);
    return v;
  };

  verbose("Considering equality expressions (if any)");
  for (auto& factor : term->Factors) {
    TLiveRelation r;
    if (!KeyRelation(context, factor.get(), table, r)) continue;
    verbose("  Found relation:\"" + NodeText(factor.get()) + "\"");
    const bool caseOk = r.Exact != 0 || s.IgnoreCase;
    if (!(caseOk && r.Expression() && vxSqlSameText(r.Field->sfpGetName(), keyName) && LocaleNeutral(s))) {
      mismatch(r, caseOk);
      continue;
    }
    if (r.NullKey != 0 || !vxSqlKeyFieldServes(s, r.Field, r.Code, r.Exact)) continue;
    if (r.Code == kEqual) {
      used.push_back(factor.get());
      const TvxVariant v = value(r);
      PutBound(lower, depth, v);
      if (v.IsNull()) {
        verbose("  NULL value argument");
        return -1;
      }
      PutBound(upper, depth, v);
      const int32_t d =
          ssBuildLiveRange(context, table, depth + 1, partialLength, log, upper, lower, used, term, segments, segmentCount);
      verbose("  equal range found");
      return d;
    }
    if (r.Code == kBeginsWith) {
      used.push_back(factor.get());
      const TvxVariant v = value(r);
      PutBound(lower, depth, v);
      if (v.IsNull()) {
        verbose("  NULL value argument");
        return -1;
      }
      PutBound(upper, depth, v);
      partialLength = static_cast<int32_t>(v.AsOleStr().size());
      verbose("  partial key equal range found");
      return depth;
    }
  }

  verbose("Considering non-equality expressions (if any)");
  for (auto& factor : term->Factors) {
    TLiveRelation r;
    if (!KeyRelation(context, factor.get(), table, r)) continue;
    verbose("  Found relation:\"" + NodeText(factor.get()) + "\"");
    if (!(r.Exact != 0 && r.Expression() && vxSqlSameText(r.Field->sfpGetName(), keyName) && s.Ascending &&
          LocaleNeutral(s))) {
      mismatch(r, r.Exact != 0 || s.IgnoreCase);
      continue;
    }
    if (r.NullKey != 0 || !vxSqlKeyFieldServes(s, r.Field, r.Code, r.Exact)) continue;
    if (r.Code == kEqual) continue;
    // An opening bound on one side; its closure is looked for on the other.
    struct TOpening {
      uint8_t Code;
      bool Upper;
      const char* Text;
      uint8_t Closure;
    };
    static constexpr TOpening kOpenings[] = {
        {kAtMost, true, "<=", kAtLeast}, {kBelow, true, "<", kAbove}, {kAbove, false, ">", kBelow},
        {kAtLeast, false, ">=", kAtMost}};
    const TOpening* o = nullptr;
    for (const TOpening& c : kOpenings)
      if (c.Code == r.Code) o = &c;
    if (!o) {
      verbose("  unsupported operator");
      continue;
    }
    used.push_back(factor.get());
    PutBound(o->Upper ? upper : lower, depth, value(r));
    verbose(std::string("  ") + o->Text + " sub-range found");
    ssFindRangeClosure(context, table, depth, log, o->Upper ? lower : upper, used, o->Closure, term, segments);
    return depth;
  }
  return depth - 1;
}

bool TvxSqlSELECT::ssFindRangeClosure(TvxSqlContext* context, TvxSqlTableProxy* table, int32_t depth, TvxSqlBlock* log,
                                      std::vector<TvxVariant>& bounds, std::vector<TvxSqlCondFactor*>& used,
                                      uint8_t relation, TvxSqlCondTerm* term,
                                      const TvxSqlIndexSegmentInfoArray& segments) {
  auto verbose = [&](const std::string& line) {
    if (log) log->sbLogVerbose(line);
  };
  verbose("  Looking for closure expression");
  const TvxSqlIndexSegmentInfo& s = segments[static_cast<size_t>(depth)];
  const std::string keyName = table->stpGetField(s.FieldNumber)->sfpGetName();
  for (auto& factor : term->Factors) {
    TLiveRelation r;
    if (!KeyRelation(context, factor.get(), table, r)) continue;
    verbose("  Found relation:\"" + NodeText(factor.get()) + "\"");
    // The closing bound obeys the opening one's rules: an inexact
    // comparison or a key field that cannot carry it would cut rows off.
    if (!r.Expression() || !vxSqlSameText(r.Field->sfpGetName(), keyName) || r.Exact == 0 || r.NullKey != 0 ||
        !vxSqlKeyFieldServes(s, r.Field, r.Code, r.Exact)) {
      verbose("  key does not match conditions");
      continue;
    }
    // Both bounds are laid out inclusive (the filter decides the bound
    // itself), so "<" and "<=" close a range alike, as do ">" and ">=".
    const bool upperWanted = relation == kBelow || relation == kAtMost;
    if (upperWanted ? r.Code != kBelow && r.Code != kAtMost : r.Code != kAbove && r.Code != kAtLeast) {
      verbose("  not the right operator");
      continue;
    }
    TvxVariant v;
    r.Expression()->GetValue(context, v);
    PutBound(bounds, depth, v);
    used.push_back(factor.get());
    verbose("  Range closed!");
    return true;
  }
  verbose("  none found");
  return false;
}

TvxSqlTableProxy* TvxSqlSELECT::ssTryLiveResult(TvxSqlContext* context) {
  TvxSqlBlock* block = srnGetOwnerBlock();
  auto log = [&](const std::string& line) {
    if (block && block->Logging) block->sbLog(line);
  };
  auto verbose = [&](const std::string& line) {
    if (block && block->Verbose) block->sbLogVerbose(line);
  };
  auto refuse = [&](const std::string& line) -> TvxSqlTableProxy* {
    log(line);
    return nullptr;
  };
  log("Live result requested");
  if (ssWhereHasInSubQuery() || ssSelectsSubQuery())
    return refuse("Query has sub query, live request cannot be satisfied");
  if (!IntoName.Get().empty()) return refuse("Query has INTO clause, live request cannot be satisfied");
  TvxSqlTableProxy* table = InternalTables->Count() > 0 ? InternalTables->GetItem(0)->GetProxy() : nullptr;
  if (table && table->SystemTable) return refuse("Request is for a system table, live request cannot be satisfied");
  if (InternalTables->Count() != 1 || !table)
    return refuse("Request is for multi-table query, live request cannot be satisfied");
  if (table->Temporary || table->GetTableName().empty())
    return refuse("Outermost table is an intermediate result, live request cannot be satisfied");
  if ((GroupColumnList && GroupColumnList->snlGetCount() > 0) || Having)
    return refuse("Query is grouped, live request cannot be satisfied");
  if (TopCount >= 0) return refuse("Request is limited, live request cannot be satisfied");
  if (Distinct) return refuse("Request is for distinct values, live request cannot be satisfied");
  if (table->GetDatabaseProxy() != DatabaseOf(this))
    return refuse("Table is not part of the current default database, live request cannot be satisfied");
  // The column mapping list: a plain base column by its field name, any
  // other column by its name with its expression (a calculated column).
  std::vector<std::pair<std::string, TvxSqlNode*>> mapping;
  for (int32_t i = 0; i < Columns->clGetCount(); ++i) {
    TvxColumn* c = Columns->clGetItem(i);
    TvxSqlSimpleExpression* e = ColumnExpression(c);
    if (!e)
      return refuse("A Column requested (" + NodeText(c->Info) +
                    ") is not all simple source columns, live request cannot be satisfied");
    TvxSqlNode* fn = nullptr;
    if (e->IsSimpleFunc(fn))
      return refuse("Column expression \"" + NodeText(e) + "\" is a function expression, live request cannot be satisfied");
    TvxSqlFieldProxy* f = e->GetFieldProxy(context);
    if (f && vxSqlSameText(f->sfpGetName(), c->coGetName())) {
      mapping.emplace_back(f->sfpGetName(), nullptr);
      continue;
    }
    if (e->HasBlobTerm(context))
      return refuse("Column expression \"" + NodeText(e) + "\" is a BLOB expression, live request cannot be satisfied");
    if (e->IsCorrelated(context))
      return refuse("Column expression \"" + NodeText(e) +
                    "\" contains a correlated subquery, live request cannot be satisfied");
    const std::string name = !c->coGetName().empty() ? c->coGetName() : e->GetName();
    mapping.emplace_back(name, e);
  }
  auto segmentsOf = [&](const std::string& index, TvxSqlIndexSegmentInfoArray& segments) {
    uint8_t duplicates = 0;
    std::string constraint;
    int32_t count = 0;
    bool filteredIndex = false;
    table->GetIndexInfo(index, duplicates, constraint, segments, count, filteredIndex);
    return count;
  };
  // An index that delivers ORDER BY.
  std::string orderIndex;
  if (OrderList && OrderList->snlGetCount() > 0) {
    verbose("Query is ordered - look for matching index");
    verbose("  Columns:");
    for (int32_t i = 0; i < Columns->clGetCount(); ++i) verbose("  " + Columns->clGetItem(i)->coGetName());
    for (int32_t x = 0; x < table->GetIndexCount() && orderIndex.empty(); ++x) {
      const std::string name = table->GetIndexName(x);
      verbose("Considering index: " + name);
      TvxSqlIndexSegmentInfoArray segments;
      if (segmentsOf(name, segments) < OrderList->snlGetCount()) {
        verbose("  not all requested columns present in key");
        continue;
      }
      bool fits = true;
      for (int32_t i = 0; i < OrderList->snlGetCount() && fits; ++i) {
        TvxSqlOrderItem* item = OrderList->GetOrderItem(i);
        const TvxSqlIndexSegmentInfo& seg = segments[static_cast<size_t>(i)];
        if (!item->Column) {
          fits = false;
          continue;
        }
        // The item's collation (0: none named) against the key field's.
        const int32_t itemLocale = item->GetLocale();
        const bool otherLocale = seg.Locale ? itemLocale != 0 && static_cast<uint32_t>(itemLocale) != seg.Locale->GetLocale()
                                            : itemLocale != 0;
        if (!vxSqlSameText(table->stpGetField(seg.FieldNumber)->sfpGetName(), item->Column->Column.Get())) {
          verbose("  Column \"" + item->Column->Column.Get() + "\" not present in key");
          fits = false;
        } else if (item->Desc != !seg.Ascending) {
          verbose("  Column #" + std::to_string(i) + " is sorted in the wrong direction");
          fits = false;
        } else if (item->IgnoreCase != seg.IgnoreCase) {
          verbose("  Column #" + std::to_string(i) + " has different casing semantics");
          fits = false;
        } else if (otherLocale) {
          verbose("  Column #" + std::to_string(i) + " has different locale semantics");
          fits = false;
        } else if (item->NullOrder != seg.NullBehaviour) {
          verbose("  Column #" + std::to_string(i) + " has different null behaviour");
          fits = false;
        }
      }
      if (fits) {
        orderIndex = name;
        log("Found matching index:" + name);
      }
    }
    if (orderIndex.empty())
      return refuse("Query is ordered in a way that does not match an existing index, live request cannot be satisfied");
  }

  // A clone of the base table's cursor, on `index` when one is named.
  auto makeClone = [&](const std::string& index) {
    TvxSqlTableProxy* live = table->CloneCursor(this);
    try {
      if (!index.empty()) live->SetIndex(index);
    } catch (...) {
      FreeProxy(live);
      throw;
    }
    return live;
  };
  // The range of key fields 0..d (a prefix on field d when partial > 0),
  // both bounds inclusive.
  auto setRange = [&](TvxSqlTableProxy* live, int32_t d, int32_t partial, const std::vector<TvxVariant>& lower,
                      const std::vector<TvxVariant>& upper) {
    const int32_t n = partial == 0 ? d + 1 : d;
    try {
      live->SetRange(lower, upper, LeadingBounds(lower, n), LeadingBounds(upper, n), true, true, partial);
    } catch (...) {
      FreeProxy(live);
      throw;
    }
  };

  const bool filtered = Where && !(Where->IsConstant(context) && Where->Evaluate(context) == vxtsTrue);
  TvxSqlTableProxy* live = nullptr;
  if (!filtered) {
    live = makeClone(!orderIndex.empty() ? orderIndex : table->GetIndexCount() > 0 ? table->GetIndexName(0) : "");
    if (SelectsWholeTable) return live;  // the clone itself, no mapping cursor
  } else {
    verbose("Query has a WHERE clause");
    TvxSqlCondTerm* term = Where->GetTermCount() == 1 ? Where->Terms[0].get() : nullptr;
    if (!orderIndex.empty()) {
      verbose("Index previously selected. Looking for possible ranges on that index");
      if (term) {
        TvxSqlIndexSegmentInfoArray segments;
        const int32_t count = segmentsOf(orderIndex, segments);
        verbose("Trying to build range using index " + orderIndex);
        int32_t partial = 0;
        std::vector<TvxVariant> upper, lower;
        std::vector<TvxSqlCondFactor*> used;
        const int32_t d =
            ssBuildLiveRange(context, table, 0, partial, block, upper, lower, used, term, segments, count);
        live = makeClone(orderIndex);
        if (d < 0) {
          verbose("Did not find range");
        } else {
          verbose("Found range. Depth:" + std::to_string(d + 1));
          setRange(live, d, partial, lower, upper);
        }
      } else {
        live = makeClone(orderIndex);
      }
    } else {
      verbose("No index previously selected. Looking for possible ranges on any index");
      int32_t best = -1;
      for (int32_t x = 0; term && x < table->GetIndexCount(); ++x) {
        const std::string name = table->GetIndexName(x);
        TvxSqlIndexSegmentInfoArray segments;
        const int32_t count = segmentsOf(name, segments);
        verbose("Trying to build range using index " + name);
        int32_t partial = 0;
        std::vector<TvxVariant> upper, lower;
        std::vector<TvxSqlCondFactor*> used;
        const int32_t d = ssBuildLiveRange(context, table, 0, partial, block, upper, lower, used, term, segments, count);
        if (d < 0) continue;
        verbose("Found range. Depth:" + std::to_string(d + 1));
        if (d < best) continue;
        verbose("Best so far");
        best = d;
        if (live) FreeProxy(live);
        live = nullptr;
        live = makeClone(name);
        setRange(live, d, partial, lower, upper);
      }
      if (!live) live = makeClone("");
    }
  }
  const std::u16string filterText = filtered ? Where->SQLText() : std::u16string();
  try {
    live->OpenLiveCursor(context, filterText, mapping);
  } catch (...) {
    // The copied result answers instead; the failure is not the caller's.
    vxConvertException(std::current_exception());
    FreeProxy(live);
    return refuse("Not able to build valid SQL filter, live request cannot be satisfied");
  }
  return live;
}
