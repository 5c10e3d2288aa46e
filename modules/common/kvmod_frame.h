// The frame every module shares: its description table, counted from the arrays it is
// made of, and the body of its entry point NAME_init:
//   kvdsointer kTable = kvmod_desctable(kConsts, kRoutines, {}, kServices);
//   KVMOD_ENTRY(kvetc) { return kvmod_start(nitable, {kIfVersion, kModVersion, &kTable, &etc_messages},
//                                           ifversion, version, table); }
#ifndef KVMOD_FRAME_H
#define KVMOD_FRAME_H

#include <cstddef>

#include "kvmod_msg.h"
#include "kvmod_ni.h"

// The entry point of module NAME, the one name a module exports.
#define KVMOD_ENTRY(NAME)                                                                                       \
  extern "C" __attribute__((visibility("default"))) int NAME##_init(const void *const *nitable, int *ifversion, \
                                                                    int *version, kvdsointer **table)

// One part of the description table: an array and its length, or none ({}).
template <class T>
struct kvmod_part {
  int count = 0;
  T *items = nullptr;
  constexpr kvmod_part() = default;
  template <std::size_t N>
  constexpr kvmod_part(const T (&array)[N]) : count(static_cast<int>(N)), items(const_cast<T *>(array)) {}
  // An array defined in another file, of known length.
  constexpr kvmod_part(const T *array, int n) : count(n), items(const_cast<T *>(array)) {}
};

// The description table's view of constant arrays (the runtime never writes them).
constexpr kvdsointer kvmod_desctable(kvmod_part<kvdsoconst> consts, kvmod_part<kvdsofct> fcts,
                                     kvmod_part<kvdsotype> types, kvmod_part<kvdsosvc> services) {
  return kvdsointer{consts.count, consts.items, fcts.count,     fcts.items,
                    types.count,  types.items,  services.count, services.items};
}

struct kvmod_frame {
  int ifversion;             // the native interface the module was built for
  int version;               // the module's own version
  kvdsointer *table;         // its description table
  kvmod_messages *messages;  // its message domain, null for a module without messages
};

// The common body of NAME_init: keeps the native-interface table, answers the versions
// and the description table, and opens the module's messages. Returns 0, the entry
// point's success.
int kvmod_start(const void *const *nitable, const kvmod_frame &frame, int *ifversion, int *version, kvdsointer **table);

#endif
