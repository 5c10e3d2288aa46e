// Stream sets and opening by name: the "enc:" prefix, the driver part of a name, the
// open and close of streams with their numbering and selection chains, selection by
// number, encodings of open streams and the driver message.
// Not for: reading and writing bytes (readprim.cpp), text conversion (stream_text.cpp),
// the registry (iodrv.cpp) or the drivers.
#include "runtime/foundation/stream.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvnls.h"
#include "runtime/foundation/hostnamed.h"
#include "runtime/foundation/iodrv.h"
#include "runtime/foundation/kvstate.h"
#include "runtime/foundation/paths.h"
#include "runtime/foundation/stream_text.h"

namespace {

// Streams recognise these three names by address, not by text, so the arrays must stay single
// objects that live as long as the program.
const char kv_stdin_name[] = "sysfd:0";
const char kv_stdout_name[] = "sysfd:1";
const char kv_stderr_name[] = "sysfd:2";

// The runtime's own stream set, used without an execution context.
kvstreamset kv_rtstreams = {
    kv_stdin_name, kv_stdout_name, kv_stderr_name, nullptr, nullptr, nullptr, nullptr, 0, 0, {}};

// Compares addresses: another string that also reads "sysfd:0" is not a built-in default, and
// keep_name then copies it unless another of its tests matches.
bool is_builtin_default(const char *name) {
  return name == kv_stdin_name || name == kv_stdout_name || name == kv_stderr_name;
}

// Counts one open in progress for a scope.
struct DepthScope {
  // The depth goes from 0 to 1 for a direct call of kvopenfile and to 2 when a driver's open calls
  // it again on the same set. open_in_set and open_with_driver read it to tell the two apart.
  explicit DepthScope(kvstreamset *set) : set_(set) { ++set_->depth; }
  ~DepthScope() { --set_->depth; }
  DepthScope(const DepthScope &) = delete;
  DepthScope &operator=(const DepthScope &) = delete;
  kvstreamset *set_;
};

// ---- "enc:" prefix ----

// Writes a parse error into the caller's buffer.
void parse_error(char *err, int errlen, const char *fmt, std::string_view arg) {
  if (!err || errlen <= 0) return;
  // A string_view need not end in a zero byte, so it is copied before it goes to "%s".
  std::string a(arg);
  snprintf(err, errlen, kvst_tr(fmt), a.c_str());
}

// One option after "+": its bits set and cleared, or false when unknown.
bool apply_option(std::string_view opt, int *word) {
  struct Option {
    const char *name;
    int set, clear;
  };
  static const Option options[] = {
      {"unix", KVENC_UNIX, KVENC_DOS},
      {"dos", KVENC_DOS, KVENC_UNIX},
      {"sys", KVENC_DOS | KVENC_BOM, KVENC_UNIX | KVENC_NOBOM},
      {"strict", KVENC_STRICT, 0},
      {"bom", KVENC_BOM, KVENC_NOBOM},
      {"nobom", KVENC_NOBOM, KVENC_BOM},
  };
  for (const Option &o : options) {
    // The option is a slice of the full name without its own terminator, so the sizes must match
    // before the caseless comparison; "dosx" or "do" therefore does not match "dos".
    if (opt.size() == std::strlen(o.name) && strncasecmp(opt.data(), o.name, opt.size()) == 0) {
      *word = (*word & ~o.clear) | o.set;
      // Since each option clears its opposite, the last one wins: "+unix+dos" leaves only
      // KVENC_DOS of the two line-end bits.
      return true;
    }
  }
  return false;
}

// Parses one "enc:" prefix at p (just after "enc:"); returns the text after its ",".
const char *parse_one_prefix(const char *p, int *word, char *err, int errlen) {
  p = kvskipblanks(p);
  const char *end = p + std::strcspn(p, "+,");
  // The encoding name may be missing, as in "enc:+bom,file"; the word then keeps the id it had and
  // only the options change it.
  if (end > p) {
    std::string encname(p, end);
    int id = QNLSgetencid(encname.c_str());
    if (id < 0) {
      parse_error(err, errlen, "encoding `%s' not supported", encname);
      return nullptr;
    }
    *word = (*word & ~KVENC_IDMASK) | id;
  }
  p = end;
  // For "enc:utf-8+bom+dos,x" the loop sees "bom", then "dos", and stops at the comma. A "+" with
  // nothing after it gives an empty option, which is refused as unknown.
  while (*p == '+') {
    const char *opt = p + 1;
    const char *optend = opt + std::strcspn(opt, "+,");
    if (!apply_option(std::string_view(opt, optend - opt), word)) {
      parse_error(err, errlen, "unsupported encoding option '%s'", p);
      return nullptr;
    }
    p = optend;
  }
  // The scans stop only at "+", "," or the end of the text, so anything but a comma here means
  // that the name ended inside its prefix.
  if (*p != ',') {
    parse_error(err, errlen, "missing file name for `enc:' prefix", "");
    return nullptr;
  }
  return kvskipblanks(p + 1);
}

// ---- Driver part of a name ----

// ---- Reports ----

bool quiet_open(int mode) { return (mode & (F_SILENT | KVST_QUIETOPEN)) != 0; }

void report_open_failure(kvexecctx *ctx, int mode, const char *name, const char *reason) {
  // The caller still gets its failure result; only the message is suppressed.
  if (quiet_open(mode)) return;
  int index = (mode & kvst_outkinds) ? KVMSG_21_CANNOT_OPEN_FILE_WRITING : KVMSG_22_CANNOT_OPEN_FILE_READING;
  kverror(ctx, index, name, reason);
}

// The result may point into set->drvmsg, so it has to be used before kvst_clearmsg.
const char *drvmsg_or_default(kvstreamset *set) {
  return set->drvmsg[0] ? set->drvmsg : kvst_tr("no explanation given by driver");
}

// ---- Stream records ----

size_t record_size(int bufsize) { return sizeof(kvstream) + 1 + bufsize + 8; }

// Length with terminator, rounded up to a multiple of 8: 7 characters take 8 bytes, 8 characters
// take 16. destroy_stream computes the size again from the kept text, so an owned name must not
// change its length while the stream is open.
size_t name_copy_size(const char *name) {
  size_t n = std::strlen(name) + 1;
  return std::max<size_t>(8, (n + 7) & ~size_t(7));
}

// The name the stream keeps: the text itself when it outlives the stream, else a copy.
const char *keep_name(kvexecctx *ctx, kvstreamset *set, const char *name, unsigned *flags) {
  // These are address comparisons. Returning the same pointer also lets open_with_driver and
  // open_in_set recognise a default name later.
  if (is_builtin_default(name) || name == set->definput || name == set->defoutput || name == set->deferror) return name;
  // The lexicon's answer is compared by address as well: the name is kept without a copy only if
  // it is the lexicon's own string, not merely equal to one.
  if (ctx && ctx->model && ctx->model->lexicon &&
      kvteststringl(ctx->model->lexicon, name, static_cast<int>(std::strlen(name))) == name)
    return name;
  // KVST_OWNNAME records that this copy belongs to the stream, and destroy_stream frees the name
  // only when that flag is set.
  auto *copy = static_cast<char *>(kvallocmem(kvst_meman(ctx), name_copy_size(name), 0));
  std::strcpy(copy, name);
  *flags |= KVST_OWNNAME;
  return copy;
}

// Starts from 2, so the first ordinary stream gets 3 and 0 to 2 stay reserved. Gaps are not
// filled: with 3 and 5 open the next number is 6, but once 5 is closed it is 4.
int next_number(const kvstreamset *set) {
  int highest = 2;
  for (const kvstream *s = set->open; s; s = s->next) highest = std::max(highest, s->number);
  return highest + 1;
}

kvstream *find_number(const kvstreamset *set, int number) {
  for (kvstream *s = set->open; s; s = s->next)
    if (s->number == number) return s;
  return nullptr;
}

// Creates the record, numbers it, links it and makes it current.
kvstream *create_stream(kvexecctx *ctx, kvstreamset *set, const char *name, unsigned flags, int bufsize,
                        kvstream *below) {
  // The record and its buffer are one block. The extra byte leaves room for the one before the
  // buffer, which the readers use at position -1.
  auto *s = static_cast<kvstream *>(kvallocmem(kvst_meman(ctx), record_size(bufsize), KVALLOC_ZERO));
  s->name = keep_name(ctx, set, name, &flags);
  s->flags = flags;
  s->number = next_number(set);
  s->bufsize = bufsize;
  s->line = 1;
  s->column = (flags & kvst_outkinds) ? 1 : 0;
  // The zeroed record has position and size 0, which together with a zero first byte is the
  // readers' mark for the end of input. A nonzero byte makes the first read refill the buffer
  // instead.
  s->buf()[0] = 1;
  s->next = set->open;
  set->open = s;
  s->under = below;
  if (below) {
    // The new stream goes directly above `below`; a stream that was already there moves one up, so
    // both directions of the chain stay consistent.
    s->over = below->over;
    if (below->over) below->over->under = s;
    below->over = s;
  }
  if (s->is_output())
    set->curout = s;
  else
    set->curin = s;
  return s;
}

// Unlinks and frees a record; every current-stream field that named it moves to its
// replacement in the chain.
void destroy_stream(kvexecctx *ctx, kvstreamset *set, kvstream *s) {
  // The stream underneath comes back into use; only when there is none does the one above take
  // over. With neither, the current-stream fields become null.
  kvstream *replacement = s->under ? s->under : s->over;
  for (kvstream **link = &set->open; *link; link = &(*link)->next) {
    if (*link == s) {
      *link = s->next;
      break;
    }
  }
  if (s->under) s->under->over = s->over;
  if (s->over) s->over->under = s->under;
  for (kvstream **cur : {&set->curin, &set->curout, &set->err})
    if (*cur == s) *cur = replacement;
  // Other streams may hold this one as their driver's stream. Without clearing those links, the
  // next kvst_drvscope on them would make a freed record current.
  for (kvstream *o = set->open; o; o = o->next) {
    if (o->drvin == s) o->drvin = nullptr;
    if (o->drvout == s) o->drvout = nullptr;
  }
  // The name goes first because its address and size are read from the record, which the next line
  // gives back.
  if (s->flags & KVST_OWNNAME) kvrecyclemem(kvst_meman(ctx), const_cast<char *>(s->name), name_copy_size(s->name));
  kvrecyclemem(kvst_meman(ctx), s, record_size(s->bufsize));
}

// ---- Opening ----

struct OpenRequest {
  int mode;
  const char *name;  // full name, default name applied
};

// Encoding word after the defaults of a text stream.
int text_encoding(int word, bool output, int mode) {
  // Without a named encoding, output is taken as raw and input as UTF-8.
  if ((word & KVENC_IDMASK) == KVENC_NONE) word = (word & ~KVENC_IDMASK) | (output ? QNLS_RAW : QNLS_UTF8);
  // Appended text follows existing content, so a byte-order mark would land in the middle of the
  // file.
  if (mode & F_APPEND) word = (word & ~KVENC_BOM) | KVENC_NOBOM;
  // If both line-end bits are set, KVENC_UNIX wins.
  if ((word & KVENC_UNIX) && (word & KVENC_DOS)) word &= ~KVENC_DOS;
  return word;
}

// The driver's own transfer function, or one that always fails when it has none.
void set_binary_transfer(kvstream *s, void *fn) {
  // Readers and writers call the transfer function without testing it for null, so a missing one
  // is replaced by a function that fails.
  if (s->is_output())
    s->transfer.write = fn ? reinterpret_cast<kviodrv_writefn>(fn) : kvst_failwrite;
  else
    s->transfer.read = fn ? reinterpret_cast<kviodrv_readfn>(fn) : kvst_failread;
}

// The name that messages and the stream's record show: the driver's own form of the part
// after its prefix when it takes secrets there (a password, a key), kept in *shown; else
// the name itself.
const char *shown_name(kviodrv *drv, const char *name, const char *fname, std::string *shown) {
  // The result is either `name` itself or text inside *shown, so *shown must outlive its use and
  // stay unchanged. `fname` must point into `name`, because everything before it is copied as it
  // stands: for "enc:utf-8,x:abc" the kept part is "enc:utf-8,x:".
  auto show = reinterpret_cast<kviodrv_shownamefn>(kvgetdrvop(drv, KVIODRV_SHOWNAME));
  if (!show) return name;
  std::vector<char> part(std::strlen(fname) + 8, '\0');
  show(fname, part.data(), static_cast<int>(part.size()));
  part.back() = '\0';
  *shown = std::string(name, fname) + part.data();
  return shown->c_str();
}

// Steps after the prefix: driver, open operation, buffer, conversion, record.
int open_with_driver(kvexecctx *ctx, kvstreamset *set, const OpenRequest &given, int enc, const char *rest) {
  // Finds the driver, lets it open the name, then builds the stream record around the handle.
  // Until create_stream has run, no record owns the handle or the driver, so each failure path
  // after the lookup has to release the driver, and also close the handle once there is one.
  const int mode = given.mode;
  const bool output = (mode & kvst_outkinds) != 0;
  std::string drvname;
  const char *fname = kvst_splitdriver(rest, &drvname);
  kviodrv *drv = kvfinddriver(ctx, drvname.c_str());
  if (!drv) {
    if (!quiet_open(mode)) kverror(ctx, KVMSG_34_CANNOT_FIND_IO_DRIVER, drvname.c_str());
    return -1;
  }
  std::string shown;
  const OpenRequest req{mode, shown_name(drv, given.name, fname, &shown)};
  void *transfer = output ? reinterpret_cast<void *>(drv->write) : reinterpret_cast<void *>(drv->read);
  // A driver without a transfer function for this direction is accepted only for an F_INITBLOCK
  // open for which it offers the matching init operation.
  if (!transfer && !((mode & F_INITBLOCK) && kvgetdrvop(drv, output ? KVIODRV_INITTO : KVIODRV_INITFROM))) {
    report_open_failure(ctx, mode, req.name, kvst_tr("open mode not supported by driver"));
    kvreleasedrv(drv);
    return -1;
  }
  // The driver's open receives the address of this record, and the mode, kind, transfer function
  // and `below` are read back from it afterwards, so what the driver changes there takes effect.
  kvopeninfo info = {mode,        mode & static_cast<int>(kvst_outkinds), set->curin, transfer, fname, set, set->curout,
                     set->drvmsg, output ? set->curout : set->curin};
  // Otherwise a failure without an explanation would be reported with the text of an earlier one.
  kvst_clearmsg(set);
  int bufkb = KVIODRV_MINBUFKB;
  void *handle = drv->open(ctx, &info, fname, &enc, &bufkb);
  // Streams the driver's open left current become its own; the caller's come back.
  kvstream *drvin = set->curin != info.curin ? set->curin : nullptr;
  // Kept in the record as drvin and drvout, these become current again while the driver reads,
  // writes or closes this stream.
  kvstream *drvout = set->curout != info.curout ? set->curout : nullptr;
  set->curin = info.curin;
  set->curout = info.curout;
  if (!handle) {
    report_open_failure(ctx, info.mode, req.name, drvmsg_or_default(set));
    kvst_clearmsg(set);
    kvreleasedrv(drv);
    return -1;
  }
  if (bufkb < KVIODRV_MINBUFKB || bufkb > KVIODRV_MAXBUFKB) {
    if (drv->close) drv->close(ctx, handle, info.mode);
    report_open_failure(ctx, info.mode, req.name, kvst_tr("invalid IO buffer size"));
    kvreleasedrv(drv);
    return -1;
  }
  // The masked bits are state the runtime sets itself or the output kind, which comes from
  // info.kind; a caller's mode cannot bring them in.
  unsigned flags =
      (static_cast<unsigned>(info.mode) & ~(kvst_outkinds | F_IOERR | KVST_OWNNAME | KVST_TOPLEVEL | KVST_FORCE)) |
      static_cast<unsigned>(info.kind);
  kvtextconv conv{};
  if (!(flags & F_BINARY)) {
    if (!info.transfer) {
      flags |= F_BINARY;
    } else if (!kvst_opentext(ctx, text_encoding(enc, output, info.mode), output, bufkb, info.transfer, handle,
                              &conv)) {
      if (drv->close) drv->close(ctx, handle, info.mode);
      report_open_failure(ctx, info.mode, req.name, kvst_tr("text encoder cannot be opened"));
      kvreleasedrv(drv);
      return -1;
    }
  }
  // Only streams opened directly get this flag. Those a driver opens for itself lack it, and
  // kvselect_file and setoutstr refuse their numbers.
  if (set->depth == 1) flags |= KVST_TOPLEVEL;
  kvstream *s = create_stream(ctx, set, req.name, flags, bufkb * 1024, info.below);
  s->driver = drv;
  s->drvin = drvin;
  s->drvout = drvout;
  if (flags & F_BINARY) {
    s->handle = handle;
    set_binary_transfer(s, info.transfer);
    // Only binary input gets the driver's skip; with none, kvskip_bytes reads and discards.
    if (!output) s->skip = reinterpret_cast<kviodrv_skipfn>(kvgetdrvop(drv, KVIODRV_SKIP));
  } else {
    // The conversion's handle stands in for the driver's own, which kvst_closetext gives back at
    // the close.
    s->handle = conv.handle;
    s->transfer = conv.transfer;
  }
  // Numbers 0 and 1 go to a directly opened default stream at the bottom of its chain. kvclosefile
  // then leaves it open unless KVST_FORCE is given.
  bool toplevel_default = (flags & KVST_TOPLEVEL) && !s->under && !(flags & F_ERROR);
  if (toplevel_default && !output && req.name == set->definput) s->number = 0;
  if (toplevel_default && output && req.name == set->defoutput) s->number = 1;
  return s->number;
}

// Settles the direction, the default name and the "enc:" prefix before the driver is involved. A
// null, empty or all-blank name means the default of its direction.
int open_in_set(kvexecctx *ctx, kvstreamset *set, int mode, const char *name) {
  if (mode & kvst_outkinds) mode |= F_OUTPUT;
  name = kvskipblanks(name ? name : "");
  const bool output = (mode & F_OUTPUT) != 0;
  // Only a direct open can replace the error stream.
  const bool errstream = (mode & F_ERROR) && set->depth == 1;
  if (errstream) {
    mode |= F_LINBUF;
    if (!*name) name = set->deferror;
  } else {
    mode &= ~F_ERROR;  // nested inside a driver's open: an ordinary output
    if (!*name) {
      name = output ? set->defoutput : set->definput;
      if (output) mode |= set->defoutflags;
    }
  }
  // A default name is the host's choice, whoever opens it.
  std::optional<kvhostopenscope> byhost;
  // The scope object lives until this function returns, so it also covers the driver's open and
  // the opens nested in it.
  if (name == set->definput || name == set->defoutput || name == set->deferror) byhost.emplace();
  OpenRequest req{mode, name};
  int enc = KVENC_NONE;
  const char *rest = name;
  if (kvparsenc(name, &enc, &rest, set->drvmsg, kvst_drvmsglen)) {
    report_open_failure(ctx, mode, name, set->drvmsg);
    kvst_clearmsg(set);
    return -1;
  }
  if (!errstream) return open_with_driver(ctx, set, req, enc, rest);
  // open_with_driver stacks an output on the current one. Putting the error stream there for the
  // moment chains the new stream above the old error stream and leaves the ordinary output chain
  // alone.
  kvstream *saved = set->curout;
  set->curout = set->err;
  int number = open_with_driver(ctx, set, req, enc, rest);
  if (number >= 0) {
    // F_SILENT is added only after the open, so a failed open of the error stream can still be
    // reported, whereas later write failures on it are not.
    set->curout->flags |= F_ERROR | F_SILENT;
    set->err = set->curout;
  }
  set->curout = saved;
  return number;
}

// ---- Closing ----

// Makes the driver's streams of s current for its close; returns the number of the
// other direction's current stream when it was replaced, else -1.
int enter_driver_streams(kvstreamset *set, kvstream *s, bool output) {
  // The other direction's stream is remembered by number, not by pointer, because the driver's
  // close may free it; a number can be looked up again without touching the record.
  int remembered = -1;
  kvstream *&other = output ? set->curin : set->curout;
  kvstream *drvother = output ? s->drvin : s->drvout;
  kvstream *drvsame = output ? s->drvout : s->drvin;
  // This replacement is not remembered: kvst_closecurrent puts the stream being closed back
  // itself.
  if (drvsame) (output ? set->curout : set->curin) = drvsame;
  if (drvother && drvother != other) {
    remembered = other ? other->number : -1;
    other = drvother;
  }
  kvst_clearmsg(set);
  return remembered;
}

// Calls the driver's close for s (and closes its conversion stream): the close result.
int close_handles(kvexecctx *ctx, kvstream *s) {
  kviodrv *drv = s->driver;
  if (!s->is_text()) return drv->close ? drv->close(ctx, s->handle, static_cast<int>(s->flags)) : 0;
  int convresult = 0;
  // The conversion must be closed first, since this call yields the handle that the driver's close
  // takes.
  void *handle = kvst_closetext(ctx, s, &convresult);
  if (!drv->close) return s->is_output() ? convresult : 0;
  return drv->close(ctx, handle, static_cast<int>(s->flags));
}

}  // namespace

