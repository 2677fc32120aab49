// The row builder's access paths: key relations per OR-term, the join order, filter ranges and the planned nested loops.
#include <algorithm>

#include "vxllVariant.h"
#include "vxsdDataDictionary.h"
#include "vxsdFieldType.h"
#include "vxsqlBase.h"
#include "vxsqlCondExp.h"
#include "vxsqlCondition.h"
#include "vxsqlProxiesRecordHash.h"
#include "vxsqlProxiesTable.h"
#include "vxsqlRowBuilder.h"
#include "vxsrTimeoutHandling.h"

namespace {

const char* const RelationText[] = {"", "=", "<=", "<", ">", ">=", "<>", "%", "%%", "IN", "NOTIN"};

bool vxIsTextType(uint8_t type) {
  return type == vxtChar || type == vxtWideChar || type == vxtShortString || type == vxtNullString ||
         type == vxtWideString || type == vxtGuid || type == vxtBlobMemo || type == vxtBlobWideMemo;
}

// True when the relation `a` is the better way into the same table (closed
// first, then equalities, then non-constant arguments, then unique indices).
bool vxIsBetterKeyRelation(const TvxSqlPlanRelation& a, const TvxSqlPlanRelation& b) {
  const bool ca = a.Relation == 1 || a.SecondRelation != 0, cb = b.Relation == 1 || b.SecondRelation != 0;
  if (ca != cb) return ca;
  const bool ea = a.Relation == 1, eb = b.Relation == 1;
  if (ea != eb) return ea;
  if (a.Unique != b.Unique) return a.Unique;
  return false;
}

}  // namespace

// ---- planning -------------------------------------------------------------------------------

bool TvxSqlRowBuilder::srbFindKeyRelations(TvxSqlCondTerm* term, std::vector<int32_t>& candidates,
                                           std::vector<TvxSqlPlannedTable>& ordered) {
  bool placedAny = false;
  for (;;) {
    int32_t choice = -1;
    TvxSqlPlanRelation best;
    for (int32_t cand : candidates) {
      TvxSqlRowBuilderTable& t = tables_[static_cast<size_t>(cand)];
      srbLog("Looking for relations on " + vxSqlTableDisplayName(t.Table));
      if (t.Table->GetIndexCount() == 0) {
        srbLog("table has no indices");
        continue;
      }
      bool have = false;
      TvxSqlPlanRelation own;
      for (auto& f : term->Factors) {
        bool used = false;
        for (auto& o : ordered) used = used || (o.Relation && (o.Relation->Factor == f.get() || o.Relation->SecondFactor == f.get()));
        if (used) continue;
        TvxSqlFactorRelation r;
        if (!vxSqlFactorKeyRelation(context_, f.get(), t.Table, r)) continue;
        if (t.OuterJoin) {
          srbLog(srbSql(f.get()) + " is a relation to " + vxSqlTableDisplayName(t.Table) + ". Arg expression:" +
                 srbSql(r.Value) + "but using would violate the outer join, so we can't use it. Skipped.");
          continue;
        }
        // Text columns are left to the condition: their comparisons follow
        // locales that an index need not share.
        if (vxIsTextType(r.Column->sfpGetRealType())) continue;
        int32_t dependency = -1, conflict = -1;
        for (size_t p = 0; p < ordered.size(); ++p) {
          if (r.Value->DependsOn(context_, tables_[static_cast<size_t>(ordered[p].Table)].Table))
            dependency = static_cast<int32_t>(p);
          const TvxSqlPlanRelation* o = ordered[p].Relation.get();
          if (conflict < 0 && o &&
              (o->Value->DependsOn(context_, t.Table) || (o->SecondValue && o->SecondValue->DependsOn(context_, t.Table))))
            conflict = static_cast<int32_t>(p);
        }
        if (dependency >= 0 && conflict >= 0) {
          srbLog("Can't use this - something else depends on it");
          continue;
        }
        std::vector<std::string> names;
        t.Table->GetIndexNamesForField(r.Column, false, false, r.Relation != 1, names);
        std::string index;
        bool unique = false;
        for (const std::string& n : names) {
          uint8_t dups = 2;
          std::string constraint;
          TvxSqlIndexSegmentInfoArray segments;
          int32_t count = 0;
          bool filtered = false;
          t.Table->GetIndexInfo(n, dups, constraint, segments, count, filtered);
          if (filtered || count < 1 || !segments[0].Ascending) continue;
          const bool u = dups != 2 && count == 1;
          if (index.empty() || (u && !unique)) {
            index = n;
            unique = u;
          }
        }
        if (index.empty()) {
          srbLog("none found");
          continue;
        }
        TvxSqlPlanRelation rel;
        rel.Factor = f.get();
        rel.IndexName = index;
        rel.Column = r.Column;
        rel.Relation = r.Relation;
        rel.Value = r.Value;
        rel.Unique = unique;
        rel.Dependency = dependency;
        if (r.Relation != 1) {
          // A closing bound on the same column from a second factor.
          for (auto& g : term->Factors) {
            if (g.get() == f.get()) continue;
            TvxSqlFactorRelation s;
            if (!vxSqlFactorKeyRelation(context_, g.get(), t.Table, s) || s.Column != r.Column) continue;
            const bool lower = r.Relation == 4 || r.Relation == 5;
            const bool sLower = s.Relation == 4 || s.Relation == 5;
            if (s.Relation == 1 || lower == sLower) continue;
            // Only a row-independent closing bound: it must be known
            // wherever the table ends up in the nesting.
            if (!s.Value->IsRowIndependent(context_, false)) continue;
            rel.SecondFactor = g.get();
            rel.SecondRelation = s.Relation;
            rel.SecondValue = s.Value;
            break;
          }
        }
        if (!have || vxIsBetterKeyRelation(rel, own)) {
          srbLog(have ? "New best key relation" : "Initial key relation");
          own = rel;
          have = true;
        }
      }
      if (!have) continue;
      if (choice < 0 || srbCompareTables(cand, choice)) {
        choice = cand;
        best = own;
      }
    }
    if (choice < 0) break;
    TvxSqlPlannedTable placed;
    placed.Table = choice;
    placed.Relation = std::make_unique<TvxSqlPlanRelation>(best);
    if (best.Dependency < 0)
      ordered.push_back(std::move(placed));  // the outermost so far
    else
      ordered.insert(ordered.begin(), std::move(placed));  // the innermost
    candidates.erase(std::find(candidates.begin(), candidates.end(), choice));
    placedAny = true;
  }
  return placedAny;
}

