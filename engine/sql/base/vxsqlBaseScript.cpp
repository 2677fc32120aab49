// Execution of parsed scripts.
#include "vxsqlBaseScript.h"

#include <algorithm>
#include <cmath>

#include "vxllComponents.h"
#include "vxllFormat.h"
#include "vxllStartup.h"
#include "vxllWideStrings.h"
#include "vxosClock.h"
#include "vxosGuid.h"
#include "vxosNls.h"
#include "vxsdServerEngine.h"
#include "vxsqlBaseStream.h"
#include "vxsqlProxies.h"
#include "vxsrServerTransactions.h"
#include "vxsrTimeoutHandling.h"

namespace {

constexpr int32_t NoTransaction = 10257;
constexpr int32_t OptionNotFound = 8712;

int CompareNames(const std::string& a, const std::string& b) {
  return vxos::CompareStringA(vxos::LOCALE_USER_DEFAULT, vxos::NORM_IGNORECASE, a, b) - vxos::CSTR_EQUAL;
}

double Now() { return TvxStateComponent::vxNowHook(); }

std::string Narrow(const std::u16string& s) { return vxWideStringToString(s); }


// The number a token's digits spell (other characters ignored).
uint32_t TokenNumber(PToken token) {
  uint64_t n = 0;
  for (char c : vxSqlTokenAnsiText(token))
    if (c >= '0' && c <= '9') {
      n = n * 10 + static_cast<uint64_t>(c - '0');
      if (n > 0xFFFFFFFFu) n = 0xFFFFFFFFu;
    }
  return static_cast<uint32_t>(n);
}

}  // namespace

// ---- TvxSqlContext ------------------------------------------------------------------------

TvxSqlContext::~TvxSqlContext() = default;

void TvxSqlContext::DeclareVariables(const std::vector<TVariable>& names) {
  Names = names;
  std::stable_sort(Names.begin(), Names.end(),
                   [](const TVariable& a, const TVariable& b) { return CompareNames(a.first, b.first) < 0; });
  Values = TvxIntfPtr<TvxVariantList>(new TvxVariantList(static_cast<int32_t>(Names.size())));
  for (int32_t i = 0; i < static_cast<int32_t>(Names.size()); ++i) Values->SetValue(i, TvxVariant::Null(), nullptr);
  for (const TVariable& v : Names) scInitValue(v.first);
}

int32_t TvxSqlContext::IndexOfVariable(const std::string& name) const {
  if (Names.empty() || !Values) return -1;
  auto it = std::lower_bound(Names.begin(), Names.end(), name,
                             [](const TVariable& a, const std::string& n) { return CompareNames(a.first, n) < 0; });
  if (it == Names.end() || CompareNames(it->first, name) != 0) return -1;
  return static_cast<int32_t>(it - Names.begin());
}

void TvxSqlContext::scInitValue(const std::string& name) {
  const int32_t i = IndexOfVariable(name);
  if (i < 0)
    throw EvxBaseException::CreateMsgFmt("Error in TvxSqlContext.SetValue - local variable %s not found", name.c_str());
  Values->SetValue(i, TvxVariant::Null(), nullptr);
  TvxSqlVariableDeclaration* d = Names[static_cast<size_t>(i)].second;
  if (!d) return;
  TvxVariant v = TvxVariant::Null();
  switch (d->vdGetDefaultKind()) {
    case 1:
      d->vdGetDefaultValue(v);
      break;
    case 3:
      v = TvxVariant::Date(std::trunc(Timestamp));
      break;
    case 4:
      v = TvxVariant::Date(Timestamp - std::trunc(Timestamp));
      break;
    case 5:
      v = TvxVariant::Date(Timestamp);
      break;
    case 6:
      v = TvxVariant(vxSqlWide(vxNewGuidText()));
      break;
    default:
      break;
  }
  Values->SetValue(i, v, nullptr);
}

