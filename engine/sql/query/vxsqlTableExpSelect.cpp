// The SELECT node: construction, copying, text and stream form, binding,
// column lookup and wildcard expansion; the select list and GROUP BY items.
#include <algorithm>
#include <iterator>

#include "vxllUtils.h"
#include "vxsqlBaseScript.h"
#include "vxsqlBaseStream.h"
#include "vxsqlCondExp.h"
#include "vxsqlCondition.h"
#include "vxsqlPredicates.h"
#include "vxsqlProxies.h"
#include "vxsqlProxiesTable.h"
#include "vxsqlAggregates.h"
#include "vxsqlTableExp.h"
#include "vxsqlTableExpHelpers.h"

using namespace vxsqlq;

// ---- TvxSqlSelection ------------------------------------------------------------------------

TvxSqlSelection::TvxSqlSelection(TvxSqlNode* parent) : TvxSqlColumnDefiner(parent) {}
TvxSqlSelection::~TvxSqlSelection() = default;

void TvxSqlSelection::SetExpression(std::unique_ptr<TvxSqlSimpleExpression> expression) {
  Expression = std::move(expression);
}

void TvxSqlSelection::SetAlias(const std::string& name) {
  if (name.empty()) {
    Alias.reset();
    return;
  }
  if (!Alias) Alias = std::make_unique<TvxSqlColumn>(this);
  Alias->scSetName(name);
}

std::string TvxSqlSelection::ssGetAliasName() const { return Alias ? Alias->scGetName() : std::string(); }

void TvxSqlSelection::DefineColumn(TvxSqlColumnListOwner* owner) {
  std::string name = ssGetAliasName();
  if (name.empty()) name = vxMakeValidIdentifier(Expression ? Expression->GetName() : std::string("EXPR"));
  if (!owner->Columns->Contains(name)) {
    owner->Columns->Add(name, Expression.get(), Alias ? Alias->Name.Token : nullptr);
    return;
  }
  for (int32_t n = 2;; ++n) {
    const std::string suffix = "_" + std::to_string(n);
    const size_t keep = 128 > suffix.size() ? 128 - suffix.size() : 0;
    const std::string candidate = name.substr(0, std::min(keep, name.size())) + suffix;
    if (!owner->Columns->Contains(candidate)) {
      owner->Columns->Add(candidate, Expression.get(), Alias ? Alias->Name.Token : nullptr);
      return;
    }
  }
}

uint8_t TvxSqlSelection::GetResultType(TvxSqlContext* context) {
  return Expression ? Expression->GetResultType(context) : 0;
}

void TvxSqlSelection::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlSelection&>(source);
  Expression = CloneExpr(s.Expression.get(), this);
  Alias.reset();
  if (s.Alias) Alias.reset(static_cast<TvxSqlColumn*>(s.Alias->Clone(this).release()));
  FromUsing = s.FromUsing;
}

bool TvxSqlSelection::IsEqual(const TvxSqlNode* other) const {
  if (!other || &other->GetClassInfo() != &GetClassInfo()) return false;
  const auto* o = static_cast<const TvxSqlSelection*>(other);
  return vxSqlNodesEqual(Expression.get(), o->Expression.get()) && vxSqlNodesEqual(Alias.get(), o->Alias.get());
}

void TvxSqlSelection::LoadFromStream(TvxSqlPSMReader& reader) {
  Expression = reader.ReadNodeAs<TvxSqlSimpleExpression>(this);
  std::unique_ptr<TvxSqlNode> alias = reader.ReadOptionalNode(this);
  if (alias && !alias->InheritsFrom(TvxSqlColumn::ClassInfo()))
    throw EvxSqlPSMException::CreateMsg("Invalid node class in stream: " + std::string(alias->ClassName()));
  Alias.reset(static_cast<TvxSqlColumn*>(alias.release()));
}

void TvxSqlSelection::SaveToStream(TvxSqlPSMWriter& writer) const {
  if (!Expression) throw EvxSqlPSMException::CreateMsg("Selection without expression");
  writer.WriteNode(*Expression);
  writer.WriteOptionalNode(Alias.get());
}

namespace {

// The value a select item is when the parser wrapped it in parentheses, a
// parenthesised bare value " (x)" without a minus of its own; nil otherwise.
TvxSqlSimpleExpression* vxWrappedSelectValue(TvxSqlSimpleExpression* e) {
  TvxSqlFac* f = e ? e->SingleFactor() : nullptr;
  if (!vxSqlNodeIs(f, &TvxSqlFacCond::ClassInfo()) || f->Negated != 0) return nullptr;
  TvxSqlCondExp* cond = static_cast<TvxSqlFacCond*>(f)->Cond();
  TvxSqlCondFactor* cf = cond ? cond->SingleFactor() : nullptr;
  TvxSqlCP* p = cf && cf->Not == 0 ? cf->Predicate.get() : nullptr;
  if (!vxSqlNodeIs(p, &TvxSqlCPSimple::ClassInfo())) return nullptr;
  auto* simple = static_cast<TvxSqlCPSimple*>(p);
  return simple->Relation == 0 ? simple->Left.get() : nullptr;
}

}  // namespace

void TvxSqlSelection::GetSQL(std::u16string& text) const {
  std::u16string t;
  // The item as written: the parentheses the parser put around it are not
  // part of the text ("SELECT T.*", not "SELECT ( T.*)").
  if (TvxSqlSimpleExpression* inner = vxWrappedSelectValue(Expression.get()))
    inner->GetSQL(t);
  else if (Expression)
    Expression->GetSQL(t);
  if (Alias) {
    std::u16string a;
    Alias->GetSQL(a);
    t += u" AS";
    if (a.empty() || a[0] != u' ') t += u' ';
    t += a;
  }
  text = t;
}

void TvxSqlSelection::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) {
  callback(userData, this, data);
  if (Expression) Expression->EnumNodes(callback, userData, data, deep);
  if (Alias) Alias->EnumNodes(callback, userData, data, deep);
}

// ---- TvxSqlSelectionList -------------------------------------------------------------------

TvxSqlSelectionList::TvxSqlSelectionList(TvxSqlNode* parent) : TvxSqlNodeList(parent) { OwnsItems = 0; }

TvxSqlSelectionList::~TvxSqlSelectionList() {
  // Each item once, even when it stands in the list more than once.
  std::vector<TvxSqlNode*> items;
  for (int32_t i = 0; i < snlGetCount(); ++i) {
    TvxSqlNode* n = snlGetItem(i);
    if (std::find(items.begin(), items.end(), n) == items.end()) items.push_back(n);
  }
  Clear();
  for (TvxSqlNode* n : items) delete n;
}

TvxSqlNode* TvxSqlSelectionList::Add(TvxSqlNode* node) {
  try {
    return TvxSqlNodeList::Add(node);
  } catch (...) {
    if (IndexOf(node) < 0) delete node;
    throw;
  }
}

void TvxSqlSelectionList::Insert(int32_t index, TvxSqlNode* node) {
  try {
    TvxSqlNodeList::Insert(index, node);
  } catch (...) {
    if (IndexOf(node) < 0) delete node;
    throw;
  }
}

