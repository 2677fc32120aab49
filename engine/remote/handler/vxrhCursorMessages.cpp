// The command handler's cursor messages (0x3.., 0x8..): positioning,
// records, keys, ranges, filters, locks, bookmarks, record numbers, clones,
// counts, options and free; the batches, streams and BLOBs are answered in
// vxrhCursorDataMessages.
#include <memory>
#include <vector>

#include "vxllExceptions.h"
#include "vxrhCursorInternal.h"
#include "vxsdDataDictionary.h"
#include "vxsdFilterDescriptorBase.h"
#include "vxsdFilterEngineBase.h"
#include "vxsrServerTableCursor.h"

namespace {

// Messages whose payload is a writer stream starting with the cursor ID;
// every other cursor message is a fixed record starting with 4 bytes of it.
bool IsStreamMessage(int32_t id) {
  return id == 0x312 || id == 0x313 || id == 0x331 || id == 0x332 || (id & 0xF00) == 0x800 || id == 0x3A2 ||
         id == 0x3C2;
}

// A filter descriptor in its stream form from byte 4 on (nullptr when it
// cannot be read).
std::unique_ptr<TvxBaseFilterDescriptor> ReadFilterDescriptor(TvxHandlerRequest& r) {
  r.In().SetPosition(4);
  TvxBaseFilterDescriptor* f = nullptr;
  if (TvxBaseFilterDescriptor::LoadFromStream(&r.In(), f) != 0) f = nullptr;
  return std::unique_ptr<TvxBaseFilterDescriptor>(f);
}

// A bookmark of a writer stream: its size (64-bit), list begin, the bytes,
// list end; false when the size does not fit the payload.
bool ReadBookmark(TvxCursorRequest& c, int64_t size, std::vector<uint8_t>& bookmark) {
  if (size < 0 || size > vxrhUnread(c)) return false;
  c.Reader->ReadListBegin();
  if (!vxrhReadRaw(c, size, bookmark)) return false;
  c.Reader->ReadListEnd();
  return true;
}

}  // namespace

