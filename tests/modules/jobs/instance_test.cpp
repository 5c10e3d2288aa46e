// The host's instance mode (kavri -ra) in a process of its own, joined to a root manager
// of the test through the pipes of its standard input and output: its banner and ready
// mark, the commands it answers itself, and the commands kvjobs answers on every node
// (system information, files served to other nodes) with their refusals.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "distlink.h"
#include "jobsfixture.h"
#include "jobsrmt.h"

namespace {

using namespace jobsfixture;

// An instance started by the test and joined to its own root.
class Instance : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/kvjobs_instXXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    workdir_ = dir;
    char program[] = KAVRI_HOST;
    char mode[] = "-ra";
    char *argv[] = {program, mode, nullptr};
    const PipedChild child = spawnpiped(argv, dir);
    pid_ = child.pid;
    ASSERT_GT(pid_, 0);
    banner_ = readready(child.fromchild);
    ASSERT_NE(banner_.find("remote instance"), std::string::npos) << banner_;
    root_ = startroot(nullptr, nullptr);
    ASSERT_NE(root_, nullptr);
    node_ = attachnode(root_, child.fromchild, child.tochild, 0);
    ASSERT_EQ(node_, 1);
  }

  void TearDown() override {
    if (root_) stopmgr(root_);  // the instance loses its parent and ends
    if (pid_ > 0) {
      EXPECT_EQ(exitstatus(pid_), 0);
    }
    std::system(("rm -rf " + workdir_).c_str());
  }

  // What came before the ready mark.
  static std::string readready(int fd) {
    std::string got;
    while (got.size() < 1024) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      char c;
      if (::read(fd, &c, 1) != 1) break;
      got += c;
      if (got.size() >= 7 && got.compare(got.size() - 7, 7, "*READY*") == 0) return got.substr(0, got.size() - 7);
    }
    return "no ready mark: " + got;
  }

  struct Answer {
    int status;
    std::string text;
  };

  Answer command(int number, const std::string &payload) {
    char reply[512] = {};
    distslot *slot = slotalloc(root_, node_, sizeof reply - 1, reply);
    if (!slot) return {-100, ""};
    sendquery(root_, slot, kCodeCommand, static_cast<uint16_t>(number), static_cast<int>(payload.size()),
              payload.data());
    const int state = slotwait(root_, slot, 0);
    const int length = slotresult(root_, slot, nullptr, nullptr);
    slotfree(root_, slot);
    std::string text(reply, static_cast<size_t>(length > 0 ? std::min<int>(length, sizeof reply - 1) : 0));
    text.resize(std::strlen(text.c_str()));
    return {state, text};
  }

  // One request on a stream served by the instance.
  Answer onstream(int stream, int request, const std::string &payload) {
    char reply[65536] = {};
    distslot *slot = slotalloc(root_, node_, sizeof reply, reply);
    if (!slot) return {-100, ""};
    sendquery(root_, slot, static_cast<uint16_t>(stream), static_cast<uint16_t>(request),
              static_cast<int>(payload.size()), payload.data());
    const int state = slotwait(root_, slot, 0);
    const int length = slotresult(root_, slot, nullptr, nullptr);
    slotfree(root_, slot);
    return {state, std::string(reply, static_cast<size_t>(length > 0 ? length : 0))};
  }

  // A request on a stream whose answer is taken later (the reply may wait on the far side).
  struct Pending {
    distslot *slot;
    std::string reply;
  };
  void sendonstream(Pending *p, int stream, int request, const std::string &payload) {
    p->reply.assign(65536, '\0');
    p->slot = slotalloc(root_, node_, static_cast<int>(p->reply.size()), p->reply.data());
    ASSERT_NE(p->slot, nullptr);
    sendquery(root_, p->slot, static_cast<uint16_t>(stream), static_cast<uint16_t>(request),
              static_cast<int>(payload.size()), payload.data());
  }
  Answer answerof(Pending *p) {
    const int state = slotwait(root_, p->slot, 0);
    const int length = slotresult(root_, p->slot, nullptr, nullptr);
    slotfree(root_, p->slot);
    return {state, p->reply.substr(0, static_cast<size_t>(length > 0 ? length : 0))};
  }
  // The answer of a request sent ahead, or kSlotWaiting when none came within the bound
  // (the request stays pending: answerof takes it once the far side is freed).
  int answeredwithin(Pending *p, int seconds) {
    int state = kSlotWaiting;
    for (int i = 0; i < seconds && (state = slotwait(root_, p->slot, 1)) == kSlotWaiting; ++i) {
    }
    return state;
  }
  int openstream(int mode, const std::string &name) {
    const Answer opened = command(kRmtOpen, fields({std::to_string(mode), name}));
    return opened.status == kReplyOk ? std::stoi(opened.text) : -1;
  }

  static std::string fields(std::initializer_list<std::string> items) {
    std::string s;
    for (const std::string &item : items) s += item + '\0';
    return s;
  }

  void writefile(const std::string &name, const std::string &text) { std::ofstream(workdir_ + "/" + name) << text; }

  pid_t pid_ = -1;
  distmgr *root_ = nullptr;
  int node_ = -1;
  std::string workdir_, banner_;
};

