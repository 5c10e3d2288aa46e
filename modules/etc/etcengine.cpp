// The diskdata engine: runs one table request (the file or the current stream, the header
// line) and writes the three table layouts: simple (a set, a list or a scalar), dense
// (the values of one array row by row) and sparse (index columns, then one value column
// per array).
#include <stdlib.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "etcengine.h"
#include "kvmod_save.h"
#include "kvplat_fd.h"

namespace {

// The longest first line of an existing file kept as the header of a new write: with
// its line end it must fit the read buffer with room to spare.
constexpr int kHeaderBuffer = 8192;
constexpr int kHeaderMax = 8175;
constexpr const char *kDefaultHeader = "! Header\n";

const kvnitable *ni() { return kvmod_ni(); }

int putchar1(kvexecctx *ctx, const etctable *tab, int c) {
  const char ch = static_cast<char>(c);
  return etcput(ctx, tab, &ch, 1);
}

// The separator after an element of a set or a list.
int elementsep(const etctable *tab) {
  return (tab->options & ETC_TRANS) && !(tab->options & ETC_SPARSE) ? tab->fsep : '\n';
}

int putposition(kvexecctx *ctx, const etctable *tab, int position) {
  char buf[24];
  const int len = snprintf(buf, sizeof buf, "%d%c", position, tab->fsep);
  return etcput(ctx, tab, buf, static_cast<size_t>(len));
}

// ---- Simple layouts ----

int writeset(kvexecctx *ctx, const etctable *tab, kvset *set) {
  if (!set) return etcfail(ctx, "ETC: Trying to access an uninitialized set.\n");
  const int type = ni()->getsettype(set);
  if (!etctypeok(ctx, type)) return etcfail(ctx, "ETC: Wrong type for `diskdata'.\n");
  const bool asunion = etcisunion(ctx, type);
  const int first = ni()->getfirstsetndx(set), last = ni()->getlastsetndx(set);
  for (int i = first; i <= last; ++i) {
    if ((tab->options & ETC_SPARSE) && putposition(ctx, tab, i) < 0) return KV_ST_STREAM;
    kvvalue v{};
    if (!ni()->getelsetval(ctx, set, i, &v)) return KV_ST_REPORTED;
    if (etcwritevalue(ctx, tab, type, &v, asunion) < 0) return KV_ST_STREAM;
    if (i < last && putchar1(ctx, tab, elementsep(tab)) < 0) return KV_ST_STREAM;
  }
  return putchar1(ctx, tab, '\n') < 0 ? KV_ST_STREAM : 0;
}

int writelist(kvexecctx *ctx, const etctable *tab, kvlist *list) {
  if (!list) return etcfail(ctx, "ETC: Trying to access an uninitialized list.\n");
  const int listtype = ni()->getlisttype(list);
  const bool asunion = etcisunion(ctx, listtype);
  int position = 1, type = 0;
  kvvalue v{};
  for (void *el = ni()->getnextlistelt(list, nullptr, &type, &v); el; ++position) {
    if ((tab->options & ETC_SPARSE) && putposition(ctx, tab, position) < 0) return KV_ST_STREAM;
    if (etcwritevalue(ctx, tab, asunion ? listtype : type, &v, asunion) < 0) return KV_ST_STREAM;
    v = kvvalue{};
    el = ni()->getnextlistelt(list, el, &type, &v);
    if (el && putchar1(ctx, tab, elementsep(tab)) < 0) return KV_ST_STREAM;
  }
  return putchar1(ctx, tab, '\n') < 0 ? KV_ST_STREAM : 0;
}

// A scalar's cell: integers and booleans as an int, the others as 8 bytes.
kvvalue scalarvalue(int type, const void *cell) {
  kvvalue v{};
  const int base = etcbase(type);
  if (base == KV_TYP_INT || base == KV_TYP_BOOL)
    v.i = *static_cast<const int *>(cell);
  else
    std::memcpy(&v, cell, sizeof v);
  return v;
}

// etcwritesimple.
int writesimple(kvexecctx *ctx, etctable *tab) {
  const int type = tab->options & ETC_TYPEWORD;
  switch (etckind(type)) {
    case KV_TYP_SET:
      return writeset(ctx, tab, static_cast<kvset *>(tab->obj));
    case KV_TYP_LIST:
      return writelist(ctx, tab, static_cast<kvlist *>(tab->obj));
    case KV_TYP_ARRAY: {
      auto *array = static_cast<kvarray *>(tab->obj);
      if (!array) return etcfail(ctx, "ETC: Trying to access an uninitialized array.\n");
      return etcwritedense(ctx, tab, array, ni()->getarrdim(array));
    }
    default:
      break;
  }
  if (!tab->obj || !etctypeok(ctx, type)) return etcfail(ctx, "ETC: Wrong type for `diskdata'.\n");
  const kvvalue v = scalarvalue(type, tab->obj);
  if (etcwritevalue(ctx, tab, type, &v, etcisunion(ctx, type)) < 0) return KV_ST_STREAM;
  return putchar1(ctx, tab, '\n') < 0 ? KV_ST_STREAM : 0;
}

// The index tables of the index sets after the first, kept for the duration of a write.
class ndxtables {
 public:
  ndxtables(kvexecctx *ctx, kvarray *array) : ctx_(ctx) {
    const int ndim = ni()->getarrdim(array);
    if (ndim < 2) return;
    sets_.resize(static_cast<size_t>(ndim));
    ni()->getarrsets(array, sets_.data());
    for (size_t k = 1; k < sets_.size(); ++k) ni()->getsetndxtab(ctx_, sets_[k]);
  }
  ~ndxtables() {
    for (size_t k = sets_.size(); k-- > 1;) ni()->relsetndxtab(ctx_, sets_[k]);
  }
  ndxtables(const ndxtables &) = delete;
  ndxtables &operator=(const ndxtables &) = delete;

