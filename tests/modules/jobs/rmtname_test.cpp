// What the remote-file driver and connect read from names and answers: rmt names with
// their node and block groups, the serving node's answer to an open, and a connection
// driver's answer line.
#include <gtest/gtest.h>

#include "jobsrmt.h"

namespace {

TEST(RmtName, TheLastCompleteGroupCounts) {
  const struct {
    const char *name;
    int node, kb;
    const char *file;
  } cases[] = {
      {"[2]data.txt", 2, 0, "data.txt"},
      {"[3,16]out.txt", 3, 16, "out.txt"},
      {"[,8]x", 5, 8, "x"},
      {"[-1]x", -1, 0, "x"},
      {"x", 5, 0, "x"},
      {"[2]rmt:[4,3] : y", 4, 3, "y"},
      {"[2][7", 2, 0, "[7"},            // a group without its end is no group
      {"[2]sysfd:1", 2, 0, "sysfd:1"},  // the far node's own prefix stays
      {"[x]y", 5, 0, "y"},              // a malformed group is passed over
      {"[99999]y", 5, 0, "y"},
  };
  for (const auto &c : cases) {
    const rmtname n = rmtparsename(c.name, 5);
    EXPECT_EQ(n.node, c.node) << c.name;
    EXPECT_EQ(n.blockkb, c.kb) << c.name;
    EXPECT_EQ(n.file, c.file) << c.name;
  }
}

TEST(RmtName, AnOpenAnswerMustKeepToTheAskedBlock) {
  int stream = -9, kb = -9;
  EXPECT_TRUE(rmtparseblockanswer("7/16", 16, &stream, &kb));
  EXPECT_EQ(stream, 7);
  EXPECT_EQ(kb, 16);
  EXPECT_TRUE(rmtparseblockanswer("7", 8, &stream, &kb));
  EXPECT_EQ(kb, 2);
  // Beyond what was asked: refused, with the stream known so that it can be closed.
  EXPECT_FALSE(rmtparseblockanswer("7/64", 8, &stream, &kb));
  EXPECT_EQ(stream, 7);
  for (const char *bad : {"", "0", "x", "40000", "-3", "7/", "7/1", "7/x"}) {
    EXPECT_FALSE(rmtparseblockanswer(bad, 63, &stream, &kb)) << bad;
    if (bad[0] != '7') {
      EXPECT_EQ(stream, 0) << bad;
    }
  }
}

TEST(RmtName, ADriverAnswerIsReadButNotBelieved) {
  driveranswer d;
  ASSERT_TRUE(kavriparseanswer("filedesc:5 6 0 pid=1f msg=3 pfd=7f00aa", &d));
  EXPECT_EQ(d.readfd, 5u);
  EXPECT_EQ(d.writefd, 6u);
  EXPECT_EQ(d.socket, 0);
  EXPECT_EQ(d.identity, 0x7f00aaul);
  for (const char *bad : {"filedesc:0 6 0 pid=1 msg=0 pfd=1", "filedesc:5 6 2 pfd=1", "filedesc:5 6 0 pid=1",
                          "filedesc:x 6 0 pfd=1", "something else", "filedesc:5"})
    EXPECT_FALSE(kavriparseanswer(bad, &d)) << bad;
}

}  // namespace
