// Bytes that reach the named-pipe discovery from other processes: a request
// (the name of the asker's reply mailslot) and an answer (server name,
// identifier, version). Input: a mode byte, then the message.
#include <cstring>

#include "vxFuzz.h"
#include "vxnpNamedPipeTransport.h"
#include "vxosMailslot.h"
#include "vxosPipe.h"

VX_FUZZ_TARGET(mailslot) {
  vxfuzz::Startup();
  vxfuzz::TInput in(data, size);
  const uint8_t mode = in.Byte();
  const std::vector<uint8_t> message = in.Rest();
  const char* text = reinterpret_cast<const char*>(message.data());
  if (mode & 1) {
    const std::string target = vxnpParseRequest(text, message.size());
    VX_FUZZ_CHECK(target.size() <= 420);
    // A reply mailslot the server would write to stays in the mailslot folder.
    const std::string path = vxos::MailslotPath(target);
    if (!path.empty()) {
      VX_FUZZ_CHECK(path.rfind(vxos::PipeFolder() + "/mailslot/", 0) == 0);
      VX_FUZZ_CHECK(path.find("/../") == std::string::npos);
    }
  } else {
    TvxIntfPtr<TvxBroadcastReply> reply(vxnpParseAnswer(text, message.size()));
    // Nothing received (no bytes) gives no reply; anything else gives one.
    VX_FUZZ_CHECK(message.empty() ? !reply : reply && reply->GetServerName().size() <= 420);
  }
  return 0;
}
