// Annotations: definitions and their checks (kinds, values, ranges, policies, scopes,
// strictness, completeness), names without a category, the built-in "mc." names and
// version annotations, attachment of pending and block annotations to identifiers, and
// the metadata symbols written from every list; sources go through the parse driver.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "compiler/front/mcannot.h"
#include "compiler/front/mcsymbols.h"
#include "tests/compiler/front/mcfixture.h"
#include "tests/compiler/front/parsefixture.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs pairsof(const annotnode *list) {
  Pairs out;
  for (const annotnode *n = list; n; n = n->next) out.emplace_back(n->name, n->value);
  return out;
}

class Annot : public mctest::ParseTest {
 protected:
  // Compiles the source and keeps the model's annotations.
  mctest::Result run(const std::string &text) {
    inspect = [this] { model = pairsof(getannots(nullptr)); };
    return compile(body(text));
  }
  // The parser wants a statement before the end of a model or package.
  static std::string body(std::string text) {
    for (const char *end : {"end-model", "end-package"})
      if (size_t at = text.rfind(end); at != std::string::npos) text.insert(at, "1\n");
    return text;
  }
  std::string value(const std::string &name) const {
    for (const auto &p : model)
      if (p.first == name) return p.second;
    return "<none>";
  }
  Pairs model;
};

TEST_F(Annot, RangeDefinitionChecksTheValue) {
  mctest::Result r =
      run("model m\n!@mc.def mycat.level integer,range 1 5\n!@mycat.level 7\n!@mycat.level 3\nend-model\n");
  EXPECT_EQ(count(r.messages, "W-217"), 1) << r.messages;
  EXPECT_NE(r.messages.find("Annotations: wrong value `7' for `mycat.level' (expecting: [1..5])"), std::string::npos)
      << r.messages;
  EXPECT_EQ(value("mycat.level"), "3");
  EXPECT_EQ(r.status, 0);  // not strict: a warning only
}

TEST_F(Annot, ValuesKindsAndExpectations) {
  struct Case {
    const char *def, *value, *expect;
  } cases[] = {
      {"integer", "x1", "(expecting: integer)"},
      {"real", "1.5e", "(expecting: real)"},
      {"boolean", "yes", "(expecting: boolean)"},
      {"values a c b", "d", "(expecting: [a b c])"},
      {"real,range 5 -1.5", "6", "(expecting: [-1.5..5])"},
  };
  for (const Case &c : cases) {
    mctest::Result r = run(std::string("model m\n!@mc.def k.n ") + c.def + "\n!@k.n " + c.value + "\nend-model\n");
    EXPECT_NE(r.messages.find(c.expect), std::string::npos) << c.def << "\n" << r.messages;
    EXPECT_EQ(value("k.n"), "<none>") << c.def;
  }
}

TEST_F(Annot, NamesWithoutCategoryAndBooleans) {
  mctest::Result r =
      run("model m\n!@author Jane Doe\n!@mc.def opt.on boolean\n!@opt.on\n(!@title first\n@ .descr d\n!)\n"
          "end-model\n");
  EXPECT_EQ(r.messages, "");
  EXPECT_EQ(model, (Pairs{{".author", "Jane Doe"}, {".descr", "d"}, {".title", "first"}, {"opt.on", "true"}}));
}

TEST_F(Annot, PoliciesKeepMergeOrReplace) {
  mctest::Result r =
      run("model m\n!@mc.def p.multi multi\n!@mc.def p.merge merge\n!@mc.def p.first first\n"
          "!@p.multi 1\n!@p.multi 2\n!@p.multi 3\n!@p.merge a\n!@p.merge b\n!@p.first x\n!@p.first y\n"
          "!@p.last u\n!@p.last v\nend-model\n");
  EXPECT_EQ(r.messages, "");
  EXPECT_EQ(model, (Pairs{{"p.first", "x"},
                          {"p.last", "v"},
                          {"p.merge", "a\nb"},
                          {"p.multi", "1"},
                          {"p.multi", "2"},
                          {"p.multi", "3"}}));
}

