// Remote database and transaction context.
#include "vxreRemoteDatabase.h"

#include <cstring>

#include "vxllMemory.h"
#include "vxllStartup.h"
#include "vxllUtils.h"
#include "vxsdDataDictionary.h"
#include "vxsdTableMapperDescriptorBase.h"
#include "vxsrBytes.h"

#include "vxreRemoteCursor.h"
#include "vxreRemoteInternal.h"
#include "vxreRemoteStatement.h"

using namespace vxre_internal;

// ---- transaction context ------------------------------------------------------------------------

TvxRemoteTransContext::TvxRemoteTransContext(TvxRemoteSession* session, uint32_t serverId, uint32_t timeout,
                                             bool sendsFree)
    : TvxAbstractTransContext(session, timeout), serverId_(serverId), sendsFree_(sendsFree), site_(session, this) {
  site_.Priority = static_cast<int8_t>(session->GetThreadPriority());
  site_.Timeout = timeout;
}

void TvxRemoteTransContext::BeforeDestruction() {
  TvxAbstractTransContext::BeforeDestruction();
  if (sendsFree_)
    SendFree(static_cast<TvxRemoteSession*>(GetSession()), this, site_.Priority, 0x9FF, serverId_);
}

VX_REMOTE_OPTIONS(TvxRemoteTransContext, 0x9F0)

void TvxRemoteTransContext::SetTimeout(uint32_t milliseconds) {
  if (milliseconds == GetTimeout()) return;
  TvxAbstractTransContext::SetTimeout(milliseconds);
  site_.Timeout = milliseconds;
  SendTimeout(static_cast<TvxRemoteSession*>(GetSession()), this, site_.Priority, 0x9F0, serverId_, milliseconds);
}

int32_t TvxRemoteTransContext::rtcFixed(int32_t messageId, void* reply, int32_t* length) {
  uint8_t record[4];
  vxsr::PutU32(record, serverId_);
  return static_cast<TvxRemoteSession*>(GetSession())
      ->ProcessRequest(this, site_.Priority, messageId, GetTimeout(), record, 4, reply, length, 0);
}

int32_t TvxRemoteTransContext::StartTransaction(bool failSafe, bool flag) {
  TvxNotifyArg args[] = {failSafe, flag};
  if (int32_t r = esoNotifyExtenders(vxeaStartTransaction, true, args)) return r;
  uint8_t record[6];
  vxsr::PutU32(record, serverId_);
  record[4] = failSafe ? 1 : 0;
  record[5] = flag ? 1 : 0;
  int32_t r = static_cast<TvxRemoteSession*>(GetSession())
                  ->ProcessRequest(this, site_.Priority, 0x901, GetTimeout(), record, 6, nullptr, nullptr, 0);
  if (r == 0) esoNotifyExtenders(vxeaStartTransaction, false, args);
  return r;
}

int32_t TvxRemoteTransContext::StartTransactionWith(bool failSafe, bool flag,
                                                    std::span<TvxAbstractCursor* const> cursors) {
  TvxNotifyArg args[] = {failSafe, flag};
  if (int32_t r = esoNotifyExtenders(vxeaStartTransaction, true, args)) return r;
  TvxRequestWriter w(&site_);
  w.WriteInteger(static_cast<int32_t>(serverId_));
  w.WriteBoolean(failSafe);
  w.WriteBoolean(flag);
  w.WriteInteger(static_cast<int32_t>(cursors.size()));
  for (TvxAbstractCursor* c : cursors) {
    auto* remote = dynamic_cast<TvxRemoteCursor*>(c);
    // A cursor of another session names an object the server does not know in this one.
    if (!remote || remote->rcSession() != GetSession()) return 9990;
    w.WriteInteger(static_cast<int32_t>(remote->GetServerID()));
  }
  int32_t r = w.Post(0x902);
  if (r == 0) esoNotifyExtenders(vxeaStartTransaction, false, args);
  return r;
}

