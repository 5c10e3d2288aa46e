// I/O driver registry: name checks, required operations, lookup rules, inheritance,
// operations by code and enumeration.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvda.h"
#include "runtime/exec/dsomgr.h"
#include "runtime/exec/kvexec.h"
#include "runtime/foundation/iodrv.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The tests use these functions only as addresses to compare, so the bodies do nothing. Two read
// functions exist so that a test can tell which operation list supplied the one it got back.
void *fake_open(kvexecctx *, kvopeninfo *, const char *, int *, int *) { return nullptr; }
int fake_close(kvexecctx *, void *, int) { return 0; }
int fake_read(kvexecctx *, void *, char *, int) { return 0; }
int fake_read2(kvexecctx *, void *, char *, int) { return 0; }
int fake_initfrom() { return 0; }

// Operation lists hold each value as a void pointer, whether it is a function or a text, so
// function addresses need this cast. It takes any function pointer type through the auto
// parameter.
void *fn(auto f) { return reinterpret_cast<void *>(f); }

// The empty braces zero the other fields, so an entry starts with a reference count of 0. The cast
// only fits the literal to the field's type; the name must not be written through it.
kvdsoentry named_entry(const char *name) {
  kvdsoentry e{};
  e.rec.name = const_cast<char *>(name);
  return e;
}

// Two modules known to the module manager as loaded, without libraries.
class Registry : public testing::Test {
 protected:
  void SetUp() override {
    // This has to come before the list is saved, because it is the call that fills
    // kvintdefs.drivers.
    ASSERT_EQ(KVDAinit(), 0);
    // Start-up registered them and the default streams use them: set them aside while
    // each test builds its own list.
    startup_ = kvintdefs.drivers;
    kvintdefs.drivers = nullptr;
    // Each entry is pushed at the front of the module list, so modb ends up before moda. The list
    // links the embedded rec parts, and kvdsoentryof gets from such a record back to its entry.
    for (kvdsoentry *e : {&entrya, &entryb}) {
      e->rec.services = e->services;
      e->next = kvdsoentryof(kvintdefs.modules);
      kvintdefs.modules = &e->rec;
    }
  }
  // The order matters: the drivers of both modules go first, then the built-in ones, and only then
  // must the list be empty. The start-up list is put back before KVDAfinish, which shuts down a
  // system whose default streams use it.
  void TearDown() override {
    kvremovedsodrv(&moda);
    kvremovedsodrv(&modb);
    kvfreebuiltindrv();
    EXPECT_EQ(kvintdefs.drivers, nullptr);
    kvintdefs.drivers = startup_;
    kvintdefs.modules = nullptr;  // not the manager's to unload
    KVDAfinish();
  }
  // The list head that start-up built, kept here from SetUp to TearDown.
  kviodrv *startup_ = nullptr;
  kvdsoentry entrya = named_entry("moda");
  kvdsoentry entryb = named_entry("modb");
  // These refer into the entries above and so must be declared after them. Registration takes the
  // record, while the reference counts are read from the entry around it.
  kvdsorec &moda = entrya.rec;
  kvdsorec &modb = entryb.rec;
};

// The five rejected names are a two-letter one and four that hold a dot, a colon, a backquote or a
// quote. A rejection does not end the registration: "good" stands last in the list and is still
// found.
TEST_F(Registry, ModuleDriverNamesAreChecked) {
  kviodrvop ops[] = {{KVIODRV_OPEN, fn(fake_open)}, {KVIODRV_READ, fn(fake_read)}, {0, nullptr}};
  kviodrvdef defs[] = {{"ab", ops},   {"a.b", ops},  {"x:y", ops},      {"q`uote", ops},
                       {"it's", ops}, {"good", ops}, {nullptr, nullptr}};
  // Rejections are reported on stderr, so only the registration call runs under the capture.
  CaptureStderr();
  kvregiodrvdefs(nullptr, &moda, defs);
  std::string err = GetCapturedStderr();
  for (const char *name : {"ab", "a.b", "x:y", "q`uote", "it's"})
    EXPECT_NE(err.find("E-359: Driver `moda." + std::string(name) + "' rejected (name not valid)."), std::string::npos)
        << name << "\n"
        << err;
  EXPECT_NE(kvfinddriver(nullptr, "moda.good"), nullptr);
  EXPECT_EQ(kvfinddriver(nullptr, "ab"), nullptr);
}

