// Wire format: the header byte for byte, the error-text block, the log-on
// block and its cipher, and the checks every reader makes.
#include <gtest/gtest.h>

#include "vxRemoteTestSupport.h"
#include "vxllMemory.h"
#include "vxnpNamedPipeTransport.h"

using namespace vxtest;

namespace {

class WireFormat : public RemoteTest {};

TEST_F(WireFormat, HeaderGoldenBytes) {
  TvxMessageHeader h;
  h.TransportID = 0x04030201;
  h.SessionID = 0x08070605;
  h.Version = 1;
  h.Priority = -3;
  h.Flags = 1;
  h.MessageID = 0x1F0;
  h.TotalLength = 0x2A;
  h.PieceCount = 0;
  h.ErrorCode = 11276;
  h.Kind = vxmkReply;
  h.CompressType = 0;
  h.UncompressedLength = 0x11223344;
  uint8_t out[32];
  vxptEncodeHeader(h, out);
  const uint8_t golden[32] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // transport, session
                              0x01, 0xFD, 0x01, 0x00,                          // version, priority, flags
                              0xF0, 0x01, 0x00, 0x00,                          // message ID
                              0x2A, 0x00, 0x00, 0x00,                          // total length
                              0x00, 0x00, 0x00, 0x00,                          // piece count
                              0x0C, 0x2C, 0x02, 0x00,                          // error 11276, kind 2, compress 0
                              0x44, 0x33, 0x22, 0x11};                         // uncompressed length
  EXPECT_EQ(0, std::memcmp(out, golden, 32));
  TvxMessageHeader back = vxptDecodeHeader(golden);
  EXPECT_EQ(back.TransportID, h.TransportID);
  EXPECT_EQ(back.SessionID, h.SessionID);
  EXPECT_EQ(back.Priority, -3);
  EXPECT_EQ(back.Flags, 1);
  EXPECT_EQ(back.MessageID, 0x1F0);
  EXPECT_EQ(back.ErrorCode, 11276);
  EXPECT_EQ(back.Kind, vxmkReply);
  EXPECT_EQ(back.UncompressedLength, 0x11223344u);
}

TEST_F(WireFormat, HeaderLengthChecks) {
  // A limit below the protocol's (a connection before log-on, MaxMessageSize)
  // and one above it, which changes nothing.
  struct Case {
    uint32_t total;
    uint32_t limit;
    int32_t code;
  } cases[] = {{0, vxptMaxMessageLength, 11276},
               {31, vxptMaxMessageLength, 11276},
               {32, vxptMaxMessageLength, 0},
               {65537, vxptMaxMessageLength, 0},
               {vxptMaxMessageLength, vxptMaxMessageLength, 0},
               {vxptMaxMessageLength + 1, vxptMaxMessageLength, 11276},
               {0xFFFFFFFFu, vxptMaxMessageLength, 11276},
               {vxptLogonMessageLimit, vxptLogonMessageLimit, 0},
               {vxptLogonMessageLimit + 1, vxptLogonMessageLimit, 11276},
               {vxptMaxMessageLength + 1, 0xFFFFFFFFu, 11276}};
  for (const auto& c : cases) {
    TvxMessageHeader h;
    h.TotalLength = c.total;
    EXPECT_EQ(vxptCheckHeader(h, c.limit), c.code) << c.total << " of " << c.limit;
  }
}

// A message a server end receives takes memory as its bytes arrive: at most
// twice what arrived (or 4 KB, or the piece known to be there), never the
// length its header claims; a refused header takes none; after a long
// message the memory goes back.
TEST_F(WireFormat, IncomingMessageGrowsWithTheBytes) {
  TvxIncomingMessage m;
  TvxMessageHeader h;
  h.Kind = vxmkRequest;
  h.TotalLength = vxptMaxMessageLength;
  vxptEncodeHeader(h, m.Head);
  m.HeadHave = vxptHeaderSize;
  EXPECT_FALSE(m.Begin(vxptLogonMessageLimit));
  EXPECT_EQ(m.Payload(), nullptr);
  ASSERT_TRUE(m.Begin(vxptMaxMessageLength));
  uint32_t have = 0;
  for (int i = 0; i < 200; ++i) {
    uint32_t size = 0;
    uint8_t* room = m.Room(size);
    ASSERT_GT(size, 0u);
    ASSERT_LE(have + size, std::max(4096u, 2 * have)) << have;
    const uint32_t n = std::min(size, 3000u);
    std::memset(room, i, n);
    m.Arrived(n);
    have += n;
    EXPECT_LE(vxMemSize(m.Payload()), std::max<std::size_t>(65536, 2 * std::size_t{have}) + 65536);
  }
  uint32_t size = 0;
  m.Room(size, vxnpPieceSize);  // a pipe piece that has arrived
  EXPECT_GE(size, vxnpPieceSize);
  EXPECT_EQ(m.Payload()[0], 0);
  EXPECT_EQ(m.Payload()[have - 1], 199);
  EXPECT_FALSE(m.Complete());
  m.Clear();
  EXPECT_EQ(m.Payload(), nullptr);
  // A whole small message, kept memory and all.
  h.TotalLength = vxptHeaderSize + 5;
  vxptEncodeHeader(h, m.Head);
  m.HeadHave = vxptHeaderSize;
  ASSERT_TRUE(m.Begin(vxptLogonMessageLimit));
  uint8_t* room = m.Room(size);
  ASSERT_EQ(size, 5u);
  std::memcpy(room, "hello", 5);
  m.Arrived(5);
  EXPECT_TRUE(m.Complete());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.Payload()), 5), "hello");
}