int32_t TvxRemoteTransContext::Commit() {
  if (int32_t r = esoNotifyExtenders(vxeaCommit, true)) return r;
  int32_t r = rtcFixed(0x903);
  if (r == 0) esoNotifyExtenders(vxeaCommit, false);
  return r;
}

int32_t TvxRemoteTransContext::Rollback() {
  esoNotifyExtenders(vxeaRollback, true);  // a rollback cannot be refused
  int32_t r = rtcFixed(0x904);
  if (r == 0) esoNotifyExtenders(vxeaRollback, false);
  return r;
}

int32_t TvxRemoteTransContext::TransactionCorrupt() { return rtcFixed(0x905); }

int32_t TvxRemoteTransContext::GetTransactionLevel(int32_t& level) {
  level = 0;
  void* data = nullptr;
  int32_t length = 0;
  int32_t r = rtcFixed(0x906, &data, &length);
  if (r == 0) {
    if (length >= 4) level = vxsr::GetI32(static_cast<const uint8_t*>(data));
    else r = kLost;  // R3
  }
  vxFreeMem(data);
  return r;
}

// ---- database -----------------------------------------------------------------------------------

TvxRemoteDatabase::TvxRemoteDatabase(TvxRemoteSession* session, uint32_t serverId,
                                     TvxAbstractTransContext* transContext, bool owned, uint32_t timeout)
    : TvxAbstractDatabase(session, transContext, timeout),
      serverId_(serverId),
      owned_(owned ? transContext : nullptr),
      site_(session, this) {
  site_.Priority = static_cast<int8_t>(session->GetThreadPriority());
  site_.Timeout = timeout;
}

void TvxRemoteDatabase::BeforeDestruction() {
  TvxAbstractDatabase::BeforeDestruction();
  SendFree(rdSession(), this, site_.Priority, 0x2FF, serverId_);
  TvxAbstractServerObject::Free(owned_);
  owned_ = nullptr;
}

VX_REMOTE_OPTIONS(TvxRemoteDatabase, 0x2F0)

void TvxRemoteDatabase::SetTimeout(uint32_t milliseconds) {
  if (milliseconds == GetTimeout()) return;
  TvxAbstractDatabase::SetTimeout(milliseconds);
  site_.Timeout = milliseconds;
  SendTimeout(rdSession(), this, site_.Priority, 0x2F0, serverId_, milliseconds);
}

int32_t TvxRemoteDatabase::rdPostNotify(TvxRequestWriter& w, int32_t messageId, uint8_t action,
                                        TvxNotifyArgs args) {
  int32_t r = w.Post(messageId);
  if (r == 0) esoNotifyExtenders(action, false, args);
  return r;
}

int32_t TvxRemoteDatabase::rdFixed(int32_t messageId, void** reply, int32_t* length) {
  uint8_t record[4];
  vxsr::PutU32(record, serverId_);
  return rdSession()->ProcessRequest(this, site_.Priority, messageId, GetTimeout(), record, 4, reply, length, 0);
}

int32_t TvxRemoteDatabase::rdTask(TvxRequestWriter& w, int32_t messageId, bool ownPriority,
                                  TvxAbstractTaskInfo*& task) {
  task = nullptr;
  TvxReplyReader* reply = nullptr;
  int32_t r = w.Send(messageId, reply);
  if (r != 0) return r;
  uint8_t id[4];
  if (int32_t e = ReadRaw(reply, id, 4)) return e;
  try {
    auto* t = vxNewServerObject<TvxRemoteTaskInfo>(rdSession(), vxsr::GetU32(id));
    if (ownPriority) t->SetThreadPriority(site_.Priority);
    task = t;
  } catch (...) {
    return ConvertCurrentException();
  }
  return 0;
}

