#include <gtest/gtest.h>

#include <fstream>

#include "KelBaseClasses.h"
#include "app_test_support.h"
#include "kpApplication.h"

using namespace apptest;

namespace {

TEST(KelBaseClasses, SortObjectDirectionsAndLastPlaces) {
  TSortObject s;
  EXPECT_EQ(s.CompareIntegers(1, 2, false), -1);
  s.Ascending = false;
  EXPECT_EQ(s.CompareIntegers(1, 2, false), 1);
  EXPECT_EQ(s.CompareIntegers(0, 5, true), 1);  // zero last whatever the direction
  EXPECT_EQ(s.CompareIntegers(5, 0, true), -1);
  EXPECT_EQ(s.CompareTexts("", "a", true), 1);
  EXPECT_EQ(s.CompareTexts("a", "B", false), 1);  // descending
  s.Ascending = true;
  EXPECT_EQ(s.CompareTexts("a", "B", false), -1);
  EXPECT_EQ(s.CompareTexts("abc", "ABC", false), 0);
  // UTF-8 texts compare as their characters.
  EXPECT_EQ(s.CompareTexts("čaj účet", "ČAJ ÚČET", false), 0);
  EXPECT_EQ(s.CompareTexts("Ťuk", "tava", false), 1);  // Ť sorts with T, not by its UTF-8 bytes
}

TEST(KelBaseClasses, DebugSwitchSpellings) {
  for (const char* p : {"/DEBUG", "\"/debug\"", "/Debug"}) {
    KelCommandLine() = {"/X", p};
    EXPECT_TRUE(IsDebugSwitch()) << p;
  }
  KelCommandLine() = {"/DEBUGX", "DEBUG"};
  EXPECT_FALSE(IsDebugSwitch());
  KelCommandLine().clear();
}

TEST(KelBaseClasses, SecondInstanceFindsTheMutexAndPostsToTheWindow) {
  const std::string name = "KelmoraTest" + std::to_string(getpid());
  std::vector<uint32_t> received;
  const kpHwnd w = kpRegisterWindow("TFM_TestChecker", [&](uint32_t m, uintptr_t, intptr_t) { received.push_back(m); });
  EXPECT_TRUE(CheckSingleInstance(name, "TFM_TestChecker"));
  EXPECT_FALSE(CheckSingleInstance(name, "TFM_TestChecker"));
  kpApplication().ProcessMessages();
  EXPECT_EQ(received, std::vector<uint32_t>{1367});
  kpUnregisterWindow(w);
  kpReleaseInstanceMutexes();
  EXPECT_TRUE(CheckSingleInstance(name, ""));
  kpReleaseInstanceMutexes();
}

TEST(KelBaseClasses, ProfileVersionAndConnectionString) {
  TKelBaseProfil p;
  std::vector<std::string> messages;
  p.OnMessage = [&](const std::string& m) { messages.push_back(m); };
  p.Name = "Firma";
  p.Version = 5099;
  EXPECT_FALSE(p.CheckVersion(false));
  EXPECT_TRUE(messages.empty());
  EXPECT_FALSE(p.CheckVersion(true));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "Neplatná verze profilu Firma (5099). Požadovaná verze je 5100.");
  p.Version = 5100;
  EXPECT_TRUE(p.CheckVersion(true));
  p.SetConnectionString("LOCAL://Local server\\FIRMA");
  EXPECT_EQ(p.Alias, "FIRMA");
  p.Init(3, "N", "PIPE://S\\OTHER");
  EXPECT_EQ(p.Alias, "FIRMA");  // Init leaves Alias alone
  TKelBaseProfilList list;
  list.Append(std::make_unique<TKelBaseProfil>())->Assign(p);
  EXPECT_FALSE(list.AnySelected());
  list.Items(0)->Selected = true;
  EXPECT_TRUE(list.AnySelected());
  EXPECT_EQ(list.Items(0)->Number, 3);
  EXPECT_FALSE(list.Items(0)->OnMessage);  // events are not copied
  TKelBaseProfilList copy;
  copy.AssignFrom(list);
  EXPECT_EQ(copy.Count(), 1);
  copy.RemoveItem(copy.Items(0));
  EXPECT_EQ(copy.Count(), 0);
}

TEST(KelBaseClasses, LogFileLines) {
  TTempDir tmp;
  TKelBaseManager m;
  m.WriteLogFile("nothing without a name");
  m.LogFileName = tmp.Path() + "/run.log";
  m.WriteLogFile("first");
  m.WriteLogFile("");
  m.LogToFile("second");
  std::ifstream in(m.LogFileName);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].size(), std::string("dd.mm.yyyy hh:mm:ss  first").size());
  EXPECT_EQ(lines[0].substr(2, 1), ".");
  EXPECT_EQ(lines[0].substr(19), "  first");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2].substr(19), "  second");
  m.LogFileName = tmp.Path() + "/no/such/dir/run.log";
  EXPECT_THROW(m.WriteLogFile("x"), std::system_error);
}

TEST(KelBaseClasses, SubjectItemsCopyThemselves) {
  TNamedSubjectList list;
  auto item = list.CreateItem();
  auto* named = static_cast<TNamedSubjectItem*>(item.get());
  named->Key1 = 1;
  named->Key2 = 2;
  named->Name = "N";
  list.Add(std::move(item));
  TNamedSubjectList copy;
  copy.AssignFrom(list);
  auto* c = static_cast<TNamedSubjectItem*>(copy.Items(0));
  EXPECT_EQ(c->Key1, 1);
  EXPECT_EQ(c->GetText(), "N");
  c->Clear();
  EXPECT_EQ(c->Key2, 0);
  EXPECT_EQ(c->Name, "");
}

}  // namespace
