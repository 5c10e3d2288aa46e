// libFuzzer target of the command-line splitter and the argument quoting (command lines
// come from models and, for remote commands, from other processes). Any bytes split into
// arguments must quote back into a line that splits into the same arguments, and the
// bytes cut at every NUL into a vector must survive quoting and splitting unchanged.
// Built only with clang (KAVRI_FUZZ); not a unit test.
#include <stdlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kvplat_spawn.h"

namespace {

std::string joined(const std::vector<std::string> &args) {
  std::string line;
  for (const std::string &a : args) {
    if (!line.empty()) line += ' ';
    const size_t n = kvplat::quote_argument(nullptr, a);
    if (n > 2 * a.size() + 2) abort();  // the bound callers size their buffers by
    line += kvplat::quoted_argument(a);
  }
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view input(reinterpret_cast<const char *>(data), size);
  size_t first_end = 0;
  const std::vector<std::string> args = kvplat::split_command_line(input, &first_end);
  if (first_end > input.size() || (args.empty() != (first_end == 0))) abort();
  if (kvplat::split_command_line(joined(args)) != args) abort();
  std::vector<std::string> pieces;
  size_t at = 0;
  for (size_t nul; (nul = input.find('\0', at)) != std::string_view::npos; at = nul + 1)
    pieces.emplace_back(input.substr(at, nul - at));
  pieces.emplace_back(input.substr(at));
  if (kvplat::split_command_line(joined(pieces)) != pieces) abort();
  return 0;
}
