// The I/O driver registry: one process-wide list of registered drivers, sorted by name,
// in the runtime globals. Registration checks names and operations; lookup resolves the
// driver part of a stream name. Not for: calling the operations (the stream layer does).
#include "runtime/foundation/iodrv.h"

#include <cassert>
#include <cstring>
#include <string>
#include <string_view>

#include "kvda.h"
#include "runtime/foundation/kvstate.h"
#include "runtime/foundation/stream.h"

namespace {

const char *module_name(const void *module) { return module ? static_cast<const kvdsorec *>(module)->name : nullptr; }

// A module's driver name: at least 3 characters, none of ' . : `.
bool valid_module_driver_name(const char *name) {
  return name && std::strlen(name) >= 3 && !std::strpbrk(name, "'.:`");
}

// The value of operation `code` in a list: entries up to the first code of 0 or less.
void *find_op(const kviodrvop *ops, int code) {
  for (const kviodrvop *op = ops; op && op->code > 0; ++op)
    if (op->code == code) return op->value;
  return nullptr;
}

// Fills the null entries of a list that inherits another driver's operations.
void inherit_ops(kvexecctx *ctx, kviodrvop *ops) {
  if (!ops || ops[0].code != KVIODRV_INHERIT || !ops[0].value) return;
  kviodrv *base = kvfinddriver(ctx, static_cast<const char *>(ops[0].value));
  if (!base) return;
  for (kviodrvop *op = ops + 1; op->code > 0; ++op)
    if (!op->value) op->value = kvgetdrvop(base, op->code);
  kvreleasedrv(base);
}

// Fills a record from its definition; false when the driver lacks required operations.
bool take_ops(kviodrv *rec, const kviodrvdef &def) {
  bool datamove = false;
  for (const kviodrvop *op = def.ops; op->code > 0 && op->value; ++op) {
    switch (op->code) {
      case KVIODRV_OPEN:
        rec->open = reinterpret_cast<kviodrv_openfn>(op->value);
        break;
      case KVIODRV_CLOSE:
        rec->close = reinterpret_cast<kviodrv_closefn>(op->value);
        break;
      case KVIODRV_READ:
        rec->read = reinterpret_cast<kviodrv_readfn>(op->value);
        break;
      case KVIODRV_WRITE:
        rec->write = reinterpret_cast<kviodrv_writefn>(op->value);
        break;
      case KVIODRV_INITFROM:
      case KVIODRV_INITTO:
        datamove = true;
        break;
      case KVIODRV_INFO:
        rec->info = static_cast<const char *>(op->value);
        break;
      default:
        break;
    }
  }
  return rec->open && (rec->read || rec->write || datamove);
}

void insert_sorted(kviodrv *rec) {
  kviodrv **link = &kvintdefs.drivers;
  while (*link && std::strcmp((*link)->name, rec->name) < 0) link = &(*link)->next;
  rec->next = *link;
  *link = rec;
}

void reject(kvexecctx *ctx, kvdsorec *module, const char *name, const char *reason) {
  kverror(ctx, KVMSG_359_DRIVER_REJECTED, module_name(module), name ? name : "", kvst_tr(reason));
}

void register_one(kvexecctx *ctx, kvdsorec *module, const kviodrvdef &def) {
  if (module && !valid_module_driver_name(def.name)) {
    reject(ctx, module, def.name, "name not valid");
    return;
  }
  inherit_ops(ctx, def.ops);
  kviodrv probe{};
  probe.name = def.name;
  probe.module = module;
  probe.ops = def.ops;
  if (!take_ops(&probe, def)) {
    if (module) reject(ctx, module, def.name, "missing functions");
    return;
  }
  auto *rec = static_cast<kviodrv *>(kvallocmem(&kvintdefs.mm, sizeof(kviodrv), KVALLOC_ZERO));
  *rec = probe;
  insert_sorted(rec);
}

// The record named `name` owned by `module` (any owner when `anyowner`).
kviodrv *find_record(std::string_view name, const void *module, bool anyowner) {
  for (kviodrv *d = kvintdefs.drivers; d; d = d->next)
    if (name == d->name && (anyowner || d->module == module)) return d;
  return nullptr;
}

// The record of "module.driver": the module is opened (loaded if needed) and keeps the
// reference for the record found; none found gives it back.
kviodrv *find_module_driver(kvexecctx *ctx, std::string_view qualified) {
  size_t dot = qualified.find('.');
  std::string mod(qualified.substr(0, dot));
  std::string_view drv = qualified.substr(dot + 1);
  int anyversion = 0;
  kvdsorec *module = kvopendso(ctx, mod.c_str(), &anyversion);
  if (!module) return nullptr;
  for (kviodrv *d = kvintdefs.drivers; d; d = d->next)
    if (d->module == module && drv == d->name) return d;
  kvclosedso(mod.c_str());
  return nullptr;
}

// A module's driver found by its bare name takes a reference of its module too.
kviodrv *with_module_reference(kvexecctx *ctx, kviodrv *d) {
  if (!d || !d->module) return d;
  int anyversion = 0;
  return kvopendso(ctx, module_name(d->module), &anyversion) ? d : nullptr;
}

}  // namespace

