// The internal-function table that the interpreter dispatches on: every number of
// kvifuncs.h bound to its routine. Checked when compiled: each number is bound exactly
// once. The stand-ins that fill the table first report a run-time error naming their
// number: a routine installed later (kvsetifunc) replaces one.
#include <array>
#include <cstdio>
#include <utility>

#include "runtime/exec/kvifuncs.h"
#include "runtime/exec/kvinterp.h"

#include "runtime/exec/dsomgr.h"
#include "runtime/exec/interpif.h"
#include "runtime/exec/kvioif.h"
#include "runtime/values/arrays.h"
#include "runtime/values/ctrfuncs.h"
#include "runtime/values/export.h"
#include "runtime/values/linexpr.h"
#include "runtime/values/lists.h"
#include "runtime/values/misc.h"
#include "runtime/values/problem.h"
#include "runtime/values/refs.h"
#include "runtime/values/setops.h"
#include "runtime/values/unions.h"

namespace {

// Stand-in of an entry whose routine is not in this runtime yet: a run-time error
// naming it, never a crash.
template <int N>
int notAvailable(kvexecctx *ctx) {
  // The text has 32 characters besides the number, so the longest int, 11 characters with its
  // sign, needs 44 bytes with the closing null; number 262 takes 36.
  char what[64];
  std::snprintf(what, sizeof what, "internal function %d not available", N);
  // The message goes out here and the status below says so. In the interpreter callStatus makes no
  // exception for that status, as it does for stream and math errors under their controls, so the
  // run ends or stops in the debugger. The operands stay on the stack, since ctx->sp is not
  // touched.
  kverror(ctx, KVMSG_2_GENERAL_ERROR, "ifn", what);
  return KV_ST_REPORTED;
}

// Expands the sequence 0, 1, 2 and so on into one instantiation of notAvailable per number, in
// order, so that position k holds the routine that reports k. A single shared routine could not
// name its number, because a routine receives the context and not the number it was called by.
template <int... N>
constexpr kvifntable standIns(std::integer_sequence<int, N...>) {
  // The outer braces are the structure's and the inner ones its array's. The null fills the extra
  // entry at index KV_NBIFUNCS; the interpreter refuses such a number before it reads the table,
  // so this entry is never called from there.
  return {{&notAvailable<N>..., nullptr}};
}
// Stays in the program after the table is built: kvifuncmissing compares against it to tell
// whether an entry was ever replaced. Being constexpr, it can also be copied by build() while
// compiling.
constexpr kvifntable kStandIns = standIns(std::make_integer_sequence<int, KV_NBIFUNCS>());

// One row of the list below. The number is written out in each row, so the place of a row in the
// list has no meaning and related routines can stand together.
struct Binding {
  int number;
  kvifuncfn fn;
};

// A number may occur once, a routine several times: kvif_exit serves KVIF_EXIT and KVIF_EXIT2,
// kvif_arrcellref serves KVIF_ARRCELLREF and KVIF_ARRCELLREF2. Many of the _R numbers wrap the
// routine of the plain number in kvif_deref, so a change to that routine reaches both. The
// interpreter answers common cases of KVIF_SETELT, KVIF_ARRCELLVAL and KVIF_ARRCELLREF inline, and
// fused code those of further ones, without reading this table; their routines must keep giving
// the same results as those quick paths.
constexpr Binding kBindings[] = {
    {KVIF_EXIT, kvif_exit},
    {KVIF_INITPARAM, kvif_initparam},
    {KVIF_SETRANDSEED, kvif_setrandseed},
    {KVIF_CONSTTERM, kvifconstterm},
    {KVIF_VARTERM, kvifvarterm},
    {KVIF_TERMSCALE, kviftermscale},
    {KVIF_ADDTERM, kvifaddterm},
    {KVIF_TERMNEG, kviftermneg},
    {KVIF_TERMEXP, kviftermexp},
    {KVIF_TERMSUM, kviftermsum},
    {KVIF_EXPSCALE, kvifexpscale},
    {KVIF_EXPSUM, kvifexpsum},
    {KVIF_EXPNEG, kvifexpneg},
    {KVIF_NEWARRAY, kvif_newarray},
    {KVIF_ARRDEL, kvif_delarray},
    {KVIF_ARRCELLREF, kvif_arrcellref},
    {KVIF_ARRCELLREF2, kvif_arrcellref},
    {KVIF_ARRCELLVAL, kvif_arrcellval},
    {KVIF_ARRSET, kvif_arrset},
    {KVIF_ARRNBDIM, kvif_arrnbdim},
    {KVIF_ARRSIZE, kvif_arrsize},
    {KVIF_ARRINIT, kvif_arrinitvals},
    {KVIF_ARRRESET, kvif_arrreset},
    {KVIF_ARRDELCELL, kvif_arrdelcell},
    {KVIF_ARRASSIGN, kvif_arrassign},
    {KVIF_ARREQ, kvif_arreq},
    {KVIF_NEWSET, kvif_newset},
    {KVIF_SETCOPY, kvif_setcopy},
    {KVIF_SETDEL, kvif_setdel},
    {KVIF_SETCLEAR, kvif_setclear},
    {KVIF_SETASSIGN, kvif_setassign},
    {KVIF_SETADDTO, kvif_setaddto},
    {KVIF_SETSUBFROM, kvif_setsubfrom},
    {KVIF_SETUNION, kvif_setunion},
    {KVIF_SETDIFF, kvif_setdiff},
    {KVIF_SETINTER, kvif_setinter},
    {KVIF_SETFINAL, kvif_setfinal},
    {KVIF_SETFIRST, kvif_setfirst},
    {KVIF_SETLAST, kvif_setlast},
    {KVIF_SETSIZE, kvif_setsize},
    {KVIF_SETNDXADD, kvif_setndxadd},
    {KVIF_SETNDXADDINT, kvif_setndxaddint},
    {KVIF_SETNDXADDREAL, kvif_setndxaddreal},
    {KVIF_SETNDX, kvif_setndx},
    {KVIF_SETNDXINT, kvif_setndxint},
    {KVIF_SETNDXREAL, kvif_setndxreal},
    {KVIF_SETIN, kvif_setin},
    {KVIF_SETININT, kvif_setinint},
    {KVIF_SETINREAL, kvif_setinreal},
    {KVIF_SETINCL, kvif_setincl},
    {KVIF_SETEQ, kvif_seteq},
    {KVIF_SETNDXTRADD, kvif_setndxtradd},
    {KVIF_SETNDXTR, kvif_setndxtr},
    {KVIF_SETELT, kvif_setelt},
    {KVIF_SETFILL, kvif_setfill},
    {KVIF_SETHULL, kvif_sethull},
    {KVIF_SETFIRSTELT, kvif_setfirstelt},
    {KVIF_SETPOPELT, kvif_setpopelt},
    {KVIF_LST2SET, kvif_lst2set},
    {KVIF_NEWVAR, kvifnewvar},
    {KVIF_NEWCTR, kvifnewctr},
    {KVIF_DELCTR, kvifdelctr},
    {KVIF_ANONCTR, kvifanonctr},
    {KVIF_CTRVALUE, kvifctrvalue},
    {KVIF_CTRASSIGN, kvifctrassign},
    {KVIF_CTRADDTO, kvifctraddto},
    {KVIF_CTREXPCOPY, kvifctrexpcopy},
    {KVIF_ISHIDDEN, kvifishidden},
    {KVIF_SETHIDDEN, kvifsethidden},
    {KVIF_GETTYPE, kvifgettype},
    {KVIF_SETTYPE, kvifsettype},
    {KVIF_GETCOEFVAR, kvifgetcoefvar},
    {KVIF_GETCONST, kvifgetconst},
    {KVIF_SETCOEFVAR, kvifsetcoefvar},
    {KVIF_SETCONST, kvifsetconst},
    {KVIF_GETVARS, kvifgetvars},
    {KVIF_GETSIZE, kvifgetsize},
    {KVIF_MAKESOS, kvifmakesos},
    {KVIF_DELVAR, kvifdelvar},
    {KVIF_CTRASSIGNCTR, kvifctrassignctr},
    {KVIF_POSTCTR, kvifpostctr},
    {KVIF_CTR2EXP, kvifctr2exp},
    {KVIF_GETCOEFFS, kvifgetcoeffs},
    {KVIF_CTRATTR, kvifctrattr},
    {KVIF_VARATTR, kvifvarattr},
    {KVIF_OPENPB, kvifopenpb},
    {KVIF_CLOSEPB, kvifclosepb},
    {KVIF_COPYPB, kvifcopypb},
    {KVIF_EXPORTPROB, kvifexportprob},
    {KVIF_EXPORTDEF, kvifexportdef},
    {KVIF_EXPORTFILE, kvifexportfile},
    {KVIF_EXPORTFILEOBJ, kvifexportfileobj},
    {KVIF_EXPORTOPTS, kvifexportopts},
    {KVIF_OBJVAL, kvifobjval},
    {KVIF_VARSOL, kvifvarsol},
    {KVIF_RCOST, kvifrcost},
    {KVIF_DUAL, kvifdual},
    {KVIF_SLACK, kvifslack},
    {KVIF_ACTIVITY, kvifactivity},
    {KVIF_CTRVAL, kvifctrval},
    {KVIF_SUBSTR, kvif_substr},
    {KVIF_STRCAT, kvif_strcat},
    {KVIF_STRDIF, kvif_strdif},
    {KVIF_INT2STR, kvif_int2str},
    {KVIF_REAL2STR, kvif_real2str},
    {KVIF_BOOL2STR, kvif_bool2str},
    {KVIF_STR2BOOL, kvif_str2bool},
    {KVIF_STRFMTS, kvif_strfmts},
    {KVIF_STRFMTI, kvif_strfmti},
    {KVIF_STRFMTR, kvif_strfmtr},
    {KVIF_STRFMTRD, kvif_strfmtrd},
    {KVIF_STRSIZE, kvif_strsize},
    {KVIF_EXISTSCELL, kvif_existsarrcell},
    {KVIF_EXISTSSTEP, kvif_existsstep},
    {KVIF_ARRFIRST, kvif_arrfirst},
    {KVIF_ARRNEXT, kvif_arrnext},
    {KVIF_EXISTSSTEPMASK, kvif_existsstepmask},
    {KVIF_FIRSTENTM, kvif_firstentm},
    {KVIF_NEXTENTM, kvif_nextentm},
    {KVIF_SETBOUNDS, kvif_setbounds},
    {KVIF_XNEW, kvif_xnew},
    {KVIF_XDEL, kvif_xdel},
    {KVIF_XASSIGN, kvif_xassign},
    {KVIF_XTOSTRING, kvif_xtostring},
    {KVIF_XFROMSTR, kvif_xfromstr},
    {KVIF_XINCREF, kvif_xincref},
    {KVIF_XCLONE, kvif_xclone},
    {KVIF_XCMP, kvif_xcmp},
    {KVIF_NEWLIST, kvif_newlist},
    {KVIF_LISTCOPY, kvif_listcopy},
    {KVIF_LISTDEL, kvif_listdel},
    {KVIF_LISTCLEAR, kvif_listclear},
    {KVIF_LISTASSIGN, kvif_listassign},
    {KVIF_LISTADDTO, kvif_listaddto},
    {KVIF_LISTSUBFROM, kvif_listsubfrom},
    {KVIF_LISTCAT, kvif_listcat},
    {KVIF_LISTCUTTAILOF, kvif_listcuttail},
    {KVIF_LISTSIZE, kvif_listsize},
    {KVIF_LISTFINAL, kvif_listfinal},
    {KVIF_LISTEQ, kvif_listeq},
    {KVIF_LISTELT, kvif_listelt},
    {KVIF_LISTREMELT, kvif_listremelt},
    {KVIF_LISTINIT, kvif_listinit},
    {KVIF_LISTNEXT, kvif_listnext},
    {KVIF_LISTFIRST, kvif_listfirst},
    {KVIF_LISTLAST, kvif_listlast},
    {KVIF_CUTHEAD, kvif_cuthead},
    {KVIF_CUTTAIL, kvif_cuttail},
    {KVIF_SPLITHEAD, kvif_splithead},
    {KVIF_SPLITTAIL, kvif_splittail},
    {KVIF_REVERSE, kvif_reverse},
    {KVIF_REVERSED, kvif_reversed},
    {KVIF_FINDFIRST, kvif_findfirst},
    {KVIF_FINDLAST, kvif_findlast},
    {KVIF_GETHEAD, kvif_gethead},
    {KVIF_GETTAIL, kvif_gettail},
    {KVIF_SET2LIST, kvif_set2list},
    {KVIF_CURRENTDATE, kvif_currentdate},
    {KVIF_CURRENTTIME, kvif_currenttime},
    {KVIF_TIMESTAMP, kvif_timestamp},
    {KVIF_OPENDOM, kvif_opendom},
    {KVIF_GETTEXT, kvif_gettext},
    {KVIF_GETTEXT2, kvif_gettext2},
    {KVIF_PUBLISH, kvif_publish},
    {KVIF_UNPUBLISH, kvif_unpublish},
    {KVIF_SETMATHERR, kvif_setmatherr},
    {KVIF_ISDYNAMIC, kvif_isdynamic},
    {KVIF_LISTISDYNAMIC, kvif_listisdynamic},
    {KVIF_ARRISDYNAMIC, kvif_arrisdynamic},
    {KVIF_NEWMUID, kvif_newmuid},
    {KVIF_NEWCSTGRP, kvif_newcstgrp},
    {KVIF_PKGPARAMS, kvif_pkgparams},
    {KVIF_SETRANGE, kvifsetrange},
    {KVIF_ARRCLSSORTED, kvif_arrclssorted},
    {KVIF_VERSIONNUM, kvif_versionnum},
    {KVIF_VERSIONSTR, kvif_versionstr},
    {KVIF_MEMUSE, kvif_memuse},
    {KVIF_GETCOEFNDX, kvifgetcoefndx},
    {KVIF_ARRDELALL, kvif_arrdelall},
    {KVIF_GETEDB, kvif_getedb},
    {KVIF_BLDSTR, kvif_bldstr},
    {KVIF_FREETEXT, kvif_freetext},
    {KVIF_NEWSHSET, kvif_newshset},
    {KVIF_NEWSHLIST, kvif_newshlist},
    {KVIF_NEWSHARRAY, kvif_newsharedarray},
    {KVIF_SHAREDX, kvif_sharedx},
    {KVIF_INTERNREF, kvif_internref},
    {KVIF_CSRTOREF, kvif_csrtoref},
    {KVIF_SETCONV, kvif_setconv},
    {KVIF_LISTPREV, kvif_listprev},
    {KVIF_UNASSIGN, kvif_unassign},
    {KVIF_UNREAD, kvif_unread},
    {KVIF_UNWRITE, kvif_unwrite},
    {KVIF_UNTYPEID, kvif_untypeid},
    {KVIF_GETSTRUCT, kvif_getstruct},
    {KVIF_GETELTYPE, kvif_geteltype},
    {KVIF_CREATEUNION, kvif_createunion},
    {KVIF_UNEQ, kvif_uneq},
    {KVIF_TYPESTRUCT, kvif_typestruct},
    {KVIF_TYPEELTYPE, kvif_typeeltype},
    {KVIF_ARRSETTYPED, kvif_arrsettyped},
    {KVIF_LISTCONV, kvif_listconv},
    {KVIF_UNCHKTYPE, kvif_unchktype},
    {KVIF_ARRVALBYVALS, kvif_arrvalbyvals},
    {KVIF_ARRREFBYVALS, kvif_arrrefbyvals},
    {KVIF_ARRDELBYVALS, kvif_arrdelbyvals},
    {KVIF_ARREXISTSBYVALS, kvif_arrexistsbyvals},
    {KVIF_DUMPCALLSTACK, kvif_dumpcallstack},
    {KVIF_NEWPROCREF, kvif_newprocref},
    {KVIF_ISSET, kvif_isset},
    {KVIF_UNSETREF, kvif_unsetref},
    {KVIF_SETATTR, kvif_setattr},
    {KVIF_SETINTERNEW, kvif_setinternew},
    {KVIF_REF2NDX, kvif_ref2ndx},
    {KVIF_CHARCODE, kvif_charcode},
    {KVIF_XMINMAX, kvif_xminmax},
    {KVIF_UNION2INT, kvif_union2int},
    {KVIF_UNION2REAL, kvif_union2real},
    {KVIF_UNION2BOOL, kvif_union2bool},
    {KVIF_SETINTERKEEP, kvif_setinterkeep},
    {KVIF_EXIT2, kvif_exit},
    {KVIF_VARINIT_R, kvif_varinit_r},
    {KVIF_CTRINIT_R, kvif_ctrinit_r},
    {KVIF_CTRASSIGN_R, kvif_deref<kvifctrassign>},
    {KVIF_CTRADDTO_R, kvif_deref<kvifctraddto>},
    {KVIF_MAKESOS_R, kvif_makesos_r},
    {KVIF_CTRASSIGNCTR_R, kvif_deref<kvifctrassignctr>},
    {KVIF_XINIT_R, kvif_xinit_r},
    {KVIF_COPYPB_R, kvif_copypb_r},
    {KVIF_ARRINIT_R, kvif_deref<kvif_arrinitvals>},
    {KVIF_ARRASSIGN_R, kvif_deref<kvif_arrassign>},
    {KVIF_SETCLEAR_R, kvif_deref<kvif_setclear>},
    {KVIF_SETASSIGN_R, kvif_deref<kvif_setassign>},
    {KVIF_SETADDTO_R, kvif_deref<kvif_setaddto>},
    {KVIF_SETSUBFROM_R, kvif_deref<kvif_setsubfrom>},
    {KVIF_SETFILL_R, kvif_deref<kvif_setfill>},
    {KVIF_LISTCLEAR_R, kvif_deref<kvif_listclear>},
    {KVIF_LISTASSIGN_R, kvif_deref<kvif_listassign>},
    {KVIF_LISTADDTO_R, kvif_deref<kvif_listaddto>},
    {KVIF_LISTSUBFROM_R, kvif_deref<kvif_listsubfrom>},
    {KVIF_LISTINIT_R, kvif_deref<kvif_listinit>},
    {KVIF_FOPEN, kvif_fopen},
    {KVIF_FCLOSE, kvif_fclose},
    {KVIF_FSELECT, kvif_fselect},
    {KVIF_FFLUSH, kvif_fflush},
    {KVIF_GETFID, kvif_getfid},
    {KVIF_ISEOF, kvif_iseof},
    {KVIF_READBEGIN, kvif_readbegin},
    {KVIF_READVAL, kvif_readval},
    {KVIF_READSTRING, kvif_readstring},
    {KVIF_READLN, kvif_readln},
    {KVIF_FSKIPLINE, kvif_fskipline},
    {KVIF_WRITEF, kvif_writef},
    {KVIF_INITBLOCK, kvif_scfinit},
    {KVIF_GETREADCNT, kvif_getreadcnt},
    {KVIF_FWRITEF, kvif_fwritef},
    {KVIF_GETFNAME, kvif_getfname},
    {KVIF_SETIOERR, kvif_setioerr},
    {KVIF_XINITBLOCK, kvif_xinit},
    {KVIF_XFOPEN, kvif_xfopen},
    {KVIF_IOBUFFER, kvif_iniobuffer},
    {KVIF_MONITOREVENT, kvmonitorevent},
    {KVIF_INITLIB, kvopinitlib},
};

// Starts from the full set of defaults and writes the bound routines over them, so an entry
// without a row would still be callable and the closing null is kept.
constexpr kvifntable build() {
  kvifntable table = kStandIns;
  // The index is not tested here, as complete() vouches for the numbers. With each number bound
  // once, the order of the writes does not matter; with a duplicate the later row would win
  // silently, which is what the assertion rules out.
  for (const Binding &b : kBindings) table.fn[b.number] = b.fn;
  return table;
}

// Every number is bound, exactly once.
constexpr bool complete() {
  // One counter for each callable number, all starting at zero; the closing null entry has none,
  // as nothing may be bound to it.
  std::array<int, KV_NBIFUNCS> seen{};
  for (const Binding &b : kBindings) {
    // Must come before the counter is touched: an index outside the array would break off the
    // constant evaluation instead of giving the plain answer false. With 263 functions, 262 passes
    // and 263 is refused.
    if (b.number < 0 || b.number >= static_cast<int>(KV_NBIFUNCS)) return false;
    ++seen[static_cast<size_t>(b.number)];
  }
  // Comparing the length of the list with KV_NBIFUNCS would not be enough: with number 5 bound
  // twice and 6 left out the length is still right, but the counts are 2 and 0.
  for (int count : seen)
    if (count != 1) return false;
  return true;
}
// A new number therefore needs its row in kBindings before the program compiles again. Only the
// numbers are tested: two rows with their routines exchanged pass, so the pairing has to be right
// in the row itself.
static_assert(complete(), "every internal function 0..262 bound exactly once");

}  // namespace