TEST_F(Instance, CompilesLoadsRunsAndUnloadsAModel) {
  writefile("sub.kav", "model sub\nparameters\n  N = 1\nend-parameters\nexit(N - 1)\nend-model\n");
  EXPECT_EQ(command(kRmtCompile, fields({"", "sub.kav", "sub.bim"})).status, kReplyOk);
  const Answer loaded = command(kRmtLoad, fields({"sub.bim", "", "", "", ""}));
  ASSERT_EQ(loaded.status, kReplyOk);
  const std::string number = loaded.text;
  ASSERT_FALSE(number.empty());
  // A run answers once it ends: status 3 with the exit code.
  const Answer run = command(kRmtRun, fields({number, "7", "0", "N=3"}));
  EXPECT_EQ(run.status, kReplyOk);
  EXPECT_EQ(run.text, "2");
  EXPECT_EQ(command(kRmtReset, fields({number})).status, kReplyOk);
  EXPECT_EQ(command(kRmtStop, fields({number})).status, kReplyOk);
  EXPECT_EQ(command(kRmtUnload, fields({number})).status, kReplyOk);
  // Gone now: every command on it names the number as invalid.
  for (int c : {kRmtUnload, kRmtReset, kRmtStop})
    EXPECT_EQ(command(c, fields({number})).text, "Invalid model number.") << c;
}

TEST_F(Instance, TakesLongParametersFromABlockItDeletesAfter) {
  writefile("len.kav", "model len\nparameters\n  S = \"\"\nend-parameters\nexit(getsize(S) div 100)\nend-model\n");
  ASSERT_EQ(command(kRmtCompile, fields({"", "len.kav", "len.bim"})).status, kReplyOk);
  const std::string number = command(kRmtLoad, fields({"len.bim", "", "", "", ""})).text;
  const std::string params = "S=" + std::string(3000, 'x');
  // The block as a launcher writes it: internal open mode, the text and its NUL.
  auto writeblock = [&](const std::string &name, const std::string &bytes) {
    const Answer opened = command(kRmtOpen, fields({std::to_string(0x40000043), "shmem:" + name}));
    ASSERT_EQ(opened.status, kReplyOk);
    const int stream = std::stoi(opened.text);
    EXPECT_EQ(onstream(stream, 0, bytes).status, kReplyOk);
    EXPECT_EQ(onstream(stream, 1, "").status, kReplyOk);
  };
  writeblock("!parms-0-1-1", params + '\0');
  EXPECT_EQ(command(kRmtSize, fields({"shmem:!parms-0-1-1"})).text, std::to_string(params.size() + 1));
  const Answer run = command(kRmtRun, fields({number, "1", "0", "!parms-0-1-1/" + std::to_string(params.size() + 1)}));
  EXPECT_EQ(run.status, kReplyOk);
  EXPECT_EQ(run.text, "30");
  EXPECT_EQ(command(kRmtSize, fields({"shmem:!parms-0-1-1"})).text, "-1");
  // A length that is not the block's text: refused, and the block is gone all the same.
  for (const char *length : {"5000", "2", "0", "x"}) {
    writeblock("!parms-0-1-2", params + '\0');
    const Answer bad = command(kRmtRun, fields({number, "1", "0", std::string("!parms-0-1-2/") + length}));
    EXPECT_EQ(bad.text, "Cannot read the run parameters.") << length;
    EXPECT_EQ(command(kRmtSize, fields({"shmem:!parms-0-1-2"})).text, "-1") << length;
  }
}

