// The SQL node tree: the root of every node class, the statement contract and node lists.
#include "vxsqlBase.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "vxllFormatSettings.h"
#include "vxllLockedFuncs.h"
#include "vxllSync.h"
#include "vxllWideStrings.h"
#include "vxosNls.h"
#include "vxsqlBaseFieldRef.h"
#include "vxsqlBaseScript.h"
#include "vxsqlBaseStream.h"

TvxSqlClassRefs vxSqlClassRefs;

namespace {
std::atomic<const TvxSqlTokenServices*> tokenServices{nullptr};
}  // namespace

// ---- tokens -------------------------------------------------------------------------------

void vxSqlSetTokenServices(const TvxSqlTokenServices* services) { tokenServices.store(services); }

std::string vxSqlTokenText(PToken token) {
  const TvxSqlTokenServices* s = tokenServices.load();
  return token && s ? s->UnquotedAnsiText(token) : std::string();
}

std::u16string vxSqlTokenWideText(PToken token) {
  const TvxSqlTokenServices* s = tokenServices.load();
  if (!token || !s) return std::u16string();
  return s->UnquotedWideText ? s->UnquotedWideText(token) : vxStringToWideString(s->UnquotedAnsiText(token));
}

std::string vxSqlTokenAnsiText(PToken token) {
  const TvxSqlTokenServices* s = tokenServices.load();
  return token && s ? s->AnsiText(token) : std::string();
}

std::string vxSqlTokenPositionText(PToken token) {
  const TvxSqlTokenServices* s = tokenServices.load();
  return token && s ? s->PositionText(token) : std::string();
}

std::string TvxSqlPosition::Text() const {
  if (token_) return vxSqlTokenPositionText(token_);
  if (line_ <= 0) return std::string();
  std::string text = " at line ";
  text += std::to_string(line_);
  text += ", pos ";
  text += std::to_string(column_);
  return text;
}

bool vxSqlIsReservedWord(const std::u16string& text) {
  const TvxSqlTokenServices* s = tokenServices.load();
  return s && s->IsReservedWord && s->IsReservedWord(text);
}

bool vxSqlNodeIs(const TvxSqlNode* node, const TvxClassInfo* cls) {
  return node && cls && node->InheritsFrom(*cls);
}

// ---- names --------------------------------------------------------------------------------

bool vxSqlSameText(std::string_view a, std::string_view b) {
  if (a == b) return true;  // the same bytes are the same name in every locale
  return vxos::CompareStringA(vxos::LOCALE_USER_DEFAULT, vxos::NORM_IGNORECASE, a, b) == vxos::CSTR_EQUAL;
}

std::u16string vxSqlWide(std::string_view text) { return vxStringToWideString(text); }

std::string vxSqlMakeValidName(std::string_view name) {
  static constexpr std::string_view extra = " !#$%&()+-.@[]^_{}~";
  std::string out(name);
  for (char& c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    const bool ok = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
                    (u < 128 && extra.find(c) != std::string_view::npos);
    if (!ok) c = '_';
  }
  return out;
}

std::string vxSqlDateText(double when) {
  int y = 0, m = 0, d = 0;
  vxDecodeDate(when, y, m, d);
  char b[32];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d", y, m, d);
  return b;
}

std::string vxSqlTimeText(double when) {
  int h = 0, n = 0, s = 0, ms = 0;
  vxDecodeTime(when, h, n, s, ms);
  char b[32];
  std::snprintf(b, sizeof b, "%02d:%02d:%02d", h, n, s);
  return b;
}

std::string FieldTypeToSqlText(uint8_t type, int32_t decimals, int32_t units) {
  static const char* const names[31] = {
      " BOOL",     " CHAR",     " NCHAR",    " TINYINT",   " WORD",        " DWORD",      " SHORTINT", " SMALLINT",
      " INT",      " LARGEINT", " AUTOINC",  " FLOAT",     " REAL",        " EXTENDED",   " MONEY",    " DATE",
      " TIME",     " DATETIME", " INTERVAL", " BLOB",      " TEXT",        " IMAGE",      " BYTEARRAY", " SHORTSTRING",
      " NULLSTRING", " NVARCHAR", " RECREV", " GUID",      " DECIMAL",     " NTEXT",      " FMTBCD"};
  if (type > 30) return {};
  std::string text = names[type];
  if (type >= 11 && type <= 14) {
    if (decimals != 0) text += "(" + std::to_string(decimals) + ")";
  } else if (type >= 23 && type <= 25) {
    text += "(" + std::to_string(units) + ")";
  } else if (type == 28 || type == 30) {
    text += "(" + std::to_string(units) + ", " + std::to_string(decimals) + ")";
  }
  return text;
}

