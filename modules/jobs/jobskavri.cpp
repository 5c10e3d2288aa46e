// The `Kavri` type: a remote instance reached through a connection driver and joined to
// the node tree. Connect, disconnect, kill, the queries on an instance, and the host
// alias table that turns names into connection names.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "distlink.h"
#include "jobsconn.h"
#include "jobsforms.h"
#include "jobslink.h"
#include "jobsrmt.h"
#include "kvda.h"
#include "kvnls.h"

namespace {

// Connects, queries and drops remote instances. A connect turns a name into a driver name, opens
// it as the current input, reads the driver's answer line, attaches copies of the descriptors it
// names as a node and points the instance's streams back here. The object then holds a node number
// and a stream number, which later queries use and which a disconnect resets after unloading the
// instance's models. Objects are chained in their context's instance list, where the end of a run
// finds them, and the context also keeps the aliases, sorted for binary search. Detaching goes the
// other way and cuts this process from its parent.
constexpr int kLineSize = 128;
// Bounds the search for a banner, since the end of the input reads as an empty line and could not
// stop it.
constexpr int kBannerLines = 100;
constexpr int kMaxBanner = 1023;
// The mask the one-argument getsysinfo asks with.
constexpr int kAllButPid = 32767;
constexpr int kSysInfoReply = 512;

// Gives null for an object that was never initialised; the routines test for that before any use.
jobskavri *argkavri(kvexecctx *ctx, int k) { return static_cast<jobskavri *>(kvmod_arg(ctx, k).p); }

int kavrinotinit(kvexecctx *ctx) { return jobsnotinit(ctx, "Kavri"); }

int restricted(kvexecctx *ctx) { return jobserror(ctx, "JOBS: Operation disabled by restrictions.\n"); }

// The current input is switched to a stream for the life of the holder.
class inputswitch {
 public:
  // Only remembers the current input; the caller does the switching, by opening or selecting a
  // stream. It must therefore be built before that switch, or it would restore the wrong stream.
  explicit inputswitch(kvexecctx *ctx) : ctx_(ctx), previous_(kvmod_ni()->getcurstream(ctx, F_INPUT)) {}
  ~inputswitch() {
    // A negative number means there was no stream to go back to.
    if (previous_ >= 0) kvmod_ni()->select_file(ctx_, previous_);
  }
  inputswitch(const inputswitch &) = delete;
  inputswitch &operator=(const inputswitch &) = delete;

