// Where a run is: the line of a routine frame's position from its code block's line
// tables, the location line printed after a run-time error or an interruption, the
// call-stack dump.
// Not for: the debugger interface and its protocol at a stop (debugger.cpp).
#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "runtime/exec/kvinterp.h"
#include "runtime/foundation/messages.h"

namespace {

// One translated line to the model's error output (standard error before one exists).
__attribute__((format(printf, 2, 3))) void printLine(kvexecctx *ctx, const char *format, ...) {
  char line[1200];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n < 0) return;
  kvmsgout(ctx, line, std::min(static_cast<size_t>(n), sizeof line - 1));
}

// A file name as messages show it.
struct ShownName {
  explicit ShownName(const char *name) { kvmsgescape(text, sizeof text, name); }
  char text[512];
};

// Line index of a code offset: the last marker at or before it, -1 before the first.
int lineOfOffset(const kvcodeblock *block, uint32_t offset) {
  if (!block->lineofs || block->nblines <= 0) return -1;
  const uint32_t *end = block->lineofs + block->nblines;
  const uint32_t *after = std::upper_bound(block->lineofs, end, offset);
  return static_cast<int>(after - block->lineofs) - 1;
}

// Source line and file name of a frame's position; false when unknown. The line table
// is enough: code without line markers (a debug compilation, a package without tables)
// is located all the same.
bool framePlace(const kvframe *frame, int *line, const char **file) {
  const kvcodeblock *block = frame->block;
  if (!block || !block->lines) return false;
  int index = kvframeline(frame);
  if (index < 0 || index >= block->nblines) return false;
  uint32_t entry = block->lines[index];
  uint32_t fileno = entry >> 24;
  *line = static_cast<int>(entry & 0xffffffu);
  *file = block->files && fileno < static_cast<uint32_t>(block->nbfiles) ? block->files[fileno] : nullptr;
  if (!*file) *file = block->name ? block->name : "";
  return true;
}

}  // namespace

int kvframeline(const kvframe *frame) {
  if (frame->line >= 0) return frame->line;
  const kvcodeblock *block = frame->block;
  if (!block || !frame->ip || frame->ip < block->code || frame->ip >= block->code + block->codewords) return -1;
  return lineOfOffset(block, static_cast<uint32_t>(frame->ip - block->code));
}

void kvreportlocation(kvexecctx *ctx, const kvframe *frame) {
  int line;
  const char *file;
  if (!framePlace(frame, &line, &file)) return;
  bool stopped = ctx->model && kvstopreq(ctx->model);
  if (line == 0)
    printLine(ctx, kvmsgtr(stopped ? "%s: Interrupted in package `%s'.\n" : "%s: Error located in package `%s'.\n"),
              "Kavri", ShownName(file).text);
  else
    printLine(ctx,
              kvmsgtr(stopped ? "%s: Interrupted at line %d of `%s'.\n" : "%s: Error located at line %d of `%s'.\n"),
              "Kavri", line, ShownName(file).text);
}

void kvdumpcallstack(kvexecctx *ctx, int depth) {
  const kvframe *top = ctx->frame;
  if (depth <= 0 || !top || !top->caller) return;
  int count = 0;
  for (const kvframe *f = top; f; f = f->caller) ++count;
  printLine(ctx, kvmsgtr("%s: Dumping call stack (%d/%d):\n"), "Kavri", std::min(depth, count), count);
  int n = 0;
  for (const kvframe *f = top; f && n < depth; f = f->caller, ++n) {
    int line;
    const char *file;
    if (!framePlace(f, &line, &file))
      printLine(ctx, kvmsgtr("%s: #%-3d ???\n"), "Kavri", n);
    else if (line == 0)
      printLine(ctx, kvmsgtr("%s: #%-3d package `%s'\n"), "Kavri", n, ShownName(file).text);
    else
      printLine(ctx, kvmsgtr("%s: #%-3d line %d of `%s'\n"), "Kavri", n, line, ShownName(file).text);
  }
}
