// The row builder's hash join of two tables, its table comparison and join index searches.
#include <algorithm>
#include <cstring>

#include "vxllBytes.h"
#include "vxllVariant.h"
#include "vxosClock.h"
#include "vxsdDataDictionary.h"
#include "vxsqlBase.h"
#include "vxsqlBaseScript.h"
#include "vxsqlCompareFast.h"
#include "vxsqlCondExp.h"
#include "vxsqlCondition.h"
#include "vxsqlJoinKeys.h"
#include "vxsqlProxies.h"
#include "vxsqlProxiesTable.h"
#include "vxsqlQuerySets.h"
#include "vxsqlRowBuilder.h"
#include "vxsqlTableExp.h"
#include "vxsqlVariantOps.h"
#include "vxsrBufferManager.h"
#include "vxsrServerBaseCursor.h"
#include "vxsrServerEngine.h"
#include "vxsrServerSession.h"
#include "vxsrTimeoutHandling.h"

uint64_t vxSqlHashJoinFloor = 67108864;  // 64 MB: always allowed
int64_t vxSqlHashJoinHeadroom = -1;
int64_t vxSqlHashJoinPoolEntries = -1;

namespace {

struct THashNode {
  THashNode* Next;
  uint32_t Hash;
  struct TKeyEntry* First;
};

struct TDuplicate {
  TDuplicate* Next;
  uint8_t* Image() { return reinterpret_cast<uint8_t*>(this + 1); }
};

// A key entry: its key (the join values, or where the keys are read in
// place the place of its byte form), then the image of its first row.
struct TKeyEntry {
  TKeyEntry* Next;
  TDuplicate* FirstDuplicate;
  int32_t Matched;
  TvxVariant* Values() { return reinterpret_cast<TvxVariant*>(this + 1); }
  struct TForm* Form() { return reinterpret_cast<TForm*>(this + 1); }
};

// Where an entry's byte form lies among the build's forms; a key holding a
// NULL has none and equals no key (J1).
struct TForm {
  size_t At;
  uint32_t Size;
  bool Null;
};

// Puts a stored record image in place of a table's record buffer and back
// (B4), also when the handler raises.
class TSwapGuard {
 public:
  TSwapGuard(TvxSqlTableProxy* table, uint8_t* image) : table_(table), saved_(table->stpSwapRecordBuffer(image)) {}
  ~TSwapGuard() { table_->stpSwapRecordBuffer(saved_); }
  TSwapGuard(const TSwapGuard&) = delete;
  TSwapGuard& operator=(const TSwapGuard&) = delete;

 private:
  TvxSqlTableProxy* table_;
  uint8_t* saved_;
};

// B40: a plain integer column of a stored table's record (of the probe
// table `owner`) whose value a probe reads in place; nil for any other.
TvxSqlTableFieldProxy* vxIntegerColumn(TvxSqlFieldProxy* field, TvxSqlTableProxy* owner) {
  auto* f = dynamic_cast<TvxSqlTableFieldProxy*>(field);
  if (f == nullptr || f->GetOwner() != owner || f->sfpIsBlob()) return nullptr;
  switch (f->sfpGetFieldType()) {
    case vxtByte: case vxtWord16: case vxtWord32: case vxtInt8: case vxtInt16: case vxtInt32: case vxtInt64:
      return f;
    default: return nullptr;
  }
}

// A stored entry's key equal to `key` (J1: an entry holding a NULL never is).
bool vxEqualKey(const TvxSqlJoinKeys& keys, const TvxVariant* stored, const std::vector<TvxVariant>& key) {
  for (size_t k = 0; k < key.size(); ++k)
    if (stored[k].IsNull() || stored[k].IsEmpty()) return false;
  return keys.Compare(stored, key.data()) == vxcfEqual;
}

// What GetIndexInfo tells of one index of a table.
struct TIndexInfo {
  uint8_t Dups = 2;
  TvxSqlIndexSegmentInfoArray Segments;
  int32_t Count = 0;
  bool Filtered = false;
};

TIndexInfo vxIndexInfo(TvxSqlTableProxy* table, const std::string& name) {
  TIndexInfo info;
  std::string constraint;
  table->GetIndexInfo(name, info.Dups, constraint, info.Segments, info.Count, info.Filtered);
  return info;
}

bool vxAllTrue(TvxSqlContext* context, const std::vector<TvxSqlCondFactor*>& filters) {
  for (TvxSqlCondFactor* f : filters)
    if (f->Evaluate(context) != vxtsTrue) return false;
  return true;
}

}  // namespace

// ---- table comparison and join index searches -----------------------------------------------

bool TvxSqlRowBuilder::srbCompareTables(int32_t table1, int32_t table2, std::vector<TvxSqlCondFactor*>& filters1,
                                        std::vector<TvxSqlCondFactor*>& filters2, int32_t key1, int32_t key2) {
  TvxSqlRowBuilderTable& t1 = tables_[static_cast<size_t>(table1)];
  TvxSqlRowBuilderTable& t2 = tables_[static_cast<size_t>(table2)];
  // The texts of the verbose lines are made only when they are written.
  const bool verbose = srbVerboseOn();
  if (verbose)
    srbLog("Deciding on better table for resolving relation between " + vxSqlTableDisplayName(t1.Table) + " and " +
           vxSqlTableDisplayName(t2.Table));
  srbLog("Estimating participating keys ...");
  for (auto [t, filters] : {std::pair{&t1, &filters1}, std::pair{&t2, &filters2}}) {
    if (verbose) srbLog(vxSqlTableDisplayName(t->Table) + " has " + std::to_string(filters->size()) + " filters");
    // The joins set their own ranges before they scan.
    const uint32_t count = srbEstimateRows(t->Table, *filters);
    t->EstimatedRows = count;
    if (verbose) srbLog(vxSqlTableDisplayName(t->Table) + " has " + std::to_string(count) + " estimated keys");
  }
  bool result = t1.EstimatedRows > t2.EstimatedRows;
  // Estimates within a factor of about ten: a table whose key is unique
  // (the other's is not) is the one reached through it.
  const double lo = std::min(t1.EstimatedRows, t2.EstimatedRows), hi = std::max(t1.EstimatedRows, t2.EstimatedRows);
  if ((lo + 1) / (hi + 1) > 0.1 && key1 >= 0 && key2 >= 0 && key1 != key2) {
    result = key1 == 1;
    if (result) srbLog("2 is better, unique relation key");
  }
  if (verbose) srbLog("Picked " + vxSqlTableDisplayName(result ? t2.Table : t1.Table) + " as better table");
  return result;
}

