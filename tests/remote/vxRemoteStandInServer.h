// A stand-in for the server program the remote engine talks to: a command
// handler that answers the session messages of the remote protocol by
// calling a local server engine in this process. Only what the tests use is
// answered; any other message gets 12289.
#pragma once
#include <atomic>
#include <cstring>
#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vxllStartup.h"
#include "vxllStreams.h"
#include "vxllTransport.h"
#include "vxsrBytes.h"
#include "vxsdDataDictionary.h"
#include "vxsdFilterDescriptorBase.h"
#include "vxsdFilterEngineBase.h"
#include "vxsrServerEngine.h"

namespace vxtest {

// Message answered with a batch (ID 255) of the records set in `Batch`.
constexpr int32_t kBatchMessage = 0x1FA0;

class TStandInServer : public TvxBaseCommandHandler {
 public:
  explicit TStandInServer(TvxServerEngine* engine) : engine_(engine) {}
  ~TStandInServer() override {
    for (auto& s : sessions_) s.second->Free();
  }
  // Server objects by the IDs handed to the client.
  uint32_t Register(TvxAbstractServerObject* o) {
    std::lock_guard<std::mutex> g(m_);
    objects_[++lastObject_] = o;
    return lastObject_;
  }
  template <class T>
  T* Find(uint32_t id) {
    std::lock_guard<std::mutex> g(m_);
    auto it = objects_.find(id);
    return it == objects_.end() ? nullptr : dynamic_cast<T*>(it->second);
  }
  void Forget(uint32_t id) {
    std::lock_guard<std::mutex> g(m_);
    objects_.erase(id);
  }
  TvxGuid bchGetServerGuid() override {
    TvxGuid g;
    g.D1 = 0x5EA7;
    return g;
  }
  int32_t bchAddSession(TvxBaseTransport*, const std::string& user, const std::string& password,
                        const std::string& from, int32_t timeout, int32_t clientVersion, TvxSessionID& sessionId,
                        int32_t& serverVersion) override {
    TvxAbstractSession* s = nullptr;
    int32_t r = engine_->SessionOpenEx(s, user, password, from, static_cast<uint32_t>(timeout), clientVersion);
    if (r != 0) return r;
    std::lock_guard<std::mutex> g(m_);
    sessionId = ++lastId_;
    sessions_[sessionId] = s;
    serverVersion = vxEngineVersion;
    return 0;
  }
  int32_t bchRemoveSession(TvxBaseTransport*, TvxSessionID sessionId) override {
    std::lock_guard<std::mutex> g(m_);
    auto it = sessions_.find(sessionId);
    if (it == sessions_.end()) {
      ++unknownRemovals;
      return 9990;
    }
    it->second->Free();
    sessions_.erase(it);
    ++removed;
    return 0;
  }
  void bchProcessRequest(TvxRequestContext& c) override {
    ++requests;
    lastMessage = c.MessageID;
    TvxAbstractSession* s = nullptr;
    {
      std::lock_guard<std::mutex> g(m_);
      auto it = sessions_.find(c.SessionID);
      if (it != sessions_.end()) s = it->second;
    }
    TvxBaseTransport* t = vxGetThreadTransport();
    if (!s) return t->btSendReply(c.MessageID, 9990, nullptr, 0);
    const auto* d = static_cast<const uint8_t*>(c.Data);
    auto shortString = [&](int index) {
      const uint8_t* p = d + 256 * index;
      return std::string(reinterpret_cast<const char*>(p + 1), p[0]);
    };
    auto need = [&](int32_t n) { return c.Length >= n && d; };
    TvxMemoryStream in(0);
    if (c.Length > 0) in.Write(c.Data, c.Length);
    in.SetPosition(0);
    TvxReader reader(&in);
    TvxMemoryStream out(0);
    auto reply = [&](int32_t code) {
      t->btSendReply(c.MessageID, code, out.GetSize() ? out.GetMemory() : nullptr, out.GetSize());
    };
    int32_t code = 0;
    switch (c.MessageID) {
      case 0x101:
        code = need(512) ? s->AliasAdd(shortString(0), shortString(1)) : 9986;
        return reply(code);
      case 0x102:
        code = need(256) ? s->AliasDelete(shortString(0)) : 9986;
        return reply(code);
      case 0x103:
        code = need(768) ? s->AliasModify(shortString(0), shortString(1), shortString(2)) : 9986;
        return reply(code);
      case 0x104: {
        TvxAliasList list;
        code = s->GetAliasNames(list);
        TvxWriter w(&out);
        w.WriteListBegin();
        for (auto& a : list) {
          w.WriteString(a->Alias);
          w.WriteString(a->Path);
        }
        w.WriteListEnd();
        w.FlushBuffer();
        return reply(code);
      }
      case 0x105: {
        std::string path;
        code = need(256) ? s->AliasGetPath(shortString(0), path) : 9986;
        uint8_t buf[256] = {};
        vxsr::PutShortString(buf, path, 255);
        out.Write(buf, 1 + buf[0]);
        return reply(code);
      }
      case 0x111:
        return reply(s->CloseInactiveFolders());
      case 0x112:
        return reply(s->CloseInactiveTables());
      case 0x131: {
        vxos::TStringList list;
        code = need(1) ? s->GetRegisteredClassNames(std::to_string(d[0]), list) : 9986;
        TvxWriter w(&out);
        w.WriteListBegin();
        for (int i = 0; i < list.Count(); ++i) w.WriteString(list.Get(i));
        w.WriteListEnd();
        w.FlushBuffer();
        return reply(code);
      }
      case 0x141:
        return reply(s->PasswordAdd(reader.ReadString()));
      case 0x142:
        return reply(s->PasswordRemove(reader.ReadString()));
      case 0x143:
        return reply(s->PasswordRemoveAll());
      case 0x1F0:
        lastTimeout = need(4) ? vxsr::GetU32(d) : 0;
        return reply(0);
      case 0x1F1:
      case 0x1F2:
        return reply(0);
      case 0x1F3:
        return reply(s->OptionDelete(reader.ReadString()));
      case 0x1F4: {
        std::string name = reader.ReadString();
        std::string value = reader.ReadString();
        return reply(s->OptionSet(name, value));
      }
      case 0x1F5:
      case 0x1F6: {
        std::string value;
        std::string name = reader.ReadString();
        code = c.MessageID == 0x1F5 ? s->OptionGetOwn(name, value) : s->OptionGet(name, value);
        TvxWriter w(&out);
        w.WriteString(value);
        w.FlushBuffer();
        return reply(code);
      }
      case 0x1F7:
      case 0x1F8: {
        vxos::TStringList list;
        code = c.MessageID == 0x1F7 ? s->OptionListOwn(list) : s->OptionListAll(list);
        TvxWriter w(&out);
        w.WriteListBegin();
        for (int i = 0; i < list.Count(); ++i) w.WriteString(list.Get(i));
        w.WriteListEnd();
        w.FlushBuffer();
        return reply(code);
      }
      case 0x122: {  // DatabaseOpen
        std::string kind = reader.ReadString();
        std::string where = reader.ReadString();
        uint32_t tcId = static_cast<uint32_t>(reader.ReadInteger());
        const int32_t openNumber = reader.ReadInteger();
        const int32_t shareNumber = reader.ReadInteger();
        uint32_t timeout = static_cast<uint32_t>(reader.ReadInteger());
        NoteModes({openNumber, shareNumber});
        TvxServerOpenMode open{};
        TvxServerShareMode share{};
        code = vxModeFromNumber(openNumber, open);
        if (code == 0) code = vxModeFromNumber(shareNumber, share);
        if (code != 0) return reply(code);
        TvxAbstractDatabase* db = nullptr;
        code = s->DatabaseOpen(db, kind, where, tcId ? Find<TvxAbstractTransContext>(tcId) : nullptr, open, share,
                               timeout);
        if (code == 0) {
          TvxWriter w(&out);
          w.WriteBoolean(tcId == 0);
          if (tcId == 0) w.WriteInteger(static_cast<int32_t>(Register(db->GetTransContext())));
          w.WriteInteger(static_cast<int32_t>(Register(db)));
          w.FlushBuffer();
        }
        return reply(code);
      }
      case 0x151: {  // TransContextCreate
        TvxAbstractTransContext* tc = nullptr;
        code = need(4) ? s->TransContextCreate(tc, vxsr::GetU32(d)) : 9986;
        if (code == 0) {
          uint8_t id[4];
          vxsr::PutU32(id, Register(tc));
          out.Write(id, 4);
        }
        return reply(code);
      }
      case 0x901:
      case 0x903:
      case 0x904:
      case 0x906:
      case 0x9FF: {
        auto* tc = need(4) ? Find<TvxBaseTransContext>(vxsr::GetU32(d)) : nullptr;
        if (!tc) return reply(9990);
        if (c.MessageID == 0x901) return reply(need(6) ? tc->StartTransaction(d[4] != 0, d[5] != 0) : 9986);
        if (c.MessageID == 0x903) return reply(tc->Commit());
        if (c.MessageID == 0x904) return reply(tc->Rollback());
        if (c.MessageID == 0x9FF) {
          Forget(vxsr::GetU32(d));
          static_cast<TvxAbstractServerObject*>(tc)->Free();
          return reply(0);
        }
        int32_t level = 0;
        code = tc->GetTransactionLevel(level);
        uint8_t b[4];
        vxsr::PutI32(b, level);
        out.Write(b, 4);
        return reply(code);
      }
      case 0x211:    // CreateTable
      case 0x223:    // GetTableNames
      case 0x251:    // GetFreeSpace
      case 0x252:    // GetPath
      case 0x2FF:    // free
      case 0x718:    // DeleteTable
      case 0x721:    // TableExists
      case 0x722: {  // GetDataDictionary
        const bool fixed = c.MessageID == 0x223 || c.MessageID == 0x251 || c.MessageID == 0x252 || c.MessageID == 0x2FF;
        uint32_t id = fixed ? (need(4) ? vxsr::GetU32(d) : 0) : static_cast<uint32_t>(reader.ReadInteger());
        auto* db = Find<TvxAbstractDatabase>(id);
        if (!db) return reply(9990);
        switch (c.MessageID) {
          case 0x211: {
            bool overwrite = reader.ReadBoolean();
            auto scope = static_cast<TvxTableScope>(reader.ReadInteger());
            std::string password = reader.ReadString();
            std::string name = reader.ReadString();
            in.SetPosition(reader.GetPosition());
            TvxDataDictionary dict;
            code = dict.ReadFromStream(&in, name);
            if (code == 0) code = db->CreateTable(overwrite, name, password, &dict, scope, false);
            return reply(code);
          }
          case 0x223: {
            vxos::TStringList names;
            code = db->GetTableNames(names);
            TvxWriter w(&out);
            w.WriteListBegin();
            for (int i = 0; i < names.Count(); ++i) w.WriteString(names.Get(i));
            w.WriteString("bad:name");  // the client drops it
            w.WriteListEnd();
            w.FlushBuffer();
            return reply(code);
          }
          case 0x251: {
            int64_t kb = 0;
            code = db->GetFreeSpace(kb);
            uint8_t b[8];
            vxsr::PutU64(b, static_cast<uint64_t>(kb));
            out.Write(b, 8);
            return reply(code);
          }
          case 0x252: {
            std::string path;
            code = db->GetPath(path);
            out.Write(path.data(), static_cast<int32_t>(path.size()));
            return reply(code);
          }
          case 0x2FF:
            Forget(id);
            db->Free();
            return reply(0);
          case 0x718: {
            std::string name = reader.ReadString();
            return reply(db->DeleteTable(name, reader.ReadString()));
          }
          case 0x721: {
            std::string name = reader.ReadString();
            bool exists = false;
            code = db->TableExists(name, reader.ReadString(), exists, false);
            uint8_t b = exists ? 1 : 0;
            out.Write(&b, 1);
            return reply(code);
          }
          default: {
            std::string name = reader.ReadString();
            TvxDataDictionary dict;
            code = db->GetDataDictionary(name, reader.ReadString(), &dict);
            if (code == 0) vxWriteDictionaryToStream(dict, &out, vxEngineVersion);
            return reply(code);
          }
        }
      }
      case 0x232: {  // OpenTable
        auto* db = Find<TvxAbstractDatabase>(static_cast<uint32_t>(reader.ReadInteger()));
        if (!db) return reply(9990);
        std::string name = reader.ReadString();
        std::string password = reader.ReadString();
        const int32_t openNumber = reader.ReadInteger();
        const int32_t shareNumber = reader.ReadInteger();
        uint32_t timeout = static_cast<uint32_t>(reader.ReadInteger());
        NoteModes({openNumber, shareNumber});
        TvxServerOpenMode open{};
        TvxServerShareMode share{};
        code = vxModeFromNumber(openNumber, open);
        if (code == 0) code = vxModeFromNumber(shareNumber, share);
        if (code != 0) return reply(code);
        TvxAbstractCursor* cursor = nullptr;
        code = db->OpenTable(cursor, name, password, open, share, timeout, false);
        if (code == 0) {
          int32_t index = -1;
          cursor->GetIndexID(index);
          TvxWriter w(&out);
          w.WriteInteger(static_cast<int32_t>(Register(cursor)));
          w.WriteInteger(index);
          w.FlushBuffer();
          vxWriteDictionaryToStream(*cursor->GetDataDictionary(), &out, vxEngineVersion);
        }
        return reply(code);
      }
      case 0x902: {  // StartTransactionWith
        auto* tc = Find<TvxBaseTransContext>(static_cast<uint32_t>(reader.ReadInteger()));
        if (!tc) return reply(9990);
        bool failSafe = reader.ReadBoolean();
        bool flag = reader.ReadBoolean();
        int32_t count = reader.ReadInteger();
        std::vector<TvxAbstractCursor*> cursors;
        for (int32_t i = 0; i < count; ++i) {
          auto* cursor = Find<TvxAbstractCursor>(static_cast<uint32_t>(reader.ReadInteger()));
          if (!cursor) return reply(9990);
          cursors.push_back(cursor);
        }
        // The local engine's table cursors give its transaction contexts no
        // write-access hook; the named cursors are known, so start it plainly.
        lastTransactionCursors = static_cast<int32_t>(cursors.size());
        return reply(tc->StartTransaction(failSafe, flag));
      }
      case 0x241: {  // StatementAlloc: a test double stands for the server statement
        auto* db = need(8) ? Find<TvxAbstractDatabase>(vxsr::GetU32(d)) : nullptr;
        if (!db) return reply(9990);
        std::lock_guard<std::mutex> g(m_);
        statements_[++lastObject_].Database = db;
        uint8_t b[4];
        vxsr::PutU32(b, lastObject_);
        out.Write(b, 4);
        return reply(0);
      }
      case 0x242: {  // ExecDirect: prepare, parameters, execute, output parameters
        auto* db = Find<TvxAbstractDatabase>(static_cast<uint32_t>(reader.ReadInteger()));
        if (!db) return reply(9990);
        TDoubleStatement st;
        st.Database = db;
        reader.ReadInteger();  // time-out
        const int32_t prepareNumber = reader.ReadInteger();
        st.Text = reader.ReadWideString();
        const int32_t marker = ReadParams(reader, st);
        const int32_t openNumber = reader.ReadInteger();
        NoteModes({prepareNumber, openNumber});
        TvxPrepareMode prepareMode{};
        TvxServerOpenMode open{};
        code = vxModeFromNumber(prepareNumber, prepareMode);
        if (code == 0) code = vxModeFromNumber(openNumber, open);
        if (code != 0) return reply(code);
        TvxMemoryStream prepared(0), params(0), executed(0), outputs(0);
        uint8_t stage = 1;
        code = st.Text == u"FAIL" ? 15521 : 0;
        WriteText(prepared, "prepared");
        if (code == 0) {
          stage = 2;
          WriteText(params, "params");
          stage = 3;
          code = ExecuteDouble(st, open, executed);
          if (code == 0 && marker == 3) {
            stage = 4;
            WriteOutputs(st, outputs);
          }
        }
        out.Write(&stage, 1);
        for (TvxMemoryStream* block : {&prepared, &params, &executed, &outputs}) {
          if (block == &params && stage < 2) break;
          if (block == &executed && stage < 3) break;
          if (block == &outputs && stage < 4) break;
          uint8_t len[4];
          vxsr::PutI32(len, block->GetSize());
          out.Write(len, 4);
          if (block->GetSize()) out.Write(block->GetMemory(), block->GetSize());
        }
        return reply(code);
      }
      case 0x401:
      case 0x402:
      case 0x403:
      case 0x404:
      case 0x4FF: {
        const bool fixed = c.MessageID == 0x402 || c.MessageID == 0x4FF;
        uint32_t id = fixed ? (need(4) ? vxsr::GetU32(d) : 0) : static_cast<uint32_t>(reader.ReadInteger());
        std::unique_lock<std::mutex> g(m_);
        auto it = statements_.find(id);
        if (it == statements_.end()) return reply(9990);
        TDoubleStatement& st = it->second;
        g.unlock();
        switch (c.MessageID) {
          case 0x401: {
            TvxPrepareMode prepareMode{};
            const int32_t prepareNumber = reader.ReadInteger();
            NoteModes({prepareNumber});
            if (int32_t e = vxModeFromNumber(prepareNumber, prepareMode)) return reply(e);
            st.Text = reader.ReadWideString();
            WriteText(out, "prepared");
            return reply(0);
          }
          case 0x403:
            ReadParams(reader, st);
            lastParams = st.Params;
            return reply(0);
          case 0x402: {
            TvxServerOpenMode open{};
            if (!need(5)) return reply(9986);
            NoteModes({d[4]});
            if (int32_t e = vxModeFromNumber(d[4], open)) return reply(e);
            return reply(ExecuteDouble(st, open, out));
          }
          case 0x404: {
            // The client names the entries it expects; the double answers for what was set.
            int32_t count = reader.ReadInteger();
            for (int32_t i = 0; i < count; ++i) {
              reader.ReadString();
              reader.ReadInteger();
              reader.ReadInteger();
            }
            WriteOutputs(st, out);
            return reply(0);
          }
          default:
            g.lock();
            statements_.erase(it);
            ++statementsFreed;
            return reply(0);
        }
      }
      case kBatchMessage: {
        std::vector<uint8_t> batch;
        for (const auto& r : Batch) batch.insert(batch.end(), r.begin(), r.end());
        return t->btSendReply(255, 0, batch.data(), static_cast<int32_t>(batch.size()));
      }
      default:
        if ((c.MessageID & 0xF00) == 0x300 || (c.MessageID & 0xF00) == 0x800) return AnswerCursor(c, d, in, out, reply);
        return reply(12289);
    }
  }