void TvxSqlSelectionList::Detach(int32_t index) { snlExtract(index); }

bool TvxSqlSelectionList::ReferencesTable(const std::string& name) {
  for (int32_t i = 0; i < snlGetCount(); ++i)
    if (GetItem(i)->Expression && GetItem(i)->Expression->ReferencesTable(name)) return true;
  return false;
}

bool TvxSqlSelectionList::ReferencesColumn(const std::string& table, const std::string& column) {
  for (int32_t i = 0; i < snlGetCount(); ++i)
    if (GetItem(i)->Expression && GetItem(i)->Expression->ReferencesColumn(table, column)) return true;
  return false;
}

bool TvxSqlSelectionList::DependsOnContext(TvxSqlContext* context) {
  for (int32_t i = 0; i < snlGetCount(); ++i)
    if (GetItem(i)->Expression && GetItem(i)->Expression->DependsOnContext(context)) return true;
  return false;
}

bool TvxSqlSelectionList::DependsOn(TvxSqlContext* context, TvxSqlTableProxy* table) {
  for (int32_t i = 0; i < snlGetCount(); ++i)
    if (GetItem(i)->Expression && GetItem(i)->Expression->DependsOn(context, table)) return true;
  return false;
}

bool TvxSqlSelectionList::Simplify() {
  for (int32_t i = 0; i < snlGetCount(); ++i)
    if (GetItem(i)->Expression && GetItem(i)->Expression->Simplify()) return true;
  return false;
}

bool TvxSqlSelectionList::CollectTableColumns(const std::string& table, std::vector<std::string>& names) {
  for (int32_t i = 0; i < snlGetCount(); ++i)
    if (GetItem(i)->Expression && !GetItem(i)->Expression->CollectTableColumns(table, names)) return false;
  return true;
}

bool TvxSqlSelectionList::AllQualifiedWith(const std::string& name) const {
  const std::string prefix = Upper(name) + ".";
  for (int32_t i = 0; i < snlGetCount(); ++i)
    if (Upper(NodeText(snlGetItem(i))).rfind(prefix, 0) != 0) return false;
  return true;
}

void TvxSqlSelectionList::QualifyWith(const std::string& name) {
  const std::string prefix = Upper(name) + ".";
  for (int32_t i = 0; i < snlGetCount(); ++i) {
    TvxSqlSelection* item = GetItem(i);
    if (Upper(NodeText(item)).rfind(prefix, 0) == 0 || !item->Expression) continue;
    item->Expression->EnumNodes(
        [&](void*, TvxSqlNode* node, void*) {
          if (node->InheritsFrom(TvxSqlFieldRef::ClassInfo())) {
            auto* ref = static_cast<TvxSqlFieldRef*>(node);
            if (ref->sfrGetTableName().empty()) ref->sfrSetTableName(name);
          }
        },
        nullptr, nullptr, true);
  }
}

void TvxSqlSelectionList::LoadFromStream(TvxSqlPSMReader& reader) {
  const int32_t count = reader.ReadCount();
  for (int32_t i = 0; i < count; ++i) Add(reader.ReadNodeAs<TvxSqlSelection>(GetItemParent()).release());
}

void TvxSqlSelectionList::GetSQL(std::u16string& text) const {
  std::u16string result;
  for (int32_t i = 0; i < snlGetCount(); ++i) {
    std::u16string t;
    snlGetItem(i)->GetSQL(t);
    if (i > 0) result += u",";
    if (t.empty() || t[0] != u' ') result += u' ';
    result += t;
  }
  text = result;
}

// ---- GROUP BY -------------------------------------------------------------------------------

std::string TvxSqlGroupColumn::GetQualifiedName() const {
  const std::string t = Table.Get();
  return t.empty() ? Column.Get() : t + "." + Column.Get();
}

void TvxSqlGroupColumn::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlGroupColumn&>(source);
  Table.Set(s.Table.Get());
  Column.Set(s.Column.Get());
}

bool TvxSqlGroupColumn::IsEqual(const TvxSqlNode* other) const {
  if (!other || &other->GetClassInfo() != &GetClassInfo()) return false;
  const auto* o = static_cast<const TvxSqlGroupColumn*>(other);
  return vxSqlSameText(Table.Get(), o->Table.Get()) && vxSqlSameText(Column.Get(), o->Column.Get());
}

void TvxSqlGroupColumn::LoadFromStream(TvxSqlPSMReader& reader) {
  TvxSqlBaseColumn::LoadFromStream(reader);
  CompareFlags = reader.ReadOptionalNode(this);
  LocaleNumber = reader.ReadInteger();
  Collation.Set(reader.ReadString());
}

void TvxSqlGroupColumn::SaveToStream(TvxSqlPSMWriter& writer) const {
  TvxSqlBaseColumn::SaveToStream(writer);
  writer.WriteOptionalNode(CompareFlags.get());
  writer.WriteInteger(LocaleNumber);
  writer.WriteString(Collation.Get());
}

void TvxSqlGroupColumn::GetSQL(std::u16string& text) const {
  std::string t = " ";
  if (!Table.Get().empty()) t += Table.Get() + ".";
  t += Column.Get();
  text = vxSqlWide(t);
}

void TvxSqlGroupColumn::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool) {
  callback(userData, this, data);
}

void TvxSqlGroupColumnList::LoadFromStream(TvxSqlPSMReader& reader) {
  const int32_t count = reader.ReadCount();
  for (int32_t i = 0; i < count; ++i) Add(reader.ReadNodeAs<TvxSqlGroupColumn>(GetItemParent()).release());
}

bool vxSqlGroupListHasColumn(const TvxSqlGroupColumnList* list, const std::string& column) {
  if (column == "*") return true;
  if (!list) return false;
  for (int32_t i = 0; i < list->snlGetCount(); ++i)
    if (vxSqlSameText(list->GetItem(i)->Column.Get(), column)) return true;
  return false;
}

// ---- TvxSqlSELECT: construction, copying, text, stream ----------------------------------------

TvxSqlSELECT::TvxSqlSELECT(TvxSqlNode* parent, IvxSqlLockContainer* container)
    : TvxSqlColumnListOwner(parent, container),
      TableRefList(std::make_unique<TvxSqlTableRefList>(this)),
      InternalTables(std::make_unique<TvxInternalTableRefList>()) {}

TvxSqlSELECT::~TvxSqlSELECT() {
  try {
    Reset();
  } catch (...) {
    // A destructor never raises; what Reset could not release goes with the nodes.
  }
  ssForgetInternalTables();
  ssFreeResult();
  SelectionList.reset();
  Where.reset();
  Having.reset();
  GroupColumnList.reset();
  OrderList.reset();
  TableRefList.reset();
}

TvxSqlSelectionList* TvxSqlSELECT::ssEnsureSelectionList() {
  if (!SelectionList) SelectionList = std::make_unique<TvxSqlSelectionList>(this);
  return SelectionList.get();
}

TvxSqlGroupColumnList* TvxSqlSELECT::ssEnsureGroupList() {
  if (!GroupColumnList) GroupColumnList = std::make_unique<TvxSqlGroupColumnList>(this);
  return GroupColumnList.get();
}

