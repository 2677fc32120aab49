// Joined table expressions: binding of both sides, the join's column list
// (merged columns of NATURAL and USING joins), column lookup inside and
// around the join, and the join result.
#include <algorithm>

#include "vxllUtils.h"
#include "vxsdFieldType.h"
#include "vxsqlBaseScript.h"
#include "vxsqlBaseStream.h"
#include "vxsqlCondExp.h"
#include "vxsqlCondExpTypes.h"
#include "vxsqlCondition.h"
#include "vxsqlProxies.h"
#include "vxsqlProxiesFieldDefs.h"
#include "vxsqlProxiesTable.h"
#include "vxsqlSimpleFunc.h"
#include "vxsqlTableExp.h"
#include "vxsqlTableExpHelpers.h"

using namespace vxsqlq;

// ---- USING items ------------------------------------------------------------------------------

void TvxSqlUsingItem::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  Name.Set(static_cast<const TvxSqlUsingItem&>(source).Name.Get());
}

bool TvxSqlUsingItem::IsEqual(const TvxSqlNode* other) const {
  return other && &other->GetClassInfo() == &GetClassInfo() &&
         vxSqlSameText(Name.Get(), static_cast<const TvxSqlUsingItem*>(other)->Name.Get());
}

void TvxSqlUsingItem::LoadFromStream(TvxSqlPSMReader& reader) { Name.Set(reader.ReadString()); }
void TvxSqlUsingItem::SaveToStream(TvxSqlPSMWriter& writer) const { writer.WriteString(Name.Get()); }
void TvxSqlUsingItem::GetSQL(std::u16string& text) const { text = vxSqlWide(" " + Name.Get()); }
void TvxSqlUsingItem::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool) {
  callback(userData, this, data);
}

bool TvxSqlUsingList::Contains(const std::string& name) const {
  for (int32_t i = 0; i < snlGetCount(); ++i)
    if (vxSqlSameText(GetItem(i)->Name.Get(), name)) return true;
  return false;
}

void TvxSqlUsingList::AddName(const std::string& name) {
  auto* item = new TvxSqlUsingItem(GetItemParent());
  item->Name.Set(name);
  Add(item);
}

void TvxSqlUsingList::GetSQL(std::u16string& text) const {
  std::u16string r;
  for (int32_t i = 0; i < snlGetCount(); ++i) {
    std::u16string t;
    snlGetItem(i)->GetSQL(t);
    if (i > 0) r += u",";
    r += t;
  }
  text = r;
}

// ---- construction, copy, text, stream -----------------------------------------------------------

TvxSqlJoinTableExp::TvxSqlJoinTableExp(TvxSqlNode* parent, IvxSqlLockContainer* container)
    : TvxSqlLockNode(parent, container) {}

TvxSqlJoinTableExp::~TvxSqlJoinTableExp() {
  try {
    Reset();
  } catch (...) {
    // A destructor never raises.
  }
}

TvxSqlTableRef* TvxSqlJoinTableExp::sjEnsureLeft() {
  if (!Left) Left = std::make_unique<TvxSqlTableRef>(this);
  return Left.get();
}

TvxSqlTableRef* TvxSqlJoinTableExp::sjEnsureRight() {
  if (!Right) Right = std::make_unique<TvxSqlTableRef>(this);
  return Right.get();
}

void TvxSqlJoinTableExp::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlJoinTableExp&>(source);
  Reset();
  Kind = s.Kind;
  Natural = s.Natural;
  Left.reset(s.Left ? static_cast<TvxSqlTableRef*>(s.Left->Clone(this).release()) : nullptr);
  Right.reset(s.Right ? static_cast<TvxSqlTableRef*>(s.Right->Clone(this).release()) : nullptr);
  OnCondition = CloneCond(s.OnCondition.get(), this);
  UsingList.reset(s.UsingList ? static_cast<TvxSqlUsingList*>(s.UsingList->Clone(this).release()) : nullptr);
}

bool TvxSqlJoinTableExp::IsEqual(const TvxSqlNode* other) const {
  if (!other || &other->GetClassInfo() != &GetClassInfo()) return false;
  const auto* o = static_cast<const TvxSqlJoinTableExp*>(other);
  return Kind == o->Kind && Natural == o->Natural && vxSqlNodesEqual(Left.get(), o->Left.get()) &&
         vxSqlNodesEqual(Right.get(), o->Right.get()) && vxSqlNodesEqual(OnCondition.get(), o->OnCondition.get()) &&
         vxSqlNodesEqual(UsingList.get(), o->UsingList.get());
}

