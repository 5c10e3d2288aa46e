// libFuzzer target of kvetc's diskdata text: any bytes, tokenised in the free and the
// csv dialect with separators taken from the first bytes, each token converted to every
// basic type, the first text written as a string and read back unchanged; and the same
// bytes as a label and as a driver text, through the label options, the column
// selection (with and without header names) and the driver's open. Every failure must
// be a message, never a crash, a hang, an overflow or a leak. Built only with clang
// (KAVRI_FUZZ); not a unit test.
#include <stdlib.h>

#include <cstring>
#include <string>

#include "etcmod.h"
#include "runtime/exec/dsomgr.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// Tokens of the scratch file in one dialect; each one converted to every basic type.
void scan(kvexecctx *ctx, const std::string &file, int mode, int dsep, int fsep, bool csv, std::string *firsttext) {
  if (kvmod_ni()->openfile(ctx, mode, file.c_str()) < 0) abort();
  etcscanner s;
  etcinitscanner(&s, ctx, "f.txt", dsep, fsep, csv);
  etcgetc(&s);
  // Every token consumes input or ends the data: more tokens than bytes is a hang.
  for (size_t n = 0; n < 1u << 20; ++n) {
    const int token = etcnexttoken(&s);
    if (token == ETC_TOKEND || token == ETC_TOKERROR) break;
    if (token == ETC_TOKTEXT || token == ETC_TOKQUOTED) {
      if (s.toklen < 0 || s.toklen >= s.tokensize || s.token[s.toklen] != '\0') abort();
      etcnumkind(s.token, dsep);
      if (firsttext->empty()) *firsttext = s.token;
    }
    for (int type : {KV_TYP_INT, KV_TYP_REAL, KV_TYP_STRING, KV_TYP_BOOL}) {
      kvvalue v{};
      etcconvtoken(&s, token, type, &v);
    }
  }
  etcendscanner(&s);
  kvmod_ni()->closefile(ctx, F_INPUT);
}

// A token's text written as a string value and scanned again (binary streams, so that
// no decoding stands between): the same text.
void roundtrip(kvexecctx *ctx, const std::string &text, int fsep, bool csv) {
  if (csv && (fsep == '"' || fsep == 0)) return;  // a quote as separator cannot quote
  const std::string file = kvfuzz::scratchFile("w.txt");
  etctable tab{};
  tab.options = csv ? ETC_CSV : 0;
  tab.dsep = '.';
  tab.fsep = fsep;
  kvvalue v{};
  v.s = text.c_str();
  if (kvmod_ni()->openfile(ctx, F_OUTPUT | F_BINARY, file.c_str()) < 0) abort();
  const int written = etcwritevalue(ctx, &tab, KV_TYP_STRING, &v, false);
  if (kvmod_ni()->closefile(ctx, F_OUTPUT) != 0 || written < 0) abort();
  if (kvmod_ni()->openfile(ctx, F_INPUT | F_BINARY, file.c_str()) < 0) abort();
  etcscanner s;
  etcinitscanner(&s, ctx, "w.txt", '.', fsep, csv);
  etcgetc(&s);
  const int token = etcnexttoken(&s);
  const bool same =
      csv && text.empty() ? token == ETC_TOKEND : (token == ETC_TOKTEXT || token == ETC_TOKQUOTED) && text == s.token;
  etcendscanner(&s);
  kvmod_ni()->closefile(ctx, F_INPUT);
  if (!same) abort();
}

// The text as a label, its selection resolved without and with header names.
void label(kvexecctx *ctx, const std::string &text) {
  char id[] = "id", name[] = "name", empty[] = "", paren[] = "a(b)";
  char *names[] = {id, name, empty, paren};
  for (int withnames = 0; withnames < 2; ++withnames) {
    etctable tab{};
    tab.name = text.c_str();
    tab.dsep = '.';
    tab.fsep = ',';
    if (etcparselabel(ctx, &tab) == 0) {
      if (tab.name < text.c_str() || tab.name > text.c_str() + text.size()) abort();
      if (etcselectcols(ctx, &tab, withnames ? names : nullptr, withnames ? 4 : 0) == 0) {
        if (tab.ncols > 0 && !tab.cols) abort();
        for (int i = 0; i + 1 < tab.ncols; ++i)
          if (tab.cols[i] < 1 || (tab.cols[i + 1] != 0 && tab.cols[i + 1] <= tab.cols[i])) abort();
      }
    }
    etcfreetable(&tab);
  }
}

// The text as a driver's option text.
void open(kvexecctx *ctx, const std::string &text) {
  kvopeninfo info{};
  info.mode = F_INITBLOCK | F_OUTPUT;
  void *handle = etcopen(ctx, &info, text.c_str(), nullptr, nullptr);
  if (!handle || (info.mode & F_INITBLOCK)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kvfuzz::Input in{data, size};
  const int dsep = in.byte();
  const int fsep = in.byte();
  // Text streams hand over decoded text; binary ones every byte as it is.
  const int mode = (in.byte() & 1) ? F_INPUT | F_BINARY : F_INPUT;
  kvfuzz::ModelRun run;
  kvmod_setni(kvgetnitable());
  const std::string file = kvfuzz::scratchFile("f.txt");
  kvfuzz::writeFile(file, in.data, in.size);
  std::string freetext, csvtext;
  scan(&run.ctx, file, mode, dsep ? dsep : '.', fsep ? fsep : ',', false, &freetext);
  scan(&run.ctx, file, mode, dsep ? dsep : '.', fsep ? fsep : ',', true, &csvtext);
  roundtrip(&run.ctx, freetext, fsep ? fsep : ',', false);
  roundtrip(&run.ctx, csvtext, fsep ? fsep : ',', true);
  const std::string text(reinterpret_cast<const char *>(in.data),
                         strnlen(reinterpret_cast<const char *>(in.data), in.size));
  label(&run.ctx, text);
  open(&run.ctx, text);
  return 0;
}
