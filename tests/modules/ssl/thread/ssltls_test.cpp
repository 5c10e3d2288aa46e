// kvssl's TLS sessions: a client on 127.0.0.1 against a server the test runs in a thread
// (kvssl's own server entries, or OpenSSL directly for a peer kvssl would never be). The
// keys and certificates are made by the test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "sslbim.h"
#include "tests/modules/modfixture.h"

extern "C" int kvssl_init(const void *const *, int *, int *, kvdsointer **);

namespace {

struct certificate {
  EVP_PKEY *key;
  X509 *crt;
};

// A self-signed certificate for the host name, valid from `from` to `to` days from now.
certificate makecertificate(const char *host, long from, long to) {
  certificate c{EVP_RSA_gen(2048), X509_new()};
  X509_set_version(c.crt, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.crt), static_cast<long>(std::time(nullptr) & 0xffff));
  X509_gmtime_adj(X509_getm_notBefore(c.crt), from * 86400);
  X509_gmtime_adj(X509_getm_notAfter(c.crt), to * 86400);
  X509_set_pubkey(c.crt, c.key);
  X509_NAME *name = X509_get_subject_name(c.crt);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(host), -1, -1, 0);
  X509_set_issuer_name(c.crt, name);
  const std::string san = std::string("DNS:") + host;
  X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
  X509_add_ext(c.crt, ext, -1);
  X509_EXTENSION_free(ext);
  X509_sign(c.crt, c.key, EVP_sha256());
  return c;
}

void freecertificate(certificate &c) {
  EVP_PKEY_free(c.key);
  X509_free(c.crt);
}

class SslTls : public ModuleTest {
 protected:
  std::filesystem::path dir;
  int listener = -1;
  sockaddr_in address{};
  std::thread peer;
  char err[256] = {};

  static certificate &server() {
    static certificate c = makecertificate("localhost", -1, 30);
    return c;
  }
  static certificate &stranger() {
    static certificate c = makecertificate("localhost", -1, 30);
    return c;
  }

  void SetUp() override {
    ModuleTest::SetUp();
    dir = std::filesystem::temp_directory_path() / ("kvssl_tls_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    setenv("KAVRI_SSL", dir.c_str(), 1);
    load(kvssl_init);
    useserver(server());
    trustonly({&server()});
    listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
    ASSERT_EQ(listen(listener, 4), 0);
  }
  void TearDown() override {
    if (peer.joinable()) peer.join();
    if (listener >= 0) close(listener);
    ModuleTest::TearDown();
    if (table) reinterpret_cast<kvdsounloadfn>(service(KVDSO_SVC_UNLOAD))();
    unsetenv("KAVRI_SSL");
    std::filesystem::remove_all(dir);
  }

  void writepem(const std::string &name, const std::function<int(BIO *)> &write) {
    BIO *b = BIO_new_file((dir / name).c_str(), "w");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(write(b), 1);
    BIO_free(b);
  }
  // server.key and server.crt of the module directory.
  void useserver(const certificate &c) {
    writepem("server.key",
             [&](BIO *b) { return PEM_write_bio_PrivateKey(b, c.key, nullptr, nullptr, 0, nullptr, nullptr); });
    writepem("server.crt", [&](BIO *b) { return PEM_write_bio_X509(b, c.crt); });
  }
  // ca-bundle.crt of the module directory.
  void trustonly(std::initializer_list<certificate *> trusted) {
    writepem("ca-bundle.crt", [&](BIO *b) {
      for (certificate *c : trusted)
        if (PEM_write_bio_X509(b, c->crt) != 1) return 0;
      return 1;
    });
  }

  int connectsocket() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    return fd;
  }
  // A server thread of kvssl: accepts one session and echoes what it reads until the end.
  void echoserver(sslsession *server) {
    peer = std::thread([this, server] {
      const int fd = accept(listener, nullptr, nullptr);
      char text[256];
      sslsession *s = ssltlsaccept(server, fd, text, sizeof text);
      if (!s) {
        close(fd);
        return;
      }
      char buffer[256];
      for (int n; (n = ssltlsread(s, buffer, sizeof buffer, 0)) > 0;)
        if (ssltlswrite(s, buffer, n, 0) != n) break;
      ssltlsclose(s);
    });
  }
  // A server thread on OpenSSL directly, set up by `configure`, that only shakes hands.
  void rawserver(const std::function<void(SSL_CTX *)> &configure) {
    peer = std::thread([this, configure] {
      SSL_CTX *tls = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_PrivateKey(tls, server().key);
      SSL_CTX_use_certificate(tls, server().crt);
      configure(tls);
      const int fd = accept(listener, nullptr, nullptr);
      SSL *ssl = SSL_new(tls);
      SSL_set_fd(ssl, fd);
      SSL_accept(ssl);
      SSL_free(ssl);
      close(fd);
      SSL_CTX_free(tls);
      ERR_clear_error();
    });
  }
  // A client session; a refused one leaves its socket to the caller, which closes it.
  sslsession *client(const char *name, int64_t deadline = 0, const sslcontext *c = nullptr) {
    const int fd = connectsocket();
    sslsession *s = sslconnectwith(nullptr, c, fd, err, sizeof err, deadline, name);
    if (!s) close(fd);
    return s;
  }
};

