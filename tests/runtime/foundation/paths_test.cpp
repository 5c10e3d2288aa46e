// File-name expansion, normalisation, containment, restriction checks and default
// extensions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "paths_fixture.h"
#include "runtime/exec/kvexec.h"

namespace {

// Works on the text alone and needs a path without a trailing slash: "/t/w" gives "/t", whereas
// "/t/w/" would give "/t/w".
std::string parent_of(const std::string &path) { return fs::path(path).parent_path().string(); }

// Takes its argument by value because kvnormpath edits the characters in place. The returned
// length then cuts off the old tail: "/a/.." comes back as length 1, and the resize leaves "/".
std::string normalised(std::string path) {
  path.resize(static_cast<std::size_t>(kvnormpath(path.data())));
  return path;
}

}  // namespace

// Each ".." removes the component before it and stops at the root, so "/a/b/c/../../d" loses c,
// then b, and ends as "/a/d". A relative name simply loses a leading "..". Three dots and
// backslashes are ordinary name characters here.
TEST(Paths, NormalisationRemovesDotsAndDoubledSlashes) {
  const struct {
    const char *in, *out;
  } cases[] = {
      {"/a/./b/../c", "/a/c"},
      {"/..", "/"},
      {"/../../etc", "/etc"},
      {"//a//b//", "/a/b"},
      {"/", "/"},
      {"/a/b/c/../../d", "/a/d"},
      {"/a/..", "/"},
      {"../a", "a"},
      {"/a/...", "/a/..."},
      {"/a\\..\\b", "/a\\..\\b"},
  };
  for (const auto &c : cases) EXPECT_EQ(normalised(c.in), c.out) << c.in;
}

// Without KVEXP_PREFIX a colon has no meaning, so "abc:f" is a plain file name below the working
// directory. Blanks are kept for the same reason: three spaces name a file.
TEST_F(RuntimeFiles, RelativeNamesExpandAgainstTheWorkingDirectory) {
  const std::string w = work_.path();
  const struct {
    const char *name;
    std::string expected;
  } cases[] = {
      {"a/b.txt", w + "/a/b.txt"},
      {"./x", w + "/x"},
      {".", w},
      {"../x", parent_of(w) + "/x"},
      {"/x", "/x"},
      {"a//b/./c/../d", w + "/a/b/d"},
      {"x/", w + "/x"},
      {"abc:f", w + "/abc:f"},
      {"   ", w + "/   "},
      {"/../../../etc", "/etc"},
      {"a\\b", w + "/a\\b"},
  };
  for (const auto &c : cases) {
    // None of these files exist; expansion under KVEXP_CHECKONLY still gives the full name.
    const Expanded got = expand(c.name, KVEXP_CHECKONLY);
    EXPECT_EQ(got.status, KVEXP_ALLOWED) << c.name;
    EXPECT_EQ(got.path, c.expected) << c.name;
  }
}

// With KVEXP_PREFIX the text before the first colon selects a place: "tmp" the temporary
// directory, nothing at all the working directory. Other prefixes are refused, including a single
// letter, upper-case "TMP" and one containing a slash. Leading blanks are skipped first, which
// leaves nothing of the all-blank name.
TEST_F(RuntimeFiles, PrefixesOfHostNames) {
  const std::string tmp = kvmaketmpdir();
  const struct {
    const char *name;
    int status;
    std::string expected;
  } cases[] = {
      {" \ttmp:f", KVEXP_ALLOWED, tmp + "/f"},
      {"tmp:a/../b", KVEXP_ALLOWED, tmp + "/b"},
      {":f", KVEXP_ALLOWED, work_ / "f"},
      {"abc:f", KVEXP_BADPREFIX, ""},
      {"c:f", KVEXP_BADPREFIX, ""},
      {"TMP:f", KVEXP_BADPREFIX, ""},
      {"a/b:c", KVEXP_BADPREFIX, ""},
      {"   ", KVEXP_INVALID, ""},
  };
  for (const auto &c : cases) {
    const Expanded got = expand(c.name, KVEXP_CHECKONLY | KVEXP_PREFIX);
    EXPECT_EQ(got.status, c.status) << c.name;
    // For refused names the expected path is empty. As expand() fills the buffer with 0x7f
    // beforehand, this shows that the failing call itself stored an end at the first byte.
    EXPECT_EQ(got.path, c.expected) << c.name;
  }
}