TvxSqlOrderList* TvxSqlSELECT::ssEnsureOrderList() {
  if (!OrderList) OrderList = std::make_unique<TvxSqlOrderList>(this);
  return OrderList.get();
}

TvxSqlCondExp* TvxSqlSELECT::ssEnsureWhere() {
  if (!Where) Where = std::make_unique<TvxSqlCondExp>(this);
  return Where.get();
}

TvxSqlCondExp* TvxSqlSELECT::ssEnsureHaving() {
  if (!Having) Having = std::make_unique<TvxSqlCondExp>(this);
  return Having.get();
}

void TvxSqlSELECT::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlSELECT&>(source);
  Reset();
  SelectionList.reset();
  Where.reset();
  Having.reset();
  GroupColumnList.reset();
  OrderList.reset();
  Distinct = s.Distinct;
  TopCount = s.TopCount;
  TopStart = s.TopStart;
  TopPercent = s.TopPercent;
  RewriteDistinct = s.RewriteDistinct;
  if (s.SelectionList) {
    SelectionList = std::make_unique<TvxSqlSelectionList>(this);
    for (int32_t i = 0; i < s.SelectionList->snlGetCount(); ++i)
      SelectionList->Add(s.SelectionList->snlGetItem(i)->Clone(this).release());
  }
  Where = CloneCond(s.Where.get(), this);
  if (s.GroupColumnList) GroupColumnList.reset(static_cast<TvxSqlGroupColumnList*>(s.GroupColumnList->Clone(this).release()));
  Having = CloneCond(s.Having.get(), this);
  if (s.OrderList) OrderList.reset(static_cast<TvxSqlOrderList*>(s.OrderList->Clone(this).release()));
  TableRefList = std::make_unique<TvxSqlTableRefList>(this);
  TableRefList->Assign(*s.TableRefList);
  IntoName.Set(s.IntoName.Get());
  IntoDatabase.Set(s.IntoDatabase.Get());
}

std::unique_ptr<TvxSqlNode> TvxSqlSELECT::Clone(TvxSqlNode* newParent) const {
  auto node = std::make_unique<TvxSqlSELECT>(newParent, nullptr);
  node->Assign(*this);
  return node;
}

bool TvxSqlSELECT::IsEqual(const TvxSqlNode* other) const {
  if (!other || &other->GetClassInfo() != &GetClassInfo()) return false;
  const auto* o = static_cast<const TvxSqlSELECT*>(other);
  return Distinct == o->Distinct && vxSqlSameText(IntoName.Get(), o->IntoName.Get()) &&
         vxSqlSameText(IntoDatabase.Get(), o->IntoDatabase.Get()) &&
         vxSqlNodesEqual(SelectionList.get(), o->SelectionList.get()) &&
         vxSqlNodesEqual(TableRefList.get(), o->TableRefList.get()) && vxSqlNodesEqual(Where.get(), o->Where.get()) &&
         vxSqlNodesEqual(GroupColumnList.get(), o->GroupColumnList.get()) &&
         vxSqlNodesEqual(Having.get(), o->Having.get()) && vxSqlNodesEqual(OrderList.get(), o->OrderList.get());
}

void TvxSqlSELECT::LoadFromStream(TvxSqlPSMReader& reader) {
  const int32_t version = reader.Version;
  Distinct = reader.ReadBoolean();
  TopCount = reader.ReadInteger();
  TopStart = reader.ReadInteger();
  TopPercent = reader.ReadBoolean();
  if (version < 2 && TopCount == 0) TopCount = -1;  // old streams wrote 0 for "no TOP"
  SelectionList.reset();
  if (std::unique_ptr<TvxSqlNode> n = reader.ReadOptionalNode(this)) {
    if (!n->InheritsFrom(TvxSqlSelectionList::ClassInfo()))
      throw EvxSqlPSMException::CreateMsg("Invalid node class in stream: " + std::string(n->ClassName()));
    SelectionList.reset(static_cast<TvxSqlSelectionList*>(n.release()));
  }
  IntoName.Set(reader.ReadString());
  IntoDatabase.Set(reader.ReadString());
  TableRefList = reader.ReadNodeAs<TvxSqlTableRefList>(this);
  auto readOptional = [&](const TvxClassInfo& cls) -> std::unique_ptr<TvxSqlNode> {
    std::unique_ptr<TvxSqlNode> n = reader.ReadOptionalNode(this);
    if (n && !n->InheritsFrom(cls))
      throw EvxSqlPSMException::CreateMsg("Invalid node class in stream: " + std::string(n->ClassName()));
    return n;
  };
  Where.reset(static_cast<TvxSqlCondExp*>(readOptional(TvxSqlCondExp::ClassInfo()).release()));
  GroupColumnList.reset(static_cast<TvxSqlGroupColumnList*>(readOptional(TvxSqlGroupColumnList::ClassInfo()).release()));
  Having.reset(static_cast<TvxSqlCondExp*>(readOptional(TvxSqlCondExp::ClassInfo()).release()));
  OrderList.reset(static_cast<TvxSqlOrderList*>(readOptional(TvxSqlOrderList::ClassInfo()).release()));
}

void TvxSqlSELECT::SaveToStream(TvxSqlPSMWriter& writer) const {
  writer.WriteBoolean(Distinct);
  writer.WriteInteger(TopCount);
  writer.WriteInteger(TopStart);
  writer.WriteBoolean(TopPercent);
  writer.WriteOptionalNode(SelectionList.get());
  writer.WriteString(IntoName.Get());
  writer.WriteString(IntoDatabase.Get());
  writer.WriteNode(*TableRefList);
  writer.WriteOptionalNode(Where.get());
  writer.WriteOptionalNode(GroupColumnList.get());
  writer.WriteOptionalNode(Having.get());
  writer.WriteOptionalNode(OrderList.get());
}

namespace {
std::u16string WithBlank(const std::u16string& t) {
  if (t.empty() || t[0] == u' ') return t;
  return u" " + t;
}
}  // namespace

void TvxSqlSELECT::GetSQL(std::u16string& text) const {
  std::u16string t = u"SELECT";
  if (Distinct) t += u" DISTINCT";
  if (TopCount >= 0) t += u" TOP " + vxSqlWide(std::to_string(TopCount));
  if (TopPercent) t += u" PERCENT";
  if (TopStart != -1) t += u", " + vxSqlWide(std::to_string(TopStart));
  std::u16string list;
  if (SelectionList) SelectionList->GetSQL(list);
  if (Trim(Narrow(list)).empty())
    t += u" *";
  else
    t += WithBlank(list);
  if (!IntoName.Get().empty()) {
    t += u" INTO ";
    if (!IntoDatabase.Get().empty()) t += vxSqlWide(IntoDatabase.Get()) + u".";
    t += vxSqlWide(IntoName.Get());
  }
  std::u16string part;
  TableRefList->GetSQL(part);
  t += u" FROM" + WithBlank(part);
  if (Where) {
    Where->GetSQL(part);
    t += u" WHERE" + WithBlank(part);
  }
  if (GroupColumnList) {
    GroupColumnList->GetSQL(part);
    t += u" GROUP BY" + WithBlank(part);
  }
  if (Having) {
    Having->GetSQL(part);
    t += u" HAVING" + WithBlank(part);
  }
  if (OrderList) {
    OrderList->GetSQL(part);
    t += u" ORDER BY " + part;
  }
  text = t;
}

