// The node link of kvjobs: processes of one distributed run joined into a tree of
// numbered nodes (the root is 0) by channels, each a pair of file descriptors (two
// pipes or one socket) that carry frames. One manager per process holds the tables;
// its dispatcher thread is the only reader of the channels and polls them together
// with the command pipe (internal commands and the keepalive marker) and the
// keepalive timer. All state lives in the manager, so several managers can live in
// one process (the tests join them by socketpairs and pipes).
// Not for: remote instances, remote commands and forwarded streams (built on it).
#ifndef KVJOBS_DISTLINK_H
#define KVJOBS_DISTLINK_H

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kvplat_spawn.h"
#include "kvplat_thread.h"

// ---- Locks -------------------------------------------------------------------------

// The mutex of a manager's tables and of a channel. Debug builds note which thread holds
// it, so that the functions below that require it held (or take it themselves) assert
// their rule where they begin; release builds keep a plain mutex.
class distmutex {
 public:
  void lock() {
    m_.lock();
    note(std::this_thread::get_id());
  }
  bool try_lock() {
    if (!m_.try_lock()) return false;
    note(std::this_thread::get_id());
    return true;
  }
  void unlock() {
    note(std::thread::id());
    m_.unlock();
  }
  // Whether the calling thread holds it; release builds do not know (true).
  bool heldhere() const {
#ifndef NDEBUG
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
#else
    return true;
#endif
  }
  // Whether the calling thread does not hold it; release builds do not know (true).
  bool notheldhere() const {
#ifndef NDEBUG
    return !heldhere();
#else
    return true;
#endif
  }

 private:
  void note([[maybe_unused]] std::thread::id owner) {
#ifndef NDEBUG
    owner_.store(owner, std::memory_order_relaxed);
#endif
  }
  std::mutex m_;
#ifndef NDEBUG
  std::atomic<std::thread::id> owner_{};
#endif
};

// ---- Frames ------------------------------------------------------------------------

inline constexpr std::size_t kFrameHeaderSize = 12;
inline constexpr int kMaxPayload = 65535;
inline constexpr uint16_t kNodeUnnumbered = 65535;  // also a free node entry
inline constexpr uint16_t kNodeReserved = 65534;    // reserved by the root for an attach
inline constexpr uint16_t kNoSlot = 65535;          // no reply wanted
inline constexpr uint16_t kCodeCommand = 0;
inline constexpr uint16_t kCodeLastStream = 32767;
inline constexpr uint16_t kCodeSystem = 65534;
inline constexpr uint16_t kCodeReply = 65535;

// System message numbers.
enum distsysmsg : uint16_t {
  kSysNumberRequest = 0,
  kSysNumberRelease = 1,
  kSysSetNumber = 2,
  kSysKeepalive = 3,
  kSysPing = 4,
  kSysKill = 65534,
  kSysDetach = 65535,
};

// Reply statuses.
inline constexpr int kReplyOk = 3;
inline constexpr int kReplyNumber = 4;
inline constexpr int kReplyError = -1;
inline constexpr int kReplyUnreachable = -2;

// The six header fields in host order.
struct distheader {
  uint16_t source, destination, slot, code, argument, length;
};

// Wire form: each field most significant byte first.
void distencode(const distheader &h, unsigned char out[kFrameHeaderSize]);
distheader distdecode(const unsigned char in[kFrameHeaderSize]);
// A reply's argument read as the signed status (65535 is -1).
inline int replystatus(uint16_t argument) { return static_cast<int16_t>(argument); }

// ---- Records -----------------------------------------------------------------------

struct distmgr;
struct distchannel;

// A received frame as handlers see it, in host order. The payload belongs to the
// dispatcher (valid during the call) and always has room for a NUL behind the data.
struct distmsg {
  uint16_t source, destination, slot, code;
  int16_t argument;
  uint16_t length;
  char *payload;
  int32_t capacity;
  distchannel *channel;  // leads back to the source; null when the source is unknown
};

// Stream and command handlers: the message, or distmsgstart() once when the dispatcher
// starts, or distmsgclosed() when the stream is closed.
using disthandler = void (*)(distmgr *, void *data, distmsg *msg);
inline distmsg *distmsgstart() { return nullptr; }
inline distmsg *distmsgclosed() { return reinterpret_cast<distmsg *>(1); }