TEST_F(RuntimeFiles, InvalidAndOverlongNames) {
  EXPECT_EQ(expand(nullptr, 0).status, KVEXP_INVALID);
  EXPECT_EQ(expand("", 0).status, KVEXP_INVALID);
  // A name exactly as long as the buffer leaves no room for its end.
  EXPECT_EQ(expand("/abc", 0, nullptr, 4).status, KVEXP_TOOLONG);
  // Four characters and the terminating zero fill the five bytes exactly.
  EXPECT_EQ(expand("/abc", 0, nullptr, 5).path, "/abc");
  // The working directory in front makes it too long.
  const int room = static_cast<int>(work_.path().size()) + 3;
  // The room covers the directory, a slash, one character and the terminating zero. "a" therefore
  // fits to the last byte, and "ab" is one byte too long.
  EXPECT_EQ(expand("ab", 0, nullptr, room).status, KVEXP_TOOLONG);
  EXPECT_EQ(expand("a", 0, nullptr, room).path, work_ / "a");
  // The fixture's directory name alone has 16 characters, so the expanded temporary path cannot
  // fit into 8 bytes.
  EXPECT_EQ(expand("tmp:x", KVEXP_PREFIX, nullptr, 8).status, KVEXP_TOOLONG);
  // With length 0 not even a terminating zero may be stored. The call bypasses expand() so that a
  // real byte lies where a stray write would land.
  char untouched = 'z';
  EXPECT_EQ(kvexpandfname(nullptr, "/a", &untouched, 0, 0), KVEXP_TOOLONG);
  EXPECT_EQ(untouched, 'z');
}

TEST_F(RuntimeFiles, TheModelsWorkingDirectoryComesFirst) {
  kvmodel model{};
  kvexecctx ctx{};
  ctx.model = &model;
  // The zeroed model has a null workdir, so the default set by the fixture applies.
  EXPECT_EQ(expand("a", 0, &ctx).path, work_ / "a");
  model.workdir = "/models/one";
  EXPECT_EQ(expand("a", 0, &ctx).path, "/models/one/a");
  model.workdir = "relative";  // cannot anchor a name
  EXPECT_EQ(expand("a", 0, &ctx).status, KVEXP_TOOLONG);
}

// The results are 0 for the directory itself, 1 for something below it, -1 for something outside,
// and -2 where no answer can be found, as with a missing directory or a ".." behind a missing
// component. Missing tails are fine: "sub/new/deeper/file" still counts as below "sub". A shared
// text prefix is not enough, which is why w + "x/f" is outside w.
TEST_F(RuntimeFiles, Containment) {
  ASSERT_TRUE(fs::create_directory(work_ / "sub"));
  const std::string w = work_.path();
  const struct {
    std::string dir, path;
    int expected;
  } cases[] = {
      {w, w, 0},
      {w, w + "/sub", 1},
      {w, w + "/missing", 1},
      {w + "/missing", w + "/missing", -2},
      {w + "/sub", w, -1},
      {w, w + "x/f", -1},
      {"/", w, 1},
      {w, parent_of(w), -1},
      {w + "/sub", w + "/sub/new/deeper/file", 1},
      {w, w + "/no/../../escape", -2},
  };
  for (const auto &c : cases)
    EXPECT_EQ(kvpathunder(nullptr, c.dir.c_str(), c.path.c_str()), c.expected) << c.dir << " " << c.path;
}