std::string TvxSqlRowBuilder::srbJoinKeyText(TvxSqlTableProxy* table, const TvxSqlIndexSegmentInfoArray& segments,
                                             int32_t count, bool range) {
  if (!srbVerboseOn()) return {};
  std::string text = " ( ";
  for (int32_t k = 0; k < count && k < static_cast<int32_t>(segments.size()); ++k) {
    const TvxSqlIndexSegmentInfo& s = segments[static_cast<size_t>(k)];
    const std::string locale = s.Locale ? "locale:" + std::to_string(s.Locale->GetLocale()) : "no expl. locale";
    text += srbSegmentColumn(table, s) + " [" + (range && !s.Ascending ? ", descending " : "") +
            vxSqlNullBehaviourText(s.NullBehaviour) + (range ? ", " : "") + locale + "]";
  }
  return text + ")";
}

bool TvxSqlRowBuilder::srbFindJoinIndex(TvxSqlTableProxy* table, const std::vector<TvxSqlFieldProxy*>& joinFields,
                                        bool requireAscending, bool activate, bool& unique,
                                        const TvxSqlJoinKeys* order, int side,
                                        const std::vector<TvxSqlFieldProxy*>* partners) {
  unique = false;
  srbLog("Looking for existing join index");
  std::string found;
  for (int32_t i = 0; i < table->GetIndexCount(); ++i) {
    const std::string name = table->GetIndexName(i);
    const auto [dups, segments, count, filtered] = vxIndexInfo(table, name);
    if (filtered || count < 1) continue;
    srbLog("  possible candidate key:" + name);
    srbLog(srbJoinKeyText(table, segments, count, false));
    if (count < static_cast<int32_t>(joinFields.size())) continue;
    bool fits = true;
    TvxCompKeyDescriptor* key = nullptr;
    if (order) {
      TvxIndexDescriptor* index = table->FindIndexByName(name);
      key = index ? dynamic_cast<TvxCompKeyDescriptor*>(index->GetKeyDescriptor()) : nullptr;
      fits = key != nullptr;
    }
    for (size_t k = 0; k < joinFields.size() && fits; ++k) {
      const TvxSqlIndexSegmentInfo& s = segments[k];
      TvxSqlFieldProxy* f = joinFields[k];
      fits = s.FieldNumber == f->GetFieldNumber() && s.NullBehaviour <= 2 && (!requireAscending || s.Ascending);
      if (!fits) break;
      if (order) {
        // J3: the key orders the column as the join's compare engine does.
        fits = order->KeyFieldOrders(k, side, key->GetKeyField(static_cast<int32_t>(k)));
        if (!fits) srbLog("Key field " + f->sfpGetName() + " does not order as the join compares");
      } else if (requireAscending) {
        fits = (!s.TextKey || !s.Locale || !f->sfpGetLocale() ||
                s.Locale->GetLocale() == f->sfpGetLocale()->GetLocale()) &&
               (f->sfpGetRealType() != vxtGuid || s.TextKey);
      } else {
        // Without an order to keep: a key the nested loop can reach a row
        // through by the column's equality (a GUID's key of its bytes
        // too; a text key only under the column's locale), else the
        // refusal this index stands for would leave the join to a scan.
        fits = vxSqlKeyFieldServes(s, f, 1, 1, partners != nullptr ? (*partners)[k]->sfpGetLocale() : nullptr);
      }
    }
    if (!fits) continue;
    found = name;
    srbLog("Found suitable join index: " + name);
    if (dups != 2 && count == static_cast<int32_t>(joinFields.size())) {
      unique = true;
      srbLog("Join index is unique");
      break;
    }
  }
  if (found.empty()) {
    srbLog("No suitable index found");
    return false;
  }
  if (activate) table->SetIndex(found);
  return true;
}

bool TvxSqlRowBuilder::srbFindJoinRangeIndex(TvxSqlTableProxy* table,
                                             const std::vector<TvxSqlFieldProxy*>& joinFields,
                                             std::string& indexName, int32_t& joinFieldPosition) {
  indexName.clear();
  joinFieldPosition = -1;
  srbLog("Looking for join range index on " + vxSqlTableDisplayName(table));
  for (int32_t i = 0; i < table->GetIndexCount(); ++i) {
    const std::string name = table->GetIndexName(i);
    const auto [dups, segments, count, filtered] = vxIndexInfo(table, name);
    if (filtered || count < 1) continue;
    srbLog("  possible candidate key:" + name);
    srbLog(srbJoinKeyText(table, segments, count, true));
    for (size_t k = 0; k < joinFields.size(); ++k) {
      const TvxSqlIndexSegmentInfo& s = segments[0];
      if (s.FieldNumber == joinFields[k]->GetFieldNumber() && s.NullBehaviour <= 2 && s.Ascending &&
          (joinFields[k]->sfpGetRealType() != vxtGuid || s.TextKey)) {
        indexName = name;
        joinFieldPosition = static_cast<int32_t>(k);
        srbLog("Found suitable join range index: " + name);
        srbLog("Join field:" + joinFields[k]->sfpGetName());
        if (dups != 2 && count == 1) {
          srbLog("Join index is unique");
          return true;
        }
        break;
      }
    }
  }
  if (indexName.empty()) srbLog("No suitable join range index found");
  return !indexName.empty();
}

