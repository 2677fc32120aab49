// Message boxes of the programs.
//
// Stands for the system's message box (MessageBox with an owner window, a
// text, a caption, an icon and buttons). With a window system installed
// (kpSetWindowSystem) a box is a modal dialog with its caption, icon, text
// and one OK button. Without one it writes its caption and text to
// standard error and answers as a user would who has only an OK button to
// press (IDOK). Tests install a capture that receives every box besides the
// dialog, and instead of (or besides) standard error.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "kpApplication.h"

// Icons and buttons of a box (the system's MB_ values).
constexpr uint32_t kpMbOk = 0x00000000;
constexpr uint32_t kpMbIconError = 0x00000010;        // the stop icon
constexpr uint32_t kpMbIconWarning = 0x00000030;      // the exclamation mark
constexpr uint32_t kpMbIconInformation = 0x00000040;  // the information icon
constexpr int32_t kpIdOk = 1;

// One box as it was shown.
struct TKpMessageBox {
  kpHwnd Owner = 0;
  std::string Caption;
  std::string Text;
  uint32_t Flags = 0;
};

using TKpMessageBoxCapture = std::function<void(const TKpMessageBox&)>;

// Shows a box: the capture is told first; then the modal dialog of the
// window system, or "[caption] text" on standard error (unless the capture
// asks for silence). Answers IDOK.
int32_t kpMessageBox(kpHwnd owner, const std::string& text, const std::string& caption, uint32_t flags);

// Installs a capture (none: remove it). With `silent` the boxes are not
// written to standard error while the capture is installed.
void kpSetMessageBoxCapture(TKpMessageBoxCapture capture, bool silent = true);

// The framework's message dialog (MessageDlg with one OK button): a box
// without caption of its own, shown as the application's title.
int32_t kpMessageDlg(const std::string& text, uint32_t flags);