// Containment is judged after links are resolved, in both directions: a link inside "sub" leads
// out of it, and a link elsewhere that points at "sub" leads in.
TEST_F(RuntimeFiles, SymbolicLinksCannotLeadOut) {
  FreshDir outside;
  ASSERT_TRUE(fs::create_directory(work_ / "sub"));
  fs::create_directory_symlink(outside.path(), work_ / "sub/link");
  fs::create_symlink(outside / "new", work_ / "sub/dangling");
  fs::create_directory_symlink(work_ / "sub", outside / "back");
  const std::string sub = work_ / "sub";
  EXPECT_EQ(kvpathunder(nullptr, sub.c_str(), (sub + "/link/f").c_str()), -1);
  // An ordinary missing file below the directory would give 1. A link whose target is missing
  // gives -2 instead, because a write through it would create the target elsewhere.
  EXPECT_EQ(kvpathunder(nullptr, sub.c_str(), (sub + "/dangling").c_str()), -2);
  EXPECT_EQ(kvpathunder(nullptr, sub.c_str(), (outside / "back/f").c_str()), 1);
}

TEST_F(RuntimeFiles, WritesOnlyInTheTemporaryDirectory) {
  kvintdefs.restrictions = KVRESTR_WRITETMP;
  const std::string tmp = kvmaketmpdir();
  EXPECT_EQ(expand((work_ / "x").c_str(), KVEXP_WRITE).status, KVEXP_FORBIDDEN);
  const Expanded read = expand((work_ / "x").c_str(), 0);
  EXPECT_EQ(read.status, KVEXP_ALLOWED);
  EXPECT_EQ(read.path, work_ / "x");
  EXPECT_EQ(expand((tmp + "/x").c_str(), KVEXP_WRITE).status, KVEXP_ALLOWED);
  // The ".." is resolved before the check; starting with the temporary directory's text does not
  // help the path.
  EXPECT_EQ(expand((tmp + "/../x").c_str(), KVEXP_WRITE).status, KVEXP_FORBIDDEN);
  EXPECT_EQ(expand("x", KVEXP_CHECKONLY).status, KVEXP_ALLOWED);
  char buffer[kvpathmax];
  // KVDApathcheck returns 0 for an accepted path and 1 for a refused one, and it understands the
  // "tmp:" prefix after a blank.
  EXPECT_EQ(KVDApathcheck(" tmp:x", buffer, kvpathmax, 2), 0);
  EXPECT_EQ(KVDApathcheck("x", buffer, kvpathmax, 2), 1);
  EXPECT_EQ(std::string(buffer), work_ / "x");  // the refused path is still given
}

TEST_F(RuntimeFiles, EveryAccessOnlyInTheTemporaryDirectory) {
  kvintdefs.restrictions = KVRESTR_ALLTMP | KVRESTR_WRITETMP;
  const std::string tmp = kvmaketmpdir();
  EXPECT_EQ(expand((work_ / "x").c_str(), 0).status, KVEXP_FORBIDDEN);
  // The subdirectory "d" does not exist, which does not matter to the check.
  EXPECT_EQ(expand((tmp + "/d/x").c_str(), 0).status, KVEXP_ALLOWED);
  // A trusted context reads anywhere, but writes only where everyone may.
  kvexecctx trusted{};
  // The runtime now holds the address of a local variable. It must be replaced before the test
  // ends; this happens below, and TearDown restores the saved pointer as well.
  kvintdefs.trustedctx = &trusted;
  EXPECT_EQ(expand((work_ / "x").c_str(), 0, &trusted).status, KVEXP_ALLOWED);
  EXPECT_EQ(expand((work_ / "x").c_str(), KVEXP_WRITE, &trusted).status, KVEXP_FORBIDDEN);
  // An absent context is never the trusted one.
  kvintdefs.trustedctx = nullptr;
  // Both the context and the trusted pointer are null here, so a bare comparison of the two would
  // wrongly match.
  EXPECT_EQ(expand((work_ / "x").c_str(), 0).status, KVEXP_FORBIDDEN);
}

