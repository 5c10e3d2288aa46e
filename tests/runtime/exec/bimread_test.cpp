// The BIM reader: header checks, byte-swapped and compressed files, the end of a file,
// loader options, signed and encrypted files without the cryptography module, packages
// and their versions, symbol redefinitions, and the checks of code, debug tables and
// shared globals, on files made by the test-only BIM builder.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "kvda.h"
#include "runtime/exec/bimload.h"
#include "runtime/exec/kvinstr.h"
#include "runtime/values/arrays.h"
#include "runtime/values/problem.h"
#include "runtime/values/records.h"
#include "runtime/values/refs.h"
#include "runtime/values/sets.h"
#include "runtime/values/unions.h"
#include "support/bimbuilder.h"
#include "support/rtdir.h"

namespace {

using kvtest::BimBuilder;

// A routine: header (no locals, no arguments) then the instructions.
std::vector<uint32_t> routine(uint32_t locals, std::vector<uint32_t> body) {
  // The four header words put body[0] at code word 4. The instruction operands and debug addresses
  // used in the tests are counted from word 0, so inserting a word here would shift what they
  // name.
  std::vector<uint32_t> c = {kvhdr_word0(), kvhdr_word1(locals, 4), kvhdr_word2(0), 0};
  c.insert(c.end(), body.begin(), body.end());
  // Bodies are passed without their return. A body of three words therefore gives eight in all:
  // header in words 0 to 3, body in 4 to 6, return in word 7.
  c.push_back(KVOP_RET);
  return c;
}

// Common ground of the file tests: a builder describes a file, load() writes it and reads it back,
// and the outcome is the model pointer plus the captured error text. Each load through these
// helpers replaces `messages`, so a test checks the text before it loads again. Loaded models are
// collected in `models`, so a test that frees one itself has to take it off that list.
class BimRead : public kvtest::RuntimeDir {
 protected:
  // Writes and loads the file: the model or null; the messages in `messages`.
  kvmodel *load(BimBuilder &b, const char *options = nullptr, const std::string &file = "m.bim") {
    // EXPECT is used because gtest's ASSERT macros return without a value and so do not compile in
    // a function that returns a pointer.
    EXPECT_EQ(b.write(path(file)), 0);
    return loadfile(path(file), options);
  }
  // Takes a full path, so callers pass the name through path() first, whereas bytes() and
  // putbytes() take the bare name and do that themselves.
  kvmodel *loadfile(const std::string &file, const char *options = nullptr) {
    testing::internal::CaptureStderr();
    // The name "*" makes the loader generate a model name, such as model_1 for the first load, so
    // that files with the same internal name can be loaded side by side. Tests of naming have to
    // call KVDAloadmod directly.
    kvmodel *m = KVDAloadmodsec(file.c_str(), "*", options, nullptr, nullptr, nullptr);
    messages = testing::internal::GetCapturedStderr();
    if (m) models.push_back(m);
    return m;
  }

