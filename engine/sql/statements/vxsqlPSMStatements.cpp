// The procedural statements: DECLARE, SET, IF with ELSEIF, WHILE, REPEAT, LEAVE, ITERATE and RETURN.
#include "vxllFormat.h"
#include "vxsdFieldType.h"
#include "vxsqlCondExp.h"
#include "vxsqlCondition.h"
#include "vxsqlLiterals.h"
#include "vxsqlPSM.h"
#include "vxsqlProxiesTable.h"
#include "vxsqlTest.h"

namespace {

// Pushes a scope of the kind and pops it when the scope of C++ ends (R4).
class TScope {
 public:
  TScope(TvxSqlContext* context, uint8_t kind) : context_(context) {
    scope_ = new TvxSqlExecScope(kind);
    context_->PushScope(scope_);
  }
  ~TScope() { context_->PopScope(); }
  TScope(const TScope&) = delete;
  TScope& operator=(const TScope&) = delete;
  TvxSqlExecScope* Get() const { return scope_; }

 private:
  TvxSqlContext* context_;
  TvxSqlExecScope* scope_;
};

int32_t RunInScope(TvxSqlContext* context, TvxSqlStatementBlock* block, TvxSqlDatabaseProxy* proxy, uint8_t& live,
                   TvxAbstractCursor*& cursor, int32_t& rowsRead, int32_t& rowsAffected) {
  TScope scope(context, 1);
  if (!block) return 0;
  if (proxy) block->SetDatabaseProxy(proxy);
  return block->Execute(context, live, cursor, rowsRead, rowsAffected);
}

bool IsTrue(TvxSqlCondExp* condition, TvxSqlContext* context) {
  return condition && condition->Evaluate(context) == vxtsTrue;
}

}  // namespace

// ---- DECLARE -------------------------------------------------------------------------------------

void TvxSqlDECLAREStatement::DeclareVariables(const std::vector<std::string>& names, uint8_t dataType, int32_t size,
                                              int32_t decimals, const std::string& characterSet, int32_t codePage,
                                              const std::string& collation, int32_t locale, int32_t defaultKind,
                                              std::unique_ptr<TvxSqlLiteral> literal) {
  for (const std::string& name : names)
    Variables.push_back(std::make_unique<TvxSqlParmDef>(name, dataType, 2, size, decimals, characterSet, codePage,
                                                        collation, locale, defaultKind,
                                                        vxSqlCloneAs(literal.get(), this)));
}

void TvxSqlDECLAREStatement::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  Variables.clear();
  for (const auto& v : static_cast<const TvxSqlDECLAREStatement&>(source).Variables) Variables.push_back(v->Copy());
}

bool TvxSqlDECLAREStatement::IsEqual(const TvxSqlNode* other) const {
  if (!other || &other->GetClassInfo() != &GetClassInfo()) return false;
  const auto* o = static_cast<const TvxSqlDECLAREStatement*>(other);
  if (Variables.size() != o->Variables.size()) return false;
  for (size_t i = 0; i < Variables.size(); ++i)
    if (!Variables[i]->IsSameDefinition(*o->Variables[i])) return false;
  return true;
}

void TvxSqlDECLAREStatement::LoadFromStream(TvxSqlPSMReader& reader) {
  Variables.clear();
  for (int32_t i = 0, n = reader.ReadCount(); i < n; ++i) {
    const std::string name = reader.ReadString();
    const int32_t type = reader.ReadInteger();
    if (type < 0 || type >= vxFieldTypeCount) throw EvxSqlPSMException::CreateCode(vxec::IncompatibleStream);
    const int32_t decimals = reader.ReadInteger();
    const int32_t size = reader.ReadInteger();
    const std::string characterSet = reader.ReadString();
    const std::string collation = reader.ReadString();
    const int32_t locale = reader.ReadInteger();
    const int32_t codePage = reader.ReadInteger();
    const int32_t defaultKind = reader.ReadInteger();
    std::unique_ptr<TvxSqlLiteral> literal = reader.ReadOptionalNodeAs<TvxSqlLiteral>(this);
    Variables.push_back(std::make_unique<TvxSqlParmDef>(name, static_cast<uint8_t>(type), 2, size, decimals,
                                                        characterSet, codePage, collation, locale, defaultKind,
                                                        std::move(literal)));
  }
}

