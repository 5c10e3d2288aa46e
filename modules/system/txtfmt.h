// kvsystem's formatting core: the C-locale scope of every number it prints and the
// `formattext` engine, which the fuzz target drives with arbitrary formats.
#ifndef KVSYSTEM_TXTFMT_H
#define KVSYSTEM_TXTFMT_H

#include <locale.h>

#include <cstdint>
#include <string>

#include "sysmod.h"

// Runs the formatting of one routine in the C locale, whatever locale the host set.
class clocalescope {
 public:
  clocalescope() {
    static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    previous_ = c ? uselocale(c) : static_cast<locale_t>(nullptr);
  }
  ~clocalescope() {
    if (previous_) uselocale(previous_);
  }
  clocalescope(const clocalescope &) = delete;
  clocalescope &operator=(const clocalescope &) = delete;

 private:
  locale_t previous_;
};

// A value of a format's list: its type word and its bits.
struct fmtvalue {
  int type;
  uint64_t bits;
};

inline constexpr int kFormatMaxItems = 64;

// fmt applied to count values, appended to out: 0, or kSysStop after the message.
int sysformat(kvexecctx *ctx, syscontext *c, const char *fmt, const fmtvalue *values, int count, std::string &out);

#endif
