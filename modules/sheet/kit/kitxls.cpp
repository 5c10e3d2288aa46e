// Loads an xls (BIFF) workbook into the kit's store through FreeXL, run in a child
// process: sheet names, numbers, texts, and FreeXL's date, date-time and time texts
// turned back into date numbers with the date flag. FreeXL shows neither booleans, error cells nor defined names, so a
// loaded xls book has none of them (a boolean arrives as the number FreeXL gives).
#include <fcntl.h>
#include <freexl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "kitstore.h"

namespace {

// The largest xls file handed to FreeXL, which reads it whole.
constexpr off_t kMaxFileBytes = off_t{256} << 20;
// A BIFF sheet has at most 65536 rows and 256 columns; larger dimensions are damage.
constexpr unsigned kMaxBiffRows = 65536;
constexpr unsigned kMaxBiffCols = 256;

class XlsFile {
 public:
  ~XlsFile() {
    if (handle_) freexl_close(handle_);
  }
  int open(const char *path) { return freexl_open(path, &handle_); }
  const void *handle() const { return handle_; }

 private:
  const void *handle_ = nullptr;
};

// FreeXL's "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS" or "HH:MM:SS" as a date number; false
// when the text is none of them.
bool datetext(kitbook *book, int type, const char *text, double *value) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  bool parsed = false;
  if (type == FREEXL_CELL_DATE) parsed = std::sscanf(text, "%d-%d-%d", &y, &mo, &d) == 3;
  if (type == FREEXL_CELL_DATETIME) parsed = std::sscanf(text, "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s) == 6;
  if (type == FREEXL_CELL_TIME) parsed = std::sscanf(text, "%d:%d:%d", &h, &mi, &s) == 3;
  if (!parsed) return false;
  *value = kitdatepack(book, y, mo, d, h, mi, s, 0);
  return *value >= 0;
}

// One cell into the sheet: 1, or 0 after the error text.
int storecell(kitsheet *sheet, int row, int col, const FreeXL_CellValue &cell) {
  switch (cell.type) {
    case FREEXL_CELL_INT:
      return kitwritenum(sheet, row, col, cell.value.int_value);
    case FREEXL_CELL_DOUBLE:
      return kitwritenum(sheet, row, col, cell.value.double_value);
    case FREEXL_CELL_TEXT:
    case FREEXL_CELL_SST_TEXT:
      return kitwritestr(sheet, row, col, cell.value.text_value ? cell.value.text_value : "");
    case FREEXL_CELL_DATE:
    case FREEXL_CELL_DATETIME:
    case FREEXL_CELL_TIME: {
      double x = 0;
      if (!cell.value.text_value || !datetext(sheet->book, cell.type, cell.value.text_value, &x))
        return kitwritestr(sheet, row, col, cell.value.text_value ? cell.value.text_value : "");
      if (!kitwritenum(sheet, row, col, x)) return 0;
      kit_setdate(sheet, row, col, true);
      return 1;
    }
    default:
      return 1;  // no value
  }
}

int loadsheet(kitbook *book, const void *xls, unsigned short index) {
  const char *name = nullptr;
  if (freexl_get_worksheet_name(xls, index, &name) != FREEXL_OK ||
      freexl_select_active_worksheet(xls, index) != FREEXL_OK)
    return kit_fail(book, "cannot read sheet " + std::to_string(index + 1));
  unsigned rows = 0;
  unsigned short cols = 0;
  if (freexl_worksheet_dimensions(xls, &rows, &cols) != FREEXL_OK || rows > kMaxBiffRows || cols > kMaxBiffCols)
    return kit_fail(book, "the sheet " + std::to_string(index + 1) + " has bad dimensions");
  kitsheet *sheet = kit_appendsheet(book, name ? name : "");
  if (!sheet) return 0;
  for (unsigned row = 0; row < rows; ++row)
    for (unsigned short col = 0; col < cols; ++col) {
      FreeXL_CellValue cell{};
      if (freexl_get_cell_value(xls, row, col, &cell) != FREEXL_OK)
        return kit_fail(book, "cannot read a cell of the sheet '" + sheet->name + "'");
      if (!storecell(sheet, static_cast<int>(row), col, cell)) return 0;
    }
  return 1;
}

int loaddirect(kitbook *book, const char *path) {
  XlsFile file;
  const int opened = file.open(path);
  if (opened != FREEXL_OK)
    return kit_fail(book, "the file is no readable xls workbook (FreeXL error " + std::to_string(opened) + ")");
  unsigned info = 0;
  if (freexl_get_info(file.handle(), FREEXL_BIFF_PASSWORD, &info) == FREEXL_OK && info == FREEXL_BIFF_OBFUSCATED)
    return kit_fail(book, "the xls workbook is protected by a password");
  if (freexl_get_info(file.handle(), FREEXL_BIFF_DATEMODE, &info) == FREEXL_OK)
    book->date1904 = info == FREEXL_BIFF_DATEMODE_1904;
  unsigned count = 0;
  if (freexl_get_info(file.handle(), FREEXL_BIFF_SHEET_COUNT, &count) != FREEXL_OK || count > 65535)
    return kit_fail(book, "cannot count the sheets of the xls workbook");
  try {
    for (unsigned i = 0; i < count; ++i)
      if (!loadsheet(book, file.handle(), static_cast<unsigned short>(i))) return 0;
  } catch (const std::bad_alloc &) {
    return kit_fail(book, "out of memory");
  }
  return 1;
}

// ---- The reader's process ----
//
// FreeXL is not safe on damaged files (a hostile one can make it write out of bounds or
// loop), so it runs in a child process of its own. The child loads the book and sends
// it through a pipe as records: a status byte (1 loaded, 0 failed, then the error
// text), the date system, the sheets with their cells, and an end byte. The parent
// rebuilds the book from them; a child that dies, hangs past the time limit or sends
// more than the limit of bytes fails the load.

constexpr int kReaderSeconds = 120;
constexpr size_t kMaxStreamBytes = size_t{1} << 30;
constexpr uint8_t kEndByte = 0xE5;

class Stream {
 public:
  explicit Stream(int fd) : fd_(fd) {}
  template <class T>
  void put(T value) {
    buffer_.append(reinterpret_cast<const char *>(&value), sizeof value);
    if (buffer_.size() >= kChunk) flush();
  }
  void puttext(const std::string &text) {
    put(static_cast<uint32_t>(text.size()));
    buffer_ += text;
    if (buffer_.size() >= kChunk) flush();
  }
  bool flush() {
    for (size_t at = 0; at < buffer_.size();) {
      const ssize_t n = write(fd_, buffer_.data() + at, buffer_.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return good_ = false;
      at += static_cast<size_t>(n);
    }
    buffer_.clear();
    return good_;
  }

 private:
  static constexpr size_t kChunk = 64 * 1024;
  int fd_;
  std::string buffer_;
  bool good_ = true;
};

void sendbook(kitbook *book, int loaded, Stream &out) {
  out.put(static_cast<uint8_t>(loaded));
  if (!loaded) {
    out.puttext(book->error);
  } else {
    out.put(static_cast<uint8_t>(book->date1904));
    out.put(static_cast<uint32_t>(book->sheets.size()));
    for (const auto &sheet : book->sheets) {
      out.puttext(sheet->name);
      uint32_t cells = 0;
      kit_eachcell(sheet.get(), [&](int, int, const kitblock &, int) { ++cells; });
      out.put(cells);
      kit_eachcell(sheet.get(), [&](int row, int col, const kitblock &b, int slot) {
        out.put(static_cast<int32_t>(row));
        out.put(static_cast<int32_t>(col));
        out.put(b.types[slot]);
        out.put(b.dates[slot]);
        if (b.types[slot] == KIT_CELL_STRING)
          out.puttext(b.texts[slot]);
        else
          out.put(b.nums[slot]);
      });
    }
  }
  out.put(kEndByte);
  out.flush();
}

[[noreturn]] void runchild(const char *path, int fd) {
  int status = 1;
  if (kitbook *book = kitcreatebook(0)) {
    Stream out(fd);
    sendbook(book, loaddirect(book, path), out);
    status = out.flush() ? 0 : 1;
  }
  _exit(status);
}

class Reader {
 public:
  explicit Reader(const std::string &data) : data_(data) {}
  template <class T>
  bool get(T *value) {
    if (data_.size() - at_ < sizeof(T)) return false;
    std::memcpy(value, data_.data() + at_, sizeof(T));
    at_ += sizeof(T);
    return true;
  }
  bool gettext(std::string *text) {
    uint32_t n = 0;
    if (!get(&n) || data_.size() - at_ < n) return false;
    text->assign(data_, at_, n);
    at_ += n;
    return true;
  }
  bool atend() const { return at_ == data_.size(); }

