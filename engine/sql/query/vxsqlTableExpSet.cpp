// Table expressions: the non-join chain (expression, term, operand), the
// set operations UNION, EXCEPT and INTERSECT over temporary tables, and the
// VALUES row lists.
#include <algorithm>

#include "vxllUtils.h"
#include "vxsdFieldType.h"
#include "vxsqlBaseScript.h"
#include "vxsqlBaseStream.h"
#include "vxsqlCondExp.h"
#include "vxsqlCondition.h"
#include "vxsqlProxies.h"
#include "vxsqlProxiesFieldDefs.h"
#include "vxsqlProxiesRecordCopier.h"
#include "vxsqlProxiesTable.h"
#include "vxsqlTableExp.h"
#include "vxsqlTableExpHelpers.h"

using namespace vxsqlq;

// ---- operand ----------------------------------------------------------------------------------

TvxSqlNonJoinTablePrimary::TvxSqlNonJoinTablePrimary(TvxSqlNode* parent) : TvxSqlNode(parent) {}
TvxSqlNonJoinTablePrimary::~TvxSqlNonJoinTablePrimary() = default;

TvxSqlTableProxy* TvxSqlNonJoinTablePrimary::GetResultTable(TvxSqlContext* context, bool keep) {
  if (Select) return Select->GetResultTable(context, keep);
  if (Parenthesised && Parenthesised->Term) return Parenthesised->Term->GetResultTable(context, keep);
  if (ProcedureCall) {
    if (!vxSqlClassRefs.ExecuteToTable) RaiseNotImplemented("procedure call as a table");
    if (!ProcedureCall->GetDatabaseProxy()) ProcedureCall->srnSetDatabaseProxy(DatabaseOf(this));
    return vxSqlClassRefs.ExecuteToTable(ProcedureCall.get(), context);
  }
  return nullptr;
}

void TvxSqlNonJoinTablePrimary::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlNonJoinTablePrimary&>(source);
  ProcedureCall.reset(s.ProcedureCall ? static_cast<TvxSqlRootNode*>(s.ProcedureCall->Clone(this).release()) : nullptr);
  Select.reset(s.Select ? static_cast<TvxSqlSELECT*>(s.Select->Clone(this).release()) : nullptr);
  Parenthesised.reset(s.Parenthesised ? static_cast<TvxSqlNonJoinTableExp*>(s.Parenthesised->Clone(this).release())
                                      : nullptr);
  All = s.All;
}

bool TvxSqlNonJoinTablePrimary::IsEqual(const TvxSqlNode* other) const {
  if (!other || &other->GetClassInfo() != &GetClassInfo()) return false;
  const auto* o = static_cast<const TvxSqlNonJoinTablePrimary*>(other);
  return vxSqlNodesEqual(Select.get(), o->Select.get()) && vxSqlNodesEqual(Parenthesised.get(), o->Parenthesised.get()) &&
         vxSqlNodesEqual(ProcedureCall.get(), o->ProcedureCall.get()) && All == o->All;
}

void TvxSqlNonJoinTablePrimary::LoadFromStream(TvxSqlPSMReader& reader) {
  auto read = [&](const TvxClassInfo& cls) {
    std::unique_ptr<TvxSqlNode> n = reader.ReadOptionalNode(this);
    if (n && !n->InheritsFrom(cls))
      throw EvxSqlPSMException::CreateMsg("Invalid node class in stream: " + std::string(n->ClassName()));
    return n;
  };
  Parenthesised.reset(static_cast<TvxSqlNonJoinTableExp*>(read(TvxSqlNonJoinTableExp::ClassInfo()).release()));
  Select.reset(static_cast<TvxSqlSELECT*>(read(TvxSqlSELECT::ClassInfo()).release()));
  ProcedureCall.reset(static_cast<TvxSqlRootNode*>(read(TvxSqlRootNode::ClassInfo()).release()));
  All = reader.ReadBoolean();
}

void TvxSqlNonJoinTablePrimary::SaveToStream(TvxSqlPSMWriter& writer) const {
  writer.WriteOptionalNode(Parenthesised.get());
  writer.WriteOptionalNode(Select.get());
  writer.WriteOptionalNode(ProcedureCall.get());
  writer.WriteBoolean(All);
}

void TvxSqlNonJoinTablePrimary::GetSQL(std::u16string& text) const {
  std::u16string t;
  if (ProcedureCall)
    ProcedureCall->GetSQL(t);
  else if (Select)
    Select->GetSQL(t);
  else if (Parenthesised) {
    Parenthesised->GetSQL(t);
    t = u" (" + t + u")";
  }
  text = t;
}

