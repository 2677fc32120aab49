// CREATE VIEW, DROP VIEW, storing a view in the routine catalogue and opening a view by name.
#include "vxsqlViews.h"

#include "vxllFormat.h"
#include "vxsqlPSMDictionary.h"
#include "vxsqlProxies.h"
#include "vxsqlProxiesTable.h"
#include "vxsqlTableExp.h"

namespace {

}  // namespace

// ---- TvxSqlCREATEVIEW ---------------------------------------------------------------------

TvxSqlCREATEVIEW::TvxSqlCREATEVIEW(TvxSqlNode* parent, IvxSqlLockContainer* container)
    : TvxSqlRootNode(parent, container) {}
TvxSqlCREATEVIEW::~TvxSqlCREATEVIEW() = default;

void TvxSqlCREATEVIEW::SetDatabaseProxy(TvxSqlDatabaseProxy* proxy) {
  srnSetDatabaseProxy(proxy);
  if (Query)
    Query->EnumNodes(
        [proxy](void*, TvxSqlNode* node, void*) {
          if (node->GetClassInfo().InheritsFrom(TvxSqlRootNode::ClassInfo()))
            static_cast<TvxSqlRootNode*>(node)->srnSetDatabaseProxy(proxy);
        },
        nullptr, nullptr, true);
}

void TvxSqlCREATEVIEW::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlCREATEVIEW&>(source);
  ViewName = s.ViewName;
  DatabaseName = s.DatabaseName;
  ColumnNames = vxSqlCloneAs(s.ColumnNames.get(), this);
  Query = vxSqlCloneNode(s.Query.get(), this);
  Description = s.Description;
  Source = s.Source;
}

bool TvxSqlCREATEVIEW::IsEqual(const TvxSqlNode* other) const {
  if (!other || &other->GetClassInfo() != &GetClassInfo()) return false;
  const auto* o = static_cast<const TvxSqlCREATEVIEW*>(other);
  return vxSqlSameText(ViewName.Get(), o->ViewName.Get()) && vxSqlSameText(DatabaseName.Get(), o->DatabaseName.Get()) &&
         vxSqlNodesEqual(ColumnNames.get(), o->ColumnNames.get()) && vxSqlNodesEqual(Query.get(), o->Query.get());
}

void TvxSqlCREATEVIEW::LoadFromStream(TvxSqlPSMReader& reader) {
  ViewName.Set(reader.ReadString());
  DatabaseName.Set(reader.ReadString());
  auto names = reader.ReadOptionalNode(this);
  if (names && !names->GetClassInfo().InheritsFrom(TvxSqlNodeList::ClassInfo()))
    throw EvxSqlPSMException::CreateCode(vxec::IncompatibleStream);
  ColumnNames.reset(static_cast<TvxSqlNodeList*>(names.release()));
  Query = reader.ReadNode(this);
  Description.Set(reader.ReadWideString());
}

void TvxSqlCREATEVIEW::SaveToStream(TvxSqlPSMWriter& writer) const {
  writer.WriteString(ViewName.Get());
  writer.WriteString(DatabaseName.Get());
  writer.WriteOptionalNode(ColumnNames.get());
  if (!Query) throw EvxSqlPSMException::CreateCode(vxec::IncompatibleStream);
  writer.WriteNode(*Query);
  writer.WriteWideString(Description.Get());
}

void TvxSqlCREATEVIEW::GetSQL(std::u16string& text) const {
  text = u"VIEW " + vxSqlWide(ViewName.Get());
  if (ColumnNames) text += u"(" + ColumnNames->SQLText() + u")";
  text += u" AS ";
  vxSqlAppendSQL(text, Query.get());
}

void TvxSqlCREATEVIEW::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool) {
  callback(userData, this, data);
}

void TvxSqlCREATEVIEW::Bind(int32_t, TvxSqlContext*) {}

bool TvxSqlCREATEVIEW::ReferencesTable(const std::string& tableName) {
  auto* q = dynamic_cast<TvxSqlRootNode*>(Query.get());
  return q && q->ReferencesTable(tableName);
}

