// The row builder's access paths: key relations per OR-term placed into row ranges, the join order, filter ranges and the planned runs.
#include <algorithm>

#include "vxllVariant.h"
#include "vxsdDataDictionary.h"
#include "vxsdFieldType.h"
#include "vxsqlBase.h"
#include "vxsqlCondExp.h"
#include "vxsqlCondition.h"
#include "vxsqlProxiesField.h"
#include "vxsqlProxiesRecordHash.h"
#include "vxsqlProxiesTable.h"
#include "vxsqlRowBuilder.h"
#include "vxsqlRowRange.h"
#include "vxsrServerBaseCursor.h"
#include "vxsrTimeoutHandling.h"

namespace {

const char* const RelationText[] = {"", "=", "<=", "<", ">", ">=", "<>", "%", "%%", "IN", "NOTIN"};

bool vxIsTextType(uint8_t type) {
  return type == vxtChar || type == vxtWideChar || type == vxtShortString || type == vxtNullString ||
         type == vxtWideString || type == vxtGuid || type == vxtBlobMemo || type == vxtBlobWideMemo;
}

// Relation codes an index key can serve.
bool vxIsKeyOperator(uint8_t r) { return (r >= 1 && r <= 5) || r == 7 || r == 9; }
bool vxIsUpperBound(uint8_t r) { return r == 2 || r == 3; }
bool vxIsLowerBound(uint8_t r) { return r == 4 || r == 5; }
bool vxIsBound(uint8_t r) { return vxIsUpperBound(r) || vxIsLowerBound(r); }

// A key value: an expression, an IN list or an IN sub-query.
bool vxValueDependsOn(TvxSqlContext* context, TvxSqlNode* value, TvxSqlTableProxy* table) {
  if (value == nullptr) return false;
  if (auto* e = dynamic_cast<TvxSqlSimpleExpression*>(value)) return e->DependsOn(context, table);
  if (auto* l = dynamic_cast<TvxSqlSimpleExpressionList*>(value)) return l->DependsOn(context, table);
  const auto& hooks = vxSqlClassRefs.Subquery;
  return hooks.DependsOn != nullptr && hooks.DependsOn(value, context, table);
}

bool vxValueIsConstant(TvxSqlContext* context, TvxSqlNode* value) {
  if (auto* e = dynamic_cast<TvxSqlSimpleExpression*>(value)) return e->IsConstant(context);
  if (auto* l = dynamic_cast<TvxSqlSimpleExpressionList*>(value)) return l->IsConstant(context);
  return false;
}

// Whether the index key field can carry a relation on the column (text
// key fields: the compare the index was built with must agree with the
// comparison of the condition, or give a superset of its rows).
//  - the key field sorts with the column's own locale (a key field without
//    a locale of its own sorts with the field's);
//  - a comparison that ignores case (not exact) needs a key field that
//    ignores case;
//  - a key field that ignores case serves a case-sensitive comparison only
//    by equality, IN or begins-with (its range then holds every case
//    variant, and the condition decides each record); an ordered bound
//    would cut case variants off.
bool vxKeyFieldServes(const TvxSqlIndexSegmentInfo& segment, TvxSqlFieldProxy* column, uint8_t relation,
                      uint8_t exact) {
  if (!vxIsTextType(column->sfpGetRealType())) return exact != 0 || !segment.TextKey;
  if (!segment.TextKey) return false;
  TvxLocaleDescriptor* own = column->sfpGetLocale();
  if (segment.Locale != nullptr &&
      (own == nullptr ? segment.Locale->GetLocale() != 0 : segment.Locale->GetLocale() != own->GetLocale()))
    return false;
  if (exact == 0) return segment.IgnoreCase;
  if (segment.IgnoreCase) return !vxIsBound(relation);
  return true;
}

// Tables of the builder's list that are not in the ordered list.
bool vxInList(const TvxSqlRowRangeList& list, TvxSqlTableProxy* table) {
  for (auto& r : list.Ranges)
    if (r->Table == table) return true;
  return false;
}

}  // namespace

// ---- relations of one factor ------------------------------------------------------------------