  std::string bytes(const std::string &file) {
    // Binary mode matters here: the tests change single bytes and cut at offsets from the end,
    // which newline translation would disturb.
    std::ifstream in(path(file), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  void putbytes(const std::string &file, const std::string &content) {
    // The stream is a temporary, destroyed at the end of the statement, so the content is flushed
    // and the file closed before a caller loads it.
    std::ofstream(path(file), std::ios::binary | std::ios::trunc) << content;
  }

  // A model with one integer and one real constant and a routine.
  BimBuilder sample() {
    // The starting point of most tests here, which then spoil or extend one aspect of it. Several
    // of them depend on its layout: integer constant N is 42, and the code is eight words long
    // with one local.
    BimBuilder b;
    b.minimal();
    b.sym("N", KVBIM_S_CONST | 1, {42});
    // A real constant takes two value words, where the integer above takes one.
    b.sym("R", KVBIM_S_CONST | 2, {0, 0x40091eb8u});
    // Pushes 7 and stores it in local 1, the only local: pushint in word 4, its operand in word 5,
    // the store in word 6.
    b.code = routine(1, {kvi_make(KVOP_PUSHINT, 2), 7, kvi_make(KVOP_STORELI, 0, 1)});
    return b;
  }

  // With KVDICO_FINDONLY an absent name gives null and is not added, which the header-only test
  // relies on.
  kvhte *symbol(kvmodel *m, const char *name) { return kvfindstring(m->dico, name, KVDICO_FINDONLY); }
};

TEST_F(BimRead, GoodFileLoadsWithItsSymbols) {
  BimBuilder b = sample();
  b.name = "first";
  kvmodel *m = load(b);
  ASSERT_NE(m, nullptr) << messages;
  EXPECT_EQ(messages, "");
  // The generated name belongs to the model, while its code block keeps the name written in the
  // file.
  EXPECT_STREQ(m->name, "model_1");
  EXPECT_STREQ(m->blocks[0].name, "first");
  EXPECT_EQ(m->nblocks, 1);
  ASSERT_NE(symbol(m, "N"), nullptr);
  EXPECT_EQ(symbol(m, "N")->value.i, 42);
  // Word 6 is the store: four header words, then pushint and its operand.
  EXPECT_EQ(m->blocks[0].code[6], kvi_make(KVOP_STORELI, 0, 1));
  EXPECT_EQ(kvhdr_block(m->blocks[0].code[2]), 0u);
}

TEST_F(BimRead, ModelNamesAndNumbers) {
  BimBuilder b = sample();
  b.name = "first";
  ASSERT_EQ(b.write(path("m.bim")), 0);
  // A null name takes the one stored in the file, "first". These calls bypass load(), whose "*"
  // would give every model a fresh name and so never cause a clash.
  kvmodel *a = KVDAloadmod(path("m.bim").c_str(), nullptr);
  kvmodel *other = KVDAloadmod(path("m.bim").c_str(), "other");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(other, nullptr);
  EXPECT_STREQ(a->name, "first");
  EXPECT_EQ(other->number, 2);
  // The same name again replaces the idle model, which gives up its number.
  kvmodel *again = KVDAloadmod(path("m.bim").c_str(), nullptr);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->number, 1);
  // The list held number 1, then number 2. Replacing the first takes it out of the front and
  // appends its successor, so `other` now leads although its number is higher. The pointer `a`
  // must not be used from here on.
  EXPECT_EQ(kvintdefs.models, other);
  EXPECT_EQ(other->next, again);
  // A model in use keeps its name: the load fails.
  again->refcount = 2;
  testing::internal::CaptureStderr();
  EXPECT_EQ(KVDAloadmod(path("m.bim").c_str(), nullptr), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Kavri: E-84: File `" + path("m.bim") +
                                                        "': model cannot be renamed.\nKavri: E-83: BIM file `" +
                                                        path("m.bim") + "' cannot be loaded.\n");
  // The raised count only imitated a user of the model, so it is put back before the fixture gets
  // the model. Only the two models still alive are handed over; the replaced one is not.
  again->refcount = 1;
  models.push_back(other);
  models.push_back(again);
}

TEST_F(BimRead, HeaderRefusals) {
  struct Case {
    const char *what;
    uint32_t kind, format, flags;
    const char *message;
  } cases[] = {
      {"package of format 6999", KVBIM_KIND_PACKAGE, 6999, KVBIM_F_RAW,
       "E-82: Wrong BIM format version (current:6999/required:7008) for file"},
      {"format 8000", KVBIM_KIND_MODEL, 8000, KVBIM_F_RAW, "E-82: Wrong BIM format version (current:8000/"},
      {"flags 64", KVBIM_KIND_MODEL, 7008, 64, "E-89: BIM file `"},
      {"kind 2", 2, 7008, KVBIM_F_RAW, "E-81: Unknown type for file"},
  };
  // Each case changes the header of an otherwise good file. The builder gets kind, format and
  // flags together, so a case that is about one of them has to give good values for the other two.
  for (const Case &c : cases) {
    BimBuilder b = sample();
    b.kind = c.kind;
    b.format = c.format;
    b.flags = c.flags;
    EXPECT_EQ(load(b), nullptr) << c.what;
    EXPECT_NE(messages.find(c.message), std::string::npos) << c.what << ": " << messages;
    // A header refusal stands alone. The general "cannot be loaded" message E-83 belongs to
    // failures found later, as with the bad digest below.
    EXPECT_EQ(messages.find("E-83"), std::string::npos) << c.what;
  }
}

TEST_F(BimRead, ModelOfAnOlderFormatIsNotRefusedByTheHeader) {
  BimBuilder b = sample();
  b.format = 6999;
  // The result is not looked at: the test claims only that the format number passes the header
  // check, which a package of the same format 6999 does not.
  load(b);
  EXPECT_EQ(messages.find("E-82"), std::string::npos) << messages;
}

TEST_F(BimRead, NotABimFile) {
  putbytes("x.bim", "this is text, not a model\n");
  EXPECT_EQ(loadfile(path("x.bim")), nullptr);
  EXPECT_EQ(messages, "Kavri: E-80: `" + path("x.bim") + "' is not a BIM file.\n");
}

TEST_F(BimRead, BadCheckWordIsCorruptAlone) {
  BimBuilder b = sample();
  // Moves the check word off by one and leaves the rest of the file intact, so the header is the
  // only thing wrong and E-83 does not follow.
  b.checkdelta = 1;
  EXPECT_EQ(load(b), nullptr);
  EXPECT_EQ(messages, "Kavri: E-88: BIM file `" + path("m.bim") + "' corrupted.\n");
}

TEST_F(BimRead, BadDigestIsCorruptThenNotLoaded) {
  BimBuilder b = sample();
  ASSERT_EQ(b.write(path("m.bim")), 0);
  std::string content = bytes("m.bim");
  // The last byte belongs to the digest that closes the file. Flipping one bit there leaves the
  // header valid, so the damage is found after the header was accepted and E-83 follows E-88.
  content.back() ^= 1;
  putbytes("m.bim", content);
  EXPECT_EQ(loadfile(path("m.bim")), nullptr);
  const std::string name = path("m.bim");
  EXPECT_EQ(messages, "Kavri: E-88: BIM file `" + name + "' corrupted.\nKavri: E-83: BIM file `" + name +
                          "' cannot be loaded.\n");
}

TEST_F(BimRead, OneExtraByteIsAWarning) {
  BimBuilder b = sample();
  b.appended = "x";
  // The model is complete before the extra byte, so the load succeeds and the surplus is only
  // reported.
  EXPECT_NE(load(b), nullptr);
  EXPECT_EQ(messages, "Kavri: W-85: Trailing data at end of file `" + path("m.bim") + "' ignored.\n");
}

TEST_F(BimRead, ByteSwappedAndCompressedTwinsLoadIdentically) {
  BimBuilder native = sample();
  // This model stays loaded as the reference for both twins, which go to files of their own, s.bim
  // and c.bim.
  kvmodel *a = load(native, nullptr, "a.bim");
  ASSERT_NE(a, nullptr) << messages;
  for (int variant = 0; variant < 2; ++variant) {
    BimBuilder twin = sample();
    if (variant == 0)
      twin.swapped = true;
    else
      twin.flags = KVBIM_F_COMPRESSED;
    kvmodel *b = load(twin, nullptr, variant ? "c.bim" : "s.bim");
    ASSERT_NE(b, nullptr) << variant << messages;
    EXPECT_EQ(messages, "");
    EXPECT_EQ(symbol(b, "N")->value.i, symbol(a, "N")->value.i);
    EXPECT_EQ(symbol(b, "R")->value.r, symbol(a, "R")->value.r);
    // The sizes must agree before the comparison below, which reads as many bytes from both blocks
    // as the first one has.
    ASSERT_EQ(b->blocks[0].codebytes, a->blocks[0].codebytes);
    EXPECT_EQ(std::memcmp(b->blocks[0].code, a->blocks[0].code, a->blocks[0].codebytes), 0);
    // load() appended this model last, so pop_back() removes just that entry. Without it the list
    // would keep a pointer to a freed model.
    kvfreemodel(b);
    models.pop_back();
  }
}

TEST_F(BimRead, LoaderOptions) {
  BimBuilder b = sample();
  // Dashes and blanks between the letters are accepted, and the two unknown letters are gathered
  // into one warning. V and c let an unsigned file through, whereas T below refuses it.
  EXPECT_NE(load(b, "-V c x y"), nullptr);
  EXPECT_EQ(messages, "Kavri: W-39: Unknown BIM reader flag(s) `-xy' ignored.\n");
  EXPECT_EQ(load(b, "T"), nullptr);
  EXPECT_EQ(messages, "Kavri: E-91: Signature verification error (bim file not signed).\nKavri: E-83: BIM file `" +
                          path("m.bim") + "' cannot be loaded.\n");
}

TEST_F(BimRead, SignedFileLoadsWithoutACheckAndFailsUnderOne) {
  BimBuilder b = sample();
  b.flags = KVBIM_F_RAW | KVBIM_F_SIGNED | KVBIM_F_COMPRESSED;
  // The signature block starts with its length in two bytes, low byte first: 20, 0 announces the
  // 20 bytes added next. Their content is arbitrary, as nothing verifies them in this test.
  b.trailer = {20, 0};
  for (int i = 0; i < 20; ++i) b.trailer.push_back(static_cast<uint8_t>(i));
  kvmodel *m = load(b);
  ASSERT_NE(m, nullptr) << messages;
  // Signed but without KVCB_VERIFIED: a load without options notes that a signature is present and
  // does not check it. Asking for the check with c needs kvssl, and the same file then fails.
  EXPECT_EQ(m->blocks[0].security, KVCB_SIGNED);
  EXPECT_EQ(load(b, "c"), nullptr);
  EXPECT_NE(messages.find("E-91: Signature verification error (failed to load kvssl)"), std::string::npos) << messages;
  EXPECT_NE(messages.find("E-83"), std::string::npos);
}

TEST_F(BimRead, EncryptedFileFailsWithoutTheCryptographyModule) {
  BimBuilder b = sample();
  b.flags = KVBIM_F_RAW | KVBIM_F_ENCRYPTED | KVBIM_F_COMPRESSED;
  // Unlike a signature, encryption cannot be passed over: no option asks for anything here and the
  // load still fails, since the content is unreadable without the module.
  EXPECT_EQ(load(b), nullptr);
  EXPECT_NE(messages.find("E-93: Decryption error (failed to load kvssl)"), std::string::npos) << messages;
}

TEST_F(BimRead, HeaderSizesAreBoundedByTheFile) {
  for (int f : {KVBIM_H_STRBYTES, KVBIM_H_CODEBYTES, KVBIM_H_NBSYMBOLS, KVBIM_H_GLOBBYTES, KVBIM_H_CONSTPTRS,
                KVBIM_H_NBFWDSYMS}) {
    BimBuilder b = sample();
    b.override[f] = 0x7ffffff0u;
    // The check word is moved by the same difference as the field, so that the two agree and the
    // oversized count itself is what remains to be refused. The difference is taken from field(f),
    // the value before the override.
    b.checkdelta = static_cast<int32_t>(0x7ffffff0u - b.field(f));
    EXPECT_EQ(load(b), nullptr) << f;
    EXPECT_NE(messages.find("E-88"), std::string::npos) << f << messages;
  }
}

// Packages: the model imports `names` from their own files with versions `required`.
BimBuilder importer(const std::vector<std::string> &names, const std::vector<int32_t> &required) {
  BimBuilder b;
  b.minimal();
  b.metatexts(KVBIM_M_PKGLST, names);
  std::vector<int32_t> v;
  // Versions are stored with bit 30 set, so a required version of 0, which accepts whatever is
  // found, is written as 0x40000000. Entry i of this list belongs to name i of the package list,
  // so both need the same length and order.
  for (int32_t r : required) v.push_back(r | 0x40000000);
  b.metaints(KVBIM_M_PKGVER, v);
  b.sym("N", KVBIM_S_CONST | 1, {42});
  return b;
}

// The name given here is the one stored inside the file. The loader finds the package by its file
// name, and the two may differ, as Q.bim providing P shows below.
BimBuilder package(const std::string &name, int version) {
  BimBuilder p;
  p.kind = KVBIM_KIND_PACKAGE;
  p.name = name;
  p.version = static_cast<uint32_t>(version);
  p.minimal();
  return p;
}

TEST_F(BimRead, PackagesAndTheirVersions) {
  // The variable is set before KVDAinit, so the restarted runtime begins with the test directory
  // as its package path. No model is loaded yet at this point, so the restart invalidates none.
  setenv("KAVRI_BIM", (dir + "/").c_str(), 1);
  KVDAfinish();
  ASSERT_EQ(KVDAinit(), 0);
  BimBuilder p = package("P", kvbim_version(2, 3, 0));
  p.sym("N", KVBIM_S_CONST | 1, {42});  // the same constant as the model's: accepted
  ASSERT_EQ(p.write(path("P.bim")), 0);

  // 2.3.0 serves a request for 2.1.5: the major numbers agree and the minor number in use is not
  // lower. The request for 3.0.0 further down fails on the major number.
  BimBuilder ok = importer({"P"}, {kvbim_version(2, 1, 5)});
  kvmodel *m = load(ok);
  ASSERT_NE(m, nullptr) << messages;
  EXPECT_EQ(m->nblocks, 2);
  EXPECT_STREQ(m->pkgnames[0], "P");
  EXPECT_STREQ(m->blocks[1].name, "P");

  BimBuilder newer = importer({"P"}, {kvbim_version(3, 0, 0)});
  EXPECT_EQ(load(newer), nullptr);
  EXPECT_NE(messages.find("E-322: Wrong version for package `P' (using:2.3.0/required:3.0.0)"), std::string::npos)
      << messages;

  BimBuilder q = package("P", kvbim_version(2, 3, 0));  // Q.bim provides P again
  ASSERT_EQ(q.write(path("Q.bim")), 0);
  // Both requests are for version 0, so versions cannot fail and only the repeated package name is
  // left to refuse.
  BimBuilder twice = importer({"P", "Q"}, {0, 0});
  EXPECT_EQ(load(twice), nullptr);
  EXPECT_NE(messages.find("E-323: Package `P' imported several times"), std::string::npos) << messages;

  // Overwrites P.bim on disk, so the checks that need the first P have to come before. The model
  // in `ok` is unchanged; its integer N now meets a real N from the package.
  BimBuilder other = package("P", kvbim_version(2, 3, 0));
  other.sym("N", KVBIM_S_CONST | 2, {0, 0});  // N as a real
  ASSERT_EQ(other.write(path("P.bim")), 0);
  EXPECT_EQ(load(ok), nullptr);
  EXPECT_NE(messages.find("E-302: The symbol `N' from `P' cannot be defined (redefinition)"), std::string::npos)
      << messages;

  // load() writes this importer to m.bim in the package directory, so the import of "m" finds the
  // very file being loaded. It exists but is of the model kind, hence E-88 and not "not found".
  BimBuilder self = importer({"m"}, {0});  // a model is no package, even its own file
  EXPECT_EQ(load(self), nullptr);
  EXPECT_NE(messages.find("E-88"), std::string::npos) << messages;

  BimBuilder missing = importer({"Nowhere"}, {0});
  EXPECT_EQ(load(missing), nullptr);
  EXPECT_NE(messages.find("E-320: Package `Nowhere' not found"), std::string::npos) << messages;
  // The environment is shared by the whole process, so the variable is removed for the tests that
  // run after this one.
  unsetenv("KAVRI_BIM");
}

TEST_F(BimRead, EveryFileKeepsItsOwnMainRoutine) {
  setenv("KAVRI_BIM", (dir + "/").c_str(), 1);
  KVDAfinish();
  ASSERT_EQ(KVDAinit(), 0);
  const auto withmain = [](BimBuilder &b) {
    b.code = routine(0, {});
    b.sym(KVBIM_M_MAIN, KVBIM_S_ROUTINE, {kvbim_ref(KVBIM_TAG_CODE, 0), 0, b.str("")});
  };
  BimBuilder p = package("P", 0);
  withmain(p);
  ASSERT_EQ(p.write(path("P.bim")), 0);
  BimBuilder b = importer({"P"}, {0});
  withmain(b);
  kvmodel *m = load(b);
  ASSERT_NE(m, nullptr) << messages;
  // The lookup goes to each block's own dictionary. A search in one shared dictionary could return
  // only one entry for a name that both files define.
  kvhte *own = kvfindstring(m->blocks[0].dico, KVBIM_M_MAIN, KVDICO_FINDONLY);
  kvhte *pkg = kvfindstring(m->blocks[1].dico, KVBIM_M_MAIN, KVDICO_FINDONLY);
  ASSERT_TRUE(own && pkg);
  EXPECT_NE(own, pkg);
  EXPECT_EQ(kvhdr_block(m->blocks[1].code[2]), 1u);  // the header names its code block
  unsetenv("KAVRI_BIM");
}

TEST_F(BimRead, PackageChainBlocksLinesAndParameterLists) {
  setenv("KAVRI_BIM", (dir + "/").c_str(), 1);
  KVDAfinish();
  ASSERT_EQ(KVDAinit(), 0);
  BimBuilder a = package("A", 0);
  // Only A names B, and the model names only A, so the third block can come only from following
  // the imports of an import.
  a.metatexts(KVBIM_M_PKGLST, {"B"});
  a.metaints(KVBIM_M_PKGVER, {0x40000000});
  a.metatexts(KVBIM_M_PARLST, {"pa"});
  a.code = routine(0, {});
  a.metaints(KVBIM_M_DBGLIFIS, {1, 0xffffff});
  a.metaints(KVBIM_M_DBGADRS, {4, 6});
  a.metatexts(KVBIM_M_DBGFILES, {"a.kav"});
  ASSERT_EQ(a.write(path("A.bim")), 0);
  BimBuilder bpkg = package("B", 0);
  bpkg.code = routine(0, {});
  ASSERT_EQ(bpkg.write(path("B.bim")), 0);
  BimBuilder m = importer({"A"}, {0});
  m.metatexts(KVBIM_M_PARLST, {"p1", "p2"});
  m.code = routine(0, {});
  m.metaints(KVBIM_M_DBGLIFIS, {1, 2, 0xffffff});
  m.metaints(KVBIM_M_DBGADRS, {4, 4, 6});
  m.metatexts(KVBIM_M_DBGFILES, {"m.kav"});
  kvmodel *model = load(m);
  ASSERT_NE(model, nullptr) << messages;
  ASSERT_EQ(model->nblocks, 3);
  EXPECT_STREQ(model->blocks[1].name, "A");
  EXPECT_STREQ(model->blocks[2].name, "B");
  EXPECT_EQ(model->blocks[0].baseline, 0);
  // Line numbers run on from block to block without the closing 0xffffff entry. The model has
  // three entries and counts two, so A starts at 2; A has two entries and counts one, so B starts
  // at 3.
  EXPECT_EQ(model->blocks[1].baseline, 2);
  EXPECT_EQ(model->blocks[2].baseline, 3);
  // The count is 2 and not 1 because the closing entry is included, and the package name stands in
  // as the file name.
  EXPECT_EQ(model->blocks[2].nblines, 2);  // a package without line tables: one line for all
  EXPECT_STREQ(model->blocks[2].files[0], "B");
  kvhte *pars = kvfindstring(model->blocks[0].dico, KVBIM_M_PARLST, KVDICO_FINDONLY);
  ASSERT_NE(pars, nullptr);
  const auto *joined = static_cast<const kvbimmeta *>(pars->value.ptr);
  // The lists are joined with the model's names first: p1, p2, then pa from A. Three pointers of 8
  // bytes make 24, and index 2 is the package's entry.
  ASSERT_EQ(joined->length, 24u);
  EXPECT_STREQ(static_cast<const char **>(joined->data)[2], "pa");
  unsetenv("KAVRI_BIM");
}

// The model's annotations joined from several blocks form one list sorted by name, so
// that a query by prefix sees the pairs of every block.
TEST_F(BimRead, AnnotationsOfSeveralBlocksAreOneSortedList) {
  setenv("KAVRI_BIM", (dir + "/").c_str(), 1);
  KVDAfinish();
  ASSERT_EQ(KVDAinit(), 0);
  BimBuilder p = package("P", 0);
  p.metatexts(KVBIM_M_ANNOT, {"doc.a", "pa", "doc.c", "pc"});
  ASSERT_EQ(p.write(path("P.bim")), 0);
  BimBuilder b = importer({"P"}, {0});
  b.metatexts(KVBIM_M_ANNOT, {".author", "me", "doc.b", "mb", "doc.c", "mc"});
  kvmodel *m = load(b);
  ASSERT_NE(m, nullptr) << messages;
  const char *out[8] = {};
  // ASSERT is needed because the next line builds a string from each of the eight entries, and one
  // left null would be undefined behaviour. The eight are four pairs: one doc.a, one doc.b and two
  // doc.c.
  ASSERT_EQ(KVDAgetannotations(m, nullptr, "doc.", out, 8), 8);
  const std::vector<std::string> got(out, out + 8);
  // Equal names are kept as separate pairs, the model's mc ahead of the package's pc.
  EXPECT_EQ(got, (std::vector<std::string>{"doc.a", "pa", "doc.b", "mb", "doc.c", "mc", "doc.c", "pc"}));
  // A count of 0 permits a null array, and the result is still the full number of texts: three
  // pairs from the model and two from the package make 10.
  EXPECT_EQ(KVDAgetannotations(m, nullptr, nullptr, nullptr, 0), 10);
  unsetenv("KAVRI_BIM");
}

TEST_F(BimRead, RecordTypesSharedAcrossFiles) {
  setenv("KAVRI_BIM", (dir + "/").c_str(), 1);
  KVDAfinish();
  ASSERT_EQ(KVDAinit(), 0);
  const auto record = [](BimBuilder &b) {
    b.nbutypes = 1;
    const uint32_t types = b.ints({1, 2});
    const uint32_t names = b.texts({"a", "b"});
    // A record definition is three words: the kind with the field count above it, here 2, then
    // references to the field types and to the field names. Type code 10 is the first entry of the
    // user type table.
    b.sym("rec", KVBIM_S_UTYPE | 10, {KVBIM_S_RECORD | 2u << KVBIM_DEF_COUNTSHIFT, types, names});
  };
  BimBuilder p = package("P", 0);
  record(p);
  ASSERT_EQ(p.write(path("P.bim")), 0);
  BimBuilder b = importer({"P"}, {0});
  record(b);
  kvmodel *m = load(b);
  ASSERT_NE(m, nullptr) << messages;
  // Both files define the same record under the same name, so one entry serves both. The package's
  // type map leads its own first type to code 10 of the model.
  EXPECT_EQ(m->nbtypes, 1);
  EXPECT_EQ(m->blocks[1].typemap[0], 10);
}

// Constant sets and lists (base type 0) carry a type text: "{A", "{" or "[", then an
// element code; c and v only in the dynamic form.
TEST_F(BimRead, ConstantTypeTextsFollowTheirGrammar) {
  struct Case {
    const char *text;
    bool good;
  } cases[] = {
      {"{i1+2", true}, {"{AI", true}, {"[s", true}, {"{A%003", true},  {"{Ac", true},    {"{Av", true}, {"{b", true},
      {"{c", false},   {"[v", false}, {"x", false}, {"{A%0g1", false}, {"{A%00", false}, {"{", false},
  };
  // After % a type code takes three hexadecimal digits: %003 passes, %00 is too short and %0g1
  // contains a letter that is no such digit. "{" alone fails for want of an element code.
  for (const Case &c : cases) {
    BimBuilder b = sample();
    // KVBIM_S_CONST without type bits gives base type 0, which makes the first value word a
    // reference to the type text.
    b.sym("C", KVBIM_S_CONST, {b.str(c.text), 0});
    kvmodel *m = load(b);
    EXPECT_EQ(m != nullptr, c.good) << c.text << ": " << messages;
    if (!c.good) {
      EXPECT_NE(messages.find("E-88"), std::string::npos) << c.text << ": " << messages;
    }
  }
}

TEST_F(BimRead, CodeChecks) {
  struct Case {
    const char *what;
    uint32_t format;
    std::vector<uint32_t> body;
    const char *message;
  } cases[] = {
      {"pushl beyond the locals", 7008, {kvi_make(KVOP_PUSHLI, 0, 2)}, "E-88"},
      {"storel slot 0", 7008, {kvi_make(KVOP_PUSHINT, 2), 1, kvi_make(KVOP_STORELI, 0, 0)}, "E-88"},
      {"incl beyond the locals", 7008, {kvi_make(KVOP_INCL, 0, 9)}, "E-88"},
      {"pushtype of no type", 7008, {kvi_make(KVOP_PUSHTYPE, 1), 12}, "E-88"},
      {"jump outside", 7008, {kvi_make(KVOP_JMP, 2), 900}, "E-88"},
      {"global outside", 7008, {kvi_make(KVOP_PUSHGI, 1), 3}, "E-88"},
      {"jump table entry outside",
       7008,
       {kvi_make(KVOP_PUSHINT, 2), 0, kvi_make(KVOP_JMPTAB, 2), 8, kvi_make(KVOP_SKIPI, 0, 1), 500},
       "E-88"},
      // The body starts at word 4, after the routine's header: word 5 is an operand. A
      // jump's operand names the word before its target.
      {"jump into an operand", 7008, {kvi_make(KVOP_PUSHINT, 2), 5, kvi_make(KVOP_JMP, 2), 4}, "E-88"},
      {"conditional jump into an operand", 7008, {kvi_make(KVOP_PUSHINT, 2), 1, kvi_make(KVOP_JT, 2), 4}, "E-88"},
      {"call of a header in operand words",
       7008,
       {kvi_make(KVOP_PUSHINT, 2), kvhdr_word0(), kvi_make(KVOP_CALL, 2), 5},
       "E-88"},
      {"jump table entry into an operand",
       7008,
       {kvi_make(KVOP_PUSHINT, 2), 0, kvi_make(KVOP_JMPTAB, 2), 8, kvi_make(KVOP_SKIPI, 0, 1), 4},
       "E-88"},
      {"internal function past the table", 7008, {kvi_make(KVOP_IFN, 0, 300)}, "E-88"},
      {"internal function 250 in format 7010",
       7010,
       {kvi_make(KVOP_IFN, 0, 250)},
       "E-82: Wrong BIM format version (current:7010/required:7008)"},
  };
  for (const Case &c : cases) {
    BimBuilder b = sample();
    b.format = c.format;
    // One local is declared, so slot 1 is the only valid one and slots 0, 2 and 9 are refused. In
    // the jump table cases the skip lies in word 8, which the table operand names, and its single
    // entry in word 9.
    b.code = routine(1, c.body);
    EXPECT_EQ(load(b), nullptr) << c.what;
    EXPECT_NE(messages.find(c.message), std::string::npos) << c.what << ": " << messages;
  }
}

// The jumps above refused for their targets, moved onto an instruction, load.
TEST_F(BimRead, JumpsOntoInstructionsLoad) {
  // Counted from word 4, the first jump has operand 5 and lands on word 6, the jump itself; the
  // refused twin had 4 and landed on word 5, an operand. The second goes to word 4, the third to
  // the return in word 6, the last to the table jump in word 6. The code is only loaded and never
  // run, so the loops do no harm.
  const std::vector<uint32_t> bodies[] = {
      {kvi_make(KVOP_PUSHINT, 2), 5, kvi_make(KVOP_JMP, 2), 5},
      {kvi_make(KVOP_PUSHINT, 2), 1, kvi_make(KVOP_JT, 2), 3},
      {kvi_make(KVOP_JMP, 2), 5},
      {kvi_make(KVOP_PUSHINT, 2), 0, kvi_make(KVOP_JMPTAB, 2), 8, kvi_make(KVOP_SKIPI, 0, 1), 5},
  };
  for (const auto &body : bodies) {
    BimBuilder b = sample();
    b.code = routine(1, body);
    EXPECT_NE(load(b), nullptr) << body.size() << " words: " << messages;
  }
}

TEST_F(BimRead, PointersComeOnlyFromTheirOwnBlocks) {
  BimBuilder texts = sample();
  // The block holds integers but is declared with the text kind, so its words would be taken for
  // text references.
  texts.sym(KVBIM_M_REQLIB, KVBIM_S_META | 3, {texts.ints({1, 2}), 8});  // integers taken as texts
  EXPECT_EQ(load(texts), nullptr);
  EXPECT_NE(messages.find("E-88"), std::string::npos) << messages;

  // A text constant's global reference is its text: pushed by pushgaddr it loads; read
  // or written through by pushg or storeg it would reach into the text and is refused.
  const auto with_text = [&](std::vector<uint32_t> body) {
    BimBuilder drefs;
    // Entry 0 of the reference table stays empty, so the text is number 1, the operand used in the
    // bodies below.
    drefs.metarefs(KVBIM_M_DREFS, {0, drefs.str("a text")});
    drefs.code = routine(0, std::move(body));
    return load(drefs);
  };
  EXPECT_NE(with_text({kvi_make(KVOP_PUSHGADDR, 1), 1, kvi_make(KVOP_POP, 0)}), nullptr) << messages;
  for (uint32_t op : {KVOP_PUSHGI, KVOP_STOREGI}) {
    std::vector<uint32_t> body = {kvi_make(op, 1), 1};
    // A store needs a value on the stack, so one is pushed first. That leaves the access through
    // the text as the only wrong thing in the body.
    if (op == KVOP_STOREGI) body.insert(body.begin(), {kvi_make(KVOP_PUSHINT, 2), 7});
    EXPECT_EQ(with_text(body), nullptr) << op;
    EXPECT_NE(messages.find("E-88"), std::string::npos) << messages;
  }
}

TEST_F(BimRead, DebugTablesAndSharedGlobalsAreChecked) {
  struct Case {
    const char *what;
    std::vector<int32_t> lines, addrs;
  } cases[] = {
      {"addresses not sorted", {1, 2}, {3, 1}},
      {"address past the code", {1}, {400}},
      {"file index out of range", {1 | 1 << 24}, {0}},
      {"counts differ", {1, 2}, {0}},
  };
  for (const Case &c : cases) {
    BimBuilder b = sample();
    b.metaints(KVBIM_M_DBGLIFIS, c.lines);
    b.metaints(KVBIM_M_DBGADRS, c.addrs);
    b.metatexts(KVBIM_M_DBGFILES, {"m.kav"});
    EXPECT_EQ(load(b), nullptr) << c.what;
    EXPECT_NE(messages.find("E-88"), std::string::npos) << c.what << messages;
  }
  BimBuilder good = sample();
  good.metaints(KVBIM_M_DBGLIFIS, {1, 0xffffff});
  // Sample code has eight words, so the closing entry sits at address 8, just past the last
  // instruction, and is accepted there. The first entry, at 4, skips the routine's header.
  good.metaints(KVBIM_M_DBGADRS, {4, 8});
  good.metatexts(KVBIM_M_DBGFILES, {"m.kav"});
  kvmodel *m = load(good);
  ASSERT_NE(m, nullptr) << messages;
  EXPECT_EQ(m->blocks[0].nblines, 2);

  BimBuilder shared = sample();
  shared.globbytes = 8;
  shared.metaints(KVBIM_M_SHARED, {KVBIM_S_SCALAR | 1, 3, 5});
  EXPECT_EQ(load(shared), nullptr);
  EXPECT_NE(messages.find("E-88"), std::string::npos) << messages;
}

TEST_F(BimRead, SoundCodeIsRewrittenForRunning) {
  BimBuilder b;
  b.metarefs(KVBIM_M_DREFS, {0, kvbim_ref(KVBIM_TAG_GLOBAL, 0)});
  b.globbytes = 8;
  b.nbutypes = 1;
  const uint32_t types = b.ints({1, 2});
  const uint32_t names = b.texts({"a", "b"});
  b.sym("rec", KVBIM_S_UTYPE | 10, {KVBIM_S_RECORD | 2u << KVBIM_DEF_COUNTSHIFT, types, names});
  // The table jump in word 10 names the skip in word 12, whose two entries follow in words 13 and
  // 14. Entry 3 leads to word 4 and entry 16 to word 17, both of them instructions. The call,
  // unlike a jump, names its target directly: word 0, the routine's header.
  b.code = routine(1, {kvi_make(KVOP_PUSHGI, 1), 1, kvi_make(KVOP_STORELI, 0, 1), kvi_make(KVOP_INCL, 0, 1),
                       kvi_make(KVOP_PUSHINT, 2), 1, kvi_make(KVOP_JMPTAB, 2), 12, kvi_make(KVOP_SKIPI, 0, 2), 3, 16,
                       kvi_make(KVOP_CALL, 2), 0, kvi_make(KVOP_PUSHTYPE, 1), 10, kvfield_symbolic(KVOP_LOADI, 10, 1)});
  kvmodel *m = load(b);
  ASSERT_NE(m, nullptr) << messages;
  const kvcodeblock &cb = m->blocks[0];
  EXPECT_EQ(cb.nbglobals, 2);
  // Entry 1 was written as a reference to global offset 0 and is now the address of the start of
  // the block's global memory.
  EXPECT_EQ(cb.globals[1], cb.globregion);
  ASSERT_EQ(m->nbtypes, 1);
  const kvrecinfo *info = kvrecinfoof(&m->types[0]);
  ASSERT_NE(info, nullptr);
  // In the file, word 19 names the field as type 10, field 1. After loading it holds the field's
  // position in the record, which is known only once the type table is built.
  EXPECT_EQ(cb.code[19], kvfield_resolved(KVOP_LOADI, info->pos[1]));
  EXPECT_EQ(cb.code[cb.codewords], kvi_make(KVOP_HEADER));  // the word after the code
}

// Field offsets into a record reached through a reference cursor become fieldaddr
// words; the field number has five bits, so fields 0 to 31 are reachable.
TEST_F(BimRead, ProtectedRecordFieldsBecomeFieldAddresses) {
  const auto build = [](uint32_t field) {
    BimBuilder b;
    b.minimal();
    b.nbutypes = 2;
    const uint32_t types = b.ints(std::vector<int32_t>(40, 1));
    const uint32_t count = 40u << KVBIM_DEF_COUNTSHIFT;
    b.sym("rec", KVBIM_S_UTYPE | 10, {KVBIM_S_RECORD | count, types, 0});
    // This reference cursor to type 10 is what turns the record into a protected one. Without it,
    // offsets would have no reason to become field addresses.
    b.sym("%00b", KVBIM_S_UTYPE | 11, {KVBIM_S_REFCSR | 10});
    b.code = routine(1, {kvi_make(KVOP_PUSHLI, 0, 1), kvfield_symbolic(KVOP_ADDOFFI, 10, field)});
    return b;
  };
  for (uint32_t field : {2u, 31u}) {
    BimBuilder b = build(field);
    kvmodel *m = load(b);
    ASSERT_NE(m, nullptr) << field << ": " << messages;
    EXPECT_EQ(m->types[0].index, -2);
    // Word 5 is the instruction after the single word that pushes the local.
    EXPECT_EQ(m->blocks[0].code[5], KVOP_FIELDADDR | 0xf000u | kvfieldaddr_param(0, field) << 16) << field;
    EXPECT_EQ(kvrefcsrfields(&m->types[1])[0], 40u);
    // Entry 0 holds the count, so field n is at n + 1. Entry 33 describes field 32: type 1 in the
    // low bits, the field number from bit 12 up. The list thus covers fields that the five-bit
    // instruction operand cannot reach.
    EXPECT_EQ(kvrefcsrfields(&m->types[1])[33], 1u | 32u << 12);
  }
  // Field 32 exists in the record, which has 40, but needs a sixth bit, so the load fails where
  // the instruction is rewritten and not in the type definition.
  BimBuilder far = build(32);
  EXPECT_EQ(load(far), nullptr);
  EXPECT_NE(messages.find("General error in `updcb' (out of bounds on a secure PUSD)"), std::string::npos) << messages;
}

TEST_F(BimRead, TypeTableEntriesByKind) {
  BimBuilder b = sample();
  b.globptrs = 1;
  b.nbutypes = 8;
  // S has its value in pointer cell 0, which is why one global pointer is reserved above. The
  // array type further down finds this set by its name.
  b.sym("S", KVBIM_S_SET | 1, {kvbim_altref(KVBIM_TAG_GLOBAL, 0)});
  b.sym("%00a", KVBIM_S_UTYPE | 10, {KVBIM_S_SET | 1});
  b.sym("%00b", KVBIM_S_UTYPE | 11, {KVBIM_S_LIST | 2});
  b.sym("%00c", KVBIM_S_UTYPE | 12, {KVBIM_S_ARRAY | 2 | 1u << KVBIM_DEF_COUNTSHIFT, b.texts({"S"})});
  const uint32_t ftypes = b.ints({1});
  b.sym("rec", KVBIM_S_UTYPE | 13, {KVBIM_S_RECORD | 1u << KVBIM_DEF_COUNTSHIFT, ftypes, b.texts({"a"})});
  b.sym("%00e", KVBIM_S_UTYPE | 14, {KVBIM_S_REFCSR | 13});
  b.sym("%00f", KVBIM_S_UTYPE | 15, {KVBIM_S_UNION | 2u << KVBIM_DEF_COUNTSHIFT, b.ints({1, 3})});
  b.sym("%010", KVBIM_S_UTYPE | 16, {KVBIM_S_PROBLEM, b.ints({})});  // the default components
  b.sym("any", KVBIM_S_UTYPE | 17, {KVBIM_S_UNION | 2u << KVBIM_DEF_COUNTSHIFT, b.ints({3, 0})});
  kvmodel *m = load(b);
  ASSERT_NE(m, nullptr) << messages;
  ASSERT_EQ(m->nbtypes, 8);
  const kvutype *u = m->types;
  EXPECT_EQ(u[0].create, kvcreateset);
  EXPECT_EQ(u[2].create, kvcreatearr);
  EXPECT_EQ(u[2].nbdim, 1);
  // The index set is held by its value pointer, so the type and the symbol S refer to the same
  // set.
  EXPECT_EQ(static_cast<void **>(u[2].data10)[0], symbol(m, "S")->value.ptr);
  EXPECT_EQ(u[3].index, -2);  // a record reached through a reference cursor is protected
  EXPECT_EQ(u[4].create, kvcreaterefcsr);
  const uint32_t *fields = kvrefcsrfields(&u[4]);  // the record's one field: integer, number 0
  ASSERT_NE(fields, nullptr);
  EXPECT_EQ(std::vector<uint32_t>(fields, fields + 2), (std::vector<uint32_t>{1, 1}));
  EXPECT_EQ(kvunmembers(const_cast<kvutype *>(&u[5]))->count, 2);
  EXPECT_NE(kvunmembers(const_cast<kvutype *>(&u[5]))->bitmap, nullptr);
  EXPECT_EQ(kvunmembers(const_cast<kvutype *>(&u[7]))->count, 2);  // member 0: every type
  // Member code 0 stands for every type, so there is nothing to select and no bitmap is made,
  // although the count stays 2.
  EXPECT_EQ(kvunmembers(const_cast<kvutype *>(&u[7]))->bitmap, nullptr);
  // The upper bits of the type word hold the type's own code: entry 1 of the table is code 11.
  EXPECT_EQ(u[1].type >> KVBIM_DEF_COUNTSHIFT, 11u);
  EXPECT_EQ(u[6].create, kvcreatecpbsvc);
  kvsvcsize size = nullptr;
  // The outputs start with values other than the expected ones, so the checks below show that the
  // call wrote them.
  void *owner = &size;
  int index = -1;
  EXPECT_EQ(kvgetsizesvc(m, 10, &size, &owner, &index), 0);
  EXPECT_EQ(size, kvsizeset);
  EXPECT_EQ(owner, nullptr);
  EXPECT_EQ(index, 0);
  // The eight types take the codes 10 to 17, so 30 lies past the table and the call reports it
  // with 1.
  EXPECT_EQ(kvgetsizesvc(m, 30, &size, &owner, &index), 1);
  ASSERT_EQ(m->nbpbcomps, 1);
  EXPECT_EQ(u[6].index, 0);
  EXPECT_EQ(static_cast<kvprobtype *>(m->pbcomps)[0].ncomps, 1);  // the base problem alone
}

// Union member codes index the member bitmap: a negative code or one past the type
// table is corrupt type data, not a read before or after the bitmap.
TEST_F(BimRead, UnionMemberCodesAreChecked) {
  struct Case {
    std::vector<int> members;
    bool good;
  } cases[] = {
      {{1, 3}, true},   {{3, 0}, true},           {{2, 4}, true},   {{INT32_MIN + 1}, false},
      {{1, -1}, false}, {{INT32_MIN | 3}, false}, {{1, 11}, false}, {{4095}, false},
  };
  // With one user type, code 10 is the last valid one and 11 is already past the table. INT32_MIN
  // | 3 has a good code in its low bits and is still refused, so the sign has to be looked at
  // before the code is masked.
  for (const Case &c : cases) {
    BimBuilder b = sample();
    b.nbutypes = 1;
    const uint32_t count = static_cast<uint32_t>(c.members.size());
    b.sym("%00a", KVBIM_S_UTYPE | 10, {KVBIM_S_UNION | count << KVBIM_DEF_COUNTSHIFT, b.ints(c.members)});
    kvmodel *m = load(b);
    EXPECT_EQ(m != nullptr, c.good) << c.members[0] << ": " << messages;
    if (!c.good) {
      EXPECT_NE(messages.find("E-87"), std::string::npos) << c.members[0] << ": " << messages;
    }
  }
}

// Problem-extension types of a module: the component table in name order, a problem
// type naming a group gets the group's members, one naming none the "mpproblem." types.
TEST_F(BimRead, ProblemComponentsExpandThroughGroups) {
  KVDAfinish();
  // The module directory is set between KVDAfinish and KVDAinit, so the new start sees it and the
  // module tmgood can be found there.
  setenv("KAVRI_DSO", (std::string(KAVRI_TEST_BINARY_DIR) + "/tests/runtime/testdso").c_str(), 1);
  ASSERT_EQ(KVDAinit(), 0);
  BimBuilder b;
  b.minimal();
  b.metatexts(KVBIM_M_REQLIB, {"tmgood"});
  b.metaints(KVBIM_M_LIBVER, {0});
  b.nbutypes = 5;
  b.sym("mpproblem.grp.sub", KVBIM_S_MODTYPE | 10, {6});
  b.sym("mpproblem.ext", KVBIM_S_MODTYPE | 11, {4});
  b.sym("mpproblem.grp", KVBIM_S_MODTYPE | 12, {5});
  // Names the base problem, 0, and the group type 12. The group brings in its member, code 10,
  // whose name extends the group's name.
  b.sym("%00d", KVBIM_S_UTYPE | 13, {KVBIM_S_PROBLEM | 2u << KVBIM_DEF_COUNTSHIFT, b.ints({0, 12})});
  b.sym("%00e", KVBIM_S_UTYPE | 14, {KVBIM_S_PROBLEM, b.ints({})});
  b.code = routine(0, {});
  kvmodel *m = load(b);
  ASSERT_NE(m, nullptr) << messages;
  // Three module types and two problem types share the table, the module types first and sorted by
  // name. The entries hold table indexes, which are type codes less 10.
  ASSERT_EQ(m->nbpbcomps, 5);
  const auto *pt = static_cast<const kvprobtype *>(m->pbcomps);
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) order.push_back(pt[i].typendx);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 0}));  // ".ext", ".grp", ".grp.sub"
  const auto comps = [&](int typendx) {
    // A problem type's index field gives its entry in the component table, so the lookup goes from
    // type index to type to component list.
    const kvprobtype &p = pt[m->types[typendx].index];
    return std::vector<uint32_t>(p.comps, p.comps + p.ncomps);
  };
  EXPECT_EQ(comps(3), (std::vector<uint32_t>{0, 12, 10}));
  // A type that names no component gets 0 followed by the three module types in name order: .ext
  // is 11, .grp is 12 and .grp.sub is 10.
  EXPECT_EQ(comps(4), (std::vector<uint32_t>{0, 11, 12, 10}));
  EXPECT_EQ(KVDAresetmod(m), 0);  // as every run does: the table stays
  EXPECT_EQ(comps(3), (std::vector<uint32_t>{0, 12, 10}));
  kvmodel *types = load(b, "l", "l.bim");  // types only: module types keep their owner
  ASSERT_NE(types, nullptr) << messages;
  EXPECT_EQ(types->types[0].owner, &types->dsoctx[0]);
}

