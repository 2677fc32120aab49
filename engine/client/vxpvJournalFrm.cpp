// The journal-recovery dialog as a console prompt ("OrvaneDB Journal Recovery").
#include "vxpvJournalFrm.h"

#include <cctype>

#include "vxpvHooks.h"
#include "vxseJournalEngine.h"

namespace {
std::string WithoutAccelerator(std::string s) {
  std::string out;
  for (char c : s)
    if (c != '&') out.push_back(c);
  return out;
}
}  // namespace

TvxJournalDialogView vxpvJournalPrepare(int32_t kind) {
  TvxJournalDialogView v;
  switch (kind) {
    case 0:
      v.OkCaption = "&Commit";
      v.RollbackVisible = true;
      v.Completeness = "Complete journal file found!";
      v.Action = "Recovery is possible!";
      v.Colour = "clGreen";
      break;
    case 1:
      v.OkCaption = "&OK";
      v.Completeness = "Incomplete journal file found!";
      v.Action = "Recovery is impossible!";
      v.Colour = "clRed";
      break;
    default:
      v.OkCaption = "&OK";
      v.Completeness = "Error processing journal file!";
      v.Action = "Cannot recover!";
      v.Colour = "clRed";
      v.ExceptionVisible = true;
      break;
  }
  return v;
}

bool ShowJournalRecoveryDialog(int32_t kind, const std::string& alias, const std::string& path,
                               const std::string& exceptionText, const std::string& fileName) {
  TvxJournalDialogView v = vxpvJournalPrepare(kind);
  IvxConsole& con = vxpvConsole();
  con.WriteLine("OrvaneDB Journal Recovery");
  con.WriteLine(v.Completeness);
  con.WriteLine("Alias: " + alias);
  con.WriteLine("Path: " + path);
  con.WriteLine("Filename: " + fileName);
  if (v.ExceptionVisible) con.WriteLine("Exception: " + exceptionText);
  con.WriteLine(v.Action);
  std::string ok = WithoutAccelerator(v.OkCaption);
  for (;;) {
    std::optional<std::string> line =
        con.ReadLine(v.RollbackVisible ? "[C]ommit or [R]ollback? " : "Press Enter for " + ok + ": ", false);
    if (!line) return false;
    if (!v.RollbackVisible) return true;
    if (line->empty()) continue;
    char c = static_cast<char>(std::toupper(static_cast<unsigned char>((*line)[0])));
    if (c == 'C') return true;
    if (c == 'R') return false;
  }
}

void vxpvJournalFrmStartup() { vxJournalRecoveryHook = ShowJournalRecoveryDialog; }
void vxpvJournalFrmShutdown() { vxJournalRecoveryHook = nullptr; }