void TvxSqlJoinTableExp::LoadFromStream(TvxSqlPSMReader& reader) {
  Kind = static_cast<uint8_t>(reader.ReadInteger());
  if (Kind > 4) throw EvxSqlPSMException::CreateMsg("Invalid join kind in stream");
  Natural = reader.ReadBoolean();
  Left = reader.ReadNodeAs<TvxSqlTableRef>(this);
  Right = reader.ReadNodeAs<TvxSqlTableRef>(this);
  OnCondition.reset();
  if (reader.ReadBoolean()) OnCondition = reader.ReadNodeAs<TvxSqlCondExp>(this);
  UsingList.reset();
  if (reader.ReadBoolean()) UsingList = reader.ReadNodeAs<TvxSqlUsingList>(this);
}

void TvxSqlJoinTableExp::SaveToStream(TvxSqlPSMWriter& writer) const {
  writer.WriteInteger(Kind);
  writer.WriteBoolean(Natural);
  writer.WriteNode(*Left);
  writer.WriteNode(*Right);
  writer.WriteBoolean(OnCondition != nullptr);
  if (OnCondition) writer.WriteNode(*OnCondition);
  writer.WriteBoolean(UsingList != nullptr);
  if (UsingList) writer.WriteNode(*UsingList);
}

void TvxSqlJoinTableExp::GetSQL(std::u16string& text) const {
  std::u16string t, part;
  if (Left) Left->GetSQL(part);
  t = u" " + part;
  if (Kind == 0) {
    t += u" CROSS JOIN ";
  } else {
    if (Natural) t += u" NATURAL";
    static const char16_t* const kinds[] = {u"", u" INNER", u" LEFT OUTER", u" RIGHT OUTER", u" FULL OUTER"};
    t += kinds[Kind <= 4 ? Kind : 1];
    t += u" JOIN";
  }
  if (Right) {
    Right->GetSQL(part);
    t += part;
  }
  if (OnCondition) {
    OnCondition->GetSQL(part);
    t += u" ON" + part;
  }
  if (UsingList) {
    UsingList->GetSQL(part);
    t += u" USING (" + part + u")";
  }
  text = t;
}

void TvxSqlJoinTableExp::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) {
  callback(userData, this, data);
  if (Left) Left->EnumNodes(callback, userData, data, deep);
  if (Right) Right->EnumNodes(callback, userData, data, deep);
  if (OnCondition) OnCondition->EnumNodes(callback, userData, data, deep);
  if (UsingList) UsingList->EnumNodes(callback, userData, data, deep);
}

// ---- binding ------------------------------------------------------------------------------------

namespace {

std::string SideName(TvxSqlTableRef* r) { return !r->GetAlias().empty() ? r->GetAlias() : r->GetTableName(); }

// The value expression of one side's column, already bound to the field.
std::unique_ptr<TvxSqlSimpleExpression> SideColumn(TvxSqlNode* parent, const std::string& side,
                                                   TvxSqlFieldProxy* field) {
  auto e = MakeColumnExpression(parent, side, field->sfpGetName());
  auto* fac = static_cast<TvxSqlFacColumn*>(e->SingleFactor());
  fac->Ref()->sfrSetField(field);
  fac->Ref()->Resolved = 1;
  fac->Ref()->ResultType = field->sfpGetRealType();
  fac->Ref()->ResultSize = field->sfpGetUnits();
  fac->Ref()->ResultDecimals = field->sfpGetDecimals();
  return e;
}

bool SameFamily(uint8_t a, uint8_t b) {
  return (vxSqlIsNumericType(a) && vxSqlIsNumericType(b)) || (vxSqlIsStringType(a) && vxSqlIsStringType(b));
}

// True when the right field dominates the pair.
bool RightDominates(TvxSqlFieldProxy* l, TvxSqlFieldProxy* r) {
  const uint8_t lt = l->sfpGetRealType(), rt = r->sfpGetRealType();
  if (lt == rt || !SameFamily(lt, rt)) return false;
  return vxSqlResultType(lt, rt) != lt;
}

std::unique_ptr<TvxSqlCondFactor> EqualityFactor(TvxSqlCondTerm* term, const std::string& leftName,
                                                 TvxSqlFieldProxy* l, const std::string& rightName,
                                                 TvxSqlFieldProxy* r) {
  auto factor = std::make_unique<TvxSqlCondFactor>(term);
  auto cp = std::make_unique<TvxSqlCPSimple>(factor.get());
  cp->Relation = 1;
  cp->Left = SideColumn(cp.get(), leftName, l);
  cp->Right = SideColumn(cp.get(), rightName, r);
  factor->SetPredicate(std::move(cp));
  return factor;
}

}  // namespace