void TvxSqlSELECT::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) {
  if (!deep) return;  // an enumeration without depth does not enter sub-queries
  callback(userData, this, data);
  if (SelectionList) SelectionList->EnumNodes(callback, userData, data, deep);
  TableRefList->EnumNodes(callback, userData, data, deep);
  if (Where) Where->EnumNodes(callback, userData, data, deep);
  if (GroupColumnList) GroupColumnList->EnumNodes(callback, userData, data, deep);
  if (Having) Having->EnumNodes(callback, userData, data, deep);
  if (OrderList) OrderList->EnumNodes(callback, userData, data, deep);
}

// ---- references and dependence ------------------------------------------------------------------

bool TvxSqlSELECT::ReferencesTable(const std::string& tableName) {
  if (TableRefList->HasAlias(tableName)) return false;
  if (vxSqlSameText(IntoName.Get(), tableName)) return true;
  if (SelectionList && SelectionList->ReferencesTable(tableName)) return true;
  if (TableRefList->ReferencesTable(tableName)) return true;
  return (Where && Where->ReferencesTable(tableName)) || (Having && Having->ReferencesTable(tableName));
}

bool TvxSqlSELECT::ReferencesColumn(const std::string& tableName, const std::string& columnName) {
  return (SelectionList && SelectionList->ReferencesColumn(tableName, columnName)) ||
         TableRefList->ReferencesColumn(tableName, columnName) ||
         (Where && Where->ReferencesColumn(tableName, columnName)) ||
         (Having && Having->ReferencesColumn(tableName, columnName));
}

bool TvxSqlSELECT::srnDependsOnContext(TvxSqlContext* context) {
  if (contextDependence_ >= 0) return contextDependence_ != 0;
  if (!Bound) Bind(0, context);
  bool depends = SelectionList && SelectionList->DependsOnContext(context);
  if (!depends && Where) {
    // A condition depends on the context when a reference in it is a
    // variable or a field supplied from outside.
    Where->EnumNodes(
        [&](void*, TvxSqlNode* node, void*) {
          if (node->InheritsFrom(TvxSqlFieldRef::ClassInfo()) &&
              static_cast<TvxSqlFieldRef*>(node)->DependsOnContext())
            depends = true;
        },
        nullptr, nullptr, false);
  }
  contextDependence_ = depends ? 1 : 0;
  return depends;
}

bool TvxSqlSELECT::DependsOn(TvxSqlContext* context, TvxSqlTableProxy* table) {
  BeginUse();
  try {
    if (!Bound) Bind(0, context);
    // A select item naming a column of an enclosing query's table makes the
    // sub-query depend on that table as much as its WHERE does.
    const bool r = (Where && Where->DependsOn(context, table)) || (Having && Having->DependsOn(context, table)) ||
                   (SelectionList && SelectionList->DependsOn(context, table));
    EndUse();
    return r;
  } catch (...) {
    EndUse();
    throw;
  }
}

bool TvxSqlSELECT::ssIsNested() const {
  static constexpr const char* Names[] = {"TvxSqlSELECT", "TvxSqlUPDATE", "TvxSqlDELETE", "TvxSqlINSERT",
                                          "TvxSqlCREATETRIGGER"};
  static constexpr TClassNameSet Set{Names, std::size(Names)};
  return HasAncestorIn(this, Set);
}

bool TvxSqlSELECT::ssInRoutineOrLoop() const {
  static constexpr const char* Names[] = {"TvxSqlCREATEPROC", "TvxSqlCREATEFUNC", "TvxSqlCREATETRIGGER", "TvxSqlWHILE",
                                          "TvxSqlREPEAT"};
  static constexpr TClassNameSet Set{Names, std::size(Names)};
  return HasAncestorIn(this, Set);
}

bool TvxSqlSELECT::ssNestedOrInRoutine() const {
  // The classes of both questions above, asked in one walk up the chain.
  static constexpr const char* Names[] = {"TvxSqlSELECT",     "TvxSqlUPDATE",     "TvxSqlDELETE",
                                          "TvxSqlINSERT",     "TvxSqlCREATETRIGGER", "TvxSqlCREATEPROC",
                                          "TvxSqlCREATEFUNC", "TvxSqlWHILE",         "TvxSqlREPEAT"};
  static constexpr TClassNameSet Set{Names, std::size(Names)};
  return HasAncestorIn(this, Set);
}

bool TvxSqlSELECT::ssInViewDefinition() const { return HasAncestorNamed(this, {"TvxSqlCREATEVIEW"}); }

bool TvxSqlSELECT::IsFilterStatement() { return Where != nullptr; }

void TvxSqlSELECT::PrepareFilter(TvxSqlContext* context) {
  if (Where) Where->CheckType(context, 0);
}

uint8_t TvxSqlSELECT::EvaluateFilter(TvxSqlContext* context) {
  if (!Where) throw EvxBaseException::CreateMsg("No WHERE clause in SQL expression");
  ResultTable = nullptr;  // a held result is forgotten, not freed
  return Where->Evaluate(context);
}

void TvxSqlSELECT::GetFilterValue(TvxSqlContext* context, TvxVariant& value) {
  if (!Where) throw EvxBaseException::CreateMsg("No WHERE clause in SQL expression");
  Where->GetValue(context, value);
}

// ---- scope -------------------------------------------------------------------------------------

int32_t TvxSqlSELECT::ssTableNameIndex(const std::string& name) const {
  const std::string u = Upper(name);
  for (const TNameEntry& e : tableNames_)
    if (Upper(e.Name) == u) return e.Index;
  return -1;
}

void TvxSqlSELECT::ssAddTableName(const std::string& name, int32_t index, TvxSqlPosition position) {
  if (ssTableNameIndex(name) >= 0) StatementError("Ambiguous table reference:" + name + position.Text());
  const std::string u = Upper(name);
  auto at = std::lower_bound(tableNames_.begin(), tableNames_.end(), u,
                             [](const TNameEntry& e, const std::string& key) { return Upper(e.Name) < key; });
  tableNames_.insert(at, TNameEntry{name, index});
}

bool TvxSqlSELECT::ssHasTable(const std::string& name) {
  for (int32_t i = 0; i < TableRefList->snlGetCount(); ++i) {
    TvxSqlTableRef* r = TableRefList->GetItem(i);
    if (vxSqlSameText(r->GetTableName(), name) || vxSqlSameText(r->GetAlias(), name)) return true;
  }
  return false;
}

void TvxSqlSELECT::ssForgetInternalTables() {
  // Q2: entries whose proxy this SELECT owns take the ownership over; the
  // entries then release their proxies as their own.
  for (int32_t i = 0; i < InternalTables->Count(); ++i) {
    TvxInternalTableRef* e = InternalTables->GetItem(i);
    TvxSqlTableProxy* p = e->GetProxy();
    if (p && p->GetOwner() == this) {
      p->SetOwner(nullptr);
      delete p;
      continue;
    }
    e->ForgetProxy();
  }
  InternalTables->Clear();
  tableNames_.clear();  // Q1
}

