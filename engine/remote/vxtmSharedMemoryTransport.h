// Shared-memory transport: the pooled transport between processes of one
// computer through named sections, events and mutexes (engine/platform/
// vxosSharedMemory: files under the kernel-object folder, futex-signalled).
//
// A section is one-directional, 64 KB: its creating end reads, its opening
// end writes, and two auto-reset events hand the view back and forth
// (writer-ready: the writer has filled it; reader-ready: the reader gave it
// back). A manual-reset disconnected event and the creating process's
// disconnected mutex, held by the transport's mutex owner thread, tell
// either end that the other has gone. A connection is two sections, one per
// direction. The server's listen section receives the names of connecting
// clients' sections; the server guard mutex serializes the writers.
//
// Names: S = "vxSharedMemoryTransport_" + Port + "_" + ServerName; the guard
// mutex is S + "_Mutex", the listen section's base name L = S +
// "_SharedMemory"; connection sections are "TvxSharedMemoryServer_" + process
// id + "_" + a number; each base name B gives B + "_SharedMemory",
// "_EventWriterReady", "_EventReaderReady", "_EventDisconnected" and
// "_MutexDisconnected" (all after the kernel-object name prefix).
//
// The registry of shared-memory servers (TvxSharedMemoryDictionary) is a
// section of 256 entries of 280 bytes per port, guarded by a named mutex.
//
// Invariants:
//  SM1. A reader checks the first piece's header (vxptCheckHeader), that the
//       piece count is the one the total length gives (65536 bytes a piece),
//       and takes further pieces only while bytes are missing, each no longer
//       than what is missing; the copy grows with the pieces, never ahead of
//       them. A violation fails the exchange (11276 on a client) or drops a
//       server connection.
//  SM2. A section's view is touched only by the end that holds it: the
//       writer between acquire and release, the reader between its wait for
//       data and its release.
//  SM3. Marking an end disconnected happens once; it signals the section's
//       disconnected event but closes no handle: handles close when the end
//       is freed, after every wait on them has returned.
//  SM4. A writer on a listen section and a registry probe never signal the
//       listen section's disconnected event: a client that gives up writing
//       must not stop the server from listening.
//  SM5. A section name received in a handshake or read from the registry is
//       used only when it has the form this transport builds (bounded,
//       printable, no path separators).
//  SM6. The registry of a port lives while it has an entry or a user: its
//       last user, finding it empty under its mutex, removes both names.
//       Whoever takes the mutex checks that its name still leads to it (and
//       to the section it holds) and otherwise goes on with the registry
//       that is there now, so all users of a port share one mutex.
#pragma once
#include <atomic>
#include <string>
#include <vector>

#include "vxllExceptions.h"
#include "vxosSharedMemory.h"
#include "vxptBasePooledTransport.h"

constexpr uint32_t vxtmSectionSize = 65536;
constexpr uint32_t vxtmRegistryEntries = 256;
constexpr uint32_t vxtmRegistryEntrySize = 280;
constexpr uint32_t vxtmRegistrySize = vxtmRegistryEntries * vxtmRegistryEntrySize;  // 71680

// "SharedMemory has been disconnected": ends an operation silently.
class EvxSharedMemoryDisconnected : public EvxSilentAbort {
 public:
  const char* what() const noexcept override { return "SharedMemory has been disconnected"; }
};
VX_DECLARE_EXCEPTION(EvxSharedMemoryLocked, EvxBaseException);
VX_DECLARE_EXCEPTION(EvxSharedMemoryDictionaryException, EvxBaseException);

class TvxSharedMemoryMutexOwner;

// One section with its events and mutex, seen from one process.
class TvxSharedMemoryBase : public TvxObject {
  VX_CLASS_INFO(TvxSharedMemoryBase, TvxObject)
 public:
  ~TvxSharedMemoryBase() override;
  const std::string& BaseName() const { return baseName_; }
  uint8_t* View() const { return view_; }
  // Step 3: stores the peer's disconnected mutex and watches it in every wait.
  void Link(TvxSharedMemoryBase* peer);
  // Step 4 (writing end): waits at most 5000 ms for the view.
  void Acquire();
  // Step 5: gives the view to the other end.
  void Release();
  // Step 6 (reading end): gives the view back and waits for the next piece.
  void WaitForData();
  // Step 7: acquire, copy, release.
  void WriteBlock(const void* data, std::size_t length);
  // Step 8 (SM3).
  void MarkDisconnected();
  // Step 9.
  bool IsDisconnected();

 protected:
  TvxSharedMemoryBase() = default;
  void smOpenObjects(const std::string& baseName, bool create, TvxSharedMemoryMutexOwner* owner);
  [[noreturn]] void smDisconnect();

