// The command handler's cursor messages that move data in bulk: record
// batches read and inserted, records copied, named streams and BLOBs.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "vxllExceptions.h"
#include "vxrhCursorInternal.h"
#include "vxsdDataDictionary.h"
#include "vxsrServerTableCursor.h"
#include "vxsrTimeoutHandling.h"

int64_t vxrhUnread(TvxCursorRequest& c) {
  return c.Reader ? c.R.GetLength() - static_cast<int64_t>(c.Reader->GetPosition()) : 0;
}

bool vxrhReadRaw(TvxCursorRequest& c, int64_t count, std::vector<uint8_t>& out) {
  if (!c.Reader || count < 0 || count > vxrhUnread(c)) return false;
  out.resize(static_cast<std::size_t>(count));
  c.Reader->Read(out.data(), static_cast<int32_t>(count));
  return true;
}

namespace {

// The largest count a BLOB read takes.
constexpr uint32_t kLargestRead = 0x7FFFFFFF;

// A 32-bit unsigned argument sent as a filer integer (positions, counts,
// lengths): false when it does not fit.
bool ReadU32Arg(TvxReader& reader, uint32_t& value) {
  const int64_t v = reader.ReadInt64();
  if (v < 0 || v > static_cast<int64_t>(UINT32_MAX)) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

// The field and BLOB number that open every BLOB message after the cursor
// ID; false for a field the table does not have.
bool ReadBlobTarget(TvxCursorRequest& c, int32_t& field, uint64_t& blob, bool withNumber) {
  field = c.Reader->ReadInteger();
  blob = withNumber ? static_cast<uint64_t>(c.Reader->ReadInt64()) : 0;
  TvxFieldsDescriptor* fields = c.Cursor->GetTableDescriptor()->GetFieldsDescriptor();
  return field >= 0 && field < fields->Count();
}

// The names of a table's streams as the client reads them: one a line.
std::string StreamNamesText(const vxos::TStringList& list) {
  std::string text;
  for (int i = 0; i < list.Count(); ++i) text += list.Get(i) + "\r\n";
  return text;
}

void AnswerBatchRead(TvxCursorRequest& c, int32_t id) {
  TvxHandlerRequest& r = c.R;
  const int32_t size = id == 0x381 ? 9 : 13;
  if (!r.Has(size)) return r.Fail(vxec::InvalidParameter);
  const int32_t count = r.I32(4);
  const int32_t byteLimit = id == 0x381 ? -1 : r.I32(8);
  if (id == 0x385 && byteLimit < 1) return r.Fail(vxec::InvalidParameter);
  const TvxRecordGetBatchExOptions options = r.Byte(size - 1);
  const bool forward = (options & vxBatchOption(gboBackwards)) == 0;
  return r.Reply(c.Cursor->RecordGetBatch(count, options, &r.Out(), byteLimit, forward));
}

// 0x382: the payload is the batch stream whole (its first 4 bytes the
// cursor ID); the table cursor checks every count, length and offset in it.
// It runs as the cursor's public operations do: under the cursor's
// deadline and its session's lock, its failures answered as codes.
void AnswerBatchInsert(TvxCursorRequest& c) {
  auto* table = dynamic_cast<TvxServerTableCursor*>(c.Cursor);
  if (!table) return c.R.Fail(vxec::CapabilityNotSupported);
  vxSetDeadline(table->GetTimeout(), false);
  TvxSimpleLock* lock = table->GetLock();
  int32_t code = 0;
  try {
    if (lock) lock->Enter();
  } catch (...) {
    return c.R.Fail(vxConvertCurrentException());
  }
  try {
    code = table->tcRecordInsertBatchStream(&c.R.In());
  } catch (...) {
    code = vxConvertCurrentException();
  }
  if (lock) lock->Leave();
  return c.R.Reply(code);
}

void AnswerCopy(TvxCursorRequest& c, int32_t id) {
  TvxHandlerRequest& r = c.R;
  if (!r.Has(id == 0x383 ? 13 : 14)) return r.Fail(vxec::InvalidParameter);
  auto* destination = r.Object<TvxAbstractCursor>(r.U32(4));
  if (!destination) return r.Fail(vxec::InvalidHandle);
  return r.Reply(id == 0x383 ? c.Cursor->CopyRecords(destination, r.Byte(8), r.I32(9))
                             : c.Cursor->CopyRecordsEx(destination, r.Byte(8), r.I32(9), r.Flag(13)));
}

void AnswerStream(TvxCursorRequest& c, int32_t id) {
  TvxHandlerRequest& r = c.R;
  switch (id) {
    case 0x3A1: {
      vxos::TStringList names;
      const int32_t code = c.Cursor->StreamGetNames(names);
      if (code != 0) return r.Fail(code);
      const std::string text = StreamNamesText(names);
      r.Put(text.data(), static_cast<int32_t>(text.size()));
      return r.Reply(0);
    }
    case 0x3A2: {
      const std::string name = c.Reader->ReadString();
      std::vector<uint8_t> bytes;
      if (!vxrhReadRaw(c, c.Reader->ReadInt64(), bytes)) return r.Fail(vxec::InvalidParameter);
      TvxMemoryStream content(0);
      if (!bytes.empty()) content.Write(bytes.data(), static_cast<int32_t>(bytes.size()));
      content.SetPosition(0);
      return r.Reply(c.Cursor->StreamWrite(name, &content));
    }
    default: {  // 0x3A3, 0x3A4
      if (!r.Has(260)) return r.Fail(vxec::InvalidParameter);
      const std::string name(reinterpret_cast<const char*>(r.GetData() + 5), r.Byte(4));
      if (id == 0x3A4) return r.Reply(c.Cursor->StreamDelete(name));
      const int32_t code = c.Cursor->StreamRead(name, &r.Out());
      return code == 0 ? r.Reply(0) : r.Fail(code);
    }
  }
}

void AnswerBlob(TvxCursorRequest& c, int32_t id) {
  TvxHandlerRequest& r = c.R;
  TvxReader& in = *c.Reader;
  int32_t field = 0;
  uint64_t blob = 0;
  const bool creates = id == 0x891 || id == 0x892;
  if (!ReadBlobTarget(c, field, blob, !creates)) return r.Fail(vxec::InvalidParameter);
  int32_t code = 0;
  switch (id) {
    case 0x891:
    case 0x892: {
      uint64_t number = 0;
      code = id == 0x891 ? c.Cursor->BlobCreate(field, number)
                         : c.Cursor->BlobLinkCreate(field, in.ReadString(), number);
      if (code != 0) return r.Fail(code);
      r.PutU64(number);
      return r.Reply(0);
    }
    case 0x893:
      return r.Reply(c.Cursor->BlobDelete(field, blob));
    case 0x894:
      return r.Reply(c.Cursor->BlobFree(field, blob));
    case 0x895: {
      uint32_t position = 0, count = 0;
      if (!ReadU32Arg(in, position) || !ReadU32Arg(in, count)) return r.Fail(vxec::InvalidParameter);
      const bool original = in.ReadBoolean();
      // A count the engine takes is cut to what the BLOB holds past the
      // position: one far beyond it would only make the engine reserve
      // memory for nothing. One it refuses goes to it as it came.
      if (count <= kLargestRead) {
        uint32_t length = 0;
        code = c.Cursor->BlobGetLength(field, length, blob, original);
        if (code != 0) return r.Fail(code);
        count = position >= length ? 0 : std::min(count, length - position);
      }
      code = c.Cursor->BlobRead(field, position, blob, count, &r.Out(), original);
      return code == 0 ? r.Reply(0) : r.Fail(code);
    }
    case 0x896: {
      uint32_t position = 0, count = 0;
      std::vector<uint8_t> data;
      if (!ReadU32Arg(in, position) || !ReadU32Arg(in, count) || !vxrhReadRaw(c, count, data))
        return r.Fail(vxec::InvalidParameter);
      return r.Reply(c.Cursor->BlobWrite(field, position, blob, count, data.data()));
    }
    case 0x897: {
      uint32_t newLength = 0;
      if (!ReadU32Arg(in, newLength)) return r.Fail(vxec::InvalidParameter);
      return r.Reply(c.Cursor->BlobTruncate(field, newLength, blob));
    }
    case 0x89A: {
      uint32_t length = 0;
      code = c.Cursor->BlobGetLength(field, length, blob, in.ReadBoolean());
      if (code != 0) return r.Fail(code);
      r.PutU32(length);
      return r.Reply(0);
    }
    default:
      return r.Fail(vxec::CapabilityNotSupported);
  }
}

}  // namespace

bool vxrhCursorDataMessage(TvxCursorRequest& c) {
  const int32_t id = c.R.GetID();
  switch (id) {
    case 0x381:
    case 0x385:
      AnswerBatchRead(c, id);
      return true;
    case 0x382:
      AnswerBatchInsert(c);
      return true;
    case 0x383:
    case 0x386:
      AnswerCopy(c, id);
      return true;
    case 0x3A1:
    case 0x3A2:
    case 0x3A3:
    case 0x3A4:
      AnswerStream(c, id);
      return true;
    default:
      if ((id & 0xF00) != 0x800) return false;
      AnswerBlob(c, id);
      return true;
  }
}
