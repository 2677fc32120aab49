// The journal-recovery dialog as a console prompt ("OrvaneDB Journal
// Recovery").
#pragma once
#include <cstdint>
#include <string>

// What the dialog shows for a kind of journal (the form's Prepare step).
struct TvxJournalDialogView {
  std::string OkCaption;        // "&Commit" or "&OK"
  bool RollbackVisible = false;  // the "&Rollback" button
  std::string Completeness;     // "Complete journal file found!", ...
  std::string Action;           // "Recovery is possible!", ...
  std::string Colour;           // "clGreen" or "clRed"
  bool ExceptionVisible = false;
};
// Kind 0 complete journal, 1 incomplete journal, 2 error in the journal
// (3, a failure to process the file, is shown as 2).
TvxJournalDialogView vxpvJournalPrepare(int32_t kind);

// Shows the dialog and answers whether it closed with OK: for kind 0 true
// means commit (apply the journal) and false roll back; "C" commits, "R" or
// the end of input rolls back. Other kinds answer true for any answer and
// false at the end of input.
bool ShowJournalRecoveryDialog(int32_t kind, const std::string& alias, const std::string& path,
                               const std::string& exceptionText, const std::string& fileName);

// Unit start-up (installs the storage layer's vxJournalRecoveryHook) and end.
void vxpvJournalFrmStartup();
void vxpvJournalFrmShutdown();
