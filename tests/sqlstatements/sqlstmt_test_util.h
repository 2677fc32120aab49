// Helpers of the statement tests: a server database with its SQL proxy, a
// script to run hand-built statements in, and builders of value
// expressions and conditions.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "../server/server_test_util.h"
#include "vxllExceptions.h"
#include "vxllWideStrings.h"
#include "vxsdDataDictionary.h"
#include "vxsqlBaseScript.h"
#include "vxsqlBaseStream.h"
#include "vxsqlCondExp.h"
#include "vxsqlCondition.h"
#include "vxsqlLiterals.h"
#include "vxsqlPSMDictionary.h"
#include "vxsqlProxies.h"
#include "vxsqlProxiesTable.h"
#include "vxsqlStatementsStartup.h"
#include "vxsrServerSession.h"

namespace stmttest {

inline std::string Raised(const std::function<void()>& f) {
  try {
    f();
  } catch (const EvxBaseException& e) {
    return e.GetErrorText();
  }
  return "(nothing raised)";
}

inline int32_t RaisedCode(const std::function<void()>& f) {
  try {
    f();
  } catch (const EvxBaseException& e) {
    return e.GetErrorCode();
  }
  return -1;
}

// ---- expression builders -----------------------------------------------------------------
// One expression of one term of one factor made by `make` (parent: the term).
inline std::unique_ptr<TvxSqlSimpleExpression> Expr(TvxSqlNode* parent,
                                                    const std::function<std::unique_ptr<TvxSqlFac>(TvxSqlNode*)>& make) {
  auto e = std::make_unique<TvxSqlSimpleExpression>(parent);
  auto t = std::make_unique<TvxSqlTerm>(e.get());
  t->AddFactor(make(t.get()));
  e->AddTerm(std::move(t));
  return e;
}

template <class L>
std::unique_ptr<TvxSqlSimpleExpression> Lit(TvxSqlNode* parent, const std::function<void(L*)>& fill) {
  return Expr(parent, [&](TvxSqlNode* term) -> std::unique_ptr<TvxSqlFac> {
    auto f = std::make_unique<TvxSqlFacLit>(term);
    auto l = std::make_unique<L>(f.get());
    fill(l.get());
    f->SetOperand(std::move(l));
    return f;
  });
}

inline std::unique_ptr<TvxSqlSimpleExpression> Int(TvxSqlNode* parent, int64_t v) {
  return Lit<TvxSqlIntegerLiteral>(parent, [v](TvxSqlIntegerLiteral* l) { l->Value = v; });
}

inline std::unique_ptr<TvxSqlSimpleExpression> Str(TvxSqlNode* parent, const std::u16string& text) {
  return Lit<TvxSqlStringLiteral>(parent, [&](TvxSqlStringLiteral* l) { l->SetText(text); });
}

inline std::unique_ptr<TvxSqlSimpleExpression> Null(TvxSqlNode* parent) {
  return Lit<TvxSqlNullLiteral>(parent, [](TvxSqlNullLiteral*) {});
}

// A name: a local variable, or a column ("t.c" splits into table and column).
inline std::unique_ptr<TvxSqlSimpleExpression> Name(TvxSqlNode* parent, const std::string& name) {
  return Expr(parent, [&](TvxSqlNode* term) -> std::unique_ptr<TvxSqlFac> {
    auto f = std::make_unique<TvxSqlFacColumn>(term);
    auto r = std::make_unique<TvxSqlFieldRef>(f.get());
    const size_t dot = name.find('.');
    if (dot == std::string::npos) {
      r->sfrSetFieldName(name);
    } else {
      r->sfrSetTableName(name.substr(0, dot));
      r->sfrSetFieldName(name.substr(dot + 1));
    }
    f->SetFieldRef(std::move(r));
    return f;
  });
}

// left + right (right: a one-term expression; its term moves over).
inline std::unique_ptr<TvxSqlSimpleExpression> Plus(std::unique_ptr<TvxSqlSimpleExpression> left,
                                                    std::unique_ptr<TvxSqlSimpleExpression> right) {
  auto t = std::move(right->Terms[0]);
  t->snSetParentNode(left.get());
  t->Operator = 0;
  left->AddTerm(std::move(t));
  return left;
}

// A condition "left <relation> right" (bare value without right).
inline std::unique_ptr<TvxSqlCondExp> Cond(TvxSqlNode* parent, std::unique_ptr<TvxSqlSimpleExpression> left,
                                           uint8_t relation = 0,
                                           std::unique_ptr<TvxSqlSimpleExpression> right = nullptr) {
  auto c = std::make_unique<TvxSqlCondExp>(parent);
  auto t = std::make_unique<TvxSqlCondTerm>(c.get());
  auto f = std::make_unique<TvxSqlCondFactor>(t.get());
  auto p = std::make_unique<TvxSqlCPSimple>(f.get());
  left->snSetParentNode(p.get());
  p->Left = std::move(left);
  if (right) {
    right->snSetParentNode(p.get());
    p->Right = std::move(right);
  }
  p->Relation = relation;
  f->SetPredicate(std::move(p));
  t->AddFactor(std::move(f));
  c->AddTerm(std::move(t));
  return c;
}

// A condition as the value of an expression factor (SET and RETURN values).
inline std::unique_ptr<TvxSqlCondExp> Value(TvxSqlNode* parent, std::unique_ptr<TvxSqlSimpleExpression> e) {
  return Cond(parent, std::move(e));
}

// ---- the fixture -------------------------------------------------------------------------------
class Fixture : public vxtest::ServerFixture, public IvxSqlOptionOwners {
 protected:
  void SetUp() override {
    vxtest::ServerFixture::SetUp();
    vxSqlStatementsStartup();
    Folder();
    ASSERT_NE(database_, nullptr);
    proxy_ = std::make_unique<TvxSqlDatabaseProxy>(database_, 0, 2048);
    NewScript();
  }
  void TearDown() override {
    script_.reset();
    proxy_.reset();
    vxtest::ServerFixture::TearDown();
  }
  TvxExtendableServerObject* GetStatementObject() override { return database_; }
  TvxExtendableServerObject* GetDatabaseObject() override { return database_; }
  TvxExtendableServerObject* GetTransContextObject() override { return database_->GetTransContext(); }
  TvxExtendableServerObject* GetSessionObject() override { return session_; }

