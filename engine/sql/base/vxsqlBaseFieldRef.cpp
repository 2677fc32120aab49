// Identifier resolution.
#include "vxsqlBaseFieldRef.h"

#include <atomic>

#include "vxllGrowth.h"
#include "vxllWideStrings.h"
#include "vxsdFieldType.h"
#include "vxsqlBaseScript.h"
#include "vxsqlBaseStream.h"
#include "vxsqlProxies.h"
#include "vxsqlProxiesField.h"

namespace {

std::atomic<TvxSqlFunctionLookup> functionLookup{nullptr};
std::atomic<TvxSqlLookupStoredOnly> lookupStoredOnly{nullptr};
std::atomic<uint64_t> functionsGeneration{1};

std::string Trimmed(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && static_cast<unsigned char>(s[a]) <= ' ') ++a;
  while (b > a && static_cast<unsigned char>(s[b - 1]) <= ' ') --b;
  return s.substr(a, b - a);
}

std::u16string TrimmedWide(const std::u16string& s) {
  size_t a = 0, b = s.size();
  while (a < b && s[a] <= u' ') ++a;
  while (b > a && s[b - 1] <= u' ') --b;
  return s.substr(a, b - a);
}

std::string Narrow(const std::u16string& s) { return vxWideStringToString(s); }

bool IsCharType(uint8_t t) { return t == 1 || t == 2 || t == 20 || (t >= 23 && t <= 25) || t == 29; }
bool IsNumericType(uint8_t t) { return (t >= 3 && t <= 14) || t == 28 || t == 30; }

bool IsPlainIdentifier(const std::string& name) {
  if (name.empty()) return false;
  auto letter = [](unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  const unsigned char first = static_cast<unsigned char>(name[0]);
  if (!letter(first) && first != '@' && first != '_') return false;
  for (size_t i = 1; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '@' && c != '_') return false;
  }
  return true;
}

}  // namespace

void vxSqlSetFunctionLookup(TvxSqlFunctionLookup lookup) {
  functionLookup.store(lookup);
  vxSqlFunctionsChanged();
}

TvxSqlFunctionLookup vxSqlGetFunctionLookup() { return functionLookup.load(); }

uint64_t vxSqlFunctionsGeneration() { return functionsGeneration.load(); }

void vxSqlFunctionsChanged() { functionsGeneration.fetch_add(1); }

void vxSqlSetLookupStoredOnly(TvxSqlLookupStoredOnly test) {
  lookupStoredOnly.store(test);
  vxSqlFunctionsChanged();
}

TvxSqlLookupStoredOnly vxSqlGetLookupStoredOnly() { return lookupStoredOnly.load(); }

TvxSqlTableProxy* TvxSqlAbstractFunc::safOpenResultTable(TvxSqlContext*, TvxVariantList*) {
  throw EvxBaseException::CreateMsg("Invalid function call");
}

TvxSqlFieldRef::~TvxSqlFieldRef() {
  sfrFreeArguments();
  sfrReleaseFunction();
}

void TvxSqlFieldRef::sfrFreeArguments() {
  for (TvxSqlValueNode* a : Arguments) delete a;
  Arguments.clear();
}

void TvxSqlFieldRef::sfrReleaseFunction() {
  if (Function) {
    TvxSqlAbstractFunc* f = Function;
    Function = nullptr;
    f->safRelease();
  }
}

void TvxSqlFieldRef::sfrSetFieldName(const std::string& text) {
  Name.Set(text);
  const std::string t = Trimmed(text);
  Quoted = !t.empty() && t[0] == '"' ? 1 : 0;
}

void TvxSqlFieldRef::AddArgument(TvxSqlValueNode* argument) { Arguments.push_back(argument); }

TvxSqlValueNode* TvxSqlFieldRef::GetArgument(int32_t index) const {
  if (index < 0 || index >= ArgCount()) throw EvxBaseException::CreateCode(vxec::InvalidParameter);
  return Arguments[static_cast<size_t>(index)];
}

