// Sessions of the local server engine, and the database object as sessions and folders need it.
#include "vxsrServerSession.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>

#include "vxosDiskSpace.h"
#include "vxosFile.h"
#include "vxsdDataDictionaryRefInt.h"
#include "vxsdLiteralLocale.h"
#include "vxsrAutoIncEngineBase.h"
#include "vxsrEncryptionEngineBase.h"
#include "vxsrRecordEngineBase.h"
#include "vxsrServerFolder.h"
#include "vxsrServerTransactions.h"
#include "vxsrTimeoutHandling.h"

namespace {

template <class Family>
void ListFamily(vxos::TStringList& list) {
  auto& reg = Family::Registry();
  if (!reg) return;
  for (int i = 0; i < reg->Count(); ++i) list.Add(reg->Item(i).Name);
}

// The names a storage sub-engine kind K has registered classes under.
template <class K>
void ListEngines(vxos::TStringList& list) {
  const auto& reg = K::ClassRegistry();
  if (!reg) return;
  for (int i = 0; i < reg->Count(); ++i) list.Add(reg->Item(i).Name);
}

std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

}  // namespace

// ==== session ==================================================================================

TvxServerSession::TvxServerSession(TvxServerEngine* engine, const std::string& userName, const std::string& password,
                                   const std::string& connectedFrom, uint32_t timeout, int32_t clientVersion)
    : TvxAbstractSession(engine, timeout, userName, password, connectedFrom), clientVersion_(clientVersion) {}

TvxServerSession::~TvxServerSession() = default;

TvxServerEngine* TvxServerSession::GetServerEngine() const { return static_cast<TvxServerEngine*>(GetEngine()); }

int32_t TvxServerSession::ssAliasOp(uint8_t action, const std::string& alias, bool required,
                                    std::initializer_list<TvxNotifyArg> args,
                                    const std::function<int32_t(TvxBaseAliasHandler*)>& work) {
  // S1: the name first; nothing else happens when it fails.
  if (int32_t r = vxCheckAliasName(alias, required)) return r;
  vxSetDeadline(GetTimeout(), false);
  TvxBaseAliasHandler* handler = GetServerEngine()->GetAliasHandler();
  if (!handler) return vxec::CapabilityNotSupported;
  try {
    if (int32_t r = esoNotifyExtenders(action, true, args)) return r;
    if (int32_t r = work(handler)) return r;
    esoNotifyExtenders(action, false, args);
    return 0;
  } catch (...) {
    return ConvertCurrentException();
  }
}

int32_t TvxServerSession::AliasAdd(const std::string& alias, const std::string& path) {
  return ssAliasOp(vxeaAliasAdd, alias, false, {alias, path},
                   [&](TvxBaseAliasHandler* h) { return alias.empty() ? vxCheckAliasName(alias, false) : h->Add(alias, path); });
}

int32_t TvxServerSession::AliasDelete(const std::string& alias) {
  return ssAliasOp(vxeaAliasDelete, alias, true, {alias}, [&](TvxBaseAliasHandler* h) { return h->Delete(alias); });
}

int32_t TvxServerSession::AliasModify(const std::string& alias, const std::string& newAlias,
                                      const std::string& newPath) {
  return ssAliasOp(vxeaAliasModify, alias, true, {alias, newAlias, newPath},
                   [&](TvxBaseAliasHandler* h) { return h->Modify(alias, newAlias, newPath); });
}

int32_t TvxServerSession::AliasGetPath(const std::string& alias, std::string& path) {
  path.clear();
  return ssAliasOp(vxeaAliasGetPath, alias, true, {alias, static_cast<const void*>(&path)},
                   [&](TvxBaseAliasHandler* h) { return h->GetPath(alias, path); });
}

