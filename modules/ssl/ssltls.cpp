// TLS sessions on connected sockets (entries 0 to 9 and 20 to 23 of the published table):
// a server context and its accepted sessions, client sessions that check the server's
// certificate and name, reads and writes with a deadline, and closing. The settings come
// from the run's https_ parameters when the model uses kvssl. TLS 1.2 is the oldest
// version either side speaks, and a socket never raises SIGPIPE in the host.
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "kvnls.h"
#include "sslbim.h"
#include "ssldrv.h"
#include "sslkeys.h"

// Runs TLS over sockets that the caller has already connected. A server session holds just a
// context, an accepted session just an SSL, and a client session both, so freesession() can
// release whichever parts exist. Each SSL reaches its socket through the custom BIO set by
// attachsocket(), whose retry flags let retrying() learn when to wait and for what. Client
// connects, reads and writes go through that loop, while accepting calls OpenSSL directly.
// Protocol limits, CA certificates and key pairs are put in the context before the SSL is made
// from it, and setup errors go to the caller's buffer through errorsink. A failed connect or
// accept leaves the socket open; ssltlsclose() is what closes it.
struct sslsession {
  SSL_CTX *context;  // owned unless the session was accepted
  SSL *ssl;
};

namespace {

constexpr long kNoSsl3 = 0x2000000L;
constexpr int kFileNameEncoding = -3;
constexpr const char *kCaBundle = "ca-bundle.crt";
constexpr const char *kServerKey = "server.key";
constexpr const char *kServerCrt = "server.crt";

// ---- Error texts in the caller's buffer ----

struct errorsink {
  char *buffer;
  int size;

