// Module parameters: what each setter stores, what the getter reads back, and the
// messages of refused values.
#include <unistd.h>

#include <string>

#include "sysfixture.h"

// Parameters are reached as a program reaches them: the name is looked up to get a number, then
// routine 1 stores a value and routine 0 reads it back. The values live in the run context, so
// they last from one call to the next within a test.
class SysParamTest : public SysTest {
 protected:
  int param(const char *name) {
    int typeword = 0;
    return kvmod_findparamsvc<sys_params>(name, &typeword, 0, nullptr, nullptr);
  }
  int set(const char *name, int64_t value) {
    // The value goes first and the number on top. When the setter stops, both stay on the stack
    // and the caller must drop them.
    pushInt(value);
    pushInt(param(name));
    return run(1);
  }
  int setstr(const char *name, const char *value) {
    pushPtr(value);
    pushInt(param(name));
    return run(1);
  }
  int64_t get(const char *name) {
    pushInt(param(name));
    EXPECT_EQ(run(0), 0);
    // String parameters come back through the same 64-bit slot, so callers cast the result to a
    // pointer.
    return (ctx.sp--)->i;
  }
};

TEST_F(SysParamTest, TheTableListsTwelveParametersWithTheirTypeWords) {
  const char *names[] = {"datefmt", "timefmt",   "datetimefmt", "sys_fillchar", "sys_endparse", "monthnames",
                         "sys_pid", "sys_qtype", "sys_sepchar", "sys_trim",     "sys_txtmem",   "sys_regcache"};
  // sys_pid, the seventh word, alone lacks the 0x2000 bit, and the setter refuses its number
  // further down.
  const int words[] = {0x3003, 0x3003, 0x3003, 0x3001, 0x3001, 0x3003, 0x1001, 0x3001, 0x3001, 0x3004, 0x3001, 0x3001};
  int n = 0;
  for (int i = 0; i < 12; ++i) {
    const char *name, *descr;
    int word;
    // The iterator takes the number of entries already seen and returns the next count, so it runs
    // one ahead of the zero-based number that param() gives. Passing 12 returns 0, which ends the
    // walk.
    n = kvmod_nextparamsvc<sys_params>(n, &name, &descr, &word);
    EXPECT_EQ(n, i + 1);
    EXPECT_STREQ(name, names[i]);
    EXPECT_STREQ(descr, "");
    EXPECT_EQ(word, words[i]);
    EXPECT_EQ(param(names[i]), i);
  }
  const char *name;
  const char *descr;
  int word;
  EXPECT_EQ(kvmod_nextparamsvc<sys_params>(12, &name, &descr, &word), 0);
  EXPECT_EQ(param("SYS_PID"), -1);  // exact names only
}

TEST_F(SysParamTest, IntegerSettersClampOrReplaceOutOfRangeValues) {
  struct Case {
    const char *name;
    int64_t value, reads;
  };
  // Out-of-range values are handled in two ways. sys_regcache is clamped to 1 through 25, so 0
  // reads 1 and 100 reads 25. Others fall back to a fixed value: sys_qtype 4 reads 0, and
  // sys_sepchar 200 reads 32, a blank.
  for (const Case k :
       {Case{"sys_regcache", 0, 1}, Case{"sys_regcache", 100, 25}, Case{"sys_regcache", 7, 7}, Case{"sys_qtype", 4, 0},
        Case{"sys_qtype", -1, -1}, Case{"sys_qtype", 3, 3}, Case{"sys_sepchar", 200, 32}, Case{"sys_sepchar", 44, 44},
        Case{"sys_fillchar", 0, 32}, Case{"sys_fillchar", 45, 45}, Case{"sys_trim", 5, 1}, Case{"sys_trim", 0, 0},
        Case{"sys_endparse", -9, -9}}) {
    SCOPED_TRACE(std::string(k.name) + " " + std::to_string(k.value));
    ASSERT_EQ(set(k.name, k.value), 0);
    EXPECT_EQ(depth(), 0);
    EXPECT_EQ(get(k.name), k.reads);
  }
}