bool TvxSqlFieldRef::IsQuoted() const {
  if (Name.Token) {
    // The first character after leading blanks (a trimmed copy is not needed).
    for (const char c : vxSqlTokenAnsiText(Name.Token))
      if (static_cast<unsigned char>(c) > ' ') return c == '"';
    return false;
  }
  return Quoted != 0;
}

bool TvxSqlFieldRef::sfrInSelectList() const {
  for (const TvxSqlNode* n = GetParent(); n; n = n->GetParent())
    if (vxSqlNodeIs(n, vxSqlClassRefs.Selection)) return true;
  return false;
}

// ---- resolution ---------------------------------------------------------------------------

void TvxSqlFieldRef::Resolve(TvxSqlContext* context, bool raiseIfUnknown) {
  if (Resolved) return;
  try {
    IsOuter = 0;
    ExternalIndex = -1;
    IsVariable = 0;
    sfrReleaseFunction();  // a function held from a failed resolution is looked up again
    const std::string name = Name.Get();
    // The position is written into messages only.
    auto position = [this] { return sfrPositionText(); };
    TvxSqlDatabaseProxy* proxy = GetRootNode() ? GetRootNode()->GetDatabaseProxy() : nullptr;
    bool functionCall = false;

    // Step 2: functions, for unqualified names that are not quoted.
    TvxSqlFunctionLookup lookup = functionLookup.load();
    if (lookup && Table.Get().empty() && !IsQuoted() && !NoFunction) {
      bool final = false;
      TvxSqlRootNode* found = lookup(proxy, vxSqlWide(name), final);
      if (found) {
        if (!found->InheritsFrom(TvxSqlAbstractFunc::ClassInfo()))
          throw EvxBaseException::CreateMsg("Stored procedures can not be called this way");
        Function = static_cast<TvxSqlAbstractFunc*>(found);
        if (Function->safIsStoredFunction() && sfrInSelectList()) {
          if (Function->safGetDataAccessKind() == 3)
            throw EvxBaseException::CreateMsgFmt("Functions that modify data may not be called in this context:%s",
                                                 (name + position()).c_str());
          if (Function->safIsTableFunction())
            throw EvxBaseException::CreateMsgFmt(
                "Functions that return a table as result may not be called in this context:%s",
                (name + position()).c_str());
        }
        Locale = Function->ResultLocale;
        if (Function->safGetParamCount() != ArgCount())
          throw EvxBaseException::CreateMsgFmt("Incorrect number of arguments between declaration and use:%s",
                                               (name + position()).c_str());
        if (Function->safIsStoredFunction())
          for (int32_t i = 0; i < ArgCount(); ++i)
            CheckArgumentType(Function->safGetParamType(i), Arguments[static_cast<size_t>(i)]->GetResultType(context),
                              Narrow(Arguments[static_cast<size_t>(i)]->SQLText()), position());
        switch (Function->ResultKind) {
          case 0:
            ResultType = Function->ResultType;
            ResultSize = Function->ResultSize;
            ResultDecimals = Function->ResultDecimals;
            break;
          case 1:
          case 2: {
            // The type of the first (kind 1) or second (kind 2) argument; a
            // call with fewer arguments is refused rather than read past.
            const int32_t i = Function->ResultKind - 1;
            if (i >= ArgCount())
              throw EvxBaseException::CreateMsgFmt("Incorrect number of arguments between declaration and use:%s",
                                                   (name + position()).c_str());
            TvxSqlValueNode* a = Arguments[static_cast<size_t>(i)];
            ResultType = a->GetResultType(context);
            ResultSize = a->GetResultSize(context);
            ResultDecimals = a->GetResultDecimals(context);
            break;
          }
          default:
            throw EvxBaseException::CreateMsg("not impl");
        }
        Resolved = 1;
        functionCall = true;
        if (final) return;
      }
    }

    // Step 3.
    if (ArgCount() > 0 && !Function)
      throw EvxBaseException::CreateMsg("Unknown function:" + name + position());

    // Step 4: local variables.
    bool variable = false;
    if (context && Trimmed(Table.Get()).empty()) {
      TvxSqlVariableDeclaration* declaration = nullptr;
      if (context->FindVariable(name, declaration)) {
        if (declaration) {
          ResultType = declaration->vdGetFieldType();
          ResultSize = declaration->vdGetSize();
          ResultDecimals = declaration->vdGetDecimals();
        }
        variable = true;
        functionCall = false;
      }
    }

    // Step 5.
    if (ArgCount() > 0 && !functionCall)
      throw EvxBaseException::CreateMsg("Unexpected argument:" + Narrow(Arguments[0]->SQLText()));

    // Step 6: columns, then external fields.
    Resolved = 1;
    IsVariable = 0;
    TvxSqlFieldProxy* field = nullptr;
    try {
      field = GetField(context, false);
    } catch (const std::exception&) {
      if (variable) {
        IsVariable = 1;
        return;
      }
      throw;
    }
    if (field) {
      ResultType = field->sfpGetFieldType();
      ResultSize = field->sfpGetUnits();
      ResultDecimals = field->sfpGetDecimals();
      return;
    }
    if (context && context->OnExternalField) {
      uint8_t type = 0;
      int32_t size = 0, decimals = 0;
      TvxLocaleDescriptor* locale = nullptr;
      const int32_t index = context->OnExternalField(name, type, size, decimals, locale);
      if (index != -1) {
        ExternalIndex = index;
        ResultType = type;
        ResultSize = size;
        ResultDecimals = decimals;
        Locale = locale;
        return;
      }
    }
    if (functionCall) return;
    if (variable) {
      IsVariable = 1;
      return;
    }
    if (raiseIfUnknown) RaiseUnresolvedIdentifier(Table.Get(), name, position());
    // Nothing of that name: the reference stays unresolved rather than
    // answering from a field it does not have.
    Resolved = 0;
  } catch (...) {
    Resolved = 0;  // step 7
    if (raiseIfUnknown) throw;
  }
}

