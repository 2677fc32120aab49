// Remote statement: the client-side counterpart of a server SQL statement
// (messages 0x4..), and the transfer of SQL parameters that the database's
// one-request ExecDirect shares with it.
//
// Invariants:
//  P1. A parameter reply is taken only whole: its count and every field
//      type must equal the caller's, every value length must lie inside the
//      reply; otherwise 9986, the reply stream is emptied and the values the
//      caller held before are not replaced.
//  P2. An output parameter (types 2 and 4) travels without its value bytes:
//      its length is sent as 0 whatever its value holds.
//  P3. A result cursor is made only from a whole reply: cursor ID and
//      dictionary; the reply is left just after the dictionary (after the ID
//      without a cursor) for the caller's further reading.
#pragma once
#include <string>

#include "vxreRemoteServerEngine.h"

class TvxRemoteStatement : public TvxAbstractStatement {
  VX_CLASS_INFO(TvxRemoteStatement, TvxAbstractStatement)
 public:
  TvxRemoteStatement(TvxAbstractDatabase* database, TvxRemoteSession* session, int8_t priority, uint32_t serverId,
                     uint32_t timeout);

  int32_t GetThreadPriority() const override { return site_.Priority; }
  void SetThreadPriority(int32_t priority) override { site_.Priority = static_cast<int8_t>(priority); }
  int32_t OptionDelete(const std::string& name) override;
  int32_t OptionSet(const std::string& name, const std::string& value) override;
  int32_t OptionGetOwn(const std::string& name, std::string& value) override;
  int32_t OptionGet(const std::string& name, std::string& value) override;
  int32_t OptionListOwn(vxos::TStringList& list) override;
  int32_t OptionListAll(vxos::TStringList& list) override;
  void SetTimeout(uint32_t milliseconds) override;
  int32_t Prepare(TvxPrepareMode mode, const std::u16string& sql, TvxStream* reply) override;
  int32_t Execute(TvxAbstractCursor*& cursor, TvxServerOpenMode openMode, TvxStream* reply) override;
  int32_t SetParams(const TvxSqlParam* params, int32_t count) override;
  int32_t GetParams(TvxSqlParamList& params, TvxStream* stream) override;
  uint32_t GetServerID() const { return serverId_; }

 protected:
  void BeforeDestruction() override;

 private:
  int32_t rsSend(int32_t messageId, TvxRequestWriter& w, TvxStream* reply);
  TvxRemoteSession* session_;
  uint32_t serverId_;
  TvxRemoteRequestSite site_;
};

// The parameter block: count, stage marker (when the count is above 0),
// then per entry name, parameter type, field type and the value (P2).
void vxreWriteParamBlock(TvxWriter& w, const TvxSqlParam* params, int32_t count, int32_t stageMarker);
// Reads a parameter reply from `reply` (at position 0) into `params` (P1);
// 0 or 9986.
int32_t vxreReadParamReply(TvxStream& reply, TvxSqlParamList& params);
// Reads the result of an execution from `reply` at its position (P3): the
// cursor ID and, with a cursor, the dictionary, the live flag and the index
// number. 0 with `cursor` made or nullptr; 11276 for a reply that does not
// hold its layout.
int32_t vxreReadResultCursor(TvxStream& reply, TvxAbstractDatabase* database, TvxRemoteSession* session,
                             int8_t priority, uint32_t timeout, TvxAbstractCursor*& cursor);
