// ASSERT TABLE, TRY ... CATCH ... END and SIGNAL.
#include "vxsqlTest.h"

#include <algorithm>

#include "vxllFormat.h"
#include "vxsdFieldType.h"
#include "vxsqlCompareFast.h"
#include "vxsqlCondExp.h"
#include "vxsqlCondExpTypes.h"
#include "vxsqlCondition.h"
#include "vxsqlProxies.h"
#include "vxsqlProxiesTable.h"

namespace {

using TRow = std::vector<TvxVariant>;

std::vector<TRow> ReadRows(TvxSqlTableProxy* table, TvxSqlContext* context) {
  std::vector<TRow> rows;
  const int32_t n = table->stpGetFieldCount();
  for (bool more = table->First(); more; more = table->Next()) {
    TRow row(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) table->stpGetField(i)->GetValue(context, row[static_cast<size_t>(i)]);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Rows in the order of all their values, Nulls first.
void SortRows(std::vector<TRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const TRow& a, const TRow& b) {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
      const bool na = a[i].IsNull() || a[i].IsEmpty(), nb = b[i].IsNull() || b[i].IsEmpty();
      if (na != nb) return na;
      if (na) continue;
      const uint8_t r = CompareVariantsFast(a[i], b[i], 0, 0);
      if (r == vxcfLess) return true;
      if (r == vxcfGreater) return false;
    }
    return false;
  });
}

std::string ValueText(const TvxVariant& v) {
  if (v.IsNull() || v.IsEmpty()) return "<null>";
  try {
    return v.AsString();
  } catch (...) {
    return "<cannot convert to string>";
  }
}

[[noreturn]] void TestFailed(const std::string& text) { throw EvxSqlTestException::CreateMsg(text); }

}  // namespace

// ---- TvxSqlAssertion ----------------------------------------------------------------------

void TvxSqlAssertion::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlAssertion&>(source);
  FirstTable = s.FirstTable;
  SecondTable = s.SecondTable;
  IgnoreOrder = s.IgnoreOrder;
}

bool TvxSqlAssertion::IsEqual(const TvxSqlNode* other) const {
  if (!other || &other->GetClassInfo() != &GetClassInfo()) return false;
  const auto* o = static_cast<const TvxSqlAssertion*>(other);
  return vxSqlSameText(FirstTable.Get(), o->FirstTable.Get()) &&
         vxSqlSameText(SecondTable.Get(), o->SecondTable.Get()) && IgnoreOrder == o->IgnoreOrder;
}

void TvxSqlAssertion::LoadFromStream(TvxSqlPSMReader& reader) {
  FirstTable.Set(reader.ReadString());
  SecondTable.Set(reader.ReadString());
  IgnoreOrder = reader.ReadBoolean();
}

void TvxSqlAssertion::SaveToStream(TvxSqlPSMWriter& writer) const {
  writer.WriteString(FirstTable.Get());
  writer.WriteString(SecondTable.Get());
  writer.WriteBoolean(IgnoreOrder);
}

void TvxSqlAssertion::GetSQL(std::u16string& text) const {
  text = u"ASSERT TABLE " + vxSqlWide(FirstTable.Get()) + u" = " + vxSqlWide(SecondTable.Get());
  if (IgnoreOrder) text += u" IGNORE ORDER";
}

void TvxSqlAssertion::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool) {
  callback(userData, this, data);
}

void TvxSqlAssertion::Bind(int32_t, TvxSqlContext*) {}
void TvxSqlAssertion::Reset() {}
bool TvxSqlAssertion::Simplify() { return false; }
bool TvxSqlAssertion::ReferencesColumn(const std::string&, const std::string&) { return false; }
bool TvxSqlAssertion::ReferencesTable(const std::string& tableName) {
  return vxSqlSameText(FirstTable.Get(), tableName) || vxSqlSameText(SecondTable.Get(), tableName);
}

int32_t TvxSqlAssertion::Execute(TvxSqlContext* context, uint8_t&, TvxAbstractCursor*&, int32_t&, int32_t&) {
  TvxSqlDatabaseProxy* proxy = GetDatabaseProxy();
  auto open = [&](const TvxSqlName& name) {
    std::unique_ptr<TvxSqlTableProxy> t(proxy ? proxy->OpenTable(this, "", name.Get(), "", 0, false, "") : nullptr);
    if (!t) RaiseCannotOpenTable(name.Get());
    return t;
  };
  std::unique_ptr<TvxSqlTableProxy> a = open(FirstTable);
  std::unique_ptr<TvxSqlTableProxy> b = open(SecondTable);
  saCompare(a.get(), b.get(), context);
  return 0;
}

