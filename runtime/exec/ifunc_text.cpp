// Internal functions on texts: substrings by characters, concatenation and suffix
// removal, integers and booleans as text, strfmt padding and number formats, the
// character count, the UTC time stamp, unique names, the names of embedded data
// blocks and giving built texts back. Results are interned in the model's lexicon.
// Not for: reals in the run's format (misc_ifuncs.cpp) or printing (stream code).
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/kvplat_fs.h"
#include "runtime/exec/interpif.h"
#include "runtime/foundation/fmtout.h"
#include "runtime/values/misc.h"

namespace {

constexpr uint32_t kMaxEmbeddedBlock = 104857600;
constexpr size_t kMaxEdbPrefix = 964;

const char *textOf(const kvslot *slot) {
  auto *s = static_cast<const char *>(slot->p);
  return s ? s : "";
}

void setText(kvexecctx *ctx, kvslot *slot, std::string_view text) {
  slot->p = const_cast<char *>(kvregstringl(ctx->model->lexicon, text.data(), text.size()));
}

bool isContinuation(unsigned char c) { return c >= 0x80 && c <= 0xbf; }

size_t charCount(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) n += isContinuation(c) ? 0 : 1;
  return n;
}

// Byte offset of character number `pos` (from 0), or the text's length.
size_t byteOfChar(std::string_view text, int64_t pos) {
  size_t i = 0;
  for (int64_t seen = -1; i < text.size(); ++i) {
    if (!isContinuation(static_cast<unsigned char>(text[i])) && ++seen == pos) return i;
  }
  return text.size();
}

// The text padded with spaces to |width| characters: on the left for a positive width,
// on the right for a negative one. Widths are taken in 64 bits (|INT_MIN| fits); a
// result longer than the longest text is refused with false.
bool pad(std::string_view text, int width, std::string *out) {
  const int64_t want = std::llabs(static_cast<int64_t>(width));
  const int64_t have = static_cast<int64_t>(charCount(text));
  const int64_t spaces = want > have ? want - have : 0;
  if (static_cast<uint64_t>(spaces) + text.size() > kvtextmax) return false;
  out->assign(text);
  if (spaces == 0) return true;
  if (width > 0)
    out->insert(0, static_cast<size_t>(spaces), ' ');
  else
    out->append(static_cast<size_t>(spaces), ' ');
  return true;
}

// Pops the width and leaves the padded text in the slot below.
int finishStrfmt(kvexecctx *ctx, std::string_view text, int width) {
  std::string padded;
  if (!pad(text, width, &padded)) return kvgeneral(ctx, "strfmt", "String too long in conversion");
  --ctx->sp;
  setText(ctx, ctx->sp, padded);
  return KV_ST_OK;
}

int pushed(kvexecctx *ctx) { return kvcanpush(ctx) ? KV_ST_OK : KV_ST_NOSTACK; }

}  // namespace

int kvif_substr(kvexecctx *ctx) {
  kvslot *sp = ctx->sp;
  std::string_view text = textOf(sp);
  const int64_t first = std::max<int64_t>(kvint(sp - 1), 1);
  const int64_t last = kvint(sp - 2);
  ctx->sp -= 2;
  if (last < first) {
    setText(ctx, ctx->sp, "");
    return KV_ST_OK;
  }
  const size_t from = byteOfChar(text, first - 1);
  const size_t to = byteOfChar(text, last);
  setText(ctx, ctx->sp, text.substr(from, to - from));
  return KV_ST_OK;
}

int kvif_strcat(kvexecctx *ctx) {
  const char *right = static_cast<const char *>(ctx->sp->p);
  --ctx->sp;
  ctx->sp->p = const_cast<char *>(kvstrcat(ctx->model->lexicon, static_cast<const char *>(ctx->sp->p), right));
  return KV_ST_OK;
}

int kvif_strdif(kvexecctx *ctx) {
  const char *right = static_cast<const char *>(ctx->sp->p);
  --ctx->sp;
  ctx->sp->p = const_cast<char *>(kvstrdif(ctx->model->lexicon, static_cast<const char *>(ctx->sp->p), right));
  return KV_ST_OK;
}

int kvif_int2str(kvexecctx *ctx) {
  char buf[16];
  int n = std::snprintf(buf, sizeof buf, "%d", kvint(ctx->sp));
  setText(ctx, ctx->sp, std::string_view(buf, static_cast<size_t>(n)));
  return KV_ST_OK;
}

int kvif_str2bool(kvexecctx *ctx) {
  const char *text = textOf(ctx->sp);
  ctx->sp->i = std::strcmp(text, "true") == 0 || std::strcmp(text, "TRUE") == 0;
  return KV_ST_OK;
}

