// Deleting and renaming files, and two path routines.
//
// Linux mapping: DeleteFileA is unlink(2) and MoveFileA a rename that never
// replaces an existing file, both through the file-system seam
// (vxosFile.h); paths use '/' as the delimiter.
#pragma once
#include <string>

#include "vxsrExceptions.h"

VX_DECLARE_EXCEPTION(EvxFileManagementException, EvxServerOSException);

// Deletes `name`; failure raises 15393 with the action "DeleteFile ("<name>")".
void vxDeleteFile(const std::string& name);
// Renames `from` to `to` (an existing `to` is a failure); failure raises
// 15394 with the action "RenameFile (from "<from>" to "<to>")".
void vxRenameFile(const std::string& from, const std::string& to);
// folder + "/" + name; no delimiter is added when the folder is empty or
// already ends with one.
std::string vxIncludePathName(const std::string& folder, const std::string& name);
// name + "." + extension.
std::string vxChangeFileExt(const std::string& name, const std::string& extension);
