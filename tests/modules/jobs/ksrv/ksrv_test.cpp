// Tests of the remote-instance server texts kvjobs shares with kvdasrv (login digest,
// answer lines, discovery datagrams) and of server discovery, sent to a responder of the
// test on 127.0.0.1 (never to a broadcast address).
#include "ksrvfields.h"
#include "ksrvfind.h"
#include "ksrvproto.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Returns the 16-byte digest as 32 hex digits, so that results can be compared with published
// vectors as text.
std::string hmachex(const std::string &key, const std::string &data) {
  uint8_t digest[16];
  ksrvhmacmd5(key.data(), key.size(), data.data(), data.size(), digest);
  return ksrvhex(digest, sizeof digest);
}

TEST(KsrvProto, HmacMd5MatchesTheStandardVectors) {
  // RFC 2202, cases 1, 2 and 6 (a key longer than the block).
  EXPECT_EQ(hmachex(std::string(16, '\x0b'), "Hi There"), "9294727a3638bb1c13f48ef8158bfc9d");
  EXPECT_EQ(hmachex("Jefe", "what do ya want for nothing?"), "750c783e6ab0b503eaa86e310a5db738");
  // 80 bytes exceed MD5's 64-byte block, so HMAC first hashes the key down to 16 bytes; the
  // shorter keys above are padded with zeros instead.
  EXPECT_EQ(hmachex(std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First"),
            "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd");
}

TEST(KsrvProto, LoginDigestCoversContextChallengeAndPassword) {
  uint8_t challenge[kKsrvChallengeSize];
  // Gives 0x01, 0x11, 0x21 and so on up to 0xf1: every byte differs and none is zero, so a swapped
  // or dropped byte would change the digest.
  for (int i = 0; i < kKsrvChallengeSize; ++i) challenge[i] = static_cast<uint8_t>(0x10 * i + 1);
  // "ctx" has 3 characters, "pw" 2: bytes 3 (31) and 2 (21) join the text.
  std::string key(reinterpret_cast<char *>(challenge), sizeof challenge);
  // The raw challenge bytes are the HMAC key; the password is only part of the text that is
  // hashed.
  EXPECT_EQ(ksrvlogindigest("ctx", challenge, "pw"), hmachex(key, "ctx3121pw"));
  EXPECT_NE(ksrvlogindigest("ctx", challenge, "pw"), ksrvlogindigest("ctx", challenge, "pv"));
  EXPECT_EQ(ksrvlogindigest("ctx", challenge, "pw").size(), 32u);
}

TEST(KsrvProto, AnswerLines) {
  // The line end is optional and a CR before it is dropped. Text that is neither OK nor PASS?
  // counts as an error and is handed back up to its first NUL, while an empty answer means the
  // connection is lost. The NUL case gives its length, 9, because a plain literal would end at
  // "cut".
  struct Case {
    std::string answer;
    ksrvanswer kind;
    std::string text;
  } cases[] = {
      {"OK\n", ksrvanswer::ok, ""},
      {"OK 0123", ksrvanswer::ok, ""},
      {"PASS?\n", ksrvanswer::password, ""},
      {"ERROR\r\n", ksrvanswer::error, "ERROR"},
      {"\n", ksrvanswer::error, ""},
      {"no such thing\n", ksrvanswer::error, "no such thing"},
      {std::string("cut\0here\n", 9), ksrvanswer::error, "cut"},
      {"", ksrvanswer::lost, ""},
  };
  for (const Case &c : cases) {
    // Starting from a non-empty text proves that it is overwritten for every kind of answer, also
    // where the result is empty.
    std::string text = "stale";
    EXPECT_EQ(ksrvreadanswer(c.answer.data(), static_cast<long>(c.answer.size()), &text), c.kind) << c.answer;
    EXPECT_EQ(text, c.text) << c.answer;
  }
  std::string text;
  // A negative length, as a failed read returns, is reported as lost even though the buffer holds
  // a byte.
  EXPECT_EQ(ksrvreadanswer("x", -1, &text), ksrvanswer::lost);
}

TEST(KsrvProto, ChallengeAnswer) {
  uint8_t c[kKsrvChallengeSize];
  // Hex digits of either case are accepted; the check below sees lower case because ksrvhex writes
  // the bytes back that way.
  std::string good = "OK 00112233445566778899AaBbCcDdEeFf\r\n";
  ASSERT_TRUE(ksrvreadchallenge(good.data(), static_cast<long>(good.size()), c));
  EXPECT_EQ(ksrvhex(c, sizeof c), "00112233445566778899aabbccddeeff");
  // In turn: 34 digits, 31 digits, a second space, a last digit that is not hex, and answers that
  // carry no challenge at all.
  for (std::string bad :
       {"OK 00112233445566778899aabbccddeeff00\n", "OK 00112233445566778899aabbccddeef\n",
        "OK  00112233445566778899aabbccddeeff\n", "OK 00112233445566778899aabbccddeefg\n", "ERROR\n", "OK\n", ""})
    EXPECT_FALSE(ksrvreadchallenge(bad.data(), static_cast<long>(bad.size()), c)) << bad;
}

TEST(KsrvProto, DiscoveryDatagrams) {
  EXPECT_EQ(ksrvrequest(1), "KSRVGRP:0x1");
  EXPECT_EQ(ksrvrequest(0xabc), "KSRVGRP:0xabc");
  unsigned group = 0;
  // The length is passed apart from the text: 8 characters of prefix and 5 of "0xabc" make 13.
  EXPECT_TRUE(ksrvreadrequest("KSRVGRP:0xabc", 13, &group));
  EXPECT_EQ(group, 0xabcu);
  // Refused are a missing number, group 0, a missing 0x, nine digits (more than 32 bits hold) and
  // a trailing space.
  for (const char *bad : {"KSRVGRP:0x", "KSRVGRP:0x0", "KSRVGRP:abc", "KSRVGRP:0x123456789", "KSRVGRP:0x1 "})
    EXPECT_FALSE(ksrvreadrequest(bad, std::strlen(bad), &group)) << bad;
  // An answer needs the upper-case prefix with its colon and then a digit; what follows the digit
  // is ignored.
  struct Case {
    const char *datagram;
    bool answer;
  } cases[] = {{"KSRVACK:1", true}, {"KSRVACK:9 extra", true}, {"KSRVACK:x", false},
               {"KSRVACK:", false}, {"KSRVACK", false},        {"ksrvack:1", false}};
  for (const Case &c : cases) EXPECT_EQ(ksrvisanswer(c.datagram, std::strlen(c.datagram)), c.answer) << c.datagram;
}

TEST(KsrvProto, SameComparesWholeTexts) {
  EXPECT_TRUE(ksrvsame("abc", "abc"));
  EXPECT_FALSE(ksrvsame("abc", "abd"));
  EXPECT_FALSE(ksrvsame("abc", "ab"));
}

// A remote command's payload: NUL-ended fields, the last one possibly without its NUL; a
// NUL inside the length ends a field, bytes past the length are never read.
TEST(KsrvProto, PayloadFields) {
  using Fields = std::vector<std::string>;
  struct Case {
    std::string bytes;
    std::size_t length;
    Fields fields;
  };
  // A NUL ends a field and does not open another, so "a\0" is one field, while leading NULs give
  // empty ones. The literal before "2" is split because \02 would be read as a single octal
  // escape. The last case has 5 bytes but length 4, so its second field is "c", not "cd".
  const Case cases[] = {
      {"", 0, {}},
      {std::string("a\0", 2), 2, {"a"}},
      {"abc", 3, {"abc"}},
      {std::string("0\0name\0"
                   "2",
                   8),
       8,
       {"0", "name", "2"}},
      {std::string("\0\0x\0", 4), 4, {"", "", "x"}},
      {std::string("ab\0cd", 5), 4, {"ab", "c"}},
  };
  for (const Case &c : cases) EXPECT_EQ(ksrvfields(c.bytes.data(), c.length), c.fields) << c.length;
  EXPECT_TRUE(ksrvfields(nullptr, 5).empty());
}

// ---- Discovery ---------------------------------------------------------------------------

// A responder of the test on 127.0.0.1 (and, beside it, 127.0.0.2): every request for its
// group is answered by each of `answers`, sent from the address that socket is bound to.
using Answers = std::vector<std::pair<const char *, std::string>>;

struct Responder {
  explicit Responder(const Answers &answers) {
    // Port 0 lets the system pick a free port, which is read back below for destination(). The
    // socket is bound before the thread starts, so an early request waits in its buffer.
    fd = bound("127.0.0.1", 0);
    sockaddr_in where{};
    socklen_t length = sizeof where;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&where), &length);
    port = ntohs(where.sin_port);
    for (const auto &[address, text] : answers) senders.push_back({bound(address, 0), text});
    worker = std::thread([this] { run(); });
  }
  // The thread uses all these sockets, so it is joined before they are closed; it notices `done`
  // within one poll timeout, about 50 ms.
  ~Responder() {
    done = true;
    worker.join();
    ::close(fd);
    for (auto &s : senders) ::close(s.first);
  }
  // Takes the port in host order; the caller owns the returned socket and must close it.
  static int bound(const char *address, int port) {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &where.sin_addr);
    EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr *>(&where), sizeof where), 0) << address;
    return s;
  }
  void run() {
    while (!done) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char request[128];
      sockaddr_in from{};
      socklen_t length = sizeof from;
      ssize_t n = ::recvfrom(fd, request, sizeof request, 0, reinterpret_cast<sockaddr *>(&from), &length);
      if (n <= 0) continue;
      // Counted before the answers go out, so a client that has received one already finds its
      // request in the count.
      ++requests;
      for (auto &[s, text] : senders)
        ::sendto(s, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&from), length);
    }
  }
  sockaddr_in destination() const {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port));
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return where;
  }
  int fd = -1, port = 0;
  std::vector<std::pair<int, std::string>> senders;
  std::atomic<bool> done{false};
  std::atomic<int> requests{0};
  std::thread worker;
};

