// System storage cursor: a small record-at-a-time editor over an open table
// cursor, for rows the engine keeps in ordinary tables of its own (the SQL
// engine's statement log). It owns the cursor and one record buffer, keeps
// a browse, insert or edit mode in the manner of a data set, sets fields by
// name from Variants and BLOB fields from 8-bit text. All operations raise;
// none answers an error code.
//
// Modes:
//   browse (0) --Insert--> insert (1) --Post/Cancel--> browse
//   browse (0) --Edit (record lock)--> edit (2) --Post/Cancel--> browse
//   Leaving edit mode by any path releases the cursor's record locks. A
//   failed Post keeps the mode and the buffer; the caller calls Cancel.
//
// Invariants:
//  C1. The buffer always holds the record last read, or the row being
//      built or changed; a BLOB field holds its 64-bit BLOB number (0: none).
//  C2. SetFieldAsString never reports success for text the cursor did not
//      store: a failing BLOB create, write or truncate raises
//      EvxDictionaryItemException with the cursor's code; a new BLOB whose
//      write failed is deleted again and the field stays as it was.
//  C3. SetFieldAsString refuses (9999) a name that is not a BLOB field of
//      the table before anything is read or written.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "vxllVariant.h"
#include "vxsdDataDictionary.h"

class TvxAbstractCursor;

class TvxsdCursorWrapper {
 public:
  static constexpr uint8_t kModeBrowse = 0;
  static constexpr uint8_t kModeInsert = 1;
  static constexpr uint8_t kModeEdit = 2;

  // Takes over the cursor (destroyed with the wrapper, also when this
  // constructor raises), allocates the buffer and calls First.
  explicit TvxsdCursorWrapper(TvxAbstractCursor* cursor);
  // Destroys the cursor (without leaving the mode) and frees the buffer.
  ~TvxsdCursorWrapper();
  TvxsdCursorWrapper(const TvxsdCursorWrapper&) = delete;
  TvxsdCursorWrapper& operator=(const TvxsdCursorWrapper&) = delete;

  // Back to browse; to the first record and reads it (an empty table sets
  // the at-end flag). A failing SetToBegin raises its code.
  void First();
  // Starts a new row (all fields null); "Already in Insert or Edit mode".
  void Insert();
  // Re-reads the current record under a record lock and starts changing it.
  void Edit();
  // Stores the row (a failure raises the cursor's code and keeps the mode),
  // re-reads it, back to browse; "Not in Insert or Edit mode" in browse.
  void Post();
  // Drops the changes, back to browse, re-reads the current record.
  void Cancel();
  // Sets a field of the buffer (a Null Variant makes it null).
  void SetFieldAsVariant(std::string_view name, const TvxVariant& value);
  // Writes a BLOB field's text through the cursor at once (before Post).
  void SetFieldAsString(std::string_view name, const std::string& text);

  uint8_t GetMode() const { return mode_; }
  bool GetAtBegin() const { return atBegin_ != 0; }
  bool GetAtEnd() const { return atEnd_ != 0; }
  TvxAbstractCursor* GetCursor() const { return cursor_; }
  const uint8_t* GetRecordBuffer() const { return buffer_; }

 private:
  void SetMode(uint8_t mode);
  // Nothing for 0; otherwise raises EvxBaseDictionaryException with the code.
  static void Check(int32_t code);
  void cwRequireEditing() const;
  void cwFree() noexcept;

  TvxAbstractCursor* cursor_;
  TvxFieldsDescriptor* fields_ = nullptr;  // not owned
  uint8_t* buffer_ = nullptr;              // engine memory manager
  int32_t recordLength_ = 0;
  uint8_t mode_ = kModeBrowse;
  uint8_t atBegin_ = 0;
  uint8_t atEnd_ = 0;
};