void TvxSqlRowBuilder::srbPlanAccessPaths(bool optimise) {
  if (planned_) return;
  optimized_ = false;
  plans_.clear();
  if (joinCondition_ && optimise) {
    srbLogLine(nullptr);
    srbLogLine("Analyzing relation " + srbSql(joinCondition_) + ";");
    const int32_t terms = joinCondition_->GetTermCount();
    for (int32_t i = 0; i < terms; ++i) {
      TvxSqlCondTerm* term = joinCondition_->GetTerm(i);
      srbLog("------------------------------------------------------------");
      srbLog("Relation term " + std::to_string(i + 1) + " of " + std::to_string(terms) + " : " + srbSql(term));
      std::vector<int32_t> candidates;
      for (int32_t k = 0; k < GetTableCount(); ++k) candidates.push_back(k);
      std::vector<TvxSqlPlannedTable> ordered;
      if (srbFindKeyRelations(term, candidates, ordered)) optimized_ = true;
      // The remaining tables: the first of FROM order ends up outermost.
      for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
        TvxSqlPlannedTable p;
        p.Table = *it;
        ordered.push_back(std::move(p));
      }
      srbLogLine(nullptr);
      srbLogLine("Using access path:");
      srbLogLine(nullptr);
      for (auto it = ordered.rbegin(); it != ordered.rend(); ++it) {
        TvxSqlRowBuilderTable& t = tables_[static_cast<size_t>(it->Table)];
        srbLogIndent();
        srbLogLine("Table:" + vxSqlTableDisplayName(t.Table) + " (Estimated records: " +
                   std::to_string(t.Table->GetRecordCount()) + ")");
        if (it->Relation) {
          srbLogLine("Index name:" + it->Relation->IndexName);
          srbLogLine("Primary relation:" + it->Relation->Column->sfpGetName() + " " +
                     RelationText[it->Relation->Relation] + " " + srbSql(it->Relation->Value));
          if (it->Relation->SecondRelation)
            srbLogLine("Secondary relation:" + it->Relation->Column->sfpGetName() + " " +
                       RelationText[it->Relation->SecondRelation] + " " + srbSql(it->Relation->SecondValue));
        } else {
          srbLogLine("no relation");
        }
        srbLogLine(nullptr);
      }
      for (size_t k = 0; k < ordered.size(); ++k) srbLogOutdent();
      srbLogLine("------------------------------------------------------------");
      plans_.push_back(std::move(ordered));
    }
  }
  planned_ = true;
}

// ---- filter ranges --------------------------------------------------------------------------

