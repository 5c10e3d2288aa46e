// The frame of kvsystem: its entry point, description table (constants, types, services,
// and the routine table of sysroutines.cpp), the per-run context's creation and release,
// the version services, the restriction service with its execution allow-list, and the
// memory-use service.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kvmod_frame.h"
#include "kvmod_table.h"
#include "kvplat_time.h"
#include "sysexec.h"
#include "sysmod.h"
#include "sysregex.h"

namespace {

// kModVersion is both the version handed over at the entry point and the upper end of the range
// syschkversion accepts. kLowVersion is the lower end, and the description table publishes it as
// well, so raising it changes both answers.
constexpr int kIfVersion = 5022;
constexpr int kModVersion = 2018002;
constexpr int kLowVersion = 1008000;

const kvdsoconst kConsts[] = {
    kvmod_intconst("SYS_TYP", 0xF000),
    kvmod_intconst("SYS_MOD", 0x1C0),
    kvmod_intconst("SYS_DIR", 0x4000),
    kvmod_intconst("SYS_REG", 0x8000),
    kvmod_intconst("SYS_LNK", 0xA000),
    kvmod_intconst("SYS_OTH", 0x1000),
    kvmod_intconst("SYS_READ", 0x100),
    kvmod_intconst("SYS_WRITE", 0x80),
    kvmod_intconst("SYS_EXEC", 0x40),
    kvmod_boolconst("SYS_UP", true),
    kvmod_boolconst("SYS_DOWN", false),
    kvmod_boolconst("SYS_RIGHT", true),
    kvmod_boolconst("SYS_LEFT", false),
    kvmod_intconst("SYS_FNAME", 0x8000),
    kvmod_intconst("SYS_EXTN", 0x1000),
    kvmod_intconst("SYS_NOW", 0x7FFFFFFF),
    kvmod_intconst("SYS_NAME", 1),
    kvmod_intconst("SYS_REL", 2),
    kvmod_intconst("SYS_VER", 4),
    kvmod_intconst("SYS_PROC", 8),
    kvmod_intconst("SYS_ARCH", 16),
    kvmod_intconst("SYS_NODE", 32),
    kvmod_intconst("SYS_RAM", 64),
    kvmod_intconst("SYS_ENDIAN", 128),
    kvmod_intconst("SYS_PID", 32768),
    kvmod_intconst("SYS_FTIM_ACC", 0),
    kvmod_intconst("SYS_FTIM_MOD", 1),
    kvmod_intconst("SYS_RECURS", 1),
    kvmod_intconst("SYS_NODIR", 2),
    kvmod_intconst("SYS_REVORD", 4),
    kvmod_intconst("SYS_NOSORT", 8),
    kvmod_intconst("SYS_DIRONLY", 16),
    kvmod_intconst("SYS_OVERWRT", 32),
    kvmod_intconst("SYS_FLAT", 64),
    kvmod_intconst("SYS_VERB", 128),
    kvmod_intconst("SYS_NOFAIL", 256),
    kvmod_intconst("REG_EXTENDED", 0x10000),
    kvmod_intconst("REG_ICASE", 0x20000),
    kvmod_intconst("REG_NEWLINE", 0x40000),
    kvmod_intconst("REG_NOTBOL", 1),
    kvmod_intconst("REG_NOTEOL", 2),
    kvmod_intconst("REG_ONCE", 16),
};
// The count is written out, so adding or dropping a constant fails to compile until the number
// here is changed too.
static_assert(sizeof kConsts / sizeof kConsts[0] == 42);

// The codes 1 to 6 are also the kinds sysmemuse switches on, so a new type needs a case there.
// Types made of one 8-byte or 16-byte cell share creators and deleters, and textarea borrows
// datetimecopy. A null entry marks an operation the type does not offer.
const kvdsotype kTypes[] = {
    {"text", 1, 0x183, txtcreate, txtdelete, txttostring, txtfromstring, txtcopy, txtcompare},
    {"date", 2, 0x1C3, cell8create, cell8delete, datetostring, datefromstring, datecopy, datecompare},
    {"time", 3, 0x1C3, cell8create, cell8delete, timetostring, timefromstring, timecopy, timecompare},
    {"datetime", 4, 0x1C3, cell16create, cell16delete, datetimetostring, datetimefromstring, datetimecopy,
     datetimecompare},
    {"parsectx", 5, 0x3, parsectxcreate, cell16delete, parsectxtostring, nullptr, parsectxcopy, nullptr},
    {"textarea", 6, 0x3, cell16create, cell16delete, areatostring, nullptr, datetimecopy, nullptr},
};

kviodrvdef kDrivers[] = {{"text", kTextDriverOps}, {"pipe", kPipeDriverOps}, {nullptr, nullptr}};

const kvdsosvc kServices[] = {
    kvmod_svc_findparam(kvmod_findparamsvc<sys_params>),
    kvmod_svc_reset(sysreset),
    kvmod_svc_chkversion(syschkversion),
    kvmod_svc_unload(sysunload),
    kvmod_svc_interface(&kSysPublished),
    kvmod_svc_nextparam(kvmod_nextparamsvc<sys_params>),
    kvmod_svc_iodrivers(kDrivers),
    kvmod_svc_restrict(sysrestrict),
    kvmod_svc_minversion(sysversionof),
    kvmod_svc_memuse(sysmemuse),
    kvmod_svc_info("kvsystem: texts, dates, files, programs and the environment"),
    kvmod_svc_lowversion(kLowVersion),
};

kvdsointer kTable = kvmod_desctable(kConsts, {kSysRoutines, kSysNbRoutines}, kTypes, kServices);

// Module-wide state, written only while no run uses the module.
bool execrestricted = false;
bool envlocked = false;  // the host forbids changing the environment of started programs
// Stays null until a restriction finds KAVRI_EXECPATH set; readallowlist creates it and sysunload
// deletes it.
std::vector<std::string> *allowlist = nullptr;

// The performance counter: nanoseconds of CLOCK_MONOTONIC (a frequency of 1e9).
uint64_t readcounter() { return static_cast<uint64_t>(kvplat::monotonic_ns()); }

// An allow-list entry from one KAVRI_EXECPATH item: a directory (ending in '/') or a
// program file with an execute bit; empty when the item is dropped.
std::string allowentry(const std::string &item) {
  char path[1019];
  // There is no run at this point, hence the null context. A refused name gives an empty entry,
  // which readallowlist skips.
  if (kvmod_ni()->pathcheck(nullptr, item.c_str(), path, sizeof path, KVPATH_EXPAND | KVPATH_PREFIX) != 0) return {};
  // stat follows symbolic links, so a link is judged by its target but listed under its own path.
  struct stat st {};
  if (stat(path, &st) != 0) return {};
  // The final slash is what tells a directory entry from a program entry.
  if (S_ISDIR(st.st_mode)) return std::string(path) + "/";
  // One execute bit of owner, group or others is enough, whoever runs the process.
  if (S_ISREG(st.st_mode) && (st.st_mode & 0111)) return path;
  return {};
}

void readallowlist() {
  if (allowlist) allowlist->clear();  // read again: the list as the setting stands now
  const char *value = std::getenv("KAVRI_EXECPATH");
  if (!value || !*value) return;
  try {
    if (!allowlist) allowlist = new std::vector<std::string>;
    std::string all(value);
    // For "a;;b" the items are "a" (0 to 1), an empty one at 2 that is skipped, and "b" (3 to 4).
    // Then at becomes 5, past the size of 4, and the loop ends.
    for (size_t at = 0; at <= all.size();) {
      size_t next = all.find(';', at);
      if (next == std::string::npos) next = all.size();
      if (next > at) {
        std::string entry = allowentry(all.substr(at, next - at));
        if (!entry.empty()) allowlist->push_back(std::move(entry));
      }
      at = next + 1;
    }
  } catch (...) {  // out of memory: the entries read so far stay
  }
}

int64_t contextmemory(const syscontext *c) {
  // An estimate from counts: 8 bytes for each environment entry and each unit of tm.capacity, 2048
  // for each slab.
  int64_t n = static_cast<int64_t>(sizeof(syscontext)) + 8 * (static_cast<int64_t>(c->envcount) + c->tm.capacity) +
              2048 * static_cast<int64_t>(syscountslabs(c));
  for (int i = 0; i < c->envcount; ++i) {
    // An entry is one block holding the name, a zero byte, the value and a zero byte. "HOME" with
    // "/root" counts 4 + 5 + 2 = 11.
    const size_t name = std::strlen(c->env[i]);
    n += static_cast<int64_t>(name + std::strlen(c->env[i] + name + 1) + 2);
  }
  return n;
}

// The block itself goes last because the calls before it still reach their data through it. It
// comes from calloc in sysreset, hence free and not delete.
void freecontext(syscontext *c) {
  sysregclear(c, true);
  sysenvclear(c);
  sysrecclear(c);
  textmemrelease(c);
  std::free(c);
}

}  // namespace

