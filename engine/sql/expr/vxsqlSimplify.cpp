// Condition simplification: one rewrite per call of conditions, terms and factors.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vxsqlCondition.h"
#include "vxsqlNameClasses.h"
#include "vxsqlNodeAs.h"
#include "vxsqlPredicates.h"
#include "vxsqlProxiesField.h"

namespace {

template <class T>
std::unique_ptr<T> smClone(const T* node, TvxSqlNode* parent) {
  return std::unique_ptr<T>(static_cast<T*>(node->Clone(parent).release()));
}

// The condition of a factor whose predicate is a bare expression made of a
// single parenthesised condition, else nil.
TvxSqlCondExp* smParenthesised(const TvxSqlCondFactor* factor) {
  auto* p = vxSqlNodeAs<TvxSqlCPSimple>(factor->Predicate.get());
  if (p == nullptr || p->Relation != 0 || p->AllOrAny || p->Right || !p->Left) return nullptr;
  auto* f = vxSqlNodeAs<TvxSqlFacCond>(p->Left->SingleFactor());
  if (f == nullptr || f->Negated != 0) return nullptr;
  return vxSqlNodeAs<TvxSqlCondExp>(f->GetOperand());
}

// The comparison left <relation> right (clones of both) under `parent`.
std::unique_ptr<TvxSqlCPSimple> smComparisonPredicate(TvxSqlNode* parent, const TvxSqlSimpleExpression* left,
                                                      uint8_t relation, const TvxSqlSimpleExpression* right) {
  auto p = std::make_unique<TvxSqlCPSimple>(parent);
  p->Left = smClone(left, p.get());
  p->Relation = relation;
  p->Right = smClone(right, p.get());
  return p;
}

// An un-negated factor under `term` holding that comparison.
std::unique_ptr<TvxSqlCondFactor> smComparison(TvxSqlNode* term, const TvxSqlSimpleExpression* left, uint8_t relation,
                                               const TvxSqlSimpleExpression* right) {
  auto factor = std::make_unique<TvxSqlCondFactor>(term);
  factor->SetPredicate(smComparisonPredicate(factor.get(), left, relation, right));
  return factor;
}

uint64_t smMix(uint64_t h, uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return h;
}

// The print of a plain column operand (an expression of one term of one
// column factor, the reference without arguments), folded into `h`; false
// for any other operand. Only what IsEqual compares goes in.
bool smColumnPrint(const TvxSqlSimpleExpression* e, TvxSqlNameClasses& names, uint64_t& h) {
  if (e == nullptr || &e->GetClassInfo() != &TvxSqlSimpleExpression::ClassInfo() || e->Terms.size() != 1) return false;
  const TvxSqlTerm* t = e->Terms[0].get();
  if (&t->GetClassInfo() != &TvxSqlTerm::ClassInfo() || t->Factors.size() != 1) return false;
  const TvxSqlFac* f = t->Factors[0].get();
  if (&f->GetClassInfo() != &TvxSqlFacColumn::ClassInfo()) return false;
  const auto* c = static_cast<const TvxSqlFacColumn*>(f);
  const TvxSqlFieldRef* r = c->Ref();
  if (r == nullptr || &r->GetClassInfo() != &TvxSqlFieldRef::ClassInfo() || r->ArgCount() != 0 || r->IsStar != 0)
    return false;
  if (names.Empty(r->Name)) return false;  // a star by its empty name: equal to any star
  h = smMix(h, t->Operator);
  h = smMix(h, (uint64_t{c->Operator} << 8) | c->Negated);
  h = smMix(h, names.Of(r->Table));
  h = smMix(h, names.Of(r->Name));
  return true;
}

// A print of a factor such that IsEqual answers true only for factors of
// the same print: a comparison of two plain columns (the factors a join
// is made of, and those DeriveImpliedRelations adds); 0 for every other
// factor, which is compared in full.
uint64_t smFactorPrint(const TvxSqlCondFactor* f, TvxSqlNameClasses& names) {
  if (&f->GetClassInfo() != &TvxSqlCondFactor::ClassInfo() || !f->Predicate ||
      &f->Predicate->GetClassInfo() != &TvxSqlCPSimple::ClassInfo())
    return 0;
  const auto* p = static_cast<const TvxSqlCPSimple*>(f->Predicate.get());
  if (p->AllOrAny) return 0;
  uint64_t h = smMix(f->Not, p->Relation);
  if (!smColumnPrint(p->Left.get(), names, h) || !smColumnPrint(p->Right.get(), names, h)) return 0;
  return h | 1;
}

// Items by their prints (0: not known), so that an item is compared only
// with those it may equal: the same known print, or an unknown one. A
// term of a join of many tables holds hundreds of factors, most of them
// comparisons of two columns, each of its own print.
class TPrintIndex {
 public:
  void Add(size_t item, uint64_t print) {
    all_.push_back(item);
    if (print == 0)
      unknown_.push_back(item);
    else
      known_[print].push_back(item);
  }
  // The first item added (in the order added) that `equal` accepts among
  // those that may equal an item of `print`; false when none does.
  template <class TEqual>
  bool Find(uint64_t print, TEqual equal) const {
    if (print == 0) return std::any_of(all_.begin(), all_.end(), equal);
    const auto at = known_.find(print);
    if (at == known_.end()) return std::any_of(unknown_.begin(), unknown_.end(), equal);
    // Both lists in the order added: merged, so the earlier item is asked first.
    const std::vector<size_t>& same = at->second;
    size_t a = 0, b = 0;
    while (a < same.size() || b < unknown_.size()) {
      const bool takeSame = b == unknown_.size() || (a < same.size() && same[a] < unknown_[b]);
      if (equal(takeSame ? same[a++] : unknown_[b++])) return true;
    }
    return false;
  }

