// kvsheet's open-book record: one allocation holding the record, the book's text buffer,
// the option copy of a workbook driver and the file name. The module's message domain
// is defined here too, since every source prints through it.
#include <cassert>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "sheetmod.h"

kvmod_messages sheet_messages = {"SHEET", "kvsheet", nullptr};

namespace {

// The buffer holds bufsize bytes and 8 more for a terminator and a number's tail.
constexpr size_t kBufferSlack = 8;

size_t alignedsize(size_t n) {
  return (n + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);
}

}  // namespace

wsbook *wsbooknew(kvexecctx *ctx, const char *name, const wssheetops *ops, int bufsize, const wsxlsopts *opts) {
  if (bufsize < 1) return nullptr;  // a size refused by the option parser
  const size_t head = alignedsize(sizeof(wsbook));
  const size_t buffer = alignedsize(static_cast<size_t>(bufsize) + kBufferSlack);
  const size_t options = opts ? alignedsize(sizeof(wsxlsopts)) : 0;
  const size_t namelen = std::strlen(name ? name : "") + 1;
  auto *block = static_cast<char *>(std::calloc(1, head + buffer + options + namelen));
  if (!block) return nullptr;
  auto *book = reinterpret_cast<wsbook *>(block);
  char *copy = block + head + buffer + options;
  std::memcpy(copy, name ? name : "", namelen);
  book->name = copy;
  book->ctx = ctx;
  book->ops = ops;
  book->refs = 1;
  book->bufsize = bufsize;
  if (opts) {
    book->options = reinterpret_cast<wsxlsopts *>(block + head + buffer);
    *book->options = *opts;
  }
  return book;
}

char *wsbookbuffer(wsbook *book) { return reinterpret_cast<char *>(book) + alignedsize(sizeof(wsbook)); }

void wsbookfree(wsbook *book) {
  // Freed by the last holder only: after its release (no reference left, out of the
  // list), or by the open that made it and never listed it.
  assert(book->refs <= 1 && !wsbooklisted(book));
  std::free(book);
}