const char *kvst_splitdriver(const char *rest, std::string *driver) {
  driver->clear();
  if (rest[0] == ':') return rest + 1;
  // The search starts at the third character, so a single letter before a colon is no driver:
  // "c:/x" stays whole, while "sysfd:0" splits into "sysfd" and "0". Testing two characters first
  // keeps the start within the text. A leading colon selects the empty driver name.
  const char *colon = rest[0] && rest[1] ? std::strchr(rest + 2, ':') : nullptr;
  if (!colon) return rest;
  driver->assign(rest, colon);
  return colon + 1;
}

// With a context, its model must be set; without one, the set is shared by the whole runtime,
// which is why opening and closing then take the main lock.
kvstreamset *kvst_setof(kvexecctx *ctx) { return ctx ? ctx->model->streams : &kv_rtstreams; }

// Parses the name as an open would, but opens nothing. If the prefix is wrong or the driver
// unknown, the name comes back as given, less its leading blanks. Parse errors go to a local
// buffer and leave the set's driver message alone.
std::string kvst_shownname(kvexecctx *ctx, const char *name) {
  name = kvskipblanks(name ? name : "");
  int enc = KVENC_NONE;
  const char *rest = name;
  char err[kvst_drvmsglen];
  if (kvparsenc(name, &enc, &rest, err, static_cast<int>(sizeof err))) return name;
  std::string drvname;
  const char *fname = kvst_splitdriver(rest, &drvname);
  kviodrv *drv = kvfinddriver(ctx, drvname.c_str());
  if (!drv) return name;
  std::string shown;
  std::string result = shown_name(drv, name, fname, &shown);
  kvreleasedrv(drv);
  return result;
}