void TvxSqlNonJoinTablePrimary::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data,
                                          bool deep) {
  callback(userData, this, data);
  if (Select) Select->EnumNodes(callback, userData, data, deep);
  if (Parenthesised) Parenthesised->EnumNodes(callback, userData, data, deep);
  if (ProcedureCall) ProcedureCall->EnumNodes(callback, userData, data, deep);
}

// ---- term ---------------------------------------------------------------------------------------

TvxSqlNonJoinTableTerm::TvxSqlNonJoinTableTerm(TvxSqlNode* parent) : TvxSqlNode(parent) {}

TvxSqlNonJoinTableTerm::~TvxSqlNonJoinTableTerm() {
  TvxSqlTableProxy* r = IntersectResult;
  IntersectResult = nullptr;
  FreeIfOwned(r, this);
}

TvxSqlNonJoinTablePrimary* TvxSqlNonJoinTableTerm::sntEnsureFirst() {
  if (!First) First = std::make_unique<TvxSqlNonJoinTablePrimary>(this);
  return First.get();
}

void TvxSqlNonJoinTableTerm::AddPrimary(std::unique_ptr<TvxSqlNonJoinTablePrimary> operand, bool all) {
  operand->All = all;
  Further.push_back(std::move(operand));
}

void TvxSqlNonJoinTableTerm::Reset() {
  if (First && First->Select) First->Select->Reset();
  TvxSqlTableProxy* r = IntersectResult;
  IntersectResult = nullptr;
  FreeIfOwned(r, this);
  for (auto& f : Further)
    if (f->Select) f->Select->Reset();
  // A procedure call lets go of the result it holds, so the next run
  // calls the procedure again.
  if (First && First->ProcedureCall) First->ProcedureCall->Reset();
  for (auto& f : Further)
    if (f->ProcedureCall) f->ProcedureCall->Reset();
}

void TvxSqlNonJoinTableTerm::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlNonJoinTableTerm&>(source);
  First.reset(s.First ? static_cast<TvxSqlNonJoinTablePrimary*>(s.First->Clone(this).release()) : nullptr);
  All = s.All;
  Operator = s.Operator;
  Further.clear();
  for (const auto& f : s.Further)
    Further.push_back(vxSqlCloneAs(f.get(), this));
}

bool TvxSqlNonJoinTableTerm::IsEqual(const TvxSqlNode* other) const {
  if (!other || &other->GetClassInfo() != &GetClassInfo()) return false;
  const auto* o = static_cast<const TvxSqlNonJoinTableTerm*>(other);
  if (!vxSqlNodesEqual(First.get(), o->First.get()) || All != o->All || Operator != o->Operator ||
      Further.size() != o->Further.size())
    return false;
  for (size_t i = 0; i < Further.size(); ++i)
    if (!vxSqlNodesEqual(Further[i].get(), o->Further[i].get())) return false;
  return true;
}

void TvxSqlNonJoinTableTerm::LoadFromStream(TvxSqlPSMReader& reader) {
  First = reader.ReadNodeAs<TvxSqlNonJoinTablePrimary>(this);
  All = reader.ReadBoolean();
  Operator = static_cast<uint8_t>(reader.ReadInteger());
  const int32_t count = reader.ReadCount();
  Further.clear();
  for (int32_t i = 0; i < count; ++i) Further.push_back(reader.ReadNodeAs<TvxSqlNonJoinTablePrimary>(this));
}

void TvxSqlNonJoinTableTerm::SaveToStream(TvxSqlPSMWriter& writer) const {
  writer.WriteNode(*First);
  writer.WriteBoolean(All);
  writer.WriteInteger(Operator);
  writer.WriteInteger(static_cast<int32_t>(Further.size()));
  for (const auto& f : Further) writer.WriteNode(*f);
}

void TvxSqlNonJoinTableTerm::GetSQL(std::u16string& text) const {
  // Further operands are written with the INTERSECT keyword so that the
  // text reads back as the same expression.
  std::u16string t;
  if (First) First->GetSQL(t);
  for (const auto& f : Further) {
    std::u16string o;
    f->GetSQL(o);
    t += u" INTERSECT ";
    if (f->All) t += u"ALL ";
    t += o;
  }
  text = t;
}

