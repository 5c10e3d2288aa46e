// kvnls library state: reference counting, the lock, the encoding table, encoding names
// and ids, the per-thread result buffer.
// Not for: the coders themselves (coders_*.cpp) or conversions (convert.cpp).
#include "nls/nls_internal.h"

#include "platform/kvplat_codepage.h"
#include "platform/kvplat_process.h"
#include "platform/kvplat_thread.h"

#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace kvnls {

namespace {

constexpr int initial_capacity = 16;
constexpr int capacity_step = 8;
constexpr int initial_threadbuf_size = 256;
constexpr std::size_t max_normalised_name = 64;  // longer names are no encoding

nlsstate state;
kvplat::ThreadSlot threadslot;  // guarded by the lock, like the state

struct EncodingAlias {
  const char *name;  // normalised
  int id;
};

// Normalised names of the built-in encodings, compared in this order.
constexpr EncodingAlias builtin_aliases[] = {
    {"UTF8", 0},    {"CP65001", 0},     {"UTF16", 1},       {"UTF16LE", 1}, {"CP1200", 1},      {"UTF16BE", 2},
    {"CP1201", 2},  {"UNICODEFFFE", 2}, {"UTF32", 3},       {"UTF32LE", 3}, {"CP12000", 3},     {"UTF32BE", 4},
    {"CP12001", 4}, {"RAW", 5},         {"ASCII", 6},       {"USASCII", 6}, {"ANSIX341968", 6}, {"ANSIX341986", 6},
    {"CP20127", 6}, {"ISO88591", 7},    {"88591", 7},       {"CP28591", 7}, {"ISO885915", 8},   {"885915", 8},
    {"CP28605", 8}, {"CP1252", 9},      {"WINDOWS1252", 9},
};

struct CodepageName {
  const char *name;  // normalised
  int codepage;
};

// Code pages by name, searched in order; the first match wins.
constexpr CodepageName codepage_names[] = {
    {"IBM037", 37},
    {"IBM437", 437},
    {"IBM500", 500},
    {"ASMO708", 708},
    {"DOS720", 720},
    {"IBM737", 737},
    {"IBM775", 775},
    {"IBM850", 850},
    {"IBM852", 852},
    {"IBM855", 855},
    {"IBM857", 857},
    {"IBM00858", 858},
    {"IBM860", 860},
    {"IBM861", 861},
    {"DOS862", 862},
    {"IBM863", 863},
    {"IBM864", 864},
    {"IBM865", 865},
    {"IBM869", 869},
    {"IBM870", 870},
    {"WINDOWS874", 874},
    {"SHIFTJIS", 932},
    {"GB2312", 936},
    {"KSC56011987", 949},
    {"BIG5", 950},
    {"IBM1026", 1026},
    {"IBM01047", 1047},
    {"IBM01140", 1140},
    {"IBM01141", 1141},
    {"IBM01142", 1142},
    {"IBM01143", 1143},
    {"IBM01144", 1144},
    {"IBM01145", 1145},
    {"IBM01146", 1146},
    {"IBM01147", 1147},
    {"IBM01148", 1148},
    {"IBM01149", 1149},
    {"WINDOWS1250", 1250},
    {"WINDOWS1251", 1251},
    {"WINDOWS1253", 1253},
    {"WINDOWS1254", 1254},
    {"WINDOWS1255", 1255},
    {"WINDOWS1256", 1256},
    {"WINDOWS1257", 1257},
    {"WINDOWS1258", 1258},
    {"JOHAB", 1361},
    {"MACINTOSH", 10000},
    {"XMACJAPANESE", 10001},
    {"XMACCHINESETRAD", 10002},
    {"XMACKOREAN", 10003},
    {"XMACARABIC", 10004},
    {"XMACHEBREW", 10005},
    {"XMACGREEK", 10006},
    {"XMACCYRILLIC", 10007},
    {"XMACCHINESESIMP", 10008},
    {"XMACROMANIAN", 10010},
    {"XMACUKRAINIAN", 10017},
    {"XMACTHAI", 10021},
    {"XMACCE", 10029},
    {"XMACICELANDIC", 10079},
    {"XMACTURKISH", 10081},
    {"XMACCROATIAN", 10082},
    {"XCHINESECNS", 20000},
    {"XCP20001", 20001},
    {"XCHINESEETEN", 20002},
    {"XCP20003", 20003},
    {"XCP20004", 20004},
    {"XCP20005", 20005},
    {"XIA5", 20105},
    {"XIA5GERMAN", 20106},
    {"XIA5SWEDISH", 20107},
    {"XIA5NORWEGIAN", 20108},
    {"XCP20261", 20261},
    {"XCP20269", 20269},
    {"IBM273", 20273},
    {"IBM277", 20277},
    {"IBM278", 20278},
    {"IBM280", 20280},
    {"IBM284", 20284},
    {"IBM285", 20285},
    {"IBM290", 20290},
    {"IBM297", 20297},
    {"IBM420", 20420},
    {"IBM423", 20423},
    {"IBM424", 20424},
    {"XEBCDICKOREANEXTENDED", 20833},
    {"IBMTHAI", 20838},
    {"KOI8R", 20866},
    {"IBM871", 20871},
    {"IBM880", 20880},
    {"IBM905", 20905},
    {"IBM00924", 20924},
    {"EUCJP", 20932},
    {"XCP20936", 20936},
    {"XCP20949", 20949},
    {"KOI8U", 21866},
    {"ISO88592", 28592},
    {"ISO88593", 28593},
    {"ISO88594", 28594},
    {"ISO88595", 28595},
    {"ISO88596", 28596},
    {"ISO88597", 28597},
    {"ISO88598", 28598},
    {"ISO88599", 28599},
    {"ISO885913", 28603},
    {"XEUROPA", 29001},
    {"ISO88598I", 38598},
    {"ISO2022JP", 50220},
    {"CSISO2022JP", 50221},
    {"ISO2022JP", 50222},
    {"ISO2022KR", 50225},
    {"XCP50227", 50227},
    {"EUCJP", 51932},
    {"EUCCN", 51936},
    {"EUCKR", 51949},
    {"EUC", 51950},
    {"HZGB2312", 52936},
    {"GB18030", 54936},
    {"XISCIIDE", 57002},
    {"XISCIIBE", 57003},
    {"XISCIITA", 57004},
    {"XISCIITE", 57005},
    {"XISCIIAS", 57006},
    {"XISCIIOR", 57007},
    {"XISCIIKA", 57008},
    {"XISCIIMA", 57009},
    {"XISCIIGU", 57010},
    {"XISCIIPA", 57011},
    {"UTF7", 65000},
};
static_assert(std::size(codepage_names) == 129);

bool ascii_equal_nocase(const char *a, const char *b) {
  for (; *a && *b; ++a, ++b) {
    const unsigned char x = static_cast<unsigned char>(*a);
    const unsigned char y = static_cast<unsigned char>(*b);
    if ((x >= 'a' && x <= 'z' ? x - 32 : x) != (y >= 'a' && y <= 'z' ? y - 32 : y)) return false;
  }
  return *a == *b;
}

// Keeps the ASCII letters and digits in order, letters in uppercase. False when the
// result would not fit (no encoding has such a name).
bool normalise_name(const char *name, char (&out)[max_normalised_name + 1]) {
  std::size_t length = 0;
  for (const char *p = name; *p; ++p) {
    char c = *p;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) continue;
    if (length == max_normalised_name) return false;
    out[length++] = c;
  }
  out[length] = '\0';
  return true;
}

