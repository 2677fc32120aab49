// Helpers of the query layer's tests: a server database with tables made
// and filled through the database proxy, and builders of SELECT trees (the
// parser that makes them from text belongs to a higher layer).
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../server/server_test_util.h"
#include "vxllExceptions.h"
#include "vxllStreams.h"
#include "vxllWideStrings.h"
#include "vxsqlBaseScript.h"
#include "vxsqlBaseStream.h"
#include "vxsqlLiterals.h"
#include "vxsqlProxies.h"
#include "vxsqlProxiesFieldDefs.h"
#include "vxsqlProxiesTable.h"
#include "vxsqlQueryStartup.h"
#include "vxsqlTableExp.h"

namespace selecttest {

inline std::string Raised(const std::function<void()>& f) {
  try {
    f();
  } catch (const EvxBaseException& e) {
    return e.GetRawMessage();
  }
  return "(nothing raised)";
}

inline std::string Narrow(const std::u16string& s) { return vxWideStringToString(s); }
inline std::string Sql(const TvxSqlNode& n) { return Narrow(n.SQLText()); }

// A value expression of one column factor (table may be empty; column "" is "*").
inline std::unique_ptr<TvxSqlSimpleExpression> ColExpr(TvxSqlNode* parent, const std::string& table,
                                                       const std::string& column) {
  auto e = std::make_unique<TvxSqlSimpleExpression>(parent);
  auto t = std::make_unique<TvxSqlTerm>(e.get());
  auto f = std::make_unique<TvxSqlFacColumn>(t.get());
  auto r = std::make_unique<TvxSqlFieldRef>(f.get());
  r->sfrSetTableName(table);
  r->sfrSetFieldName(column);
  if (column.empty()) r->IsStar = 1;
  f->SetFieldRef(std::move(r));
  t->AddFactor(std::move(f));
  e->AddTerm(std::move(t));
  return e;
}

inline std::unique_ptr<TvxSqlSimpleExpression> IntExpr(TvxSqlNode* parent, int64_t value) {
  auto e = std::make_unique<TvxSqlSimpleExpression>(parent);
  auto t = std::make_unique<TvxSqlTerm>(e.get());
  auto f = std::make_unique<TvxSqlFacLit>(t.get());
  auto l = std::make_unique<TvxSqlIntegerLiteral>(f.get());
  l->Value = value;
  f->SetOperand(std::move(l));
  t->AddFactor(std::move(f));
  e->AddTerm(std::move(t));
  return e;
}

// Select-list item `table.column [AS alias]` ("" column: a wildcard).
inline TvxSqlSelection* AddItem(TvxSqlSELECT* s, const std::string& table, const std::string& column,
                                const std::string& alias = "") {
  auto* item = new TvxSqlSelection(s);
  item->SetExpression(ColExpr(item, table, column));
  item->SetAlias(alias);
  s->ssEnsureSelectionList()->Add(item);
  return item;
}

inline TvxSqlTableRef* AddFrom(TvxSqlSELECT* s, const std::string& table, const std::string& alias = "") {
  auto* r = new TvxSqlTableRef(s);
  r->SetTableName(table);
  r->SetAlias(alias);
  s->TableRefList->Add(r);
  return r;
}

// Adds the factor `table.column rel value` to the (single) AND-term of WHERE.
inline void AddWhere(TvxSqlSELECT* s, const std::string& table, const std::string& column, uint8_t relation,
                     int64_t value) {
  TvxSqlCondExp* w = s->ssEnsureWhere();
  if (w->GetTermCount() == 0) w->AddTerm(std::make_unique<TvxSqlCondTerm>(w));
  TvxSqlCondTerm* term = w->GetTerm(0);
  auto factor = std::make_unique<TvxSqlCondFactor>(term);
  auto cp = std::make_unique<TvxSqlCPSimple>(factor.get());
  cp->Relation = relation;
  cp->Left = ColExpr(cp.get(), table, column);
  cp->Right = IntExpr(cp.get(), value);
  factor->SetPredicate(std::move(cp));
  term->AddFactor(std::move(factor));
}

inline std::unique_ptr<TvxSqlNode> RoundTrip(const TvxSqlNode& node, TvxSqlNode* parent) {
  TvxMemoryStream s;
  TvxSqlPSMWriter w(&s);
  w.WriteNode(node);
  s.SetPosition(0);
  TvxSqlPSMReader r(&s);
  return r.ReadNode(parent);
}

// A server database in a temporary folder with the query layer started;
// tables are made with `MakeTable` and filled with `Insert`.
class QueryFixture : public vxtest::ServerFixture {
 protected:
  void SetUp() override {
    vxtest::ServerFixture::SetUp();
    vxSqlQueryStartup();
    Folder();
    ASSERT_NE(database_, nullptr);
    proxy_ = std::make_unique<TvxSqlDatabaseProxy>(database_, 0, 2048);
    script_ = std::make_unique<TvxSqlBlock>(nullptr, nullptr);
    script_->srnSetDatabaseProxy(proxy_.get());
  }
  void TearDown() override {
    selects_.clear();
    script_.reset();
    proxy_.reset();
    vxtest::ServerFixture::TearDown();
  }