TEST_F(Instance, RefusesMalformedRunsAndLoads) {
  const struct {
    int command;
    std::string payload;
    std::string text;
  } cases[] = {
      {kRmtRun, fields({"x", "1", "0"}), "Invalid run block."},
      {kRmtRun, fields({"1"}), "Invalid run block."},
      {kRmtRun, fields({"99", "1", "0"}), "Invalid model number."},
      {kRmtRun, fields({"1", "1", "0", "!parms-x/5"}), "Invalid model number."},
      {kRmtLoad, fields({"missing.bim", "", "", "", ""}), "Cannot load model `missing.bim'."},
      {kRmtSetStreams, fields({"0", "*"}), "Missing parameters"},
  };
  for (const auto &c : cases) {
    const Answer a = command(c.command, c.payload);
    EXPECT_EQ(a.status, kReplyError) << c.text;
    EXPECT_EQ(a.text, c.text);
  }
}

TEST_F(Instance, TakesItsOwnSettingsAndNamesOthers) {
  EXPECT_EQ(command(kRmtSetControl, fields({"0", "sdmax", "4096"})).status, kReplyOk);
  EXPECT_EQ(command(kRmtSetControl, fields({"0", "lang", "en"})).status, kReplyOk);
  const Answer other = command(kRmtSetControl, fields({"0", "colour", "blue"}));
  EXPECT_EQ(other.status, kReplyError);
  EXPECT_NE(other.text.find("colour"), std::string::npos);
  EXPECT_EQ(command(kRmtSetStreams, fields({"0", "*", "null:", "*"})).status, kReplyOk);
  EXPECT_EQ(command(42, "").text, "Unknown command.");
}

TEST_F(Instance, AnswersSystemInformation) {
  const Answer none = command(kRmtSysInfo, fields({"0"}));
  EXPECT_EQ(none.status, kReplyOk);
  EXPECT_EQ(none.text, "");
  const Answer two = command(kRmtSysInfo, fields({"3"}));
  EXPECT_EQ(two.text.compare(0, 7, "Linux, "), 0) << two.text;
  EXPECT_EQ(two.text.find(", ", 7), std::string::npos);
}

TEST_F(Instance, ServesItsFilesInBlocksOfTheAskedSize) {
  writefile("data.txt", std::string(5000, 'a'));
  const Answer opened = command(kRmtOpen, fields({"0", "data.txt", "100"}));
  ASSERT_EQ(opened.status, kReplyOk);
  const size_t slash = opened.text.find('/');
  ASSERT_NE(slash, std::string::npos);
  EXPECT_EQ(opened.text.substr(slash), "/63");
  const int stream = std::stoi(opened.text.substr(0, slash));
  Answer block = onstream(stream, 0, "");
  EXPECT_EQ(block.status, kReplyOk);
  EXPECT_EQ(block.text.size(), 5000u);
  EXPECT_EQ(onstream(stream, 0, "").text.size(), 0u);  // the end of the file
  EXPECT_EQ(onstream(stream, 1, "").status, kReplyOk);
  // Block size 2 is the default: the answer is the bare stream number.
  const Answer small = command(kRmtOpen, fields({"0", "data.txt"}));
  EXPECT_EQ(small.text.find('/'), std::string::npos);
  const int second = std::stoi(small.text);
  EXPECT_EQ(onstream(second, 2, std::string("\0\0\x13\x88", 4)).status, kReplyOk);  // skip 5000
  EXPECT_EQ(onstream(second, 2, "xy").text, "Incorrect option (syncstream).");
  EXPECT_EQ(onstream(second, 1, "").status, kReplyOk);
}

TEST_F(Instance, WritesMovesMeasuresAndDeletesFiles) {
  const Answer opened = command(kRmtOpen, fields({"2", "out.txt", "4"}));
  ASSERT_EQ(opened.status, kReplyOk);
  const int stream = std::stoi(opened.text);
  EXPECT_EQ(onstream(stream, 0, "hello").status, kReplyOk);
  EXPECT_EQ(onstream(stream, 1, "").status, kReplyOk);
  EXPECT_EQ(command(kRmtSize, fields({"out.txt"})).text, "5");
  EXPECT_EQ(command(kRmtMove, fields({"", "out.txt", "moved.txt"})).status, kReplyOk);
  EXPECT_EQ(command(kRmtSize, fields({"out.txt"})).text, "-1");
  EXPECT_EQ(command(kRmtDelete, fields({"moved.txt"})).status, kReplyOk);
  const Answer again = command(kRmtDelete, fields({"moved.txt"}));
  EXPECT_EQ(again.status, kReplyError);
  EXPECT_EQ(again.text, "4");
}