void TvxSqlNonJoinTableTerm::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data,
                                       bool deep) {
  callback(userData, this, data);
  if (First) First->EnumNodes(callback, userData, data, deep);
  for (auto& f : Further) f->EnumNodes(callback, userData, data, deep);
}

// ---- non-join expression ------------------------------------------------------------------------

TvxSqlNonJoinTableExp::TvxSqlNonJoinTableExp(TvxSqlNode* parent) : TvxSqlNode(parent) {}
TvxSqlNonJoinTableExp::~TvxSqlNonJoinTableExp() = default;

TvxSqlNonJoinTableTerm* TvxSqlNonJoinTableExp::snjEnsureTerm() {
  if (!Term) Term = std::make_unique<TvxSqlNonJoinTableTerm>(this);
  return Term.get();
}

void TvxSqlNonJoinTableExp::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlNonJoinTableExp&>(source);
  Term.reset(s.Term ? static_cast<TvxSqlNonJoinTableTerm*>(s.Term->Clone(this).release()) : nullptr);
}

bool TvxSqlNonJoinTableExp::IsEqual(const TvxSqlNode* other) const {
  return other && &other->GetClassInfo() == &GetClassInfo() &&
         vxSqlNodesEqual(Term.get(), static_cast<const TvxSqlNonJoinTableExp*>(other)->Term.get());
}

void TvxSqlNonJoinTableExp::LoadFromStream(TvxSqlPSMReader& reader) {
  Term = reader.ReadNodeAs<TvxSqlNonJoinTableTerm>(this);
}
void TvxSqlNonJoinTableExp::SaveToStream(TvxSqlPSMWriter& writer) const { writer.WriteNode(*Term); }
void TvxSqlNonJoinTableExp::GetSQL(std::u16string& text) const {
  if (Term)
    Term->GetSQL(text);
  else
    text.clear();
}
void TvxSqlNonJoinTableExp::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) {
  callback(userData, this, data);
  if (Term) Term->EnumNodes(callback, userData, data, deep);
}

// ---- TvxSqlTableExp ---------------------------------------------------------------------------

TvxSqlTableExp::TvxSqlTableExp(TvxSqlNode* parent, IvxSqlLockContainer* container)
    : TvxSqlRootNode(parent, container) {}

TvxSqlTableExp::~TvxSqlTableExp() {
  TvxSqlTableProxy* r = Result;
  Result = nullptr;
  FreeIfOwned(r, this);
  Terms.clear();
  Nested.reset();
  NonJoin.reset();
  Join.reset();
}

std::unique_ptr<TvxSqlTableExp> TvxSqlTableExp::MakeForSelect(TvxSqlNode* parent, TvxSqlSELECT*& select) {
  auto exp = std::make_unique<TvxSqlTableExp>(parent, nullptr);
  exp->NonJoin = std::make_unique<TvxSqlNonJoinTableExp>(exp.get());
  TvxSqlNonJoinTablePrimary* p = exp->NonJoin->snjEnsureTerm()->sntEnsureFirst();
  p->Select = std::make_unique<TvxSqlSELECT>(p, nullptr);
  select = p->Select.get();
  return exp;
}

TvxSqlSELECT* TvxSqlTableExp::GetSingleSelect() const {
  if (!Terms.empty() || !NonJoin || !NonJoin->Term || !NonJoin->Term->Further.empty() || !NonJoin->Term->First)
    return nullptr;
  return NonJoin->Term->First->Select.get();
}

void TvxSqlTableExp::AddTerm(std::unique_ptr<TvxSqlNonJoinTableTerm> term, uint8_t op, bool all) {
  term->Operator = op;
  term->All = all;
  Terms.push_back(std::move(term));
}

TvxSqlTableProxy* TvxSqlTableExp::steFirstResult(TvxSqlContext* context) {
  if (Nested) return Nested->GetResultTable(context, true);
  if (Join) return Join->GetResultTable(context);
  if (NonJoin && NonJoin->Term) return NonJoin->Term->GetResultTable(context, true);
  return nullptr;
}

TvxSqlTableProxy* TvxSqlTableExp::GetResultTable(TvxSqlContext* context, bool keep) {
  if (Terms.empty()) {
    if (Nested) return Nested->GetResultTable(context, keep);
    if (Join) return Join->GetResultTable(context);
    if (NonJoin && NonJoin->Term) return NonJoin->Term->GetResultTable(context, keep);
    return nullptr;
  }
  TvxSqlTableProxy* r = steSetOperation(context);
  if (Result && Result != r) FreeIfOwned(Result, this);
  Result = r;
  return Result;
}