void TvxSqlAssertion::saCompare(TvxSqlTableProxy* a, TvxSqlTableProxy* b, TvxSqlContext* context) {
  const int32_t n = a->stpGetFieldCount();
  if (n != b->stpGetFieldCount()) TestFailed("Column counts differ");
  for (int32_t i = 0; i < n; ++i) {
    TvxSqlFieldProxy* fa = a->stpGetField(i);
    TvxSqlFieldProxy* fb = b->stpGetField(i);
    if (fa->sfpGetName() != fb->sfpGetName())
      TestFailed(vxFormat("The names of column #%d differs (%s <> %s)", i, fa->sfpGetName().c_str(),
                          fb->sfpGetName().c_str()));
    if (fa->sfpGetRealType() != fb->sfpGetRealType())
      TestFailed(vxFormat("The type of column #%d (%s) differs", i, fa->sfpGetName().c_str()));
    if (fa->sfpGetUnits() != fb->sfpGetUnits())
      TestFailed(vxFormat("The size of column #%d (%s) differs", i, fa->sfpGetName().c_str()));
  }
  std::vector<TRow> ra = ReadRows(a, context);
  std::vector<TRow> rb = ReadRows(b, context);
  if (IgnoreOrder) {
    SortRows(ra);
    SortRows(rb);
  }
  const size_t common = std::min(ra.size(), rb.size());
  for (size_t r = 0; r < common; ++r) {
    for (int32_t i = 0; i < n; ++i) {
      const TvxVariant& va = ra[r][static_cast<size_t>(i)];
      const TvxVariant& vb = rb[r][static_cast<size_t>(i)];
      const bool nullA = va.IsNull() || va.IsEmpty(), nullB = vb.IsNull() || vb.IsEmpty();
      if (nullA && nullB) continue;
      const bool equal = !nullA && !nullB &&
                         vxSqlCompareValues(vxsrEqual, va, vb, a->stpGetField(i)->sfpGetLocale(),
                                            b->stpGetField(i)->sfpGetLocale(), false, false, true);
      if (!equal)
        TestFailed(vxFormat("Value of field %d (%s) differs in row %lld (%s vs %s)", i,
                            a->stpGetField(i)->sfpGetName().c_str(), static_cast<long long>(r + 1),
                            ValueText(va).c_str(), ValueText(vb).c_str()));
    }
  }
  if (ra.size() != rb.size())
    TestFailed(vxFormat("Number of rows differ. Table %s has %lld rows whereas table %s has %lld rows",
                        FirstTable.Get().c_str(), static_cast<long long>(ra.size()), SecondTable.Get().c_str(),
                        static_cast<long long>(rb.size())));
}

// ---- TvxSqlCatchBlock ---------------------------------------------------------------------

TvxSqlCatchBlock::TvxSqlCatchBlock(TvxSqlNode* parent) : TvxSqlNode(parent) {}
TvxSqlCatchBlock::~TvxSqlCatchBlock() = default;

void TvxSqlCatchBlock::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlCatchBlock&>(source);
  Condition = vxSqlCloneAs(s.Condition.get(), this);
  Statements = vxSqlCloneAs(s.Statements.get(), this);
}

bool TvxSqlCatchBlock::IsEqual(const TvxSqlNode* other) const {
  if (!other || &other->GetClassInfo() != &GetClassInfo()) return false;
  const auto* o = static_cast<const TvxSqlCatchBlock*>(other);
  return vxSqlNodesEqual(Condition.get(), o->Condition.get()) && vxSqlNodesEqual(Statements.get(), o->Statements.get());
}

void TvxSqlCatchBlock::LoadFromStream(TvxSqlPSMReader& reader) {
  Condition = reader.ReadNodeAs<TvxSqlCondExp>(this);
  if (reader.ReadBoolean()) Statements = reader.ReadNodeAs<TvxSqlStatementBlock>(this);
}

void TvxSqlCatchBlock::SaveToStream(TvxSqlPSMWriter& writer) const {
  if (Condition) writer.WriteNode(*Condition);
  writer.WriteOptionalNode(Statements.get());
}

// The TRY's text and walks carry no CATCH phrases.
void TvxSqlCatchBlock::GetSQL(std::u16string& text) const { text.clear(); }
void TvxSqlCatchBlock::EnumNodes(const TvxSqlEnumNodesCallback&, void*, void*, bool) {}

// ---- TvxSqlTRY --------------------------------------------------------------------------------