int kvif_strfmts(kvexecctx *ctx) {
  const int width = kvint(ctx->sp - 1);
  std::string_view text = textOf(ctx->sp);
  if (width == 0) text = "";
  return finishStrfmt(ctx, text, width);
}

int kvif_strfmti(kvexecctx *ctx) {
  char buf[16];
  int n = std::snprintf(buf, sizeof buf, "%d", kvint(ctx->sp));
  return finishStrfmt(ctx, std::string_view(buf, static_cast<size_t>(n)), kvint(ctx->sp - 1));
}

int kvif_strfmtr(kvexecctx *ctx) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%g", ctx->sp->r);
  return finishStrfmt(ctx, std::string_view(buf, static_cast<size_t>(n)), kvint(ctx->sp - 1));
}

int kvif_strfmtrd(kvexecctx *ctx) {
  kvslot *sp = ctx->sp;
  const double r = sp->r;
  const int width = kvint(sp - 1);
  if (!std::isfinite(r)) {  // as scdbl2str prints it
    ctx->sp -= 2;
    ctx->sp->r = r;
    return kvif_real2str(ctx);
  }
  const int64_t decimals = std::llabs(static_cast<int64_t>(kvint(sp - 2)));
  const int64_t size = std::max<int64_t>(512, std::llabs(static_cast<int64_t>(width)) + 1);
  // The digits after the point alone would not fit: never ask printf for them.
  if (decimals >= size || static_cast<uint64_t>(size) > kvtextmax)
    return kvgeneral(ctx, "strfmtr2", "String too long in conversion");
  std::string buf(static_cast<size_t>(size), '\0');
  int n = std::snprintf(buf.data(), buf.size(), "%.*f", static_cast<int>(decimals), r);
  if (n < 0 || n >= size) return kvgeneral(ctx, "strfmtr2", "String too long in conversion");
  --ctx->sp;  // the decimals' slot receives the result
  return finishStrfmt(ctx, std::string_view(buf.data(), static_cast<size_t>(n)), width);
}

int kvif_strsize(kvexecctx *ctx) {
  ctx->sp->i = static_cast<int32_t>(charCount(textOf(ctx->sp)));
  return KV_ST_OK;
}

int kvif_timestamp(kvexecctx *ctx) {
  if (int st = pushed(ctx)) return st;
  int days, ms;
  KVDAtime(&days, &ms, 0);
  (++ctx->sp)->r = days * 86400.0 + ms / 1000.0;
  return KV_ST_OK;
}

int kvif_newmuid(kvexecctx *ctx) {
  if (int st = pushed(ctx)) return st;
  const char *name = kvnewmuid(ctx);
  (++ctx->sp)->p = const_cast<char *>(name);
  return KV_ST_OK;
}

int kvif_getedb(kvexecctx *ctx) {
  const auto *block = static_cast<const unsigned char *>(ctx->sp->p);
  const char *prefix = textOf(ctx->sp - 1);
  if (!block) return kvgeneral(ctx, "getedb", "NULL reference");
  const uint32_t n = uint32_t{block[0]} << 24 | uint32_t{block[1]} << 16 | uint32_t{block[2]} << 8 | block[3];
  if (n > kMaxEmbeddedBlock) return kvgeneral(ctx, "getedb", "invalid size");
  if (std::strlen(prefix) > kMaxEdbPrefix) return kvgeneral(ctx, "getedb", "prefix too long");
  kvmodel *model = ctx->model;
  while (!model->datablkkey) {  // drawn once; odd, so that the mem driver knows the form
    uint64_t key = 0;
    if (!kvplat::random_bytes({reinterpret_cast<unsigned char *>(&key), sizeof key}))
      key = static_cast<uint64_t>(kvrandom(nullptr, 0) * 18446744073709551616.0);
    model->datablkkey = key | 1;
  }
  char buf[1024];
  const uint64_t masked = reinterpret_cast<uintptr_t>(block) ^ model->datablkkey;
  int len = std::snprintf(buf, sizeof buf, "%smem:&%" PRIx64 "/%u", prefix, masked, n);
  --ctx->sp;
  setText(ctx, ctx->sp, std::string_view(buf, static_cast<size_t>(len)));
  return KV_ST_OK;
}

int kvif_freetext(kvexecctx *ctx) {
  auto *text = static_cast<char *>(ctx->sp->p);
  --ctx->sp;
  if (text && *text) kvrecyclemem(&ctx->model->mem, text, (std::strlen(text) + 1 + 7) & ~size_t{7});
  return KV_ST_OK;
}
