// Virtual system tables: the registry of the 22 "#" tables, the base of a
// table proxy whose rows are computed (TvxSqlDicTable) and of its computed
// columns (TvxSqlDicField), and the tables built so far: #META and #DUMMY.
// The others, the table-name filter and the materialisation into a
// temporary table are not built yet; opening one of them gives nil.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "vxllVariant.h"
#include "vxsqlProxiesTable.h"

class TvxSqlDicTable;

constexpr int32_t vxSqlSystemTableCount = 22;
// Registry, indexed alike: names ("#META" ...) and descriptions.
extern const char* const vxSqlSystemTableNames[vxSqlSystemTableCount];
extern const char* const vxSqlSystemTableDescriptions[vxSqlSystemTableCount];
// The registry entry of a name (compared upper-cased), -1 when none.
int32_t vxSqlSystemTableIndex(const std::string& name);
// A new system table of that name for the database proxy (the caller owns
// it); nil for a name that is none or whose table is not built yet.
std::unique_ptr<TvxSqlTableProxy> vxSqlCreateSystemTable(const std::string& name, TvxSqlNode* owner,
                                                          TvxSqlDatabaseProxy* database);

// A computed column of a system table.
class TvxSqlDicField : public TvxSqlFieldProxy {
  VX_CLASS_INFO(TvxSqlDicField, TvxSqlFieldProxy)
 public:
  TvxSqlDicField(TvxSqlDicTable* owner, const std::string& name, int32_t size, uint8_t type, int32_t column);
  std::string sfpGetName() override { return name_; }
  bool IsNull() override { return false; }
  // NULL on the owner's null row, else ComputeValue.
  void GetValue(TvxSqlContext* context, TvxVariant& value) override;
  void SetNull() override {}
  // The column's value for the current row (NULL in the base).
  virtual void ComputeValue(TvxVariant& value) { value = TvxVariant::Null(); }

 protected:
  TvxSqlDicTable* dfTable() const;
  int32_t Column;

 private:
  std::string name_;
};

// A table proxy without a server table: rows are produced by the subclass.
class TvxSqlDicTable : public TvxSqlTableProxy {
  VX_CLASS_INFO(TvxSqlDicTable, TvxSqlTableProxy)
 public:
  TvxSqlDicTable(TvxSqlNode* owner, TvxSqlDatabaseProxy* database, const std::string& name);

  // Resets the row counter and moves to the first row; false when there is none.
  bool First() override;
  // Moves to the next row; false at the end.
  bool Next() override;
  // Counted by First and Next.
  uint32_t GetRecordCount() override;
  // Every column reads NULL until First.
  void SetNullRecord() override;

  uint64_t RowCounter = 0;  // 0 at the first row
  bool NullRow = false;

 protected:
  virtual bool dtFirst() = 0;
  virtual bool dtNext() = 0;
  void dtAddField(std::unique_ptr<TvxSqlDicField> field) { stpAddField(std::move(field)); }
};

// #META: the registry itself.
class TvxSqlDicTableMeta : public TvxSqlDicTable {
  VX_CLASS_INFO(TvxSqlDicTableMeta, TvxSqlDicTable)
 public:
  TvxSqlDicTableMeta(TvxSqlNode* owner, TvxSqlDatabaseProxy* database);
  int32_t Entry = 0;

 protected:
  bool dtFirst() override;
  bool dtNext() override;
};

// #DUMMY: one row of one NULL column.
class TvxSqlDicTableNull : public TvxSqlDicTable {
  VX_CLASS_INFO(TvxSqlDicTableNull, TvxSqlDicTable)
 public:
  TvxSqlDicTableNull(TvxSqlNode* owner, TvxSqlDatabaseProxy* database);

 protected:
  bool dtFirst() override { return true; }
  bool dtNext() override { return false; }
};
