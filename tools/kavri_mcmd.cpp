// The instance's `mcmd` module, linked into the host: its open function (the service
// kvjobs calls for streams through modules) evaluates one property query on a model of
// this instance and hands the answer out as a line: a text in quotes, or a number. The
// native interface its entry point receives stays here: the host interface loads BIM
// files only, and a parent's clone of a model on the instance needs the modules' loader.
#include "kavri_mcmd.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "kvda.h"
#include "kvda_ni.h"
#include "kvjobs.h"

namespace {

constexpr const char kPrefix[] = "eval-t@";
constexpr int kIfVersion = 5018;
constexpr int kVersion = 1000000;

struct Query {
  int model = 0;
  int prop = 0;
  bool number = false;
};

// Reads "N .:getmodprop(P)" or "N .:getmodpropn(P)", digits only: false for anything else.
bool parseQuery(const char *text, Query *q) {
  auto digits = [](const char *&p, int *value) {
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    long v = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
      v = v * 10 + (*p++ - '0');
      if (v > 65535) return false;
    }
    *value = static_cast<int>(v);
    return true;
  };
  const char *p = text;
  if (std::strncmp(p, kPrefix, sizeof kPrefix - 1) != 0) return false;
  p += sizeof kPrefix - 1;
  if (!digits(p, &q->model) || std::strncmp(p, " .:getmodprop", 13) != 0) return false;
  p += 13;
  q->number = *p == 'n';
  if (q->number) ++p;
  if (*p++ != '(' || !digits(p, &q->prop) || *p++ != ')') return false;
  return *p == '\0';
}

kvmodel *modelNumbered(int number) {
  for (kvmodel *m = KVDAgetnextmod(nullptr); m; m = KVDAgetnextmod(m)) {
    int n = -1;
    if (KVDAgetmodprop(m, 1, &n) == 0 && n == number) return m;
  }
  return nullptr;
}

// A text as the reader takes it back: in single quotes, or in double quotes with a
// backslash before each quote and backslash when it holds a single quote.
std::string quoted(const char *s) {
  if (!std::strchr(s, '\'')) return std::string("'") + s + "'";
  std::string out = "\"";
  for (; *s; ++s) {
    if (*s == '"' || *s == '\\') out += '\\';
    out += *s;
  }
  return out + '"';
}

// The answer line of a query ("" when the model or property is unknown).
std::string answer(const Query &q) {
  kvmodel *m = modelNumbered(q.model);
  if (!m) return "\n";
  const int p = q.prop;
  char text[64];
  if (p == 0 || p == 3 || p == 4 || p == 8 || p == 12 || p == 15) {
    const char *s = nullptr;
    if (q.number || KVDAgetmodprop(m, p, &s) != 0 || !s) return "\n";
    return quoted(s) + "\n";
  }
  if (p == 5 || p == 7) {
    uint64_t v = 0;
    if (KVDAgetmodprop(m, p, &v) != 0) return "\n";
    if (p == 5 || q.number) return std::to_string(v) + "\n";
    const time_t t = static_cast<time_t>(v);
    struct tm local {};
    if (!localtime_r(&t, &local) || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local) == 0) return "\n";
    return quoted(text) + "\n";
  }
  int v = 0;
  if (KVDAgetmodprop(m, p, &v) != 0) return "\n";
  if ((p == 2 || p == 16) && !q.number) {
    std::snprintf(text, sizeof text, "%d.%d.%d", v / 1000000, v % 1000000 / 1000, v % 1000);
    return quoted(text) + "\n";
  }
  return std::to_string(v) + "\n";
}

struct Reply {
  std::string text;
  size_t pos = 0;
};

int transfer(void *handle, char *buffer, int size) {
  auto *r = static_cast<Reply *>(handle);
  const size_t n = std::min(r->text.size() - r->pos, static_cast<size_t>(size > 0 ? size : 0));
  std::memcpy(buffer, r->text.data() + r->pos, n);
  r->pos += n;
  return static_cast<int>(n);
}

int closeReply(void *handle, void *, void *) {
  delete static_cast<Reply *>(handle);
  return 0;
}

void *openQuery(void *, int mode, void *, const char *name, kvjobs_transferfn *xfer, kvjobs_closefn *close, char *err,
                int errsize, int) {
  Query q;
  if ((mode & 0x2) || !name || !parseQuery(name, &q)) {
    std::snprintf(err, static_cast<size_t>(errsize), "invalid query");
    return nullptr;
  }
  auto *r = new (std::nothrow) Reply;
  if (!r) return nullptr;
  r->text = answer(q);
  *xfer = transfer;
  *close = closeReply;
  return r;
}

// The service that serves streams to other nodes holds an open function of kvjobs' form.
kvdsosvc streamservice(kvjobs_modopenfn open) { return {KVDSO_SVC_VALUE15, reinterpret_cast<void *>(open)}; }

kvdsosvc services[] = {streamservice(openQuery)};
kvdsointer table = {0, nullptr, 0, nullptr, 0, nullptr, 1, services};

const kvnitable *nativeTable = nullptr;

int mcmdInit(const void *const *ni, int *ifversion, int *version, kvdsointer **out) {
  nativeTable = kvni_table(ni);
  *ifversion = kIfVersion;
  *version = kVersion;
  *out = &table;
  return 0;
}

}  // namespace

bool registerMcmd() { return KVDAregstatdso("mcmd", mcmdInit) == 0; }

kvmodel *cloneModel(const std::string &number) {
  // Anything but a model number would be read as the name of a BIM file.
  constexpr size_t kMaxDigits = 10;
  if (!nativeTable || number.empty() || number.size() > kMaxDigits || number[0] == '0' ||
      number.find_first_not_of("0123456789") != std::string::npos || std::stoll(number) > 2147483646)
    return nullptr;
  return nativeTable->loadmodsec(nullptr, number.c_str(), "*", "!CLONE!", nullptr, nullptr, nullptr);
}

bool isMcmdQuery(const std::string &name) {
  Query q;
  return name.compare(0, 5, "mcmd:") == 0 && parseQuery(name.c_str() + 5, &q);
}
