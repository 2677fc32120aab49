// Tests of the programs under X11: brenvik's window and the boxes of both
// programs on an Xvfb display of the test's own, driven with xdotool, with
// screenshots kept in the build tree; a second brenvik in another process;
// and the same scenario on the console without a display.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "KelSysUtils.h"
#include "TolvaneForm.h"
#include "UpgExtBaseWindow.h"
#include "app_test_support.h"
#include "kpFltkWindows.h"
#include "vxServerProcess.h"
#include "vxosSharedMemory.h"
// After every other header: Xlib's macros (None, Above, Status) clash with
// their names.
#include <FL/Fl.H>
#include <FL/Fl_Browser.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_PNG_Image.H>
#include <FL/Fl_Tabs.H>
#include <FL/Fl_Window.H>
#include <FL/x.H>

extern char** environ;

using namespace apptest;

namespace {

const std::string kCaption = "Převod dat modulu Checker";

// ---- the display and the programs the tests start ----------------------------------------------

// One Xvfb for the test process, on a free display (-displayfd), ended
// with the process.
class TXvfb {
 public:
  TXvfb() {
    int fds[2];
    if (pipe(fds) != 0) {
      error_ = "no pipe";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 4);
    const char* argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp", nullptr};
    const int r = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (r != 0) {
      error_ = "Xvfb is not installed (apt-get install xvfb)";
      pid_ = 0;
      close(fds[0]);
      return;
    }
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    while (poll(&p, 1, 20000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) {
      error_ = "Xvfb did not start";
      return;
    }
    display_ = ":" + number;
  }
  ~TXvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& Display() const { return display_; }
  const std::string& Error() const { return error_; }

 private:
  pid_t pid_ = 0;
  std::string display_, error_;
};

TXvfb& Xvfb() {
  static TXvfb xvfb;
  return xvfb;
}

// Runs the events of the window system and the posted messages.
void Pump() {
  Fl::wait(0.02);
  kpApplication().ProcessMessages();
}

// Starts `sh -c script` (the test's environment: its DISPLAY and object
// folder); stdout goes to `out` when given.
pid_t Spawn(const std::string& script, const std::string& out = "") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!out.empty()) posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The child gets no other file of this process: an inherited table file
  // would keep its lock, and the profile would look in use.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
  pid_t pid = 0;
  const int r = posix_spawnp(&pid, "sh", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  return r == 0 ? pid : -1;
}

// Waits for the child while the window system runs; its exit status, -1
// when it did not end within the guard (it is then killed).
int WaitPumping(pid_t pid, int guardSeconds = 60) {
  if (pid <= 0) return -1;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(guardSeconds);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    if (kpWindowSystem())
      Pump();
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RunPumping(const std::string& script, const std::string& out = "") { return WaitPumping(Spawn(script, out)); }

// Pumps until `done` or the guard; answers `done()`.
template <class F>
bool PumpUntil(F done, int guardSeconds = 20) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(guardSeconds);
  while (!done() && std::chrono::steady_clock::now() < until) Pump();
  return done();
}

std::string ReadFile(const std::string& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Quote(const std::string& text) { return "'" + text + "'"; }

// The top-level windows of the display, bottom first.
std::vector<Window> Stacking() {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  std::vector<Window> out;
  if (XQueryTree(fl_display, RootWindow(fl_display, fl_screen), &root, &parent, &children, &n)) {
    out.assign(children, children + n);
    XFree(children);
  }
  return out;
}

bool IsAbove(Window a, Window b) {
  const auto s = Stacking();
  const auto ia = std::find(s.begin(), s.end(), a), ib = std::find(s.begin(), s.end(), b);
  return ia != s.end() && ib != s.end() && ia > ib;
}

// A screenshot of the whole display as PNG; its pixels.
struct TShot {
  std::unique_ptr<Fl_PNG_Image> Image;
  // How many pixels of the rectangle satisfy `match` (r, g, b).
  template <class F>
  int Count(int x, int y, int w, int h, F match) const {
    const int d = Image->d(), line = Image->ld() ? Image->ld() : Image->w() * d;
    const auto* data = reinterpret_cast<const unsigned char*>(Image->data()[0]);
    int n = 0;
    for (int j = std::max(y, 0); j < std::min(y + h, Image->h()); ++j)
      for (int i = std::max(x, 0); i < std::min(x + w, Image->w()); ++i) {
        const unsigned char* p = data + j * line + i * d;
        if (match(p[0], p[1], p[2])) ++n;
      }
    return n;
  }
};

bool Red(int r, int g, int b) { return r >= 200 && g <= 70 && b <= 70; }
bool GreyText(int r, int g, int b) {
  return std::abs(r - 109) <= 24 && std::abs(g - 109) <= 24 && std::abs(b - 109) <= 24 && r == g && g == b;
}

// Writes the id of the shown window titled `caption` once it appears (a
// minute at most; xdotool's search gives up when a window goes while it
// looks, so it is asked again).
std::string FindWindowScript(const std::string& caption) {
  return "for i in $(seq 300); do xdotool search --onlyvisible --name " + Quote("^" + caption + "$") +
         " 2>/dev/null | head -n 1 | grep . && exit 0; sleep 0.2; done; exit 1";
}

// Clicks the OK button of the box titled `caption` once it appears; a
// screenshot of the display with the box goes to `shot` first when given.
std::string DismissBoxScript(const std::string& caption, const std::string& shot = "") {
  std::string s = "id=$(" + FindWindowScript(caption) + "); [ -n \"$id\" ] || exit 3; sleep 0.5; ";
  if (!shot.empty()) s += "import -window root " + Quote(shot) + " || exit 4; ";
  s += "eval \"$(xdotool getwindowgeometry --shell $id)\"; "
       "xdotool mousemove $((X + WIDTH - 58)) $((Y + HEIGHT - 27)) click 1";
  return s;
}

// A test with a display: Xvfb, the window system, an object folder of its
// own (the single-instance mutex), and a guard that closes every window
// when a step hangs in a dialog.
class XvfbTest : public ::testing::Test {
 public:
  void SetUp() override {
    if (Xvfb().Display().empty()) GTEST_SKIP() << "Xvfb cannot start: " << Xvfb().Error();
    setenv("DISPLAY", Xvfb().Display().c_str(), 1);
    ASSERT_TRUE(kpFltkOpen());
    savedFolder = vxos::KernelObjectFolder();
    vxos::SetKernelObjectFolder(tmp.Sub("objects"));
    setenv("KELMORA_OBJECT_FOLDER", vxos::KernelObjectFolder().c_str(), 1);
    Fl::add_timeout(150, Guard);
  }
  void TearDown() override {
    Fl::remove_timeout(Guard);
    kpReleaseInstanceMutexes();
    kpFltkClose();
    if (!savedFolder.empty()) vxos::SetKernelObjectFolder(savedFolder);
    unsetenv("KELMORA_OBJECT_FOLDER");
    unsetenv("DISPLAY");
  }
  // The display as it was goes to hung.png; every window is hidden, which
  // ends the loops that wait for them.
  static void Guard(void*) {
    ADD_FAILURE() << "a window step hung: the display is in " << Artefact("hung.png")
                  << "; every window is closed";
    std::system(("import -window root " + Artefact("hung.png")).c_str());
    std::vector<Fl_Window*> shown;
    for (Fl_Window* w = Fl::first_window(); w; w = Fl::next_window(w)) shown.push_back(w);
    for (Fl_Window* w : shown) w->hide();
  }
  static std::string Artefact(const std::string& name) { return std::string(VX_ARTEFACT_DIR) + "/" + name; }

  TTempDir tmp;
  std::string savedFolder;
};

// ---- the upgrade checker's window, in this process ----------------------------------------------

// A profile with the module is offered for an upgrade: ticked, its module
// version 51.0 painted bold and red (UpgradeWanted); the test's upgrade
// step succeeds.
class TWinProfil : public TTolvanProfil {
 public:
  void MarkModuleState() override {
    TTolvanProfil::MarkModuleState();
    UpgradeWanted = ModulePresent;
    ModuleVersion = ModulePresent ? 5100 : -1;
  }
};
class TWinProfilList : public TTolvanProfilList {
 public:
  using TTolvanProfilList::TTolvanProfilList;
  std::unique_ptr<TKelBaseProfil> CreateItem() override { return std::make_unique<TWinProfil>(); }
};
// The profiles P1 "Účetnictví 2024" and P3 "Mzdy" lack the module, P2
// "Sklad" has it. They are made when the lists are first loaded, through the
// engine object the window connected (the server engine that /PROTOCOL=3
// started, or a vxServer); profiles with the module stay.
class TWinManager : public TTolvanManager {
 public:
  explicit TWinManager(std::string root) : root_(std::move(root)) {}
  std::unique_ptr<TUpgExtBaseProfilList> CreateProfileList() override {
    return std::make_unique<TWinProfilList>(Engine.get());
  }
  void LoadProfileList() override {
    if (!made_) {
      made_ = true;
      MakeProfile(*Engine, root_, "P1", 1, "Účetnictví 2024", 0, 5100, false);
      MakeProfile(*Engine, root_, "P2", 2, "Sklad", 0, 5100, true);
      MakeProfile(*Engine, root_, "P3", 3, "Mzdy", 0, 5100, false);
    }
    TTolvanManager::LoadProfileList();
  }
  void FilterProfiles() override { TUpgExtBaseManager::FilterProfiles(); }

 private:
  std::string root_;
  bool made_ = false;
};
class TWinForm : public TFM_UpgExtChecker {
 public:
  explicit TWinForm(std::string root) : root_(std::move(root)) {}
  TUpgExtBaseManager* CreateManager() override {
    auto m = std::make_unique<TWinManager>(root_);
    m->Init();
    manager_ = std::move(m);
    return manager_.get();
  }
  void WMInstance() override {
    ++InstanceMessages;
    TFM_UpgExtChecker::WMInstance();
  }
  int InstanceMessages = 0;

 private:
  std::string root_;
};

// The program's folder with the module's sample table.
struct TProgramFolder {
  explicit TProgramFolder(TTempDir& tmp) : saved(kpApplication().GetExeName()) {
    kpApplication().SetExeName(tmp.Sub("bin") + "/brenvik");
    std::ofstream(tmp.Sub("bin/Samples/$Checker") + "/CHECK_SITESET.vx1") << "sample";
  }
  ~TProgramFolder() { kpApplication().SetExeName(saved); }
  std::string saved;
};

class BrenvikWindowTest : public XvfbTest {
 public:
  // Opens the window as "/PROTOCOL=3 /INSTALL" starts it (or `commandLine`):
  // both lists.
  static void OpenInstallWindow(TWinForm& form, TUpgExtBaseWindow& window,
                                std::vector<std::string> commandLine = {"/PROTOCOL=3", "/INSTALL"}) {
    KelCommandLine() = std::move(commandLine);
    window.Open();
    KelCommandLine().clear();
    ASSERT_FALSE(form.Closed);
  }
  // Ticks the item of the new list by a click on its tick box.
  static void TickNewItem(TWinForm& form, TUpgExtBaseWindow& window, int index) {
    int x = 0, y = 0, w = 0, h = 0;
    ASSERT_TRUE(kpProfileItemRect(window.NewList(), index, x, y, w, h));
    ASSERT_EQ(RunPumping("xdotool mousemove " + std::to_string(window.Window()->x() + x + 8) + " " +
                         std::to_string(window.Window()->y() + y + 8) + " click 1"),
              0);
    EXPECT_TRUE(PumpUntil([&] { return form.LX_ProfilesNew.Items[static_cast<std::size_t>(index)].Checked; }));
    EXPECT_TRUE(window.RunButton()->active());
  }
  // Presses "Převod dat"; the information box that follows is dismissed by
  // a second xdotool (a screenshot with the box goes to `shot`), and the
  // window closes after the successful run. The box's text and the log
  // page are checked: P1 was installed.
  static void RunAndDismissTheBox(TWinForm& form, TUpgExtBaseWindow& window, TBoxes& boxes,
                                  const std::string& shot) {
    std::filesystem::remove(shot);
    const pid_t dismiss = Spawn(DismissBoxScript("Oznámení", shot));
    const int bx = window.Window()->x() + window.RunButton()->x() + window.RunButton()->w() / 2;
    const int by = window.Window()->y() + window.RunButton()->y() + window.RunButton()->h() / 2;
    EXPECT_EQ(RunPumping("xdotool mousemove " + std::to_string(bx) + " " + std::to_string(by) + " click 1"), 0);
    EXPECT_EQ(WaitPumping(dismiss), 0);
    EXPECT_TRUE(PumpUntil([&] { return form.Closed; }));
    EXPECT_FALSE(window.Window()->shown());
    EXPECT_TRUE(kpFileExists(shot));
    ASSERT_EQ(boxes.Items.size(), 1u);
    EXPECT_EQ(boxes.Items[0].Caption, "Oznámení");
    EXPECT_EQ(boxes.Items[0].Text, "Převod dat byl proveden.");
    EXPECT_EQ(window.Tabs()->value(), window.LogPage());
    ASSERT_EQ(window.Log()->size(), 2);
    EXPECT_STREQ(window.Log()->text(1), "Profil Účetnictví 2024");
    EXPECT_STREQ(window.Log()->text(2), "Konec zpracování");
    EXPECT_EQ(window.Log()->value(), 2);
  }
};

// The whole scenario: the window shows the lists; a second brenvik started
// meanwhile ends at once and brings this one to the front; xdotool ticks P1,
// clears the upgrade list through its own pop-up menu and presses
// "Převod dat"; the sample table is copied, the log page shows the lines,
// the information box appears and is dismissed, and the window closes.
TEST_F(BrenvikWindowTest, TickRunAndDismissTheBoxDrivenByXdotool) {
  TProgramFolder program(tmp);
  const std::string root = tmp.Sub("profiles");
  ASSERT_TRUE(CheckSingleInstance("KelmoraTolvane", "TFM_UpgExtChecker"));
  TBoxes boxes;
  TWinForm form(root);
  TUpgExtBaseWindow window(form);
  ASSERT_NO_FATAL_FAILURE(OpenInstallWindow(form, window));
  const std::string ids = tmp.Path() + "/ids";
  ASSERT_EQ(RunPumping(FindWindowScript(kCaption), ids), 0);
  const Window xid = fl_xid(window.Window());
  EXPECT_EQ(std::stoul(ReadFile(ids)), xid);
  ASSERT_EQ(form.LX_ProfilesUpgrade.Items.size(), 1u);  // P2
  ASSERT_EQ(form.LX_ProfilesNew.Items.size(), 2u);      // P1, P3
  EXPECT_TRUE(form.LX_ProfilesUpgrade.Items[0].Checked);
  EXPECT_EQ(window.Tabs()->value(), window.ProfilesPage());

  // A second instance, with this window covered by another one.
  Fl_Window cover(window.Window()->x() - 10, window.Window()->y() - 10, 700, 520, "cover");
  cover.show();
  ASSERT_TRUE(PumpUntil([&] { return IsAbove(fl_xid(&cover), xid); }));
  EXPECT_EQ(RunPumping(Quote(VX_BRENVIK_EXE) + " /PROTOCOL=3"), 0);  // ended on its own
  EXPECT_TRUE(PumpUntil([&] { return form.InstanceMessages == 1 && IsAbove(xid, fl_xid(&cover)); }));
  cover.hide();
  EXPECT_FALSE(form.Closed);

  // Tick P1 in the new list (its tick box).
  ASSERT_NO_FATAL_FAILURE(TickNewItem(form, window, 0));
  const int wx = window.Window()->x(), wy = window.Window()->y();
  // "Odoznačit vše" of the upgrade list clears only that list.
  int ux = 0, uy = 0, uw = 0, uh = 0;
  ASSERT_TRUE(kpProfileItemRect(window.UpgradeList(), 0, ux, uy, uw, uh));
  const int mx = wx + ux + 200, my = wy + uy + 8;
  ASSERT_EQ(RunPumping("xdotool mousemove " + std::to_string(mx) + " " + std::to_string(my) +
                       " click 3 sleep 0.7 mousemove " + std::to_string(mx + 30) + " " + std::to_string(my + 10) +
                       " click 1"),
            0);
  EXPECT_TRUE(PumpUntil([&] { return !form.LX_ProfilesUpgrade.Items[0].Checked; }));
  EXPECT_TRUE(form.LX_ProfilesNew.Items[0].Checked);
  EXPECT_TRUE(window.RunButton()->active());

  // The screenshot: the upgrade item's version piece is red, the new
  // list's second item (not current) shows its connection string in grey.
  for (int i = 0; i < 5; ++i) Pump();
  const std::string shot = Artefact("brenvik-profiles.png");
  std::filesystem::remove(shot);
  ASSERT_EQ(RunPumping("import -window root " + Quote(shot)), 0);
  TShot pixels{std::make_unique<Fl_PNG_Image>(shot.c_str())};
  ASSERT_GT(pixels.Image->w(), 0) << shot;
  const int versionLeft = wx + ux + kpCheckBoxWidth;
  EXPECT_GE(pixels.Count(versionLeft, wy + uy, 40, uh, Red), 15) << shot;
  EXPECT_EQ(pixels.Count(versionLeft + 40, wy + uy, uw - 60, uh, Red), 0) << shot;  // the name is not red
  int x = 0, y = 0, w = 0, h = 0;
  ASSERT_TRUE(kpProfileItemRect(window.NewList(), 1, x, y, w, h));
  EXPECT_EQ(pixels.Count(wx + x, wy + y, w, h, Red), 0) << shot;
  EXPECT_GE(pixels.Count(wx + x + 120, wy + y, w - 120, h, GreyText), 10) << shot;

  // "Převod dat".
  ASSERT_NO_FATAL_FAILURE(RunAndDismissTheBox(form, window, boxes, Artefact("brenvik-run.png")));
  EXPECT_TRUE(kpFileExists(root + "/P1/CHECK_SITESET.vx1"));
  EXPECT_FALSE(kpFileExists(root + "/P3/CHECK_SITESET.vx1"));
  form.FormDestroy();
}

// The same run over a transport: LOCAL with only that transport enabled in
// the key, against a vxServer the test started with the same registry root
// and object folder; the profiles are made, listed and installed through
// the server.
class BrenvikWindowOverTransport : public BrenvikWindowTest, public ::testing::WithParamInterface<const char*> {
 public:
  void TearDown() override {
    if (server_ > 0) vxtest::StopServerProcess(server_, SIGKILL);  // also reaps one that ended
    BrenvikWindowTest::TearDown();
  }
  pid_t server_ = 0;
};

TEST_P(BrenvikWindowOverTransport, TickAndRun) {
  TProgramFolder program(tmp);
  TRegistry registry;
  const std::string ident = std::string("Window") + GetParam() + std::to_string(getpid());
  const uint16_t port = vxtest::FreePort();
  auto key = registry.Key();
  for (const char* value : {"Protocol_Pipe", "Protocol_Shared", "Protocol_TCPIP"})
    key.SetInteger(value, std::string(value) == GetParam() ? 1 : 0);
  key.SetText("ServerIdent", ident);
  key.SetInteger("Port", port);
  const std::string log = tmp.Path() + "/server.log";
  server_ = vxtest::StartServerProcess(VX_TEST_VXSERVER, {}, {{"KELMORA_REGISTRY_ROOT", kpRegistryRoot()}}, log);
  ASSERT_TRUE(vxtest::WaitServerReady(server_, log)) << vxtest::FileText(log);
  const std::string root = tmp.Sub("profiles");
  TBoxes boxes;
  TWinForm form(root);
  TUpgExtBaseWindow window(form);
  ASSERT_NO_FATAL_FAILURE(OpenInstallWindow(form, window, {"/INSTALL"}));
  EXPECT_EQ(form.Manager->Engine->Protocol, kelProtocolLocal);
  ASSERT_EQ(form.LX_ProfilesNew.Items.size(), 2u);  // P1, P3
  form.MI_UnselectAllUpgClick();
  ASSERT_NO_FATAL_FAILURE(TickNewItem(form, window, 0));
  const std::string shot = Artefact(std::string("brenvik-run-") + (GetParam() + 9) + ".png");
  ASSERT_NO_FATAL_FAILURE(RunAndDismissTheBox(form, window, boxes, shot));
  form.FormDestroy();
  EXPECT_TRUE(kpFileExists(root + "/P1/CHECK_SITESET.vx1"));
  EXPECT_FALSE(kpFileExists(root + "/P3/CHECK_SITESET.vx1"));
  int status = -1;
  ASSERT_TRUE(vxtest::StopServerProcess(server_, SIGTERM, &status));
  server_ = 0;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << vxtest::FileText(log);
  EXPECT_NE(vxtest::FileText(log).find("session"), std::string::npos) << vxtest::FileText(log);
  std::filesystem::remove(vxos::PipeFolder() + "/vxServer." + ident + "." + std::to_string(port) + ".lock");
}

INSTANTIATE_TEST_SUITE_P(Transports, BrenvikWindowOverTransport,
                         ::testing::Values("Protocol_Pipe", "Protocol_Shared", "Protocol_TCPIP"),
                         [](const auto& info) { return std::string(info.param).substr(9); });

// A failed run (no sample table) leaves the window open with its lists
// reloaded; "Převod dat" pressed again during the run does nothing; the
// hourglass
// is over the window while the run goes on, and log lines are shown as
// they come (the window is refreshed while pending events run).
TEST_F(BrenvikWindowTest, FailedRunShowsTheBoxAndKeepsTheWindow) {
  TProgramFolder program(tmp);
  std::filesystem::remove(tmp.Path() + "/bin/Samples/$Checker/CHECK_SITESET.vx1");
  TBoxes boxes;
  TWinForm form(tmp.Sub("profiles"));
  TUpgExtBaseWindow window(form);
  ASSERT_NO_FATAL_FAILURE(OpenInstallWindow(form, window));
  form.MI_UnselectAllUpgClick();
  form.LX_ProfilesNew.ItemIndex = 0;
  form.ProfilesClickCheck(form.LX_ProfilesNew);
  std::vector<std::string> shownWhileRunning;
  form.Manager->LogLineSink = [&](const std::string& t) {
    form.AddLogLine(t);  // refreshes the window through the pending events
    window.RunButton()->do_callback();  // pressed again while running: ignored
    shownWhileRunning.push_back(std::to_string(window.Log()->size()) +
                                (window.Tabs()->value() == window.LogPage() ? " log" : " profiles") +
                                (kpApplication().GetBusyCursor() ? " busy" : ""));
  };
  const pid_t dismiss = Spawn(DismissBoxScript("Oznámení"));
  window.RunButton()->do_callback();
  EXPECT_EQ(WaitPumping(dismiss), 0);
  EXPECT_FALSE(form.Closed);
  EXPECT_TRUE(window.Window()->shown());
  EXPECT_EQ(shownWhileRunning, (std::vector<std::string>{"1 log busy", "2 log busy"}));
  EXPECT_STREQ(window.Log()->text(2), "Převod dat se nepodařilo provést.");
  ASSERT_EQ(boxes.Items.size(), 1u);
  EXPECT_EQ(boxes.Items[0].Text, "Převod dat se nepodařilo provést.");
  EXPECT_EQ(boxes.Items[0].Flags, kpMbIconInformation);
  // Reloaded: P1 unticked, P2 ticked again as its upgrade is wanted.
  EXPECT_FALSE(form.LX_ProfilesNew.Items[0].Checked);
  EXPECT_TRUE(form.LX_ProfilesUpgrade.Items[0].Checked);
  EXPECT_TRUE(window.RunButton()->active());
  EXPECT_FALSE(kpApplication().GetBusyCursor());
  window.CancelButton()->do_callback();
  EXPECT_TRUE(form.Closed);
  EXPECT_FALSE(window.Window()->shown());
  form.FormDestroy();
}

// The splitter moves the border between the lists; a hidden panel leaves
// the page to the other list.
TEST_F(BrenvikWindowTest, SplitterAndHiddenPanels) {
  TProgramFolder program(tmp);
  TWinForm form(tmp.Sub("profiles"));
  TUpgExtBaseWindow window(form);
  ASSERT_NO_FATAL_FAILURE(OpenInstallWindow(form, window));
  Fl_Widget* upgrade = window.UpgradeList();
  Fl_Widget* news = window.NewList();
  const int wx = window.Window()->x(), wy = window.Window()->y();
  const int border = upgrade->y() + upgrade->h(), newTop = news->y(), upgradeHeight = upgrade->h();
  ASSERT_LT(border, newTop);
  const int sx = wx + upgrade->x() + upgrade->w() / 2, sy = wy + border + 2;  // on the splitter
  ASSERT_EQ(RunPumping("xdotool mousemove " + std::to_string(sx) + " " + std::to_string(sy) +
                       " mousedown 1 mousemove " + std::to_string(sx) + " " + std::to_string(sy + 40) +
                       " mousemove " + std::to_string(sx) + " " + std::to_string(sy + 60) + " mouseup 1"),
            0);
  EXPECT_TRUE(PumpUntil([&] { return upgrade->h() == upgradeHeight + 60; })) << upgrade->h();
  EXPECT_EQ(news->y(), newTop + 60);
  EXPECT_EQ(news->y() + news->h(), window.ProfilesPage()->y() + window.ProfilesPage()->h() - 4);  // same bottom
  form.HideUpgradeList();
  window.Refresh();
  EXPECT_FALSE(upgrade->visible());
  EXPECT_EQ(news->y(), window.ProfilesPage()->y() + 4 + 20);  // under its label at the top of the page
  form.BT_CancelClick();
  EXPECT_FALSE(window.Step(0));
  EXPECT_FALSE(window.Window()->shown());
  form.FormDestroy();
}

// ---- the programs as processes ------------------------------------------------------------------

// brenvik shows its window; a second brenvik ends at once and the first
// comes to the front; "Zavřít" ends the first.
TEST_F(XvfbTest, BrenvikProgramWindowAndSecondInstance) {
  const pid_t first = Spawn(Quote(VX_BRENVIK_EXE) + " /PROTOCOL=3");
  const std::string ids = tmp.Path() + "/ids";
  ASSERT_EQ(RunPumping(FindWindowScript(kCaption), ids), 0);
  const Window xid = std::stoul(ReadFile(ids));
  XWindowAttributes a{};
  ASSERT_TRUE(XGetWindowAttributes(fl_display, xid, &a));
  Fl_Window cover(a.x - 10, a.y - 10, a.width + 20, a.height + 20, "cover");
  cover.show();
  ASSERT_TRUE(PumpUntil([&] { return IsAbove(fl_xid(&cover), xid); }));
  EXPECT_EQ(RunPumping(Quote(VX_BRENVIK_EXE) + " /PROTOCOL=3"), 0);
  EXPECT_TRUE(PumpUntil([&] { return IsAbove(xid, fl_xid(&cover)); }));
  cover.hide();
  // "Zavřít" at the right of the bottom bar.
  EXPECT_EQ(RunPumping("xdotool mousemove " + std::to_string(a.x + a.width - 60) + " " +
                       std::to_string(a.y + a.height - 22) + " click 1"),
            0);
  EXPECT_EQ(WaitPumping(first, 30), 0);
}

// corlane's boxes are dialogs: without parameters its error box appears
// with its caption, nothing goes to standard error, and OK ends it.
TEST_F(XvfbTest, CorlaneBoxIsADialog) {
  const std::string err = tmp.Path() + "/stderr";
  const pid_t corlane = Spawn(Quote(VX_CORLANE_EXE) + " 2>" + Quote(err));
  EXPECT_EQ(WaitPumping(Spawn(DismissBoxScript("Upozornění", Artefact("corlane-box.png")))), 0);
  EXPECT_EQ(WaitPumping(corlane, 30), 0);
  EXPECT_EQ(ReadFile(err), "");
}

// ---- without a display ---------------------------------------------------------------------------

// The same scenario on the console: the lists are printed, "2" ticks P1,
// "1" unticks P2, "r" runs; the box goes to the capture.
TEST(BrenvikConsole, TickAndRunOnTheConsole) {
  kpFltkClose();
  TTempDir tmp;
  TProgramFolder program(tmp);
  const std::string root = tmp.Sub("profiles");
  TBoxes boxes;
  KelCommandLine() = {"/PROTOCOL=3", "/INSTALL"};
  TWinForm form(root);
  std::istringstream in("2\n1\nr\n");
  std::ostringstream out;
  form.ShowConsole(in, out);
  KelCommandLine().clear();
  const std::string console = out.str();
  EXPECT_NE(console.find("== " + kCaption + " =="), std::string::npos) << console;
  EXPECT_NE(console.find("1. [x] 51.0 Sklad  (2)"), std::string::npos) << console;
  EXPECT_NE(console.find("2. [ ] Účetnictví 2024  (1)"), std::string::npos) << console;
  EXPECT_NE(console.find("2. [x] Účetnictví 2024  (1)"), std::string::npos) << console;
  EXPECT_NE(console.find("1. [ ] 51.0 Sklad  (2)"), std::string::npos) << console;
  EXPECT_TRUE(form.Closed);
  EXPECT_TRUE(kpFileExists(root + "/P1/CHECK_SITESET.vx1"));
  ASSERT_EQ(boxes.Items.size(), 1u);
  EXPECT_EQ(boxes.Items[0].Text, "Převod dat byl proveden.");
  EXPECT_EQ(form.LX_Log.Items, (std::vector<std::string>{"Profil Účetnictví 2024", "Konec zpracování"}));
}

// /EXECUTE on the console writes its log page and nothing else, and shows
// no box (a failed run: P2's upgrade step answers false).
TEST(BrenvikConsole, ExecuteWritesOnlyTheLog) {
  kpFltkClose();
  TTempDir tmp;
  TProgramFolder program(tmp);
  TBoxes boxes;
  KelCommandLine() = {"/PROTOCOL=3", "/INSTALL", "/EXECUTE"};
  TWinForm form(tmp.Sub("profiles"));
  std::istringstream in;
  std::ostringstream out;
  form.ShowConsole(in, out);
  KelCommandLine().clear();
  EXPECT_EQ(out.str(), "Protokol:\n  Profil Sklad\n  Převod dat se nepodařilo provést.\n");
  EXPECT_TRUE(boxes.Items.empty());
  EXPECT_TRUE(form.Closed);
}

// The program without a display, or with one that cannot be opened, runs
// its console form; while another instance holds the mutex (here this
// process) it ends at once without output.
TEST(BrenvikConsole, ProgramWithoutADisplayRunsOnTheConsole) {
  kpFltkClose();
  const std::string savedFolder = vxos::KernelObjectFolder();
  for (const char* display : {"", ":987"}) {
    TTempDir tmp;
    const std::string env = std::string(*display ? "DISPLAY=" : "-u DISPLAY ") + display +
                            " KELMORA_OBJECT_FOLDER=" + Quote(tmp.Sub("objects")) + " ";
    const std::string out = tmp.Path() + "/out";
    EXPECT_EQ(RunPumping("echo q | env " + env + Quote(VX_BRENVIK_EXE) + " /PROTOCOL=3", out), 0) << display;
    const std::string console = ReadFile(out);
    EXPECT_EQ(console.rfind("== " + kCaption + " ==\nProfily pro upgrade dat:\n", 0), 0u) << console;
    EXPECT_NE(console.find("[Převod dat (nedostupné)]  [Zavřít]\n> "), std::string::npos) << console;
    vxos::SetKernelObjectFolder(tmp.Path() + "/objects");
    ASSERT_TRUE(CheckSingleInstance("KelmoraTolvane", "TFM_UpgExtChecker"));
    EXPECT_EQ(RunPumping("echo q | env " + env + Quote(VX_BRENVIK_EXE) + " /PROTOCOL=3", out), 0) << display;
    EXPECT_EQ(ReadFile(out), "") << display;
    kpReleaseInstanceMutexes();
    vxos::SetKernelObjectFolder(savedFolder);
  }
}

}  // namespace
