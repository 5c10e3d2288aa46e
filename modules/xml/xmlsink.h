// Where the XML and JSON writers put their text: gathered into large blocks and handed
// either to the model's current output stream or, for a file saved safely, straight to
// the new file's descriptor (converted to the document's encoding on the way). A sink
// that fails, or whose run is asked to stop, takes nothing more, so that a writer ends
// soon after and the save is given up.
#ifndef KVXML_XMLSINK_H
#define KVXML_XMLSINK_H

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

#include "kvnls.h"
#include "xmlmod.h"

class xmlsink {
 public:
  // To the model's current output stream.
  explicit xmlsink(kvexecctx *ctx);
  // To the file open as fd, in encoding enc (an encoding id; QNLS_RAW: bytes as they are).
  xmlsink(kvexecctx *ctx, int fd, int enc);
  ~xmlsink();
  xmlsink(const xmlsink &) = delete;
  xmlsink &operator=(const xmlsink &) = delete;

  void put(const char *s, size_t n) {
    if (n > kBlock - used_) return putlarge(s, n);
    std::memcpy(block_ + used_, s, n);
    used_ += n;
  }
  void put(const char *s) { put(s, std::strlen(s)); }
  void put(const std::string &s) { put(s.data(), s.size()); }
  void put(char c) {
    if (used_ == kBlock) flush();
    block_[used_++] = c;
  }
  // count spaces of indentation.
  void spaces(int count);
  // Hands over what is gathered and ends a file's conversion: 0, or the status of the
  // failure (13 for a failed write, the run's stop status when it is to stop).
  int finish();
  // Whether writing goes on: false after a failure or a stop.
  bool good() const { return status_ == 0; }
  // The errno of a failed write to a file, 0 otherwise.
  int error() const { return errno_; }
  // Whether handing text over may touch the model's texts: the current output may be a
  // text of kvsystem (its text: driver), whose growth moves the characters of every text.
  bool touchestexts() const { return fd_ < 0; }

 private:
  static constexpr size_t kBlock = 65536;
  void putlarge(const char *s, size_t n);
  void flush();
  bool handover(const char *s, size_t n);
  static int writefd(void *ctx, void *sink, const char *bytes, unsigned length);

  kvexecctx *ctx_;
  int fd_ = -1;  // -1: the current output stream
  QNLSconv *conv_ = nullptr;
  int status_ = 0;
  int errno_ = 0;
  size_t used_ = 0;
  char block_[kBlock];
};

// The characters of a text while a sink writes them: copied when the sink may touch
// texts, used in place otherwise.
class xmlchars {
 public:
  xmlchars(const xmlenv &env, const xmlsink &out, kvsystext *t) : p_(xmltextchars(env, t)) {
    if (!out.touchestexts()) return;
    copy_ = p_;
    p_ = copy_.c_str();
  }
  const char *c_str() const { return p_; }

 private:
  std::string copy_;
  const char *p_;
};

// The characters of element elt's packed text while a sink writes them.
class xmlpackedchars {
 public:
  xmlpackedchars(const xmlenv &env, const xmlsink &out, const xmldocrec *d, int32_t elt) {
    kvsystext *own = nullptr;
    p_ = xmlpackedbytes(d, elt, bytes_, &own);
    if (!own) return;
    own_.emplace(env, out, own);
    p_ = own_->c_str();
  }
  xmlpackedchars(const xmlpackedchars &) = delete;
  xmlpackedchars &operator=(const xmlpackedchars &) = delete;
  const char *c_str() const { return p_; }

 private:
  char bytes_[XML_PACKEDINLINE + 1];
  std::optional<xmlchars> own_;
  const char *p_;
};

// What a save writes: 0, or the status after a message.
struct xmloutput {
  int (*write)(void *arg, xmlsink &out);
  void *arg;
  // The encoding the text is written in: null or empty keeps the output's own, "UTF-8"
  // (any case) writes the bytes as they are.
  const char *encoding;
};

// Writes into the named file, or with an empty name to the current output. A plain file
// is saved safely (a new file beside it renamed over it when complete); any other name
// (a device, a pipe, a driver's, one the restrictions refuse) is opened as the current
// output, which writes a device or a pipe in place and reports a refusal under the
// model's name: 0, or the status after a message.
int xmlsavetofile(kvexecctx *ctx, const char *name, const xmloutput &out);

#endif