void TvxSqlTableExp::Prepare(TvxSqlContext* context, bool keep, TvxSqlSELECT* select) {
  (void)select;
  if (Nested) {
    Nested->Prepare(context, keep, select);
  } else if (Join) {
    Join->Evaluate(keep, context);
  } else if (NonJoin && NonJoin->Term && NonJoin->Term->First && NonJoin->Term->First->Select) {
    TvxSqlSELECT* s = NonJoin->Term->First->Select.get();
    if (!s->Bound) s->Bind(0, context);
  }
  for (auto& t : Terms)
    if (t->First && t->First->Select && !t->First->Select->Bound) t->First->Select->Bind(0, context);
}

bool TvxSqlTableExp::IsUnique(TvxSqlContext* context) {
  TvxSqlTableProxy* r = GetResultTable(context, true);
  return !r || vxSqlTableHasNoDuplicateRows(r);
}

TvxSqlFieldProxy* TvxSqlTableExp::ResolveQualifiedColumn(TvxSqlContext* context, const std::string& qualifier,
                                                         const std::string& column) {
  for (auto& t : Terms)
    if (t->First && t->First->Select) {
      bool outer = false;
      if (TvxSqlFieldProxy* f = t->First->Select->ResolveField(context, false, qualifier, column, {}, nullptr, 0,
                                                               outer, true))
        return f;
    }
  if (Nested) return Nested->ResolveQualifiedColumn(context, qualifier, column);
  if (Join) return Join->ResolveQualifiedColumn(context, qualifier, column);
  if (TvxSqlSELECT* s = NonJoin && NonJoin->Term && NonJoin->Term->First ? NonJoin->Term->First->Select.get() : nullptr) {
    bool outer = false;
    return s->ResolveField(context, false, qualifier, column, {}, nullptr, 0, outer, false);
  }
  return nullptr;
}

TvxSqlTableProxy* TvxSqlTableExp::FindTableProxy(TvxSqlContext* context, TvxSqlNode* requester,
                                                 const std::string& name) {
  if (Nested) return Nested->FindTableProxy(context, requester, name);
  if (Join) return Join->FindTableProxy(context, requester, name);
  if (NonJoin && NonJoin->Term && NonJoin->Term->First && NonJoin->Term->First->Select)
    return NonJoin->Term->First->Select->TableRefList->FindTableProxy(context, requester, name);
  return nullptr;
}

TvxSqlFieldProxy* TvxSqlTableExp::MapInnerField(TvxSqlContext* context, TvxSqlFieldProxy* field) {
  if (Nested) return Nested->MapInnerField(context, field);
  if (Join) return Join->MapInnerField(field, context);
  return nullptr;
}

bool TvxSqlTableExp::DependsOn(TvxSqlContext* context, TvxSqlTableProxy* table) {
  if (Nested && Nested->DependsOn(context, table)) return true;
  if (Join && Join->DependsOn(context, table)) return true;
  if (TvxSqlSELECT* s = NonJoin && NonJoin->Term && NonJoin->Term->First ? NonJoin->Term->First->Select.get() : nullptr)
    if (s->DependsOn(context, table)) return true;
  for (auto& t : Terms)
    if (t->First && t->First->Select && t->First->Select->DependsOn(context, table)) return true;
  return false;
}

namespace {
// Visits every operand of a table expression (first operand, terms, INTERSECT operands).
template <class F>
bool AnyOperand(TvxSqlTableExp* e, F&& f) {
  auto term = [&](TvxSqlNonJoinTableTerm* t) {
    if (!t) return false;
    if (t->First && f(t->First.get())) return true;
    for (auto& o : t->Further)
      if (f(o.get())) return true;
    return false;
  };
  if (e->NonJoin && term(e->NonJoin->Term.get())) return true;
  for (auto& t : e->Terms)
    if (term(t.get())) return true;
  return false;
}
}  // namespace

bool TvxSqlTableExp::UsesTemporaryTable() {
  if (Nested && Nested->UsesTemporaryTable()) return true;
  if (Join && Join->UsesTemporaryTable()) return true;
  return AnyOperand(this, [](TvxSqlNonJoinTablePrimary* p) {
    return p->ProcedureCall != nullptr || (p->Select && p->Select->UsesTemporaryTable());
  });
}

