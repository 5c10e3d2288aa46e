// The frame of kvxml: its entry point, description table (constants, routines, the
// xmldoc type, services), the per-run context, the hidden parameter, the version and
// memory services, and the xmldoc type services.
#include <cstdlib>

#include "jsonwrite.h"
#include "kvmod_fcts.h"
#include "kvmod_frame.h"
#include "kvmod_param.h"
#include "kvmod_table.h"
#include "kvxml.h"
#include "xmlpath.h"
#include "xmlroutines.h"
#include "xmlstream.h"

// Describes the module to the runtime and manages the lifetime of its context and documents. The
// entry point hands over kTable, whose services then call xmlreset to make or free a context. Each
// document made by xmldoccreate is linked into the context's list, which the memory service walks
// and which freecontext empties. Routine calls go through kRoutines, many of them by way of a
// wrapper that unpacks the node concerned before the real routine runs.
kvmod_messages xml_messages = {"XML", "kvxml", nullptr};

int xmlfail(kvexecctx *ctx, const char *msgid) { return kvmod_error(ctx, xml_messages, msgid); }

namespace {

constexpr int kIfVersion = 5022;
constexpr int kModVersion = 2004004;
constexpr int kLowVersion = 1000000;

// Values are unique only within a group: XML_ELT, XML_AUTO and XML_FCT_DECL are all 0. The event
// constants number the cells of a functions array, from 0 to 7 for XML and again for JSON. Events
// 1 to 5 share their values with the node kinds of the same name, but 6 is XML_ATTR as a kind and
// XML_FCT_OPEN_ELT as an event.
const kvdsoconst kConsts[] = {
    kvmod_intconst("XML_ELT", 0),
    kvmod_intconst("XML_TXT", 1),
    kvmod_intconst("XML_CDATA", 2),
    kvmod_intconst("XML_COM", 3),
    kvmod_intconst("XML_DATA", 4),
    kvmod_intconst("XML_PINST", 5),
    kvmod_intconst("XML_ATTR", 6),
    kvmod_intconst("XML_NEXT", -1),
    kvmod_intconst("XML_FIRST", -2),
    kvmod_intconst("XML_LAST", -3),
    kvmod_intconst("XML_FIRSTCHILD", -4),
    kvmod_intconst("XML_LASTCHILD", -5),
    kvmod_intconst("XML_AUTO", 0),
    kvmod_intconst("XML_MANUAL", 2),
    kvmod_intconst("XML_NONE", 1),
    kvmod_intconst("XML_FCT_DECL", 0),
    kvmod_intconst("XML_FCT_TXT", 1),
    kvmod_intconst("XML_FCT_CDATA", 2),
    kvmod_intconst("XML_FCT_COM", 3),
    kvmod_intconst("XML_FCT_DATA", 4),
    kvmod_intconst("XML_FCT_PINST", 5),
    kvmod_intconst("XML_FCT_OPEN_ELT", 6),
    kvmod_intconst("XML_FCT_CLOSE_ELT", 7),
    kvmod_intconst("JSON_FCT_OPEN_OBJ", 0),
    kvmod_intconst("JSON_FCT_CLOSE_OBJ", 1),
    kvmod_intconst("JSON_FCT_OPEN_ARR", 2),
    kvmod_intconst("JSON_FCT_CLOSE_ARR", 3),
    kvmod_intconst("JSON_FCT_TEXT", 4),
    kvmod_intconst("JSON_FCT_NUM", 5),
    kvmod_intconst("JSON_FCT_BOOL", 6),
    kvmod_intconst("JSON_FCT_NULL", 7),
};
// Adding or dropping a constant without updating this count stops the build.
static_assert(sizeof kConsts / sizeof kConsts[0] == 31);

// The hidden parameter xml_keeputf: found by name, always read as true; a write is
// accepted and dropped.
const kvmod_param kParamList[] = {{"xml_keeputf", 4 | KVDSO_PAR_READ | KVDSO_PAR_WRITE, ""}};

int keeputfget(kvexecctx *, void *, int, kvslot *value) {
  value->i = 1;
  return 0;
}

int keeputfset(kvexecctx *, void *, int, kvslot) { return 0; }

// The 1 is the number of entries in kParamList and has to change with it.
const kvmod_params kParams = {
    kParamList, 1, keeputfget, keeputfset, &xml_messages, "XML: Wrong control parameter number.\n"};

// Works in place: slot 0 holds the document on entry and the count on return, so nothing is popped
// or pushed.
int xmlgetsize(kvexecctx *ctx, void *) {
  auto *d = static_cast<xmldocrec *>(kvmod_arg(ctx, 0).p);
  if (!d) return xmlfail(ctx, "XML: xmldoc not initialised.\n");
  kvmod_arg(ctx, 0).i = d->inuse;
  return 0;
}

// A routine that reaches the attributes, children or value of its node argument: the
// packed parts of that node (a value of a JSON load) are first turned into the nodes they
// stand for, so that the routine and the ids it gives see them as nodes.
template <int (*Routine)(kvexecctx *, void *), int DocArg, int NodeArg>
int unpackednode(kvexecctx *ctx, void *modctx) {
  // The arguments are read with kvmod_arg and not popped, so Routine still finds the whole stack
  // as the caller left it.
  const xmlenv env{ctx, static_cast<xmlcontext *>(modctx)};
  auto *d = static_cast<xmldocrec *>(kvmod_arg(ctx, DocArg).p);
  // A null document is passed through for Routine to deal with, and one without packed parts costs
  // only this test. If unpacking fails, its status is returned and Routine does not run.
  if (d && d->packed > 0)
    if (const int st = xmlunpacknode(env, d, static_cast<int32_t>(kvmod_arg(ctx, NodeArg).i))) return st;
  return Routine(ctx, modctx);
}
// The usual layout, document first and node second. copynode names positions 2 and 3 instead,
// which are its destination document and node.
template <int (*Routine)(kvexecctx *, void *)>
constexpr auto U = unpackednode<Routine, 0, 1>;

// Signature items for named types, joined to their neighbours by literal concatenation: DOC "i"
// TEXT gives "|xmldoc|i|text|", which is three parameters.
#define DOC "|xmldoc|"
#define TEXT "|text|"
constexpr int kText = 0xfff;                          // kvsystem's text, named before the ':'
constexpr int kOwnText = KVDSO_FCT_PASSFLAG | 0xfff;  // a node's own text, one more reference
// Each row gives name, code, result type, parameter count, signature and function. Result types
// are 0 for none, 1 integer, 2 real, 3 string and 4 boolean. Overloads share a name but have their
// own codes and signatures, and the count must agree with the signature. xmlminversion refers to
// some of these codes by number, so renumbering a row means changing it too.
constexpr kvdsofct kRoutines[] = {
    {"", 0, 0, 1, "i", kvmod_getparam<kParams>},
    {"", 1, 0, 2, "i", kvmod_setparam<kParams>},
    {"xmlencode", 1000, kText, 1, "text:" TEXT, xmlencodert},
    {"xmldecode", 1001, kText, 1, "text:" TEXT, xmldecodert},
    {"getindentmode", 1003, 1, 1, DOC, xmlgetindentmode},
    {"getindentskip", 1004, 1, 1, DOC, xmlgetindentskip},
    {"getlinelen", 1005, 1, 1, DOC, xmlgetlinelen},
    {"getvspace", 1006, 1, 2, DOC "i", xmlgetvspace},
    {"gethspace", 1007, 1, 2, DOC "i", xmlgethspace},
    {"getxmlversion", 1008, 3, 1, DOC, xmlgetxmlversion},
    {"getencoding", 1009, 3, 1, DOC, xmlgetencoding},
    {"getstandalone", 1010, 1, 1, DOC, xmlgetstandalone},
    {"setindentmode", 1011, 0, 2, DOC "i", xmlsetindentmode},
    {"setindentskip", 1012, 0, 2, DOC "i", xmlsetindentskip},
    {"setlinelen", 1013, 0, 2, DOC "i", xmlsetlinelen},
    {"setvspace", 1014, 0, 3, DOC "ii", xmlsetvspace},
    {"sethspace", 1015, 0, 3, DOC "ii", xmlsethspace},
    {"setxmlversion", 1016, 0, 2, DOC "s", xmlsetxmlversion},
    {"setencoding", 1017, 0, 2, DOC "s", xmlsetencoding},
    {"setstandalone", 1018, 0, 2, DOC "i", xmlsetstandalone},
    {"getfirstchild", 1020, 1, 2, DOC "i", U<xmlgetfirstchild>},
    {"getlastchild", 1021, 1, 2, DOC "i", U<xmlgetlastchild>},
    {"getfirstattr", 1022, 1, 2, DOC "i", U<xmlgetfirstattr>},
    {"getparent", 1023, 1, 2, DOC "i", xmlgetparent},
    {"getnext", 1024, 1, 2, DOC "i", xmlgetnext},
    {"getnodes", 1025, 0, 4, DOC "isLi", xmlgetnodespath},
    {"getnodes", 1026, 0, 3, DOC "sLi", xmlgetnodesroot},
    {"getnodes", 1027, 0, 3, DOC "iLi", xmlgetnodeschildren},
    {"getnode", 1028, 1, 3, DOC "is", xmlgetnodepath},
    {"getnode", 1029, 1, 2, DOC "s", xmlgetnoderoot},
    {"getnode", 1030, 1, 2, DOC "i", U<xmlgetfirstchild>},
    {"getnodes", 1031, 0, 4, DOC "i" TEXT "Li", xmlgetnodestext},
    {"getnode", 1032, 1, 3, DOC "i" TEXT, xmlgetnodetext},
    {"gettype", 1050, 1, 2, DOC "i", xmlgettype},
    {"getname", 1051, 3, 2, DOC "i", xmlgetname},
    {"getvalue", 1052, kOwnText, 2, "text:" DOC "i", U<xmlgetvalue>},
    {"getintvalue", 1053, 1, 2, DOC "i", U<xmlgetintvalue>},
    {"getrealvalue", 1054, 2, 2, DOC "i", U<xmlgetrealvalue>},
    {"getboolvalue", 1055, 4, 2, DOC "i", U<xmlgetboolvalue>},
    {"getstrvalue", 1056, 3, 2, DOC "i", U<xmlgetstrvalue>},
    {"getattr", 1057, kOwnText, 3, "text:" DOC "is", U<xmlgetattr>},
    {"getintattr", 1058, 1, 3, DOC "is", U<xmlgetintattr>},
    {"getrealattr", 1059, 2, 3, DOC "is", U<xmlgetrealattr>},
    {"getboolattr", 1060, 4, 3, DOC "is", U<xmlgetboolattr>},
    {"getstrattr", 1061, 3, 3, DOC "is", U<xmlgetstrattr>},
    {"testattr", 1062, 4, 3, DOC "is", U<xmltestattr>},
    {"addnode", 1080, 1, 5, DOC "iiis", U<xmladdnodestr>},
    {"addnode", 1081, 1, 5, DOC "iii" TEXT, U<xmladdnodetext>},
    {"addnode", 1082, 1, 6, DOC "iiis" TEXT, U<xmladdnodenamed>},
    {"addnode", 1083, 1, 4, DOC "iis", U<xmladdnodelaststr>},
    {"addnode", 1084, 1, 4, DOC "ii" TEXT, U<xmladdnodelasttext>},
    {"addnode", 1085, 1, 5, DOC "iis" TEXT, U<xmladdnodelastnamed>},
    {"addnode", 1086, 1, 3, DOC "ii", U<xmladdnodekind>},
    {"addnode", 1087, 1, 4, DOC "iii", U<xmladdnodemodekind>},
    {"addnode", 1088, 1, 4, DOC "is" TEXT, U<xmladdnodeelttext>},
    {"addnode", 1089, 1, 4, DOC "isb", U<xmladdnodeeltbool>},
    {"addnode", 1090, 1, 4, DOC "isi", U<xmladdnodeeltint>},
    {"addnode", 1091, 1, 4, DOC "isr", U<xmladdnodeeltreal>},
    {"delnode", 1188, 0, 2, DOC "i", xmldelnode},
    {"copynode", 1189, 1, 5, DOC "i" DOC "ii", unpackednode<xmlcopynode, 2, 3>},
    {"setname", 1190, 0, 3, DOC "is", xmlsetname},
    {"setvalue", 1191, 0, 3, DOC "i" TEXT, U<xmlsetvaluetext>},
    {"setvalue", 1192, 0, 3, DOC "is", U<xmlsetvaluestr>},
    {"setvalue", 1193, 0, 3, DOC "ii", U<xmlsetvalueint>},
    {"setvalue", 1194, 0, 3, DOC "ib", U<xmlsetvaluebool>},
    {"setvalue", 1195, 0, 3, DOC "ir", U<xmlsetvaluereal>},
    {"setattr", 1196, 0, 4, DOC "is" TEXT, U<xmlsetattrtext>},
    {"setattr", 1197, 0, 4, DOC "iss", U<xmlsetattrstr>},
    {"setattr", 1198, 0, 4, DOC "isi", U<xmlsetattrint>},
    {"setattr", 1199, 0, 4, DOC "isb", U<xmlsetattrbool>},
    {"setattr", 1200, 0, 4, DOC "isr", U<xmlsetattrreal>},
    {"delattr", 1201, 0, 3, DOC "is", U<xmldelattr>},
    {"load", 1500, 0, 2, DOC TEXT, xmlload},
    {"save", 1501, 0, 2, DOC TEXT, xmlsave},
    {"save", 1502, 0, 3, DOC "i" TEXT, xmlsavenode},
    {"getmaxnodes", 1503, 1, 1, DOC, xmlgetmaxnodes},
    {"setmaxnodes", 1504, 0, 2, DOC "i", xmlsetmaxnodes},
    {"jsonload", 1505, 0, 3, DOC TEXT "i", jsonloadopt},
    {"jsonload", 1506, 0, 2, DOC TEXT, jsonloaddef},
    {"jsonsave", 1507, 0, 2, DOC TEXT, jsonsave},
    {"jsonsave", 1508, 0, 3, DOC "i" TEXT, jsonsavenode},
    {"xmlparse", 1509, 1, 3, "ai*", xmlparsert},
    {"xmlattr", 1510, 0, 3, "i" TEXT TEXT, xmlattrindex},
    {"xmlattr", 1511, 0, 2, "s" TEXT, xmlattrname},
    {"jsonparse", 1512, 1, 2, "a*", jsonparsert},
    {"getsize", 1513, 1, 1, DOC, xmlgetsize},
};
#undef DOC
#undef TEXT
// The rows stand in ascending code order, so a new one goes where its code fits and not simply at
// the end.
KVMOD_CHECK_SORTED(kRoutines);

// The reference counting flag goes with the refcount field that xmldoccreate raises and
// xmldocdelete lowers.
const kvdsotype kTypes[] = {
    {"xmldoc", 1, KVDSO_TF_REFCNT, xmldoccreate, xmldocdelete, nullptr, nullptr, xmldoccopy, nullptr},
};

// The published table: the streaming JSON reader for other modules.
const kvxml_table kPublished = {.jsonparsestream = jsonparsestream};

// Both lists end with a null pointer. xmlreset relies on what they name: it looks up the text type
// and binds kvsystem's functions.
const char *const kNeeded[] = {"kvsystem", nullptr};
const char *const kExtTypes[] = {"kvsystem.text", nullptr};

// Declared ahead because kServices takes its address before the definition appears.
void *xmlreset(kvexecctx *ctx, void *cv, int);
// Gives 0 for versions from kLowVersion to kModVersion, both included, and 1 otherwise: 2004004
// passes, 2004005 does not.
int xmlchkversion(int version) { return version < kLowVersion || version > kModVersion ? 1 : 0; }
// Counterpart of the entry point: the path stack lasts as long as the module is loaded, not for a
// single run.
void xmlunload() {
  kvmod_closemessages(&xml_messages);
  xpathstack_end();
}
// The parameter is hidden: the enumeration lists nothing.
int xmlnextparam(int, const char **, const char **, int *) { return 0; }
int xmlrestrict(int) { return 0; }

// Only ever raises *version, so calls for several items accumulate to the highest need. Starting
// from 2001000, code 1509 (xmlparse) raises it to 2003000, and a later 1031 (getnodes with a text
// path) leaves it there.
void xmlminversion(int kind, int code, int *version) {
  int need = 0;
  if (kind == 0) need = 2001000;
  if (kind == 1 && (code == 1031 || code == 1032)) need = 2002002;
  if (kind == 1 && (code == 1509 || code == 1512)) need = 2003000;
  if (*version < need) *version = need;
}

// Counts the whole allocated node array, used or not, but not the texts or strings that nodes
// refer to. The capacity is widened before the multiplication so that the product is formed in 64
// bits.
int64_t docmemory(const xmldocrec *d) {
  return static_cast<int64_t>(sizeof(xmldocrec)) + static_cast<int64_t>(d->capacity) * sizeof(xmlnode);
}

// For which equal to 1, the code of xmldoc in kTypes, measures the one document given, a null one
// counting 0. For 0 it adds up the context and all its documents, and other values give -1.
int64_t xmlmemuse(kvexecctx *, void *cv, int which, void *obj) {
  const auto *c = static_cast<const xmlcontext *>(cv);
  if (which == 1) return obj ? docmemory(static_cast<const xmldocrec *>(obj)) : 0;
  if (which != 0) return -1;
  if (!c) return 0;
  int64_t n = sizeof(xmlcontext);
  for (const xmldocrec *d = c->docs; d; d = d->next) n += docmemory(d);
  return n;
}

const kvdsosvc kServices[] = {
    kvmod_svc_findparam(kvmod_findparamsvc<kParams>),
    kvmod_svc_reset(xmlreset),
    kvmod_svc_chkversion(xmlchkversion),
    kvmod_svc_unload(xmlunload),
    kvmod_svc_interface(&kPublished),
    kvmod_svc_deplist(kNeeded),
    kvmod_svc_nextparam(xmlnextparam),
    kvmod_svc_restrict(xmlrestrict),
    kvmod_svc_minversion(xmlminversion),
    kvmod_svc_exttypes(kExtTypes),
    kvmod_svc_memuse(xmlmemuse),
    kvmod_svc_info("kvxml: XML documents (reading, writing, tree access)"),
    kvmod_svc_lowversion(kLowVersion),
};

kvdsointer kTable = kvmod_desctable(kConsts, kRoutines, kTypes, kServices);

// Frees the documents whatever their reference counts, since the context they belong to is going
// away.
void freecontext(xmlcontext *c) {
  while (xmldocrec *d = c->docs) {
    // The head moves on before the record is freed, because d->next cannot be read afterwards.
    c->docs = d->next;
    // The texts of the nodes belong to the run, which releases them itself.
    xmlfreenodes(d);
    std::free(d);
  }
  std::free(c);
}

// Serves both ends of a run: a null cv asks for a new context, and a non-null one is freed and
// answered with null. Null also reports failure when creating.
void *xmlreset(kvexecctx *ctx, void *cv, int) {
  if (cv) {
    freecontext(static_cast<xmlcontext *>(cv));
    return nullptr;
  }
  const kvnitable *ni = kvmod_ni();
  // Looked up before the allocation, so that a failure here leaves nothing to free.
  const int texttype = ni->findtypecode(ctx, "text");
  if (texttype < 0) {
    xmlfail(ctx, "XML: Type 'text' not found.\n");
    return nullptr;
  }
  // Zeroed memory gives an empty document list and null names, which the code below partly fills
  // in.
  auto *c = static_cast<xmlcontext *>(std::calloc(1, sizeof(xmlcontext)));
  if (!c) {
    xmlfail(ctx, "XML: Out of memory error.\n");
    return nullptr;
  }
  c->texttype = texttype;
  // kvsystem is loaded with kvxml (service 6); without it texts read as empty.
  kvmod_bindsystext(ctx, &c->sys);
  static const char *const kKindNames[] = {"#text", "#cdata-section", "#comment", "#data"};
  // The index is the node kind, one ahead of the literal array: kind 3, XML_COM, gets
  // kKindNames[2], "#comment". Slot 0, for elements, stays null.
  for (int k = 1; k <= 4; ++k) c->kindnames[k] = ni->regstring(ctx, kKindNames[k - 1]);
  c->defversion = ni->regstring(ctx, "1.0");
  c->defencoding = ni->regstring(ctx, "UTF-8");
  c->jstname = ni->regstring(ctx, "jst");
  return c;
}

}  // namespace