// Takes the address in network byte order, as udpdiscoverto stores it.
std::string dotted(uint32_t address) {
  char text[INET_ADDRSTRLEN];
  in_addr a{address};
  return ::inet_ntop(AF_INET, &a, text, sizeof text);
}

TEST(KsrvDiscovery, AnswersAreCollectedOnceEachInOrder) {
  // Two answers from each server, and answers that are no answers.
  Responder responder(Answers{{"127.0.0.2", "KSRVACK:1"},
                              {"127.0.0.1", "KSRVACK:1"},
                              {"127.0.0.2", "KSRVACK:1 again"},
                              {"127.0.0.1", "KSRVACK:x"},
                              {"127.0.0.1", "KSRVACK:"}});
  uint32_t found[8] = {};
  int n = udpdiscoverto(responder.destination(), false, 1, 2, 200, found, 8);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(dotted(found[0]), "127.0.0.1");
  EXPECT_EQ(dotted(found[1]), "127.0.0.2");
  EXPECT_EQ(responder.requests, 2);  // one request per round
}

TEST(KsrvDiscovery, StopsAtTheMaximum) {
  Responder responder(Answers{{"127.0.0.2", "KSRVACK:1"}, {"127.0.0.1", "KSRVACK:1"}});
  uint32_t found[1] = {};
  EXPECT_EQ(udpdiscoverto(responder.destination(), false, 1, 3, 200, found, 1), 1);
  // Three rounds were allowed, but the single slot is filled in the first, so no further request
  // goes out.
  EXPECT_EQ(responder.requests, 1);
}