inline constexpr uint32_t kChannelSocket = 1;  // flags bit 0: both handles are one socket

// Bytes a channel may hold for a peer that does not read before the peer counts as lost:
// sixty-odd frames of the largest size.
inline constexpr std::size_t kMaxQueuedBytes = std::size_t{4} << 20;
// The capacity asked for the pipes of a pipe channel (the system may give less).
inline constexpr int kChannelPipeBytes = 1 << 20;
// The short frames a holding channel gathers before it sends them, and the most bytes a
// frame may have to be held.
inline constexpr uint32_t kHeldFrames = 4;
inline constexpr int kHeldFrameBytes = 256;

struct distchannel {
  int32_t use = 0;                  // node entries through it plus holds (manager lock)
  std::atomic<uint32_t> closed{0};  // lost: nothing is written any more
  int readfd = -1, writefd = -1;
  uint32_t firstnode = kNodeUnnumbered;
  uint32_t flags = 0;
  distmutex lock;  // one whole frame at a time; the outgoing queue
  distchannel *next = nullptr;
  // Writes never block: frames wait here until the peer takes them, and the dispatcher
  // of the owning manager sends the rest when the descriptor becomes writable. A channel
  // without an owner (no dispatcher to finish its writes) writes each frame whole.
  distmgr *owner = nullptr;
  // The write end is a non-blocking pipe: a frame's body may go onto it as pages moved in
  // the kernel (chnwritefile), never waiting for the peer.
  bool splicewrite = false;
  // While the dispatcher takes a round of frames from this channel, the short frames it
  // writes here itself (replies) wait in the queue and go several in one write: each
  // write wakes the peer, which costs more than the few bytes (kHeldFrames at most wait).
  bool holding = false;
  uint32_t heldframes = 0;
  std::vector<char> outq;  // accepted bytes; those before outhead are sent
  std::size_t outhead = 0;
  std::atomic<std::size_t> queued{0};     // bytes still to send (read without the lock)
  std::atomic<uint32_t> stalledsince{0};  // tick of the last progress while bytes wait
};

struct distnode {
  int32_t refs = 0;
  uint16_t number = kNodeUnnumbered;  // the index when in use
  uint16_t route = 0;                 // 1: reached through another node's channel
  distchannel *channel = nullptr;
  // Callback names (the part after "cb:") this process handed to the node in its
  // commands: the only callbacks here that the node may open. A number given to another
  // node starts with none.
  std::vector<std::string> handed;
};

struct diststream {
  uint32_t node = kNodeUnnumbered;  // owner; unnumbered marks a free entry
  disthandler handler = nullptr;
  void *data = nullptr;
  // A disk file the handler writes the large bodies of its owner's frames to (-1: none):
  // the dispatcher may leave such a body in the kernel for distsinkbody to move.
  int sinkfd = -1;
};

// Query slot states besides reply statuses.
enum distslotstate : int32_t {
  kSlotFree = 0,
  kSlotSending = 1,
  kSlotWaiting = 2,
  kSlotReady = 3,
  kSlotInCallback = 5,
  kSlotReleaseAfterCallback = 6,
  kSlotWriteFailed = -1,
  kSlotLost = -2,
};

struct distslot;
using distslotcb = void (*)(distmgr *, distslot *, void *data, int status);

struct distslot {
  uint16_t index = 0;
  uint16_t destination = kNodeUnnumbered;
  distchannel *channel = nullptr;
  kvplat::AutoResetEvent event;
  distslotcb callback = nullptr;
  void *cbdata = nullptr;
  std::atomic<int32_t> state{kSlotFree};
  int32_t replylength = 0;
  int32_t bufsize = 0;  // > 0 the caller's buffer; < 0 owned, of -bufsize bytes; 0 none
  char *buffer = nullptr;
};

// A queued command: its leading message has the layout handlers read.
struct distqrec {
  distmsg msg;
  distqrec *next;
  int32_t standard;  // recycled through the free list
};
inline constexpr int kQueueRecordBytes = 2048;
// The least a received message's buffer holds, which handlers may count on.
inline constexpr int kMessageBufferBytes = 8192;