// One service for both ends of a run: a null cv creates a context, any other is released. Null is
// returned after a release and also when creation runs out of memory.
void *sysreset(kvexecctx *ctx, void *cv, int) {
  if (cv) {
    freecontext(static_cast<syscontext *>(cv));
    return nullptr;
  }
  // Zeroed memory gives the status word, the environment count and other fields not set below
  // their starting value.
  auto *c = static_cast<syscontext *>(std::calloc(1, sizeof(syscontext)));
  if (!c) {
    sysmsg(ctx, "SYSTEM: Out of memory error.\n");
    return nullptr;
  }
  c->texttype = kvmod_ni()->findtypecode(ctx, "text");
  c->fillchar = 32;
  c->parse = sysparsectx{0, 32, 1, 0};
  // The zero point of gettime, which reports the seconds since this context was created.
  c->startcounter = readcounter();
  dtsetmonthnames(c, nullptr);
  c->tm.lowfree = kNoChunk;
  c->regcachesize = 3;
  for (auto &e : c->poscache) e.owner = nullptr;
  c->dirsep = kvmod_ni()->regstring(ctx, "/");
  c->pathsep = kvmod_ni()->regstring(ctx, ";");
  return c;
}

// Both ends are inclusive: 1008000 and 2018002 give 0, 2018003 gives 1.
int syschkversion(int version) { return version >= kLowVersion && version <= kModVersion ? 0 : 1; }