int32_t TvxRemoteDatabase::CreateTable(bool overwrite, const std::string& tableName, const std::string& password,
                                       TvxDataDictionary* dictionary, TvxTableScope scope, bool) {
  if (!dictionary) return 9986;
  try {
    dictionary->Upgrade(true);
  } catch (...) {
    return ConvertCurrentException();
  }
  if (int32_t r = vxCheckTableName(tableName, false, false)) return r;
  TvxNotifyArg args[] = {overwrite, tableName, static_cast<const void*>(dictionary)};
  if (int32_t r = esoNotifyExtenders(vxeaCreateTable, true, args)) return r;
  TvxRequestWriter w(&site_);
  try {
    rdBegin(w);
    w.WriteBoolean(overwrite);
    w.WriteInteger(static_cast<int32_t>(scope));
    w.WriteString(password);
    w.WriteString(tableName);
    vxWriteDictionary(*dictionary, w, vxEngineVersion);
  } catch (...) {
    return ConvertCurrentException();
  }
  return rdPostNotify(w, 0x211, vxeaCreateTable, args);
}

int32_t TvxRemoteDatabase::PackTable(const std::string& tableName, const std::string& password,
                                     TvxAbstractTaskInfo*& task) {
  task = nullptr;
  if (int32_t r = vxCheckTableName(tableName, true, false)) return r;
  TvxNotifyArg args[] = {tableName};
  if (int32_t r = esoNotifyExtenders(vxeaPackTable, true, args)) return r;
  TvxRequestWriter w(&site_);
  rdBegin(w);
  w.WriteString(tableName);
  w.WriteString(password);
  return rdTask(w, 0x712, false, task);
}

int32_t TvxRemoteDatabase::CopyTable(const std::string& tableName, const std::string& password,
                                     TvxAbstractDatabase* destination, TvxAbstractTaskInfo*& task) {
  task = nullptr;
  if (int32_t r = vxCheckTableName(tableName, true, false)) return r;
  auto* target = dynamic_cast<TvxRemoteDatabase*>(destination);
  if (!target) return 9986;
  if (target->GetSession() != GetSession()) return 10760;
  TvxNotifyArg args[] = {tableName, static_cast<const void*>(destination)};
  if (int32_t r = esoNotifyExtenders(vxeaCopyTable, true, args)) return r;
  TvxRequestWriter w(&site_);
  rdBegin(w);
  w.WriteString(tableName);
  w.WriteString(password);
  w.WriteInteger(static_cast<int32_t>(target->GetServerID()));
  return rdTask(w, 0x21C, false, task);
}

int32_t TvxRemoteDatabase::RebuildIndex(const std::string& tableName, const std::string& password,
                                        const std::string& indexName, int32_t indexNumber,
                                        TvxAbstractTaskInfo*& task) {
  task = nullptr;
  if (int32_t r = vxCheckTablePath(tableName, true, false)) return r;
  if (int32_t r = CheckIndexName(indexName)) return r;
  TvxNotifyArg args[] = {tableName, indexNumber};
  if (int32_t r = esoNotifyExtenders(vxeaRebuildIndex, true, args)) return r;
  TvxRequestWriter w(&site_);
  rdBegin(w);
  w.WriteString(tableName);
  w.WriteString(password);
  w.WriteString(indexName);
  w.WriteInteger(indexNumber);
  return rdTask(w, 0x713, false, task);
}

int32_t TvxRemoteDatabase::RestructureTable(const std::string& tableName, const std::string& password,
                                            TvxDataDictionary* newDictionary, TvxBaseTableMapperDescriptor* mapper,
                                            TvxAbstractTaskInfo*& task) {
  task = nullptr;
  if (!newDictionary || !mapper) return 9986;
  if (int32_t r = vxCheckTableName(tableName, true, false)) return r;
  TvxNotifyArg args[] = {tableName, static_cast<const void*>(newDictionary), static_cast<const void*>(mapper)};
  if (int32_t r = esoNotifyExtenders(vxeaRestructureTable, true, args)) return r;
  TvxRequestWriter w(&site_);
  try {
    rdBegin(w);
    w.WriteString(tableName);
    w.WriteString(password);
    vxWriteDictionary(*newDictionary, w, vxEngineVersion);
    vxWriteTableMapperDescriptor(*mapper, w, vxEngineVersion);
  } catch (...) {
    return ConvertCurrentException();
  }
  return rdTask(w, 0x714, true, task);
}

