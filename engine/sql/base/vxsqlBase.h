// The SQL node tree: the root of every node class of parsed statements,
// expressions, stored routines and views, the statement contract, node and
// column lists, the lock container a statement tree shares, the node error
// operations and the name helpers of the SQL layers.
//
// Invariants:
// N1. A node's RootNode is fixed by its constructor: the parent when the
//     parent is a statement (TvxSqlRootNode), else the parent's RootNode, nil
//     without parent. Only snSetRootNode changes it afterwards.
// N2. A statement is in the ChildRoots list of its RootNode from its
//     construction to its destruction; ChildRoots refers, it never owns.
// N3. All lock nodes built in one statement tree share one container unless
//     a container is passed in: an explicit one, else that of the nearest
//     enclosing SELECT, else a new one.
// N4. The use count of a container changes only while its padlock is held,
//     by a locked atomic add; the padlock is installed exactly once (a
//     compare-exchange of the nil field; a loser frees its own).
// N5. A statement is reset only while the use count of its container is 0,
//     read under the container's padlock (srnResetIfIdle).
//
// Higher SQL layers plug in through start-up hooks: the class references of
// vxSqlClassRefs (SELECT and the transaction statements), the token
// services of the front end (names and positions of parser tokens) and the
// column-reference test of value expressions.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vxllExceptions.h"
#include "vxllObjects.h"
#include "vxllVariant.h"
#include "vxsqlNodeMemory.h"

class TvxSqlNode;
class TvxSqlRootNode;
class TvxSqlBlock;
class TvxSqlContext;
class TvxSqlPSMReader;
class TvxSqlPSMWriter;
class TvxSqlFieldProxy;
class TvxSqlFieldRef;
class TvxSqlDatabaseProxy;
class TvxLocaleDescriptor;
class TvxAbstractCursor;
class TvxSqlTableProxy;

// ---- exceptions of the SQL layers ----------------------------------------------------
VX_DECLARE_EXCEPTION(EvxSqlException, EvxBaseException);
VX_DECLARE_EXCEPTION(EvxSqlPSMException, EvxBaseException);
VX_DECLARE_EXCEPTION(EvxSqlDatabaseProxyException, EvxBaseException);
VX_DECLARE_EXCEPTION(EvxSqlProxyException, EvxBaseException);
VX_DECLARE_EXCEPTION(EvxSqlTableProxyException, EvxBaseException);
VX_DECLARE_EXCEPTION(EvxSqlFieldProxyException, EvxBaseException);

// ---- parser tokens ----------------------------------------------------------------------
// Token records belong to the front end's token list; the node layer only
// holds pointers to them and asks the front end's token services for their
// texts, which the front end installs at its start-up.
struct TToken;
using PToken = const TToken*;

struct TvxSqlTokenServices {
  std::string (*UnquotedAnsiText)(PToken token);  // text without enclosing quotes
  std::string (*AnsiText)(PToken token);          // text as written
  std::string (*PositionText)(PToken token);      // " at line %d, pos %d"
  bool (*IsReservedWord)(const std::u16string& text);
  std::u16string (*UnquotedWideText)(PToken token);  // text without enclosing quotes, every character kept
};
// Installs (or, with nullptr, removes) the token services.
void vxSqlSetTokenServices(const TvxSqlTokenServices* services);
// Texts of a token; empty for no token or without token services.
std::string vxSqlTokenText(PToken token);
std::u16string vxSqlTokenWideText(PToken token);  // vxSqlTokenText with characters beyond 8 bits kept
std::string vxSqlTokenAnsiText(PToken token);
std::string vxSqlTokenPositionText(PToken token);

// Where a name stands in the statement text, for the messages of column
// resolution: a parser token, a line and column, or nowhere. Small enough to
// pass along every resolution; its text is built only for a message.
class TvxSqlPosition {
 public:
  constexpr TvxSqlPosition() = default;
  constexpr TvxSqlPosition(PToken token) : token_(token) {}  // NOLINT: a token stands for its position
  constexpr TvxSqlPosition(int32_t line, int32_t column) : line_(line), column_(column) {}
  // " at line %d, pos %d"; empty for nowhere (and for a token without the
  // token services).
  std::string Text() const;

