// ORDER BY items: the ordered column (or result position), direction,
// locale or collation, IGNORE CASE, compare flags and null order; the list
// of them; and the text and aggregate helpers the SELECT uses with them.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vxsqlBase.h"

// The column an ORDER BY item orders by: table and column name.
class TvxSqlOrderColumn : public TvxSqlBaseColumn {
  VX_SQL_NODE(TvxSqlOrderColumn, TvxSqlBaseColumn)
 public:
  explicit TvxSqlOrderColumn(TvxSqlNode* parent) : TvxSqlBaseColumn(parent) {}
  void Assign(const TvxSqlNode& source) override;
  // Table and column names compare ignoring case.
  bool IsEqual(const TvxSqlNode* other) const override;
  // " " [table "."] column.
  void GetSQL(std::u16string& text) const override;
  void EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) override;
};

// Null orders of an item.
enum : uint8_t {
  vxnoNullsFirst = 0,
  vxnoNullsLast = 1,
  vxnoNullsAsAscend = 2,
  vxnoNoNulls = 3,
  vxnoNullsOnly = 4,
};

class TvxSqlOrderItem : public TvxSqlNode {
  VX_SQL_NODE(TvxSqlOrderItem, TvxSqlNode)
 public:
  explicit TvxSqlOrderItem(TvxSqlNode* parent) : TvxSqlNode(parent) {}

  std::unique_ptr<TvxSqlOrderColumn> Column;  // nil: the item gives a position
  int32_t Position = 0;                       // 1-based result column
  bool Desc = false;
  std::unique_ptr<TvxSqlNode> CompareFlags;  // the compare-flags node, or nil
  bool IgnoreCase = false;
  int32_t Locale = 0;  // 0: none
  uint8_t NullOrder = vxnoNullsFirst;

  // The locale; a collation name without one is resolved once ("Unknown
  // collation:%s" when no locale has that name).
  int32_t GetLocale();
  std::string GetCollation() const { return collation_.Get(); }
  void SetCollation(const std::string& name) { collation_.Set(name); }
  void SetCollationToken(PToken token) { collation_.Token = token; }

  void Assign(const TvxSqlNode& source) override;
  bool IsEqual(const TvxSqlNode* other) const override;
  void LoadFromStream(TvxSqlPSMReader& reader) override;
  void SaveToStream(TvxSqlPSMWriter& writer) const override;
  void GetSQL(std::u16string& text) const override;
  void EnumNodes(const TvxSqlEnumNodesCallback& callback, void* userData, void* data, bool deep) override;

 private:
  TvxSqlName collation_;
};

class TvxSqlOrderList : public TvxSqlNodeList {
  VX_SQL_NODE(TvxSqlOrderList, TvxSqlNodeList)
 public:
  explicit TvxSqlOrderList(TvxSqlNode* parent) : TvxSqlNodeList(parent) {}
  TvxSqlOrderItem* GetOrderItem(int32_t index) const { return static_cast<TvxSqlOrderItem*>(snlGetItem(index)); }
  // Adds the column names of the items qualified with `table` (ignoring
  // case); false at once when an item has no table name.
  bool CollectTableColumns(const std::string& table, std::vector<std::string>& names) const;
};

// The column name, in double quotes when it holds a blank or is a reserved
// word; with a table name: table "." name.
std::string vxSqlQuotedColumnText(const TvxSqlBaseColumn& column);

// Registers (and removes) the node classes of this unit (start-up).
void vxsqlOrderItemsInit();
void vxsqlOrderItemsFini();
