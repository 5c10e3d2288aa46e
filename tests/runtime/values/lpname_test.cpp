// The LP form of names (kvda_lpname.h): what the LP writer and kvquad write for a name an
// LP reader would cut in two or take for a keyword, and that every form reads back as its
// name, so that different names never meet in one form.
#include <gtest/gtest.h>

#include <string>

#include "kvda_lpname.h"

namespace {

std::string form_of(const std::string &name) {
  if (!kvlpname_needsform(name.data(), name.size())) return name;
  std::string form(3 * name.size(), '\0');
  form.resize(kvlpname_form(name.data(), name.size(), form.data()));
  return form;
}

// The name a form stands for: each '#' and its two digits one byte.
std::string name_of(const std::string &form) {
  std::string name;
  for (size_t i = 0; i < form.size(); i++) {
    if (form[i] == '#') {
      name += static_cast<char>(std::stoi(form.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      name += form[i];
    }
  }
  return name;
}

TEST(LpNameForm, NamesAndTheirForms) {
  const struct {
    const char *name, *form;
  } cases[] = {
      {"x", "x"},
      {"f", "f"},  // the start of a word within a section, which counts whole
      {"sem", "sem"},
      {"x(1,2)", "x(1,2)"},
      {"_C12", "_C12"},
      {"y(a.b;c,d)", "y(a.b;c,d)"},
      {"e1", "e1"},      // no number: the writer puts a blank before a name
      {"ends", "ends"},  // a keyword with more letters after it is no keyword
      {"x(-1)", "x(#2d1)"},
      {"y(a b)", "y(a#20b)"},
      {"y(a\tb)", "y(a#09b)"},
      {"m(t-shirts)", "m(t#2dshirts)"},
      {"r(a:b<c=d>e)", "r(a#3ab#3cc#3dd#3ee)"},
      {"v[1]*w^2+z/u|t\\s", "v#5b1#5d#2aw#5e2#2bz#2fu#7ct#5cs"},
      {"x#1", "x#231"},  // the mark itself, so that forms read back alone
      {"#", "#23"},
      {"end", "#65nd"},
      {"END", "#45ND"},
      {"Bounds", "#42ounds"},
      {"st", "#73t"},
      {"s.t.", "#73.t."},
      {"free", "#66ree"},
      {"Minimize", "#4dinimize"},
      {"inf", "#69nf"},
      {"b", "#62"},  // a keyword's start, which a reader takes for it where a line begins
      {"e", "#65"},
      {"G", "#47"},
      {"in", "#69n"},
      {"max", "#6dax"},
      {"s.", "#73."},

      {"stock", "stock"},
      {"endless", "endless"},
      {"9x", "#39x"},
      {".x", "#2ex"},
      {"x\x7f", "x#7f"},
      {"caf\xc3\xa9", "caf#c3#a9"},
  };
  for (const auto &c : cases) EXPECT_EQ(form_of(c.name), c.form) << c.name;
  EXPECT_FALSE(kvlpname_needsform("", 0));
}

// Every byte, first or later, alone or beside others: the form reads back as the name,
// holds only bytes a name may hold, and starts with neither a digit nor a period.
TEST(LpNameForm, EveryFormReadsBackAsItsName) {
  for (int b = 1; b < 256; b++) {
    const char c = static_cast<char>(b);
    for (const std::string &name : {std::string(1, c), std::string(1, c) + "x", "x" + std::string(1, c) + "y"}) {
      const std::string form = form_of(name);
      EXPECT_EQ(name_of(form), name) << b;
      for (size_t i = 0; i < form.size(); i++) {
        const bool mark = form[i] == '#';
        EXPECT_TRUE(mark || kvlpname_plainbyte(static_cast<unsigned char>(form[i]))) << b;
        if (mark) i += 2;
      }
      EXPECT_FALSE((form[0] >= '0' && form[0] <= '9') || form[0] == '.') << b;
    }
  }
}

}  // namespace