  // Cursor messages, answered by the server cursor the ID names.
  template <class R>
  void AnswerCursor(TvxRequestContext& c, const uint8_t* d, TvxMemoryStream& in, TvxMemoryStream& out, R& reply) {
    const int32_t id = c.MessageID;
    // Writer-stream requests start with the ID as a filer integer; the others with 4 bytes.
    const bool stream = id == 0x312 || id == 0x313 || id == 0x331 || id == 0x332 || (id & 0xF00) == 0x800 ||
                        id == 0x3A2 || id == 0x3C2;
    TvxReader reader(&in);
    uint32_t cursorId = 0;
    if (stream) cursorId = static_cast<uint32_t>(reader.ReadInteger());
    else if (c.Length >= 4) cursorId = vxsr::GetU32(d);
    auto* cursor = Find<TvxAbstractCursor>(cursorId);
    if (!cursor) return reply(9990);
    const int32_t recordLength = cursor->GetTableDescriptor()->GetFieldsDescriptor()->GetRecordLength();
    auto need = [&](int32_t n) { return c.Length >= n; };
    auto put = [&](const void* p, int32_t n) { out.Write(p, n); };
    auto keyLength = [&](bool isRecord) {
      int32_t index = -1;
      cursor->GetIndexID(index);
      return isRecord ? recordLength : index < 0 ? 0 : cursor->GetTableDescriptor()->GetKeyLength(index);
    };
    std::vector<uint8_t> record(static_cast<std::size_t>(recordLength));
    int32_t code = 0;
    if ((id >= 0x361 && id <= 0x36D) || id == 0x304 || id == 0x3FF) {
      std::lock_guard<std::mutex> g(m_);
      FilterLog.push_back({id, std::vector<uint8_t>(d, d + c.Length)});
    }
    // A filter descriptor in its stream form from byte 4 on.
    auto descriptor = [&]() -> TvxBaseFilterDescriptor* {
      in.SetPosition(4);
      TvxBaseFilterDescriptor* f = nullptr;
      return TvxBaseFilterDescriptor::LoadFromStream(&in, f) == 0 ? f : nullptr;
    };
    // The engine behind a filter handle of this cursor (0: all).
    auto filterOf = [&](uint32_t handle) -> TvxBaseFilterEngine* {
      std::lock_guard<std::mutex> g(m_);
      auto it = filters_.find(handle);
      return it == filters_.end() || it->second.first != cursorId ? nullptr : it->second.second;
    };
    auto forgetFilters = [&](uint32_t handle, bool key) {
      std::lock_guard<std::mutex> g(m_);
      for (auto it = filters_.begin(); it != filters_.end();) {
        const bool mine = it->second.first == cursorId && keyFilters_.count(it->first) == (key ? 1u : 0u);
        if (mine && (handle == 0 || it->first == handle)) {
          keyFilters_.erase(it->first);
          it = filters_.erase(it);
        } else {
          ++it;
        }
      }
    };
    switch (id) {
      case 0x304: {
        std::unique_ptr<TvxBaseFilterDescriptor> f(descriptor());
        if (!f || c.Length < 5) return reply(9986);
        return reply(cursor->SetToFilter(f.get(), nullptr, d[c.Length - 1] != 0));
      }
      case 0x361:
      case 0x36A: {
        if (RefuseFilters) return reply(12289);
        std::unique_ptr<TvxBaseFilterDescriptor> f(descriptor());
        if (!f) return reply(12289);
        TvxBaseFilterEngine* handle = nullptr;
        code = id == 0x361 ? cursor->FilterAdd(f.get(), handle) : cursor->KeyFilterAdd(f.get(), handle);
        if (code != 0) return reply(code);
        uint8_t b[4];
        {
          std::lock_guard<std::mutex> g(m_);
          filters_[++lastFilter_] = {cursorId, handle};
          if (id == 0x36A) keyFilters_.insert(lastFilter_);
          vxsr::PutU32(b, lastFilter_);
        }
        put(b, std::max(0, 4 - ShortenFilterHandle.load()));
        return reply(0);
      }
      case 0x362:
        return reply(need(8) ? cursor->SetFilterTimeout(vxsr::GetU32(d + 4)) : 9986);
      case 0x363:
      case 0x364:
      case 0x365:
      case 0x36B:
      case 0x36C:
      case 0x36D: {
        if (!need(8)) return reply(9986);
        const uint32_t handle = vxsr::GetU32(d + 4);
        TvxBaseFilterEngine* engine = handle ? filterOf(handle) : nullptr;
        if (handle && !engine) return reply(10050);
        const bool key = id >= 0x36B;
        switch (id & 0xF7) {
          case 0x63:
            return reply(key ? cursor->KeyFilterActivate(engine) : cursor->FilterActivate(engine));
          case 0x64:
            return reply(key ? cursor->KeyFilterDeactivate(engine) : cursor->FilterDeactivate(engine));
          default:
            code = key ? cursor->KeyFilterRemove(engine) : cursor->FilterRemove(engine);
            if (code == 0) forgetFilters(handle, key);
            return reply(code);
        }
      }
      case 0x384:
        return reply(cursor->DeleteRecords());
      case 0x301:
        return reply(cursor->SetToBegin());
      case 0x303:
        return reply(cursor->SetToEnd());
      case 0x302: {
        auto* other = need(8) ? Find<TvxAbstractCursor>(vxsr::GetU32(d + 4)) : nullptr;
        return reply(other ? cursor->SetToCursor(other) : 9990);
      }
      case 0x321:
      case 0x322:
      case 0x323: {
        if (!need(9)) return reply(9986);
        const bool wanted = vxsr::GetU16(d + 5) != 0;
        const uint8_t lock = d[4];
        code = id == 0x321   ? cursor->RecordGet(lock, record.data())
               : id == 0x322 ? cursor->RecordGetNext(lock, record.data())
                             : cursor->RecordGetPrior(lock, record.data());
        if (code == 0 && wanted && !EmptyRecords) put(record.data(), recordLength - ShortenRecords);
        return reply(code);
      }
      case 0x331:
      case 0x332: {
        int32_t lockOrRelease = 0;
        if (id == 0x331) lockOrRelease = reader.ReadInteger();
        else lockOrRelease = reader.ReadBoolean() ? 1 : 0;
        if (reader.ReadInteger() != recordLength) return reply(9986);
        reader.ReadListBegin();
        reader.Read(record.data(), recordLength);
        reader.ReadListEnd();
        reader.ReadInt64();
        return reply(id == 0x331 ? cursor->RecordInsert(static_cast<uint8_t>(lockOrRelease), record.data())
                                 : cursor->RecordModify(record.data(), lockOrRelease != 0));
      }
      case 0x333: {
        if (!need(6)) return reply(9986);
        // The local cursor does not hand the deleted record back: read it first.
        const bool image = cursor->RecordGet(0, record.data()) == 0;
        code = cursor->RecordDelete(record.data());
        if (!image) record.assign(record.size(), 0);
        if (code == 0 && vxsr::GetU16(d + 4) != 0) put(record.data(), recordLength);
        return reply(code);
      }
      case 0x341: {
        bool locked = false;
        code = need(5) ? cursor->IsRecordLocked(d[4], locked) : 9986;
        uint8_t b = locked ? 1 : 0;
        put(&b, 1);
        return reply(code);
      }
      case 0x342:
        return reply(need(5) ? cursor->RecordRelLock(d[4] != 0) : 9986);
      case 0x351: {
        uint32_t value = 0;
        code = cursor->GetAutoIncValue(value);
        uint8_t b[4];
        vxsr::PutU32(b, value);
        put(b, 4);
        return reply(code);
      }
      case 0x311: {
        if (!need(8)) return reply(9986);
        std::vector<uint8_t> bookmark(vxsr::GetU32(d + 4));
        code = cursor->GetBookmark(bookmark.data(), static_cast<int32_t>(bookmark.size()));
        if (code == 0) put(bookmark.data(), static_cast<int32_t>(bookmark.size()));
        return reply(code);
      }
      case 0x313: {
        std::vector<uint8_t> bookmark(static_cast<std::size_t>(reader.ReadInt64()));
        reader.ReadListBegin();
        reader.Read(bookmark.data(), static_cast<int32_t>(bookmark.size()));
        reader.ReadListEnd();
        return reply(cursor->SetToBookmark(bookmark.data(), static_cast<int32_t>(bookmark.size())));
      }
      case 0x371: {
        if (!need(265)) return reply(9986);
        std::string name(reinterpret_cast<const char*>(d + 5), d[4]);
        code = cursor->SwitchToIndex(name, vxsr::GetI32(d + 260), d[264] != 0);
        int32_t index = -1;
        cursor->GetIndexID(index);
        uint8_t b[4];
        vxsr::PutI32(b, code == 0 && ClaimIndex.load() ? ClaimIndex.load() : index);
        put(b, 4);
        return reply(code);
      }
      case 0x373: {
        if (!need(14) || !need(14 + keyLength(d[13] != 0))) return reply(9986);
        return reply(cursor->SetToKey(d[12], vxsr::GetI32(d + 4), vxsr::GetI32(d + 8), d[13] != 0, d + 14));
      }
      case 0x374: {
        if (!need(19) || !need(19 + keyLength(d[18] != 0))) return reply(9986);
        code = cursor->RecordGetForKey(vxsr::GetI32(d + 4), vxsr::GetI32(d + 8), d[18] != 0, d + 19, record.data(),
                                       d[12], d[13] != 0);
        if (code == 0 && vxsr::GetU16(d + 14) != 0) put(record.data(), recordLength);
        return reply(code);
      }
      case 0x375:
        return reply(cursor->ResetRange());
      case 0x376: {
        if (!need(32)) return reply(9986);
        const int32_t l1 = vxsr::GetI32(d + 12), l2 = vxsr::GetI32(d + 26);
        if (l1 < 0 || l2 < 0 || !need(32 + l1 + l2)) return reply(9986);
        return reply(cursor->SetRange(vxsr::GetI32(d + 4), vxsr::GetI32(d + 8), d[17] != 0, l1 ? d + 32 : nullptr,
                                      d[16] != 0, vxsr::GetI32(d + 18), vxsr::GetI32(d + 22), d[31] != 0,
                                      l2 ? d + 32 + l1 : nullptr, d[30] != 0));
      }
      case 0x377: {
        if (!need(22)) return reply(9986);
        const int32_t l1 = vxsr::GetI32(d + 12), l2 = vxsr::GetI32(d + 17);
        if (l1 < 0 || l2 < 0 || !need(22 + l1 + l2)) return reply(9986);
        int8_t result = 0;
        code = cursor->CompareKeys(vxsr::GetI32(d + 4), vxsr::GetI32(d + 8), d[16] != 0, l1 ? d + 22 : nullptr,
                                   d[21] != 0, l2 ? d + 22 + l1 : nullptr, result);
        put(&result, 1);
        return reply(code);
      }
      case 0x3D1: {
        uint32_t count = 0;
        code = cursor->GetRecordCount(count);
        uint8_t b[4];
        vxsr::PutU32(b, count);
        put(b, 4);
        return reply(code);
      }
      case 0x3B1: {
        bool locked = false;
        code = need(5) ? cursor->IsTableLocked(d[4], locked) : 9986;
        uint8_t b = locked ? 1 : 0;
        put(&b, 1);
        return reply(code);
      }
      case 0x3B2:
        return reply(need(5) ? cursor->TableLockAcquire(d[4]) : 9986);
      case 0x3B3:
        return reply(need(6) ? cursor->TableLockRelease(d[4], d[5] != 0) : 9986);
      case 0x3C1: {
        TvxAbstractCursor* clone = nullptr;
        TvxServerOpenMode open{};
        if (need(5)) NoteModes({d[4]});
        code = need(5) ? vxModeFromNumber(d[4], open) : 9986;
        if (code == 0) code = cursor->CursorClone(open, clone);
        if (code == 0) {
          int32_t index = -1;
          clone->GetIndexID(index);
          uint8_t b[8];
          vxsr::PutU32(b, Register(clone));
          vxsr::PutI32(b + 4, index);
          put(b, 8);
        }
        return reply(code);
      }
      case 0x3FF:
        forgetFilters(0, false);
        forgetFilters(0, true);
        Forget(cursorId);
        cursor->Free();
        ++cursorsFreed;
        return reply(0);
      default:
        return reply(12289);
    }
  }