  void raw(const char *format, ...) __attribute__((format(printf, 2, 3))) {
    // A caller that wants no message may pass a null buffer or a size of zero or less.
    if (!buffer || size <= 0) return;
    va_list args;
    va_start(args, format);
    // A long text is cut but still terminated: with size 8, "handshake failed" is left as
    // "handsha".
    std::vsnprintf(buffer, static_cast<size_t>(size), format, args);
    va_end(args);
  }
  // The translated text goes through "%s" so that a percent sign in it is not read as a
  // conversion.
  void text(const char *text) { raw("%s", kvmod_gettext(ssl_messages, text)); }
  // Here the translation itself is the format, so it must keep exactly the one %s of the original
  // message.
  void named(const char *format, const char *name) { raw(kvmod_gettext(ssl_messages, format), name ? name : ""); }
  void clear() { raw("%s", ""); }
};

// OpenSSL's reason for a failed handshake, then the queue cleared.
void handshakeerror(errorsink *err) {
  // Takes the oldest queued error, usually the root cause. The queue belongs to the thread, not to
  // the session, so what remains is cleared below; otherwise a later operation could report this
  // failure as its own.
  const unsigned long code = ERR_get_error();
  if (code == 0) {
    err->text("handshake failed");
  } else if (const char *reason = ERR_reason_error_string(code)) {
    err->raw("%s", reason);
  } else {
    const long number = static_cast<long>(code);
    err->raw("code %d", static_cast<int>(number < 0 ? number & 0x7fffffffL : number & 0x7fffffL));
  }
  ERR_clear_error();
}

// ---- A socket BIO that sends without SIGPIPE ----

int sockwrite(BIO *b, const char *data, int length) {
  const ssize_t n = send(BIO_get_fd(b, nullptr), data, static_cast<size_t>(length), MSG_NOSIGNAL);
  BIO_clear_retry_flags(b);
  // These flags are what makes SSL_get_error() answer "want write" instead of a fatal error, so
  // retrying() depends on them. They are cleared first because a flag left from an earlier call
  // would turn a real failure into an endless retry.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int sockread(BIO *b, char *data, int length) {
  const ssize_t n = recv(BIO_get_fd(b, nullptr), data, static_cast<size_t>(length), 0);
  BIO_clear_retry_flags(b);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  // An orderly end of the stream is remembered in its own flag, which BIO_CTRL_EOF reports;
  // clearing the retry flags does not remove it.
  if (n == 0) BIO_set_flags(b, BIO_FLAGS_IN_EOF);
  return static_cast<int>(n);
}

int sockputs(BIO *b, const char *text) { return sockwrite(b, text, static_cast<int>(std::strlen(text))); }

// Answers the control calls that OpenSSL's macros turn into: BIO_set_fd() arrives as BIO_C_SET_FD
// with a pointer to the descriptor, and BIO_get_fd() as BIO_C_GET_FD. An unsupported command gives
// 0.
long sockctrl(BIO *b, int command, long number, void *pointer) {
  switch (command) {
    case BIO_C_SET_FD:
      // The descriptor is kept as an integer inside the data pointer, so there is nothing to
      // allocate or free with the BIO.
      BIO_set_data(b, reinterpret_cast<void *>(static_cast<intptr_t>(*static_cast<int *>(pointer))));
      BIO_set_shutdown(b, static_cast<int>(number));
      // OpenSSL refuses reads and writes on a BIO that is not marked as initialised, so this comes
      // once the descriptor is in place.
      BIO_set_init(b, 1);
      return 1;
    case BIO_C_GET_FD: {
      if (!BIO_get_init(b)) return -1;
      const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
      if (pointer) *static_cast<int *>(pointer) = fd;
      return fd;
    }
    case BIO_CTRL_GET_CLOSE:
      return BIO_get_shutdown(b);
    case BIO_CTRL_SET_CLOSE:
      BIO_set_shutdown(b, static_cast<int>(number));
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0;
    case BIO_CTRL_DUP:
    case BIO_CTRL_FLUSH:
      // Nothing is buffered here, but a flush must still report success: the handshake flushes its
      // output and takes 0 as a failure.
      return 1;
    default:
      return 0;
  }
}

int sockcreate(BIO *b) {
  // The BIO stays uninitialised until BIO_C_SET_FD, and a query for the descriptor gives -1 until
  // then.
  BIO_set_data(b, reinterpret_cast<void *>(static_cast<intptr_t>(-1)));
  return 1;
}

// The socket stays open: entry 4 closes it.
int sockdestroy(BIO *) { return 1; }

bool attachsocket(SSL *ssl, int fd) {
  // Without the shared socket method no BIO can be made, and the session fails here.
  BIO *b = ssl_state.socketmethod ? BIO_new(ssl_state.socketmethod) : nullptr;
  if (!b) return false;
  BIO_set_fd(b, fd, BIO_NOCLOSE);
  // The same BIO serves both directions. The SSL takes over the single reference, so SSL_free()
  // releases it and the caller must not.
  SSL_set_bio(ssl, b, b);
  return true;
}

// ---- Waiting with a deadline ----

// Milliseconds poll may wait: forever without a deadline, none once it is past.
int polltimeout(int64_t deadline) {
  // The deadline is an absolute time in seconds, not a duration. With the clock at 1000, a
  // deadline of 1005 gives 5000 ms, 1000 gives 0, and 0 gives -1, which poll takes as no limit.
  if (deadline <= 0) return -1;
  const int64_t left = deadline - static_cast<int64_t>(std::time(nullptr));
  if (left <= 0) return 0;
  // Limits the wait before multiplying: above 2147483 seconds the product would no longer fit an
  // int.
  return left > INT_MAX / 1000 ? INT_MAX : static_cast<int>(left * 1000);
}

// Waits until the socket can be read (or written): false on a timeout or a failed wait.
bool waitsocket(int fd, bool forwrite, int64_t deadline) {
  pollfd p{fd, static_cast<short>(forwrite ? POLLOUT : POLLIN), 0};
  for (;;) {
    // The timeout is worked out again on each round, so signals that interrupt the wait cannot
    // push the deadline back. A hangup or socket error also counts as ready, and the next SSL call
    // then finds it.
    const int r = poll(&p, 1, polltimeout(deadline));
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

// A deadline can only hold while the socket does not block: its own mode is put back
// after the call.
class nonblocking {
 public:
  // Without a deadline fd_ becomes -1 and the object does nothing, leaving the socket in whatever
  // mode the caller chose.
  nonblocking(int fd, int64_t deadline) : fd_(deadline > 0 ? fd : -1) {
    if (fd_ < 0) return;
    flags_ = fcntl(fd_, F_GETFL);
    if (flags_ >= 0 && !(flags_ & O_NONBLOCK)) fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
  }
  ~nonblocking() {
    // Repeats the constructor's test, so a socket that was already non-blocking, or whose flags
    // could not be read, is left alone.
    if (fd_ >= 0 && flags_ >= 0 && !(flags_ & O_NONBLOCK)) fcntl(fd_, F_SETFL, flags_);
  }
  nonblocking(const nonblocking &) = delete;
  nonblocking &operator=(const nonblocking &) = delete;

 private:
  int fd_;
  int flags_ = -1;
};

// Runs an SSL operation until it gives a result that is not negative, waiting on the
// socket as OpenSSL asks: its result, or -1.
template <class Op>
int retrying(SSL *ssl, int64_t deadline, Op op) {
  const int fd = SSL_get_fd(ssl);
  // Lives for the whole loop: the mode must hold across every retry and is put back on each
  // return.
  nonblocking mode(fd, deadline);
  for (;;) {
    const int r = op();
    if (r >= 0) return r;
    // Must directly follow the operation, since OpenSSL judges the result by the state that call
    // left behind.
    const int reason = SSL_get_error(ssl, r);
    // The direction comes from OpenSSL, not from the operation: a read may need the socket
    // writable and a write may need it readable, for instance during a handshake.
    if ((reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE) ||
        !waitsocket(fd, reason == SSL_ERROR_WANT_WRITE, deadline))
      return -1;
  }
}

// ---- Contexts ----

sslsession *newsession(errorsink *err) {
  auto *s = new (std::nothrow) sslsession{};
  if (!s) err->text("out of memory");
  return s;
}

// Both OpenSSL free functions accept null, so half-built sessions can be passed here. An SSL holds
// its own reference to its context, so accepted sessions outlive the server session they came
// from. The socket is left open.
void freesession(sslsession *s) {
  if (!s) return;
  SSL_free(s->ssl);
  SSL_CTX_free(s->context);
  ERR_clear_error();
  delete s;
}

// The directory and name are joined as they are, so dir must already end in a separator. An empty
// result means that no directory is set, and callers treat it as a missing file.
std::string dirfile(const char *name) { return ssl_state.dir.empty() ? std::string() : ssl_state.dir + name; }

// TLS 1.2 at least and the cipher list of the run. A client that checks the server
// leaves anonymous suites out: they prove nothing about the peer.
bool setprotocol(SSL_CTX *tls, const sslcontext *c, bool checkpeer, errorsink *err) {
  SSL_CTX_set_options(tls, kNoSsl3);
  const char *ciphers = c && c->ciphers && *c->ciphers ? c->ciphers : kSslDefaultCiphers;
  // A list "HIGH" becomes "HIGH:!aNULL" for a checking client. The "!" removes those suites for
  // good, even if the run's list names them. The error text shows the list without this addition.
  const std::string list = checkpeer ? std::string(ciphers) + ":!aNULL" : std::string(ciphers);
  if (SSL_CTX_set_min_proto_version(tls, TLS1_2_VERSION) != 1 || SSL_CTX_set_cipher_list(tls, list.c_str()) != 1) {
    err->named("failed to set ciphers to `%s'", ciphers);
    return false;
  }
  return true;
}

// Uses the run's CA file or the default one in the SSL directory. With neither a name nor a
// directory the file name is empty and loading fails, so the peer check is not silently dropped.
bool loadcabundle(SSL_CTX *tls, const sslcontext *c, errorsink *err) {
  const bool named = c && c->cacerts && *c->cacerts;
  const std::string file = named ? std::string(c->cacerts) : dirfile(kCaBundle);
  int length = 0;
  const char *system = file.empty() ? nullptr
                                    : static_cast<const char *>(QNLSconvstrto(kFileNameEncoding, file.c_str(),
                                                                              static_cast<int>(file.size()), &length));
  if (!system || SSL_CTX_load_verify_locations(tls, system, nullptr) != 1) {
    err->named("could not load certificates from `%s'", named ? c->cacerts : kCaBundle);
    return false;
  }
  return true;
}

// Reads the first certificate in the PEM file; the caller owns the result. Null covers both a file
// that will not open and one that does not parse.
X509 *readcertificate(kvexecctx *ctx, const std::string &name) {
  sslbioptr b(sslopenbio(ctx, F_SILENT, name.c_str()));
  return b ? PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr) : nullptr;
}

// Loads a key and its certificate into the context and checks that they belong together.
bool usekeypair(kvexecctx *ctx, SSL_CTX *tls, const char *keyname, const char *keydefault, const std::string &crtfile,
                const char *crtshown, bool server, errorsink *err) {
  // The context takes its own references to the key and the certificate, so the local ones are
  // released here whether or not loading succeeds.
  sslpkeyptr key(sslloadprivkey(ctx, keyname, keydefault));
  if (!key || SSL_CTX_use_PrivateKey(tls, key.get()) != 1) {
    err->named(server ? "could not load server key `%s'" : "could not load client key `%s'",
               keyname && *keyname ? keyname : keydefault);
    return false;
  }
  X509 *crt = crtfile.empty() ? nullptr : readcertificate(ctx, crtfile);
  const bool used = crt && SSL_CTX_use_certificate(tls, crt) == 1;
  X509_free(crt);
  if (!used) {
    err->named(server ? "could not load server certificate `%s'" : "could not load client certificate `%s'", crtshown);
    return false;
  }
  // This check is needed although both loads succeeded: OpenSSL accepts a certificate that does
  // not match the key and just drops the key, so the mismatch would otherwise show up only in a
  // handshake.
  if (SSL_CTX_check_private_key(tls) != 1) {
    err->text("provided key is not compatible with certificate");
    return false;
  }
  return true;
}

// Goes by OpenSSL's suite names: "ADH-AES128-SHA256" and "AECDH-AES128-SHA" match at the start,
// and the last test finds names with a prefix before "-ADH-".
bool anonymousname(const char *name) {
  if (std::strncmp(name, "AECDH-", 6) == 0 || std::strncmp(name, "ADH-", 4) == 0) return true;
  return std::strstr(name, "-ADH-") != nullptr;
}

// Whether every suite the context offers below TLS 1.3 is anonymous. Such a server needs
// no key and no certificate, and keeps to TLS 1.2, whose suites it chose.
bool anonymousonly(SSL_CTX *tls) {
  SSL *probe = SSL_new(tls);
  if (!probe) return false;
  STACK_OF(SSL_CIPHER) *ciphers = SSL_get_ciphers(probe);
  int counted = 0;
  bool anonymous = true;
  for (int i = 0; anonymous && i < sk_SSL_CIPHER_num(ciphers); ++i) {
    const SSL_CIPHER *cipher = sk_SSL_CIPHER_value(ciphers, i);
    // TLS 1.3 suites are configured apart from the cipher list and would make every list look
    // non-anonymous.
    if (std::strcmp(SSL_CIPHER_get_version(cipher), "TLSv1.3") == 0) continue;
    ++counted;
    anonymous = anonymousname(SSL_CIPHER_get_name(cipher));
  }
  SSL_free(probe);
  // A list with no suite below TLS 1.3 is not anonymous, hence the count. "ADH-AES128-SHA256"
  // alone gives true; with "AES128-SHA" added, the loop stops at that suite and gives false.
  return anonymous && counted > 0;
}

bool setupserver(kvexecctx *ctx, const sslcontext *c, SSL_CTX *tls, int flags, errorsink *err) {
  if (!setprotocol(tls, c, false, err)) return false;
  // Bit 0 of flags asks for client certificates: a client without one is refused, and CA
  // certificates are needed to judge those that are sent.
  if (flags & 1) {
    if (!loadcabundle(tls, c, err)) return false;
    SSL_CTX_set_verify(tls, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE, nullptr);
  }
  // Comes after setprotocol(), because it inspects the cipher list set there, and before any key
  // is loaded, because an anonymous server may have no key files.
  if (anonymousonly(tls)) return SSL_CTX_set_max_proto_version(tls, TLS1_2_VERSION) == 1;
  const bool named = c && c->srvcrt && *c->srvcrt;
  return usekeypair(ctx, tls, c ? c->srvkey : nullptr, kServerKey, named ? std::string(c->srvcrt) : dirfile(kServerCrt),
                    named ? c->srvcrt : kServerCrt, true, err);
}

// A client certificate is optional, but half a pair is an error: having neither succeeds, and
// having one gives a message that names it. Needs a non-null c, which the caller checks.
bool setupclientpair(kvexecctx *ctx, SSL_CTX *tls, const sslcontext *c, errorsink *err) {
  const bool haskey = c->cltkey && *c->cltkey, hascrt = c->cltcrt && *c->cltcrt;
  if (haskey && hascrt) return usekeypair(ctx, tls, c->cltkey, nullptr, c->cltcrt, c->cltcrt, false, err);
  if (haskey) err->named("missing client certificate for key `%s'", c->cltkey);
  if (hascrt) err->named("missing key for client certificate `%s'", c->cltcrt);
  return !haskey && !hascrt;
}

// The server's certificate after the handshake: 0 when it is trusted (and names the host).
long serververdict(SSL *ssl) {
  X509 *peer = SSL_get1_peer_certificate(ssl);
  // With no certificate OpenSSL's verify result stays at "ok", so a missing one must be turned
  // into an error here; sslverifytext() shows it as "application verification failure".
  if (!peer) return X509_V_ERR_APPLICATION_VERIFICATION;
  X509_free(peer);
  return SSL_get_verify_result(ssl);
}

}  // namespace

BIO_METHOD *sslnewsocketmethod() {
  // The descriptor bit in the type lets SSL_get_fd() find this BIO; without it, waiting and
  // closing would get no socket.
  BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "Kavri socket");
  if (m && (BIO_meth_set_write(m, sockwrite) != 1 || BIO_meth_set_read(m, sockread) != 1 ||
            BIO_meth_set_puts(m, sockputs) != 1 || BIO_meth_set_ctrl(m, sockctrl) != 1 ||
            BIO_meth_set_create(m, sockcreate) != 1 || BIO_meth_set_destroy(m, sockdestroy) != 1)) {
    BIO_meth_free(m);
    m = nullptr;
  }
  return m;
}