int32_t TvxRemoteDatabase::AddIndex(const std::string& tableName, const std::string& password,
                                    TvxIndexDescriptor* index, bool makeDefault) {
  if (!index) return 9986;
  if (int32_t r = vxCheckTablePath(tableName, true, false)) return r;
  TvxNotifyArg args[] = {tableName, static_cast<const void*>(index), makeDefault};
  if (int32_t r = esoNotifyExtenders(vxeaAddIndex, true, args)) return r;
  TvxRequestWriter w(&site_);
  try {
    // This stream carries the password before the database ID.
    w.WriteString(password);
    w.WriteBoolean(makeDefault);
    rdBegin(w);
    w.WriteString(tableName);
    index->WriteWithClassNames(w);
  } catch (...) {
    return ConvertCurrentException();
  }
  return rdPostNotify(w, 0x215, vxeaAddIndex, args);
}

int32_t TvxRemoteDatabase::DropIndex(const std::string& tableName, const std::string& password,
                                     const std::string& indexName, int32_t indexNumber) {
  if (int32_t r = vxCheckTablePath(tableName, true, false)) return r;
  if (int32_t r = CheckIndexName(indexName)) return r;
  TvxNotifyArg args[] = {tableName, indexName, indexNumber};
  if (int32_t r = esoNotifyExtenders(vxeaDropIndex, true, args)) return r;
  TvxRequestWriter w(&site_);
  rdBegin(w);
  w.WriteString(tableName);
  w.WriteString(password);
  w.WriteString(indexName);
  w.WriteInteger(indexNumber);
  return rdPostNotify(w, 0x716, vxeaDropIndex, args);
}

int32_t TvxRemoteDatabase::RenameTable(const std::string& tableName, const std::string& newName,
                                       const std::string& password) {
  if (int32_t r = vxCheckTableName(tableName, true, false)) return r;
  if (int32_t r = vxCheckTableName(newName, false, false)) return r;
  TvxNotifyArg args[] = {tableName, newName};
  if (int32_t r = esoNotifyExtenders(vxeaRenameTable, true, args)) return r;
  TvxRequestWriter w(&site_);
  rdBegin(w);
  w.WriteString(tableName);
  w.WriteString(newName);
  w.WriteString(password);
  return rdPostNotify(w, 0x717, vxeaRenameTable, args);
}

int32_t TvxRemoteDatabase::RecoverTable(const std::string& tableName, const std::string& password,
                                        TvxAbstractTaskInfo*& task) {
  task = nullptr;
  if (int32_t r = vxCheckTableName(tableName, true, false)) return r;
  TvxNotifyArg args[] = {tableName};
  if (int32_t r = esoNotifyExtenders(vxeaRecoverTable, true, args)) return r;
  TvxRequestWriter w(&site_);
  rdBegin(w);
  w.WriteString(tableName);
  w.WriteString(password);
  int32_t r = rdTask(w, 0x71A, true, task);
  if (r == 0) esoNotifyExtenders(vxeaRecoverTable, false, args);
  return r;
}

int32_t TvxRemoteDatabase::DeleteTable(const std::string& tableName, const std::string& password) {
  if (int32_t r = vxCheckTableName(tableName, true, false)) return r;
  TvxNotifyArg args[] = {tableName};
  if (int32_t r = esoNotifyExtenders(vxeaDeleteTable, true, args)) return r;
  TvxRequestWriter w(&site_);
  rdBegin(w);
  w.WriteString(tableName);
  w.WriteString(password);
  return rdPostNotify(w, 0x718, vxeaDeleteTable, args);
}

int32_t TvxRemoteDatabase::EmptyTable(const std::string& tableName, const std::string& password) {
  if (int32_t r = vxCheckTableName(tableName, true, false)) return r;
  TvxNotifyArg args[] = {tableName};
  if (int32_t r = esoNotifyExtenders(vxeaEmptyTable, true, args)) return r;
  TvxRequestWriter w(&site_);
  rdBegin(w);
  w.WriteString(tableName);
  w.WriteString(password);
  return rdPostNotify(w, 0x719, vxeaEmptyTable, args);
}

