// The csv writer's output, shared by the save of the cell store (csvwrite.cpp) and the
// streamed transfer of an array (wsstream.cpp): a block of bytes handed on as it fills,
// and the fields of cells written into it, so that both write a cell the same way.
#ifndef KVSHEET_CSVOUT_H
#define KVSHEET_CSVOUT_H

#include <cstring>
#include <memory>
#include <string>

#include "sheetmod.h"

// The fields are assembled in one block of bytes, handed on whole when it fills: to the
// text being made in memory, to the file being saved, or to the output stream. A field
// costs a copy of its bytes, with no formatting call per field, and a file written
// straight through its descriptor is never held whole in memory.
class wscsvout {
 public:
  static constexpr size_t kBlockBytes = 256 << 10;

  // fd: the file written, or -1 for the current output stream (or sheet->text when set).
  wscsvout(wscsvsheet *s, int fd);
  wscsvout(const wscsvout &) = delete;
  wscsvout &operator=(const wscsvout &) = delete;

  bool ok() const { return !failed_; }
  // The real format for fmtreal: null for the run's own, which fmtreal then takes
  // without comparing the texts at every number.
  const char *realfmt() const { return realfmt_; }
  // Whether a number's text may hold the field separator, and so needs looking at.
  bool separatorinnumbers() const { return separatorinnumbers_; }
  // The errno of the failed write to the file, 0 when none failed.
  int writeerror() const { return writeerror_; }

  void put(char c) {
    if (used_ == kBlockBytes) flush();
    if (!failed_) block_[used_++] = c;
  }

  void put(const char *bytes, size_t n) {
    if (kBlockBytes - used_ < n) {
      flush();
      if (n > kBlockBytes) return handon(bytes, n);
    }
    if (failed_) return;
    std::memcpy(block_.get() + used_, bytes, n);
    used_ += n;
  }

  // The bytes a kept field may always be read as (it is padded to them): a short field
  // is copied as one block of this size.
  static constexpr size_t kPadding = 16;

  // Room for n bytes at the end of the block, flushed first when short of it; null when
  // the block cannot give it. commit(k) takes the first k bytes written there.
  char *room(size_t n) {
    if (kBlockBytes - used_ < n) flush();
    return failed_ || kBlockBytes - used_ < n ? nullptr : block_.get() + used_;
  }
  void commit(size_t n) { used_ += n; }

  // Hands on what the block holds: whether everything so far went out.
  bool flush() {
    if (used_ > 0) handon(block_.get(), used_);
    used_ = 0;
    return !failed_;
  }

 private:
  void handon(const char *bytes, size_t n);

  wscsvsheet *s_;
  int fd_;
  std::unique_ptr<char[]> block_;
  const char *realfmt_;
  size_t used_ = 0;
  int writeerror_ = 0;
  bool failed_;
  bool separatorinnumbers_;
};

// The room a number field needs in place: the sheet's buffer size and two quotes.
inline size_t wscsvnumberroom(const wscsvsheet *s) { return static_cast<size_t>(s->bufsize) + 2; }
// A number's field written at at (wscsvnumberroom bytes), quoted where needed: its
// length, 0 when the number does not fit the sheet's buffer.
size_t wscsvnumberat(wscsvsheet *s, const wscsvout &form, char *at, double value);
// A cell's field and its terminator (the field separator, or '\n' after a row's last
// cell): false when a number does not fit the sheet's buffer.
bool wscsvputcell(wscsvsheet *s, wscsvout &out, const wscellout &cell, char terminator);
// The bytes of a cell's field without its terminator, for a field written many times:
// false when a number does not fit the sheet's buffer.
bool wscsvfieldbytes(wscsvsheet *s, const wscsvout &out, const wscellout &cell, std::string *field);
// A file whose first cell is a text opening with U+FEFF starts with a byte-order mark
// (text: that cell's text, or null when the first cell holds none).
void wscsvputbomfor(wscsvout &out, const char *text);

#endif
