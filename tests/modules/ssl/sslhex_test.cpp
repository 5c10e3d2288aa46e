// kvssl's hex decoder: digit pairs of either case across blanks, lines and calls, and the
// refusal of any other character.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/ssl/sslmod.h"

namespace {

struct Decoded {
  bool ok;
  std::string bytes;
  short pending;
};

// Decodes the pieces one after the other with one decoder.
Decoded decode(const std::vector<std::string> &pieces) {
  sslhexdecoder d{};
  std::string out(64, '\0');
  int n = 0;
  for (const std::string &p : pieces)
    if (!sslhexdecode(&d, p.data(), static_cast<int>(p.size()), out.data(), &n)) return {false, "", d.pending};
  return {true, out.substr(0, static_cast<size_t>(n)), d.pending};
}

TEST(SslHexDecode, PairsAcrossBlanksLinesAndCalls) {
  struct Case {
    std::vector<std::string> pieces;
    Decoded expected;
  };
  const Case cases[] = {
      {{"0 0\nF f"}, {true, std::string("\x00\xff", 2), 0}},
      {{"4b61", "767269"}, {true, "Kavri", 0}},
      {{"4", "1\t4", "2"}, {true, "AB", 0}},
      {{"414"}, {true, "A", 1}},
      {{""}, {true, "", 0}},
      {{"41", "4g"}, {false, "", 1}},
      {{"0x41"}, {false, "", 1}},
  };
  for (const Case &k : cases) {
    const Decoded got = decode(k.pieces);
    EXPECT_EQ(got.ok, k.expected.ok) << k.pieces[0];
    if (got.ok) EXPECT_EQ(got.bytes, k.expected.bytes) << k.pieces[0];
    EXPECT_EQ(got.pending, k.expected.pending) << k.pieces[0];
  }
}

}  // namespace
