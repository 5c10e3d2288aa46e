// The parse driver: runs the parser over one source with its included files, keeps the
// stack of open files and the line directive's state, expands file names, and completes
// a parsed model or package before code generation.
#include "compiler/front/mcsource.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "compiler/front/mcbuild.h"
#include "compiler/front/mcdatablk.h"
#include "compiler/front/mclexer.h"
#include "compiler/front/mcmsg.h"
#include "compiler/front/mcnamespace.h"
#include "compiler/front/mcstate.h"
#include "compiler/front/mcsymbols.h"
#include "compiler/front/mctree.h"

namespace {

constexpr size_t PATH_SIZE = 1024;
constexpr int ENV_MAX = 1023;  // longest environment value that expands

// Source state beside the compilation record; reset by each parse.
struct SourceState {
  const char *msgdomain;  // message domain name, from the annotation or the model
  kvlstcell *potstrings;  // message-template texts, most recent first
};
SourceState src;

// Line-directive state saved while an included file is read.
struct SavedPosition {
  const char *name;
  int offset;
};

// Current file name as locations show it.
const char *current_file() {
  const char *file = nullptr;
  getsrcloc(nullptr, nullptr, &file);
  return file;
}

void append_file_marker() { appendstat_blk(mksta_line(current_file(), srcline_now())); }

// When a saved position exists or a directive is in force, saves it and clears it.
void save_position() {
  if (!kvmcs.linestack && !kvmcs.lineoverride && kvmcs.lineoffset == 0) return;
  auto *saved = mcnew<SavedPosition>();
  saved->name = kvmcs.lineoverride;
  saved->offset = kvmcs.lineoffset;
  kvmcs.linestack = lstcons(&kvmcs.pool, saved, kvmcs.linestack);
  kvmcs.lineoverride = nullptr;
  kvmcs.lineoffset = 0;
}

void restore_position() {
  kvlstcell *top = kvmcs.linestack;
  if (!top) {
    kvmcs.lineoverride = nullptr;
    kvmcs.lineoffset = 0;
    return;
  }
  auto *saved = lstitem<SavedPosition>(top);
  kvmcs.lineoverride = saved->name;
  kvmcs.lineoffset = saved->offset;
  kvmcs.linestack = top->next;
  mcrelease(saved, sizeof *saved);
  mcrelease(top, sizeof *top);
}

// Closes the current file: its saved position comes back; a marker names the file that
// becomes current.
void close_current() {
  kvclosefile(kvmcs.ctx, 0);
  restore_position();
  if (--kvmcs.includedepth > 0) append_file_marker();
}

kvmcblock *main_block() {
  kvmcblock *b = kvmcs.curblock;
  while (b && b->up) b = b->up;
  return b;
}

// The constant groups: one statement each at the head of the main block.
void insert_constant_groups(kvmcblock *main) {
  for (kvlstcell *c = kvmcs.cstgroups; c; c = c->next) {
    auto *sym = lstitem<kvhte>(c);
    uint32_t structure = symstruct(sym);
    if (structure != STRUCT_SET && structure != STRUCT_LIST) mcinterr("insnewcstgrps", "unexpected structure");
    if (static_cast<kvmcsetrec *>(sym->value.ptr)->storage != 0) insertstat_blk(mkstat(sym, STA_CSTGRP), main);
  }
}

// A statement block built apart: opened, filled with one statement, closed.
kvmcblock *block_of(statnode *stmt) {
  openblock(1, 1, kvmcs.blkflags);
  appendstat_blk(stmt);
  return closeblock();
}

// A package's main code runs on its first execution only: a hidden boolean guards it,
// "if done then return else done := true".
void insert_run_once_guard(kvmcblock *main) {
  kvhte *done = declarename(nullptr, STRUCT_REF | EXT_BOOL, mcnew<kvmcscalar>(), 1);
  openblock(1, 1, kvmcs.blkflags);
  appendstat_blk(mkstat(mkexp_symref(done), STA_COND));
  appendstat_blk(mkstat(block_of(mkstat_node(STA_RETURN, 0)), STA_THEN));
  appendstat_blk(mkstat(block_of(mksta_asgn(ASGN_SET, mkexp_symref(done), mkexp_true())), STA_ELSE));
  insertstat_blk(mkstat(closeblock(), STA_IF), main);
}

// The steps that complete a parsed source: 0, or 1 when one failed.
int complete() {
  if (kvmcs.includedepth != 0) mcinterr("parse", "At least an open file after parsing");
  warnunused(kvmcs.privlist, nullptr);
  if (kvmcs.compflags & MCF_WARNUNUSED) warnunused(kvmcs.symlist, nullptr);
  kvmcblock *main = main_block();
  if (main->onclose) compinterr(MCMSG_2_GENERAL_ERROR, "parse", "`onclose' not empty after parsing");
  if (main->savedpbopen != kvmcs.nb_pbopen || kvmcs.nb_pbopen != 0)
    compinterr(MCMSG_2_GENERAL_ERROR, "parse", "`nb_pbopen' not 0");
  if (kvmcs.compflags & MCF_PACKAGE)
    defmetasym("!nspcs", nswritelist());
  else
    insertstat_blk(mksta_intcall(85, 1, mkexp_int(0)), main);
  if (procnlib() != 0 || bldtypeblks() != 0) return 1;
  insert_constant_groups(main);
  setmsgdomain();
  if ((kvmcs.compflags & MCF_PACKAGE) && !isemptyblk(main)) insert_run_once_guard(main);
  return 0;
}

// Appends the value of an environment variable as the expansion of "${name}" does.
void append_env(std::string &out, const std::string &name) {
  const char *value = std::getenv(name.c_str());
  if (!value) return;
  size_t n = std::strlen(value);
  if (n >= 1 && n <= ENV_MAX) out.append(value, n);
}

}  // namespace