 private:
  std::vector<size_t> all_, unknown_;
  std::unordered_map<uint64_t, std::vector<size_t>> known_;
};

// C546: of two equal factors of a term the one kept stays derived only
// when both were (x AND d AND d' is x AND d where d' is original).
void smMergeFactors(TvxSqlCondFactor& kept, const TvxSqlCondFactor& removed) {
  if (kept.Derived != 0 && removed.Derived == 0) kept.ClearDerived();
}

// Removes later duplicates of each item; true when any went. An item goes
// when an earlier item that stays is equal to it (each earlier item asked
// in turn, as IsEqual of the earlier one). Items of different known prints
// are never equal and are not compared.
template <class T, class TAlloc, class TPrint, class TMerge>
bool smRemoveDuplicates(std::vector<std::unique_ptr<T>, TAlloc>& items, TPrint print, TMerge merge) {
  const size_t n = items.size();
  // One item has nothing to be a duplicate of (its print is not worth making).
  if (n < 2) return false;
  std::vector<char> gone(n, 0);
  TPrintIndex kept;
  bool changed = false;
  for (size_t j = 0; j < n; ++j) {
    const uint64_t p = print(items[j].get());
    const T* item = items[j].get();
    size_t match = 0;
    if (kept.Find(p, [&](size_t i) { return items[i]->IsEqual(item) && (match = i, true); })) {
      merge(*items[match], *items[j]);
      gone[j] = 1;
      changed = true;
    } else {
      kept.Add(j, p);
    }
  }
  if (!changed) return false;
  size_t to = 0;
  for (size_t j = 0; j < n; ++j)
    if (!gone[j]) items[to++] = std::move(items[j]);
  items.resize(to);
  return true;
}

// A plain, qualified column reference: the numbers of its table's and its
// column's names (the table's in the high half); false for any other
// operand, whose names are not numbered.
bool smQualifiedColumn(TvxSqlSimpleExpression* e, TvxSqlNameClasses& names, uint64_t& key) {
  if (e == nullptr) return false;
  TvxSqlFac* f = e->SingleFactor();
  if (f == nullptr || f->Negated != 0 || !f->IsColumn()) return false;
  if (&f->GetClassInfo() == &TvxSqlFacColumn::ClassInfo()) {
    // The names as the column factor gives them, read from their nodes.
    const auto* c = static_cast<const TvxSqlFacColumn*>(f);
    if (!c->IsPlainColumn() || names.Empty(c->Ref()->Table)) return false;
    const uint64_t table = names.Of(c->Ref()->Table);
    key = (table << 32) | names.Of(c->Ref()->Name);
    return true;
  }
  std::string table, column;
  if (!e->GetColumnRef(table, column) || table.empty()) return false;
  const uint64_t t = names.Of(table);
  key = (t << 32) | names.Of(column);
  return true;
}

}  // namespace