 private:
  PToken token_ = nullptr;
  int32_t line_ = 0;  // 0: no line and column
  int32_t column_ = 0;
};

// ---- class references of the higher SQL layers ------------------------------
// Filled by the start-up of the layer that defines each class; nil until then.
struct TvxSqlClassRefs {
  const TvxClassInfo* Select = nullptr;               // TvxSqlSELECT
  const TvxClassInfo* BeginTransaction = nullptr;     // TvxSqlBeginTransaction
  const TvxClassInfo* CommitTransaction = nullptr;    // TvxSqlCommitTransaction
  const TvxClassInfo* RollbackTransaction = nullptr;  // TvxSqlRollbackTransaction
  const TvxClassInfo* Selection = nullptr;            // TvxSqlSelection (an item of a select list)
  // The CREATE statements whose nodes the routine catalogue stores, in the
  // order of its kinds: function, procedure, trigger, view.
  const TvxClassInfo* CreateRoutine[4] = {nullptr, nullptr, nullptr, nullptr};
  // True when the FROM list of the SELECT `select` holds the table (filled
  // by the query layer).
  bool (*SelectHasTable)(TvxSqlNode* select, const std::string& tableName) = nullptr;
  // The column reference of a value expression whose first factor is a
  // column factor, else nil (filled by the expression layer).
  TvxSqlFieldRef* (*ExpressionFieldRef)(TvxSqlNode* expression) = nullptr;
  // Sets the aggregate-query flag of a SELECT (filled by the query layer).
  void (*MarkAggregateSelect)(TvxSqlNode* select) = nullptr;
  // True when `owner`, the node that built a table proxy, is a joined table
  // expression with a USING list or NATURAL (filled by the query layer).
  bool (*JoinHasUsingOrNatural)(TvxSqlNode* owner) = nullptr;
  // The services of a sub-query node (a SELECT, or for UNIQUE any table
  // expression) that the predicates and the scalar sub-query factor of the
  // expression layer call; filled by the query layer. Every hook may be
  // unset: the callers then raise "Sub-queries are not available" (or their
  // own "not implemented" error).
  struct TSubquery {
    // The single value of a scalar sub-query for the context (raising for
    // more than one row), and the locale of its result.
    void (*ScalarValue)(TvxSqlNode* query, TvxSqlContext* context, TvxVariant& value) = nullptr;
    TvxLocaleDescriptor* (*Locale)(TvxSqlNode* query, TvxSqlContext* context) = nullptr;
    // Binds the query in the context (nil: without a row context).
    void (*Bind)(TvxSqlNode* query, TvxSqlContext* context) = nullptr;
    // Returns the query to the unbound state (its result is discarded).
    void (*Reset)(TvxSqlNode* query) = nullptr;
    bool (*IsCorrelated)(TvxSqlNode* query, TvxSqlContext* context) = nullptr;
    // Columns of the select list, and the field type of the first column
    // of its result.
    int32_t (*ColumnCount)(TvxSqlNode* query, TvxSqlContext* context) = nullptr;
    uint8_t (*ColumnType)(TvxSqlNode* query, TvxSqlContext* context) = nullptr;
    // The single column must accept the type (raises the type errors).
    void (*CheckColumnType)(TvxSqlNode* query, TvxSqlContext* context, uint8_t type) = nullptr;
    // The query yields at least one row.
    bool (*HasRows)(TvxSqlNode* query, TvxSqlContext* context) = nullptr;
    // Some row's first column equals the value (trim: text trimmed of blanks).
    bool (*Contains)(TvxSqlNode* query, TvxSqlContext* context, const TvxVariant& value, bool trim) = nullptr;
    // ALL (all = true) or ANY comparison of the value with the rows under the
    // relation: True, False or NULL.
    void (*CompareAllAny)(TvxSqlNode* query, TvxSqlContext* context, const TvxVariant& value, uint8_t relation,
                          bool all, TvxVariant& result) = nullptr;
    // MATCH of the value (match type 0 none, 1 PARTIAL, 2 FULL).
    bool (*Match)(TvxSqlNode* query, TvxSqlContext* context, const TvxVariant& value, int32_t matchType,
                  bool unique) = nullptr;
    // No two rows of the table expression are equal.
    bool (*IsUnique)(TvxSqlNode* query, TvxSqlContext* context) = nullptr;
    // Runs the query into its result table; the proxy belongs to the query.
    TvxSqlTableProxy* (*OpenResult)(TvxSqlNode* query, TvxSqlContext* context) = nullptr;
    // The same for a scan that reads each value of the first column once,
    // in order, skipping a value equal to the one before (the IN scan of a
    // row range): the result may then be made distinct and ordered on the
    // way (by the keys of an index led by its columns).
    TvxSqlTableProxy* (*OpenValueSet)(TvxSqlNode* query, TvxSqlContext* context) = nullptr;
    // Locale of the comparison of its first column (0: ordinal).
    uint32_t (*CompareLocale)(TvxSqlNode* query, TvxSqlContext* context) = nullptr;
    // The WHERE condition (a TvxSqlCondExp) or nil.
    TvxSqlNode* (*Where)(TvxSqlNode* query) = nullptr;
    // The only table reference when there is exactly one and it names a
    // table: its table and database names.
    bool (*SingleTable)(TvxSqlNode* query, std::string& table, std::string& database) = nullptr;
    // Items of the select list (value expressions; nil for "*").
    int32_t (*SelectCount)(TvxSqlNode* query) = nullptr;
    TvxSqlNode* (*SelectItem)(TvxSqlNode* query, int32_t index) = nullptr;
    // Questions over the query as a whole.
    bool (*DependsOn)(TvxSqlNode* query, TvxSqlContext* context, TvxSqlTableProxy* table) = nullptr;
    bool (*DependsOnContext)(TvxSqlNode* query, TvxSqlContext* context) = nullptr;
    bool (*ReferencesTable)(TvxSqlNode* query, const std::string& table) = nullptr;
    bool (*ReferencesColumn)(TvxSqlNode* query, const std::string& table, const std::string& column) = nullptr;
    bool (*CollectTableColumns)(TvxSqlNode* query, const std::string& table, std::vector<std::string>& names) = nullptr;
    bool (*Simplify)(TvxSqlNode* query) = nullptr;
  } Subquery;
  // Opens the stored view `name` of the database as a new table proxy (the
  // caller owns it), nil when the database has no such view (filled by the
  // statement layer). `tableRef` is the table reference that names it,
  // `script` the running script (for its log), both may be nil.
  class TvxSqlTableProxy* (*OpenView)(TvxSqlNode* tableRef, TvxSqlBlock* script, TvxSqlContext* context,
                                      const std::string& name, TvxSqlDatabaseProxy* database) = nullptr;
  // The result of a routine invocation used as a table operand
  // («TABLE ( name ( arguments ) )»): a table proxy that the invocation
  // node keeps (filled by the statement layer).
  class TvxSqlTableProxy* (*ExecuteToTable)(TvxSqlNode* invocation, TvxSqlContext* context) = nullptr;
  // Builds the live mapping cursor of `TvxSqlTableProxy::OpenLiveCursor`
  // over the source proxy's cursor and answers it (filled by the query
  // layer, which holds the column calculators).
  class TvxServerBaseCursor* (*OpenLiveCursor)(class TvxSqlTableProxy* source, TvxSqlContext* context,
                                               const std::u16string& filterText,
                                               const std::vector<std::pair<std::string, TvxSqlNode*>>& columns) = nullptr;
};
extern TvxSqlClassRefs vxSqlClassRefs;