void TvxSqlContext::GetValue(const std::string& name, TvxVariant& value) {
  const int32_t i = IndexOfVariable(name);
  if (i < 0)
    throw EvxBaseException::CreateMsgFmt("Error in TvxSqlContext.GetValue - local variable %s not found", name.c_str());
  const int32_t code = Values->GetValue(i, value);
  if (code != 0) throw EvxBaseException::CreateCode(code);
}

void TvxSqlContext::SetValue(const std::string& name, const TvxVariant& value, TvxLocaleDescriptor* locale) {
  const int32_t i = IndexOfVariable(name);
  if (i < 0)
    throw EvxBaseException::CreateMsgFmt("Error in TvxSqlContext.SetValue - local variable %s not found", name.c_str());
  Values->SetValue(i, value, locale);
}

TvxVariant* TvxSqlContext::FindVariable(const std::string& name, TvxSqlVariableDeclaration*& declaration) {
  const int32_t i = IndexOfVariable(name);
  if (i < 0) return nullptr;
  declaration = Names[static_cast<size_t>(i)].second;
  return Values->vlGetValuePtr(i);
}

TvxLocaleDescriptor* TvxSqlContext::GetVariableLocale(const std::string& name) const {
  const int32_t i = IndexOfVariable(name);
  return i < 0 ? nullptr : Values->vlGetLocale(i);
}

void TvxSqlContext::UpdateTimestamp() { Timestamp = Now(); }

void TvxSqlContext::PushScope(TvxSqlExecScope* scope) { Scopes.emplace_back(scope); }

void TvxSqlContext::PopScope() {
  if (!Scopes.empty()) Scopes.pop_back();
}

bool TvxSqlContext::NextStatement() {
  TvxSqlExecScope* s = scInnermost();
  if (!s) return false;
  ++s->Index;
  return s->Index < s->Count;
}

int32_t TvxSqlContext::scGetStatementIndex() const {
  TvxSqlExecScope* s = scInnermost();
  return s ? s->Index : -1;
}

void TvxSqlContext::scSetStatementCount(int32_t count) {
  if (TvxSqlExecScope* s = scInnermost()) s->Count = count;
}

bool TvxSqlContext::scScopeExiting() const {
  TvxSqlExecScope* s = scInnermost();
  return s && s->Exiting;
}

void TvxSqlContext::scEndScope(TvxSqlExecScope& scope) {
  scope.Index = scope.Count;
  scope.Exiting = 1;
}

void TvxSqlContext::BreakLoop() {
  // X1: scopes are ended here and popped by the constructs that pushed them.
  bool loop = false;
  for (const auto& s : Scopes) loop = loop || s->Kind == 2;
  if (!loop) throw EvxBaseException::CreateMsg("BREAK may not appear outside loops");
  for (auto it = Scopes.rbegin(); it != Scopes.rend(); ++it) {
    scEndScope(**it);
    if ((*it)->Kind == 2) break;
  }
}

void TvxSqlContext::ContinueLoop() {
  bool loop = false;
  for (const auto& s : Scopes) loop = loop || s->Kind == 2;
  if (!loop) throw EvxBaseException::CreateMsg("CONTINUE may not appear outside loops");
  for (auto it = Scopes.rbegin(); it != Scopes.rend(); ++it) {
    if ((*it)->Kind == 2) {
      (*it)->Index = (*it)->Count;  // the current pass only
      break;
    }
    scEndScope(**it);
  }
}

void TvxSqlContext::ReturnFromRoutine() {
  bool body = false;
  for (const auto& s : Scopes) body = body || s->Kind == 0;
  if (!body) throw EvxBaseException::CreateMsg("RETURN may not appear outside loops");
  for (auto it = Scopes.rbegin(); it != Scopes.rend(); ++it) {
    scEndScope(**it);
    if ((*it)->Kind == 0) break;
  }
}

// ---- TvxSqlStatementBlock -----------------------------------------------------------------

TvxSqlStatementBlock::~TvxSqlStatementBlock() { ssbClear(); }

void TvxSqlStatementBlock::ssbClear() {
  TvxSqlNodeVector<TvxSqlRootNode*> statements;
  statements.swap(Statements);
  for (TvxSqlRootNode* s : statements) delete s;
}

