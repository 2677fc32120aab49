// Plug-in engine base and the data message queue of remote sessions.
//
// TvxDataMessageQueue keeps the reply messages that reach a remote session
// for requests other than the one being waited for, and splits batch
// messages (ID 255) into their records when they reach the head.
// TvxBasePluginEngine sends numbered messages of a client plug-in through
// its session's IvxSessionRequests (declared with the client session in
// vxdb.h).
//
// Invariants:
//  Q1. A batch record is used only when its 12-byte head lies inside the
//      batch and its length is at least 12 and reaches no further than the
//      batch's end; the split stops at the first record that does not, and
//      the rest of the batch is dropped. Nothing outside the batch is read.
//  Q2. Records of a split batch come out in their order, ahead of every
//      message queued behind the batch; a first record with an error code
//      is the only one kept.
//  Q3. The queue has no lock: it is filled by the reply callback and read
//      by the request of the one thread that uses the session.
#pragma once
#include <cstdint>

#include "vxdb.h"
#include "vxllComponents.h"
#include "vxllObjects.h"

constexpr int32_t vxBatchMessageID = 255;

// One queued reply; the record owns its data (engine memory, none when the
// length is 0).
struct TvxQueuedDataMessage {
  int32_t MessageID = 0;
  TvxObject* Context = nullptr;
  uint32_t SessionID = 0;
  int32_t ErrorCode = 0;
  void* Data = nullptr;
  int32_t DataLength = 0;
};
// Frees a record and its data (nullptr is ignored).
void vxFreeQueuedMessage(TvxQueuedDataMessage* message);

class TvxDataMessageQueue : public TvxObject {
  VX_CLASS_INFO(TvxDataMessageQueue, TvxObject)
 public:
  TvxDataMessageQueue();
  ~TvxDataMessageQueue() override;
  TvxDataMessageQueue(const TvxDataMessageQueue&) = delete;
  TvxDataMessageQueue& operator=(const TvxDataMessageQueue&) = delete;

  // Appends a message with a copy of `data` (`length` bytes); answers 0.
  int32_t Add(TvxObject* context, int32_t messageId, uint32_t sessionId, int32_t errorCode, const void* data,
              int32_t length);
  // The first message, its batch split first (Q1, Q2); the caller owns it
  // (vxFreeQueuedMessage). nullptr when the queue is empty.
  TvxQueuedDataMessage* TakeNext();
  // Drops the first message with its data.
  void DropFirst();
  bool IsEmpty() const { return head_.Next == nullptr; }

 private:
  struct TNode {
    TvxQueuedDataMessage* Message = nullptr;
    TNode* Next = nullptr;
    TNode* Prior = nullptr;
  };
  void dmqSplitBatch();
  TNode* dmqUnlinkFirst();
  void dmqInsertFirst(TNode* node);
  TNode head_;
  TNode* tail_;
};

VX_DECLARE_COMPONENT_EXCEPTION(EvxPluginException, EvxStateComponentException);
VX_DECLARE_COMPONENT_EXCEPTION(EvxPluginEngineException, EvxPluginException);

// Base of client plug-in engines.
class TvxBasePluginEngine : public TvxStateComponent {
  VX_CLASS_INFO(TvxBasePluginEngine, TvxStateComponent)
  VX_COMPONENT_EXCEPTION(EvxPluginEngineException)
 public:
  explicit TvxBasePluginEngine(TvxComponentRoot* owner = nullptr);
  ~TvxBasePluginEngine() override;

  // False here: the session is neither checked nor a state parent.
  virtual bool bpeIsRemote() const { return false; }
  TvxStateComponent* GetSession() const { return session_; }
  void bpeSetSession(TvxStateComponent* session);
  uint32_t GetRequestTimeout() const { return timeout_; }
  void SetRequestTimeout(uint32_t value) { timeout_ = value; }

  // Through the session's IvxSessionRequests; 11278 without one.
  int32_t bpeProcessRequest(uint32_t messageId, const void* data, uint32_t length, void* reply,
                            uint32_t* replyLength, TvxNetMsgDataType replyType, int8_t priority);
  void bpeProcessPost(uint32_t messageId, const void* data, uint32_t length, int8_t priority);

  void vxcNotification(TvxComponent* sender, uint8_t kind, const void* data) override;
  bool scIsStateParent(const TvxComponent* component) const override;
  void scInitializing() override;

 private:
  IvxSessionRequests* bpeRequests() const;
  TvxStateComponent* session_ = nullptr;
  uint32_t timeout_ = 0;
};