int32_t TvxSqlJoinTableExp::sjIndexOfColumn(const std::string& name) const {
  for (size_t i = 0; i < columns_.size(); ++i)
    if (vxSqlSameText(columns_[i].Name, name)) return static_cast<int32_t>(i);
  return -1;
}

void TvxSqlJoinTableExp::sjTableChanged(void* data, TvxSqlTableProxy*) {
  auto* self = static_cast<TvxSqlJoinTableExp*>(data);
  IvxSqlLockContainer* c = self->GetLockContainer();
  c->Lock();
  try {
    if (c->GetUseCount() == 0) self->Reset();
  } catch (...) {
    c->Unlock();
    throw;
  }
  c->Unlock();
}

namespace {

// The join expression a side is (within parentheses too, and not renamed
// by a column list, whose copy the side reads), else nil.
TvxSqlJoinTableExp* SideJoin(TvxSqlTableRef* side) {
  TvxSqlTableExp* e = side && !side->GetColumnNames() ? side->GetTableExp() : nullptr;
  while (e && e->Terms.empty() && !e->Join && e->Nested) e = e->Nested.get();
  return e && e->Terms.empty() ? e->Join.get() : nullptr;
}

}  // namespace

TvxSqlTableProxy* TvxSqlJoinTableExp::sjOpenSide(TvxSqlTableRef* side, TvxSqlContext* context) {
  if (TvxSqlJoinTableExp* join = deferSides_ ? SideJoin(side) : nullptr) {
    join->deferred_ = true;
    join->Evaluate(false, context);
    // A join that reads the outer query's rows (refreshed per use) is
    // opened as before.
    if (join->sjGetResult() && !join->GetRefreshCallback()) return join->sjGetResult();
  }
  return side->FindTableProxy(context, this, side->GetTableName());
}

void TvxSqlJoinTableExp::sjFillDeferredSides(TvxSqlContext* context, bool conditionOnly) {
  if (!deferSides_) return;
  for (TvxSqlTableRef* side : {Left.get(), Right.get()}) {
    TvxSqlJoinTableExp* join = SideJoin(side);
    TvxSqlTableProxy* table = side == Left.get() ? leftTable_ : rightTable_;
    if (!join || !table || join->sjGetResult() != table || join->sjIsFilled()) continue;
    std::vector<bool> read(join->columns_.size(), !conditionOnly);
    // The condition's columns of the side (a column it reads otherwise,
    // or cannot name, has every column filled).
    for (TvxSqlCondExp* condition : {OnCondition.get(), generated_.get()}) {
      if (!condition || !conditionOnly) continue;
      condition->EnumNodes(
          [&](void*, TvxSqlNode* n, void*) {
            if (!n->InheritsFrom(TvxSqlFieldRef::ClassInfo())) return;
            TvxSqlFieldProxy* f = static_cast<TvxSqlFieldRef*>(n)->GetField(context, false);
            if (!f) {
              read.assign(read.size(), true);
            } else if (f->GetOwner() == table) {
              const auto at = static_cast<size_t>(f->GetFieldNumber());
              if (at < read.size()) read[at] = true;
            }
          },
          nullptr, nullptr, true);
    }
    const TUse use(join);
    TvxSqlTableProxy* reuse = join->result_;
    join->result_ = nullptr;
    // sjBuild fills the proxy again (the same object this join reads).
    join->sjBuild(true, context, reuse, &read);
    join->filled_ = std::find(read.begin(), read.end(), false) == read.end();
  }
}