void TvxSqlSELECT::ssFreeResult() {
  TvxSqlTableProxy* r = ResultTable;
  ResultTable = nullptr;
  ResultFilled = false;
  if (r && r->GetOwner() == this) FreeProxy(r);
}

void TvxSqlSELECT::ReleaseResult() { ssFreeResult(); }

void TvxSqlSELECT::Reset() {
  BeginUse();
  try {
    TableRefList->UnbindAll();
    ssForgetInternalTables();
    ssReleaseRowBuilder();
    ssFreeResult();
    if (Where) Where->Unbind();
    if (Having) Having->Unbind();
    for (int32_t i = 0; i < Columns->clGetCount(); ++i) {
      TvxSqlNode* info = Columns->clGetItem(i)->Info;
      if (info && info->InheritsFrom(TvxSqlValueNode::ClassInfo())) static_cast<TvxSqlValueNode*>(info)->Unbind();
    }
    Bound = false;
    contextDependence_ = -1;
    detachable_ = -1;
    ResultTypeCache.Known = false;
  } catch (...) {
    EndUse();
    throw;
  }
  EndUse();
}

void TvxSqlSELECT::ssTableChanged() {
  // Q4: reset only while the tree is not in use.
  srnResetIfIdle();
}

// ---- binding ---------------------------------------------------------------------------------------

void TvxSqlSELECT::Bind(int32_t, TvxSqlContext* context) {
  if (SimplifyPending) Simplify();
  if (TopCount != -1) {
    if (TopCount < 0) throw EvxBaseException::CreateMsg("TOP must specify a value >= 0");
    if (TopStart != -1 && TopStart < 1)
      throw EvxBaseException::CreateMsg("The optional start value on TOP must be 1 or greater");
  }
  BeginUse();
  try {
    Bound = false;
    detachable_ = -1;
    // One walk of each condition of a statement that is not nested unbinds
    // its column references and finds the terms that hold derived factors
    // (C546), which are dropped once the tables are open: binding neither
    // adds nor removes a term.
    TDerivedTerms derived;
    if (!ssIsNested()) {
      auto unbindRefs = [&](TvxSqlNode* root) {
        if (!root) return;
        root->EnumNodes(
            [&](void*, TvxSqlNode* node, void*) {
              if (node->InheritsFrom(TvxSqlFieldRef::ClassInfo()))
                static_cast<TvxSqlFieldRef*>(node)->Unbind();
              else
                ssNoteDerivedTerm(node, derived.Terms);
            },
            nullptr, nullptr, true);
      };
      unbindRefs(Where.get());
      unbindRefs(Having.get());
      derived.ConditionsWalked = true;
    }
    ssForgetInternalTables();
    for (int32_t i = 0; i < TableRefList->snlGetCount(); ++i) TableRefList->GetItem(i)->RegisterInSelect(context, this);

    // Ambiguity of unaliased repeated table names.
    for (int32_t i = 0; i < InternalTables->Count(); ++i) {
      TvxInternalTableRef* a = InternalTables->GetItem(i);
      if (a->GetProxy() || !a->TableRef || !a->TableRef->GetAlias().empty()) continue;
      for (int32_t j = i + 1; j < InternalTables->Count(); ++j) {
        TvxInternalTableRef* b = InternalTables->GetItem(j);
        if (b->GetProxy() || !b->TableRef || !b->TableRef->GetAlias().empty()) continue;
        if (vxSqlSameText(a->Name, b->Name))
          throw EvxBaseException::CreateMsgFmt("Ambiguous table reference: %s", a->Name.c_str());
      }
    }

    // Open the tables.
    for (int32_t i = 0; i < InternalTables->Count(); ++i) {
      TvxInternalTableRef* e = InternalTables->GetItem(i);
      if (!e->GetProxy()) {
        TvxSqlTableProxy* p = e->TableRef ? e->TableRef->OpenTable(context, this, LiveRequested ? 1 : 0) : nullptr;
        if (!p) RaiseCannotOpenTable(e->Name);
        e->SetProxy(p);
        continue;
      }
      TvxSqlNode* owner = e->GetProxy()->GetOwner();
      if (vxSqlNodeIs(owner, &TvxSqlSELECT::ClassInfo())) {
        auto* s = static_cast<TvxSqlSELECT*>(owner);
        if (s->ssIsNested() && !s->ssInRoutineOrLoop() && e->GetProxy()->GetCorrelationName().empty())
          throw EvxSqlException::CreateMsg("Correlation name for subquery expected:\r" + Narrow(s->SQLText()));
      }
    }

    ExpandWildcards(context);
    ssDropUnsoundDerived(context, derived);
    if (Where) Where->CheckType(context, 0);
    if (Having) Having->CheckType(context, 0);

    Columns->Clear();
    if (SelectionList)
      for (int32_t i = 0; i < SelectionList->snlGetCount(); ++i) SelectionList->GetItem(i)->DefineColumn(this);

    HasAggregates = false;
    // The aggregates the walk of the select list met (a list that lost a
    // derived factor is walked again).
    if (derived.AggregatesKnown) {
      for (TvxSqlAggregate* a : derived.Aggregates)
        if (vxSqlAggregateHome(a) == this) HasAggregates = true;
    } else {
      ssMarkAggregates();
    }

    if (Distinct) {
      for (int32_t i = 0; i < Columns->clGetCount(); ++i) {
        TvxColumn* c = Columns->clGetItem(i);
        if (!c->Info) continue;
        const uint8_t t = c->Info->GetResultType(context);
        if ((t >= 18 && t <= 22) || t == 26 || t == 29 || t > 30) {
          const std::string typeName = t == 18 || t > 30 ? std::string() : Trim(FieldTypeToSqlText(t, 0, 0));
          StatementError(vxFormat("The column %s%s has a data type (%s), which is not supported in DISTINCT operations",
                                  c->coGetName().c_str(), c->coGetPositionText().c_str(), typeName.c_str()));
        }
      }
    }
    Bound = true;
  } catch (...) {
    EndUse();
    throw;
  }
  EndUse();
}

void TvxSqlSELECT::ssNoteDerivedTerm(TvxSqlNode* node, std::vector<TvxSqlCondTerm*>& terms) {
  // C546: the terms of this statement's own conditions (not those of its
  // subqueries, bound with their own tables) that hold derived factors.
  if (&node->GetClassInfo() != &TvxSqlCondTerm::ClassInfo()) return;
  auto* term = static_cast<TvxSqlCondTerm*>(node);
  if (!term->HasDerived()) return;
  TvxSqlNode* owner = term->GetParent();
  while (owner && !vxSqlNodeIs(owner, &TvxSqlSELECT::ClassInfo())) owner = owner->GetParent();
  if (owner == this) terms.push_back(term);
}

