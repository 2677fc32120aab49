// The command handler's statement messages (0x4..: prepare, execute, set
// and get parameters, options, free) and the database's direct execution
// (0x242), run by the SQL engine attached to the server engine.
#include <vector>

#include "vxllExceptions.h"
#include "vxrhHandlerInternal.h"

namespace {

// The parameter block of 0x403 and 0x242: count, then (when above 0) the
// stage marker and each parameter (name, parameter type, data type, value
// length, the value framed as a list). Answers the marker (0 without
// parameters).
int32_t ReadParamBlock(TvxHandlerRequest& r, TvxReader& reader, TvxSqlParamList& params) {
  params.clear();
  const int32_t count = reader.ReadInteger();
  if (count <= 0) return 0;
  // Each parameter takes several bytes of the payload: a count above its
  // length is damaged.
  if (count > r.GetLength()) throw EvxBaseException::CreateCode(vxec::InvalidParameter);
  const int32_t marker = reader.ReadInteger();
  params.reserve(static_cast<std::size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    TvxSqlParam p;
    p.Name = reader.ReadString();
    const int32_t paramType = reader.ReadInteger();
    const int32_t dataType = reader.ReadInteger();
    if (paramType < 0 || paramType > 4 || dataType < 0 || dataType > 255)
      throw EvxBaseException::CreateCode(vxec::InvalidParameter);
    p.ParamType = static_cast<uint8_t>(paramType);
    p.DataType = static_cast<uint8_t>(dataType);
    const int32_t length = reader.ReadInteger();
    if (length < 0 || length > r.GetLength() - reader.GetPosition())
      throw EvxBaseException::CreateCode(vxec::InvalidParameter);
    if (length > 0) {
      p.Value.resize(static_cast<std::size_t>(length));
      reader.ReadListBegin();
      reader.Read(p.Value.data(), length);
      reader.ReadListEnd();
    }
    params.push_back(std::move(p));
  }
  return marker;
}

// An execution reply as the engine's statement wrote it starts with its own
// reference to the result cursor: the client gets the cursor's handle there.
void HandOverResult(TvxHandlerRequest& r, TvxAbstractCursor* cursor, TvxMemoryStream& reply) {
  if (!cursor) return;
  const uint32_t handle = r.GetSession().hsRegister(cursor);
  if (reply.GetSize() < 4) {
    reply.SetSize(0);
    reply.SetPosition(0);
    uint8_t b[4];
    vxll::PutU32(b, handle);
    reply.Write(b, 4);
    return;
  }
  vxll::PutU32(static_cast<uint8_t*>(reply.GetMemory()), handle);
}

}  // namespace

void vxrhExecDirect(TvxHandlerRequest& r) {
  TvxReader& reader = r.Reader();
  auto* db = r.Object<TvxAbstractDatabase>(static_cast<uint32_t>(reader.ReadInteger()));
  if (!db) return r.Fail(vxec::InvalidHandle);
  const uint32_t timeout = static_cast<uint32_t>(reader.ReadInteger());
  TvxPrepareMode mode{};
  if (int32_t code = vxModeFromNumber(reader.ReadInteger(), mode)) return r.Fail(code);
  const std::u16string text = reader.ReadWideString();
  TvxSqlParamList params;
  const int32_t marker = ReadParamBlock(r, reader, params);
  TvxServerOpenMode open{};
  if (int32_t code = vxModeFromNumber(reader.ReadInteger(), open)) return r.Fail(code);
  TvxMemoryStream prepared(0), set(0), executed(0), outputs(0);
  TvxAbstractCursor* cursor = nullptr;
  uint8_t stage = 0;
  const int32_t code = db->ExecDirect(timeout, mode, text, &prepared, params, &set, cursor, open, &executed,
                                      marker == 3 ? &outputs : nullptr, stage);
  HandOverResult(r, cursor, executed);
  // The stages reached: those the engine finished, and the one that failed.
  uint8_t reached = stage;
  if (code == 0) reached = marker == 3 && !params.empty() ? 4 : 3;
  if (reached > 4) reached = 4;
  if (reached == 0 && code != 0) reached = 1;
  r.PutByte(reached);
  TvxMemoryStream* blocks[] = {&prepared, &set, &executed, &outputs};
  for (int i = 0; i < reached; ++i) {
    r.PutI32(blocks[i]->GetSize());
    r.Put(blocks[i]->GetMemory(), blocks[i]->GetSize());
  }
  r.Reply(code);
}

void vxrhStatementMessage(TvxHandlerRequest& r) {
  if (vxrhAnswerCommon(r, TvxAbstractStatement::ClassInfo())) return;
  const int32_t id = r.GetID();
  if (id == 0x402) {  // Execute: a fixed record
    auto* statement = r.Object<TvxAbstractStatement>(r.FixedID());
    if (!statement) return r.Fail(vxec::InvalidHandle);
    if (!r.Has(5)) return r.Fail(vxec::InvalidParameter);
    TvxServerOpenMode open{};
    if (int32_t code = vxModeFromNumber(r.Byte(4), open)) return r.Fail(code);
    TvxAbstractCursor* cursor = nullptr;
    const int32_t code = statement->Execute(cursor, open, &r.Out());
    r.GetSession().hsSweep();  // an earlier result may have gone with this execution
    HandOverResult(r, cursor, r.Out());
    return r.Reply(code);
  }
  TvxReader& reader = r.Reader();
  auto* statement = r.Object<TvxAbstractStatement>(static_cast<uint32_t>(reader.ReadInteger()));
  if (!statement) return r.Fail(vxec::InvalidHandle);
  switch (id) {
    case 0x401: {  // Prepare
      TvxPrepareMode mode{};
      if (int32_t code = vxModeFromNumber(reader.ReadInteger(), mode)) return r.Fail(code);
      const std::u16string text = reader.ReadWideString();
      return r.Reply(statement->Prepare(mode, text, &r.Out()));
    }
    case 0x403: {  // SetParams
      TvxSqlParamList params;
      ReadParamBlock(r, reader, params);
      return r.Reply(statement->SetParams(params.data(), static_cast<int32_t>(params.size())));
    }
    case 0x404: {  // GetParams: the entries the client expects
      const int32_t count = reader.ReadInteger();
      if (count < 0 || count > r.GetLength()) return r.Fail(vxec::InvalidParameter);
      TvxSqlParamList params(static_cast<std::size_t>(count));
      for (TvxSqlParam& p : params) {
        p.Name = reader.ReadString();
        const int32_t paramType = reader.ReadInteger();
        const int32_t dataType = reader.ReadInteger();
        if (paramType < 0 || paramType > 4 || dataType < 0 || dataType > 255) return r.Fail(vxec::InvalidParameter);
        p.ParamType = static_cast<uint8_t>(paramType);
        p.DataType = static_cast<uint8_t>(dataType);
      }
      return r.Reply(statement->GetParams(params, &r.Out()));
    }
    default:
      return r.Fail(vxec::CapabilityNotSupported);
  }
}