TEST_F(BimRead, TypesOnlyAndHeaderOnlyLoads) {
  BimBuilder b = sample();
  kvmodel *types = load(b, "l");
  // Option l builds the type side of the model and marks it as not runnable. Option h stops
  // earlier still, so even the constant N is absent.
  ASSERT_NE(types, nullptr) << messages;
  EXPECT_TRUE(types->flags & KVMOD_NORUN);
  kvmodel *header = load(b, "h", "h.bim");
  ASSERT_NE(header, nullptr) << messages;
  EXPECT_EQ(symbol(header, "N"), nullptr);  // symbols after the metadata are not read
}

TEST_F(BimRead, RequiredModulesMustOpen) {
  BimBuilder b = sample();
  b.metatexts(KVBIM_M_REQLIB, {"nosuchmodule"});
  b.metaints(KVBIM_M_LIBVER, {0});
  EXPECT_EQ(load(b), nullptr);
  EXPECT_NE(messages.find("E-350: Module `nosuchmodule' not found"), std::string::npos) << messages;
}

TEST_F(BimRead, ForwardReferencesAreBoundAfterEveryFileIsRead) {
  setenv("KAVRI_BIM", (dir + "/").c_str(), 1);
  KVDAfinish();
  ASSERT_EQ(KVDAinit(), 0);
  BimBuilder p = package("P", 0);
  p.globbytes = 8;
  p.sym("g", KVBIM_S_SCALAR | 1, {kvbim_ref(KVBIM_TAG_GLOBAL, 0)});
  ASSERT_EQ(p.write(path("P.bim")), 0);
  const auto model = [](bool provided) {
    BimBuilder b = importer({provided ? "P" : "Q"}, {0});
    // One forward symbol is announced, and both the reference table and the symbol g name it by
    // its number 0. Its address is unknown until the package that defines g has been read.
    b.nbfwd = 1;
    b.metarefs(KVBIM_M_DREFS, {0, kvbim_altref(KVBIM_TAG_CODE, 0)});
    b.sym("g", KVBIM_S_SCALAR | 1, {kvbim_altref(KVBIM_TAG_CODE, 0)});
    return b;
  };
  BimBuilder q = package("Q", 0);
  ASSERT_EQ(q.write(path("Q.bim")), 0);
  BimBuilder b = model(true);
  kvmodel *m = load(b);
  ASSERT_NE(m, nullptr) << messages;
  // Entry 1 ends up at the start of P's global memory, where g lies at offset 0. The model has no
  // globals of its own, so the address can only come from the package.
  EXPECT_EQ(m->blocks[0].globals[1], m->blocks[1].globregion);
  // Imports Q, which loads without trouble but defines no g, so the failure comes from the missing
  // symbol and not from a missing file.
  BimBuilder unbound = model(false);
  EXPECT_EQ(load(unbound), nullptr);
  EXPECT_NE(messages.find("E-324: Symbol `g' required by `m' could not be found"), std::string::npos) << messages;
  unsetenv("KAVRI_BIM");
}