  void NewScript() {
    script_ = std::make_unique<TvxSqlBlock>(nullptr, nullptr);
    script_->Statement = this;
  }
  // A new statement of class T appended to the script (or a block).
  template <class T>
  T* Add(TvxSqlStatementBlock* block = nullptr) {
    TvxSqlStatementBlock* b = block ? block : script_.get();
    auto* s = new T(b, nullptr);
    b->Add(s);
    return s;
  }
  // Runs the script (prepared first); the script's code.
  int32_t Run() {
    script_->Prepare(proxy_.get(), nullptr);
    uint8_t live = 0;
    TvxAbstractCursor* cursor = nullptr;
    affected_ = read_ = 0;
    return script_->Execute(&context_, live, cursor, affected_, read_);
  }
  // Runs one statement alone in a fresh script (the script owns it).
  template <class T>
  int32_t RunOne(const std::function<void(T*)>& fill) {
    NewScript();
    T* s = Add<T>();
    fill(s);
    return Run();
  }
  std::unique_ptr<TvxSqlTableProxy> Open(const std::string& name) {
    return std::unique_ptr<TvxSqlTableProxy>(proxy_->OpenTable(nullptr, "", name, "", 0, false, ""));
  }
  uint32_t Count(const std::string& name) {
    auto t = Open(name);
    return t ? t->GetRecordCount() : 0xFFFFFFFF;
  }
  std::unique_ptr<TvxDataDictionary> Dictionary(const std::string& name) {
    auto d = std::make_unique<TvxDataDictionary>();
    EXPECT_EQ(database_->sdbGetDataDictionary(name, "", d.get()), 0) << vxtest::PendingText();
    return d;
  }

  std::unique_ptr<TvxSqlDatabaseProxy> proxy_;
  std::unique_ptr<TvxSqlBlock> script_;
  TvxSqlContext context_{nullptr, 0};
  int32_t affected_ = 0;
  int32_t read_ = 0;
};

// Writes a node with the node stream writer and reads it back.
inline std::unique_ptr<TvxSqlNode> RoundTrip(const TvxSqlNode& node) {
  TvxMemoryStream stream;
  TvxSqlPSMWriter writer(&stream);
  writer.WriteNode(node);
  stream.Seek(0, 0);
  TvxSqlPSMReader reader(&stream);
  auto back = reader.ReadNode(nullptr);
  EXPECT_EQ(reader.Remaining(), 0);
  return back;
}

}  // namespace stmttest