bool TvxSqlRowBuilder::srbFactorRelation(TvxSqlCondFactor* factor, TvxSqlTableProxy* table, TvxSqlFactorKey& out) {
  out = TvxSqlFactorKey();
  uint8_t nullKey = 0, exact = 0, relation = 0;
  TvxSqlNode* value = nullptr;
  TvxSqlFieldProxy* field = nullptr;
  if (!factor->IsKeyRelation(context_, table, 0, nullKey, exact, value, relation, field)) return false;
  if (!vxIsKeyOperator(relation) || field == nullptr || value == nullptr) return false;
  // "%" and the bounds need a plain value; IN a list or a sub-query.
  if (relation != 9 && dynamic_cast<TvxSqlSimpleExpression*>(value) == nullptr) return false;
  out.Factor = factor;
  out.NullKey = nullKey;
  out.Exact = exact;
  out.Relation = relation;
  out.Value = value;
  out.Column = field;
  return true;
}

int32_t TvxSqlRowBuilder::srbExpressionDependsOn(TvxSqlNode* value, const TvxSqlRowRangeList& ordered) {
  int32_t position = -1;
  for (int32_t n = 0; n < ordered.GetCount(); ++n)
    if (vxValueDependsOn(context_, value, ordered.Ranges[static_cast<size_t>(n)]->Table)) position = n;
  return position;
}

bool TvxSqlRowBuilder::srbValueKnownInside(TvxSqlNode* value, TvxSqlTableProxy* table, const TvxSqlRowRangeList& ordered,
                                           int32_t conflict, int32_t& dependency) {
  // A value of a later segment or a closing bound is read where the table
  // is scanned: every table it depends on must be placed already (and so
  // lie outside), and placing the table inside them must not break a
  // placed relation that depends on it.
  for (auto& t : tables_)
    if (t.Table != table && !vxInList(ordered, t.Table) && vxValueDependsOn(context_, value, t.Table)) return false;
  const int32_t d = srbExpressionDependsOn(value, ordered);
  if (d >= 0 && conflict >= 0) return false;
  dependency = std::max(dependency, d);
  return true;
}

bool TvxSqlRowBuilder::srbFindSegmentRelation(TvxSqlCondTerm* term, TvxSqlFieldProxy* column, TvxSqlTableProxy* table,
                                              const std::vector<TvxSqlCondFactor*>& excluded,
                                              const TvxSqlRowRangeList& ordered, TvxSqlFactorKey& out) {
  for (auto& f : term->Factors) {
    if (std::find(excluded.begin(), excluded.end(), f.get()) != excluded.end() || ordered.UsesFactor(f.get()))
      continue;
    TvxSqlFactorKey r;
    if (!srbFactorRelation(f.get(), table, r) || r.Column != column) continue;
    out = r;
    return true;
  }
  return false;
}