TEST_F(Instance, WritesIntoItsMemoryPipeInTurnWithoutHoldingUpItsLink) {
  const int first = openstream(2, "mempipe:p/1k");  // room for every write: nobody reads
  const int second = openstream(2, "mempipe:p");
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  EXPECT_EQ(onstream(first, 0, "one").status, kReplyOk);  // takes the turn
  Pending waiting;
  sendonstream(&waiting, second, 0, "two!");
  // The second writer waits for the turn; the instance answers everything else meanwhile.
  EXPECT_EQ(command(kRmtSize, fields({"mempipe:p"})).text, "3");
  EXPECT_EQ(onstream(first, 0, "more").status, kReplyOk);
  EXPECT_EQ(onstream(first, 1, "").status, kReplyOk);  // the turn passes on
  EXPECT_EQ(answerof(&waiting).status, kReplyOk);
  EXPECT_EQ(onstream(second, 1, "").status, kReplyOk);
  EXPECT_EQ(command(kRmtSize, fields({"mempipe:p"})).text, "11");
  EXPECT_EQ(command(kRmtDelete, fields({"mempipe:p"})).status, kReplyOk);
}

TEST_F(Instance, ReadOfABusyMemoryBlockWaitsForItsWriter) {
  const int writer = openstream(2, "shmem:blk");
  ASSERT_GT(writer, 0);
  EXPECT_EQ(onstream(writer, 0, "block data").status, kReplyOk);  // owns the block
  const int reader = openstream(0, "shmem:blk");
  ASSERT_GT(reader, 0);
  Pending waiting;
  sendonstream(&waiting, reader, 0, "");
  EXPECT_EQ(command(kRmtSysInfo, fields({"0"})).status, kReplyOk);
  EXPECT_EQ(onstream(writer, 1, "").status, kReplyOk);
  const Answer read = answerof(&waiting);
  EXPECT_EQ(read.status, kReplyOk);
  EXPECT_EQ(read.text, "block data");
  EXPECT_EQ(onstream(reader, 1, "").status, kReplyOk);
  EXPECT_EQ(command(kRmtDelete, fields({"shmem:blk"})).status, kReplyOk);
}

TEST_F(Instance, QueuesReadsOfAWaitingPipeWithoutHoldingUpItsLink) {
  const std::string fifo = workdir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int stream = openstream(0, "fifo");
  ASSERT_GT(stream, 0);
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // delivers nothing yet
  ASSERT_GE(writer, 0);
  constexpr int kQueued = 16;  // as many reads as the stream keeps waiting
  Pending reads[kQueued + 1];
  for (Pending &read : reads) sendonstream(&read, stream, 0, "");
  Pending info;
  sendonstream(&info, kCodeCommand, kRmtSysInfo, fields({"0"}));
  if (answeredwithin(&info, 30) != kReplyOk) {
    ::kill(pid_, SIGKILL);  // its dispatcher waits on the pipe for good
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    ::close(writer);
    FAIL() << "the instance's link waits on its pipe";
  }
  EXPECT_EQ(answerof(&info).status, kReplyOk);
  const Answer refused = answerof(&reads[kQueued]);  // one more than the stream keeps
  EXPECT_EQ(refused.status, kReplyError);
  EXPECT_STREQ(refused.text.c_str(), "Read failed (syncstream).");
  // The queued reads are answered in the order they came, each with what the pipe then holds.
  const char *const lines[] = {"one", "two"};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(::write(writer, lines[i], 3), 3);
    EXPECT_EQ(answerof(&reads[i]).text, lines[i]);
  }
  // Closed with reads still waiting: the close is answered and the link goes on.
  EXPECT_EQ(onstream(stream, 1, "").status, kReplyOk);
  EXPECT_EQ(command(kRmtSysInfo, fields({"0"})).status, kReplyOk);
  ::close(writer);
}

TEST_F(Instance, NeverOpensWhatAPeerPicks) {
  const struct {
    std::string name;
    std::string text;
  } cases[] = {
      {"sysfd:3", "Failed to open file."},  // a descriptor of the instance's own
      {"sysfd:0x7", "Failed to open file."},
      {"cb:401000/0", "Failed to open file."},  // an address in the instance
      {"xyz:file", "driver `xyz' not supported"},
      {"missing.txt", "Failed to open file."},
      {"mempipe:p", "A remote mempipe cannot be open for reading."},
      {"java:x", "Java not available."},
  };
  for (const auto &c : cases) {
    const Answer a = command(kRmtOpen, fields({"0", c.name}));
    EXPECT_EQ(a.status, kReplyError) << c.name;
    EXPECT_EQ(a.text, c.text) << c.name;
  }
  EXPECT_EQ(command(kRmtOpen, "").text, "Missing parameters");
  EXPECT_EQ(command(kRmtOpen, fields({"0"})).text, "Missing parameters");
}

}  // namespace