// True when `node` is not nil and its class is `cls` or derives from it
// (false when the class reference is not filled).
bool vxSqlNodeIs(const TvxSqlNode* node, const TvxClassInfo* cls);

// ---- node classes ---------------------------------------------------------------------
// Class reference of a concrete node class: its class info and its virtual
// constructor (for lock nodes the one that shares an enclosing container).
struct TvxSqlNodeClass {
  const TvxClassInfo* Info;
  TvxSqlNode* (*Create)(TvxSqlNode* parent);
};

// Declares the class info and the class reference of a concrete node class.
#define VX_SQL_NODE_CLASS_(Cls, ParentCls, CtorArgs)                                           \
  VX_CLASS_INFO(Cls, ParentCls)                                                                 \
 public:                                                                                        \
  static const TvxSqlNodeClass& NodeClass() {                                                   \
    static const TvxSqlNodeClass cls{&Cls::ClassInfo(),                                         \
                                     [](TvxSqlNode* p) -> TvxSqlNode* { return new Cls CtorArgs; }}; \
    return cls;                                                                                 \
  }                                                                                             \
  const TvxSqlNodeClass& GetNodeClass() const override { return Cls::NodeClass(); }            \
                                                                                                \
 private:
#define VX_SQL_NODE(Cls, ParentCls) VX_SQL_NODE_CLASS_(Cls, ParentCls, (p))
#define VX_SQL_LOCK_NODE(Cls, ParentCls) VX_SQL_NODE_CLASS_(Cls, ParentCls, (p, nullptr))