const char *sslverifytext(long result) {
  // Shared by all calls: the text for an unlisted code holds until the next unlisted code. Its
  // size fits "code 2147483647", 15 characters and the terminator.
  static char code[16];
  // The numbers are OpenSSL's X509_V_ERR_ codes. One without a case, such as 62 for a host name
  // mismatch, comes out as "code 62".
  switch (result) {
    case 2:
      return "unable to get issuer certificate";
    case 3:
      return "unable to get certificate CRL";
    case 4:
      return "unable to decrypt certificate's signature";
    case 5:
      return "unable to decrypt CRL's signature";
    case 6:
      return "unable to decode issuer public key";
    case 7:
      return "certificate signature failure";
    case 8:
      return "CRL signature failure";
    case 9:
      return "certificate is not yet valid";
    case 10:
      return "certificate has expired";
    case 11:
      return "CRL is not yet valid";
    case 12:
      return "CRL has expired";
    case 13:
      return "format error in certificate's notBefore field";
    case 14:
      return "format error in certificate's notAfter field";
    case 15:
      return "format error in CRL's lastUpdate field";
    case 16:
      return "format error in CRL's nextUpdate field";
    case 17:
      return "out of memory";
    case 18:
      return "self signed certificate";
    case 19:
      return "self signed certificate in certificate chain";
    case 20:
      return "unable to get local issuer certificate";
    case 21:
      return "unable to verify the first certificate";
    case 22:
      return "certificate chain too long";
    case 23:
      return "certificate revoked";
    case 25:
      return "path length constraint exceeded";
    case 26:
      return "unsupported certificate purpose";
    case 27:
      return "certificate not trusted";
    case 28:
      return "certificate rejected";
    case 29:
      return "subject issuer mismatch";
    case 30:
      return "authority and subject key identifier mismatch";
    case 31:
      return "authority and issuer serial number mismatch";
    case 32:
      return "key usage does not include certificate signing";
    case 50:
      return "application verification failure";
    case 79:
      return "invalid CA certificate";
    default:
      std::snprintf(code, sizeof code, "code %d", static_cast<int>(result));
      return code;
  }
}

