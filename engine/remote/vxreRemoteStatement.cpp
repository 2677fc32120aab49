// Remote statement: the client-side counterpart of a server SQL statement (messages 0x4..).
#include "vxreRemoteStatement.h"

#include <cstring>
#include <memory>

#include "vxreRemoteCursor.h"
#include "vxreRemoteInternal.h"
#include "vxsdDataDictionary.h"

using namespace vxre_internal;

namespace {
constexpr int32_t kInvalidParameter = 9986;
}  // namespace

// ---- the parameter transfer ---------------------------------------------------------------------

void vxreWriteParamBlock(TvxWriter& w, const TvxSqlParam* params, int32_t count, int32_t stageMarker) {
  w.WriteInteger(count);
  if (count <= 0) return;
  w.WriteInteger(stageMarker);
  for (int32_t i = 0; i < count; ++i) {
    const TvxSqlParam& p = params[i];
    w.WriteString(p.Name);
    w.WriteInteger(static_cast<int32_t>(p.ParamType));
    w.WriteInteger(static_cast<int32_t>(p.DataType));
    // P2: only unknown, input and input-output parameters carry their value.
    if (p.ParamType == 0 || p.ParamType == 1 || p.ParamType == 3) {
      const int32_t length = static_cast<int32_t>(p.Value.size());
      w.WriteInteger(length);
      if (length > 0) {
        w.WriteListBegin();
        w.Write(p.Value.data(), length);
        w.WriteListEnd();
      }
    } else {
      w.WriteInteger(0);
    }
  }
}

int32_t vxreReadParamReply(TvxStream& reply, TvxSqlParamList& params) {
  // P1: everything is read into a copy first; the caller's values change only on success.
  TvxSqlParamList read = params;
  bool ok = true;
  try {
    reply.SetPosition(0);
    const int32_t size = reply.GetSize();
    TvxReader reader(&reply);
    if (reader.ReadInteger() != static_cast<int32_t>(read.size())) ok = false;
    for (std::size_t i = 0; ok && i < read.size(); ++i) {
      TvxSqlParam& p = read[i];
      if (reader.ReadInteger() != static_cast<int32_t>(p.DataType)) {
        ok = false;
        break;
      }
      const int32_t length = reader.ReadInteger();
      if (p.ParamType == 2 || p.ParamType == 3 || p.ParamType == 4) {
        // A length beyond what arrived would size the value from untrusted bytes.
        if (length < 0 || length > size - reader.GetPosition()) {
          ok = false;
          break;
        }
        p.Value.assign(static_cast<std::size_t>(length), 0);
        if (length > 0) {
          reader.ReadListBegin();
          reader.Read(p.Value.data(), length);
          reader.ReadListEnd();
        }
      } else if (length != 0) {
        ok = false;
      }
    }
  } catch (...) {
    ok = false;
  }
  if (!ok) {
    reply.SetSize(0);
    reply.SetPosition(0);
    return kInvalidParameter;
  }
  params = std::move(read);
  return 0;
}

int32_t vxreReadResultCursor(TvxStream& reply, TvxAbstractDatabase* database, TvxRemoteSession* session,
                             int8_t priority, uint32_t timeout, TvxAbstractCursor*& cursor) {
  cursor = nullptr;
  uint8_t id[4];
  if (reply.Read(id, 4) != 4) return kLost;  // P3
  const uint32_t cursorId = vxsr::GetU32(id);
  if (cursorId == 0) return 0;
  auto dictionary = std::make_unique<TvxDataDictionary>();
  int32_t index = -1;
  try {
    dictionary->ReadFromStream(&reply, "");
  } catch (...) {
    return kLost;
  }
  const int32_t after = reply.GetPosition();
  if (dictionary->GetIndicesDescriptor()) {
    uint8_t tail[5];
    if (reply.Read(tail, 5) != 5) return kLost;
    index = vxsr::GetI32(tail + 1);
    if (index < -1 || index >= dictionary->GetIndicesDescriptor()->Count()) return kLost;
    reply.SetPosition(after);
  }
  try {
    cursor = vxNewServerObject<TvxRemoteCursor>(database, session, priority, std::string(), std::move(dictionary),
                                                index, cursorId, timeout);
  } catch (...) {
    return database->ConvertCurrentException();
  }
  return 0;
}

// ---- the statement ------------------------------------------------------------------------------

TvxRemoteStatement::TvxRemoteStatement(TvxAbstractDatabase* database, TvxRemoteSession* session, int8_t priority,
                                       uint32_t serverId, uint32_t timeout)
    : TvxAbstractStatement(database, timeout), session_(session), serverId_(serverId), site_(session, this) {
  site_.Priority = priority;
  site_.Timeout = timeout;
}

