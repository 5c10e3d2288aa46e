// The cb driver: names, plain callback streams, items handed to the host, and values
// the host answers with tokens, whole or split over many sends.
#include <cstdio>
#include <functional>

#include "binfixture.h"

namespace {

using kvtest::Item;
using kvtest::kBool;
using kvtest::kInt;

// What the host function of a test does, and what it saw.
struct Host {
  // Called by hostfrom for its return value. Left empty, hostfrom sends nothing and returns 0,
  // which NothingSentIsAnUnexpectedEnd relies on.
  std::function<int(kvcbstream *)> answer;
  std::string written, label;
  // result is what hostto returns for each item: 0 accepts it, and 1 makes the transfer stop.
  int type = 0, result = 0;
  std::vector<int> results;
  std::string input;
};

// Hands out at most size bytes and erases them from the front of input, so repeated calls continue
// where the last one stopped. With input used up it returns 0.
int hostread(kvmodel *, void *h, char *buf, int size) {
  auto *host = static_cast<Host *>(h);
  int n = std::min(size, static_cast<int>(host->input.size()));
  std::memcpy(buf, host->input.data(), static_cast<size_t>(n));
  host->input.erase(0, static_cast<size_t>(n));
  return n;
}
int hostwrite(kvmodel *, void *h, char *data, int length) {
  static_cast<Host *>(h)->written.append(data, static_cast<size_t>(length));
  return 0;
}
// Reads the value as an integer whatever the type says, so tests may pass integer items only.
// label and type keep the last item, while written gathers them all without a separator.
int hostto(void *, void *h, const char *label, int type, void *value) {
  auto *host = static_cast<Host *>(h);
  host->label = label;
  host->type = type;
  host->written += std::to_string(static_cast<kvvalue *>(value)->i);
  return host->result;
}
int hostfrom(kvcbstream *cbs, void *h, const char *, int, void *) {
  auto *host = static_cast<Host *>(h);
  return host->answer ? host->answer(cbs) : 0;
}

// Spells a name in the form the driver accepts, both pointers in hexadecimal without a prefix, but
// without handing the pair over. A model can open the result only if the pair became known some
// other way.
std::string hexname(void *fn, void *value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "cb:%llx/%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(fn)),
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(value)));
  return buf;
}

// A name the host hands to its model: only those open from a model.
std::string cbname(void *fn, Host *host) {
  // 64 bytes hold any such name: with 64-bit pointers it takes at most 3 + 16 + 1 + 16 characters
  // and the final nul.
  char buf[64];
  EXPECT_EQ(KVDAcb_makename(buf, sizeof buf, fn, host), static_cast<int>(hexname(fn, host).size()));
  return buf;
}

using CbTest = kvtest::BinaryDriverTest;

// The name with a slash has the right form but a pair nobody handed over; it draws the same
// message as the malformed ones.
TEST_F(CbTest, BadNamesAreRefusedWithTheDriverMessage) {
  for (const char *name : {"cb:", "cb:0", "cb:ffffffffffffffff", "cb:xyz", "cb:41414141/1234", "cb:foo"}) {
    std::string out = messages([&] { EXPECT_LT(kvopenfile(ctx(), F_INPUT, name), 0); });
    EXPECT_NE(out.find("callback name must be: fct_ptr/info_ptr"), std::string::npos) << name << out;
  }
}

TEST_F(CbTest, AModelNamesOnlyCallbacksTheHostHandedOver) {
  Host host, other;
  host.input = "abc";
  void *fn = reinterpret_cast<void *>(hostread);
  const std::string made = hexname(fn, &host);
  auto opens = [&](kvexecctx *c, const std::string &name) {
    // messages() only swallows the driver's error text here. A stream that did open is closed
    // again, so that one probe doesn't affect the next.
    int n = -1;
    messages([&] { n = kvopenfile(c, F_INPUT | F_BINARY, name.c_str()); });
    if (n >= 0) kvclosefile(c, F_INPUT);
    return n >= 0;
  };
  // Must come before the open with a null context: that one makes the pair known, after which the
  // model's own open of the same name succeeds.
  EXPECT_FALSE(opens(ctx(), made));
  EXPECT_TRUE(opens(nullptr, made));  // the host's own open hands the pair over
  EXPECT_TRUE(opens(ctx(), made));
  EXPECT_FALSE(opens(ctx(), hexname(fn, &other)));  // the same function, another value
  char buf[8];
  // The buffer is too short on purpose. The return value is still the full length, and the pair
  // counts as handed over although its name was cut, as the open of the complete name shows.
  EXPECT_EQ(KVDAcb_makename(buf, sizeof buf, fn, &other), static_cast<int>(hexname(fn, &other).size()));
  EXPECT_EQ(std::string(buf), hexname(fn, &other).substr(0, 7));  // cut as snprintf cuts
  EXPECT_TRUE(opens(ctx(), hexname(fn, &other)));
  EXPECT_EQ(KVDAcb_makename(buf, sizeof buf, nullptr, &other), -1);
}

