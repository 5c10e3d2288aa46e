// The writers' sink and the way a save reaches its file: a plain file through the
// modules' safe save, written straight to the new file's descriptor; any other name as
// the model's current output.
#include "xmlsink.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "kvmod_save.h"

xmlsink::xmlsink(kvexecctx *ctx) : ctx_(ctx) {}

xmlsink::xmlsink(kvexecctx *ctx, int fd, int enc) : ctx_(ctx), fd_(fd) {
  if (enc == QNLS_RAW) return;
  conv_ = QNLSopenconv(enc, QNLS_CONV_WRITE | (KVIODRV_MINBUFKB << 24), reinterpret_cast<void *>(&writefd), this);
  if (!conv_) {
    status_ = KV_ST_STREAM;
    errno_ = ENOMEM;
  }
}

xmlsink::~xmlsink() {
  if (conv_) QNLScloseconv(ctx_, conv_);
}

int xmlsink::writefd(void *, void *sink, const char *bytes, unsigned length) {
  auto *s = static_cast<xmlsink *>(sink);
  int err = 0;
  if (kvmod_savewrite(s->fd_, bytes, length, &err)) return 1;
  s->errno_ = err ? err : EIO;
  return -1;
}

// Hands bytes on to the output: false, with the status set, when that fails.
bool xmlsink::handover(const char *s, size_t n) {
  bool written;
  if (fd_ < 0) {
    written = true;
    for (size_t done = 0; written && done < n;) {  // the stream takes int lengths
      const size_t step = std::min<size_t>(n - done, 1 << 30);
      written = kvmod_ni()->write_bytes(ctx_, s + done, static_cast<int>(step)) == 0;
      done += step;
    }
  } else if (conv_) {
    written = n == 0 || QNLSconvwrite(ctx_, conv_, s, static_cast<unsigned>(n)) > 0;
    if (!written && !errno_) errno_ = EILSEQ;  // a character the encoding lacks
  } else {
    int err = 0;
    written = kvmod_savewrite(fd_, s, n, &err);
    if (!written) errno_ = err ? err : EIO;
  }
  if (!written) status_ = KV_ST_STREAM;
  return written;
}

// Each block handed over is also the moment to see whether the run is to stop: a large
// save then ends soon after the request, its partial file removed.
void xmlsink::flush() {
  if (status_ == 0 && used_ > 0 && handover(block_, used_))
    if (const int stop = kvmod_ni()->chkinterrupt(ctx_)) status_ = stop;
  used_ = 0;
}

void xmlsink::putlarge(const char *s, size_t n) {
  flush();
  if (status_ != 0) return;
  if (n >= kBlock) {
    handover(s, n);
    return;
  }
  std::memcpy(block_, s, n);
  used_ = n;
}

void xmlsink::spaces(int count) {
  static const char kSpaces[] = "                                        ";  // 40
  for (; count > 40; count -= 40) put(kSpaces, 40);
  if (count > 0) put(kSpaces, static_cast<size_t>(count));
}

int xmlsink::finish() {
  flush();
  if (conv_) {
    if (QNLScloseconv(ctx_, conv_) != 0 && status_ == 0) {
      status_ = KV_ST_STREAM;
      if (!errno_) errno_ = EIO;
    }
    conv_ = nullptr;
  }
  return status_;
}

namespace {

// The output encoding a document asks for: the stream's own name for it, or null to
// keep the output's (none named).
const char *streamencoding(const char *encoding) {
  if (!encoding || !*encoding) return nullptr;
  return strcasecmp(encoding, "UTF-8") == 0 ? "raw" : encoding;
}

int refusedencoding(kvexecctx *ctx, const char *encoding) {
  kvmod_error(ctx, xml_messages, "XML: encoding `%s' not supported.\n", encoding);
  return KV_ST_STREAM;
}

// The current output in the document's encoding for the document only: what the model
// writes there afterwards is in the stream's own encoding again. 0, or 13 after the
// message.
int writestream(kvexecctx *ctx, const xmloutput &out) {
  const char *enc = streamencoding(out.encoding);
  const int own = enc ? kvmod_ni()->getenc(ctx, 2) : -1;
  if (enc && kvmod_ni()->setenc(ctx, 2, enc) != 0) return refusedencoding(ctx, out.encoding);
  xmlsink sink(ctx);
  const int st = out.write(out.arg, sink);
  int written = sink.finish();
  if (own >= 0 && kvmod_ni()->setenc(ctx, 2, QNLSgetencname(own)) != 0 && written == 0) written = KV_ST_STREAM;
  return st != 0 ? st : written;
}

// Opens the file as the output, writes and closes it: 0 or 13.
int writenamed(kvexecctx *ctx, const char *name, const xmloutput &out) {
  if (kvmod_ni()->openfile(ctx, 2, name) < 0) return KV_ST_STREAM;
  const int st = writestream(ctx, out);
  return kvmod_ni()->closefile(ctx, 2) != 0 && st == 0 ? KV_ST_STREAM : st;
}

struct fdjob {
  kvexecctx *ctx;
  const xmloutput *out;
  int enc;
  int status;  // of the writer or the sink
};

bool writefd(void *data, int fd) {
  auto *job = static_cast<fdjob *>(data);
  xmlsink sink(job->ctx, fd, job->enc);
  const int st = sink.good() ? job->out->write(job->out->arg, sink) : 0;
  const int written = sink.finish();
  job->status = st != 0 ? st : written;
  errno = sink.error() ? sink.error() : EIO;
  return job->status == 0;
}

// Saves into a new file beside the path that replaces it only when complete: 0, or the
// status after a message (a failed write names the file and the reason).
int savesafely(kvexecctx *ctx, const char *name, const std::string &path, const xmloutput &out) {
  const char *streamenc = streamencoding(out.encoding);
  const int enc = streamenc ? QNLSgetencid(streamenc) : QNLS_RAW;
  if (enc < 0) return refusedencoding(ctx, out.encoding);
  fdjob job{ctx, &out, enc, 0};
  const int err = kvmod_savewith(path.c_str(), writefd, &job);
  if (err == 0) return 0;
  if (job.status == KV_ST_STREAM || job.status == 0) {
    char reason[256];
    kvmod_error(ctx, xml_messages, "XML: cannot write file `%s' (%s).\n", name, strerror_r(err, reason, sizeof reason));
  }
  return job.status != 0 ? job.status : KV_ST_STREAM;
}

}  // namespace

int xmlsavetofile(kvexecctx *ctx, const char *name, const xmloutput &out) {
  if (!name || !*name) return writestream(ctx, out);
  std::string path;
  if (kvmod_savepath(ctx, name, &path)) return savesafely(ctx, name, path, out);
  return writenamed(ctx, name, out);
}