bool TvxSqlCREATEVIEW::ReferencesColumn(const std::string& tableName, const std::string& columnName) {
  auto* q = dynamic_cast<TvxSqlRootNode*>(Query.get());
  return q && q->ReferencesColumn(tableName, columnName);
}

bool TvxSqlCREATEVIEW::Simplify() {
  auto* q = dynamic_cast<TvxSqlRootNode*>(Query.get());
  return q && q->Simplify();
}

void TvxSqlCREATEVIEW::Reset() {
  if (auto* q = dynamic_cast<TvxSqlRootNode*>(Query.get())) q->Reset();
}

int32_t TvxSqlCREATEVIEW::Execute(TvxSqlContext*, uint8_t&, TvxAbstractCursor*&, int32_t&, int32_t&) {
  TvxSqlDatabaseProxy* target = GetDatabaseProxy()->GetDatabaseProxy(DatabaseName.Get());
  const std::string name = ViewName.Get();
  if (target->TableExists(name, ""))
    vxSqlRaiseFmt("Error%s: A table named \"%s\" already exists in this database",
                  vxSqlTokenPositionText(ViewName.Token).c_str(), name.c_str());
  auto* query = dynamic_cast<TvxSqlTableExp*>(Query.get());
  if (query && query->UsesTemporaryTable()) vxSqlRaise("Views on temporary tables are not supported");
  if (srnGetParamCount() > 0) vxSqlRaise("View definition can not have parameters.");
  vxStoreView(target, name, vxWideStringToString(Description.Get()), *this, Source);
  return 0;
}

void vxStoreView(TvxSqlDatabaseProxy* proxy, const std::string& viewName, const std::string& description,
                 const TvxSqlCREATEVIEW& view, const std::string& source) {
  TvxSqlCatalogueLock lock(vxSqlCatalogueOf(proxy, true));
  std::unique_ptr<TvxMemoryStream> stream = lock->ViewAddBegin(viewName);
  TvxSqlPSMWriter writer(stream.get());
  writer.WriteNode(view);  // a failure leaves the catalogue unchanged
  lock->AddEnd(TvxSqlPSMDictionary::rkView, viewName, "", vxStringToWideString(description),
               vxStringToWideString(source), std::move(stream));
}

TvxSqlTableProxy* vxOpenView(TvxSqlNode* tableRef, TvxSqlBlock* script, TvxSqlContext* context,
                             const std::string& viewName, TvxSqlDatabaseProxy* proxy) {
  std::unique_ptr<TvxSqlCREATEVIEW> view;
  {
    // The catalogue's lock only while the definition is read: binding the
    // view's query looks up functions, which holds a resolver hub's padlock
    // while it reads stored routines under this lock (hub, then catalogue).
    TvxSqlCatalogueLock lock(vxSqlCatalogueOf(proxy, true));
    if (!lock->ViewExists(viewName)) return nullptr;
    std::unique_ptr<TvxMemoryStream> stream = lock->Load(TvxSqlPSMDictionary::rkView, viewName);
    {
      TvxSqlPSMReader reader(stream.get());
      view = reader.ReadNodeAs<TvxSqlCREATEVIEW>(nullptr);
    }
    lock->Release(std::move(stream));
  }
  if (script) script->sbLogVerbose("View definition:" + vxWideStringToString(view->SQLText()));
  view->SetDatabaseProxy(proxy);
  if (script) view->snSetParentNode(script);
  while (view->Simplify()) {
  }
  (void)tableRef;
  auto* query = dynamic_cast<TvxSqlTableExp*>(view->Query.get());
  if (!query) TvxSqlNode::RaiseCannotOpenTable(viewName);
  TvxSqlTableProxy* result = query->GetResultTable(context, true);
  if (!result) TvxSqlNode::RaiseCannotOpenTable(viewName);
  std::vector<std::string> names;
  if (view->ColumnNames) {
    if (result->stpCountVisibleFields() != view->ColumnNames->snlGetCount())
      vxSqlRaise("Mismatch between the number of column in the view definition and in the source table expression");
    for (int32_t i = 0; i < view->ColumnNames->snlGetCount(); ++i)
      if (auto* item = dynamic_cast<TvxSqlInsertItem*>(view->ColumnNames->snlGetItem(i))) names.push_back(item->Name.Get());
  }
  // A copy of the rows: the view's own result goes with the view node.
  return result->CopyWithNames(names, 0);
}

