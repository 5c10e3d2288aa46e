// `text` arguments of kvjobs: the temporary zero-terminated copies that the text forms of
// the routines hand to their string forms, read through the run's binding of kvsystem.
#include <cstring>

#include "jobsmod.h"

jobstextargs::~jobstextargs() {
  if (first_) kvmod_ni()->ctxfree(ctx_, first_);
}

const char *jobstextargs::copy(kvsystext *t) {
  const int n = kvmod_textlen(ctx_, c_->systext, t);
  if (n <= 0) return nullptr;
  auto *p = static_cast<char *>(kvmod_ni()->ctxalloc(ctx_, static_cast<size_t>(n) + 1, 0));
  if (!p) return nullptr;
  if (!first_) first_ = p;
  std::memcpy(p, kvmod_textchars(ctx_, c_->systext, t), static_cast<size_t>(n));
  p[n] = '\0';
  return p;
}