// Callback of EnumNodes: (user data, node, data).
using TvxSqlEnumNodesCallback = std::function<void(void* userData, TvxSqlNode* node, void* data)>;

// Any node of a parsed statement, expression or routine. A node owns its
// children; the parent pointer is not owning.
class TvxSqlNode : public TvxObject {
  VX_CLASS_INFO(TvxSqlNode, TvxObject)
 public:
  explicit TvxSqlNode(TvxSqlNode* parent);
  ~TvxSqlNode() override = default;
  TvxSqlNode(const TvxSqlNode&) = delete;
  TvxSqlNode& operator=(const TvxSqlNode&) = delete;

  // A statement makes and frees some dozens of nodes: their blocks come from
  // the thread's node cache (vxsqlNodeMemory).
  VX_SQL_NODE_MEMORY

  // The class reference of the node's own class (concrete classes only).
  virtual const TvxSqlNodeClass& GetNodeClass() const = 0;

  // Version written before the node's own data in the node stream.
  virtual int32_t GetStreamVersion() const { return 1; }
  // Notification hook of the engine's statement when it shuts down.
  virtual void snChanged() {}
  // Copies a node of the same class into this one (RaiseIncompatible else).
  virtual void Assign(const TvxSqlNode& source) = 0;
  // The field an identifier names, or nil; see the node family contracts.
  // Base: asks the parent; without parent raises (when asked to) or answers nil.
  virtual TvxSqlFieldProxy* ResolveField(TvxSqlContext* context, bool inAggregate, const std::string& tableName,
                                         const std::string& columnName, TvxSqlPosition position,
                                         TvxSqlNode* requestingNode, uint8_t outer, bool& resolvedOuter,
                                         bool raiseIfUnknown);
  // A new node of the same class under newParent with this node assigned.
  virtual std::unique_ptr<TvxSqlNode> Clone(TvxSqlNode* newParent) const;
  // Structural equality; false for another class.
  virtual bool IsEqual(const TvxSqlNode* other) const = 0;
  virtual int32_t GetResultDecimals(TvxSqlContext* context) { return 0; }
  virtual int32_t GetResultSize(TvxSqlContext* context) { return 0; }
  // TvxFieldType ordinal of the node's value.
  virtual uint8_t GetResultType(TvxSqlContext* context) { return 0; }
  virtual void LoadFromStream(TvxSqlPSMReader& reader) {}
  virtual void SaveToStream(TvxSqlPSMWriter& writer) const {}
  // The node's SQL text.
  virtual void GetSQL(std::u16string& text) const = 0;
  // Reports the node, then its children (a node list reports its items only;
  // a sub-query reached with deep false reports nothing).
  virtual void EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) = 0;

  TvxSqlNode* GetParent() const { return parent_; }
  // Hangs a node read without parent (a loaded routine) below `parent`, so
  // that walks up the parent chain reach the caller; the owner stays the
  // one that holds the node, and RootNode is not changed (N1).
  void snSetParentNode(TvxSqlNode* parent) { parent_ = parent; }
  TvxSqlRootNode* GetRootNode() const { return rootNode_; }
  void snSetRootNode(TvxSqlRootNode* root) { rootNode_ = root; }
  // True once the node's statement part (TvxSqlRootNode) is constructed: what
  // a child's constructor asks of its parent (N1) without walking classes.
  bool snIsStatement() const { return isStatement_; }
  // Nearest SELECT on the chain from this node up, cached when found.
  TvxSqlNode* snGetOwnerSelect();
  // The SQL text as a new string.
  std::u16string SQLText() const {
    std::u16string t;
    GetSQL(t);
    return t;
  }

  // ---- node errors (all raise) ------------------------------------------------
  [[noreturn]] static void StatementError(std::string_view text);
  [[noreturn]] static void RaiseUnknownColumn(std::string_view name);
  [[noreturn]] static void RaiseUnknownQualifiedColumn(std::string_view table, std::string_view column);
  [[noreturn]] static void RaiseUnresolvedIdentifier(std::string_view table, std::string_view name,
                                                     std::string_view position);
  [[noreturn]] static void RaiseUnknownColumnAt(PToken token);
  [[noreturn]] static void RaiseCannotOpenTable(std::string_view name);
  [[noreturn]] static void RaiseCannotOpenTableAt(PToken token);
  [[noreturn]] static void RaiseInvalidColumnReference(std::string_view text);
  [[noreturn]] static void TypeMismatchError(std::string_view text);
  [[noreturn]] static void RaiseNotImplemented(std::string_view what);
  // "<other class> not compatible with <this class>".
  [[noreturn]] void RaiseIncompatible(const TvxSqlNode& other) const;

 protected:
  // The class check every Assign starts with.
  void snCheckAssign(const TvxSqlNode& source) const {
    if (&source.GetClassInfo() != &GetClassInfo()) RaiseIncompatible(source);
  }

 private:
  TvxSqlNode* parent_;
  TvxSqlRootNode* rootNode_;
  TvxSqlNode* ownerSelect_ = nullptr;
  bool isStatement_ = false;  // set by TvxSqlRootNode's constructor

  friend class TvxSqlRootNode;
};

