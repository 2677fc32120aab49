// The fuzz targets: one per reader of bytes that come from outside the
// engine (streams, files, client messages, text).
//
// Each target defines `int vxFuzz_<name>(const uint8_t* data, size_t size)`
// with VX_FUZZ_TARGET. The replay program (vxFuzzReplay.cpp) runs it over
// corpus files, so that every kept input is a regression case of the
// ordinary test run too; built with libFuzzer, one program (vxFuzzMain.cpp)
// holds every target and runs the one its name fuzz_<target> names.
//
// A target lets the engine's own exceptions (EvxBaseException) end an input:
// refusing bad bytes with an engine error is the expected outcome. Anything
// else (a crash, a sanitizer report, another exception, a broken round trip
// checked with VX_FUZZ_CHECK) is a finding.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

// Every target, in one list (the replay program's table and the seed
// program's folders follow it; fuzz/CMakeLists.txt keeps the same list).
#define VX_FUZZ_TARGETS(X) \
  X(filer)                 \
  X(dictionary_stream)     \
  X(filter_stream)         \
  X(filter_tree)           \
  X(key_bookmark)          \
  X(text_parse)            \
  X(variant_field)         \
  X(table_file)            \
  X(journal)               \
  X(client_field)          \
  X(blob_items)            \
  X(mapper_stream)         \
  X(stream_file)           \
  X(record_file)           \
  X(heap_file)             \
  X(index_file)            \
  X(record_compression)    \
  X(descriptors)           \
  X(field_convert)         \
  X(remote_wire)           \
  X(sql_tokenize)          \
  X(sql_parse)             \
  X(filter_text)           \
  X(registry_key)          \
  X(server_settings)       \
  X(bit_array)             \
  X(batch_stream)          \
  X(mapping_bookmark)      \
  X(sql_node_stream)       \
  X(sql_statement_stream)  \
  X(sql_literal_text)      \
  X(like_pattern)          \
  X(task_status)           \
  X(shared_memory)         \
  X(mailslot)              \
  X(remote_replies)        \
  X(query_text)            \
  X(statement_reply)       \
  X(param_data)            \
  X(dataset_batch)         \
  X(app_text)              \
  X(locale_compare)        \
  X(command_handler)       \
  X(sql_script)            \
  X(server_listener)

#define VX_FUZZ_DECLARE(name) int vxFuzz_##name(const uint8_t* data, size_t size);
VX_FUZZ_TARGETS(VX_FUZZ_DECLARE)
#undef VX_FUZZ_DECLARE

#define VX_FUZZ_TARGET(name) int vxFuzz_##name(const uint8_t* data, size_t size)

// A broken property of a reader: reported and the process aborted, so that
// libFuzzer keeps the input.
#define VX_FUZZ_CHECK(cond)                                                                    \
  do {                                                                                         \
    if (!(cond)) {                                                                             \
      std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #cond);       \
      std::abort();                                                                            \
    }                                                                                          \
  } while (0)

class TvxBaseTransaction;
class TvxBlockAccess;

namespace vxfuzz {

struct TTarget {
  const char* name;
  int (*run)(const uint8_t*, size_t);
};
// The target of that name, or null.
const TTarget* FindTarget(const char* name);

// Takes the input apart: leading bytes as small numbers, the rest as it is.
class TInput {
 public:
  TInput(const uint8_t* data, size_t size) : p_(data), left_(size) {}
  uint8_t Byte() {
    if (!left_) return 0;
    --left_;
    return *p_++;
  }
  uint16_t Word() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
  template <class T>
  T Raw() {
    T v{};
    uint8_t* out = reinterpret_cast<uint8_t*>(&v);
    for (size_t i = 0; i < sizeof v; ++i) out[i] = Byte();
    return v;
  }
  std::vector<uint8_t> Bytes(size_t n) {
    if (n > left_) n = left_;
    std::vector<uint8_t> r(p_, p_ + n);
    p_ += n;
    left_ -= n;
    return r;
  }
  std::vector<uint8_t> Rest() { return Bytes(left_); }
  size_t Left() const { return left_; }
  const uint8_t* Data() const { return p_; }

 private:
  const uint8_t* p_;
  size_t left_;
};

// Starts the engine's layers once (storage and everything below).
void Startup();

// A "VX!2" table file as the engine writes it: its header block and
// `blocks` data blocks of owner 1 (content bytes = the block number), with
// the block-size code `code` (0 = 4096 bytes).
std::vector<uint8_t> MakeTableFile(uint32_t blocks, uint8_t code = 0);
// A journal of `kind` (0 both images, 1 after-images, 2 before-images)
// written by the engine for a commit that changed blocks 1 and 2 of the
// table file "/db/t.dat" (put there with `table` first); sealed: with the
// sealed records of a folder's reusable journal file.
std::vector<uint8_t> MakeJournal(int32_t kind, const std::vector<uint8_t>& table, bool sealed = false);
// The storage targets work in the in-memory file system of the tests
// (installed on first use, with the folder "/db") and one buffer manager.
// Puts a file there / removes every file of "/db".
void PutFile(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> GetFile(const std::string& path);
void ClearFolder();
// Opens a table file, reads its header and every block it names (up to
// `maxBlocks`) through a block access; engine errors end it.
void ReadTableFile(const std::string& path, uint32_t maxBlocks);
// A table file with BLOBs written by the BLOB engine `engine` ("vx1xDefault"
// or "vx1xSimple"): empty, small, one-item and tree BLOBs, a file link and a
// table link; `numbers` receives their BLOB numbers.
std::vector<uint8_t> MakeBlobFile(const std::string& engine, std::vector<uint64_t>& numbers);
// Opens a table file with the BLOB engine `engine` and reads, grows,
// truncates and deletes BLOB `number` in a transaction it rolls back;
// engine errors end it.
void UseBlob(const std::string& path, const std::string& engine, uint64_t number);

// A step on an open table file: a transaction and the file's block access.
using TTableStep = std::function<void(TvxBaseTransaction*, TvxBlockAccess*)>;
// A "VX!2" table file (stream engine "vx1xDefault") made by the engine: the
// header is created, then each step runs in its own committed transaction;
// answers the file's bytes.
std::vector<uint8_t> MakeTable(const std::vector<TTableStep>& steps);
// Opens the table file at `path`, reads its header and runs `use` in a
// transaction that is rolled back afterwards; engine errors end it.
void UseTable(const std::string& path, const TTableStep& use);
// Changes a file image: the input holds patches (u8 block, u16 offset, u8
// length, the bytes), each written into that block of `image` (blocks of
// `blockSize` bytes, cut at the image's end).
void ApplyPatches(std::vector<uint8_t>& image, TInput& in, size_t blockSize = 4096);

}  // namespace vxfuzz