sslsession *ssltlsserver(kvexecctx *ctx, int flags, char *err, int errsize) {
  return sslserverwith(ctx, sslowncontext(ctx), flags, err, errsize);
}

// Builds a session without an SSL, to be handed to ssltlsaccept() for each connection. On success
// the error buffer is emptied.
sslsession *sslserverwith(kvexecctx *ctx, const sslcontext *c, int flags, char *errbuffer, int errsize) {
  errorsink err{errbuffer, errsize};
  sslsession *s = newsession(&err);
  if (!s) return nullptr;
  s->context = SSL_CTX_new(TLS_server_method());
  if (!s->context) {
    err.text("could not create SSL context");
    freesession(s);
    return nullptr;
  }
  if (!setupserver(ctx, c, s->context, flags, &err)) {
    freesession(s);
    return nullptr;
  }
  err.clear();
  return s;
}

sslsession *ssltlsaccept(sslsession *server, int fd, char *errbuffer, int errsize) {
  errorsink err{errbuffer, errsize};
  // An accepted session has no context of its own, so it cannot be used as a server here.
  if (!server || !server->context) {
    err.text("could not create SSL session");
    return nullptr;
  }
  sslsession *s = newsession(&err);
  if (!s) return nullptr;
  s->ssl = SSL_new(server->context);
  if (!s->ssl) {
    err.text("could not create SSL session");
  } else if (!attachsocket(s->ssl, fd)) {
    err.text("failed to attach socket to SSL session");
  } else {
    // Lets OpenSSL choose the Diffie-Hellman parameters, which DHE and anonymous DH suites need on
    // the server side.
    SSL_set_dh_auto(s->ssl, 1);
    // Called directly, not through retrying(), so accepting has no deadline.
    if (SSL_accept(s->ssl) == 1) {
      err.clear();
      return s;
    }
    handshakeerror(&err);
  }
  freesession(s);
  return nullptr;
}

