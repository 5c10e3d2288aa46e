// libFuzzer target of kvsystem's texts and the model strings it parses: the first byte
// picks a date format, month names or a script of text operations; the rest is the
// input. Text operations (make, grow, shrink, fill, release, compact) run against a
// shadow std::string each: any difference, or month words outside their string, aborts.
// Built only with clang (KAVRI_FUZZ); not a unit test.
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "modules/system/sysmod.h"
#include "tests/fuzz/kvsystem_fuzz.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

void monthnames(syscontext *c, const std::string &s) {
  if (!dtsetmonthnames(c, s.c_str())) return;
  // The empty value restores the built-in names; the offsets then point into those.
  const size_t size = c->monthnames ? s.size() : std::strlen(kDefaultMonthNames);
  for (int i = 0; i < 12; ++i)
    check(c->monthlen[i] > 0 && c->monthofs[i] >= 0 && static_cast<size_t>(c->monthofs[i] + c->monthlen[i]) <= size);
}

struct Shadowed {
  systext *t;
  std::string bytes;
};

void script(kvexecctx *ctx, syscontext *c, kvfuzz::Input in) {
  std::vector<Shadowed> texts;
  while (in.size > 0) {
    const uint8_t op = in.byte();
    const size_t pick = texts.empty() ? 0 : in.byte() % texts.size();
    const int n = in.word() % 3000;
    switch (op % 6) {
      case 0: {  // a new text of n bytes
        std::string s(static_cast<size_t>(n), static_cast<char>('a' + op % 26));
        if (systext *t = txtfrom(ctx, c, s.data(), n, -1)) texts.push_back({t, s});
        break;
      }
      case 1:
      case 2:  // grow or shrink keeping the bytes, new ones filled
        if (!texts.empty()) {
          Shadowed &x = texts[pick];
          const int old = x.t->len;
          char *p = txtreserve(ctx, c, x.t, n);
          check(p != nullptr);
          if (n > old) std::memset(p + old, 'z', static_cast<size_t>(n - old));
          x.bytes.resize(static_cast<size_t>(n), 'z');
        }
        break;
      case 3:  // released
        if (!texts.empty()) {
          txtrelease(c, texts[pick].t);
          texts.erase(texts.begin() + static_cast<long>(pick));
        }
        break;
      case 4:
        textmemcompact(ctx, c);
        break;
      default:  // a character position
        if (!texts.empty()) {
          Shadowed &x = texts[pick];
          const char *p = txtcharpos(c, x.t, n % (x.bytes.size() + 2));
          check(p >= txtread(c, x.t) && p <= txtread(c, x.t) + x.t->len);
        }
    }
    for (Shadowed &x : texts)
      check(static_cast<size_t>(x.t->len) == x.bytes.size() &&
            std::memcmp(txtread(c, x.t), x.bytes.data(), x.bytes.size()) == 0);
  }
  for (Shadowed &x : texts) txtrelease(c, x.t);
  check(c->tm.used == 0 || c->tm.free <= c->tm.used);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kvfuzz::ModelRun run;
  kvfuzz::Input in{data, size};
  syscontext *c = kvfuzz::startkvsystem(run);
  const uint8_t mode = in.byte();
  const std::string text(reinterpret_cast<const char *>(in.data),
                         strnlen(reinterpret_cast<const char *>(in.data), in.size));
  switch (mode % 3) {
    case 0:
      dtcheckformat(text.c_str());
      break;
    case 1:
      monthnames(c, text);
      break;
    default:
      script(&run.ctx, c, in);
  }
  sysreset(&run.ctx, c, 0);
  return 0;
}