 private:
  const std::string &data_;
  size_t at_ = 0;
};

bool receivecells(kitsheet *sheet, Reader &in) {
  uint32_t cells = 0;
  if (!in.get(&cells)) return false;
  for (uint32_t i = 0; i < cells; ++i) {
    int32_t row = 0, col = 0;
    uint8_t type = 0, date = 0;
    if (!in.get(&row) || !in.get(&col) || !in.get(&type) || !in.get(&date)) return false;
    if (type == KIT_CELL_STRING) {
      std::string text;
      if (!in.gettext(&text) || !kitwritestr(sheet, row, col, text.c_str())) return false;
      continue;
    }
    double x = 0;
    if (type != KIT_CELL_NUMBER || !in.get(&x) || !kitwritenum(sheet, row, col, x)) return false;
    kit_setdate(sheet, row, col, date != 0);
  }
  return true;
}

int receivebook(kitbook *book, const std::string &data) {
  Reader in(data);
  uint8_t loaded = 0, date1904 = 0, end = 0;
  uint32_t sheets = 0;
  std::string text;
  if (!in.get(&loaded)) return kit_fail(book, "the xls reader failed on the file");
  if (!loaded) return kit_fail(book, in.gettext(&text) ? text : "the xls reader failed on the file");
  if (!in.get(&date1904) || !in.get(&sheets)) return kit_fail(book, "the xls reader failed on the file");
  book->date1904 = date1904 != 0;
  for (uint32_t i = 0; i < sheets; ++i) {
    kitsheet *sheet = in.gettext(&text) ? kit_appendsheet(book, text) : nullptr;
    if (!sheet || !receivecells(sheet, in))
      return book->failed ? 0 : kit_fail(book, "the xls reader failed on the file");
  }
  if (!in.get(&end) || end != kEndByte || !in.atend()) return kit_fail(book, "the xls reader failed on the file");
  return 1;
}

// Reads the child's records until it closes the pipe: false when it takes too long or
// sends too much.
bool drain(int fd, std::string *data) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kReaderSeconds);
  char chunk[65536];
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, 1000);
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (data->size() + static_cast<size_t>(n) > kMaxStreamBytes) return false;
    data->append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace

int kit_loadxls(kitbook *book, const char *path) {
  struct stat st {};
  if (stat(path, &st) != 0 || st.st_size > kMaxFileBytes) return kit_fail(book, "the xls file is too large");
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return kit_fail(book, "cannot start the xls reader");
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return kit_fail(book, "cannot start the xls reader");
  }
  if (pid == 0) {
    close(fds[0]);
    runchild(path, fds[1]);
  }
  close(fds[1]);
  std::string data;
  bool complete = false;
  try {
    complete = drain(fds[0], &data);
  } catch (const std::bad_alloc &) {
    complete = false;
  }
  close(fds[0]);
  if (!complete) kill(pid, SIGKILL);
  int status = 0;
  const pid_t waited = waitpid(pid, &status, 0);
  // A host that ignores SIGCHLD leaves no status to wait for: the end byte decides.
  const bool exited = waited < 0 ? errno == ECHILD : WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!complete || !exited) return kit_fail(book, "the xls reader failed on the file");
  try {
    return receivebook(book, data);
  } catch (const std::bad_alloc &) {
    return kit_fail(book, "out of memory");
  }
}
