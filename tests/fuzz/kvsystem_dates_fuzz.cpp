// libFuzzer target of kvsystem's readers of outside text that data files feed: the
// default and format-driven date and time parsers and the quoted-field readers. The
// first byte picks the reader and its mode; for the formats, the bytes up to the first
// zero are the format and the rest the input. Whatever the bytes, a reader must end
// with a value or a failure, never crash or read past the text, and never report an
// end outside the characters it was given.
// Built only with clang (KAVRI_FUZZ); not a unit test.
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "modules/system/sysmod.h"
#include "tests/fuzz/kvsystem_fuzz.h"

namespace {

void defaultparsers(kvexecctx *ctx, syscontext *c, const std::string &text) {
  for (dtkind kind : {kDtDate, kDtTime, kDtDateTime}) {
    uint32_t w[2] = {0, 0};
    const char *end = nullptr;
    if (dtfromtext(ctx, c, kind, text.c_str(), w, &end) == 0 &&
        (end < text.c_str() || end > text.c_str() + text.size()))
      abort();
  }
}

void formatparsers(syscontext *c, const std::string &format, const std::string &text) {
  const char *cursor = text.c_str();
  uint32_t date = 0, time = 0;
  dtparse(c, format.c_str(), &cursor, &date, &time);
  if (cursor < text.c_str() || cursor > text.c_str() + text.size()) abort();
  char buf[64];
  const int n = dtformat(c, format.c_str(), buf, sizeof buf, dtyear(date), dtmonth(date), dtday(date),
                         static_cast<int>(time / 3600000), 0, 0, static_cast<int>(time % 1000));
  if (n != static_cast<int>(sizeof buf) + 8 && (n < 0 || n >= static_cast<int>(sizeof buf) || buf[n] != 0)) abort();
}

void quotedreaders(kvexecctx *ctx, syscontext *c, int qtype, const std::string &text) {
  const std::string field = "\"" + text;
  const int len = static_cast<int>(field.size());
  for (int csv = 0; csv < 2; ++csv) {
    int stop = -1;
    systext *out = nullptr;
    const int st = csv ? sysreadcsv(ctx, c, field.c_str(), len, false, 0, &stop, &out)
                       : sysreadescaped(ctx, c, field.c_str(), len, false, 0, qtype, &stop, &out);
    if (st < -1 || st > 1 || stop < 1 || stop > len || !out) abort();
    txtrelease(c, out);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kvfuzz::ModelRun run;
  kvfuzz::Input in{data, size};
  syscontext *c = kvfuzz::startkvsystem(run);
  const uint8_t pick = in.byte();
  const std::string rest(reinterpret_cast<const char *>(in.data), in.size);
  const std::string first = rest.substr(0, rest.find('\0'));
  switch (pick % 3) {
    case 0:
      defaultparsers(&run.ctx, c, first);
      break;
    case 1:
      formatparsers(c, first, first.size() < rest.size() ? rest.substr(first.size() + 1) : std::string());
      break;
    default:
      quotedreaders(&run.ctx, c, pick / 3 % 4, first);
      break;
  }
  sysreset(&run.ctx, c, 0);
  return 0;
}