void TvxSqlSELECT::ssDropUnsoundDerived(TvxSqlContext* context, TDerivedTerms& derived) {
  auto collect = [&](TvxSqlNode* root) {
    if (!root) return;
    root->EnumNodes([&](void*, TvxSqlNode* node, void*) { ssNoteDerivedTerm(node, derived.Terms); }, nullptr,
                    nullptr, true);
  };
  if (!derived.ConditionsWalked) {
    collect(Where.get());
    collect(Having.get());
  }
  // The select list's walk also notes its aggregates for ssMarkAggregates'
  // question, asked once the conditions are typed.
  const size_t fromConditions = derived.Terms.size();
  bool nestedQuery = false;
  if (SelectionList)
    SelectionList->EnumNodes(
        [&](void*, TvxSqlNode* node, void*) {
          if (node->InheritsFrom(TvxSqlAggregate::ClassInfo()))
            derived.Aggregates.push_back(static_cast<TvxSqlAggregate*>(node));
          else if (node->snIsStatement())  // a sub-query (or any statement)
            nestedQuery = true;
          else
            ssNoteDerivedTerm(node, derived.Terms);
        },
        nullptr, nullptr, true);
  // The list is walked again where nodes may leave it before the question:
  // a term of its own that loses a factor, or a sub-query (bound on its
  // own, it drops factors of its own terms).
  derived.AggregatesKnown = derived.Terms.size() == fromConditions && !nestedQuery;
  if (!derived.AggregatesKnown) derived.Aggregates.clear();
  for (TvxSqlCondTerm* term : derived.Terms) term->DropUnsoundDerived(context);
}

// ---- column lookup -------------------------------------------------------------------------------

TvxSqlFieldProxy* TvxSqlSELECT::ssAskParent(TvxSqlContext* context, bool inAggregate, const std::string& tableName,
                                            const std::string& columnName, TvxSqlPosition position,
                                            TvxSqlNode* requestingNode, bool& resolvedOuter, bool raiseIfUnknown) {
  if (!GetParent()) return nullptr;
  try {
    return GetParent()->ResolveField(context, inAggregate, tableName, columnName, position, requestingNode, 1,
                                     resolvedOuter, raiseIfUnknown);
  } catch (...) {
    return nullptr;
  }
}

TvxSqlFieldProxy* TvxSqlSELECT::ResolveField(TvxSqlContext* context, bool inAggregate, const std::string& tableName,
                                             const std::string& columnName, TvxSqlPosition position,
                                             TvxSqlNode* requestingNode, uint8_t outer, bool& resolvedOuter,
                                             bool raiseIfUnknown) {
  resolvedOuter = false;
  if (!tableName.empty())
    return ssResolveQualified(context, inAggregate, tableName, columnName, position, requestingNode, outer,
                              resolvedOuter, raiseIfUnknown);
  return ssResolveUnqualified(context, inAggregate, columnName, position, requestingNode, resolvedOuter,
                              raiseIfUnknown);
}

TvxSqlFieldProxy* TvxSqlSELECT::ssResolveQualified(TvxSqlContext* context, bool inAggregate,
                                                   const std::string& tableName, const std::string& columnName,
                                                   TvxSqlPosition position, TvxSqlNode* requestingNode,
                                                   uint8_t outer, bool& resolvedOuter, bool raiseIfUnknown) {
  TvxSqlTableProxy* proxy = nullptr;
  // Whether the requesting node lies in the WHERE clause (asked at most once).
  int8_t whereAnswer = -1;
  const auto inWhere = [&] {
    if (whereAnswer < 0)
      whereAnswer = requestingNode && Where && vxSqlIsAncestorNode(Where.get(), requestingNode) ? 1 : 0;
    return whereAnswer == 1;
  };
  int32_t index = InternalTables->IndexOfName(tableName);
  bool step4 = index >= 0 && InternalTables->GetItem(index)->GetProxy() &&
               InternalTables->GetItem(index)->GetProxy()->GetCorrelationName().empty();
  if (index >= 0 && !InternalTables->GetItem(index)->GetProxy()) step4 = true;
  if (!step4) {
    index = ssTableNameIndex(tableName);
    if (index < 0) {
      TvxSqlFieldProxy* f = nullptr;
      if (!Resolving && outer <= 1) {
        Resolving = true;
        try {
          f = TableRefList->ResolveQualifiedColumn(context, tableName, columnName);
        } catch (...) {
          Resolving = false;
          throw;
        }
        Resolving = false;
      }
      if (f) return f;
      if (ssIsNested()) {
        f = ssAskParent(context, inAggregate, tableName, columnName, position, requestingNode, resolvedOuter,
                        false);
        resolvedOuter = true;
        Correlated = true;
        return f;
      }
      if (raiseIfUnknown) RaiseInvalidColumnReference(tableName + "." + columnName + position.Text());
      return nullptr;
    }
    TvxInternalTableRef* e = InternalTables->GetItem(index);
    proxy = e->GetProxy();
    if (!proxy && e->TableRef) proxy = e->TableRef->GetTable(context);
    if (!proxy) {
      if (raiseIfUnknown) RaiseInvalidColumnReference(tableName + "." + columnName + position.Text());
      return nullptr;
    }
  } else {
    // Step 4: the requesting node inside another FROM item may not see this one.
    TvxInternalTableRef* e = InternalTables->GetItem(index);
    // A node of the WHERE clause lies inside no FROM item.
    if (requestingNode && !inWhere()) {
      for (int32_t k = 0; k < TableRefList->snlGetCount(); ++k) {
        TvxSqlTableRef* item = TableRefList->GetItem(k);
        if (item == requestingNode || vxSqlIsAncestorNode(item, requestingNode)) {
          if (k != index) {
            if (raiseIfUnknown) RaiseUnknownQualifiedColumn(tableName, columnName + position.Text());
            return nullptr;
          }
          break;
        }
      }
    }
    proxy = e->GetProxy();
    if (!proxy) {
      if (!raiseIfUnknown) return nullptr;
      BeginUse();
      try {
        proxy = TableRefList->FindTableProxy(context, requestingNode, tableName);
      } catch (...) {
        EndUse();
        throw;
      }
      EndUse();
      if (e->TableRef && TableRefList->IndexOf(e->TableRef) >= 0 && proxy) e->SetProxy(proxy);
      if (!proxy) RaiseInvalidColumnReference(tableName + "." + columnName + position.Text());
    }
  }
  TvxSqlFieldProxy* field = proxy->FieldByName(columnName);
  if (!field && raiseIfUnknown) RaiseUnknownQualifiedColumn(tableName, columnName + position.Text());
  // A sub-query of the WHERE clause runs on the rows before they are
  // grouped: it may refer to any column of them.
  // So may the argument of an aggregate of a sub-query that is this
  // SELECT's (Q516): it is fed with the rows.
  const auto inOwnAggregate = [&] {
    for (TvxSqlNode* n = requestingNode; n; n = n->GetParent())
      if (vxSqlNodeIs(n, &TvxSqlAggregate::ClassInfo()))
        return vxSqlAggregateHome(static_cast<TvxSqlAggregate*>(n)) == this;
    return false;
  };
  if (field && GroupColumnList && outer == 1 && !inWhere() &&
      !vxSqlGroupListHasColumn(GroupColumnList.get(), columnName) && !inOwnAggregate())
    throw EvxBaseException::CreateMsgFmt("Correlated column referenced must appear in the grouping list:%s.%s %s",
                                         tableName.c_str(), columnName.c_str(), position.Text().c_str());
  return field;
}