TEST_F(SslTls, AServerInTheBundleWithItsNameConnects) {
  sslsession *server = ssltlsserver(nullptr, 0, err, sizeof err);
  ASSERT_NE(server, nullptr) << err;
  EXPECT_STREQ(err, "");
  echoserver(server);
  sslsession *s = client("localhost", std::time(nullptr) + 30);
  ASSERT_NE(s, nullptr) << err;
  EXPECT_STREQ(err, "");
  EXPECT_STRNE(ssltlscipher(s), "none");
  EXPECT_GE(ssltlssocket(s), 0);
  ASSERT_EQ(ssltlswriteall(s, "hello", 5), 5);
  // A negative length peeks: the next read gives the same bytes.
  char peeked[8] = {}, read[8] = {};
  ASSERT_GT(ssltlsread(s, peeked, -5, std::time(nullptr) + 30), 0);
  ASSERT_EQ(ssltlsread0(s, read, 5), static_cast<int>(std::strlen(peeked)));
  EXPECT_STREQ(peeked, read);
  ssltlsclose(s);
  peer.join();
  EXPECT_EQ(ssltlsclose(server), 0);  // a server object has no socket
  EXPECT_STREQ(ssltlscipher(nullptr), "none");
}

TEST_F(SslTls, UntrustedExpiredOrMisnamedServersAreRefused) {
  certificate expired = makecertificate("localhost", -3, -1);
  struct Case {
    const char *what;
    certificate *served, *trusted;
    const char *name, *text;
  } cases[] = {
      {"self-signed, not in the bundle", &server(), &stranger(), "localhost",
       "could not authenticate server (self signed certificate)"},
      {"another name", &server(), &server(), "example.org", "could not authenticate server (code 62)"},
      {"expired", &expired, &expired, "localhost", "could not authenticate server (certificate has expired)"},
  };
  for (const Case &c : cases) {
    useserver(*c.served);
    trustonly({c.trusted});
    sslsession *server = ssltlsserver(nullptr, 0, err, sizeof err);
    ASSERT_NE(server, nullptr) << err;
    echoserver(server);
    EXPECT_EQ(client(c.name), nullptr) << c.what;
    EXPECT_STREQ(err, c.text) << c.what;
    peer.join();
    ssltlsclose(server);
  }
  freecertificate(expired);
}

TEST_F(SslTls, ErrorTextsAreCutToTheCallersBuffer) {
  trustonly({&stranger()});
  sslsession *server = ssltlsserver(nullptr, 0, err, sizeof err);
  ASSERT_NE(server, nullptr) << err;
  echoserver(server);
  char small[9];
  std::memset(small, 'x', sizeof small);
  const int fd = connectsocket();
  EXPECT_EQ(sslconnectwith(nullptr, nullptr, fd, small, 8, 0, "localhost"), nullptr);
  close(fd);
  EXPECT_STREQ(small, "could n");
  EXPECT_EQ(small[8], 'x');
  peer.join();
  ssltlsclose(server);
}

TEST_F(SslTls, APeerOfTls10IsRefused) {
  rawserver([](SSL_CTX *tls) {
    SSL_CTX_set_min_proto_version(tls, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(tls, TLS1_VERSION);
    SSL_CTX_set_cipher_list(tls, "DEFAULT:@SECLEVEL=0");
  });
  EXPECT_EQ(client("localhost"), nullptr);
  EXPECT_STRNE(err, "");
}

TEST_F(SslTls, AnAnonymousServerNeedsNoKeyAndAVerifyingClientRefusesIt) {
  std::filesystem::remove(dir / "server.key");
  std::filesystem::remove(dir / "server.crt");
  EXPECT_EQ(ssltlsserver(nullptr, 0, err, sizeof err), nullptr);
  EXPECT_STREQ(err, "could not load server key `server.key'");
  sslcontext anonymous{};
  anonymous.ciphers = "aNULL:@SECLEVEL=0";
  sslsession *server = sslserverwith(nullptr, &anonymous, 0, err, sizeof err);
  ASSERT_NE(server, nullptr) << err;
  echoserver(server);
  // Asked for anonymous suites, a client that checks the server still offers none.
  EXPECT_EQ(client("localhost", 0, &anonymous), nullptr);
  EXPECT_STRNE(err, "");
  peer.join();
  ssltlsclose(server);
}

TEST_F(SslTls, ATrustingClientTakesAnyServer) {
  trustonly({&stranger()});
  sslsession *server = ssltlsserver(nullptr, 0, err, sizeof err);
  ASSERT_NE(server, nullptr) << err;
  echoserver(server);
  sslcontext trusting{};
  trusting.flags = 1;
  sslsession *s = client("localhost", 0, &trusting);
  ASSERT_NE(s, nullptr) << err;
  ssltlsclose(s);
  peer.join();
  ssltlsclose(server);
}

TEST_F(SslTls, ADeadlineAlreadyPastFailsTheHandshakeOfASilentPeer) {
  // The listener never accepts: the connection waits in its queue and nobody answers.
  const time_t start = std::time(nullptr);
  EXPECT_EQ(client("localhost", 1), nullptr);
  EXPECT_STRNE(err, "");
  EXPECT_LE(std::time(nullptr) - start, 2);
}

TEST_F(SslTls, WritingToAClosedPeerFailsWithoutSignal) {
  sslsession *server = ssltlsserver(nullptr, 0, err, sizeof err);
  ASSERT_NE(server, nullptr) << err;
  peer = std::thread([this, server] {
    const int fd = accept(listener, nullptr, nullptr);
    char text[256];
    sslsession *s = ssltlsaccept(server, fd, text, sizeof text);
    if (s)
      ssltlsclose(s);
    else
      close(fd);
  });
  sslsession *s = client("localhost");
  ASSERT_NE(s, nullptr) << err;
  peer.join();
  const std::string block(16384, 'x');
  int result = 0;
  for (int i = 0; i < 50 && result >= 0; ++i) result = ssltlswrite(s, block.data(), static_cast<int>(block.size()), 0);
  EXPECT_EQ(result, -1);
  ssltlsclose(s);
  ssltlsclose(server);
}

}  // namespace
