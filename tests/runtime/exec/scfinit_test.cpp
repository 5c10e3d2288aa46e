// The stream part of an initialisations block run whole (open by name, the driver's
// operation 5 or 6 or the text format, close) for every driver that has those
// operations, not only by calling the operations directly.
#include <string>
#include <vector>

#include "tests/runtime/values/binfixture.h"

namespace {

using kvtest::Item;
using kvtest::kInt;
using kvtest::kReal;
using kvtest::kString;

using InitBlockTest = kvtest::BinaryDriverTest;

TEST_F(InitBlockTest, EveryDataDriverWritesAndReadsBackThroughABlock) {
  // raw takes one stream per label: its labels are file names.
  const std::string rawi = path("ri"), rawr = path("rr"), raws = path("rs");
  struct Case {
    std::string name;
    const char *labels[3];
  } cases[] = {
      {"bin:" + path("d.bin"), {"i", "r", "s"}},
      {"raw:slength=8", {rawi.c_str(), rawr.c_str(), raws.c_str()}},
      {"tmp:d.txt", {"i", "r", "s"}},
      {path("d.txt"), {"i", "r", "s"}},
  };
  for (const Case &c : cases) {
    int32_t i = -42;
    double r = 2.5;
    const char *s = label("text");
    std::string out = messages([&] {
      EXPECT_EQ(block(true, c.name, {{c.labels[0], kInt, &i}, {c.labels[1], kReal, &r}, {c.labels[2], kString, &s}}),
                0);
    });
    EXPECT_EQ(out, "") << c.name;
    int32_t i2 = 0;
    double r2 = 0;
    const char *s2 = nullptr;
    std::vector<int> counts;
    EXPECT_EQ(block(false, c.name, {{c.labels[0], kInt, &i2}, {c.labels[1], kReal, &r2}, {c.labels[2], kString, &s2}},
                    &counts),
              0)
        << c.name;
    EXPECT_EQ(i2, i) << c.name;
    EXPECT_EQ(r2, r) << c.name;
    EXPECT_EQ(s2, s) << c.name;
    EXPECT_EQ(counts, (std::vector<int>{1, 1, 1})) << c.name;
  }
}

// The cb driver hands each item to the host and takes values back from it.
struct CbHost {
  std::vector<int> seen;
};

int host_to(void *, void *h, const char *, int, void *value) {
  static_cast<CbHost *>(h)->seen.push_back(static_cast<kvvalue *>(value)->i);
  return 0;
}

int host_from(kvcbstream *cbs, void *h, const char *, int, void *) {
  auto *host = static_cast<CbHost *>(h);
  return KVDAcb_sendint(cbs, host->seen.empty() ? 0 : host->seen.back(), 1) == 1 ? 0 : 1;
}

// A name the host hands to its model: only those open from a model.
std::string cbname(void *fn, CbHost *host) {
  char buf[64];
  KVDAcb_makename(buf, sizeof buf, fn, host);
  return buf;
}

TEST_F(InitBlockTest, CallbackStreamsTransferThroughABlock) {
  CbHost host;
  int32_t a = 7;
  EXPECT_EQ(block(true, cbname(reinterpret_cast<void *>(host_to), &host), {{"a", kInt, &a}}), 0);
  EXPECT_EQ(host.seen, std::vector<int>{7});
  int32_t back = 0;
  EXPECT_EQ(block(false, cbname(reinterpret_cast<void *>(host_from), &host), {{"a", kInt, &back}}), 0);
  EXPECT_EQ(back, 7);
}

}  // namespace