namespace {

// Streams already marked F_IOERR are left out, as write_block would refuse them anyway.
void flushoutputs(kvexecctx *ctx, kvstreamset *set) {
  if (!set) return;
  for (kvstream *s = set->open; s; s = s->next)
    if (s->is_output() && s->pos > 0 && !(s->flags & F_IOERR)) kvst_writeout(ctx, set, s);
}

}  // namespace

void kvst_flushbeforeend(kvexecctx *ctx) {
  // No lock: the ending thread may hold it already, and nothing runs after this.
  flushoutputs(ctx, kvst_setof(ctx));
  // Without a context the runtime's own set was already flushed by the call above.
  if (ctx) flushoutputs(nullptr, &kv_rtstreams);
  // Only models with a running context have their outputs written, each through that context.
  for (kvmodel *m = kvintdefs.models; m; m = m->next)
    if (m->runctx && m->runctx != ctx) flushoutputs(m->runctx, m->streams);
}

// Memory must go back to the manager it came from, so a stream has to be closed with the same kind
// of context, a model's or none, as it was opened with.
kvmeman *kvst_meman(kvexecctx *ctx) { return ctx ? &ctx->model->mem : &kvintdefs.mm; }

const char *kvst_tr(const char *text) {
  auto *domain = static_cast<QNLSdomain *>(kvintdefs.msgdomain);
  return domain ? QNLSgettext(domain, text) : text;
}