TEST_F(BimRead, IncompleteRecordCompletedByAnotherFile) {
  setenv("KAVRI_BIM", (dir + "/").c_str(), 1);
  KVDAfinish();
  ASSERT_EQ(KVDAinit(), 0);
  BimBuilder p = package("P", 0);
  p.nbutypes = 1;
  // The package knows only that rec is a record: no field count, types or names. The model's full
  // definition under the same name fills the one shared entry.
  p.sym("rec", KVBIM_S_UTYPE | 10, {KVBIM_S_RECORD | KVBIM_T_INCOMPLETE, 0, 0});
  ASSERT_EQ(p.write(path("P.bim")), 0);
  BimBuilder b = importer({"P"}, {0});
  b.nbutypes = 1;
  const uint32_t types = b.ints({1});
  const uint32_t names = b.texts({"a"});
  b.sym("rec", KVBIM_S_UTYPE | 10, {KVBIM_S_RECORD | 1u << KVBIM_DEF_COUNTSHIFT, types, names});
  kvmodel *m = load(b);
  ASSERT_NE(m, nullptr) << messages;
  EXPECT_EQ(m->nbtypes, 1);
  EXPECT_NE(kvrecinfoof(&m->types[0]), nullptr);
  unsetenv("KAVRI_BIM");
}