bool TvxSqlTableExp::steCallsProcedure() {
  if (Nested && Nested->steCallsProcedure()) return true;
  return AnyOperand(this, [](TvxSqlNonJoinTablePrimary* p) {
    return p->ProcedureCall != nullptr ||
           (p->Parenthesised && p->Parenthesised->Term &&
            ((p->Parenthesised->Term->First && p->Parenthesised->Term->First->ProcedureCall) ||
             std::any_of(p->Parenthesised->Term->Further.begin(), p->Parenthesised->Term->Further.end(),
                         [](const auto& f) { return f->ProcedureCall != nullptr; })));
  });
}

bool TvxSqlTableExp::OwnsProxy(TvxSqlTableProxy* proxy) {
  if (!proxy) return false;
  if (proxy == Result) return true;
  if (Nested && Nested->OwnsProxy(proxy)) return true;
  if (Join && Join->OwnsProxy(proxy)) return true;
  if (NonJoin && NonJoin->Term && NonJoin->Term->IntersectResult == proxy) return true;
  for (auto& t : Terms)
    if (t->IntersectResult == proxy) return true;
  return AnyOperand(this, [&](TvxSqlNonJoinTablePrimary* p) { return p->Select && p->Select->OwnsProxy(proxy); });
}

TvxSqlRefreshCallback TvxSqlTableExp::GetRefreshCallback() {
  if (!Terms.empty()) return nullptr;
  if (Nested) return Nested->GetRefreshCallback();
  if (Join) return Join->GetRefreshCallback();
  if (NonJoin && NonJoin->Term && NonJoin->Term->Further.empty() && NonJoin->Term->First &&
      NonJoin->Term->First->Select)
    return NonJoin->Term->First->Select->GetRefreshCallback();
  return nullptr;
}

bool TvxSqlTableExp::GetFullOuterJoin(TvxSqlJoinTableExp*& join) {
  if (!Terms.empty() || !Join || Join->Kind != 4) return false;
  join = Join.get();
  return true;
}

bool TvxSqlTableExp::GetSideOuterJoin(TvxSqlJoinTableExp*& join) {
  if (!Terms.empty() || !Join || (Join->Kind != 2 && Join->Kind != 3)) return false;
  join = Join.get();
  return true;
}

bool TvxSqlTableExp::IsSelectInto() {
  TvxSqlNonJoinTableTerm* t = NonJoin ? NonJoin->Term.get() : nullptr;
  return t && t->Further.empty() && t->First && t->First->Select && !t->First->Select->IntoName.Get().empty();
}

void TvxSqlTableExp::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlTableExp&>(source);
  Reset();
  Join.reset(s.Join ? static_cast<TvxSqlJoinTableExp*>(s.Join->Clone(this).release()) : nullptr);
  NonJoin.reset(s.NonJoin ? static_cast<TvxSqlNonJoinTableExp*>(s.NonJoin->Clone(this).release()) : nullptr);
  Nested.reset(s.Nested ? static_cast<TvxSqlTableExp*>(s.Nested->Clone(this).release()) : nullptr);
  Terms.clear();
  for (const auto& t : s.Terms) Terms.push_back(vxSqlCloneAs(t.get(), this));
}

bool TvxSqlTableExp::IsEqual(const TvxSqlNode* other) const {
  if (!other || &other->GetClassInfo() != &GetClassInfo()) return false;
  const auto* o = static_cast<const TvxSqlTableExp*>(other);
  if (!vxSqlNodesEqual(Join.get(), o->Join.get()) || !vxSqlNodesEqual(NonJoin.get(), o->NonJoin.get()) ||
      !vxSqlNodesEqual(Nested.get(), o->Nested.get()) || Terms.size() != o->Terms.size())
    return false;
  for (size_t i = 0; i < Terms.size(); ++i)
    if (!vxSqlNodesEqual(Terms[i].get(), o->Terms[i].get())) return false;
  return true;
}

void TvxSqlTableExp::LoadFromStream(TvxSqlPSMReader& reader) {
  Join.reset();
  NonJoin.reset();
  Nested.reset();
  Terms.clear();
  if (reader.ReadBoolean()) Join = reader.ReadNodeAs<TvxSqlJoinTableExp>(this);
  if (reader.ReadBoolean()) NonJoin = reader.ReadNodeAs<TvxSqlNonJoinTableExp>(this);
  if (reader.ReadBoolean()) Nested = reader.ReadNodeAs<TvxSqlTableExp>(this);
  const int32_t count = reader.ReadCount();
  for (int32_t i = 0; i < count; ++i) Terms.push_back(reader.ReadNodeAs<TvxSqlNonJoinTableTerm>(this));
}