// ==== factor ===================================================================================

bool TvxSqlCondFactor::Simplify() {
  bool changed = false;
  TvxSqlCondExp* inner = smParenthesised(this);
  if (inner != nullptr && inner->Terms.size() == 1 && inner->Terms[0]->Factors.size() == 1 &&
      inner->Terms[0]->Factors[0]->Predicate) {
    const TvxSqlCondFactor* only = inner->Terms[0]->Factors[0].get();
    std::unique_ptr<TvxSqlCP> copy = smClone(only->Predicate.get(), this);
    const uint8_t innerNot = only->Not;
    // A derived factor alone in its term: it stays derived (C546).
    const uint8_t innerDerived = only->Derived;
    std::vector<std::unique_ptr<TvxSqlSimpleExpression>> innerVia;
    for (auto& v : only->Via) innerVia.push_back(smClone(v.get(), this));
    Predicate = std::move(copy);
    if (innerDerived != 0) {
      Derived = innerDerived;
      Via = std::move(innerVia);
    }
    Not = static_cast<uint8_t>((Not != 0) != (innerNot != 0) ? 1 : 0);
    changed = true;
  } else if (Predicate) {
    changed = Predicate->Simplify();
  }
  // NOT a = b becomes a <> b; never with ALL/ANY, where the inverse of
  // "= ALL" is "<> ANY" and not "<> ALL".
  auto* p = vxSqlNodeAs<TvxSqlCPSimple>(Predicate.get());
  if (!changed && Not != 0 && p != nullptr && p->Relation >= vxsrEqual && p->Relation <= vxsrNotEqual &&
      !p->AllOrAny && p->Right) {
    p->Relation = vxSqlInvertRelation(p->Relation);
    p->Comparer.reset();
    p->ConstComparer.reset();
    Not = 0;
    changed = true;
  }
  return changed;
}

// ==== term =====================================================================================

TvxSqlNameClasses& TvxSqlCondTerm::ctNameClasses() {
  if (!nameClasses_) nameClasses_ = std::make_unique<TvxSqlNameClasses>();
  return *nameClasses_;
}

bool TvxSqlCondTerm::ctRemoveDuplicates() {
  if (Factors.size() < 2) return false;  // no names to number
  TvxSqlNameClasses& names = ctNameClasses();
  return smRemoveDuplicates(
      Factors, [&](const TvxSqlCondFactor* f) { return smFactorPrint(f, names); }, smMergeFactors);
}

bool TvxSqlCondTerm::ctSplitBetweenAt(size_t i) {
  TvxSqlCondFactor* f = Factors[i].get();
  auto* b = vxSqlNodeAs<TvxSqlCPBetween>(f->Predicate.get());
  if (b == nullptr || (b->Not != 0) != (f->Not != 0) || !b->Operand || !b->Lower || !b->Upper) return false;
  std::unique_ptr<TvxSqlCondFactor> lower = smComparison(this, b->Operand.get(), vxsrGreaterEqual, b->Lower.get());
  std::unique_ptr<TvxSqlCP> upper = smComparisonPredicate(f, b->Operand.get(), vxsrLessEqual, b->Upper.get());
  f->Predicate = std::move(upper);  // frees the BETWEEN
  f->Not = 0;
  Factors.insert(Factors.begin() + static_cast<std::ptrdiff_t>(i), std::move(lower));
  return true;
}

bool TvxSqlCondTerm::ctSplitBetween() {
  for (size_t i = 0; i < Factors.size(); ++i)
    if (ctSplitBetweenAt(i)) return true;
  return false;
}