  // The test double of a server statement: "TABLE <name>" opens that table
  // as its result set; any other text affects 3 rows. Output parameters
  // come back as the input value reversed, or as "out:" and the name.
  struct TDoubleStatement {
    TvxAbstractDatabase* Database = nullptr;
    std::u16string Text;
    TvxSqlParamList Params;
  };
  static void WriteText(TvxMemoryStream& out, const std::string& text) {
    out.Write(text.data(), static_cast<int32_t>(text.size()));
  }
  static int32_t ReadParams(TvxReader& reader, TDoubleStatement& st) {
    st.Params.clear();
    int32_t count = reader.ReadInteger();
    if (count <= 0) return 0;
    int32_t marker = reader.ReadInteger();
    for (int32_t i = 0; i < count; ++i) {
      TvxSqlParam p;
      p.Name = reader.ReadString();
      p.ParamType = static_cast<uint8_t>(reader.ReadInteger());
      p.DataType = static_cast<uint8_t>(reader.ReadInteger());
      int32_t length = reader.ReadInteger();
      if (length > 0) {
        p.Value.resize(static_cast<std::size_t>(length));
        reader.ReadListBegin();
        reader.Read(p.Value.data(), length);
        reader.ReadListEnd();
      }
      st.Params.push_back(std::move(p));
    }
    return marker;
  }
  void WriteOutputs(const TDoubleStatement& st, TvxMemoryStream& out) {
    TvxWriter w(&out);
    w.WriteInteger(static_cast<int32_t>(st.Params.size()) + OutputCountSkew.load());
    for (const TvxSqlParam& p : st.Params) {
      w.WriteInteger(static_cast<int32_t>(p.DataType));
      if (p.ParamType == 2 || p.ParamType == 3 || p.ParamType == 4) {
        std::string value = p.ParamType == 3 ? std::string(p.Value.rbegin(), p.Value.rend()) : "out:" + p.Name;
        w.WriteInteger(static_cast<int32_t>(value.size()) + OutputLengthSkew.load());
        if (!value.empty()) {
          w.WriteListBegin();
          w.Write(value.data(), static_cast<int32_t>(value.size()));
          w.WriteListEnd();
        }
      } else {
        w.WriteInteger(0);
      }
    }
    w.FlushBuffer();
    lastParams = st.Params;
  }
  int32_t ExecuteDouble(TDoubleStatement& st, TvxServerOpenMode open, TvxMemoryStream& out) {
    lastParams = st.Params;
    uint8_t b[4] = {};
    if (st.Text.rfind(u"TABLE ", 0) == 0) {
      std::string name;
      for (char16_t ch : st.Text.substr(6)) name.push_back(static_cast<char>(ch));
      TvxAbstractCursor* cursor = nullptr;
      int32_t code = st.Database->OpenTable(cursor, name, "", open, TvxServerShareMode::Shared, 5000, false);
      if (code != 0) return code;
      vxsr::PutU32(b, Register(cursor));
      out.Write(b, 4);
      TvxDataDictionary* dict = cursor->GetDataDictionary();
      vxWriteDictionaryToStream(*dict, &out, vxEngineVersion);
      if (dict->GetIndicesDescriptor()) {
        int32_t index = -1;
        cursor->GetIndexID(index);
        uint8_t tail[5] = {1};
        vxsr::PutI32(tail + 1, index);
        out.Write(tail, 5);
      }
    } else {
      out.Write(b, 4);
    }
    vxsr::PutI32(b, 3);  // rows affected
    out.Write(b, 4);
    return 0;
  }