void TvxSqlDECLAREStatement::SaveToStream(TvxSqlPSMWriter& writer) const {
  writer.WriteInteger(static_cast<int32_t>(Variables.size()));
  for (const auto& v : Variables) {
    writer.WriteString(v->Name);
    writer.WriteInteger(v->DataType);
    writer.WriteInteger(v->Decimals);
    writer.WriteInteger(v->Size);
    writer.WriteString(v->CharacterSet);
    writer.WriteString(v->Collation);
    writer.WriteInteger(v->Locale);
    writer.WriteInteger(v->CodePage);
    writer.WriteInteger(v->DefaultKind);
    writer.WriteOptionalNode(v->DefaultLiteral.get());
  }
}

void TvxSqlDECLAREStatement::GetSQL(std::u16string& text) const {
  text = u"DECLARE ";
  for (size_t i = 0; i < Variables.size(); ++i) {
    if (i > 0) text += u", ";
    text += vxSqlWide(Variables[i]->Name);
  }
}

void TvxSqlDECLAREStatement::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool) {
  callback(userData, this, data);
}
void TvxSqlDECLAREStatement::Bind(int32_t, TvxSqlContext*) {}
int32_t TvxSqlDECLAREStatement::Execute(TvxSqlContext*, uint8_t&, TvxAbstractCursor*&, int32_t&, int32_t&) { return 0; }
bool TvxSqlDECLAREStatement::ReferencesTable(const std::string&) { return false; }
bool TvxSqlDECLAREStatement::ReferencesColumn(const std::string&, const std::string&) { return false; }
bool TvxSqlDECLAREStatement::Simplify() { return false; }
void TvxSqlDECLAREStatement::Reset() {}

// ---- SET --------------------------------------------------------------------------------------------

TvxSqlSETStatement::TvxSqlSETStatement(TvxSqlNode* parent, IvxSqlLockContainer* container)
    : TvxSqlRootNode(parent, container) {}
TvxSqlSETStatement::~TvxSqlSETStatement() = default;

void TvxSqlSETStatement::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlSETStatement&>(source);
  Name = s.Name;
  Qualifier = s.Qualifier;
  Qualified = s.Qualified;
  Kind = s.Kind;
  Expression = vxSqlCloneAs(s.Expression.get(), this);
}

bool TvxSqlSETStatement::IsEqual(const TvxSqlNode* other) const {
  if (!other || &other->GetClassInfo() != &GetClassInfo()) return false;
  const auto* o = static_cast<const TvxSqlSETStatement*>(other);
  return vxSqlSameText(Name.Get(), o->Name.Get()) && Qualified == o->Qualified && Kind == o->Kind &&
         vxSqlNodesEqual(Expression.get(), o->Expression.get());
}

void TvxSqlSETStatement::LoadFromStream(TvxSqlPSMReader& reader) {
  Name.Set(reader.ReadString());
  const int32_t kind = reader.ReadInteger();
  if (kind < 0 || kind > 2) throw EvxSqlPSMException::CreateCode(vxec::IncompatibleStream);
  Kind = static_cast<uint8_t>(kind);
  Expression = reader.ReadOptionalNodeAs<TvxSqlCondExp>(this);
  Qualified = reader.ReadBoolean();
  Qualifier.Set(reader.ReadString());
}

void TvxSqlSETStatement::SaveToStream(TvxSqlPSMWriter& writer) const {
  writer.WriteString(Name.Get());
  writer.WriteInteger(Kind);
  writer.WriteOptionalNode(Expression.get());
  writer.WriteBoolean(Qualified);
  writer.WriteString(Qualifier.Get());
}

void TvxSqlSETStatement::GetSQL(std::u16string& text) const {
  text = u"SET ";
  if (!Qualifier.Get().empty()) text += vxSqlWide(Qualifier.Get()) + u".";
  text += vxSqlWide(Name.Get());
  if (Expression)
    text += Expression->SQLText();
  else
    text += u" NULL";
}