// A reply sent after its handler returned (a forwarded write that waited for a memory
// pipe, a read that waited for a memory block): the request's header with its channel,
// held until the reply is sent or dropped. Trivially copyable, so that the drivers keep
// it as bytes.
struct distlater {
  distmgr *mgr;
  distmsg msg;  // no payload
};
// One reply waiting for the dispatcher (send false: only the hold to release).
struct distlaterrec {
  distlater to;
  bool send;
  int status;
  std::vector<char> payload;
};

// One dispatcher entry: the command pipe (entry 0) or a channel, with the frame being
// read from it so far (reads never block: a slow peer never holds up the others).
struct distwait {
  int fd = -1;
  distchannel *channel = nullptr;
  unsigned char header[kFrameHeaderSize] = {};
  std::size_t headerfill = 0;
  // The body is read straight into a buffer that becomes the message handlers see (the
  // two change places once a frame is whole), so that no frame is copied on arrival.
  std::unique_ptr<char[]> body;
  std::size_t bodycapacity = 0;  // always room for a NUL behind the body
  std::size_t bodylength = 0;
  std::size_t bodyfill = 0;
  int known = 0;  // bytes the descriptor was found to hold beyond what was read since
  bool inbody = false;
  uint32_t lastactivity = 0;
  uint32_t keepalive = 1;
  bool lost = false;  // marked by keepalive; closed in the same round
};

struct distmgr {
  // Read by any thread (log lines, queries); changed by the dispatcher.
  std::atomic<uint32_t> detached{0};
  std::atomic<uint16_t> ownnum{kNodeUnnumbered}, parentnum{kNodeUnnumbered};
  int cmdread = -1, cmdwrite = -1;  // the command pipe
  distmutex lock;                   // the manager lock: every table below
  distchannel *channels = nullptr;
  int32_t channelcount = 0;
  std::vector<distnode> nodes;
  std::vector<distslot *> slots;
  int32_t slotsused = 0, slotsfree = 0;
  std::mutex queuelock;
  kvplat::AutoResetEvent queueevent;
  distqrec *queuefree = nullptr, *queuehead = nullptr, *queuetail = nullptr;
  std::thread dispatcher;  // the root's dispatcher thread
  std::thread queuemgr;
  disthandler cmdhandler = nullptr;  // the queue manager's copy of stream entry 0
  void *cmddata = nullptr;
  std::vector<diststream> streams;
  // Keepalive (katick and changetimer under kalock).
  std::mutex kalock;
  int timerfd = -1;
  std::atomic<uint32_t> tick{0};
  uint32_t period = 60, tolerance = 2, nextmarker = 0, ticksperperiod = 4, silencelimit = 8;
  // The dispatcher's data while it runs.
  distmsg *current = nullptr;
  std::atomic<bool> running{false};
  std::thread::id dispatcherid;
  std::vector<distwait> *waits = nullptr;
  distchannel *parentchn = nullptr;    // an instance's channel to its parent
  kvplat::AutoResetEvent started;      // the dispatcher runs (or could not start)
  std::vector<distchannel *> retired;  // unlinked by other threads, freed by the dispatcher
  std::vector<int> closingnodes;       // deleted by other threads: their streams to close
  bool stop = false;                   // internal command 6, or the parent channel is gone
  bool failed = false;                 // an internal error ended the dispatcher
  std::atomic<bool> flushwake{false};  // a wake for queued writes is in the command pipe
  // Later replies for the dispatcher to send. The lock is taken under any other lock of
  // the module (the memory drivers' locks among them) and no lock is taken under it.
  std::mutex laterlock;
  std::vector<distlaterrec> later;
  // The dispatcher's pipe that carries a served file's pages onto a channel (made with the
  // first such reply; both ends -1 before).
  int relay[2] = {-1, -1};
  int parkedbody = 0;  // bytes of the current message's body waiting in the relay
};

// Values written into the command pipe besides internal command record addresses.
inline constexpr uint64_t kCmdPipeTick = 1;  // the keepalive marker
inline constexpr uint64_t kCmdPipeWake = 2;  // retired channels and closing nodes to see to

// ---- Log ---------------------------------------------------------------------------