int32_t TvxServerSession::GetAliasNames(TvxAliasList& list) {
  vxSetDeadline(GetTimeout(), false);
  TvxBaseAliasHandler* handler = GetServerEngine()->GetAliasHandler();
  if (!handler) return vxec::CapabilityNotSupported;
  try {
    if (int32_t r = esoNotifyExtenders(vxeaGetAliasNames, true, {static_cast<const void*>(&list)})) return r;
    const int32_t r = handler->GetAliasNames(list);
    // Names that entered the handler around the session's checks are not shown.
    for (size_t i = list.size(); i > 0; --i) {
      if (vxValidateIdentifier(list[i - 1]->Alias, vxec::InvalidAliasName, false, true) != 0)
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i - 1));
    }
    EvxBaseException::StorePendingError(0, {});
    if (r) return r;
    esoNotifyExtenders(vxeaGetAliasNames, false, {static_cast<const void*>(&list)});
    return 0;
  } catch (...) {
    return ConvertCurrentException();
  }
}

// ---- passwords (S4) ---------------------------------------------------------------------------------

int32_t TvxServerSession::ssPasswordAdd(const std::string& password) {
  try {
    if (password.empty()) return vxec::InvalidParameter;
    if (std::find(passwords_.begin(), passwords_.end(), password) != passwords_.end()) return vxec::NameNotUnique;
    passwords_.push_back(password);
    return 0;
  } catch (...) {
    return ConvertCurrentException();
  }
}

int32_t TvxServerSession::ssPasswordRemove(const std::string& password) {
  try {
    if (password.empty()) return vxec::InvalidParameter;
    auto it = std::find(passwords_.begin(), passwords_.end(), password);
    if (it == passwords_.end()) return vxec::ObjectNotFound;
    passwords_.erase(it);
    return 0;
  } catch (...) {
    return ConvertCurrentException();
  }
}

int32_t TvxServerSession::ssPasswordRemoveAll() {
  passwords_.clear();
  return 0;
}

namespace {
template <class F>
int32_t InLock(TvxSimpleLock* lock, uint32_t timeout, F&& core) {
  vxSetDeadline(timeout, false);
  lock->Enter();  // S4: 8455 and 9990 reach the caller
  int32_t r;
  try {
    r = core();
  } catch (...) {
    lock->Leave();
    throw;
  }
  lock->Leave();
  return r;
}
}  // namespace

int32_t TvxServerSession::PasswordAdd(const std::string& password) {
  return InLock(GetLock(), GetTimeout(), [&] { return ssPasswordAdd(password); });
}

int32_t TvxServerSession::PasswordRemove(const std::string& password) {
  return InLock(GetLock(), GetTimeout(), [&] { return ssPasswordRemove(password); });
}

int32_t TvxServerSession::PasswordRemoveAll() {
  return InLock(GetLock(), GetTimeout(), [&] { return ssPasswordRemoveAll(); });
}

std::vector<std::string> TvxServerSession::ssGetPasswords(const std::string& password) const {
  if (!password.empty()) return {password};
  return passwords_;
}

// ---- inactive folders and tables ----------------------------------------------------------------------

int32_t TvxServerSession::CloseInactiveFolders() {
  vxSetDeadline(GetTimeout(), false);
  try {
    if (int32_t r = esoNotifyExtenders(vxeaCloseInactiveFolders, true)) return r;
    const int32_t r = GetServerEngine()->seCloseInactiveFolders();
    if (r == 0) esoNotifyExtenders(vxeaCloseInactiveFolders, false);
    return r;
  } catch (...) {
    return ConvertCurrentException();
  }
}

int32_t TvxServerSession::CloseInactiveTables() {
  vxSetDeadline(GetTimeout(), false);
  try {
    if (int32_t r = esoNotifyExtenders(vxeaCloseInactiveTables, true)) return r;
    const int32_t r = GetServerEngine()->seCloseInactiveTables();
    if (r == 0) esoNotifyExtenders(vxeaCloseInactiveTables, false);
    return r;
  } catch (...) {
    return ConvertCurrentException();
  }
}

// ---- registered classes ---------------------------------------------------------------------------------