// Code page number of "CP" + digits, or -1.
int codepage_number(const char *normalised) {
  if (normalised[0] != 'C' || normalised[1] != 'P') return -1;
  if (normalised[2] < '0' || normalised[2] > '9') return -1;
  errno = 0;
  const long number = std::strtol(normalised + 2, nullptr, 10);
  if (errno == ERANGE || number > INT_MAX) return -1;
  return static_cast<int>(number);
}

// Code page of a normalised name in the name table, or -1.
int named_codepage(const char *normalised) {
  for (const CodepageName &entry : codepage_names)
    if (std::strcmp(normalised, entry.name) == 0) return entry.codepage;
  return -1;
}

// Id of an already created code-page encoding, or -1.
int find_codepage(int codepage) {
  for (int id = nls_builtin_count; id < state.enccount; ++id)
    if (nlscodepageof(state.table[id]->data) == codepage) return id;
  return -1;
}

bool grow_table() {
  if (state.enccount < state.enccapacity) return true;
  const int capacity = state.enccapacity + capacity_step;
  auto *table = static_cast<nlsencoding **>(
      std::realloc(state.table, sizeof(nlsencoding *) * static_cast<std::size_t>(capacity)));
  if (!table) return false;
  for (int id = state.enccapacity; id < capacity; ++id) table[id] = nullptr;
  state.table = table;
  state.enccapacity = capacity;
  return true;
}