using distlogcb = void (*)(int zero, void *data, const char *text, int length);
inline constexpr int kLogLineSize = 2048;
void distsetloglevel(int level);
int distloglevel();
void distsetlogcb(void *data, distlogcb callback);
// A line is written when level is below the verbosity. mgr may be null.
void distlog(int level, const distmgr *mgr, const char *format, ...) __attribute__((format(printf, 3, 4)));
// The system's text for err as a level-0 line.
void distlogerror(const distmgr *mgr, int err);
// The line distlog writes (for tests): prefix and text cut to the line size.
int distformat(char *line, const distmgr *mgr, const char *format, va_list args);

// ---- Tables (distmgr.cpp); REQUIRES: the manager lock unless said otherwise ------------

distmgr *distnew(disthandler handler, void *data);
void distfree(distmgr *mgr);
distchannel *addchannel(distmgr *mgr, int readfd, int writefd, uint32_t flags);
int delchannel(distmgr *mgr, distchannel *chn);
int regnode(distmgr *mgr, int node, distchannel *chn);
int addroute(distmgr *mgr, int node, distchannel *chn);
int delnode(distmgr *mgr, int node);
int delroute(distmgr *mgr, int node);
int newnodenum(distmgr *mgr);  // takes the lock
void freenodenum(distmgr *mgr, int node);
int addstream(distmgr *mgr, const diststream &desc);      // dispatcher thread
int delstream(distmgr *mgr, int number);                  // dispatcher thread
void delnodestreams(distmgr *mgr, int node);              // dispatcher thread
int distaddstream(distmgr *mgr, const diststream &desc);  // any thread; takes the lock
int distdelstream(distmgr *mgr, int number);              // any thread; takes the lock
// REQUIRES: the channel lock. Bytes accepted (12 + length) or -1. The frame goes out at
// once as far as the peer takes it, the rest is queued for the dispatcher; a failed
// connection, or a peer whose queue would pass kMaxQueuedBytes, marks the channel closed
// (the dispatcher then closes it as lost) and gives -1.
int chnwrite(distchannel *chn, const distheader &h, const void *payload, int length);
// While one lives, the first pipe write of a channel in the calling thread blocks
// SIGPIPE until it ends (a write to a pipe whose reader has gone fails with EPIPE) and
// later writes skip guarding each frame on their own: the dispatcher holds one for every
// round it is awake, so that several frames of a round do not each pay four system calls
// for the mask. Programs started meanwhile through kvplat's spawn get a clear mask.
class distpipehold {
 public:
  distpipehold();
  ~distpipehold();
  distpipehold(const distpipehold &) = delete;
  distpipehold &operator=(const distpipehold &) = delete;
  void block();  // SIGPIPE blocked from here on (once)

