// Request and reply buffers of the remote protocol.
//
// A TvxRequestWriter collects one request as filer values in a memory stream
// it owns and hands it, with a message identifier, to the request processor
// that the remote engine supplies (IvxRequestProcessor). Send waits for the
// reply and answers it as a TvxReplyReader; Post only sends.
//
// Ownership: the writer owns its request stream and its current reply reader
// until DetachReply hands that reader to the caller; a reply reader owns its
// stream. A second Send frees the reply reader of the first one unless it was
// detached. The memory streams of a finished writer and reader go back to a
// small per-thread store (up to 64 KB each) for the thread's next requests.
#pragma once
#include <cstdint>
#include <memory>

#include "vxllFiler.h"

// Sends requests over a session's connection. Implemented by the remote
// engine; the foundation only calls it.
class IvxRequestProcessor {
 public:
  // Sends the whole of `request` (GetMemory() from the start, GetSize()
  // bytes) with `messageId`. With `reply` (pointing to an empty stream that
  // may be replaced) it waits for the reply and leaves the reply payload in
  // *reply, positioned where the reply begins; with nullptr it only posts the
  // request. Answers 0 or the engine's error code (such as 11276 when the
  // connection is lost). Must not raise.
  virtual int32_t ProcessRequest(int32_t messageId, TvxMemoryStream& request, std::unique_ptr<TvxStream>* reply) = 0;

 protected:
  ~IvxRequestProcessor() = default;
};

// Reads a reply; owns the stream it reads.
class TvxReplyReader : public TvxReader {
  VX_CLASS_INFO(TvxReplyReader, TvxReader)
 public:
  // Takes over `stream` (nullptr gives a reader of an empty reply).
  explicit TvxReplyReader(std::unique_ptr<TvxStream> stream);
  ~TvxReplyReader() override;

 private:
  TvxReplyReader(std::unique_ptr<TvxStream>&& stream, int);
  std::unique_ptr<TvxStream> owned_;
};

// Builds one request.
class TvxRequestWriter : public TvxWriter {
  VX_CLASS_INFO(TvxRequestWriter, TvxWriter)
 public:
  // `processor` must outlive the writer. The request stream starts empty.
  explicit TvxRequestWriter(IvxRequestProcessor* processor);
  ~TvxRequestWriter() override;

  // Flushes the buffer into the request stream and has the processor send it
  // with `messageId` and wait for the reply; the reply (empty when the
  // processor gave none) becomes the current reply reader, which `reply`
  // receives (the writer keeps owning it). Answers the processor's code.
  int32_t Send(int32_t messageId, TvxReplyReader*& reply);
  // Flushes and has the processor send the request without waiting for a
  // reply; answers its code.
  int32_t Post(int32_t messageId);
  // The current reply reader, which the caller now owns; nullptr when none.
  std::unique_ptr<TvxReplyReader> DetachReply();

  TvxMemoryStream& GetRequestStream() { return *request_; }
  TvxReplyReader* GetReply() const { return reply_.get(); }

 private:
  TvxRequestWriter(IvxRequestProcessor* processor, std::unique_ptr<TvxMemoryStream>&& request);

  IvxRequestProcessor* processor_;
  std::unique_ptr<TvxMemoryStream> request_;
  std::unique_ptr<TvxReplyReader> reply_;
};