int32_t TvxServerSession::GetRegisteredClassNames(const std::string& kind, vxos::TStringList& list) {
  list.Clear();
  char* end = nullptr;
  const long k = std::strtol(kind.c_str(), &end, 10);
  const bool number = !kind.empty() && end && *end == '\0';
  if (int32_t r = esoNotifyExtenders(vxeaGetRegisteredClassNames, true,
                                     {int32_t(number ? k : -1), static_cast<const void*>(&list)}))
    return r;
  switch (number ? k : -1) {
    case 0:
      ListEngines<TvxBaseAutoIncEngine>(list);
      break;
    case 1:
      ListFamily<TvxBaseBlobDescriptor>(list);
      break;
    case 3:
      list.Add("");
      vxListEncryptionEngines(list, 0);
      break;
    case 4:
      ListFamily<TvxBaseDefaultValueDescriptor>(list);
      break;
    case 5:
      ListFamily<TvxBaseFieldValidationDescriptor>(list);
      break;
    case 6:
      ListEngines<TvxBaseRecordEngine>(list);
      break;
    case 7:
      ListFamily<TvxBaseActionDescriptor>(list);
      break;
    default:
      list.Clear();
      return vxec::ObjectNotFound;
  }
  esoNotifyExtenders(vxeaGetRegisteredClassNames, false, {int32_t(k), static_cast<const void*>(&list)});
  return 0;
}

// ---- transaction contexts and databases ----------------------------------------------------------------

int32_t TvxServerSession::TransContextCreate(TvxAbstractTransContext*& transContext, uint32_t timeout) {
  transContext = nullptr;
  try {
    transContext = vxNewServerObject<TvxServerTransContext>(this, timeout);
    return 0;
  } catch (...) {
    return ConvertCurrentException();
  }
}

int32_t TvxServerSession::DatabaseOpen(TvxAbstractDatabase*& database, const std::string& kind,
                                       const std::string& aliasOrPath, TvxAbstractTransContext* transContext,
                                       TvxServerOpenMode openMode, TvxServerShareMode shareMode, uint32_t timeout) {
  database = nullptr;
  vxSetDeadline(GetTimeout(), false);
  int32_t result = 0;
  try {
    std::string path;
    std::string aliasName;
    if (strcasecmp(kind.c_str(), "Name") == 0) {
      if (int32_t r = vxCheckAliasName(aliasOrPath, true)) return r;
      TvxBaseAliasHandler* handler = GetServerEngine()->GetAliasHandler();
      result = handler ? handler->GetPath(aliasOrPath, path) : vxec::CapabilityNotSupported;
      aliasName = aliasOrPath;
    } else if (strcasecmp(kind.c_str(), "Path") == 0) {
      path = aliasOrPath;
    } else {
      result = vxec::CapabilityNotSupported;
    }
    if (result == 0) path = Trim(path);
    if (result == 0 && !path.empty() && path[0] != '#') {
      // Folders on disk are keyed by their canonical directory (symbolic
      // links resolved) with a trailing '/'.
      const std::string full = vxos::FullPathName(path);
      std::string canonical = vxos::CanonicalFolder(full);
      if (canonical.empty()) {
        result = EvxBaseException::SetPendingError(
            vxec::DirectoryNotFound, vxFormat("The directory \"%s\" does not exist", full.c_str()));
      } else {
        if (canonical.size() > 1 && canonical.back() != '/') canonical += '/';
        path = canonical;
      }
    }
    if (result == 0) {
      TvxServerEngine* engine = GetServerEngine();
      TvxPadlockGuard g(engine->GetFolderLock());  // S2
      TvxServerFolder* folder = engine->seFindFolder(path);
      if (!folder) folder = vxNewServerObject<TvxServerFolder>(engine, path);
      result = ssDatabaseOpen(database, aliasName, timeout, false, shareMode, openMode, folder, transContext);
    }
  } catch (...) {
    result = ConvertCurrentException();
  }
  if (result != 0 && database) {
    database->Free();
    database = nullptr;
  }
  return result;
}