// An open function is required but not sufficient. Open with close is rejected and read without
// open is rejected, while open with initfrom passes although it can neither read nor write.
TEST_F(Registry, DriverNeedsOpenAndATransferOrDataOperation) {
  kviodrvop closeonly[] = {{KVIODRV_OPEN, fn(fake_open)}, {KVIODRV_CLOSE, fn(fake_close)}, {0, nullptr}};
  kviodrvop initonly[] = {{KVIODRV_OPEN, fn(fake_open)}, {KVIODRV_INITFROM, fn(fake_initfrom)}, {0, nullptr}};
  kviodrvop noopen[] = {{KVIODRV_READ, fn(fake_read)}, {0, nullptr}};
  kviodrvdef defs[] = {{"closer", closeonly}, {"initer", initonly}, {"opener", noopen}, {nullptr, nullptr}};
  CaptureStderr();
  kvregiodrvdefs(nullptr, &moda, defs);
  std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("Driver `moda.closer' rejected (missing functions)"), std::string::npos) << err;
  EXPECT_NE(err.find("Driver `moda.opener' rejected (missing functions)"), std::string::npos) << err;
  // The accepted driver must not be named in any message, so its absence from the captured text is
  // the check.
  EXPECT_EQ(err.find("initer"), std::string::npos);
  EXPECT_NE(kvfinddriver(nullptr, "initer"), nullptr);
}

// Three owners offer overlapping names: the built-in list has "tmp" and the empty name, moda has
// "tmp" and "shared", and modb has "shared". The order of the three registrations decides which
// one a bare name finds.
TEST_F(Registry, LookupRules) {
  kviodrvop builtin[] = {{KVIODRV_OPEN, fn(fake_open)}, {KVIODRV_READ, fn(fake_read)}, {0, nullptr}};
  kviodrvop a_ops[] = {{KVIODRV_OPEN, fn(fake_open)}, {KVIODRV_READ, fn(fake_read)}, {0, nullptr}};
  kviodrvop b_ops[] = {{KVIODRV_OPEN, fn(fake_open)}, {KVIODRV_READ, fn(fake_read2)}, {0, nullptr}};
  kviodrvdef builtins[] = {{"tmp", builtin}, {"", builtin}, {nullptr, nullptr}};
  kviodrvdef a_defs[] = {{"tmp", a_ops}, {"shared", a_ops}, {nullptr, nullptr}};
  kviodrvdef b_defs[] = {{"shared", b_ops}, {nullptr, nullptr}};
  // A null module marks the drivers as built in, and an empty name is accepted for them.
  kvregiodrvdefs(nullptr, nullptr, builtins);
  kvregiodrvdefs(nullptr, &moda, a_defs);
  kvregiodrvdefs(nullptr, &modb, b_defs);

  EXPECT_EQ(kvfinddriver(nullptr, "shared")->module, &modb);  // registered last
  EXPECT_EQ(kvfinddriver(nullptr, "moda.shared")->module, &moda);
  EXPECT_EQ(kvfinddriver(nullptr, "modb.shared")->module, &modb);
  // An unknown module gives null and also a message, which the capture takes off the test output.
  CaptureStderr();
  EXPECT_EQ(kvfinddriver(nullptr, "modc.shared"), nullptr);
  EXPECT_NE(GetCapturedStderr().find("Module `modc' not found"), std::string::npos);
  // A leading dot limits the search to built-in drivers. So ".tmp" finds the built-in one although
  // moda's newer "tmp" wins for the bare name, and ".shared" finds nothing because only modules
  // have it.
  EXPECT_EQ(kvfinddriver(nullptr, ".tmp")->module, nullptr);
  EXPECT_EQ(kvfinddriver(nullptr, "tmp")->module, &moda);
  EXPECT_EQ(kvfinddriver(nullptr, ".shared"), nullptr);
  // An empty and a null name both select the driver registered under the empty name. The driver
  // keeps the address of the operation list it was given, which identifies it here.
  EXPECT_EQ(kvfinddriver(nullptr, "")->ops, builtin);
  EXPECT_EQ(kvfinddriver(nullptr, nullptr)->ops, builtin);

  // Sorted by name, equal names newest first.
  std::vector<std::string> names;
  for (kviodrv *d = kvintdefs.drivers; d; d = d->next) names.push_back(d->name);
  EXPECT_EQ(names, (std::vector<std::string>{"", "shared", "shared", "tmp", "tmp"}));

  // With modb's drivers gone, the bare name falls back to the older driver of the same name.
  kvremovedsodrv(&modb);
  EXPECT_EQ(kvfinddriver(nullptr, "shared")->module, &moda);
}

