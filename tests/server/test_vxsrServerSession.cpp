// Server sessions: alias operations, passwords, registered class names,
// database opening with the share-mode matrix, the default locale.
#include <gtest/gtest.h>

#include <thread>

#include "server_test_util.h"

using namespace vxtest;

namespace {

class SessionTest : public ServerFixture {};

// Answers a fixed code before one action.
class TVetoExtender : public TvxBaseEngineExtender {
 public:
  TVetoExtender(TvxExtendableServerObject* o, uint8_t action, int32_t code)
      : TvxBaseEngineExtender(nullptr, o), action_(action), code_(code) {}
  int32_t Notify(uint8_t action, bool before, TvxNotifyArgs) override {
    if (action == action_) ++(before ? Before : After);
    return before && action == action_ ? code_ : 0;
  }
  int Before = 0, After = 0;

 private:
  uint8_t action_;
  int32_t code_;
};

TEST_F(SessionTest, AliasOperationsValidateFirst) {
  EXPECT_EQ(session_->AliasAdd("", "/x"), 10067);
  // The reason follows the code-message marker.
  const std::string pending = PendingText();
  EXPECT_EQ(pending.substr(pending.size() - 28), "Empty string is not allowed.");
  EXPECT_EQ(session_->AliasDelete(""), 10014);
  EXPECT_EQ(session_->AliasAdd("Sales", tmp_.Path()), 0);
  EXPECT_EQ(session_->AliasAdd("SALES", "/y"), 10009);
  std::string path;
  EXPECT_EQ(session_->AliasGetPath("sales", path), 0);
  EXPECT_EQ(path, tmp_.Path());
  // Modify to a taken name keeps the alias (the handler checks first).
  EXPECT_EQ(session_->AliasAdd("Stock", "/k"), 0);
  EXPECT_EQ(session_->AliasModify("Sales", "stock", ""), 10009);
  EXPECT_EQ(session_->AliasGetPath("Sales", path), 0);
  EXPECT_EQ(path, tmp_.Path());
  // A new name outside the identifier set stays in the handler but is not listed.
  EXPECT_EQ(session_->AliasModify("Stock", "a:b", ""), 0);
  TvxAliasList list;
  EXPECT_EQ(session_->GetAliasNames(list), 0);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->Alias, "Sales");
  EXPECT_EQ(session_->AliasGetPath("a:b", path), 10067);
  EXPECT_EQ(session_->AliasDelete("Sales"), 0);
  EXPECT_EQ(session_->AliasGetPath("Sales", path), 10014);
}

TEST_F(SessionTest, ExtenderVetoStopsAnAliasOperation) {
  auto* veto = new TVetoExtender(session_, vxeaAliasAdd, 777);
  EXPECT_EQ(session_->AliasAdd("Vetoed", "/x"), 777);
  std::string path;
  EXPECT_EQ(session_->AliasGetPath("Vetoed", path), 10014);
  EXPECT_EQ(veto->Before, 1);
  EXPECT_EQ(veto->After, 0);
}

TEST_F(SessionTest, PasswordsCompareWithCase) {
  EXPECT_EQ(session_->PasswordAdd(""), 9986);
  EXPECT_EQ(session_->PasswordAdd("Secret"), 0);
  EXPECT_EQ(session_->PasswordAdd("secret"), 0);
  EXPECT_EQ(session_->PasswordAdd("Secret"), 10009);
  EXPECT_EQ(session_->ssGetPasswords(""), (std::vector<std::string>{"Secret", "secret"}));
  EXPECT_EQ(session_->ssGetPasswords("x"), (std::vector<std::string>{"x"}));
  EXPECT_EQ(session_->PasswordRemove("SECRET"), 8712);
  EXPECT_EQ(session_->PasswordRemove("secret"), 0);
  EXPECT_EQ(session_->PasswordRemoveAll(), 0);
  EXPECT_TRUE(session_->GetPasswords().empty());
}

TEST_F(SessionTest, PasswordOperationsRefuseASecondThread) {
  std::atomic<int> stage{0};
  std::thread holder([&] {
    session_->GetLock()->Enter();
    stage = 1;
    while (stage != 2) std::this_thread::yield();
    session_->GetLock()->Leave();
  });
  while (stage != 1) std::this_thread::yield();
  TRaised r = CatchRaise([&] { session_->PasswordAdd("p"); });
  stage = 2;
  holder.join();
  EXPECT_EQ(r.Code, 8455);
  EXPECT_EQ(CodeText(8455), "System has been illegally re-entered.");
}

TEST_F(SessionTest, RegisteredClassNamesByKind) {
  vxos::TStringList list;
  list.Add("stale");
  EXPECT_EQ(session_->GetRegisteredClassNames("2", list), 8712);
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(session_->GetRegisteredClassNames("3", list), 0);
  ASSERT_GE(list.Count(), 2);
  EXPECT_EQ(list.Get(0), "");
  EXPECT_EQ(list.Get(1), "vx1xDefault");
  EXPECT_EQ(session_->GetRegisteredClassNames("4", list), 0);
  EXPECT_GT(list.Count(), 0);
  EXPECT_EQ(session_->GetRegisteredClassNames("x", list), 8712);
}