int32_t vxSqlCharPos(char ch, std::string_view text) {
  const size_t p = text.find(ch);
  return p == std::string_view::npos ? 0 : static_cast<int32_t>(p) + 1;
}

void vxSqlSplitAtChar(char ch, std::string_view text, std::string& before, std::string& after) {
  const size_t p = text.find(ch);
  if (p == std::string_view::npos) {
    before.clear();
    after = std::string(text);
    return;
  }
  before = std::string(text.substr(0, p));
  after = std::string(text.substr(p + 1));
}

std::string vxSqlUnquote(std::string_view name) {
  if (!name.empty()) {
    const char first = name.front(), last = name.back();
    if ((first == '"' || first == '\'') && last == first) {
      if (name.size() <= 2) return {};
      return std::string(name.substr(1, name.size() - 2));
    }
  }
  return std::string(name);
}

void vxSqlCheckGlobalTempName(PToken token) {
  if (vxSqlTokenText(token).rfind("###", 0) != 0)
    TvxSqlNode::StatementError("The name of a global temporary table must start with a ### prefix");
}

void vxSqlCheckLocalTempName(PToken token) {
  if (vxSqlTokenText(token).rfind("#", 0) != 0)
    TvxSqlNode::StatementError("The name of a local temporary table must start with either a # or a ## prefix");
}

// ---- TvxSqlNode ---------------------------------------------------------------------------

TvxSqlNode::TvxSqlNode(TvxSqlNode* parent) : parent_(parent), rootNode_(nullptr) {
  // N1
  if (parent) {
    if (parent->snIsStatement())
      rootNode_ = static_cast<TvxSqlRootNode*>(parent);
    else
      rootNode_ = parent->GetRootNode();
  }
}

TvxSqlFieldProxy* TvxSqlNode::ResolveField(TvxSqlContext* context, bool inAggregate, const std::string& tableName,
                                           const std::string& columnName, TvxSqlPosition position,
                                           TvxSqlNode* requestingNode, uint8_t outer, bool& resolvedOuter,
                                           bool raiseIfUnknown) {
  if (parent_)
    return parent_->ResolveField(context, inAggregate, tableName, columnName, position, requestingNode, outer,
                                 resolvedOuter, raiseIfUnknown);
  if (!raiseIfUnknown) return nullptr;
  if (!tableName.empty())
    throw EvxBaseException::CreateMsgFmt("No node could resolve the column %s.%s %s", tableName.c_str(),
                                         columnName.c_str(), position.Text().c_str());
  throw EvxBaseException::CreateMsgFmt("Unknown column %s", (columnName + position.Text()).c_str());
}

std::unique_ptr<TvxSqlNode> TvxSqlNode::Clone(TvxSqlNode* newParent) const {
  std::unique_ptr<TvxSqlNode> node(GetNodeClass().Create(newParent));
  node->Assign(*this);
  return node;
}

TvxSqlNode* TvxSqlNode::snGetOwnerSelect() {
  if (ownerSelect_) return ownerSelect_;
  for (TvxSqlNode* n = this; n; n = n->parent_)
    if (vxSqlNodeIs(n, vxSqlClassRefs.Select)) return ownerSelect_ = n;
  return nullptr;
}

void TvxSqlNode::StatementError(std::string_view text) {
  throw EvxBaseException::CreateMsgFmt("Error in statement: %s", std::string(text).c_str());
}

void TvxSqlNode::RaiseUnknownColumn(std::string_view name) { StatementError("Unknown column: " + std::string(name)); }

void TvxSqlNode::RaiseUnknownQualifiedColumn(std::string_view table, std::string_view column) {
  StatementError("Unknown column: " + std::string(table) + "." + std::string(column));
}

