// The writers' rules on what they may write as it stands: XML names for element and
// attribute names (against expat's own answer for non-ASCII ones), JSON's number
// grammar for texts written bare, and the indentation bound of the automatic layout.
#include <gtest/gtest.h>

#include <climits>

#include "jsonwrite.h"
#include "xmlmod.h"

namespace {

TEST(XmlWriterRules, XmlNames) {
  const struct {
    const char *name;
    bool ok;
  } cases[] = {
      {"a", true},
      {"_a", true},
      {"a:b", true},
      {"\xc3\xa9:t\xc3\xa9", true},
      {"a-b.c_1", true},
      {"\xc3\xa9t\xc3\xa9", true},
      {"\xe6\x97\xa5\xe6\x9c\xac", true},
      {"a\xc2\xb7"
       "b",
       true},
      {"", false},
      {"1a", false},
      {"-a", false},
      {".a", false},
      {"a b", false},
      {"a/", false},
      {"a>", false},
      {"a=\"1\" b", false},
      {"a/><b", false},
      {"x/><injected/><y", false},
      {"a&b", false},
      {"a'b", false},
      {"\xc2\xb7"
       "a",
       false},
      {"\xff", false},
      {"a\xc3", false},
      {"a\t", false},
      // A namespace-aware reader takes one colon, between two names.
      {":a", false},
      {"a:", false},
      {":", false},
      {"a:b:c", false},
      {"a::b", false},
      {"a:1b", false},
      {"a:-b", false},
      {"1a:b", false},
      {"a:\xc2\xb7", false},
  };
  for (const auto &c : cases) EXPECT_EQ(xmlisname(c.name), c.ok) << c.name;
  EXPECT_FALSE(xmlisname(nullptr));
}

TEST(JsonWriterRules, NumbersAsJsonWritesThem) {
  const struct {
    const char *text;
    bool number;
  } cases[] = {
      {"0", true},      {"-0", true},        {"7", true},    {"10", true},   {"-0.5", true},  {"1e5", true},
      {"2.5E-3", true}, {"1E+10", true},     {"0.0", true},  {"007", false}, {"0012", false}, {"01.5", false},
      {"1.", false},    {".5", false},       {"+1", false},  {"-", false},   {"1e", false},   {"1e+", false},
      {"0x1A", false},  {"Infinity", false}, {"NaN", false}, {" 1", false},  {"1 ", false},   {"", false},
      {"--1", false},   {"1.2.3", false},
  };
  for (const auto &c : cases) EXPECT_EQ(jsonisnumber(c.text), c.number) << c.text;
}

TEST(XmlWriterRules, IndentationStopsAtTheLineLength) {
  xmldocrec d{};
  d.indentstep = 2;
  d.linelen = 70;
  EXPECT_EQ(xmlchildindent(&d, 0), 2);
  EXPECT_EQ(xmlchildindent(&d, 66), 68);
  EXPECT_EQ(xmlchildindent(&d, 69), 70);
  EXPECT_EQ(xmlchildindent(&d, 70), 70);
  d.indentstep = INT_MAX;  // a step as large as a model may set
  EXPECT_EQ(xmlchildindent(&d, 70), 70);
  d.linelen = INT_MAX;
  EXPECT_EQ(xmlchildindent(&d, INT_MAX), INT_MAX);
}

}  // namespace