void TvxSqlTableExp::SaveToStream(TvxSqlPSMWriter& writer) const {
  writer.WriteBoolean(Join != nullptr);
  if (Join) writer.WriteNode(*Join);
  writer.WriteBoolean(NonJoin != nullptr);
  if (NonJoin) writer.WriteNode(*NonJoin);
  writer.WriteBoolean(Nested != nullptr);
  if (Nested) writer.WriteNode(*Nested);
  writer.WriteInteger(static_cast<int32_t>(Terms.size()));
  for (const auto& t : Terms) writer.WriteNode(*t);
}

void TvxSqlTableExp::GetSQL(std::u16string& text) const {
  std::u16string t;
  if (Nested) {
    Nested->GetSQL(t);
    t = u"(" + t + u")";
  } else if (Join)
    Join->GetSQL(t);
  else if (NonJoin)
    NonJoin->GetSQL(t);
  for (const auto& term : Terms) {
    std::u16string o;
    term->GetSQL(o);
    t += term->Operator == 1 ? u" EXCEPT " : u" UNION ";
    if (term->All) t += u" ALL ";
    t += o;
  }
  text = t;
}

void TvxSqlTableExp::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) {
  callback(userData, this, data);
  if (Nested) Nested->EnumNodes(callback, userData, data, deep);
  if (Join) Join->EnumNodes(callback, userData, data, deep);
  if (NonJoin) NonJoin->EnumNodes(callback, userData, data, deep);
  for (auto& t : Terms) t->EnumNodes(callback, userData, data, deep);
}

bool TvxSqlTableExp::IsFilterStatement() {
  TvxSqlSELECT* s = GetSingleSelect();
  return s && !Nested && !Join && s->IsFilterStatement();
}

void TvxSqlTableExp::PrepareFilter(TvxSqlContext* context) {
  if (TvxSqlSELECT* s = GetSingleSelect()) s->PrepareFilter(context);
}

namespace {
TvxSqlSELECT* FilterSelect(TvxSqlTableExp* e) {
  if (!e->Terms.empty()) throw EvxBaseException::CreateMsg("Set operations are not supported in this context");
  if (e->Nested || e->Join) throw EvxBaseException::CreateMsg("Only simple SELECTs are supported in SQL filters");
  TvxSqlSELECT* s = e->GetSingleSelect();
  if (!s) throw EvxBaseException::CreateMsg("Only SELECT is allowed in SQL filter expressions");
  return s;
}
}  // namespace

uint8_t TvxSqlTableExp::EvaluateFilter(TvxSqlContext* context) { return FilterSelect(this)->EvaluateFilter(context); }

void TvxSqlTableExp::GetFilterValue(TvxSqlContext* context, TvxVariant& value) {
  FilterSelect(this)->GetFilterValue(context, value);
}

int32_t TvxSqlTableExp::Execute(TvxSqlContext* context, uint8_t& live, TvxAbstractCursor*& cursor, int32_t& rowsRead,
                                int32_t& rowsAffected) {
  // A procedure's result is the procedure's answer now, not at the last run.
  if (steCallsProcedure()) Reset();
  auto handOut = [&](TvxSqlTableProxy* r, const TvxSqlNode* owner) {
    cursor = reinterpret_cast<TvxAbstractCursor*>(r->stpGetCursor());
    r->CursorHandedOver = true;
    live = 0;
    if (r->GetOwner() == owner) FreeProxy(r);
  };
  if (!Terms.empty()) {
    TvxSqlTableProxy* r = GetResultTable(context, true);
    if (r == Result) Result = nullptr;
    handOut(r, this);
    return 0;
  }
  if (Nested) return Nested->Execute(context, live, cursor, rowsRead, rowsAffected);
  if (Join) {
    cursor = Join->ExecuteToCursor(context);
    live = 0;
    return 0;
  }
  TvxSqlNonJoinTableTerm* t = NonJoin ? NonJoin->Term.get() : nullptr;
  // A parenthesised query runs as the query inside: each node hands out the
  // cursor of the result it owns and forgets that result, so the result is
  // freed once and the cursor stays with the caller.
  while (t && t->First && t->Further.empty() && t->First->Parenthesised) t = t->First->Parenthesised->Term.get();
  if (!t || !t->First) return 0;
  if (t->Further.empty()) {
    if (t->First->Select) return t->First->Select->Execute(context, live, cursor, rowsRead, rowsAffected);
    if (t->First->ProcedureCall)
      return t->First->ProcedureCall->Execute(context, live, cursor, rowsRead, rowsAffected);
    return 0;
  }
  TvxSqlTableProxy* r = t->GetResultTable(context, true);
  if (r == t->IntersectResult) t->IntersectResult = nullptr;
  handOut(r, t);
  return 0;
}