int expandfname(const char *name, char *out, size_t size) {
  std::string text = name ? name : "";
  std::string result;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find("${", pos);
    size_t close = open == std::string::npos ? open : text.find('}', open + 2);
    if (close == std::string::npos) {
      result.append(text, pos, std::string::npos);
      break;
    }
    result.append(text, pos, open - pos);
    append_env(result, text.substr(open + 2, close - open - 2));
    pos = close + 1;
  }
  if (kvmcs.includedepth > 0 && kvmcs.srcprefix) result.insert(0, kvmcs.srcprefix, kvmcs.srcprefixlen);
  if (result.size() + 1 > size) return 1;
  std::memcpy(out, result.c_str(), result.size() + 1);
  return 0;
}

int openinclude(const char *name) {
  if (kvmcs.includedepth >= MC_MAXINCLUDE) {
    comperror(MCMSG_105_TOO_MANY_FILE_INCLUDED);
    return 1;
  }
  char path[PATH_SIZE];
  if (expandfname(name, path, sizeof path) != 0 || kvopenfile(kvmcs.ctx, 0, path) < 0) return 1;
  ++kvmcs.includedepth;
  save_position();
  append_file_marker();
  return 0;
}

int closeinclude() {
  if (kvmcs.includedepth < 1) return 0;
  close_current();
  return kvmcs.includedepth;
}

void setlinepos(int line, const char *file) {
  if (line > 0) {
    int which = 0;
    unsigned streamline = 0;
    kvgetstreaminfo(kvmcs.ctx, &which, &streamline, nullptr, nullptr, nullptr);
    kvmcs.lineoffset = line - static_cast<int>(streamline) - 1;
  }
  if (file && (!kvmcs.lineoverride || std::strcmp(file, kvmcs.lineoverride) != 0)) {
    kvmcs.lineoverride = mcintern(file);
    appendstat_blk(mksta_line(kvmcs.lineoverride, srcline_now()));
  }
}

int srcline_now() {
  int line = 0, column = 0;
  if (getsrcloc(&line, &column, nullptr) != 0) return 0;
  return column < 1 ? line - 1 : line;
}

double *keepreal(double value) {
  auto *cell = static_cast<double *>(mcalloc(sizeof(double)));
  *cell = value;
  return cell;
}

void setmsgdomainname(const char *name) { src.msgdomain = name; }
const char *getmsgdomain() { return src.msgdomain; }

void setmsgdomain() {
  if (!(kvmcs.compflags & (MCO_MSGDOMAIN | MCO_MSGTEMPLATE))) return;
  std::string name = src.msgdomain ? src.msgdomain : kvmcs.modelname ? kvmcs.modelname : "";
  for (char &c : name)
    if (!(KVCTYPE(c) & KVCT_ALNUM) && c != '_') c = '_';
  if (name.empty()) name = "messages";
  src.msgdomain = mcintern(name.c_str());
  if (!(kvmcs.compflags & MCO_MSGDOMAIN)) return;
  exprnode *open = mkexp_intcall(EXT_INT, 176, gramcons(mkexp_str(src.msgdomain), nullptr), 0);
  if (open) insertstat_blk(mksta_asgn(ASGN_SET, mkexp_symref(kvmcs.scratchint), open), main_block());
}

void addpotstr(const char *text) {
  if ((kvmcs.compflags & MCO_MSGTEMPLATE) && text)
    src.potstrings = lstcons(&kvmcs.pool, const_cast<char *>(text), src.potstrings);
}

kvlstcell *addpotstrs(kvlstcell *exprs) {
  for (kvlstcell *c = exprs; c; c = c->next) {
    auto *e = lstitem<exprnode>(c);
    if (e && e->code == EXT_STRING && e->f[0].s) addpotstr(e->f[0].s);
  }
  return exprs;
}

kvlstcell *getpotstrings() { return src.potstrings; }

int parse(kvexecctx *ctx, uint32_t flags, const char *source, int (*parser)(), const char *bimprefix,
          const char *incprefix) {
  kvmcs.includedepth = 0;
  initcompiler(ctx, flags);
  src = SourceState{};
  setbimprefix(bimprefix);
  if (incprefix) {
    kvmcs.srcprefix = mcintern(incprefix);
    kvmcs.srcprefixlen = std::strlen(incprefix);
  }
  char path[PATH_SIZE];
  if (expandfname(source, path, sizeof path) != 0 || kvopenfile(ctx, 0, path) < 0) return endparselibs(-1);
  kvmcs.includedepth = 1;
  save_position();
  append_file_marker();
  int status = parser();
  if (status == 0 && complete() != 0) status = 1;
  while (kvmcs.includedepth > 0) close_current();
  return endparselibs(status);
}