 private:
  kvexecctx *ctx_;
  std::vector<kvset *> sets_;
};

int writetable(kvexecctx *ctx, etctable *tab) {
  if (etckind(tab->options) != KV_TYP_ARRAY) return writesimple(ctx, tab);
  kvarray **arrays = reinterpret_cast<kvarray **>(tab->objs ? tab->objs : &tab->obj);
  if (!arrays[0]) return etcfail(ctx, "ETC: Trying to access an uninitialized array.\n");
  try {
    ndxtables tables(ctx, arrays[0]);
    if (tab->nbtab == 1) return etcwritedense(ctx, tab, arrays[0], tab->ndim);
    return etcwritesparse(ctx, tab, tab->nbtab, arrays, tab->ndim);
  } catch (const std::bad_alloc &) {
    return etcfail(ctx, "ETC: Out of memory error.\n");
  }
}

// ---- Files and header ----

// The first line of an existing file, kept for a header write (heap; null when there
// is none, it is empty or too long).
char *firstline(kvexecctx *ctx, const char *name) {
  if (ni()->openfile(ctx, F_INPUT | F_SILENT, name) < 1) return nullptr;
  auto *buf = static_cast<char *>(ni()->ctxalloc(ctx, kHeaderBuffer, 0));
  char *kept = nullptr;
  if (buf) {
    int len = ni()->fgetsl(ctx, buf, kHeaderBuffer);
    if (len > 0 && buf[len - 1] == '\n') --len;
    if (len >= 1 && len <= kHeaderMax) kept = strndup(buf, static_cast<size_t>(len));
    ni()->ctxfree(ctx, buf);
  }
  ni()->closefile(ctx, F_INPUT);
  return kept;
}

int writeheader(kvexecctx *ctx, const etctable *tab, const char *kept) {
  if (!kept) return etcput(ctx, tab, kDefaultHeader, std::strlen(kDefaultHeader));
  if (etcput(ctx, tab, kept, std::strlen(kept)) < 0) return -1;
  return putchar1(ctx, tab, '\n');
}

int runwrite(kvexecctx *ctx, etctable *tab, const char *kept) {
  const int options = tab->options;
  const bool dataframearray = etckind(options) == KV_TYP_ARRAY && (options & ETC_DATAFRAME);
  if ((options & ETC_SKIPH) && !(options & ETC_APPEND) && !dataframearray && writeheader(ctx, tab, kept) < 0)
    return KV_ST_STREAM;
  return writetable(ctx, tab);
}

// A table written to a file through the safe save: the writer of the save.
struct savejob {
  kvexecctx *ctx;
  etctable *tab;
  const char *kept;
  int status;
  etcsink sink;
};

bool writesaved(void *data, int fd) {
  auto *job = static_cast<savejob *>(data);
  job->sink.fd = fd;
  job->tab->out = &job->sink;
  job->status = runwrite(job->ctx, job->tab, job->kept);
  if (job->status == 0 && etcflush(&job->sink) != 0) job->status = KV_ST_STREAM;
  job->tab->out = nullptr;
  errno = job->sink.err;
  return job->status == 0;
}

// Writes the table into a new file that takes the name only once it is complete: a
// write that fails (a full disk, a file size limit) leaves the old file as it was.
int savetable(kvexecctx *ctx, etctable *tab, const std::string &path, const char *name, const char *kept) {
  std::unique_ptr<savejob> job(new (std::nothrow) savejob{ctx, tab, kept, 0, {}});
  if (!job) return etcfail(ctx, "ETC: Out of memory error.\n");
  const int err = kvmod_savewith(path.c_str(), writesaved, job.get());
  if (err == 0) return 0;
  // A value that could not be written is the table's failure, not the file's: the
  // writer said what it had to say.
  if (job->status != 0 && job->sink.err == 0) return job->status;
  char reason[256];
  etcfail(ctx, "ETC: Error when writing to the file `%s' (%s).\n", name,
          kvplat::error_text(err, reason, sizeof reason));
  return KV_ST_STREAM;
}

// The name of the current stream, for messages of a table read from it.
const char *streamname(kvexecctx *ctx, int which) {
  const char *name = nullptr;
  if (ni()->getstreaminfo(ctx, &which, nullptr, nullptr, nullptr, &name) < 0 || !name) return "";
  return name;
}

}  // namespace