bool TvxSqlCondTerm::Simplify() {
  if (ctRemoveDuplicates()) return true;
  for (size_t i = 0; i < Factors.size(); ++i) {
    // a. A positive BETWEEN splits into operand >= lower and operand <= upper.
    if (ctSplitBetweenAt(i)) return true;
    TvxSqlCondFactor* f = Factors[i].get();
    // b. A parenthesised AND-list is flattened into this term.
    TvxSqlCondExp* inner = smParenthesised(f);
    if (f->Not == 0 && inner != nullptr && inner->Terms.size() == 1 && !inner->Terms[0]->Factors.empty()) {
      const TvxSqlCondTerm* t = inner->Terms[0].get();
      std::vector<std::unique_ptr<TvxSqlCondFactor>> rest;
      for (size_t k = 1; k < t->Factors.size(); ++k) rest.push_back(smClone(t->Factors[k].get(), this));
      std::unique_ptr<TvxSqlCP> first = smClone(t->Factors[0]->Predicate.get(), f);
      const uint8_t firstNot = t->Factors[0]->Not;
      // Its derivation too (C546).
      const uint8_t firstDerived = t->Factors[0]->Derived;
      std::vector<std::unique_ptr<TvxSqlSimpleExpression>> firstVia;
      for (auto& v : t->Factors[0]->Via) firstVia.push_back(smClone(v.get(), f));
      f->Predicate = std::move(first);  // frees the parenthesised condition
      f->Not = firstNot;
      f->Derived = firstDerived;
      f->Via = std::move(firstVia);
      for (auto& r : rest) Factors.push_back(std::move(r));
      return true;
    }
    // c. The factor's own rewrite.
    if (f->Simplify()) return true;
  }
  if (DeriveImpliedRelations()) return true;
  // Nothing changed since the duplicates were looked for above.
  return false;
}

