// What the message-family units of the command handler share: the request
// being answered (its payload read with checked offsets, short strings, a
// filer reader over it), the reply (data gathered, sent exactly once), the
// messages every object kind answers alike, and the family entry points.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "vxllBytes.h"
#include "vxllFiler.h"
#include "vxllStreams.h"
#include "vxrhCommandHandler.h"

struct TvxRequestStreams;

// The request being answered and its reply. Every reader of the payload
// checks the length first (Has); the filer reader raises on a read past the
// end, which the dispatcher answers with the exception's code.
class TvxHandlerRequest {
 public:
  TvxHandlerRequest(const TvxRequestContext& context, TvxHandlerSession& session,
                    TvxServerCommandHandler& handler);
  ~TvxHandlerRequest();
  TvxHandlerRequest(const TvxHandlerRequest&) = delete;
  TvxHandlerRequest& operator=(const TvxHandlerRequest&) = delete;

  int32_t GetID() const { return id_; }
  TvxHandlerSession& GetSession() { return session_; }
  TvxAbstractSession* GetEngineSession() { return session_.GetSession(); }
  TvxServerCommandHandler& GetHandler() { return handler_; }
  const uint8_t* GetData() const { return data_; }
  int32_t GetLength() const { return length_; }

  // ---- fixed records ----
  bool Has(int32_t count) const { return count >= 0 && length_ >= count; }
  // Fields at an offset the caller checked with Has.
  uint8_t Byte(int32_t offset) const { return data_[offset]; }
  bool Flag(int32_t offset) const { return data_[offset] != 0; }
  uint16_t U16(int32_t offset) const { return vxll::GetU16(data_ + offset); }
  uint32_t U32(int32_t offset) const { return vxll::GetU32(data_ + offset); }
  int32_t I32(int32_t offset) const { return vxll::GetI32(data_ + offset); }
  // The short string in the 256-byte slot `index` (length byte, up to 255
  // characters); the caller checked Has(256 * (index + 1)).
  std::string ShortString(int32_t index) const;
  // The first 4 bytes as the ID of an object (0 when the payload is shorter).
  uint32_t FixedID() const { return Has(4) ? U32(0) : 0; }

  // ---- writer streams ----
  // A filer reader over the payload from its start.
  TvxReader& Reader();
  // The payload as a stream (the reader's source): positioned reads of what
  // follows filer values (dictionaries, descriptors).
  TvxMemoryStream& In() { return in_; }
  // Moves the payload stream to where the reader stands (its buffered bytes
  // given back).
  void SyncInToReader();

  // ---- the reply ----
  TvxMemoryStream& Out() { return out_; }
  void Put(const void* data, int32_t length);
  void PutByte(uint8_t value) { Put(&value, 1); }
  void PutU32(uint32_t value);
  void PutI32(int32_t value);
  void PutU64(uint64_t value);
  // Filer values appended to the reply.
  template <class F>
  void Write(F&& f) {
    TvxWriter w(&out_);
    f(w);
    w.FlushBuffer();
  }
  // Sends the reply data gathered with `code`; later calls do nothing.
  void Reply(int32_t code);
  // Sends `code` with no data, dropping what was gathered.
  void Fail(int32_t code);
  bool Replied() const { return replied_; }

  // The object of class T behind a handle of this session (nullptr: see H1).
  template <class T>
  T* Object(uint32_t handle) {
    return session_.hsFind<T>(handle);
  }

 private:
  int32_t id_;
  const uint8_t* data_;
  int32_t length_;
  TvxHandlerSession& session_;
  TvxServerCommandHandler& handler_;
  // The payload copy and the reply: the pair the worker thread keeps from
  // one request to the next (kept_), or the request's own when another
  // request on the same thread holds that pair.
  TvxRequestStreams* kept_;
  std::unique_ptr<TvxRequestStreams> own_;
  TvxMemoryStream& in_;
  std::unique_ptr<TvxReader> reader_;
  TvxMemoryStream& out_;
  bool replied_ = false;
};

// The option and time-out messages 0xNF0..0xNF8 and the free message 0xNFF
// of an object kind whose objects are of class `cls`: answered (true) or
// not one of them (false). The session's own (0x1F0..) are the session
// unit's.
bool vxrhAnswerCommon(TvxHandlerRequest& request, const TvxClassInfo& cls);

// The family units: each answers every message of its family (unknown
// ones with 12289).
void vxrhSessionMessage(TvxHandlerRequest& request);        // 0x1.., 0x5.. (tasks)
void vxrhDatabaseMessage(TvxHandlerRequest& request);       // 0x2.., 0x7..
void vxrhCursorMessage(TvxHandlerRequest& request);         // 0x3.., 0x8..
void vxrhStatementMessage(TvxHandlerRequest& request);      // 0x4..
void vxrhTransContextMessage(TvxHandlerRequest& request);   // 0x9..
// The database's direct execution (0x242), with the statement messages.
void vxrhExecDirect(TvxHandlerRequest& request);

// Writes `list` as a string list (list begin, the strings, list end).
void vxrhWriteStrings(TvxHandlerRequest& request, const vxos::TStringList& list);
// Reads an open and a share mode given as filer integers (9986 for numbers
// the modes do not have).
int32_t vxrhReadModes(TvxReader& reader, TvxServerOpenMode& open, TvxServerShareMode& share);
