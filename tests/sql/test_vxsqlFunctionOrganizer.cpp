// Function resolvers and hubs: lookups through the server-wide hub and a
// database hub, enabling and disabling built-ins, memberships, stored
// routines written to and read back from the catalogue, triggers, and the
// lookup the node base's identifier resolution uses.
#include <gtest/gtest.h>

#include "../server/server_test_util.h"
#include "../sqlbase/sqlbase_test_util.h"
#include "vxsqlBaseStream.h"
#include "vxsqlBuiltinFuncs.h"
#include "vxsqlFunctionOrganizer.h"
#include "vxsqlPSMDictionary.h"
#include "vxsqlProxies.h"

using namespace sqltest;

namespace {

// The raw message of the engine exception `f` raised.
std::string Why(const std::function<void()>& f) {
  try {
    f();
  } catch (const EvxBaseException& e) {
    return e.GetRawMessage();
  }
  return "(nothing raised)";
}

// A stored function stand-in: answers its tag; counts its releases.
class TStoredFunc : public TvxSqlAbstractFunc {
  VX_SQL_LOCK_NODE(TStoredFunc, TvxSqlAbstractFunc)
 public:
  TStoredFunc(TvxSqlNode* p, IvxSqlLockContainer* c) : TvxSqlAbstractFunc(p, c) { ResultType = vxtNullString; }
  std::string Tag;
  static inline int Released = 0;
  int32_t safGetParamCount() override { return 0; }
  uint8_t safGetParamType(int32_t) override { return 0; }
  bool safIsStoredFunction() override { return true; }
  void safEvaluate(TvxVariantList*, TvxSqlFieldRef*, TvxVariant& result, TvxSqlContext*) override {
    result = TvxVariant(vxStringToWideString(Tag));
  }
  void safRelease() override {
    ++Released;
    delete this;
  }
  void Assign(const TvxSqlNode& s) override {
    snCheckAssign(s);
    Tag = static_cast<const TStoredFunc&>(s).Tag;
  }
  bool IsEqual(const TvxSqlNode* o) const override {
    return o && &o->GetClassInfo() == &GetClassInfo() && static_cast<const TStoredFunc*>(o)->Tag == Tag;
  }
  void LoadFromStream(TvxSqlPSMReader& r) override { Tag = r.ReadString(); }
  void SaveToStream(TvxSqlPSMWriter& w) const override { w.WriteString(Tag); }
  void GetSQL(std::u16string& t) const override { t = u"CREATE FUNCTION"; }
  void EnumNodes(const TvxSqlEnumNodesCallback& cb, void* u, void* d, bool) override { cb(u, this, d); }
  void Bind(int32_t, TvxSqlContext*) override {}
  int32_t Execute(TvxSqlContext*, uint8_t&, TvxAbstractCursor*&, int32_t&, int32_t&) override { return 0; }
  bool ReferencesTable(const std::string&) override { return false; }
  bool ReferencesColumn(const std::string&, const std::string&) override { return false; }
  bool Simplify() override { return false; }
  void Reset() override {}
};

class TStoredProc : public TTestStatement {
  VX_SQL_LOCK_NODE(TStoredProc, TTestStatement)
 public:
  using TTestStatement::TTestStatement;
};

void StartFunctions() {
  StartSql();
  static bool registered = false;
  if (!registered) {
    registered = true;
    RegisterSqlNodeClass(TStoredFunc::NodeClass());
    RegisterSqlNodeClass(TStoredProc::NodeClass());
  }
  vxSqlClassRefs.CreateRoutine[0] = &TStoredFunc::ClassInfo();
  vxSqlClassRefs.CreateRoutine[1] = &TStoredProc::ClassInfo();
}

TvxInternalSqlFunctionResolver* Internal() { return vxServerWideResolverHub()->GetInternalResolver(); }

TEST(SqlFunctionResolvers, BuiltinsByNameEnableAndSave) {
  StartFunctions();
  TvxServerWideResolverHub* hub = vxServerWideResolverHub();
  ASSERT_NE(hub, nullptr);
  EXPECT_EQ(hub->GetDisplayName(), "SQL Function Resolver");
  EXPECT_EQ(Internal()->EntryCount(), 44);
  TvxBaseSqlFunctionResolver* who = nullptr;
  TvxSqlRootNode* upper = hub->FindFunction(u"upper", who);
  ASSERT_NE(upper, nullptr);
  EXPECT_TRUE(upper->InheritsFrom(TsfUPPER::ClassInfo()));
  EXPECT_EQ(who, hub);  // a hub reports itself
  EXPECT_EQ(static_cast<TvxSqlAbstractFunc*>(upper)->FunctionName, u"UPPER");
  EXPECT_EQ(hub->FindFunction(u"ATN2", who), hub->FindFunction(u"atn2", who));
  EXPECT_NE(hub->FindFunction(u"ATAN2", who), hub->FindFunction(u"ATN2", who));  // one instance per name
  EXPECT_EQ(hub->FindFunction(u"NOSUCH", who), nullptr);

  std::vector<std::string> saved;
  Internal()->SaveEnabled(saved);
  ASSERT_EQ(saved.size(), 44u);
  for (const std::string& line : saved) EXPECT_EQ(line.substr(line.size() - 2), "=1") << line;
  EXPECT_NE(std::find(saved.begin(), saved.end(), "ABS=1"), saved.end());

  Internal()->DisableAll();
  EXPECT_EQ(hub->FindFunction(u"UPPER", who), nullptr);
  Internal()->EnableAll();
  EXPECT_NE(hub->FindFunction(u"UPPER", who), nullptr);
  std::vector<std::string> without;
  for (const std::string& line : saved)
    if (line != "UPPER=1") without.push_back(line == "PI=1" ? "PI=0" : line);
  Internal()->LoadEnabled(without);
  EXPECT_EQ(hub->FindFunction(u"UPPER", who), nullptr);
  EXPECT_EQ(hub->FindFunction(u"PI", who), nullptr);
  EXPECT_NE(hub->FindFunction(u"LOWER", who), nullptr);
  Internal()->EnableAll();

  EXPECT_EQ(Why([] { Internal()->RemoveInternalFunction(u"NOSUCH"); }), "Function NOSUCH does not exist");
  // A second registration of a known name keeps the first entry.
  TvxSqlRootNode* abs = hub->FindFunction(u"ABS", who);
  Internal()->AddInternalFunction(u"abs", std::make_unique<TsfPI>());
  EXPECT_EQ(hub->FindFunction(u"ABS", who), abs);
}

TEST(SqlFunctionResolvers, MembershipsGoBothWays) {
  StartFunctions();
  auto* hub = new TvxBaseResolverHub(nullptr);
  auto* other = new TvxBaseResolverHub(nullptr);
  auto* member = new TvxInternalSqlFunctionResolver(nullptr);
  TvxBaseResolverHub::AddResolver(hub, member);
  TvxBaseResolverHub::AddResolver(hub, member);
  TvxBaseResolverHub::AddResolver(other, member);
  EXPECT_EQ(hub->MemberCount(), 1);
  EXPECT_EQ(member->bsfrGetHubs().size(), 2u);
  std::vector<TvxBaseSqlFunctionResolver*> seen;
  TvxBaseResolverHub::AddResolver(other, hub);
  other->EnumResolvers([&](TvxBaseSqlFunctionResolver* r, void*) { seen.push_back(r); }, nullptr);
  EXPECT_EQ(seen, (std::vector<TvxBaseSqlFunctionResolver*>{member, hub, member}));
  hub->Free();  // leaves `other` and lets its member go
  EXPECT_EQ(member->bsfrGetHubs().size(), 1u);
  EXPECT_EQ(other->MemberCount(), 1);
  member->Free();  // leaves `other`
  EXPECT_EQ(other->MemberCount(), 0);
  other->Free();
  EXPECT_EQ(hub == nullptr, false);
}

class SqlStoredRoutines : public vxtest::ServerFixture {
 protected:
  void SetUp() override {
    vxtest::ServerFixture::SetUp();
    StartFunctions();
    Folder();
    ASSERT_NE(database_, nullptr);
    proxy_ = std::make_unique<TvxSqlDatabaseProxy>(database_, 0, 2048);
    resolvers_ = vxSqlCatalogueResolvers(proxy_.get());
    ASSERT_NE(resolvers_, nullptr);
  }
  void TearDown() override {
    proxy_.reset();
    vxtest::ServerFixture::TearDown();
  }
  void StoreFunction(const std::u16string& name, const std::string& tag) {
    TStoredFunc f(nullptr, nullptr);
    f.Tag = tag;
    resolvers_->StoredProcs->StoreFunction(proxy_.get(), name, &f, u"CREATE FUNCTION " + name, u"about");
  }
  std::unique_ptr<TvxSqlDatabaseProxy> proxy_;
  TvxSqlCatalogueResolvers* resolvers_ = nullptr;
};

TEST_F(SqlStoredRoutines, DatabaseHubAsksBuiltinsFirstThenTheCatalogue) {
  EXPECT_EQ(vxSqlCatalogueResolvers(proxy_.get()), resolvers_);  // made once
  EXPECT_EQ(vxSqlResolverHubFor(proxy_.get()), resolvers_->Hub);
  EXPECT_EQ(vxSqlResolverHubFor(nullptr), vxServerWideResolverHub());
  EXPECT_EQ(resolvers_->Hub->GetMember(0), vxServerWideResolverHub());
  EXPECT_EQ(resolvers_->Hub->GetMember(1), resolvers_->StoredProcs);

  StoreFunction(u"Twice", "stored");
  StoreFunction(u"ABS", "shadowed");
  TvxBaseSqlFunctionResolver* who = nullptr;
  TvxSqlRootNode* abs = resolvers_->Hub->FindFunction(u"ABS", who);
  ASSERT_NE(abs, nullptr);
  EXPECT_TRUE(abs->InheritsFrom(TsfABS::ClassInfo()));  // a built-in hides a stored routine

  // Every lookup reads a new tree the caller owns and gives back.
  const int released = TStoredFunc::Released;
  TvxSqlRootNode* a = resolvers_->Hub->FindFunction(u"Twice", who);
  TvxSqlRootNode* b = resolvers_->Hub->FindFunction(u"Twice", who);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(static_cast<TStoredFunc*>(a)->Tag, "stored");
  static_cast<TvxSqlAbstractFunc*>(a)->safRelease();
  static_cast<TvxSqlAbstractFunc*>(b)->safRelease();
  EXPECT_EQ(TStoredFunc::Released, released + 2);

  // Storing the same name again is refused by the catalogue and adds no row.
  EXPECT_NE(Raised([&] { StoreFunction(u"Twice", "again"); }), "(nothing raised)");
  EXPECT_EQ(proxy_->GetCatalogue()->List(TvxSqlPSMDictionary::rkFunction),
            (std::vector<std::string>{"ABS", "Twice"}));
}

TEST_F(SqlStoredRoutines, LoadRoutinePrefersProceduresAndReportsMissing) {
  StoreFunction(u"Both", "function");
  TStoredProc p(nullptr, nullptr);
  p.Text = "procedure";
  resolvers_->StoredProcs->StoreProcedure(proxy_.get(), u"Both", &p, u"CREATE PROCEDURE Both", u"");
  std::unique_ptr<TvxSqlRootNode> node(resolvers_->StoredProcs->LoadRoutine(proxy_.get(), u"Both", false));
  ASSERT_NE(node, nullptr);
  EXPECT_TRUE(node->InheritsFrom(TStoredProc::ClassInfo()));
  EXPECT_EQ(resolvers_->StoredProcs->LoadRoutine(proxy_.get(), u"Missing", true), nullptr);
  EXPECT_EQ(Why([&] { resolvers_->StoredProcs->LoadRoutine(proxy_.get(), u"Missing", false); }),
            "A stored procedure with the name Missing does not exist");
  resolvers_->StoredProcs->DropProcedure(proxy_.get(), u"Both");
  std::unique_ptr<TvxSqlNode> fn(resolvers_->StoredProcs->LoadRoutine(proxy_.get(), u"Both", false));
  EXPECT_TRUE(fn->InheritsFrom(TStoredFunc::ClassInfo()));
  // A stored node of another class than the kind's is refused.
  TStoredProc wrong(nullptr, nullptr);
  resolvers_->StoredProcs->StoreFunction(proxy_.get(), u"Wrong", &wrong, u"", u"");
  EXPECT_EQ(Why([&] { resolvers_->StoredProcs->LoadRoutine(proxy_.get(), u"Wrong", false); }),
            "Invalid class typecast");
  resolvers_->StoredProcs->RemoveFunction(proxy_.get(), u"Wrong");
  EXPECT_FALSE(proxy_->GetCatalogue()->FunctionExists("Wrong"));
}

TEST_F(SqlStoredRoutines, TriggersAreStoredAndDropped) {
  TTestStatement t(nullptr, nullptr);
  t.Text = "trigger body";
  resolvers_->Triggers->StoreTrigger(proxy_.get(), u"OnOrders", &t, u"CREATE TRIGGER", u"", "Orders");
  EXPECT_EQ(proxy_->GetCatalogue()->TriggersForTable("Orders"), (std::vector<std::string>{"OnOrders"}));
  resolvers_->Triggers->DropTrigger(proxy_.get(), u"OnOrders");
  EXPECT_FALSE(proxy_->GetCatalogue()->TriggerExists("OnOrders"));
  EXPECT_EQ(Why([&] { resolvers_->Triggers->DropTrigger(proxy_.get(), u"OnOrders"); }),
            "Trigger OnOrders was not found");
  EXPECT_TRUE(resolvers_->Triggers->bsfrGetHubs().empty());  // in no hub
}

TEST_F(SqlStoredRoutines, IdentifierResolutionCallsFunctions) {
  StoreFunction(u"Greeting", "hello");
  TTestStatement stmt(nullptr, nullptr);
  stmt.srnSetDatabaseProxy(proxy_.get());
  // A stored function without arguments.
  TvxSqlFieldRef greet(&stmt);
  greet.sfrSetFieldName("Greeting");
  TvxVariant v;
  greet.GetValue(nullptr, v);
  EXPECT_EQ(v.AsOleStr(), u"hello");
  // A built-in with an argument.
  TvxSqlFieldRef up(&stmt);
  up.sfrSetFieldName("upper");
  auto* arg = new TTestValue(&up);
  arg->Value = TvxVariant(u"abc");
  arg->Type = vxtNullString;
  up.AddArgument(arg);
  up.GetValue(nullptr, v);
  EXPECT_EQ(v.AsOleStr(), u"ABC");
  EXPECT_EQ(up.GetResultType(nullptr), vxtNullString);
  // A stored procedure named as a value is refused (and the tree read for
  // the lookup is freed: the sanitizer build reports a leak otherwise).
  TStoredProc p(nullptr, nullptr);
  resolvers_->StoredProcs->StoreProcedure(proxy_.get(), u"Proc", &p, u"", u"");
  TvxSqlFieldRef proc(&stmt);
  proc.sfrSetFieldName("Proc");
  EXPECT_EQ(Why([&] { proc.GetValue(nullptr, v); }), "Stored procedures can not be called this way");
}

}  // namespace
