// Library settings: the module search path, the path lists and the BIM prefix read
// from the environment at start-up, the host's settings, restriction bit 0x4 on the
// module search, version numbers, and the control parameters workdir and bimprefix.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kvda.h"
#include "kvda_rt.h"
#include "runtime/exec/dsomgr.h"
#include "runtime/exec/kvexec.h"
#include "runtime/exec/kvinstr.h"
#include "support/testmodel.h"
#include "tests/runtime/foundation/paths_fixture.h"

namespace {

// Covers the settings that KVDAinit takes from the environment, those the host changes later, and
// the package search built on them. A test sets its variables first, because KVDAinit reads them,
// then starts the library and looks at the shared record kvintdefs or at the KVDA getters. The
// Environment fixture undoes both afterwards. The later BimPrefix, WorkDir and Versions tests work
// on a bare model or plain values and do not call KVDAinit themselves.
std::string defaultDsoDir() {
  std::unique_ptr<char, decltype(&std::free)> dir(kvlibsubdir("dso", 0), &std::free);
  return dir ? dir.get() : "";
}

// The texts are copied in list order, so the result stays usable after KVDAsetdsopath has replaced
// the list. A null list gives an empty vector.
std::vector<std::string> dirsOf(const kvpathnode *node) {
  std::vector<std::string> dirs;
  for (; node; node = node->next) dirs.push_back(node->dir);
  return dirs;
}

// Sets environment variables for one test and restores them afterwards; the library
// is stopped at the end whatever the test left.
class Environment : public testing::Test {
 protected:
  // The old value is copied before the change, since the pointer from getenv may not survive
  // setenv or unsetenv. An unset variable is saved as nullopt, which keeps it apart from one set
  // to an empty text.
  void set(const char *name, const char *value) {
    const char *old = getenv(name);
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  // KVDAinit is counted, and a failed ASSERT leaves a test before its KVDAfinish, so the library
  // is finished until the count is zero. The variables come back last, when nothing of the library
  // is running.
  void TearDown() override {
    while (kvintdefs.initcount > 0) KVDAfinish();
    // kvintdefs is one record for the whole process; resetting it keeps values set by one test out
    // of the next.
    kvintdefs = kvintdefsrec{};
    // Newest first matters when a test sets one name several times. The BIM prefix test sets
    // KAVRI_BIM four times, and only the first saved entry holds the value from before the test,
    // so that entry must be applied last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        unsetenv(it->first.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// "/a/;/b//;;/" gives /a and /b without their slashes, nothing for the empty piece, and "/"
// unchanged because it is the root itself. The default directory is appended, which makes four.
TEST_F(Environment, ModulePathTakesKavriDsoThenTheDefaultDirectoryWithoutTrailingSlashes) {
  set("KAVRI_DSO", "/a/;/b//;;/");
  ASSERT_EQ(KVDAinit(), 0);
  const std::string def = defaultDsoDir();
  ASSERT_FALSE(def.empty());
  EXPECT_EQ(dirsOf(kvintdefs.dsopath), (std::vector<std::string>{"/a", "/b", "/", def}));
  EXPECT_EQ(kvintdefs.dsopathcount, 4);
  EXPECT_EQ(kvintdefs.dsopathmax, def.size());

  KVDAsetdsopath(nullptr);
  EXPECT_EQ(dirsOf(kvintdefs.dsopath), std::vector<std::string>{def});
  EXPECT_EQ(kvintdefs.dsopathcount, 1);
  // The argument points into a node of the old list, so its text must be used before that list is
  // freed. The directory then appears twice, once from the argument and once as the appended
  // default.
  KVDAsetdsopath(kvintdefs.dsopath->dir);  // a text inside the path being replaced
  EXPECT_EQ(dirsOf(kvintdefs.dsopath), (std::vector<std::string>{def, def}));
}

TEST_F(Environment, GetDsoPathJoinsTheDirectoriesAndCutsAtTheLastOneThatFits) {
  set("KAVRI_DSO", nullptr);
  ASSERT_EQ(KVDAinit(), 0);
  KVDAsetdsopath("/x;/yy");
  const std::string whole = "/x;/yy;" + defaultDsoDir();
  std::vector<char> buf(whole.size() + 1);
  EXPECT_EQ(KVDAgetdsopath(buf.data(), static_cast<int>(buf.size())), 0);
  EXPECT_EQ(std::string(buf.data()), whole);
  // Seven bytes hold the six characters of "/x;/yy" and the terminator, so the default directory
  // is left out whole and 1 reports the cut.
  EXPECT_EQ(KVDAgetdsopath(buf.data(), 7), 1);
  EXPECT_STREQ(buf.data(), "/x;/yy");
  char two[2];
  // Two bytes cannot hold "/x" and a terminator, so the text is empty but still terminated. A size
  // of 1 or a null buffer is refused with -1 instead.
  EXPECT_EQ(KVDAgetdsopath(two, 2), 1);
  EXPECT_STREQ(two, "");
  EXPECT_EQ(KVDAgetdsopath(two, 1), -1);
  EXPECT_EQ(KVDAgetdsopath(nullptr, 100), -1);
}

// A value of blanks counts as no prefix and reads back as null. The double bars stay in the
// setting; kvsplitbimpfx is what takes them apart.
TEST_F(Environment, BimPrefixFromTheEnvironmentSkipsLeadingBlanks) {
  const std::pair<const char *, const char *> cases[] = {
      {"   ", nullptr}, {"", nullptr}, {"  p/||q/", "p/||q/"}, {nullptr, nullptr}};
  for (auto [value, prefix] : cases) {
    set("KAVRI_BIM", value);
    ASSERT_EQ(KVDAinit(), 0);
    EXPECT_STREQ(KVDAgetbimprefix(), prefix) << (value ? value : "(unset)");
    KVDAfinish();
  }
}

// "x/.." collapses to the directory itself although this test creates no x, and the empty piece
// between the semicolons is dropped. The environment variable is then rewritten with the expanded
// list.
TEST_F(Environment, PathListsAreExpandedAndWrittenBack) {
  FreshDir dir;
  set("KAVRI_RWPATH", (dir.path() + "/x/..;;" + dir.path() + "/sub").c_str());
  set("KAVRI_ROPATH", nullptr);
  ASSERT_EQ(KVDAinit(), 0);
  const std::vector<std::string> expected{dir.path(), dir.path() + "/sub"};
  EXPECT_EQ(dirsOf(kvintdefs.rwpath), expected);
  EXPECT_EQ(kvintdefs.ropath, nullptr);
  EXPECT_STREQ(getenv("KAVRI_RWPATH"), (expected[0] + ";" + expected[1]).c_str());
}

TEST_F(Environment, SettingsAreKeptUntilTheLastFinish) {
  ASSERT_EQ(KVDAinit(), 0);
  KVDAsetbimprefix("pre/");
  EXPECT_STREQ(KVDAgetbimprefix(), "pre/");
  KVDAsetbimprefix(nullptr);
  EXPECT_EQ(KVDAgetbimprefix(), nullptr);
  KVDAsetlocaledir("/loc");
  EXPECT_STREQ(KVDAgetlocaledir(), "/loc");
  KVDAsetlocaledir(nullptr);
  // A cleared locale directory reads back as an empty text, while a cleared BIM prefix reads back
  // as null.
  EXPECT_STREQ(KVDAgetlocaledir(), "");
  // A negative limit becomes 0, and the return value is the limit now in force.
  EXPECT_EQ(KVDAsetsdmax(-3), 0);
  EXPECT_EQ(KVDAsetsdmax(5), 5);
  EXPECT_EQ(KVDAgetsdmax(), 5);
  KVDAautounloaddso(0);
  EXPECT_EQ(kvintdefs.autounload, 0);
  KVDAfinish();
  EXPECT_EQ(KVDAgetsdmax(), 0);
  EXPECT_STREQ(KVDAgetlocaledir(), "");
}

TEST_F(Environment, RestrictionBit4SkipsModuleDirectoriesARestrictedModelCouldWrite) {
  FreshDir base;
  set("KAVRI_TMP", base.path().c_str());
  ASSERT_EQ(KVDAinit(), 0);
  ASSERT_EQ(KVDAsetrestrictions(KVRESTR_WRITETMP | KVRESTR_NOWRITEDSO), 0);
  // The temporary directory lies under KAVRI_TMP, where KVRESTR_WRITETMP lets a model write, so
  // its node gets flag 1. The third node is the appended default directory.
  KVDAsetdsopath((std::string(kvmaketmpdir()) + ";/usr").c_str());
  std::vector<int> flags;
  for (kvpathnode *n = kvintdefs.dsopath; n; n = n->next) flags.push_back(n->flags);
  ASSERT_EQ(flags.size(), 3u);
  EXPECT_EQ(flags[0], 1);  // inside the temporary directory: writable, skipped
  EXPECT_EQ(flags[1], 0);
  KVDAfinish();
  KVDAremovetmpdir();
}

// The loader and the compiler search package files alike: each prefix, then each module
// directory; ".bim" is added only to a name without an extension of its own.
TEST_F(Environment, PackageSearchTriesEachPrefixThenEachModuleDirectory) {
  set("KAVRI_DSO", "/m1;/m2/");
  ASSERT_EQ(KVDAinit(), 0);
  const std::string def = defaultDsoDir();
  struct Case {
    const char *prefixes, *name;
    std::vector<std::string> tried;
  };
  // "pkg.v2" has an extension and is tried as it is, while the dot in "sub.d/pkg" belongs to a
  // directory, so ".bim" is still added. The blank before "b/" is dropped.
  const Case cases[] = {
      {"a/|| b/", "pkg", {"a/pkg.bim", "b/pkg.bim", "/m1/pkg.bim", "/m2/pkg.bim", def + "/pkg.bim"}},
      {"a/", "pkg.v2", {"a/pkg.v2", "/m1/pkg.v2", "/m2/pkg.v2", def + "/pkg.v2"}},
      {nullptr, "sub.d/pkg", {"/m1/sub.d/pkg.bim", "/m2/sub.d/pkg.bim", def + "/sub.d/pkg.bim"}},
      {"", "p.bim", {"/m1/p.bim", "/m2/p.bim", def + "/p.bim"}},
  };
  // Returning 0 means the candidate did not open, so the search goes through its whole list and
  // ends with -1.
  const auto record = [](const char *path, void *data) {
    static_cast<std::vector<std::string> *>(data)->push_back(path);
    return 0;
  };
  for (const Case &c : cases) {
    std::vector<std::string> tried;
    EXPECT_EQ(kvfindpackage(c.prefixes, c.name, record, &tried), -1) << c.name;
    EXPECT_EQ(tried, c.tried) << c.name;
  }
  // The search stops at the first candidate that opens.
  std::vector<std::string> tried;
  const auto second = [](const char *path, void *data) {
    auto *seen = static_cast<std::vector<std::string> *>(data);
    seen->push_back(path);
    return seen->size() == 2 ? 1 : 0;
  };
  EXPECT_EQ(kvfindpackage("a/", "pkg", second, &tried), 0);
  EXPECT_EQ(tried, (std::vector<std::string>{"a/pkg.bim", "/m1/pkg.bim"}));
}

TEST(BimPrefix, SplitsAtDoubleBarsKeepingSingleBarsAndDroppingEmptyPieces) {
  kvmeman mm;
  kvinitmeman(&mm, 0, KVMEM_KIND_RECYCLE2);
  char *pieces = nullptr;
  size_t maxlen = 99;
  // The pieces lie one after another, each with its terminator: "a" at 0, "b|c" at 2 and "d" at 6.
  // The blank piece is dropped, and maxlen is the length of "b|c".
  ASSERT_EQ(kvsplitbimpfx("  a||b|c|| ||d", &mm, &pieces, &maxlen), 3);
  EXPECT_STREQ(pieces, "a");
  EXPECT_STREQ(pieces + 2, "b|c");
  EXPECT_STREQ(pieces + 6, "d");
  EXPECT_EQ(maxlen, 3u);
  for (const char *empty : {"", "||", " || ||"}) {
    EXPECT_EQ(kvsplitbimpfx(empty, &mm, &pieces, &maxlen), 0) << empty;
    EXPECT_EQ(pieces, nullptr);
    EXPECT_EQ(maxlen, 0u);
  }
  EXPECT_EQ(kvsplitbimpfx(nullptr, &mm, &pieces, &maxlen), 0);
  EXPECT_EQ(kvsplitbimpfx("|||x", &mm, &pieces, &maxlen), 1);  // "||" then "|x"
  EXPECT_STREQ(pieces, "|x");
  kvclearmeman(&mm);
}

TEST(BimPrefix, ContextSettingThenModelThenDefault) {
  auto model = kvtest::makeModel();
  kvexecctx ctx;
  kvinittmpctx(&ctx, model.get());
  kvintdefs.bimprefix = const_cast<char *>("default/");
  EXPECT_STREQ(kvgetbimprefix_ctx(nullptr), "default/");
  EXPECT_STREQ(kvgetbimprefix_ctx(&ctx), "default/");
  model->bimprefix = "model/";
  EXPECT_STREQ(kvgetbimprefix_ctx(&ctx), "model/");
  // kvsetctrlpar takes the new value from the top of the context's stack, so the text is put there
  // before the call.
  ctx.sp->p = const_cast<char *>("run/");
  EXPECT_EQ(kvsetctrlpar(&ctx, KVCP_BIMPREFIX), 0);
  EXPECT_STREQ(kvgetbimprefix_ctx(&ctx), "run/");
  // kvintdefs outlives this test, so the pointer to a literal must not stay in it.
  kvintdefs.bimprefix = nullptr;
  kvendctx(&ctx);
}

TEST(WorkDir, ControlParameterExpandsAndInternsTheDirectory) {
  auto model = kvtest::makeModel();
  kvexecctx ctx;
  kvinittmpctx(&ctx, model.get());
  ctx.sp->p = const_cast<char *>("/tmp/a/../b/");
  ASSERT_EQ(kvsetctrlpar(&ctx, KVCP_WORKDIR), 0);
  EXPECT_STREQ(model->workdir, "/tmp/b");
  // Equal pointers show that workdir is the text interned in the model's lexicon, not a separate
  // copy. An empty directory is refused below and leaves the old one in place.
  EXPECT_EQ(model->workdir, kvregstring(model->lexicon, "/tmp/b"));
  ctx.sp->p = const_cast<char *>("");
  EXPECT_EQ(kvsetctrlpar(&ctx, KVCP_WORKDIR), 1);
  EXPECT_STREQ(model->workdir, "/tmp/b");
  kvendctx(&ctx);
}

TEST(Versions, TextNumbersAndComponentVersions) {
  EXPECT_STREQ(KVDAgetversion(), "6.12.0");
  // The first number packs the version text: 6 * 1000000 + 12 * 1000 + 0 = 6012000.
  const int expected[] = {6012000, 7008, 5024, 9009001, 0, 0};
  for (int kind = 0; kind < 5; ++kind) EXPECT_EQ(KVDAgetversions(kind), expected[kind]) << kind;
  EXPECT_EQ(KVDAgetversions(-1), 0);

  auto model = kvtest::makeModel();
  // Interning "abc" first makes the later "abc.dso" fail for not being loaded rather than for
  // being an unknown name.
  kvregstring(model->lexicon, "abc");
  EXPECT_EQ(kvpkgversion(model.get(), nullptr), 6012000);
  EXPECT_EQ(kvpkgversion(model.get(), ""), 6012000);
  EXPECT_EQ(kvpkgversion(model.get(), "dunvar"), 9009001);
  EXPECT_EQ(kvpkgversion(model.get(), "abc.dsx"), -1);
  EXPECT_EQ(kvpkgversion(model.get(), ".dso"), -1);
  EXPECT_EQ(kvpkgversion(model.get(), "abc.dso"), -1);  // not loaded
  EXPECT_EQ(kvpkgversion(model.get(), "unknown"), -1);  // not interned
  EXPECT_EQ(kvpkgversion(model.get(), std::string(1025, 'a').c_str()), -1);
}

}  // namespace
