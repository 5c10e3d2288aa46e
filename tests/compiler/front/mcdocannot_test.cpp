// Documentation annotations: ignored without the documentation flag; the chapter and
// section outline with its generated identifiers and warnings; the texts generated for
// routines (syntax), constants, entities and the model; type and signature texts.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "compiler/front/mcannot.h"
#include "compiler/front/mcsymbols.h"
#include "compiler/front/mctree.h"
#include "compiler/front/mctypes.h"
#include "tests/compiler/front/mcfixture.h"
#include "tests/compiler/front/parsefixture.h"

namespace {

using Annots = std::map<std::string, std::vector<std::string>>;

// Turns the linked annotation list into a map from name to values. Values that share a name stay
// in list order, so a test can check both how many there are and their sequence. A null list gives
// an empty map.
Annots collect(const annotnode *list) {
  Annots out;
  for (const annotnode *n = list; n; n = n->next) out[n->name].push_back(n->value);
  return out;
}

// Compiles whole source texts. The annotations are copied into strings inside the inspect hook, so
// the checks that run after compile() need no compiler memory.
class DocAnnot : public mctest::ParseTest {
 protected:
  // The text must end with a newline and leave the model open, because a statement `1` and the
  // end-model line are appended to it. The two flag values differ only in bit 0x2000, the
  // documentation switch.
  mctest::Result run(const std::string &text, bool doc) {
    flags = doc ? 0x2010 : 0x10;
    inspect = [this] { model = collect(getannots(nullptr)); };
    return compile(text + "1\nend-model\n");
  }
  // Reading a missing name with [] yields an empty vector, so an annotation that was not produced
  // fails its comparison instead of crashing the test.
  Annots model;
};

// The text holds an unknown name, and without the flag even that must pass without a message.
TEST_F(DocAnnot, IgnoredWithoutTheDocumentationFlag) {
  mctest::Result r = run("model m\n!@doc.id abc\n!@doc.chapter Intro\n!@doc.section before\n!@doc.nosuch x\n", false);
  EXPECT_EQ(r.messages, "");
  // The streamed text is evaluated only when the check fails, so begin() is not dereferenced on an
  // empty map.
  EXPECT_TRUE(model.empty()) << model.begin()->first;
}

// Identifiers are the doc.id prefix followed by one three-digit counter per level: the first
// chapter is abc_001, its section abc_001_001 and the subsection abc_001_001_001. The next chapter
// gives abc_002.
TEST_F(DocAnnot, OutlineIdentifiers) {
  mctest::Result r =
      run("model m\nversion 1.2.3\n!@doc.id abc\n!@doc.chapter Intro\n!@doc.p one\n!@doc.p two\n!@doc.section Sec\n"
          "!@doc.subsection Sub\n!@doc.chapter Next\n!@doc.id later\n!@doc.include f.xml\n!@doc.title T\n",
          true);
  EXPECT_EQ(r.messages, "");
  EXPECT_EQ(model["doc._chs.abc_001"], std::vector<std::string>{"Intro"});
  EXPECT_EQ(model["doc._pps.abc_001"], (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(model["doc._ses.abc_001_001"], std::vector<std::string>{"Sec"});
  EXPECT_EQ(model["doc._sus.abc_001_001_001"], std::vector<std::string>{"Sub"});
  EXPECT_EQ(model["doc._chs.abc_002"], std::vector<std::string>{"Next"});
  // A doc.id placed after a chapter is recorded as a value for that chapter. It does not replace
  // the prefix, as the include that follows is still filed under abc_002.
  EXPECT_EQ(model["doc._ids.abc_002"], std::vector<std::string>{"later"});
  EXPECT_EQ(model["doc._inc.abc_002"], std::vector<std::string>{"f.xml"});
  EXPECT_EQ(model["doc.title"], std::vector<std::string>{"T"});
  // The name and version have no annotation in the source; they come from the model header.
  EXPECT_EQ(model["doc.name"], std::vector<std::string>{"m"});
  EXPECT_EQ(model["doc.version"], std::vector<std::string>{"1.2.3"});
}

TEST_F(DocAnnot, PackagesPublishNoGeneratedNames) {
  flags = 0x2010;
  Annots got;
  // Unlike the hook in run(), this one calls bldannots() before reading the list, so the check for
  // mc.def covers what that call adds. With no doc.id the chapter identifier is the bare counter,
  // 001.
  inspect = [&] {
    bldannots();
    got = collect(getannots(nullptr));
  };
  compile("package p\n!@doc.chapter C\n!@doc.p text\n1\nend-package\n");
  EXPECT_EQ(got["doc._chs.001"], std::vector<std::string>{"C"});
  EXPECT_EQ(got["doc.ispkg"], std::vector<std::string>{"true"});
  EXPECT_EQ(got.count("mc.def"), 0u);
}

TEST_F(DocAnnot, OutlineWarnings) {
  struct Case {
    // The lines carry no final newline, since the loop adds it, and the message is only a part of
    // the expected output. The long doc.id has 33 characters and also starts with a digit, yet the
    // length message is the one expected.
    const char *lines, *message;
  } cases[] = {
      {"!@doc.section S", "Annotations: missing chapter for `doc.section'"},
      {"!@doc.chapter C\n!@doc.subsection S", "Annotations: missing chapter for `doc.subsection'"},
      {"!@doc.p text", "Annotations: missing chapter for `doc.paragraph'"},
      {"!@doc.id _x", "(expecting: non empty, not starting with '_' or a digit)"},
      {"!@doc.id 123456789012345678901234567890123", "(expecting: no more than 32 characters)"},
      {"!@doc.chapter C\n!@doc.location a b", "(expecting: non empty, no leading '_', no space)"},
      {"!@doc.relocate _r", "(expecting: no leading '_', no space)"},
      {"!@doc.unknown x", "Annotations: name `doc.unknown' not found"},
  };
  for (const Case &c : cases) {
    mctest::Result r = run(std::string("model m\n") + c.lines + "\n", true);
    EXPECT_NE(r.messages.find(c.message), std::string::npos) << c.lines << "\n" << r.messages;
    // Exactly one message per case: a refused annotation must not set off further warnings.
    EXPECT_EQ(count(r.messages, "Kavri: "), 1) << c.lines << "\n" << r.messages;
  }
}

// ---- Generated texts (without the declarations) ----

class DocGen : public McFixture {
 protected:
  // The base SetUp() has to run first, because it starts the compilation whose flags are changed
  // here.
  void SetUp() override {
    McFixture::SetUp();
    kvmcs.compflags |= MCF_DOC;
    regmcannots(4);
    regdocannots();
  }
  // A routine of the given result with named parameters and their signature.
  kvhte *routine(const char *name, uint32_t result, std::vector<const char *> params, const char *sig) {
    auto *rec = mcnew<kvmcproc>();
    // The count is narrowed to eight bits, so a routine built here can have at most 255
    // parameters.
    rec->nbparams = static_cast<uint8_t>(params.size());
    rec->signature = mcintern(sig);
    // lstcons puts each new cell at the front, so walking the names backwards leaves the list in
    // declaration order, matching the signature.
    for (auto it = params.rbegin(); it != params.rend(); ++it) {
      auto *local = mcnew<kvmclocal>();
      local->name = mcintern(*it);
      rec->params = lstcons(&kvmcs.pool, local, rec->params);
    }
    kvhte *e = kvfindstring(kvmcs.maindict, mcintern(name), 1);
    return declarename(e, STRUCT_ROUTINE | result, rec, 1);
  }
  std::vector<std::string> values(kvhte *sym, const char *name) { return collect(getannots(sym))[name]; }
};

// A result of 0 makes a procedure, and without parameters the parentheses are dropped. The last
// argument of docroutine() adds doc.reqmt. In the third signature, `Es` belongs to s and `A!S!I.r`
// to l: the index set S appears by name and the unnamed index as `range`.
TEST_F(DocGen, RoutineSyntax) {
  kvhte *f = routine("f", MCT_STRING, {"a", "b"}, "ir");
  docroutine(f, "f", 0);
  EXPECT_EQ(values(f, "doc.syntax"), std::vector<std::string>{"function f(a:integer, b:real):string"});
  kvhte *p = routine("p", 0, {}, "");
  docroutine(p, "p", 1);
  EXPECT_EQ(values(p, "doc.syntax"), std::vector<std::string>{"procedure p"});
  EXPECT_EQ(values(p, "doc.reqmt"), std::vector<std::string>{"true"});
  kvhte *g = routine("g", MCT_INT, {"s", "l"}, "EsA!S!I.r");
  docroutine(g, "g", 0);
  EXPECT_EQ(values(g, "doc.syntax"),
            std::vector<std::string>{"function g(s:set of string, l:array(S,range) of real):integer"});
}

// The written syntax is still pending when docroutine() runs and reaches f only through the flush.
// A generated text would show up as a second value and break the comparison.
TEST_F(DocGen, ExplicitSyntaxWins) {
  kvhte *f = routine("f", MCT_STRING, {"a"}, "i");
  parseannot("doc.syntax", "f(a)");
  docsyntaxcheck(1);
  docroutine(f, "f", 0);
  setannotsyms(lstcons(&kvmcs.pool, f, nullptr));
  flushannots();
  EXPECT_EQ(values(f, "doc.syntax"), std::vector<std::string>{"f(a)"});
}

TEST_F(DocGen, LocationsGoWithGeneratedEntries) {
  parseannot("doc.chapter", "C");
  kvhte *f = routine("f", 0, {}, "");
  docroutine(f, "f", 0);
  EXPECT_EQ(values(f, "doc.loc"), std::vector<std::string>{"001"});
  // The new location applies to entries documented from here on. It outlasts the two constants and
  // reaches v, while f keeps 001 from the chapter.
  parseannot("doc.relocate", "elsewhere");
  kvhte *c = kvfindstring(kvmcs.maindict, mcintern("c"), 1);
  docconst(c, "doc.const", mkexp_int(42));
  EXPECT_EQ(values(c, "doc.const"), std::vector<std::string>{"42"});
  kvhte *r = kvfindstring(kvmcs.maindict, mcintern("r"), 1);
  docconst(r, "doc.const", mkexp_real(2.5));
  EXPECT_EQ(values(r, "doc.const"), std::vector<std::string>{"2.5"});
  kvhte *v = kvfindstring(kvmcs.maindict, mcintern("v"), 1);
  declarename(v, STRUCT_REF | MCT_MPVAR, mcnew<kvmcscalar>(), 1);
  docentity(v, "v", 0);
  EXPECT_EQ(values(v, "doc.type"), std::vector<std::string>{"mpvar"});
  EXPECT_EQ(values(v, "doc.loc"), std::vector<std::string>{"elsewhere"});
}

TEST_F(DocGen, ConstantSetsListsAndRanges) {
  auto str = [](const char *t) { return mkexp_str(mcintern(t)); };
  // Elements are chained last first, so the list b, a must print as 'a','b'.
  kvlstcell *elems = lstcons(&kvmcs.pool, str("b"), lstcons(&kvmcs.pool, str("a"), nullptr));
  kvhte *s = kvfindstring(kvmcs.maindict, mcintern("s"), 1);
  docconst(s, "doc.const", mkexp_constset(EXT_STRING, elems, 0));
  kvhte *l = kvfindstring(kvmcs.maindict, mcintern("l"), 1);
  kvlstcell *items = lstcons(&kvmcs.pool, mkexp_int(3), lstcons(&kvmcs.pool, mkexp_real(1.5), nullptr));
  docconst(l, "doc.const", mkexp_constlist(EXT_REAL, items));
  kvhte *r = kvfindstring(kvmcs.maindict, mcintern("r"), 1);
  docconst(r, "doc.const", mkexp_const_rngset(mkexp_int(2), mkexp_int(7), 0));
  kvhte *big = kvfindstring(kvmcs.maindict, mcintern("big"), 1);
  kvlstcell *many = nullptr;
  // Written in full, this list would take 501 characters: 100 numbers of four digits, 99 commas
  // and two brackets. The text must therefore be cut to at most 259 characters, with the dots
  // included.
  for (int i = 0; i < 100; ++i) many = lstcons(&kvmcs.pool, mkexp_int(1000 + i), many);
  docconst(big, "doc.const", mkexp_constlist(EXT_INT, many));
  EXPECT_EQ(values(s, "doc.const"), std::vector<std::string>{"{'a','b'}"});
  EXPECT_EQ(values(l, "doc.const"), std::vector<std::string>{"[1.5,3]"});
  EXPECT_EQ(values(r, "doc.const"), std::vector<std::string>{"2..7"});
  std::string text = values(big, "doc.const").at(0);
  EXPECT_EQ(text.substr(0, 11), "[1000,1001,");
  EXPECT_EQ(text.substr(text.size() - 3), "...");
  EXPECT_LE(text.size(), 259u);
}

TEST_F(DocGen, RecordFieldsOfTypesAndEntities) {
  auto *t = mcnew<kvmctype>();
  t->flags = MCTF_KAVRI;
  t->structure = STRUCT_RECORD;
  t->count = 3;
  // The type record keeps a pointer to this array, and static storage keeps it valid until
  // TearDown(), after the test body has returned. The second field, b, is private and must be
  // absent from the field texts.
  static uint32_t types[] = {MCT_INT, MCK_PRIVATE | MCT_REAL, MCT_STRING};
  t->w2.fieldtypes = types;
  // Names are added at the front, so c, b, a yields a, b, c, in step with the array of types.
  for (const char *f : {"c", "b", "a"})
    t->w1.fieldnames = lstcons(&kvmcs.pool, const_cast<char *>(mcintern(f)), t->w1.fieldnames);
  kvhte *rec = kvfindstring(kvmcs.maindict, mcintern("%00a"), 1);
  rec->type = STRUCT_USRTYPE | MCT_UNREG;
  rec->value.ptr = t;
  int code = findtypnum(rec);
  // An assertion that stops the test, because the code is combined into the type words below.
  ASSERT_GE(code, 10);
  kvhte *td = kvfindstring(kvmcs.maindict, mcintern("td"), 1);
  td->type = STRUCT_USRTYPE | static_cast<uint32_t>(code);
  doctypedef(td, "td");
  EXPECT_EQ(values(td, "doc.typedef"), std::vector<std::string>{"record"});
  EXPECT_EQ(values(td, "doc.recfldtype"), (std::vector<std::string>{"a integer", "c string"}));
  kvhte *v = kvfindstring(kvmcs.maindict, mcintern("v"), 1);
  declarename(v, STRUCT_REF | static_cast<uint32_t>(code), mcnew<kvmcscalar>(), 1);
  docentity(v, "v", 0);
  EXPECT_EQ(values(v, "doc.type"), std::vector<std::string>{"record"});
  EXPECT_EQ(values(v, "doc.recfldtype"), (std::vector<std::string>{"a integer", "c string"}));
}

// Type definitions other than records give their type text; a problem type joins its
// components with " and "; required entities are marked.
TEST_F(DocGen, TypeDefinitionsAndRequiredEntities) {
  kvhte *sets = kvfindstring(kvmcs.maindict, mcintern("names"), 1);
  // The mask keeps only the type bits, so nothing else from the new set type mixes with the
  // STRUCT_USRTYPE structure.
  sets->type = STRUCT_USRTYPE | (newsettype(MCT_STRING, 0) & MCK_TYPEMASK);
  doctypedef(sets, "names");
  EXPECT_EQ(values(sets, "doc.typedef"), std::vector<std::string>{"set of string"});

  kvhte *mp = kvfindstring(kvmcs.maindict, "mpproblem", 1);
  mp->type = STRUCT_USRTYPE | MCT_UNREG;
  auto *mprec = mcnew<kvmctype>();
  mprec->flags = 0x171;
  mprec->structure = STRUCT_PROBLEM;
  mprec->name = mcintern("mpproblem");
  mprec->owner = mp;
  mp->value.ptr = mprec;
  kvhte *t = kvfindstring(kvmcs.maindict, "T", 1);
  t->type = STRUCT_USRTYPE | MCT_UNREG;
  auto *trec = mcnew<kvmctype>();
  trec->flags = 0x130;
  trec->name = mcintern("T");
  trec->owner = t;
  t->value.ptr = trec;
  // The components are listed with mpproblem first, and the text joins them in that same order.
  uint32_t both = newprobtype(lstcons(&kvmcs.pool, mp, lstcons(&kvmcs.pool, t, nullptr)));
  kvhte *pb = kvfindstring(kvmcs.maindict, mcintern("pb"), 1);
  pb->type = STRUCT_USRTYPE | (both & MCK_TYPEMASK);
  doctypedef(pb, "pb");
  EXPECT_EQ(values(pb, "doc.typedef"), std::vector<std::string>{"mpproblem and T"});

  kvhte *v = kvfindstring(kvmcs.maindict, mcintern("v"), 1);
  declarename(v, STRUCT_REF | MCT_REAL, mcnew<kvmcscalar>(), 1);
  docentity(v, "v", 1);
  EXPECT_EQ(values(v, "doc.type"), std::vector<std::string>{"real"});
  EXPECT_EQ(values(v, "doc.reqmt"), std::vector<std::string>{"true"});
}

TEST_F(DocGen, ModelTextsAndModelAnnotationNames) {
  kvmcs.modelname = mcintern("pkg");
  // The version packs three digits per lower part: 2 * 1000000 + 3 * 1000 + 4 reads as 2.3.4.
  kvmcs.modelversion = 2003004;
  kvmcs.compflags |= MCF_PACKAGE;
  docmodel();
  Annots model = collect(getannots(nullptr));
  EXPECT_EQ(model["doc.version"], std::vector<std::string>{"2.3.4"});
  EXPECT_EQ(model["doc.name"], std::vector<std::string>{"pkg"});
  EXPECT_EQ(model["doc.ispkg"], std::vector<std::string>{"true"});
  EXPECT_EQ(isdocmodannot("doc.xmlroot"), 1);
  EXPECT_EQ(isdocmodannot("doc.descr"), 0);
}

// Runs without the fixture, so these text functions have to work with no compilation set up.
// Between bars stands a type name, `Li` is a list of integer and `*` becomes the closing dots.
TEST(DocText, SignatureTexts) {
  char buf[128];
  int pos = 0;
  docsigtext(buf, sizeof buf, &pos, "ir|mytype|Li*");
  EXPECT_STREQ(buf, "(integer,real,mytype,list of integer,...)");
  // pos is the write offset that the calls advance, so it returns to 0 before each new text.
  pos = 0;
  // Clears the previous text, so the check also holds if an empty signature writes nothing to the
  // buffer.
  buf[0] = 0;
  docsigtext(buf, sizeof buf, &pos, "");
  EXPECT_STREQ(buf, "");
  pos = 0;
  doctypename(buf, sizeof buf, &pos, 9, 1);
  EXPECT_STREQ(buf, "reference");
}

}  // namespace
