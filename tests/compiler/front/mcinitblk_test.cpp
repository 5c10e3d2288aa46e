// Initialisation blocks and inline initialisation: the block call with its argument
// word, descriptors and labels, the constants refused when reading, the packed form of
// large blocks, and inline initialisation cell by cell with its count check.
#include <gtest/gtest.h>

#include <string>

#include "compiler/front/mcbuild.h"
#include "compiler/front/mcnamespace.h"
#include "compiler/front/mcstmts.h"
#include "compiler/front/mcsymbols.h"
#include "tests/compiler/front/stmtfixture.h"

namespace {

class Init : public mctest::StmtTest {};

TEST_F(Init, BlockCallCarriesWordDescriptorLabelAndValue) {
  mctest::Result r;
  std::string got = body("initialisations to \"out.txt\"\nMAX_INT\nend-initialisations", &r);
  EXPECT_EQ(r.messages, "");
  // Word: direction 1 << 12 | one item; descriptor: scalar structure with the type.
  EXPECT_NE(got.find("block{intcall124(MAX_INT,\"MAX_INT\",4097,\"out.txt\",4097)}"), std::string::npos) << got;
  body("initialisations from \"in.txt\"\nMAX_INT\nend-initialisations", &r);
  EXPECT_NE(r.messages.find("for `initialisations' (constants cannot be used here)"), std::string::npos) << r.messages;
  EXPECT_NE(r.status, 0);
  body("initialisations from 3\nMAX_INT\nend-initialisations", &r);
  EXPECT_NE(r.messages.find("E-126"), std::string::npos) << r.messages;
}

TEST_F(Init, RecordItemsListTheirFieldsAndNestedRecordsAfterThem) {
  mctest::Result r;
  std::string got = body(
      "declarations\nP = record\nx: real\nend-record\nR = record\na: integer\np: P\nend-record\n"
      "v: R\nend-declarations\ninitialisations to \"f\"\nv\nend-initialisations",
      &r);
  EXPECT_EQ(r.messages.find("E-"), std::string::npos) << r.messages;
  // Word: 5 member descriptors << 17 | direction 1 << 12 | one item; item descriptor: R
  // (code 11) as a scalar with its list at word 1 (after the one item) << 22. R's list: 2
  // fields, a (integer, index 0) and p (P = code 10, index 1, whose list follows its
  // descriptor directly: 1 << 22); P's list: 1 field, x (real, index 0). The terms show
  // the arguments last first.
  std::string item = std::to_string(0x1000 | 11 | 1 << 22);
  std::string fieldp = std::to_string(10 | 1 << 12 | 1 << 22);
  std::string expect = "intcall124(2,1," + fieldp + ",1,2,place(v),\"v\"," + item + ",\"f\"," +
                       std::to_string(5 << 17 | 1 << 12 | 1) + ")";
  EXPECT_NE(got.find(expect), std::string::npos) << got;
}

TEST_F(Init, ThirtyDescriptorsArePacked) {
  std::string got = run([] {
    kvlstcell *items = nullptr;
    for (int n = 0; n < 30; ++n) {
      kvhte *s = global("x", STRUCT_REF | EXT_INT, mcnew<kvmcscalar>());
      items = lstcons(&kvmcs.pool, init_item_named(s, nullptr, mkexp_str(mcintern("x"))), items);
    }
    appendstat_blk(mkinit(0, mkexp_str(mcintern("f")), items));
    appendstat_blk(mkinit(0, mkexp_str(mcintern("f")), items->next));
  });
  // The packed list (last item first) follows the word and the file; the word has no
  // item count.
  EXPECT_EQ(got.substr(0, 31), "intcall124([place(x),\"x\",4097,p") << got;
  EXPECT_NE(got.find("\"f\",0);intcall124(place(x),\"x\",4097,"), std::string::npos) << got;
  EXPECT_NE(got.find(",\"f\",29)"), std::string::npos) << got;
}

TEST_F(Init, InlineInitialisationFillsTheCellsLastIndexFastest) {
  std::string got = run([this] {
    kvhte *S = global("S", STRUCT_SET | MCK_HASHED | EXT_STRING, mcnew<kvmcsetrec>());
    auto *a = mcnew<kvmcarray>();
    a->nbndx = 2;
    a->ndxsets = static_cast<kvhte **>(mcalloc(2 * sizeof(kvhte *)));
    a->ndxsets[1] = S;  // the first index is a constant range
    kvhte *A = global("A", STRUCT_ARRAY | EXT_REAL, a);
    exprnode *range = mkexp_const_rngset(mkexp_int(1), mkexp_int(2), 1);
    exprnode *names = mkexp_constlist(EXT_STRING, list({mkexp_str(mcintern("a")), mkexp_str(mcintern("b"))}));
    EXPECT_EQ(makeilinit(mkexp_symref(A), list({range, names}),
                         list({mkexp_int(1), mkexp_int(2), mkexp_real(3.5), mkexp_int(4)})),
              0);
    EXPECT_EQ(makeilinit(mkexp_symref(A), list({range, names}), list({mkexp_int(1), mkexp_int(2), mkexp_int(3)})), 1);
    EXPECT_EQ(makeilinit(mkexp_symref(A), nullptr, list({mkexp_int(1)})), 0);
  });
  EXPECT_EQ(got, "A(\"a\",1):=1;A(\"b\",1):=2;A(\"a\",2):=3.5;A(\"b\",2):=4;A:=[1]");
  EXPECT_NE(messages.find("E-177"), std::string::npos) << messages;
  EXPECT_NE(messages.find("Incorrect number of initializers (4/3)"), std::string::npos) << messages;
  EXPECT_NE(messages.find("W-131"), std::string::npos) << messages;  // indexed by a hashed set
}

TEST_F(Init, InlineInitialisationOfAScalarIsRefused) {
  run([] {
    kvhte *x = global("x", STRUCT_REF | EXT_INT, mcnew<kvmcscalar>());
    EXPECT_EQ(makeilinit(mkexp_symref(x), nullptr, nullptr), 1);
  });
  EXPECT_NE(messages.find("for inline initialisation (only arrays, sets or lists allowed here)"), std::string::npos)
      << messages;
}

}  // namespace

