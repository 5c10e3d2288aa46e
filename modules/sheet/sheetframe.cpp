// The frame of kvsheet: its entry point, the description table (no constants, routines
// or types; seven services), the version services, the driver table, and the registry
// of open books that the xls, xlsx and csv drivers share.
#include <cassert>
#include <cstring>
#include <mutex>

#include "kvmod_frame.h"
#include "kvmod_table.h"
#include "sheetmod.h"

namespace {

constexpr int kIfVersion = 5020;
constexpr int kModVersion = 1014002;
constexpr int kLowVersion = 1000000;

// Serialises every walk and change of the open-book list and of a book's references.
std::mutex book_lock;
wsbook *book_head = nullptr;
// Bit 0x4 of the runtime's restriction flags, kept for the Excel application driver.
int restriction_bit = 0;

int sheetchkversion(int version) { return version < kLowVersion || version > kModVersion ? 1 : 0; }

void sheetunload() { kvmod_closemessages(&sheet_messages); }

int sheetrestrict(int flags) {
  restriction_bit = flags & 0x4;
  return 0;
}

void sheetminversion(int kind, int, int *version) {
  if (kind == 0 && *version < kLowVersion) *version = kLowVersion;
}

constexpr const char kWorkbookSyntax[] =
    "[noindex|partndx|autondx[=#]|dataframe;][grow;][skiph[+];][emptyndx;][skiperrcell;][nan=s;][inf=s;][minf=s;]["
    "bufsize=#;]filename";
constexpr const char kCsvSyntax[] =
    "[noindex|partndx|autondx[=#]|dataframe;][alltxt;][grow;][skiph[+];][emptyndx;][bufsize=#;][fsep=c;][dsep=c;]["
    "true=s;][false=s;]filename";

kviodrvop kXlsOps[] = {
    kvmod_op_open(wsxlsopen),       kvmod_op_close(wsxlsclose),
    kvmod_op_read(wsreadnotsupp),   kvmod_op_write(wswritenotsupp),
    kvmod_op_initfrom(wsinitfrom),  kvmod_op_initto(wsinitto),
    kvmod_op_info(kWorkbookSyntax), kvmod_op_end(),
};
kviodrvop kXlsxOps[] = {
    kvmod_op_open(wsxlsxopen),      kvmod_op_close(wsxlsclose),
    kvmod_op_read(wsreadnotsupp),   kvmod_op_write(wswritenotsupp),
    kvmod_op_initfrom(wsinitfrom),  kvmod_op_initto(wsinitto),
    kvmod_op_info(kWorkbookSyntax), kvmod_op_end(),
};
kviodrvop kCsvOps[] = {
    kvmod_op_open(wscsvopen),       kvmod_op_close(wscsvclose),    kvmod_op_read(wsreadnotsupp),
    kvmod_op_write(wswritenotsupp), kvmod_op_initfrom(wsinitfrom), kvmod_op_initto(wsinitto),
    kvmod_op_size(wscsvsize),       kvmod_op_info(kCsvSyntax),     kvmod_op_end(),
};
kviodrvdef kDrivers[] = {{"xls", kXlsOps}, {"xlsx", kXlsxOps}, {"csv", kCsvOps}, {nullptr, nullptr}};

const kvdsosvc kServices[] = {
    kvmod_svc_iodrivers(kDrivers),
    kvmod_svc_chkversion(sheetchkversion),
    kvmod_svc_unload(sheetunload),
    kvmod_svc_restrict(sheetrestrict),
    kvmod_svc_minversion(sheetminversion),
    kvmod_svc_info("kvsheet: initialisations from and to spreadsheets and csv files"),
    kvmod_svc_lowversion(kLowVersion),
};
static_assert(sizeof kServices / sizeof kServices[0] == 7, "seven services");

kvdsointer kTable = kvmod_desctable({}, {}, {}, kServices);

}  // namespace

wsbook *wsbookfind(kvexecctx *ctx, int mode, const wssheetops *ops, const char *name, int *refused) {
  std::lock_guard<std::mutex> guard(book_lock);
  *refused = 0;
  for (wsbook *book = book_head; book; book = book->next) {
    if (book->ctx != ctx || book->ops != ops || std::strcmp(book->name, name) != 0) continue;
    assert(book->refs >= 1);  // a listed book is held by its opener at least
    if ((mode & F_OUTPUT) && !(book->flags & WS_WRITING)) {
      kvmod_ni()->setioerr(ctx, kvmod_gettext(sheet_messages, "file already open for reading only"));
      *refused = 1;
      return nullptr;
    }
    ++book->refs;
    return book;
  }
  return nullptr;
}

wsbook *wsbookadd(wsbook *book) {
  std::lock_guard<std::mutex> guard(book_lock);
  // A new book enters once, with the one reference of the open that made it.
  assert(book->refs == 1 && !book->next && !book->prev && book != book_head);
  book->prev = nullptr;
  book->next = book_head;
  if (book_head) book_head->prev = book;
  book_head = book;
  return book;
}

int wsbookrelease(wsbook *book) {
  std::lock_guard<std::mutex> guard(book_lock);
  assert(book->refs >= 1);  // released only by one that holds it: never below zero
  if (book->refs-- > 1) return 0;
  if (book->prev)
    book->prev->next = book->next;
  else
    book_head = book->next;
  if (book->next) book->next->prev = book->prev;
  book->next = book->prev = nullptr;
  return 1;
}

wsbook *wsbookholding(kvexecctx *ctx, const wssheetops *ops, const char *name) {
  std::lock_guard<std::mutex> guard(book_lock);
  for (wsbook *book = book_head; book; book = book->next)
    if (book->ctx == ctx && book->ops == ops && std::strcmp(book->name, name) == 0) {
      assert(book->refs >= 1);
      ++book->refs;
      return book;
    }
  return nullptr;
}

bool wsbooklisted(const wsbook *book) {
  std::lock_guard<std::mutex> guard(book_lock);
  for (const wsbook *listed = book_head; listed; listed = listed->next)
    if (listed == book) return true;
  return false;
}

int wsrestricted() { return restriction_bit; }

void wsioerror(kvexecctx *ctx, const char *text) { kvmod_ni()->setioerr(ctx, kvmod_gettext(sheet_messages, text)); }

int wsreadnotsupp(kvexecctx *ctx, void *, char *, int) {
  wsioerror(ctx, "operation not supported");
  return -1;
}

int wswritenotsupp(kvexecctx *ctx, void *, const char *, int) {
  wsioerror(ctx, "operation not supported");
  return -1;
}

KVMOD_ENTRY(kvsheet) {
  return kvmod_start(nitable, {kIfVersion, kModVersion, &kTable, &sheet_messages}, ifversion, version, table);
}
