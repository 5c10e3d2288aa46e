// exportprob with a qexp objective: the runtime writes the problem without objective into
// a temporary file, which is copied line by line to the target with the objective
// inserted: in MPS its row, its linear coefficients in COLUMNS, its constant in RHS and a
// QUADOBJ section before ENDATA; in LP the objective with its quadratic part in brackets.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "quadmod.h"

namespace {

constexpr int kLineSize = 1024;
constexpr int kMaximise = 1, kMps = 2, kStrip = 4, kHex = 8;

// ---- Numbers: the model's real format, or the double's bytes in hexadecimal ----

struct qnumber {
  char text[256];
};

// The 8 bytes of x, the highest first, as "0x" and 16 digits (qfmthex).
qnumber qfmthex(double x) {
  uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  qnumber n{};
  static constexpr char digits[] = "0123456789abcdef";
  n.text[0] = '0';
  n.text[1] = 'x';
  for (int i = 0; i < 16; ++i) n.text[2 + i] = digits[(bits >> (60 - 4 * i)) & 0xf];
  return n;
}

// The model's real format (qfmtreal).
qnumber qfmtreal(kvexecctx *ctx, double x) {
  qnumber n{};
  if (kvmod_ni()->fmtreal(ctx, n.text, 255, nullptr, x) < 0) n.text[0] = 0;
  return n;
}

// ---- The copy from the temporary file to the target ----

// Reads the temporary file and writes the target, remembering a failed write.
class qcopier {
 public:
  explicit qcopier(kvexecctx *ctx) : ctx_(ctx), ni_(kvmod_ni()) {}

  // The next line into line(), false at the end of the input.
  bool read() { return ni_->fgets(ctx_, line_, kLineSize) != nullptr; }
  const char *line() const { return line_; }
  bool lineis(const char *text) const { return std::strcmp(line_, text) == 0; }
  bool lineempty() const { return lineis("\n") || lineis(""); }

  // Writes a text: its length, or -1 after a failed write.
  template <class... Args>
  int write(const char *format, Args... args) {
    const int n = ni_->printf(ctx_, format, args...);
    if (n < 0) failed_ = true;
    return n;
  }
  void writeline() { write("%s", line_); }
  // Copies lines up to and including the first for which stop() holds; false when the
  // input ended first.
  template <class Stop>
  bool copyuntil(Stop stop) {
    while (read()) {
      writeline();
      if (stop()) return true;
    }
    return false;
  }
  bool copyuntilempty() {
    return copyuntil([this] { return lineempty(); });
  }
  bool failed() const { return failed_; }

 private:
  kvexecctx *ctx_;
  const kvnitable *ni_;
  char line_[kLineSize] = {};
  bool failed_ = false;
};

// The objective in key order: its constant, then its linear and its quadratic terms.
struct qobjective {
  double constant = 0.0;
  const qterm *linear = nullptr;  // first linear term, or null
  const qterm *quad = nullptr;    // first quadratic term, or null
  int nlinear = 0;
};

qobjective splitobjective(const qexprec *e) {
  qobjective o;
  const qterm *t = e->head;
  if (t && qisconst(t) && !qisquad(t)) {
    o.constant = t->coef;
    t = t->next;
  }
  if (t && !qisquad(t)) o.linear = t;
  for (; t && !qisquad(t); t = t->next) ++o.nlinear;
  o.quad = t;
  return o;
}

const char *colname(kvexecctx *ctx, const kvmpvar *v) {
  const kvnitable *ni = kvmod_ni();
  const char *name = ni->getmatname(ctx, 0, ni->getvarnum(ctx, const_cast<kvmpvar *>(v)));
  return name ? name : "";
}

// ---- MPS ----

struct qobjitem {
  int32_t column;
  double coef;
};

class qmpswriter {
 public:
  qmpswriter(kvexecctx *ctx, qcopier &io, bool hex) : ctx_(ctx), io_(io), hex_(hex) {}

  qnumber number(double x) const { return hex_ ? qfmthex(x) : qfmtreal(ctx_, x); }

  // The objective's coefficient of column `column` named `name`.
  void objline(const char *name, double coef) { io_.write("    %-8s  _OBJ_     %s\n", name, number(coef).text); }

