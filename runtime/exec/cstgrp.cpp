// Constant groups: the constant sets and lists of a model, built once per model from
// the definition texts the compiler writes ("{" set or "[" list, a form letter, the
// elements) and kept in the model dictionary under that text. Every length and count
// in a text is checked against its end; a text that does not fit its form is "wrong
// format". Not for: sets and lists themselves (runtime/values).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "runtime/exec/interpif.h"
#include "runtime/values/lists.h"
#include "runtime/values/misc.h"
#include "runtime/values/setops.h"
#include "runtime/values/sets.h"

namespace {

constexpr uint32_t kConstDynamic = 0x30000;  // the constant and dynamic bits of "{A"

int wrongFormat(kvexecctx *ctx) { return kvgeneral(ctx, "newcstgrp", "wrong format"); }

// Element type of a form letter, 0 for none.
uint32_t letterType(char c) {
  switch (c) {
    case 'i':
      return KV_TYP_INT;
    case 'r':
      return KV_TYP_REAL;
    case 's':
      return KV_TYP_STRING;
    case 'b':
      return KV_TYP_BOOL;
    case 'v':
      return KV_TYP_MPVAR;
    case 'c':
      return KV_TYP_LINCTR;
    default:
      return 0;
  }
}

bool isBase36(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A base-36 number at p (an optional sign first when `sign` is 1, a required sign when
// 2); advances p. False when there are no digits or the value leaves 32 bits.
bool readNumber(const char **p, const char *end, int sign, int32_t *out) {
  const char *q = *p;
  bool negative = false;
  if (sign && q < end && (*q == '+' || *q == '-'))
    negative = *q++ == '-';
  else if (sign == 2)
    return false;
  int64_t v = 0;
  const char *digits = q;
  for (; q < end && isBase36(*q); ++q) {
    const int d = *q <= '9' ? *q - '0' : (*q | 0x20) - 'a' + 10;
    v = v * 36 + d;
    if (v > int64_t{INT32_MAX} + 1) return false;
  }
  if (q == digits) return false;
  v = negative ? -v : v;
  if (v > INT32_MAX) return false;
  *out = static_cast<int32_t>(v);
  *p = q;
  return true;
}

// The group under construction and how an element joins it.
struct Group {
  kvexecctx *ctx;
  bool isSet;
  uint32_t elt;
  void *obj = nullptr;

  int add(kvvalue v) {
    return isSet ? kvaddsetelt(ctx, static_cast<kvset *>(obj), static_cast<int>(elt), &v)
                 : kvaddlistelt(ctx, static_cast<kvlist *>(obj), static_cast<int>(elt), &v);
  }
  void release() {
    if (!obj) return;
    if (isSet)
      kvdelset(ctx, static_cast<kvset *>(obj));
    else
      kvdellist(ctx, static_cast<kvlist *>(obj));
    obj = nullptr;
  }
};

bool fillIntegers(Group &g, const char *p, const char *end) {
  for (int sign = 1; p < end; sign = 2) {
    kvvalue v{};
    if (!readNumber(&p, end, sign, &v.i) || g.add(v) != 0) return false;
  }
  return true;
}

bool fillBooleans(Group &g, const char *p, const char *end) {
  if (p >= end || static_cast<unsigned char>(*p++) != 0xff) return false;
  for (; p < end; ++p) {
    const auto byte = static_cast<unsigned char>(*p);
    const int count = byte & 7;
    if (count > 5) return false;  // only five bits follow the count
    for (int k = 0; k < count; ++k) {
      kvvalue v{};
      v.i = (byte >> (3 + k)) & 1;
      if (g.add(v) != 0) return false;
    }
  }
  return true;
}

bool fillReals(Group &g, const char *p, const char *end) {
  if (p >= end || static_cast<unsigned char>(*p++) != 0xff) return false;
  while (p < end) {
    const auto flags = static_cast<unsigned char>(*p++);
    uint64_t bits = 0;
    int used = 0;
    for (int k = 0; k < 8; ++k) {
      if (!(flags & (1u << k))) continue;
      if (p >= end) return false;
      bits |= uint64_t{static_cast<unsigned char>(*p++)} << (8 * (7 - k));
      ++used;
    }
    kvvalue v{};
    if (flags == 3 && used == 2 && bits == 0xffff000000000000ull)
      v.r = 0.0;  // 0.0 has no nonzero byte
    else
      std::memcpy(&v.r, &bits, sizeof bits);
    if (g.add(v) != 0) return false;
  }
  return true;
}

bool fillTexts(Group &g, const char *p, const char *end) {
  const char *start = p;
  int32_t longest;
  if (!readNumber(&p, end, 0, &longest)) return false;
  const auto width = static_cast<size_t>(p - start);
  if (p >= end) return false;
  ++p;  // the separator
  while (p < end) {
    if (static_cast<size_t>(end - p) < width) return false;
    const char *field = p;
    int32_t length;
    if (!readNumber(&field, p + width, 0, &length) || length < 0) return false;
    for (; field < p + width; ++field)
      if (*field != ' ') return false;  // only blanks pad a length
    p += width;
    if (static_cast<size_t>(end - p) < static_cast<size_t>(length)) return false;
    kvvalue v{};
    v.s = kvctxregstringl(g.ctx, p, static_cast<size_t>(length));
    if (g.add(v) != 0) return false;
    p += length;
  }
  return true;
}

// The model's own entry of a name: created at the model's level, an entry of a lower
// level being first shadowed by a copy there.
kvhte *modelEntry(kvmodel *model, const char *name, size_t length) {
  kvhte *entry = kvfindstringl(model->dico, name, length, 1);
  if (entry->level >= 1) return entry;
  kvhte *copy = kvduphtentry(model->dico, entry, 1);
  copy->type = entry->type;
  copy->value = entry->value;
  return copy;
}

}  // namespace

kvhte *kvmodelhte(kvmodel *model, const char *name) { return modelEntry(model, name, std::strlen(name)); }

int kvif_newcstgrp(kvexecctx *ctx) {
  const char *text = static_cast<const char *>(ctx->sp->p);
  if (!text || !*text) return kvgeneral(ctx, "newcstgrp", "empty def string");
  const char *end = text + std::strlen(text);
  const bool isSet = text[0] == '{';
  if (!isSet && text[0] != '[') return wrongFormat(ctx);
  const char form = text[1];
  std::string key = text;
  uint32_t elt = 0;
  bool typeBelow = false;
  if (isSet && form == 'A') {
    const char sel = text[2];
    if (sel == 'I') {
      elt = KV_TYP_INT;
    } else if (sel == '%' && text[3] == '\0') {
      elt = static_cast<uint32_t>(kvint(ctx->sp - 1));
      typeBelow = true;
      char buf[32];
      std::snprintf(buf, sizeof buf, "{A%%%03x", elt);
      key = buf;
    } else if (!(elt = letterType(sel)) || text[3] != '\0') {
      return wrongFormat(ctx);
    }
  } else if (isSet && form == 'I') {
    elt = KV_TYP_INT;
  } else if (!(elt = letterType(form)) || elt == KV_TYP_MPVAR || elt == KV_TYP_LINCTR) {
    return wrongFormat(ctx);
  }

  kvhte *entry = modelEntry(ctx->model, key.data(), key.size());
  const uint32_t kind = isSet ? KV_TYP_SET : KV_TYP_LIST;
  auto **cell = static_cast<void **>(entry->value.ptr);
  if (entry->type != 0 && (kvtwkind(entry->type) != kind || !cell))
    return kvgeneral(ctx, "newcstgrp", "invalid object");
  if (entry->type != 0 && kvtwbase(entry->type) != kvtwbase(elt)) return wrongFormat(ctx);
  if (typeBelow) --ctx->sp;
  if (cell && *cell) {
    ctx->sp->p = *cell;
    return KV_ST_OK;
  }

  Group g{ctx, isSet, kvtwbase(elt)};
  bool filled = true;
  if (form == 'A') {
    const uint32_t type = text[2] == 'I' ? KV_TYP_INT : elt | KV_TYP_HASHED;
    g.obj = kvnewset(ctx, type | kConstDynamic, 0, 0);
  } else if (form == 'I') {
    const char *p = text + 2;
    int32_t lo, hi;
    if (!readNumber(&p, end, 1, &lo)) return wrongFormat(ctx);
    hi = lo;
    if (p < end && (!readNumber(&p, end, 2, &hi) || p != end)) return wrongFormat(ctx);
    if (!(g.obj = kvnewset(ctx, KV_TYP_INT, lo, hi))) return KV_ST_REPORTED;
  } else {
    g.obj = isSet ? static_cast<void *>(kvnewset(ctx, g.elt | KV_TYP_HASHED | KV_TYP_DYNAMIC, 0, 0))
                  : static_cast<void *>(kvalloclist(ctx, g.elt | KV_TYP_DYNAMIC));
    const char *p = text + 2;
    switch (form) {
      case 'i':
        filled = fillIntegers(g, p, end);
        break;
      case 'b':
        filled = fillBooleans(g, p, end);
        break;
      case 'r':
        filled = fillReals(g, p, end);
        break;
      case 's':
        filled = fillTexts(g, p, end);
        break;
      default:
        filled = false;
        break;
    }
  }
  if (!filled) {
    g.release();
    return wrongFormat(ctx);
  }
  if (!cell) {
    cell = static_cast<void **>(kvallocmem(&ctx->model->mem, sizeof(void *), KVALLOC_ZERO));
    entry->value.ptr = cell;
    entry->type = kind | kvtwbase(elt);
  }
  *cell = g.obj;
  ctx->sp->p = g.obj;  // finalised as internal functions 36 and 154 do, which pop it
  const int status = isSet ? kvif_setfinal(ctx) : kvif_listfinal(ctx);
  ++ctx->sp;
  ctx->sp->p = g.obj;
  return status;
}
