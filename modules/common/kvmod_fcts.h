// Routine tables checked where they are written: the runtime binds a model's routine
// references by binary search on the code, so a table out of order fails only for the
// codes the search cannot reach. Declare the table constexpr and check it:
//   constexpr kvdsofct kFcts[] = {...};
//   KVMOD_CHECK_SORTED(kFcts);
#ifndef KVMOD_FCTS_H
#define KVMOD_FCTS_H

#include <cstddef>

#include "kvda_ni.h"

// Whether the codes never decrease (equal codes are overloads of one routine).
template <std::size_t N>
constexpr bool kvmod_sortedbycode(const kvdsofct (&fcts)[N]) {
  for (std::size_t i = 1; i < N; ++i)
    if (fcts[i].code < fcts[i - 1].code) return false;
  return true;
}

#define KVMOD_CHECK_SORTED(table) \
  static_assert(kvmod_sortedbycode(table), #table ": routines must be sorted by ascending code")

// The description table's view of a constant routine table (the runtime never writes it).
template <std::size_t N>
constexpr kvdsofct *kvmod_fcttable(const kvdsofct (&fcts)[N]) {
  return const_cast<kvdsofct *>(fcts);
}

#endif