 private:
  std::optional<kvplat::SigpipeGuard> guard_;
  distpipehold *outer_;
};
// REQUIRES: the channel lock. A frame whose body is the next bytes of the disk file fd,
// as one read of at most `most` bytes gives them (fewer only at the file's end), with
// h.length set to their count: the body's length, -1 when the file could not be read
// (nothing written), -2 when the channel failed (marked closed, as chnwrite). On a
// channel that may splice with nothing queued, the file's pages go through `relay` (an
// empty non-blocking pipe, or -1 for none) onto the channel without being copied; what
// the peer does not take at once is read back out of the relay into the queue. `spare`
// holds `most` bytes: the body whenever it is read rather than moved. Moved pages are the
// file's own until the peer reads them: bytes rewritten meanwhile arrive rewritten, as
// with a reader racing a writer of the file.
int chnwritefile(distchannel *chn, distheader h, int fd, int most, char *spare, int relay[2]);
// REQUIRES: the channel lock. As chnwrite, for a frame laid out whole in the caller's
// memory: `frame` has kFrameHeaderSize bytes of room (the header is written there) and
// then the body. On a pipe channel with nothing queued the frame's pages go onto the pipe
// by reference rather than copied (vmsplice): the caller leaves those bytes untouched
// until the peer has answered the frame, which it does only after reading it, and never
// gives them back to the allocator while the peer might still read them (unmapped pages
// stay the pipe's). What the pipe does not take at once is copied into the queue.
int chnwritepinned(distchannel *chn, const distheader &h, char *frame, int length);
// Whether chnwritepinned hands a frame of `length` bytes to the channel by reference when
// nothing is queued: a pipe, and a body longer than a held frame (a short one costs less
// copied, and may be one the dispatcher holds). The channel's kind is fixed when made.
inline bool chnpinnable(const distchannel *chn, int length) { return chn->splicewrite && length > kHeldFrameBytes; }
// The dispatcher's relay pipe, made on first use: false when there is none.
bool distrelay(distmgr *mgr);
// Dispatcher thread: the body of the frame whose header was just read from the channel's
// read end `fd`, `length` bytes the descriptor holds, moved into the empty relay without
// being copied. All of it: `length` (the body is parked until distsinkbody or
// distunpark). Else what was moved is read back into `into` and its count is returned
// (the caller reads the rest as usual): 0 when the relay cannot take it.
int distpark(distmgr *mgr, int fd, int length, char *into);
// Dispatcher thread, from a stream handler: the current message's body written whole to
// the disk file fd, moved from the relay when it was parked there, else from the payload.
// The body's length, or -1 when the file did not take it all.
int distsinkbody(distmgr *mgr, distmsg *msg, int fd);
// Dispatcher thread: a parked body that no handler took goes (the relay is empty after).
void distunpark(distmgr *mgr);
// REQUIRES: the channel lock. Ends the channel's holding: what it held goes out now (as
// far as the peer takes it; the dispatcher sends the rest).
void chnrelease(distchannel *chn);
// REQUIRES: the channel lock. Sends queued bytes without blocking: false when the
// connection failed (the channel is then marked closed).
bool chnflush(distchannel *chn);
// True when bytes have waited for the peer more than `limit` ticks at tick `now`.
bool chnstalled(const distchannel *chn, uint32_t now, uint32_t limit);
int distownnum(distmgr *mgr);
int distparentnum(distmgr *mgr);
int distnodecount(distmgr *mgr);
int distdetached(distmgr *mgr);
int chnclosed(distmgr *mgr, int node);  // takes the lock
int countuse(distmgr *mgr, int node, int *streams, int *slots);
int ensureroute(distmgr *mgr, int node);
// The entry of node when it is in use with that number, else null.
distnode *distfindnode(distmgr *mgr, int node);
// A callback name handed to a node, and whether a node was handed one (take the lock).
void distnotehanded(distmgr *mgr, int node, const std::string &name);
bool distwashanded(distmgr *mgr, int node, const std::string &name);
bool indispatcher(const distmgr *mgr);

// ---- Dispatcher (distdisp.cpp) ---------------------------------------------------------

distmgr *startroot(disthandler handler, void *data);
int runchild(int readfd, int writefd, uint32_t flags, disthandler handler, void *data);
// runchild in two steps: the manager of an instance joined to its parent by the channel,
// then its dispatcher in the calling thread until the link ends (0; -1 when an internal
// error ended it). runchildmgr frees the manager.
distmgr *newchild(int readfd, int writefd, uint32_t flags, disthandler handler, void *data);
int runchildmgr(distmgr *mgr);
void stopmgr(distmgr *mgr);
// Runs the dispatcher in the calling thread: 0 when it ended normally, 2 when it could not
// start or an internal error ended it.
int dispatch(distmgr *mgr);
// Internal commands; sendcmd REQUIRES the lock (held by `held`), releases it while it waits.
enum distcmd : uint32_t {
  kCmdAddChannel = 1,
  kCmdRemoveChannel = 2,
  kCmdAddStream = 3,
  kCmdDelStream = 4,
  kCmdDelNodeStreams = 5,
  kCmdStop = 6,
  kCmdChangeTimer = 7,
  kCmdNoKeepalive = 8,
  kCmdDetachParent = 9,
  kCmdCountUse = 10,
  kCmdEnsureRoute = 11,
};
// The argument of kCmdCountUse.
struct distcount {
  int node, streams, slots;
};
int sendcmd(distmgr *mgr, std::unique_lock<distmutex> &held, uint32_t command, uint64_t argument);
int setkeepalive(distmgr *mgr, int tolerance, int period);  // takes the lock
void getkeepalive(distmgr *mgr, int *tolerance, int *period);
int changetimer(distmgr *mgr, int period, int tolerance);  // dispatcher thread
// One timer tick: counts it and, when a marker is due, writes the marker into the
// command pipe. True when a marker was written. Any thread.
bool katick(distmgr *mgr);
// Seconds between ticks (0: keepalive off).
int katickseconds(distmgr *mgr);
int attachnode(distmgr *mgr, int readfd, int writefd, uint32_t flags);
int detachbranch(distmgr *mgr, int node);
int killbranch(distmgr *mgr, int node);
int distdetachparent(distmgr *mgr);
// Strict decimal: digits only, no sign, the whole text, at most `max`. -1 otherwise.
long distparsenum(const char *text, std::size_t length, long max);
// "tolerance/period" with a digit after the slash; false when malformed.
bool distparsekeepalive(const char *text, std::size_t length, int *tolerance, int *period);