// ---- hash join ------------------------------------------------------------------------------

bool TvxSqlRowBuilder::srbClassifyJoinFactors(TvxSqlCondTerm* term, uint8_t outerJoinKind,
                                              std::vector<TvxSqlCondFactor*>& joinFactors,
                                              std::vector<TvxSqlCondFactor*>& filters0,
                                              std::vector<TvxSqlCondFactor*>& filters1, TvxSqlCondFactor*& offending) {
  joinFactors.clear();
  filters0.clear();
  filters1.clear();
  offending = nullptr;
  TvxSqlTableProxy* t0 = tables_[0].Table;
  TvxSqlTableProxy* t1 = tables_[1].Table;
  try {
    for (auto& f : term->Factors) {
      TvxSqlFieldProxy *a = nullptr, *b = nullptr;
      TvxSqlFactorRelation r;
      if (vxSqlFactorJoinRelation(context_, f.get(), t0, t1, a, b)) {
        joinFactors.push_back(f.get());
      } else if (outerJoinKind != vxojLeft && outerJoinKind != vxojFull &&
                 vxSqlFactorRangeRelationOn(context_, f.get(), t0, r) && !f->DependsOn(context_, t1)) {
        filters0.push_back(f.get());
      } else if (outerJoinKind != vxojRight && outerJoinKind != vxojFull &&
                 vxSqlFactorRangeRelationOn(context_, f.get(), t1, r) && !f->DependsOn(context_, t0)) {
        filters1.push_back(f.get());
      } else {
        offending = f.get();
        return false;
      }
    }
  } catch (...) {
    return false;  // any exception counts as failure
  }
  return !joinFactors.empty();
}

bool TvxSqlRowBuilder::srbJoinIsNatural() const {
  const auto* join = dynamic_cast<const TvxSqlJoinTableExp*>(joinExpression_);
  return join && join->Natural;
}

bool TvxSqlRowBuilder::srbJoinHasUsing() const {
  const auto* join = dynamic_cast<const TvxSqlJoinTableExp*>(joinExpression_);
  return join && join->UsingList && join->UsingList->snlGetCount() > 0;
}

void TvxSqlRowBuilder::srbLogOuterFilter() {
  if (!srbVerboseOn()) return;
  const auto* select = dynamic_cast<const TvxSqlSELECT*>(select_);
  srbLog("Outer filter expression: " + srbSql(select ? select->Where.get() : nullptr));
}

void TvxSqlRowBuilder::srbAddOuterFilters(std::vector<TvxSqlCondFactor*>& filters0,
                                          std::vector<TvxSqlCondFactor*>& filters1) {
  outerFilters_.clear();
  const auto* join = dynamic_cast<const TvxSqlJoinTableExp*>(joinExpression_);
  const auto* select = dynamic_cast<const TvxSqlSELECT*>(select_);
  if (!join || !select || !select->Where || select->Where->GetTermCount() != 1) return;
  for (auto& factor : select->Where->GetTerm(0)->Factors) {
    // Column <relation> literal (either way round), the column not
    // negated: unknown for a NULL.
    auto* cp = dynamic_cast<TvxSqlCPSimple*>(factor->Predicate.get());
    if (factor->Not || !cp || !cp->IsKeyComparison() || cp->Relation > 6 || !cp->Left || !cp->Right) continue;
    const bool left = dynamic_cast<TvxSqlFacColumn*>(cp->Left->SingleFactor()) != nullptr;
    TvxSqlSimpleExpression* columnSide = left ? cp->Left.get() : cp->Right.get();
    TvxSqlSimpleExpression* literalSide = left ? cp->Right.get() : cp->Left.get();
    auto* column = dynamic_cast<TvxSqlFacColumn*>(columnSide->SingleFactor());
    auto* literal = dynamic_cast<TvxSqlFacLit*>(literalSide->SingleFactor());
    if (!column || !literal || column->Negated || columnSide->GetTermCount() != 1 || literalSide->GetTermCount() != 1)
      continue;
    // The side the qualifier names, and its field of that name (the
    // reference itself is resolved through the join, which would be
    // evaluated again from inside its own build). A column USING or
    // NATURAL merges is left alone.
    TvxSqlFieldRef* ref = column->Ref();
    const std::string qualifier = ref ? ref->sfrGetTableName() : std::string();
    const std::string name = ref ? ref->sfrGetFieldName() : std::string();
    if (qualifier.empty() || ref->IsStar || (join->UsingList && join->UsingList->Contains(name))) continue;
    int side = -1;
    for (int k = 0; k < 2; ++k) {
      TvxSqlTableProxy* t = tables_[static_cast<size_t>(k)].Table;
      const std::string& label = t->GetCorrelationName().empty() ? t->GetTableName() : t->GetCorrelationName();
      if (vxSqlSameText(qualifier, label)) side = side < 0 ? k : 2;
    }
    if (side < 0 || side > 1) continue;
    TvxSqlFieldProxy* source = tables_[static_cast<size_t>(side)].Table->FieldByName(name);
    if (!source || source->Merged || (join->Natural && tables_[static_cast<size_t>(1 - side)].Table->FieldByName(name)))
      continue;
    // The copy reads the side's field.
    std::unique_ptr<TvxSqlNode> copy = factor->Clone(factor->GetParent());
    auto* filter = static_cast<TvxSqlCondFactor*>(copy.get());
    auto* copied = static_cast<TvxSqlCPSimple*>(filter->Predicate.get());
    static_cast<TvxSqlFacColumn*>((left ? copied->Left : copied->Right)->SingleFactor())->Ref()->sfrSetField(source);
    TvxSqlFactorRelation r;
    if (!vxSqlFactorRangeRelationOn(context_, filter, tables_[static_cast<size_t>(side)].Table, r)) continue;
    (side == 0 ? filters0 : filters1).push_back(filter);
    outerFilters_.push_back(std::move(copy));
  }
}