  // COLUMNS with the objective's lines: 0, or KV_ST_REPORTED when the section could not be
  // completed (the output ends there).
  int mergeobjcols(const qobjective &o) {
    std::vector<qobjitem> items;
    try {
      items.reserve(static_cast<size_t>(o.nlinear));
    } catch (const std::bad_alloc &) {
      return qoutofmemory(ctx_);
    }
    const kvnitable *ni = kvmod_ni();
    for (const qterm *t = o.linear; t && !qisquad(t); t = t->next)
      items.push_back({ni->getvarnum(ctx_, t->v2), t->coef});
    if (static_cast<int>(items.size()) != o.nlinear) return qfail(ctx_, "Qexp: Internal error.\n");
    std::sort(items.begin(), items.end(), [](const qobjitem &a, const qobjitem &b) { return a.column < b.column; });
    return copycolumns(items);
  }

  void quadobj(const qterm *t) {
    io_.write("QUADOBJ");
    for (; t; t = t->next) {
      const double coef = t->v1 == t->v2 ? 2 * t->coef : t->coef;
      io_.write("\n    %-8s  %-8s  %s", colname(ctx_, t->v1), colname(ctx_, t->v2), number(coef).text);
    }
    io_.write("\n\n");
  }

 private:
  // The column name of an entry line: from its fifth character to the next space.
  static std::string entryname(const char *line) {
    if (std::strlen(line) < 5) return {};
    const char *start = line + 4;
    return std::string(start, std::strcspn(start, " \n"));
  }
  // Whether an entry line is the runtime's stand-in for a column in no row: "_OBJ_" 0.
  static bool isplaceholder(const char *line) {
    const char *start = line + 4;
    start += std::strcspn(start, " \n");
    while (*start == ' ') ++start;
    return std::strncmp(start, "_OBJ_ ", 6) == 0;
  }

  int copycolumns(const std::vector<qobjitem> &items) {
    size_t next = 0;
    int group = -1;
    std::string name;
    bool ended = false;  // the empty line that ends the section was read
    if (!io_.read()) return qfail(ctx_, "Qexp: Internal error.\n");
    while (next < items.size()) {
      if (io_.lineempty()) {
        ended = true;
        break;
      }
      const std::string entry = entryname(io_.line());
      if (group < 0 || entry != name) {
        ++group;
        name = entry;
        if (items[next].column == group) {
          objline(name.c_str(), items[next++].coef);
          // A column in no row has only a placeholder line: the objective line replaces it.
          if (isplaceholder(io_.line())) {
            if (!io_.read()) return finishcolumns(items, next, false);
            continue;
          }
        }
      }
      io_.writeline();
      if (!io_.read()) return finishcolumns(items, next, false);
    }
    return finishcolumns(items, next, true, ended);
  }

  // Writes the items left over, then the line read last.
  int finishcolumns(const std::vector<qobjitem> &items, size_t next, bool haveline, bool ended = false) {
    const kvnitable *ni = kvmod_ni();
    for (; next < items.size(); ++next) {
      const char *name = ni->getmatname(ctx_, 0, items[next].column);
      objline(name ? name : "", items[next].coef);
    }
    if (haveline) io_.writeline();
    sectionended_ = ended || (haveline && io_.lineempty());
    return haveline ? KV_ST_OK : qfail(ctx_, "Qexp: Internal error.\n");
  }

 public:
  // Whether the line written last is the empty line that ends COLUMNS.
  bool sectionended() const { return sectionended_; }

