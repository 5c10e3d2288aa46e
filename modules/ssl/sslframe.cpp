// The frame of kvssl: its entry point with the OpenSSL version rule, the module directory,
// the algorithms fetched once, the description table (constant, routines, services), the
// per-run context, the version services and the memory-use service.
#include <openssl/crypto.h>
#include <openssl/opensslv.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kvmod_fcts.h"
#include "kvmod_frame.h"
#include "kvmod_table.h"
#include "kvssl.h"
#include "sslbim.h"
#include "sslkeys.h"

sslstate ssl_state{};
kvmod_messages ssl_messages = {"SSL", "kvssl", nullptr};

namespace {

constexpr int kIfVersion = 5018;
constexpr int kModVersion = 1008001;
constexpr int kLowVersion = 1000000;
constexpr const char *kExpectedOpenssl = "3.0.19";

constexpr int kTextResult = KV_TYP_BASEMASK;  // a type of another module, named by the signature

const kvdsoconst kConsts[] = {kvmod_intconst("SSL_OK", 0)};

constexpr kvdsofct kRoutines[] = {
    {"", 0, 0, 1, "i", kvmod_getparam<ssl_params>},
    {"", 1, 0, 2, "i", kvmod_setparam<ssl_params>},
    {"msgdigest", 1000, 1, 3, "SSS", sslmsgdigest},
    {"msgdigest", 1001, 1, 2, "SS", sslmsgdigestdefault},
    {"msgsign", 1002, 1, 4, "SSSS", sslmsgsign},
    {"msgsign", 1003, 1, 2, "SS", sslmsgsigndefault},
    {"msgverify", 1004, 1, 4, "SSSS", sslmsgverify},
    {"msgverify", 1005, 1, 3, "SSS", sslmsgverifydefault},
    {"sslrandom", 1006, 1, 0, "", sslrandom},
    {"sslrandomdata", 1007, 0, 2, "Si", sslrandomdata},
    {"sslkeysize", 1008, 1, 1, "S", sslkeysize},
    {"sslivsize", 1009, 1, 1, "S", sslivsize},
    {"sslmdsize", 1010, 1, 1, "S", sslmdsize},
    {"x509getinfo", 1500, 1, 2, "SAs.|text|", sslx509getinfo},
    {"x509newcrt", 1501, 1, 3, "SSAs.|text|", sslx509newcrt},
    {"x509check", 1502, 1, 2, "SS", sslx509check},
    {"RSAgenkey", 2000, 1, 2, "iS", sslgenkeyfile},
    {"RSAgenkey", 2001, 1, 2, "iAI.i", sslgenkeyarray},
    {"RSAsavekey", 2002, 1, 3, "AI.iSb", sslsavekeyas},
    {"RSAsavekey", 2003, 1, 2, "AI.iS", sslsavekeyarray},
    {"RSAloadkey", 2004, 1, 3, "AI.iSb", sslloadkeyas},
    {"RSAloadkey", 2005, 1, 2, "AI.iS", sslloadkeyfile},
    {"RSAfingerprint", 2006, kTextResult, 1, "text:AI.i", sslfparray},
    {"RSAfingerprint", 2007, kTextResult, 1, "text:S", sslfpfile},
    {"RSAisprivate", 2008, 4, 1, "S", sslisprivfile},
    {"RSAisprivate", 2009, 4, 1, "AI.i", sslisprivarray},
    {"RSAgetkeysize", 2010, 1, 2, "Sb", sslkeysizefile},
    {"RSAgetkeysize", 2011, 1, 1, "AI.i", sslkeysizearray},
    {"RSApubencrypt", 2012, 1, 3, "SSS", sslpubencrypt},
    {"RSAprivdecrypt", 2013, 1, 3, "SSS", sslprivdecrypt},
    {"RSAprivencrypt", 2014, 1, 3, "SSS", sslprivencrypt},
    {"RSApubdecrypt", 2015, 1, 3, "SSS", sslpubdecrypt},
    {"RSAfingerprint", 2016, kTextResult, 2, "text:AI.iS", sslfpdigest},
};
KVMOD_CHECK_SORTED(kRoutines);

int sslchkversion(int version) { return version >= kLowVersion && version <= kModVersion ? 0 : 1; }

void sslminversion(int kind, int code, int *version) {
  const int needed = kind == 0 ? 1001000 : kind == 1 && code >= 2014 && code <= 2016 ? 1005000 : 0;
  if (*version < needed) *version = needed;
}

int sslrestrict(int) { return 0; }

int64_t sslmemuse(kvexecctx *, void *, int flag, void *) { return flag == 0 ? sizeof(sslcontext) : -1; }

void *sslreset(kvexecctx *ctx, void *cv, int) {
  if (cv) {
    sslfreecontext(static_cast<sslcontext *>(cv));
    return nullptr;
  }
  auto *c = static_cast<sslcontext *>(std::calloc(1, sizeof(sslcontext)));
  if (!c) {
    kvmod_error(ctx, ssl_messages, "SSL: Out of memory error.\n");
    return nullptr;
  }
  c->texttype = kvmod_ni()->findtypecode(ctx, "text");
  if (c->texttype >= 0) kvmod_bindsystext(ctx, &c->sys);
  c->ciphers = kSslDefaultCiphers;
  c->cipher = kSslDefaultCipher;
  c->digest = kSslDefaultDigest;
  return c;
}

void sslunload() {
  ssl_state.dir.clear();
  ssl_state.pubkeys.clear();
  BIO_meth_free(ssl_state.streammethod);
  BIO_meth_free(ssl_state.socketmethod);
  EVP_MD_free(ssl_state.md5);
  EVP_MD_free(ssl_state.sha256);
  EVP_CIPHER_free(ssl_state.aes256cfb8);
  EVP_CIPHER_free(ssl_state.aes128cfb8);
  EVP_MAC_free(ssl_state.hmac);
  ssl_state.streammethod = ssl_state.socketmethod = nullptr;
  ssl_state.md5 = ssl_state.sha256 = nullptr;
  ssl_state.aes256cfb8 = ssl_state.aes128cfb8 = nullptr;
  ssl_state.hmac = nullptr;
  kvmod_closemessages(&ssl_messages);
}

const char *const kDependencies[] = {"kvsystem", nullptr};
// Service 5: TLS sessions (0-9, 20-23) and the signatures and ciphers of BIM files (10-19).
const kvssl_table published = {
    .tlsconnect0 = ssltlsconnect0,
    .tlsserver = ssltlsserver,
    .tlsaccept = ssltlsaccept,
    .tlscipher = ssltlscipher,
    .tlsclose = ssltlsclose,
    .tlswriteall = ssltlswriteall,
    .tlsread0 = ssltlsread0,
    .tlssocket = ssltlssocket,
    .tlserror = ssltlserror,
    .nop = sslnop,
    .signstart = sslsignstart,
    .signadd = sslsignadd,
    .signend = sslsignend,
    .cryptstart = sslcryptstart,
    .cryptwrapkey = sslcryptwrapkey,
    .cryptrun = sslcryptrun,
    .cryptloadkey = sslcryptloadkey,
    .cryptunwrap = sslcryptunwrap,
    .cryptpwdkey = sslcryptpwdkey,
    .cryptend = sslcryptend,
    .tlsconnectopt = ssltlsconnectopt,
    .tlswrite = ssltlswrite,
    .tlsread = ssltlsread,
    .tlsconnect = ssltlsconnect,
};

const kvdsosvc kServices[] = {
    kvmod_svc_findparam(kvmod_findparamsvc<ssl_params>),
    kvmod_svc_reset(sslreset),
    kvmod_svc_unload(sslunload),
    kvmod_svc_nextparam(kvmod_nextparamsvc<ssl_params>),
    kvmod_svc_interface(&published),
    kvmod_svc_deplist(kDependencies),
    kvmod_svc_iodrivers(ssl_drivers),
    kvmod_svc_restrict(sslrestrict),
    kvmod_svc_chkversion(sslchkversion),
    kvmod_svc_minversion(sslminversion),
    kvmod_svc_memuse(sslmemuse),
    kvmod_svc_info("kvssl: digests, signatures, random data, ciphers, keys and certificates on OpenSSL 3"),
    kvmod_svc_lowversion(kLowVersion),
};

kvdsointer kTable = kvmod_desctable(kConsts, kRoutines, {}, kServices);

// Whether the host runs under restrictions (control parameter 10: its flags).
bool restricted() {
  int flags = 0;
  return kvmod_ni()->getctrlpar(nullptr, 10, &flags) != 0 || flags != 0;
}

// The profile directory holds private keys: made for its owner alone.
void makeprofiledir(const std::string &dir) {
  const std::string path = dir.substr(0, dir.size() - 1);
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 && errno == ENOENT) mkdir(path.c_str(), 0700);
}

