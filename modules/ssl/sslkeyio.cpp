// kvssl's keys through the runtime: private and public key files loaded and saved, the
// public-key lookup of signed BIM files (a list file, the public-key directory, the
// default private key), key arrays of the model, and the texts made or stored for
// models through kvsystem's published table.
#include <dirent.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstring>

#include "sslkeys.h"

namespace {

constexpr int kListLine = 512;  // lines of at most 511 bytes
constexpr int kMaxDirName = 512;

// Whether a name holds a folder or a driver: it is then no plain key file name.
bool hasseparator(const char *name) { return std::strpbrk(name, "/:") != nullptr; }

// Opens a public key file: a plain name in the public-key directory and names inside it
// are read directly, other names through the runtime.
BIO *openpubkeyfile(kvexecctx *ctx, const char *name) {
  const std::string &dir = ssl_state.pubkeys;
  if (dir.empty()) return sslopenbio(ctx, F_SILENT, name);
  if (!hasseparator(name)) return BIO_new_file((dir + name).c_str(), "r");
  const bool indir = std::strncmp(name, dir.c_str(), dir.size()) == 0 && !std::strchr(name + dir.size(), '/');
  return indir ? BIO_new_file(name, "r") : sslopenbio(ctx, F_SILENT, name);
}

bool samefp(const unsigned char *a, const unsigned char *b) { return std::memcmp(a, b, kSslFpSize) == 0; }

// The key of an open public key file whose fingerprint is fp (any key without fp).
EVP_PKEY *readpubkey(BIO *b, const unsigned char *fp) {
  unsigned char found[kSslFpSize];
  const bool hasfpline = fp && sslreadfp(b, found);
  if (hasfpline && !samefp(found, fp)) return nullptr;
  sslpkeyptr key(sslreadpemkey(b, false));
  if (key && fp && !hasfpline) {
    unsigned char computed[kSslFpSize];
    if (sslkeyfp(key.get(), computed) != 0 || !samefp(computed, fp)) return nullptr;
  }
  return key.release();
}

// The key file text: the "FP:" line, then the PEM block. Empty when it cannot be made.
std::string keyfiletext(bool privatekey, EVP_PKEY *key) {
  unsigned char fp[kSslFpSize];
  sslbioptr mem(BIO_new(BIO_s_mem()));
  if (!mem || sslkeyfp(key, fp) != 0) return {};
  const std::string fpline = "FP:" + sslhexdigits(fp, kSslFpSize) + "\n";
  const bool written =
      BIO_puts(mem.get(), fpline.c_str()) > 0 &&
      (privatekey ? PEM_write_bio_PKCS8PrivateKey(mem.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
                  : PEM_write_bio_PUBKEY(mem.get(), key));
  char *data = nullptr;
  const long size = BIO_get_mem_data(mem.get(), &data);
  return written && size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

// The cells a key array of this key takes, or -1.
int cellsof(bool privatekey, EVP_PKEY *key) {
  const int length = privatekey ? i2d_PrivateKey(key, nullptr) : i2d_PublicKey(key, nullptr);
  return length > 0 ? sslcellcount(length) : -1;
}

// ---- The public-key lookup ----

bool iscomment(const char *line) {
  while (*line == ' ' || *line == '\t') ++line;
  return *line == '\0' || *line == '\n' || *line == '\r' || *line == '!' || *line == '#';
}

void trimright(char *line) {
  size_t n = std::strlen(line);
  while (n > 0 && std::strchr(" \t\r\n\f\v", line[n - 1])) line[--n] = '\0';
}

// Tries the keys a list file names: the key, or null with *searchdir telling whether a
// "*" line asked for the public-key directory. False when the file cannot be opened.
bool searchlist(kvexecctx *ctx, const char *listfile, const unsigned char *fp, EVP_PKEY **key, bool *searchdir) {
  if (kvmod_ni()->openfile(ctx, F_SILENT, listfile) < 0) return false;
  char line[kListLine];
  int got;
  while (!*key && (got = kvmod_ni()->fgetsl(ctx, line, sizeof line)) > 0) {
    const bool whole = line[got - 1] == '\n' || kvmod_ni()->feof(ctx);
    if (!whole) {
      while ((got = kvmod_ni()->fgetsl(ctx, line, sizeof line)) > 0 && line[got - 1] != '\n') {
      }
      continue;
    }
    if (iscomment(line)) continue;
    trimright(line);
    if (std::strcmp(line, "*") == 0)
      *searchdir = true;
    else
      *key = sslloadpubkey(ctx, line, fp);
  }
  kvmod_ni()->closefile(ctx, 0);
  return true;
}

EVP_PKEY *searchdirectory(kvexecctx *ctx, const unsigned char *fp) {
  const std::string &dir = ssl_state.pubkeys;
  if (dir.empty() || dir.size() > kMaxDirName) return nullptr;
  DIR *d = opendir(dir.c_str());
  if (!d) return nullptr;
  EVP_PKEY *key = nullptr;
  while (!key) {
    const dirent *entry = readdir(d);
    if (!entry) break;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    key = sslloadpubkey(ctx, (dir + entry->d_name).c_str(), fp);
  }
  closedir(d);
  return key;
}

// The run's default private key when its fingerprint is fp.
EVP_PKEY *defaultkey(kvexecctx *ctx, sslcontext *c, const unsigned char *fp) {
  sslpkeyptr key(sslloadprivkey(ctx, c ? c->privkey : nullptr, kSslPersonalKey));
  unsigned char own[kSslFpSize];
  return key && sslkeyfp(key.get(), own) == 0 && samefp(own, fp) ? key.release() : nullptr;
}

}  // namespace

EVP_PKEY *sslloadprivkey(kvexecctx *ctx, const char *name, const char *defname) {
  std::string file = name ? name : "";
  if (file.empty() && defname && !ssl_state.dir.empty()) file = ssl_state.dir + defname;
  if (file.empty()) return nullptr;
  sslbioptr b(sslopenbio(ctx, F_SILENT, file.c_str()));
  return b ? sslreadpemkey(b.get(), true) : nullptr;
}

EVP_PKEY *sslloadpubkey(kvexecctx *ctx, const char *name, const unsigned char *fp) {
  if (!name || !*name) return nullptr;
  sslbioptr b(openpubkeyfile(ctx, name));
  EVP_PKEY *key = b ? readpubkey(b.get(), fp) : nullptr;
  ERR_clear_error();
  return key;
}

int sslsavekey(kvexecctx *ctx, bool privatekey, EVP_PKEY *key, const char *name) {
  const std::string text = keyfiletext(privatekey, key);
  const int cells = cellsof(privatekey, key);
  ERR_clear_error();
  if (text.empty() || cells < 0) return -1;
  BIO *b = sslopenbio(ctx, F_OUTPUT | (privatekey ? F_PRIVATE : 0), name);
  if (!b) return -1;
  const bool written = BIO_write(b, text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size());
  const bool closed = sslclosebio(ctx, b) == 0;
  return written && closed ? cells : -1;
}

EVP_PKEY *sslfindpubkey(kvexecctx *ctx, sslcontext *c, const char *listfile, const unsigned char *fp,
                        const char **err) {
  static char message[256];
  EVP_PKEY *key = nullptr;
  bool searchdir = true;
  if (listfile && *listfile) {
    searchdir = false;
    if (!searchlist(ctx, listfile, fp, &key, &searchdir)) {
      std::snprintf(message, sizeof message,
                    kvmod_gettext(ssl_messages, "failed to open `%s' for the list of public keys"), listfile);
      *err = message;
      return nullptr;
    }
  }
  if (!key && searchdir) key = searchdirectory(ctx, fp);
  if (!key) key = defaultkey(ctx, c, fp);
  if (!key) *err = kvmod_gettext(ssl_messages, "key not found");
  return key;
}

int sslkeytoarray(kvexecctx *ctx, bool privatekey, EVP_PKEY *key, kvarray *array) {
  std::vector<int32_t> cells;
  if (!sslkeytocells(key, privatekey, &cells)) return -1;
  if (kvmod_ni()->beginarrinit(ctx, array) != 0) return -2;
  for (int i = 0; i < static_cast<int>(cells.size()); ++i) {
    const int index = i + 1;
    if (kvmod_ni()->setarrint(ctx, array, &index, cells[static_cast<size_t>(i)]) != 0) {
      kvmod_ni()->endarrinit(ctx, array, 0);
      return -2;
    }
  }
  return kvmod_ni()->endarrinit(ctx, array, 0) == 0 ? static_cast<int>(cells.size()) : -2;
}

bool sslarrayheader(kvarray *array, uint32_t *header) {
  const int index = 1;
  kvvalue v{};
  if (!array || !kvmod_ni()->existsarrcell(array, &index) || kvmod_ni()->getarrval(array, &index, &v) != 0)
    return false;
  *header = sslheaderword(v.i);
  return true;
}

EVP_PKEY *sslarraytokey(kvexecctx *, kvarray *array) {
  uint32_t header = 0;
  if (!sslarrayheader(array, &header)) return nullptr;
  const int count = sslcellcount(static_cast<int>(header & 0xfff));
  std::vector<int32_t> cells(static_cast<size_t>(count));
  // An array that claims more cells than it holds gives no key.
  for (int index = 1; index <= count; ++index) {
    kvvalue v{};
    if (!kvmod_ni()->existsarrcell(array, &index) || kvmod_ni()->getarrval(array, &index, &v) != 0) return nullptr;
    cells[static_cast<size_t>(index - 1)] = v.i;
  }
  return sslcellstokey(cells.data(), count);
}

void *sslhextext(kvexecctx *ctx, sslcontext *c, const unsigned char *bytes, int length) {
  if (!kvmod_hassystext(c->sys) || c->texttype < 0) return nullptr;
  void *t = kvmod_ni()->newobj(ctx, c->texttype, nullptr);
  if (!t) return nullptr;
  const std::string digits = sslhexdigits(bytes, length);
  char *buffer = kvmod_textbuffer(ctx, c->sys, static_cast<kvsystext *>(t), static_cast<int>(digits.size()));
  if (!buffer) {
    kvmod_ni()->delobj(ctx, c->texttype, t);
    return nullptr;
  }
  std::memcpy(buffer, digits.data(), digits.size());
  return t;
}

const char *sslgetarrtext(kvexecctx *ctx, sslcontext *c, kvarray *array, const char *key) {
  if (!kvmod_hassystext(c->sys) || !array) return nullptr;
  kvset *set = nullptr;
  kvmod_ni()->getarrsets(array, &set);
  kvvalue name{};
  name.s = kvmod_ni()->regstring(ctx, key);
  const int index = kvmod_ni()->getelsetndx(ctx, set, &name);
  kvvalue cell{};
  if (index < 0 || !kvmod_ni()->existsarrcell(array, &index) || kvmod_ni()->getarrval(array, &index, &cell) != 0 ||
      !cell.p)
    return nullptr;
  auto *t = static_cast<kvsystext *>(cell.p);
  return kvmod_textlen(ctx, c->sys, t) > 0 ? kvmod_textchars(ctx, c->sys, t) : nullptr;
}

int sslputarrtext(kvexecctx *ctx, kvarray *array, const char *key, const char *value) {
  if (!value || !*value) return 1;
  kvset *set = nullptr;
  kvmod_ni()->getarrsets(array, &set);
  kvvalue name{};
  name.s = kvmod_ni()->regstring(ctx, key);
  int index = -1;
  if (kvmod_ni()->getsetndx(ctx, set, &name, &index) != 0) return 1;
  return kvmod_ni()->setarrstr(ctx, array, &index, value) == 0 ? 0 : 1;
}