// A private array type (a record's array field) carries references to its index sets'
// cells, not their names.
TEST_F(BimRead, PrivateArrayTypeFindsItsSetsByReference) {
  BimBuilder b = sample();
  b.globptrs = 1;
  b.nbutypes = 1;
  // One cell reference is used both as the place of S and in the array type's list. That shared
  // cell is the only link between the two, as the type holds no set name.
  const uint32_t cell = kvbim_altref(KVBIM_TAG_GLOBAL, 0);
  b.sym("S", KVBIM_S_SET | 1, {cell});
  b.sym("%00a", KVBIM_T_NOINDEX | KVBIM_S_UTYPE | 10, {KVBIM_S_ARRAY | 2 | 1u << KVBIM_DEF_COUNTSHIFT, b.refs({cell})});
  kvmodel *m = load(b);
  ASSERT_NE(m, nullptr) << messages;
  ASSERT_EQ(m->nbtypes, 1);
  EXPECT_EQ(m->types[0].nbdim, 1);
  EXPECT_EQ(static_cast<void **>(m->types[0].data10)[0], symbol(m, "S")->value.ptr);
}

// The writer lists field names only up to the last named field ("." or "" for the
// unnamed rest) and writes no block when no field is named; adjacent name blocks must
// not be taken for one another.
TEST_F(BimRead, RecordFieldNamesMayBeFewerThanFields) {
  BimBuilder b = sample();
  b.nbutypes = 3;
  const uint32_t types = b.ints({1, 2, 3});
  // The two name blocks are written one after the other. If the loader took three names for the
  // first record, the third would be "p" from the next block, so it has to stop at the end of the
  // block and leave a null.
  const uint32_t shortnames = b.texts({"a", "."});
  const uint32_t allnames = b.texts({"p", "q", "r"});
  const uint32_t three = KVBIM_S_RECORD | 3u << KVBIM_DEF_COUNTSHIFT;
  b.sym("short", KVBIM_S_UTYPE | 10, {three, types, shortnames});
  b.sym("full", KVBIM_S_UTYPE | 11, {three, types, allnames});
  b.sym("unnamed", KVBIM_S_UTYPE | 12, {three, types, 0});
  kvmodel *m = load(b);
  ASSERT_NE(m, nullptr) << messages;
  ASSERT_EQ(m->nbtypes, 3);
  const kvrecinfo *shortinfo = kvrecinfoof(&m->types[0]);
  const kvrecinfo *fullinfo = kvrecinfoof(&m->types[1]);
  const kvrecinfo *noinfo = kvrecinfoof(&m->types[2]);
  ASSERT_TRUE(shortinfo && fullinfo && noinfo);
  EXPECT_STREQ(shortinfo->names[0], "a");
  EXPECT_STREQ(shortinfo->names[1], ".");
  EXPECT_EQ(shortinfo->names[2], nullptr);
  EXPECT_STREQ(fullinfo->names[0], "p");
  EXPECT_STREQ(fullinfo->names[2], "r");
  EXPECT_EQ(noinfo->nfields, 3);
  // A names reference of 0 gives no name array at all, in contrast to the short list, which gives
  // an array with a null in it. Code that prints field names has to handle both.
  EXPECT_EQ(noinfo->names, nullptr);
}