void TvxSqlSETStatement::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) {
  callback(userData, this, data);
  if (Expression) Expression->EnumNodes(callback, userData, data, deep);
}

void TvxSqlSETStatement::ssCheckTime(TvxSqlContext* context) {
  if (Kind != 2 || Qualified || !Expression || !context) return;
  TvxSqlVariableDeclaration* declaration = nullptr;
  if (!context->FindVariable(Name.Get(), declaration) || !declaration) return;
  if (declaration->vdGetFieldType() == vxtDateTime && Expression->GetResultType(context) == vxtTime)
    vxSqlRaisePSM("You cannot directly assign an expression of type TIME to a variable of type TIMESTAMP");
}

void TvxSqlSETStatement::Bind(int32_t flag, TvxSqlContext* context) {
  if (flag == 0) ssCheckTime(context);
}

TvxSqlFieldProxy* TvxSqlSETStatement::ssResolve(TvxSqlContext* context) {
  bool outer = false;
  TvxSqlFieldProxy* field =
      GetParent() ? GetParent()->ResolveField(context, false, Qualifier.Get(), Name.Get(), Name.Token, this, 0,
                                              outer, true)
                  : nullptr;
  if (!field) vxSqlRaisePSM("Cannot bind field in " + vxWideStringToString(SQLText()));
  return field;
}

int32_t TvxSqlSETStatement::Execute(TvxSqlContext* context, uint8_t&, TvxAbstractCursor*&, int32_t&, int32_t&) {
  if (!context) vxSqlRaisePSM("SET may not appear in a non-function block");
  switch (Kind) {
    case 0:
      if (Qualified)
        ssResolve(context)->SetNull();
      else
        context->SetValue(Name.Get(), TvxVariant::Null(), nullptr);
      break;
    case 1: {
      if (Qualified) vxSqlRaisePSM("DEFAULT cannot be used in this context");
      // The variable's initial value again, by the rule that gave it the
      // first one.
      context->scInitValue(Name.Get());
      break;
    }
    default: {
      TvxVariant value;
      if (!Qualified) {
        ssCheckTime(context);
        if (Expression) Expression->GetValue(context, value);
        context->SetValue(Name.Get(), value, nullptr);
      } else {
        ssResolve(context);
        if (Expression) Expression->GetValue(context, value);
        TvxSqlFieldProxy* field = ssResolve(context);
        auto* tableField = dynamic_cast<TvxSqlTableFieldProxy*>(field);
        if (!tableField) vxSqlRaisePSM("Cannot bind field in " + vxWideStringToString(SQLText()));
        tableField->SetValue(value, true, false);
      }
      break;
    }
  }
  return 0;
}

bool TvxSqlSETStatement::ReferencesTable(const std::string& tableName) {
  return Expression && Expression->ReferencesTable(tableName);
}
bool TvxSqlSETStatement::ReferencesColumn(const std::string& tableName, const std::string& columnName) {
  return Expression && Expression->ReferencesColumn(tableName, columnName);
}
bool TvxSqlSETStatement::Simplify() { return false; }
void TvxSqlSETStatement::Reset() {
  if (Expression) Expression->Unbind();
}

// ---- ELSEIF and IF ------------------------------------------------------------------------------

TvxSqlElseIfBlock::TvxSqlElseIfBlock(TvxSqlNode* parent) : TvxSqlNode(parent) {}
TvxSqlElseIfBlock::~TvxSqlElseIfBlock() = default;

void TvxSqlElseIfBlock::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlElseIfBlock&>(source);
  Condition = vxSqlCloneAs(s.Condition.get(), this);
  Block = vxSqlCloneAs(s.Block.get(), this);
}

bool TvxSqlElseIfBlock::IsEqual(const TvxSqlNode* other) const {
  if (!other || &other->GetClassInfo() != &GetClassInfo()) return false;
  const auto* o = static_cast<const TvxSqlElseIfBlock*>(other);
  return vxSqlNodesEqual(Condition.get(), o->Condition.get()) && vxSqlNodesEqual(Block.get(), o->Block.get());
}