TvxSqlFieldProxy* TvxSqlFieldRef::GetField(TvxSqlContext* context, bool raiseIfUnknown) {
  Resolve(context, raiseIfUnknown);
  if (!Resolved || IsVariable || Function) return nullptr;
  if (Field) return Field;
  bool outer = false;
  TvxSqlFieldProxy* f = ResolveField(context, InAggregate, Table.Get(), vxSqlUnquote(Name.Get()), Name.Token,
                                     this, 0, outer, false);
  IsOuter = outer ? 1 : 0;
  Field = f;
  return f;
}

uint8_t TvxSqlFieldRef::GetResultType(TvxSqlContext* context) {
  Resolve(context, true);
  return ResultType;
}

int32_t TvxSqlFieldRef::GetResultSize(TvxSqlContext* context) {
  Resolve(context, true);
  if (Function && !IsVariable) {
    // Per call: the function node may be shared by other statements.
    const std::vector<TvxSqlNode*> arguments(Arguments.begin(), Arguments.end());
    return Function->safGetResultSize(arguments, context);
  }
  return ResultSize;
}

int32_t TvxSqlFieldRef::GetResultDecimals(TvxSqlContext* context) {
  Resolve(context, true);
  return ResultDecimals;
}

void TvxSqlFieldRef::CallFunction(TvxSqlContext* context, TvxVariant& value) {
  if (ArgCount() == 0) {
    ArgValues.reset();
  } else {
    if (!ArgValues) {
      TvxIntfPtr<TvxTypedVariantList> list(new TvxTypedVariantList(ArgCount()));
      for (int32_t i = 0; i < ArgCount(); ++i) {
        TvxSqlValueNode* a = Arguments[static_cast<size_t>(i)];
        uint8_t type = 0;
        if (context) {
          const uint8_t saved = context->TypeProbe;
          context->TypeProbe = 1;
          try {
            type = a->GetResultType(context);
          } catch (...) {
            context->TypeProbe = saved;
            throw;
          }
          context->TypeProbe = saved;
        } else {
          type = a->GetResultType(context);
        }
        list->SetTypedValue(i, TvxVariant::Null(), type, a->GetResultSize(context), a->GetLocaleDescriptor(context));
      }
      ArgValues = list;
    }
    for (int32_t i = 0; i < ArgCount(); ++i) {
      TvxVariant v;
      Arguments[static_cast<size_t>(i)]->GetValue(context, v);
      const TVariantListEntry* e = ArgValues->vlGetEntry(i);
      ArgValues->SetTypedValue(i, v, e->FieldType, e->Size, e->Locale);
    }
  }
  if (Function->safIsStoredFunction())
    Function->safSetDatabaseProxy(GetRootNode() ? GetRootNode()->GetDatabaseProxy() : nullptr);
  Function->safEvaluate(ArgValues.get(), this, value, context);
}

