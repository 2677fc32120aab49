// The command handler's database messages (0x2.., 0x7..): tables created,
// opened, listed and managed (pack, copy, rebuild, restructure, recover,
// indices, rename, delete, empty, passwords, auto-increment, changed
// tables), statements allocated, SQL run directly, free space and path.
#include <memory>

#include "vxllExceptions.h"
#include "vxllStartup.h"
#include "vxrhHandlerInternal.h"
#include "vxsdDataDictionary.h"
#include "vxsdTableMapperDescriptorBase.h"

namespace {

// A task the engine started: its handle (4 bytes) is the reply.
void ReplyTask(TvxHandlerRequest& r, int32_t code, TvxAbstractTaskInfo* task) {
  if (code != 0 || !task) {
    if (code == 0 && task == nullptr) code = vxec::UnexpectedException;
    return r.Fail(code);
  }
  r.PutU32(r.GetSession().hsRegister(task));
  r.Reply(0);
}

// The index descriptor of an add-index message, as the client writes it
// with its class names: index class, key class, number, name, file number,
// then the body.
std::unique_ptr<TvxIndexDescriptor> ReadIndexDescriptor(TvxReader& reader) {
  const std::string indexClass = reader.ReadString();
  const std::string keyClass = reader.ReadString();
  const int32_t number = reader.ReadInteger();
  const std::string name = reader.ReadString();
  const int32_t fileNumber = reader.ReadInteger();
  const auto* cls = TvxIndexDescriptor::FindClassByName(indexClass);
  const auto* key = TvxBaseKeyDescriptor::FindClassByName(keyClass);
  if (!cls || !key) throw EvxBaseException::CreateCode(vxec::InvalidIndexDescriptor);
  std::unique_ptr<TvxIndexDescriptor> index(cls->Create(nullptr, key, fileNumber, name));
  index->SetNumber(number);
  index->Read(reader);
  return index;
}

// The dictionary that follows the filer values read so far, read from the
// payload stream, and a reader placed after it.
int32_t ReadDictionary(TvxHandlerRequest& r, const std::string& name, TvxDataDictionary& dictionary) {
  r.SyncInToReader();
  return dictionary.ReadFromStream(&r.In(), name);
}

}  // namespace