TvxSqlTRY::TvxSqlTRY(TvxSqlNode* parent, IvxSqlLockContainer* container) : TvxSqlRootNode(parent, container) {}
TvxSqlTRY::~TvxSqlTRY() = default;

TvxSqlCatchBlock* TvxSqlTRY::AddCatch(std::unique_ptr<TvxSqlCatchBlock> phrase) {
  if (!Catches) Catches = std::make_unique<std::vector<std::unique_ptr<TvxSqlCatchBlock>>>();
  Catches->push_back(std::move(phrase));
  return Catches->back().get();
}

void TvxSqlTRY::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlTRY&>(source);
  Body = vxSqlCloneAs(s.Body.get(), this);
  Catches.reset();
  for (int32_t i = 0; i < s.CatchCount(); ++i) AddCatch(vxSqlCloneAs((*s.Catches)[static_cast<size_t>(i)].get(), this));
}

bool TvxSqlTRY::IsEqual(const TvxSqlNode* other) const {
  if (!other || &other->GetClassInfo() != &GetClassInfo()) return false;
  const auto* o = static_cast<const TvxSqlTRY*>(other);
  if (!vxSqlNodesEqual(Body.get(), o->Body.get()) || CatchCount() != o->CatchCount()) return false;
  for (int32_t i = 0; i < CatchCount(); ++i)
    if (!(*Catches)[static_cast<size_t>(i)]->IsEqual((*o->Catches)[static_cast<size_t>(i)].get())) return false;
  return true;
}

void TvxSqlTRY::LoadFromStream(TvxSqlPSMReader& reader) {
  Body = reader.ReadNodeAs<TvxSqlStatementBlock>(this);
  const int32_t n = reader.ReadCount();
  for (int32_t i = 0; i < n; ++i) AddCatch(reader.ReadNodeAs<TvxSqlCatchBlock>(this));
}

void TvxSqlTRY::SaveToStream(TvxSqlPSMWriter& writer) const {
  if (Body) writer.WriteNode(*Body);
  writer.WriteInteger(CatchCount());
  for (int32_t i = 0; i < CatchCount(); ++i) writer.WriteNode(*(*Catches)[static_cast<size_t>(i)]);
}

void TvxSqlTRY::GetSQL(std::u16string& text) const {
  text = u"TRY ";
  vxSqlAppendSQL(text, Body.get());
  for (int32_t i = 0; i < CatchCount(); ++i) text += (*Catches)[static_cast<size_t>(i)]->SQLText();
  text += u"END";
}

void TvxSqlTRY::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) {
  callback(userData, this, data);
  if (Body) Body->EnumNodes(callback, userData, data, deep);
  for (int32_t i = 0; i < CatchCount(); ++i) (*Catches)[static_cast<size_t>(i)]->EnumNodes(callback, userData, data, deep);
}

void TvxSqlTRY::Bind(int32_t, TvxSqlContext* context) {
  for (int32_t i = 0; i < CatchCount(); ++i) {
    TvxSqlCondExp* c = (*Catches)[static_cast<size_t>(i)]->Condition.get();
    if (!c || c->GetResultType(context) != vxtBoolean)
      throw EvxSqlTestException::CreateMsg("CATCH phrases must be Boolean expressions");
  }
}

int32_t TvxSqlTRY::Execute(TvxSqlContext* context, uint8_t& live, TvxAbstractCursor*& cursor, int32_t& rowsRead,
                           int32_t& rowsAffected) {
  // The error message lives only while this TRY runs: whatever way it is
  // left, the message of an enclosing CATCH phrase (or none) comes back, so
  // ERROR_MESSAGE after the TRY refuses instead of answering a stale text.
  struct TMessageScope {
    TvxSqlContext* Context;
    std::string Saved;
    ~TMessageScope() { Context->ErrorMessage = std::move(Saved); }
  } messageScope{context, context->ErrorMessage};
  try {
    context->PushScope(new TvxSqlExecScope(1));
    int32_t code = 0;
    try {
      if (Body) {
        Body->SetDatabaseProxy(GetDatabaseProxy());
        code = Body->Execute(context, live, cursor, rowsRead, rowsAffected);
      }
    } catch (...) {
      context->PopScope();
      throw;
    }
    context->PopScope();
    if (code != 0) throw EvxSqlTestException::CreateCode(code);
    return 0;
  } catch (const EvxBaseException& e) {
    context->ErrorMessage = e.GetErrorCode() == vxec::SignalRaised ? e.GetErrorText() : e.Message();
    for (int32_t i = 0; i < CatchCount(); ++i) {
      TvxSqlCatchBlock* phrase = (*Catches)[static_cast<size_t>(i)].get();
      if (!phrase->Condition || phrase->Condition->Evaluate(context) != vxtsTrue) continue;
      if (!phrase->Statements) return 0;
      context->PushScope(new TvxSqlExecScope(1));
      int32_t result = 0;
      try {
        phrase->Statements->SetDatabaseProxy(GetDatabaseProxy());
        result = phrase->Statements->Execute(context, live, cursor, rowsRead, rowsAffected);
      } catch (...) {
        context->PopScope();
        throw;
      }
      context->PopScope();
      return result;
    }
    throw;
  }
}