TEST_F(CbTest, TheHostsDefaultStreamNameMayBeNamedByItsModel) {
  Host host;
  const std::string name = hexname(reinterpret_cast<void *>(hostwrite), &host);
  ASSERT_EQ(KVDAsetdefstream(model_, F_OUTPUT, name.c_str()), 0);
  // The first open has to give stream 1, the second, by explicit name, a number from 3 up. Both
  // reach the same host, hence "xy".
  ASSERT_EQ(kvopenfile(ctx(), F_OUTPUT | F_BINARY, ""), 1);
  kvwrite_bytes(ctx(), "x", 1);
  kvclosefile(ctx(), F_OUTPUT);
  ASSERT_GE(kvopenfile(ctx(), F_OUTPUT | F_BINARY, name.c_str()), 3);
  kvwrite_bytes(ctx(), "y", 1);
  kvclosefile(ctx(), F_OUTPUT);
  EXPECT_EQ(host.written, "xy");
}

TEST_F(CbTest, PlainStreamsReadAndWriteThroughTheHost) {
  Host host;
  host.input = "abc";
  ASSERT_GE(kvopenfile(ctx(), F_INPUT | F_BINARY, cbname(reinterpret_cast<void *>(hostread), &host).c_str()), 0);
  // Zero-filled, so the three bytes read are nul-terminated for EXPECT_STREQ.
  char buf[8] = {};
  EXPECT_EQ(kvread_bytes(ctx(), buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "abc");
  kvclosefile(ctx(), F_INPUT);
  ASSERT_GE(kvopenfile(ctx(), F_OUTPUT | F_BINARY, cbname(reinterpret_cast<void *>(hostwrite), &host).c_str()), 0);
  kvwrite_bytes(ctx(), "xyz", 3);
  kvclosefile(ctx(), F_OUTPUT);
  EXPECT_EQ(host.written, "xyz");
}

TEST_F(CbTest, ItemsAreHandedToTheHostUntilItRefuses) {
  Host host;
  int32_t a = 7, b = 8;
  std::string name = cbname(reinterpret_cast<void *>(hostto), &host);
  EXPECT_EQ(transfer(true, name, {{"a", kInt, &a}, {"b", kInt, &b}}), 0);
  EXPECT_EQ(host.written, "78");
  EXPECT_EQ(host.label, "b");
  host.result = 1;
  // The return value counts items still pending. Refusing the first one leaves both, so 2 and not
  // 1.
  EXPECT_EQ(transfer(true, name, {{"a", kInt, &a}, {"b", kInt, &b}}), 2);
}

class CbReadTest : public CbTest {
 protected:
  Host host;
  // Each call hands the pair of hostfrom and this test's host over, so the name opens from the
  // model.
  std::string name() { return cbname(reinterpret_cast<void *>(hostfrom), &host); }
};

TEST_F(CbReadTest, AnIntegerCompletesAtItsToken) {
  int32_t a = 0;
  host.answer = [&](kvcbstream *cbs) {
    host.results.push_back(KVDAcb_sendint(cbs, 5, 1));
    // Sent after the item is complete: the call returns 2 instead of 1 and a keeps 5.
    host.results.push_back(KVDAcb_sendint(cbs, 6, 1));
    return 0;
  };
  std::vector<int> counts;
  EXPECT_EQ(transfer(false, name(), {{"a", kInt, &a}}, &counts), 0);
  EXPECT_EQ(a, 5);
  EXPECT_EQ(host.results, (std::vector<int>{1, 2}));
  EXPECT_EQ(counts[0], 1);
}

TEST_F(CbReadTest, NothingSentIsAnUnexpectedEnd) {
  int32_t a = 3;
  std::string out = messages([&] { EXPECT_EQ(transfer(false, name(), {{"a", kInt, &a}}), 1); });
  EXPECT_NE(out.find("Read error (unexpected end of file)"), std::string::npos) << out;
  EXPECT_NE(out.find("E-31: Error when reading label `a' at position 0"), std::string::npos) << out;
}

// Control code 1 opens the list and 2 closes it. The 202 sends have 0 as last argument and each
// returns 0, even the closing one, yet all 200 elements arrive.
TEST_F(CbReadTest, ListsGroupsAndSplitSends) {
  kvlist *l = list(KV_TYP_INT);
  host.answer = [&](kvcbstream *cbs) {
    host.results.push_back(KVDAcb_sendctrl(cbs, 1, 0));
    for (int k = 1; k <= 200; k++) host.results.push_back(KVDAcb_sendint(cbs, k, 0));
    host.results.push_back(KVDAcb_sendctrl(cbs, 2, 0));
    return 0;
  };
  std::vector<int> counts;
  EXPECT_EQ(transfer(false, name(), {{"l", KV_TYP_LIST | KV_TYP_INT, l}}, &counts), 0);
  EXPECT_EQ(KVDAgetlistsize(l), 200);
  EXPECT_EQ(counts[0], 200);
  for (int r : host.results) EXPECT_EQ(r, 0);
  // A bare integer without the opening and closing codes is taken as one element. It is appended
  // to the 200 already there, while counts covers this transfer alone.
  host.answer = [&](kvcbstream *cbs) { return KVDAcb_sendint(cbs, 9, 0) == 0 ? 0 : 1; };
  EXPECT_EQ(transfer(false, name(), {{"l", KV_TYP_LIST | KV_TYP_INT, l}}, &counts), 0);
  EXPECT_EQ(KVDAgetlistsize(l), 201);
  EXPECT_EQ(counts[0], 1);
}

TEST_F(CbReadTest, ArrayTuplesKeepNilIndices) {
  kvset *r = range(1, 3);
  kvarray *a = array(KV_TYP_INT | KVARR_STHASH, {r, r});
  // Codes 3 and 4 enclose an index tuple, and 0 in place of an index keeps the one from the
  // previous tuple. So (2, 1) gets 70, then (nil, 3) becomes (2, 3) and gets 80.
  host.answer = [&](kvcbstream *cbs) {
    for (int c : {1, 3}) KVDAcb_sendctrl(cbs, c, 0);
    KVDAcb_sendint(cbs, 2, 0);
    KVDAcb_sendint(cbs, 1, 0);
    KVDAcb_sendctrl(cbs, 4, 0);
    KVDAcb_sendint(cbs, 70, 0);
    for (int c : {3, 0}) KVDAcb_sendctrl(cbs, c, 0);
    KVDAcb_sendint(cbs, 3, 0);
    KVDAcb_sendctrl(cbs, 4, 0);
    KVDAcb_sendint(cbs, 80, 0);
    return KVDAcb_sendctrl(cbs, 2, 1) == 1 ? 0 : 1;
  };
  ASSERT_EQ(transfer(false, name(), {{"t", KV_TYP_ARRAY | KV_TYP_INT, a}}), 0);
  EXPECT_EQ(ints(a), (std::vector<std::vector<int>>{{2, 1, 70}, {2, 3, 80}}));
}

TEST_F(CbReadTest, BooleansFromTextAreTrueOnlyForTrue) {
  struct Case {
    const char *text;
    int expect;
  };
  for (const Case &c : {Case{"true", 1}, Case{"TRUE", 1}, Case{"yes", 0}, Case{"True", 0}}) {
    // Starts at 5, so a result of 0 or 1 shows that the item was really written. Other words give
    // 0 without any message, and only the all-lower and all-upper spellings count: "True" gives 0.
    int32_t b = 5;
    host.answer = [&](kvcbstream *cbs) { return KVDAcb_sendstring(cbs, c.text, -1, 1) == 1 ? 0 : 1; };
    EXPECT_EQ(messages([&] { EXPECT_EQ(transfer(false, name(), {{"b", kBool, &b}}), 0); }), "");
    EXPECT_EQ(b, c.expect) << c.text;
  }
  int32_t b = 5;
  host.answer = [&](kvcbstream *cbs) { return KVDAcb_sendreal(cbs, 0.0, 1) == 1 ? 0 : 1; };
  EXPECT_EQ(transfer(false, name(), {{"b", kBool, &b}}), 0);
  EXPECT_EQ(b, 0);
}

}  // namespace