std::unique_ptr<TvxSqlKeyRelation> TvxSqlRowBuilder::srbBuildKeyRelation(TvxSqlCondTerm* term, TvxSqlTableProxy* table,
                                                                        const TvxSqlFactorKey& first,
                                                                        const std::string& indexName, int32_t dependency,
                                                                        int32_t conflict, const TvxSqlRowRangeList& ordered) {
  uint8_t dups = 2;
  std::string constraint;
  TvxSqlIndexSegmentInfoArray segments;
  int32_t count = 0;
  bool filtered = false;
  table->GetIndexInfo(indexName, dups, constraint, segments, count, filtered);
  if (filtered || count < 1 || !vxKeyFieldServes(segments[0], first.Column, first.Relation, first.Exact)) return nullptr;
  auto k = std::make_unique<TvxSqlKeyRelation>();
  k->Factor = first.Factor;
  k->IndexName = indexName;
  k->KeyFieldCount = count;
  k->Unique = dups != 2 ? 1 : 0;
  k->DependencyPosition = dependency;
  const bool equality = first.Relation == 1;
  TvxSqlKeySegment& s0 = k->AddSegment();
  s0.Relation = first.Relation;
  s0.IgnoreCase = segments[0].IgnoreCase ? 1 : 0;
  s0.Ascending = segments[0].Ascending ? 1 : 0;
  s0.Value = first.Value;
  s0.Column = first.Column;
  s0.CharColumn = vxSqlIsStringType(first.Column->sfpGetRealType()) ? 1 : 0;
  s0.NullKey = first.NullKey;
  std::vector<TvxSqlCondFactor*> excluded{first.Factor};
  // The closing bound of a range segment: a relation of the other direction
  // on the same column.
  auto closeSegment = [&](TvxSqlKeySegment& s, const TvxSqlIndexSegmentInfo& info) {
    if (!vxIsBound(s.Relation)) return;
    for (auto& f : term->Factors) {
      if (std::find(excluded.begin(), excluded.end(), f.get()) != excluded.end() || ordered.UsesFactor(f.get()))
        continue;
      TvxSqlFactorKey r;
      if (!srbFactorRelation(f.get(), table, r) || r.Column != s.Column) continue;
      if (!(vxIsUpperBound(s.Relation) ? vxIsLowerBound(r.Relation) : vxIsUpperBound(r.Relation))) continue;
      if (!vxKeyFieldServes(info, r.Column, r.Relation, r.Exact)) continue;
      int32_t d = k->DependencyPosition;
      if (!srbValueKnownInside(r.Value, table, ordered, conflict, d)) continue;
      k->DependencyPosition = d;
      s.SecondFactor = r.Factor;
      s.SecondRelation = r.Relation;
      s.SecondValue = r.Value;
      s.SecondExact = r.Exact;
      excluded.push_back(r.Factor);
      return;
    }
  };
  if (!equality) {
    closeSegment(s0, segments[0]);
  } else {
    for (int32_t i = 1; i < count; ++i) {
      const TvxSqlIndexSegmentInfo& info = segments[static_cast<size_t>(i)];
      TvxSqlFieldProxy* column = table->stpGetField(info.FieldNumber);
      TvxSqlFactorKey r;
      if (column == nullptr || !srbFindSegmentRelation(term, column, table, excluded, ordered, r)) break;
      if (r.Relation == 9 || (r.Exact == 0 && !info.IgnoreCase) || !vxKeyFieldServes(info, column, r.Relation, r.Exact))
        break;
      int32_t d = k->DependencyPosition;
      if (!srbValueKnownInside(r.Value, table, ordered, conflict, d)) break;
      k->DependencyPosition = d;
      excluded.push_back(r.Factor);
      TvxSqlKeySegment& s = k->AddSegment();
      s.Relation = r.Relation;
      s.IgnoreCase = info.IgnoreCase ? 1 : 0;
      // Every segment keeps its key field's direction: the bounds of the
      // last one are laid out by it.
      s.Ascending = info.Ascending ? 1 : 0;
      s.Value = r.Value;
      s.Column = column;
      s.CharColumn = vxSqlIsStringType(column->sfpGetRealType()) ? 1 : 0;
      s.Exact = r.Exact;
      s.NullKey = r.NullKey;
      if (r.Relation == 1) continue;
      closeSegment(s, info);
      break;
    }
  }
  return k;
}

bool TvxSqlRowBuilder::srbIsBetterKeyRelation(const TvxSqlKeyRelation& n, const TvxSqlKeyRelation& b) {
  const bool nc = n.IsLastSegmentClosed(), bc = b.IsLastSegmentClosed();
  if (nc != bc) {
    srbLog(nc ? "new is closed" : "old is closed");
    return nc;
  }
  if (nc && bc) {
    if (n.GetEqualitySegmentCount() != b.GetEqualitySegmentCount()) {
      const bool r = n.GetEqualitySegmentCount() > b.GetEqualitySegmentCount();
      srbLog(r ? "new has deeper equal depth" : "old has deeper equal depth");
      return r;
    }
    if (n.GetSegmentCount() != b.GetSegmentCount()) {
      const bool r = n.GetSegmentCount() > b.GetSegmentCount();
      srbLog(r ? "new is deeper" : "old is deeper");
      return r;
    }
  }
  const bool ne = n.IsLastSegmentEquality(), be = b.IsLastSegmentEquality();
  if (ne != be) {
    srbLog(ne ? "new is unique value" : "new is not unique value but best is");
    return ne;
  }
  const bool nk = vxValueIsConstant(context_, n.GetSegment(0).Value);
  const bool bk = vxValueIsConstant(context_, b.GetSegment(0).Value);
  if (nk != bk) {
    srbLog(nk ? "new is literal" : "old is literal");
    return !nk;
  }
  if (n.Unique != b.Unique) {
    srbLog(n.Unique ? "new is unique relation key" : "old is unique relation key");
    return n.Unique != 0;
  }
  srbLog("relations have similar properties");
  return false;
}