// ---- Supporting operations ----

int etccmpndx(bool reversed, int ndim, const int *a, const int *b) {
  for (int i = 0; i < ndim; ++i) {
    const int k = reversed ? ndim - 1 - i : i;
    if (a[k] != b[k]) return a[k] < b[k] ? -1 : 1;
  }
  return 0;
}

int etcnextndxtrans(kvarray *array, int *ndx) {
  const int ndim = ni()->getarrdim(array);
  std::vector<kvset *> sets(static_cast<size_t>(ndim));
  ni()->getarrsets(array, sets.data());
  for (int k = 0; k < ndim; ++k) {
    if (ndx[k] < ni()->getlastsetndx(sets[static_cast<size_t>(k)])) {
      ++ndx[k];
      return 0;
    }
    ndx[k] = ni()->getfirstsetndx(sets[static_cast<size_t>(k)]);
  }
  return 1;
}

bool etciszero(kvexecctx *ctx, int type, const kvvalue &v, double tolerance) {
  if (tolerance < 0) return false;
  switch (etcbase(type)) {
    case KV_TYP_INT:
      return v.i == 0;
    case KV_TYP_REAL:
      return std::fabs(v.r) <= tolerance;
    case KV_TYP_STRING:
      return !v.s || !*v.s;
    case KV_TYP_MPVAR:
      return v.p && std::fabs(ni()->getvsol(ctx, static_cast<kvmpvar *>(v.p))) <= tolerance;
    case KV_TYP_LINCTR:
      return v.p && std::fabs(ni()->getact(ctx, static_cast<kvlinctr *>(v.p))) <= tolerance;
    default:
      return false;
  }
}

int etcnextcell(kvexecctx *ctx, kvarray *array, int *ndx, bool first, kvvalue *value, int type, double tolerance) {
  for (int r = first ? ni()->getfirstarrtruentry(array, ndx) : ni()->getnextarrtruentry(array, ndx); r == 0;
       r = ni()->getnextarrtruentry(array, ndx)) {
    *value = kvvalue{};
    if (ni()->getarrval(array, ndx, value) != 0) continue;
    if (!etciszero(ctx, type, *value, tolerance)) return 0;
  }
  return 1;
}

// ---- Writers ----