// With an existing object this only adds a reference and returns the same document, so the sharers
// see each other's changes. Otherwise it makes a document with one reference.
void *xmldoccreate(kvexecctx *ctx, void *modctx, void *obj, int) {
  if (obj) {
    ++static_cast<xmldocrec *>(obj)->refcount;
    return obj;
  }
  auto *c = static_cast<xmlcontext *>(modctx);
  auto *d = static_cast<xmldocrec *>(std::calloc(1, sizeof(xmldocrec)));
  if (!d) {
    xmlfail(ctx, "XML: Out of memory error.\n");
    return nullptr;
  }
  d->refcount = 1;
  // Zero is the number of the root node, so the zeroed memory cannot mean "none" here; -1 does.
  d->freesingle = d->freepair = -1;
  // Linked at the head of the context's list, through which xmlmemuse counts the document and
  // freecontext releases it if it is still there when the run ends.
  d->next = c->docs;
  c->docs = d;
  xmlresetdoc(xmlenv{ctx, c}, d, false);
  return d;
}

// Drops one reference; only the last one empties the document, unlinks it and frees it. A null
// object is ignored.
void xmldocdelete(kvexecctx *ctx, void *modctx, void *obj, int) {
  auto *d = static_cast<xmldocrec *>(obj);
  auto *c = static_cast<xmlcontext *>(modctx);
  if (!d) return;
  if (d->refcount > 1) {
    --d->refcount;
    return;
  }
  xmlresetdoc(xmlenv{ctx, c}, d, true);
  // Walks the links themselves and not the records, so removing the head of the list needs no
  // special case.
  for (xmldocrec **at = &c->docs; *at; at = &(*at)->next)
    if (*at == d) {
      *at = d->next;
      // Leaving at once is required: if d was the last document, *at is now null and the loop's
      // step would dereference it.
      break;
    }
  std::free(d);
}