bool TvxSqlTableExp::ReferencesTable(const std::string& tableName) {
  if (Join && Join->ReferencesTable(tableName)) return true;
  if (Nested && Nested->ReferencesTable(tableName)) return true;
  return AnyOperand(this, [&](TvxSqlNonJoinTablePrimary* p) {
    return (p->Select && p->Select->ReferencesTable(tableName)) ||
           (p->ProcedureCall && p->ProcedureCall->ReferencesTable(tableName));
  });
}

bool TvxSqlTableExp::ReferencesColumn(const std::string& tableName, const std::string& columnName) {
  if (Join && Join->ReferencesColumn(tableName, columnName)) return true;
  if (Nested && Nested->ReferencesColumn(tableName, columnName)) return true;
  return AnyOperand(this, [&](TvxSqlNonJoinTablePrimary* p) {
    return (p->Select && p->Select->ReferencesColumn(tableName, columnName)) ||
           (p->ProcedureCall && p->ProcedureCall->ReferencesColumn(tableName, columnName));
  });
}

bool TvxSqlTableExp::srnDependsOnContext(TvxSqlContext* context) {
  if (Join && Join->DependsOnContext(context)) return true;
  if (Nested && Nested->srnDependsOnContext(context)) return true;
  return AnyOperand(this, [&](TvxSqlNonJoinTablePrimary* p) {
    return (p->Select && p->Select->srnDependsOnContext(context)) ||
           (p->ProcedureCall && p->ProcedureCall->srnDependsOnContext(context));
  });
}

bool TvxSqlTableExp::Simplify() {
  if (Nested && Nested->Simplify()) return true;
  if (Join && Join->Simplify()) return true;
  if (NonJoin && NonJoin->Term && NonJoin->Term->First && NonJoin->Term->First->Select &&
      NonJoin->Term->First->Select->Simplify())
    return true;
  for (auto& t : Terms)
    if (t->First && t->First->Select && t->First->Select->Simplify()) return true;
  return false;
}

bool TvxSqlTableExp::steDetachTables() {
  TvxSqlSELECT* s = Nested || Join ? nullptr : GetSingleSelect();
  return s && !Result && s->ssDetachTables();
}

bool TvxSqlTableExp::steReattachTables() {
  TvxSqlSELECT* s = Nested || Join ? nullptr : GetSingleSelect();
  return s && s->ssReattachTables();
}

bool TvxSqlTableExp::steTablesDetached() const {
  TvxSqlSELECT* s = Nested || Join ? nullptr : GetSingleSelect();
  return s && s->ssTablesDetached();
}

void TvxSqlTableExp::Reset() {
  if (Nested) Nested->Reset();
  if (Join) Join->Reset();
  if (NonJoin && NonJoin->Term) NonJoin->Term->Reset();
  TvxSqlTableProxy* r = Result;
  Result = nullptr;
  FreeIfOwned(r, this);
  for (auto& t : Terms) t->Reset();
}

// ---- VALUES -------------------------------------------------------------------------------------

TvxSqlValueItem::TvxSqlValueItem(TvxSqlNode* parent) : TvxSqlNode(parent) {}
TvxSqlValueItem::~TvxSqlValueItem() = default;

bool TvxSqlValueItem::IsConstant(TvxSqlContext* context) {
  return Default || !Expression || Expression->IsRowIndependent(context, false);
}

int32_t TvxSqlValueItem::GetResultDecimals(TvxSqlContext* context) {
  return Expression ? Expression->GetResultDecimals(context) : 0;
}
int32_t TvxSqlValueItem::GetResultSize(TvxSqlContext* context) {
  return Expression ? Expression->GetResultSize(context) : 1;
}
uint8_t TvxSqlValueItem::GetResultType(TvxSqlContext* context) {
  if (!Expression) throw EvxBaseException::CreateMsg("undefined");
  return Expression->GetResultType(context);
}

void TvxSqlValueItem::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlValueItem&>(source);
  Default = s.Default;
  Expression = CloneExpr(s.Expression.get(), this);
}