  struct TCol {
    const char* Name;
    uint8_t Type;
    int32_t Units = 0;
  };
  // CREATE TABLE name (columns) with optional indices (flat definitions of
  // TvxSqlDatabaseProxy::CreateTable).
  void MakeTable(const std::string& name, const std::vector<TCol>& cols, const std::vector<int32_t>& indexDefs = {}) {
    TvxSqlFieldDefList defs;
    for (const TCol& c : cols)
      defs.Add(c.Name, "", c.Type, c.Units, 0, 1, 1, false, 0, TvxVariant(), false, nullptr, nullptr);
    proxy_->CreateTable(name, &defs, indexDefs, 0, 0, 0, "", "", "", {}, 2048, 0, "", {}, {}, 0, false, false, false,
                        false, false);
  }
  // Appends rows; each row gives one value per column (Null allowed).
  void Insert(const std::string& table, const std::vector<std::vector<TvxVariant>>& rows) {
    std::unique_ptr<TvxSqlTableProxy> t(proxy_->OpenTable(nullptr, "", table, "", 1, true, ""));
    ASSERT_NE(t, nullptr);
    for (const auto& row : rows) {
      t->InitRecord();
      for (size_t i = 0; i < row.size(); ++i) {
        auto* f = static_cast<TvxSqlTableFieldProxy*>(t->stpGetField(static_cast<int32_t>(i)));
        if (row[i].IsNull())
          f->SetNull();
        else
          f->SetValue(row[i], false, true);
      }
      t->InsertRecord(false);
    }
  }
  // A new SELECT statement of the script.
  TvxSqlSELECT* NewSelect() {
    selects_.push_back(std::make_unique<TvxSqlSELECT>(script_.get(), nullptr));
    TvxSqlSELECT* s = selects_.back().get();
    s->srnSetDatabaseProxy(proxy_.get());
    return s;
  }
  // The rows of a result table as text: values joined by "," (Null as "-"),
  // rows in the table's order.
  static std::vector<std::string> Rows(TvxSqlTableProxy* t) {
    std::vector<std::string> out;
    for (bool ok = t->First(); ok; ok = t->Next()) {
      std::string row;
      for (int32_t i = 0; i < t->stpGetFieldCount(); ++i) {
        if (static_cast<TvxSqlTableFieldProxy*>(t->stpGetField(i))->sfpIsHidden()) continue;
        TvxVariant v;
        t->stpGetField(i)->GetValue(nullptr, v);
        if (!row.empty()) row += ",";
        row += v.IsNull() ? "-" : v.AsString();
      }
      out.push_back(row);
    }
    return out;
  }
  static std::vector<std::string> Columns(TvxSqlSELECT* s) {
    std::vector<std::string> out;
    for (int32_t i = 0; i < s->Columns->clGetCount(); ++i) out.push_back(s->Columns->clGetItem(i)->coGetName());
    return out;
  }

  std::unique_ptr<TvxSqlDatabaseProxy> proxy_;
  std::unique_ptr<TvxSqlBlock> script_;
  std::vector<std::unique_ptr<TvxSqlSELECT>> selects_;
};

}  // namespace selecttest