sslsession *ssltlsconnect(kvexecctx *ctx, int fd, char *err, int errsize, int64_t deadline, const char *servername) {
  return sslconnectwith(ctx, sslowncontext(ctx), fd, err, errsize, deadline, servername);
}

sslsession *sslconnectwith(kvexecctx *ctx, const sslcontext *c, int fd, char *errbuffer, int errsize, int64_t deadline,
                           const char *servername) {
  errorsink err{errbuffer, errsize};
  sslsession *s = newsession(&err);
  if (!s) return nullptr;
  // Bit 0 of the context's flags turns the server check off; without a context the check stays on.
  const bool checkserver = !(c && (c->flags & 1));
  const bool named = servername && *servername;
  bool ready = false;
  if (!(s->context = SSL_CTX_new(TLS_client_method()))) {
    // Each step runs only if the one before it succeeded and writes its own message, so a single
    // exit below can clean up after all of them.
    err.text("could not create SSL context");
  } else if (setprotocol(s->context, c, checkserver, &err) && (!checkserver || loadcabundle(s->context, c, &err)) &&
             (!c || setupclientpair(ctx, s->context, c, &err))) {
    if (!(s->ssl = SSL_new(s->context))) {
      err.text("could not create SSL session");
    } else if (!attachsocket(s->ssl, fd)) {
      err.text("failed to attach socket to SSL session");
    } else if (named && (SSL_set_tlsext_host_name(s->ssl, servername) != 1 ||
                         (checkserver && SSL_set1_host(s->ssl, servername) != 1))) {
      err.text("failed to set SNI");
    } else {
      ready = true;
    }
  }
  if (!ready) {
    freesession(s);
    return nullptr;
  }
  SSL *ssl = s->ssl;
  if (retrying(ssl, deadline, [ssl] { return SSL_connect(ssl); }) != 1) {
    handshakeerror(&err);
    freesession(s);
    return nullptr;
  }
  // A client context does not verify during the handshake by default, so SSL_connect() succeeds
  // even with a bad chain. This verdict is what rejects the server, and it must come before any
  // data is exchanged.
  const long verdict = checkserver ? serververdict(ssl) : X509_V_OK;
  if (verdict != X509_V_OK) {
    err.named("could not authenticate server (%s)", sslverifytext(verdict));
    // Tells the peer that the session is over; the socket itself remains the caller's.
    SSL_shutdown(ssl);
    freesession(s);
    return nullptr;
  }
  err.clear();
  return s;
}