void TvxSqlElseIfBlock::LoadFromStream(TvxSqlPSMReader& reader) {
  Condition = reader.ReadNodeAs<TvxSqlCondExp>(this);
  Block = reader.ReadNodeAs<TvxSqlStatementBlock>(this);
}

void TvxSqlElseIfBlock::SaveToStream(TvxSqlPSMWriter& writer) const {
  if (!Condition || !Block) throw EvxSqlPSMException::CreateCode(vxec::IncompatibleStream);
  writer.WriteNode(*Condition);
  writer.WriteNode(*Block);
}

void TvxSqlElseIfBlock::GetSQL(std::u16string& text) const {
  text = u" ELSEIF ";
  vxSqlAppendSQL(text, Condition.get());
  text += u" THEN ";
  vxSqlAppendSQL(text, Block.get());
}

void TvxSqlElseIfBlock::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) {
  if (Condition) Condition->EnumNodes(callback, userData, data, deep);
  if (Block) Block->EnumNodes(callback, userData, data, deep);
}

TvxSqlIfStatement::TvxSqlIfStatement(TvxSqlNode* parent, IvxSqlLockContainer* container)
    : TvxSqlRootNode(parent, container) {}
TvxSqlIfStatement::~TvxSqlIfStatement() = default;

void TvxSqlIfStatement::AddElseIf(std::unique_ptr<TvxSqlCondExp> condition, std::unique_ptr<TvxSqlStatementBlock> block) {
  if (!ElseIfs) ElseIfs = std::make_unique<std::vector<std::unique_ptr<TvxSqlElseIfBlock>>>();
  auto e = std::make_unique<TvxSqlElseIfBlock>(this);
  e->Condition = std::move(condition);
  e->Block = std::move(block);
  ElseIfs->push_back(std::move(e));
}

void TvxSqlIfStatement::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlIfStatement&>(source);
  Condition = vxSqlCloneAs(s.Condition.get(), this);
  ThenBlock = vxSqlCloneAs(s.ThenBlock.get(), this);
  ElseBlock = vxSqlCloneAs(s.ElseBlock.get(), this);
  ElseIfs.reset();
  if (s.ElseIfs) {
    ElseIfs = std::make_unique<std::vector<std::unique_ptr<TvxSqlElseIfBlock>>>();
    for (const auto& e : *s.ElseIfs) ElseIfs->push_back(vxSqlCloneAs(e.get(), this));
  }
}

bool TvxSqlIfStatement::IsEqual(const TvxSqlNode* other) const {
  if (!other || &other->GetClassInfo() != &GetClassInfo()) return false;
  const auto* o = static_cast<const TvxSqlIfStatement*>(other);
  if (!vxSqlNodesEqual(Condition.get(), o->Condition.get()) || !vxSqlNodesEqual(ThenBlock.get(), o->ThenBlock.get()) ||
      !vxSqlNodesEqual(ElseBlock.get(), o->ElseBlock.get()) || (ElseIfs == nullptr) != (o->ElseIfs == nullptr))
    return false;
  if (ElseIfs) {
    if (ElseIfs->size() != o->ElseIfs->size()) return false;
    for (size_t i = 0; i < ElseIfs->size(); ++i)
      if (!(*ElseIfs)[i]->IsEqual((*o->ElseIfs)[i].get())) return false;
  }
  return true;
}

void TvxSqlIfStatement::LoadFromStream(TvxSqlPSMReader& reader) {
  Condition = reader.ReadNodeAs<TvxSqlCondExp>(this);
  ThenBlock = reader.ReadOptionalNodeAs<TvxSqlStatementBlock>(this);
  ElseBlock = reader.ReadOptionalNodeAs<TvxSqlStatementBlock>(this);
  ElseIfs.reset();
  for (int32_t i = 0, n = reader.ReadCount(); i < n; ++i) {
    if (!ElseIfs) ElseIfs = std::make_unique<std::vector<std::unique_ptr<TvxSqlElseIfBlock>>>();
    ElseIfs->push_back(reader.ReadNodeAs<TvxSqlElseIfBlock>(this));
  }
}