namespace {

TEST_F(Init, NamespaceItemsTakeEverySuitableSymbol) {
  std::string got = run([&] {
    int index = nsregister(mcintern("ns"), 0);
    kvmcns *ns = kvmcs.nstable[index];
    auto add = [&](const char *name, uint32_t kind) {
      kvhte *e = kvfindstring(ns->dico, mcintern(name), 1);
      e->type = kind;
      e->value.ptr = mcnew<kvmcsetrec>();
    };
    add("b", STRUCT_REF | EXT_INT);
    add("a", STRUCT_REF | EXT_STRING);
    add("S", STRUCT_SET | MCK_HASHED | EXT_STRING);
    add("v", STRUCT_REF | EXT_LINEXP);  // no text form: left out
    kvhte nssym{};
    nssym.name = ns->name;
    nssym.type = MCK_NAMESPACE;
    nssym.value.ptr = ns;
    kvlstcell *items = nsinititems(&nssym, nullptr);
    ASSERT_NE(items, nullptr);
    appendstat_blk(mkinit(1, mkexp_str(mcintern("f")), items));
    kvhte empty{};
    empty.name = "none";
    empty.type = MCK_NAMESPACE;
    kvmcns other{};
    other.dico = kvnewdico(kvmcs.lexicon, 16, 5);
    empty.value.ptr = &other;
    EXPECT_EQ(nsinititems(&empty, nullptr), nullptr);
  });
  // Sets before scalars, each group in descending name order; in the argument list
  // (last first) the triple of the last item comes first.
  EXPECT_EQ(got, "intcall124(place(a),\"a\",4099,place(b),\"b\",4097,S,\"S\",12291,\"f\",4099)");
  EXPECT_NE(messages.find("E-187"), std::string::npos) << messages;
}

}  // namespace
