// The frame of kvjobs: its entry point, the description table (constants, the 115
// routines, the three types, the thirteen services), the version services, the
// restrictions and the unload service.
#include <dlfcn.h>

#include <cstdint>
#include <cstring>

#include "jobsdrv.h"
#include "jobsforms.h"
#include "jobslink.h"
#include "jobsmod.h"
#include "jobsrmt.h"
#include "kvmod_fcts.h"
#include "kvmod_frame.h"
#include "kvmod_table.h"

// Presents kvjobs to its host as one static description: constants, a routine table ordered by
// code, three types and a set of services. The entry point hands over that description, creates
// the run slot and works out the default remote launch command; the unload service gives these
// back. State that other sources share, such as the restriction bits and the default node, sits in
// jobs_state. Routines report failures through the small error helpers, whose status they return
// as their own.
jobsstate jobs_state;
kvmod_messages jobs_messages = {"JOBS", "kvjobs", nullptr};

namespace {

constexpr int kIfVersion = 5018;
// The newest version jobschkversion accepts, and also the module version given to the host on
// entry.
constexpr int kModVersion = 2022009;
// The floor is used twice, by jobschkversion and by the lowversion service, so both give the same
// answer.
constexpr int kLowVersion = 2000000;

// WAIT_GID is 12, the sum of WAIT_ID (4) and WAIT_UID (8), so the three share a two-bit field: a
// test of bit 4 or bit 8 alone would also match WAIT_GID. Compare both bits together.
const kvdsoconst kConsts[] = {
    kvmod_intconst("WAIT_EXACT", 1),   kvmod_intconst("WAIT_KEEP", 2),
    kvmod_intconst("WAIT_ID", 4),      kvmod_intconst("WAIT_UID", 8),
    kvmod_intconst("WAIT_GID", 12),    kvmod_intconst("WAIT_INFINITE", -2147483647),
    kvmod_intconst("EVENT_END", 1),    kvmod_intconst("EVENT_TIMER", 32769),
    kvmod_intconst("PROP_NAME", 0),    kvmod_intconst("PROP_ID", 1),
    kvmod_intconst("PROP_VERSION", 2), kvmod_intconst("PROP_SYSCOM", 3),
    kvmod_intconst("PROP_USRCOM", 4),  kvmod_intconst("PROP_SIZE", 5),
    kvmod_intconst("PROP_NBBIM", 6),   kvmod_intconst("PROP_DATE", 7),
    kvmod_intconst("PROP_PATH", 8),    kvmod_intconst("PROP_UNAME", 15),
    kvmod_intconst("PROP_COMPAT", 16), kvmod_intconst("RT_DETACHED", -4),
    kvmod_intconst("RT_FDCLOSED", -3), kvmod_intconst("RT_NOTINIT", -2),
    kvmod_intconst("RT_RUNNING", -1),  kvmod_intconst("RT_OK", 0),
    kvmod_intconst("RT_MATHERR", 3),   kvmod_intconst("RT_ERROR", 11),
    kvmod_intconst("RT_IOERR", 13),    kvmod_intconst("RT_NULL", 16),
    kvmod_intconst("RT_STOP", 128),
};

// These join with the next literal when compiled, so K "SSS" becomes "|Kavri|SSS", four
// parameters. They are dropped right after the table because such short names would clash
// elsewhere.
#define M "|Model|"
#define E "|Event|"
#define K "|Kavri|"
#define T "|text|"
constexpr int kObj = 0xfff;  // a result of a module type named before ':' in the signature
constexpr kvdsofctfn NS = jobsnotsupported;
// A row holds name, code, result type, argument count, signature and function. The count must
// agree with the signature: M "ssEsAs.s" is five arguments, the model, two strings, a set and an
// array. The masks of text forms leave objects alone: 0x7c has bits 2 to 6 set, so the Kavri and
// Model in arguments 0 and 1 pass unchanged while the five texts are copied.
constexpr kvdsofct kRoutines[] = {
    {"", 0, 0, 1, "i", kvmod_getparam<jobs_params>},
    {"", 1, 0, 2, "i", kvmod_setparam<jobs_params>},
    {"@&", 1000, kObj, 1, "Event:" E, jobsevtclone},
    {"@:", 1001, 0, 2, E E, jobsevtassign},
    {"@=", 1002, 4, 2, E E, jobsevtequal},
    {"compile", 1050, 1, 3, "SSS", jobscompile3},
    {"compile", 1051, 1, 2, "SS", jobscompile2},
    {"compile", 1052, 1, 1, "S", jobscompile1},
    {"compile", 1053, 1, 4, K "SSS", jobskcompile3},
    {"load", 1100, 0, 2, M "S", jobsload2},
    {"run", 1101, 0, 2, M "S", jobsrun2},
    {"run", 1102, 0, 1, M, jobsrun1},
    {"stop", 1104, 0, 1, M, jobsstop},
    {"unload", 1105, 0, 1, M, jobsunload},
    {"getstatus", 1106, 1, 1, M, jobsgetstatus},
    {"getid", 1107, 1, 1, M, jobsgetid},
    {"getexitcode", 1108, 1, 1, M, jobsgetexitcode},
    {"setdefstream", 1109, 0, 4, M "sss", jobssetdefstream},
    {"setdefstream", 1110, 0, 3, M "is", jobssetdefstreamkind},
    {"setdefstream", 1111, 0, 4, K "sss", jobsksetdefstream},
    {"setdefstream", 1112, 0, 3, K "is", jobsksetdefstreamkind},
    {"load", 1113, 0, 3, K M "S", jobskload2},
    {"load", 1114, 0, 2, M M, jobsloadclone},
    {"load", 1115, 0, 1, M, jobsloadself},
    {"send", 1200, 0, 3, M "ir", jobssendto},
    {"send", 1201, 0, 2, "ir", jobssendup},
    {"wait", 1202, 0, 0, "", jobswait0},
    {"wait", 1203, 0, 1, "i", jobswait1},
    {"waitfor", 1204, 0, 1, "i", jobswaitfor1},
    {"waitfor", 1205, 0, 2, "ii", jobswaitfor2},
    {"waitfor", 1206, 0, 3, "iii", jobswaitfor3},
    {"nullevent", 1207, kObj, 0, "Event:", jobsnullevent},
    {"getnextevent", 1208, kObj, 0, "Event:", jobsgetnextevent},
    {"dropnextevent", 1209, 0, 0, "", jobsdropnextevent},
    {"getfromid", 1210, 1, 1, E, jobsgetfromid},
    {"getclass", 1211, 1, 1, E, jobsgetclass},
    {"getvalue", 1212, 2, 1, E, jobsgetvalue},
    {"isqueueempty", 1213, 4, 0, "", jobsisqueueempty},
    {"getfromuid", 1214, 1, 1, E, jobsgetfromuid},
    {"getfromgid", 1215, 1, 1, E, jobsgetfromgid},
    {"waitfor", 1216, 0, 4, "iiii", jobswaitfor4},
    {"waitexpired", 1217, 4, 0, "", jobswaitexpired},
    {"connect", 1300, 1, 2, K "S", jobsconnect},
    {"disconnect", 1301, 0, 1, K, jobsdisconnect},
    {"getstatus", 1302, 1, 1, K, jobskgetstatus},
    {"getid", 1303, 1, 1, K, jobskgetid},
    {"getnode", 1303, 1, 1, K, jobskgetid},
    {"getbanner", 1304, 3, 1, K, jobsgetbanner},
    {"getsysinfo", 1305, 3, 2, K "i", jobsgetsysinfo2},
    {"getsysinfo", 1306, 3, 1, K, jobsgetsysinfo1},
    {"sethostalias", 1307, 0, 2, "ss", jobssethostalias},
    {"gethostalias", 1308, 3, 1, "s", jobsgethostalias},
    {"clearaliases", 1309, 0, 0, "", jobsclearaliases},
    {"getaliases", 1310, 0, 1, "Ls", jobsgetaliases},
    {"findksrvs", 1311, 0, 3, "iiEs", jobsfindksrvs},
    {"setworkdir", 1312, 0, 2, M "s", jobssetworkdir},
    {"setcontrol", 1313, 0, 3, M "ss", jobssetcontrol},
    {"setcontrol", 1314, 0, 3, K "ss", jobsksetcontrol},
    {"peeknextevent", 1315, kObj, 0, "Event:", jobspeeknextevent},
    {"detach", 1316, 0, 0, "", jobsdetach},
    {"getrmtid", 1317, 1, 1, M, jobsgetrmtid},
    {"getnode", 1318, 1, 1, M, jobsmgetnode},
    {"resetmodpar", 1319, 0, 2, T "s", jobsresetmodpar},
    {"setmodpar", 1320, 0, 3, T "si", jobssetmodparint},
    {"setmodpar", 1321, 0, 3, T "sr", jobssetmodparreal},
    {"setmodpar", 1322, 0, 3, T "sb", jobssetmodparbool},
    {"setmodpar", 1323, 0, 3, T "ss", jobssetmodparstr},
    {"setmodpar", 1324, 0, 3, T "s" T, jobssetmodpartext},
    {"run", 1325, 0, 2, M T, jobsrun2text},
    {"compile", 1326, 1, 7, "SSSSSSS", jobscompile7},
    {"compile", 1327, 1, 8, K "SSSSSSS", jobskcompile7},
    {"load", 1328, 0, 6, M "SSSSS", jobsload6},
    {"load", 1329, 0, 7, K M "SSSSS", jobskload6},
    {"getannidents", 1330, 0, 2, M "Es", jobsgetannidents},
    {"getannotations", 1331, 0, 5, M "ssEsAs.s", jobsgetannotations},
    {"getannotations", 1332, 0, 4, M "ssLs", jobsgetannotationslist},
    {"", 1333, 0, 1, "Es", jobsgetannidentsself},
    {"", 1334, 0, 4, "ssEsAs.s", jobsgetannotationsself},
    {"", 1335, 0, 3, "ssLs", jobsgetannotationslistself},
    {"getuid", 1336, 1, 1, M, jobsgetuid},
    {"getgid", 1337, 1, 1, M, jobsgetgid},
    {"setuid", 1338, 0, 2, M "i", jobssetuid},
    {"setgid", 1339, 0, 2, M "i", jobssetgid},
    {"getmodprop", 1340, 3, 1, "i", jobsgetmodprop1},
    {"getmodprop", 1341, 3, 2, M "i", jobsgetmodprop2},
    {"getdsoprop", 1342, 3, 2, "si", jobsgetdsoprop},
    {"settimer", 1343, 1, 3, "iib", jobssettimer3},
    {"settimer", 1344, 1, 2, "ib", jobssettimer2},
    {"canceltimer", 1345, 0, 1, "i", jobscanceltimer},
    {"gettimer", 1346, 1, 1, "i", jobsgettimer},
    {"waitforend", 1347, 0, 2, M "i", jobswaitforend2},
    {"waitforend", 1348, 0, 1, M, jobswaitforend1},
    {"getmodpropnum", 1349, 2, 1, "i", jobsgetmodpropnum1},
    {"getmodpropnum", 1350, 2, 2, M "i", jobsgetmodpropnum2},
    {"getdsopropnum", 1351, 2, 2, "si", jobsgetdsopropnum},
    {"resetmodpar", 1352, 0, 2, T T, jobsresetmodpartext},
    {"setmodpar", 1353, 0, 3, T T "i", jobssetmodparint_t},
    {"setmodpar", 1354, 0, 3, T T "r", jobssetmodparreal_t},
    {"setmodpar", 1355, 0, 3, T T "b", jobssetmodparbool_t},
    {"setmodpar", 1356, 0, 3, T T "s", jobssetmodparstr_t},
    {"setmodpar", 1357, 0, 3, T T T, jobssetmodpartext_t},
    {"connect", 1358, 1, 2, K T, jobsconnecttext},
    {"compile", 1359, 1, 3, T T T, (jobstextform<jobscompile3, 3>)},
    {"compile", 1360, 1, 2, T T, (jobstextform<jobscompile2, 2>)},
    {"compile", 1361, 1, 1, T, (jobstextform<jobscompile1, 1>)},
    {"compile", 1362, 1, 4, K T T T, (jobstextform<jobskcompile3, 4, 0xe>)},
    {"compile", 1363, 1, 7, T T T T T T T, (jobstextform<jobscompile7, 7>)},
    {"compile", 1364, 1, 8, K T T T T T T T, (jobstextform<jobskcompile7, 8, 0xfe>)},
    {"load", 1365, 0, 2, M T, (jobstextform<jobsload2, 2, 0x2>)},
    {"load", 1366, 0, 3, K M T, (jobstextform<jobskload2, 3, 0x4>)},
    {"load", 1367, 0, 6, M T T T T T, (jobstextform<jobsload6, 6, 0x3e>)},
    {"load", 1368, 0, 7, K M T T T T T, (jobstextform<jobskload6, 7, 0x7c>)},
    {"kill", 1369, 0, 1, K, jobskill},
    {"pipenotify", 1370, 4, 3, "sir", jobspipenotify},
    {"pipeflush", 1371, 4, 1, "s", jobspipeflush},
};
#undef M
#undef E
#undef K
#undef T
// Rows go in by ascending code. Equal neighbours occur: 1303 stands twice, as getid and getnode,
// both served by jobskgetid.
KVMOD_CHECK_SORTED(kRoutines);
// Adding or removing a row means changing this number too, which catches a row lost by accident.
static_assert(sizeof kRoutines / sizeof kRoutines[0] == 115, "the routine table holds 115 entries");

// Kavri has no copy function, unlike Model and Event: its object is linked into its context's
// instance list and holds one connection, which a plain copy would leave with two holders.
const kvdsotype kTypes[] = {
    {"Model", 1, 0x9, modelcreate, modeldelete, modeltostring, nullptr, modelcopy, nullptr},
    {"Event", 2, 0x1, eventcreate, eventdelete, eventtostring, nullptr, eventcopy, nullptr},
    {"Kavri", 3, 0x1, kavricreate, kavridelete, kavritostring, nullptr, nullptr, nullptr},
};

// Zero means accepted. Both ends count: 2000000 and 2022009 pass, 2022010 gives 1.
int jobschkversion(int version) { return version >= kLowVersion && version <= kModVersion ? 0 : 1; }

// The first version that knows a routine code, for codes added after the first release.
int versionofcode(int code) {
  // The ranges include both ends and do not overlap. A code matched by no line gives 0, which asks
  // for nothing beyond what is already needed, so a routine added later needs its own line here.
  if (code >= 1340 && code <= 1341) return 2010001;
  if (code == 1217) return 2011000;
  if (code >= 1342 && code <= 1346) return 2013000;
  if (code >= 1347 && code <= 1368) return 2015001;
  if (code == 1114 || code == 1115 || code == 1369) return 2017000;
  if (code == 1370 || code == 1371) return 2019000;
  return 0;
}

// Raises the version and never lowers it, so it can be called in turn for one item after another.
// With *version at 2012000, routine code 1343 lifts it to 2013000, while code 1217, needing
// 2011000, leaves it alone. Kinds other than 0 and 1 need nothing.
void jobsminversion(int kind, int code, int *version) {
  const int needed = kind == 0 ? 2009000 : kind == 1 ? versionofcode(code) : 0;
  if (*version < needed) *version = needed;
}

int jobsrestrict(int flags) {
  // Replaces the earlier restrictions instead of adding to them, and keeps two bits: flags 0x7 are
  // stored as 0x4. Bit 0x40 is the one that connecting and detaching test.
  jobs_state.restrictions = flags & (0x40 | 0x4);
  return 0;
}

// Undoes the entry point after winding up what ran since. Remote runs, the link and the timers end
// before the event pool, shared memory and pipes are released; the run slot goes afterwards, and
// the lock order bookkeeping, set up on entry, is ended last. Keep this order when adding a step.
void jobsunloadmodule() {
  rmtrunsunload();
  jobslinkstop();
  timersunload();
  evtpool_release();
  shmunload();
  pipeunload();
  jobs_state.runslot.destroy();
  jobs_state.sshdefault.clear();
  kvmod_closemessages(&jobs_messages);
  jobslockorder_end();
}

const kvdsosvc kServices[] = {
    kvmod_svc_findparam(kvmod_findparamsvc<jobs_params>),
    kvmod_svc_reset(jobsreset),
    kvmod_svc_chkversion(jobschkversion),
    kvmod_svc_unload(jobsunloadmodule),
    kvmod_svc_nextparam(kvmod_nextparamsvc<jobs_params>),
    kvmod_svc_interface(&jobs_published),
    kvmod_svc_iodrivers(jobs_drivers),
    kvmod_svc_endrun(jobsendrun),
    kvmod_svc_restrict(jobsrestrict),
    kvmod_svc_minversion(jobsminversion),
    kvmod_svc_info("kvjobs: sub-models in threads, events between models"),
    kvmod_svc_memuse(jobsmemuse),
    kvmod_svc_lowversion(kLowVersion),
};
static_assert(sizeof kServices / sizeof kServices[0] == 13, "thirteen services");

// Has static storage because the entry point gives out its address, which must stay good after
// that call returns.
kvdsointer kTable = kvmod_desctable(kConsts, kRoutines, kTypes, kServices);

// The installation root: the runtime library's directory without its last "lib".
std::string installroot() {
  // Asks the dynamic linker which loaded file holds KVDArunmod, so the root follows the library
  // really in use. A file /opt/x/lib64/librt.so leads to /opt/x.
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void *>(&KVDArunmod), &info) || !info.dli_fname) return {};
  std::string dir(info.dli_fname);
  const size_t slash = dir.rfind('/');
  // A file name without a directory tells nothing about the root, so the result is empty, as when
  // the lookup itself fails.
  if (slash == std::string::npos) return {};
  dir.resize(slash);
  // The leading slash makes this match a whole directory name: /opt/mylib stays as it is.
  for (const char *last : {"/lib64", "/lib"}) {
    const size_t n = std::strlen(last);
    if (dir.size() >= n && dir.compare(dir.size() - n, n, last) == 0) {
      dir.resize(dir.size() - n);
      // At most one ending is taken off. Without this, /a/lib/lib64 would first become /a/lib and
      // then lose that too.
      break;
    }
  }
  return dir;
}

}  // namespace