void TvxSqlRowBuilder::srbLogKeyRelation(const TvxSqlKeyRelation& k) {
  srbLogLine("Index name:" + k.IndexName);
  for (int32_t i = 0; i < k.GetSegmentCount(); ++i) {
    const TvxSqlKeySegment& s = k.GetSegment(i);
    const std::string column = s.Column ? s.Column->sfpGetName() : std::string();
    srbLogLine("Primary relation:" + column + " " + RelationText[s.Relation] + " " + srbSql(s.Value));
    if (s.SecondRelation)
      srbLogLine("Secondary relation:" + column + " " + RelationText[s.SecondRelation] + " " + srbSql(s.SecondValue));
  }
}

void TvxSqlRowBuilder::srbLogOrderedList(const std::string& heading, const TvxSqlRowRangeList& ordered) {
  if (!srbVerboseOn()) return;
  srbLog(nullptr);
  srbLogFlag(heading, true);
  srbLogIndent();
  for (auto& r : ordered.Ranges) {
    srbLog(vxSqlTableDisplayName(r->Table));
    if (!r->KeyRelation) {
      srbLog("No relation found");
      continue;
    }
    const TvxSqlKeyRelation& k = *r->KeyRelation;
    srbLogNumber("Number of columns in relation:", k.GetSegmentCount());
    std::string line = "(";
    for (int32_t i = 0; i < k.GetSegmentCount(); ++i) {
      const TvxSqlKeySegment& s = k.GetSegment(i);
      line += " Column name:" + (s.Column ? s.Column->sfpGetName() : std::string()) +
              " Primary argument expression:" + srbSql(s.Value) + " Operator:" + RelationText[s.Relation];
      if (s.SecondRelation)
        line += " Secondary argument expression:" + srbSql(s.SecondValue) + " Operator:" + RelationText[s.SecondRelation];
    }
    srbLog(line + ")");
    srbLog("Index name:" + k.IndexName);
  }
  srbLogOutdent();
}

// ---- placement ----------------------------------------------------------------------------------

bool TvxSqlRowBuilder::srbCompareRanges(TvxSqlRowRange* r1, TvxSqlRowRange* r2) {
  srbLog("Deciding on better table for resolving relation between " + vxSqlTableDisplayName(r1->Table) + " and " +
         vxSqlTableDisplayName(r2->Table));
  srbLog("Estimating participating keys ...");
  for (TvxSqlRowRange* r : {r1, r2}) {
    uint32_t count = 0;
    if (TvxServerBaseCursor* c = r->Table->stpGetCursor()) c->sbcGetRecordCountEx(2, count, true);
    r->EstimatedRecords = count;
    srbLog(vxSqlTableDisplayName(r->Table) + " has " + std::to_string(count) + " estimated keys");
  }
  const double e1 = r1->EstimatedRecords, e2 = r2->EstimatedRecords;
  bool result = e1 > e2;
  const double ratio = (std::min(e1, e2) + 1) / (std::max(e1, e2) + 1);
  if (ratio > 0.1 && r1->KeyRelation && r2->KeyRelation && r1->KeyRelation->Unique != r2->KeyRelation->Unique) {
    result = r1->KeyRelation->Unique != 0;
    if (!result) srbLog("2 is better, unique relation key");
  }
  srbLog("Picked " + vxSqlTableDisplayName(result ? r2->Table : r1->Table) + " as better table");
  return result;
}

