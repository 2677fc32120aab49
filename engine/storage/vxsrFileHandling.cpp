// Deleting and renaming files, and two path routines.
#include "vxsrFileHandling.h"

#include "vxosError.h"
#include "vxosFile.h"
#include "vxsrBufferManager.h"

void vxDeleteFile(const std::string& name) {
  if (int32_t e = vxos::FileSystem().Delete(name)) {
    vxos::SetLastError(e);
    throw EvxFileManagementException::CreateOSErrorFmt(vxec::DeleteFileFailure, "DeleteFile (\"%s\")", name.c_str());
  }
}

void vxRenameFile(const std::string& from, const std::string& to) {
  if (int32_t e = vxos::FileSystem().Rename(from, to)) {
    vxos::SetLastError(e);
    throw EvxFileManagementException::CreateOSErrorFmt(vxec::RenameFileFailure, "RenameFile (from \"%s\" to \"%s\")",
                                                       from.c_str(), to.c_str());
  }
}

std::string vxIncludePathName(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

std::string vxChangeFileExt(const std::string& name, const std::string& extension) { return name + "." + extension; }