 private:
  bool sectionended_ = false;
  kvexecctx *ctx_;
  qcopier &io_;
  bool hex_;
};

bool beginswith(const char *line, char c) { return line[0] == c; }

int qwritemps(kvexecctx *ctx, qcopier &io, const qobjective &o, int options) {
  qmpswriter mps(ctx, io, options & kHex);
  if (!io.copyuntil([&] { return !beginswith(io.line(), '*'); })) return KV_ST_OK;
  if (options & kMaximise) io.write("OBJSENSE\n MAXIMIZE\n");
  if (!io.read()) return KV_ST_OK;
  io.writeline();
  io.write(" N  _OBJ_\n");
  if (!io.copyuntilempty()) return KV_ST_OK;
  if (!io.read()) return KV_ST_OK;
  io.writeline();  // COLUMNS
  if (o.nlinear > 0) {
    if (const int st = mps.mergeobjcols(o)) return st;
    if (!mps.sectionended() && !io.copyuntilempty()) return KV_ST_OK;
  } else if (!io.copyuntilempty()) {
    return KV_ST_OK;
  }
  bool more = io.read();
  if (more && io.lineis("SETS\n")) {
    io.writeline();
    io.copyuntilempty();
    more = io.read();
  }
  const bool hasconstant = o.constant != 0.0 || std::isnan(o.constant);
  if (more && io.lineis("RHS\n")) {
    io.writeline();
    if (hasconstant) io.write("    _RHS_     _OBJ_     %s\n", mps.number(-o.constant).text);
    io.copyuntilempty();
    more = io.read();
  } else if (hasconstant) {
    io.write("RHS\n    _RHS_     _OBJ_     %s\n\n", mps.number(-o.constant).text);
  }
  // QUADOBJ goes last, before ENDATA: the readers stop at a section after it.
  for (; more; more = io.read()) {
    if (io.lineis("ENDATA\n") || io.lineis("ENDATA")) break;
    io.writeline();
  }
  if (o.quad) mps.quadobj(o.quad);
  if (more) io.writeline();
  while (io.read()) io.writeline();
  return KV_ST_OK;
}

// ---- LP ----

// A linear part of the LP objective: a coefficient and a column name.
struct lpterm {
  double coef;
  std::string name;
};

// "Maximize" or "Minimize" and the objective, in place of the runtime's stand-in.
void lpobjective(kvexecctx *ctx, qcopier &io, const qobjective &o, const std::vector<lpterm> &linear, bool maximise) {
  io.write(maximise ? "Maximize\n " : "Minimize\n ");
  const qterm *quad = o.quad;
  const size_t nlin = linear.size();
  // The sign before the next term: a linear term carries its own, the bracket '+'.
  auto negativeat = [&](size_t k) { return k < nlin && linear[k].coef < 0; };
  int w = 1;
  const bool hasconstant = o.constant != 0.0 || std::isnan(o.constant);
  if (hasconstant) {
    w += io.write("%r", o.constant);
    if (nlin == 0 && !quad) {
      io.write("\n");
      return;
    }
    w += io.write(" %c ", negativeat(0) ? '-' : '+');
  } else if (negativeat(0)) {
    w += io.write("-");
  }
  for (size_t k = 0; k < nlin; ++k) {
    if (w > 75) {
      io.write("\n");
      w = 0;
    }
    const double a = std::fabs(linear[k].coef);
    const char *name = linear[k].name.c_str();
    w += a == 1.0 ? io.write("%s", name) : io.write("%r %s", a, name);
    if (k + 1 == nlin && !quad) {
      io.write("\n");
      return;
    }
    w += io.write(negativeat(k + 1) ? " - " : " + ");
  }
  int before = io.write(quad->coef < 0 ? "[ - " : "[ ");
  for (const qterm *t = quad; t; t = t->next) {
    w += before;
    if (w > 75) {
      io.write("\n");
      w = 0;
    }
    const double d = std::fabs(2 * t->coef);
    const char *n1 = colname(ctx, t->v1);
    const bool square = t->v1 == t->v2;
    if (d == 1.0)
      w += square ? io.write("%s^2", n1) : io.write("%s * %s", n1, colname(ctx, t->v2));
    else
      w += square ? io.write("%r %s^2", d, n1) : io.write("%r %s * %s", d, n1, colname(ctx, t->v2));
    before = t->next ? io.write(t->next->coef < 0 ? " - " : " + ") : 0;
  }
  io.write(" ] / 2\n");
}

// The names of a stand-in objective's lines, up to the empty line that ends it: the
// runtime declares there, as "0 NAME", the columns that no row uses.
std::vector<std::string> standinnames(qcopier &io) {
  std::vector<std::string> names;
  while (io.read() && !io.lineempty()) {
    const char *p = io.line();
    while (*p) {
      p += std::strspn(p, " \n");
      const size_t n = std::strcspn(p, " \n");
      const std::string_view token(p, n);
      if (n > 0 && token != "+" && token != "0") names.emplace_back(token);
      p += n;
    }
  }
  return names;
}

int qwritelp(kvexecctx *ctx, qcopier &io, const qobjective &o, bool maximise) {
  std::vector<lpterm> linear;
  const qterm *t = o.linear;
  for (int k = 0; k < o.nlinear; ++k, t = t->next) linear.push_back({t->coef, colname(ctx, t->v2)});
  while (io.read()) {
    const bool nothing = std::strncmp(io.line(), "\\ No objective defined", 22) == 0;
    // Columns in no row make the runtime write a zero objective over them instead: those
    // that the quadratic objective does not name stay declared with a zero coefficient.
    const bool standin = io.lineis("Minimize\n");
    if (nothing || standin) {
      bool endline = false;
      if (standin) {
        for (const std::string &name : standinnames(io)) {
          bool named = std::any_of(linear.begin(), linear.end(), [&](const lpterm &l) { return l.name == name; });
          for (const qterm *q = o.quad; q && !named; q = q->next)
            named = name == colname(ctx, q->v1) || name == colname(ctx, q->v2);
          if (!named) linear.push_back({0.0, name});
        }
        endline = io.lineempty();
      }
      lpobjective(ctx, io, o, linear, maximise);
      if (endline) io.writeline();
      while (io.read()) io.writeline();
      return KV_ST_OK;
    }
    if (io.lineis("Subject To\n")) break;  // no objective to replace: nothing inserted
    io.writeline();
  }
  if (io.lineis("Subject To\n")) {
    io.writeline();
    while (io.read()) io.writeline();
  }
  return KV_ST_OK;
}

// ---- exportprob ----

// The runtime's option letters: m, s, x in that order.
std::string optionletters(int options) {
  std::string letters;
  if (options & kMps) letters += 'm';
  if (options & kStrip) letters += 's';
  if (options & kHex) letters += 'x';
  return letters;
}

// Names the matrix with every objective variable as a column (the map is deleted): 0, or
// KV_ST_REPORTED when the variables cannot be listed.
int namecolumns(kvexecctx *ctx, kvhashmap *map, int options) {
  const kvnitable *ni = kvmod_ni();
  const int k = ni->hmdump(nullptr, map, nullptr, nullptr, 0);
  auto *keys = static_cast<uint64_t *>(ni->ctxalloc(ctx, sizeof(uint64_t) * (static_cast<size_t>(k) + 1), 1));
  if (keys) ni->hmdump(nullptr, map, keys, nullptr, k);
  ni->hmdel(nullptr, map);
  if (!keys) return qoutofmemory(ctx);
  ni->mkmatnames(ctx, nullptr, reinterpret_cast<kvmpvar **>(keys), options & kStrip);
  ni->ctxfree(ctx, keys);
  return KV_ST_OK;
}

int exportwith(kvexecctx *ctx, quadcontext *c, int options, const char *fname, qexprec *e) {
  const kvnitable *ni = kvmod_ni();
  const std::string letters = optionletters(options);
  kvhashmap *map = ni->hmnew(ctx, 0);
  if (!map) return qoutofmemory(ctx);
  int nquad = 0;
  const int total = qcollectvars(ctx, c, e, map, &nquad);
  if (total == 0) {
    ni->hmdel(nullptr, map);
    return ni->exportprob(ctx, letters.c_str(), fname, nullptr);
  }
  char tmpname[64];
  std::snprintf(tmpname, sizeof tmpname, "tmp:kvquad_%p.tmp", static_cast<void *>(e));
  if (const int st = namecolumns(ctx, map, options)) return st;
  if (const int st = ni->exportprob(ctx, letters.c_str(), tmpname, nullptr)) {
    ni->fremove(ctx, tmpname);
    return st;
  }
  if (ni->openfile(ctx, 0, tmpname) < 0) return KV_ST_STREAM;
  const bool named = fname && *fname;
  if (named) {
    std::string target(fname);
    target.resize(target.size() + 8);
    ni->normfname(target.data(), (options & kMps) ? "mps" : "lp", 0);
    if (ni->openfile(ctx, 2, target.c_str()) < 0) {
      ni->closefile(ctx, 0);
      ni->fremove(ctx, tmpname);
      return KV_ST_STREAM;
    }
  }
  qcopier io(ctx);
  const qobjective o = splitobjective(e);
  int st = (options & kMps) ? qwritemps(ctx, io, o, options) : qwritelp(ctx, io, o, options & kMaximise);
  if (io.failed() && st == KV_ST_OK) st = KV_ST_STREAM;
  if (named && ni->closefile(ctx, 2) != 0 && st == KV_ST_OK) st = KV_ST_STREAM;
  ni->closefile(ctx, 0);
  ni->fremove(ctx, tmpname);
  return st;
}

}  // namespace

int qexportprob(kvexecctx *ctx, void *cv) {
  qexprec *e = qarg(ctx, 2);
  const int options = static_cast<int32_t>(kvmod_arg(ctx, 0).i);
  const auto *fname = static_cast<const char *>(kvmod_arg(ctx, 1).p);
  // The objective is read, not taken over: a variable's value stays with its owner.
  return qdone(ctx, 3, exportwith(ctx, qctx(cv), options, fname ? fname : "", e));
}

int qexportprobname(kvexecctx *ctx, void *cv) {
  qexprec *e = qarg(ctx, 1);
  const auto *fname = static_cast<const char *>(kvmod_arg(ctx, 0).p);
  return qdone(ctx, 2, exportwith(ctx, qctx(cv), 0, fname ? fname : "", e));
}