void TvxSqlStatementBlock::Add(TvxSqlRootNode* statement) {
  if (!statement) return;
  try {
    Statements.push_back(statement);
  } catch (...) {
    delete statement;  // taken, as the block owns its statements
    throw;
  }
}

void TvxSqlStatementBlock::SetDatabaseProxy(TvxSqlDatabaseProxy* proxy) {
  srnSetDatabaseProxy(proxy);
  for (TvxSqlRootNode* s : Statements) s->srnSetDatabaseProxy(proxy);
}

void TvxSqlStatementBlock::ssbAssignStatements(const TvxSqlStatementBlock& source) {
  ssbClear();
  for (TvxSqlRootNode* s : source.Statements) Add(static_cast<TvxSqlRootNode*>(s->Clone(this).release()));
}

void TvxSqlStatementBlock::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& src = static_cast<const TvxSqlStatementBlock&>(source);
  ssbAssignStatements(src);
  Atomic = src.Atomic;
}

bool TvxSqlStatementBlock::IsEqual(const TvxSqlNode* other) const {
  if (!other || !other->InheritsFrom(TvxSqlStatementBlock::ClassInfo())) return false;
  const auto* o = static_cast<const TvxSqlStatementBlock*>(other);
  if (o->Statements.size() != Statements.size()) return false;
  for (size_t i = 0; i < Statements.size(); ++i)
    if (!vxSqlNodesEqual(Statements[i], o->Statements[i])) return false;
  return true;
}

void TvxSqlStatementBlock::LoadFromStream(TvxSqlPSMReader& reader) {
  const int32_t count = reader.ReadCount();
  for (int32_t i = 0; i < count; ++i) Add(reader.ReadNodeAs<TvxSqlRootNode>(this).release());
  Atomic = reader.ReadBoolean() ? 1 : 0;
}

void TvxSqlStatementBlock::SaveToStream(TvxSqlPSMWriter& writer) const {
  writer.WriteInteger(Count());
  for (TvxSqlRootNode* s : Statements) writer.WriteNode(*s);
  writer.WriteBoolean(Atomic != 0);
}

void TvxSqlStatementBlock::GetSQL(std::u16string& text) const {
  std::u16string t;
  for (TvxSqlRootNode* s : Statements) t += s->SQLText() + u"; ";
  text = t;
}

void TvxSqlStatementBlock::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) {
  callback(userData, this, data);
  for (TvxSqlRootNode* s : Statements) s->EnumNodes(callback, userData, data, deep);
}

void TvxSqlStatementBlock::Bind(int32_t flag, TvxSqlContext* context) {
  for (TvxSqlRootNode* s : Statements) s->Bind(flag, context);
}

void TvxSqlStatementBlock::Reset() {
  for (TvxSqlRootNode* s : Statements) s->Reset();
}

bool TvxSqlStatementBlock::ReferencesTable(const std::string& tableName) {
  for (TvxSqlRootNode* s : Statements)
    if (s->ReferencesTable(tableName)) return true;
  return false;
}

bool TvxSqlStatementBlock::ReferencesColumn(const std::string& tableName, const std::string& columnName) {
  for (TvxSqlRootNode* s : Statements)
    if (s->ReferencesColumn(tableName, columnName)) return true;
  return false;
}

bool TvxSqlStatementBlock::Simplify() {
  for (TvxSqlRootNode* s : Statements)
    if (s->Simplify()) return true;
  return false;
}