int32_t TvxRemoteDatabase::ChangeTablePassword(const std::string& tableName, const std::string& oldPassword,
                                               const std::string& newPassword) {
  if (int32_t r = vxCheckTableName(tableName, true, false)) return r;
  TvxRequestWriter w(&site_);
  rdBegin(w);
  w.WriteString(tableName);
  w.WriteString(oldPassword);
  w.WriteString(newPassword);
  return w.Post(0x21B);
}

int32_t TvxRemoteDatabase::TableExists(const std::string& tableName, const std::string& password, bool& exists,
                                       bool) {
  exists = false;
  if (tableName.empty()) return 0;
  if (int32_t r = vxCheckTablePath(tableName, false, false)) return r;
  TvxNotifyArg before[] = {tableName, false};
  if (int32_t r = esoNotifyExtenders(vxeaTableExists, true, before)) return r;
  TvxRequestWriter w(&site_);
  rdBegin(w);
  w.WriteString(tableName);
  w.WriteString(password);
  TvxReplyReader* reply = nullptr;
  int32_t r = w.Send(0x721, reply);
  if (r != 0) return r;
  uint8_t flag = 0;
  if (int32_t e = ReadRaw(reply, &flag, 1)) return e;
  exists = flag != 0;
  TvxNotifyArg after[] = {tableName, exists};
  esoNotifyExtenders(vxeaTableExists, false, after);
  return 0;
}

int32_t TvxRemoteDatabase::GetDataDictionary(const std::string& tableName, const std::string& password,
                                             TvxDataDictionary* dictionary) {
  if (!dictionary) return 9986;
  if (int32_t r = vxCheckTableName(tableName, true, false)) return r;
  TvxNotifyArg args[] = {tableName, static_cast<const void*>(dictionary)};
  if (int32_t r = esoNotifyExtenders(vxeaGetDataDictionary, true, args)) return r;
  TvxMemoryStream reply(0);
  TvxRequestWriter w(&site_);
  rdBegin(w);
  w.WriteString(tableName);
  w.WriteString(password);
  w.FlushBuffer();
  TvxMemoryStream& request = w.GetRequestStream();
  int32_t r = rdSession()->ProcessRequest(this, site_.Priority, 0x722, GetTimeout(), request.GetMemory(),
                                          request.GetSize(), &reply, nullptr, 1);
  if (r != 0) return r;
  try {
    reply.SetPosition(0);
    if (int32_t e = dictionary->ReadFromStream(&reply, tableName)) return e;
  } catch (...) {
    return ConvertCurrentException();
  }
  esoNotifyExtenders(vxeaGetDataDictionary, false, args);
  return 0;
}

int32_t TvxRemoteDatabase::GetTableNames(vxos::TStringList& list) {
  TvxNotifyArg args[] = {static_cast<const void*>(&list)};
  if (int32_t r = esoNotifyExtenders(vxeaGetTableNames, true, args)) return r;
  list.Clear();
  uint8_t record[4];
  vxsr::PutU32(record, serverId_);
  TvxMemoryStream reply(0);
  int32_t r = rdSession()->ProcessRequest(this, site_.Priority, 0x223, GetTimeout(), record, 4, &reply, nullptr, 1);
  if (r != 0) return r;
  try {
    reply.SetPosition(0);
    TvxReader reader(&reply);
    reader.ReadListBegin();
    while (!reader.EndOfList()) {
      std::string name = reader.ReadString();
      if (vxCheckTableName(name, true, false) == 0) list.Add(name);  // invalid names are dropped
    }
    reader.ReadListEnd();
  } catch (...) {
    return kLost;
  }
  esoNotifyExtenders(vxeaGetTableNames, false, args);
  return 0;
}