// Raises *version to what the item needs and never lowers it, so calls for several items can build
// up a maximum in one variable.
void sysversionof(int kind, int code, int *version) {
  struct versionrow {
    int from, to, version;
  };
  // Ranges are inclusive and the first match ends the search, so they must not overlap; their
  // order is free. Code 1563 lies in 1562 to 1564 and lifts 2000000 to 2004001, but leaves 2005001
  // alone. A code in no range changes nothing.
  static const versionrow rows[] = {
      {1561, 1561, 2001000}, {1355, 1356, 2004001}, {1562, 1564, 2004001}, {1073, 1075, 2004002}, {1565, 1590, 2005001},
      {1076, 1089, 2007000}, {1114, 1119, 2007000}, {1357, 1357, 2007000}, {1591, 1592, 2007000}, {1593, 1593, 2009000},
      {1090, 1093, 2011000}, {1149, 1154, 2013000}, {1358, 1359, 2013000}, {1594, 1594, 2013000}, {1700, 1705, 2015000},
  };
  if (kind == 0) {
    if (*version < 2000000) *version = 2000000;
    return;
  }
  if (kind != 1) return;
  for (const versionrow &r : rows)
    if (code >= r.from && code <= r.to) {
      if (*version < r.version) *version = r.version;
      return;
    }
}

// Each call sets both switches anew, so flags without a bit lift that restriction. The list is
// read only when execution is restricted.
int sysrestrict(int flags) {
  execrestricted = (flags & 0x4) != 0;
  envlocked = (flags & 0x40) != 0;
  if (execrestricted) readallowlist();
  return 0;
}

void sysunload() {
  delete allowlist;
  // Cleared so that sysallowcount gives 0 and a later readallowlist starts a new list.
  allowlist = nullptr;
  sysoserrorend();
  kvmod_closemessages(&sys_messages);
}

// While this holds, getenv gives models an empty string and setenv only sets status -1.
bool sysenvlocked() { return envlocked; }
bool sysexecrestricted() { return execrestricted; }

int sysallowcount() { return allowlist ? static_cast<int>(allowlist->size()) : 0; }
// n must lie between 0 and sysallowcount() - 1, as it is not checked here. The pointer lasts until
// the list is read again or the module is unloaded.
const char *sysallowentry(int n) { return allowlist ? (*allowlist)[static_cast<size_t>(n)].c_str() : nullptr; }

// Kind 0 asks for the run's context, 1 to 6 for an object of that type code, and other kinds give
// -1.
int64_t sysmemuse(kvexecctx *, void *cv, int kind, void *obj) {
  switch (kind) {
    case 0:
      return cv ? contextmemory(static_cast<const syscontext *>(cv)) : 0;
    case 1:
      // A text of 5 bytes counts 24, one of 100 bytes 141.
      return txtlen(static_cast<const systext *>(obj)) < 8 ? 24 : txtlen(static_cast<const systext *>(obj)) + 41;
    case 2:
    case 3:
      return 8;
    case 4:
    case 5:
    case 6:
      return 16;
    default:
      return -1;
  }
}

KVMOD_ENTRY(kvsystem) {
  kvmod_start(nitable, {kIfVersion, kModVersion, &kTable, &sys_messages}, ifversion, version, table);
  // Creates the key of the per-thread last error, which sysunload deletes through sysoserrorend.
  sysoserrorstart();
  return 0;
}