void TvxSqlNode::RaiseUnresolvedIdentifier(std::string_view table, std::string_view name, std::string_view position) {
  std::string text = "Unable to resolve the identifier ";
  if (!table.empty()) text += "\"" + vxSqlUnquote(table) + "\".";
  text += "\"" + vxSqlUnquote(name) + "\"";
  text += position;
  StatementError(text);
}

void TvxSqlNode::RaiseUnknownColumnAt(PToken token) {
  StatementError("Unknown column " + vxSqlTokenAnsiText(token) + vxSqlTokenPositionText(token));
}

void TvxSqlNode::RaiseCannotOpenTable(std::string_view name) {
  StatementError("Unable to open table: \"" + std::string(name) + "\"");
}

void TvxSqlNode::RaiseCannotOpenTableAt(PToken token) {
  StatementError("Unable to open table \"" + vxSqlTokenText(token) + "\" " + vxSqlTokenPositionText(token));
}

void TvxSqlNode::RaiseInvalidColumnReference(std::string_view text) {
  std::string t = "Invalid column reference";
  if (!text.empty()) t += ":" + std::string(text);
  StatementError(t);
}

void TvxSqlNode::TypeMismatchError(std::string_view text) { StatementError("Type mismatch" + std::string(text)); }

void TvxSqlNode::RaiseNotImplemented(std::string_view what) {
  StatementError("Method not implemented:" + std::string(what));
}

void TvxSqlNode::RaiseIncompatible(const TvxSqlNode& other) const {
  throw EvxBaseException::CreateMsgFmt("%s not compatible with %s", other.ClassName(), ClassName());
}

bool vxSqlNodesEqual(const TvxSqlNode* a, const TvxSqlNode* b) {
  if (!a || !b) return !a && !b;
  return a->IsEqual(b);
}

bool vxSqlIsAncestorNode(const TvxSqlNode* ancestor, const TvxSqlNode* node) {
  if (!ancestor || !node) return false;
  for (const TvxSqlNode* n = node->GetParent(); n; n = n->GetParent())
    if (n == ancestor) return true;
  return false;
}

// ---- lock container -----------------------------------------------------------------------

TvxSqlLockContainer::~TvxSqlLockContainer() { delete padlock_; }

bool TvxSqlLockContainer::ioGetInterface(const TvxGuid& iid, void** obj) {
  if (iid == IID_IvxSqlLockContainer) {
    *obj = static_cast<IvxSqlLockContainer*>(this);
    return true;
  }
  return TvxInterfacedObject::ioGetInterface(iid, obj);
}

TvxPadlock* TvxSqlLockContainer::GetPadlock() const { return vxLockedReadObject(&padlock_); }

TvxPadlock* TvxSqlLockContainer::slcEnsurePadlock() {
  // N4: installed once by compare-exchange; the loser frees its own.
  TvxPadlock* p = vxLockedReadObject(&padlock_);
  if (p) return p;
  auto* fresh = new TvxPadlock(false);
  TvxPadlock* prev = vxLockedCompareExchangeObject(&padlock_, fresh, static_cast<TvxPadlock*>(nullptr));
  if (prev) {
    delete fresh;
    return prev;
  }
  return fresh;
}

void TvxSqlLockContainer::Lock() { slcEnsurePadlock()->Lock(); }

void TvxSqlLockContainer::Unlock() { slcEnsurePadlock()->Unlock(); }

void TvxSqlLockContainer::IncUseCount() {
  TvxPadlock* p = slcEnsurePadlock();
  p->Lock();
  vxLockedAdd(&useCount_, 1);  // N4
  p->Unlock();
}

void TvxSqlLockContainer::DecUseCount() {
  TvxPadlock* p = slcEnsurePadlock();
  p->Lock();
  vxLockedAdd(&useCount_, -1);  // N4
  p->Unlock();
}

int32_t TvxSqlLockContainer::GetUseCount() { return vxLockedCompareExchange(&useCount_, 0, 0); }

// ---- TvxSqlLockNode -----------------------------------------------------------------------