  std::string baseName_;
  vxos::TNamedHandle section_ = nullptr;
  uint8_t* view_ = nullptr;
  vxos::TNamedHandle writerReady_ = nullptr;
  vxos::TNamedHandle readerReady_ = nullptr;
  vxos::TNamedHandle disconnectedEvent_ = nullptr;
  vxos::TNamedHandle ownMutex_ = nullptr;
  vxos::TNamedHandle peerMutex_ = nullptr;
  TvxSharedMemoryBase* peer_ = nullptr;
  bool signalOnClose_ = false;
  bool shared_ = false;  // SM4
  std::atomic<bool> disconnected_{false};
  std::atomic<int32_t> markCount_{0};
  bool released_ = false;
  std::vector<vxos::TNamedHandle> waitList_;
  vxos::TNamedHandle signal_ = nullptr;
};

// The creating (reading) end. An empty name generates one.
class TvxSharedMemoryServer : public TvxSharedMemoryBase {
  VX_CLASS_INFO(TvxSharedMemoryServer, TvxSharedMemoryBase)
 public:
  TvxSharedMemoryServer(const std::string& baseName, TvxSharedMemoryMutexOwner* owner);
};

// The opening (writing) end. `shared` marks a listen-section writer or a
// registry probe (SM4).
class TvxSharedMemoryClient : public TvxSharedMemoryBase {
  VX_CLASS_INFO(TvxSharedMemoryClient, TvxSharedMemoryBase)
 public:
  TvxSharedMemoryClient(const std::string& baseName, bool signalOnClose, bool shared = false);
};

class TvxSharedMemoryClientConnection : public TvxBaseClientConnection {
  VX_CLASS_INFO(TvxSharedMemoryClientConnection, TvxBaseClientConnection)
 public:
  explicit TvxSharedMemoryClientConnection(TvxBasePooledTransport* transport) : TvxBaseClientConnection(transport) {}
  ~TvxSharedMemoryClientConnection() override;
  void bccConnect() override;
  void bccReceive() override;
  void bcSend(uint32_t transportId, uint32_t sessionId, int8_t priority, int32_t messageId, uint8_t kind,
              int32_t errorCode, uint8_t compressType, uint32_t uncompressedSize, const void* data,
              int32_t length) override;
  int32_t bcReceiveInto(TvxMessageHeader& header, void* buffer, int32_t size) override;
  void bcReceiveReply(TvxReplyCallback callback, void* callbackData) override;
  void bcClose() override;

 private:
  TvxSharedMemoryServer* own_ = nullptr;
  TvxSharedMemoryClient* peer_ = nullptr;
  std::vector<uint8_t> buffer_;
};

class TvxSharedMemoryServerConnection : public TvxBaseServerConnection {
  VX_CLASS_INFO(TvxSharedMemoryServerConnection, TvxBaseServerConnection)
 public:
  // Opens the client's section and creates its own (raises on failure).
  TvxSharedMemoryServerConnection(TvxBasePooledTransport* transport, const std::string& clientName,
                                  TvxSharedMemoryMutexOwner* owner);
  ~TvxSharedMemoryServerConnection() override;
  void bcSend(uint32_t transportId, uint32_t sessionId, int8_t priority, int32_t messageId, uint8_t kind,
              int32_t errorCode, uint8_t compressType, uint32_t uncompressedSize, const void* data,
              int32_t length) override;
  int32_t bcReceiveInto(TvxMessageHeader& header, void* buffer, int32_t size) override;
  void bcReceiveReply(TvxReplyCallback callback, void* callbackData) override;
  void bcClose() override;
  void bscDisconnect() override;
  void bscMakeCallback() override;
  void bscIoCompleted(uint32_t value, int32_t error) override;

 private:
  TvxSharedMemoryServer* own_ = nullptr;
  TvxSharedMemoryClient* peer_ = nullptr;
  std::atomic<uint8_t> state_{0};  // 0 name not sent, 1 serving, 2 handed over
  std::vector<uint8_t> buffer_;
};

class TvxSharedMemoryServerListenThread;
class TvxSharedMemoryDictionary;

class TvxSharedMemoryTransport : public TvxBasePooledTransport {
  VX_CLASS_INFO(TvxSharedMemoryTransport, TvxBasePooledTransport)
 public:
  explicit TvxSharedMemoryTransport(TvxComponentRoot* owner = nullptr);
  ~TvxSharedMemoryTransport() override;

