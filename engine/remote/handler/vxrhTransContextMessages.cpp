// The command handler's transaction-context messages (0x9..): start (plain
// and with cursors), commit, rollback, corrupt, level, options, free.
#include <vector>

#include "vxllExceptions.h"
#include "vxrhHandlerInternal.h"

void vxrhTransContextMessage(TvxHandlerRequest& r) {
  if (vxrhAnswerCommon(r, TvxAbstractTransContext::ClassInfo())) return;
  if (r.GetID() == 0x902) {  // StartTransactionWith: a writer stream
    TvxReader& reader = r.Reader();
    auto* tc = r.Object<TvxAbstractTransContext>(static_cast<uint32_t>(reader.ReadInteger()));
    if (!tc) return r.Fail(vxec::InvalidHandle);
    const bool failSafe = reader.ReadBoolean();
    const bool flag = reader.ReadBoolean();
    const int32_t count = reader.ReadInteger();
    // Each cursor ID takes at least one byte of the payload.
    if (count < 0 || count > r.GetLength()) return r.Fail(vxec::InvalidParameter);
    std::vector<TvxAbstractCursor*> cursors;
    cursors.reserve(static_cast<std::size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
      auto* cursor = r.Object<TvxAbstractCursor>(static_cast<uint32_t>(reader.ReadInteger()));
      if (!cursor) return r.Fail(vxec::InvalidHandle);
      cursors.push_back(cursor);
    }
    return r.Reply(tc->StartTransactionWith(failSafe, flag, cursors));
  }
  auto* tc = r.Object<TvxAbstractTransContext>(r.FixedID());
  if (!tc) return r.Fail(vxec::InvalidHandle);
  switch (r.GetID()) {
    case 0x901:
      return r.Reply(r.Has(6) ? tc->StartTransaction(r.Flag(4), r.Flag(5)) : vxec::InvalidParameter);
    case 0x903:
      return r.Reply(tc->Commit());
    case 0x904:
      return r.Reply(tc->Rollback());
    case 0x905:
      return r.Reply(tc->TransactionCorrupt());
    case 0x906: {
      int32_t level = 0;
      const int32_t code = tc->GetTransactionLevel(level);
      r.PutI32(level);
      return r.Reply(code);
    }
    default:
      return r.Fail(vxec::CapabilityNotSupported);
  }
}