bool TvxSqlCondTerm::DeriveImpliedRelations() {
  // A relation passes on only through another factor: the one relation of
  // a lone factor (and its reverse, for two columns) derives nothing.
  if (Factors.size() < 2) return false;
  // The columns a relation passes through (C546), by their name keys.
  using TVia = std::vector<std::pair<uint64_t, TvxSqlSimpleExpression*>>;
  struct TRelation {
    uint8_t Operator;
    int32_t Other;                   // entry index, -1 for a value
    TvxSqlSimpleExpression* Value;   // the value expression, nil for a column
    bool Derived;
    TVia Via;
  };
  struct TEntry {
    TvxSqlSimpleExpression* Expression;  // the column as written
    std::vector<TRelation> Relations;
  };
  std::vector<TEntry> entries;
  std::vector<uint64_t> keys;  // of the entries
  // Entries by the numbers of their names (the same table and column names
  // as vxSqlSameText tells them).
  TvxSqlNameClasses& names = ctNameClasses();
  std::unordered_map<uint64_t, int32_t> byName;
  auto entryOf = [&](TvxSqlSimpleExpression* e, uint64_t key) {
    const auto at = byName.find(key);
    if (at != byName.end()) return at->second;
    entries.push_back(TEntry{e, {}});
    keys.push_back(key);
    const auto i = static_cast<int32_t>(entries.size() - 1);
    byName.emplace(key, i);
    return i;
  };
  // 1. The comparisons of the term (negated factors say nothing positive).
  // A relation to another column is listed once: a term simplified before
  // holds each derived pair both ways, and a second copy derives nothing.
  std::unordered_set<uint64_t> listed;  // entry, operator, other entry
  const auto addColumnRelation = [&](int32_t at, uint8_t op, int32_t other, const TVia& via) {
    const uint64_t key = (static_cast<uint64_t>(static_cast<uint32_t>(at)) << 40) | (static_cast<uint64_t>(op) << 32) |
                         static_cast<uint32_t>(other);
    if (listed.insert(key).second)
      entries[static_cast<size_t>(at)].Relations.push_back({op, other, nullptr, false, via});
  };
  TVia via;
  for (auto& f : Factors) {
    auto* p = vxSqlNodeAs<TvxSqlCPSimple>(f->Predicate.get());
    if (f->Not != 0 || p == nullptr || p->AllOrAny || !p->Right || p->Relation < vxsrEqual ||
        p->Relation > vxsrGreaterEqual)
      continue;
    // A derived factor's relation passes through the columns it rests on.
    via.clear();
    for (auto& v : f->Via) {
      uint64_t vk = 0;
      if (smQualifiedColumn(v.get(), names, vk)) via.emplace_back(vk, v.get());
    }
    uint64_t lk = 0, rk = 0;
    const bool leftColumn = smQualifiedColumn(p->Left.get(), names, lk);
    const bool rightColumn = smQualifiedColumn(p->Right.get(), names, rk);
    if (leftColumn && rightColumn) {
      const int32_t l = entryOf(p->Left.get(), lk);
      const int32_t r = entryOf(p->Right.get(), rk);
      if (l == r) continue;
      addColumnRelation(l, p->Relation, r, via);
      addColumnRelation(r, vxSqlSwapRelation(p->Relation), l, via);
    } else if (leftColumn) {
      entries[static_cast<size_t>(entryOf(p->Left.get(), lk))].Relations.push_back(
          {p->Relation, -1, p->Right.get(), false, via});
    } else if (rightColumn) {
      entries[static_cast<size_t>(entryOf(p->Right.get(), rk))].Relations.push_back(
          {vxSqlSwapRelation(p->Relation), -1, p->Left.get(), false, via});
    }
  }
  // 2. X = Y passes every relation of Y that does not lead back to X on to X.
  // A relation to another column (no value) is known by its operator and
  // column alone.
  const auto columnRelation = [](const TRelation& r) {
    return (static_cast<uint64_t>(r.Operator) << 32) | static_cast<uint32_t>(r.Other);
  };
  bool derived = false;
  std::unordered_set<uint64_t> knownColumns;
  for (size_t x = 0; x < entries.size(); ++x) {
    knownColumns.clear();
    for (const TRelation& mine : entries[x].Relations)
      if (mine.Other >= 0 && mine.Value == nullptr) knownColumns.insert(columnRelation(mine));
    const size_t own = entries[x].Relations.size();
    for (size_t k = 0; k < own; ++k) {
      if (entries[x].Relations[k].Operator != vxsrEqual || entries[x].Relations[k].Other < 0) continue;
      const TRelation eq = entries[x].Relations[k];
      // Y is another entry: X's new relations leave Y's list as it is.
      const std::vector<TRelation>& ofY = entries[static_cast<size_t>(eq.Other)].Relations;
      for (const TRelation& r : ofY) {
        if (r.Other == static_cast<int32_t>(x)) continue;
        bool known = false;
        if (r.Other >= 0 && r.Value == nullptr) {
          known = knownColumns.count(columnRelation(r)) != 0;
        } else {
          for (const TRelation& mine : entries[x].Relations)
            if (mine.Operator == r.Operator && mine.Other == r.Other && vxSqlNodesEqual(mine.Value, r.Value))
              known = true;
        }
        if (known) continue;
        // Through Y and whatever X = Y and Y's relation pass through.
        TVia through = eq.Via;
        const auto add = [&](uint64_t key, TvxSqlSimpleExpression* e) {
          if (std::none_of(through.begin(), through.end(), [&](const auto& v) { return v.first == key; }))
            through.emplace_back(key, e);
        };
        add(keys[static_cast<size_t>(eq.Other)], entries[static_cast<size_t>(eq.Other)].Expression);
        for (const auto& v : r.Via) add(v.first, v.second);
        entries[x].Relations.push_back({r.Operator, r.Other, r.Value, true, std::move(through)});
        if (r.Other >= 0 && r.Value == nullptr) knownColumns.insert(columnRelation(r));
        derived = true;
      }
    }
  }
  if (!derived) return false;
  // 3. Each derived relation becomes a factor unless an equal one exists.
  TPrintIndex prints;
  for (size_t i = 0; i < Factors.size(); ++i) prints.Add(i, smFactorPrint(Factors[i].get(), names));
  bool appended = false;
  for (const TEntry& e : entries)
    for (const TRelation& r : e.Relations) {
      if (!r.Derived) continue;
      const TvxSqlSimpleExpression* right =
          r.Other >= 0 ? entries[static_cast<size_t>(r.Other)].Expression : r.Value;
      if (right == nullptr) continue;
      std::unique_ptr<TvxSqlCondFactor> factor = smComparison(this, e.Expression, r.Operator, right);
      const uint64_t print = smFactorPrint(factor.get(), names);
      if (prints.Find(print, [&](size_t i) { return Factors[i]->IsEqual(factor.get()); })) continue;
      // C546: marked, with the columns it passes through besides its own.
      factor->Derived = vxsqlDerivedKnownVia;
      const uint64_t self = keys[static_cast<size_t>(&e - entries.data())];
      const uint64_t target = r.Other >= 0 ? keys[static_cast<size_t>(r.Other)] : 0;
      for (const auto& v : r.Via)
        if (v.first != self && !(r.Other >= 0 && v.first == target))
          factor->Via.push_back(smClone(v.second, factor.get()));
      Factors.push_back(std::move(factor));
      prints.Add(Factors.size() - 1, print);
      appended = true;
    }
  return appended;
}

