// Memory-backed drivers for the stream tests: "tin" serves inputs given as a list of
// blocks (each read returns the next block), "tout" collects outputs by name. A fixture
// starts the runtime with them registered and the runtime's stream set empty.
#ifndef KV_TEST_STREAM_TESTDRV_H
#define KV_TEST_STREAM_TESTDRV_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kvda.h"
#include "kvda_rt.h"
#include "runtime/foundation/iodrv.h"
#include "runtime/foundation/stream.h"

namespace kvtest {

struct Blocks {
  std::vector<std::string> blocks;
  size_t next = 0;
  bool fail = false;  // reads fail (after the blocks)
};

inline std::map<std::string, Blocks> &inputs() {
  static std::map<std::string, Blocks> m;
  return m;
}
inline std::map<std::string, std::string> &outputs() {
  static std::map<std::string, std::string> m;
  return m;
}
inline int &closes() {
  static int n = 0;
  return n;
}

inline void *tin_open(kvexecctx *ctx, kvopeninfo *, const char *fname, int *, int *) {
  auto it = inputs().find(fname);
  if (it == inputs().end()) {
    kvsetioerr(ctx, "no such test input");
    return nullptr;
  }
  it->second.next = 0;
  return &it->second;
}

// Reads the tin driver was asked for.
inline int &tin_reads() {
  static int n = 0;
  return n;
}

inline int tin_read(kvexecctx *ctx, void *handle, char *buffer, int size) {
  ++tin_reads();
  auto *b = static_cast<Blocks *>(handle);
  if (b->next >= b->blocks.size()) {
    if (!b->fail) return 0;
    kvsetioerr(ctx, "test read failure");
    return -1;
  }
  // A block longer than the buffer is delivered in pieces.
  std::string &block = b->blocks[b->next];
  size_t n = std::min(block.size(), static_cast<size_t>(size));
  std::memcpy(buffer, block.data(), n);
  if (n < block.size())
    block.erase(0, n);
  else
    ++b->next;
  return static_cast<int>(n);
}

// A name that starts with "big" asks for the largest buffer, as a remote file does.
inline void *tout_open(kvexecctx *, kvopeninfo *info, const char *fname, int *, int *bufkb) {
  if (std::strncmp(fname, "big", 3) == 0) *bufkb = KVIODRV_MAXBUFKB;
  std::string &out = outputs()[fname];
  if (!(info->kind & F_APPEND)) out.clear();
  return &out;
}

// Blocks the tout driver was given.
inline int &tout_blocks() {
  static int n = 0;
  return n;
}

inline int tout_write(kvexecctx *, void *handle, const char *data, int length) {
  static_cast<std::string *>(handle)->append(data, static_cast<size_t>(length));
  ++tout_blocks();
  return 1;
}

inline int count_close(kvexecctx *, void *, int) {
  ++closes();
  return 0;
}

inline kviodrvop tin_ops[] = {{KVIODRV_OPEN, reinterpret_cast<void *>(tin_open)},
                              {KVIODRV_CLOSE, reinterpret_cast<void *>(count_close)},
                              {KVIODRV_READ, reinterpret_cast<void *>(tin_read)},
                              {KVIODRV_END, nullptr}};
inline kviodrvop tout_ops[] = {{KVIODRV_OPEN, reinterpret_cast<void *>(tout_open)},
                               {KVIODRV_CLOSE, reinterpret_cast<void *>(count_close)},
                               {KVIODRV_WRITE, reinterpret_cast<void *>(tout_write)},
                               {KVIODRV_END, nullptr}};
inline kviodrvdef test_drivers[] = {{"tin", tin_ops}, {"tout", tout_ops}, {nullptr, nullptr}};

// Closes every stream of the runtime's set, standard ones included.
inline void close_all_streams() {
  kvstreamset *set = kvst_setof(nullptr);
  while (set->curout) kvclosefile(nullptr, F_OUTPUT | KVST_FORCE);
  while (set->err) kvclosefile(nullptr, F_ERROR | KVST_FORCE);
  while (set->curin) kvclosefile(nullptr, F_INPUT | KVST_FORCE);
  kvst_initset(set, nullptr, nullptr, nullptr);
}

class StreamTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(KVDAinit(), 0);
    close_all_streams();  // start-up opened the error stream; each test starts empty
    kvregbuiltindrv();
    kvregiodrvdefs(nullptr, nullptr, test_drivers);
    inputs().clear();
    outputs().clear();
    closes() = 0;
  }
  void TearDown() override {
    close_all_streams();
    kvfreebuiltindrv();
    KVDAfinish();
  }

  // Opens "tin:name" over the given blocks as the current input.
  static int open_input(const std::string &name, std::vector<std::string> blocks, int mode = F_BINARY) {
    inputs()[name] = Blocks{std::move(blocks)};
    return kvopenfile(nullptr, mode, ("tin:" + name).c_str());
  }
};

}  // namespace kvtest

#endif
