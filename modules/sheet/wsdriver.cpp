// The stream side of the csv driver: open (a shared book per context and file), close
// (the last close of a book opened for writing saves it) and size.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "kvmod_save.h"
#include "sheetmod.h"

namespace {

const kvnitable *ni() { return kvmod_ni(); }

constexpr int kChunk = 1 << 20;

// The text through the stream of a name the module cannot save itself (a driver's, a
// device, a refused name): the stream layer writes it or reports why not.
int savethrough(kvexecctx *ctx, const char *name, const std::string &text) {
  if (ni()->openfile(ctx, F_OUTPUT | F_BINARY, name) < 0) return 1;
  int failed = 0;
  for (size_t done = 0; !failed && done < text.size(); done += kChunk) {
    const int n = static_cast<int>(std::min<size_t>(kChunk, text.size() - done));
    failed = ni()->write_bytes(ctx, text.data() + done, n) != 0;
  }
  return ni()->closefile(ctx, F_OUTPUT) != 0 || failed ? 1 : 0;
}

// The sheet's text made in memory first, so that a save that cannot make it leaves the
// stream's file as it was: 0, or 1 after the I/O error text.
int savetext(kvexecctx *ctx, const char *name, wscsvsheet *sheet) {
  std::string text;
  sheet->text = &text;
  const int made = wscsvsave(sheet);
  sheet->text = nullptr;
  if (made != 0) {
    wsioerror(ctx, "out of memory");
    return 1;
  }
  return savethrough(ctx, name, text);
}

// The save's writer: the sheet written straight into the new file.
struct csvsaving {
  wscsvsheet *sheet;
  bool unmade;  // the text could not be made (no room for a number, no memory)
};

bool writecsv(void *data, int fd) {
  auto *saving = static_cast<csvsaving *>(data);
  int writeerror = 0;
  if (wscsvsaveto(saving->sheet, fd, &writeerror) == 0) return true;
  saving->unmade = writeerror == 0;
  errno = writeerror != 0 ? writeerror : ENOMEM;
  return false;
}

// The sheet replaces the file through the modules' safe save, so that a failed save
// leaves the old file as it was: 0, or 1 after the I/O error text.
int savecsv(kvexecctx *ctx, wsbook *book) {
  auto *sheet = static_cast<wscsvsheet *>(book->object);
  std::string path;
  if (!wscsvsavepath(ctx, book, &path)) return savetext(ctx, book->name, sheet);
  csvsaving saving{sheet, false};
  if (const int err = kvmod_savewith(path.c_str(), writecsv, &saving)) {
    if (saving.unmade)
      wsioerror(ctx, "out of memory");
    else
      ni()->setioerr(ctx, std::strerror(err));
    return 1;
  }
  return 0;
}

void destroycsv(wsbook *book) {
  wscsvdelete(static_cast<wscsvsheet *>(book->object));
  wsbookfree(book);
}

// Memory a block of cells holds beyond its record: the texts too long to sit inline.
int64_t textbytes(const wscellblock *b) {
  int64_t n = 0;
  for (int slot = 0; slot < b->capacity; ++slot)
    if (b->types[slot] == WS_CSV_LONGTEXT && b->values[slot].text)
      n += static_cast<int64_t>(std::strlen(b->values[slot].text)) + 1;
  return n;
}

int64_t sheetbytes(const wscsvsheet *s) {
  int64_t n = sizeof(wscsvsheet);
  if (!s->rows) return n;
  n += static_cast<int64_t>(s->capacity) * static_cast<int64_t>(sizeof(wscsvrow));
  for (int row = s->firstrow; row <= s->lastrow && row < s->capacity; ++row) {
    const wscellblock *b = s->rows[row].cursor;
    while (b && b->prev) b = b->prev;
    for (; b; b = b->next) n += wscsvblockbytes(b) + textbytes(b);
  }
  return n;
}

}  // namespace

bool wscsvsavepath(kvexecctx *ctx, wsbook *book, std::string *path) {
  const char *realfmt = nullptr;
  if (ni()->getctrlpar(ctx, 1, &realfmt) == 0) static_cast<wscsvsheet *>(book->object)->realfmt = realfmt;
  return kvmod_savepath(ctx, book->name, path);
}

void *wscsvopen(kvexecctx *ctx, kvopeninfo *info, const char *fname, int *, int *) {
  info->mode |= F_BINARY;
  const char *name = fname ? fname : "";
  int bufsize = kWsDefaultBufsize, autondx = 0;
  wscsvopts opts{};
  opts.kind = 1;
  const unsigned flags = wsparseopts(0, &name, &bufsize, &autondx, &opts);
  int refused = 0;
  if (wsbook *shared = wsbookfind(ctx, info->mode, &wscsvops, name, &refused); shared || refused) {
    info->mode &= ~F_INITBLOCK;
    return shared;
  }
  wsbook *book = wsbooknew(ctx, name, &wscsvops, bufsize, nullptr);
  if (!book) {
    wsioerror(ctx, "out of memory");
    return nullptr;
  }
  book->autondx = autondx;
  book->flags = static_cast<int>(flags);
  auto *sheet = wscsvnew(ctx, wsbookbuffer(book), bufsize, &opts);
  if (!sheet) {
    wsbookfree(book);
    wsioerror(ctx, "cannot create book");
    return nullptr;
  }
  book->object = sheet;
  sheet->blockowned = (info->mode & F_INITBLOCK) != 0;
  const bool writing = (info->mode & F_OUTPUT) != 0;
  const int loaded = wscsvload(sheet, book->name, writing ? 1 : 0, (flags & WS_ALLTXT) ? 1 : 0);
  if (loaded != 0) {
    if (loaded > 0)
      wsioerror(ctx, "failed to load data");
    else
      info->mode |= F_SILENT;  // the stream layer has named the file already
    destroycsv(book);
    return nullptr;
  }
  if (writing) book->flags |= WS_WRITING;
  info->mode &= ~F_INITBLOCK;
  return wsbookadd(book);
}

int wscsvclose(kvexecctx *ctx, void *handle, int) {
  auto *book = static_cast<wsbook *>(handle);
  if (!book || !wsbookrelease(book)) return 0;
  const bool saved = static_cast<const wscsvsheet *>(book->object)->streamed;
  const int status = (book->flags & WS_WRITING) && !saved ? savecsv(ctx, book) : 0;
  destroycsv(book);
  return status;
}

int64_t wscsvsize(kvexecctx *ctx, const char *fname) {
  wsbook *book = wsbookholding(ctx, &wscsvops, fname ? fname : "");
  if (!book) return 0;
  const int64_t size = sheetbytes(static_cast<const wscsvsheet *>(book->object));
  wsbookrelease(book);
  return size;
}