// Creates the encoding of a code page under `name`. REQUIRES: the lock held.
int add_codepage(int codepage, const char *name) {
  if (!state.table) return -1;  // library not initialised
  nlsencoding coders{};
  if (nlsaddcodepage(codepage, &coders) != 0) return -1;
  const std::size_t name_size = std::strlen(name) + 1;
  auto *record = static_cast<nlsencoding *>(std::malloc(sizeof(nlsencoding) + name_size));
  if (!record || !grow_table()) {
    std::free(record);
    nlsfreecodepage(coders.data);
    return -2;
  }
  char *record_name = reinterpret_cast<char *>(record + 1);
  std::memcpy(record_name, name, name_size);
  *record = coders;
  record->name = record_name;
  state.table[state.enccount] = record;
  return state.enccount++;
}

void free_threadbuf(void *value) {
  auto *buffer = static_cast<nlsthreadbuf *>(value);
  if (!buffer) return;
  std::free(buffer->data);
  std::free(buffer);
}

// Clears everything after the lock, as at process start.
void clear_state() { state = nlsstate{}; }

void release_state() {
  if (threadslot.exists()) {
    free_threadbuf(threadslot.get());
    threadslot.set(nullptr);
    threadslot.destroy();
  }
  for (int id = nls_builtin_count; id < state.enccount; ++id) {
    nlsfreecodepage(state.table[id]->data);
    std::free(state.table[id]);
  }
  std::free(state.table);
  std::free(state.localedir);
  clear_state();
}

// Value of alias -n (1 to 5). REQUIRES: the lock held.
int alias_value(int n) { return state.alias[n - 1]; }

// Encoding of the user's locale codeset (the system's and the terminal's), or -1.
// REQUIRES: the lock held.
int codeset_encoding() {
  try {
    return nlsencbyname(kvplat::locale_codeset().c_str());
  } catch (const std::bad_alloc &) {
    return -1;
  }
}

// The terminal's encoding: the locale codeset here too, but unknown stays -1.
int terminal_encoding() { return codeset_encoding(); }

// Encoding of a standard descriptor: the terminal's when it is one, else the system's.
int standard_encoding(int fd) { return kvplat::is_terminal(fd) ? terminal_encoding() : alias_value(1); }

// The eight special names, or INT_MIN when name is none of them.
// REQUIRES: the lock held.
int special_encoding(const char *name) {
  if (ascii_equal_nocase(name, "SYS")) return alias_value(1);
  if (ascii_equal_nocase(name, "WCHAR")) return alias_value(2);
  if (ascii_equal_nocase(name, "FNAME")) return alias_value(3);
  if (ascii_equal_nocase(name, "TTY") || ascii_equal_nocase(name, "TTYIN")) return terminal_encoding();
  if (ascii_equal_nocase(name, "STDIN")) return standard_encoding(STDIN_FILENO);
  if (ascii_equal_nocase(name, "STDOUT")) return standard_encoding(STDOUT_FILENO);
  if (ascii_equal_nocase(name, "STDERR")) return standard_encoding(STDERR_FILENO);
  return INT_MIN;
}