void TvxSqlRowBuilder::srbDeriveJoinFilters(uint8_t outerJoinKind, const std::vector<TvxSqlFieldProxy*>& fields0,
                                            const std::vector<TvxSqlFieldProxy*>& fields1,
                                            std::vector<TvxSqlCondFactor*>& filters0,
                                            std::vector<TvxSqlCondFactor*>& filters1) {
  // A filter of the join condition carries over only within an inner join
  // (the other side may be the preserved one, all of whose rows stay); one
  // taken from the SELECT's WHERE always: no NULL-extended row passes it,
  // and the WHERE still decides every row.
  const size_t count[2] = {filters0.size(), filters1.size()};
  for (int side = 0; side < 2; ++side) {
    std::vector<TvxSqlCondFactor*>& from = side == 0 ? filters0 : filters1;
    std::vector<TvxSqlCondFactor*>& to = side == 0 ? filters1 : filters0;
    const std::vector<TvxSqlFieldProxy*>& fromFields = side == 0 ? fields0 : fields1;
    const std::vector<TvxSqlFieldProxy*>& toFields = side == 0 ? fields1 : fields0;
    TvxSqlTableProxy* other = tables_[static_cast<size_t>(1 - side)].Table;
    for (size_t i = 0; i < count[side]; ++i) {
      TvxSqlCondFactor* f = from[i];
      const bool fromWhere = std::any_of(outerFilters_.begin(), outerFilters_.end(),
                                         [f](const std::unique_ptr<TvxSqlNode>& w) { return w.get() == f; });
      if (!fromWhere && outerJoinKind != vxojNone) continue;
      for (size_t k = 0; k < fromFields.size() && k < toFields.size(); ++k) {
        std::unique_ptr<TvxSqlCondFactor> d = srbDeriveFilter(
            f, tables_[static_cast<size_t>(side)].Table, fromFields[k], other, toFields[k]);
        std::string key, known;
        auto alike = [&](TvxSqlCondFactor* g) { return srbFilterKey(g, other, known) && known == key; };
        if (!d || !srbFilterKey(d.get(), other, key) || std::any_of(to.begin(), to.end(), alike)) continue;
        srbLogDerived(other, d.get());
        to.push_back(d.get());
        outerFilters_.push_back(std::move(d));
      }
    }
  }
}

bool TvxSqlRowBuilder::srbTryHashJoin(bool optimise, uint8_t outerJoinKind, void* userData, int32_t& rowsVisited) {
  srbLog("Considering hash join");
  if (!optimise) {
    srbLog("optimization disabled");
    return false;
  }
  if (!joinCondition_) {
    srbLog("No join condition");
    return false;
  }
  if (srbJoinIsNatural()) return false;
  if (tables_.size() != 2) {
    srbLog("Not a binary join");
    return false;
  }
  if (tables_[0].Table->SystemTable || tables_[1].Table->SystemTable) {
    srbLog("One more table is a meta-table, cannot hash-join those");
    return false;
  }
  if (joinCondition_->GetTermCount() != 1) {
    srbLog("More than one logical term in join condition");
    return false;
  }
  std::vector<TvxSqlCondFactor*> joinFactors, filters0, filters1;
  TvxSqlCondFactor* offending = nullptr;
  if (!srbClassifyJoinFactors(joinCondition_->GetTerm(0), outerJoinKind, joinFactors, filters0, filters1,
                              offending)) {
    srbLog(srbSql(offending) + " is not a simple relation between " + vxSqlTableDisplayName(tables_[0].Table) +
           " and " + vxSqlTableDisplayName(tables_[1].Table));
    return false;
  }
  srbAddOuterFilters(filters0, filters1);
  if (!srbHashJoin(outerJoinKind, joinFactors, userData, rowsVisited, filters1, filters0)) {
    srbLog("Binary hash join execution failed or was deemed sub-optimal");
    return false;
  }
  return true;
}