TEST_F(SysParamTest, DefaultsOfANewRun) {
  EXPECT_EQ(get("sys_fillchar"), 32);
  EXPECT_EQ(get("sys_sepchar"), 32);
  EXPECT_EQ(get("sys_trim"), 1);
  EXPECT_EQ(get("sys_regcache"), 3);
  EXPECT_EQ(get("sys_txtmem"), 0);
  EXPECT_EQ(get("sys_pid"), getpid());
  // No format is set at first, so the getter gives a null pointer.
  EXPECT_EQ(get("datefmt"), 0);
  const auto *names = reinterpret_cast<const char *>(get("monthnames"));
  EXPECT_STREQ(names, "jan feb mar apr may jun jul aug sep oct nov dec");
  // Registering the same characters must return the same address, which proves that the names are
  // already in the model's lexicon.
  EXPECT_EQ(names, kvregstring(model->lexicon, names));  // a string of the model
}

TEST_F(SysParamTest, DateFormatsPassTheFormatCheck) {
  struct Case {
    const char *fmt;
    bool ok;
  };
  // One '0' or '.' may stand between '%' and a known letter. "%00d" has two, "%.x" has an unknown
  // letter, and "abc%" and "%0" end before any letter.
  for (const Case k : {Case{"%0d/%0m/%y", true}, Case{"%.d %N %C%Y %H:%M:%S%F %p %P %%", true},
                       Case{"no directive", true}, Case{"", true}, Case{"%Q", false}, Case{"abc%", false},
                       Case{"%0", false}, Case{"%.x", false}, Case{"%00d", false}}) {
    SCOPED_TRACE(k.fmt);
    std::string shown = messages([&] { EXPECT_EQ(setstr("datefmt", k.fmt), k.ok ? 0 : kSysStop); });
    EXPECT_EQ(shown, k.ok ? "" : "SYSTEM: Invalid date/time format.\n");
    // Drops the value and the number that the stopped setter left behind.
    if (!k.ok) ctx.sp -= 2;
  }
  // A valid format is stored first, so that the refused one has something it could wrongly
  // overwrite.
  ASSERT_EQ(setstr("timefmt", "%H"), 0);
  messages([&] { EXPECT_EQ(setstr("timefmt", "%Q"), kSysStop); });
  ctx.sp -= 2;
  EXPECT_STREQ(reinterpret_cast<const char *>(get("timefmt")), "%H");  // the old value stays
}

TEST_F(SysParamTest, MonthNamesNeedTwelveWords) {
  const char *eleven = "a b c d e f g h i j k";
  std::string shown = messages([&] { EXPECT_EQ(setstr("monthnames", eleven), kSysStop); });
  EXPECT_EQ(shown, "SYSTEM: Invalid 'monthnames' string.\n");
  ctx.sp -= 2;
  EXPECT_EQ(c->monthnames, nullptr);
  // The leading blank puts "janv" at offset 1, a tab separates words as a blank does, and the
  // thirteenth word is ignored.
  const char *thirteen = " janv\tfevr mars avr mai juin juil aout sept oct nov dec extra";
  ASSERT_EQ(setstr("monthnames", thirteen), 0);
  EXPECT_EQ(c->monthofs[0], 1);
  EXPECT_EQ(c->monthlen[0], 4);
  EXPECT_EQ(std::string(thirteen + c->monthofs[11], static_cast<size_t>(c->monthlen[11])), "dec");
  ASSERT_EQ(setstr("monthnames", nullptr), 0);  // the empty value restores the built-in names
  EXPECT_EQ(c->monthnames, nullptr);
  // In the built-in names "feb" starts at offset 4, while "fevr" started at 6, so the offsets were
  // rebuilt and not just the pointer cleared.
  EXPECT_EQ(c->monthofs[1], 4);
}

TEST_F(SysParamTest, ReadOnlyAndUnknownNumbersAreRefused) {
  // 6 is sys_pid, which can be read but not set, 12 is the first number past the table, and -1 is
  // what the lookup gives for an unknown name.
  for (int64_t number : {6, 12, -1}) {
    SCOPED_TRACE(number);
    pushInt(1);
    pushInt(number);
    std::string shown = messages([&] { EXPECT_EQ(run(1), kSysStop); });
    EXPECT_EQ(shown, "SYSTEM: Wrong control parameter number.\n");
    ctx.sp -= 2;
  }
  // The getter checks the upper limit as well, with the same message.
  pushInt(12);
  std::string shown = messages([&] { EXPECT_EQ(run(0), kSysStop); });
  EXPECT_EQ(shown, "SYSTEM: Wrong control parameter number.\n");
}