bool TvxSqlTRY::ReferencesTable(const std::string& tableName) {
  if (Body && Body->ReferencesTable(tableName)) return true;
  for (int32_t i = 0; i < CatchCount(); ++i) {
    TvxSqlCatchBlock* p = (*Catches)[static_cast<size_t>(i)].get();
    if ((p->Condition && p->Condition->ReferencesTable(tableName)) ||
        (p->Statements && p->Statements->ReferencesTable(tableName)))
      return true;
  }
  return false;
}

bool TvxSqlTRY::ReferencesColumn(const std::string& tableName, const std::string& columnName) {
  if (Body && Body->ReferencesColumn(tableName, columnName)) return true;
  for (int32_t i = 0; i < CatchCount(); ++i) {
    TvxSqlCatchBlock* p = (*Catches)[static_cast<size_t>(i)].get();
    if ((p->Condition && p->Condition->ReferencesColumn(tableName, columnName)) ||
        (p->Statements && p->Statements->ReferencesColumn(tableName, columnName)))
      return true;
  }
  return false;
}

bool TvxSqlTRY::Simplify() {
  if (Body && Body->Simplify()) return true;
  for (int32_t i = 0; i < CatchCount(); ++i) {
    TvxSqlCatchBlock* p = (*Catches)[static_cast<size_t>(i)].get();
    if (p->Statements && p->Statements->Simplify()) return true;
  }
  return false;
}

void TvxSqlTRY::Reset() {
  if (Body) Body->Reset();
  for (int32_t i = 0; i < CatchCount(); ++i) {
    TvxSqlCatchBlock* p = (*Catches)[static_cast<size_t>(i)].get();
    if (p->Statements) p->Statements->Reset();
    if (p->Condition) p->Condition->Unbind();
  }
}

// ---- TvxSqlTHROW -------------------------------------------------------------------------------

TvxSqlTHROW::TvxSqlTHROW(TvxSqlNode* parent, IvxSqlLockContainer* container) : TvxSqlRootNode(parent, container) {}
TvxSqlTHROW::~TvxSqlTHROW() = default;

void TvxSqlTHROW::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  Expression = vxSqlCloneAs(static_cast<const TvxSqlTHROW&>(source).Expression.get(), this);
}

bool TvxSqlTHROW::IsEqual(const TvxSqlNode* other) const {
  if (!other || &other->GetClassInfo() != &GetClassInfo()) return false;
  return vxSqlNodesEqual(Expression.get(), static_cast<const TvxSqlTHROW*>(other)->Expression.get());
}

void TvxSqlTHROW::LoadFromStream(TvxSqlPSMReader& reader) { Expression = reader.ReadNodeAs<TvxSqlSimpleExpression>(this); }
void TvxSqlTHROW::SaveToStream(TvxSqlPSMWriter& writer) const {
  if (Expression) writer.WriteNode(*Expression);
}
void TvxSqlTHROW::GetSQL(std::u16string& text) const {
  text = u"SIGNAL ";
  vxSqlAppendSQL(text, Expression.get());
}
void TvxSqlTHROW::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) {
  callback(userData, this, data);
  if (Expression) Expression->EnumNodes(callback, userData, data, deep);
}
void TvxSqlTHROW::Bind(int32_t, TvxSqlContext*) {}
bool TvxSqlTHROW::ReferencesTable(const std::string&) { return false; }
bool TvxSqlTHROW::ReferencesColumn(const std::string&, const std::string&) { return false; }
bool TvxSqlTHROW::Simplify() { return Expression && Expression->Simplify(); }
void TvxSqlTHROW::Reset() {
  if (Expression) Expression->Unbind();
}

int32_t TvxSqlTHROW::Execute(TvxSqlContext* context, uint8_t&, TvxAbstractCursor*&, int32_t&, int32_t&) {
  TvxVariant v;
  if (Expression) Expression->GetValue(context, v);
  throw EvxSqlSignalException::CreateCodeMsg(vxec::SignalRaised, ValueText(v) == "<null>" ? "" : ValueText(v));
}
