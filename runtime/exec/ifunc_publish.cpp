// Publishing entities: a published value becomes an entry of the model's dictionary
// under a name, so that name look-ups find it like a declared entity. The model keeps
// the publications in a chain under the entry "!publist" until it is reset.
// Not for: the host's name look-ups themselves.
#include <cstring>

#include "runtime/exec/interpif.h"
#include "runtime/values/lists.h"
#include "runtime/values/misc.h"

namespace {

constexpr uint32_t kPubListKind = 9;

// One publication: the name's entry, the next (older) publication, the value.
struct PubNode {
  kvhte *entry;
  PubNode *next;
  kvvalue value;
};

bool isIdentifier(const char *name) {
  if (!*name) return false;
  for (const char *p = name; *p; ++p) {
    const char c = *p;
    if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// The kind word a published name receives: 0 for a structure that cannot be published.
uint32_t publishedKind(uint32_t tw, void *value) {
  switch (kvtwkind(tw)) {
    case 0:
      return tw | 0x1000;
    case KV_TYP_ARRAY:
      return KV_TYP_ARRAY | kvtwbase(static_cast<uint32_t>(KVDAgetarrtype(static_cast<kvarray *>(value))));
    case KV_TYP_SET:
      return KV_TYP_SET | kvtwbase(static_cast<uint32_t>(KVDAgetsettype(static_cast<kvset *>(value))));
    case KV_TYP_LIST:
      return KV_TYP_LIST | kvtwbase(static_cast<uint32_t>(KVDAgetlisttype(static_cast<kvlist *>(value))));
    default:
      return 0;
  }
}

// The type word that holds and drops the reference of a published value of that kind.
uint32_t holdType(uint32_t kind) { return kvtwkind(kind) == 0x1000 ? kvtwbase(kind) : kvtwkind(kind); }

}  // namespace

int kvif_publish(kvexecctx *ctx) {
  kvslot *sp = ctx->sp;
  const char *name = static_cast<const char *>(sp->p);
  void *value = sp[-1].p;
  const auto tw = static_cast<uint32_t>(kvint(sp - 2));
  ctx->sp -= 3;
  if (!name || (!value && kvtwbase(tw) != KV_TYP_STRING)) {
    kverror(ctx, KVMSG_1006_NULL_REFERENCE, "publish");
    return KV_ST_STREAM;
  }
  kvmodel *model = ctx->model;
  kvhte *known = kvfindstring(model->dico, name, KVDICO_FINDONLY);
  if (!isIdentifier(name) || (known && kvtwkind(known->type) != 0)) {
    kverror(ctx, KVMSG_1018_INVALID_IDENTIFIER_PUBLISH, name);
    return KV_ST_STREAM;
  }
  const uint32_t kind = value || kvtwkind(tw) == 0 ? publishedKind(tw, value) : 0;
  if (!kind) return kvgeneral(ctx, "publish", "unexpected structure");
  kvhte *list = kvmodelhte(model, "!publist");
  if (list->type != 0 && list->type != kPubListKind) return kvgeneral(ctx, "publish", "unexpected type");
  list->type = kPubListKind;
  kvhte *entry = kvmodelhte(model, name);
  auto *node = static_cast<PubNode *>(kvallocmem(&model->mem, sizeof(PubNode), KVALLOC_ZERO));
  node->entry = entry;
  node->next = static_cast<PubNode *>(list->value.ptr);
  list->value.ptr = node;
  if (value) {
    kvholdvalue(ctx, holdType(kind), value);
    node->value.p = value;
  }
  entry->type = kind;
  entry->value.ptr = &node->value;
  return KV_ST_OK;
}

int kvif_unpublish(kvexecctx *ctx) {
  const char *name = static_cast<const char *>(ctx->sp->p);
  --ctx->sp;
  kvmodel *model = ctx->model;
  kvhte *list = name ? kvfindstring(model->dico, "!publist", KVDICO_FINDONLY) : nullptr;
  if (!list || list->type != kPubListKind) return KV_ST_OK;
  for (auto **link = reinterpret_cast<PubNode **>(&list->value.ptr); *link; link = &(*link)->next) {
    PubNode *node = *link;
    if (std::strcmp(node->entry->name, name) != 0) continue;
    const uint32_t kind = node->entry->type;
    const uint32_t structure = kvtwkind(kind);
    if (structure != 0x1000 && structure != KV_TYP_ARRAY && structure != KV_TYP_SET && structure != KV_TYP_LIST)
      return kvgeneral(ctx, "unpublish", "unexpected structure");
    *link = node->next;
    kvdropvalue(ctx, holdType(kind), node->value.p);
    node->entry->type = 0;
    node->entry->value.ptr = nullptr;
    kvrecyclemem(&model->mem, node, sizeof *node);
    return KV_ST_OK;
  }
  return KV_ST_OK;
}