// Each successful lookup of a module driver adds one reference to its module, whether the name is
// qualified or bare. Two lookups of the same driver therefore count 2 and need two releases to get
// back to 0.
TEST_F(Registry, FoundModuleDriversHoldOneModuleReference) {
  kviodrvop ops[] = {{KVIODRV_OPEN, fn(fake_open)}, {KVIODRV_READ, fn(fake_read)}, {0, nullptr}};
  kviodrvdef defs[] = {{"drv", ops}, {nullptr, nullptr}};
  kvregiodrvdefs(nullptr, &moda, defs);
  kviodrv *qualified = kvfinddriver(nullptr, "moda.drv");
  EXPECT_EQ(entrya.refcount, 1);
  kviodrv *bare = kvfinddriver(nullptr, "drv");
  EXPECT_EQ(bare, qualified);
  EXPECT_EQ(entrya.refcount, 2);
  EXPECT_EQ(kvfinddriver(nullptr, "moda.none"), nullptr);
  EXPECT_EQ(entrya.refcount, 2);  // a failed lookup gives its reference back
  kvreleasedrv(qualified);
  kvreleasedrv(bare);
  EXPECT_EQ(entrya.refcount, 0);
  EXPECT_EQ(entryb.refcount, 0);
}

// The derived list names its base and leaves open and close null, so these come from moda.base.
// Its own read function is not null and stays in force over the base's.
TEST_F(Registry, InheritedOperationsFillNullEntries) {
  kviodrvop base[] = {{KVIODRV_OPEN, fn(fake_open)},
                      {KVIODRV_CLOSE, fn(fake_close)},
                      {KVIODRV_READ, fn(fake_read)},
                      {KVIODRV_INFO, const_cast<char *>("base syntax")},
                      {0, nullptr}};
  // The value of an inherit entry is the name of the base driver, written as for a lookup. This
  // array is not const because the null values in it get filled in.
  kviodrvop derived[] = {{KVIODRV_INHERIT, const_cast<char *>("moda.base")},
                         {KVIODRV_OPEN, nullptr},
                         {KVIODRV_READ, fn(fake_read2)},
                         {KVIODRV_CLOSE, nullptr},
                         {0, nullptr}};
  kviodrvdef a_defs[] = {{"base", base}, {nullptr, nullptr}};
  kviodrvdef b_defs[] = {{"derived", derived}, {nullptr, nullptr}};
  // The base is registered before the driver that names it, so it is already in the list when its
  // operations are wanted.
  kvregiodrvdefs(nullptr, &moda, a_defs);
  kvregiodrvdefs(nullptr, &modb, b_defs);
  kviodrv *d = kvfinddriver(nullptr, "modb.derived");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(kvgetdrvop(d, KVIODRV_OPEN), fn(fake_open));
  EXPECT_EQ(kvgetdrvop(d, KVIODRV_CLOSE), fn(fake_close));
  EXPECT_EQ(kvgetdrvop(d, KVIODRV_READ), fn(fake_read2));
  EXPECT_EQ(derived[1].value, fn(fake_open));  // the list is updated in place
  EXPECT_EQ(entrya.refcount, 0);               // the inheritance lookup gave its reference back
  kvreleasedrv(d);
}