void kvst_initset(kvstreamset *set, const char *in, const char *out, const char *err) {
  *set = kvstreamset{};
  // The pointers are kept, not copied: the caller's strings must outlive the set. The assignment
  // above also forgets any open streams, so the set must have none.
  set->definput = in ? in : kv_stdin_name;
  set->defoutput = out ? out : kv_stdout_name;
  set->deferror = err ? err : kv_stderr_name;
}

// While this object lives, the driver's callback finds its own streams current, where it has any,
// and an empty message.
kvst_drvscope::kvst_drvscope(kvstreamset *set, kvstream *s) : set_(set), in_(set->curin), out_(set->curout) {
  if (s->drvin) set->curin = s->drvin;
  if (s->drvout) set->curout = s->drvout;
  kvst_clearmsg(set);
}

// The driver's message is left in place, so the caller can still report it after the scope has
// ended.
kvst_drvscope::~kvst_drvscope() {
  set_->curin = in_;
  set_->curout = out_;
}

void kvst_drvfailure(kvexecctx *ctx, kvstreamset *set, int index, const char *name) {
  kverror(ctx, index, name, drvmsg_or_default(set));
  kvst_clearmsg(set);
}

// Closes the current stream of one direction; `status` is the status so far.
int kvst_closecurrent(kvexecctx *ctx, kvstreamset *set, bool output, int status) {
  kvstream *s = output ? set->curout : set->curin;
  assert(s);
  // The driver's close may leave another stream current. Restoring this one lets destroy_stream
  // find it there and move the field on to its replacement.
  kvstream *savedsame = s;
  int remembered = -1;
  int result = 0;
  if (s->driver->close || (output && s->is_text())) {
    remembered = enter_driver_streams(set, s, output);
    result = close_handles(ctx, s);
  } else if (s->is_text()) {
    int ignored;
    kvst_closetext(ctx, s, &ignored);
  }
  (output ? set->curout : set->curin) = savedsame;
  // An earlier failure, such as a failed last write, keeps its status, and the close error is then
  // neither returned nor reported.
  if (result && !status) {
    status = result;
    bool silent = (s->flags & F_SILENT) || (output && (s->flags & F_ERROR));
    if (!silent) kvst_drvfailure(ctx, set, KVMSG_35_ERROR_CLOSING_FILE, s->name);
  }
  kvreleasedrv(s->driver);
  destroy_stream(ctx, set, s);
  if (remembered >= 0) {
    // If the driver's close also closed the remembered stream, the lookup finds nothing and the
    // field stays as it is.
    if (kvstream *back = find_number(set, remembered)) (output ? set->curin : set->curout) = back;
  }
  return status;
}

