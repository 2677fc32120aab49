// Request and reply buffers of the remote protocol.
#include "vxllRequests.h"

#include <typeinfo>
#include <utility>

namespace {

// Each thread keeps the memory streams of a few finished requests and
// replies for the next ones, so that a request reserves, commits and
// releases no memory of its own (a memory stream maps its memory). A stream
// that grew past kSpareAtMost is released instead. A kept stream is emptied:
// a request writes it from its start and is sent, or read, up to its size.
constexpr int32_t kSpareAtMost = 65536;
constexpr int kSpareCount = 4;
thread_local std::unique_ptr<TvxMemoryStream> tSpare[kSpareCount];

std::unique_ptr<TvxMemoryStream> TakeStream() {
  for (auto& spare : tSpare)
    if (spare) return std::move(spare);
  return std::unique_ptr<TvxMemoryStream>(new TvxMemoryStream(0));
}

void KeepStream(std::unique_ptr<TvxStream> stream) {
  if (!stream) return;
  const TvxStream& held = *stream;
  if (typeid(held) != typeid(TvxMemoryStream)) return;
  auto* memory = static_cast<TvxMemoryStream*>(stream.get());
  if (memory->GetCapacity() > kSpareAtMost) return;
  for (auto& spare : tSpare) {
    if (spare) continue;
    memory->SetSize(0);
    memory->SetPosition(0);
    spare.reset(static_cast<TvxMemoryStream*>(stream.release()));
    return;
  }
}

std::unique_ptr<TvxStream> OrEmpty(std::unique_ptr<TvxStream> stream) {
  if (!stream) stream = TakeStream();
  return stream;
}

}  // namespace

// ---- TvxReplyReader --------------------------------------------------------

TvxReplyReader::TvxReplyReader(std::unique_ptr<TvxStream> stream) : TvxReplyReader(OrEmpty(std::move(stream)), 0) {}

TvxReplyReader::TvxReplyReader(std::unique_ptr<TvxStream>&& stream, int)
    : TvxReader(stream.get()), owned_(std::move(stream)) {}

TvxReplyReader::~TvxReplyReader() {
  // The stream goes with the reader (kept for the thread's next request);
  // the base must not touch it afterwards.
  rdDetachStream();
  try {
    KeepStream(std::move(owned_));
  } catch (...) {
    // Emptying a stream releases nothing: nothing to report here.
  }
}

// ---- TvxRequestWriter ------------------------------------------------------

TvxRequestWriter::TvxRequestWriter(IvxRequestProcessor* processor)
    : TvxRequestWriter(processor, TakeStream()) {}

TvxRequestWriter::TvxRequestWriter(IvxRequestProcessor* processor, std::unique_ptr<TvxMemoryStream>&& request)
    : TvxWriter(request.get()), processor_(processor), request_(std::move(request)) {}

TvxRequestWriter::~TvxRequestWriter() {
  // Unsent bytes are dropped with the request stream, which is kept for
  // the thread's next request.
  wrDetachStream();
  try {
    KeepStream(std::move(request_));
  } catch (...) {
    // As in the reply reader.
  }
}

int32_t TvxRequestWriter::Send(int32_t messageId, TvxReplyReader*& reply) {
  FlushBuffer();
  std::unique_ptr<TvxStream> replyStream = TakeStream();
  int32_t code = processor_ ? processor_->ProcessRequest(messageId, *request_, &replyStream) : vxec::InvalidParameter;
  // A reply of an earlier Send that the caller did not detach is freed here.
  reply_ = std::make_unique<TvxReplyReader>(std::move(replyStream));
  reply = reply_.get();
  return code;
}

int32_t TvxRequestWriter::Post(int32_t messageId) {
  FlushBuffer();
  return processor_ ? processor_->ProcessRequest(messageId, *request_, nullptr) : vxec::InvalidParameter;
}

std::unique_ptr<TvxReplyReader> TvxRequestWriter::DetachReply() { return std::move(reply_); }