// Replaces the contents of dst with those of src. The destination is emptied first, and stays
// empty with status 0 when a mode flag is set or the source is null.
int xmldoccopy(kvexecctx *ctx, void *modctx, void *dstv, void *srcv, int flags) {
  const xmlenv e{ctx, static_cast<xmlcontext *>(modctx)};
  auto *dst = static_cast<xmldocrec *>(dstv);
  auto *src = static_cast<xmldocrec *>(srcv);
  xmlresetdoc(e, dst, true);
  if ((flags & KVDSO_MODE_MASK) || !src) return 0;
  if (src->inuse > 0) {
    // Room for all the source's nodes is reserved before copying from node 0, the root, which
    // brings the whole tree. If either step fails, dst is emptied again so that no partial tree
    // remains, and 1 is returned.
    if (xmlreserve(e, dst, src->inuse) != 0 || xmlcopytree(e, dst, src, 0) < 0) {
      xmlresetdoc(e, dst, true);
      return 1;
    }
  }
  // The declaration is copied last, so a failed copy does not take it over. Both strings are
  // shared by pointer, and the indentation and line length settings are not assigned here.
  dst->version = src->version;
  dst->encoding = src->encoding;
  dst->standalone = src->standalone;
  return 0;
}

KVMOD_ENTRY(kvxml) {
  // Runs before kvmod_start makes the table known, so the stack is ready before a routine can be
  // called.
  xpathstack_init();
  return kvmod_start(nitable, {kIfVersion, kModVersion, &kTable, &xml_messages}, ifversion, version, table);
}