// Returns 0 or a nonzero failure: an earlier write error shows up either through the refused write
// or as the F_IOERR bit itself.
int kvst_pendingstatus(kvexecctx *ctx, kvstreamset *set, kvstream *s) {
  if (s->pos > 0) return kvst_writeout(ctx, set, s);
  return static_cast<int>(s->flags & F_IOERR);
}

extern "C" {

KAVRI_EXPORT int kvparsenc(const char *name, int *enc, const char **rest, char *err, int errlen) {
  int word = KVENC_NONE;
  const char *p = name ? name : "";
  // Prefixes may be repeated: in "enc:a+bom,enc:b,x" the id of b replaces that of a, and the BOM
  // option stays. *enc and *rest are set only on success, and *rest points into the name.
  while (std::strncmp(p, "enc:", 4) == 0) {
    p = parse_one_prefix(p + 4, &word, err, errlen);
    if (!p) return 1;
  }
  if (enc) *enc = word;
  if (rest) *rest = p;
  return 0;
}

KAVRI_EXPORT int kvopenfile(kvexecctx *ctx, int mode, const char *name) {
  kvst_mainlock lock(ctx == nullptr);
  kvstreamset *set = kvst_setof(ctx);
  // The limit applies to opens nested in each other through drivers, not to the number of streams
  // open at once, so a driver that keeps opening through itself ends here.
  if (set->depth >= kvst_maxdepth) {
    kverror(ctx, KVMSG_20_TOO_MANY_OPEN_FILES);
    return -1;
  }
  DepthScope depth(set);
  return open_in_set(ctx, set, mode, name);
}

KAVRI_EXPORT int kvclosefile(kvexecctx *ctx, int which) {
  kvst_mainlock lock(ctx == nullptr);
  kvstreamset *set = kvst_setof(ctx);
  const bool output = (which & kvst_outkinds) != 0;
  kvstream *s = (which & F_ERROR) ? set->err : output ? set->curout : set->curin;
  if (!s) return -1;
  // Pending output is written before the number test, so closing a standard output without
  // KVST_FORCE still flushes it and returns the result.
  int status = output ? kvst_pendingstatus(ctx, set, s) : 0;
  if (s->number <= 2 && !(which & KVST_FORCE)) return status;
  if (!(which & F_ERROR)) return kvst_closecurrent(ctx, set, output, status);
  kvstream *saved = set->curout;
  // kvst_closecurrent works on the current output, so the error stream takes that place for the
  // call, and what is left there afterwards becomes the new error stream.
  set->curout = s;
  status = kvst_closecurrent(ctx, set, true, status);
  set->err = set->curout;
  // If the error stream was also the current output, the saved pointer now names a freed record
  // and must not be restored.
  set->curout = saved == s ? set->err : saved;
  return status;
}

KAVRI_EXPORT int kvselect_file(kvexecctx *ctx, int number) {
  kvstreamset *set = kvst_setof(ctx);
  kvstream *s = number >= 0 ? find_number(set, number) : nullptr;
  if (!s || !(s->flags & KVST_TOPLEVEL)) {
    kverror(ctx, KVMSG_29_WRONG_FILE_DESCRIPTOR_NUMBER, number);
    return -1;
  }
  if (s->flags & F_ERROR)
    set->err = s;
  else if (s->is_output())
    set->curout = s;
  else
    set->curin = s;
  return number;
}

KAVRI_EXPORT void kvsetioerr(kvexecctx *ctx, const char *text) {
  char *msg = kvst_setof(ctx)->drvmsg;
  if (!text) {
    msg[0] = 0;
    return;
  }
  size_t n = std::strlen(text);
  // Strictly less, so that the terminator fits too. A longer text is cut and marked: a buffer of
  // 10 would hold 7 characters, ".." and the zero byte.
  if (n < kvst_drvmsglen) {
    std::memcpy(msg, text, n + 1);
    return;
  }
  std::memcpy(msg, text, kvst_drvmsglen - 3);
  std::memcpy(msg + kvst_drvmsglen - 3, "..", 3);
}

KAVRI_EXPORT int kvgetenc(kvexecctx *ctx, int which) {
  kvstream *s = kvst_pick(kvst_setof(ctx), which);
  if (!s || !s->is_text()) return -1;
  return kvst_textenc(s);
}

// Returns -1 for an unknown encoding, -3 when there is no such stream and -2 when it is binary.
KAVRI_EXPORT int kvsetenc(kvexecctx *ctx, int which, const char *encname) {
  int enc = QNLSgetencid(encname);
  if (enc < 0) return -1;
  kvstreamset *set = kvst_setof(ctx);
  kvstream *s = kvst_pick(set, which);
  if (!s) return -3;
  if (!s->is_text()) return -2;
  return kvst_settextenc(ctx, set, s, enc);
}

KAVRI_EXPORT int kvgetstreaminfo(kvexecctx *ctx, int *which, unsigned *line, int *column, const char **drvname,
                                 const char **name) {
  kvstreamset *set = kvst_setof(ctx);
  // `which` works both ways: it selects the stream on entry and receives its flags on return; null
  // selects the current input.
  kvstream *s = kvst_pick(set, which ? *which : 0);
  if (!s) return -2;
  if (which) *which = static_cast<int>(s->flags);
  if (line) *line = s->line;
  if (column) *column = s->column;
  if (drvname) *drvname = s->driver->name;
  // The text belongs to the stream or to its name's owner, so the caller must not free it or use
  // an owned copy after the close.
  if (name) *name = s->name;
  return s->number;
}

}  // extern "C"

kvstream *kvst_pick(kvstreamset *set, int which) {
  // The error flag is tested first, so it wins when F_OUTPUT is set as well.
  if (which & F_ERROR) return set->err;
  if (which & F_OUTPUT) return set->curout;
  return set->curin;
}

kvstream *setoutstr(kvexecctx *ctx, int number, kvstream *s) {
  if (!ctx) {
    kverror(ctx, KVMSG_2_GENERAL_ERROR, "setoutstr", "NULL context");
    return nullptr;
  }
  kvstreamset *set = kvst_setof(ctx);
  // A stream passed in is used without any check; only a lookup by number is verified. The
  // previous output is returned so that the caller can pass it back later.
  if (!s) {
    s = find_number(set, number);
    if (!s || !s->is_output() || !(s->flags & KVST_TOPLEVEL)) {
      kverror(ctx, KVMSG_29_WRONG_FILE_DESCRIPTOR_NUMBER, number);
      return nullptr;
    }
  }
  kvstream *previous = set->curout;
  set->curout = s;
  return previous;
}