int etcwritedense(kvexecctx *ctx, etctable *tab, kvarray *array, int ndim) {
  const int options = tab->options;
  const int arrtype = ni()->getarrtype(array);
  const bool dynamic = (arrtype & KV_TYP_DYNAMIC) != 0;
  if ((options & (ETC_SPARSE | ETC_AUTONDX)) || (dynamic && !(options & ETC_DENSE)))
    return etcwritesparse(ctx, tab, 1, &array, ndim);
  if (etccheckarrays(ctx, ndim, 1, &array, options) != 0) return KV_ST_REPORTED;
  std::vector<kvset *> sets(static_cast<size_t>(ndim));
  std::vector<int> ndx(static_cast<size_t>(ndim));
  ni()->getarrsets(array, sets.data());
  if (ni()->getfirstarrentry(array, ndx.data()) != 0) return 0;  // an empty index set
  const bool trans = (options & ETC_TRANS) != 0;
  const bool dataframe = (options & ETC_DATAFRAME) != 0;
  const bool asunion = etcisunion(ctx, arrtype);
  if (dataframe && (options & ETC_SKIPH)) {
    kvset *names = sets.back();
    const int type = ni()->getsettype(names);
    const int first = ni()->getfirstsetndx(names), last = ni()->getlastsetndx(names);
    for (int i = first; i <= last; ++i) {
      kvvalue v{};
      if (!ni()->getelsetval(ctx, names, i, &v)) return KV_ST_REPORTED;
      if (etcwritevalue(ctx, tab, type, &v, false) < 0) return KV_ST_STREAM;
      if (putchar1(ctx, tab, i < last ? tab->fsep : '\n') < 0) return KV_ST_STREAM;
    }
  }
  const int rowdim = trans ? 0 : ndim - 1;
  kvset *rowset = sets[static_cast<size_t>(rowdim)];
  const int rowlength = ndim == 1 && !trans ? 1 : ni()->getlastsetndx(rowset) - ni()->getfirstsetndx(rowset) + 1;
  int left = rowlength - (ndx[static_cast<size_t>(rowdim)] - ni()->getfirstsetndx(rowset));
  for (;;) {
    if (!dataframe || ni()->existsarrcell(array, ndx.data())) {
      kvvalue v{};
      if (ni()->getarrval(array, ndx.data(), &v) != 0) return KV_ST_REPORTED;
      if (etcwritevalue(ctx, tab, arrtype, &v, asunion) < 0) return KV_ST_STREAM;
    }
    const int end = trans ? etcnextndxtrans(array, ndx.data()) : ni()->getnextarrentry(array, ndx.data());
    if (end != 0) return putchar1(ctx, tab, '\n') < 0 ? KV_ST_STREAM : 0;
    int sep = tab->fsep;
    if (left <= 1) {
      sep = '\n';
      left = rowlength;
    } else {
      --left;
    }
    if (putchar1(ctx, tab, sep) < 0) return KV_ST_STREAM;
  }
}

namespace {

// The cursor of one array of a sparse table: its next cell to write.
struct cursor {
  kvarray *array;
  std::vector<int> ndx;
  kvvalue value{};
  int type = 0;
  bool asunion = false;
  bool finished = false;
};

void advance(kvexecctx *ctx, cursor *c, bool first, double tolerance) {
  c->finished = etcnextcell(ctx, c->array, c->ndx.data(), first, &c->value, c->type, tolerance) != 0;
}

// The unfinished cursor with the smallest tuple (the earliest on ties), or null.
const cursor *smallest(const std::vector<cursor> &cursors, bool reversed, int ndim) {
  const cursor *best = nullptr;
  for (const cursor &c : cursors)
    if (!c.finished && (!best || etccmpndx(reversed, ndim, c.ndx.data(), best->ndx.data()) < 0)) best = &c;
  return best;
}

int writeindices(kvexecctx *ctx, const etctable *tab, const std::vector<kvset *> &sets, const int *ndx) {
  const int ndim = static_cast<int>(sets.size());
  const bool reversed = (tab->options & ETC_TRANS) != 0;
  for (int i = 0; i < ndim; ++i) {
    const int k = reversed ? ndim - 1 - i : i;
    kvset *set = sets[static_cast<size_t>(k)];
    kvvalue v{};
    if (!ni()->getelsetval(ctx, set, ndx[k], &v)) return KV_ST_REPORTED;
    if (etcwritevalue(ctx, tab, ni()->getsettype(set), &v, false) < 0 || putchar1(ctx, tab, tab->fsep) < 0)
      return KV_ST_STREAM;
  }
  return 0;
}

}  // namespace

