// Message boxes of the programs: the window system's dialog or standard
// error, and the test capture.
#include "kpDialogs.h"

#include <cstdio>
#include <utility>

namespace {
TKpMessageBoxCapture& Capture() {
  static TKpMessageBoxCapture capture;
  return capture;
}
bool& Silent() {
  static bool silent = false;
  return silent;
}
}  // namespace

int32_t kpMessageBox(kpHwnd owner, const std::string& text, const std::string& caption, uint32_t flags) {
  if (Capture()) Capture()(TKpMessageBox{owner, caption, text, flags});
  if (TKpWindowSystem* system = kpWindowSystem()) return system->MessageBox(owner, text, caption, flags);
  if (!(Capture() && Silent())) {
    std::fprintf(stderr, "[%s] %s\n", caption.c_str(), text.c_str());
    std::fflush(stderr);
  }
  return kpIdOk;
}

void kpSetMessageBoxCapture(TKpMessageBoxCapture capture, bool silent) {
  Capture() = std::move(capture);
  Silent() = Capture() ? silent : false;
}

int32_t kpMessageDlg(const std::string& text, uint32_t flags) {
  return kpMessageBox(kpApplication().GetMainWindow(), text, kpApplication().GetTitle(), flags);
}

void TKpApplication::HandleException(const std::exception& e) {
  kpMessageBox(mainWindow_, e.what(), GetTitle(), kpMbOk | kpMbIconError);
}