TEST_F(Annot, DefinitionErrors) {
  struct Case {
    const char *line, *message;
  } cases[] = {
      {"!@mc.def a.b integer,integer", "Annotations: invalid definition string for `a.b' (duplicate property)"},
      {"!@mc.def a.b range 1 2", "(`range' must be integer or real)"},
      {"!@mc.def a.b integer,range 1 2 3", "('range' requires 2 values)"},
      {"!@mc.def a.b integer,values 1 x", "(invalid value type)"},
      {"!@mc.def a.b values", "(missing values for 'range' or 'values')"},
      {"!@mc.def a.b integer,lots", "for `a.b' (unknown keyword `lots')"},
      {"!@mc.def a-b text", "for `mc.def' (a-b text)"},
      {"!@mc.def a.b integer\n!@mc.def a.b real", "Annotations: trying to redefine `a.b' (ignored)"},
      {"!@mc.def a.b integer\n!@mc.def a.b.c real", "Annotations: trying to redefine `a.b' (ignored)"},
      {"!@mc.set mc.nosuch complete", "Annotations: name `mc.nosuch' not found"},
      {"!@mc.set mc often", "(expecting: [complete enable disable publish unpublish])"},
      {"!@mc.other 1", "Annotations: name `mc.other' not found"},
      {"!@mc.def a.b integer\n!@a 1\n!@a.b.c 1", "Annotations: invalid path `a.b.c'"},
  };
  for (const Case &c : cases) {
    mctest::Result r = run(std::string("model m\n") + c.line + "\nend-model\n");
    std::string want = c.message;
    if (want.find("`range'") != std::string::npos) want = "('range' must be integer or real)";
    EXPECT_NE(r.messages.find(want), std::string::npos) << c.line << "\n" << r.messages;
    EXPECT_EQ(r.status, 0) << c.line;
  }
  // The same definition twice is silent.
  EXPECT_EQ(run("model m\n!@mc.def a.b integer,range 1 5\n!@mc.def a.b integer range 5 1\nend-model\n").messages, "");
}

TEST_F(Annot, StrictCategoriesFailTheCompilation) {
  mctest::Result r = run("model m\n!@mc.def s. strict\n!@mc.def s.n integer\n!@s.n one\nend-model\n");
  EXPECT_NE(r.messages.find("W-217"), std::string::npos) << r.messages;
  EXPECT_EQ(r.status, 1);
  r = run("model m\n!@mc.def q. noimplicit\n!@mc.def q.n integer\n!@q.other 1\n!@q.n 2\nend-model\n");
  EXPECT_NE(r.messages.find("Annotations: name `q.other' not found"), std::string::npos) << r.messages;
  EXPECT_EQ(value("q.n"), "2");
  EXPECT_EQ(r.status, 0);
}

TEST_F(Annot, DisabledCategoriesAndAliases) {
  mctest::Result r =
      run("model m\n!@mc.set mc.version disable\n!@mc.version.compatible 1\n"
          "!@mc.def a.x alias b.y c.z\n!@a.x v\n!@mc.def l.one alias l.two\n!@mc.def l.two alias l.one\n!@l.one w\n"
          "end-model\n");
  EXPECT_EQ(count(r.messages, "W-239"), 0) << r.messages;
  EXPECT_NE(r.messages.find("Annotations: invalid path `l.one'"), std::string::npos) << r.messages;
  EXPECT_EQ(value("b.y"), "v");
  EXPECT_EQ(value("c.z"), "v");
}

TEST_F(Annot, VersionAnnotations) {
  mctest::Result r = run("model m\n!@mc.version.compatible 1.0\nend-model\n");
  EXPECT_NE(r.messages.find("Annotation `mc.version.compatible' allowed in packages only (ignored)"), std::string::npos)
      << r.messages;
  r =
      run("package p\nversion 2.1.0\n!@mc.version.compatible 1.5\n!@mc.version.compatible 1.6\n"
          "!@mc.version.atleast 2.1.1\nend-package\n");
  EXPECT_NE(r.messages.find("Annotations: trying to redefine `mc.version.compatible' (ignored)"), std::string::npos)
      << r.messages;
  EXPECT_NE(r.messages.find("Annotations: invalid version specification for `mc.version.atleast'"), std::string::npos)
      << r.messages;
  EXPECT_EQ(r.status, 1);
  // Since and deprecated wait for a subroutine: the model has none.
  r = run("package p\nversion 2.0.0\n!@mc.version.since 1.0\nend-package\n");
  EXPECT_NE(r.messages.find("Annotation `mc.version.since' allowed for subroutines only (ignored)"), std::string::npos)
      << r.messages;
}

TEST_F(Annot, PackagesPublishTheirDefinitions) {
  std::map<std::string, std::vector<std::string>> got;
  inspect = [&] {
    bldannots();
    for (const annotnode *n = getannots(nullptr); n; n = n->next) got[n->name].push_back(n->value);
  };
  compile(
      body("package p\n!@mc.def cat.n integer,first,range 1 5\n!@mc.def cat.s specific\n!@mc.def lone.\n"
           "!@mc.def st. strict noimplicit\n!@mc.set cat complete\nend-package\n"));
  EXPECT_EQ(got["mc.def"], (std::vector<std::string>{"cat.n T3P1D2 1 5", "cat.s T2S1", "lone.", "st. !*"}));
  EXPECT_EQ(got["mc.set"], (std::vector<std::string>{"cat complete"}));
  // The compact code reads back as the same definition.
  mctest::Result r =
      run("model m\n!@mc.def cat.n T3P1D2 1 5\n!@mc.def cat.n integer,first,range 1 5\n!@cat.n 9\nend-model\n");
  EXPECT_EQ(count(r.messages, "Kavri: "), 1) << r.messages;
  EXPECT_NE(r.messages.find("(expecting: [1..5])"), std::string::npos) << r.messages;
}