// A clone of an optional node under `parent`, typed as the node (nil stays
// nil). Owned from the start, so a list that cannot take it frees it.
template <class T>
std::unique_ptr<T> vxSqlCloneAs(const T* node, TvxSqlNode* parent) {
  return std::unique_ptr<T>(node ? static_cast<T*>(node->Clone(parent).release()) : nullptr);
}

// Equality of optional nodes: both nil is true, one nil false.
bool vxSqlNodesEqual(const TvxSqlNode* a, const TvxSqlNode* b);
// True when `ancestor` is on `node`'s parent chain (the node itself not counted).
bool vxSqlIsAncestorNode(const TvxSqlNode* ancestor, const TvxSqlNode* node);

// ---- lock container ------------------------------------------------------------------
// {5B7C2D1E-3A4F-4E8B-9C6D-7E1F2A3B4C5D}
inline constexpr TvxGuid IID_IvxSqlLockContainer{
    0x5B7C2D1E, 0x3A4F, 0x4E8B, {0x9C, 0x6D, 0x7E, 0x1F, 0x2A, 0x3B, 0x4C, 0x5D}};

class IvxSqlLockContainer : public IvxUnknown {
 public:
  virtual void IncUseCount() = 0;
  virtual void DecUseCount() = 0;
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
  virtual int32_t GetUseCount() = 0;

 protected:
  ~IvxSqlLockContainer() = default;
};
using TvxSqlLockContainerPtr = TvxIntfPtr<IvxSqlLockContainer>;

class TvxPadlock;

// The use count and lock of one statement tree (N4).
class TvxSqlLockContainer final : public TvxInterfacedObject, public IvxSqlLockContainer {
  VX_CLASS_INFO(TvxSqlLockContainer, TvxInterfacedObject)
 public:
  VX_SQL_NODE_MEMORY
  TvxSqlLockContainer() = default;
  ~TvxSqlLockContainer() override;
  int32_t QueryInterface(const TvxGuid& iid, void** obj) override { return TvxInterfacedObject::QueryInterface(iid, obj); }
  int32_t AddRef() override { return TvxInterfacedObject::AddRef(); }
  int32_t Release() override { return TvxInterfacedObject::Release(); }

  void IncUseCount() override;
  void DecUseCount() override;
  void Lock() override;
  void Unlock() override;
  int32_t GetUseCount() override;
  // The padlock, nil until first used (for inspection).
  TvxPadlock* GetPadlock() const;

 protected:
  bool ioGetInterface(const TvxGuid& iid, void** obj) override;

