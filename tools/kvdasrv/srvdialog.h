// The login dialogue of kvdasrv, one client line at a time: USE chooses a context, HASH
// and PASS prove the context's password (the password itself never travels), NAME=value
// lines set accepted settings, START asks for the instance. Pure: no sockets, no
// processes. Not for: reading lines or starting the instance (kvdasrv.cpp).
#ifndef KVDASRV_SRVDIALOG_H
#define KVDASRV_SRVDIALOG_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ksrvproto.h"
#include "srvconf.h"

// Fills bytes with unpredictable values: false when none can be had.
using srvrandom = bool (*)(uint8_t *bytes, std::size_t length);

struct srvsession {
  const srvconfig *config = nullptr;
  srvrandom random = nullptr;
  const srvcontext *context = nullptr;
  bool authenticated = false;  // the context is chosen and its password, if any, proven
  bool haschallenge = false;
  uint8_t challenge[kKsrvChallengeSize] = {};
  std::vector<std::string> environment;  // accepted settings, "NAME=value"
  bool start = false;                    // START came: the instance is to be started
  bool close = false;                    // the dialogue failed: close after the answer
};

// The answer to one line (given without its line end), newline included; empty for
// START, which is not answered.
std::string srvanswer(srvsession &session, std::string_view line);

#endif
