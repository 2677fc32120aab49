// What the cursor message units of the command handler share: the cursor
// request being answered (its cursor found, its ID, the reader of a writer
// stream) and the checked reads of the bytes that follow filer values.
#pragma once
#include <cstdint>
#include <vector>

#include "vxrhHandlerInternal.h"

// A cursor message whose cursor was found through the session's table.
struct TvxCursorRequest {
  TvxHandlerRequest& R;
  TvxAbstractCursor* Cursor;
  uint32_t CursorId;
  // The payload's reader for the writer-stream messages, nullptr for the
  // fixed records.
  TvxReader* Reader;
  int32_t RecordLength;
};

// The bytes of a writer stream that its reader has not consumed yet.
int64_t vxrhUnread(TvxCursorRequest& c);
// `count` raw bytes from the reader into `out`: false (nothing read) when
// the count is negative or more than the payload still holds.
bool vxrhReadRaw(TvxCursorRequest& c, int64_t count, std::vector<uint8_t>& out);

// The batches (0x381, 0x382, 0x385), copies (0x383, 0x386), streams (0x3A1
// to 0x3A4) and BLOB messages (0x891 to 0x89A): answered (true) or not one
// of them (false).
bool vxrhCursorDataMessage(TvxCursorRequest& c);