void TvxSqlJoinTableExp::Bind(TvxSqlContext* context) {
  if (bound_ || binding_) return;
  binding_ = true;
  struct TDone {
    bool& Flag;
    ~TDone() { Flag = false; }
  } done{binding_};
  outerReference_ = false;
  if (!Left || !Right) StatementError("ON or USING clause expected");
  if (Natural && OnCondition) StatementError("ON clause on natural joins not allowed");
  if (Natural && UsingList) StatementError("USING clause on natural joins not allowed");
  if (!Natural && Kind != 0 && !OnCondition && !UsingList) StatementError("ON or USING clause expected");
  if (OnCondition)
    OnCondition->EnumNodes(
        [](void*, TvxSqlNode* n, void*) {
          if (n->InheritsFrom(TvxSqlFieldRef::ClassInfo())) static_cast<TvxSqlFieldRef*>(n)->Unbind();
        },
        nullptr, nullptr, true);
  const std::string leftName = SideName(Left.get()), rightName = SideName(Right.get());
  if (!leftName.empty() && vxSqlSameText(leftName, rightName))
    StatementError(vxFormat("Ambiguous table reference:%s%s", rightName.c_str(), Right->GetAlias().empty()
                                                                                    ? ""
                                                                                    : ""));
  leftTable_ = sjOpenSide(Left.get(), context);
  if (!leftTable_) RaiseCannotOpenTable(Left->GetTableName());
  rightTable_ = sjOpenSide(Right.get(), context);
  if (!rightTable_) RaiseCannotOpenTable(Right->GetTableName());
  leftRefresh_ = Left->GetTableExp() ? Left->GetTableExp()->GetRefreshCallback() : TvxSqlRefreshCallback();
  rightRefresh_ = Right->GetTableExp() ? Right->GetTableExp()->GetRefreshCallback() : TvxSqlRefreshCallback();

  columns_.clear();
  generated_.reset();
  auto addField = [&](const std::string& name, TvxSqlFieldProxy* f) {
    TColumn c;
    c.Name = name;
    c.Field = f;
    columns_.push_back(std::move(c));
  };
  auto coalesce = [&](TvxSqlFieldProxy* l, TvxSqlFieldProxy* r) {
    // COALESCE of the two columns, the dominant one first.
    const bool rightFirst = RightDominates(l, r);
    TColumn c;
    c.Name = l->sfpGetName();
    c.CoalesceLeft = l;
    c.CoalesceRight = r;
    c.Expression = std::make_unique<TvxSqlSimpleExpression>(this);
    auto term = std::make_unique<TvxSqlTerm>(c.Expression.get());
    auto fac = std::make_unique<TvxSqlFacFunc>(term.get());
    auto fn = std::make_unique<TvxSqlsfCoalesce>(fac.get());
    fn->AddArgument(SideColumn(fn.get(), rightFirst ? rightName : leftName, rightFirst ? r : l));
    fn->AddArgument(SideColumn(fn.get(), rightFirst ? leftName : rightName, rightFirst ? l : r));
    fac->SetOperand(std::move(fn));
    term->AddFactor(std::move(fac));
    c.Expression->AddTerm(std::move(term));
    columns_.push_back(std::move(c));
  };
  if (Natural || UsingList) {
    generated_ = std::make_unique<TvxSqlCondExp>(this);
    auto term = std::make_unique<TvxSqlCondTerm>(generated_.get());
    if (Natural) {
      for (int32_t i = 0; i < leftTable_->stpGetFieldCount(); ++i) {
        TvxSqlFieldProxy* l = leftTable_->stpGetField(i);
        TvxSqlFieldProxy* r = rightTable_->FieldByName(l->sfpGetName());
        if (!r) continue;
        l->Merged = true;
        r->Merged = true;
        term->AddFactor(EqualityFactor(term.get(), leftName, l, rightName, r));
        if (Kind == 3)
          addField(l->sfpGetName(), r);
        else if (Kind == 4)
          coalesce(l, r);
        else
          addField(l->sfpGetName(), RightDominates(l, r) ? r : l);
      }
    } else {
      for (int32_t u = 0; u < UsingList->snlGetCount(); ++u) {
        const std::string name = UsingList->GetItem(u)->Name.Get();
        TvxSqlFieldProxy* l = leftTable_->FieldByName(name);
        if (!l) RaiseUnknownQualifiedColumn(leftName, name);
        TvxSqlFieldProxy* r = rightTable_->FieldByName(name);
        if (!r) RaiseUnknownQualifiedColumn(rightName, name);
        l->Merged = true;
        r->Merged = true;
        if (auto* select = snGetOwnerSelect(); select && vxSqlNodeIs(select, &TvxSqlSELECT::ClassInfo())) {
          auto* s = static_cast<TvxSqlSELECT*>(select);
          for (TvxSqlTableRef* side : {Left.get(), Right.get()}) {
            for (const std::string& sn : {side->GetAlias(), side->GetTableName()}) {
              if (sn.empty() || !s->SelectionList) continue;
              for (int32_t k = 0; k < s->SelectionList->snlGetCount(); ++k) {
                TvxSqlSelection* item = s->SelectionList->GetItem(k);
                if (item->Expression && item->Expression->ReferencesColumn(sn, name) &&
                    item->Expression->ReferencesTable(sn))
                  throw EvxBaseException::CreateMsg("Qualified selection reference of field used in using clause is "
                                                    "not allowed (" +
                                                    sn + "." + name + ")!");
              }
              if (s->GroupColumnList)
                for (int32_t k = 0; k < s->GroupColumnList->snlGetCount(); ++k)
                  if (vxSqlSameText(NodeText(s->GroupColumnList->GetItem(k)), side->GetTableName() + "." + name))
                    throw EvxBaseException::CreateMsg("Qualified grouping reference of field used in using clause "
                                                      "is not allowed (" +
                                                      side->GetTableName() + "." + name + ")!");
            }
          }
        }
        term->AddFactor(EqualityFactor(term.get(), leftName, l, rightName, r));
        l->PartnerField = r;
        r->PartnerField = l;
        if (Kind == 3)
          addField(name, r);
        else
          coalesce(l, r);
      }
    }
    if (term->GetFactorCount() > 0) {
      generated_->AddTerm(std::move(term));
      generated_->CheckType(context, 0);
    } else {
      generated_.reset();
    }
    const int32_t usingCount = UsingList ? UsingList->snlGetCount() : 0;
    for (int32_t i = 0; i < leftTable_->stpGetFieldCount(); ++i) {
      TvxSqlFieldProxy* l = leftTable_->stpGetField(i);
      if (sjIndexOfColumn(l->sfpGetName()) < 0) addField(l->sfpGetName(), l);
    }
    for (int32_t i = 0; i < rightTable_->stpGetFieldCount(); ++i) {
      TvxSqlFieldProxy* r = rightTable_->stpGetField(i);
      const std::string name = r->sfpGetName();
      const int32_t at = sjIndexOfColumn(name);
      if (at < 0) {
        addField(name, r);
      } else if (UsingList && !UsingList->Contains(name) && at >= usingCount) {
        std::string candidate;
        for (int32_t n = 2;; ++n) {
          candidate = name + "_" + std::to_string(n);
          if (sjIndexOfColumn(candidate) < 0) break;
        }
        addField(candidate, r);
      }
    }
  } else {
    for (int32_t i = 0; i < leftTable_->stpGetFieldCount(); ++i)
      addField(leftTable_->stpGetField(i)->sfpGetName(), leftTable_->stpGetField(i));
    for (int32_t i = 0; i < rightTable_->stpGetFieldCount(); ++i) {
      TvxSqlFieldProxy* r = rightTable_->stpGetField(i);
      std::string name = r->sfpGetName();
      if (sjIndexOfColumn(name) >= 0) {
        const std::string base = rightTable_->GetTableName().empty() ? name : rightTable_->GetTableName() + "." + name;
        name = base;
        for (int32_t n = 2; sjIndexOfColumn(name) >= 0; ++n) name = base + "_" + std::to_string(n);
      }
      addField(name, r);
    }
    if (OnCondition && OnCondition->GetResultType(context) != vxtBoolean)
      throw EvxBaseException::CreateMsgFmt("An ON condition of a JOIN must be an expression of Boolean type: \"%s\"",
                                           NodeText(OnCondition.get()).c_str());
  }
  leftTable_->AddNotifyObject(&TvxSqlJoinTableExp::sjTableChanged, this);
  rightTable_->AddNotifyObject(&TvxSqlJoinTableExp::sjTableChanged, this);
  bound_ = true;
}

