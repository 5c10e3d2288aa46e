// kvxml's language routines by family, as the description table (xmlframe.cpp) lists
// them: each takes its arguments from the operand stack and leaves its result there.
#ifndef KVXML_XMLROUTINES_H
#define KVXML_XMLROUTINES_H

#include "xmlmod.h"

// Escaping (xmlentity.cpp): xmlencode 1000, xmldecode 1001.
int xmlencodert(kvexecctx *ctx, void *modctx);
int xmldecodert(kvexecctx *ctx, void *modctx);

// Document settings (xmldocset.cpp): 1003 to 1018, 1503, 1504.
int xmlgetindentmode(kvexecctx *ctx, void *modctx);
int xmlgetindentskip(kvexecctx *ctx, void *modctx);
int xmlgetlinelen(kvexecctx *ctx, void *modctx);
int xmlgetvspace(kvexecctx *ctx, void *modctx);
int xmlgethspace(kvexecctx *ctx, void *modctx);
int xmlgetxmlversion(kvexecctx *ctx, void *modctx);
int xmlgetencoding(kvexecctx *ctx, void *modctx);
int xmlgetstandalone(kvexecctx *ctx, void *modctx);
int xmlsetindentmode(kvexecctx *ctx, void *modctx);
int xmlsetindentskip(kvexecctx *ctx, void *modctx);
int xmlsetlinelen(kvexecctx *ctx, void *modctx);
int xmlsetvspace(kvexecctx *ctx, void *modctx);
int xmlsethspace(kvexecctx *ctx, void *modctx);
int xmlsetxmlversion(kvexecctx *ctx, void *modctx);
int xmlsetencoding(kvexecctx *ctx, void *modctx);
int xmlsetstandalone(kvexecctx *ctx, void *modctx);
int xmlgetmaxnodes(kvexecctx *ctx, void *modctx);
int xmlsetmaxnodes(kvexecctx *ctx, void *modctx);

// Navigation and path queries (xmlquery.cpp): 1020 to 1032.
int xmlgetfirstchild(kvexecctx *ctx, void *modctx);
int xmlgetlastchild(kvexecctx *ctx, void *modctx);
int xmlgetfirstattr(kvexecctx *ctx, void *modctx);
int xmlgetparent(kvexecctx *ctx, void *modctx);
int xmlgetnext(kvexecctx *ctx, void *modctx);
int xmlgetnodespath(kvexecctx *ctx, void *modctx);      // 1025 (doc, node, path, list)
int xmlgetnodesroot(kvexecctx *ctx, void *modctx);      // 1026 (doc, path, list)
int xmlgetnodeschildren(kvexecctx *ctx, void *modctx);  // 1027 (doc, node, list)
int xmlgetnodepath(kvexecctx *ctx, void *modctx);       // 1028 (doc, node, path)
int xmlgetnoderoot(kvexecctx *ctx, void *modctx);       // 1029 (doc, path)
int xmlgetnodestext(kvexecctx *ctx, void *modctx);      // 1031 (doc, node, text, list)
int xmlgetnodetext(kvexecctx *ctx, void *modctx);       // 1032 (doc, node, text)

// Node information and values (xmlnodes.cpp): 1050 to 1062.
int xmlgettype(kvexecctx *ctx, void *modctx);
int xmlgetname(kvexecctx *ctx, void *modctx);
int xmlgetvalue(kvexecctx *ctx, void *modctx);
int xmlgetintvalue(kvexecctx *ctx, void *modctx);
int xmlgetrealvalue(kvexecctx *ctx, void *modctx);
int xmlgetboolvalue(kvexecctx *ctx, void *modctx);
int xmlgetstrvalue(kvexecctx *ctx, void *modctx);
int xmlgetattr(kvexecctx *ctx, void *modctx);
int xmlgetintattr(kvexecctx *ctx, void *modctx);
int xmlgetrealattr(kvexecctx *ctx, void *modctx);
int xmlgetboolattr(kvexecctx *ctx, void *modctx);
int xmlgetstrattr(kvexecctx *ctx, void *modctx);
int xmltestattr(kvexecctx *ctx, void *modctx);

// Node creation (xmladd.cpp): addnode 1080 to 1091.
int xmladdnodestr(kvexecctx *ctx, void *modctx);        // 1080 (node, mode, kind, string)
int xmladdnodetext(kvexecctx *ctx, void *modctx);       // 1081 (node, mode, kind, text)
int xmladdnodenamed(kvexecctx *ctx, void *modctx);      // 1082 (node, mode, kind, name, text)
int xmladdnodelaststr(kvexecctx *ctx, void *modctx);    // 1083
int xmladdnodelasttext(kvexecctx *ctx, void *modctx);   // 1084
int xmladdnodelastnamed(kvexecctx *ctx, void *modctx);  // 1085
int xmladdnodekind(kvexecctx *ctx, void *modctx);       // 1086 (node, kind)
int xmladdnodemodekind(kvexecctx *ctx, void *modctx);   // 1087 (node, mode, kind)
int xmladdnodeelttext(kvexecctx *ctx, void *modctx);    // 1088 (node, name, text)
int xmladdnodeeltbool(kvexecctx *ctx, void *modctx);    // 1089
int xmladdnodeeltint(kvexecctx *ctx, void *modctx);     // 1090
int xmladdnodeeltreal(kvexecctx *ctx, void *modctx);    // 1091

// Structure changes and values (xmledit.cpp): 1188 to 1201.
int xmldelnode(kvexecctx *ctx, void *modctx);
int xmlcopynode(kvexecctx *ctx, void *modctx);
int xmlsetname(kvexecctx *ctx, void *modctx);
int xmlsetvaluetext(kvexecctx *ctx, void *modctx);
int xmlsetvaluestr(kvexecctx *ctx, void *modctx);
int xmlsetvalueint(kvexecctx *ctx, void *modctx);
int xmlsetvaluebool(kvexecctx *ctx, void *modctx);
int xmlsetvaluereal(kvexecctx *ctx, void *modctx);
int xmlsetattrtext(kvexecctx *ctx, void *modctx);
int xmlsetattrstr(kvexecctx *ctx, void *modctx);
int xmlsetattrint(kvexecctx *ctx, void *modctx);
int xmlsetattrbool(kvexecctx *ctx, void *modctx);
int xmlsetattrreal(kvexecctx *ctx, void *modctx);
int xmldelattr(kvexecctx *ctx, void *modctx);

// The texts of values set from numbers and booleans: "%d", the model's real format,
// "true" or "false".
struct xmlnumtext {
  char text[256];
};
xmlnumtext xmlinttext(int v);
xmlnumtext xmlrealtext(kvexecctx *ctx, double v);
inline const char *xmlbooltext(bool v) { return v ? "true" : "false"; }

#endif
