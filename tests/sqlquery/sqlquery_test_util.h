// Helpers of the query layer tests: a server with an SQL database proxy,
// tables filled from rows of integers (0 stands for NULL where asked), and
// conditions over their columns.
#pragma once
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../server/server_test_util.h"
#include "../sqlexpr/sqlexpr_test_util.h"
#include "vxsdDataDictionary.h"
#include "vxsqlCondExpTypes.h"
#include "vxsqlCondition.h"
#include "vxsqlProxies.h"
#include "vxsqlProxiesTable.h"
#include "vxsqlQueryStartup.h"
#include "vxsrServerBaseCursor.h"

namespace querytest {

using namespace exprtest;

inline std::unique_ptr<TvxSqlSimpleExpression> Bare(std::unique_ptr<TvxSqlFac> f) {
  TvxSqlSimpleExpression e(nullptr);
  e.AddTerm(Term(std::move(f)));
  return std::unique_ptr<TvxSqlSimpleExpression>(static_cast<TvxSqlSimpleExpression*>(e.Clone(nullptr).release()));
}

inline std::unique_ptr<TvxSqlCondFactor> Rel(std::unique_ptr<TvxSqlFac> left, uint8_t relation,
                                             std::unique_ptr<TvxSqlFac> right) {
  auto p = std::make_unique<TvxSqlCPSimple>(nullptr);
  p->Left = Bare(std::move(left));
  p->Relation = relation;
  p->Right = Bare(std::move(right));
  auto f = std::make_unique<TvxSqlCondFactor>(nullptr);
  f->SetPredicate(std::move(p));
  return f;
}

using TFactors = std::vector<std::unique_ptr<TvxSqlCondFactor>>;

template <class... F>
TFactors And(F... f) {
  TFactors v;
  (v.push_back(std::move(f)), ...);
  return v;
}

// OR of AND-terms, cloned under `parent`.
inline std::unique_ptr<TvxSqlCondExp> Cond(TvxSqlNode* parent, std::vector<TFactors> terms) {
  TvxSqlCondExp c(nullptr);
  for (auto& factors : terms) {
    auto* t = c.AddTerm(std::make_unique<TvxSqlCondTerm>(nullptr));
    for (auto& f : factors) t->AddFactor(std::move(f));
  }
  return std::unique_ptr<TvxSqlCondExp>(static_cast<TvxSqlCondExp*>(c.Clone(parent).release()));
}

// NULL in the integer rows of the tests' tables and models.
inline constexpr int32_t N = INT32_MIN;

inline std::vector<TFactors> Terms1(TFactors t) {
  std::vector<TFactors> v;
  v.push_back(std::move(t));
  return v;
}

class QueryFixture : public vxtest::ServerFixture {
 protected:
  void SetUp() override {
    vxtest::ServerFixture::SetUp();
    vxSqlQueryStartup();
    Folder();
    ASSERT_NE(database_, nullptr);
    proxy_ = std::make_unique<TvxSqlDatabaseProxy>(database_, 0, 2048);
    stmt_ = std::make_unique<TExprStatement>(nullptr, nullptr);
  }
  void TearDown() override {
    stmt_.reset();
    tables_.clear();
    proxy_.reset();
    vxtest::ServerFixture::TearDown();
  }
  // A table of 32-bit integer columns; a value of `nullValue` is stored as
  // NULL. `indexed` columns get an index "ix<column>" (duplicates allowed).
  // A `locale` other than 0 is the table's (and gives its storage code
  // page).
  TvxSqlTableProxy* Make(const std::string& name, const std::vector<std::string>& columns,
                         const std::vector<std::vector<int32_t>>& rows, const std::vector<std::string>& indexed = {},
                         int32_t nullValue = INT32_MIN, uint32_t locale = 0) {
    auto d = std::make_unique<TvxDataDictionary>();
    if (locale) d->AddLocaleDescriptor()->SetLocale(locale);
    for (const auto& c : columns) d->GetFieldsDescriptor()->AddField(c, "", vxtInt32, 0, 0, false);
    for (const auto& c : indexed) {
      auto* ix = d->GetIndicesDescriptor()->AddIndex("ix" + c, 0, nullptr, nullptr, "", vxDupAllowed);
      static_cast<TvxCompKeyDescriptor*>(ix->GetKeyDescriptor())
          ->AddKeyField(d->GetFieldsDescriptor()->GetFieldFromName(c));
    }
    EXPECT_EQ(database_->CreateTable(false, name, "", d.get(), 0, false), 0) << vxtest::PendingText();
    TvxAbstractCursor* c = nullptr;
    EXPECT_EQ(database_->OpenTable(c, name, "", TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared,
                                   vxtest::kFarTimeout, false),
              0)
        << vxtest::PendingText();
    auto t = std::make_unique<TvxSqlTableProxy>(nullptr, "", name, static_cast<TvxServerBaseCursor*>(c), proxy_.get());
    t->BeginBulkInsert();
    for (const auto& r : rows) {
      t->InitRecord();
      for (size_t i = 0; i < r.size(); ++i)
        static_cast<TvxSqlTableFieldProxy*>(t->stpGetField(static_cast<int32_t>(i)))
            ->SetValue(r[i] == nullValue ? TvxVariant::Null() : TvxVariant(r[i]), false, true);
      EXPECT_EQ(t->InsertRecord(false), 0);
    }
    t->EndBulkInsert(false);
    stmt_->Tables[name] = t.get();
    tables_.push_back(std::move(t));
    return tables_.back().get();
  }
  static TvxVariant Get(TvxSqlTableProxy* t, const std::string& field) {
    TvxVariant v;
    t->FieldByName(field)->GetValue(nullptr, v);
    return v;
  }
  static std::string Text(const TvxVariant& v) { return v.IsNull() || v.IsEmpty() ? "-" : v.AsString(); }

  std::unique_ptr<TvxSqlDatabaseProxy> proxy_;
  std::unique_ptr<TExprStatement> stmt_;
  std::vector<std::unique_ptr<TvxSqlTableProxy>> tables_;
};

}  // namespace querytest
