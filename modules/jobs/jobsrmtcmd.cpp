// Remote commands: the sender that routines use to drive an instance, and the commands
// kvjobs answers itself on every node (system information; the file commands live with
// the forwarded streams).
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "distlink.h"
#include "jobslink.h"
#include "jobsrmt.h"
#include "kvplat_sysinfo.h"

namespace {

constexpr int kReplyCapacity = 255;
constexpr size_t kMaxCommandPayload = 65535;
constexpr char kCallbackPrefix[] = "cb:";

// The payload of a command: each field followed by its NUL. False when a letter is not
// known or the payload grows too long.
bool buildpayload(const char *format, va_list args, std::string *payload) {
  for (const char *f = format; *f; ++f) {
    switch (*f) {
      case 'i':
        *payload += std::to_string(va_arg(args, int));
        break;
      case 's': {
        const char *s = va_arg(args, const char *);
        if (s) *payload += s;
        break;
      }
      case 'p': {
        char text[32];
        std::snprintf(text, sizeof text, "%#lx", reinterpret_cast<unsigned long>(va_arg(args, void *)));
        *payload += text;
        break;
      }
      default:
        return false;
    }
    payload->push_back('\0');
    if (payload->size() >= kMaxCommandPayload) return false;
  }
  return true;
}

// A reply text read as a number, the base chosen by its prefix.
int replynumber(const char *text) { return *text ? static_cast<int>(std::strtol(text, nullptr, 0)) : 0; }

void systeminfo(distmgr *mgr, distmsg *msg) {
  const int mask = static_cast<int>(std::strtol(msg->payload, nullptr, 0));
  const std::string text = kvplat::system_info_text(mask);
  sendreply(mgr, msg, kReplyOk, static_cast<int>(text.size() + 1), text.c_str());
}

}  // namespace

void rmtnotecallbacks(const jobsctx *c, int node, const char *name) {
  distmgr *mgr = jobslinkmgr();
  if (!mgr || !c || !name) return;
  const size_t length = std::strlen(name);
  for (const char *own : {c->defin, c->defout, c->deferr}) {
    if (!own || std::strncmp(own, kCallbackPrefix, sizeof kCallbackPrefix - 1) != 0) continue;
    const size_t ownlength = std::strlen(own);
    // The name ends with the stream's own: the node opens it here under that name.
    if (ownlength <= length && std::strcmp(name + length - ownlength, own) == 0)
      distnotehanded(mgr, node, own + sizeof kCallbackPrefix - 1);
  }
}

int jobsrmtcall(kvexecctx *ctx, int command, int node, const char *format, ...) {
  distmgr *mgr = jobslinkmgr();
  if (!mgr || node < 0 || node >= kNoNode || chnclosed(mgr, node) != 0) return -1;  // no slot for a lost node
  const bool quiet = *format == '!';
  if (quiet) ++format;
  std::string payload;
  va_list args;
  va_start(args, format);
  const bool built = buildpayload(format, args, &payload);
  va_end(args);
  if (!built) {
    jobserror(ctx, "JOBS: Invalid param string or parameters too long.\n");
    return -1;
  }
  char reply[kReplyCapacity + 1];
  distslot *slot = slotalloc(mgr, node, kReplyCapacity, reply);
  if (!slot) return -1;
  sendquery(mgr, slot, kCodeCommand, static_cast<uint16_t>(command), static_cast<int>(payload.size()), payload.data());
  const int state = slotwait(mgr, slot, 0);
  const int length = slotresult(mgr, slot, nullptr, nullptr);  // 0 when no reply came
  reply[length < kReplyCapacity ? length : kReplyCapacity] = '\0';
  slotfree(mgr, slot);
  if (state == kReplyOk) return replynumber(reply);
  if (!quiet && *reply) jobserror(ctx, "JOBS: [%d] %s\n", node, reply);
  return -1;
}

bool rmtnodecommand(distmgr *mgr, distmsg *msg) {
  // Every field of a command ends with a NUL: its last byte is made one.
  if (msg->length > 0) msg->payload[msg->length - 1] = '\0';
  switch (msg->argument) {
    case kRmtSysInfo:
      if (msg->length == 0) {
        sendreply(mgr, msg, kReplyError, -1, "Missing parameters");
        return true;
      }
      systeminfo(mgr, msg);
      return true;
    default:
      return rmtfilecommand(mgr, msg);
  }
}