int32_t TvxRemoteDatabase::GetAutoIncValue(const std::string& tableName, const std::string& password,
                                           uint32_t& value) {
  value = 0;
  if (int32_t r = vxCheckTablePath(tableName, true, false)) return r;
  TvxRequestWriter w(&site_);
  w.WriteString(password);  // before the database ID
  rdBegin(w);
  w.WriteString(tableName);
  return ReadU32Reply(w, 0x224, value);
}

int32_t TvxRemoteDatabase::GetChangedTables(vxos::TStringList& list) {
  TvxNotifyArg args[] = {static_cast<const void*>(&list)};
  if (int32_t r = esoNotifyExtenders(vxeaGetChangedTables, true, args)) return r;
  uint8_t record[4];
  vxsr::PutU32(record, serverId_);
  TvxMemoryStream reply(0);
  int32_t r = rdSession()->ProcessRequest(this, site_.Priority, 0x226, GetTimeout(), record, 4, &reply, nullptr, 1);
  if (r != 0) return r;
  try {
    reply.SetPosition(0);
    TvxReader reader(&reply);
    std::vector<std::string> names;
    reader.ReadListBegin();
    while (!reader.EndOfList()) names.push_back(reader.ReadString());
    reader.ReadListEnd();
    for (auto& n : names) list.Add(n);  // appended, the list is not cleared
  } catch (...) {
    return kLost;
  }
  esoNotifyExtenders(vxeaGetChangedTables, false, args);
  return 0;
}

int32_t TvxRemoteDatabase::OpenTable(TvxAbstractCursor*& cursor, const std::string& tableName,
                                     const std::string& password, TvxServerOpenMode openMode,
                                     TvxServerShareMode shareMode, uint32_t timeout, bool) {
  cursor = nullptr;
  if (int32_t r = vxCheckTablePath(tableName, true, false)) return r;
  TvxRequestWriter w(&site_);
  rdBegin(w);
  w.WriteString(tableName);
  w.WriteString(password);
  w.WriteInteger(static_cast<int32_t>(openMode));
  w.WriteInteger(static_cast<int32_t>(shareMode));
  w.WriteInteger(static_cast<int32_t>(timeout));
  w.FlushBuffer();
  TvxMemoryStream& request = w.GetRequestStream();
  TvxMemoryStream reply(0);
  int32_t r = rdSession()->ProcessRequest(this, site_.Priority, 0x232, GetTimeout(), request.GetMemory(),
                                          request.GetSize(), &reply, nullptr, 1);
  if (r != 0) return r;
  uint32_t cursorId = 0;
  int32_t indexId = -1;
  auto dictionary = std::make_unique<TvxDataDictionary>();
  try {
    reply.SetPosition(0);
    vxreReadOpenTableReply(reply, tableName, cursorId, indexId, *dictionary);
  } catch (...) {
    return kLost;  // R3
  }
  try {
    cursor = vxNewServerObject<TvxRemoteCursor>(this, rdSession(), site_.Priority, tableName, std::move(dictionary),
                                                indexId, cursorId, timeout);
  } catch (...) {
    return ConvertCurrentException();
  }
  return 0;
}

int32_t TvxRemoteDatabase::StatementAlloc(TvxAbstractStatement*& statement, uint32_t timeout) {
  statement = nullptr;
  uint8_t record[8];
  vxsr::PutU32(record, serverId_);
  vxsr::PutU32(record + 4, timeout);
  void* data = nullptr;
  int32_t length = 0;
  int32_t r = rdSession()->ProcessRequest(this, site_.Priority, 0x241, GetTimeout(), record, 8, &data, &length, 0);
  if (r == 0 && length < 4) r = kLost;  // R3
  const uint32_t id = r == 0 ? vxsr::GetU32(static_cast<const uint8_t*>(data)) : 0;
  vxFreeMem(data);
  if (r != 0) return r;
  try {
    statement = vxNewServerObject<TvxRemoteStatement>(this, rdSession(), site_.Priority, id, timeout);
  } catch (...) {
    return ConvertCurrentException();
  }
  return 0;
}