TEST(BimVersions, PackageVersionRule) {
  struct Case {
    int inuse, lowest, required, accepted;
  } cases[] = {
      {kvbim_version(2, 3, 0), 0, kvbim_version(2, 1, 5), 1},
      {kvbim_version(2, 3, 0), 0, 0, 1},
      {kvbim_version(2, 3, 0), 0, kvbim_version(3, 0, 0), 0},
      {kvbim_version(2, 3, 0), 0, kvbim_version(2, 4, 0), 0},
      {kvbim_version(2, 3, 0), 0, kvbim_version(2, 3, 9), 1},  // releases are not compared
      {kvbim_version(3, 1, 0), kvbim_version(2, 0, 0), kvbim_version(2, 5, 0), 1},
      {kvbim_version(3, 1, 0), kvbim_version(2, 6, 0), kvbim_version(2, 5, 0), 0},
  };
  // Without a lowest version, the major numbers must agree and the minor in use must reach the one
  // required. With one, the range decides: 3.1 that still serves 2.0 accepts a request for 2.5,
  // but not when its lowest is 2.6. kvpkgchkver returns 0 to accept.
  for (const Case &c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(kvpkgchkver(nullptr, "p", c.inuse, c.lowest, c.required) == 0, c.accepted != 0)
        << c.inuse << " " << c.lowest << " " << c.required;
    // Ends the capture and drops the text. The next round starts a new capture, and gtest allows
    // only one at a time.
    testing::internal::GetCapturedStderr();
  }
  int version = -1;
  EXPECT_EQ(kvgetminvers(kvbim_version(6, 12, 0), "tag,mv6.12", &version), kvbim_version(6, 12, 0));
  EXPECT_EQ(version, kvbim_version(6, 12, 0));
  // The text asks for 6.12.1, which is above 6.11.9, so the result is 0. The version found is
  // still written, so a caller can tell this from a text without one, where it is 0.
  EXPECT_EQ(kvgetminvers(kvbim_version(6, 11, 9), "tag,mv6.12.1", &version), 0);
  EXPECT_EQ(version, kvbim_version(6, 12, 1));
  EXPECT_EQ(kvgetminvers(0, "no version", &version), 0);
  EXPECT_EQ(version, 0);
}