// Returns the status of jobserror, so a routine can report and leave in one statement; `what` is
// the type name put into the message.
int jobsnotinit(kvexecctx *ctx, const char *what) { return jobserror(ctx, "JOBS: `%s' not initialised.\n", what); }

int jobsnomemory(kvexecctx *ctx) { return jobserror(ctx, "JOBS: Out of memory error.\n"); }

// Has the parameter list of a routine, so it can be named directly as the function of a table row.
int jobsnotsupported(kvexecctx *ctx, void *) { return jobserror(ctx, "JOBS: Operation not supported.\n"); }

KVMOD_ENTRY(kvjobs) {
  kvmod_start(nitable, {kIfVersion, kModVersion, &kTable, &jobs_messages}, ifversion, version, table);
  // If this fails, the entry gives up with 1 and closes the message catalogue itself, before any
  // other state is set up.
  if (!jobs_state.runslot.create(nullptr)) {
    kvmod_closemessages(&jobs_messages);
    return 1;
  }
  jobslockorder_init();
  jobs_state.defaultnode = 0;
  const std::string root = installroot();
  // The %h, %p and %f marks are stored as they are, to be filled in later. When no root was found
  // the default stays empty, so that no command starting at /bin is made up.
  jobs_state.sshdefault = root.empty() ? std::string() : root + "/bin/kvdasrv -sshclt %h -p %p -kh %f";
  return 0;
}