void TvxSqlFieldRef::GetValue(TvxSqlContext* context, TvxVariant& value) {
  Resolve(context, true);
  if (IsVariable) {
    const std::string name = Name.Get();
    context->GetValue(name, value);
    TvxSqlVariableDeclaration* d = nullptr;
    context->FindVariable(name, d);
    // A fixed-length character variable reads padded to its declared size.
    if (d && d->vdGetFieldType() == vxtNullString && d->vdGetDecimals() > 0 && !value.IsNull() && !value.IsEmpty()) {
      const int32_t size = d->vdGetSize();
      if (value.VarType() == vxvtString) {
        std::string s = value.RawString();
        if (static_cast<int32_t>(s.size()) < size) s.append(static_cast<size_t>(size) - s.size(), ' ');
        value = TvxVariant::AnsiString(s);
      } else {
        std::u16string s = value.AsOleStr();
        if (static_cast<int32_t>(s.size()) < size) s.append(static_cast<size_t>(size) - s.size(), u' ');
        value = TvxVariant(s);
      }
    }
    return;
  }
  if (ExternalIndex != -1) {
    if (!context || !context->OnExternalValue) throw EvxBaseException::CreateCode(vxec::InvalidParameter);
    context->OnExternalValue(ExternalIndex, value);
    return;
  }
  if (Function) {
    CallFunction(context, value);
    return;
  }
  if (!Field) RaiseUnresolvedIdentifier(Table.Get(), Name.Get(), sfrPositionText());
  Field->GetValue(context, value);
}

bool TvxSqlFieldRef::IsNull(TvxSqlContext* context) {
  Resolve(context, true);
  if (IsVariable || ExternalIndex != -1 || Function) {
    TvxVariant v;
    GetValue(context, v);
    return v.IsNull() || v.IsEmpty();
  }
  if (!Field) RaiseUnresolvedIdentifier(Table.Get(), Name.Get(), sfrPositionText());
  return Field->IsNull();
}

TvxLocaleDescriptor* TvxSqlFieldRef::GetLocaleDescriptor(TvxSqlContext* context) {
  const uint8_t t = GetResultType(context);
  if (!(t == 20 || (t >= 23 && t <= 25) || t == 29)) return nullptr;
  if (IsVariable) return context ? context->GetVariableLocale(Name.Get()) : nullptr;
  if (ExternalIndex != -1 || Function) return Locale;
  return Field ? Field->sfpGetLocale() : nullptr;
}

bool TvxSqlFieldRef::IsOuterReference(TvxSqlContext* context) {
  GetResultType(context);
  return IsOuter != 0;
}

bool TvxSqlFieldRef::DependsOn(TvxSqlContext* context, TvxSqlTableProxy* table) {
  if (Function && !IsVariable) {
    for (TvxSqlValueNode* a : Arguments)
      if (a->DependsOn(context, table)) return true;
    return false;
  }
  TvxSqlFieldProxy* f = GetField(context, false);
  return f && f->GetOwner() == table;
}

