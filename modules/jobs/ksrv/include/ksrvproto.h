// The remote-instance server's wire texts, shared by the client drivers of kvjobs and
// by the kvdasrv server: the login digest (HMAC-MD5 over the runtime's MD5), the reading
// of the server's answer lines, and the discovery datagrams. Pure functions of bytes; no
// sockets. Not for: the dialogue's sockets, processes or configuration.
#ifndef KVJOBS_KSRVPROTO_H
#define KVJOBS_KSRVPROTO_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr int kKsrvChallengeSize = 16;
inline constexpr int kKsrvDefaultPort = 2513;
inline constexpr int kKsrvDefaultDiscoveryPort = 2514;
inline constexpr const char *kKsrvDefaultContext = "dunvar";
// Answer reads: a dialogue line, the password exchange, a discovery datagram.
inline constexpr std::size_t kKsrvAnswerLimit = 4096;
inline constexpr std::size_t kKsrvPasswordAnswerLimit = 512;
inline constexpr std::size_t kKsrvDatagramLimit = 127;

// HMAC (RFC 2104) over MD5 (RFC 1321).
void ksrvhmacmd5(const void *key, std::size_t keylength, const void *data, std::size_t length, uint8_t digest[16]);
// The answer to a challenge: HMAC-MD5 keyed with the challenge over the context name,
// the challenge bytes at (context length mod 16) and (password length mod 16) as two
// lowercase hexadecimal digits each, and the password; 32 lowercase hexadecimal digits.
std::string ksrvlogindigest(std::string_view context, const uint8_t challenge[kKsrvChallengeSize],
                            std::string_view password);
// Lowercase hexadecimal digits of the bytes.
std::string ksrvhex(const uint8_t *bytes, std::size_t length);
// Exactly 2 * length hexadecimal digits (either case) into bytes; false otherwise.
bool ksrvunhex(std::string_view text, uint8_t *bytes, std::size_t length);
// True when a and b (same length) are equal; the time taken does not depend on where
// they differ.
bool ksrvsame(std::string_view a, std::string_view b);

// A server answer read by the client: "OK..." is success, "PASS?..." asks for the
// password, anything else is an error with its text (the answer without its line end;
// empty when nothing but the line end came); a read of nothing is a lost connection.
enum class ksrvanswer { ok, password, error, lost };
ksrvanswer ksrvreadanswer(const char *answer, long length, std::string *text);
// The answer to HASH: "OK", a space and 32 hexadecimal digits, then only the line end.
bool ksrvreadchallenge(const char *answer, long length, uint8_t challenge[kKsrvChallengeSize]);

// Discovery: the request for a group ("KSRVGRP:0x%x", no NUL), the check of a request
// as the server reads it (exactly that form, a group above 0), and of an answer (more
// than 8 bytes, "KSRVACK:" and a decimal digit).
std::string ksrvrequest(unsigned group);
bool ksrvreadrequest(const char *datagram, std::size_t length, unsigned *group);
bool ksrvisanswer(const char *datagram, std::size_t length);
inline constexpr std::string_view kKsrvAnswerDatagram = "KSRVACK:1";

#endif
