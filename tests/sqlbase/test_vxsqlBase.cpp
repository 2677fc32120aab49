// The node tree: parent and root links, statements registering with their
// owners, shared lock containers, node lists, column names, the node errors
// and the name helpers.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "sqlbase_test_util.h"
#include "vxSQLParserBase.h"
#include "vxSQLTok.h"
#include "vxllSync.h"

using namespace sqltest;

namespace {

class SqlNodeTree : public ::testing::Test {
 protected:
  void SetUp() override { StartSql(); }
};

// Tokens of a text, kept alive with the text.
struct TTokens {
  std::u16string Text;
  std::unique_ptr<TTokenList> List;
  explicit TTokens(const std::u16string& text) : Text(text) {
    TvxSQLTokenizer tk;
    EXPECT_TRUE(tk.Tokenize(Text.data(), static_cast<int32_t>(Text.size()), false, false, List));
  }
  PToken operator[](int32_t i) const { return List->Token(i); }
};

TEST_F(SqlNodeTree, RootNodeFollowsTheNearestStatement) {
  TTestStatement top(nullptr, nullptr);
  EXPECT_EQ(top.GetRootNode(), nullptr);
  auto* value = new TTestValue(&top);
  std::unique_ptr<TTestValue> own(value);
  EXPECT_EQ(value->GetRootNode(), &top);
  TTestValue inner(value);  // under an expression: the expression's statement
  EXPECT_EQ(inner.GetRootNode(), &top);

  // A statement under an expression registers with the enclosing statement,
  // and setting switches or the proxy reaches it.
  auto sub = std::make_unique<TTestStatement>(value, nullptr);
  EXPECT_EQ(top.GetChildRoots().size(), 1u);
  top.srnSetIndexSwitch(0);
  top.srnSetBlobCopySwitch(1);
  EXPECT_EQ(sub->IndexSwitch, 0);
  EXPECT_EQ(sub->BlobCopySwitch, 1);
  auto* proxy = reinterpret_cast<TvxSqlDatabaseProxy*>(&top);  // any address: only passed along
  top.srnSetDatabaseProxy(proxy);
  EXPECT_EQ(sub->GetDatabaseProxy(), proxy);
  sub.reset();
  EXPECT_TRUE(top.GetChildRoots().empty());
}

// A statement whose constructor builds its own parts, as the parser's
// statements do: they are made while the statement is still being built.
class TSelfBuildingStatement : public TTestStatement {
  VX_SQL_LOCK_NODE(TSelfBuildingStatement, TTestStatement)
 public:
  TSelfBuildingStatement(TvxSqlNode* parent, IvxSqlLockContainer* container)
      : TTestStatement(parent, container), Part(std::make_unique<TTestValue>(this)) {
    Inner = std::make_unique<TTestValue>(Part.get());
  }
  std::unique_ptr<TTestValue> Part, Inner;
};

// A lock node that is no statement.
class TPlainLockNode : public TvxSqlLockNode {
  VX_SQL_LOCK_NODE(TPlainLockNode, TvxSqlLockNode)
 public:
  TPlainLockNode(TvxSqlNode* parent, IvxSqlLockContainer* container) : TvxSqlLockNode(parent, container) {}
  void Assign(const TvxSqlNode& source) override { snCheckAssign(source); }
  bool IsEqual(const TvxSqlNode* other) const override { return other && &other->GetClassInfo() == &GetClassInfo(); }
  void GetSQL(std::u16string& text) const override { text.clear(); }
  void EnumNodes(const TvxSqlEnumNodesCallback& cb, void* u, void* d, bool) override { cb(u, this, d); }
};

TEST_F(SqlNodeTree, RootNodeOfPartsMadeByTheStatementAndOfNodesUnderPlainLockNodes) {
  TTestStatement top(nullptr, nullptr);
  TSelfBuildingStatement built(&top, nullptr);
  EXPECT_EQ(built.GetRootNode(), &top);
  EXPECT_EQ(built.Part->GetRootNode(), &built);
  EXPECT_EQ(built.Inner->GetRootNode(), &built);
  // A lock node is no statement: what is made under it belongs to the
  // statement above it.
  TPlainLockNode lockNode(&top, nullptr);
  TTestValue underLock(&lockNode);
  EXPECT_EQ(lockNode.GetRootNode(), &top);
  EXPECT_EQ(underLock.GetRootNode(), &top);
  TPlainLockNode orphanLock(nullptr, nullptr);
  TTestValue underOrphan(&orphanLock);
  EXPECT_EQ(underOrphan.GetRootNode(), nullptr);
}

TEST_F(SqlNodeTree, ChildStatementOutlivingItsOwnerForgetsIt) {
  auto top = std::make_unique<TTestStatement>(nullptr, nullptr);
  TTestStatement child(top.get(), nullptr);
  EXPECT_EQ(child.GetRootNode(), top.get());
  top.reset();
  EXPECT_EQ(child.GetRootNode(), nullptr);
}

TEST_F(SqlNodeTree, LockNodesOfOneSelectShareOneContainer) {
  TTestSelect select(nullptr, nullptr);
  TTestValue expr(&select);
  TTestStatement a(&expr, nullptr);
  TTestStatement b(&a, nullptr);
  EXPECT_EQ(a.GetLockContainer(), select.GetLockContainer());
  EXPECT_EQ(b.GetLockContainer(), select.GetLockContainer());
  TTestStatement alone(nullptr, nullptr);
  EXPECT_NE(alone.GetLockContainer(), select.GetLockContainer());
  EXPECT_EQ(select.snGetOwnerSelect(), &select);
  EXPECT_EQ(b.snGetOwnerSelect(), &select);
  EXPECT_EQ(alone.snGetOwnerSelect(), nullptr);

  // Use count and idle reset.
  a.BeginUse();
  EXPECT_EQ(select.GetLockContainer()->GetUseCount(), 1);
  b.srnResetIfIdle();
  EXPECT_EQ(b.ResetCount, 0);
  a.EndUse();
  b.srnResetIfIdle();
  EXPECT_EQ(b.ResetCount, 1);
}

TEST_F(SqlNodeTree, ContainerPadlockIsInstalledOnceUnderRacingThreads) {
  for (int round = 0; round < 50; ++round) {
    TvxIntfPtr<IvxSqlLockContainer> c(static_cast<IvxSqlLockContainer*>(new TvxSqlLockContainer()));
    std::atomic<int> go{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        while (!go.load()) {
        }
        for (int i = 0; i < 100; ++i) {
          c->IncUseCount();
          c->DecUseCount();
        }
        c->IncUseCount();
      });
    go = 1;
    for (auto& t : threads) t.join();
    EXPECT_EQ(c->GetUseCount(), 4);
  }
}