TvxSqlFieldProxy* TvxSqlSELECT::ssResolveUnqualified(TvxSqlContext* context, bool inAggregate,
                                                     const std::string& columnName, TvxSqlPosition position,
                                                     TvxSqlNode* requestingNode, bool& resolvedOuter,
                                                     bool raiseIfUnknown) {
  (void)requestingNode;
  TvxSqlFieldProxy* found = nullptr;
  for (int32_t i = 0; i < InternalTables->Count(); ++i) {
    TvxInternalTableRef* e = InternalTables->GetItem(i);
    TvxSqlTableProxy* p = e->GetProxy();
    if (!p) continue;
    if (TvxSqlFieldProxy* f = p->FieldByName(columnName)) {
      if (found && !found->Merged && !f->Merged) {
        TvxSqlTableProxy* ep = found->GetOwner();
        std::string earlier;
        bool joinResult = false;
        for (int32_t k = 0; k < InternalTables->Count(); ++k)
          if (InternalTables->GetItem(k)->GetProxy() == ep && InternalTables->GetItem(k)->IsJoin) joinResult = true;
        if (joinResult)
          earlier = "join result";
        else
          earlier = !ep->GetCorrelationName().empty() ? ep->GetCorrelationName() : ep->GetTableName();
        const std::string label = !p->GetCorrelationName().empty() ? p->GetCorrelationName() : p->GetTableName();
        throw EvxBaseException::CreateMsgFmt("Ambiguous column reference:\"%s\" - member of %s and %s %s",
                                             columnName.c_str(), label.c_str(), earlier.c_str(),
                                             position.Text().c_str());
      }
      if (!found || (f->Merged && !found->Merged)) found = f;
    }
    if (e->TableRef && e->TableRef->HasAmbiguousJoinColumn(columnName))
      throw EvxBaseException::CreateMsgFmt("Ambiguous column reference:\"%s\" %s", columnName.c_str(),
                                           position.Text().c_str());
  }
  if (found) return found;
  bool outerFlag = false;
  TvxSqlFieldProxy* f = ssAskParent(context, inAggregate, std::string(), columnName, position, this, outerFlag,
                                    raiseIfUnknown);
  if (f) {
    resolvedOuter = outerFlag;
    Correlated = outerFlag;
    return f;
  }
  if (raiseIfUnknown) RaiseUnknownColumn(columnName + position.Text());
  return nullptr;
}

// ---- wildcards ------------------------------------------------------------------------------------

namespace {

// The field reference of a wildcard item ("*" or "t.*"), else nil.
TvxSqlFieldRef* WildcardRef(TvxSqlSelection* item) {
  if (!item->Expression) return nullptr;
  TvxSqlFac* f = item->Expression->SingleFactor();
  if (!f || !f->InheritsFrom(TvxSqlFacColumn::ClassInfo())) return nullptr;
  TvxSqlFieldRef* ref = static_cast<TvxSqlFacColumn*>(f)->Ref();
  if (!ref || !ref->sfrGetFieldName().empty() || ref->ArgCount() > 0) return nullptr;
  return ref;
}

std::string Label(TvxSqlTableProxy* p) {
  return !p->GetCorrelationName().empty() ? p->GetCorrelationName() : p->GetTableName();
}

// The keyed selections of one wildcard expansion in collection order.
struct TCollected {
  std::vector<std::pair<std::string, std::unique_ptr<TvxSqlSelection>>> Items;
  std::vector<std::string> Labels;
  int32_t Find(const std::string& key) const {
    for (size_t i = 0; i < Items.size(); ++i)
      if (vxSqlSameText(Items[i].first, key)) return static_cast<int32_t>(i);
    return -1;
  }
};

}  // namespace

void TvxSqlSELECT::ExpandTableColumns(TvxSqlTableProxy* proxy, TvxSqlFieldRef* fieldRef, int32_t position) {
  const int32_t n = proxy->stpGetFieldCount();
  const std::string label = Label(proxy);
  int32_t last = n;
  if (fieldRef && n > 0) {
    fieldRef->IsStar = 0;
    fieldRef->sfrSetTableName(label);
    fieldRef->sfrSetFieldName(proxy->stpGetField(n - 1)->sfpGetName());
    fieldRef->Unbind();
    last = n - 1;
  }
  for (int32_t i = 0; i < last; ++i) {
    auto sel = std::make_unique<TvxSqlSelection>(this);
    sel->SetExpression(MakeColumnExpression(sel.get(), label, proxy->stpGetField(i)->sfpGetName()));
    SelectionList->Insert(position + i, sel.release());
  }
}