// First reference: the table with the built-in records, the thread slot, the aliases
// and the language. False (state cleared) when memory runs out.
bool start_state() {
  clear_state();
  state.table = static_cast<nlsencoding **>(std::calloc(initial_capacity, sizeof(nlsencoding *)));
  if (!state.table) return false;
  if (!threadslot.create(free_threadbuf)) {
    std::free(state.table);
    clear_state();
    return false;
  }
  for (int id = 0; id < nls_builtin_count; ++id)
    state.table[id] = const_cast<nlsencoding *>(&nls_builtin_encodings[id]);
  state.enccount = nls_builtin_count;
  state.enccapacity = initial_capacity;
  state.refcount = 1;
  state.alias[4] = QNLS_UTF32LE;
  state.alias[3] = QNLS_UTF16LE;
  state.alias[1] = QNLS_UTF16LE;
  const int system = codeset_encoding();
  state.alias[0] = state.alias[2] = system < 0 ? QNLS_USASCII : system;
  nlssyslang();
  return true;
}

}  // namespace

std::recursive_mutex &nlslock() {
  // An object, not a block: a module that loaded this library may unload it again, and a
  // block would be left behind. Its destructor does nothing (a POSIX mutex needs none),
  // so destructors that still take it at exit are safe.
  static std::recursive_mutex lock;
  return lock;
}

nlsstate &nlsstate_get() { return state; }

const char *nlsemptystr() { return reinterpret_cast<const char *>(&state.zeroword); }

nlsencoding *nlsencbyid(int *id) {
  std::lock_guard lock(nlslock());
  if (*id < -nls_alias_count) return nullptr;
  if (*id < 0) *id = alias_value(-*id);
  if (*id >= state.enccount) return nullptr;
  return state.table[*id];
}

int nlsencbyname(const char *name) {
  if (!name || !*name) return QNLS_UTF8;
  char normalised[max_normalised_name + 1];
  if (!normalise_name(name, normalised)) return -1;
  for (const EncodingAlias &alias : builtin_aliases)
    if (std::strcmp(normalised, alias.name) == 0) return alias.id;
  int codepage = codepage_number(normalised);
  char record_name[max_normalised_name + 1];
  std::memcpy(record_name, normalised, sizeof record_name);
  if (codepage < 0) {
    codepage = named_codepage(normalised);
    if (codepage < 0) return -1;
    std::snprintf(record_name, sizeof record_name, "CP%u", static_cast<unsigned>(codepage));
  }
  const int existing = find_codepage(codepage);
  if (existing >= 0) return existing;
  return add_codepage(codepage, record_name);
}

nlsthreadbuf *nlsgetthreadbuf() {
  std::lock_guard lock(nlslock());
  if (!threadslot.exists()) return nullptr;
  if (auto *buffer = static_cast<nlsthreadbuf *>(threadslot.get())) return buffer;
  auto *buffer = static_cast<nlsthreadbuf *>(std::malloc(sizeof(nlsthreadbuf)));
  char *data = static_cast<char *>(std::malloc(initial_threadbuf_size));
  if (!buffer || !data || !threadslot.set(buffer)) {
    std::free(buffer);
    std::free(data);
    return nullptr;
  }
  *buffer = {data, initial_threadbuf_size};
  return buffer;
}

bool nlsgrowthreadbuf(nlsthreadbuf *buffer) {
  if (buffer->size > INT_MAX / 2) return false;
  const int size = buffer->size * 2;
  char *data = static_cast<char *>(std::realloc(buffer->data, static_cast<std::size_t>(size)));
  if (!data) return false;
  *buffer = {data, size};
  return true;
}

}  // namespace kvnls

using namespace kvnls;

extern "C" {

KAVRI_EXPORT int QNLSinit(void) {
  std::lock_guard lock(nlslock());
  if (state.refcount > 0) {
    ++state.refcount;
    return 0;
  }
  try {
    return start_state() ? 0 : 1;
  } catch (const std::bad_alloc &) {  // from the language lookup
    release_state();
    return 1;
  }
}

KAVRI_EXPORT void QNLSfinish(void) {
  std::lock_guard lock(nlslock());
  if (state.refcount <= 0) return;  // unmatched: nothing to release
  if (--state.refcount == 0) release_state();
}

KAVRI_EXPORT int QNLSgetencid(const char *name) {
  std::lock_guard lock(nlslock());
  if (name) {
    const int special = special_encoding(name);
    if (special != INT_MIN) return special;
  }
  return nlsencbyname(name);
}

KAVRI_EXPORT const char *QNLSgetencname(int id) {
  const nlsencoding *encoding = nlsencbyid(&id);
  return encoding ? encoding->name : "";
}

}  // extern "C"
