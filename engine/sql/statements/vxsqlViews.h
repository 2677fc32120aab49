// Stored views: CREATE VIEW and DROP VIEW, storing a view in the routine
// catalogue of its database ($SQL$VIEWS: the node stream of the whole
// CREATE VIEW statement and its source text), and opening a view by name
// as a table proxy over its rows.
//
// Storing, opening and dropping a view hold the catalogue padlock of the
// database proxy for their whole duration (the padlock nests).
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "vxsqlDataDef.h"

class TvxSqlTableProxy;
class TvxSqlDatabaseProxy;

// CREATE VIEW [database.]name [(columns)] [DESCRIPTION 'text'] AS query.
class TvxSqlCREATEVIEW : public TvxSqlRootNode {
  VX_SQL_LOCK_NODE(TvxSqlCREATEVIEW, TvxSqlRootNode)
 public:
  TvxSqlCREATEVIEW(TvxSqlNode* parent, IvxSqlLockContainer* container);
  ~TvxSqlCREATEVIEW() override;
  VX_SQL_STATEMENT_OPERATIONS
  bool IsDDL() override { return true; }

  // Sets the proxy of the statement and of every statement inside the query.
  void SetDatabaseProxy(TvxSqlDatabaseProxy* proxy);

  TvxSqlName ViewName;
  TvxSqlName DatabaseName;
  std::unique_ptr<TvxSqlNodeList> ColumnNames;  // of TvxSqlInsertItem, may be nil
  std::unique_ptr<TvxSqlNode> Query;            // TvxSqlTableExp
  TvxSqlWideName Description;
  std::string Source;  // the statement as written (not streamed)
};

// DROP VIEW [IF EXISTS] [database.]name.
class TvxSqlDROPVIEW : public TvxSqlDROP {
  VX_SQL_LOCK_NODE(TvxSqlDROPVIEW, TvxSqlDROP)
 public:
  TvxSqlDROPVIEW(TvxSqlNode* parent, IvxSqlLockContainer* container) : TvxSqlDROP(parent, container) {}
  VX_SQL_STATEMENT_OPERATIONS

  TvxSqlName ViewName;
  TvxSqlName DatabaseName;
  bool IfExists = false;
};

// Stores the view (raises on failure; nothing is stored then).
void vxStoreView(TvxSqlDatabaseProxy* proxy, const std::string& viewName, const std::string& description,
                 const TvxSqlCREATEVIEW& view, const std::string& source);
// A new table proxy over the rows of the view (the caller owns it), or nil
// when the database has no view of that name.
TvxSqlTableProxy* vxOpenView(TvxSqlNode* tableRef, TvxSqlBlock* script, TvxSqlContext* context,
                             const std::string& viewName, TvxSqlDatabaseProxy* proxy);