namespace {
IvxSqlLockContainer* EnclosingSelectContainer(TvxSqlNode* parent) {
  for (TvxSqlNode* n = parent; n; n = n->GetParent())
    if (vxSqlNodeIs(n, vxSqlClassRefs.Select)) return static_cast<TvxSqlLockNode*>(n)->GetLockContainer();
  return nullptr;
}
}  // namespace

TvxSqlLockNode::TvxSqlLockNode(TvxSqlNode* parent, IvxSqlLockContainer* container) : TvxSqlNode(parent) {
  // N3
  if (!container) container = EnclosingSelectContainer(parent);
  if (container) {
    lockContainer_ = TvxSqlLockContainerPtr(container);
  } else {
    auto* fresh = new TvxSqlLockContainer();
    lockContainer_ = TvxSqlLockContainerPtr(static_cast<IvxSqlLockContainer*>(fresh));
  }
}

// ---- columns ------------------------------------------------------------------------------

TvxColumn::~TvxColumn() {
  if (Hidden) delete Info;
}

std::string TvxColumn::coGetName() const {
  if (!Name.empty()) return Name;
  return vxSqlTokenText(Token);
}

TvxSqlFieldRef* TvxColumn::coGetFieldRef() const {
  if (!Info || !vxSqlClassRefs.ExpressionFieldRef) return nullptr;
  return vxSqlClassRefs.ExpressionFieldRef(Info);
}

TvxColumn* TvxColumnList::Add(const std::string& name, TvxSqlNode* info, PToken token) {
  items_.push_back(std::make_unique<TvxColumn>(name, token, info, false));
  return items_.back().get();
}

TvxColumn* TvxColumnList::AddHidden(const std::string& name, TvxSqlNode* expression) {
  auto column = std::make_unique<TvxColumn>(name, nullptr, nullptr, true);
  column->Info = expression;
  items_.push_back(std::move(column));
  return items_.back().get();
}

void TvxColumnList::Clear() { items_.clear(); }

int32_t TvxColumnList::IndexOf(std::string_view name) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (vxSqlSameText(items_[i]->coGetName(), name)) return static_cast<int32_t>(i);
  return -1;
}

TvxColumn* TvxColumnList::clGetItem(int32_t index) const {
  if (index < 0 || index >= clGetCount()) throw EvxBaseException::CreateCode(vxec::InvalidParameter);
  return items_[static_cast<size_t>(index)].get();
}

// ---- TvxSqlRootNode -----------------------------------------------------------------------

TvxSqlRootNode::TvxSqlRootNode(TvxSqlNode* parent, IvxSqlLockContainer* container)
    : TvxSqlLockNode(parent, container) {
  // N1: from here to the end of the destructor the node is a statement,
  // whichever class derives from this one.
  isStatement_ = true;
  // N2
  if (TvxSqlRootNode* root = GetRootNode()) {
    root->childRoots_.push_back(this);
  }
}

TvxSqlRootNode::~TvxSqlRootNode() {
  // N2. A statement whose owning statement goes first (children are freed
  // by their owners, normally before) must not leave a dangling entry.
  if (TvxSqlRootNode* root = GetRootNode()) {
    auto& v = root->childRoots_;
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
  }
  for (TvxSqlRootNode* child : childRoots_)
    if (child->GetRootNode() == this) child->snSetRootNode(nullptr);
  isStatement_ = false;
}

TvxSqlBlock* TvxSqlRootNode::srnGetOwnerBlock() {
  if (ownerBlock_) return ownerBlock_;
  for (TvxSqlNode* n = GetParent(); n; n = n->GetParent())
    if (n->InheritsFrom(TvxSqlBlock::ClassInfo())) return ownerBlock_ = static_cast<TvxSqlBlock*>(n);
  return nullptr;
}

int32_t TvxSqlRootNode::srnGetParamCount() {
  TvxSqlBlock* b = srnGetOwnerBlock();
  return b ? b->ParamCount : 0;
}

void TvxSqlRootNode::AddParam() {
  if (TvxSqlBlock* b = srnGetOwnerBlock()) ++b->ParamCount;
}