int etcwritesparse(kvexecctx *ctx, etctable *tab, int nbtab, kvarray *const *arrays, int ndim) {
  const int options = tab->options;
  if (etccheckarrays(ctx, ndim, nbtab, arrays, options) != 0) return KV_ST_REPORTED;
  double tolerance = -1;
  if ((options & ETC_NOZEROS) && ni()->getctrlpar(ctx, 0, &tolerance) != 0) tolerance = 0;
  if (tolerance < 0 && (options & ETC_NOZEROS)) tolerance = 0;
  const bool reversed = (options & ETC_TRANS) != 0;
  std::vector<kvset *> sets(static_cast<size_t>(ndim));
  ni()->getarrsets(arrays[0], sets.data());
  std::vector<cursor> cursors(static_cast<size_t>(nbtab));
  for (int i = 0; i < nbtab; ++i) {
    cursor &c = cursors[static_cast<size_t>(i)];
    c.array = arrays[i];
    c.ndx.assign(static_cast<size_t>(ndim), 0);
    c.type = ni()->getarrtype(c.array);
    c.asunion = etcisunion(ctx, c.type);
    c.finished = ni()->getarrsize(c.array) <= 0;
    if (!c.finished) advance(ctx, &c, true, tolerance);
  }
  std::vector<int> row(static_cast<size_t>(ndim));
  for (const cursor *next = smallest(cursors, reversed, ndim); next; next = smallest(cursors, reversed, ndim)) {
    row = next->ndx;
    if (!(options & ETC_AUTONDX)) {
      if (const int status = writeindices(ctx, tab, sets, row.data())) return status;
    }
    for (size_t i = 0; i < cursors.size(); ++i) {
      cursor &c = cursors[i];
      if (!c.finished && etccmpndx(false, ndim, c.ndx.data(), row.data()) == 0) {
        if (etcwritevalue(ctx, tab, c.type, &c.value, c.asunion) < 0) return KV_ST_STREAM;
        advance(ctx, &c, false, tolerance);
      }
      if (putchar1(ctx, tab, i + 1 < cursors.size() ? tab->fsep : '\n') < 0) return KV_ST_STREAM;
    }
  }
  return 0;
}

// ---- Engine ----

namespace {

// The transfer over the runtime's streams: the named file opened and closed here (an
// append, a driver's name, a device), or the current stream for an empty name.
int runstream(kvexecctx *ctx, etctable *tab, const char *name, const char *kept) {
  const bool writing = (tab->options & ETC_OUT) != 0;
  if (!*name) {
    name = streamname(ctx, writing ? F_OUTPUT : F_INPUT);
    return writing ? runwrite(ctx, tab, kept) : etcreadtable(ctx, tab, name);
  }
  const int mode = writing ? ((tab->options & ETC_APPEND) ? F_OUTPUT | F_APPEND : F_OUTPUT) : F_INPUT;
  if (ni()->openfile(ctx, mode, name) < 0) return KV_ST_STREAM;
  int status = writing ? runwrite(ctx, tab, kept) : etcreadtable(ctx, tab, name);
  if (ni()->closefile(ctx, writing ? F_OUTPUT : F_INPUT) != 0 && writing && status == 0)
    status = KV_ST_STREAM;  // what was written may not have reached the file
  return status;
}

}  // namespace

int etcdiskdata(kvexecctx *ctx, etctable *tab) {
  if (tab->options & ETC_DATAFRAME) {
    tab->options |= ETC_DENSE;
    tab->options &= ~(ETC_AUTONDX | ETC_TRANS | ETC_SPARSE);
  }
  const int options = tab->options;
  const bool writing = (options & ETC_OUT) != 0;
  const char *name = tab->name ? tab->name : "";
  tab->nbread = 0;
  char *kept = nullptr;
  if (*name && writing && (options & ETC_SKIPH) && !(options & (ETC_APPEND | ETC_DATAFRAME)))
    kept = firstline(ctx, name);
  std::string path;
  const bool whole = *name && writing && !(options & ETC_APPEND) && kvmod_savepath(ctx, name, &path);
  const int status = whole ? savetable(ctx, tab, path, name, kept) : runstream(ctx, tab, name, kept);
  free(kept);
  etcfreetable(tab);
  return status;
}