bool TvxSqlRowBuilder::srbFindKeyRelations(TvxSqlCondTerm* term, TvxSqlRowRangeList& candidates, int32_t pass,
                                           TvxSqlRowRangeList& ordered) {
  bool placedAny = false;
  for (;;) {
    for (auto& c : candidates.Ranges) {
      TvxSqlRowRange* cand = c.get();
      cand->RelationCount = 0;
      cand->KeyRelation.reset();
      srbLog("Looking for relations on " + vxSqlTableDisplayName(cand->Table));
      if (cand->Table->GetIndexCount() == 0) {
        srbLog("table has no indices");
        continue;
      }
      std::unique_ptr<TvxSqlKeyRelation> best;
      for (auto& f : term->Factors) {
        if (ordered.UsesFactor(f.get())) continue;
        try {
          f->DetermineConstant(context_);
        } catch (const std::exception&) {
          // Constancy is only a preference between relations; the factor
          // raises again, if at all, where it is evaluated.
        }
        TvxSqlFactorKey r;
        if (!srbFactorRelation(f.get(), cand->Table, r)) continue;
        srbLog(srbSql(f.get()) + " is a relation to " + vxSqlTableDisplayName(cand->Table));
        if (cand->OuterJoin) {
          srbLog(srbSql(f.get()) + " is a relation to " + vxSqlTableDisplayName(cand->Table) + ". Arg expression:" +
                 srbSql(r.Value) + "but using would violate the outer join, so we can't use it. Skipped.");
          continue;
        }
        const int32_t dependency = srbExpressionDependsOn(r.Value, ordered);
        const int32_t conflict = ordered.FindRangeDependingOn(context_, cand->Table);
        if (dependency >= 0 && conflict >= 0) {
          srbLog("Can't use this - something else depends on it");
          continue;
        }
        std::vector<std::string> names;
        const bool nullLiteral = [&] {
          auto* e = dynamic_cast<TvxSqlSimpleExpression*>(r.Value);
          return e != nullptr && e->IsNullLiteral();
        }();
        cand->Table->GetIndexNamesForField(r.Column, r.Exact == 0, nullLiteral || r.NullKey != 0, r.Relation != 1,
                                           names);
        srbLog("Looking for indexes on that column");
        srbLog(std::to_string(names.size()) + " found");
        bool any = false;
        for (const std::string& name : names) {
          std::unique_ptr<TvxSqlKeyRelation> k =
              srbBuildKeyRelation(term, cand->Table, r, name, dependency, conflict, ordered);
          if (!k) continue;
          any = true;
          if (!best) {
            srbLog("Initial key relation");
            best = std::move(k);
          } else {
            srbLog("Comparing key relations");
            if (srbIsBetterKeyRelation(*k, *best)) {
              srbLog("New best key relation");
              best = std::move(k);
            }
          }
        }
        if (!any) {
          srbLog("none found");
          continue;
        }
        ++cand->RelationCount;
      }
      cand->KeyRelation = std::move(best);
    }
    int32_t choice = -1;
    for (int32_t i = 0; i < candidates.GetCount(); ++i) {
      TvxSqlRowRange* cand = candidates.Ranges[static_cast<size_t>(i)].get();
      if (!cand->KeyRelation || (pass == 0 ? cand->RelationCount != 1 : cand->RelationCount < 1)) continue;
      if (choice < 0 || srbIsBetterCandidate(cand, candidates.Ranges[static_cast<size_t>(choice)].get())) choice = i;
    }
    if (choice < 0) break;
    std::unique_ptr<TvxSqlRowRange> placed = candidates.Delete(choice);
    const bool inner = placed->KeyRelation->DependencyPosition >= 0;
    if (inner)
      ordered.InsertFirst(std::move(placed));  // inside the tables its values depend on
    else
      ordered.Add(std::move(placed));  // the outermost so far
    srbLogOrderedList("Ordered list so far(inner to outer):", ordered);
    placedAny = true;
  }
  // Candidates keep no relation: they are scanned.
  for (auto& c : candidates.Ranges) c->KeyRelation.reset();
  return placedAny;
}