 private:
  TvxPadlock* slcEnsurePadlock();
  TvxPadlock* padlock_ = nullptr;  // owned, installed once
  int32_t useCount_ = 0;
};

// A node that carries the statement tree's lock container.
class TvxSqlLockNode : public TvxSqlNode {
  VX_CLASS_INFO(TvxSqlLockNode, TvxSqlNode)
 public:
  // Keeps `container`; nil shares that of the nearest enclosing SELECT or
  // makes a new one (N3).
  TvxSqlLockNode(TvxSqlNode* parent, IvxSqlLockContainer* container);
  IvxSqlLockContainer* GetLockContainer() const { return lockContainer_.get(); }
  void BeginUse() { lockContainer_->IncUseCount(); }
  void EndUse() { lockContainer_->DecUseCount(); }

 private:
  TvxSqlLockContainerPtr lockContainer_;
};

// ---- column list ---------------------------------------------------------------------
class TvxColumn : public TvxObject {
  VX_CLASS_INFO(TvxColumn, TvxObject)
 public:
  VX_SQL_NODE_MEMORY
  TvxColumn(std::string name, PToken token, TvxSqlNode* info, bool hidden)
      : Name(std::move(name)), Token(token), Info(info), Hidden(hidden ? 1 : 0) {}
  ~TvxColumn() override;
  TvxColumn(const TvxColumn&) = delete;
  TvxColumn& operator=(const TvxColumn&) = delete;

  std::string Name;
  PToken Token;
  TvxSqlNode* Info;  // owned when Hidden
  uint8_t Hidden;

  // The name when set, else the token's unquoted text, else empty.
  std::string coGetName() const;
  bool coHasToken() const { return Token != nullptr; }
  std::string coGetPositionText() const { return vxSqlTokenPositionText(Token); }
  // The column reference of a value expression whose first factor is a
  // column factor, else nil.
  TvxSqlFieldRef* coGetFieldRef() const;
};

class TvxColumnList : public TvxObject {
  VX_CLASS_INFO(TvxColumnList, TvxObject)
 public:
  VX_SQL_NODE_MEMORY
  TvxColumnList() = default;
  ~TvxColumnList() override { Clear(); }
  TvxColumnList(const TvxColumnList&) = delete;
  TvxColumnList& operator=(const TvxColumnList&) = delete;

  TvxColumn* Add(const std::string& name, TvxSqlNode* info, PToken token = nullptr);
  // The column owns `expression`.
  TvxColumn* AddHidden(const std::string& name, TvxSqlNode* expression);
  void Clear();
  // First column named `name` (ignoring case), -1 when absent.
  int32_t IndexOf(std::string_view name) const;
  bool Contains(std::string_view name) const { return IndexOf(name) >= 0; }
  int32_t clGetCount() const { return static_cast<int32_t>(items_.size()); }
  TvxColumn* clGetItem(int32_t index) const;

 private:
  TvxSqlNodeVector<std::unique_ptr<TvxColumn>> items_;
};

// ---- statements ----------------------------------------------------------------------
class TvxSqlRootNode : public TvxSqlLockNode {
  VX_CLASS_INFO(TvxSqlRootNode, TvxSqlLockNode)
 public:
  TvxSqlRootNode(TvxSqlNode* parent, IvxSqlLockContainer* container);
  ~TvxSqlRootNode() override;

  // Frees what the statement keeps from its last execution.
  virtual void ReleaseResult() {}
  // Binds for a context (flag 1: when the script is prepared; 0: on execution).
  virtual void Bind(int32_t flag, TvxSqlContext* context) = 0;
  virtual bool IsFilterStatement() { return false; }
  virtual void PrepareFilter(TvxSqlContext* context) {}
  // Tri-state of the WHERE condition: 0 unknown, 1 false, 2 true.
  virtual uint8_t EvaluateFilter(TvxSqlContext* context) { return 1; }
  virtual void GetFilterValue(TvxSqlContext* context, TvxVariant& value) { value = TvxVariant::Null(); }
  // Runs the statement; an engine error code (0 on success). `live` comes in
  // as the wish for a live result and goes out as whether it is live.
  virtual int32_t Execute(TvxSqlContext* context, uint8_t& live, TvxAbstractCursor*& cursor, int32_t& rowsRead,
                          int32_t& rowsAffected) = 0;
  virtual bool IsDDL() { return false; }
  // True when the statements before this one must be Reset before it runs.
  virtual bool InvalidatesStatements() { return false; }
  virtual bool ReferencesTable(const std::string& tableName) = 0;
  virtual bool ReferencesColumn(const std::string& tableName, const std::string& columnName) = 0;
  virtual bool srnDependsOnContext(TvxSqlContext* context) { return false; }
  // One rewrite into a simpler form; true when something changed.
  virtual bool Simplify() = 0;
  // Drops what Bind prepared.
  virtual void Reset() = 0;