bool TvxSqlRowBuilder::srbApplyFilterRange(TvxSqlTableProxy* table, std::vector<TvxSqlCondFactor*>& filters) {
  srbLog(nullptr);
  srbLog("Applying join filter range for " + vxSqlTableDisplayName(table));
  // The index with the longest usable equality prefix (plus one range
  // field), over ascending non-text key fields.
  std::string bestIndex;
  int32_t depth = 0;
  std::vector<TvxSqlFieldProxy*> bestColumns;
  for (int32_t i = 0; i < table->GetIndexCount(); ++i) {
    const std::string name = table->GetIndexName(i);
    uint8_t dups = 2;
    std::string constraint;
    TvxSqlIndexSegmentInfoArray segments;
    int32_t count = 0;
    bool filtered = false;
    table->GetIndexInfo(name, dups, constraint, segments, count, filtered);
    if (filtered || count < 1) continue;
    int32_t length = 0;
    std::vector<TvxSqlFieldProxy*> columns;
    for (int32_t k = 0; k < count; ++k) {
      TvxSqlFieldProxy* column = table->stpGetField(segments[static_cast<size_t>(k)].FieldNumber);
      if (!segments[static_cast<size_t>(k)].Ascending || vxIsTextType(column->sfpGetRealType())) break;
      bool equal = false, range = false;
      for (TvxSqlCondFactor* f : filters) {
        TvxSqlFactorRelation r;
        if (!vxSqlFactorRangeRelationOn(context_, f, table, r) || r.Column != column) continue;
        equal = equal || r.Relation == 1;
        range = range || (r.Relation >= 2 && r.Relation <= 5);
      }
      if (equal) {
        ++length;
        columns.push_back(column);
        continue;
      }
      if (range) {
        ++length;
        columns.push_back(column);
      }
      break;
    }
    if (length > depth) {
      depth = length;
      bestIndex = name;
      bestColumns = columns;
    }
  }
  if (depth == 0) {
    srbLog("No suitable index found");
    srbLog(nullptr);
    return false;
  }
  srbLog("Best key:" + bestIndex);
  srbLog(" depth:" + std::to_string(depth));
  std::vector<TvxVariant> low(static_cast<size_t>(depth)), high(static_cast<size_t>(depth));
  int32_t lowCount = depth, highCount = depth;
  bool lowInclusive = true, highInclusive = true;
  bool lastBounded = false, lastLow = false, lastHigh = false;
  for (int32_t k = 0; k < depth; ++k) {
    TvxSqlFieldProxy* column = bestColumns[static_cast<size_t>(k)];
    for (TvxSqlCondFactor* f : filters) {
      TvxSqlFactorRelation r;
      if (!vxSqlFactorRangeRelationOn(context_, f, table, r) || r.Column != column) continue;
      TvxVariant v;
      r.Value->GetValue(context_, v);
      if (v.IsNull() || v.IsEmpty()) return srbNoRows(table, bestIndex);
      if (r.Relation == 1) {
        if (k < depth - 1 || !lastBounded) {
          low[static_cast<size_t>(k)] = v;
          high[static_cast<size_t>(k)] = v;
        }
        continue;
      }
      if (k != depth - 1) continue;
      lastBounded = true;
      if (r.Relation == 2 || r.Relation == 3) {
        high[static_cast<size_t>(k)] = v;
        highInclusive = r.Relation == 2;
        lastHigh = true;
      } else {
        low[static_cast<size_t>(k)] = v;
        lowInclusive = r.Relation == 5;
        lastLow = true;
      }
    }
  }
  if (lastBounded) {
    if (!lastLow) lowCount = depth - 1;
    if (!lastHigh) highCount = depth - 1;
  }
  table->SetIndex(bestIndex);
  table->SetRange(low, high, lowCount, highCount, lowInclusive, highInclusive, 0);
  srbLog("Applying filter index range using index" + bestIndex);
  srbLog(" range - low depth:" + std::to_string(lowCount) + " high depth:" + std::to_string(highCount) +
         " ilo:" + (lowInclusive ? "Yes" : "No") + " ihi:" + (highInclusive ? "Yes" : "No"));
  srbLog(nullptr);
  return true;
}

bool TvxSqlRowBuilder::srbNoRows(TvxSqlTableProxy* table, const std::string& index) {
  // A NULL bound: no key can satisfy it; an empty range of the index.
  table->SetIndex(index);
  table->SetRange({TvxVariant(int32_t{1})}, {TvxVariant(int32_t{0})}, 1, 1, true, true, 0);
  return true;
}

// ---- the planned nested loops -----------------------------------------------------------------

