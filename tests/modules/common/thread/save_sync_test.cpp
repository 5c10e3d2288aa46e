// modules/common: the safe save of a large file, whose data a helper thread syncs while
// the writer still writes. The file comes out whole, a failure at any point leaves the
// old file and no temporary, and the helper lives exactly as long as a large save.
// Labelled `thread`: the ThreadSanitizer pass runs it.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kvmod_save.h"
#include "tests/modules/common/savefolder.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMB = std::size_t{1} << 20;
constexpr std::size_t kPiece = 64 * 1024;

// The threads of this process now, by id.
std::set<std::string> threadids() {
  std::set<std::string> ids;
  for (const auto &task : fs::directory_iterator("/proc/self/task")) ids.insert(task.path().filename().string());
  return ids;
}

// The threads of this process once they are back to the ones known: a joined thread can
// still be listed for a moment after its join returned.
std::set<std::string> threadidsback(const std::set<std::string> &known) {
  std::set<std::string> ids = threadids();
  for (int tries = 0; ids != known && tries < 200; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ids = threadids();
  }
  return ids;
}

// Whether a thread of this process blocks SIGINT and SIGTERM.
bool blocksinterrupts(const std::string &id) {
  std::ifstream status("/proc/self/task/" + id + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("SigBlk:", 0) == 0) {
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      const unsigned long long interrupts = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
      return (mask & interrupts) == interrupts;
    }
  return false;
}

// size bytes that differ from piece to piece, so that a piece lost or written twice shows.
std::string content(std::size_t size) {
  std::string text(size, ' ');
  for (std::size_t at = 0; at < size; ++at) text[at] = static_cast<char>('a' + (at / 4093 + at) % 26);
  return text;
}

// What a writer does: the content in pieces through kvmod_savewrite, with a look at the
// threads after a given amount, and then perhaps a failure or another save.
struct Writing {
  explicit Writing(const std::string *content, std::size_t look = 0) : bytes(content), lookafter(look) {}
  const std::string *bytes;
  std::size_t lookafter;                 // 0: no look
  std::set<std::string> known;           // the threads before the save
  int newthreads = -1;                   // seen at the look: threads the save started
  int newblocking = -1;                  // of which block the interrupts
  std::size_t throwafter = 0;            // 0: no exception
  void (*between)(Writing *) = nullptr;  // run once half the content is written
  std::string inner;                     // the file the inner save writes
};

void look(Writing *w) {
  w->newthreads = w->newblocking = 0;
  for (const std::string &id : threadids())
    if (!w->known.count(id)) {
      ++w->newthreads;
      w->newblocking += blocksinterrupts(id);
    }
}

bool writepieces(void *data, int fd) {
  auto *w = static_cast<Writing *>(data);
  const std::size_t size = w->bytes->size();
  for (std::size_t done = 0; done < size; done += kPiece) {
    if (w->lookafter && done >= w->lookafter && w->newthreads < 0) look(w);
    if (w->throwafter && done >= w->throwafter) throw std::runtime_error("stopped");
    if (w->between && done >= size / 2) {
      w->between(w);
      w->between = nullptr;
    }
    int err = 0;
    const std::size_t piece = size - done < kPiece ? size - done : kPiece;
    if (!kvmod_savewrite(fd, w->bytes->data() + done, piece, &err)) {
      errno = err;
      return false;
    }
  }
  return true;
}

class SaveSyncTest : public SaveFolderTest {
 protected:
  void SetUp() override {
    SaveFolderTest::SetUp();
    // A sanitizer's runtime starts a thread of its own with the first thread made: made
    // here, it is among the threads counted before a save.
    std::thread([] {}).join();
  }
};

