// Directories under the installation root.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "kvda.h"
#include "runtime/exec/kvexec.h"
#include "tests/runtime/foundation/paths_fixture.h"

namespace {

// Checks how a library directory is reduced to an installation root and how a named subdirectory
// is then chosen below that root. This helper turns the C string from kvsubdirof into a
// std::string, frees it, and writes a null result as the text "(null)" so that it compares like a
// path. The subdirectory test depends on its order: it creates directories one at a time and asks
// again after each.
std::string subdir(const std::string &libdir, const char *name, int exact) {
  std::unique_ptr<char, decltype(&std::free)> dir(kvsubdirof(libdir.c_str(), name, exact), &std::free);
  return dir ? dir.get() : "(null)";
}

// A last component is dropped when it is exactly lib or lib64 after a slash: mylib64 stays,
// /opt/lib/x stays because lib is not last, "/lib" leaves an empty root, and "lib" without a slash
// is kept.
TEST(InstallRoot, DropsATrailingLib64OrLibComponent) {
  const std::pair<const char *, const char *> cases[] = {
      {"/opt/kavri/lib64", "/opt/kavri"},
      {"/opt/kavri/lib", "/opt/kavri"},
      {"/opt/kavri/mylib64", "/opt/kavri/mylib64"},
      {"/opt/kavri/bin", "/opt/kavri/bin"},
      {"/lib", ""},
      {"lib", "lib"},
      {"/opt/lib/x", "/opt/lib/x"},
  };
  for (auto [libdir, root] : cases) EXPECT_EQ(kvinstallroot(libdir), root) << libdir;
}

TEST(InstallRoot, SubdirectoriesPrefer64ThenTheNameThenTheLibraryDirectory) {
  FreshDir root;
  std::filesystem::create_directories(root / "lib");
  std::string lib = root / "lib";
  EXPECT_EQ(subdir(lib, "locale", 1), root / "locale");  // exact: need not exist
  EXPECT_EQ(subdir(lib, "dso", 0), lib);                 // neither exists
  std::filesystem::create_directories(root / "dso");
  EXPECT_EQ(subdir(lib, "dso", 0), root / "dso");
  std::filesystem::create_directories(root / "dso64");
  EXPECT_EQ(subdir(lib, "dso", 0), root / "dso64");
  EXPECT_EQ(subdir("", "dso", 0), "(null)");
}

TEST(InstallRoot, StartUpTakesTheLocaleDirectoryUnderTheRoot) {
  ASSERT_EQ(KVDAinit(), 0);
  ASSERT_NE(kvintdefs.localedir, nullptr);
  EXPECT_EQ(std::string(kvintdefs.localedir), kvinstallroot(KVDAgetlibpath()) + "/locale");
  KVDAfinish();
}

}  // namespace