  // One batch record (message ID, length with the 12-byte head, error code, data).
  static std::vector<uint8_t> Record(int32_t messageId, int32_t errorCode, const std::string& data) {
    std::vector<uint8_t> r(12 + data.size());
    vxsr::PutI32(r.data(), messageId);
    vxsr::PutU32(r.data() + 4, static_cast<uint32_t>(r.size()));
    vxsr::PutI32(r.data() + 8, errorCode);
    std::memcpy(r.data() + 12, data.data(), data.size());
    return r;
  }

  std::vector<std::vector<uint8_t>> Batch;
  std::atomic<int> requests{0};
  std::atomic<int> removed{0};
  std::atomic<int> unknownRemovals{0};
  std::atomic<int32_t> lastMessage{0};
  std::atomic<uint32_t> lastTimeout{0};
  std::atomic<int> cursorsFreed{0};
  std::atomic<int32_t> lastTransactionCursors{-1};
  std::atomic<int> statementsFreed{0};
  // Faults to play in output-parameter replies: the count and each value length off by this much.
  std::atomic<int32_t> OutputCountSkew{0};
  std::atomic<int32_t> OutputLengthSkew{0};
  // The parameters the double last received.
  TvxSqlParamList lastParams;
  // Faults to play: record replies cut short by this many bytes; an index
  // number claimed after SwitchToIndex (0: the real one).
  std::atomic<int32_t> ShortenRecords{0};
  std::atomic<bool> EmptyRecords{false};  // record reads answer 0 without the record
  std::atomic<int32_t> ClaimIndex{0};
  // Filters: refused when set (12289); a handle reply cut short by this
  // many bytes. Every filter message (0x304, 0x361..0x36D) and cursor
  // free (0x3FF) as it came.
  std::atomic<bool> RefuseFilters{false};
  std::atomic<int32_t> ShortenFilterHandle{0};
  std::vector<std::pair<int32_t, std::vector<uint8_t>>> FilterLog;
  // The filter log so far, emptied.
  std::vector<std::pair<int32_t, std::vector<uint8_t>>> TakeFilterLog() {
    std::lock_guard<std::mutex> g(m_);
    auto out = std::move(FilterLog);
    FilterLog.clear();
    return out;
  }
  // The filter handles the server holds now.
  std::size_t FiltersHeld() {
    std::lock_guard<std::mutex> g(m_);
    return filters_.size();
  }
  // The mode numbers of the open, clone, prepare, execute and exec-direct
  // requests as they came off the wire, oldest first; taking them clears them.
  std::vector<int32_t> TakeModeNumbers() {
    std::lock_guard<std::mutex> g(m_);
    return std::exchange(modeNumbers_, {});
  }

 private:
  TvxServerEngine* engine_;
  std::mutex m_;
  TvxSessionID lastId_ = 0;
  std::map<TvxSessionID, TvxAbstractSession*> sessions_;
  uint32_t lastObject_ = 0;
  std::map<uint32_t, TvxAbstractServerObject*> objects_;
  std::map<uint32_t, TDoubleStatement> statements_;
  // Filter handles: (cursor ID, the server cursor's engine); key filters apart.
  uint32_t lastFilter_ = 0;
  std::map<uint32_t, std::pair<uint32_t, TvxBaseFilterEngine*>> filters_;
  std::set<uint32_t> keyFilters_;
  std::vector<int32_t> modeNumbers_;

  void NoteModes(std::initializer_list<int32_t> numbers) {
    std::lock_guard<std::mutex> g(m_);
    modeNumbers_.insert(modeNumbers_.end(), numbers);
  }
};

}  // namespace vxtest