void TvxSqlSELECT::ExpandWildcards(TvxSqlContext* context) {
  SelectsWholeTable = true;
  if (!SelectionList) {
    SelectsWholeTable = false;
    return;
  }
  if (SelectionList->snlGetCount() != 1) SelectsWholeTable = false;
  for (int32_t n = SelectionList->snlGetCount() - 1; n >= 0; --n) {
    TvxSqlSelection* item = SelectionList->GetItem(n);
    if (!item->Expression || !item->Expression->SingleFactor() ||
        !item->Expression->SingleFactor()->InheritsFrom(TvxSqlFacColumn::ClassInfo())) {
      SelectsWholeTable = false;
      continue;
    }
    TvxSqlFieldRef* ref = WildcardRef(item);
    if (!ref) {
      SelectsWholeTable = false;
      continue;
    }
    const std::string qualifier = ref->sfrGetTableName();
    if (!qualifier.empty()) {
      if (InternalTables->Count() > 1) SelectsWholeTable = false;
      // The qualifier names a correlation name, else a table that has none
      // (as for qualified columns); only then the table of an aliased item.
      int32_t index = ssTableNameIndex(qualifier);
      for (int32_t i = 0; index < 0 && i < InternalTables->Count(); ++i) {
        TvxInternalTableRef* e = InternalTables->GetItem(i);
        if (vxSqlSameText(e->Name, qualifier) && (!e->TableRef || e->TableRef->GetAlias().empty())) index = i;
      }
      if (index < 0) index = InternalTables->IndexOfName(qualifier);
      if (index >= 0 && InternalTables->GetItem(index)->GetProxy() && !InternalTables->GetItem(index)->Derived) {
        ExpandTableColumns(InternalTables->GetItem(index)->GetProxy(), ref, n);
        continue;
      }
    }
    // Collect the columns of every entry (restricted to `qualifier` when set).
    TCollected collected;
    std::vector<std::string> entryUsing;  // USING columns of the joins in scope
    for (int32_t i = 0; i < InternalTables->Count(); ++i) {
      TvxInternalTableRef* e = InternalTables->GetItem(i);
      TvxSqlJoinTableExp* join = e->TableRef ? e->TableRef->GetJoin() : nullptr;
      if (join && join->UsingList)
        for (int32_t k = 0; k < join->UsingList->snlGetCount(); ++k)
          entryUsing.push_back(join->UsingList->GetItem(k)->Name.Get());
    }
    auto isUsing = [&](const std::string& name) {
      for (const std::string& u : entryUsing)
        if (vxSqlSameText(u, name)) return true;
      return false;
    };
    std::function<void(TvxSqlTableProxy*, TvxSqlJoinTableExp*)> collectProxy = [&](TvxSqlTableProxy* p,
                                                                                  TvxSqlJoinTableExp* producer) {
      const std::string label = Label(p);
      if (!qualifier.empty() && !vxSqlSameText(label, qualifier)) return;
      if (producer && qualifier.empty()) {
        // Common columns of the join come first, unqualified.
        for (int32_t c = 0; c < producer->sjGetColumnCount(); ++c) {
          const std::string& name = producer->sjGetColumnName(c);
          const bool common = (producer->UsingList && producer->UsingList->Contains(name)) ||
                              (producer->Natural && producer->sjGetLeftTable() && producer->sjGetRightTable() &&
                               producer->sjGetLeftTable()->FieldByName(name) &&
                               producer->sjGetRightTable()->FieldByName(name));
          if (common && collected.Find(name) < 0) {
            auto sel = std::make_unique<TvxSqlSelection>(this);
            sel->SetExpression(MakeColumnExpression(sel.get(), std::string(), name));
            sel->FromUsing = producer->UsingList ? 1 : 0;
            collected.Items.emplace_back(name, std::move(sel));
          }
        }
      }
      for (int32_t f = 0; f < p->stpGetFieldCount(); ++f) {
        const std::string name = p->stpGetField(f)->sfpGetName();
        const bool common = isUsing(name) || (producer && producer->Natural && producer->sjGetLeftTable() &&
                                              producer->sjGetRightTable() &&
                                              producer->sjGetLeftTable()->FieldByName(name) &&
                                              producer->sjGetRightTable()->FieldByName(name));
        if (!common) {
          if (!label.empty()) {
            auto sel = std::make_unique<TvxSqlSelection>(this);
            sel->SetExpression(MakeColumnExpression(sel.get(), label, name));
            collected.Items.emplace_back(label + "." + name, std::move(sel));
          } else if (collected.Find(name) < 0) {
            auto sel = std::make_unique<TvxSqlSelection>(this);
            sel->SetExpression(MakeColumnExpression(sel.get(), std::string(), name));
            collected.Items.emplace_back(name, std::move(sel));
          }
        } else if (qualifier.empty() && collected.Find(name) < 0) {
          auto sel = std::make_unique<TvxSqlSelection>(this);
          sel->SetExpression(MakeColumnExpression(sel.get(), std::string(), name));
          collected.Items.emplace_back(name, std::move(sel));
        }
      }
    };
    std::function<void(TvxSqlTableRef*)> collectRef = [&](TvxSqlTableRef* r) {
      TvxSqlJoinTableExp* join = r->GetJoin();
      if (join) {
        join->Bind(context);
        if (qualifier.empty()) {
          // The join's merged columns first, then each side.
          TvxSqlTableProxy* l = join->sjGetLeftTable();
          TvxSqlTableProxy* rt = join->sjGetRightTable();
          for (int32_t c = 0; c < join->sjGetColumnCount(); ++c) {
            const std::string& name = join->sjGetColumnName(c);
            const bool common = (join->UsingList && join->UsingList->Contains(name)) ||
                                (join->Natural && l && rt && l->FieldByName(name) && rt->FieldByName(name));
            if (common && collected.Find(name) < 0) {
              auto sel = std::make_unique<TvxSqlSelection>(this);
              sel->SetExpression(MakeColumnExpression(sel.get(), std::string(), name));
              sel->FromUsing = join->UsingList ? 1 : 0;
              collected.Items.emplace_back(name, std::move(sel));
            }
          }
        }
        for (TvxSqlTableRef* side : {join->Left.get(), join->Right.get()}) {
          if (side->GetJoin()) {
            collectRef(side);
            continue;
          }
          TvxSqlTableProxy* sp = side == join->Left.get() ? join->sjGetLeftTable() : join->sjGetRightTable();
          if (!sp) continue;
          const std::string label = !side->GetAlias().empty() ? side->GetAlias() : side->GetTableName();
          if (!qualifier.empty() && !vxSqlSameText(label, qualifier)) continue;
          for (int32_t f = 0; f < sp->stpGetFieldCount(); ++f) {
            const std::string name = sp->stpGetField(f)->sfpGetName();
            const bool common = (join->UsingList && join->UsingList->Contains(name)) ||
                                (join->Natural && join->sjGetLeftTable()->FieldByName(name) &&
                                 join->sjGetRightTable()->FieldByName(name));
            if (common) continue;
            auto sel = std::make_unique<TvxSqlSelection>(this);
            sel->SetExpression(MakeColumnExpression(sel.get(), label, name));
            collected.Items.emplace_back(label + "." + name, std::move(sel));
          }
        }
        return;
      }
      TvxSqlTableProxy* p = r->GetHeldProxy();
      if (!p) p = r->GetTable(context);
      if (p) collectProxy(p, nullptr);
    };
    bool anySupplier = qualifier.empty();
    for (int32_t i = 0; i < InternalTables->Count(); ++i) {
      TvxInternalTableRef* e = InternalTables->GetItem(i);
      if (e->TableRef && (e->TableRef->GetJoin() || !e->Derived)) {
        if (!qualifier.empty()) {
          const std::string label = !e->TableRef->GetAlias().empty() ? e->TableRef->GetAlias()
                                                                     : e->TableRef->GetTableName();
          if (vxSqlSameText(label, qualifier)) anySupplier = true;
          if (e->TableRef->GetJoin() && InternalTables->FindTableRef(qualifier, context)) anySupplier = true;
        }
        collectRef(e->TableRef);
      } else if (e->GetProxy()) {
        if (!qualifier.empty() && vxSqlSameText(Label(e->GetProxy()), qualifier)) anySupplier = true;
        collectProxy(e->GetProxy(), nullptr);
      }
    }
    if (!anySupplier && !InternalTables->FindTableRef(qualifier, context))
      throw EvxBaseException::CreateMsg("Unable to resolve table or alias " + qualifier + ".");
    SelectionList->Detach(n);
    delete item;
    int32_t at = n;
    for (auto& c : collected.Items) {
      if (!qualifier.empty() && !c.second->Expression->ReferencesTable(qualifier)) continue;
      c.second->FromUsing = c.second->FromUsing;
      SelectionList->Insert(at++, c.second.release());
    }
  }
  if (SelectsWholeTable && (InternalTables->Count() != 1)) SelectsWholeTable = false;
  if (TvxSqlBlock* block = srnGetOwnerBlock(); block && block->Verbose)
    block->sbLogVerbose("Expanded to :\r" + Narrow(SQLText()));
}

bool TvxSqlSELECT::Simplify() {
  SimplifyPending = false;
  RetiredNodes.clear();  // the pass that retired them has returned
  if (SelectionList && SelectionList->Simplify()) return true;
  if (TableRefList->Simplify()) return true;
  return ssSimplifyRewrites();
}