// Constant initialisation: routines installed later from static initialisers of other
// files find the table complete.
constinit kvifntable kvifunctable = build();

// Gives 0 when the routine is installed and 1 when it is refused, with the table unchanged. Any
// earlier routine is replaced, a bound one too, and the last call wins. The interpreter reads the
// entry at each call, so the change holds from the next one. The store takes no lock and must not
// coincide with another thread's use of the entry.
int kvsetifunc(int number, kvifuncfn fn) {
  // A null routine is refused because the interpreter calls an entry without testing it, and the
  // number KV_NBIFUNCS because the table's last entry has to stay null.
  if (number < 0 || number >= static_cast<int>(KV_NBIFUNCS) || !fn) return 1;
  kvifunctable.fn[number] = fn;
  return 0;
}

// Looks at the table as it is now, so a routine installed through kvsetifunc counts. The answer is
// 1 for a number outside the table as well, which the caller cannot tell from an entry that still
// has its default.
int kvifuncmissing(int number) {
  if (number < 0 || number >= static_cast<int>(KV_NBIFUNCS)) return 1;
  // Each number has a default routine with an address of its own, so the entry is compared with
  // the one of the same number, not with a common address.
  return kvifunctable.fn[number] == kStandIns.fn[number] ? 1 : 0;
}
