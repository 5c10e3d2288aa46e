// libFuzzer target of kvsystem's regular expressions: the first byte gives the flags,
// then come the pattern and the replacement (each ended by a zero byte) and the subject,
// any bytes at all. regmatch and regreplace run on the subject as a text: they must end
// with a result or a message, the count of replacements must fit the subject (at most
// one per byte and one at its end: an ill-formed byte is a character of its own to the
// engine), and a text without a replacement must keep its bytes. Built only with clang (KAVRI_FUZZ); not a unit test.
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "modules/system/sysregex.h"
#include "tests/fuzz/kvsystem_fuzz.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

// The bytes up to the next zero byte (or the end), the zero byte consumed.
std::string field(kvfuzz::Input &in) {
  const size_t n = strnlen(reinterpret_cast<const char *>(in.data), in.size);
  std::string s(reinterpret_cast<const char *>(in.data), n);
  in.data += n < in.size ? n + 1 : n;
  in.size -= n < in.size ? n + 1 : n;
  return s;
}

// Flags of both kinds from one byte: compile bits, execution bits, REG_ONCE.
int flagsof(uint8_t b) { return (b & 0x7) << 16 | (b >> 3 & 0x3) | (b & 0x20 ? 16 : 0); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kvfuzz::ModelRun run;
  kvfuzz::Input in{data, size};
  syscontext *c = kvfuzz::startkvsystem(run);
  kvslot stack[16] = {};
  run.ctx.stackbase = stack;
  run.ctx.sp = stack;
  run.ctx.stackend = stack + 16;
  const uint8_t flagbyte = in.byte();
  const int flags = flagsof(flagbyte);
  const char *pattern = run.label(field(in).c_str());
  const char *replacement = run.label(field(in).c_str());
  const std::string subject(reinterpret_cast<const char *>(in.data), in.size);
  systext *t = txtfrom(&run.ctx, c, subject.data(), static_cast<int>(subject.size()), -1);
  if (!t) abort();
  const int start = flagbyte >> 6;

  auto push = [&](auto... args) {
    for (const kvslot &s : {args...}) *++run.ctx.sp = s;
  };
  auto ptr = [](const void *p) { return kvslot{.p = const_cast<void *>(p)}; };
  push(kvslot{.i = flags}, kvslot{.i = start}, ptr(pattern), ptr(t));
  const int matched = sysregex::matchfrom(&run.ctx, c);
  check(matched == 0 ? run.ctx.sp == stack + 1 && (stack[1].i == 0 || stack[1].i == 1) : matched == kSysStop);
  run.ctx.sp = stack;

  push(kvslot{.i = flags}, kvslot{.i = start}, ptr(replacement), ptr(pattern), ptr(t));
  const int replaced = sysregex::replacefrom(&run.ctx, c);
  if (replaced == 0) {
    check(run.ctx.sp == stack + 1 && stack[1].i >= 0 && stack[1].i <= static_cast<int64_t>(subject.size()) + 1);
    if (stack[1].i == 0) check(std::string(txtread(c, t), static_cast<size_t>(txtlen(t))) == subject);
  } else {
    check(replaced == kSysStop);
  }
  txtrelease(c, t);
  sysreset(&run.ctx, c, 0);
  return 0;
}
