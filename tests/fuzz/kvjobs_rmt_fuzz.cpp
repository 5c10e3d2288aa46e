// libFuzzer target of what kvjobs reads from peers and drivers about remote files and
// connections: an rmt name, a serving node's answer to an open, and a connection driver's
// answer line. The first byte picks the reader, the rest is its text; whatever it holds,
// the readers return without crashing, and what they accept keeps to their ranges.
// Built only with clang (KAVRI_FUZZ); not a unit test.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "modules/jobs/jobsrmt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      const rmtname n = rmtparsename(text.c_str(), 0);
      if (n.node < -65535 || n.node > 65535 || n.blockkb < -65535 || n.blockkb > 65535) std::abort();
      break;
    }
    case 1: {
      int stream = 0, kb = 0;
      if (rmtparseblockanswer(text, 63, &stream, &kb) && (stream < 1 || stream > 32767 || kb < 2 || kb > 63))
        std::abort();
      break;
    }
    default: {
      driveranswer d;
      if (kavriparseanswer(text, &d) && (d.readfd == 0 || d.writefd == 0)) std::abort();
      break;
    }
  }
  return 0;
}