void vxrhDatabaseMessage(TvxHandlerRequest& r) {
  if (vxrhAnswerCommon(r, TvxAbstractDatabase::ClassInfo())) return;
  const int32_t id = r.GetID();
  // Fixed records: the database ID in the first 4 bytes.
  if (id == 0x223 || id == 0x226 || id == 0x241 || id == 0x251 || id == 0x252) {
    auto* db = r.Object<TvxAbstractDatabase>(r.FixedID());
    if (!db) return r.Fail(vxec::InvalidHandle);
    switch (id) {
      case 0x223:
      case 0x226: {
        vxos::TStringList names;
        const int32_t code = id == 0x223 ? db->GetTableNames(names) : db->GetChangedTables(names);
        vxrhWriteStrings(r, names);
        return r.Reply(code);
      }
      case 0x241: {
        if (!r.Has(8)) return r.Fail(vxec::InvalidParameter);
        TvxAbstractStatement* statement = nullptr;
        const int32_t code = db->StatementAlloc(statement, r.U32(4));
        if (code != 0) return r.Fail(code);
        r.PutU32(r.GetSession().hsRegister(statement));
        return r.Reply(0);
      }
      case 0x251: {
        int64_t kilobytes = 0;
        const int32_t code = db->GetFreeSpace(kilobytes);
        r.PutU64(static_cast<uint64_t>(kilobytes));
        return r.Reply(code);
      }
      default: {
        std::string path;
        const int32_t code = db->GetPath(path);
        r.Put(path.data(), static_cast<int32_t>(path.size()));
        return r.Reply(code);
      }
    }
  }
  if (id == 0x242) return vxrhExecDirect(r);
  TvxReader& reader = r.Reader();
  // These two carry the password (and a flag) before the database ID.
  std::string password;
  bool makeDefault = false;
  if (id == 0x215 || id == 0x224) {
    password = reader.ReadString();
    if (id == 0x215) makeDefault = reader.ReadBoolean();
  }
  auto* db = r.Object<TvxAbstractDatabase>(static_cast<uint32_t>(reader.ReadInteger()));
  if (!db) return r.Fail(vxec::InvalidHandle);
  TvxAbstractTaskInfo* task = nullptr;
  switch (id) {
    case 0x211: {  // CreateTable
      const bool overwrite = reader.ReadBoolean();
      const int32_t scope = reader.ReadInteger();
      if (scope < 0 || scope > 3) return r.Fail(vxec::InvalidParameter);
      password = reader.ReadString();
      const std::string name = reader.ReadString();
      TvxDataDictionary dictionary;
      if (int32_t code = ReadDictionary(r, name, dictionary)) return r.Fail(code);
      return r.Reply(db->CreateTable(overwrite, name, password, &dictionary, static_cast<TvxTableScope>(scope), false));
    }
    case 0x215: {  // AddIndex
      const std::string name = reader.ReadString();
      std::unique_ptr<TvxIndexDescriptor> index = ReadIndexDescriptor(reader);
      return r.Reply(db->AddIndex(name, password, index.get(), makeDefault));
    }
    case 0x21B: {  // ChangeTablePassword
      const std::string name = reader.ReadString();
      const std::string oldPassword = reader.ReadString();
      return r.Reply(db->ChangeTablePassword(name, oldPassword, reader.ReadString()));
    }
    case 0x21C: {  // CopyTable
      const std::string name = reader.ReadString();
      password = reader.ReadString();
      auto* destination = r.Object<TvxAbstractDatabase>(static_cast<uint32_t>(reader.ReadInteger()));
      if (!destination) return r.Fail(vxec::InvalidHandle);
      const int32_t code = db->CopyTable(name, password, destination, task);
      return ReplyTask(r, code, task);
    }
    case 0x224: {  // GetAutoIncValue
      uint32_t value = 0;
      const int32_t code = db->GetAutoIncValue(reader.ReadString(), password, value);
      r.PutU32(value);
      return r.Reply(code);
    }
    case 0x232: {  // OpenTable
      const std::string name = reader.ReadString();
      password = reader.ReadString();
      TvxServerOpenMode open{};
      TvxServerShareMode share{};
      if (int32_t code = vxrhReadModes(reader, open, share)) return r.Fail(code);
      const uint32_t timeout = static_cast<uint32_t>(reader.ReadInteger());
      TvxAbstractCursor* cursor = nullptr;
      const int32_t code = db->OpenTable(cursor, name, password, open, share, timeout, false);
      if (code != 0) return r.Fail(code);
      int32_t index = -1;
      cursor->GetIndexID(index);
      const uint32_t handle = r.GetSession().hsRegister(cursor);
      r.Write([&](TvxWriter& w) {
        w.WriteInteger(static_cast<int32_t>(handle));
        w.WriteInteger(index);
      });
      vxWriteDictionaryToStream(*cursor->GetDataDictionary(), &r.Out(), vxEngineVersion);
      return r.Reply(0);
    }
    case 0x712:    // PackTable
    case 0x71A: {  // RecoverTable
      const std::string name = reader.ReadString();
      password = reader.ReadString();
      const int32_t code = id == 0x712 ? db->PackTable(name, password, task) : db->RecoverTable(name, password, task);
      return ReplyTask(r, code, task);
    }
    case 0x713: {  // RebuildIndex
      const std::string name = reader.ReadString();
      password = reader.ReadString();
      const std::string indexName = reader.ReadString();
      const int32_t number = reader.ReadInteger();
      const int32_t code = db->RebuildIndex(name, password, indexName, number, task);
      return ReplyTask(r, code, task);
    }
    case 0x714: {  // RestructureTable
      const std::string name = reader.ReadString();
      password = reader.ReadString();
      TvxDataDictionary dictionary;
      if (int32_t code = ReadDictionary(r, name, dictionary)) return r.Fail(code);
      TvxReader rest(&r.In());
      std::unique_ptr<TvxBaseTableMapperDescriptor> mapper = vxReadTableMapperDescriptor(rest);
      if (!mapper) return r.Fail(vxec::InvalidParameter);
      const int32_t code = db->RestructureTable(name, password, &dictionary, mapper.get(), task);
      return ReplyTask(r, code, task);
    }
    case 0x716: {  // DropIndex
      const std::string name = reader.ReadString();
      password = reader.ReadString();
      const std::string indexName = reader.ReadString();
      return r.Reply(db->DropIndex(name, password, indexName, reader.ReadInteger()));
    }
    case 0x717: {  // RenameTable
      const std::string name = reader.ReadString();
      const std::string newName = reader.ReadString();
      return r.Reply(db->RenameTable(name, newName, reader.ReadString()));
    }
    case 0x718:    // DeleteTable
    case 0x719: {  // EmptyTable
      const std::string name = reader.ReadString();
      password = reader.ReadString();
      return r.Reply(id == 0x718 ? db->DeleteTable(name, password) : db->EmptyTable(name, password));
    }
    case 0x721: {  // TableExists
      const std::string name = reader.ReadString();
      bool exists = false;
      const int32_t code = db->TableExists(name, reader.ReadString(), exists, false);
      r.PutByte(exists ? 1 : 0);
      return r.Reply(code);
    }
    case 0x722: {  // GetDataDictionary
      const std::string name = reader.ReadString();
      TvxDataDictionary dictionary;
      const int32_t code = db->GetDataDictionary(name, reader.ReadString(), &dictionary);
      if (code == 0) vxWriteDictionaryToStream(dictionary, &r.Out(), vxEngineVersion);
      return r.Reply(code);
    }
    default:
      return r.Fail(vxec::CapabilityNotSupported);
  }
}
