// CALL and routine invocation: resolving the routine, the argument list and its type rule, OUT values back.
#include <limits>

#include "vxllFormat.h"
#include "vxsdFieldType.h"
#include "vxsqlCondExp.h"
#include "vxsqlPSM.h"
#include "vxsqlPSMDictionary.h"
#include "vxsqlProxies.h"
#include "vxsqlProxiesTable.h"
#include "vxsrServerBaseCursor.h"

namespace {

std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return {};
  const size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

bool InRange(const TvxVariant& value, double low, double high) {
  if (value.IsNull() || value.IsEmpty()) return true;
  try {
    const double v = value.AsDouble();
    return v >= low && v <= high;
  } catch (...) {
    return false;
  }
}

bool OneOf(uint8_t t, std::initializer_list<uint8_t> list) {
  for (uint8_t x : list)
    if (x == t) return true;
  return false;
}

}  // namespace

namespace {
// The stored procedure (else function) of that name through the target's
// routine catalogue; nil without a catalogue or routine.
std::unique_ptr<TvxSqlRootNode> vxSqlStoredRoutine(TvxSqlDatabaseProxy* target, const std::string& name) {
  TvxSqlPSMDictionary* catalogue = vxSqlCatalogueOf(target, false);
  return catalogue ? catalogue->LoadRoutine(name) : nullptr;
}
}  // namespace

TvxSqlExecStatement::TvxSqlExecStatement(TvxSqlNode* parent, IvxSqlLockContainer* container)
    : TvxSqlRootNode(parent, container) {}

TvxSqlExecStatement::~TvxSqlExecStatement() {
  sesReleaseRoutines();
  delete ResultTable;
}

void TvxSqlExecStatement::AddArgument(std::unique_ptr<TvxSqlSimpleExpression> expression) {
  Arguments.push_back(std::move(expression));
}

void TvxSqlExecStatement::Assign(const TvxSqlNode&) { RaiseNotImplemented(""); }
bool TvxSqlExecStatement::IsEqual(const TvxSqlNode*) const { RaiseNotImplemented(""); }

void TvxSqlExecStatement::LoadFromStream(TvxSqlPSMReader& reader) {
  DatabaseName.Set(reader.ReadString());
  RoutineName.Set(reader.ReadString());
  Arguments.clear();
  for (int32_t i = 0, n = reader.ReadCount(); i < n; ++i) AddArgument(reader.ReadNodeAs<TvxSqlSimpleExpression>(this));
  IsInvocation = reader.ReadBoolean();
}

void TvxSqlExecStatement::SaveToStream(TvxSqlPSMWriter& writer) const {
  writer.WriteString(DatabaseName.Get());
  writer.WriteString(RoutineName.Get());
  writer.WriteInteger(static_cast<int32_t>(Arguments.size()));
  for (const auto& a : Arguments) writer.WriteNode(*a);
  writer.WriteBoolean(IsInvocation);
}

void TvxSqlExecStatement::GetSQL(std::u16string& text) const {
  text = u"CALL ";
  if (!DatabaseName.Get().empty()) text += vxSqlWide(DatabaseName.Get()) + u".";
  text += vxSqlWide(RoutineName.Get()) + u"(";
  for (size_t i = 0; i < Arguments.size(); ++i) {
    if (i > 0) text += u", ";
    text += Arguments[i]->SQLText();
  }
  text += u")";
}

void TvxSqlExecStatement::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) {
  callback(userData, this, data);
  for (const auto& a : Arguments) a->EnumNodes(callback, userData, data, deep);
}

void TvxSqlExecStatement::Bind(int32_t, TvxSqlContext*) {}

bool TvxSqlExecStatement::ReferencesTable(const std::string& tableName) {
  for (const auto& a : Arguments)
    if (a->ReferencesTable(tableName)) return true;
  return vxSqlSameText(RoutineName.Get(), tableName);
}

bool TvxSqlExecStatement::ReferencesColumn(const std::string& tableName, const std::string& columnName) {
  for (const auto& a : Arguments)
    if (a->ReferencesColumn(tableName, columnName)) return true;
  return false;
}