int32_t TvxSqlStatementBlock::Execute(TvxSqlContext* context, uint8_t& live, TvxAbstractCursor*& cursor,
                                      int32_t& rowsRead, int32_t& rowsAffected) {
  cursor = nullptr;  // the block does not own what the reference held
  TvxSqlDatabaseProxy* proxy = GetDatabaseProxy();
  const uint8_t kind = context->Scopes.empty() ? 0 : 1;
  const bool wasInTransaction = kind == 1 && proxy && proxy->sdpGetInTransaction();
  int32_t result = 0;
  bool started = false;
  bool pushed = false;
  try {
    if (Atomic) {
      if (proxy && proxy->sdpGetInTransaction())
        throw EvxBaseException::CreateMsg(
            "Error on ATOMIC request. Explicit transaction already in progress - nested transactions are not "
            "supported");
      // A start that fails leaves its code as the provisional result; the
      // statements then run without a transaction of the block's own.
      result = proxy ? proxy->StartTransaction(false, false) : vxec::InvalidHandle;
      if (result == 0) {
        proxy->sdpSetInTransaction(true);
        started = true;
      }
    }
    auto* scope = new TvxSqlExecScope(kind);
    context->PushScope(scope);
    pushed = true;
    scope->Count = Count();
    context->RowsAffected = 0;
    context->RowsRead = 0;
    while (context->NextStatement()) {
      vxCheckTimeout();
      rowsAffected = 0;
      rowsRead = 0;
      if (kind == 1) context->UpdateTimestamp();
      TvxSqlRootNode* s = Statements[static_cast<size_t>(context->scGetStatementIndex())];
      result = s->Execute(context, live, cursor, rowsRead, rowsAffected);
      context->RowsAffected = rowsAffected;
      context->RowsRead = rowsRead;
      if (result != 0) break;
    }
    context->PopScope();
    pushed = false;
    if (Atomic) {
      if (started) proxy->Commit();  // X2
      if (proxy) proxy->sdpSetInTransaction(false);
    }
  } catch (...) {
    if (Atomic && proxy) {
      if (started) {
        try {
          proxy->Rollback();  // X2
        } catch (...) {
        }
      }
      proxy->sdpSetInTransaction(false);
    }
    if (pushed) context->PopScope();  // X1
    throw;
  }
  if (kind == 1 && proxy && proxy->sdpGetInTransaction() && !wasInTransaction)
    throw EvxBaseException::CreateMsg(
        "A transaction started with BEGIN TRANSACTION must be explicitly committed or rolled back");
  return result;
}

// ---- TvxSqlBlock --------------------------------------------------------------------------

TvxSqlBlock::~TvxSqlBlock() = default;

void TvxSqlBlock::Prepare(TvxSqlDatabaseProxy* proxy, TvxLocaleDescriptor* locale) {
  TvxSqlContext context(locale, Now());
  SetDatabaseProxy(proxy);
  for (TvxSqlRootNode* s : Statements) s->Bind(1, &context);
}

void TvxSqlBlock::sbFailed() {
  // X4
  TvxSqlDatabaseProxy* proxy = GetDatabaseProxy();
  if (!proxy) return;
  try {
    proxy->CloseTempTables();
  } catch (...) {
  }
  if (proxy->sdpGetInTransaction()) {
    try {
      proxy->Rollback();
    } catch (...) {
    }
    proxy->sdpSetInTransaction(false);
  }
}