void TvxSqlJoinTableExp::Reset() {
  deferSides_ = deferred_ = false;
  columns_.clear();
  if (OnCondition) OnCondition->Unbind();
  if (leftTable_) leftTable_->RemoveNotifyObject(&TvxSqlJoinTableExp::sjTableChanged, this);
  if (rightTable_) rightTable_->RemoveNotifyObject(&TvxSqlJoinTableExp::sjTableChanged, this);
  leftTable_ = nullptr;
  rightTable_ = nullptr;
  leftRefresh_ = nullptr;
  rightRefresh_ = nullptr;
  sjReleaseRowBuilder();
  generated_.reset();
  TvxSqlTableProxy* r = result_;
  result_ = nullptr;
  filled_ = false;
  FreeIfOwned(r, this);
  if (Left) Left->Unbind();
  if (Right) Right->Unbind();
  bound_ = false;
  usesSystemTable_ = -1;
}

// ---- column lookup -------------------------------------------------------------------------------

TvxSqlFieldProxy* TvxSqlJoinTableExp::ResolveField(TvxSqlContext* context, bool inAggregate,
                                                   const std::string& tableName, const std::string& columnName,
                                                   TvxSqlPosition position, TvxSqlNode* requestingNode,
                                                   uint8_t outer, bool& resolvedOuter, bool raiseIfUnknown) {
  auto askParent = [&](bool raise) -> TvxSqlFieldProxy* {
    if (!GetParent()) {
      if (!raise) return nullptr;
      if (tableName.empty()) RaiseUnknownColumn(columnName + position.Text());
      RaiseUnknownQualifiedColumn(tableName, columnName + position.Text());
    }
    return GetParent()->ResolveField(context, inAggregate, tableName, columnName, position, requestingNode, 2,
                                     resolvedOuter, raise);
  };
  if (!tableName.empty() && (Natural || (UsingList && UsingList->Contains(columnName)))) {
    if (raiseIfUnknown) RaiseUnknownQualifiedColumn(tableName, columnName + position.Text());
    return nullptr;
  }
  const TUse use(this);
  Bind(context);
  if (tableName.empty()) {
    TvxSqlFieldProxy* l = leftTable_->FieldByName(columnName);
    TvxSqlFieldProxy* r = rightTable_->FieldByName(columnName);
    if (l && r && !Natural && !UsingList)
      throw EvxBaseException::CreateMsgFmt(
          "Ambiguous column reference: Field \"%s\" - member of (%s)", columnName.c_str(),
          (leftTable_->GetTableName() + "(" + leftTable_->GetCorrelationName() + ") / " + rightTable_->GetTableName() +
           "(" + rightTable_->GetCorrelationName() + ")")
              .c_str());
    if (r) return r;
    if (l) return l;
    return askParent(raiseIfUnknown);
  }
  if (outer == 1 && (vxSqlSameText(tableName, Left->GetAlias()) || vxSqlSameText(tableName, Right->GetAlias()))) {
    if (raiseIfUnknown)
      throw EvxBaseException::CreateMsg("Invalid reference to table alias: " + tableName + "." + columnName);
    return nullptr;
  }
  for (TvxSqlTableRef* side : {Left.get(), Right.get()}) {
    TvxSqlTableProxy* sideTable = side == Left.get() ? leftTable_ : rightTable_;
    // A side named by the qualifier is the table Bind opened: opening it
    // again would run a set operation of a derived table once more and
    // free the result this join holds.
    const bool named = vxSqlSameText(tableName, side->GetAlias()) || vxSqlSameText(tableName, side->GetTableName());
    TvxSqlTableProxy* t = named ? sideTable : side->FindTableProxy(context, this, tableName);
    if (!t) continue;
    if (t != sideTable) {
      TvxSqlFieldProxy* inner = t->FieldByName(columnName);
      if (inner)
        if (TvxSqlFieldProxy* mapped = side->MapInnerField(context, inner)) return mapped;
      continue;
    }
    if (TvxSqlFieldProxy* f = t->FieldByName(columnName)) return f;
    return GetParent() ? askParent(false) : (raiseIfUnknown ? askParent(true) : nullptr);
  }
  if (!GetParent()) return askParent(raiseIfUnknown);
  bool outerFlag = false;
  TvxSqlFieldProxy* f = GetParent()->ResolveField(context, inAggregate, tableName, columnName, position,
                                                  requestingNode, 2, outerFlag, false);
  outerReference_ = f != nullptr;
  resolvedOuter = outerFlag;
  return f;
}

