// kvxml's JSON string escaping: each byte class, and the split of a long value into
// output chunks, where an escape sequence is never cut and the resume point is exact.
#include <gtest/gtest.h>

#include <string>

#include "jsonwrite.h"

namespace {

std::string escapeall(const std::string &value, int size) {
  std::string out;
  std::string buf(static_cast<size_t>(size), '\0');
  const char *src = value.c_str();
  for (;;) {
    const int n = jsonescape(src, &src, buf.data(), size);
    EXPECT_LE(n < 0 ? -n : n, size);
    out.append(buf.data(), static_cast<size_t>(n < 0 ? -n : n));
    if (n >= 0) return out;
    EXPECT_NE(n, 0) << "no progress at size " << size;
    if (n == 0) return out;
  }
}

TEST(JsonEscape, ByteClasses) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"\x01\x07\x0b\x0e\x1f", "\\u0001\\u0007\\u000b\\u000e\\u001f"},
      {"a\"b\\c/", "a\\\"b\\\\c/"},
      {"\x7f\xc3\xa9", "\x7f\xc3\xa9"},  // DEL and bytes above 127 are copied
      {"", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(escapeall(c.in, 2048), c.out) << c.in;
}

TEST(JsonEscape, ChunksNeverCutASequence) {
  const std::string value = "ab\x01\"cd\ttail\x1f";
  const std::string whole = escapeall(value, 2048);
  // Every size from the longest sequence up gives the same text.
  for (int size = 6; size <= 30; ++size) EXPECT_EQ(escapeall(value, size), whole) << size;
  char buf[8];
  const char *src = value.c_str();
  const char *resume = nullptr;
  // "ab" fits, "\u0001" does not: two bytes written, the resume point at byte 1.
  EXPECT_EQ(jsonescape(src, &resume, buf, 7), -2);
  EXPECT_EQ(resume, src + 2);
}

}  // namespace