TEST_F(RuntimeFiles, PathListsWidenAccess) {
  FreshDir rw, ro, elsewhere;
  // The nodes borrow the directory names, so the FreshDir objects must outlive them. TearDown
  // clears both list heads, which would otherwise keep pointing at these locals.
  kvpathnode ronode{const_cast<char *>(ro.path().c_str()), 0, nullptr};
  kvpathnode rwnode{const_cast<char *>(rw.path().c_str()), 0, nullptr};
  kvintdefs.rwpath = &rwnode;
  kvintdefs.ropath = &ronode;
  kvintdefs.restrictions = KVRESTR_PATHS;
  const std::string tmp = kvmaketmpdir();
  // Under KVRESTR_PATHS the default working directory and the temporary directory stay writable
  // beside the read-write list, while the read-only list admits reads alone. A listed directory is
  // itself included, but rw + "/../x" resolves to its parent and is refused.
  const struct {
    std::string path;
    int flags, expected;
  } cases[] = {
      {work_ / "x", KVEXP_WRITE, KVEXP_ALLOWED},   {rw / "a/b", KVEXP_WRITE, KVEXP_ALLOWED},
      {ro / "x", KVEXP_WRITE, KVEXP_FORBIDDEN},    {ro / "x", 0, KVEXP_ALLOWED},
      {elsewhere / "x", 0, KVEXP_FORBIDDEN},       {tmp + "/x", KVEXP_WRITE, KVEXP_ALLOWED},
      {rw / "../x", KVEXP_WRITE, KVEXP_FORBIDDEN}, {rw.path(), KVEXP_WRITE, KVEXP_ALLOWED},
  };
  for (const auto &c : cases) EXPECT_EQ(expand(c.path.c_str(), c.flags).status, c.expected) << c.path;

  // The model's own working directory does not widen what the host allows.
  kvmodel model{};
  model.workdir = elsewhere.path().c_str();
  kvexecctx ctx{};
  ctx.model = &model;
  const Expanded relative = expand("x", KVEXP_WRITE, &ctx);
  // The refused name is still expanded, which proves that the model's directory was used and then
  // rejected.
  EXPECT_EQ(relative.path, elsewhere / "x");
  EXPECT_EQ(relative.status, KVEXP_FORBIDDEN);

  // A link inside an allowed directory to one outside does not open the outside.
  fs::create_directory_symlink(elsewhere.path(), rw / "link");
  EXPECT_EQ(expand((rw / "link/x").c_str(), KVEXP_WRITE).status, KVEXP_FORBIDDEN);
}

// With KVRESTR_NOTMP no directory is made and kvmaketmpdir returns the null device's name. That
// name must not take over the temporary directory's exemption, so writing to /dev/null stays
// refused under KVRESTR_PATHS.
TEST_F(RuntimeFiles, NoTemporaryDirectoryNoTemporaryException) {
  kvintdefs.restrictions = KVRESTR_NOTMP | KVRESTR_PATHS;
  EXPECT_STREQ(kvmaketmpdir(), kvnulldevice);
  EXPECT_EQ(expand((work_ / "x").c_str(), KVEXP_WRITE).status, KVEXP_ALLOWED);
  EXPECT_EQ(expand("/dev/null", KVEXP_WRITE).status, KVEXP_FORBIDDEN);
  kvintdefs.restrictions = KVRESTR_NOTMP | KVRESTR_WRITETMP;
  // Writes are confined to a temporary directory that does not exist, which leaves nowhere to
  // write; reads are unaffected.
  EXPECT_EQ(expand((work_ / "x").c_str(), KVEXP_WRITE).status, KVEXP_FORBIDDEN);
  EXPECT_EQ(expand((work_ / "x").c_str(), 0).status, KVEXP_ALLOWED);
  kvintdefs.restrictions = KVRESTR_NOTMP | KVRESTR_ALLTMP;
  EXPECT_EQ(expand((work_ / "x").c_str(), 0).status, KVEXP_FORBIDDEN);
  // On its own the flag restricts no paths.
  kvintdefs.restrictions = KVRESTR_NOTMP;
  EXPECT_EQ(expand("/anywhere", KVEXP_WRITE).status, KVEXP_ALLOWED);
}