TvxSqlFieldProxy* TvxSqlJoinTableExp::ResolveQualifiedColumn(TvxSqlContext* context, const std::string& qualifier,
                                                             const std::string& column) {
  const TUse use(this);
  Bind(context);
  TvxSqlFieldProxy* found = nullptr;
  if (!qualifier.empty()) {
    if (UsingList && UsingList->Contains(column)) return nullptr;
    // A side the qualifier names answers from the table Bind opened (see
    // ResolveField); nested joins and derived tables are asked.
    auto sideColumn = [&](TvxSqlTableRef* side, TvxSqlTableProxy* table) -> TvxSqlFieldProxy* {
      const bool named = vxSqlSameText(qualifier, side->GetAlias()) ||
                         (side->GetAlias().empty() && !side->GetTableName().empty() &&
                          vxSqlSameText(qualifier, side->GetTableName()));
      if (named) return table ? table->FieldByName(column) : nullptr;
      return side->ResolveQualifiedColumn(context, qualifier, column);
    };
    found = sideColumn(Left.get(), leftTable_);
    if (!found) found = sideColumn(Right.get(), rightTable_);
    if (Natural && found) {
      TvxSqlTableProxy* other = found->GetOwner() == leftTable_ ? rightTable_ : leftTable_;
      if (other && other->FieldByName(column)) return nullptr;
    }
    if (!found) return nullptr;
    Evaluate(false, context);
    for (size_t i = 0; i < columns_.size(); ++i) {
      const TColumn& c = columns_[i];
      if (c.Field == found || (c.Field && c.Field->PartnerField == found) ||
          (Kind == 4 && (c.CoalesceLeft == found || c.CoalesceRight == found)))
        return result_ ? result_->stpGetField(static_cast<int32_t>(i)) : nullptr;
    }
    return nullptr;
  }
  if (TvxSqlFieldProxy* l = leftTable_->FieldByName(column)) return l;
  if (TvxSqlFieldProxy* r = rightTable_->FieldByName(column)) return r;
  RaiseUnknownColumn(column);
}