void TvxSqlRowBuilder::srbRunPlanned(void* userData) {
  srbLog("Was optimized");
  const int32_t terms = static_cast<int32_t>(plans_.size());
  std::unique_ptr<TvxNRecordHash> duplicates;
  if (terms >= 2) duplicates = std::make_unique<TvxNRecordHash>();
  duplicates_ = duplicates.get();
  try {
    for (int32_t i = 0; i < terms && !stop_; ++i) {
      firstTerm_ = i == 0;
      lastTerm_ = i == terms - 1;
      std::vector<TvxSqlPlannedTable>& plan = plans_[static_cast<size_t>(i)];
      TvxSqlCondTerm* term = joinCondition_->GetTerm(i);
      // Join levels within this plan: a factor is tested at the innermost
      // position of the tables it depends on... from the outside in.
      for (auto& f : term->Factors) {
        int32_t level = static_cast<int32_t>(plan.size()) - 1;
        for (size_t p = 0; p < plan.size(); ++p)
          if (f->DependsOn(context_, tables_[static_cast<size_t>(plan[p].Table)].Table)) {
            level = static_cast<int32_t>(p);
            break;
          }
        f->JoinLevel = level;
      }
      // Unkeyed tables: a filter range from the factors that restrict them
      // by row-independent values.
      for (auto& p : plan) {
        TvxSqlRowBuilderTable& t = tables_[static_cast<size_t>(p.Table)];
        t.Table->ResetRange();
        if (p.Relation) continue;
        t.Filters.clear();
        for (auto& f : term->Factors) {
          TvxSqlFactorRelation r;
          if (vxSqlFactorRangeRelationOn(context_, f.get(), t.Table, r))
            t.Filters.push_back(f.get());
        }
        if (!t.Filters.empty()) srbApplyFilterRange(t.Table, t.Filters);
        t.Filters.clear();
      }
      srbRunPlanLevel(plan, static_cast<int32_t>(plan.size()) - 1, term, userData);
      for (auto& p : plan) tables_[static_cast<size_t>(p.Table)].Table->ResetRange();
    }
  } catch (...) {
    duplicates_ = nullptr;
    for (auto& t : tables_) t.Table->ResetRange();
    throw;
  }
  duplicates_ = nullptr;
  orderState_ = 0;
}

bool TvxSqlRowBuilder::srbRunPlanLevel(std::vector<TvxSqlPlannedTable>& plan, int32_t position, TvxSqlCondTerm* term,
                                       void* userData) {
  TvxSqlPlannedTable& entry = plan[static_cast<size_t>(position)];
  TvxSqlTableProxy* table = tables_[static_cast<size_t>(entry.Table)].Table;
  if (const TvxSqlPlanRelation* r = entry.Relation.get()) {
    TvxVariant v, w;
    r->Value->GetValue(context_, v);
    if (v.IsNull() || v.IsEmpty()) return true;  // never equal to or ordered against NULL
    if (r->SecondValue) {
      r->SecondValue->GetValue(context_, w);
      if (w.IsNull() || w.IsEmpty()) return true;
    }
    table->SetIndex(r->IndexName);
    auto bound = [&](uint8_t relation, const TvxVariant& value, std::vector<TvxVariant>& low,
                     std::vector<TvxVariant>& high, int32_t& lowCount, int32_t& highCount, bool& lowIn, bool& highIn) {
      if (relation == 1) {
        low = high = {value};
        lowCount = highCount = 1;
      } else if (relation == 2 || relation == 3) {
        high = {value};
        highCount = 1;
        highIn = relation == 2;
      } else {
        low = {value};
        lowCount = 1;
        lowIn = relation == 5;
      }
    };
    std::vector<TvxVariant> low{TvxVariant()}, high{TvxVariant()};
    int32_t lowCount = 0, highCount = 0;
    bool lowIn = true, highIn = true;
    bound(r->Relation, v, low, high, lowCount, highCount, lowIn, highIn);
    if (r->SecondRelation) bound(r->SecondRelation, w, low, high, lowCount, highCount, lowIn, highIn);
    table->SetRange(low, high, lowCount, highCount, lowIn, highIn, 0);
  }
  table->ScanRecords(reverse_ != 0, [&] {
    if (stop_) return false;
    if (++rowsVisited_ % 1024 == 0) vxCheckTimeout();
    if (position == 0) {
      if (term->Evaluate(context_) == vxtsTrue) srbEmitRow(userData);
    } else {
      bool pass = true;
      for (auto& f : term->Factors)
        if (f->JoinLevel >= position && f->Evaluate(context_) != vxtsTrue) {
          pass = false;
          break;
        }
      if (pass) srbRunPlanLevel(plan, position - 1, term, userData);
    }
    if (RowLimit >= 0 && rowsEmitted_ >= RowLimit + RowsToSkip) stop_ = 1;  // B2
    return stop_ == 0;
  });
  return stop_ == 0;
}
