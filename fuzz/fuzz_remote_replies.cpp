// Reply bytes that the remote engine decodes: batch messages split by the
// session's queue, short-string replies, the task status record and the
// alias list stream, the output-parameter reply of a statement, the reply of
// an opened table, and the replies a remote cursor with filters reads (filter
// handles, records tested by a client-side filter, counts). Input: a mode
// byte, then the reply (for the cursor: operations and scripted replies).
#include <cstring>
#include <memory>

#include "vxFuzz.h"
#include "vxllMemory.h"
#include "vxllStartup.h"
#include "vxreRemoteCursor.h"
#include "vxreRemoteDatabase.h"
#include "vxreRemoteServerEngine.h"
#include "vxreRemoteStatement.h"
#include "vxsdDataDictionary.h"
#include "vxsdFilterEngineSimpleExpression.h"

namespace {

void Batch(const std::vector<uint8_t>& reply) {
  TvxDataMessageQueue q;
  TvxObject context;
  q.Add(&context, vxBatchMessageID, 1, 0, reply.data(), static_cast<int32_t>(reply.size()));
  q.Add(nullptr, 7, 1, 0, nullptr, 0);
  std::size_t total = 0;
  int count = 0;
  bool behind = false;
  while (TvxQueuedDataMessage* m = q.TakeNext()) {
    VX_FUZZ_CHECK(!behind);  // the message queued behind the batch comes last
    if (m->Context == nullptr) {
      behind = true;
    } else {
      VX_FUZZ_CHECK(m->DataLength >= 0 && (m->DataLength == 0) == (m->Data == nullptr));
      total += static_cast<std::size_t>(m->DataLength) + 12;
      ++count;
    }
    vxFreeQueuedMessage(m);
  }
  VX_FUZZ_CHECK(behind && total <= reply.size());
}

void Short(const std::vector<uint8_t>& reply) {
  std::string text;
  if (vxreGetShortString(reply.empty() ? nullptr : reply.data(), static_cast<int32_t>(reply.size()), text))
    VX_FUZZ_CHECK(text.size() + 1 <= reply.size() && text.size() <= 255);
  TvxTaskStatus status;
  if (vxreReadTaskStatus(reply.empty() ? nullptr : reply.data(), static_cast<int32_t>(reply.size()), status)) {
    uint8_t again[26];
    vxreWriteTaskStatus(status, again);
    VX_FUZZ_CHECK(std::memcmp(again, reply.data(), 25) == 0);
  }
}

void Aliases(const std::vector<uint8_t>& reply) {
  TvxMemoryStream stream(0);
  if (!reply.empty()) stream.Write(reply.data(), static_cast<int32_t>(reply.size()));
  std::vector<std::pair<std::string, std::string>> pairs;
  try {
    vxreReadAliasPairs(stream, pairs);
  } catch (const EvxBaseException&) {
  }
}

// Output parameters: taken whole or not at all; a refused reply is emptied.
void Params(const std::vector<uint8_t>& reply) {
  TvxMemoryStream stream(0);
  if (!reply.empty()) stream.Write(reply.data(), static_cast<int32_t>(reply.size()));
  TvxSqlParamList params(3);
  params[0] = {"a", 1, 3, {1, 2}};
  params[1] = {"b", 2, 3, {}};
  params[2] = {"c", 3, 3, {7}};
  const TvxSqlParamList before = params;
  if (vxreReadParamReply(stream, params) == 0) {
    VX_FUZZ_CHECK(params.size() == 3 && params[0].Value == before[0].Value);
    for (const auto& p : params) VX_FUZZ_CHECK(p.Value.size() <= reply.size());
  } else {
    VX_FUZZ_CHECK(stream.GetSize() == 0);
    for (std::size_t i = 0; i < params.size(); ++i) VX_FUZZ_CHECK(params[i].Value == before[i].Value);
  }
}

void OpenedTable(const std::vector<uint8_t>& reply) {
  TvxMemoryStream stream(0);
  if (!reply.empty()) stream.Write(reply.data(), static_cast<int32_t>(reply.size()));
  stream.SetPosition(0);
  uint32_t cursorId = 0;
  int32_t indexId = 0;
  TvxDataDictionary dictionary;
  try {
    vxreReadOpenTableReply(stream, "T", cursorId, indexId, dictionary);
  } catch (const EvxBaseException&) {
  }
}

// A session whose every request takes its answer from the input: a head
// byte (high bit: an error code, picked by the low bits), a length byte and
// that many reply bytes. Once the input or the request budget is spent the
// answer is 11276.
class TScriptedSession : public TvxRemoteSession {
  VX_CLASS_INFO(TScriptedSession, TvxRemoteSession)
 public:
  using TvxRemoteSession::TvxRemoteSession;
  int32_t ProcessRequest(TvxObject*, int8_t, int32_t, uint32_t, const void*, int32_t, void* replyTarget,
                         int32_t* replyLength, TvxNetMsgDataType replyType) override {
    static const int32_t codes[8] = {15444, 8706, 8709, 8710, 8708, 10258, 11276, 9990};
    if (replyLength) *replyLength = 0;
    if (!In || In->Left() == 0 || ++Requests > 512) return 11276;
    const uint8_t head = In->Byte();
    const std::vector<uint8_t> bytes = In->Bytes(In->Byte());
    const int32_t n = static_cast<int32_t>(bytes.size());
    if (replyLength) *replyLength = n;
    if (replyType != 0 && replyTarget) {
      auto* stream = static_cast<TvxStream*>(replyTarget);
      if (replyType == 1) stream->SetSize(0);
      if (n) stream->Write(bytes.data(), n);
      if (replyType == 1) stream->SetPosition(0);
    } else if (replyTarget && n > 0) {
      void* block = vxGetMem(n);
      std::memcpy(block, bytes.data(), static_cast<std::size_t>(n));
      *static_cast<void**>(replyTarget) = block;
    }
    return head & 0x80 ? codes[head & 7] : 0;
  }
  vxfuzz::TInput* In = nullptr;
  int Requests = 0;
};

// The client-side filter: accepts records whose ID is even (user data: the
// fields descriptor).
bool EvenId(intptr_t fields, const void* record) {
  int32_t id = -1;
  bool isNull = true;
  reinterpret_cast<TvxFieldsDescriptor*>(fields)->GetRecordField(0, record, &id, isNull);
  return !isNull && id % 2 == 0;
}

struct TCursorSite {
  TvxRemoteServerEngine* Engine;
  TScriptedSession* Session;
  TvxAbstractDatabase* Database;
};

TCursorSite& CursorSite() {
  static TCursorSite site = [] {
    TCursorSite s;
    s.Engine = new TvxRemoteServerEngine();
    s.Session = vxNewServerObject<TScriptedSession>(s.Engine, 1u, vxEngineVersion, "fuzz", "", "", 5000u);
    auto* context = vxNewServerObject<TvxRemoteTransContext>(s.Session, 3u, 5000u, false);
    s.Database = vxNewServerObject<TvxRemoteDatabase>(s.Session, 2u, context, true, 5000u);
    return s;
  }();
  return site;
}

// A remote cursor over "ID, Name" with an index on ID, driven through
// filter operations and record reads; every answer comes from the input.
void Cursor(vxfuzz::TInput& in) {
  TCursorSite& site = CursorSite();
  site.Session->In = &in;
  site.Session->Requests = 0;
  auto dictionary = std::make_unique<TvxDataDictionary>();
  TvxFieldsDescriptor* f = dictionary->GetFieldsDescriptor();
  f->AddField("ID", "", vxtInt32, 0, 0, true);
  f->AddField("Name", "", vxtNullString, 20, 0, false);
  static_cast<TvxCompKeyDescriptor*>(
      dictionary->EnsureIndicesDescriptor()->AddIndex("ByID", 0, nullptr, nullptr, "", vxDupNone)->GetKeyDescriptor())
      ->AddKeyField(0);
  auto* cursor = vxNewServerObject<TvxRemoteCursor>(site.Database, site.Session, int8_t{0}, "T",
                                                     std::move(dictionary), 0, 7u, 5000u);
  const int32_t length = cursor->rcRecordLength();
  const auto fields = reinterpret_cast<intptr_t>(cursor->GetTableDescriptor()->GetFieldsDescriptor());
  std::vector<uint8_t> record(static_cast<std::size_t>(length));
  TvxBaseFilterEngine* handle = nullptr;
  for (int step = 0; step < 24 && in.Left() > 0; ++step) {
    int32_t r = 0;
    switch (in.Byte() % 12) {
      case 0:
        r = cursor->FilterAddCallback(fields, &EvenId, handle);
        break;
      case 1: {
        TvxSimpleExpressionFilterDescriptor d(TvxCANExpr(TvxDynByteArray(in.Bytes(in.Byte()))));
        r = cursor->FilterAdd(&d, handle);
        break;
      }
      case 2: {
        TvxSimpleExpressionFilterDescriptor d(TvxCANExpr(TvxDynByteArray(in.Bytes(in.Byte()))));
        r = cursor->KeyFilterAdd(&d, handle);
        break;
      }
      case 3:
        r = cursor->FilterActivate(in.Byte() & 1 ? handle : nullptr);
        break;
      case 4:
        r = cursor->FilterDeactivate(nullptr);
        break;
      case 5:
        r = cursor->FilterRemove(in.Byte() & 1 ? handle : nullptr);
        handle = nullptr;
        break;
      case 6:
      case 7: {
        const bool local = cursor->rcClientFilterActive();
        r = in.Byte() & 1 ? cursor->RecordGetNext(0, record.data()) : cursor->RecordGetPrior(1, record.data());
        // A read that answers 0 hands over only what the client-side filter accepts.
        if (r == 0 && local) VX_FUZZ_CHECK(cursor->rcRecordFilter()->MatchRecord(record.data()));
        break;
      }
      case 8:
        r = cursor->RecordGet(in.Byte() & 1, in.Byte() & 1 ? record.data() : nullptr);
        break;
      case 9: {
        uint32_t count = 0;
        r = cursor->GetRecordCount(count);
        if (r != 0) VX_FUZZ_CHECK(count == 0);
        break;
      }
      case 10:
        r = cursor->DeleteRecords();
        break;
      default:
        r = cursor->SwitchToIndex("", static_cast<int32_t>(in.Byte() % 3) - 1, false);
        break;
    }
    (void)r;
  }
  cursor->Free();
  site.Session->In = nullptr;
}

}  // namespace

VX_FUZZ_TARGET(remote_replies) {
  vxfuzz::Startup();
  vxfuzz::TInput in(data, size);
  const uint8_t mode = in.Byte();
  const std::vector<uint8_t> reply = in.Rest();
  if (mode % 6 == 5) {
    vxfuzz::TInput script(data + 1, size - 1);
    Cursor(script);
    return 0;
  }
  switch (mode % 6) {
    case 0:
      Batch(reply);
      break;
    case 1:
      Short(reply);
      break;
    case 2:
      Aliases(reply);
      break;
    case 3:
      Params(reply);
      break;
    default:
      OpenedTable(reply);
      break;
  }
  return 0;
}