TvxSqlTableProxy* TvxSqlJoinTableExp::FindTableProxy(TvxSqlContext* context, TvxSqlNode* requester,
                                                     const std::string& name) {
  if (TvxSqlTableProxy* p = Left->FindTableProxy(context, requester, name)) return p;
  return Right->FindTableProxy(context, requester, name);
}

TvxSqlFieldProxy* TvxSqlJoinTableExp::MapInnerField(TvxSqlFieldProxy* field, TvxSqlContext* context) {
  auto position = [&](TvxSqlFieldProxy* f) -> int32_t {
    for (size_t i = 0; i < columns_.size(); ++i)
      if (columns_[i].Field == f) return static_cast<int32_t>(i);
    return -1;
  };
  int32_t at = position(field);
  if (at < 0)
    if (TvxSqlFieldProxy* m = Left->MapInnerField(context, field)) at = position(m);
  if (at < 0)
    if (TvxSqlFieldProxy* m = Right->MapInnerField(context, field)) at = position(m);
  if (at < 0) return nullptr;
  Evaluate(!deferred_, context);  // a deferred result is filled when read
  return result_ ? result_->stpGetField(at) : nullptr;
}

TvxSqlTableProxy* TvxSqlJoinTableExp::CollectColumnsOf(const std::string& name, std::vector<TvxSqlFieldProxy*>& list,
                                                       TvxSqlContext* context) {
  for (TvxSqlTableRef* side : {Left.get(), Right.get()}) {
    if (!vxSqlSameText(name, side->GetAlias()) && !vxSqlSameText(name, side->GetTableName())) continue;
    Evaluate(true, context);
    for (const TColumn& c : columns_) {
      if (!c.Field) continue;
      const bool fromSide = side->OwnsProxy(c.Field->GetOwner()) ||
                            (c.Field->PartnerField && side->OwnsProxy(c.Field->PartnerField->GetOwner()));
      if (fromSide) list.push_back(c.Field);
    }
    return result_;
  }
  for (TvxSqlTableRef* side : {Left.get(), Right.get()})
    if (TvxSqlJoinTableExp* j = side->GetJoin())
      if (TvxSqlTableProxy* p = j->CollectColumnsOf(name, list, context)) return p;
  return nullptr;
}

bool TvxSqlJoinTableExp::DependsOn(TvxSqlContext* context, TvxSqlTableProxy* table) {
  return (generated_ && generated_->DependsOn(context, table)) || (OnCondition && OnCondition->DependsOn(context, table));
}

bool TvxSqlJoinTableExp::Simplify() {
  if (Left && Left->Simplify()) return true;
  if (Right && Right->Simplify()) return true;
  // The ON condition keeps its form but for a BETWEEN, whose comparisons
  // may bound a key range of the inner table (a row range of the planned
  // outer join).
  return OnCondition && OnCondition->ceSplitBetween();
}

bool TvxSqlJoinTableExp::ReferencesTable(const std::string& name) {
  return (Left && Left->ReferencesTable(name)) || (Right && Right->ReferencesTable(name)) ||
         (OnCondition && OnCondition->ReferencesTable(name));
}

bool TvxSqlJoinTableExp::ReferencesColumn(const std::string& table, const std::string& column) {
  return (Left && Left->ReferencesColumn(table, column)) || (Right && Right->ReferencesColumn(table, column)) ||
         (OnCondition && OnCondition->ReferencesColumn(table, column));
}

bool TvxSqlJoinTableExp::DependsOnContext(TvxSqlContext*) {
  bool depends = false;
  if (OnCondition)
    OnCondition->EnumNodes(
        [&](void*, TvxSqlNode* n, void*) {
          if (n->InheritsFrom(TvxSqlFieldRef::ClassInfo()) && static_cast<TvxSqlFieldRef*>(n)->DependsOnContext())
            depends = true;
        },
        nullptr, nullptr, false);
  return depends;
}

