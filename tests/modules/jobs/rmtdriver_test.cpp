// The rmt driver's client side against a node played by the test (node 1 of the
// module's own root, on a socketpair): the block size a name asks for, an open answer
// that claims a larger block than asked (refused, its stream closed again), and a skip
// that the far side cannot do (the runtime then reads and discards).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "distlink.h"
#include "jobsdrv.h"
#include "jobslink.h"
#include "jobsrmt.h"

namespace {

thread_local std::string lastioerr;
void setioerr(kvexecctx *, const char *text) { lastioerr = text ? text : ""; }
int dispmsg(kvexecctx *, const char *, ...) { return 0; }
const char *nolocaledir() { return ""; }

struct fakectx {
  kvctxhead head{};
  kvslot stack[8]{};
  kvexecctx *get() { return reinterpret_cast<kvexecctx *>(&head); }
};

bool readexact(int fd, void *into, std::size_t n) {
  auto *p = static_cast<char *>(into);
  while (n > 0) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 5000) <= 0) return false;
    ssize_t got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

void writeframe(int fd, distheader h, const std::string &payload = "") {
  h.length = static_cast<uint16_t>(payload.size());
  unsigned char wire[kFrameHeaderSize];
  distencode(h, wire);
  std::string bytes(reinterpret_cast<char *>(wire), sizeof wire);
  bytes += payload;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// The far node: answers the attach, opens a file named "wide" as stream 7 claiming 64
// KB blocks, any other file as stream 8 with the asked block size, and cannot skip.
struct FarNode {
  int fd;
  std::mutex lock;
  std::map<std::string, std::string> askedkb;  // file name: the block size asked for
  std::vector<int> closed;                     // streams closed by the client

  void serve() {
    for (;;) {
      unsigned char wire[kFrameHeaderSize];
      if (!readexact(fd, wire, sizeof wire)) return;
      distheader h = distdecode(wire);
      std::string payload(h.length, '\0');
      if (h.length && !readexact(fd, payload.data(), h.length)) return;
      const distheader back{h.destination, h.source, h.slot, kCodeReply, kReplyOk, 0};
      if (h.code == kCodeCommand && h.argument == kRmtOpen) {
        std::vector<std::string> fields;
        for (std::size_t at = 0; at < payload.size();) {
          std::size_t end = payload.find('\0', at);
          fields.push_back(payload.substr(at, end - at));
          at = end == std::string::npos ? payload.size() : end + 1;
        }
        ASSERT_EQ(fields.size(), 3u) << payload;
        {
          std::lock_guard<std::mutex> guard(lock);
          askedkb[fields[1]] = fields[2];
        }
        writeframe(fd, back, fields[1] == "wide" ? "7/64" : "8/" + fields[2]);
      } else if (h.code != kCodeCommand && h.code <= kCodeLastStream && h.argument == 2) {
        distheader refused = back;
        refused.argument = static_cast<int16_t>(kReplyError);
        writeframe(fd, refused, "Incorrect option (syncstream).");
      } else {
        if (h.code != kCodeCommand && h.code <= kCodeLastStream && h.argument == 1) {
          std::lock_guard<std::mutex> guard(lock);
          closed.push_back(h.code);
        }
        if (h.slot != kNoSlot) writeframe(fd, back);
      }
    }
  }
};

class RmtDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    static kvnitable ni{};
    ni.setioerr = setioerr;
    ni.dispmsg = dispmsg;
    ni.getlocaledir = nolocaledir;
    kvmod_setni(reinterpret_cast<const void *const *>(&ni));
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    far.fd = sv[1];
    peer = std::thread([this] { far.serve(); });
    distmgr *root = jobsrootmgr();
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(attachnode(root, sv[0], sv[0], kChannelSocket), 1);
    for (const kviodrvop *o = jobs_rmtops; o->code != KVIODRV_END; ++o) {
      if (o->code == KVIODRV_OPEN) openfn = reinterpret_cast<kviodrv_openfn>(o->value);
      if (o->code == KVIODRV_SKIP) skipfn = reinterpret_cast<kviodrv_skipfn>(o->value);
      if (o->code == KVIODRV_CLOSE) closefn = reinterpret_cast<kviodrv_closefn>(o->value);
    }
  }
  void TearDown() override {
    jobslinkstop();  // the far node sees the end of its channel
    peer.join();
    ::close(sv[1]);
  }

  void *open(const char *name, int *kb) {
    kvopeninfo info{};
    lastioerr.clear();
    return openfn(ctx.get(), &info, name, nullptr, kb);
  }

  int sv[2] = {-1, -1};
  FarNode far;
  std::thread peer;
  fakectx ctx;
  kviodrv_openfn openfn = nullptr;
  kviodrv_skipfn skipfn = nullptr;
  kviodrv_closefn closefn = nullptr;
};

TEST_F(RmtDriver, TheNameChoosesTheBlockAndAPipeCannotSkip) {
  int kb = 0;
  void *h = open("[1,16]data.txt", &kb);
  ASSERT_NE(h, nullptr) << lastioerr;
  EXPECT_EQ(kb, 16);
  EXPECT_EQ(skipfn(ctx.get(), h, 5000, nullptr), -2);
  EXPECT_EQ(closefn(ctx.get(), h, 0), 0);
  std::lock_guard<std::mutex> guard(far.lock);
  EXPECT_EQ(far.askedkb["data.txt"], "16");
  EXPECT_EQ(far.closed, std::vector<int>{8});
}

TEST_F(RmtDriver, ALargerBlockThanAskedFailsTheOpenAndClosesItsStream) {
  int kb = 0;
  EXPECT_EQ(open("[1,8]wide", &kb), nullptr);
  EXPECT_EQ(lastioerr, "invalid buffer size");
  std::lock_guard<std::mutex> guard(far.lock);
  EXPECT_EQ(far.askedkb["wide"], "8");
  EXPECT_EQ(far.closed, std::vector<int>{7});
}

}  // namespace