void TvxRemoteStatement::BeforeDestruction() {
  TvxAbstractStatement::BeforeDestruction();
  SendFree(session_, this, site_.Priority, 0x4FF, serverId_);
}

VX_REMOTE_OPTIONS(TvxRemoteStatement, 0x4F0)

void TvxRemoteStatement::SetTimeout(uint32_t milliseconds) {
  if (milliseconds == GetTimeout()) return;
  TvxAbstractStatement::SetTimeout(milliseconds);
  site_.Timeout = milliseconds;
  SendTimeout(session_, this, site_.Priority, 0x4F0, serverId_, milliseconds);
}

int32_t TvxRemoteStatement::rsSend(int32_t messageId, TvxRequestWriter& w, TvxStream* reply) {
  w.FlushBuffer();
  TvxMemoryStream& request = w.GetRequestStream();
  TvxMemoryStream scratch(0);
  return session_->ProcessRequest(this, site_.Priority, messageId, GetTimeout(), request.GetMemory(),
                                  request.GetSize(), reply ? reply : &scratch, nullptr, 1);
}

int32_t TvxRemoteStatement::Prepare(TvxPrepareMode mode, const std::u16string& sql, TvxStream* reply) {
  TvxNotifyArg args[] = {static_cast<int32_t>(mode), sql, static_cast<const void*>(reply)};
  if (int32_t r = esoNotifyExtenders(vxeaPrepare, true, args)) return r;
  TvxRequestWriter w(&site_);
  w.WriteInteger(static_cast<int32_t>(serverId_));
  w.WriteInteger(static_cast<int32_t>(mode));
  w.WriteWideString(sql);
  int32_t r = rsSend(0x401, w, reply);
  if (r == 0) esoNotifyExtenders(vxeaPrepare, false, args);
  return r;
}

int32_t TvxRemoteStatement::Execute(TvxAbstractCursor*& cursor, TvxServerOpenMode openMode, TvxStream* reply) {
  cursor = nullptr;
  TvxNotifyArg args[] = {static_cast<const void*>(&cursor), static_cast<int32_t>(openMode),
                         static_cast<const void*>(reply)};
  if (int32_t r = esoNotifyExtenders(vxeaExecute, true, args)) return r;
  uint8_t record[5];
  vxsr::PutU32(record, serverId_);
  record[4] = vxModeByte(openMode);
  TvxMemoryStream scratch(0);
  TvxStream* target = reply ? reply : &scratch;
  int32_t r = session_->ProcessRequest(this, site_.Priority, 0x402, GetTimeout(), record, 5, target, nullptr, 1);
  if (r != 0) return r;
  target->SetPosition(0);
  if (int32_t e = vxreReadResultCursor(*target, GetDatabase(), session_, site_.Priority, GetTimeout(), cursor))
    return e;
  esoNotifyExtenders(vxeaExecute, false, args);
  return 0;
}

int32_t TvxRemoteStatement::SetParams(const TvxSqlParam* params, int32_t count) {
  if (count < 0 || (count > 0 && !params)) return kInvalidParameter;
  TvxNotifyArg args[] = {static_cast<const void*>(params), count};
  if (int32_t r = esoNotifyExtenders(vxeaSetParams, true, args)) return r;
  TvxRequestWriter w(&site_);
  w.WriteInteger(static_cast<int32_t>(serverId_));
  vxreWriteParamBlock(w, params, count, 2);
  int32_t r = rsSend(0x403, w, nullptr);
  if (r == 0) esoNotifyExtenders(vxeaSetParams, false, args);
  return r;
}

int32_t TvxRemoteStatement::GetParams(TvxSqlParamList& params, TvxStream* stream) {
  TvxNotifyArg args[] = {static_cast<const void*>(&params), static_cast<const void*>(stream)};
  if (int32_t r = esoNotifyExtenders(vxeaGetParams, true, args)) return r;
  if (params.empty()) return 0;
  TvxRequestWriter w(&site_);
  w.WriteInteger(static_cast<int32_t>(serverId_));
  w.WriteInteger(static_cast<int32_t>(params.size()));
  for (const TvxSqlParam& p : params) {
    w.WriteString(p.Name);
    w.WriteInteger(static_cast<int32_t>(p.ParamType));
    w.WriteInteger(static_cast<int32_t>(p.DataType));
  }
  TvxMemoryStream scratch(0);
  TvxStream* target = stream ? stream : &scratch;
  int32_t r = rsSend(0x404, w, target);
  if (r != 0) return r;
  if (int32_t e = vxreReadParamReply(*target, params)) return e;
  target->SetPosition(0);
  esoNotifyExtenders(vxeaGetParams, false, args);
  return 0;
}
