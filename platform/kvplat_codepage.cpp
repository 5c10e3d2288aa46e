// Code pages on glibc: nl_langinfo_l for the locale codeset, iconv for conversion.
#include "platform/kvplat_codepage.h"

#include <langinfo.h>
#include <locale.h>

#include <bit>
#include <cerrno>
#include <cstring>

namespace kvplat {

// Bridges Windows code page numbers and the user's locale to glibc charset names, and converts
// text between such a charset and arrays of code points. A number goes through codepage_charset to
// a name, CodepageIconv::open turns the name into one iconv descriptor per direction, and decode
// and encode then pass whole buffers to run_iconv. Both need an earlier open that returned true.
// The descriptors are shared state, so open, decode and encode hold the object's mutex throughout.
static_assert(std::endian::native == std::endian::little, "code points travel as UTF-32LE");

namespace {

// iconv_open reports failure with this value, not with null. The header gives both descriptors the
// same initial value, so "not opened yet" and "failed to open" look alike and open can retry
// either.
const iconv_t no_iconv = reinterpret_cast<iconv_t>(-1);
// The byte order is spelled out so that char32_t arrays can go to iconv as they are: U+20AC lies
// in memory as AC 20 00 00.
constexpr const char *unicode_charset = "UTF-32LE";  // no byte-order mark

struct CodepageCharset {
  int codepage;
  const char *charset;
};

// Windows code pages that glibc implements with the same mapping. Stateful sets
// (ISO-2022-*, HZ, UTF-7) are left out on purpose: a coder keeps no shift state.
constexpr CodepageCharset codepage_charsets[] = {
    {37, "IBM037"},          {437, "IBM437"},        {500, "IBM500"},
    {708, "ASMO-708"},       {737, "CP737"},         {775, "IBM775"},
    {850, "IBM850"},         {852, "IBM852"},        {855, "IBM855"},
    {857, "IBM857"},         {858, "IBM858"},        {860, "IBM860"},
    {861, "IBM861"},         {862, "IBM862"},        {863, "IBM863"},
    {864, "IBM864"},         {865, "IBM865"},        {866, "IBM866"},
    {869, "IBM869"},         {870, "IBM870"},        {874, "WINDOWS-874"},
    {875, "IBM875"},         {932, "WINDOWS-31J"},   {936, "WINDOWS-936"},
    {949, "CP949"},          {950, "CP950"},         {1026, "IBM1026"},
    {1047, "IBM1047"},       {1140, "IBM1140"},      {1141, "IBM1141"},
    {1142, "IBM1142"},       {1143, "IBM1143"},      {1144, "IBM1144"},
    {1145, "IBM1145"},       {1146, "IBM1146"},      {1147, "IBM1147"},
    {1148, "IBM1148"},       {1149, "IBM1149"},      {1250, "WINDOWS-1250"},
    {1251, "WINDOWS-1251"},  {1253, "WINDOWS-1253"}, {1254, "WINDOWS-1254"},
    {1255, "WINDOWS-1255"},  {1256, "WINDOWS-1256"}, {1257, "WINDOWS-1257"},
    {1258, "WINDOWS-1258"},  {1361, "JOHAB"},        {10000, "MACINTOSH"},
    {10007, "MAC-CYRILLIC"}, {10017, "MAC-UK"},      {10029, "MAC-CENTRALEUROPE"},
    {10079, "MAC-IS"},       {20273, "IBM273"},      {20277, "IBM277"},
    {20278, "IBM278"},       {20280, "IBM280"},      {20284, "IBM284"},
    {20285, "IBM285"},       {20290, "IBM290"},      {20297, "IBM297"},
    {20420, "IBM420"},       {20423, "IBM423"},      {20424, "IBM424"},
    {20866, "KOI8-R"},       {20871, "IBM871"},      {20880, "IBM880"},
    {20905, "IBM905"},       {20932, "EUC-JP"},      {20936, "GB2312"},
    {20949, "EUC-KR"},       {21866, "KOI8-U"},      {28592, "ISO-8859-2"},
    {28593, "ISO-8859-3"},   {28594, "ISO-8859-4"},  {28595, "ISO-8859-5"},
    {28596, "ISO-8859-6"},   {28597, "ISO-8859-7"},  {28598, "ISO-8859-8"},
    {28599, "ISO-8859-9"},   {28603, "ISO-8859-13"}, {38598, "ISO-8859-8"},
    {51932, "EUC-JP"},       {51936, "GB2312"},      {51949, "EUC-KR"},
    {54936, "GB18030"},
};

// Runs iconv over a whole input from the initial state. REQUIRES: cd is open.
CodepageIconv::Result run_iconv(iconv_t cd, const void *in, std::size_t in_length, void *out, std::size_t room,
                                std::size_t *written) {
  // The descriptor is reused between calls, and one that stopped at an error may have left state
  // behind; this resets it without writing output.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char *in_cursor = const_cast<char *>(static_cast<const char *>(in));
  char *out_cursor = static_cast<char *>(out);
  std::size_t out_left = room;
  std::size_t result = iconv(cd, &in_cursor, &in_length, &out_cursor, &out_left);
  const int error = errno;
  // Some decoders, such as those for Windows-1255 and 1258, hold back a letter in case a combining
  // mark follows; without this call a letter at the very end would be lost.
  if (result != static_cast<std::size_t>(-1))  // flush a pending shift sequence
    result = iconv(cd, nullptr, nullptr, &out_cursor, &out_left);
  *written = room - out_left;
  if (result != static_cast<std::size_t>(-1)) return CodepageIconv::Result::ok;
  // The input stops inside a multibyte character, for example after a lone lead byte of code page
  // 932.
  if (error == EINVAL) return CodepageIconv::Result::incomplete;
  // How much input was consumed is not reported, so a caller that wants the rest converts again
  // from the start with more room.
  if (error == E2BIG) return CodepageIconv::Result::no_room;
  return CodepageIconv::Result::invalid;
}

}  // namespace

std::string locale_codeset() {
  locale_t user = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
  if (user == static_cast<locale_t>(nullptr)) user = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
  if (user == static_cast<locale_t>(nullptr)) return "ANSI_X3.4-1968";
  // Copied into a string before freelocale, because the returned text may belong to the locale
  // object.
  std::string codeset = nl_langinfo_l(CODESET, user);
  freelocale(user);
  return codeset;
}

// Several numbers may share a charset (20932 and 51932 both give EUC-JP). Numbers absent from the
// table, such as 1252 and 65001, give nullptr. The result points to a literal and is never freed.
const char *codepage_charset(int codepage) {
  for (const CodepageCharset &entry : codepage_charsets)
    if (entry.codepage == codepage) return entry.charset;
  return nullptr;
}

// Takes no lock, so no other call may still be running on the object. Each descriptor is tested
// separately, since open may have obtained just one.
CodepageIconv::~CodepageIconv() {
  if (to_unicode_ != no_iconv) iconv_close(to_unicode_);
  if (from_unicode_ != no_iconv) iconv_close(from_unicode_);
}

bool CodepageIconv::open(const char *charset) {
  std::lock_guard lock(mutex_);
  // iconv_open takes the target charset first, then the source. A descriptor already open is kept,
  // so a later call with another charset does not switch it.
  if (to_unicode_ == no_iconv) to_unicode_ = iconv_open(unicode_charset, charset);
  if (from_unicode_ == no_iconv) from_unicode_ = iconv_open(charset, unicode_charset);
  return to_unicode_ != no_iconv && from_unicode_ != no_iconv;
}

CodepageIconv::Result CodepageIconv::decode(const unsigned char *bytes, std::size_t length, char32_t *out,
                                            std::size_t room, std::size_t *count) {
  std::lock_guard lock(mutex_);
  std::size_t written = 0;
  // iconv counts bytes while callers count code points: a room of 10 becomes 40 bytes, and 12
  // bytes written become a count of 3.
  const Result result = run_iconv(to_unicode_, bytes, length, out, room * sizeof(char32_t), &written);
  *count = written / sizeof(char32_t);
  return result;
}

CodepageIconv::Result CodepageIconv::encode(const char32_t *code_points, std::size_t count, unsigned char *out,
                                            std::size_t room, std::size_t *written) {
  std::lock_guard lock(mutex_);
  return run_iconv(from_unicode_, code_points, count * sizeof(char32_t), out, room, written);
}

}  // namespace kvplat