int32_t TvxSqlBlock::Execute(TvxSqlContext* context, uint8_t& live, TvxAbstractCursor*& cursor,
                             int32_t& rowsAffected, int32_t& rowsRead) {
  TvxSqlDatabaseProxy* proxy = GetDatabaseProxy();
  int32_t result = 0;
  try {
    ApplyCustomSwitches();
    if (TimeoutToken) vxSetDeadline(TokenNumber(TimeoutToken), true);
    const double now = Now();
    StartTimestamp = now;
    StartDate = std::trunc(now);
    StartTime = now - StartDate;
    cursor = nullptr;
    context->RowsAffected = 0;
    context->RowsRead = 0;

    // The option and the transaction's depth matter only to a block with
    // DDL in it (X3, and the commit before each DDL statement).
    bool anyDDL = false;
    for (TvxSqlRootNode* s : Statements) anyDDL = anyDDL || s->IsDDL();
    bool autoCommit = false;
    if (anyDDL && Statement)
      if (TvxExtendableServerObject* owner = Statement->GetStatementObject()) {
        std::string v;
        autoCommit = owner->esoOptionGet("AUTOCOMMITONDDL", v) == 0 && !v.empty() && v[0] != '0';
      }

    int32_t startDepth = 0;
    if (anyDDL && proxy) {
      int32_t level = 0;
      startDepth = proxy->GetTransactionLevel(level) == NoTransaction ? 0 : 1;
    }
    auto depthStep = [](TvxSqlRootNode* s, int32_t& depth) {
      if (vxSqlNodeIs(s, vxSqlClassRefs.BeginTransaction))
        ++depth;
      else if (vxSqlNodeIs(s, vxSqlClassRefs.CommitTransaction) || vxSqlNodeIs(s, vxSqlClassRefs.RollbackTransaction))
        --depth;
    };
    if (anyDDL && !autoCommit) {
      // X3: refused before anything runs.
      int32_t depth = startDepth;
      for (TvxSqlRootNode* s : Statements) {
        depthStep(s, depth);
        if (s->IsDDL() && depth > 0)
          throw EvxBaseException::CreateMsg("DDL statements cannot execute while a transaction is active");
      }
    }

    int32_t depth = autoCommit ? startDepth : 0;
    for (size_t i = 0; i < Statements.size(); ++i) {
      TvxSqlRootNode* s = Statements[i];
      vxCheckTimeout();
      // (The depth matters only to the commit before a DDL statement.)
      if (autoCommit) depthStep(s, depth);
      bool restart = false;
      if (autoCommit && s->IsDDL() && depth > 0 && proxy) {
        proxy->Commit();
        restart = true;
      }
      if (s->InvalidatesStatements())
        for (size_t j = i; j-- > 0;) Statements[j]->Reset();
      rowsAffected = 0;
      rowsRead = 0;
      uint64_t started = 0;
      if (Logging) {
        sbLog("==============================================================");
        sbLog(vxFormat("Executing %s;", Narrow(s->SQLText()).c_str()));
        started = vxos::TickCount64();
      }
      // The first statement starts when the block does (one clock read).
      if (i == 0)
        context->Timestamp = now;
      else
        context->UpdateTimestamp();
      result = s->Execute(context, live, cursor, rowsRead, rowsAffected);
      context->RowsAffected = rowsAffected;
      context->RowsRead = rowsRead;
      if (Logging) {
        sbLog(vxFormat("Rows read:%d Affected:%d", rowsRead, rowsAffected));
        sbLog(vxFormat("Elapsed time (ms):%d", static_cast<int32_t>(vxos::TickCount64() - started)));
      }
      if (result != 0) break;
      if (restart) {
        const int32_t code = proxy->StartTransaction(false, false);
        if (code != 0) throw EvxSqlDatabaseProxyException::CreateCode(code);
      }
    }
  } catch (...) {
    sbFailed();
    throw;
  }
  return result;
}

bool TvxSqlBlock::Simplify() {
  bool changed = false;
  int32_t pass = 0;
  sbLogVerbose("");
  for (TvxSqlRootNode* s : Statements) {
    if (!s->SimplifySwitch) continue;
    sbLogVerbose("");
    if (Logging) sbLogVerbose("Simplifying: " + Narrow(s->SQLText()) + ";");
    bool any = false;
    while (s->Simplify()) {
      any = true;
      changed = true;
      ++pass;
      if (Logging) {
        sbLogVerbose("Simplification Loop " + std::to_string(pass));
        sbLogVerbose("New form:" + Narrow(s->SQLText()) + ";");
        sbLogVerbose("");
      }
    }
    if (!any) {
      sbLogVerbose("  no change");
      sbLogVerbose("");
    }
  }
  return changed;
}

void TvxSqlBlock::SetParam(int32_t index, const TvxVariant& value, TvxLocaleDescriptor* locale, uint8_t fieldType) {
  if (ParamCount == 0) throw EvxBaseException::CreateMsg("Error: Attempt to set parameter on non-parameterized query");
  if (!ParamValues) ParamValues = TvxIntfPtr<TvxTypedVariantList>(new TvxTypedVariantList(ParamCount));
  ParamValues->SetTypedValue(index, value, fieldType, 0, locale);
}