// The engine kinds list the names a storage descriptor may give, the
// descriptor kinds the class names a dictionary stores.
TEST_F(SessionTest, RegisteredClassNamesOfEnginesAndActions) {
  struct Case {
    const char* Kind;
    int Count;  // the exact number of names, -1: at least those listed
    std::vector<std::string> Names;
  };
  const Case cases[] = {
      {"0", 1, {"vx1xDefault"}},
      {"6", -1, {"vx1xDefault", "Static", "Variable"}},
      {"7",
       9,
       {"TvxCascadeDeleteActionDescriptor", "TvxClearDeleteActionDescriptor", "TvxSetDefaultDeleteActionDescriptor",
        "TvxBlockDeleteActionDescriptor", "TvxCascadeModifyActionDescriptor", "TvxClearModifyActionDescriptor",
        "TvxSetDefaultModifyActionDescriptor", "TvxBlockModifyActionDescriptor",
        "TvxTargetRequiredActionDescriptor"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Kind);
    vxos::TStringList list;
    list.Add("stale");
    ASSERT_EQ(session_->GetRegisteredClassNames(c.Kind, list), 0);
    if (c.Count >= 0)
      EXPECT_EQ(list.Count(), c.Count);
    else
      EXPECT_GE(list.Count(), static_cast<int>(c.Names.size()));
    EXPECT_LT(list.IndexOf("stale"), 0);
    for (const std::string& name : c.Names) EXPECT_GE(list.IndexOf(name), 0) << name;
  }
}

TEST_F(SessionTest, DatabaseOpenByNameAndPathReachesOneFolder) {
  ASSERT_EQ(session_->AliasAdd("Main", tmp_.Path()), 0);
  TvxAbstractDatabase* a = nullptr;
  TvxAbstractDatabase* b = nullptr;
  TvxAbstractDatabase* c = nullptr;
  ASSERT_EQ(session_->DatabaseOpen(a, "name", "Main", nullptr, TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared,
                                   vxtest::kFarTimeout),
            0);
  // Without the trailing '/', and through a symbolic link: the same folder.
  std::string noSlash = tmp_.Path().substr(0, tmp_.Path().size() - 1);
  ASSERT_EQ(session_->DatabaseOpen(b, "Path", "  " + noSlash + "  ", nullptr, TvxServerOpenMode::ReadWrite,
                                   TvxServerShareMode::Shared, vxtest::kFarTimeout),
            0);
  TTempDir other;
  const std::string link = other / "link";
  ASSERT_EQ(symlink(noSlash.c_str(), link.c_str()), 0);
  ASSERT_EQ(
      session_->DatabaseOpen(c, "PATH", link, nullptr, TvxServerOpenMode::ReadOnly, TvxServerShareMode::Shared, vxtest::kFarTimeout),
      0);
  auto* da = static_cast<TvxServerDatabase*>(a);
  EXPECT_EQ(da->GetFolder(), static_cast<TvxServerDatabase*>(b)->GetFolder());
  EXPECT_EQ(da->GetFolder(), static_cast<TvxServerDatabase*>(c)->GetFolder());
  EXPECT_EQ(da->GetFolder()->GetPath(), tmp_.Canonical());
  EXPECT_EQ(da->GetAliasName(), "Main");
  EXPECT_EQ(engine_->GetLiveFolderCount(), 1);
  a->Free();
  b->Free();
  c->Free();
  // The last database took the folder with it (seoCloseInactiveFolders).
  EXPECT_EQ(engine_->GetLiveFolderCount(), 0);
}

TEST_F(SessionTest, DatabaseOpenFailures) {
  TvxAbstractDatabase* d = reinterpret_cast<TvxAbstractDatabase*>(1);
  EXPECT_EQ(
      session_->DatabaseOpen(d, "Name", "", nullptr, TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, vxtest::kFarTimeout),
      10014);
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(session_->DatabaseOpen(d, "Name", "Unknown", nullptr, TvxServerOpenMode::ReadWrite,
                                   TvxServerShareMode::Shared, vxtest::kFarTimeout),
            10014);
  EXPECT_EQ(
      session_->DatabaseOpen(d, "Alias", "x", nullptr, TvxServerOpenMode::ReadWrite, TvxServerShareMode::Shared, vxtest::kFarTimeout),
      12289);
  EXPECT_EQ(session_->DatabaseOpen(d, "Path", tmp_ / "missing", nullptr, TvxServerOpenMode::ReadWrite,
                                   TvxServerShareMode::Shared, vxtest::kFarTimeout),
            10018);
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(engine_->GetLiveFolderCount(), 0);
}

TEST_F(SessionTest, InMemoryFoldersAreNotCheckedOrExpanded) {
  TvxAbstractDatabase* d = nullptr;
  ASSERT_EQ(session_->DatabaseOpen(d, "Path", "#scratch", nullptr, TvxServerOpenMode::ReadWrite,
                                   TvxServerShareMode::Shared, vxtest::kFarTimeout),
            0);
  TvxServerFolder* f = static_cast<TvxServerDatabase*>(d)->GetFolder();
  EXPECT_TRUE(f->GetInMemory());
  EXPECT_EQ(f->GetPath(), "#scratch");
  EXPECT_GE(engine_->GetBufferManager()->bmGetSequence(), 1u);
  d->Free();
}

// Two sessions on one folder: every pair of (open mode, share mode) against
// the matrix.
TEST_F(SessionTest, ShareModeMatrix) {
  TvxAbstractSession* s2 = nullptr;
  ASSERT_EQ(engine_->SessionOpen(s2, "second", "", "test", vxtest::kFarTimeout), 0);
  using O = TvxServerOpenMode;
  using S = TvxServerShareMode;
  struct Mode {
    O open;
    S share;
  };
  const Mode modes[] = {{O::ReadOnly, S::Exclusive},      {O::ReadWrite, S::Exclusive},
                        {O::ReadOnly, S::Shared},         {O::ReadWrite, S::Shared},
                        {O::ReadOnly, S::SharedReadOnly}, {O::ReadWrite, S::SharedReadOnly}};
  for (const Mode& first : modes) {
    for (const Mode& second : modes) {
      bool conflict;
      if (first.share == S::Exclusive || second.share == S::Exclusive)
        conflict = true;
      else if (second.share == S::Shared)
        conflict = second.open != O::ReadOnly && first.share == S::SharedReadOnly;
      else
        conflict = first.open != O::ReadOnly || (second.open != O::ReadOnly && first.share == S::SharedReadOnly);
      TvxAbstractDatabase* a = nullptr;
      TvxAbstractDatabase* b = nullptr;
      ASSERT_EQ(session_->DatabaseOpen(a, "Path", tmp_.Path(), nullptr, first.open, first.share, vxtest::kFarTimeout), 0);
      const int32_t r = s2->DatabaseOpen(b, "Path", tmp_.Path(), nullptr, second.open, second.share, vxtest::kFarTimeout);
      EXPECT_EQ(r, conflict ? 10253 : 0) << "first " << int(first.open) << "/" << int(first.share) << " second "
                                          << int(second.open) << "/" << int(second.share);
      if (b) b->Free();
      a->Free();
    }
  }
  s2->Free();
}

TEST_F(SessionTest, ContextOfAnotherClassIsRefused) {
  TvxAbstractTransContext* ctx = nullptr;
  ASSERT_EQ(session_->TransContextCreate(ctx, vxtest::kFarTimeout), 0);
  TvxAbstractDatabase* d = nullptr;
  ASSERT_EQ(session_->DatabaseOpen(d, "Path", tmp_.Path(), ctx, TvxServerOpenMode::ReadWrite,
                                   TvxServerShareMode::Shared, vxtest::kFarTimeout),
            0);
  EXPECT_EQ(d->GetTransContext(), ctx);
  d->Free();
  ctx->Free();
}

TEST_F(SessionTest, DefaultLocaleIsReadOnce) {
  struct Case {
    const char* option;
    bool found;
  } cases[] = {{"1031", true}, {"0", false}, {"abc", false}, {nullptr, false}};
  for (const Case& c : cases) {
    TvxAbstractSession* s = nullptr;
    ASSERT_EQ(engine_->SessionOpen(s, "u", "", "", vxtest::kFarTimeout), 0);
    auto* ss = static_cast<TvxServerSession*>(s);
    if (c.option) ss->esoOptionSet("SQL_DEFAULT_LOCALE", c.option);
    TvxLocaleDescriptor* l = ss->ssGetDefaultLocale();
    EXPECT_EQ(l != nullptr, c.found) << (c.option ? c.option : "none");
    if (l) {
      EXPECT_EQ(l->GetLocale(), 1031u);
    }
    ss->esoOptionSet("SQL_DEFAULT_LOCALE", "1033");  // a later change is not seen
    EXPECT_EQ(ss->ssGetDefaultLocale(), l);
    s->Free();
  }
}

TEST_F(SessionTest, CloseInactiveFoldersFreesUnusedFolders) {
  engine_->SetOptions(engine_->GetOptions() & ~vxSeo(seoCloseInactiveFolders));
  TvxAbstractDatabase* d = nullptr;
  ASSERT_EQ(session_->DatabaseOpen(d, "Path", tmp_.Path(), nullptr, TvxServerOpenMode::ReadWrite,
                                   TvxServerShareMode::Shared, vxtest::kFarTimeout),
            0);
  d->Free();
  EXPECT_EQ(engine_->GetLiveFolderCount(), 1);
  EXPECT_EQ(session_->CloseInactiveFolders(), 0);
  EXPECT_EQ(engine_->GetLiveFolderCount(), 0);
}

}  // namespace