 private:
  kvexecctx *ctx_;
  int previous_;
};

// One line of the current input without its line end ("" at the end).
std::string readline(kvexecctx *ctx) {
  char line[kLineSize + 1];
  // Nothing read and an error both give an empty text, which a caller cannot tell from a blank
  // line.
  const int n = kvmod_ni()->fgetsl(ctx, line, sizeof line);
  std::string text(line, n > 0 ? static_cast<size_t>(n) : 0);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The descriptors of a driver's answer line, believed only when the line names an open
// connection of this process by its identity and gives that connection's descriptors.
struct answer {
  int readfd = -1, writefd = -1, socket = 0;
};

bool hexfield(const char *&p, unsigned long *value) {
  char *end = nullptr;
  // strtoul alone would also take leading blanks and a sign, so the first character must already
  // be a digit.
  if (!std::isxdigit(static_cast<unsigned char>(*p))) return false;
  *value = std::strtoul(p, &end, 16);
  // Leaves the caller's pointer just past the number, at the separator before the next field.
  p = end;
  return true;
}

bool parseanswer(const std::string &line, answer *a) {
  driveranswer d;
  if (!kavriparseanswer(line, &d)) return false;
  // The identity picks the record; the descriptor numbers in the line then have to agree with it,
  // so a line repeating old numbers after a close is refused.
  const jobsconn *conn = jobsfindconn(d.identity);
  if (!conn || static_cast<unsigned long>(conn->readfd) != d.readfd ||
      static_cast<unsigned long>(conn->writefd) != d.writefd)
    return false;
  a->readfd = conn->readfd;
  a->writefd = conn->writefd;
  a->socket = d.socket;
  return true;
}

// The name a connection opens: aliases resolved, a plain host name put into the template.
std::string connectionname(const jobsctx *c, const char *name) {
  // No name means the local default driver; neither the aliases nor the template are consulted.
  if (!name || !*name) return "rcmd:";
  std::string value = name;
  // Works only while the aliases stay sorted by name, which jobssethostalias sees to.
  const auto found = std::lower_bound(c->aliases.begin(), c->aliases.end(), value,
                                      [](const auto &entry, const std::string &key) { return entry.first < key; });
  // Replaced once: an alias whose value is itself an alias name is not followed further.
  if (found != c->aliases.end() && found->first == value) value = found->second;
  // A colon marks a full driver name, used without the template.
  if (value.find(':') != std::string::npos) return value;
  std::string result = c->conntmpl;
  // The search goes on behind the inserted text, so a value that itself contains %h is not
  // expanded again and the loop ends. Template "x:%h,%h" with value n1 gives "x:n1,n1".
  for (size_t at = result.find("%h"); at != std::string::npos; at = result.find("%h", at + value.size()))
    result.replace(at, 2, value);
  return result;
}

// The name under which the instance writes back to one of this run's streams.
std::string streamback(const char *name, int flags, int enc, bool plain) {
  // An absent name counts as "null:", which is handed over bare, since output to be dropped need
  // not travel back here.
  if (!name || !*name) name = "null:";
  if (std::strcmp(name, "null:") == 0) return "null:";
  char head[32];
  std::snprintf(head, sizeof head, "%d/", flags);
  if (!plain) {
    int word = 0;
    const char *rest = nullptr;
    // A `rest` beyond the start means the name has its own encoding prefix. That prefix stays in
    // front of "rmt:[0]", so the instance converts before sending: flags 2 and
    // "enc:utf-8,out.txt", with rest at "out.txt", give "2/enc:utf-8,rmt:[0]out.txt". It wins over
    // `enc`.
    if (kvmod_ni()->parsenc(name, &word, &rest, nullptr, 0) == 0 && rest && rest != name)
      return head + std::string(name, static_cast<size_t>(rest - name)) + "rmt:[0]" + rest;
    if (enc > 0)
      return head + std::string("enc:") + (QNLSgetencname(enc) ? QNLSgetencname(enc) : "raw") + ",rmt:[0]" + name;
  }
  // The form without encoding: flags 2 and "out.txt" give "2/rmt:[0]out.txt".
  return head + std::string("rmt:[0]") + name;
}

// The instance's defaults and output pointed back at this process.
void configure(kvexecctx *ctx, jobsctx *c, int node) {
  // The settings are sent only where they differ from the plain case, and their results are not
  // looked at: a setting the instance refuses does not undo the connection.
  const char *lang = QNLSsetlang(nullptr);
  if (lang && std::strcmp(lang, "en") != 0) jobsrmtcall(ctx, kRmtSetControl, node, "!iss", 0, "lang", lang);
  if (KVDAgetsdmax() > 0) jobsrmtcall(ctx, kRmtSetControl, node, "!isi", 0, "sdmax", KVDAgetsdmax());
  if (jobs_state.defaultnode != 0)
    jobsrmtcall(ctx, kRmtSetControl, node, "!isi", 0, "defaultnode", jobs_state.defaultnode);
  // The first try passes the encodings along, the second leaves them out for an instance that
  // refuses such names; the first success ends the function.
  for (bool plain : {false, true}) {
    const std::string out = streamback(c->defout, c->outflags, c->outenc, plain);
    const std::string err = streamback(c->deferr, c->errflags, c->errenc, plain);
    // Noted ahead of the call, so the names are on record by the time the instance can use them.
    rmtnotecallbacks(c, node, out.c_str());
    rmtnotecallbacks(c, node, err.c_str());
    if (jobsrmtcall(ctx, kRmtSetStreams, node, "!isss", 0, "null:", out.c_str(), err.c_str()) == 0) return;
  }
  // When both tries are refused, output goes to descriptors 1 and 2 of this process.
  jobsrmtcall(ctx, kRmtSetStreams, node, "isss", 0, "null:", "rmt:[0]sysfd:1", "rmt:[0]sysfd:2");
}

// Opens the connection and joins the instance: 0, 1 (driver or answer), -1 (attach).
int connectinstance(kvexecctx *ctx, jobsctx *c, jobskavri *k, const std::string &name) {
  // Must come before the open, which makes the driver's stream the current input; the caller's
  // input then returns on every way out.
  inputswitch keep(ctx);
  if (kvmod_ni()->openfile(ctx, 0, name.c_str()) < 0) return 1;
  // Kept because banner reading and disconnecting select this stream again by number.
  const int stream = kvmod_ni()->getcurstream(ctx, F_INPUT);
  const std::string line = readline(ctx);
  answer a;
  if (!parseanswer(line, &a)) {
    jobserror(ctx, "JOBS: Invalid data provided by driver (%s)\n", line.c_str());
    return 1;
  }
  distmgr *mgr = jobsrootmgr();
  // The channel owns copies of the descriptors; the connection keeps its own until closed.
  const int rd = mgr ? fcntl(a.readfd, F_DUPFD_CLOEXEC, 3) : -1;
  const int wr = rd >= 0 ? fcntl(a.writefd, F_DUPFD_CLOEXEC, 3) : -1;
  const int node = wr >= 0 ? attachnode(mgr, rd, wr, a.socket ? kChannelSocket : 0) : -1;
  if (node <= 0) {
    if (node < 0 && rd >= 0) ::close(rd);
    if (node < 0 && wr >= 0) ::close(wr);
    // The driver's stream is still the current input here, so this closes it before the holder
    // puts the caller's back.
    kvmod_ni()->closefile(ctx, F_INPUT);
    return -1;
  }
  // Set after the attach has succeeded, so a failed connect leaves the node and stream numbers as
  // they were.
  k->node = static_cast<uint16_t>(node);
  k->stream = stream;
  configure(ctx, c, node);
  return 0;
}

int connectwith(kvexecctx *ctx, void *cv, const char *name) {
  jobsctx *c = jctx(cv);
  jobskavri *k = argkavri(ctx, 0);
  if (!k) return kavrinotinit(ctx);
  // The restriction concerns named targets; connecting without a name stays possible.
  if ((jobs_state.restrictions & 0x40) && name && *name) return restricted(ctx);
  if (kavriconnected(k)) return jobserror(ctx, "JOBS: Instance already connected.\n");
  // Clears the status left by an earlier connection, such as the -3 of a stream that closed with
  // an error.
  k->status = -1;
  return kvmod_intresult(ctx, 2, connectinstance(ctx, c, k, connectionname(c, name)));
}

}  // namespace

// Reads "filedesc:<hex><sep><hex><sep><0 or 1>...pfd=<hex>". From "filedesc:a,b,1,pfd=1f" come
// readfd 10, writefd 11, socket 1 and identity 31. The fields are filled in as they are read, so
// *d means something only when the result is true.
bool kavriparseanswer(const std::string &line, driveranswer *d) {
  const char *p = line.c_str();
  if (std::strncmp(p, "filedesc:", 9) != 0) return false;
  p += 9;
  // Steps over one separator, whichever character it is, and fails if the line ends there; the
  // tests stop at the first failure, so nothing behind the terminator is read.
  if (!hexfield(p, &d->readfd) || !*p++ || !hexfield(p, &d->writefd) || !*p++) return false;
  if (*p != '0' && *p != '1') return false;
  d->socket = *p - '0';
  const char *pfd = std::strstr(p, "pfd=");
  if (!pfd) return false;
  p = pfd + 4;
  return hexfield(p, &d->identity) && d->readfd != 0 && d->writefd != 0;
}

// ---- The type ----

void *kavricreate(kvexecctx *ctx, void *cv, void *, int) {
  jobsctx *c = jctx(cv);
  auto *k = new (std::nothrow) jobskavri;
  if (!k) {
    jobsnomemory(ctx);
    return nullptr;
  }
  // Deletion unlinks the object from this owner's list, so the owner must be the context whose
  // list receives it here.
  k->owner = c;
  k->next = c->instances;
  c->instances = k;
  return k;
}

void kavridelete(kvexecctx *ctx, void *cv, void *obj, int) {
  auto *k = static_cast<jobskavri *>(obj);
  if (!k) return;
  // Done while the object is still whole and in the list, since it needs the node and stream
  // numbers.
  kavridisconnect(ctx, jctx(cv), k);
  // Walks the links rather than the objects, so the head of the list is removed in the same way as
  // an inner entry.
  for (jobskavri **link = &k->owner->instances; *link; link = &(*link)->next)
    if (*link == k) {
      *link = k->next;
      break;
    }
  delete k;
}

int kavritostring(kvexecctx *, void *, void *obj, char *buf, int size, int) {
  auto *k = static_cast<jobskavri *>(obj);
  // These are the values printed for a null object.
  int stream = 0, node = -1, status = -1, nbmods = 0;
  if (k) {
    stream = k->stream;
    node = k->node == kNoNode ? -1 : k->node;
    distmgr *mgr = jobslinkmgr();
    // An attached instance is asked through its channel; otherwise the status saved at the last
    // disconnect is shown.
    status = mgr && k->node != kNoNode ? chnclosed(mgr, k->node) : k->status;
    nbmods = k->nbmods;
  }
  return std::snprintf(buf, static_cast<size_t>(size), "stream:%3d node:%3d status:%3d nbmods: %d", stream, node,
                       status, nbmods);
}

// Order matters: models are unloaded while the channel still carries commands, then output is
// turned away from this process, the node is detached and the driver's stream closed. An object
// that is not connected gives 0 at once, so repeated calls do no harm. A model that refuses to
// unload stops it with 1 and the instance stays connected, though models before it in the list are
// already gone.
int kavridisconnect(kvexecctx *ctx, jobsctx *c, jobskavri *k) {
  if (!kavriconnected(k)) return 0;
  for (jobsmodel *m = c->models; m; m = m->next)
    if (m->instance == k && rmtunload(ctx, m) != 0) {
      jobserror(ctx, "JOBS: Instance cannot be disconnected.\n");
      return 1;
    }
  // After the loop the count must be zero. A mismatch is reported, but the disconnect goes on.
  if (k->nbmods != 0) jobserror(ctx, "DIST: corrupted nbmods (%d).\n", k->nbmods);
  distmgr *mgr = jobslinkmgr();
  // Skipped when the channel is already closed. The instance would otherwise still hold streams
  // leading back through the link that the next step removes.
  if (mgr && chnclosed(mgr, k->node) == 0)
    jobsrmtcall(ctx, kRmtSetStreams, k->node, "!isss", 0, "null:", "null:", "sysfd:2");
  if (mgr) detachbranch(mgr, k->node);
  int closed = 0;
  {
    inputswitch keep(ctx);
    // closefile acts on the current input, so the stream has to be selected first; the surrounding
    // block limits the switch to these two calls.
    if (kvmod_ni()->select_file(ctx, k->stream) >= 0) closed = kvmod_ni()->closefile(ctx, F_INPUT);
  }
  k->status = closed != 0 ? -3 : -1;
  k->stream = 0;
  // Together with the zero stream this marks the object as unconnected, which holdsmodels also
  // looks for.
  k->node = kNoNode;
  return 0;
}

// Tries a normal disconnect first and kills only those instances that refuse while their channel
// is open. With three instances of which one refuses, one is killed, and the second pass finds the
// other two already disconnected.
void kavriendrun(kvexecctx *ctx, jobsctx *c) {
  int killed = 0;
  distmgr *mgr = jobslinkmgr();
  for (jobskavri *k = c->instances; k; k = k->next)
    if (kavridisconnect(ctx, c, k) != 0 && kavriconnected(k) && mgr && chnclosed(mgr, k->node) == 0) {
      killbranch(mgr, k->node);
      ++killed;
    }
  if (killed == 0) return;
  // One wait for all the kills together, giving the branches time to go down before the second
  // attempt.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (jobskavri *k = c->instances; k; k = k->next) kavridisconnect(ctx, c, k);
}

// ---- Routines ----

int jobsconnect(kvexecctx *ctx, void *cv) { return connectwith(ctx, cv, jobsargstr(ctx, 1)); }

// Mask 0x2 converts argument 1, the name, and leaves the Kavri in argument 0 alone.
int jobsconnecttext(kvexecctx *ctx, void *cv) { return jobstextform<jobsconnect, 2, 0x2>(ctx, cv); }

int jobsdisconnect(kvexecctx *ctx, void *cv) {
  jobskavri *k = argkavri(ctx, 0);
  if (!k) return kavrinotinit(ctx);
  // The message has already been given by kavridisconnect, so just the status is returned.
  if (kavridisconnect(ctx, jctx(cv), k) != 0) return kStFailed;
  return kvmod_done(ctx, 1);
}

int jobskill(kvexecctx *ctx, void *) {
  jobskavri *k = argkavri(ctx, 0);
  if (!k) return kavrinotinit(ctx);
  distmgr *mgr = jobslinkmgr();
  // The object keeps its node and stream, so a disconnect is still needed afterwards. An
  // unconnected or already closed instance is passed over without an error.
  if (kavriconnected(k) && mgr && chnclosed(mgr, k->node) == 0) killbranch(mgr, k->node);
  return kvmod_done(ctx, 1);
}

int jobskgetstatus(kvexecctx *ctx, void *) {
  jobskavri *k = argkavri(ctx, 0);
  if (!k) return kavrinotinit(ctx);
  distmgr *mgr = jobslinkmgr();
  // Live state of the channel while connected, otherwise what the last connect or disconnect left
  // behind.
  return kvmod_intresult(ctx, 1, kavriconnected(k) && mgr ? chnclosed(mgr, k->node) : k->status);
}

int jobskgetid(kvexecctx *ctx, void *) {
  jobskavri *k = argkavri(ctx, 0);
  if (!k) return kavrinotinit(ctx);
  // Also serves getnode, hence the node number; -1 stands for no connection.
  return kvmod_intresult(ctx, 1, kavriconnected(k) ? k->node : -1);
}

int jobsgetbanner(kvexecctx *ctx, void *) {
  jobskavri *k = argkavri(ctx, 0);
  if (!k) return kavrinotinit(ctx);
  std::string banner;
  if (kavriconnected(k)) {
    inputswitch keep(ctx);
    if (kvmod_ni()->select_file(ctx, k->stream) >= 0) {
      // Reading goes on from where the stream stands: connecting has already taken the answer
      // line, and lines read here are not seen again by a later call.
      for (int i = 0; i < kBannerLines; ++i) {
        const std::string line = readline(ctx);
        if (line.compare(0, 9, "filedesc:") != 0) continue;
        const size_t at = line.find("msg=");
        // The length follows "msg=", and atoi stops at the first character that is no digit.
        // Without that mark the length is 0 and the banner stays empty.
        const int length = at == std::string::npos ? 0 : std::atoi(line.c_str() + at + 4);
        if (length >= 1 && length <= kMaxBanner) {
          banner.resize(static_cast<size_t>(length));
          const int n = kvmod_ni()->read_bytes(ctx, banner.data(), static_cast<unsigned>(length));
          // Cut to what really arrived; an error leaves it empty.
          banner.resize(n > 0 ? static_cast<size_t>(n) : 0);
        }
        break;
      }
    }
  }
  // The argument is taken off before the result goes on, so the string ends up in its place.
  kvmod_top(ctx) -= 1;
  kvmod_pushstr(ctx, banner.c_str());
  return kStOk;
}

namespace {

// `nargs` is the number of arguments the calling form has to take off the stack. An instance that
// is not connected gives an empty string, not an error.
int sysinfo(kvexecctx *ctx, int nargs, int mask) {
  jobskavri *k = argkavri(ctx, 0);
  if (!k) return kavrinotinit(ctx);
  std::string text;
  distmgr *mgr = jobslinkmgr();
  if (kavriconnected(k) && mgr) {
    char reply[kSysInfoReply + 1];
    // The slot is given a buffer of this stack frame, so it has to be waited for and freed before
    // the function returns.
    distslot *slot = slotalloc(mgr, k->node, kSysInfoReply, reply);
    if (!slot) return kStFailed;
    // The mask travels as decimal text, terminator included: 32767 makes 6 bytes. A negative mask
    // is sent by its size, so -5 goes out as "5".
    const std::string payload = std::to_string(mask < 0 ? -mask : mask);
    sendquery(mgr, slot, kCodeCommand, kRmtSysInfo, static_cast<int>(payload.size() + 1), payload.c_str());
    const int state = slotwait(mgr, slot, 0);
    const int length = slotresult(mgr, slot, nullptr, nullptr);
    // Bounded by both the reported length and the buffer, so a reply without a terminator is not
    // read past its end.
    if (state == kReplyOk && length > 0) text.assign(reply, strnlen(reply, std::min(length, kSysInfoReply)));
    slotfree(mgr, slot);
  }
  kvmod_top(ctx) -= nargs;
  kvmod_pushstr(ctx, text.c_str());
  return kStOk;
}

}  // namespace

int jobsgetsysinfo1(kvexecctx *ctx, void *) { return sysinfo(ctx, 1, kAllButPid); }

int jobsgetsysinfo2(kvexecctx *ctx, void *) { return sysinfo(ctx, 2, jobsargint(ctx, 1)); }

// ---- Aliases ----

int jobssethostalias(kvexecctx *ctx, void *cv) {
  jobsctx *c = jctx(cv);
  const char *name = jobsargstr(ctx, 0);
  const char *value = jobsargstr(ctx, 1);
  if (!name || !*name) return jobserror(ctx, "JOBS: an alias must be a non-empty string.\n");
  // One search serves two ends: it finds an existing entry, or else the place where a new one
  // keeps the order.
  auto at = std::lower_bound(c->aliases.begin(), c->aliases.end(), std::string(name),
                             [](const auto &entry, const std::string &key) { return entry.first < key; });
  const bool exists = at != c->aliases.end() && at->first == name;
  try {
    // An empty value removes the alias; for a name that has none, nothing happens.
    if (!value || !*value) {
      if (exists) c->aliases.erase(at);
    } else if (exists) {
      at->second = value;
    } else {
      // With a and c present, b goes in between them. Appending instead would break the binary
      // searches.
      c->aliases.insert(at, {name, value});
    }
  } catch (const std::bad_alloc &) {
    // Turns a failed allocation into a module error instead of letting the exception run on into
    // the caller.
    return jobsnomemory(ctx);
  }
  return kvmod_done(ctx, 2);
}

int jobsgethostalias(kvexecctx *ctx, void *cv) {
  jobsctx *c = jctx(cv);
  const char *name = jobsargstr(ctx, 0);
  const char *result = "";
  if (name && *name) {
    // A name without an alias is its own answer; an empty name gives "".
    result = name;
    auto at = std::lower_bound(c->aliases.begin(), c->aliases.end(), std::string(name),
                               [](const auto &entry, const std::string &key) { return entry.first < key; });
    if (at != c->aliases.end() && at->first == name) result = at->second.c_str();
  }
  kvmod_top(ctx) -= 1;
  kvmod_pushstr(ctx, result);
  return kStOk;
}

int jobsclearaliases(kvexecctx *ctx, void *cv) {
  kavrifreealiases(jctx(cv));
  return kvmod_done(ctx, 0);
}

int jobsgetaliases(kvexecctx *ctx, void *cv) {
  jobsctx *c = jctx(cv);
  auto *list = static_cast<kvlist *>(kvmod_arg(ctx, 0).p);
  // The list is emptied first, so the result replaces its contents. A null list is refused before
  // the reset is tried.
  if (!list || kvmod_ni()->resetlist(ctx, list) != 0) return jobserror(ctx, "JOBS: List not valid.\n");
  // Names come out in ascending order, as they are stored; the values are fetched with
  // gethostalias.
  for (const auto &entry : c->aliases) {
    kvvalue v{};
    v.s = kvmod_ni()->regstring(ctx, entry.first.c_str());
    kvmod_ni()->addlistelt(ctx, list, KV_TYP_STRING, &v);
  }
  return kvmod_done(ctx, 1);
}

void kavrifreealiases(jobsctx *c) {
  c->aliases.clear();
  // clear alone keeps the capacity, so this asks for the memory to be given back as well.
  c->aliases.shrink_to_fit();
}

// ---- Detach ----

namespace {

// True while this process holds anything that ties it to other nodes' models.
bool holdsmodels(jobsctx *c) {
  for (jobsmodel *m = c->models; m; m = m->next)
    if (m->local || m->instance) return true;
  // An object that exists but was never connected, or was disconnected, does not count.
  for (jobskavri *k = c->instances; k; k = k->next)
    if (k->stream != 0 || k->node != kNoNode) return true;
  // One loaded model is allowed, two or more count as holding.
  int loaded = 0;
  for (kvmodel *m = KVDAgetnextmod(nullptr); m; m = KVDAgetnextmod(m)) ++loaded;
  return loaded > 1;
}

// True while files of a parent are open, or streams and queries of other nodes are in use.
bool usesparentfiles(distmgr *mgr) {
  // Asked first because it needs neither the lock nor a command to the link.
  if (rmtopenfiles() > 0) return true;
  distcount count{-1, 0, 0};
  std::unique_lock<distmutex> held(mgr->lock);
  // If the count cannot be had, the files count as in use, so the detach is refused rather than
  // risked.
  if (sendcmd(mgr, held, kCmdCountUse, reinterpret_cast<uint64_t>(&count)) != 0) return true;
  // One stream is tolerated here; jobsdetach deletes its own receiving stream after this check.
  return count.streams > 1 || count.slots > 0;
}

}  // namespace

int jobsdetach(kvexecctx *ctx, void *cv) {
  jobsctx *c = jctx(cv);
  if (jobs_state.restrictions & 0x40) return restricted(ctx);
  distmgr *mgr = jobslinkmgr();
  // Without a link, or as node 0, there is no parent to leave, and the call succeeds with nothing
  // done.
  if (!mgr || distownnum(mgr) == 0) return kvmod_done(ctx, 0);
  // Both refusals come before anything is changed, so a refused detach leaves the link and its
  // streams working.
  if (holdsmodels(c)) return jobserror(ctx, "JOBS: Detach not allowed when several models are loaded.\n");
  if (usesparentfiles(mgr)) return jobserror(ctx, "JOBS: Detach not allowed when files are open on a parent node.\n");
  if (c->recvstream > 0) {
    // The parent learns of the end while the link still stands; after the detach this event could
    // no longer reach it.
    if (c->parentstream > 0) jobspostnode(c->parentnode, c->parentstream, kEventEnd, -1);
    distdelstream(mgr, c->recvstream);
    // Zeroed so that nothing later is addressed to the former parent, and so that a second call
    // skips this block.
    c->jobid = c->parentnode = c->recvstream = c->parentstream = 0;
  }
  if (distdetachparent(mgr) != 0) return kStFailed;
  return kvmod_done(ctx, 0);
}