bool TvxSqlFieldRef::IsAggregate(int32_t flag) {
  if (!Resolved || !Function || IsVariable) return false;
  for (TvxSqlValueNode* a : Arguments)
    if (!a->IsAggregateOnly(flag)) return false;
  return true;
}

bool TvxSqlFieldRef::IsRowIndependent(TvxSqlContext* context, bool allowColumns) {
  if (!Resolved) {
    if (!context) return false;
    Resolve(context, false);
    if (!Resolved) return false;
  }
  if (IsVariable) return true;
  if (ExternalIndex != -1) return false;
  if (Function) {
    if (!Function->safIsDeterministic()) return false;
    for (TvxSqlValueNode* a : Arguments)
      if (!a->IsRowIndependent(context, allowColumns)) return false;
    return true;
  }
  return allowColumns;
}

bool TvxSqlFieldRef::ReferencesColumns() {
  if (!Resolved || IsVariable || ExternalIndex != -1) return false;
  if (Function) {
    for (TvxSqlValueNode* a : Arguments)
      if (a->ReferencesColumns()) return true;
    return false;
  }
  return true;
}

bool TvxSqlFieldRef::sfrIsVariable(TvxSqlContext* context, std::string& name) {
  Resolve(context, false);
  if (!IsVariable) return false;
  name = Name.Get();
  return true;
}

bool TvxSqlFieldRef::IsFieldOf(TvxSqlContext* context, TvxSqlTableProxy* table, bool raiseIfUnknown,
                               bool allowFunction, uint8_t& direct, TvxSqlFieldProxy*& field) {
  TvxSqlFieldProxy* f = GetField(context, raiseIfUnknown);
  if (f && f->GetOwner() == table) {
    direct = 1;
    field = f;
    return true;
  }
  if (allowFunction && Function && !IsVariable && ArgCount() > 0 && Function->safIsPassThrough()) {
    TvxSqlFieldProxy* a = Arguments[0]->GetDirectField(context);
    if (a && a->GetOwner() == table) {
      direct = 0;
      field = a;
      return true;
    }
  }
  return false;
}

bool TvxSqlFieldRef::CollectTableColumns(const std::string& tableName, std::vector<std::string>& names) const {
  const std::string table = Table.Get();
  if (table.empty()) return false;
  if (vxSqlSameText(table, tableName)) names.push_back(Name.Get());
  return true;
}

bool TvxSqlFieldRef::ReferencesTable(const std::string& name) {
  const std::string table = Table.Get();
  if (!table.empty() && vxSqlSameText(table, name)) return true;
  for (TvxSqlValueNode* a : Arguments)
    if (a->ReferencesTable(name)) return true;
  return table.empty() && ArgCount() > 0 && vxSqlSameText(Name.Get(), name);
}

bool TvxSqlFieldRef::ReferencesColumn(const std::string& tableName, const std::string& columnName) {
  const std::string table = Table.Get();
  if (!table.empty() && vxSqlSameText(table, tableName) && vxSqlSameText(Name.Get(), columnName)) return true;
  for (TvxSqlValueNode* a : Arguments)
    if (a->ReferencesColumn(tableName, columnName)) return true;
  if (table.empty() && vxSqlSameText(Name.Get(), columnName)) {
    TvxSqlRootNode* root = GetRootNode();
    if (vxSqlNodeIs(root, vxSqlClassRefs.Select) && vxSqlClassRefs.SelectHasTable)
      return vxSqlClassRefs.SelectHasTable(root, tableName);
  }
  return false;
}

bool TvxSqlFieldRef::GetUpperArgument(TvxSqlValueNode*& argument) {
  std::string upper = Name.Get();
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  if (upper != "UPPER") return false;
  if (Arguments.empty()) throw EvxBaseException::CreateMsg("UPPER expression is empty" + sfrPositionText());
  if (ArgCount() != 1) return false;
  argument = Arguments[0];
  return true;
}