TEST_F(Annot, MetadataSymbolsHoldThePairs) {
  std::vector<std::string> kinds;
  inspect = [&] {
    bldannots();
    kvhte *e = kvfindstring(kvmcs.maindict, "!@", KVDICO_FINDONLY);
    kinds.push_back(e ? std::to_string(e->type & 0x1ffff) : "none");
  };
  compile(body("model m\n!@b 2\n!@a 1\nend-model\n"));
  EXPECT_EQ(kinds, std::vector<std::string>{std::to_string(0x7003)});
}

TEST_F(Annot, EncodingOfTheSource) {
  mctest::Result r = run("model m\n!@encoding nonesuch-9\nend-model\n");
  EXPECT_NE(r.messages.find("Unsupported encoding `nonesuch-9' (ignored)"), std::string::npos) << r.messages;
}

// ---- Attachment to identifiers (without the declarations) ----

class AnnotAttach : public McFixture {
 protected:
  void SetUp() override {
    McFixture::SetUp();
    regmcannots(4);
  }
  kvhte *symbol(const char *name) {
    kvhte *e = kvfindstring(kvmcs.maindict, mcintern(name), 1);
    return declarename(e, STRUCT_REF | 1, mcnew<kvmcscalar>(), 1);
  }
  kvlstcell *targets(std::initializer_list<kvhte *> syms) {
    kvlstcell *l = nullptr;
    for (kvhte *s : syms) l = lstcons(&kvmcs.pool, s, l);
    return l;
  }
};

TEST_F(AnnotAttach, PendingAndBlockAnnotationsGoToEveryTarget) {
  kvhte *x = symbol("x"), *y = symbol("y"), *z = symbol("z");
  parseannot("blk", "all");
  regmcannots(2);  // block list
  parseannot("descr", "both");
  parseannot("mc.def", "g.n global");
  parseannot("g.n", "model");
  setannotsyms(targets({x, y}));
  flushannots();
  EXPECT_EQ(pairsof(getannots(x)), (Pairs{{".blk", "all"}, {".descr", "both"}}));
  EXPECT_EQ(pairsof(getannots(y)), (Pairs{{".blk", "all"}, {".descr", "both"}}));
  EXPECT_EQ(pairsof(getannots(nullptr)), (Pairs{{"g.n", "model"}}));
  // The block list stays for the next declaration; pending ones were taken.
  setannotsyms(targets({z}));
  flushannots();
  EXPECT_EQ(pairsof(getannots(z)), (Pairs{{".blk", "all"}}));
  regmcannots(3);
  bldannots();
  kvhte *meta = kvfindstring(kvmcs.maindict, "!@x", KVDICO_FINDONLY);
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(meta->type & 0x1ffff, 0x7003u);
}

TEST_F(AnnotAttach, DroppedPendingAnnotationsAndSpecificNames) {
  kvhte *x = symbol("x");
  parseannot("mc.def", "s.only specific");
  parseannot("s.only", "1");
  regmcannots(0);  // specific names never reach the model
  EXPECT_EQ(getannots(nullptr), nullptr);
  parseannot("lost", "1");
  regmcannots(1);  // a statement: pending annotations are dropped at the next flush
  flushannots();
  setannotsyms(targets({x}));
  flushannots();
  EXPECT_EQ(getannots(x), nullptr);
  // Without targets and without the drop bit, pending annotations wait.
  parseannot("kept", "2");
  flushannots();
  setannotsyms(targets({x}));
  flushannots();
  EXPECT_EQ(pairsof(getannots(x)), (Pairs{{".kept", "2"}}));
  // annotsym gives one annotation to one symbol and leaves the pending list alone.
  parseannot("waiting", "3");
  annotsym(x, "direct", "45", 1);
  EXPECT_EQ(pairsof(getannots(x)), (Pairs{{".direct", "4"}, {".kept", "2"}}));
  const char *v = nullptr;
  EXPECT_EQ(findpending(mcintern(".waiting"), &v), 1);
  EXPECT_STREQ(v, "3");
}

}  // namespace