bool TvxSqlJoinTableExp::UsesTemporaryTable() {
  return (Left && Left->UsesTemporaryTable()) || (Right && Right->UsesTemporaryTable());
}

bool TvxSqlJoinTableExp::OwnsProxy(TvxSqlTableProxy* proxy) {
  return proxy && (proxy == result_ || (Left && Left->OwnsProxy(proxy)) || (Right && Right->OwnsProxy(proxy)));
}

TvxSqlRefreshCallback TvxSqlJoinTableExp::GetRefreshCallback() {
  if (!outerReference_ &&
      !HasAncestorNamed(this, {"TvxSqlCREATEPROC", "TvxSqlCREATEFUNC", "TvxSqlCREATETRIGGER", "TvxSqlWHILE",
                               "TvxSqlREPEAT"}))
    return nullptr;
  return [this](TvxSqlContext* context) {
    filled_ = false;
    Evaluate(true, context);
    filled_ = true;
  };
}

bool TvxSqlJoinTableExp::UsesSystemTable() {
  if (usesSystemTable_ >= 0) return usesSystemTable_ != 0;
  bool uses = false;
  TvxSqlNode* root = GetRootNode();
  if (root)
    root->EnumNodes(
        [&](void*, TvxSqlNode* n, void*) {
          if (n->InheritsFrom(TvxSqlTableRef::ClassInfo())) {
            TvxSqlTableProxy* p = static_cast<TvxSqlTableRef*>(n)->GetHeldProxy();
            if (p && p->SystemTable) uses = true;
          }
        },
        nullptr, nullptr, true);
  usesSystemTable_ = uses ? 1 : 0;
  return uses;
}

bool TvxSqlJoinTableExp::HasAmbiguousColumn(const std::string& name) {
  // A USING column is merged into one column, like a NATURAL join's.
  if (Natural || !Left || !Right || (UsingList && UsingList->Contains(name))) return false;
  TvxSqlTableProxy* l = Left->GetHeldProxy();
  TvxSqlTableProxy* r = Right->GetHeldProxy();
  return l && r && l->FieldByName(name) && r->FieldByName(name);
}

// ---- the result ---------------------------------------------------------------------------------

void TvxSqlJoinTableExp::Evaluate(bool fill, TvxSqlContext* context) {
  const TUse use(this);
  Bind(context);
  TvxSqlTableProxy* reuse = nullptr;
  if (fill && result_ && !filled_) {
    reuse = result_;
    result_ = nullptr;
  }
  if (!result_) {
    // sjBuild takes the proxy handed for reuse: it fills it again, or frees
    // it with the partial result on a failure.
    sjBuild(fill, context, reuse);
    filled_ = fill;
  }
}

TvxSqlTableProxy* TvxSqlJoinTableExp::GetResultTable(TvxSqlContext* context) {
  Evaluate(true, context);
  return result_;
}

TvxAbstractCursor* TvxSqlJoinTableExp::ExecuteToCursor(TvxSqlContext* context) {
  Evaluate(true, context);
  TvxSqlTableProxy* r = result_;
  TvxAbstractCursor* cursor = reinterpret_cast<TvxAbstractCursor*>(r->stpGetCursor());
  r->CursorHandedOver = true;
  if (r->GetOwner() == this) {
    result_ = nullptr;
    filled_ = false;
    FreeProxy(r);
  }
  return cursor;
}

void TvxSqlJoinTableExp::sjBuildFieldDefs(TvxSqlContext* context, TvxSqlFieldDefList& defs) {
  for (const TColumn& c : columns_) {
    std::string name = vxSqlMakeValidName(c.Name);
    if (defs.Contains(name)) {
      std::string candidate;
      for (int32_t n = 2;; ++n) {
        candidate = name + std::to_string(n);
        if (!defs.Contains(candidate)) break;
      }
      name = candidate;
    }
    if (c.Field)
      defs.Add(name, "", StoredValueType(c.Field->sfpGetRealType()), c.Field->sfpGetUnits(), c.Field->sfpGetDecimals(), 1, 1, false, 0,
               TvxVariant::Null(), false, c.Field->sfpGetLocale(), nullptr);
    else
      defs.Add(name, "", StoredValueType(c.Expression->GetResultType(context)), c.Expression->GetResultSize(context),
               c.Expression->GetResultDecimals(context), 1, 1, false, 0, TvxVariant::Null(), false, nullptr, nullptr);
  }
}
