// libFuzzer target of kvetc's diskdata text: any bytes, tokenised in the free and the
// csv dialect with separators taken from the first bytes, each token converted to every
// basic type, the first text written as a string and read back unchanged; and the same
// bytes as a label and as a driver text, through the label options, the column
// selection (with and without header names) and the driver's open. Every failure must
// be a message, never a crash, a hang, an overflow or a leak. The same bytes as a whole
// table read by the engine into a scalar, a set, a list, a dense array and two sparse
// arrays with fuzzed options; what was read is written and read back. A list and a set
// of strings read from the same bytes hold every value token of the table in its order
// (the set without repeats), whatever separates the values. Built only with clang
// (KAVRI_FUZZ); not a unit test.
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "etcengine.h"
#include "etcmod.h"
#include "runtime/exec/dsomgr.h"
#include "runtime/values/arrays.h"
#include "runtime/values/lists.h"
#include "runtime/values/sets.h"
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

// The objects one table is read into, released at the end.
struct objects {
  kvexecctx *ctx;
  kvset *words = nullptr, *rows = nullptr, *cols = nullptr;
  kvlist *list = nullptr;
  kvarray *dense = nullptr, *sparse1 = nullptr, *sparse2 = nullptr;
  int scalar = 0;

  explicit objects(kvexecctx *c) : ctx(c) {
    words = kvnewset(ctx, KV_TYP_STRING | KV_TYP_HASHED | KV_TYP_DYNAMIC, 0, 0);
    rows = kvnewset(ctx, KV_TYP_INT, 1, 3);
    cols = kvnewset(ctx, KV_TYP_INT | KV_TYP_DYNAMIC, 1, 0);
    kvincrefset(ctx, words);
    kvincrefset(ctx, rows);
    kvincrefset(ctx, cols);
    list = kvalloclist(ctx, KV_TYP_LIST | KV_TYP_DYNAMIC | KV_TYP_REAL);
    kvset *dense2[] = {rows, rows};
    dense = kvnewarray(ctx, KV_TYP_REAL, 2, dense2);
    kvset *sparse[] = {cols, words};
    sparse1 = kvnewarray(ctx, KV_TYP_INT | KVARR_STDYN, 2, sparse);
    sparse2 = kvnewarray(ctx, KV_TYP_STRING | KVARR_STDYN, 2, sparse);
    if (!words || !rows || !cols || !list || !dense || !sparse1 || !sparse2) abort();
  }
  ~objects() {
    kvdelrefarr(ctx, sparse2);
    kvdelrefarr(ctx, sparse1);
    kvdelrefarr(ctx, dense);
    kvdellist(ctx, list);
    kvdelset(ctx, cols);
    kvdelset(ctx, rows);
    kvdelset(ctx, words);
  }
  objects(const objects &) = delete;
  objects &operator=(const objects &) = delete;
};

// One request on the file with the options; the engine frees what it allocates.
int transfer(kvexecctx *ctx, const std::string &file, int options, int type, void *obj, kvarray **arrays, int nbtab) {
  etctable tab{};
  tab.options = (options & ETC_PUBLICBITS) | type;
  tab.dsep = '.';
  tab.fsep = ',';
  tab.name = file.c_str();
  tab.nbtab = nbtab;
  tab.obj = obj;
  if (arrays) {
    tab.options |= ETC_ARRAYLIST;
    tab.objs = reinterpret_cast<void **>(arrays);
    tab.ndim = kvmod_ni()->getarrdim(arrays[0]);
  }
  const int status = etcdiskdata(ctx, &tab);
  if (tab.cols || tab.names) abort();  // the engine gives back its heap blocks
  if (status != 0 && status != KV_ST_REPORTED && status != KV_ST_STREAM) abort();
  return status;
}