namespace {

// One stage block of an ExecDirect reply: a 32-bit length and that many
// bytes, copied into `target` (rewound) when given. False when the block
// does not lie inside the reply.
bool CopyStageBlock(TvxStream& reply, TvxStream* target) {
  uint8_t head[4];
  if (reply.Read(head, 4) != 4) return false;
  const int32_t length = vxsr::GetI32(head);
  if (length < 0 || length > reply.GetSize() - reply.GetPosition()) return false;
  std::vector<uint8_t> bytes(static_cast<std::size_t>(length));
  if (length > 0 && reply.Read(bytes.data(), length) != length) return false;
  if (target) {
    target->SetPosition(0);
    target->SetSize(0);
    if (length > 0) target->WriteBuffer(bytes.data(), length);
    target->SetPosition(0);
  }
  return true;
}

}  // namespace

int32_t TvxRemoteDatabase::ExecDirect(uint32_t timeout, TvxPrepareMode mode, const std::u16string& sql,
                                      TvxStream* prepareReply, TvxSqlParamList& params, TvxStream* setParamsReply,
                                      TvxAbstractCursor*& cursor, TvxServerOpenMode openMode, TvxStream* reply,
                                      TvxStream* outputParams, uint8_t& stage) {
  cursor = nullptr;
  stage = 0;
  TvxRequestWriter w(&site_);
  rdBegin(w);
  w.WriteInteger(static_cast<int32_t>(timeout));
  w.WriteInteger(static_cast<int32_t>(mode));
  w.WriteWideString(sql);
  vxreWriteParamBlock(w, params.data(), static_cast<int32_t>(params.size()), outputParams ? 3 : 2);
  w.WriteInteger(static_cast<int32_t>(openMode));
  w.FlushBuffer();
  TvxMemoryStream& request = w.GetRequestStream();
  TvxMemoryStream answer(0);
  const int32_t result = rdSession()->ProcessRequest(this, site_.Priority, 0x242, timeout, request.GetMemory(),
                                                     request.GetSize(), &answer, nullptr, 1);
  if (answer.GetSize() == 0) return result != 0 ? result : 15520;
  answer.SetPosition(0);
  if (answer.Read(&stage, 1) != 1) return kLost;
  // Each stage the server reached left its block; a block that does not fit is a broken reply (R3).
  if (stage >= 1 && !CopyStageBlock(answer, prepareReply)) return kLost;
  if (stage >= 2 && !CopyStageBlock(answer, setParamsReply)) return kLost;
  if (stage >= 3) {
    TvxMemoryStream scratch(0);
    TvxStream* target = reply ? reply : &scratch;
    if (!CopyStageBlock(answer, target)) return kLost;
    if (result == 0) {
      if (int32_t e = vxreReadResultCursor(*target, this, rdSession(), site_.Priority, GetTimeout(), cursor)) return e;
    }
  }
  if (stage >= 4 && outputParams && !params.empty()) {
    if (!CopyStageBlock(answer, outputParams)) return kLost;
    if (result == 0) {
      if (int32_t e = vxreReadParamReply(*outputParams, params)) return e;
      outputParams->SetPosition(0);
    }
  }
  // The wire's stage byte counts the blocks the server sent; a call that
  // came through every step is done (5), as the local engine reports it.
  if (result == 0) stage = 5;
  return result;
}

int32_t TvxRemoteDatabase::GetFreeSpace(int64_t& kilobytes) {
  kilobytes = 0;
  void* data = nullptr;
  int32_t length = 0;
  int32_t r = rdFixed(0x251, &data, &length);
  if (r == 0) {
    if (length >= 8) kilobytes = static_cast<int64_t>(vxsr::GetU64(static_cast<const uint8_t*>(data)));
    else r = kLost;  // R3
  }
  vxFreeMem(data);
  return r;
}

int32_t TvxRemoteDatabase::GetPath(std::string& path) {
  path.clear();
  void* data = nullptr;
  int32_t length = 0;
  int32_t r = rdFixed(0x252, &data, &length);
  if (r == 0 && data && length > 0) path.assign(static_cast<const char*>(data), static_cast<std::size_t>(length));
  vxFreeMem(data);
  return r;
}