void kvregiodrvdefs(kvexecctx *ctx, kvdsorec *module, kviodrvdef *defs) {
  kvst_mainlock lock(true);
  for (kviodrvdef *def = defs; def && def->name && def->ops; ++def) register_one(ctx, module, *def);
}

void kvregiodrivers(kvexecctx *ctx, kvdsorec *module) {
  if (!module) {
    kvregiodrvdefs(ctx, nullptr, kvbuiltindrivers);
    return;
  }
  // Service 8 of the module's description table: its driver definitions.
  if (module->services) kvregiodrvdefs(ctx, module, static_cast<kviodrvdef *>(module->services[8]));
}

void kvregbuiltindrv(void) {
  kvst_mainlock lock(true);
  if (!kvintdefs.drivers) kvregiodrivers(nullptr, nullptr);
}

kviodrv *kvfinddriver(kvexecctx *ctx, const char *name) {
  kvst_mainlock lock(true);
  std::string_view n = name ? name : "";
  if (n.empty()) return find_record("", nullptr, false);
  if (n.front() == '.') return find_record(n.substr(1), nullptr, false);
  if (n.find('.') != std::string_view::npos) return find_module_driver(ctx, n);
  return with_module_reference(ctx, find_record(n, nullptr, true));
}

void kvreleasedrv(kviodrv *drv) {
  if (!drv || !drv->module) return;
  kvst_mainlock lock(true);
  kvclosedso(module_name(drv->module));
}

void *kvgetdrvop(kviodrv *drv, int code) {
  if (!drv) return nullptr;
  switch (code) {
    case 0:
      return const_cast<char *>(drv->name);
    case KVIODRV_OPEN:
      return reinterpret_cast<void *>(drv->open);
    case KVIODRV_CLOSE:
      return reinterpret_cast<void *>(drv->close);
    case KVIODRV_READ:
      return reinterpret_cast<void *>(drv->read);
    case KVIODRV_WRITE:
      return reinterpret_cast<void *>(drv->write);
    case -1:
      return drv->module;
    case -2:
      return drv->ops;
    default:
      return find_op(drv->ops, code);
  }
}

void kvremovedsodrv(kvdsorec *module) {
  kvst_mainlock lock(true);
  kviodrv **link = &kvintdefs.drivers;
  while (*link) {
    kviodrv *d = *link;
    if (d->module == module) {
      *link = d->next;
      kvrecyclemem(&kvintdefs.mm, d, sizeof(kviodrv));
    } else {
      link = &d->next;
    }
  }
}

void kvfreebuiltindrv(void) { kvremovedsodrv(nullptr); }

kviodrv *KVDAgetnextiodrv(kviodrv *drv, const char **name, const char **modname, const char **info) {
  kviodrv *d = drv ? drv->next : kvintdefs.drivers;
  while (d && d->name[0] == '!') d = d->next;
  if (d) {
    if (name) *name = d->name;
    if (modname) *modname = module_name(d->module);
    if (info) *info = d->info;
  }
  return d;
}