bool TvxSqlCondTerm::HasDerived() const {
  return std::any_of(Factors.begin(), Factors.end(), [](const auto& f) { return f->Derived != 0; });
}

namespace {

// C546: whether a derived comparison holds wherever the relations it rests
// on hold, now that its operands' types are known. Comparisons of no text
// chain as they always did; one involving text chains only where all its
// operands compare alike.
bool smDerivedHolds(TvxSqlContext* context, TvxSqlCondFactor& f) {
  auto* p = vxSqlNodeAs<TvxSqlCPSimple>(f.Predicate.get());
  if (p == nullptr || !p->Left || !p->Right) return false;
  std::vector<TvxSqlSimpleExpression*> operands{p->Left.get(), p->Right.get()};
  for (auto& v : f.Via) {
    v->Unbind();  // bound afresh with the statement's tables
    operands.push_back(v.get());
  }
  std::vector<uint8_t> types;
  for (TvxSqlSimpleExpression* e : operands) types.push_back(e->GetResultType(context));
  if (std::none_of(types.begin(), types.end(), [](uint8_t t) { return vxSqlIsStringType(t); })) return true;
  if (f.Derived == vxsqlDerivedUnknownVia) return false;  // the chain of texts is not known
  std::vector<TvxSqlTextOperand> text;
  for (size_t i = 0; i < operands.size(); ++i) {
    TvxSqlSimpleExpression* e = operands[i];
    if (!vxSqlIsStringType(types[i])) return false;
    TvxSqlTextOperand o;
    o.Locale = e->GetLocaleDescriptor(context);
    TvxSqlFac* c = e->SingleFactor();
    if (c != nullptr && c->Negated == 0 && c->IsColumn()) {
      TvxSqlFieldProxy* field = e->GetFieldProxy(context);
      if (field == nullptr) return false;
      o.Column = true;
      o.Type = field->sfpGetRealType();
      o.Trims = field->sfpGetDecimals() != 0;
    } else if (i != 1) {
      return false;  // only the compared value may be other than a column
    }
    text.push_back(o);
  }
  return vxSqlTextsCompareAlike(text.data(), text.size());
}

}  // namespace

bool TvxSqlCondTerm::DropUnsoundDerived(TvxSqlContext* context) {
  const size_t before = Factors.size();
  Factors.erase(std::remove_if(Factors.begin(), Factors.end(),
                               [&](const std::unique_ptr<TvxSqlCondFactor>& f) {
                                 if (f->Derived == 0) return false;
                                 try {
                                   return !smDerivedHolds(context, *f);
                                 } catch (...) {
                                   return true;  // a derived filter that cannot be judged goes
                                 }
                               }),
                Factors.end());
  return Factors.size() != before;
}

