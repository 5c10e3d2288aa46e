// `text(v)` and `text(v, n)` for any value: a value whose type converts itself to text
// goes through its tostring service; any other is printed by the runtime into a memory
// block; a maximum cuts the result after n characters, never inside one.
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <vector>

#include "kvda.h"
#include "kvda_const.h"
#include "sysmod.h"

namespace {

struct anyvalue {
  int type;
  uint64_t bits;
};

bool isstructured(int type) {
  const int kind = type & 0xf000;
  return kind != 0 && kind != 0x1000;
}

int invalid(kvexecctx *ctx) { return sysfail(ctx, "SYSTEM: Invalid parameter for 'text'.\n"); }

// The value's own text form; false after the conversion message.
bool bytostring(kvexecctx *ctx, const anyvalue &v, std::vector<char> &out) {
  int size = 128;
  for (int attempt = 0; attempt < 2; ++attempt) {
    out.assign(static_cast<size_t>(size), 0);
    void *value = reinterpret_cast<void *>(static_cast<uintptr_t>(v.bits));
    const int n = kvmod_ni()->typetostr(ctx, v.type & KV_TYP_BASEMASK, value, out.data(), size);
    if (n >= 0 && n < size) {
      out.resize(static_cast<size_t>(n));
      return true;
    }
    if (n < 0 || n > 0x7ffffff0) break;
    size = (n + 8) / 8 * 8;
  }
  sysmsg(ctx, "SYSTEM: Text conversion failed.\n");
  return false;
}

}  // namespace

// The runtime's print format for the value.
void printformat(int type, char *fmt, size_t size) {
  const int base = type & KV_TYP_BASEMASK;
  switch (type & 0xf000) {
    case KV_TYP_ARRAY:
      std::snprintf(fmt, size, "%%A");
      return;
    case KV_TYP_SET:
      std::snprintf(fmt, size, "%%S");
      return;
    case KV_TYP_LIST:
      std::snprintf(fmt, size, "%%L");
      return;
    case 0:
    case 0x1000:
      if (base == KV_TYP_STRING) {
        std::snprintf(fmt, size, "%%s");
      } else if (base >= KV_TYP_FIRSTUSER && base < 989) {
        std::snprintf(fmt, size, "%%%03dT", base - 10);
      } else {
        std::snprintf(fmt, size, "%%p");
      }
      return;
    default:
      std::snprintf(fmt, size, "%%p");
  }
}

int sysprintblock(kvexecctx *ctx, std::vector<char> &out, const std::function<bool()> &print) {
  kvmemblkdesc block{nullptr, 0, 0};
  kvmod_ni()->setupmemblk(&block);  // the memory driver takes only descriptors it knows
  char name[64];
  std::snprintf(name, sizeof name, "mem:&%p/0/0", static_cast<void *>(&block));
  if (kvmod_ni()->openfile(ctx, 3, name) < 0) return kPrintOpenFailed;
  const bool printed = print();
  const bool ended = kvmod_ni()->write_bytes(ctx, "", 1) == 0;
  const bool closed = kvmod_ni()->closefile(ctx, 2) == 0;
  if (printed && ended && closed && block.data) {
    const char *bytes = static_cast<const char *>(block.data);
    out.assign(bytes, bytes + strnlen(bytes, static_cast<size_t>(block.size)));
  }
  // The filled block, named again without the initial sizes, goes with its data.
  kvmod_ni()->setupmemblk(&block);
  std::snprintf(name, sizeof name, "mem:&%p", static_cast<void *>(&block));
  kvmod_ni()->fremove(ctx, name);
  return printed && ended && closed ? kPrintDone : kPrintFailed;
}

namespace {

// The value printed by the runtime; false after "Invalid parameter".
bool byprinting(kvexecctx *ctx, const anyvalue &v, std::vector<char> &out) {
  char fmt[16];
  printformat(v.type, fmt, sizeof fmt);
  const int status = sysprintblock(ctx, out, [&] { return kvmod_ni()->printval(ctx, fmt, v.bits) == 0; });
  if (status == kPrintOpenFailed) return sysfail(ctx, "SYSTEM: Text conversion failed.\n"), false;
  if (status != kPrintDone) return invalid(ctx), false;
  return true;
}

// Bytes of at most max characters (ASCII cut at max bytes).
size_t cutat(const std::vector<char> &bytes, int max) {
  int chars = 0;
  for (size_t i = 0; i < bytes.size(); ++i)
    if ((static_cast<unsigned char>(bytes[i]) & 0xc0) != 0x80 && chars++ == max) return i;
  return bytes.size();
}

bool readargs(kvexecctx *ctx, void *list, anyvalue &first, int &max) {
  const int n = list ? kvmod_ni()->getlistsize(list) : 0;
  if (n < 1 || n > 2) return false;
  kvvalue cell{};
  void *at = kvmod_ni()->getnextlistelt(static_cast<kvlist *>(list), nullptr, &first.type, &cell);
  std::memcpy(&first.bits, &cell, sizeof first.bits);
  const int base = first.type & KV_TYP_BASEMASK;
  if (!isstructured(first.type) &&
      (base == KV_TYP_NONE || base == KV_TYP_INT || base == KV_TYP_REAL || base == KV_TYP_BOOL))
    return false;
  max = 0;
  if (n == 2) {
    int type = 0;
    kvmod_ni()->getnextlistelt(static_cast<kvlist *>(list), at, &type, &cell);
    if ((type & ~0x1000) != KV_TYP_INT || cell.i < 0) return false;
    max = cell.i;
  }
  (void)ctx;
  return true;
}

}  // namespace

namespace {

int anytext(kvexecctx *ctx, void *cv) {
  anyvalue v{};
  int max = 0;
  if (!readargs(ctx, kvmod_top(ctx)->p, v, max)) return invalid(ctx);
  std::vector<char> bytes;
  int props = 0;
  const bool own = max == 0 && !isstructured(v.type) && (v.type & KV_TYP_BASEMASK) >= KV_TYP_FIRSTUSER &&
                   kvmod_ni()->gettypeprop(ctx, v.type & KV_TYP_BASEMASK, 1, &props) == 0 && (props & 0x4);
  if (!(own ? bytostring(ctx, v, bytes) : byprinting(ctx, v, bytes))) return kSysStop;
  const size_t n = max > 0 ? cutat(bytes, max) : bytes.size();
  if (n > static_cast<size_t>(kTextMaxLen)) return sysfail(ctx, "SYSTEM: Text string too long.\n");
  systext *t = txtfrom(ctx, static_cast<syscontext *>(cv), bytes.data(), static_cast<int>(n), -1);
  if (!t) return kSysStop;
  kvmod_top(ctx)->p = t;
  return 0;
}

}  // namespace

int txtanytext(kvexecctx *ctx, void *cv) {
  try {  // the buffers are C++ containers: their failures stop here
    return anytext(ctx, cv);
  } catch (const std::exception &) {
    return sysfail(ctx, "SYSTEM: Out of memory error.\n");
  }
}
