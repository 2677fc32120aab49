// Plug-in engine base and the data message queue of remote sessions.
#include "vxllPluginBase.h"

#include <cstring>
#include <vector>

#include "vxllMemory.h"
#include "vxsrBytes.h"

void vxFreeQueuedMessage(TvxQueuedDataMessage* message) {
  if (!message) return;
  vxFreeMem(message->Data);
  vxFreeMem(message);
}

namespace {
TvxQueuedDataMessage* NewMessage(TvxObject* context, int32_t messageId, uint32_t sessionId, int32_t errorCode,
                                 const void* data, int32_t length) {
  auto* m = static_cast<TvxQueuedDataMessage*>(vxAllocMem(sizeof(TvxQueuedDataMessage)));
  new (m) TvxQueuedDataMessage();
  m->MessageID = messageId;
  m->Context = context;
  m->SessionID = sessionId;
  m->ErrorCode = errorCode;
  if (length > 0 && data) {
    try {
      m->Data = vxGetMem(static_cast<std::size_t>(length));
    } catch (...) {
      vxFreeMem(m);
      throw;
    }
    std::memcpy(m->Data, data, static_cast<std::size_t>(length));
    m->DataLength = length;
  }
  return m;
}
}  // namespace

TvxDataMessageQueue::TvxDataMessageQueue() : tail_(&head_) {}

TvxDataMessageQueue::~TvxDataMessageQueue() {
  while (!IsEmpty()) DropFirst();
}

int32_t TvxDataMessageQueue::Add(TvxObject* context, int32_t messageId, uint32_t sessionId, int32_t errorCode,
                                 const void* data, int32_t length) {
  auto* node = new TNode();
  try {
    node->Message = NewMessage(context, messageId, sessionId, errorCode, data, length);
  } catch (...) {
    delete node;
    throw;
  }
  node->Prior = tail_;
  tail_->Next = node;
  tail_ = node;
  return 0;
}

TvxDataMessageQueue::TNode* TvxDataMessageQueue::dmqUnlinkFirst() {
  TNode* first = head_.Next;
  if (!first) return nullptr;
  head_.Next = first->Next;
  if (first->Next) first->Next->Prior = &head_;
  if (tail_ == first) tail_ = &head_;
  first->Next = first->Prior = nullptr;
  return first;
}

void TvxDataMessageQueue::dmqInsertFirst(TNode* node) {
  node->Prior = &head_;
  node->Next = head_.Next;
  if (head_.Next) head_.Next->Prior = node;
  head_.Next = node;
  if (tail_ == &head_) tail_ = node;
}

void TvxDataMessageQueue::dmqSplitBatch() {
  TNode* batchNode = dmqUnlinkFirst();
  TvxQueuedDataMessage* batch = batchNode->Message;
  delete batchNode;
  std::vector<TNode*> built;
  try {
    const auto* data = static_cast<const uint8_t*>(batch->Data);
    const std::size_t size = batch->Data ? static_cast<std::size_t>(batch->DataLength) : 0;
    std::size_t offset = 0;
    bool first = true;
    while (offset < size) {
      // Q1: the head inside the batch, the length at least 12 and within it.
      if (size - offset < 12) break;
      const int32_t id = vxsr::GetI32(data + offset);
      const uint32_t length = vxsr::GetU32(data + offset + 4);
      const int32_t error = vxsr::GetI32(data + offset + 8);
      if (length < 12 || length > size - offset) break;
      auto* node = new TNode();
      built.push_back(node);
      node->Message = NewMessage(batch->Context, id, batch->SessionID, error, data + offset + 12,
                                 static_cast<int32_t>(length - 12));
      if (first && error != 0) break;  // Q2
      first = false;
      offset += length;
    }
  } catch (...) {
    for (TNode* n : built) {
      vxFreeQueuedMessage(n->Message);
      delete n;
    }
    vxFreeQueuedMessage(batch);
    throw;
  }
  vxFreeQueuedMessage(batch);
  // Q2: the records go to the front in their order.
  for (auto it = built.rbegin(); it != built.rend(); ++it) dmqInsertFirst(*it);
}

TvxQueuedDataMessage* TvxDataMessageQueue::TakeNext() {
  while (head_.Next && head_.Next->Message->MessageID == vxBatchMessageID) dmqSplitBatch();
  TNode* first = dmqUnlinkFirst();
  if (!first) return nullptr;
  TvxQueuedDataMessage* m = first->Message;
  delete first;
  return m;
}

void TvxDataMessageQueue::DropFirst() {
  TNode* first = dmqUnlinkFirst();
  if (!first) return;
  vxFreeQueuedMessage(first->Message);
  delete first;
}

// ---- plug-in engine ----------------------------------------------------------------------------

TvxBasePluginEngine::TvxBasePluginEngine(TvxComponentRoot* owner) : TvxStateComponent(owner) {
  SetDisplayCategory("Plugins");
}

TvxBasePluginEngine::~TvxBasePluginEngine() {
  if (session_) vxcUnlinkDependent(session_);
}

void TvxBasePluginEngine::bpeSetSession(TvxStateComponent* session) {
  if (session == session_) return;
  scCheckInactive();
  if (session_) vxcUnlinkDependent(session_);
  session_ = session;
  if (session_) vxcLinkDependent(session_);
}

IvxSessionRequests* TvxBasePluginEngine::bpeRequests() const {
  auto* unknown = dynamic_cast<IvxUnknown*>(session_);
  if (!unknown) return nullptr;
  void* p = nullptr;
  if (unknown->QueryInterface(IID_IvxSessionRequests, &p) != VX_S_OK || !p) return nullptr;
  return static_cast<IvxSessionRequests*>(p);
}

int32_t TvxBasePluginEngine::bpeProcessRequest(uint32_t messageId, const void* data, uint32_t length, void* reply,
                                               uint32_t* replyLength, TvxNetMsgDataType replyType, int8_t priority) {
  IvxSessionRequests* r = bpeRequests();
  if (!r) return 11278;
  int32_t n = 0;
  int32_t code = r->ProcessRequest(this, priority, static_cast<int32_t>(messageId), timeout_, data,
                                   static_cast<int32_t>(length), reply, replyLength ? &n : nullptr, replyType);
  if (replyLength) *replyLength = static_cast<uint32_t>(n);
  r->Release();
  return code;
}

void TvxBasePluginEngine::bpeProcessPost(uint32_t messageId, const void* data, uint32_t length, int8_t priority) {
  IvxSessionRequests* r = bpeRequests();
  if (!r) return;
  r->ProcessPost(this, priority, static_cast<int32_t>(messageId), timeout_, data, static_cast<int32_t>(length));
  r->Release();
}

void TvxBasePluginEngine::vxcNotification(TvxComponent* sender, uint8_t kind, const void* data) {
  TvxStateComponent::vxcNotification(sender, kind, data);
  if (kind == vxnDestroying && sender && sender == session_) {
    Close();
    vxcUnlinkDependent(session_);
    session_ = nullptr;
  }
}

bool TvxBasePluginEngine::scIsStateParent(const TvxComponent* component) const {
  if (bpeIsRemote() && component && component == session_) return true;
  return TvxStateComponent::scIsStateParent(component);
}

void TvxBasePluginEngine::scInitializing() {
  TvxStateComponent::scInitializing();
  if (!bpeIsRemote()) return;
  if (!session_) vxcError("No Session assigend");
  IvxSessionRequests* r = bpeRequests();
  if (!r) vxcError("The Session must support IvxSessionRequests");
  r->Release();
}