// With the test-only cryptography module.
class BimReadSecured : public BimRead {
 protected:
  void SetUp() override {
    BimRead::SetUp();
    KVDAfinish();
    // The runtime is started again with the directory of the test module, so the kvssl that the
    // plain fixture fails to load is found here.
    setenv("KAVRI_DSO", (std::string(KAVRI_TEST_BINARY_DIR) + "/tests/runtime/fakessl").c_str(), 1);
    ASSERT_EQ(KVDAinit(), 0);
  }
  // Differs from loadfile() in passing key data, the fifth argument, which carries the password of
  // an encrypted file.
  kvmodel *loadsec(BimBuilder &b, const char *options, const char *keydata) {
    EXPECT_EQ(b.write(path("m.bim")), 0);
    testing::internal::CaptureStderr();
    kvmodel *m = KVDAloadmodsec(path("m.bim").c_str(), "*", options, nullptr, keydata, nullptr);
    messages = testing::internal::GetCapturedStderr();
    if (m) models.push_back(m);
    return m;
  }
};

TEST_F(BimReadSecured, SignedFileVerifies) {
  BimBuilder b = sample();
  b.flags = KVBIM_F_SIGNED | KVBIM_F_COMPRESSED;
  b.sign = true;
  kvmodel *m = loadsec(b, "V", nullptr);
  ASSERT_NE(m, nullptr) << messages;
  EXPECT_EQ(messages, "");
  EXPECT_EQ(m->blocks[0].security, KVCB_SIGNED | KVCB_VERIFIED);
  // Compares 16 bytes, the length of the text without its terminator.
  EXPECT_EQ(std::memcmp(m->blocks[0].signer, "FAKEKEY:personal", 16), 0);
  // A key text as the key argument travels as a memory stream name.
  testing::internal::CaptureStderr();
  kvmodel *keyed = KVDAloadmodsec(path("m.bim").c_str(), "*", "V", "public key text", nullptr, nullptr);
  messages = testing::internal::GetCapturedStderr();
  ASSERT_NE(keyed, nullptr) << messages;
  models.push_back(keyed);
  kvmodel *unchecked = loadsec(b, nullptr, nullptr);
  ASSERT_NE(unchecked, nullptr) << messages;
  // The same signed file without V loads as merely signed, even though the module that could
  // verify it is available.
  EXPECT_EQ(unchecked->blocks[0].security, KVCB_SIGNED);
}