bool TvxSqlExecStatement::Simplify() { return false; }

void TvxSqlExecStatement::sesReleaseRoutines() {
  Procedure.reset();
  if (Function) {
    TvxSqlAbstractFunc* f = Function;
    Function = nullptr;
    f->safRelease();
  }
}

void TvxSqlExecStatement::Reset() {
  for (const auto& a : Arguments) a->Unbind();
  sesReleaseRoutines();
  // The result held for a table operand belongs to one run.
  delete ResultTable;
  ResultTable = nullptr;
  ResultTableForReference = false;
}

int32_t TvxSqlExecStatement::CallerDataAccess() const {
  for (const TvxSqlNode* n = GetParent(); n; n = n->GetParent()) {
    if (n->GetClassInfo().InheritsFrom(TvxSqlCREATEFUNC::ClassInfo()))
      return static_cast<const TvxSqlCREATEFUNC*>(n)->Characteristics.DataAccess;
    if (n->GetClassInfo().InheritsFrom(TvxSqlCREATEPROC::ClassInfo()))
      return static_cast<const TvxSqlCREATEPROC*>(n)->Characteristics.DataAccess;
  }
  return 3;
}

void TvxSqlExecStatement::CheckArgumentType(uint8_t f, uint8_t a, const TvxVariant& value, const std::string& argumentText,
                                            const std::string& positionText) {
  bool ok = a == f;
  if (!ok) {
    switch (f) {
      case vxtByte:
        ok = InRange(value, 0, 255);
        break;
      case vxtWord16:
        ok = InRange(value, 0, 65535);
        break;
      case vxtWord32:
      case vxtAutoInc:
      case vxtRecRev:
        ok = InRange(value, 0, 4294967295.0);
        break;
      case vxtInt8:
        ok = InRange(value, -128, 127);
        break;
      case vxtInt16:
        ok = InRange(value, -32768, 32767);
        break;
      case vxtInt32:
        ok = InRange(value, -2147483648.0, 2147483647.0);
        break;
      case vxtInt64:
        ok = a >= vxtByte && a <= vxtInt64;
        break;
      case vxtSingle:
      case vxtDouble:
      case vxtExtended:
      case vxtCurrency:
      case vxtBCD:
      case vxtFmtBCD:
        ok = OneOf(a, {vxtInt8, vxtInt16, vxtInt32, vxtInt64, vxtSingle, vxtDouble, vxtExtended, vxtCurrency, vxtBCD,
                       vxtFmtBCD});
        break;
      case vxtBlob:
      case vxtBlobGraphic:
      case vxtByteArray:
        ok = OneOf(a, {vxtBlob, vxtBlobGraphic, vxtByteArray});
        break;
      case vxtChar:
      case vxtWideChar:
      case vxtBlobMemo:
      case vxtShortString:
      case vxtNullString:
      case vxtWideString:
      case vxtBlobWideMemo:
        ok = OneOf(a, {vxtChar, vxtWideChar, vxtBlobMemo, vxtShortString, vxtNullString, vxtWideString, vxtBlobWideMemo});
        break;
      default:
        ok = false;
    }
  }
  if (!ok)
    vxSqlRaiseFmt("Type mismatch between formal and actual argument%s (expression: \"%s\")", positionText.c_str(),
                  argumentText.c_str());
}

TvxSqlCREATEPROC* TvxSqlExecStatement::ResolveProcedure() {
  if (Procedure) return Procedure.get();
  TvxSqlDatabaseProxy* target = GetDatabaseProxy()->GetDatabaseProxy(DatabaseName.Get());
  std::unique_ptr<TvxSqlRootNode> node = vxSqlStoredRoutine(target, RoutineName.Get());
  if (!node) vxSqlRaiseFmt("A stored procedure with the name %s does not exist", RoutineName.Get().c_str());
  if (!node->GetClassInfo().InheritsFrom(TvxSqlCREATEPROC::ClassInfo())) {
    if (auto* f = dynamic_cast<TvxSqlAbstractFunc*>(node.get())) {
      node.release();
      f->safRelease();
    }
    vxSqlRaise("Only proper stored procedures may be invoked using the CALL construct");
  }
  std::unique_ptr<TvxSqlCREATEPROC> proc(static_cast<TvxSqlCREATEPROC*>(node.release()));
  if (CallerDataAccess() < proc->Characteristics.DataAccess)
    vxSqlRaise("You only call procedures and functions with SQL Data access lower or equal to that of the calling scope");
  proc->BindDatabase(target);
  proc->snSetParentNode(this);
  Procedure = std::move(proc);
  return Procedure.get();
}