sslsession *ssltlsconnectopt(kvexecctx *ctx, int fd, char *err, int errsize, int64_t deadline) {
  return ssltlsconnect(ctx, fd, err, errsize, deadline, nullptr);
}

sslsession *ssltlsconnect0(kvexecctx *ctx, int fd, char *err, int errsize) {
  return ssltlsconnect(ctx, fd, err, errsize, 0, nullptr);
}

const char *ssltlscipher(sslsession *s) {
  const char *name = s && s->ssl ? SSL_get_cipher_name(s->ssl) : nullptr;
  return name && std::strcmp(name, "(NONE)") != 0 ? name : "none";
}

int ssltlsclose(sslsession *s) {
  if (!s) return 0;
  if (s->ssl) {
    const int fd = SSL_get_fd(s->ssl);
    if (fd >= 0) {
      // Sends the closing alert once, without waiting for the peer's. It must come before close(),
      // since it still writes to the socket.
      if (!(SSL_get_shutdown(s->ssl) & SSL_SENT_SHUTDOWN)) SSL_shutdown(s->ssl);
      close(fd);
    }
  }
  freesession(s);
  return 0;
}

int ssltlswrite(sslsession *s, const void *data, int n, int64_t deadline) {
  if (!s || !s->ssl || n < 0) return -1;
  SSL *ssl = s->ssl;
  // A retried SSL_write() must get the same buffer and length, which the captured copies ensure.
  // Partial writes are off by default in OpenSSL, so success means that all n bytes were taken.
  return retrying(ssl, deadline, [=] { return SSL_write(ssl, data, n); });
}

int ssltlswriteall(sslsession *s, const void *data, int n) { return ssltlswrite(s, data, n, 0); }

int ssltlsread(sslsession *s, void *buffer, int n, int64_t deadline) {
  // A negative n peeks: -16 looks at up to 16 bytes and leaves them for the next read. INT_MIN is
  // refused because its negation does not fit an int.
  if (!s || !s->ssl || n == INT_MIN) return -1;
  SSL *ssl = s->ssl;
  const int r = retrying(ssl, deadline, [=] { return n < 0 ? SSL_peek(ssl, buffer, -n) : SSL_read(ssl, buffer, n); });
  // Zero is kept for a peer that closed the session properly; any other end becomes -1, so a cut
  // connection is not taken for the end of the data.
  if (r == 0 && SSL_get_error(ssl, r) != SSL_ERROR_ZERO_RETURN) return -1;
  return r;
}

int ssltlsread0(sslsession *s, void *buffer, int n) { return ssltlsread(s, buffer, n, 0); }

int ssltlssocket(sslsession *s) { return s && s->ssl ? SSL_get_fd(s->ssl) : -1; }

const char *ssltlserror() {
  ERR_clear_error();
  return "SSL error";
}

void sslnop() {}