void TvxSqlIfStatement::SaveToStream(TvxSqlPSMWriter& writer) const {
  if (!Condition) throw EvxSqlPSMException::CreateCode(vxec::IncompatibleStream);
  writer.WriteNode(*Condition);
  writer.WriteOptionalNode(ThenBlock.get());
  writer.WriteOptionalNode(ElseBlock.get());
  writer.WriteInteger(ElseIfs ? static_cast<int32_t>(ElseIfs->size()) : 0);
  if (ElseIfs)
    for (const auto& e : *ElseIfs) writer.WriteNode(*e);
}

void TvxSqlIfStatement::GetSQL(std::u16string& text) const {
  text = u"IF ";
  vxSqlAppendSQL(text, Condition.get());
  text += u" THEN ";
  vxSqlAppendSQL(text, ThenBlock.get());
  if (ElseIfs)
    for (const auto& e : *ElseIfs) text += e->SQLText();
  if (ElseBlock) text += u" ELSE " + ElseBlock->SQLText();
  text += u" END IF";
}

void TvxSqlIfStatement::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) {
  callback(userData, this, data);
  if (Condition) Condition->EnumNodes(callback, userData, data, deep);
  if (ThenBlock) ThenBlock->EnumNodes(callback, userData, data, deep);
  if (ElseBlock) ElseBlock->EnumNodes(callback, userData, data, deep);
  if (ElseIfs)
    for (const auto& e : *ElseIfs) e->EnumNodes(callback, userData, data, deep);
}

void TvxSqlIfStatement::Bind(int32_t flag, TvxSqlContext* context) {
  if (ThenBlock) ThenBlock->Bind(flag, context);
  if (ElseBlock) ElseBlock->Bind(flag, context);
  if (ElseIfs)
    for (const auto& e : *ElseIfs)
      if (e->Block) e->Block->Bind(flag, context);
}

int32_t TvxSqlIfStatement::Execute(TvxSqlContext* context, uint8_t& live, TvxAbstractCursor*& cursor,
                                   int32_t& rowsRead, int32_t& rowsAffected) {
  if (IsTrue(Condition.get(), context))
    return RunInScope(context, ThenBlock.get(), GetDatabaseProxy(), live, cursor, rowsRead, rowsAffected);
  if (ElseIfs)
    for (const auto& e : *ElseIfs)
      if (IsTrue(e->Condition.get(), context))
        return RunInScope(context, e->Block.get(), GetDatabaseProxy(), live, cursor, rowsRead, rowsAffected);
  if (ElseBlock) return RunInScope(context, ElseBlock.get(), GetDatabaseProxy(), live, cursor, rowsRead, rowsAffected);
  return 0;
}

bool TvxSqlIfStatement::ReferencesTable(const std::string& tableName) {
  if (Condition && Condition->ReferencesTable(tableName)) return true;
  if (ThenBlock && ThenBlock->ReferencesTable(tableName)) return true;
  if (ElseIfs)
    for (const auto& e : *ElseIfs)
      if ((e->Condition && e->Condition->ReferencesTable(tableName)) || (e->Block && e->Block->ReferencesTable(tableName)))
        return true;
  return ElseBlock && ElseBlock->ReferencesTable(tableName);
}

bool TvxSqlIfStatement::ReferencesColumn(const std::string& tableName, const std::string& columnName) {
  if (Condition && Condition->ReferencesColumn(tableName, columnName)) return true;
  if (ThenBlock && ThenBlock->ReferencesColumn(tableName, columnName)) return true;
  if (ElseIfs)
    for (const auto& e : *ElseIfs)
      if ((e->Condition && e->Condition->ReferencesColumn(tableName, columnName)) ||
          (e->Block && e->Block->ReferencesColumn(tableName, columnName)))
        return true;
  return ElseBlock && ElseBlock->ReferencesColumn(tableName, columnName);
}

bool TvxSqlIfStatement::Simplify() {
  if (ThenBlock && ThenBlock->Simplify()) return true;
  return ElseBlock && ElseBlock->Simplify();
}