bool TvxSqlRowBuilder::srbHashJoin(uint8_t outerJoinKind, const std::vector<TvxSqlCondFactor*>& joinFactors,
                                   void* userData, int32_t& rowsVisited, std::vector<TvxSqlCondFactor*>& filters1,
                                   std::vector<TvxSqlCondFactor*>& filters0) {
  if (srbJoinHasUsing()) {
    srbLog("UsingList is not empty -> hash join not possible!");
    return false;
  }
  if (joinExpression_ && !select_) throw EvxBaseException::CreateMsg("Illegal join syntax. (Bracketed SELECT?)");
  srbLogOuterFilter();
  TvxSqlTableProxy* t0 = tables_[0].Table;
  TvxSqlTableProxy* t1 = tables_[1].Table;
  t0->ResetRange();
  t1->ResetRange();
  srbLog("Simple join between " + vxSqlTableDisplayName(t0) + " and " + vxSqlTableDisplayName(t1));
  for (TvxSqlTableProxy* t : {t0, t1})
    srbLog(vxSqlTableDisplayName(t) + " - Rows in table:" + vxSqlFormatCount(t->GetRecordCount()));
  std::vector<TvxSqlFieldProxy*> fields0, fields1;
  TvxSqlJoinKeys joinKeys;
  for (TvxSqlCondFactor* f : joinFactors) {
    TvxSqlFieldProxy *a = nullptr, *b = nullptr;
    if (!vxSqlFactorJoinRelation(context_, f, t0, t1, a, b)) return false;
    if (a->sfpGetRealType() != b->sfpGetRealType()) {
      srbLog("Join attribute types don't match - can't use hash join");
      return false;
    }
    fields0.push_back(a);
    fields1.push_back(b);
    joinKeys.Add(a, b);
  }
  srbLog("Join attributes:");
  for (size_t i = 0; i < fields0.size(); ++i) srbLog(" " + fields0[i]->sfpGetName() + " and " + fields1[i]->sfpGetName());
  srbLog(nullptr);
  const uint64_t start = vxos::TickCount64();
  srbDeriveJoinFilters(outerJoinKind, fields0, fields1, filters0, filters1);
  // Sides: the table srbCompareTables would reach through its key is the
  // probe side, the other builds. A side's key is its join index.
  tables_[0].Filters = filters0;
  tables_[1].Filters = filters1;
  int32_t key[2] = {-1, -1};
  for (int k = 0; k < 2; ++k) {
    bool unique = false;
    if (srbFindJoinIndex(tables_[static_cast<size_t>(k)].Table, k == 0 ? fields0 : fields1, false, false, unique,
                         nullptr, 0, k == 0 ? &fields1 : &fields0))
      key[k] = unique ? 1 : 0;
  }
  const bool buildIs1 = srbCompareTables(0, 1, filters0, filters1, key[0], key[1]);
  const int32_t bi = buildIs1 ? 1 : 0, pi = buildIs1 ? 0 : 1;
  TvxSqlTableProxy* build = tables_[static_cast<size_t>(bi)].Table;
  TvxSqlTableProxy* probe = tables_[static_cast<size_t>(pi)].Table;
  std::vector<TvxSqlFieldProxy*>& buildFields = buildIs1 ? fields1 : fields0;
  std::vector<TvxSqlFieldProxy*>& probeFields = buildIs1 ? fields0 : fields1;
  std::vector<TvxSqlCondFactor*>& buildFilters = buildIs1 ? filters1 : filters0;
  std::vector<TvxSqlCondFactor*>& probeFilters = buildIs1 ? filters0 : filters1;
  const bool keepBuild = (bi == 0 && (outerJoinKind == vxojLeft || outerJoinKind == vxojFull)) ||
                         (bi == 1 && (outerJoinKind == vxojRight || outerJoinKind == vxojFull));
  const bool keepProbe = (pi == 0 && (outerJoinKind == vxojLeft || outerJoinKind == vxojFull)) ||
                         (pi == 1 && (outerJoinKind == vxojRight || outerJoinKind == vxojFull));
  const uint32_t buildCount = build->GetRecordCount(), probeCount = probe->GetRecordCount();
  // Refusals where an index nested loop is expected to be better (the
  // sides' join indexes as found above).
  if (!keepBuild && probeFilters.empty() && key[bi] == 1 && buildCount > 2ull * probeCount) {
    srbLog("Inner table has a unique join index and is more than twice the size of outer table");
    return false;
  }
  // The build side's filters (its own or carried over the join's
  // equalities) narrow the outer scan of that nested loop as well: its
  // estimate stands for its rows.
  const uint64_t outerRows = buildFilters.empty() ? buildCount : tables_[static_cast<size_t>(bi)].EstimatedRows;
  // A probe through a key of texts (or GUIDs) compared without a locale
  // compares them whole at each step of its search, where the hash join
  // reads them as cheaply as numbers: that nested loop must save more.
  uint64_t saving = 4;
  for (size_t k = 0; k < probeFields.size(); ++k) {
    const uint8_t type = probeFields[k]->sfpGetRealType();
    uint32_t locale = 0, flags = 0;
    vxSqlComparisonLocale(probeFields[k]->sfpGetLocale(), buildFields[k]->sfpGetLocale(), locale, flags);
    if ((vxSqlIsStringType(type) || type == vxtGuid) && locale == 0) saving = 16;
  }
  if (!keepProbe && key[pi] >= 0 && uint64_t{probeCount} > saving * outerRows) return false;
  if (tables_[static_cast<size_t>(bi)].EstimatedRows > 1000001u) {
    srbLogLine("Driver table too small or too large for hash join");
    return false;
  }
  if (tables_[static_cast<size_t>(pi)].EstimatedRows > 2000001u) {
    srbLogLine("Secondary table too small or too large for hash join");
    return false;
  }
  srbLogLine(nullptr);
  srbLogLine("Hash join");
  srbLogLine("Driving table:" + vxSqlTableDisplayName(build));

  // Memory check.
  const uint64_t n = buildCount;
  const uint64_t keys = buildFields.size();
  const uint64_t recordLength = static_cast<uint64_t>(build->GetRecordLength());
  const uint32_t buckets = n >= 65479 ? 65479 : n >= 16381 ? 16381 : n >= 4093 ? 4093 : 1021;
  const uint64_t keyEntrySize = sizeof(TKeyEntry) + sizeof(TvxVariant) * keys + recordLength;
  // Keys read in place are kept as byte forms (J4, J4a, J120), hashed and compared
  // as bytes, without values; the entry holds the place of its form. The
  // memory figures above stay those of the join values, which bound them.
  // (An integer column's smallest and largest values may bound the probe
  // side's range: those keys are read as values unless the probe side's
  // unmatched rows are kept, which takes no range.)
  const bool byForm = joinKeys.ReadsInPlace() && (keepProbe || !joinKeys.HasInteger());
  const uint64_t keyBytes = byForm ? sizeof(TForm) : sizeof(TvxVariant) * keys;
  const uint64_t entrySize = sizeof(TKeyEntry) + keyBytes + recordLength;
  const uint64_t duplicateSize = sizeof(TDuplicate) + recordLength;
  const uint64_t hashTable = sizeof(void*) * uint64_t{buckets}, nodePoolSize = sizeof(THashNode) * n;
  const uint64_t total = hashTable + nodePoolSize + keyEntrySize * n + duplicateSize * n;
  uint64_t available = vxSqlHashJoinFloor;
  if (vxSqlHashJoinHeadroom >= 0)
    available = static_cast<uint64_t>(vxSqlHashJoinHeadroom);
  else if (TvxServerDatabase* db = database_ ? database_->GetServerDatabase() : nullptr)
    if (TvxServerSession* s = db->GetServerSession())
      if (TvxServerEngine* e = s->GetServerEngine())
        if (TvxBufferManager* bm = e->GetBufferManager()) available = static_cast<uint64_t>(bm->bmGetMemoryHeadroom());
  srbLog("Calculating if enough memory is available for hash join");
  if (srbVerboseOn()) {
    srbLog("  Hash table memory requirement:" + vxSqlFormatCount(static_cast<int64_t>(hashTable)));
    srbLog("  Hash table pool memory requirement:" + vxSqlFormatCount(static_cast<int64_t>(nodePoolSize)));
    srbLog("  Key entry pool memory requirement:" + vxSqlFormatCount(static_cast<int64_t>(keyEntrySize * n)));
    srbLog("  Duplicate entry pool memory requirement:" + vxSqlFormatCount(static_cast<int64_t>(duplicateSize * n)));
    srbLog("  ----------------------");
    srbLog("  Total memory requirement:" + vxSqlFormatCount(static_cast<int64_t>(total)));
    srbLog("  Available scratch memory:" + vxSqlFormatCount(static_cast<int64_t>(available)));
  }
  if (available < vxSqlHashJoinFloor) {
    available = vxSqlHashJoinFloor;
    srbLog("Always allow Hash joins with less than 64 megs ram use");
  }
  if (total > available) {
    srbLog("Not enough memory is available to perform hash join");
    srbLogLine("Hash join failed - most likely due to a low-memory condition");
    return false;
  }
  srbLog("Enough memory is available to perform hash join");
  srbLog(nullptr);

  // Build (B3: everything below is released on every path).
  rowsEmitted_ = 0;
  stop_ = 0;
  std::vector<THashNode*> table(buckets, nullptr);
  std::unique_ptr<TvxSqlPoolManager> nodePool, entryPool, duplicatePool;
  if (n > 0) {
    // Each pool gives at most as many entries as the build table had
    // records when it was counted; a build that reads more ends the run.
    const auto items = static_cast<uint32_t>(vxSqlHashJoinPoolEntries >= 0 ? vxSqlHashJoinPoolEntries : n);
    nodePool = std::make_unique<TvxSqlPoolManager>(static_cast<uint32_t>(sizeof(THashNode)), items);
    entryPool = std::make_unique<TvxSqlPoolManager>(static_cast<uint32_t>(entrySize), items);
    duplicatePool = std::make_unique<TvxSqlPoolManager>(static_cast<uint32_t>(duplicateSize), items);
  }
  std::vector<TKeyEntry*> entries;  // every live entry, for the clean-up
  auto cleanUp = [&] {
    build->ResetRange();
    if (!byForm)
      for (TKeyEntry* e : entries)
        for (uint64_t k = 0; k < keys; ++k) e->Values()[k].~TvxVariant();
    entries.clear();
    probe->ResetRange();
  };
  // The probe side's range: from its filters, else (when its unmatched
  // rows are not kept) from the build side's smallest and largest value of
  // a join field that leads an index of the probe side.
  std::string rangeIndex;
  int32_t tracked = -1;
  TvxVariant lowest, highest;
  bool trackedAny = false;
  bool ok = true;
  int64_t readRows = 0;
  std::vector<TvxVariant> values(keys);
  std::string forms, form;  // the build's byte forms; the current row's
  auto imageOf = [&](TKeyEntry* e) { return reinterpret_cast<uint8_t*>(e + 1) + keyBytes; };
  // Whether entry e holds the key of `form` (J1, J120: equal forms, no NULL).
  auto formEquals = [&](TKeyEntry* e) {
    const TForm* f = e->Form();
    return !f->Null && f->Size == form.size() && std::memcmp(forms.data() + f->At, form.data(), form.size()) == 0;
  };
  try {
    const bool probeRange = !probeFilters.empty() && srbApplyFilterRange(probe, probeFilters);
    if (!keepProbe && !probeRange && srbFindJoinRangeIndex(probe, probeFields, rangeIndex, tracked)) {
      srbLog("Building range for second table");
      // The bounds are ordered as values; a text index orders by its own
      // locale, which need not be the join's, so a text column gets none.
      const uint8_t type = probeFields[static_cast<size_t>(tracked)]->sfpGetRealType();
      if (vxSqlIsStringType(type) || type == vxtGuid) tracked = -1;
    }
    if (!buildFilters.empty()) srbApplyFilterRange(build, buildFilters);
    int64_t matching = 0;
    // The build reads nothing but the record buffer: its table is read a
    // leaf of its index at a time where the cursor can (the same records
    // in the same order). So is the probe side where the rows go to the
    // default writer or to a handler that reads only the columns it
    // declares.
    const bool probeReadOnly = !rowHandler_ || HandlerColumns.has_value();
    if (n > 0) {
      build->ScanRecords(false, [&] {
        if (++readRows % 4096 == 0) vxCheckTimeout();
        if (!vxAllTrue(context_, buildFilters)) return true;
        ++matching;
        bool complete = true;
        uint32_t h;
        if (byForm) {
          form.clear();
          complete = joinKeys.ReadHashForm(bi, form);
          h = complete ? TvxSqlJoinKeys::HashForm(form) : 0;
        } else {
          joinKeys.Read(context_, bi, buildFields, values);
          h = joinKeys.Hash(values);
        }
        if (tracked >= 0) {
          const TvxVariant& v = values[static_cast<size_t>(tracked)];
          if (!v.IsNull() && !v.IsEmpty()) {
            if (!trackedAny) {
              lowest = highest = v;
              trackedAny = true;
            } else if (CompareVariantsFast(v, highest, 0, 0) == 2) {
              highest = v;
            } else if (CompareVariantsFast(v, lowest, 0, 0) == 0) {
              lowest = v;
            }
          }
        }
        THashNode* node = table[h % buckets];
        while (node && node->Hash != h) node = node->Next;
        if (node) {
          for (TKeyEntry* e = node->First; e; e = e->Next) {
            if (byForm ? !complete || !formEquals(e) : !vxEqualKey(joinKeys, e->Values(), values)) continue;
            auto* d = static_cast<TDuplicate*>(duplicatePool->Allocate());
            if (!d) return ok = false;
            std::memcpy(d->Image(), build->GetRecordBuffer(), recordLength);
            d->Next = e->FirstDuplicate;
            e->FirstDuplicate = d;
            return true;
          }
        }
        auto* e = static_cast<TKeyEntry*>(entryPool->Allocate());
        if (!e) return ok = false;
        if (!node) {
          node = static_cast<THashNode*>(nodePool->Allocate());
          if (!node) return ok = false;
          node->Hash = h;
          node->First = nullptr;
          node->Next = table[h % buckets];
          table[h % buckets] = node;
        }
        e->FirstDuplicate = nullptr;
        e->Matched = 0;
        if (byForm) {
          *e->Form() = TForm{forms.size(), static_cast<uint32_t>(form.size()), !complete};
          if (complete) forms += form;
        } else {
          for (uint64_t k = 0; k < keys; ++k) new (&e->Values()[k]) TvxVariant(values[k]);
        }
        entries.push_back(e);
        std::memcpy(imageOf(e), build->GetRecordBuffer(), recordLength);
        e->Next = node->First;
        node->First = e;
        return true;
      }, nullptr, true);
    }
    if (!ok) {
      cleanUp();
      srbLogLine("Hash join failed - most likely due to a low-memory condition");
      return false;
    }
    srbLogLine("Rows matching filters on " + vxSqlTableDisplayName(build) + ":" + std::to_string(matching));
    rowsVisited_ = readRows;
    build->ResetRange();
    bool probeRanged = probeRange;
    // The range is estimated through the probe side's server cursor: a
    // table read otherwise is probed whole.
    if (tracked >= 0 && trackedAny && probe->stpGetCursor()) {
      probeRanged = true;
      // Kept only when it at least halves the probe side's estimate.
      uint32_t before = 0, after = 0;
      probe->stpGetCursor()->sbcGetRecordCountEx(2, before, true);
      probe->SetIndex(rangeIndex);
      probe->SetRange({lowest}, {highest}, 1, 1, true, true, 0);
      probe->stpGetCursor()->sbcGetRecordCountEx(2, after, true);
      if (before < 2ull * after) {
        srbLog("Not applying join range (suboptimal)");
        srbLogNumber("- Estimated range count without range:", before);
        srbLogNumber("- Estimated range count with range:", after);
        probe->ResetRange();
        probe->SetIndex("");
        probeRanged = probeRange;
      }
    }
    // Emits the probe row with an image of the build side.
    auto emit = [&](uint8_t* image) {
      TSwapGuard swap(build, image);  // B4
      return srbDeliver(userData);
    };
    // Rows only counted, each one (no weight, B120): an entry's rows are
    // counted in one step, none put in place.
    const bool countEntries = srbCountsOnly() && !Weigh;
    // `whole`: the duplicates follow a first row the handler did not take.
    auto emitEntry = [&](TKeyEntry* e, bool whole) {
      if (countEntries) {
        size_t rows = 1;
        for (TDuplicate* d = e->FirstDuplicate; d; d = d->Next) ++rows;
        srbCountRows(rows);
        return;
      }
      if (!emit(imageOf(e)) && !whole) return;
      for (TDuplicate* d = e->FirstDuplicate; d && !stop_; d = d->Next) emit(d->Image());
    };
    // B40: one join column, an integer column on each side: the probe
    // reads its value in place and finds the entries as Read, Hash and
    // vxEqualKey would (the stored values are the build side's integers).
    TvxSqlTableFieldProxy* probeInteger =
        !byForm && keys == 1 && vxIntegerColumn(buildFields[0], build) != nullptr
            ? vxIntegerColumn(probeFields[0], probe)
            : nullptr;
    if (n > 0 || keepProbe) {
      int64_t probeRead = 0, probeMatching = 0;
      // The entry of the probe side's key in its record buffer (J120), nil
      // where there is none or the key holds a NULL.
      auto findForm = [&]() -> TKeyEntry* {
        form.clear();
        if (!joinKeys.ReadHashForm(pi, form)) return nullptr;
        const uint32_t h = TvxSqlJoinKeys::HashForm(form);
        THashNode* node = table[h % buckets];
        while (node && node->Hash != h) node = node->Next;
        for (TKeyEntry* e = node ? node->First : nullptr; e; e = e->Next)
          if (formEquals(e)) return e;
        return nullptr;
      };
      // Rows counted an entry at a time, the probe side unfiltered and
      // without a range: its rows are the keys of an index over its join
      // columns alone, read a leaf at a time, a key that repeats the last
      // one's stored bytes counting as that key did (J4a: the same form).
      bool walked = false;
      if (countEntries && byForm && probeFilters.empty() && !probeRanged) {
        std::vector<int32_t> needed;
        for (TvxSqlFieldProxy* f : probeFields) needed.push_back(f->GetFieldNumber());
        const std::string active = probe->GetActiveIndexName();
        for (int32_t i = 0; i < probe->GetIndexCount() && !walked; ++i) {
          const std::string name = probe->GetIndexName(i);
          const TIndexInfo info = vxIndexInfo(probe, name);
          bool fits = !info.Filtered && info.Count == static_cast<int32_t>(needed.size());
          for (int32_t k = 0; k < info.Count && fits; ++k)
            fits = std::find(needed.begin(), needed.end(), info.Segments[static_cast<size_t>(k)].FieldNumber) !=
                   needed.end();
          if (!fits) continue;
          probe->SetIndex(name);
          const int64_t emitted = rowsEmitted_, written = rowsWritten_;
          std::string raw, lastRaw;
          bool repeats = false;  // lastRaw holds the last key, not NULL
          size_t rows = 0;       // the rows the last key counted
          walked = probe->stpWalkKeys(needed, [&] {
            if (++probeRead % 4096 == 0) vxCheckTimeout();
            ++probeMatching;
            if (!repeats || !joinKeys.RawEquals(pi, lastRaw)) {
              raw.clear();
              const bool isNull = !joinKeys.ReadRaw(pi, raw);
              TKeyEntry* match = isNull ? nullptr : findForm();
              rows = keepProbe ? 1 : 0;
              if (match) {
                match->Matched = 1;
                rows = 1;
                for (TDuplicate* d = match->FirstDuplicate; d; d = d->Next) ++rows;
              }
              repeats = !isNull;
              std::swap(lastRaw, raw);
            }
            if (rows) srbCountRows(rows);
            return true;
          });
          if (walked) {
            srbLog("Probe side " + vxSqlTableDisplayName(probe) + " read from the keys of index " + name);
          } else {
            probeRead = probeMatching = 0;
            rowsEmitted_ = emitted;
            rowsWritten_ = written;
          }
          probe->SetIndex(active);
        }
      }
      if (!walked) probe->ScanRecords(false, [&] {
        if (stop_) return false;
        if (++probeRead % 4096 == 0) vxCheckTimeout();
        if (!vxAllTrue(context_, probeFilters)) return true;
        ++probeMatching;
        TKeyEntry* match = nullptr;
        if (byForm) {
          match = findForm();
        } else if (probeInteger != nullptr && (context_ == nullptr || context_->GroupKey.Engine == nullptr)) {
          // (A group's key answers a column in place of its record.)
          int64_t v = 0;
          if (vxSqlReadIntegerColumn(probeInteger, v)) {
            const uint32_t h = TvxSqlJoinKeys::HashInteger(v);
            THashNode* node = table[h % buckets];
            while (node && node->Hash != h) node = node->Next;
            for (TKeyEntry* e = node ? node->First : nullptr; e && !match; e = e->Next) {
              const TvxVariant& stored = e->Values()[0];
              if (vxSqlIsIntegerVariant(stored) ? stored.AsInt64() == v
                                                : joinKeys.Read(context_, pi, probeFields, values) &&
                                                      vxEqualKey(joinKeys, e->Values(), values))
                match = e;
            }
          }
        } else if (joinKeys.Read(context_, pi, probeFields, values)) {
          const uint32_t h = joinKeys.Hash(values);
          THashNode* node = table[h % buckets];
          while (node && node->Hash != h) node = node->Next;
          for (TKeyEntry* e = node ? node->First : nullptr; e && !match; e = e->Next)
            if (vxEqualKey(joinKeys, e->Values(), values)) match = e;
        }
        if (match) {
          match->Matched = 1;
          emitEntry(match, false);
        } else if (keepProbe) {
          build->SetNullRecord();
          srbDeliver(userData);
        }
        return stop_ == 0;
      }, nullptr, probeReadOnly);
      srbLogLine("Rows matching filters on " + vxSqlTableDisplayName(probe) + ":" + std::to_string(probeMatching));
      rowsVisited_ += probeRead;
    }
    if (keepBuild && !stop_) {
      probe->SetNullRecord();
      for (uint32_t b = 0; b < buckets && !stop_; ++b)
        for (THashNode* node = table[b]; node && !stop_; node = node->Next)
          for (TKeyEntry* e = node->First; e && !stop_; e = e->Next) {
            if (e->Matched) continue;
            emitEntry(e, true);
          }
    }
  } catch (...) {
    cleanUp();
    throw;
  }
  cleanUp();
  const int64_t sum = int64_t{rowsVisited} + rowsVisited_;
  rowsVisited = sum > 2147483647 ? 2147483647 : static_cast<int32_t>(sum);
  srbLogLine("Elapsed:" + std::to_string(vxos::TickCount64() - start));
  srbLogLine("Records written:" + std::to_string(rowsEmitted_));
  srbLogLine(nullptr);
  orderState_ = 0;
  return true;
}