TvxSqlAbstractFunc* TvxSqlExecStatement::ResolveFunction() {
  if (Function) return Function;
  TvxSqlDatabaseProxy* target = GetDatabaseProxy()->GetDatabaseProxy(DatabaseName.Get());
  TvxSqlAbstractFunc* found = nullptr;
  if (TvxSqlFunctionLookup lookup = vxSqlGetFunctionLookup()) {
    bool final = false;
    found = dynamic_cast<TvxSqlAbstractFunc*>(lookup(target, vxSqlWide(RoutineName.Get()), final));
  } else if (std::unique_ptr<TvxSqlRootNode> node = vxSqlStoredRoutine(target, RoutineName.Get())) {
    found = dynamic_cast<TvxSqlAbstractFunc*>(node.get());
    if (found) node.release();
  }
  if (!found) vxSqlRaiseFmt("Unknown function:\"%s\"", RoutineName.Get().c_str());
  if (auto* stored = dynamic_cast<TvxSqlCREATEFUNC*>(found)) {
    if (CallerDataAccess() < stored->Characteristics.DataAccess) {
      found->safRelease();
      vxSqlRaise("You only call procedures and functions with SQL Data access lower or equal to that of the calling scope");
    }
    stored->srnSetDatabaseProxy(target);
    stored->snSetParentNode(this);
  }
  Function = found;
  return Function;
}

void TvxSqlExecStatement::sesCheckArgumentCount(int32_t declared) {
  if (declared != ArgumentCount())
    vxSqlRaiseFmt("Argument count mismatch between declaration (stored procedure: %d) and use (call statement:%d) %s",
                  static_cast<int>(declared), static_cast<int>(ArgumentCount()),
                  vxSqlTokenPositionText(RoutineName.Token).c_str());
}

TvxIntfPtr<TvxVariantList> TvxSqlExecStatement::sesBuildArguments(TvxSqlContext* context,
                                                                   const TvxSqlParmDefList& params) {
  TvxIntfPtr<TvxVariantList> list(new TvxVariantList(static_cast<int32_t>(params.size())));
  for (size_t i = 0; i < params.size(); ++i) {
    TvxSqlSimpleExpression* e = Arguments[i].get();
    TvxSqlParmDef* p = params[i].get();
    const std::string text = Trim(vxWideStringToString(e->SQLText()));
    std::string variable;
    if (e->IsVariable(context, variable)) {
      if (p->Mode == 1) {
        list->SetValue(static_cast<int32_t>(i), TvxVariant::Null(), nullptr);
        continue;
      }
      TvxVariant value;
      context->GetValue(variable, value);
      CheckArgumentType(p->DataType, e->GetResultType(context), value, text, vxSqlTokenPositionText(RoutineName.Token));
      list->SetValue(static_cast<int32_t>(i), value, context->GetVariableLocale(variable));
    } else {
      TvxVariant value;
      e->GetValue(context, value);
      CheckArgumentType(p->DataType, e->GetResultType(context), value, text, vxSqlTokenPositionText(RoutineName.Token));
      list->SetValue(static_cast<int32_t>(i), value, e->GetLocaleDescriptor(context));
    }
  }
  return list;
}