int32_t TvxServerSession::ssDatabaseOpen(TvxAbstractDatabase*& database, const std::string& aliasName, uint32_t timeout,
                                         bool skipChecks, TvxServerShareMode shareMode, TvxServerOpenMode openMode,
                                         TvxServerFolder* folder, TvxAbstractTransContext* transContext) {
  VX_ASSERT_HELD(folder->GetServerEngine()->GetFolderLock());  // S2
  database = nullptr;
  TvxServerOpenMode effective = openMode == TvxServerOpenMode::Write ? TvxServerOpenMode::ReadWrite : openMode;
  if (folder->GetReadOnly()) effective = TvxServerOpenMode::ReadOnly;
  int32_t result = 0;
  try {
    TvxPadlockGuard g(folder->GetDatabaseLock());  // S2, S3
    if (!skipChecks) {
      const auto& open = folder->GetDatabases();
      bool conflict = false;
      if (open.empty()) {
        conflict = false;
      } else if (open.front()->GetShareMode() == TvxServerShareMode::Exclusive ||
                 shareMode == TvxServerShareMode::Exclusive) {
        conflict = true;
      } else if (shareMode == TvxServerShareMode::Shared) {
        for (TvxServerDatabase* d : open)
          if (effective != TvxServerOpenMode::ReadOnly && d->GetShareMode() == TvxServerShareMode::SharedReadOnly)
            conflict = true;
      } else if (shareMode == TvxServerShareMode::SharedReadOnly) {
        for (TvxServerDatabase* d : open)
          if (d->GetOpenMode() != TvxServerOpenMode::ReadOnly ||
              (effective != TvxServerOpenMode::ReadOnly && d->GetShareMode() == TvxServerShareMode::SharedReadOnly))
            conflict = true;
      }
      if (conflict) result = vxec::CannotOpenExclusive;
    }
    if (result == 0) {
      if (transContext && !dynamic_cast<TvxServerTransContext*>(transContext))
        throw EvxServerEngineException::CreateCodeMsg(vxec::InvalidHandle, "Invalid class typecast");
      database = vxNewServerObject<TvxServerDatabase>(this, shareMode, effective, timeout, folder, aliasName,
                                                       transContext);
    }
  } catch (...) {
    result = ConvertCurrentException();
  }
  if (result != 0 && database) {
    database->Free();
    database = nullptr;
  }
  return result;
}

// ---- default locale (S5) ---------------------------------------------------------------------------------

TvxLocaleDescriptor* TvxServerSession::ssGetDefaultLocale() {
  if (!localeLoaded_) {
    localeLoaded_ = true;
    ssLoadDefaultLocale();
  }
  return defaultLocale_.get();
}

void TvxServerSession::ssLoadDefaultLocale() {
  defaultLocale_.reset();
  std::string value;
  if (esoOptionGet("SQL_DEFAULT_LOCALE", value) != 0 || value.empty()) return;
  char* end = nullptr;
  const long id = std::strtol(value.c_str(), &end, 10);
  const long number = end && *end == '\0' ? id : -1;
  if (number <= 0) return;
  // Owned by the session and used only as the default of string literals.
  auto locale = std::make_unique<TvxLiteralLocaleDescriptor>();
  locale->SetLocale(static_cast<uint32_t>(number));
  defaultLocale_ = std::move(locale);
}


int32_t TvxServerDatabase::GetFreeSpace(int64_t& kilobytes) {
  kilobytes = 0;
  if (folder_->GetInMemory()) return 0;
  vxos::TDiskSpace space;
  // A failed query is a failure, not an empty disk.
  if (!vxos::GetDiskFreeSpaceEx(folder_->GetPath(), space))
    return EvxBaseException::SetPendingError(vxec::OSError, "");
  kilobytes = static_cast<int64_t>(space.FreeBytesAvailable / 1024);
  return 0;
}

int32_t TvxServerDatabase::GetPath(std::string& path) {
  path = folder_->GetPath();
  return 0;
}