const TvxVariant* TvxSqlRootNode::srnGetParamValue(int32_t index) {
  TvxSqlBlock* b = srnGetOwnerBlock();
  if (!b || !b->ParamValues) return nullptr;
  return b->ParamValues->vlGetValuePtr(index);
}

uint8_t TvxSqlRootNode::srnGetParamType(int32_t index) {
  TvxSqlBlock* b = srnGetOwnerBlock();
  return b && b->ParamValues ? b->ParamValues->vlGetType(index) : 0;
}

TvxLocaleDescriptor* TvxSqlRootNode::srnGetParamLocale(int32_t index) {
  TvxSqlBlock* b = srnGetOwnerBlock();
  return b && b->ParamValues ? b->ParamValues->vlGetLocale(index) : nullptr;
}

void TvxSqlRootNode::srnSetDatabaseProxy(TvxSqlDatabaseProxy* proxy) {
  databaseProxy_ = proxy;
  for (TvxSqlRootNode* child : childRoots_) child->srnSetDatabaseProxy(proxy);
}

void TvxSqlRootNode::srnSetIndexSwitch(uint8_t value) {
  IndexSwitch = value;
  for (TvxSqlRootNode* child : childRoots_) child->srnSetIndexSwitch(value);
}

void TvxSqlRootNode::srnSetBlobCopySwitch(uint8_t value) {
  BlobCopySwitch = value;
  for (TvxSqlRootNode* child : childRoots_) child->srnSetBlobCopySwitch(value);
}

namespace {
struct TQualifyData {
  std::string TableName;
};
}  // namespace

void TvxSqlRootNode::QualifyColumns(const std::string& tableName) {
  if (tableName.empty()) return;
  TQualifyData data{tableName};
  EnumNodes(
      [](void*, TvxSqlNode* node, void* d) {
        if (node->InheritsFrom(TvxSqlFieldRef::ClassInfo())) {
          auto* ref = static_cast<TvxSqlFieldRef*>(node);
          if (ref->sfrGetTableName().empty()) ref->sfrSetTableName(static_cast<TQualifyData*>(d)->TableName);
        }
      },
      nullptr, &data, true);
}

void TvxSqlRootNode::srnResetIfIdle() {
  IvxSqlLockContainer* c = GetLockContainer();
  c->Lock();
  try {
    if (c->GetUseCount() == 0) Reset();  // N5
  } catch (...) {
    c->Unlock();
    throw;
  }
  c->Unlock();
}

// ---- TvxSqlNodeList -----------------------------------------------------------------------

TvxSqlNode* TvxSqlNodeList::Add(TvxSqlNode* node) {
  try {
    items_.push_back(node);
  } catch (...) {
    if (OwnsItems) delete node;  // taken, as a list that owns its items takes them
    throw;
  }
  return node;
}

void TvxSqlNodeList::Insert(int32_t index, TvxSqlNode* node) {
  if (index < 0 || index > snlGetCount()) throw EvxBaseException::CreateCode(vxec::InvalidParameter);
  try {
    items_.insert(items_.begin() + index, node);
  } catch (...) {
    if (OwnsItems) delete node;  // taken, as in Add
    throw;
  }
}

int32_t TvxSqlNodeList::IndexOf(const TvxSqlNode* node) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i] == node) return static_cast<int32_t>(i);
  return -1;
}

TvxSqlNode* TvxSqlNodeList::snlGetItem(int32_t index) const {
  if (index < 0 || index >= snlGetCount()) throw EvxBaseException::CreateCode(vxec::InvalidParameter);
  return items_[static_cast<size_t>(index)];
}

TvxSqlNode* TvxSqlNodeList::snlExtract(int32_t index) {
  TvxSqlNode* node = snlGetItem(index);
  items_.erase(items_.begin() + index);
  return node;
}

void TvxSqlNodeList::Clear() {
  TvxSqlNodeVector<TvxSqlNode*> items;
  items.swap(items_);
  if (OwnsItems)
    for (TvxSqlNode* n : items) delete n;
}

void TvxSqlNodeList::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  const auto& src = static_cast<const TvxSqlNodeList&>(source);
  Clear();
  for (TvxSqlNode* item : src.items_) Add(item->Clone(itemParent_).release());
}