// ---- Query slots, replies and the command queue (distslot.cpp) -------------------------

distslot *slotalloc(distmgr *mgr, int node, int bufsize, char *buffer);  // takes the lock
void slotsetcb(distmgr *mgr, distslot *slot, distslotcb callback, void *data);
int sendquery(distmgr *mgr, distslot *slot, uint16_t code, uint16_t argument, int length, const void *payload);
// sendquery of a frame laid out whole in the caller's memory, as chnwritepinned takes it:
// the bytes stay untouched until the slot has its answer.
int sendquerypinned(distmgr *mgr, distslot *slot, uint16_t code, uint16_t argument, int length, char *frame);
// Whether sendquerypinned would hand a frame of `length` bytes to the slot's channel by
// reference: only then is laying the bytes out in a frame of the caller's worth a copy.
bool slotpins(const distslot *slot, int length);
int slotwait(distmgr *mgr, distslot *slot, int seconds);
int slotresult(distmgr *mgr, distslot *slot, char **buffer, int *capacity);
int slotfree(distmgr *mgr, distslot *slot);
int sendreply(distmgr *mgr, const distmsg *msg, int status, int length, const void *payload);
// Dispatcher thread: the reply kReplyOk to the current message whose body is the next
// bytes (at most `most`, the message's payload reserved for them) of the disk file fd,
// moved in the kernel where the channel allows (chnwritefile): the bytes on the wire are
// those of a read into the payload and sendreply. The body's length, or -1 when the file
// could not be read (nothing sent: the caller answers the failure).
int sendreplyfile(distmgr *mgr, distmsg *msg, int fd, int most);
int sendrmtcmd(distmgr *mgr, int node, uint16_t number, int length, const void *payload);
int msgreserve(distmgr *mgr, distmsg *msg, int size);
// Later replies. distkeepreply (dispatcher thread, no lock held) holds the request's
// channel: false when the request has none. Then exactly one of distlatereply and
// distlaterdrop, from any thread and under any lock of the drivers: the reply, or only
// the release, is queued for the dispatcher, which sends it (sendlatereplies) after the
// current frame or when woken.
bool distkeepreply(distmgr *mgr, const distmsg *msg, distlater *later);
void distlatereply(const distlater &later, int status, const void *payload, int length);
void distlaterdrop(const distlater &later);
void sendlatereplies(distmgr *mgr);  // dispatcher thread, no lock held
// Dispatcher side: a reply frame for `slot` (already checked) with the message. A slot
// that owns its buffer takes a large reply's own buffer instead of a copy (the message
// gets another).
void deliverreply(distmgr *mgr, distslot *slot, distmsg *msg);
// The buffer a slot owns, handed to the caller (to free with delete[]): null when it has
// none. The slot's reply length stays; the slot has no buffer afterwards.
char *slottakebuffer(distmgr *mgr, distslot *slot);
// The slot a reply names when it exists, is in use and waits on `source`; else null.
distslot *findreplyslot(distmgr *mgr, int index, int source);
void releaseslot(distmgr *mgr, distslot *slot);  // REQUIRES: the manager lock
// Fails the slots waiting on a lost channel.
void failchannelslots(distmgr *mgr, distchannel *chn);
// Queues a command frame for the queue manager: false when memory ran out.
bool queuecommand(distmgr *mgr, const distmsg *msg);
bool startqueuemgr(distmgr *mgr);
void stopqueuemgr(distmgr *mgr);
void freequeue(distmgr *mgr);
// Payload capacity of a queue record for length bytes.
int queuecapacity(int length);

#endif