  uint8_t IndexSwitch = 1;
  uint8_t SimplifySwitch = 1;
  uint8_t BlobCopySwitch = 0;

  // Nearest script on the parent chain (from the parent up), cached.
  TvxSqlBlock* srnGetOwnerBlock();
  int32_t srnGetParamCount();
  // Adds one "?" parameter to the script.
  void AddParam();
  // The stored value of parameter `index`, nil when none was ever set.
  const TvxVariant* srnGetParamValue(int32_t index);
  uint8_t srnGetParamType(int32_t index);
  TvxLocaleDescriptor* srnGetParamLocale(int32_t index);
  TvxSqlDatabaseProxy* GetDatabaseProxy() const { return databaseProxy_; }
  // Sets the proxy on this statement and every statement of ChildRoots.
  void srnSetDatabaseProxy(TvxSqlDatabaseProxy* proxy);
  // Gives every unqualified column reference of the subtree the qualifier.
  void QualifyColumns(const std::string& tableName);
  // Sets the index and BLOB-copy switches here and on every child statement.
  void srnSetIndexSwitch(uint8_t value);
  void srnSetBlobCopySwitch(uint8_t value);
  // Resets the statement when its container's use count is 0 (N5).
  void srnResetIfIdle();
  const TvxSqlNodeVector<TvxSqlRootNode*>& GetChildRoots() const { return childRoots_; }

 private:
  TvxSqlBlock* ownerBlock_ = nullptr;
  TvxSqlNodeVector<TvxSqlRootNode*> childRoots_;
  TvxSqlDatabaseProxy* databaseProxy_ = nullptr;
};

class TvxSqlColumnListOwner : public TvxSqlRootNode {
  VX_CLASS_INFO(TvxSqlColumnListOwner, TvxSqlRootNode)
 public:
  TvxSqlColumnListOwner(TvxSqlNode* parent, IvxSqlLockContainer* container)
      : TvxSqlRootNode(parent, container), Columns(std::make_unique<TvxColumnList>()) {}
  std::unique_ptr<TvxColumnList> Columns;
};

// ---- node list -----------------------------------------------------------------------
// An ordered list of child nodes; transparent in the parent chain: items are
// normally created under the list's ItemParent.
class TvxSqlNodeList : public TvxSqlNode {
  VX_SQL_NODE(TvxSqlNodeList, TvxSqlNode)
 public:
  explicit TvxSqlNodeList(TvxSqlNode* parent) : TvxSqlNode(parent), itemParent_(parent) {}
  ~TvxSqlNodeList() override { Clear(); }

  // Appends (a list that owns its items takes the node, also when the
  // append fails) and answers it.
  TvxSqlNode* Add(TvxSqlNode* node);
  void Insert(int32_t index, TvxSqlNode* node);
  int32_t IndexOf(const TvxSqlNode* node) const;
  int32_t snlGetCount() const { return static_cast<int32_t>(items_.size()); }
  TvxSqlNode* snlGetItem(int32_t index) const;
  // Takes item `index` out of the list without freeing it (the caller owns it).
  TvxSqlNode* snlExtract(int32_t index);
  void Clear();
  TvxSqlNode* GetItemParent() const { return itemParent_; }
  uint8_t OwnsItems = 1;

  void Assign(const TvxSqlNode& source) override;
  bool IsEqual(const TvxSqlNode* other) const override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;
  void EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) override;

 private:
  TvxSqlNodeVector<TvxSqlNode*> items_;
  TvxSqlNode* itemParent_;
};

bool vxSqlNodeListsEqual(const TvxSqlNodeList* a, const TvxSqlNodeList* b);