TEST_F(WireFormat, ErrorTextBlock) {
  struct Case {
    uint8_t version;
    uint16_t flags;
    std::vector<uint8_t> payload;
    bool ok;
    std::string text;
    int32_t rest;
  } cases[] = {
      {1, 1, {3, 0, 0, 0, 'a', 'b', 'c', 9, 9}, true, "abc", 2},
      {1, 1, {0, 0, 0, 0}, true, "", 0},
      {0, 1, {3, 0, 0, 0, 'a', 'b', 'c'}, true, "", 7},  // version 0: no text read
      {1, 0, {3, 0, 0, 0}, true, "", 4},
      {1, 1, {3, 0, 0}, false, "", 0},                   // shorter than the length field
      {1, 1, {4, 0, 0, 0, 'a', 'b', 'c'}, false, "", 0},  // length beyond the payload
      {1, 1, {0xFF, 0xFF, 0xFF, 0xFF, 'a'}, false, "", 0},
      {1, 1, {}, false, "", 0},
  };
  for (const auto& c : cases) {
    TvxMessageHeader h;
    h.Version = c.version;
    h.Flags = c.flags;
    const uint8_t* data = c.payload.empty() ? nullptr : c.payload.data();
    int32_t length = static_cast<int32_t>(c.payload.size());
    std::string text;
    bool has = false;
    EXPECT_EQ(vxptSplitErrorText(h, data, length, text, has), c.ok);
    if (c.ok) {
      EXPECT_EQ(text, c.text);
      EXPECT_EQ(length, c.rest);
    }
  }
}

TEST_F(WireFormat, ErrorTextTakenOnlyForTheSameCode) {
  EvxBaseException::StorePendingError(10024, "missing");
  EXPECT_EQ(vxptTakeErrorText(10025, 1), "");
  EXPECT_EQ(vxptTakeErrorText(10024, 0), "");
  EXPECT_EQ(vxptTakeErrorText(10024, 1), "missing");
  EXPECT_EQ(EvxBaseException::GetPendingError().first, 0);  // cleared
  EXPECT_EQ(vxptTakeErrorText(10024, 1), "");
}

TEST_F(WireFormat, CipherKeyIs64Characters) {
  const std::string& k = vxptCipherKey();
  ASSERT_EQ(k.size(), 64u);
  EXPECT_EQ(static_cast<uint8_t>(k[35]), 0xE9);
  EXPECT_EQ(static_cast<uint8_t>(k[63]), 0xF8);
}

TEST_F(WireFormat, LogonBlockRoundTripAndLayout) {
  TvxBlowFishRC4 a(vxptCipherKey()), b(vxptCipherKey());
  TvxLogonData in{std::string(300, 'u'), "pw", 1234, vxEngineVersion};
  uint8_t block[vxptLogonSize];
  vxptBuildLogon(a, in, block);
  // Bytes 0..519 travel enciphered: the length byte is not readable as is.
  EXPECT_NE(std::memcmp(block + 1, std::string(255, 'u').data(), 255), 0);
  TvxLogonData out;
  ASSERT_EQ(vxptReadLogon(b, block, vxptLogonSize, out), 0);
  EXPECT_EQ(out.UserName, std::string(255, 'u'));  // cut to 255
  EXPECT_EQ(out.Password, "pw");
  EXPECT_EQ(out.Timeout, 1234);
  EXPECT_EQ(out.ClientVersion, vxEngineVersion);
}

TEST_F(WireFormat, LogonBlockRefusals) {
  TvxBlowFishRC4 a(vxptCipherKey()), b(vxptCipherKey());
  uint8_t block[vxptLogonSize];
  vxptBuildLogon(a, TvxLogonData{"u", "p", 0, 1}, block);
  TvxLogonData out;
  EXPECT_EQ(vxptReadLogon(b, block, vxptLogonSize - 1, out), 9986);
  EXPECT_EQ(vxptReadLogon(b, nullptr, vxptLogonSize, out), 9986);
  uint8_t tampered[vxptLogonSize];
  std::memcpy(tampered, block, sizeof block);
  tampered[530] ^= 0x40;  // checksum changed in transit
  EXPECT_EQ(vxptReadLogon(b, tampered, vxptLogonSize, out), 10036);
  std::memcpy(tampered, block, sizeof block);
  tampered[17] ^= 0x01;  // enciphered user name changed
  EXPECT_EQ(vxptReadLogon(b, tampered, vxptLogonSize, out), 10036);
}

}  // namespace