void TvxSqlFieldRef::CheckAssignable(TvxSqlContext* context, uint8_t targetType) {
  const uint8_t type = GetResultType(context);
  if (type == targetType) return;
  const uint8_t t = type & 0x7F;
  bool ok = false;
  if (t == 0) {
    std::string value;
    TvxSqlDatabaseProxy* proxy = GetRootNode() ? GetRootNode()->GetDatabaseProxy() : nullptr;
    ok = proxy && proxy->sdpGetOption("NONSTRICTASSIGNMENT", value) && value == "1";
  } else if (IsCharType(t)) {
    ok = IsCharType(targetType);
  } else if (IsNumericType(t)) {
    ok = IsNumericType(targetType);
  } else if (t >= 15 && t <= 17) {
    ok = targetType >= 15 && targetType <= 17;
  } else if (t == 19 || t == 21) {
    ok = targetType == 1 || targetType == 2 || targetType == 19 || targetType == 21 ||
         (targetType >= 23 && targetType <= 25);
  }
  if (!ok) TypeMismatchError(sfrPositionText());
}

void TvxSqlFieldRef::CheckArgumentType(uint8_t formalType, uint8_t actualType, const std::string& argumentText,
                                       const std::string& positionText) {
  if (formalType == actualType) return;
  const uint8_t f = formalType & 0x7F;
  const uint8_t a = actualType;
  bool ok;
  if ((f >= 3 && f <= 8) || f == 10 || f == 26)
    ok = true;
  else if (f == 9)
    ok = a >= 3 && a <= 9;
  else if ((f >= 11 && f <= 14) || f == 28 || f == 30)
    ok = (a >= 6 && a <= 9) || (a >= 11 && a <= 14) || a == 28 || a == 30;
  else if (f == 19 || f == 21 || f == 22)
    ok = a == 19 || a == 21 || a == 22;
  else if (f == 0 || (f >= 15 && f <= 18) || f == 27 || f >= 31)
    ok = false;
  else
    ok = IsCharType(a);
  if (!ok)
    throw EvxBaseException::CreateMsgFmt("Type mismatch between formal and actual argument%s (expression: \"%s\")",
                                         positionText.c_str(), argumentText.c_str());
}

void TvxSqlFieldRef::Unbind() {
  for (TvxSqlValueNode* a : Arguments) a->Unbind();
  Field = nullptr;
  sfrReleaseFunction();
  Resolved = 0;
  IsVariable = 0;
}

std::string TvxSqlFieldRef::FullName(bool withTable, bool quoteIfNeeded) const {
  const std::string raw = Name.Get();
  const std::string table = Table.Get();
  // A reference without a column name is a wildcard: "*" or "t.*".
  if (raw.empty()) return withTable && !table.empty() ? table + ".*" : "*";
  std::string name = raw;
  if (quoteIfNeeded && (!IsPlainIdentifier(raw) || vxSqlIsReservedWord(vxSqlWide(raw)))) name = "\"" + raw + "\"";
  if (withTable && !table.empty()) return table + "." + name;
  return name;
}

// ---- node operations ----------------------------------------------------------------------

void TvxSqlFieldRef::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& src = static_cast<const TvxSqlFieldRef&>(source);
  sfrFreeArguments();
  sfrReleaseFunction();
  Field = nullptr;
  Resolved = 0;
  IsVariable = 0;
  Table.Set(src.Table.Get());
  Name.Set(src.Name.Get());
  Quoted = src.IsQuoted() ? 1 : 0;
  for (TvxSqlValueNode* a : src.Arguments) {
    std::unique_ptr<TvxSqlValueNode> c = vxSqlCloneAs(a, this);
    vxReserveOneMore(Arguments);
    Arguments.push_back(c.release());
  }
}

