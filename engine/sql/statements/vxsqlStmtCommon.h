// Shared pieces of the statement nodes: the wide name property, the
// declarations of the node and statement operations every statement
// overrides, and small helpers (plain errors, the ATOMIC-block test, the
// option of the compare flags node).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vxllExceptions.h"
#include "vxllWideStrings.h"
#include "vxsqlBase.h"
#include "vxsqlBaseScript.h"
#include "vxsqlBaseStream.h"

class TvxAbstractCursor;
class TvxLocaleDescriptor;
class TvxSqlDatabaseProxy;
class TvxSqlPSMDictionary;

// The routine catalogue of the database proxy (nil when it has none); with
// `required` a missing catalogue raises the proxy exception with 12289.
TvxSqlPSMDictionary* vxSqlCatalogueOf(TvxSqlDatabaseProxy* proxy, bool required);

// A wide text held as a parser token or as a text: the token's unquoted
// text when a token is set, else the text; setting a different text drops
// the token.
struct TvxSqlWideName {
  PToken Token = nullptr;
  std::u16string Text;
  std::u16string Get() const { return Token ? vxStringToWideString(vxSqlTokenText(Token)) : Text; }
  void Set(const std::u16string& text) {
    if (text != Get()) {
      Text = text;
      Token = nullptr;
    }
  }
};

// The node operations of a concrete node class.
#define VX_SQL_NODE_OPERATIONS                                                                              \
  void Assign(const TvxSqlNode& source) override;                                                           \
  bool IsEqual(const TvxSqlNode* other) const override;                                                     \
  void LoadFromStream(TvxSqlPSMReader& reader) override;                                                    \
  void SaveToStream(TvxSqlPSMWriter& writer) const override;                                                \
  void GetSQL(std::u16string& text) const override;                                                         \
  void EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) override;

// The node and statement operations of a concrete statement class.
#define VX_SQL_STATEMENT_OPERATIONS                                                                         \
  VX_SQL_NODE_OPERATIONS                                                                                    \
  void Bind(int32_t flag, TvxSqlContext* context) override;                                                 \
  int32_t Execute(TvxSqlContext* context, uint8_t& live, TvxAbstractCursor*& cursor, int32_t& rowsRead,     \
                  int32_t& rowsAffected) override;                                                          \
  bool ReferencesTable(const std::string& tableName) override;                                              \
  bool ReferencesColumn(const std::string& tableName, const std::string& columnName) override;              \
  bool Simplify() override;                                                                                 \
  void Reset() override;

// A plain exception of the SQL layer (no error code).
[[noreturn]] void vxSqlRaise(std::string_view text);
[[noreturn]] void vxSqlRaiseFmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// An EvxSqlPSMException with a text and no code.
[[noreturn]] void vxSqlRaisePSM(std::string_view text);

// "DDL statements not allowed in ATOMIC blocks" when a block (statement
// block or script) on the statement's parent chain is ATOMIC.
void vxSqlCheckNotInAtomicBlock(const TvxSqlNode* statement);

// The five options of a TvxSqlCompareFlags node (all false for nil).
struct TvxSqlCompareOptions {
  bool IgnoreKanaType = false;
  bool IgnoreNonSpace = false;
  bool IgnoreSymbols = false;
  bool IgnoreWidth = false;
  bool UseStringSort = false;
  bool Any() const { return IgnoreKanaType || IgnoreNonSpace || IgnoreSymbols || IgnoreWidth || UseStringSort; }
};
TvxSqlCompareOptions vxSqlGetCompareOptions(const TvxSqlNode* compareFlags);

// Clone of an optional node under `parent` (nil stays nil).
std::unique_ptr<TvxSqlNode> vxSqlCloneNode(const TvxSqlNode* node, TvxSqlNode* parent);
// Appends the SQL text of an optional node.
void vxSqlAppendSQL(std::u16string& text, const TvxSqlNode* node);
// The SQL text of an optional node as 8-bit text.
std::string vxSqlNodeText(const TvxSqlNode* node);