void TvxSqlIfStatement::Reset() {
  if (Condition) Condition->Unbind();
  if (ThenBlock) ThenBlock->Reset();
  if (ElseBlock) ElseBlock->Reset();
  if (ElseIfs)
    for (const auto& e : *ElseIfs) {
      if (e->Condition) e->Condition->Unbind();
      if (e->Block) e->Block->Reset();
    }
}

// ---- WHILE and REPEAT ---------------------------------------------------------------------------

#define VX_LOOP_NODE_OPERATIONS(Cls)                                                                        \
  Cls::Cls(TvxSqlNode* parent, IvxSqlLockContainer* container) : TvxPSMSqlStatementBlock(parent, container) {} \
  Cls::~Cls() = default;                                                                                    \
  void Cls::Assign(const TvxSqlNode& source) {                                                              \
    snCheckAssign(source);                                                                                  \
    const auto& s = static_cast<const Cls&>(source);                                                        \
    Condition = vxSqlCloneAs(s.Condition.get(), this);                                                      \
    Body = vxSqlCloneAs(s.Body.get(), this);                                                                \
  }                                                                                                         \
  bool Cls::IsEqual(const TvxSqlNode* other) const {                                                        \
    if (!other || &other->GetClassInfo() != &GetClassInfo()) return false;                                  \
    const auto* o = static_cast<const Cls*>(other);                                                         \
    return vxSqlNodesEqual(Condition.get(), o->Condition.get()) && vxSqlNodesEqual(Body.get(), o->Body.get()); \
  }                                                                                                         \
  void Cls::LoadFromStream(TvxSqlPSMReader& reader) {                                                       \
    Condition = reader.ReadNodeAs<TvxSqlCondExp>(this);                                                     \
    Body = reader.ReadNodeAs<TvxSqlStatementBlock>(this);                                                   \
  }                                                                                                         \
  void Cls::SaveToStream(TvxSqlPSMWriter& writer) const {                                                   \
    if (!Condition || !Body) throw EvxSqlPSMException::CreateCode(vxec::IncompatibleStream);                \
    writer.WriteNode(*Condition);                                                                           \
    writer.WriteNode(*Body);                                                                                \
  }                                                                                                         \
  void Cls::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) {     \
    callback(userData, this, data);                                                                         \
    if (Condition) Condition->EnumNodes(callback, userData, data, deep);                                    \
    if (Body) Body->EnumNodes(callback, userData, data, deep);                                              \
  }                                                                                                         \
  void Cls::Bind(int32_t flag, TvxSqlContext* context) {                                                    \
    if (Body) Body->Bind(flag, context);                                                                    \
  }                                                                                                         \
  bool Cls::ReferencesTable(const std::string& tableName) { return TvxSqlStatementBlock::ReferencesTable(tableName); } \
  bool Cls::ReferencesColumn(const std::string& tableName, const std::string& columnName) {                 \
    return TvxSqlStatementBlock::ReferencesColumn(tableName, columnName);                                   \
  }                                                                                                         \
  void Cls::Reset() {                                                                                       \
    if (Condition) Condition->Unbind();                                                                     \
    if (Body) Body->Reset();                                                                                \
  }

VX_LOOP_NODE_OPERATIONS(TvxSqlWHILE)
VX_LOOP_NODE_OPERATIONS(TvxSqlREPEAT)

void TvxSqlWHILE::GetSQL(std::u16string& text) const {
  text = u"WHILE ";
  vxSqlAppendSQL(text, Condition.get());
  text += u" DO ";
  vxSqlAppendSQL(text, Body.get());
  text += u" END WHILE";
}

bool TvxSqlWHILE::Simplify() { return false; }

int32_t TvxSqlWHILE::Execute(TvxSqlContext* context, uint8_t& live, TvxAbstractCursor*& cursor, int32_t& rowsRead,
                             int32_t& rowsAffected) {
  int32_t result = 0;
  while (IsTrue(Condition.get(), context)) {
    bool ended = false;
    {
      TScope scope(context, 2);  // R4
      if (Body) {
        Body->SetDatabaseProxy(GetDatabaseProxy());
        result = Body->Execute(context, live, cursor, rowsRead, rowsAffected);
      }
      ended = scope.Get()->Exiting != 0;
    }
    if (result != 0 || ended) break;
  }
  return result;
}