// ---- TvxSqlDROPVIEW -------------------------------------------------------------------------

void TvxSqlDROPVIEW::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlDROPVIEW&>(source);
  ViewName = s.ViewName;
  DatabaseName = s.DatabaseName;
  IfExists = s.IfExists;
}

bool TvxSqlDROPVIEW::IsEqual(const TvxSqlNode* other) const {
  if (!other || &other->GetClassInfo() != &GetClassInfo()) return false;
  const auto* o = static_cast<const TvxSqlDROPVIEW*>(other);
  return vxSqlSameText(ViewName.Get(), o->ViewName.Get()) && vxSqlSameText(DatabaseName.Get(), o->DatabaseName.Get()) &&
         IfExists == o->IfExists;
}

void TvxSqlDROPVIEW::LoadFromStream(TvxSqlPSMReader& reader) {
  ViewName.Set(reader.ReadString());
  DatabaseName.Set(reader.ReadString());
  IfExists = reader.ReadBoolean();
}

void TvxSqlDROPVIEW::SaveToStream(TvxSqlPSMWriter& writer) const {
  writer.WriteString(ViewName.Get());
  writer.WriteString(DatabaseName.Get());
  writer.WriteBoolean(IfExists);
}

void TvxSqlDROPVIEW::GetSQL(std::u16string& text) const {
  text = u"DROP VIEW " + vxSqlWide(ViewName.Get());
  if (IfExists) text += u" IF EXISTS";
}

void TvxSqlDROPVIEW::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool) {
  callback(userData, this, data);
}

void TvxSqlDROPVIEW::Bind(int32_t, TvxSqlContext*) {}
void TvxSqlDROPVIEW::Reset() {}
bool TvxSqlDROPVIEW::Simplify() { return false; }
bool TvxSqlDROPVIEW::ReferencesTable(const std::string&) { return false; }
bool TvxSqlDROPVIEW::ReferencesColumn(const std::string&, const std::string&) { return false; }

int32_t TvxSqlDROPVIEW::Execute(TvxSqlContext*, uint8_t&, TvxAbstractCursor*&, int32_t&, int32_t&) {
  TvxSqlDatabaseProxy* target = GetDatabaseProxy()->GetDatabaseProxy(DatabaseName.Get());
  const std::string name = ViewName.Get();
  TvxSqlCatalogueLock lock(vxSqlCatalogueOf(target, true));
  if (!lock->ViewExists(name)) {
    if (!IfExists) vxSqlRaiseFmt("Unknown view:\"%s\"", name.c_str());
    return 0;
  }
  static const TvxSqlPSMDictionary::TKind order[4] = {TvxSqlPSMDictionary::rkTrigger, TvxSqlPSMDictionary::rkFunction,
                                                      TvxSqlPSMDictionary::rkProcedure, TvxSqlPSMDictionary::rkView};
  static const char* const what[4] = {"user-defined function", "stored procedure", "trigger", "view"};
  for (TvxSqlPSMDictionary::TKind kind : order) {
    std::string found = kind == TvxSqlPSMDictionary::rkView ? name : std::string();
    if (lock->FindReferencingTable(kind, name, found) && !vxSqlSameText(found, name))
      vxSqlRaiseFmt("The view \"%s\" cannot be dropped. It is referred to from the %s \"%s\"", name.c_str(),
                    what[kind], found.c_str());
  }
  lock->Drop(TvxSqlPSMDictionary::rkView, name);
  return 0;
}
