// The pass-through BLOB handler and the site through which BLOB handlers reach the BLOB engine.
#include "vxsrBlobHandlerPassthrough.h"

#include <cstring>

#include "vxllStreams.h"

TvxPassthroughBlobHandler::TvxPassthroughBlobHandler(TvxAbstractCursor* owner, TvxFieldsDescriptor* fields,
                                                     IvxBlobHandlerSite* site)
    : TvxBaseBlobHandler(owner), owner_(owner), fields_(fields), site_(site) {
  fields_->GetBlobFields(&blobFields_);
}

uint64_t TvxPassthroughBlobHandler::bhFieldBlob(int field, const void* record) const {
  uint64_t blob = 0;
  bool isNull = false;
  fields_->GetRecordField(field, record, &blob, isNull);
  return isNull ? 0 : blob;
}

int32_t TvxPassthroughBlobHandler::bhCheckRange(int64_t offset, int64_t count) {
  if (offset < 0 || count < 0 || offset > UINT32_MAX || offset + count > UINT32_MAX) return vxec::InvalidParameter;
  return 0;
}

int32_t TvxPassthroughBlobHandler::bhBlobCreate(int32_t, const void*, uint64_t& blob) {
  blob = site_->bsBlobCreate();
  return 0;
}

int32_t TvxPassthroughBlobHandler::bhBlobLinkCreate(int32_t, const void*, const std::string& fileName,
                                                    uint64_t& blob) {
  blob = site_->bsBlobLinkCreate(fileName);
  return 0;
}

int32_t TvxPassthroughBlobHandler::bhBlobTableLinkCreate(int32_t, const void*, const std::string& tableName,
                                                         uint64_t tableBlob, uint64_t& blob) {
  blob = site_->bsBlobTableLinkCreate(tableName, tableBlob);
  return 0;
}

int32_t TvxPassthroughBlobHandler::bhBlobDelete(int32_t, const void*, uint64_t blob) {
  site_->bsBlobDelete(blob);
  return 0;
}

int32_t TvxPassthroughBlobHandler::bhBlobFree(int32_t, const void*, uint64_t blob, bool, bool& deleted) {
  deleted = false;  // stays so when the engine raises
  deleted = site_->bsBlobFree(blob);
  return 0;
}

int32_t TvxPassthroughBlobHandler::bhBlobTruncate(int32_t, const void*, uint64_t blob, int64_t length) {
  if (int32_t r = bhCheckRange(length, 0)) return r;
  site_->bsBlobTruncate(blob, static_cast<uint32_t>(length));
  return 0;
}

int32_t TvxPassthroughBlobHandler::bhBlobWrite(int32_t, const void*, uint64_t blob, int64_t offset, int32_t length,
                                               const void* data) {
  if (int32_t r = bhCheckRange(offset, length)) return r;
  site_->bsBlobWrite(blob, static_cast<uint32_t>(offset), static_cast<uint32_t>(length), data);
  return 0;
}

int32_t TvxPassthroughBlobHandler::bhBlobGetLength(int32_t, const void*, uint64_t blob, int64_t& length) {
  uint32_t n = 0;
  int32_t r = site_->bsBlobGetLength(blob, n);
  length = n;
  return r;
}

int32_t TvxPassthroughBlobHandler::bhBlobReadAsString(int32_t field, const void* record, uint64_t blob,
                                                      std::string& text) {
  text.clear();
  int64_t length = 0;
  if (int32_t r = bhBlobGetLength(field, record, blob, length)) return r;
  if (length > INT32_MAX) return vxec::InvalidParameter;
  text.resize(static_cast<size_t>(length));
  int32_t read = 0;
  int32_t r = bhBlobRead(field, record, blob, 0, static_cast<int32_t>(length), text.data(), read);
  text.resize(static_cast<size_t>(r == 0 ? read : 0));
  return r;
}

int32_t TvxPassthroughBlobHandler::bhBlobRead(int32_t, const void*, uint64_t blob, int64_t offset, int32_t length,
                                              void* data, int32_t& read) {
  read = 0;
  if (int32_t r = bhCheckRange(offset, length)) return r;
  TvxMemoryStream stream;
  int32_t r = site_->bsBlobRead(blob, static_cast<uint32_t>(offset), static_cast<uint32_t>(length), &stream);
  if (r != 0) return r;
  // Never more than asked, whatever the engine appended.
  read = std::min(stream.GetSize(), length);
  if (read > 0) std::memcpy(data, stream.GetMemory(), static_cast<size_t>(read));
  return 0;
}

int32_t TvxPassthroughBlobHandler::bhBlobQueryCache(int32_t, const void*, uint64_t, bool& cached) {
  cached = false;
  return vxec::CapabilityNotSupportedBlob;
}

int32_t TvxPassthroughBlobHandler::bhStoredBlobGetLength(uint64_t blob, int64_t& length) {
  return TvxPassthroughBlobHandler::bhBlobGetLength(0, nullptr, blob, length);
}

int32_t TvxPassthroughBlobHandler::bhStoredBlobRead(uint64_t blob, int64_t offset, int32_t length, void* data,
                                                    int32_t& read) {
  return TvxPassthroughBlobHandler::bhBlobRead(0, nullptr, blob, offset, length, data, read);
}

int32_t TvxPassthroughBlobHandler::bhRecordDelete(const void* record) {
  try {
    for (int field : blobFields_) {
      uint64_t blob = bhFieldBlob(field, record);
      if (blob != 0) site_->bsBlobDelete(blob);
    }
    return 0;
  } catch (...) {
    int32_t code = ConvertCurrentException();
    site_->bsMarkTransactionCorrupt();
    return code;
  }
}