void TvxSqlREPEAT::GetSQL(std::u16string& text) const {
  text = u" REPEAT";
  vxSqlAppendSQL(text, Body.get());
  text += u" UNTIL ";
  vxSqlAppendSQL(text, Condition.get());
  text += u" END REPEAT";
}

bool TvxSqlREPEAT::Simplify() { return Body && Body->Simplify(); }

int32_t TvxSqlREPEAT::Execute(TvxSqlContext* context, uint8_t& live, TvxAbstractCursor*& cursor, int32_t& rowsRead,
                              int32_t& rowsAffected) {
  int32_t result = 0;
  for (bool first = true;; first = false) {
    bool ended = false;
    {
      TScope scope(context, 2);  // R4
      if (!first) cursor = nullptr;  // the previous pass's result is let go
      if (Body) {
        Body->SetDatabaseProxy(GetDatabaseProxy());
        result = Body->Execute(context, live, cursor, rowsRead, rowsAffected);
      }
      ended = scope.Get()->Exiting != 0;
    }
    if (result != 0 || ended) break;
    if (IsTrue(Condition.get(), context)) break;
  }
  return result;
}

// ---- LEAVE and ITERATE ----------------------------------------------------------------------------

#define VX_SIMPLE_NODE_OPERATIONS(Cls, Text)                                                               \
  void Cls::Assign(const TvxSqlNode& source) { snCheckAssign(source); }                                    \
  bool Cls::IsEqual(const TvxSqlNode* other) const { return other && &other->GetClassInfo() == &GetClassInfo(); } \
  void Cls::LoadFromStream(TvxSqlPSMReader&) {}                                                            \
  void Cls::SaveToStream(TvxSqlPSMWriter&) const {}                                                        \
  void Cls::GetSQL(std::u16string& text) const { text = Text; }                                            \
  void Cls::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool) {         \
    callback(userData, this, data);                                                                        \
  }                                                                                                        \
  void Cls::Bind(int32_t, TvxSqlContext*) {}                                                               \
  bool Cls::ReferencesTable(const std::string&) { return false; }                                          \
  bool Cls::ReferencesColumn(const std::string&, const std::string&) { return false; }                     \
  bool Cls::Simplify() { return false; }                                                                   \
  void Cls::Reset() {}

VX_SIMPLE_NODE_OPERATIONS(TvxSqlBreakStatement, u"BREAK")
VX_SIMPLE_NODE_OPERATIONS(TvxSqlContinueStatement, u"CONTINUE")

int32_t TvxSqlBreakStatement::Execute(TvxSqlContext* context, uint8_t&, TvxAbstractCursor*&, int32_t&, int32_t&) {
  context->BreakLoop();
  return 0;
}

int32_t TvxSqlContinueStatement::Execute(TvxSqlContext* context, uint8_t&, TvxAbstractCursor*&, int32_t&, int32_t&) {
  context->ContinueLoop();
  return 0;
}

// ---- RETURN ------------------------------------------------------------------------------------------

TvxSqlRETURN::TvxSqlRETURN(TvxSqlNode* parent, IvxSqlLockContainer* container) : TvxSqlRootNode(parent, container) {}
TvxSqlRETURN::~TvxSqlRETURN() = default;

void TvxSqlRETURN::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& s = static_cast<const TvxSqlRETURN&>(source);
  Query = vxSqlCloneNode(s.Query.get(), this);
  Value = vxSqlCloneAs(s.Value.get(), this);
}

bool TvxSqlRETURN::IsEqual(const TvxSqlNode* other) const {
  if (!other || &other->GetClassInfo() != &GetClassInfo()) return false;
  const auto* o = static_cast<const TvxSqlRETURN*>(other);
  return vxSqlNodesEqual(Query.get(), o->Query.get()) && vxSqlNodesEqual(Value.get(), o->Value.get());
}