TEST_F(BimReadSecured, SignatureOfAnotherFileIsCorrupt) {
  BimBuilder b = sample();
  b.flags = KVBIM_F_SIGNED | KVBIM_F_COMPRESSED;
  b.sign = true;
  ASSERT_EQ(b.write(path("m.bim")), 0);
  const std::string good = bytes("m.bim");
  BimBuilder other = sample();
  other.flags = b.flags;
  other.sign = true;
  // One more constant makes the content differ, so a signature made for the first file cannot
  // match this one. Flags stay the same, which keeps the signature block in the same place in both
  // files.
  other.sym("M", KVBIM_S_CONST | 1, {1});
  ASSERT_EQ(other.write(path("o.bim")), 0);
  // The signature of one file inside another: the verdict is "corrupt".
  std::string mixed = bytes("o.bim");
  // Two length bytes and 24 signature bytes. The block ends 16 bytes before the end of the file,
  // and it is replaced by one of equal size, so nothing else moves.
  const size_t siglen = 2 + 24;
  mixed.replace(mixed.size() - 16 - siglen, siglen, good.substr(good.size() - 16 - siglen, siglen));
  putbytes("o.bim", mixed);
  EXPECT_EQ(loadfile(path("o.bim"), "c"), nullptr);
  EXPECT_NE(messages.find("E-88"), std::string::npos) << messages;
}

TEST_F(BimReadSecured, EncryptedFileReadsWithItsPassword) {
  BimBuilder b = sample();
  b.flags = KVBIM_F_ENCRYPTED | KVBIM_F_COMPRESSED;
  b.password = "secret";
  kvmodel *m = loadsec(b, nullptr, "secret");
  ASSERT_NE(m, nullptr) << messages;
  EXPECT_EQ(symbol(m, "N")->value.i, 42);
  EXPECT_EQ(m->blocks[0].security, KVCB_ENCRYPTED);
  EXPECT_EQ(loadsec(b, nullptr, "wrong"), nullptr);
  // Only the start of the code is compared, so any message from E-80 to E-89 satisfies this check.
  EXPECT_NE(messages.find("E-8"), std::string::npos) << messages;
}

}  // namespace