TEST(KsrvDiscovery, NothingAnsweredGivesNothing) {
  Responder responder(Answers{{"127.0.0.1", "KSRVACK"}});
  uint32_t found[4] = {};
  EXPECT_EQ(udpdiscoverto(responder.destination(), false, 7, 1, 100, found, 4), 0);
}

TEST(KsrvDiscovery, AStopRequestEndsTheSearch) {
  Responder responder(Answers{{"127.0.0.1", "KSRVACK"}});
  uint32_t found[4] = {};
  auto start = std::chrono::steady_clock::now();
  int asked = 0;
  // Returns true from its third call on. It captures nothing, so its counter comes in through the
  // pointer passed as the last argument.
  auto stopafter2 = [](void *count) { return ++*static_cast<int *>(count) > 2; };
  EXPECT_EQ(udpdiscoverto(responder.destination(), false, 7, 5, 60000, found, 4, stopafter2, &asked), 0);
  // One round alone would wait 60 seconds, so finishing within 10 shows that the stop function is
  // asked during the wait, not just between rounds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The search can return before the responder's thread has counted the request, so this allows it
  // up to 2 seconds.
  for (int i = 0; i < 200 && responder.requests == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(responder.requests, 1);  // the second round was never started
}

TEST(KsrvDiscovery, RefusesBadArguments) {
  // The destination is valid at first, so each refusal below comes from the one argument that is
  // zero or null.
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(9);
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  uint32_t found[4];
  EXPECT_EQ(udpdiscoverto(where, false, 0, 1, 1, found, 4), -1);
  EXPECT_EQ(udpdiscoverto(where, false, 1, 0, 1, found, 4), -1);
  EXPECT_EQ(udpdiscoverto(where, false, 1, 1, 0, found, 4), -1);
  EXPECT_EQ(udpdiscoverto(where, false, 1, 1, 1, nullptr, 4), -1);
  EXPECT_EQ(udpdiscoverto(where, false, 1, 1, 1, found, 0), -1);
  where.sin_port = 0;
  EXPECT_EQ(udpdiscoverto(where, false, 1, 1, 1, found, 4), -1);
  EXPECT_EQ(udpdiscover(1, 0, 1, 1, found, 4), -1);  // refused before anything is sent
}

}  // namespace