void TvxSqlRETURN::LoadFromStream(TvxSqlPSMReader& reader) {
  const int32_t form = reader.ReadInteger();
  if (form == 0)
    Value = reader.ReadNodeAs<TvxSqlCondExp>(this);
  else if (form == 1)
    Query = reader.ReadNode(this);
  else if (form != 2)
    throw EvxSqlPSMException::CreateCode(vxec::IncompatibleStream);
}

void TvxSqlRETURN::SaveToStream(TvxSqlPSMWriter& writer) const {
  if (Value) {
    writer.WriteInteger(0);
    writer.WriteNode(*Value);
  } else if (Query) {
    writer.WriteInteger(1);
    writer.WriteNode(*Query);
  } else {
    writer.WriteInteger(2);
  }
}

void TvxSqlRETURN::GetSQL(std::u16string& text) const {
  text = u" RETURN ";
  if (Value)
    text += Value->SQLText();
  else
    vxSqlAppendSQL(text, Query.get());
}

void TvxSqlRETURN::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) {
  callback(userData, this, data);
  if (Value) Value->EnumNodes(callback, userData, data, deep);
  if (Query) Query->EnumNodes(callback, userData, data, deep);
}

void TvxSqlRETURN::Bind(int32_t, TvxSqlContext*) { RaiseNotImplemented("TvxSqlRETURN.Bind"); }

int32_t TvxSqlRETURN::Execute(TvxSqlContext* context, uint8_t& live, TvxAbstractCursor*& cursor, int32_t& rowsRead,
                              int32_t& rowsAffected) {
  if (!context) vxSqlRaisePSM("RETURN may not appear in a non-function block");
  for (TvxSqlNode* n = GetParent(); n; n = n->GetParent()) {
    const TvxClassInfo& c = n->GetClassInfo();
    if (c.InheritsFrom(TvxSqlTRY::ClassInfo()))
      vxSqlRaisePSM("Calling RETURN from within a TRY..CATCH..END block is not supported");
    if (c.InheritsFrom(TvxSqlCREATEFUNC::ClassInfo()) || c.InheritsFrom(TvxSqlCREATEPROC::ClassInfo()) ||
        c.InheritsFrom(TvxSqlCREATETRIGGER::ClassInfo()))
      break;
  }
  for (TvxSqlNode* n = GetParent(); n; n = n->GetParent()) {
    const TvxClassInfo& c = n->GetClassInfo();
    if (c.InheritsFrom(TvxSqlCREATEPROC::ClassInfo())) vxSqlRaise("Calling RETURN from a procedure is not allowed");
    if (c.InheritsFrom(TvxSqlCREATEFUNC::ClassInfo())) break;
  }
  const uint8_t saved = context->TypeProbe;
  context->TypeProbe = 1;  // RETURN NULL has a type
  try {
    if (Value) {
      TvxVariant value;
      Value->GetValue(context, value);
      context->SetValue(vxSqlResultVariable, value, nullptr);
    } else if (auto* q = dynamic_cast<TvxSqlRootNode*>(Query.get())) {
      q->srnSetDatabaseProxy(GetDatabaseProxy());
      const int32_t code = q->Execute(context, live, cursor, rowsRead, rowsAffected);
      if (code != 0) {
        context->TypeProbe = saved;
        return code;
      }
    }
  } catch (...) {
    context->TypeProbe = saved;
    throw;
  }
  context->TypeProbe = saved;
  context->ReturnFromRoutine();
  return 0;
}

bool TvxSqlRETURN::ReferencesTable(const std::string& tableName) {
  if (Value) return Value->ReferencesTable(tableName);
  auto* q = dynamic_cast<TvxSqlRootNode*>(Query.get());
  return q && q->ReferencesTable(tableName);
}

bool TvxSqlRETURN::ReferencesColumn(const std::string& tableName, const std::string& columnName) {
  if (Value) return Value->ReferencesColumn(tableName, columnName);
  auto* q = dynamic_cast<TvxSqlRootNode*>(Query.get());
  return q && q->ReferencesColumn(tableName, columnName);
}

bool TvxSqlRETURN::Simplify() { return false; }

void TvxSqlRETURN::Reset() {
  if (Value) Value->Unbind();
  if (auto* q = dynamic_cast<TvxSqlRootNode*>(Query.get())) q->Reset();
}