// With replace 0 an extension is added just where there is none; with 1 an existing one is
// exchanged. Dots in directory names do not count. An empty extension leaves a bare dot when added
// but removes the dot when replacing, and a null extension changes nothing. "mem:abc" is left
// alone.
TEST(Paths, DefaultExtensions) {
  const struct {
    const char *name, *extension;
    int replace;
    const char *expected;
  } cases[] = {
      {"dir/model", "bim", 0, "dir/model.bim"},
      {"model.txt", "bim", 0, "model.txt"},
      {"model.txt", "bim", 1, "model.bim"},
      {"mem:abc", "bim", 1, "mem:abc"},
      {"model", "", 0, "model."},
      {"model.txt", "", 1, "model"},
      {"dir.d/model", "lp", 0, "dir.d/model.lp"},
      {"tmp:x", "dat", 0, "tmp:x.dat"},
      {":x", "dat", 0, ":x.dat"},
      {"model", nullptr, 1, "model"},
      {"", "bim", 0, ""},
      {"a\\b", "bim", 0, "a\\b.bim"},
  };
  for (const auto &c : cases) {
    // The name is extended in place, so the buffer needs room for the dot and the extension beyond
    // the name.
    char buffer[64];
    std::strcpy(buffer, c.name);
    EXPECT_EQ(kvnormfname(buffer, c.extension, c.replace), buffer);
    EXPECT_STREQ(buffer, c.expected) << c.name;
  }
  EXPECT_EQ(kvnormfname(nullptr, "bim", 0), nullptr);
}

// An empty variable counts as unset. The longest accepted value has 1023 characters; one more
// makes the variable count as unset rather than being cut.
TEST(Paths, EnvironmentValues) {
  setenv("KAVRI_TEST_ENV_VALUE", "abc", 1);
  EXPECT_STREQ(kvenvvalue("KAVRI_TEST_ENV_VALUE"), "abc");
  setenv("KAVRI_TEST_ENV_VALUE", "", 1);
  EXPECT_EQ(kvenvvalue("KAVRI_TEST_ENV_VALUE"), nullptr);
  setenv("KAVRI_TEST_ENV_VALUE", std::string(1023, 'x').c_str(), 1);
  EXPECT_NE(kvenvvalue("KAVRI_TEST_ENV_VALUE"), nullptr);
  setenv("KAVRI_TEST_ENV_VALUE", std::string(1024, 'x').c_str(), 1);
  EXPECT_EQ(kvenvvalue("KAVRI_TEST_ENV_VALUE"), nullptr);
  unsetenv("KAVRI_TEST_ENV_VALUE");
  EXPECT_EQ(kvenvvalue("KAVRI_TEST_ENV_VALUE"), nullptr);
}

// Relies on Linux's /proc/self/exe. The path is made canonical so that links in the build
// directory do not spoil the comparison.
TEST(Paths, LibraryDirectoryHoldsTheCode) {
  // In the tests the runtime's code is linked into the test program itself.
  const std::string program = fs::canonical("/proc/self/exe").string();
  EXPECT_EQ(std::string(KVDAgetlibpath()), parent_of(program));
  EXPECT_EQ(kvisdir(KVDAgetlibpath()), 1);
  EXPECT_EQ(kvisdir(program.c_str()), 0);
  EXPECT_EQ(kvisdir(nullptr), 0);
}
