// Request and reply buffers of the remote protocol.
#include "vxllRequests.h"

#include <utility>

namespace {
std::unique_ptr<TvxStream> OrEmpty(std::unique_ptr<TvxStream> stream) {
  if (!stream) stream.reset(new TvxMemoryStream(0));
  return stream;
}
}  // namespace

// ---- TvxReplyReader --------------------------------------------------------

TvxReplyReader::TvxReplyReader(std::unique_ptr<TvxStream> stream) : TvxReplyReader(OrEmpty(std::move(stream)), 0) {}

TvxReplyReader::TvxReplyReader(std::unique_ptr<TvxStream>&& stream, int)
    : TvxReader(stream.get()), owned_(std::move(stream)) {}

TvxReplyReader::~TvxReplyReader() {
  // The stream goes with the reader; the base must not touch it afterwards.
  rdDetachStream();
}

// ---- TvxRequestWriter ------------------------------------------------------

TvxRequestWriter::TvxRequestWriter(IvxRequestProcessor* processor)
    : TvxRequestWriter(processor, std::unique_ptr<TvxMemoryStream>(new TvxMemoryStream(0))) {}

TvxRequestWriter::TvxRequestWriter(IvxRequestProcessor* processor, std::unique_ptr<TvxMemoryStream>&& request)
    : TvxWriter(request.get()), processor_(processor), request_(std::move(request)) {}

TvxRequestWriter::~TvxRequestWriter() {
  // Unsent bytes are dropped with the request stream.
  wrDetachStream();
}

int32_t TvxRequestWriter::Send(int32_t messageId, TvxReplyReader*& reply) {
  FlushBuffer();
  std::unique_ptr<TvxStream> replyStream(new TvxMemoryStream(0));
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