TEST_F(SqlNodeTree, NodesEqualTreatsNilAsItsOwnValue) {
  TvxSqlColumn x(nullptr);
  x.scSetName("A");
  EXPECT_TRUE(vxSqlNodesEqual(nullptr, nullptr));
  EXPECT_FALSE(vxSqlNodesEqual(nullptr, &x));
  EXPECT_FALSE(vxSqlNodesEqual(&x, nullptr));
  EXPECT_TRUE(vxSqlIsAncestorNode(&x, std::make_unique<TTestValue>(&x).get()));
  EXPECT_FALSE(vxSqlIsAncestorNode(&x, &x));
}

TEST_F(SqlNodeTree, ResolveFieldOnAParentlessNode) {
  TTestValue v(nullptr);
  bool outer = false;
  EXPECT_EQ(v.ResolveField(nullptr, false, "T", "C", TvxSqlPosition(1, 2), &v, 0, outer, false), nullptr);
  EXPECT_EQ(Raised([&] { v.ResolveField(nullptr, false, "T", "C", TvxSqlPosition(1, 2), &v, 0, outer, true); }),
            "OrvaneDB: No node could resolve the column T.C  at line 1, pos 2 [no error code]");
  EXPECT_EQ(Raised([&] { v.ResolveField(nullptr, false, "", "C", TvxSqlPosition(1, 2), &v, 0, outer, true); }),
            "OrvaneDB: Unknown column C at line 1, pos 2 [no error code]");
  // Through the parent chain to the top.
  TTestValue child(&v);
  EXPECT_EQ(Raised([&] { child.ResolveField(nullptr, false, "", "D", {}, &child, 0, outer, true); }),
            "OrvaneDB: Unknown column D [no error code]");
}