bool TvxSqlValueItem::IsEqual(const TvxSqlNode* other) const {
  if (!other || &other->GetClassInfo() != &GetClassInfo()) return false;
  const auto* o = static_cast<const TvxSqlValueItem*>(other);
  return Default == o->Default && vxSqlNodesEqual(Expression.get(), o->Expression.get());
}

void TvxSqlValueItem::LoadFromStream(TvxSqlPSMReader& reader) {
  Default = reader.ReadBoolean();
  std::unique_ptr<TvxSqlNode> n = reader.ReadOptionalNode(this);
  if (n && !n->InheritsFrom(TvxSqlSimpleExpression::ClassInfo()))
    throw EvxSqlPSMException::CreateMsg("Invalid node class in stream: " + std::string(n->ClassName()));
  Expression.reset(static_cast<TvxSqlSimpleExpression*>(n.release()));
}

void TvxSqlValueItem::SaveToStream(TvxSqlPSMWriter& writer) const {
  writer.WriteBoolean(Default);
  writer.WriteOptionalNode(Expression.get());
}

void TvxSqlValueItem::GetSQL(std::u16string& text) const {
  if (Default)
    text = u"DEFAULT ";
  else if (Expression)
    Expression->GetSQL(text);
  else
    text = u"NULL ";
}

void TvxSqlValueItem::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) {
  callback(userData, this, data);
  if (Expression) Expression->EnumNodes(callback, userData, data, deep);
}

TvxSqlValueItem* TvxSqlValueList::AddItem(TvxSqlValueItem* item, TvxSqlContext* context) {
  Add(item);
  if (AllConstant && !item->IsConstant(context)) AllConstant = false;
  return item;
}

void TvxSqlValueList::LoadFromStream(TvxSqlPSMReader& reader) {
  const int32_t count = reader.ReadCount();
  for (int32_t i = 0; i < count; ++i) AddItem(reader.ReadNodeAs<TvxSqlValueItem>(GetItemParent()).release());
}

void TvxSqlValueList::GetSQL(std::u16string& text) const {
  std::u16string r = u"(";
  for (int32_t i = 0; i < snlGetCount(); ++i) {
    std::u16string t;
    snlGetItem(i)->GetSQL(t);
    if (i > 0) r += u", ";
    r += t;
  }
  text = r + u")";
}

TvxSqlValueList* TvxSqlValueListList::AddRow(TvxSqlValueList* row) {
  Add(row);
  if (AllConstant && !row->IsConstant()) AllConstant = false;
  return row;
}

void TvxSqlValueListList::MoveRowsFrom(TvxSqlValueListList& other) {
  while (other.snlGetCount() > 0) AddRow(static_cast<TvxSqlValueList*>(other.snlExtract(0)));
}

void TvxSqlValueListList::UnbindAll() {
  for (int32_t r = 0; r < snlGetCount(); ++r)
    for (int32_t i = 0; i < GetRow(r)->snlGetCount(); ++i)
      if (GetRow(r)->GetItem(i)->Expression) GetRow(r)->GetItem(i)->Expression->Unbind();
}

bool TvxSqlValueListList::ReferencesTable(const std::string& name) {
  for (int32_t r = 0; r < snlGetCount(); ++r)
    for (int32_t i = 0; i < GetRow(r)->snlGetCount(); ++i)
      if (GetRow(r)->GetItem(i)->Expression && GetRow(r)->GetItem(i)->Expression->ReferencesTable(name)) return true;
  return false;
}

bool TvxSqlValueListList::ReferencesColumn(const std::string& table, const std::string& column) {
  for (int32_t r = 0; r < snlGetCount(); ++r)
    for (int32_t i = 0; i < GetRow(r)->snlGetCount(); ++i)
      if (GetRow(r)->GetItem(i)->Expression && GetRow(r)->GetItem(i)->Expression->ReferencesColumn(table, column))
        return true;
  return false;
}

void TvxSqlValueListList::LoadFromStream(TvxSqlPSMReader& reader) {
  const int32_t count = reader.ReadCount();
  for (int32_t i = 0; i < count; ++i) AddRow(reader.ReadNodeAs<TvxSqlValueList>(GetItemParent()).release());
}

void TvxSqlValueListList::GetSQL(std::u16string& text) const {
  std::u16string r = u"VALUES ";
  for (int32_t i = 0; i < snlGetCount(); ++i) {
    std::u16string t;
    snlGetItem(i)->GetSQL(t);
    r += t;
    if (i + 1 < snlGetCount()) r += u",\r\n";
  }
  text = r;
}
