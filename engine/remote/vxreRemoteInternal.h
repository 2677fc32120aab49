// Helpers shared by the remote objects' units: raw reply reads, value and
// list replies, the index-name check, the common option messages and the
// free message.
#pragma once
#include <string>

#include "vxllMemory.h"
#include "vxllUtils.h"
#include "vxreRemoteServerEngine.h"
#include "vxsrBytes.h"

namespace vxre_internal {

constexpr int32_t kNotSupported = 12289;
constexpr int32_t kLost = 11276;

// Reads `count` raw bytes of a reply (R3: a short reply is 11276).
inline int32_t ReadRaw(TvxReplyReader* reply, void* out, int32_t count) {
  try {
    reply->Read(out, count);
    return 0;
  } catch (...) {
    return kLost;
  }
}

inline int32_t ReadValueReply(TvxRequestWriter& w, int32_t messageId, std::string& value) {
  TvxReplyReader* reply = nullptr;
  int32_t r = w.Send(messageId, reply);
  if (r != 0) return r;
  try {
    value = reply->ReadString();
    return 0;
  } catch (...) {
    return kLost;
  }
}

// A request whose reply is one unsigned number of 4 or 8 raw bytes; `value`
// is set only when the whole number came.
inline int32_t ReadU32Reply(TvxRequestWriter& w, int32_t messageId, uint32_t& value) {
  TvxReplyReader* reply = nullptr;
  int32_t r = w.Send(messageId, reply);
  if (r != 0) return r;
  uint8_t out[4];
  if (int32_t e = ReadRaw(reply, out, 4)) return e;
  value = vxsr::GetU32(out);
  return 0;
}

inline int32_t ReadU64Reply(TvxRequestWriter& w, int32_t messageId, uint64_t& value) {
  TvxReplyReader* reply = nullptr;
  int32_t r = w.Send(messageId, reply);
  if (r != 0) return r;
  uint8_t out[8];
  if (int32_t e = ReadRaw(reply, out, 8)) return e;
  value = vxsr::GetU64(out);
  return 0;
}

inline int32_t ReadListReply(TvxRequestWriter& w, int32_t messageId, vxos::TStringList& list) {
  list.Clear();
  TvxReplyReader* reply = nullptr;
  int32_t r = w.Send(messageId, reply);
  if (r != 0) return r;
  try {
    reply->ReadStrings(list);
    return 0;
  } catch (...) {
    return kLost;
  }
}

// Index names pass the identifier check as the local engine checks them: a
// leading "$" is allowed (the SQL engine names the index of a primary key
// so), an empty name too.
inline int32_t CheckIndexName(const std::string& name) {
  return name.empty() ? 0 : vxValidateIdentifier(name, 10022, true, true);
}

// The common messages of an object with a server ID (base = 0x.F0).
#define VX_REMOTE_OPTIONS(Cls, base)                                                   \
  int32_t Cls::OptionDelete(const std::string& name) {                                 \
    TvxRequestWriter w(&site_);                                                        \
    w.WriteInteger(static_cast<int32_t>(serverId_));                                   \
    w.WriteString(name);                                                               \
    return w.Post(base + 3);                                                           \
  }                                                                                    \
  int32_t Cls::OptionSet(const std::string& name, const std::string& value) {          \
    TvxRequestWriter w(&site_);                                                        \
    w.WriteInteger(static_cast<int32_t>(serverId_));                                   \
    w.WriteString(name);                                                               \
    w.WriteString(value);                                                              \
    return w.Post(base + 4);                                                           \
  }                                                                                    \
  int32_t Cls::OptionGetOwn(const std::string& name, std::string& value) {             \
    value.clear();                                                                     \
    TvxRequestWriter w(&site_);                                                        \
    w.WriteInteger(static_cast<int32_t>(serverId_));                                   \
    w.WriteString(name);                                                               \
    return ReadValueReply(w, base + 5, value);                                         \
  }                                                                                    \
  int32_t Cls::OptionGet(const std::string& name, std::string& value) {                \
    value.clear();                                                                     \
    TvxRequestWriter w(&site_);                                                        \
    w.WriteInteger(static_cast<int32_t>(serverId_));                                   \
    w.WriteString(name);                                                               \
    return ReadValueReply(w, base + 6, value);                                         \
  }                                                                                    \
  int32_t Cls::OptionListOwn(vxos::TStringList& list) {                                \
    TvxRequestWriter w(&site_);                                                        \
    w.WriteInteger(static_cast<int32_t>(serverId_));                                   \
    return ReadListReply(w, base + 7, list);                                           \
  }                                                                                    \
  int32_t Cls::OptionListAll(vxos::TStringList& list) {                                \
    TvxRequestWriter w(&site_);                                                        \
    w.WriteInteger(static_cast<int32_t>(serverId_));                                   \
    return ReadListReply(w, base + 8, list);                                           \
  }

// Sends the free message 0x.FF of an object (failures ignored).
// The new time-out of an object with a server ID (its 0x.F0 message): the
// server ID and the milliseconds; the answer is not looked at.
inline void SendTimeout(TvxRemoteSession* session, TvxObject* context, int8_t priority, int32_t messageId,
                        uint32_t serverId, uint32_t milliseconds) {
  uint8_t record[8];
  vxsr::PutU32(record, serverId);
  vxsr::PutU32(record + 4, milliseconds);
  session->ProcessRequest(context, priority, messageId, milliseconds, record, 8, nullptr, nullptr, 0);
}

inline void SendFree(TvxRemoteSession* session, TvxObject* context, int8_t priority, int32_t messageId, uint32_t serverId) {
  if (!session) return;
  uint8_t record[4];
  vxsr::PutU32(record, serverId);
  try {
    session->ProcessRequest(context, priority, messageId, session->GetTimeout(), record, 4, nullptr, nullptr, 0);
  } catch (...) {
  }
}


}  // namespace vxre_internal