void TvxSqlBlock::GetParam(int32_t index, TvxVariant& value) {
  if (ParamCount <= 0 || !ParamValues)
    throw EvxBaseException::CreateMsg("Error: Attempt to get parameter on non-parameterized query");
  const int32_t code = ParamValues->GetValue(index, value);
  if (code != 0) throw EvxBaseException::CreateCode(code);
}

void TvxSqlBlock::sbSetLogging(bool on) {
  if (on == (Logging != 0)) return;
  if (on) {
    Logging = 1;
    Log = std::make_unique<std::vector<std::string>>();
    Log->push_back(vxFormat("Engine version: %5.4f %s", vxEngineVersion / 10000.0, vxBuildTag));
  } else {
    Logging = 0;
    Log.reset();
  }
}

void TvxSqlBlock::sbSetVerbose(bool on) {
  Verbose = on ? 1 : 0;
  if (on) {
    sbSetLogging(true);
    sbLog("Verbose=ON");
  }
}

void TvxSqlBlock::sbLog(const std::string* text) {
  if (!Logging || !Log) return;
  if (!text) {
    Log->push_back(" ");
    return;
  }
  Log->push_back(std::string(static_cast<size_t>(2 * LogIndent), ' ') + *text);
}

void TvxSqlBlock::sbLogVerbose(const std::string& text) {
  if (Verbose) sbLog(&text);
}

void TvxSqlBlock::AddCustomSwitch(PToken owner, PToken option, PToken value) {
  CustomSwitches.push_back(std::make_unique<TvxSqlCustomSwitch>(owner, option, value));
}

void TvxSqlBlock::ApplyCustomSwitches() {
  for (const auto& sw : CustomSwitches) {
    const std::string owner = vxSqlTokenText(sw->Owner);
    TvxExtendableServerObject* target = nullptr;
    if (vxSqlSameText(owner, "statement")) {
      if (Statement) target = Statement->GetStatementObject();
    } else if (vxSqlSameText(owner, "database")) {
      if (Statement) target = Statement->GetDatabaseObject();
    } else if (vxSqlSameText(owner, "transcontext")) {
      if (Statement) target = Statement->GetTransContextObject();
    } else if (vxSqlSameText(owner, "session")) {
      if (Statement) target = Statement->GetSessionObject();
    } else {
      throw EvxSqlException::CreateCodeFmt(OptionNotFound, "\"%s\" is not a valid option owner", owner.c_str());
    }
    if (!target) continue;
    const std::string option = vxSqlTokenText(sw->Option);
    int32_t code;
    if (sw->Value) {
      code = target->esoOptionSet(option, vxSqlTokenText(sw->Value));
    } else {
      code = target->esoOptionDelete(option);
      if (code == OptionNotFound) code = 0;  // removing an option that is not set changes nothing
    }
    if (code != 0) throw EvxSqlException::CreateCode(code);
  }
}

void TvxSqlBlock::sbCheckSingle() const {
  if (Statements.size() != 1) throw EvxBaseException::CreateMsg("Stand-alone SQL statement expected");
}

bool TvxSqlBlock::IsFilterStatement() { return Statements.size() == 1 && Statements[0]->IsFilterStatement(); }

void TvxSqlBlock::PrepareFilter(TvxSqlContext* context) {
  if (!Statements.empty()) Statements[0]->PrepareFilter(context);
}

uint8_t TvxSqlBlock::EvaluateFilter(TvxSqlContext* context) {
  sbCheckSingle();
  return Statements[0]->EvaluateFilter(context);
}

void TvxSqlBlock::GetFilterValue(TvxSqlContext* context, TvxVariant& value) {
  sbCheckSingle();
  Statements[0]->GetFilterValue(context, value);
}

void TvxSqlBlock::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  ssbAssignStatements(static_cast<const TvxSqlBlock&>(source));
}

std::unique_ptr<TvxSqlNode> TvxSqlBlock::Clone(TvxSqlNode* newParent) const {
  auto block = std::make_unique<TvxSqlBlock>(nullptr, nullptr);
  block->Assign(*this);
  return block;
}