// Reads the file into every kind of object, then writes each object and reads it back.
void tables(kvexecctx *ctx, const std::string &file, int options) {
  options &= ~(ETC_OUT | ETC_APPEND);
  objects o(ctx);
  kvarray *pair[] = {o.sparse1, o.sparse2};
  transfer(ctx, file, options, KV_TYP_INT | 0x1000, &o.scalar, nullptr, 1);
  transfer(ctx, file, options, KV_TYP_SET | KV_TYP_STRING, o.words, nullptr, 1);
  transfer(ctx, file, options, KV_TYP_LIST | KV_TYP_REAL, o.list, nullptr, 1);
  transfer(ctx, file, options, KV_TYP_ARRAY | KV_TYP_REAL, o.dense, &o.dense, 1);
  transfer(ctx, file, options | ETC_SPARSE, KV_TYP_ARRAY | KV_TYP_INT, o.sparse1, pair, 2);
  const std::string out = kvfuzz::scratchFile("out.txt");
  const int written = options | ETC_OUT;
  if (transfer(ctx, out, written, KV_TYP_LIST | KV_TYP_REAL, o.list, nullptr, 1) == 0)
    transfer(ctx, out, options, KV_TYP_LIST | KV_TYP_REAL, o.list, nullptr, 1);
  if (transfer(ctx, out, written, KV_TYP_ARRAY | KV_TYP_REAL, o.dense, &o.dense, 1) == 0)
    transfer(ctx, out, options, KV_TYP_ARRAY | KV_TYP_REAL, o.dense, &o.dense, 1);
  if (transfer(ctx, out, written | ETC_SPARSE, KV_TYP_ARRAY | KV_TYP_INT, o.sparse1, pair, 2) == 0)
    transfer(ctx, out, options | ETC_SPARSE, KV_TYP_ARRAY | KV_TYP_INT, o.sparse1, pair, 2);
}

// The texts a list of strings receives from the table: every value token of the free
// dialect with the engine's separators, as a string. False when a token is no value.
bool valuetexts(kvexecctx *ctx, const std::string &file, std::vector<std::string> *texts) {
  if (kvmod_ni()->openfile(ctx, F_INPUT, file.c_str()) < 0) abort();
  etcscanner s;
  etcinitscanner(&s, ctx, "f.txt", '.', ',', false);
  etcgetc(&s);
  bool ok = true;
  for (;;) {
    const int token = etcnexttoken(&s);
    if (token == ETC_TOKEND) break;
    if (token == ',' || token == '\n') continue;
    kvvalue v{};
    if (token == ETC_TOKERROR || etcconvtoken(&s, token, KV_TYP_STRING, &v) != 0 || !v.s) {
      ok = false;
      break;
    }
    texts->push_back(v.s);
  }
  ok = ok && !etcreaderror(&s);
  etcendscanner(&s);
  kvmod_ni()->closefile(ctx, F_INPUT);
  return ok;
}

// The elements a list and a set of strings read from the file: the value tokens in
// order, for the set each text once.
void collections(kvexecctx *ctx, const std::string &file) {
  std::vector<std::string> expected;
  if (!valuetexts(ctx, file, &expected)) return;
  kvlist *list = kvalloclist(ctx, KV_TYP_LIST | KV_TYP_DYNAMIC | KV_TYP_STRING);
  kvset *set = kvnewset(ctx, KV_TYP_STRING | KV_TYP_HASHED | KV_TYP_DYNAMIC, 0, 0);
  if (!list || !set) abort();
  kvincrefset(ctx, set);
  if (transfer(ctx, file, 0, KV_TYP_LIST | KV_TYP_STRING, list, nullptr, 1) == 0) {
    std::vector<std::string> got;
    int type = 0;
    kvvalue v{};
    for (void *el = kvmod_ni()->getnextlistelt(list, nullptr, &type, &v); el;
         el = kvmod_ni()->getnextlistelt(list, el, &type, &v))
      got.push_back(v.s ? v.s : "");
    if (got != expected) abort();
  }
  if (transfer(ctx, file, 0, KV_TYP_SET | KV_TYP_STRING, set, nullptr, 1) == 0) {
    std::vector<std::string> unique;
    for (const std::string &t : expected)
      if (std::find(unique.begin(), unique.end(), t) == unique.end()) unique.push_back(t);
    std::vector<std::string> got;
    for (int i = kvmod_ni()->getfirstsetndx(set); i <= kvmod_ni()->getlastsetndx(set); ++i) {
      kvvalue v{};
      if (!kvmod_ni()->getelsetval(ctx, set, i, &v)) abort();
      got.push_back(v.s ? v.s : "");
    }
    if (got != unique) abort();
  }
  kvdelset(ctx, set);
  kvdellist(ctx, list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kvfuzz::Input in{data, size};
  const int dsep = in.byte();
  const int fsep = in.byte();
  // Text streams hand over decoded text; binary ones every byte as it is.
  const int mode = (in.byte() & 1) ? F_INPUT | F_BINARY : F_INPUT;
  const int options = (in.byte() << 24 | in.byte() << 16) & ETC_PUBLICBITS;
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
  tables(&run.ctx, file, options);
  collections(&run.ctx, file);
  label(&run.ctx, text);
  open(&run.ctx, text);
  return 0;
}