// Codes that are not operations give access to the driver itself: 0 gives its name, -1 its module
// and -2 its operation list. An operation missing from the list gives null, and so does a null
// driver.
TEST_F(Registry, OperationsByCode) {
  // The entry with code 0 ends the list, yet one more entry follows it in the same array. A search
  // that ran past the end would find that delete entry.
  kviodrvop ops[] = {{KVIODRV_OPEN, fn(fake_open)},
                     {KVIODRV_READ, fn(fake_read)},
                     {KVIODRV_INFO, const_cast<char *>("fname")},
                     {KVIODRV_SIZE, fn(fake_close)},
                     {0, nullptr},
                     {KVIODRV_DELETE, fn(fake_close)}};
  kviodrvdef defs[] = {{"drv", ops}, {nullptr, nullptr}};
  kvregiodrvdefs(nullptr, &moda, defs);
  kviodrv *d = kvfinddriver(nullptr, "drv");
  EXPECT_STREQ(static_cast<const char *>(kvgetdrvop(d, 0)), "drv");
  EXPECT_EQ(kvgetdrvop(d, KVIODRV_OPEN), fn(fake_open));
  EXPECT_EQ(kvgetdrvop(d, KVIODRV_WRITE), nullptr);
  EXPECT_EQ(kvgetdrvop(d, -1), &moda);
  EXPECT_EQ(kvgetdrvop(d, -2), ops);
  EXPECT_STREQ(static_cast<const char *>(kvgetdrvop(d, KVIODRV_INFO)), "fname");
  EXPECT_EQ(kvgetdrvop(d, KVIODRV_SIZE), fn(fake_close));
  EXPECT_EQ(kvgetdrvop(d, KVIODRV_DELETE), nullptr);  // after the end of the list
  EXPECT_EQ(kvgetdrvop(nullptr, KVIODRV_OPEN), nullptr);
  EXPECT_STREQ(d->info, "fname");
}

// A name that starts with an exclamation mark is left out of the enumeration. The others come in
// list order, which is by name, so "mem" precedes "xls" whoever registered them.
TEST_F(Registry, EnumerationHidesBangDrivers) {
  kviodrvop ops[] = {{KVIODRV_OPEN, fn(fake_open)},
                     {KVIODRV_READ, fn(fake_read)},
                     {KVIODRV_INFO, const_cast<char *>("syntax")},
                     {0, nullptr}};
  kviodrvdef builtins[] = {{"!bim", ops}, {"mem", ops}, {nullptr, nullptr}};
  kviodrvdef mods[] = {{"xls", ops}, {nullptr, nullptr}};
  kvregiodrvdefs(nullptr, nullptr, builtins);
  kvregiodrvdefs(nullptr, &moda, mods);
  std::vector<std::string> seen;
  const char *name, *modname, *info;
  // A null driver starts the walk, and each later call continues from the driver it is given and
  // refills the three texts. A built-in driver has a null module name, shown as "-". The info text
  // is appended unchecked, so each list here has an info entry.
  for (kviodrv *d = KVDAgetnextiodrv(nullptr, &name, &modname, &info); d;
       d = KVDAgetnextiodrv(d, &name, &modname, &info))
    seen.push_back(std::string(modname ? modname : "-") + "." + name + "=" + info);
  EXPECT_EQ(seen, (std::vector<std::string>{"-.mem=syntax", "moda.xls=syntax"}));
}

// SetUp left the list empty, so the first call fills it and the second must add nothing. Equal
// counts also show that no entry of the array was rejected.
TEST_F(Registry, BuiltinArrayRegistersOnceAtStartUp) {
  kvregbuiltindrv();
  kviodrv *head = kvintdefs.drivers;
  ASSERT_NE(head, nullptr);
  kvregbuiltindrv();
  int count = 0;
  for (kviodrv *d = kvintdefs.drivers; d; d = d->next) ++count;
  int expected = 0;
  // A null name ends the array. The driver with the empty name has a valid pointer, so it is
  // counted and does not stop the loop.
  for (kviodrvdef *def = kvbuiltindrivers; def->name; ++def) ++expected;
  EXPECT_EQ(count, expected);
  EXPECT_NE(kvfinddriver(nullptr, ""), nullptr);
}

}  // namespace
