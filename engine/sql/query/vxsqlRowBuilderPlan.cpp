// The row builder's access paths: key relations per OR-term placed into row ranges, the join order, filter ranges and the planned runs.
#include <algorithm>
#include <memory_resource>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vxllFormat.h"
#include "vxllObjectAs.h"
#include "vxllVariant.h"
#include "vxosNls.h"
#include "vxsdDataDictionary.h"
#include "vxsdFieldType.h"
#include "vxsqlBase.h"
#include "vxsqlCondExp.h"
#include "vxsqlCondition.h"
#include "vxsqlJoinKeys.h"
#include "vxsqlNodeAs.h"
#include "vxsqlProxiesField.h"
#include "vxsqlProxiesRecordCopier.h"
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
  if (auto* e = vxSqlNodeAs<TvxSqlSimpleExpression>(value)) return e->DependsOn(context, table);
  if (auto* l = vxSqlNodeAs<TvxSqlSimpleExpressionList>(value)) return l->DependsOn(context, table);
  const auto& hooks = vxSqlClassRefs.Subquery;
  return hooks.DependsOn != nullptr && hooks.DependsOn(value, context, table);
}

bool vxValueIsConstant(TvxSqlContext* context, TvxSqlNode* value) {
  if (auto* e = vxSqlNodeAs<TvxSqlSimpleExpression>(value)) return e->IsConstant(context);
  if (auto* l = vxSqlNodeAs<TvxSqlSimpleExpressionList>(value)) return l->IsConstant(context);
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
//    would cut case variants off;
//  - a plain key field (no text key) over a text column compares as a
//    text key field that keeps case and has no locale of its own;
//  - a plain key field over a GUID holds its bytes, equal exactly where the
//    GUIDs are but ordered otherwise: it serves equality and IN;
//  - the comparison of the column with each of `values` (nil: a value
//    without a locale of its own) decides under the key's locale with the
//    key's compare flags (case aside), whichever side it is written on: a
//    key of the column's locale does not serve a comparison another
//    locale decides.
bool vxKeyFieldServes(const TvxSqlIndexSegmentInfo& segment, TvxSqlFieldProxy* column, uint8_t relation,
                      uint8_t exact, const std::vector<const TvxLocaleDescriptor*>& values = {nullptr}) {
  const uint8_t type = column->sfpGetRealType();
  if (!vxIsTextType(type)) return exact != 0 || !segment.TextKey;
  if (type == vxtGuid && !segment.TextKey) return relation == 1 || relation == 9;
  TvxLocaleDescriptor* own = column->sfpGetLocale();
  // A key field without a locale of its own compares under its field's.
  const TvxLocaleDescriptor* key = segment.Locale != nullptr ? segment.Locale : own;
  const uint32_t keyLocale = key != nullptr ? key->GetLocale() : 0;
  const uint32_t keyFlags = (key != nullptr ? key->GetCompareFlags() : 0) & ~vxos::NORM_IGNORECASE;
  for (const TvxLocaleDescriptor* value : values)
    for (const auto& [a, b] : {std::pair{static_cast<const TvxLocaleDescriptor*>(own), value}, std::pair{value,
                               static_cast<const TvxLocaleDescriptor*>(own)}}) {
      uint32_t locale = 0, flags = 0;
      vxSqlComparisonLocale(a, b, locale, flags);
      if (locale != keyLocale || (flags & ~vxos::NORM_IGNORECASE) != keyFlags) return false;
    }
  if (exact == 0) return segment.IgnoreCase;
  if (segment.IgnoreCase) return !vxIsBound(relation);
  return true;
}

// The locales of a key relation's values (a value expression, each item of
// an IN list; nil for an IN sub-query, whose values carry none here).
std::vector<const TvxLocaleDescriptor*> vxValueLocales(TvxSqlContext* context, TvxSqlNode* value) {
  std::vector<const TvxLocaleDescriptor*> out;
  if (auto* e = vxSqlNodeAs<TvxSqlSimpleExpression>(value)) {
    out.push_back(e->GetLocaleDescriptor(context));
  } else if (auto* l = vxSqlNodeAs<TvxSqlSimpleExpressionList>(value)) {
    for (int32_t i = 0; i < l->snlGetCount(); ++i) out.push_back(l->GetItem(i)->GetLocaleDescriptor(context));
  }
  if (out.empty()) out.push_back(nullptr);
  return out;
}

// A copy of a comparison reads the fields its original's bare columns
// were given (a reference copied without its field resolves its name
// again).
void vxKeepColumnFields(TvxSqlCondFactor* original, TvxSqlCondFactor* copy) {
  auto* a = vxSqlNodeAs<TvxSqlCPSimple>(original->Predicate.get());
  auto* b = vxSqlNodeAs<TvxSqlCPSimple>(copy->Predicate.get());
  if (!a || !b) return;
  auto ref = [](TvxSqlSimpleExpression* e) -> TvxSqlFieldRef* {
    auto* c = e ? vxSqlNodeAs<TvxSqlFacColumn>(e->SingleFactor()) : nullptr;
    return c && c->IsPlainColumn() ? c->Ref() : nullptr;
  };
  for (auto [x, y] : {std::pair{a->Left.get(), b->Left.get()}, std::pair{a->Right.get(), b->Right.get()}}) {
    TvxSqlFieldRef *from = ref(x), *to = ref(y);
    if (from && to && from->Field) to->sfrSetField(from->Field);
  }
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
  if (relation != 9 && vxSqlNodeAs<TvxSqlSimpleExpression>(value) == nullptr) return false;
  out.Factor = factor;
  out.NullKey = nullKey;
  out.Exact = exact;
  out.Relation = relation;
  out.Value = value;
  out.Column = field;
  return true;
}

std::unique_ptr<TvxSqlCondFactor> TvxSqlRowBuilder::srbDeriveFilter(TvxSqlCondFactor* filter, TvxSqlTableProxy* from,
                                                                   TvxSqlFieldProxy* fromColumn, TvxSqlTableProxy* to,
                                                                   TvxSqlFieldProxy* toColumn) {
  // Only where both columns compare alike: the same type; text only where
  // one rule decides all three comparisons (B504).
  const uint8_t type = fromColumn->sfpGetRealType();
  const bool text = type == vxtChar || type == vxtWideChar || type == vxtShortString || type == vxtNullString ||
                    type == vxtWideString;
  if (type != toColumn->sfpGetRealType() || (vxIsTextType(type) && !text) || type == vxtBlob ||
      type == vxtBlobGraphic)
    return nullptr;
  auto* cp = vxSqlNodeAs<TvxSqlCPSimple>(filter->Predicate.get());
  TvxSqlFactorRelation r;
  if (filter->Not || !cp || !cp->IsKeyComparison() || cp->Relation > 5 || !cp->Left ||
      !vxSqlFactorRangeRelationOn(context_, filter, from, r) || r.Column != fromColumn)
    return nullptr;
  auto columnOf = [&](TvxSqlSimpleExpression* e) -> TvxSqlFacColumn* {
    auto* c = e ? vxSqlNodeAs<TvxSqlFacColumn>(e->SingleFactor()) : nullptr;
    return c && e->GetTermCount() == 1 && c->GetFieldProxy(context_) == fromColumn ? c : nullptr;
  };
  const bool left = columnOf(cp->Left.get()) != nullptr;
  if (!left && !columnOf(cp->Right.get())) return nullptr;
  if (text && !srbTextFilterCarries(left ? cp->Right.get() : cp->Left.get(), left, fromColumn, toColumn))
    return nullptr;
  std::unique_ptr<TvxSqlNode> copy = filter->Clone(filter->GetParent());
  auto* derived = static_cast<TvxSqlCondFactor*>(copy.get());
  auto* copied = static_cast<TvxSqlCPSimple*>(derived->Predicate.get());
  TvxSqlFieldRef* ref = static_cast<TvxSqlFacColumn*>((left ? copied->Left : copied->Right)->SingleFactor())->Ref();
  ref->sfrSetField(toColumn);
  // Named after the other table where it has a name (the log shows it);
  // the reference reads the field it was given either way.
  const std::string label = to->GetCorrelationName().empty() ? to->GetTableName() : to->GetCorrelationName();
  if (!label.empty()) {
    ref->sfrSetTableName(label);
    ref->sfrSetFieldName(toColumn->sfpGetName());
  }
  TvxSqlFactorRelation check;
  if (!vxSqlFactorRangeRelationOn(context_, derived, to, check) || check.Column != toColumn) return nullptr;
  copy.release();
  return std::unique_ptr<TvxSqlCondFactor>(derived);
}

bool TvxSqlRowBuilder::srbTextFilterCarries(TvxSqlSimpleExpression* value, bool columnLeft,
                                            TvxSqlFieldProxy* fromColumn, TvxSqlFieldProxy* toColumn) {
  // B504: x = y under the join's rule and x REL v under the filter's give
  // y REL v under the derived filter's rule when the three rules are one
  // (the locale and compare flags deciding each comparison, whichever
  // side each operand stands on) and both columns trim alike: equal texts
  // under a rule then stand alike against every value under it.
  if (value == nullptr) return false;
  static_cast<void>(columnLeft);  // the rule is one whichever side the column stands on
  const TvxSqlTextOperand operands[] = {
      {fromColumn->sfpGetLocale(), true, fromColumn->sfpGetRealType(), fromColumn->sfpGetDecimals() != 0},
      {toColumn->sfpGetLocale(), true, toColumn->sfpGetRealType(), toColumn->sfpGetDecimals() != 0},
      {value->GetLocaleDescriptor(context_), false, 0, false}};
  return vxSqlTextsCompareAlike(operands, std::size(operands));
}

bool TvxSqlRowBuilder::srbFilterKey(TvxSqlCondFactor* filter, TvxSqlTableProxy* table, std::string& key) {
  TvxSqlFactorRelation r;
  if (filter->DependsOnContext(context_) || !vxSqlFactorRangeRelationOn(context_, filter, table, r)) return false;
  key = r.Column->sfpGetName() + "\n" + std::to_string(r.Relation) + "\n" + srbSql(r.Value);
  return true;
}

void TvxSqlRowBuilder::srbLogDerived(TvxSqlTableProxy* table, TvxSqlCondFactor* filter) {
  if (!srbVerboseOn()) return;
  std::string text = srbSql(filter);
  text.erase(0, std::min(text.size(), text.find_first_not_of(' ')));
  srbLog("Derived filter for " + vxSqlTableDisplayName(table) + ": " + text);
}

namespace {

// The field of a plain column operand (one term of one column factor, the
// reference without arguments), in `field` (nil when it names none); false
// for any other operand. Such an operand reads exactly its field's table.
bool vxPlainColumnField(TvxSqlContext* context, const TvxSqlSimpleExpression* e, TvxSqlFieldProxy*& field) {
  if (e == nullptr || &e->GetClassInfo() != &TvxSqlSimpleExpression::ClassInfo() || e->Terms.size() != 1) return false;
  const TvxSqlTerm* t = e->Terms[0].get();
  if (&t->GetClassInfo() != &TvxSqlTerm::ClassInfo() || t->Factors.size() != 1) return false;
  TvxSqlFac* f = t->Factors[0].get();
  if (&f->GetClassInfo() != &TvxSqlFacColumn::ClassInfo()) return false;
  auto* c = static_cast<TvxSqlFacColumn*>(f);
  if (!c->IsPlainColumn()) return false;
  field = c->Ref()->GetField(context, false);
  return true;
}

}  // namespace

const std::vector<int32_t>& TvxSqlRowBuilder::srbFactorTables(TvxSqlCondFactor* factor) {
  auto at = factorTables_.find(factor);
  if (at != factorTables_.end()) return at->second;
  std::vector<int32_t> reads;
  // A comparison of plain columns (most factors of a join of many tables)
  // reads their fields' tables: asked of the two fields instead of asking
  // the factor about every table.
  TvxSqlFieldProxy *left = nullptr, *right = nullptr;
  const TvxSqlCP* p = factor->Predicate.get();
  const bool plain = &factor->GetClassInfo() == &TvxSqlCondFactor::ClassInfo() && p != nullptr &&
                     &p->GetClassInfo() == &TvxSqlCPSimple::ClassInfo() &&
                     !static_cast<const TvxSqlCPSimple*>(p)->AllOrAny &&
                     vxPlainColumnField(context_, static_cast<const TvxSqlCPSimple*>(p)->Left.get(), left) &&
                     (!static_cast<const TvxSqlCPSimple*>(p)->Right ||
                      vxPlainColumnField(context_, static_cast<const TvxSqlCPSimple*>(p)->Right.get(), right));
  for (size_t i = 0; i < tables_.size(); ++i) {
    TvxSqlTableProxy* t = tables_[i].Table;
    const bool read = plain ? (left && left->GetOwner() == t) || (right && right->GetOwner() == t)
                            : factor->DependsOn(context_, t);
    if (read) reads.push_back(static_cast<int32_t>(i));
  }
  return factorTables_.emplace(factor, std::move(reads)).first->second;
}

void TvxSqlRowBuilder::srbDeriveTermFilters(TvxSqlCondTerm* term,
                                            std::vector<std::unique_ptr<TvxSqlCondFactor>>& derived,
                                            std::vector<size_t>& derivedTables) {
  // An equality of two tables' columns carries each row-independent
  // filter of one column over to the other (A.X = B.Y AND A.X = 5 gives
  // B.Y = 5), and so on along further equalities. The condition still
  // decides every row: the derived filters only narrow the tables' scans.
  // A factor is a join relation or a filter only of tables it reads.
  derived.clear();
  derivedTables.clear();
  const size_t n = tables_.size();
  if (n < 2) return;
  struct TJoin {
    size_t A, B;
    TvxSqlFieldProxy *ColumnA, *ColumnB;
  };
  std::vector<TJoin> joins;
  std::vector<TvxSqlFieldProxy*> left(n), right(n);
  for (auto& f : term->Factors) {
    const std::vector<int32_t>& reads = srbFactorTables(f.get());
    if (reads.size() < 2) continue;
    // An un-negated plain comparison (the factors of a join) is a join
    // relation of the pair whose columns its sides are: each side is
    // looked up once per table instead of once per pair of tables.
    const TvxSqlCP* predicate = f->Predicate.get();
    if (f->Not == 0 && predicate != nullptr && &predicate->GetClassInfo() == &TvxSqlCPSimple::ClassInfo()) {
      const auto* p = static_cast<const TvxSqlCPSimple*>(predicate);
      if (p->Relation != vxsrEqual || !p->Right || p->AllOrAny) continue;
      for (size_t t = 0; t < n; ++t) left[t] = right[t] = nullptr;
      for (const int32_t r : reads) {
        const auto t = static_cast<size_t>(r);
        uint8_t exact = 0;
        if (!vxSqlOperandIsPlainColumnOf(p->Left.get(), context_, tables_[t].Table, exact, left[t])) left[t] = nullptr;
        if (!vxSqlOperandIsPlainColumnOf(p->Right.get(), context_, tables_[t].Table, exact, right[t]))
          right[t] = nullptr;
      }
      for (size_t ia = 0; ia < reads.size(); ++ia)
        for (size_t ib = ia + 1; ib < reads.size(); ++ib) {
          const auto a = static_cast<size_t>(reads[ia]), b = static_cast<size_t>(reads[ib]);
          if (left[a] && right[b])
            joins.push_back({a, b, left[a], right[b]});
          else if (left[b] && right[a])
            joins.push_back({a, b, right[a], left[b]});
        }
      continue;
    }
    for (size_t ia = 0; ia < reads.size(); ++ia)
      for (size_t ib = ia + 1; ib < reads.size(); ++ib) {
        const auto a = static_cast<size_t>(reads[ia]), b = static_cast<size_t>(reads[ib]);
        TvxSqlFieldProxy *ca = nullptr, *cb = nullptr;
        if (vxSqlFactorJoinRelation(context_, f.get(), tables_[a].Table, tables_[b].Table, ca, cb))
          joins.push_back({a, b, ca, cb});
      }
  }
  if (joins.empty()) return;
  // The filters known so far: (table, factor), the term's own first.
  std::vector<std::pair<size_t, TvxSqlCondFactor*>> known;
  std::vector<std::string> keys;  // table, column, relation and value of each, to skip repeats
  auto keyOf = [&](size_t t, TvxSqlCondFactor* f, std::string& key) {
    if (!srbFilterKey(f, tables_[t].Table, key)) return false;
    key = std::to_string(t) + "\n" + key;
    return true;
  };
  for (auto& f : term->Factors) {
    const std::vector<int32_t>& reads = srbFactorTables(f.get());
    if (reads.size() != 1) continue;  // a filter reads its one table
    const auto t = static_cast<size_t>(reads[0]);
    std::string key;
    if (keyOf(t, f.get(), key)) {
      known.emplace_back(t, f.get());
      keys.push_back(key);
    }
  }
  for (size_t next = 0; next < known.size() && derived.size() < 64; ++next) {
    const auto [t, f] = known[next];
    for (const TJoin& j : joins) {
      if (j.A != t && j.B != t) continue;
      const size_t other = j.A == t ? j.B : j.A;
      std::unique_ptr<TvxSqlCondFactor> d =
          srbDeriveFilter(f, tables_[t].Table, j.A == t ? j.ColumnA : j.ColumnB, tables_[other].Table,
                          j.A == t ? j.ColumnB : j.ColumnA);
      std::string key;
      if (!d || !keyOf(other, d.get(), key) || std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
      srbLogDerived(tables_[other].Table, d.get());
      keys.push_back(key);
      known.emplace_back(other, d.get());
      derivedTables.push_back(other);
      derived.push_back(std::move(d));
    }
  }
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
  (void)term;  // its factors and those derived from them: planFactors_
  for (TvxSqlCondFactor* f : planFactors_) {
    if (std::find(excluded.begin(), excluded.end(), f) != excluded.end() || ordered.UsesFactor(f)) continue;
    TvxSqlFactorKey r;
    if (!srbFactorRelation(f, table, r) || r.Column != column) continue;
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
  if (filtered || count < 1 ||
      !vxKeyFieldServes(segments[0], first.Column, first.Relation, first.Exact, vxValueLocales(context_, first.Value)))
    return nullptr;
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
    for (TvxSqlCondFactor* f : planFactors_) {
      if (std::find(excluded.begin(), excluded.end(), f) != excluded.end() || ordered.UsesFactor(f)) continue;
      TvxSqlFactorKey r;
      if (!srbFactorRelation(f, table, r) || r.Column != s.Column) continue;
      if (!(vxIsUpperBound(s.Relation) ? vxIsLowerBound(r.Relation) : vxIsUpperBound(r.Relation))) continue;
      if (!vxKeyFieldServes(info, r.Column, r.Relation, r.Exact, vxValueLocales(context_, r.Value))) continue;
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
      if (r.Relation == 9 || (r.Exact == 0 && !info.IgnoreCase) ||
          !vxKeyFieldServes(info, column, r.Relation, r.Exact, vxValueLocales(context_, r.Value)))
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

void TvxSqlRowBuilder::srbLogKeyRelation(const TvxSqlKeyRelation& k, bool dump) {
  if (dump && !srbVerboseOn()) return;
  auto line = [&](const std::string& text) { dump ? srbLog(text) : srbLogLine(text); };
  if (dump) {
    srbLog("---------------");
    srbLogIndent();
    srbLog("Conditional factor:" + srbSql(k.Factor));
  }
  line("Index name:" + k.IndexName);
  if (dump) {
    srbLog(vxFormat("Columns in the key:%d", k.KeyFieldCount));
    srbLog(vxFormat("Columns in the relation:%d", k.GetSegmentCount()));
  }
  for (int32_t i = 0; i < k.GetSegmentCount(); ++i) {
    const TvxSqlKeySegment& s = k.GetSegment(i);
    const std::string column = s.Column ? s.Column->sfpGetName() : std::string();
    line("Primary relation:" + column + " " + RelationText[s.Relation] + " " + srbSql(s.Value));
    if (s.SecondRelation)
      line("Secondary relation:" + column + " " + RelationText[s.SecondRelation] + " " + srbSql(s.SecondValue));
  }
  if (dump) {
    srbLogOutdent();
    srbLog("===============");
  }
}

void TvxSqlRowBuilder::srbLogBetterSummary(const TvxSqlKeyRelation& n, const TvxSqlKeyRelation& b) {
  const char* text = nullptr;
  const bool onlyNewUnique = n.Unique && !b.Unique;
  if (n.IsLastSegmentEquality() && !b.IsLastSegmentEquality())
    text = "New key is unique";
  else if (!n.IsLastSegmentClosed())
    text = onlyNewUnique ? "New key is unique" : nullptr;
  else if (!b.IsLastSegmentClosed())
    text = "New key is a closed interval";
  else if (n.GetEqualitySegmentCount() > b.GetEqualitySegmentCount())
    text = "New key has more equal segments";
  else if (n.GetSegmentCount() > b.GetSegmentCount())
    text = "New key has more segments";
  else if (onlyNewUnique)
    text = "New key is unique";
  if (text) srbLogFlag(text, true);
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

// The join order is built from the outermost table inwards, one table at a
// time: of the tables not placed yet the one that costs least below the
// tables placed so far goes next (innermost so far). Each step looks at
// what the placed tables make of a table:
//  - a key relation whose values are known there (constants, or columns
//    of placed tables): at most one row per outer row through an equality
//    on a whole unique key, else the rows of an equality, else of a range;
//  - else a factor linking it to placed tables (tested at its level, so
//    the scan keeps only the matching rows), or a row-independent filter;
//  - else nothing: a cross product, taken last.
// Among tables scanned without a key, one that no key relation could ever
// reach goes first, so that the tables with keys come inside it; then the
// smaller estimate (a table with a unique key goes inside a table without
// one when the estimates are within a factor of ten), then the display
// name. Nothing depends on the order in which the tables or the factors
// are written, and a table is only ever keyed by tables outside it.

namespace {

// What one step of the placement knows of a table not placed yet.
struct TvxPlacementInfo {
  int32_t Candidate = -1;  // index in the candidate list
  int32_t Rank = 5;        // 0 unique equality key, 1 equality key, 2 range key, 3 linked, 4 filtered, 5 none
  bool Potential = false;  // some key relation would reach it once other tables are placed
  bool PotentialUnique = false;
  // The tables one of which, placed alone outside it, would give such a
  // key relation its values.
  std::vector<int32_t> Sources;
  uint32_t Estimate = 0;
  std::string Name;
  int32_t Order = 0;       // position among the builder's tables, the last tie-break
  std::unique_ptr<TvxSqlKeyRelation> Key;
};

int32_t vxKeyRank(const TvxSqlKeyRelation& k) {
  if (!k.IsLastSegmentEquality()) return 2;
  bool in = false;
  for (int32_t i = 0; i < k.GetSegmentCount(); ++i) in = in || k.GetSegment(i).Relation == 9;
  return k.Unique && !in && k.GetSegmentCount() >= k.KeyFieldCount ? 0 : 1;
}

// Two relations of one table that srbIsBetterKeyRelation cannot tell apart.
bool vxKeyRelationsAlike(TvxSqlContext* context, const TvxSqlKeyRelation& a, const TvxSqlKeyRelation& b) {
  if (a.IsLastSegmentClosed() != b.IsLastSegmentClosed()) return false;
  if (a.IsLastSegmentClosed() && (a.GetEqualitySegmentCount() != b.GetEqualitySegmentCount() ||
                                  a.GetSegmentCount() != b.GetSegmentCount()))
    return false;
  return a.IsLastSegmentEquality() == b.IsLastSegmentEquality() &&
         vxValueIsConstant(context, a.GetSegment(0).Value) == vxValueIsConstant(context, b.GetSegment(0).Value) &&
         a.Unique == b.Unique;
}

// True when a is to be placed before (outside) b. `byUniqueKey` tells
// whether the unique-key rule decided.
bool vxPlaceBefore(const TvxPlacementInfo& a, const TvxPlacementInfo& b, bool& byUniqueKey) {
  byUniqueKey = false;
  if (a.Rank != b.Rank) return a.Rank < b.Rank;
  if (a.Rank >= 3) {
    if (a.Potential != b.Potential) return !a.Potential;
    if (a.Potential && a.PotentialUnique != b.PotentialUnique) {
      const double lo = std::min(a.Estimate, b.Estimate), hi = std::max(a.Estimate, b.Estimate);
      if ((lo + 1) / (hi + 1) > 0.1) {
        byUniqueKey = true;
        return !a.PotentialUnique;
      }
    }
  }
  if (a.Estimate != b.Estimate) return a.Estimate < b.Estimate;
  if (a.Name != b.Name) return a.Name < b.Name;
  return a.Order < b.Order;
}

}  // namespace

bool TvxSqlRowBuilder::srbFindKeyRelations(TvxSqlCondTerm* term, TvxSqlRowRangeList& candidates,
                                           TvxSqlRowRangeList& ordered) {
  bool placedAny = false;
  const size_t n = tables_.size();
  // The texts of the verbose log are made only when it is written.
  const bool verbose = srbVerboseOn();
  auto tableIndex = [&](TvxSqlTableProxy* t) -> int32_t {
    for (size_t i = 0; i < n; ++i)
      if (tables_[i].Table == t) return static_cast<int32_t>(i);
    return -1;
  };
  // Once per term: the tables each factor reads, each table's estimate and
  // the factors that are key relations of it.
  struct TFactorInfo {
    TvxSqlCondFactor* Factor;
    const std::vector<int32_t>* Tables;  // the tables it reads
    bool Context = false;           // depends on the context (outer query)
  };
  // The working lists of one placement live in a buffer of this frame (an
  // ordinary allocation only past it): a plan is made for every statement,
  // and most read one or two tables.
  alignas(std::max_align_t) std::byte scratch[3072];
  std::pmr::monotonic_buffer_resource arena(scratch, sizeof scratch);
  std::pmr::vector<TFactorInfo> factors(&arena);
  // The factors that read each table.
  std::pmr::vector<std::pmr::vector<size_t>> readers(n, &arena);
  for (TvxSqlCondFactor* f : planFactors_) {
    try {
      f->DetermineConstant(context_);
    } catch (const std::exception&) {
      // Constancy is only a preference between relations; the factor
      // raises again, if at all, where it is evaluated.
    }
    TFactorInfo info{f, &srbFactorTables(f)};
    for (const int32_t t : *info.Tables) readers[static_cast<size_t>(t)].push_back(factors.size());
    info.Context = f->DependsOnContext(context_);
    factors.push_back(std::move(info));
  }
  // Estimates: the records of the table's index range over its own
  // row-independent filters (the preserved table of an outer join keeps
  // every row), else of the whole table.
  std::pmr::vector<uint32_t> estimate(n, 0, &arena);
  // The number of those filters (for the verbose log).
  std::pmr::vector<uint32_t> filterCount(n, 0, &arena);
  for (size_t i = 0; i < n && n >= 2; ++i) {
    TvxSqlTableProxy* t = tables_[i].Table;
    TvxServerBaseCursor* c = t->stpGetCursor();
    if (c == nullptr) continue;
    std::vector<TvxSqlCondFactor*> filters;
    if (!tables_[i].OuterJoin)
      for (const size_t j : readers[i]) {
        const TFactorInfo& f = factors[j];
        TvxSqlFactorRelation r;
        if (f.Tables->size() == 1 && !f.Context && vxSqlFactorRangeRelationOn(context_, f.Factor, t, r))
          filters.push_back(f.Factor);
      }
    filterCount[i] = static_cast<uint32_t>(filters.size());
    estimate[i] = srbEstimateRows(t, filters);
  }
  std::pmr::vector<char> placed(n, 0, &arena);
  // The builder's index of each table of `ordered`, in its order.
  std::pmr::vector<int32_t> orderedTables(&arena);
  for (auto& r : ordered.Ranges) orderedTables.push_back(tableIndex(r->Table));
  // The display names order tables of equal standing and fill the verbose
  // log: a single table without that log needs none.
  const bool named = verbose || n >= 2;
  std::pmr::vector<std::string> displayNames(named ? n : 0, &arena);
  for (size_t i = 0; named && i < n; ++i) displayNames[i] = vxSqlTableDisplayName(tables_[i].Table);
  // Per table: the factors whose relation a key of it could start with.
  std::pmr::vector<std::pmr::vector<std::pair<size_t, TvxSqlFactorKey>>> relations(n, &arena);
  // Per relation: the builder's tables its value reads (they do not change
  // while the joins are planned).
  std::pmr::vector<std::pmr::vector<std::pmr::vector<char>>> valueReads(n, &arena);
  // Per relation, once asked: the names of the indexes on its column (a
  // table's indexes do not change while the joins are planned).
  struct TIndexNames {
    bool Known = false;
    std::vector<std::string> Names;
    int8_t UniqueOne = -1;  // one of them is a unique one-field index (-1: not asked yet)
  };
  std::pmr::vector<std::pmr::vector<TIndexNames>> indexNames(n, &arena);
  for (size_t i = 0; i < n; ++i) {
    TvxSqlTableProxy* t = tables_[i].Table;
    if (t->GetIndexCount() == 0) continue;
    // A derived filter never starts a key relation: a constant key there
    // would draw its table outside the table it was derived from, which
    // may then be read whole for each of its rows. It narrows the table's
    // estimate, its scan when it is not keyed, and the later segments of
    // its key.
    for (const size_t j : readers[i]) {
      if (j >= term->Factors.size()) break;
      TvxSqlFactorKey r;
      if (!srbFactorRelation(factors[j].Factor, t, r)) continue;
      if (vxValueDependsOn(context_, r.Value, t)) continue;
      relations[i].emplace_back(j, r);
      // A single table is placed into an empty list: no placed table is
      // asked for, and the value reads no other.
      if (n < 2) continue;
      // The value is a part of the factor: it reads no table the factor
      // does not read.
      std::pmr::vector<char> reads(n, 0, &arena);
      for (const int32_t k : *factors[j].Tables)
        reads[static_cast<size_t>(k)] = vxValueDependsOn(context_, r.Value, tables_[static_cast<size_t>(k)].Table) ? 1 : 0;
      valueReads[i].push_back(std::move(reads));
    }
    indexNames[i].resize(relations[i].size());
  }
  // The texts of key values, asked again for every placement: the values
  // do not change while the joins are planned.
  std::unordered_map<const TvxSqlNode*, std::string> sqlTexts;
  const auto sqlOf = [&](const TvxSqlNode* node) -> const std::string& {
    auto [at, added] = sqlTexts.try_emplace(node);
    if (added) at->second = srbSql(node);
    return at->second;
  };
  if (verbose) srbLog("Looking for relations with exactly one possible index solution");
  while (candidates.GetCount() > 0) {
    std::pmr::vector<TvxPlacementInfo> infos(&arena);
    for (int32_t ci = 0; ci < candidates.GetCount(); ++ci) {
      TvxSqlRowRange* cand = candidates.Ranges[static_cast<size_t>(ci)].get();
      const int32_t ti = tableIndex(cand->Table);
      const size_t t = static_cast<size_t>(ti);
      TvxPlacementInfo info;
      info.Candidate = ci;
      info.Order = ti;
      info.Estimate = estimate[t];
      if (named) info.Name = displayNames[t];
      cand->RelationCount = 0;
      cand->EstimatedRecords = estimate[t];
      if (verbose) srbLog("Looking for relations on " + info.Name);
      if (verbose && cand->Table->GetIndexCount() == 0) srbLog("table has no indices");
      std::unique_ptr<TvxSqlKeyRelation> best;
      std::string bestText;  // relationText(*best) once asked, else empty
      // The first range placed so far whose key reads this table (-1 none):
      // the same for every relation of the candidate, found once asked.
      bool conflictKnown = false;
      int32_t conflictAt = -1;
      auto relationText = [&](const TvxSqlKeyRelation& k) {
        std::string text = k.IndexName;
        for (int32_t i = 0; i < k.GetSegmentCount(); ++i) {
          const TvxSqlKeySegment& g = k.GetSegment(i);
          text += std::string("\n") + (g.Column ? g.Column->sfpGetName() : std::string()) + RelationText[g.Relation] +
                  sqlOf(g.Value) + RelationText[g.SecondRelation] + sqlOf(g.SecondValue);
        }
        return text;
      };
      for (size_t ri = 0; ri < relations[t].size(); ++ri) {
        const size_t j = relations[t][ri].first;
        const TvxSqlFactorKey& r = relations[t][ri].second;
        if (ordered.UsesFactor(r.Factor)) continue;
        if (verbose) {
          if (verbose) srbLog(srbSql(r.Factor) + " is a relation to " + info.Name);
          if (verbose) srbLog("Arg expression:" + srbSql(r.Value));
        }
        if (cand->OuterJoin) {
          if (verbose)
            if (verbose) srbLog(srbSql(r.Factor) + " is a relation to " + info.Name + ". Arg expression:" + srbSql(r.Value) +
                   "but using would violate the outer join, so we can't use it. Skipped.");
          continue;
        }
        TIndexNames& cached = indexNames[t][ri];
        if (!cached.Known) {
          const bool nullLiteral = [&] {
            auto* e = vxSqlNodeAs<TvxSqlSimpleExpression>(r.Value);
            return e != nullptr && e->IsNullLiteral();
          }();
          cand->Table->GetIndexNamesForField(r.Column, r.Exact == 0, nullLiteral || r.NullKey != 0, r.Relation != 1,
                                             cached.Names);
          cached.Known = true;
        }
        const std::vector<std::string>& names = cached.Names;
        // Usable now only when the value reads no table that is not placed yet.
        int32_t source = -1, unplacedCount = 0;
        for (const int32_t k : *factors[j].Tables)
          if (static_cast<size_t>(k) != t && !placed[static_cast<size_t>(k)]) {
            source = k;
            ++unplacedCount;
          }
        const bool known = unplacedCount == 0;
        if (!known) {
          if (!names.empty()) {
            info.Potential = true;
            if (unplacedCount == 1) info.Sources.push_back(source);
            if (cached.UniqueOne < 0) {
              cached.UniqueOne = 0;
              for (const std::string& name : names) {
                uint8_t dups = 2;
                std::string constraint;
                TvxSqlIndexSegmentInfoArray segments;
                int32_t count = 0;
                bool filtered = false;
                cand->Table->GetIndexInfo(name, dups, constraint, segments, count, filtered);
                if (!filtered && dups != 2 && count == 1) cached.UniqueOne = 1;
              }
            }
            if (cached.UniqueOne > 0 && r.Relation == 1) info.PotentialUnique = true;
          }
          if (verbose) srbLog("Can't use this yet - it depends on a table not placed");
          continue;
        }
        // The position of the innermost placed table the value reads
        // (srbExpressionDependsOn over what is known of the value).
        int32_t dependency = -1;
        for (int32_t p = 0; p < ordered.GetCount(); ++p) {
          const int32_t k = orderedTables[static_cast<size_t>(p)];
          if (k >= 0 && n >= 2 ? valueReads[t][ri][static_cast<size_t>(k)] != 0
                     : vxValueDependsOn(context_, r.Value, ordered.Ranges[static_cast<size_t>(p)]->Table))
            dependency = p;
        }
        if (verbose) {
          if (verbose) srbLog("Checking dependencies on deeper tables for :" + srbSql(r.Value));
          if (dependency >= 0) {
            TvxSqlTableProxy* d = ordered.Ranges[static_cast<size_t>(dependency)]->Table;
            if (verbose) srbLog("Deeper dependency found:" + srbSql(r.Value) + " : " + vxSqlTableDisplayName(d) +
                   " Position:" + std::to_string(tableIndex(d)) +
                   " Location of dependency in ordered list:" + std::to_string(dependency));
          } else {
            if (verbose) srbLog("No deeper dependency found on " + srbSql(r.Value));
          }
        }
        if (!conflictKnown) {
          conflictAt = ordered.FindRangeDependingOn(context_, cand->Table);
          conflictKnown = true;
        }
        const int32_t conflict = conflictAt;
        if (dependency >= 0 && conflict >= 0) {
          if (verbose) srbLog("Can't use this - something else depends on it");
          continue;
        }
        if (verbose) {
          if (verbose) srbLog("Relation found:" + srbSql(r.Factor));
          if (verbose) srbLog("Column:" + r.Column->sfpGetName());
          if (verbose) srbLog("Is same case?:" + std::to_string(r.Exact ? 1 : 0));
          if (verbose) srbLog(std::string("Operator:") + RelationText[r.Relation]);
          if (verbose) srbLog("Argument expression:" + srbSql(r.Value));
        }
        if (verbose) srbLog("Looking for indexes on that column");
        if (verbose) srbLog(std::to_string(names.size()) + " found");
        for (size_t x = 0; verbose && x < names.size(); ++x) {
          uint8_t dups = vxDupAllowed;
          std::string constraint;
          TvxSqlIndexSegmentInfoArray segments;
          int32_t count = 0;
          bool filtered = false;
          cand->Table->GetIndexInfo(names[x], dups, constraint, segments, count, filtered);
          if (verbose) srbLog("Index#" + std::to_string(x) + ": Dups?:" + std::to_string(dups) + " Segments:" + std::to_string(count));
          std::string columns = "(";
          for (int32_t c = 0; c < count && c < static_cast<int32_t>(segments.size()); ++c)
            columns += srbSegmentColumn(cand->Table, segments[static_cast<size_t>(c)]) + " ";
          if (verbose) srbLog(columns + ")");
        }
        bool any = false;
        for (const std::string& name : names) {
          std::unique_ptr<TvxSqlKeyRelation> k =
              srbBuildKeyRelation(term, cand->Table, r, name, dependency, conflict, ordered);
          if (!k) continue;
          any = true;
          if (!best) {
            if (verbose) srbLog("Initial key relation");
            best = std::move(k);
            bestText.clear();
          } else {
            if (verbose) srbLog("Comparing key relations");
            srbLogKeyRelation(*k, true);
            srbLogKeyRelation(*best, true);
            // Relations of the same standing: the one that sorts first by
            // index and values, whichever factor was written first.
            bool better = srbIsBetterKeyRelation(*k, *best);
            std::string text;
            if (!better && vxKeyRelationsAlike(context_, *k, *best)) {
              if (bestText.empty()) bestText = relationText(*best);
              text = relationText(*k);
              better = text < bestText;
            }
            if (better) {
              if (verbose) {
                srbLog("New best key relation");
                srbLogBetterSummary(*k, *best);
              }
              best = std::move(k);
              bestText = std::move(text);
            }
          }
        }
        if (!any) {
          if (verbose) srbLog("none found");
          continue;
        }
        ++cand->RelationCount;
      }
      if (verbose) srbLog("--------------------------------");
      if (verbose) srbLog("Comparing key relations (if any)");
      if (verbose) srbLog(info.Name + " number of relations:" + std::to_string(cand->RelationCount));
      if (verbose && !best) srbLog("no previous relation");
      if (best) {
        info.Rank = vxKeyRank(*best);
        info.Key = std::move(best);
      } else {
        bool linked = false, filtered = false;
        for (const size_t j : readers[t]) {
          const TFactorInfo& f = factors[j];
          bool others = false, unplaced = false;
          for (const int32_t k : *f.Tables) {
            if (static_cast<size_t>(k) == t) continue;
            others = true;
            if (!placed[static_cast<size_t>(k)]) unplaced = true;
          }
          if (others && !unplaced) linked = true;
          if (!others && !f.Context) filtered = true;
        }
        info.Rank = linked ? 3 : filtered ? 4 : 5;
      }
      infos.push_back(std::move(info));
    }
    // A key of row-independent values draws its table outside only where
    // it reads no more rows than each table without a key from which a key
    // relation would reach it: otherwise that smaller table goes first and
    // reaches it through its key, the values' factors tested on each row.
    // (The ranks are settled before any two tables are compared.)
    std::pmr::vector<uint8_t> demote(infos.size(), 0, &arena);
    for (size_t a = 0; a < infos.size(); ++a) {
      const TvxPlacementInfo& i = infos[a];
      if (i.Rank == 0 || i.Rank > 2 || !i.Key || i.Key->DependencyPosition >= 0) continue;
      for (const TvxPlacementInfo& o : infos)
        if (o.Rank >= 3 && o.Estimate < i.Estimate &&
            std::find(i.Sources.begin(), i.Sources.end(), o.Order) != i.Sources.end())
          demote[a] = 1;
    }
    for (size_t a = 0; a < infos.size(); ++a)
      if (demote[a] != 0) {
        if (verbose) srbLog(infos[a].Name + " has more rows through its key than a table that would reach it by a key");
        infos[a].Rank = 5;
      }
    // Each later candidate against the choice so far; the verbose log
    // writes each comparison with the estimates it weighs, the later
    // candidate as table 1. The table placed first is the better one (it
    // drives the other).
    size_t choice = 0;
    for (size_t i = 1; i < infos.size(); ++i) {
      bool byUniqueKey = false;
      const bool before = vxPlaceBefore(infos[i], infos[choice], byUniqueKey);
      if (verbose) {
        srbLog("Deciding on better table for resolving relation between " + infos[i].Name + " and " +
               infos[choice].Name);
        srbLog("Estimating participating keys ...");
        for (const TvxPlacementInfo* t : {&infos[i], &infos[choice]}) {
          const auto at = static_cast<size_t>(t->Order);
          srbLog(t->Name + " has " + std::to_string(filterCount[at]) + " filters");
          srbLog(t->Name + " has " + std::to_string(t->Estimate) + " estimated keys");
        }
        // Table 1 is reached through its unique key, table 2 drives.
        if (byUniqueKey && !before) srbLog("2 is better, unique relation key");
        srbLog("Picked " + (before ? infos[i].Name : infos[choice].Name) + " as better table");
      }
      if (before) choice = i;
    }
    TvxPlacementInfo& chosen = infos[choice];
    std::unique_ptr<TvxSqlRowRange> range = candidates.Delete(chosen.Candidate);
    placed[static_cast<size_t>(chosen.Order)] = 1;
    if (chosen.Key) placedAny = true;
    range->KeyRelation = std::move(chosen.Key);
    ordered.InsertFirst(std::move(range));  // innermost so far: every table it depends on lies outside
    orderedTables.insert(orderedTables.begin(), chosen.Order);
    if (verbose) srbLogOrderedList("Ordered list so far(inner to outer):", ordered);
  }
  // The position of the outermost table each key relation depends on, in
  // the finished list.
  for (auto& r : ordered.Ranges) {
    if (!r->KeyRelation) continue;
    int32_t d = -1;
    for (int32_t i = 0; i < r->KeyRelation->GetSegmentCount(); ++i) {
      const TvxSqlKeySegment& s = r->KeyRelation->GetSegment(i);
      d = std::max({d, srbExpressionDependsOn(s.Value, ordered), srbExpressionDependsOn(s.SecondValue, ordered)});
    }
    r->KeyRelation->DependencyPosition = d;
  }
  return placedAny;
}

void TvxSqlRowBuilder::srbPlanAccessPaths(bool optimise) {
  if (planned_) return;
  optimized_ = false;
  plans_.clear();
  // A plan made again within the execution keeps the derived filters: they
  // follow from the terms and the tables' columns, which have not changed.
  const bool keepDerived = replanning_ && joinCondition_ && derived_.size() == joinCondition_->Terms.size();
  if (!keepDerived) {
    derived_.clear();  // after the plans, whose key relations may point into them
    derivedTables_.clear();
    srbForgetFactorTables();
  }
  if (joinCondition_ && optimise) {
    srbLogLine(nullptr);
    if (srbLoggingOn()) srbLogLine("Analyzing relation " + srbSql(joinCondition_) + ";");
    srbLog(nullptr);
    srbLog("Scanning for indexed relations");
    srbLogIndexListing();
    const int32_t terms = joinCondition_->GetTermCount();
    for (int32_t i = 0; i < terms; ++i) {
      TvxSqlCondTerm* term = joinCondition_->GetTerm(i);
      srbLog("------------------------------------------------------------");
      if (srbVerboseOn())
        srbLog("Relation term " + std::to_string(i + 1) + " of " + std::to_string(terms) + " : " + srbSql(term));
      auto ordered = std::make_unique<TvxSqlRowRangeList>(this);
      TvxSqlRowRangeList candidates(this);
      for (auto& t : tables_) {
        TvxSqlRowRange* r = candidates.Add(std::make_unique<TvxSqlRowRange>(t.Table));
        r->OuterJoin = t.OuterJoin ? 1 : 0;
        if (t.OuterPartner >= 0) r->OuterJoinPartner = tables_[static_cast<size_t>(t.OuterPartner)].Table;
      }
      if (keepDerived) {
        const size_t ti = static_cast<size_t>(i);
        for (size_t k = 0; k < derived_[ti].size(); ++k)
          srbLogDerived(tables_[derivedTables_[ti][k]].Table, derived_[ti][k].get());
      } else if (tables_.size() >= 2) {
        // (A single table derives no filter: its terms keep no entries.)
        derived_.emplace_back();
        derivedTables_.emplace_back();
        srbDeriveTermFilters(term, derived_.back(), derivedTables_.back());
      }
      static const std::vector<std::unique_ptr<TvxSqlCondFactor>> noDerived;
      const auto& termDerived =
          static_cast<size_t>(i) < derived_.size() ? derived_[static_cast<size_t>(i)] : noDerived;
      planFactors_.clear();
      for (auto& f : term->Factors) planFactors_.push_back(f.get());
      for (auto& f : termDerived) planFactors_.push_back(f.get());
      if (srbFindKeyRelations(term, candidates, *ordered)) optimized_ = true;
      planFactors_.clear();
      // The placement takes every table in one pass: the lists after the
      // single- and the multiple-solution relations are the same.
      if (srbVerboseOn()) srbLogOrderedList("Ordered list (inner to outer) after single-solution relations:", *ordered);
      srbLog("Looking for relations with more than one possible index solution");
      if (srbVerboseOn()) srbLogOrderedList("Ordered list (inner to outer) after multiple-solution relations:", *ordered);
      srbLogLine(nullptr);
      srbLogLine("Using access path:");
      srbLogLine(nullptr);
      for (int32_t k = srbLoggingOn() ? ordered->GetCount() - 1 : -1; k >= 0; --k) {
        TvxSqlRowRange* r = ordered->Ranges[static_cast<size_t>(k)].get();
        srbLogIndent();
        // The estimate over the table's filter ranges (a join), else its records.
        srbLogLine("Table:" + vxSqlTableDisplayName(r->Table) + " (Estimated records: " +
                   std::to_string(tables_.size() >= 2 ? r->EstimatedRecords : r->Table->GetRecordCount()) + ")");
        if (r->KeyRelation)
          srbLogKeyRelation(*r->KeyRelation);
        else
          srbLogLine("no relation");
        srbLogLine(nullptr);
      }
      for (int32_t k = srbLoggingOn() ? 0 : ordered->GetCount(); k < ordered->GetCount(); ++k) srbLogOutdent();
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

uint32_t TvxSqlRowBuilder::srbEstimateRows(TvxSqlTableProxy* table, std::vector<TvxSqlCondFactor*>& filters) {
  uint32_t count = 0;
  TvxServerBaseCursor* c = table->stpGetCursor();
  if (c == nullptr) return 0;
  // The estimate leaves the table as it found it: its range and its
  // active index (the run keys the table by the index it then chooses).
  bool ranged = false;
  const std::string active = table->GetActiveIndexName();
  try {
    ranged = !filters.empty() && srbApplyFilterRange(table, filters);
    c->sbcGetRecordCountEx(2, count, true);
  } catch (const std::exception&) {
    // A filter value that cannot be read here is read, or raises, where
    // the table is scanned; the estimate is the table's.
    if (ranged) table->ResetRange();
    ranged = false;
    c->sbcGetRecordCountEx(2, count, true);
  }
  if (ranged) {
    table->ResetRange();
    table->SetIndex(active);
  }
  return count;
}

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
    if (srbVerboseOn()) {
      srbLog("  possible candidate key:" + name);
      std::string line = " ( ";
      for (int32_t k = 0; k < count && k < static_cast<int32_t>(segments.size()); ++k)
        line += srbSegmentColumn(table, segments[static_cast<size_t>(k)]) + " [" +
                vxSqlNullBehaviourText(segments[static_cast<size_t>(k)].NullBehaviour) + "]";
      srbLog(line + ")");
    }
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
        if (!vxKeyFieldServes(info, column, r.Relation, r.Exact ? 1 : 0, vxValueLocales(context_, r.Value))) {
          unusable = true;
          continue;
        }
        equal = equal || r.Relation == 1;
        range = range || (r.Relation >= 2 && r.Relation <= 5);
        if (srbVerboseOn())
          srbLog(std::string(r.Relation == 1 ? "  Found equal expression for field " : "  Found non-equal expression for field ") +
                 column->sfpGetName() + " : " + srbSql(r.Value));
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
      // R220 of the row ranges: a number of an integer key field as the
      // keys it admits; none, or all of them (the bound left out).
      uint8_t relation = r.Relation;
      const TvxSqlIntegerKey fit = vxSqlIntegerKeyBound(column->sfpGetRealType(), v, relation);
      if (fit == TvxSqlIntegerKey::None) return srbNoRows(table, bestIndex);
      if (fit == TvxSqlIntegerKey::Unbounded) {
        if (k == depth - 1) lastBounded = true;
        continue;
      }
      r.Relation = relation;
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

namespace {

// A plain, un-negated column of a table's record: its field, else nil.
TvxSqlTableFieldProxy* srbPlainTableColumn(TvxSqlContext* context, TvxSqlSimpleExpression* e) {
  TvxSqlFac* f = e != nullptr ? e->SingleFactor() : nullptr;
  if (f == nullptr || f->Negated != 0 || &f->GetClassInfo() != &TvxSqlFacColumn::ClassInfo() ||
      !static_cast<TvxSqlFacColumn*>(f)->IsPlainColumn())
    return nullptr;
  auto* field = vxObjectAs<TvxSqlTableFieldProxy>(e->GetFieldProxy(context));
  return field != nullptr && field->GetOwner() != nullptr && !field->sfpIsBlob() ? field : nullptr;
}

// R8: whether the key range of `range`'s relation (equalities alone)
// decides its first factor exactly: "=" of the table's text column with a
// plain column of the same type, length and (8-bit) code page, neither
// dropping trailing blanks, the relation's key field over the whole column
// comparing as the factor does (under its locale and flags as the join's
// compare engine says, J3; without a locale an 8-bit key of the bytes,
// case kept, with no locale anywhere).
bool srbKeyDecidesText(TvxSqlContext* context, const TvxSqlRowRange& range) {
  const TvxSqlKeyRelation* k = range.KeyRelation.get();
  if (k == nullptr || k->GetSegmentCount() < 1 || k->Factor == nullptr || k->Factor->Not != 0 ||
      k->Factor->Fixed != 0 || !k->Factor->Predicate ||
      &k->Factor->Predicate->GetClassInfo() != &TvxSqlCPSimple::ClassInfo())
    return false;
  for (int32_t i = 0; i < k->GetSegmentCount(); ++i) {
    const TvxSqlKeySegment& s = k->GetSegment(i);
    if (s.Relation != vxsrEqual || s.SecondRelation != 0 || s.SecondValue != nullptr || s.NullKey != 0) return false;
  }
  const TvxSqlKeySegment& s0 = k->GetSegment(0);
  auto* p = static_cast<TvxSqlCPSimple*>(k->Factor->Predicate.get());
  if (p->Relation != vxsrEqual || p->AllOrAny || !p->Left || !p->Right ||
      (p->Left.get() != s0.Value && p->Right.get() != s0.Value))
    return false;
  TvxSqlSimpleExpression* valueSide = p->Left.get() == s0.Value ? p->Left.get() : p->Right.get();
  TvxSqlSimpleExpression* columnSide = p->Left.get() == s0.Value ? p->Right.get() : p->Left.get();
  try {
    TvxSqlTableFieldProxy* value = srbPlainTableColumn(context, valueSide);
    if (value == nullptr) return false;  // (a parameter or literal: no column asked)
    TvxSqlTableFieldProxy* column = srbPlainTableColumn(context, columnSide);
    if (column == nullptr || column->GetOwner() != range.Table || value->GetOwner() == range.Table ||
        s0.Column == nullptr || s0.Column->GetOwner() != range.Table ||
        s0.Column->GetFieldNumber() != column->GetFieldNumber())
      return false;
    const uint8_t type = column->sfpGetFieldType() & 0x7F;
    if ((type != vxtShortString && type != vxtNullString && type != vxtWideString) ||
        (value->sfpGetFieldType() & 0x7F) != type || TvxSqlFieldSpot(value).Length != TvxSqlFieldSpot(column).Length ||
        (type != vxtWideString && value->sfpGetCodePage() != column->sfpGetCodePage()))
      return false;
    if (valueSide->GetResultDecimals(context) != 0 || columnSide->GetResultDecimals(context) != 0) return false;
    // The relation's key field over the column.
    TvxIndexDescriptor* index = range.Table->FindIndexByName(k->IndexName);
    auto* key = index != nullptr ? dynamic_cast<TvxCompKeyDescriptor*>(index->GetKeyDescriptor()) : nullptr;
    TvxKeyFieldDescriptor* field = key != nullptr && key->KeyFieldCount() > 0 ? key->GetKeyField(0) : nullptr;
    if (field == nullptr || field->GetFieldNumber() != column->GetFieldNumber() || !field->GetKeyFieldEngine().empty())
      return false;
    // The comparison's locale, as the predicate decides it.
    uint32_t locale = 0, flags = 0;
    vxSqlComparisonLocale(p->Left->GetLocaleDescriptor(context), p->Right->GetLocaleDescriptor(context), locale, flags);
    if (locale != 0) {
      // The join's compare engine decides under the same locale and flags
      // and says the key orders (and so pairs) as it compares.
      uint32_t joinLocale = 0, joinFlags = 0;
      vxSqlComparisonLocale(value->sfpGetLocale(), column->sfpGetLocale(), joinLocale, joinFlags);
      if (joinLocale != locale || joinFlags != flags) return false;
      TvxSqlJoinKeys keys;
      keys.Add(value, column);
      return keys.HasLocaleText() && keys.KeyFieldOrders(0, 1, field);
    }
    // Without a locale: the bytes of the whole 8-bit text, case kept.
    auto* text = dynamic_cast<TvxTextKeyFieldDescriptor*>(field);
    TvxFieldDescriptor* stored = field->GetField();
    return type != vxtWideString && flags == 0 && value->sfpGetLocale() == nullptr &&
           column->sfpGetLocale() == nullptr && field->GetLocaleDescriptor() == nullptr &&
           field->GetInheritedLocaleDescriptor() == nullptr && (text == nullptr || !text->GetIgnoreCase()) &&
           stored != nullptr && field->GetKeyCharLength() >= stored->GetUnits();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::optional<std::vector<int32_t>> TvxSqlRowBuilder::srbProbeKeyFields(TvxSqlCondTerm* term,
                                                                         const TvxSqlRowRangeList& plan,
                                                                         const TvxSqlRowRange& range) {
  TvxSqlTableProxy* table = range.Table;
  std::vector<int32_t> fields;
  // A field read of some table: one of this table's is noted; a field
  // that is not a plain table field may read anything.
  const auto note = [&](TvxSqlFieldProxy* field) {
    auto* f = vxObjectAs<TvxSqlTableFieldProxy>(field);
    if (f == nullptr) return false;
    if (f->GetOwner() == table && std::find(fields.begin(), fields.end(), f->GetFieldNumber()) == fields.end())
      fields.push_back(f->GetFieldNumber());
    return true;
  };
  // A factor reads this table through one plain column compared with a
  // value that does not depend on it, or not at all.
  int32_t tableIndex = -1;
  for (size_t i = 0; i < tables_.size(); ++i)
    if (tables_[i].Table == table) tableIndex = static_cast<int32_t>(i);
  // The term's factors: the tables they read are known (srbFactorTables).
  const auto termFactorReads = [&](TvxSqlCondFactor* f) {
    const std::vector<int32_t>& reads = srbFactorTables(f);
    return tableIndex >= 0 && std::find(reads.begin(), reads.end(), tableIndex) != reads.end();
  };
  const auto factorReads = [&](TvxSqlCondFactor* f, bool termFactor = false) {
    if (termFactor ? !termFactorReads(f) : !f->DependsOn(context_, table)) return true;
    uint8_t nullKey = 0, exact = 0, relation = 0;
    TvxSqlNode* value = nullptr;
    TvxSqlFieldProxy* column = nullptr;
    return f->IsKeyRelation(context_, table, 0, nullKey, exact, value, relation, column) && column != nullptr &&
           note(column);
  };
  // A key value of another table read through this one: a plain column only.
  const auto valueReads = [&](TvxSqlNode* value) {
    if (value == nullptr) return true;
    if (auto* e = vxSqlNodeAs<TvxSqlSimpleExpression>(value))
      return !e->DependsOn(context_, table) || note(e->GetFieldProxy(context_));
    if (auto* l = vxSqlNodeAs<TvxSqlSimpleExpressionList>(value)) return !l->DependsOn(context_, table);
    const auto& dependsOn = vxSqlClassRefs.Subquery.DependsOn;
    return dependsOn != nullptr && !dependsOn(value, context_, table);
  };
  try {
    if (rowHandler_) {
      if (!HandlerColumns) return std::nullopt;
      for (TvxSqlFieldProxy* f : *HandlerColumns)
        if (!note(f)) return std::nullopt;
    } else {
      for (const auto& [source, target] : copyFields_)
        if (!note(source)) return std::nullopt;
      // B120: the weighed table's records are read.
      if (srbWeighs(table)) return std::nullopt;
      for (TvxSqlSimpleExpression* e : outputExpressions_)
        if (e && e->DependsOn(context_, table)) return std::nullopt;
    }
    // R10 of the row ranges: the key factor the scans mark reads nothing;
    // nor does R8's text equality on the scans that mark it (R110).
    const TvxSqlCondFactor* marked =
        range.rrMarksKeyFactor() || range.KeyDecidesText ? range.KeyRelation->Factor : nullptr;
    if (term)
      for (auto& f : term->Factors)
        if (f.get() != marked && !factorReads(f.get(), true)) return std::nullopt;
    for (size_t k = 0; k < 2 && k < tables_.size(); ++k)
      if (tables_[k].Table == table)
        for (TvxSqlCondFactor* f : whereFilters_[k])
          if (!factorReads(f)) return std::nullopt;
    for (const auto& r : plan.Ranges) {
      if (r.get() == &range || !r->KeyRelation) continue;
      for (int32_t i = 0; i < r->KeyRelation->GetSegmentCount(); ++i) {
        const TvxSqlKeySegment& s = r->KeyRelation->GetSegment(i);
        if (!valueReads(s.Value) || !valueReads(s.SecondValue)) return std::nullopt;
      }
    }
  } catch (const std::exception&) {
    return std::nullopt;  // a question that fails answers: read the records
  }
  return fields;
}

void TvxSqlRowBuilder::srbRunPlanned(void* userData) {
  const int32_t terms = static_cast<int32_t>(plans_.size());
  std::unique_ptr<TvxNRecordHash> duplicates;
  if (terms >= 2) duplicates = std::make_unique<TvxNRecordHash>();
  duplicates_ = duplicates.get();
  // B3: filter lists live for one run of a term; they go with the ranges'
  // lists on every way out.
  auto dropFilters = [&](TvxSqlRowRangeList& plan) {
    for (auto& r : plan.Ranges) {
      r->SetFilterFactors(nullptr);
      r->KeyScanFields.reset();
    }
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
      // R40 of the row ranges: the default writer or a handler that reads
      // only the columns it declares.
      plan.ReadOnly = !rowHandler_ || HandlerColumns.has_value();
      // Tables without key relation choose an index range (or a pre-filter)
      // from the term's factors that restrict them by row-independent
      // values; a preserved table of an outer join keeps every row.
      for (auto& r : plan.Ranges) {
        r->Table->ResetRange();
        // The preserved side of this build's outer join (the plan may have
        // been made for another kind) keeps every row.
        // Only the filters of the SELECT's WHERE narrow it (whereFilters_:
        // the WHERE drops every row of its records that fail them).
        bool preserved = false;
        int32_t index = -1;
        for (size_t k = 0; k < tables_.size(); ++k)
          if (tables_[k].Table == r->Table) {
            preserved = preserved || tables_[k].OuterJoin;
            index = static_cast<int32_t>(k);
          }
        if (r->KeyRelation) continue;
        auto filters = std::make_unique<TvxSqlFactorList>();
        std::vector<TvxSqlCondFactor*> factors;
        // A filter of the table reads it and no other table.
        const auto readsOnly = [&](TvxSqlCondFactor* f) {
          const std::vector<int32_t>& reads = srbFactorTables(f);
          return reads.size() == 1 && reads[0] == index;
        };
        if (!preserved) {
          for (auto& f : term->Factors)
            if (readsOnly(f.get())) factors.push_back(f.get());
          if (static_cast<size_t>(i) < derived_.size())
            for (auto& f : derived_[static_cast<size_t>(i)])
              if (readsOnly(f.get())) factors.push_back(f.get());
        }
        if (index == 0 || index == 1)
          factors.insert(factors.end(), whereFilters_[index].begin(), whereFilters_[index].end());
        for (TvxSqlCondFactor* f : factors) {
          if (f->DependsOnContext(context_)) continue;
          TvxSqlFactorRelation rel;
          if (!vxSqlFactorRangeRelationOn(context_, f, r->Table, rel)) continue;
          std::unique_ptr<TvxSqlNode> copy = f->Clone(f->GetParent());
          auto* copied = static_cast<TvxSqlCondFactor*>(copy.release());
          vxKeepColumnFields(f, copied);  // a derived filter reads the field it was given
          filters->push_back(std::unique_ptr<TvxSqlCondFactor>(copied));
        }
        if (!filters->empty()) r->SetFilterFactors(std::move(filters));
      }
      // B9: tables whose keys give every field the build reads of them.
      for (auto& r : plan.Ranges) {
        r->KeyScans = 0;
        r->KeyScanFields.reset();
        r->RunCounts = 0;
        r->KeyDecidesText = r->KeyRelation && srbKeyDecidesText(context_, *r);  // R8
        if (r->KeyRelation) r->KeyScanFields = srbProbeKeyFields(term, plan, *r);
        r->KeyScanNeedsMark = r->KeyDecidesText && !r->rrMarksKeyFactor();  // R110
      }
      // R110 of the row ranges: where each row of one inner term would only
      // be counted (B2: no limit, nothing skipped), a run of rows goes over
      // at once, as delivering each would count it; not where each row is
      // weighed (B120), since a run's rows may weigh differently.
      plan.CountRows = nullptr;
      if (terms == 1 && !Weigh && outerJoinKind_ == vxojNone && !matchHash_[0] && !matchHash_[1] && RowLimit < 0 &&
          RowsToSkip == 0 && (srbCountsOnly() || (rowHandler_ && HandlerCountsRows)))
        plan.CountRows = [this](uint64_t rows) {
          if (stop_) return false;
          if (rowHandler_)
            HandlerCountsRows(static_cast<int64_t>(rows));
          else
            rowsWritten_ += static_cast<int64_t>(rows);
          rowsEmitted_ += static_cast<int64_t>(rows);
          return true;
        };
      const uint64_t before = plan.GetRecordsVisited();
      plan.Run(context_, term, reverse_ != 0, userData,
               [this, &plan](void* data, TvxSqlContext*, void*) {
                 const bool goOn = srbEmitRow(data);
                 if (stop_) plan.Stop = 1;  // B2: the outer scans end as well
                 return goOn;
               },
               userData);
      rowsVisited_ += static_cast<int64_t>(plan.GetRecordsVisited() - before);
      // (The lines are made only for a verbose log.)
      if (srbVerboseOn())
        for (auto& r : plan.Ranges) {
          if (r->KeyScans > 0)
            srbLog("Rows of " + vxSqlTableDisplayName(r->Table) + " read from the keys of index " +
                   r->KeyRelation->IndexName);
          if (r->RunCounts > 0)
            srbLog("Rows of " + vxSqlTableDisplayName(r->Table) + " counted a run of equal keys at a time");
        }
      plan.CountRows = nullptr;
      dropFilters(plan);
      for (auto& r : plan.Ranges) r->Table->ResetRange();
      running = nullptr;
    }
  } catch (...) {
    duplicates_ = nullptr;
    if (running != nullptr) {
      dropFilters(*running);
      running->CountRows = nullptr;
    }
    for (auto& t : tables_) t.Table->ResetRange();
    throw;
  }
  duplicates_ = nullptr;
}

bool vxSqlKeyFieldServes(const TvxSqlIndexSegmentInfo& segment, TvxSqlFieldProxy* column, uint8_t relation,
                         uint8_t exact, const TvxLocaleDescriptor* valueLocale) {
  return vxKeyFieldServes(segment, column, relation, exact, {valueLocale});
}