// ==== condition ================================================================================

bool TvxSqlCondExp::ceRemoveDuplicates() {
  // Equal terms hold equal factors in the same places. C546: the term kept
  // stands for both, the wider of the two: a factor derived in either is
  // derived in the term kept (x OR (x AND d) is x).
  return smRemoveDuplicates(
      Terms, [](const TvxSqlCondTerm*) { return uint64_t{0}; },
      [](TvxSqlCondTerm& kept, TvxSqlCondTerm& removed) {
        for (size_t i = 0; i < kept.Factors.size() && i < removed.Factors.size(); ++i) {
          TvxSqlCondFactor& k = *kept.Factors[i];
          const TvxSqlCondFactor& r = *removed.Factors[i];
          if (k.Derived != 0 || r.Derived == 0) continue;
          k.Derived = r.Derived;
          for (auto& v : r.Via) k.Via.push_back(smClone(v.get(), &k));
        }
      });
}

bool TvxSqlCondExp::ceSplitBetween() {
  for (auto& term : Terms)
    if (term->ctSplitBetween()) return true;
  return false;
}

bool TvxSqlCondExp::Simplify() {
  if (Terms.size() > 30) return false;
  if (ceRemoveDuplicates()) return true;
  for (size_t i = 0; i < Terms.size(); ++i) {
    TvxSqlCondTerm* term = Terms[i].get();
    // a. (A AND B) alone in its term: its factors take the term's place.
    if (term->Factors.size() == 1 && term->Factors[0]->Not == 0) {
      TvxSqlCondExp* inner = smParenthesised(term->Factors[0].get());
      if (inner != nullptr && inner->Terms.size() == 1) {
        TvxSqlNodeVector<std::unique_ptr<TvxSqlCondFactor>> copies;
        for (auto& f : inner->Terms[0]->Factors) copies.push_back(smClone(f.get(), term));
        term->Factors = std::move(copies);
        return true;
      }
    }
    // b. The term's own rewrite.
    if (term->Simplify()) return true;
    // c. X AND (Y OR Z) distributes into (Y AND X) OR (Z AND X).
    for (size_t k = 0; k < term->Factors.size(); ++k) {
      TvxSqlCondFactor* f = term->Factors[k].get();
      TvxSqlCondExp* inner = f->Not == 0 ? smParenthesised(f) : nullptr;
      if (inner == nullptr || inner->MayBeCorrelated()) continue;
      for (auto& innerTerm : inner->Terms) {
        auto t = std::make_unique<TvxSqlCondTerm>(this);
        for (auto& x : innerTerm->Factors) t->Factors.push_back(smClone(x.get(), t.get()));
        for (size_t m = 0; m < term->Factors.size(); ++m)
          if (m != k) t->Factors.push_back(smClone(term->Factors[m].get(), t.get()));
        Terms.push_back(std::move(t));
      }
      Terms.erase(Terms.begin() + static_cast<std::ptrdiff_t>(i));
      return true;
    }
  }
  if (ceRemoveDuplicates()) return true;
  // Absorption: A OR (A AND B) is A.
  for (size_t a = 0; a < Terms.size(); ++a)
    for (size_t b = 0; b < Terms.size(); ++b) {
      if (a == b || Terms[b]->Factors.size() <= Terms[a]->Factors.size()) continue;
      bool absorbed = true;
      for (auto& fa : Terms[a]->Factors)
        // An original factor of A is implied only by an original one of B (C546).
        if (std::none_of(Terms[b]->Factors.begin(), Terms[b]->Factors.end(),
                         [&](const std::unique_ptr<TvxSqlCondFactor>& fb) {
                           return (fa->Derived == 0 ? fb->Derived == 0 : true) && fa->IsEqual(fb.get());
                         }))
          absorbed = false;
      if (absorbed) {
        Terms.erase(Terms.begin() + static_cast<std::ptrdiff_t>(b));
        return true;
      }
    }
  return false;
}