void vxrhCursorMessage(TvxHandlerRequest& r) {
  if (vxrhAnswerCommon(r, TvxAbstractCursor::ClassInfo())) return;
  const int32_t id = r.GetID();
  TvxReader* reader = IsStreamMessage(id) ? &r.Reader() : nullptr;
  const uint32_t cursorId = reader ? static_cast<uint32_t>(reader->ReadInteger()) : r.FixedID();
  auto* cursor = r.Object<TvxAbstractCursor>(cursorId);
  if (!cursor) return r.Fail(vxec::InvalidHandle);
  TvxHandlerSession& session = r.GetSession();
  const int32_t recordLength = cursor->GetTableDescriptor()->GetFieldsDescriptor()->GetRecordLength();
  // The length of a key of the current index, or of a record given as key.
  auto keyLength = [&](bool isRecord) {
    int32_t index = -1;
    cursor->GetIndexID(index);
    return isRecord ? recordLength : index < 0 ? 0 : cursor->GetTableDescriptor()->GetKeyLength(index);
  };
  TvxCursorRequest request{r, cursor, cursorId, reader, recordLength};
  if (vxrhCursorDataMessage(request)) return;
  // A key of the given kind sent with length `length`: 0 (no key) or the
  // length the cursor reads for that kind (a shorter one would be read past).
  auto keyFits = [&](int32_t length, bool isRecord) { return length == 0 || length == keyLength(isRecord); };
  std::vector<uint8_t> record(static_cast<std::size_t>(recordLength));
  int32_t code = 0;
  switch (id) {
    case 0x301:
      return r.Reply(cursor->SetToBegin());
    case 0x302: {
      if (!r.Has(8)) return r.Fail(vxec::InvalidParameter);
      auto* other = r.Object<TvxAbstractCursor>(r.U32(4));
      return r.Reply(other ? cursor->SetToCursor(other) : vxec::InvalidHandle);
    }
    case 0x303:
      return r.Reply(cursor->SetToEnd());
    case 0x304: {
      std::unique_ptr<TvxBaseFilterDescriptor> f = ReadFilterDescriptor(r);
      if (!f || !r.Has(5)) return r.Fail(vxec::InvalidParameter);
      return r.Reply(cursor->SetToFilter(f.get(), nullptr, r.Flag(r.GetLength() - 1)));
    }
    case 0x311: {
      if (!r.Has(8)) return r.Fail(vxec::InvalidParameter);
      const uint32_t size = r.U32(4);
      // A bookmark is a few bytes of a record's position, never more than a record and its key.
      if (size > static_cast<uint32_t>(recordLength) + 1024) return r.Fail(vxec::InvalidParameter);
      std::vector<uint8_t> bookmark(size);
      code = cursor->GetBookmark(bookmark.data(), static_cast<int32_t>(bookmark.size()));
      if (code == 0) r.Put(bookmark.data(), static_cast<int32_t>(bookmark.size()));
      return r.Reply(code);
    }
    case 0x312: {
      const int64_t size = reader->ReadInt64();
      std::vector<uint8_t> first, second;
      if (!ReadBookmark(request, size, first) || !ReadBookmark(request, size, second))
        return r.Fail(vxec::InvalidParameter);
      int8_t result = 0;
      code = cursor->CompareBookmarks(first.data(), second.data(), static_cast<int32_t>(size), result);
      r.PutByte(static_cast<uint8_t>(result));
      return r.Reply(code);
    }
    case 0x313: {
      std::vector<uint8_t> bookmark;
      if (!ReadBookmark(request, reader->ReadInt64(), bookmark)) return r.Fail(vxec::InvalidParameter);
      return r.Reply(cursor->SetToBookmark(bookmark.data(), static_cast<int32_t>(bookmark.size())));
    }
    case 0x316: {
      if (!r.Has(5)) return r.Fail(vxec::InvalidParameter);
      int32_t number = 0;
      code = cursor->GetRecNo(number, r.Flag(4));
      r.PutI32(number);
      return r.Reply(code);
    }
    case 0x317:
      return r.Reply(r.Has(9) ? cursor->SetToRecNo(r.I32(4), r.Flag(8)) : vxec::InvalidParameter);
    case 0x321:
    case 0x322:
    case 0x323: {
      if (!r.Has(9)) return r.Fail(vxec::InvalidParameter);
      const bool wanted = r.U16(5) != 0;
      const uint8_t lock = r.Byte(4);
      code = id == 0x321   ? cursor->RecordGet(lock, record.data())
             : id == 0x322 ? cursor->RecordGetNext(lock, record.data())
                           : cursor->RecordGetPrior(lock, record.data());
      if (code == 0 && wanted) r.Put(record.data(), recordLength);
      return r.Reply(code);
    }
    case 0x331:
    case 0x332: {
      const int32_t lockOrRelease = id == 0x331 ? reader->ReadInteger() : (reader->ReadBoolean() ? 1 : 0);
      if (reader->ReadInteger() != recordLength) return r.Fail(vxec::InvalidParameter);
      reader->ReadListBegin();
      reader->Read(record.data(), recordLength);
      reader->ReadListEnd();
      reader->ReadInt64();
      return r.Reply(id == 0x331 ? cursor->RecordInsert(static_cast<uint8_t>(lockOrRelease), record.data())
                                 : cursor->RecordModify(record.data(), lockOrRelease != 0));
    }
    case 0x333: {
      if (!r.Has(6)) return r.Fail(vxec::InvalidParameter);
      // A table cursor leaves the caller's buffer as it was: no image in the
      // reply, so the client's buffer stays as well. The other cursors (the
      // mapping cursors of live results) fill it with the deleted record:
      // read it first, so that the reply holds it either way.
      if (dynamic_cast<TvxServerTableCursor*>(cursor)) return r.Reply(cursor->RecordDelete(nullptr));
      const bool image = cursor->RecordGet(0, record.data()) == 0;
      code = cursor->RecordDelete(record.data());
      if (!image) record.assign(record.size(), 0);
      if (code == 0 && r.U16(4) != 0) r.Put(record.data(), recordLength);
      return r.Reply(code);
    }
    case 0x341: {
      bool locked = false;
      code = r.Has(5) ? cursor->IsRecordLocked(r.Byte(4), locked) : vxec::InvalidParameter;
      r.PutByte(locked ? 1 : 0);
      return r.Reply(code);
    }
    case 0x342:
      return r.Reply(r.Has(5) ? cursor->RecordRelLock(r.Flag(4)) : vxec::InvalidParameter);
    case 0x351: {
      uint32_t value = 0;
      code = cursor->GetAutoIncValue(value);
      r.PutU32(value);
      return r.Reply(code);
    }
    case 0x352:
      return r.Reply(r.Has(8) ? cursor->SetAutoIncValue(r.U32(4)) : vxec::InvalidParameter);
    case 0x361:
    case 0x36A: {  // FilterAdd, KeyFilterAdd
      std::unique_ptr<TvxBaseFilterDescriptor> f = ReadFilterDescriptor(r);
      if (!f) return r.Fail(vxec::CapabilityNotSupported);
      TvxBaseFilterEngine* engine = nullptr;
      code = id == 0x361 ? cursor->FilterAdd(f.get(), engine) : cursor->KeyFilterAdd(f.get(), engine);
      if (code != 0) return r.Fail(code);
      r.PutU32(session.hsRegisterFilter(cursorId, engine, id == 0x36A));
      return r.Reply(0);
    }
    case 0x362:
      return r.Reply(r.Has(8) ? cursor->SetFilterTimeout(r.U32(4)) : vxec::InvalidParameter);
    case 0x363:
    case 0x364:
    case 0x365:
    case 0x36B:
    case 0x36C:
    case 0x36D: {
      if (!r.Has(8)) return r.Fail(vxec::InvalidParameter);
      const bool key = id >= 0x36B;
      const uint32_t handle = r.U32(4);
      TvxBaseFilterEngine* engine = handle ? session.hsFindFilter(cursorId, handle, key) : nullptr;
      if (handle && !engine) return r.Fail(vxec::InvalidFilterHandle);
      switch (id & 0xF7) {
        case 0x63:
          return r.Reply(key ? cursor->KeyFilterActivate(engine) : cursor->FilterActivate(engine));
        case 0x64:
          return r.Reply(key ? cursor->KeyFilterDeactivate(engine) : cursor->FilterDeactivate(engine));
        default:
          code = key ? cursor->KeyFilterRemove(engine) : cursor->FilterRemove(engine);
          if (code == 0) session.hsForgetFilters(cursorId, handle, key);
          return r.Reply(code);
      }
    }
    case 0x371: {
      if (!r.Has(265)) return r.Fail(vxec::InvalidParameter);
      const std::string name(reinterpret_cast<const char*>(r.GetData() + 5), r.Byte(4));
      code = cursor->SwitchToIndex(name, r.I32(260), r.Flag(264));
      int32_t index = -1;
      cursor->GetIndexID(index);
      r.PutI32(index);
      return r.Reply(code);
    }
    case 0x373: {
      if (!r.Has(14) || !r.Has(14 + keyLength(r.Flag(13)))) return r.Fail(vxec::InvalidParameter);
      return r.Reply(cursor->SetToKey(r.Byte(12), r.I32(4), r.I32(8), r.Flag(13), r.GetData() + 14));
    }
    case 0x374: {
      if (!r.Has(19) || !r.Has(19 + keyLength(r.Flag(18)))) return r.Fail(vxec::InvalidParameter);
      code = cursor->RecordGetForKey(r.I32(4), r.I32(8), r.Flag(18), r.GetData() + 19, record.data(), r.Byte(12),
                                     r.Flag(13));
      if (code == 0 && r.U16(14) != 0) r.Put(record.data(), recordLength);
      return r.Reply(code);
    }
    case 0x375:
      return r.Reply(cursor->ResetRange());
    case 0x376: {
      if (!r.Has(32)) return r.Fail(vxec::InvalidParameter);
      const int32_t l1 = r.I32(12), l2 = r.I32(26);
      if (l1 < 0 || l2 < 0 || l1 > r.GetLength() || l2 > r.GetLength() - l1 || !r.Has(32 + l1 + l2) ||
          !keyFits(l1, r.Flag(17)) || !keyFits(l2, r.Flag(31)))
        return r.Fail(vxec::InvalidParameter);
      const uint8_t* d = r.GetData();
      return r.Reply(cursor->SetRange(r.I32(4), r.I32(8), r.Flag(17), l1 ? d + 32 : nullptr, r.Flag(16), r.I32(18),
                                      r.I32(22), r.Flag(31), l2 ? d + 32 + l1 : nullptr, r.Flag(30)));
    }
    case 0x377: {
      if (!r.Has(22)) return r.Fail(vxec::InvalidParameter);
      const int32_t l1 = r.I32(12), l2 = r.I32(17);
      // Both keys are compared: a missing one (length 0) is refused, as
      // the cursor would read it through a null pointer.
      if (l1 <= 0 || l2 <= 0 || l1 > r.GetLength() || l2 > r.GetLength() - l1 || !r.Has(22 + l1 + l2) ||
          !keyFits(l1, r.Flag(16)) || !keyFits(l2, r.Flag(21)))
        return r.Fail(vxec::InvalidParameter);
      const uint8_t* d = r.GetData();
      int8_t result = 0;
      code = cursor->CompareKeys(r.I32(4), r.I32(8), r.Flag(16), d + 22, r.Flag(21), d + 22 + l1, result);
      r.PutByte(static_cast<uint8_t>(result));
      return r.Reply(code);
    }
    case 0x384:
      return r.Reply(cursor->DeleteRecords());
    case 0x3B1: {
      bool locked = false;
      code = r.Has(5) ? cursor->IsTableLocked(r.Byte(4), locked) : vxec::InvalidParameter;
      r.PutByte(locked ? 1 : 0);
      return r.Reply(code);
    }
    case 0x3B2:
      return r.Reply(r.Has(5) ? cursor->TableLockAcquire(r.Byte(4)) : vxec::InvalidParameter);
    case 0x3B3:
      return r.Reply(r.Has(6) ? cursor->TableLockRelease(r.Byte(4), r.Flag(5)) : vxec::InvalidParameter);
    case 0x3C1: {
      if (!r.Has(5)) return r.Fail(vxec::InvalidParameter);
      TvxServerOpenMode open{};
      if (int32_t e = vxModeFromNumber(r.Byte(4), open)) return r.Fail(e);
      TvxAbstractCursor* clone = nullptr;
      code = cursor->CursorClone(open, clone);
      if (code != 0) return r.Fail(code);
      int32_t index = -1;
      clone->GetIndexID(index);
      r.PutU32(session.hsRegister(clone));
      r.PutI32(index);
      return r.Reply(0);
    }
    case 0x3C2:
      return r.Reply(cursor->SetTablePassword(reader->ReadString()));
    case 0x3D1:
    case 0x3D3: {
      if (id == 0x3D3 && !r.Has(5)) return r.Fail(vxec::InvalidParameter);
      uint32_t count = 0;
      code = id == 0x3D1 ? cursor->GetRecordCount(count) : cursor->GetRecordCountEx(r.Byte(4), count);
      r.PutU32(count);
      return r.Reply(code);
    }
    case 0x3D2: {
      // The 4-byte request counts as GetRecordCountAsync, the 5-byte one
      // carries the mode of GetRecordCountAsyncEx.
      TvxAbstractTaskInfo* task = nullptr;
      code = r.GetLength() == 4 ? cursor->GetRecordCountAsync(task)
             : r.Has(5)         ? cursor->GetRecordCountAsyncEx(r.Byte(4), task)
                                : vxec::InvalidParameter;
      if (code == 0 && !task) code = vxec::UnexpectedException;
      if (code != 0) return r.Fail(code);
      r.PutU32(session.hsRegister(task));
      return r.Reply(0);
    }
    default:
      return r.Fail(vxec::CapabilityNotSupported);
  }
}