bool TvxSqlBlock::IsEqual(const TvxSqlNode* other) const {
  if (!other || !other->InheritsFrom(TvxSqlBlock::ClassInfo())) return false;
  return TvxSqlStatementBlock::IsEqual(other);
}

void TvxSqlBlock::GetSQL(std::u16string& text) const {
  std::u16string t;
  for (TvxSqlRootNode* s : Statements) t += s->SQLText() + u";";
  text = t;
}

// ---- SET PASSWORDS ------------------------------------------------------------------------

void TvxSqlSetPasswords::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& src = static_cast<const TvxSqlSetPasswords&>(source);
  Mode = src.Mode;
  Passwords.reset();
  if (src.Passwords) Passwords = std::make_unique<std::vector<std::string>>(*src.Passwords);
}

bool TvxSqlSetPasswords::IsEqual(const TvxSqlNode* other) const {
  if (!other || &other->GetClassInfo() != &GetClassInfo()) return false;
  const auto* o = static_cast<const TvxSqlSetPasswords*>(other);
  if (o->Mode != Mode) return false;
  const bool none = !Passwords || Passwords->empty(), otherNone = !o->Passwords || o->Passwords->empty();
  if (none || otherNone) return none && otherNone;
  return *Passwords == *o->Passwords;
}

void TvxSqlSetPasswords::LoadFromStream(TvxSqlPSMReader& reader) {
  Mode = static_cast<uint8_t>(reader.ReadInteger());
  const int32_t count = reader.ReadCount();
  Passwords.reset();
  if (count > 0) {
    Passwords = std::make_unique<std::vector<std::string>>();
    for (int32_t i = 0; i < count; ++i) Passwords->push_back(reader.ReadString());
  }
}

void TvxSqlSetPasswords::SaveToStream(TvxSqlPSMWriter& writer) const {
  writer.WriteInteger(Mode);
  const int32_t count = Passwords ? static_cast<int32_t>(Passwords->size()) : 0;
  writer.WriteInteger(count);
  if (Passwords)
    for (const std::string& p : *Passwords) writer.WriteString(p);
}

void TvxSqlSetPasswords::GetSQL(std::u16string& text) const {
  std::string t = "SET PASSWORDS";
  if (Passwords && !Passwords->empty()) {
    if (Mode == 1) t += " ADD";
    if (Mode == 2) t += " REMOVE";
    // Passwords are separated by commas and their quotes doubled, so that
    // the text parses back into the same list.
    for (size_t i = 0; i < Passwords->size(); ++i) {
      t += i ? ", '" : " '";
      for (char c : (*Passwords)[i]) {
        t += c;
        if (c == '\'') t += c;
      }
      t += "'";
    }
  }
  text = vxSqlWide(t);
}

void TvxSqlSetPasswords::Bind(int32_t flag, TvxSqlContext* context) {
  TvxSqlDatabaseProxy* proxy = GetDatabaseProxy();
  if (!proxy) return;
  static const std::vector<std::string> none;
  const std::vector<std::string>& list = Passwords ? *Passwords : none;
  switch (Mode) {
    case 0:
      proxy->ClearPasswords();
      break;
    case 1:
      proxy->AddPasswords(list);
      break;
    case 2:
      proxy->RemovePasswords(list);
      break;
    case 3:
      proxy->ClearPasswords();
      proxy->AddPasswords(list);
      break;
    default:
      break;
  }
}

std::string vxNewGuidText() {
  uint8_t b[16] = {};
  if (vxos::CoCreateGuid(b) != 0) throw EvxBaseException::CreateCode(vxec::OSError);
  TvxGuid g;
  g.D1 = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
  g.D2 = static_cast<uint16_t>(b[4] | b[5] << 8);
  g.D3 = static_cast<uint16_t>(b[6] | b[7] << 8);
  for (int i = 0; i < 8; ++i) g.D4[i] = b[8 + i];
  return g.ToString();
}