  bool Supported() const override;
  std::string btGetTransportName() const override { return "SharedMemory"; }
  std::string btGetShortName() const override { return "sm"; }
  std::string ptGetCategoryName() const override { return "SharedMemory Sections"; }
  void btGetServerNames(std::vector<std::string>& list, uint32_t timeoutMs) override;
  TvxIntfPtr<IvxActiveBroadcast> btStartBroadcast(IvxBroadcastReplyHandler* handler, uint32_t intervalMs) override;
  TvxBaseClientConnection* ptCreateClientConnection() override;

  // S of the naming scheme for a server name on this transport's port.
  std::string smServerPrefix(const std::string& serverName) const;
  TvxSharedMemoryMutexOwner* smMutexOwner() const { return mutexOwner_; }
  // Client mode: the server guard mutex and the writer on the listen section.
  vxos::TNamedHandle smGuardMutex() const { return guard_; }
  TvxSharedMemoryClient* smListenWriter() const { return listenWriter_; }

 protected:
  void scInitializing() override;
  void scStarting() override;
  void scStopping() override;

 private:
  TvxSharedMemoryMutexOwner* mutexOwner_ = nullptr;
  TvxSharedMemoryServerListenThread* listener_ = nullptr;
  TvxSharedMemoryDictionary* registry_ = nullptr;
  vxos::TNamedHandle guard_ = nullptr;
  TvxSharedMemoryClient* listenWriter_ = nullptr;
};

// Access to the registry of one port.
class TvxSharedMemoryDictionary : public TvxObject {
  VX_CLASS_INFO(TvxSharedMemoryDictionary, TvxObject)
 public:
  explicit TvxSharedMemoryDictionary(uint16_t port);
  ~TvxSharedMemoryDictionary() override;
  void Add(const std::string& name, const TvxGuid& identifier, int32_t version);
  void Remove(const std::string& name, const TvxGuid& identifier);
  void Purge();
  void GetServerNames(std::vector<std::string>& list);
  void SendReplies(IvxBroadcastReplyHandler* handler);

 private:
  std::string sdBaseName() const;
  // Takes the mutex of the current registry, its section open (SM6).
  void sdLock();
  void sdUnlock();
  void sdRemove(const std::string& name, const TvxGuid& identifier);
  void sdPurge();
  uint16_t port_;
  vxos::TNamedHandle mutex_ = nullptr;
  vxos::TNamedHandle section_ = nullptr;
  uint8_t* view_ = nullptr;
};

// One registry entry as stored (280 bytes at `entry`).
struct TvxSharedMemoryRegistryEntry {
  bool Used = false;
  std::string Name;
  TvxGuid Identifier;
  int32_t Version = 0;
};
TvxSharedMemoryRegistryEntry vxtmReadRegistryEntry(const uint8_t* entry);
void vxtmWriteRegistryEntry(uint8_t* entry, const TvxSharedMemoryRegistryEntry& value);

// Assembles one message from section pieces (SM1). `first` is the view with
// the first piece; `next` gives the view back to the writer, waits for the
// next piece and answers the view. Answers the message (header first): the
// view itself for a message of one piece, else `buffer`; null when the
// pieces are malformed.
template <class TNext>
const uint8_t* vxtmAssembleMessage(const uint8_t* first, TNext&& next, TvxMessageHeader& header,
                                   std::vector<uint8_t>& buffer);
// Whether a received section base name has the form this transport builds (SM5).
bool vxtmValidSectionName(const std::string& name);
// Reads the NUL-terminated name at the start of a view (at most its size).
std::string vxtmReadName(const uint8_t* view);

template <class TNext>
const uint8_t* vxtmAssembleMessage(const uint8_t* first, TNext&& next, TvxMessageHeader& header,
                                   std::vector<uint8_t>& buffer) {
  header = vxptDecodeHeader(first);
  if (vxptCheckHeader(header) != 0) return nullptr;  // SM1
  const uint32_t pieces = (header.TotalLength + vxtmSectionSize - 1) / vxtmSectionSize;
  if (header.PieceCount != pieces) return nullptr;
  if (pieces < 2) return first;
  std::size_t have = vxtmSectionSize;
  buffer.resize(vxtmSectionSize);
  std::memcpy(buffer.data(), first, vxtmSectionSize);
  while (have < header.TotalLength) {
    const std::size_t piece = std::min<std::size_t>(header.TotalLength - have, vxtmSectionSize);
    const uint8_t* view = next();
    if (!view) return nullptr;
    // SM1: the copy grows to at most twice what has arrived.
    if (buffer.size() < have + piece)
      buffer.resize(std::max(have + piece, std::min<std::size_t>(2 * buffer.size(), header.TotalLength)));
    std::memcpy(buffer.data() + have, view, piece);
    have += piece;
  }
  return buffer.data();
}
