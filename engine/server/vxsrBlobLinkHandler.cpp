// The BLOB link handler of a server database.
#include "vxsrBlobLinkHandler.h"

#include "vxllStreams.h"
#include "vxsrServerBaseCursor.h"
#include "vxsrServerSession.h"

namespace {
// The portal's read side for a scope.
class TReadGuard {
 public:
  explicit TReadGuard(TvxInternalReadWritePortal& p) : p_(p) { p_.BeginRead(); }
  ~TReadGuard() { p_.EndRead(); }
  TReadGuard(const TReadGuard&) = delete;
  TReadGuard& operator=(const TReadGuard&) = delete;

 private:
  TvxInternalReadWritePortal& p_;
};
class TWriteGuard {
 public:
  explicit TWriteGuard(TvxInternalReadWritePortal& p) : p_(p) { p_.BeginWrite(); }
  ~TWriteGuard() { p_.EndWrite(); }
  TWriteGuard(const TWriteGuard&) = delete;
  TWriteGuard& operator=(const TWriteGuard&) = delete;

 private:
  TvxInternalReadWritePortal& p_;
};
}  // namespace

TvxBlobLinkHandler::TvxBlobLinkHandler(TvxServerDatabase* database)
    : TvxBaseBlobLinkHandler(database), database_(database) {
  cursors_.SetSorted(true);
  cursors_.SetDuplicates(vxos::TDuplicates::dupError);
}

TvxBlobLinkHandler::~TvxBlobLinkHandler() {
  TWriteGuard g(portal_);
  for (int i = cursors_.Count() - 1; i >= 0; --i) {
    auto* c = static_cast<TvxServerBaseCursor*>(cursors_.GetObject(i));
    cursors_.Delete(i);
    try {
      c->Free();
    } catch (...) {
      vxConvertCurrentException();
    }
  }
}

int32_t TvxBlobLinkHandler::blhGetCursor(const std::string& tableName, const std::string& password,
                                         TvxServerBaseCursor*& cursor) {
  cursor = nullptr;
  int index = 0;
  {
    TReadGuard g(portal_);
    if (cursors_.Find(tableName, index)) {
      cursor = static_cast<TvxServerBaseCursor*>(cursors_.GetObject(index));
      return 0;
    }
  }
  TWriteGuard g(portal_);  // L2
  if (cursors_.Find(tableName, index)) {  // another thread opened it meanwhile
    cursor = static_cast<TvxServerBaseCursor*>(cursors_.GetObject(index));
    return 0;
  }
  TvxAbstractCursor* opened = nullptr;
  const int32_t r = database_->sdbOpenTableCursor(opened, tableName, password, 0, TvxServerOpenMode::ReadOnly,
                                                  TvxServerShareMode::Shared, false, database_->GetTimeout());
  if (r != 0) return r;
  auto* c = static_cast<TvxServerBaseCursor*>(opened);
  try {
    c->sbcSetChangeCallback([this](TvxServerBaseCursor* released) { blhReleaseCursor(released); });  // L3
    cursors_.AddObject(tableName, c);
  } catch (...) {
    c->Free();
    throw;
  }
  cursor = c;
  return 0;
}

void TvxBlobLinkHandler::blhReleaseCursor(TvxServerBaseCursor* cursor) {
  TWriteGuard g(portal_);
  for (int i = 0; i < cursors_.Count(); ++i)
    if (cursors_.GetObject(i) == cursor) {
      cursors_.Delete(i);
      cursor->Free();
      return;
    }
}

int32_t TvxBlobLinkHandler::blhCursorCount() {
  TReadGuard g(portal_);
  return cursors_.Count();
}

int32_t TvxBlobLinkHandler::blhBlobRead(const std::string& tableName, uint64_t blob, int64_t offset, int32_t length,
                                        void* data, int32_t& read) {
  read = 0;
  if (offset < 0 || offset > static_cast<int64_t>(UINT32_MAX) || length < 0 || (length > 0 && !data))
    return EvxBaseException::SetPendingError(vxec::InvalidParameter, "");
  try {
    TReadGuard g(portal_);
    TvxServerBaseCursor* c = nullptr;
    if (int32_t r = blhGetCursor(tableName, "", c)) return r;
    TvxStaticMemoryStream stream(data, length);
    // Field -1: the BLOB is addressed by its number alone.
    const int32_t r = c->sbcBlobRead(-1, static_cast<uint32_t>(offset), blob, static_cast<uint32_t>(length), &stream,
                                     false);
    if (r == 0) read = static_cast<int32_t>(stream.GetPosition());
    return r;
  } catch (...) {
    return ConvertException(std::current_exception());
  }
}

int32_t TvxBlobLinkHandler::blhBlobGetLength(const std::string& tableName, uint64_t blob, int64_t& length) {
  length = 0;
  try {
    TReadGuard g(portal_);
    TvxServerBaseCursor* c = nullptr;
    if (int32_t r = blhGetCursor(tableName, "", c)) return r;
    uint32_t n = 0;
    const int32_t r = c->sbcBlobGetLength(-1, n, blob, false);
    if (r == 0) length = n;
    return r;
  } catch (...) {
    return ConvertException(std::current_exception());
  }
}
