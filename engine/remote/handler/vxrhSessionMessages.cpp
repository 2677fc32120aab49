// The command handler's session messages (0x1..: aliases, folders and
// tables, databases and transaction contexts opened, class names,
// passwords, options, time-out) and task messages (0x5..: status, cancel,
// options, free).
#include "vxrhHandlerInternal.h"
#include "vxllExceptions.h"
#include "vxllStartup.h"
#include "vxsrServerTasks.h"

namespace {

void AnswerTask(TvxHandlerRequest& r) {
  if (vxrhAnswerCommon(r, TvxAbstractTaskInfo::ClassInfo())) return;
  auto* task = r.Object<TvxAbstractTaskInfo>(r.FixedID());
  if (!task) return r.Fail(vxec::InvalidHandle);
  switch (r.GetID()) {
    case 0x501: {
      bool finished = false;
      TvxTaskStatus status;
      const int32_t code = task->GetStatus(finished, status);
      status.Finished = finished;
      uint8_t record[vxTaskStatusSize];
      vxWriteTaskStatus(status, record);
      r.Put(record, vxTaskStatusSize);
      return r.Reply(code);
    }
    case 0x502:
      return r.Reply(task->Cancel());
    default:
      return r.Fail(vxec::CapabilityNotSupported);
  }
}

// An alias change answered; the program keeps its store after a success.
void ReplyAliasChange(TvxHandlerRequest& r, int32_t code) {
  if (code == 0 && r.GetHandler().OnAliasesChanged) {
    try {
      r.GetHandler().OnAliasesChanged();
    } catch (...) {
      code = vxConvertCurrentException();
    }
  }
  r.Reply(code);
}

}  // namespace

void vxrhSessionMessage(TvxHandlerRequest& r) {
  if ((r.GetID() & 0xF00) == 0x500) return AnswerTask(r);
  TvxAbstractSession* s = r.GetEngineSession();
  switch (r.GetID()) {
    case 0x101:
      if (!r.Has(512)) return r.Fail(vxec::InvalidParameter);
      return ReplyAliasChange(r, s->AliasAdd(r.ShortString(0), r.ShortString(1)));
    case 0x102:
      if (!r.Has(256)) return r.Fail(vxec::InvalidParameter);
      return ReplyAliasChange(r, s->AliasDelete(r.ShortString(0)));
    case 0x103:
      if (!r.Has(768)) return r.Fail(vxec::InvalidParameter);
      return ReplyAliasChange(r, s->AliasModify(r.ShortString(0), r.ShortString(1), r.ShortString(2)));
    case 0x104: {
      TvxAliasList list;
      const int32_t code = s->GetAliasNames(list);
      r.Write([&](TvxWriter& w) {
        w.WriteListBegin();
        for (auto& a : list) {
          w.WriteString(a->Alias);
          w.WriteString(a->Path);
        }
        w.WriteListEnd();
      });
      return r.Reply(code);
    }
    case 0x105: {
      if (!r.Has(256)) return r.Fail(vxec::InvalidParameter);
      std::string path;
      const int32_t code = s->AliasGetPath(r.ShortString(0), path);
      uint8_t buf[256] = {};
      vxll::PutShortString(buf, path, 255);
      r.Put(buf, 1 + buf[0]);
      return r.Reply(code);
    }
    case 0x111:
      return r.Reply(s->CloseInactiveFolders());
    case 0x112:
      return r.Reply(s->CloseInactiveTables());
    case 0x122: {  // DatabaseOpen
      TvxReader& reader = r.Reader();
      const std::string kind = reader.ReadString();
      const std::string where = reader.ReadString();
      const uint32_t tcId = static_cast<uint32_t>(reader.ReadInteger());
      TvxServerOpenMode open{};
      TvxServerShareMode share{};
      if (int32_t code = vxrhReadModes(reader, open, share)) return r.Fail(code);
      const uint32_t timeout = static_cast<uint32_t>(reader.ReadInteger());
      TvxAbstractTransContext* tc = nullptr;
      if (tcId != 0 && !(tc = r.Object<TvxAbstractTransContext>(tcId))) return r.Fail(vxec::InvalidHandle);
      TvxAbstractDatabase* db = nullptr;
      const int32_t code = s->DatabaseOpen(db, kind, where, tc, open, share, timeout);
      if (code != 0) return r.Fail(code);
      // The context DatabaseOpen made lives and dies with its database (H3).
      uint32_t tcHandle = 0;
      if (tcId == 0 && db->GetTransContext())
        tcHandle = r.GetSession().hsRegister(db->GetTransContext(), TvxHandleOwnership::HeldByOther);
      const uint32_t dbHandle = r.GetSession().hsRegister(db);
      r.Write([&](TvxWriter& w) {
        w.WriteBoolean(tcHandle != 0);
        if (tcHandle != 0) w.WriteInteger(static_cast<int32_t>(tcHandle));
        w.WriteInteger(static_cast<int32_t>(dbHandle));
      });
      return r.Reply(0);
    }
    case 0x131: {
      if (!r.Has(1)) return r.Fail(vxec::InvalidParameter);
      vxos::TStringList list;
      const int32_t code = s->GetRegisteredClassNames(std::to_string(r.Byte(0)), list);
      vxrhWriteStrings(r, list);
      return r.Reply(code);
    }
    case 0x141:
      return r.Reply(s->PasswordAdd(r.Reader().ReadString()));
    case 0x142:
      return r.Reply(s->PasswordRemove(r.Reader().ReadString()));
    case 0x143:
      return r.Reply(s->PasswordRemoveAll());
    case 0x151: {  // TransContextCreate
      if (!r.Has(4)) return r.Fail(vxec::InvalidParameter);
      TvxAbstractTransContext* tc = nullptr;
      const int32_t code = s->TransContextCreate(tc, r.U32(0));
      if (code != 0) return r.Fail(code);
      r.PutU32(r.GetSession().hsRegister(tc));
      return r.Reply(0);
    }
    case 0x1F0:
      if (!r.Has(4)) return r.Fail(vxec::InvalidParameter);
      s->SetTimeout(r.U32(0));
      return r.Reply(0);
    case 0x1F1:
    case 0x1F2:
      // The client marks its own session; nothing is kept for it here.
      return r.Reply(0);
    case 0x1F3:
      return r.Reply(s->OptionDelete(r.Reader().ReadString()));
    case 0x1F4: {
      std::string name = r.Reader().ReadString();
      std::string value = r.Reader().ReadString();
      return r.Reply(s->OptionSet(name, value));
    }
    case 0x1F5:
    case 0x1F6: {
      std::string name = r.Reader().ReadString();
      std::string value;
      const int32_t code = r.GetID() == 0x1F5 ? s->OptionGetOwn(name, value) : s->OptionGet(name, value);
      r.Write([&](TvxWriter& w) { w.WriteString(value); });
      return r.Reply(code);
    }
    case 0x1F7:
    case 0x1F8: {
      vxos::TStringList list;
      const int32_t code = r.GetID() == 0x1F7 ? s->OptionListOwn(list) : s->OptionListAll(list);
      vxrhWriteStrings(r, list);
      return r.Reply(code);
    }
    default:
      return r.Fail(vxec::CapabilityNotSupported);
  }
}