bool TvxSqlFieldRef::IsEqual(const TvxSqlNode* other) const {
  if (!other || !other->InheritsFrom(TvxSqlFieldRef::ClassInfo())) return false;
  const auto* o = static_cast<const TvxSqlFieldRef*>(other);
  if (!vxSqlSameText(Table.Get(), o->Table.Get())) return false;
  const std::string a = Name.Get(), b = o->Name.Get();
  const bool starA = IsStar || a.empty(), starB = o->IsStar || b.empty();
  if (!(starA && starB) && !vxSqlSameText(a, b)) return false;
  if (ArgCount() != o->ArgCount()) return false;
  for (size_t i = 0; i < Arguments.size(); ++i)
    if (!vxSqlNodesEqual(Arguments[i], o->Arguments[i])) return false;
  return true;
}

void TvxSqlFieldRef::LoadFromStream(TvxSqlPSMReader& reader) {
  Name.Set(reader.ReadString());
  Table.Set(reader.ReadString());
  const int32_t count = reader.ReadCount();
  for (int32_t i = 0; i < count; ++i) {
    auto a = reader.ReadNodeAs<TvxSqlValueNode>(this);
    vxReserveOneMore(Arguments);
    Arguments.push_back(a.release());
  }
}

void TvxSqlFieldRef::SaveToStream(TvxSqlPSMWriter& writer) const {
  writer.WriteString(Name.Get());
  writer.WriteString(Table.Get());
  writer.WriteInteger(ArgCount());
  for (TvxSqlValueNode* a : Arguments) writer.WriteNode(*a);
}

void TvxSqlFieldRef::GetSQL(std::u16string& text) const {
  if (Function || ArgCount() > 0) {
    text = u" " + vxSqlWide(Name.Get());
    if (ArgCount() > 0) {
      text += u"(";
      for (size_t i = 0; i < Arguments.size(); ++i) {
        if (i) text += u", ";
        text += TrimmedWide(Arguments[i]->SQLText());
      }
      text += u")";
    }
    return;
  }
  if (IsStar) {
    text = u" " + vxSqlWide(Table.Get()) + u".*";
    return;
  }
  text = u" " + vxSqlWide(FullName(true, true));
}

void TvxSqlFieldRef::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) {
  callback(userData, this, data);
  for (TvxSqlValueNode* a : Arguments) a->EnumNodes(callback, userData, data, deep);
}

// ---- TvxSqlBuiltinFunc -------------------------------------------------------------------

const TvxSqlNodeClass& TvxSqlBuiltinFunc::GetNodeClass() const {
  // Built-in functions are never written to a stream; their class record
  // cannot construct (the registry never holds it).
  static const TvxSqlNodeClass cls{&TvxSqlBuiltinFunc::ClassInfo(), [](TvxSqlNode*) -> TvxSqlNode* {
                                     RaiseNotImplemented("");
                                   }};
  return cls;
}

void TvxSqlBuiltinFunc::Assign(const TvxSqlNode&) { RaiseNotImplemented(""); }
std::unique_ptr<TvxSqlNode> TvxSqlBuiltinFunc::Clone(TvxSqlNode*) const { RaiseNotImplemented(""); }
bool TvxSqlBuiltinFunc::IsEqual(const TvxSqlNode*) const { RaiseNotImplemented(""); }
void TvxSqlBuiltinFunc::LoadFromStream(TvxSqlPSMReader&) { RaiseNotImplemented(""); }
void TvxSqlBuiltinFunc::SaveToStream(TvxSqlPSMWriter&) const { RaiseNotImplemented(""); }
void TvxSqlBuiltinFunc::GetSQL(std::u16string&) const { RaiseNotImplemented(""); }
void TvxSqlBuiltinFunc::EnumNodes(const TvxSqlEnumNodesCallback&, void*, void*, bool) { RaiseNotImplemented(""); }
void TvxSqlBuiltinFunc::Bind(int32_t, TvxSqlContext*) { RaiseNotImplemented(""); }
int32_t TvxSqlBuiltinFunc::Execute(TvxSqlContext*, uint8_t&, TvxAbstractCursor*&, int32_t&, int32_t&) {
  RaiseNotImplemented("");
}
bool TvxSqlBuiltinFunc::Simplify() { RaiseNotImplemented(""); }