bool TvxSqlNodeList::IsEqual(const TvxSqlNode* other) const {
  if (!other || &other->GetClassInfo() != &GetClassInfo()) return false;
  const auto* o = static_cast<const TvxSqlNodeList*>(other);
  if (o->items_.size() != items_.size()) return false;
  for (size_t i = 0; i < items_.size(); ++i)
    if (!vxSqlNodesEqual(items_[i], o->items_[i])) return false;
  return true;
}

void TvxSqlNodeList::LoadFromStream(TvxSqlPSMReader& reader) {
  const int32_t count = reader.ReadCount();
  for (int32_t i = 0; i < count; ++i) Add(reader.ReadNode(this).release());
}

void TvxSqlNodeList::SaveToStream(TvxSqlPSMWriter& writer) const {
  writer.WriteInteger(snlGetCount());
  for (TvxSqlNode* item : items_) writer.WriteNode(*item);
}

void TvxSqlNodeList::GetSQL(std::u16string& text) const {
  std::u16string result;
  for (TvxSqlNode* item : items_) {
    std::u16string t;
    item->GetSQL(t);
    if (!result.empty()) result += u", ";
    result += t;
  }
  text = result;
}

void TvxSqlNodeList::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) {
  for (TvxSqlNode* item : items_) item->EnumNodes(callback, userData, data, deep);
}

bool vxSqlNodeListsEqual(const TvxSqlNodeList* a, const TvxSqlNodeList* b) { return vxSqlNodesEqual(a, b); }

// ---- column names -------------------------------------------------------------------------

void TvxSqlColumn::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  Name.Set(static_cast<const TvxSqlColumn&>(source).scGetName());
}

bool TvxSqlColumn::IsEqual(const TvxSqlNode* other) const {
  if (!other || !other->InheritsFrom(TvxSqlColumn::ClassInfo())) return false;
  return vxSqlSameText(scGetName(), static_cast<const TvxSqlColumn*>(other)->scGetName());
}

void TvxSqlColumn::LoadFromStream(TvxSqlPSMReader& reader) { Name.Set(reader.ReadString()); }

void TvxSqlColumn::SaveToStream(TvxSqlPSMWriter& writer) const { writer.WriteString(scGetName()); }

void TvxSqlColumn::GetSQL(std::u16string& text) const {
  const std::string name = scGetName();
  const std::u16string wide = vxSqlWide(name);
  if (name.find(' ') == std::string::npos && !vxSqlIsReservedWord(wide))
    text = u" " + wide;
  else
    text = u" \"" + wide + u"\"";
}

void TvxSqlColumn::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) {
  callback(userData, this, data);
}

void TvxSqlBaseColumn::LoadFromStream(TvxSqlPSMReader& reader) {
  Table.Set(reader.ReadString());
  Column.Set(reader.ReadString());
}

void TvxSqlBaseColumn::SaveToStream(TvxSqlPSMWriter& writer) const {
  writer.WriteString(Table.Get());
  writer.WriteString(Column.Get());
}

namespace {
bool SameAsciiText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}
}  // namespace

void TvxSqlInsertItem::DefineColumn(TvxSqlColumnListOwner* owner) { owner->Columns->Add(Name.Get(), nullptr, Name.Token); }

void TvxSqlInsertItem::Assign(const TvxSqlNode& source) {
  snCheckAssign(source);
  Name.Set(static_cast<const TvxSqlInsertItem&>(source).Name.Get());
}

bool TvxSqlInsertItem::IsEqual(const TvxSqlNode* other) const {
  if (!other || &other->GetClassInfo() != &GetClassInfo()) return false;
  return SameAsciiText(Name.Get(), static_cast<const TvxSqlInsertItem*>(other)->Name.Get());
}

void TvxSqlInsertItem::LoadFromStream(TvxSqlPSMReader& reader) { Name.Set(reader.ReadString()); }

void TvxSqlInsertItem::SaveToStream(TvxSqlPSMWriter& writer) const { writer.WriteString(Name.Get()); }

void TvxSqlInsertItem::GetSQL(std::u16string& text) const { text = vxSqlWide(Name.Get()); }

void TvxSqlInsertItem::EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) {
  callback(userData, this, data);
}