TEST_F(SqlNodeTree, NodeErrorTexts) {
  TTokens tk(u"select  \"My Tab\"");
  struct TCase {
    std::function<void()> Raise;
    const char* Text;
  } cases[] = {
      {[] { TvxSqlNode::RaiseUnknownColumn("X"); }, "Unknown column: X"},
      {[] { TvxSqlNode::RaiseUnknownQualifiedColumn("T", "X"); }, "Unknown column: T.X"},
      {[] { TvxSqlNode::RaiseUnresolvedIdentifier("\"T\"", "X", " at line 1, pos 1"); },
       "Unable to resolve the identifier \"T\".\"X\" at line 1, pos 1"},
      {[] { TvxSqlNode::RaiseUnresolvedIdentifier("", "X", ""); }, "Unable to resolve the identifier \"X\""},
      {[&] { TvxSqlNode::RaiseUnknownColumnAt(tk[1]); }, "Unknown column \"My Tab\" at line 1, pos 9"},
      {[] { TvxSqlNode::RaiseCannotOpenTable("T"); }, "Unable to open table: \"T\""},
      {[&] { TvxSqlNode::RaiseCannotOpenTableAt(tk[1]); }, "Unable to open table \"My Tab\"  at line 1, pos 9"},
      {[] { TvxSqlNode::RaiseInvalidColumnReference(""); }, "Invalid column reference"},
      {[] { TvxSqlNode::RaiseInvalidColumnReference("x"); }, "Invalid column reference:x"},
      {[] { TvxSqlNode::TypeMismatchError(" (a)"); }, "Type mismatch (a)"},
      {[] { TvxSqlNode::RaiseNotImplemented("Assign"); }, "Method not implemented:Assign"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Raised(c.Raise), std::string("OrvaneDB: Error in statement: ") + c.Text + " [no error code]") << c.Text;

  TvxSqlColumn col(nullptr);
  TvxSqlInsertItem item(nullptr);
  EXPECT_EQ(Raised([&] { col.Assign(item); }),
            "OrvaneDB: TvxSqlInsertItem not compatible with TvxSqlColumn [no error code]");
}

TEST_F(SqlNodeTree, NameHelpers) {
  EXPECT_EQ(vxSqlMakeValidName("a b!#$%&()+-.@[]^_{}~"), "a b!#$%&()+-.@[]^_{}~");
  EXPECT_EQ(vxSqlMakeValidName("x*y\"z/\xE9"), "x_y_z__");

  struct TType {
    uint8_t Type;
    int32_t Decimals, Units;
    const char* Text;
  } types[] = {{0, 0, 0, " BOOL"},        {11, 0, 0, " FLOAT"},           {11, 3, 0, " FLOAT(3)"},
               {24, 0, 40, " NULLSTRING(40)"}, {28, 2, 10, " DECIMAL(10, 2)"}, {30, 4, 12, " FMTBCD(12, 4)"},
               {19, 5, 5, " BLOB"},        {8, 2, 4, " INT"}};
  for (const auto& t : types) EXPECT_EQ(FieldTypeToSqlText(t.Type, t.Decimals, t.Units), t.Text);

  EXPECT_EQ(vxSqlCharPos(':', "ab:c:"), 3);
  EXPECT_EQ(vxSqlCharPos(':', "abc"), 0);
  std::string before, after;
  vxSqlSplitAtChar(':', "db:tab", before, after);
  EXPECT_EQ(before, "db");
  EXPECT_EQ(after, "tab");
  vxSqlSplitAtChar(':', "tab", before, after);
  EXPECT_EQ(before, "");
  EXPECT_EQ(after, "tab");

  struct TUnquote {
    const char* In;
    const char* Out;
  } unq[] = {{"\"abc\"", "abc"}, {"'abc'", "abc"}, {"\"", ""}, {"\"abc'", "\"abc'"}, {"abc", "abc"}, {"", ""}};
  for (const auto& u : unq) EXPECT_EQ(vxSqlUnquote(u.In), u.Out) << u.In;

  EXPECT_TRUE(vxSqlIsReservedWord(u"select"));
  EXPECT_FALSE(vxSqlIsReservedWord(u"customers"));

  TTokens tk(u"###g ##l x");
  EXPECT_NO_THROW(vxSqlCheckGlobalTempName(tk[0]));
  EXPECT_NO_THROW(vxSqlCheckLocalTempName(tk[1]));
  EXPECT_EQ(Raised([&] { vxSqlCheckGlobalTempName(tk[1]); }),
            "OrvaneDB: Error in statement: The name of a global temporary table must start with a ### prefix [no error code]");
  EXPECT_EQ(Raised([&] { vxSqlCheckLocalTempName(tk[2]); }),
            "OrvaneDB: Error in statement: The name of a local temporary table must start with either a # or a ## "
            "prefix [no error code]");
}

TEST_F(SqlNodeTree, ColumnNamesTokensAndTexts) {
  TTokens tk(u"\"Order Date\" Amount");
  TvxSqlColumn c(nullptr);
  c.Name.Token = tk[0];
  EXPECT_EQ(c.scGetName(), "Order Date");
  EXPECT_EQ(Narrow(c.SQLText()), " \"Order Date\"");
  c.scSetName("Order Date");  // same text: the token stays
  EXPECT_EQ(c.Name.Token, tk[0]);
  c.scSetName("Amount");
  EXPECT_EQ(c.Name.Token, nullptr);
  EXPECT_EQ(Narrow(c.SQLText()), " Amount");
  c.scSetName("select");
  EXPECT_EQ(Narrow(c.SQLText()), " \"select\"");

  TvxSqlColumn d(nullptr);
  d.scSetName("SELECT");
  EXPECT_TRUE(c.IsEqual(&d));
  d.scSetName("other");
  EXPECT_FALSE(c.IsEqual(&d));

  TvxSqlInsertItem i1(nullptr), i2(nullptr);
  i1.Name.Set("Qty");
  i2.Name.Set("QTY");
  EXPECT_TRUE(i1.IsEqual(&i2));
  EXPECT_EQ(Narrow(i1.SQLText()), "Qty");
  TTestStatement owner(nullptr, nullptr);
  TvxColumnList list;
  (void)list;
}

TEST_F(SqlNodeTree, NodeListOperations) {
  TTestStatement owner(nullptr, nullptr);
  TvxSqlNodeList list(&owner);
  for (const char* t : {"a", "b", "c"}) {
    auto* v = new TTestValue(&owner);
    v->Text = t;
    list.Add(v);
  }
  EXPECT_EQ(Narrow(list.SQLText()), " a,  b,  c");
  EXPECT_EQ(list.IndexOf(list.snlGetItem(2)), 2);
  EXPECT_EQ(list.IndexOf(&owner), -1);

  // Clones of items are made under the list's parent; lists compare item by item.
  std::unique_ptr<TvxSqlNode> copy = list.Clone(&owner);
  auto* copied = static_cast<TvxSqlNodeList*>(copy.get());
  ASSERT_EQ(copied->snlGetCount(), 3);
  EXPECT_EQ(copied->snlGetItem(0)->GetParent(), &owner);
  EXPECT_TRUE(vxSqlNodeListsEqual(&list, copied));
  static_cast<TTestValue*>(copied->snlGetItem(1))->Text = "x";
  EXPECT_FALSE(list.IsEqual(copied));

  int reported = 0;
  list.EnumNodes([&](void*, TvxSqlNode*, void*) { ++reported; }, nullptr, nullptr, true);
  EXPECT_EQ(reported, 3);  // the items, not the list

  EXPECT_THROW(list.snlGetItem(3), EvxBaseException);
  list.Insert(0, new TTestValue(&owner));
  EXPECT_EQ(list.snlGetCount(), 4);
  list.Clear();
  EXPECT_EQ(list.snlGetCount(), 0);
}

TEST_F(SqlNodeTree, ColumnListFindsNamesIgnoringCase) {
  TTokens tk(u"\"Net Price\"");
  TvxColumnList list;
  list.Add("ID", nullptr);
  list.Add("", nullptr, tk[0]);
  auto* hidden = new TTestValue(nullptr);
  list.AddHidden("h", hidden);  // owned by the column
  EXPECT_EQ(list.IndexOf("id"), 0);
  EXPECT_EQ(list.IndexOf("net price"), 1);
  EXPECT_TRUE(list.Contains("H"));
  EXPECT_FALSE(list.Contains("x"));
  EXPECT_EQ(list.clGetItem(1)->coGetPositionText(), " at line 1, pos 1");
  EXPECT_TRUE(list.clGetItem(1)->coHasToken());
  EXPECT_EQ(list.clGetItem(0)->coGetFieldRef(), nullptr);
  list.Clear();
  EXPECT_EQ(list.clGetCount(), 0);
}

TEST_F(SqlNodeTree, InsertItemDefinesItsColumn) {
  TTokens tk(u"\"Qty\"");
  class TOwner : public TvxSqlColumnListOwner {
    VX_SQL_LOCK_NODE(TOwner, TvxSqlColumnListOwner)
   public:
    TOwner(TvxSqlNode* p, IvxSqlLockContainer* c) : TvxSqlColumnListOwner(p, c) {}
    void Assign(const TvxSqlNode&) override {}
    bool IsEqual(const TvxSqlNode*) const override { return false; }
    void GetSQL(std::u16string&) const override {}
    void EnumNodes(const TvxSqlEnumNodesCallback&, void*, void*, bool) override {}
    void Bind(int32_t, TvxSqlContext*) override {}
    int32_t Execute(TvxSqlContext*, uint8_t&, TvxAbstractCursor*&, int32_t&, int32_t&) override { return 0; }
    bool ReferencesTable(const std::string&) override { return false; }
    bool ReferencesColumn(const std::string&, const std::string&) override { return false; }
    bool Simplify() override { return false; }
    void Reset() override {}
  } owner(nullptr, nullptr);
  TvxSqlInsertItem item(&owner);
  item.Name.Token = tk[0];
  item.DefineColumn(&owner);
  ASSERT_EQ(owner.Columns->clGetCount(), 1);
  EXPECT_EQ(owner.Columns->clGetItem(0)->coGetName(), "Qty");
  EXPECT_EQ(owner.Columns->clGetItem(0)->Info, nullptr);
}

}  // namespace