void TvxSqlRowBuilder::srbPlanAccessPaths(bool optimise) {
  if (planned_) return;
  optimized_ = false;
  plans_.clear();
  if (joinCondition_ && optimise) {
    srbLogLine(nullptr);
    srbLogLine("Analyzing relation " + srbSql(joinCondition_) + ";");
    srbLog(nullptr);
    srbLog("Scanning for indexed relations");
    const int32_t terms = joinCondition_->GetTermCount();
    for (int32_t i = 0; i < terms; ++i) {
      TvxSqlCondTerm* term = joinCondition_->GetTerm(i);
      srbLog("------------------------------------------------------------");
      srbLog("Relation term " + std::to_string(i + 1) + " of " + std::to_string(terms) + " : " + srbSql(term));
      auto ordered = std::make_unique<TvxSqlRowRangeList>(this);
      TvxSqlRowRangeList candidates(this);
      for (auto& t : tables_) {
        TvxSqlRowRange* r = candidates.Add(std::make_unique<TvxSqlRowRange>(t.Table));
        r->OuterJoin = t.OuterJoin ? 1 : 0;
        if (t.OuterPartner >= 0) r->OuterJoinPartner = tables_[static_cast<size_t>(t.OuterPartner)].Table;
      }
      srbLog("Looking for relations with exactly one possible index solution");
      if (srbFindKeyRelations(term, candidates, 0, *ordered)) optimized_ = true;
      srbLogOrderedList("Ordered list (inner to outer) after single-solution relations:", *ordered);
      srbLog("Looking for relations with more than one possible index solution");
      if (srbFindKeyRelations(term, candidates, 1, *ordered)) optimized_ = true;
      srbLogOrderedList("Ordered list (inner to outer) after multiple-solution relations:", *ordered);
      // The remaining tables: the first of FROM order ends up outermost.
      while (candidates.GetCount() > 0) ordered->Add(candidates.Delete(candidates.GetCount() - 1));
      srbLogLine(nullptr);
      srbLogLine("Using access path:");
      srbLogLine(nullptr);
      for (int32_t k = ordered->GetCount() - 1; k >= 0; --k) {
        TvxSqlRowRange* r = ordered->Ranges[static_cast<size_t>(k)].get();
        srbLogIndent();
        srbLogLine("Table:" + vxSqlTableDisplayName(r->Table) + " (Estimated records: " +
                   std::to_string(r->Table->GetRecordCount()) + ")");
        if (r->KeyRelation)
          srbLogKeyRelation(*r->KeyRelation);
        else
          srbLogLine("no relation");
        srbLogLine(nullptr);
      }
      for (int32_t k = 0; k < ordered->GetCount(); ++k) srbLogOutdent();
      srbLogLine("------------------------------------------------------------");
      plans_.push_back(std::move(ordered));
    }
  }
  planned_ = true;
}

bool TvxSqlRowBuilder::srbPlannedOuterJoinUsable() const {
  // The plan produces the NULL row of the innermost table: usable for a
  // left or right outer join of two tables with a single OR-term whose
  // non-preserved table is the inner one and whose preserved table is read
  // whole (no key relation: a plan made for an inner join may have one).
  if (outerJoinKind_ == vxojNone) return true;
  if (outerJoinKind_ == vxojFull || tables_.size() != 2 || plans_.size() != 1) return false;
  const TvxSqlRowRangeList& plan = *plans_[0];
  const size_t inner = outerJoinKind_ == vxojLeft ? 1 : 0;
  return plan.GetCount() == 2 && plan.Ranges[0]->Table == tables_[inner].Table && !plan.Ranges[1]->KeyRelation;
}

// ---- filter ranges --------------------------------------------------------------------------

