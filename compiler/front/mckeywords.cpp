// The keyword table and the initial dictionary: what the language predefines before
// the first token of a source is read, and at which scope level each name lives, which
// decides what a declaration may shadow.
#include "compiler/front/mckeywords.h"

#include <cctype>
#include <string>

#include "compiler/front/mcbuiltins.h"
#include "compiler/front/mcgram.h"
#include "compiler/front/mclexer.h"
#include "compiler/front/mcstate.h"
#include "compiler/front/mcsymbols.h"
#include "compiler/front/mctypes.h"

// Seeds the main dictionary so the lexer can tell reserved words, built-ins and type names from
// new identifiers. Each keyword entry holds its token code in the type field, and the lexer
// returns that field directly for entries at the keyword level, so the code must match the
// grammar's token. Predefined types instead carry a structure code and a record reached through
// the symbol. One call to initdict fills everything and leaves the two type symbols in file-level
// variables, which the accessors at the end hand out. Two spellings may share a code, as the two
// forms of T_INITIALISATIONS do.
const kvmckeyword mckeywords[MC_NKEYWORDS] = {
    {"not", T_NOT},
    {"and", T_AND},
    {"or", T_OR},
    {"in", T_IN},
    {"true", T_TRUE},
    {"false", T_FALSE},
    {"boolean", T_BOOLEAN},
    {"integer", T_INTEGER},
    {"real", T_REAL},
    {"string", T_STRING},
    {"mpvar", T_MPVAR},
    {"linctr", T_LINCTR},
    {"array", T_ARRAY},
    {"set", T_SET},
    {"list", T_LIST},
    {"record", T_RECORD},
    {"of", T_OF},
    {"range", T_RANGE},
    {"dynamic", T_DYNAMIC},
    {"hashmap", T_HASHMAP},
    {"declarations", T_DECLARATIONS},
    {"end", T_END},
    {"do", T_DO},
    {"else", T_ELSE},
    {"forall", T_FORALL},
    {"if", T_IF},
    {"repeat", T_REPEAT},
    {"uses", T_USES},
    {"model", T_MODEL},
    {"then", T_THEN},
    {"until", T_UNTIL},
    {"while", T_WHILE},
    {"elif", T_ELIF},
    {"case", T_CASE},
    {"options", T_OPTIONS},
    {"parameters", T_PARAMETERS},
    {"next", T_NEXT},
    {"break", T_BREAK},
    {"initialisations", T_INITIALISATIONS},
    {"initializations", T_INITIALISATIONS},
    {"to", T_TO},
    {"from", T_FROM},
    {"as", T_AS},
    {"procedure", T_PROCEDURE},
    {"function", T_FUNCTION},
    {"public", T_PUBLIC},
    {"forward", T_FORWARD},
    {"include", T_INCLUDE},
    {"package", T_PACKAGE},
    {"version", T_VERSION},
    {"requirements", T_REQUIREMENTS},
    {"imports", T_IMPORTS},
    {"evaluation", T_EVALUATION},
    {"with", T_WITH},
    {"counter", T_COUNTER},
    {"return", T_RETURN},
    {"namespace", T_NAMESPACE},
    {"nssearch", T_NSSEARCH},
    {"nsgroup", T_NSGROUP},
    {"shared", T_SHARED},
    {"constant", T_CONSTANT},
    {"inter", T_INTER},
    {"max", T_MAX},
    {"min", T_MIN},
    {"div", T_DIV},
    {"mod", T_MOD},
    {"prod", T_PROD},
    {"sum", T_SUM},
    {"union", T_UNION},
    {"count", T_COUNT},
    {"_c", T_UNDERSCORE_C},
    {"is", T_IS},
    {"is_free", T_IS_FREE},
    {"is_continuous", T_IS_CONTINUOUS},
    {"is_integer", T_IS_INTEGER},
    {"is_binary", T_IS_BINARY},
    {"is_semcont", T_IS_SEMCONT},
    {"is_partint", T_IS_PARTINT},
    {"is_semint", T_IS_SEMINT},
    {"is_sos1", T_IS_SOS1},
    {"is_sos2", T_IS_SOS2},
};

namespace {

// Both are null until the first initdict and are overwritten by each later one, so a symbol kept
// from an earlier run is not the current one.
kvhte *mpproblem_sym;
kvhte *any_sym;

void enter_keyword(const std::string &spelling, int code) {
  kvfindstring(kvmcs.maindict, mcintern(spelling.c_str()), MC_KEYWORD_LEVEL)->type = static_cast<uint32_t>(code);
}

// A predefined user type at the current level with a zeroed record of its own.
kvhte *predefined_type(const char *name, uint32_t flags, uint32_t structure) {
  // The level is read from the compilation state, not passed in, so it must be set before initdict
  // runs.
  kvhte *e = kvfindstring(kvmcs.maindict, mcintern(name), kvmcs.curlevel);
  e->type = STRUCT_USRTYPE | MCT_UNREG;
  auto *t = mcnew<kvmctype>();
  t->flags = flags;
  t->structure = structure;
  // Symbol and record point at each other: typerec can go from the symbol to the record, and the
  // owner leads back.
  t->owner = e;
  e->value.ptr = t;
  return e;
}

}  // namespace

void initdict() {
  lexreset();
  for (const kvmckeyword &k : mckeywords) {
    // "not" yields "not" and "NOT" with one code; a mixed form such as "Not" is not entered and
    // stays free as an identifier.
    enter_keyword(k.spelling, k.code);
    if (k.code == T_UNDERSCORE_C) continue;  // lowercase only
    std::string upper = k.spelling;
    // The cast to unsigned char keeps toupper defined for negative char values; underscores and
    // digits pass through, so "is_sos1" becomes "IS_SOS1".
    for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    enter_keyword(upper, k.code);
  }
  mcenterbuiltins(MC_BUILTIN_LEVEL);
  mpproblem_sym = predefined_type("mpproblem", 0x171, STRUCT_PROBLEM);
  any_sym = predefined_type("any", 0x45d, STRUCT_UNION);
  // The universal union's members: string first, then 0 for "any other type".
  static const uint32_t anymembers[] = {MCT_STRING, 0};
  // The count must equal the length of anymembers, which is static because the record keeps
  // pointing at it after the return.
  typerec(any_sym)->count = 2;
  typerec(any_sym)->w1.members = const_cast<uint32_t *>(anymembers);
  kvmcs.options = 3;
  // Cleared last, so the compilation starts from zero whatever was counted during the set-up.
  kvmcs.nberrors = 0;
}

kvhte *mcmpproblem() { return mpproblem_sym; }
kvhte *mcany() { return any_sym; }