void findmoduledir() {
  bool fromhome = false;
  ssl_state.dir = sslmoduledir(std::getenv("KAVRI_SSL"), std::getenv("HOME"), &fromhome);
  if (fromhome && !restricted()) makeprofiledir(ssl_state.dir);
  ssl_state.pubkeys = ssl_state.dir.empty() ? std::string() : ssl_state.dir + "pubkeys/";
}

void fetchalgorithms() {
  ssl_state.md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  ssl_state.sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  ssl_state.aes256cfb8 = EVP_CIPHER_fetch(nullptr, "AES-256-CFB8", nullptr);
  ssl_state.aes128cfb8 = EVP_CIPHER_fetch(nullptr, "AES-128-CFB8", nullptr);
  ssl_state.hmac = EVP_MAC_fetch(nullptr, "hmac", nullptr);
}

}  // namespace

sslversionverdict sslversionrule(unsigned long number) {
  if ((number >> 12) == 0x30000) return sslversionverdict::accept;
  if ((number >> 24) == 0x30 && number >= 0x30000130UL) return sslversionverdict::warn;
  return sslversionverdict::refuse;
}

std::string sslmoduledir(const char *kavrissl, const char *home, bool *fromhome) {
  *fromhome = false;
  const size_t ssllen = kavrissl ? std::strlen(kavrissl) : 0;
  if (ssllen >= 2 && ssllen < kSslTextBuffer) {
    std::string dir(kavrissl);
    while (dir.size() > 1 && dir.back() == '/' && dir[dir.size() - 2] == '/') dir.pop_back();
    if (dir.back() != '/') dir += '/';
    return dir;
  }
  const size_t homelen = home ? std::strlen(home) : 0;
  if (homelen < 1 || homelen >= kSslTextBuffer) return {};
  *fromhome = true;
  std::string dir(home);
  if (dir.back() != '/') dir += '/';
  return dir + ".kvssl/";
}

KVMOD_ENTRY(kvssl) {
  kvmod_start(nitable, {kIfVersion, kModVersion, &kTable, &ssl_messages}, ifversion, version, table);
  const char *found = OpenSSL_version(OPENSSL_VERSION_STRING);
  switch (sslversionrule(OpenSSL_version_num())) {
    case sslversionverdict::accept:
      break;
    case sslversionverdict::warn:
      kvmod_error(nullptr, ssl_messages, "SSL: Warning: Using openSSL version %s instead of %s.\n", found,
                  kExpectedOpenssl);
      break;
    case sslversionverdict::refuse:
      kvmod_error(nullptr, ssl_messages, "SSL: Wrong openSSL version (expected:%s found:%s).\n", kExpectedOpenssl,
                  found);
      kvmod_closemessages(&ssl_messages);
      return 1;
  }
  findmoduledir();
  fetchalgorithms();
  ssl_state.streammethod = sslnewstreammethod();
  ssl_state.socketmethod = sslnewsocketmethod();
  return 0;
}