// ---- column names --------------------------------------------------------------------
// A name held as a parser token or as a text: the token's unquoted text when
// a token is set, else the text; setting a different text drops the token.
// The token's text is built at the first Get for that token and kept (like
// the other caches of a node, without a lock: one thread uses a node at a
// time); the reference Get answers lasts until the name changes.
struct TvxSqlName {
  PToken Token = nullptr;
  std::string Text;
  const std::string& Get() const {
    if (!Token) return Text;
    if (keptFor_ != Token) {
      kept_ = vxSqlTokenText(Token);
      keptFor_ = Token;
    }
    return kept_;
  }
  void Set(const std::string& text) {
    if (text != Get()) {
      Text = text;
      Token = nullptr;
    }
  }

 private:
  mutable PToken keptFor_ = nullptr;  // the token kept_ was built from
  mutable std::string kept_;
};

class TvxSqlColumn : public TvxSqlNode {
  VX_SQL_NODE(TvxSqlColumn, TvxSqlNode)
 public:
  explicit TvxSqlColumn(TvxSqlNode* parent) : TvxSqlNode(parent) {}
  TvxSqlName Name;
  std::string scGetName() const { return Name.Get(); }
  void scSetName(const std::string& name) { Name.Set(name); }

  void Assign(const TvxSqlNode& source) override;
  bool IsEqual(const TvxSqlNode* other) const override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;
  void EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) override;
};

// A table-qualified column name; the operations beyond the stream are its subclasses'.
class TvxSqlBaseColumn : public TvxSqlNode {
  VX_CLASS_INFO(TvxSqlBaseColumn, TvxSqlNode)
 public:
  explicit TvxSqlBaseColumn(TvxSqlNode* parent) : TvxSqlNode(parent) {}
  TvxSqlName Column;
  TvxSqlName Table;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
};

class TvxSqlColumnDefiner : public TvxSqlNode {
  VX_CLASS_INFO(TvxSqlColumnDefiner, TvxSqlNode)
 public:
  explicit TvxSqlColumnDefiner(TvxSqlNode* parent) : TvxSqlNode(parent) {}
  // Adds the node's column to the owner statement's Columns.
  virtual void DefineColumn(TvxSqlColumnListOwner* owner) = 0;
};

// One name of an INSERT column list.
class TvxSqlInsertItem : public TvxSqlColumnDefiner {
  VX_SQL_NODE(TvxSqlInsertItem, TvxSqlColumnDefiner)
 public:
  explicit TvxSqlInsertItem(TvxSqlNode* parent) : TvxSqlColumnDefiner(parent) {}
  TvxSqlName Name;

  void DefineColumn(TvxSqlColumnListOwner* owner) override;
  void Assign(const TvxSqlNode& source) override;
  bool IsEqual(const TvxSqlNode* other) const override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;
  void EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) override;
};

// ---- name operations -------------------------------------------------------------------
// Every byte that is not A-Z, a-z, 0-9, blank or one of ! # $ % & ( ) + - . @ [ ] ^ _ { } ~
// replaced by "_".
std::string vxSqlMakeValidName(std::string_view name);
// "YYYY-MM-DD" and "HH:MM:SS" of a date-time value, as SQL literals write them.
std::string vxSqlDateText(double when);
std::string vxSqlTimeText(double when);
// SQL type text of a field type (with a leading blank and the size suffix).
std::string FieldTypeToSqlText(uint8_t type, int32_t decimals, int32_t units);
bool vxSqlIsReservedWord(const std::u16string& text);
// 1-based position of the first `ch`, 0 when absent.
int32_t vxSqlCharPos(char ch, std::string_view text);
// Splits at the first `ch`; without one, before is empty and after the whole text.
void vxSqlSplitAtChar(char ch, std::string_view text, std::string& before, std::string& after);
// Removes one pair of enclosing double or single quotes.
std::string vxSqlUnquote(std::string_view name);
void vxSqlCheckGlobalTempName(PToken token);
void vxSqlCheckLocalTempName(PToken token);
// Case-insensitive equality under the user's default locale.
bool vxSqlSameText(std::string_view a, std::string_view b);
// Widening of an 8-bit text (the default code page) for SQL texts.
std::u16string vxSqlWide(std::string_view text);