int32_t TvxSqlExecStatement::Execute(TvxSqlContext* context, uint8_t& live, TvxAbstractCursor*& cursor,
                                     int32_t& rowsRead, int32_t& rowsAffected) {
  // A stored procedure invoked by name (as a table operand above all)
  // gives its result set: the cursor of the last SELECT of its body.
  if (IsInvocation && !sesResolveProcedureOperand()) {
    TvxSqlAbstractFunc* f = ResolveFunction();
    auto* stored = dynamic_cast<TvxSqlCREATEFUNC*>(f);
    if (!stored) vxSqlRaisePSM("Only functions returning cursors may be called this way");
    sesCheckArgumentCount(stored->safGetParamCount());
    TvxIntfPtr<TvxVariantList> list = sesBuildArguments(context, stored->Params);
    return stored->ExecuteCall(context, list.get(), live, cursor, rowsRead, rowsAffected);
  }
  TvxSqlCREATEPROC* proc = ResolveProcedure();
  sesCheckArgumentCount(proc->ParamCount());
  TvxIntfPtr<TvxVariantList> list;
  if (proc->ParamCount() > 0) list = sesBuildArguments(context, proc->Params);
  const int32_t code = proc->ExecuteCall(context, list.get(), live, cursor, rowsRead, rowsAffected);
  for (int32_t i = 0; list && i < proc->ParamCount(); ++i) {
    TvxSqlParmDef* p = proc->GetParam(i);
    if (p->Mode != 1 && p->Mode != 2) continue;
    TvxVariant value;
    TvxLocaleDescriptor* locale = nullptr;
    list->GetValueAndLocale(i, locale, value);
    TvxSqlSimpleExpression* e = Arguments[static_cast<size_t>(i)].get();
    std::string variable;
    if (e->IsVariable(context, variable)) {
      context->SetValue(variable, value, locale);
      continue;
    }
    std::string table, column;
    vxSqlSplitAtChar('.', Trim(vxWideStringToString(e->SQLText())), table, column);
    bool outer = false;
    TvxSqlFieldProxy* field = ResolveField(context, false, table, column, {}, this, 0, outer, true);
    if (auto* tf = dynamic_cast<TvxSqlTableFieldProxy*>(field)) tf->SetValue(value, true, false);
  }
  return code;
}

bool TvxSqlExecStatement::sesResolveProcedureOperand() {
  if (Procedure) return true;
  if (Function) return false;
  TvxSqlDatabaseProxy* target = GetDatabaseProxy()->GetDatabaseProxy(DatabaseName.Get());
  std::unique_ptr<TvxSqlRootNode> node = vxSqlStoredRoutine(target, RoutineName.Get());
  if (!node) return false;
  if (!node->GetClassInfo().InheritsFrom(TvxSqlCREATEPROC::ClassInfo())) {
    // A stored function: resolved again through the function resolvers.
    if (auto* f = dynamic_cast<TvxSqlAbstractFunc*>(node.get())) {
      node.release();
      f->safRelease();
    }
    return false;
  }
  std::unique_ptr<TvxSqlCREATEPROC> proc(static_cast<TvxSqlCREATEPROC*>(node.release()));
  if (CallerDataAccess() < proc->Characteristics.DataAccess)
    vxSqlRaise("You only call procedures and functions with SQL Data access lower or equal to that of the calling scope");
  proc->BindDatabase(target);
  proc->snSetParentNode(this);
  Procedure = std::move(proc);
  return true;
}

TvxSqlTableProxy* TvxSqlExecStatement::ExecuteToTable(TvxSqlContext* context) {
  if (ResultTable && ResultTableForReference) return ResultTable;
  delete ResultTable;
  ResultTable = nullptr;
  uint8_t live = 0;
  TvxAbstractCursor* cursor = nullptr;
  int32_t read = 0, affected = 0;
  const int32_t code = Execute(context, live, cursor, read, affected);
  if (code != 0) throw EvxSqlDatabaseProxyException::CreateCode(code);
  auto* c = dynamic_cast<TvxServerBaseCursor*>(cursor);
  if (!c) vxSqlRaise("Invalid function call");
  ResultTable = new TvxSqlTableProxy(this, "", "", c, GetDatabaseProxy());
  ResultTableForReference = true;
  return ResultTable;
}
