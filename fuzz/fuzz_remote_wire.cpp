// Bytes that reach the remote transports from the network: the 32-byte
// message header and its check, the error-text block in front of a
// payload, the enciphered log-on block, the discovery answer datagram and
// piece-framed messages on a pipe. Input: a mode byte, then
//   0  header (32 bytes), payload
//   1  log-on block
//   2  answer datagram
//   3  pipe pieces: per piece u16 length, u8 fill, then up to length bytes
//      (the rest of the piece is the fill byte)
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "vxFuzz.h"
#include "vxllObjects.h"
#include "vxnpNamedPipeTransport.h"
#include "vxptBasePooledTransport.h"
#include "vxtwWinsockTransport.h"

namespace {

void Header(vxfuzz::TInput& in) {
  uint8_t raw[vxptHeaderSize] = {};
  const std::vector<uint8_t> head = in.Bytes(vxptHeaderSize);
  if (!head.empty()) std::memcpy(raw, head.data(), head.size());
  const TvxMessageHeader h = vxptDecodeHeader(raw);
  uint8_t again[vxptHeaderSize];
  vxptEncodeHeader(h, again);
  VX_FUZZ_CHECK(std::memcmp(raw, again, sizeof raw) == 0);
  const int32_t check = vxptCheckHeader(h);
  VX_FUZZ_CHECK(check == 0 || check == 11276);
  const std::vector<uint8_t> payload = in.Rest();
  const uint8_t* data = payload.empty() ? nullptr : payload.data();
  int32_t length = static_cast<int32_t>(payload.size());
  std::string text;
  bool hasText = false;
  if (vxptSplitErrorText(h, data, length, text, hasText)) {
    VX_FUZZ_CHECK(length >= 0 && static_cast<size_t>(length) <= payload.size());
    VX_FUZZ_CHECK(!hasText || text.size() + 4 + static_cast<size_t>(length) == payload.size());
    if (length > 0) VX_FUZZ_CHECK(data >= payload.data() && data + length == payload.data() + payload.size());
  }
}

void Logon(vxfuzz::TInput& in) {
  static TvxBlowFishRC4* cipher = new TvxBlowFishRC4(vxptCipherKey());
  const std::vector<uint8_t> block = in.Rest();
  TvxLogonData d;
  const int32_t r = vxptReadLogon(*cipher, block.data(), static_cast<int32_t>(block.size()), d);
  VX_FUZZ_CHECK(r == 0 || r == 9986 || r == 10036);
  if (r != 0) return;
  // What was read is written and read back unchanged.
  uint8_t again[vxptLogonSize];
  vxptBuildLogon(*cipher, d, again);
  TvxLogonData back;
  VX_FUZZ_CHECK(vxptReadLogon(*cipher, again, vxptLogonSize, back) == 0);
  VX_FUZZ_CHECK(back.UserName == d.UserName && back.Password == d.Password && back.Timeout == d.Timeout &&
                back.ClientVersion == d.ClientVersion);
}

void Answer(vxfuzz::TInput& in) {
  const std::vector<uint8_t> datagram = in.Rest();
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl(0x7F000001);
  TvxIntfPtr<TvxBroadcastReply> reply(
      vxWinsockParseAnswer(reinterpret_cast<const char*>(datagram.data()), datagram.size(), source));
  if (reply) VX_FUZZ_CHECK(!reply->GetServerName().empty());
}

void Pipe(vxfuzz::TInput& in) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends) != 0) return;
  // Writes what the socket buffer takes without blocking, then closes the
  // writing end: the reader sees the pieces, then the end of the channel.
  size_t written = 0;
  while (in.Left() >= 3 && written < 150000) {
    size_t length = in.Word();
    const uint8_t fill = in.Byte();
    if (length == 0) length = 1;
    std::vector<uint8_t> piece = in.Bytes(length);
    piece.resize(length, fill);
    if (send(ends[1], piece.data(), piece.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) break;
    written += length;
  }
  shutdown(ends[1], SHUT_WR);
  TvxMessageHeader header;
  std::vector<uint8_t> buffer;
  for (int i = 0; i < 8; ++i) {
    if (!vxnpReadMessage(ends[0], header, buffer)) break;
    VX_FUZZ_CHECK(vxptCheckHeader(header) == 0 && buffer.size() >= header.TotalLength);
  }
  close(ends[0]);
  close(ends[1]);
}

}  // namespace

VX_FUZZ_TARGET(remote_wire) {
  vxfuzz::Startup();
  vxfuzz::TInput in(data, size);
  switch (in.Byte() & 3) {
    case 0:
      Header(in);
      break;
    case 1:
      Logon(in);
      break;
    case 2:
      Answer(in);
      break;
    default:
      Pipe(in);
      break;
  }
  return 0;
}