// A save of a few stretches has a helper while it writes past the first, none after,
// and the helper takes no signal; one under a stretch never has one. Either comes out
// whole over the old file.
TEST_F(SaveSyncTest, OnlyALargeSaveHasAHelperAndEitherComesOutWhole) {
  const std::set<std::string> before = threadids();
  struct Case {
    std::size_t size, lookafter;
    int helpers;
  };
  for (const Case c : {Case{3 * kMB, 2 * kMB, 0}, Case{21 * kMB + 123, 9 * kMB, 1}, Case{30 * kMB, 29 * kMB, 1}}) {
    write("old content");
    const std::string bytes = content(c.size);
    Writing w{&bytes, c.lookafter};
    w.known = before;
    EXPECT_EQ(kvmod_savewith(file.c_str(), writepieces, &w), 0) << c.size;
    EXPECT_EQ(w.newthreads, c.helpers) << c.size;
    EXPECT_EQ(w.newblocking, c.helpers) << c.size;
    EXPECT_EQ(threadidsback(before), before) << c.size;
    EXPECT_TRUE(read(file) == bytes) << c.size;
    EXPECT_EQ(entries(), 1);
  }
}

// The file size limit stops the write after several stretches were synced: the old file
// is whole, no temporary is left.
TEST_F(SaveSyncTest, AWriteStoppedAfterSeveralStretchesKeepsTheOldFile) {
  const std::string old(1000, 'o');
  write(old);
  const std::string bytes = content(20 * kMB);
  Writing w{&bytes};
  EXPECT_TRUE(stoppedbyfilelimit(13 * kMB, [&] { return kvmod_savewith(file.c_str(), writepieces, &w); }));
  EXPECT_EQ(read(file), old);
  EXPECT_EQ(entries(), 1);
}

// A writer stopped by an exception while the helper syncs: the helper is gone before the
// temporary's descriptor closes, and nothing is left of the save.
TEST_F(SaveSyncTest, AWriterStoppedByAnExceptionLeavesNoHelperAndNoTemporary) {
  write("old content");
  const std::set<std::string> before = threadids();
  const std::string bytes = content(16 * kMB);
  Writing w{&bytes};
  w.throwafter = 12 * kMB;
  EXPECT_THROW(kvmod_savewith(file.c_str(), writepieces, &w), std::runtime_error);
  EXPECT_EQ(threadidsback(before), before);
  EXPECT_EQ(read(file), "old content");
  EXPECT_EQ(entries(), 1);
}

void innersave(Writing *outer) {
  const std::string bytes = content(9 * kMB);
  Writing w{&bytes};
  EXPECT_EQ(kvmod_savewith(outer->inner.c_str(), writepieces, &w), 0);
  EXPECT_TRUE(SaveFolderTest::read(outer->inner) == bytes);
}

// A writer that runs a save of its own half-way: each save's writes count for its own
// file, and the outer one goes on after the inner one has ended.
TEST_F(SaveSyncTest, ASaveInsideAWriterKeepsEachSavesOwnFile) {
  const std::string bytes = content(12 * kMB);
  Writing w{&bytes};
  w.between = innersave;
  w.inner = (dir / "inner.csv").string();
  EXPECT_EQ(kvmod_savewith(file.c_str(), writepieces, &w), 0);
  EXPECT_TRUE(read(file) == bytes);
  EXPECT_EQ(entries(), 2);
}

// A descriptor that is no save's new file (a pipe, a file of the caller's) is written as
// it is, with no helper.
TEST_F(SaveSyncTest, AnyOtherDescriptorIsWrittenPlainly) {
  const std::set<std::string> before = threadids();
  const std::string bytes = content(6 * kMB);
  std::FILE *own = std::fopen(file.c_str(), "wb");
  ASSERT_NE(own, nullptr);
  int err = 0;
  for (std::size_t done = 0; done < bytes.size(); done += kPiece)
    ASSERT_TRUE(kvmod_savewrite(fileno(own), bytes.data() + done, kPiece, &err));
  EXPECT_EQ(threadidsback(before), before);
  std::fclose(own);
  EXPECT_TRUE(read(file) == bytes);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);
  EXPECT_FALSE(kvmod_savewrite(ends[1], "x", 1, &err));
  EXPECT_EQ(err, EPIPE);
  ::close(ends[1]);
}

}  // namespace