bool TvxSqlRowBuilder::srbApplyFilterRange(TvxSqlTableProxy* table, std::vector<TvxSqlCondFactor*>& filters) {
  srbLog(nullptr);
  srbLog("Applying join filter range for " + vxSqlTableDisplayName(table));
  // The index with the longest usable equality prefix (plus one range
  // field), over ascending key fields that can serve the relations.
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
      const TvxSqlIndexSegmentInfo& info = segments[static_cast<size_t>(k)];
      TvxSqlFieldProxy* column = table->stpGetField(info.FieldNumber);
      if (!info.Ascending) break;
      bool equal = false, range = false, unusable = false;
      for (TvxSqlCondFactor* f : filters) {
        TvxSqlFactorRelation r;
        if (!vxSqlFactorRangeRelationOn(context_, f, table, r) || r.Column != column) continue;
        if (!vxKeyFieldServes(info, column, r.Relation, r.Exact ? 1 : 0)) {
          unusable = true;
          continue;
        }
        equal = equal || r.Relation == 1;
        range = range || (r.Relation >= 2 && r.Relation <= 5);
      }
      if (unusable) break;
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

// ---- the planned runs -----------------------------------------------------------------------------

void TvxSqlRowBuilder::srbRunPlanned(void* userData) {
  srbLog("Was optimized");
  const int32_t terms = static_cast<int32_t>(plans_.size());
  std::unique_ptr<TvxNRecordHash> duplicates;
  if (terms >= 2) duplicates = std::make_unique<TvxNRecordHash>();
  duplicates_ = duplicates.get();
  // B3: filter lists live for one run of a term; they go with the ranges'
  // lists on every way out.
  auto dropFilters = [&](TvxSqlRowRangeList& plan) {
    for (auto& r : plan.Ranges) r->SetFilterFactors(nullptr);
  };
  TvxSqlRowRangeList* running = nullptr;
  try {
    for (int32_t i = 0; i < terms && !stop_; ++i) {
      firstTerm_ = i == 0;
      lastTerm_ = i == terms - 1;
      TvxSqlRowRangeList& plan = *plans_[static_cast<size_t>(i)];
      running = &plan;
      TvxSqlCondTerm* term = joinCondition_->GetTerm(i);
      plan.Outer = outerJoinKind_ != vxojNone ? 1 : 0;
      plan.Stop = 0;
      // Tables without key relation choose an index range (or a pre-filter)
      // from the term's factors that restrict them by row-independent
      // values; a preserved table of an outer join keeps every row.
      for (auto& r : plan.Ranges) {
        r->Table->ResetRange();
        // The preserved side of this build's outer join (the plan may have
        // been made for another kind) keeps every row.
        bool preserved = false;
        for (auto& t : tables_) preserved = preserved || (t.Table == r->Table && t.OuterJoin);
        if (r->KeyRelation || preserved) continue;
        auto filters = std::make_unique<TvxSqlFactorList>();
        for (auto& f : term->Factors) {
          if (f->DependsOnContext(context_)) continue;
          TvxSqlFactorRelation rel;
          if (!vxSqlFactorRangeRelationOn(context_, f.get(), r->Table, rel)) continue;
          std::unique_ptr<TvxSqlNode> copy = f->Clone(f->GetParent());
          filters->push_back(std::unique_ptr<TvxSqlCondFactor>(static_cast<TvxSqlCondFactor*>(copy.release())));
        }
        if (!filters->empty()) r->SetFilterFactors(std::move(filters));
      }
      const uint64_t before = plan.GetRecordsVisited();
      plan.Run(context_, term, reverse_ != 0, userData,
               [this, &plan](void* data, TvxSqlContext*, void*) {
                 const bool goOn = srbEmitRow(data);
                 if (stop_) plan.Stop = 1;  // B2: the outer scans end as well
                 return goOn;
               },
               userData);
      rowsVisited_ += static_cast<int64_t>(plan.GetRecordsVisited() - before);
      dropFilters(plan);
      for (auto& r : plan.Ranges) r->Table->ResetRange();
      running = nullptr;
    }
  } catch (...) {
    duplicates_ = nullptr;
    if (running != nullptr) dropFilters(*running);
    for (auto& t : tables_) t.Table->ResetRange();
    throw;
  }
  duplicates_ = nullptr;
}

bool vxSqlKeyFieldServes(const TvxSqlIndexSegmentInfo& segment, TvxSqlFieldProxy* column, uint8_t relation,
                         uint8_t exact) {
  return vxKeyFieldServes(segment, column, relation, exact);
}
