/* Internal-function numbers: the one numbering shared by the code generator (which
 * emits instruction 24 with the number) and the interpreter (which dispatches on it).
 * Operands sit on the runtime stack, topmost first; a function leaves its result in the
 * slot of the deepest operand it consumed and returns a status (0, 4, 11, 16).
 * This header only names numbers; each function lives with the values it works on.
 * Add a number here before any code emits or serves it; never number one twice. */
#ifndef KAVRI_KVIFUNCS_H
#define KAVRI_KVIFUNCS_H

enum kvifunc {
  /* Linear arithmetic: terms and expressions. */
  KVIF_CONSTTERM = 3, /* real -> term of the constant (null for 0) */
  KVIF_VARTERM = 4,   /* real c, mpvar v -> term c*v */
  KVIF_TERMSCALE = 5, /* real c, term t -> t scaled by c */
  KVIF_ADDTERM = 6,   /* expression e, term t -> e + t */
  KVIF_TERMNEG = 7,   /* term negated in place */
  KVIF_TERMEXP = 8,   /* term -> one-term expression */
  KVIF_TERMSUM = 9,   /* term u, term t -> u + t as an expression */
  KVIF_EXPSCALE = 10, /* real c, expression e -> c*e */
  KVIF_EXPSUM = 11,   /* expression b, expression a -> a + b */
  KVIF_EXPNEG = 12,   /* expression negated in place */

  /* Problems and solution values. */
  KVIF_OPENPB = 85,   /* create the main problem, or open a problem (with) */
  KVIF_CLOSEPB = 86,  /* close the innermost open problem */
  KVIF_COPYPB = 87,   /* problem copy across problem types */
  KVIF_OBJVAL = 93,   /* push the objective value */
  KVIF_VARSOL = 94,   /* solution value of a variable */
  KVIF_RCOST = 95,    /* reduced cost of a variable */
  KVIF_DUAL = 96,     /* dual value of a constraint */
  KVIF_SLACK = 97,    /* slack of a constraint */
  KVIF_ACTIVITY = 98, /* activity of a constraint */
  KVIF_CTRVAL = 99,   /* value of a constraint's expression at the solution */

  /* Variables and constraints. */
  KVIF_NEWVAR = 59,       /* push a new variable */
  KVIF_NEWCTR = 60,       /* push a new detached constraint */
  KVIF_DELCTR = 61,       /* pop a constraint and release one reference */
  KVIF_ANONCTR = 62,      /* type word, expression: post an anonymous constraint */
  KVIF_CTRVALUE = 63,     /* type word, expression -> new constraint value */
  KVIF_CTRASSIGN = 64,    /* linctr, type word, expression: typed assignment */
  KVIF_CTRADDTO = 65,     /* linctr, expression: += on a constraint */
  KVIF_CTREXPCOPY = 66,   /* linctr -> copy of its expression */
  KVIF_ISHIDDEN = 67,     /* ishidden: linctr -> hidden bit */
  KVIF_SETHIDDEN = 68,    /* sethidden: linctr, boolean */
  KVIF_GETTYPE = 69,      /* gettype: linctr -> constraint type */
  KVIF_SETTYPE = 70,      /* settype: linctr, type */
  KVIF_GETCOEFVAR = 71,   /* getcoeff: linctr, mpvar -> coefficient */
  KVIF_GETCONST = 72,     /* getcoeff: linctr -> constant term as stored */
  KVIF_SETCOEFVAR = 73,   /* setcoeff: linctr, mpvar, real */
  KVIF_SETCONST = 74,     /* setcoeff: linctr, real (constant term) */
  KVIF_GETVARS = 75,      /* getvars: linctr, set of mpvar: the set gets its variables */
  KVIF_GETSIZE = 76,      /* getsize: linctr -> number of true variables */
  KVIF_MAKESOS = 77,      /* makesos1/2: flags, [target linctr], set of mpvar, weights */
  KVIF_DELVAR = 78,       /* pop a variable and release one reference */
  KVIF_CTRASSIGNCTR = 79, /* linctr target, linctr source: target := source */
  KVIF_POSTCTR = 80,      /* pop a constraint value and post it when typed */
  KVIF_CTR2EXP = 81,      /* linctr -> its expression; the constraint is released */
  KVIF_GETCOEFFS = 82,    /* getcoeffs: linctr, array of reals by mpvar, set or null */
  KVIF_CTRATTR = 83,      /* linctr, value: the constraint's attribute (0 removes it) */
  KVIF_VARATTR = 84,      /* mpvar, value: the variable's attribute (0 removes it) */
  KVIF_SETRANGE = 190,    /* setrange: linctr, real lo, real hi */
  KVIF_GETCOEFNDX = 195,  /* getcoeff: linctr, int -1 constant, -2 range term */

  /* Problem export. */
  KVIF_EXPORTPROB = 88,    /* exportprob(options, file, objective) */
  KVIF_EXPORTDEF = 89,     /* exportprob(): LP to the current output, own objective */
  KVIF_EXPORTFILE = 90,    /* exportprob(file) */
  KVIF_EXPORTFILEOBJ = 91, /* exportprob(file, objective) */
  KVIF_EXPORTOPTS = 92,    /* exportprob(options, file) */

  /* Arrays. */
  KVIF_NEWARRAY = 13,    /* declare an array: type word, dimensions, sets -> array */
  KVIF_ARRDEL = 14,      /* pop an array and release one reference (null: nothing) */
  KVIF_ARRCELLREF = 15,  /* array and indices -> place of the cell (target) */
  KVIF_ARRCELLREF2 = 16, /* same as 15 */
  KVIF_ARRCELLVAL = 17,  /* array and indices -> value of the cell */
  KVIF_ARRSET = 18,      /* array, 0-based position -> that index set */
  KVIF_ARRNBDIM = 19,    /* getnbdim: array -> number of dimensions */
  KVIF_ARRSIZE = 20,     /* getsize: array -> KVDAgetarrsize */
  KVIF_ARRINIT = 21,     /* initialise an array from a list of values */
  KVIF_ARRRESET = 22,    /* pop an array and reset all its cells */
  KVIF_ARRDELCELL = 23,  /* pop an array and indices, remove that cell */
  KVIF_ARRASSIGN = 24,   /* pop target then source: target := source */
  KVIF_ARREQ = 25,       /* pop two arrays, push 1 when equal */
  /* Sets: creation, copy, release, assignment. */
  KVIF_NEWSET = 26,           /* create a range, hashed or constant set (type word on top) */
  KVIF_SETCOPY = 27,          /* replace the set on top by a private dynamic copy */
  KVIF_SETDEL = 28,           /* pop the set on top and release one reference */
  KVIF_SETCLEAR = 29,         /* empty the set on top and pop it */
  KVIF_SETASSIGN = 30,        /* target := source, both popped */
  KVIF_SETADDTO = 31,         /* in-place union target += right */
  KVIF_SETSUBFROM = 32,       /* in-place difference target -= right */
  KVIF_SETUNION = 33,         /* union, left operand temporary */
  KVIF_SETDIFF = 34,          /* difference, left operand temporary */
  KVIF_SETINTER = 35,         /* intersection, both operands temporary */
  KVIF_SETFINAL = 36,         /* finalise: pop the set and finalise it */
  KVIF_SETFIRST = 37,         /* replace the set by its first index */
  KVIF_SETLAST = 38,          /* replace the set by its last index */
  KVIF_SETSIZE = 39,          /* getsize: replace the set by its size */
  KVIF_SETNDXADD = 40,        /* index of a value (other types), adding when dynamic */
  KVIF_SETNDXADDINT = 41,     /* same for integers and booleans */
  KVIF_SETNDXADDREAL = 42,    /* same for reals */
  KVIF_SETNDX = 43,           /* index of a value (other types), never adding */
  KVIF_SETNDXINT = 44,        /* same for integers and booleans */
  KVIF_SETNDXREAL = 45,       /* same for reals */
  KVIF_SETIN = 46,            /* membership "in" (other types) */
  KVIF_SETININT = 47,         /* membership of integers and booleans */
  KVIF_SETINREAL = 48,        /* membership of reals */
  KVIF_SETINCL = 49,          /* inclusion: right operand subset of left */
  KVIF_SETEQ = 50,            /* equality "=" */
  KVIF_SETNDXTRADD = 51,      /* index translation between sets, adding */
  KVIF_SETNDXTR = 52,         /* index translation between sets, never adding */
  KVIF_SETELT = 53,           /* element at an index */
  KVIF_SETFILL = 54,          /* fill a set with n values */
  KVIF_SETHULL = 55,          /* integer hull as a new dynamic range */
  KVIF_SETFIRSTELT = 56,      /* value of the first element */
  KVIF_SETPOPELT = 57,        /* remove and return the first or last element */
  KVIF_LST2SET = 58,          /* lst2set: set of a list's elements */
  KVIF_SETBOUNDS = 135,       /* loop bounds: last index in place, first index pushed */
  KVIF_ISDYNAMIC = 183,       /* isdynamic: the set's dynamic bit */
  KVIF_ARRISDYNAMIC = 185,    /* isdynamic: 1 for hashmap and dynamic arrays */
  KVIF_ARRCLSSORTED = 191,    /* clsarrsrtndx: drop a hashmap array's sorted key list */
  KVIF_ARRDELALL = 196,       /* pop an array and remove all its cells */
  KVIF_NEWSHSET = 202,        /* create a set in a model that uses shared data */
  KVIF_NEWSHARRAY = 204,      /* declare a shared array (a view in a model using shared data) */
  KVIF_SETCONV = 208,         /* setconv: reference cursors <-> referenced values */
  KVIF_ARRSETTYPED = 220,     /* array index set by 1-based position with a type test */
  KVIF_ARRVALBYVALS = 223,    /* cell by index values or an index object, as a value */
  KVIF_ARRREFBYVALS = 224,    /* cell by index values or an index object, as a target */
  KVIF_ARRDELBYVALS = 225,    /* delete a cell by index values (hashmap and dynamic arrays) */
  KVIF_ARREXISTSBYVALS = 226, /* 1 when the cell named by index values exists */
  KVIF_SETINTERNEW = 232,     /* intersection into a new set, operands kept */
  KVIF_REF2NDX = 233,         /* ref2ndx: position of a value in a set */
  KVIF_SETINTERKEEP = 240,    /* intersection, right operand kept unchanged */

  /* Reference cursors and procedure references. */
  KVIF_INTERNREF = 206,  /* intern a value as a reference cursor (type code on top) */
  KVIF_CSRTOREF = 207,   /* replace a reference cursor by its base value */
  KVIF_NEWPROCREF = 228, /* procedure reference from a routine code (type word on top) */

  /* Lists. */
  KVIF_NEWLIST = 144,       /* create a list (type word on top; -1: keep the list below) */
  KVIF_LISTCOPY = 145,      /* replace the list by a modifiable copy */
  KVIF_LISTDEL = 146,       /* pop a list and release one reference (null: nothing) */
  KVIF_LISTCLEAR = 147,     /* empty a modifiable list and pop it */
  KVIF_LISTASSIGN = 148,    /* target (top) := source, both popped */
  KVIF_LISTADDTO = 149,     /* target (top) += operand, both popped */
  KVIF_LISTSUBFROM = 150,   /* target (top) -= operand: remove the common tail */
  KVIF_LISTCAT = 151,       /* operand (top) appended to the receiver, which stays */
  KVIF_LISTCUTTAILOF = 152, /* remove from the receiver its tail equal to the operand's */
  KVIF_LISTSIZE = 153,      /* getsize: number of elements */
  KVIF_LISTFINAL = 154,     /* finalise: clear the dynamic flag, pop */
  KVIF_LISTEQ = 155,        /* list b (top), list a -> 1 when equal */
  KVIF_LISTELT = 156,       /* list, position -> element (0 the last, -1 the one before) */
  KVIF_LISTREMELT = 157,    /* list, position -> element removed from the list */
  KVIF_LISTINIT = 158,      /* list, count, value array or null, values: add initial values */
  KVIF_LISTNEXT = 159,      /* list, iteration cell, variable cell -> 0, 1 at the end */
  KVIF_LISTFIRST = 160,     /* first element */
  KVIF_LISTLAST = 161,      /* last element */
  KVIF_CUTHEAD = 162,       /* cuthead: list, n; delete the first n elements */
  KVIF_CUTTAIL = 163,       /* cuttail: list, n; delete the last n elements */
  KVIF_SPLITHEAD = 164,     /* list, n -> new list of the first n elements removed */
  KVIF_SPLITTAIL = 165,     /* list, n -> new list of the last n elements removed */
  KVIF_REVERSE = 166,       /* reverse: reverse in place, pop */
  KVIF_REVERSED = 167,      /* list -> reversed copy */
  KVIF_FINDFIRST = 168,     /* findfirst: list, value -> position, 0 if none */
  KVIF_FINDLAST = 169,      /* findlast: list, value -> position, 0 if none */
  KVIF_GETHEAD = 170,       /* list, n -> copy of the first n elements */
  KVIF_GETTAIL = 171,       /* list, n -> copy of the last n elements */
  KVIF_SET2LIST = 172,      /* set -> list of its elements in index order */
  KVIF_LISTISDYNAMIC = 184, /* isdynamic: 1 when the list's dynamic flag is set */
  KVIF_NEWSHLIST = 203,     /* address, type word: create a list in a model sharing data */
  KVIF_LISTPREV = 209,      /* list, iteration cell, variable cell: backward step */
  KVIF_LISTCONV = 221,      /* type word, list -> copy converted to that element type */

  /* Unions. */
  KVIF_UNASSIGN = 210,    /* union, type, value: assignment by copy */
  KVIF_UNREAD = 211,      /* type word, union -> held value or container */
  KVIF_UNWRITE = 212,     /* type word, union -> place of a held value of the type */
  KVIF_UNTYPEID = 213,    /* union -> held type code, -1 when empty */
  KVIF_GETSTRUCT = 214,   /* getstruct: union -> structure constant */
  KVIF_GETELTYPE = 215,   /* geteltype: union -> element or value type */
  KVIF_CREATEUNION = 216, /* union type word, type, value -> new union holding a reference */
  KVIF_UNEQ = 217,        /* union, negate flag, type, value -> equality with the value */
  KVIF_UNCHKTYPE = 222,   /* union, type word, 0 -> 1 when it holds a value of the type */
  KVIF_UNSETREF = 230,    /* union, type, value: assignment by reference */

  /* Conversions, strings, dates, existence steps. */
  KVIF_REAL2STR = 104,       /* scdbl2str: real -> interned text in the real format */
  KVIF_BOOL2STR = 105,       /* boolean -> "true" or "false" */
  KVIF_EXISTSCELL = 128,     /* array, indices -> 1 when the cell exists */
  KVIF_EXISTSSTEP = 129,     /* array, index variables: existence step of a loop */
  KVIF_EXISTSSTEPMASK = 132, /* mask, array, variables or fixed indices: masked step */
  KVIF_CURRENTDATE = 173,    /* currentdate(): push days since 1970-01-01 */
  KVIF_CURRENTTIME = 174,    /* currenttime(): push milliseconds of the day */
  KVIF_BLDSTR = 200,         /* descriptor, values -> string built from them */
  KVIF_ISSET = 229,          /* value, type word -> 1 when the value is set */
  KVIF_CHARCODE = 234,       /* string -> code of its first character */

  /* Run, parameters and versions. */
  KVIF_EXIT = 0,            /* exit: the code stays on top; status 12 */
  KVIF_INITPARAM = 1,       /* name, type word, default -> model parameter value */
  KVIF_SETRANDSEED = 2,     /* setrandseed: seed (0 seeds as 1) */
  KVIF_MONITOREVENT = 189,  /* value: passed to the run monitor */
  KVIF_PKGPARAMS = 188,     /* package name: apply its parameter settings */
  KVIF_VERSIONNUM = 192,    /* versionnum: name -> version number */
  KVIF_VERSIONSTR = 193,    /* versionstr: name -> "major.minor.release" */
  KVIF_MEMUSE = 194,        /* value, type word -> bytes used, as a real */
  KVIF_DUMPCALLSTACK = 227, /* dumpcallstack: levels */
  KVIF_EXIT2 = 241,         /* the same routine as KVIF_EXIT */

  /* Strings. */
  KVIF_SUBSTR = 100,     /* substr: text, first, last -> characters first..last */
  KVIF_STRCAT = 101,     /* right, left -> left followed by right */
  KVIF_STRDIF = 102,     /* right, left -> left without right at its end */
  KVIF_INT2STR = 103,    /* integer -> "%d" */
  KVIF_STR2BOOL = 106,   /* text -> true for "true" and "TRUE" */
  KVIF_STRFMTS = 107,    /* strfmt: text, width */
  KVIF_STRFMTI = 108,    /* strfmt: integer, width */
  KVIF_STRFMTR = 109,    /* strfmt: real, width */
  KVIF_STRFMTRD = 110,   /* strfmt: real, width, decimals */
  KVIF_STRSIZE = 111,    /* getsize: number of characters */
  KVIF_TIMESTAMP = 175,  /* timestamp(): push UTC seconds since 1970 */
  KVIF_SETMATHERR = 182, /* setmatherr: text; status 3 */
  KVIF_NEWMUID = 186,    /* newmuid(): push a new unique name */
  KVIF_GETEDB = 199,     /* data block, prefix -> "mem:" name of the block */
  KVIF_FREETEXT = 201,   /* text built in the model's memory given back */

  /* Streams, read/write statements and initialisations blocks. */
  KVIF_FOPEN = 112,      /* name, mode */
  KVIF_FCLOSE = 113,     /* fclose: stream */
  KVIF_FSELECT = 114,    /* fselect: stream */
  KVIF_FFLUSH = 115,     /* fflush() */
  KVIF_GETFID = 116,     /* getfid: which -> stream number */
  KVIF_ISEOF = 117,      /* iseof(): push end of input */
  KVIF_READBEGIN = 118,  /* resets nbread before a read statement */
  KVIF_READVAL = 119,    /* type word -> found flag, [value] */
  KVIF_READSTRING = 120, /* type word, constant -> matched flag */
  KVIF_READLN = 121,     /* skips the rest of the input line */
  KVIF_FSKIPLINE = 122,  /* fskipline: characters */
  KVIF_WRITEF = 123,     /* format, arguments: formatted output */
  KVIF_INITBLOCK = 124,  /* mode, file name, label table: initialisations block */
  KVIF_GETREADCNT = 125, /* getreadcnt: label -> items read */
  KVIF_FWRITEF = 126,    /* stream, format, arguments */
  KVIF_GETFNAME = 127,   /* getfname: which -> file name */
  KVIF_SETIOERR = 181,   /* setioerr: text */
  KVIF_XINITBLOCK = 197, /* initialisations block on a file named by a module value */
  KVIF_XFOPEN = 198,     /* opens a stream named by a module value */
  KVIF_IOBUFFER = 235,   /* iniobuffer: which -> bytes waiting */

  /* Message domains and publishing. */
  KVIF_OPENDOM = 176,   /* domain name -> index, -1 when it cannot be opened */
  KVIF_GETTEXT = 177,   /* domain index, text -> translation, interned */
  KVIF_GETTEXT2 = 178,  /* the same, not interned */
  KVIF_PUBLISH = 179,   /* name, value, type word */
  KVIF_UNPUBLISH = 180, /* unpublish: name */
  KVIF_NEWCSTGRP = 187, /* definition text, [type word] -> constant set or list */

  /* Array loops over true entries. */
  KVIF_ARRFIRST = 130,  /* array, index variables -> 0 found, 1 none */
  KVIF_ARRNEXT = 131,   /* array, index variables -> 0 found, 1 none */
  KVIF_FIRSTENTM = 133, /* mask, array, slots -> 0 found, 1 none */
  KVIF_NEXTENTM = 134,  /* mask, array, slots -> 0 found, 1 none */

  /* Values of module types, type codes and union conversions. */
  KVIF_XNEW = 136,       /* type word -> new value */
  KVIF_XDEL = 137,       /* type word, value: released */
  KVIF_XASSIGN = 138,    /* type word, target, source */
  KVIF_XTOSTRING = 139,  /* type word, value -> text */
  KVIF_XFROMSTR = 140,   /* type word, text -> new value */
  KVIF_XINCREF = 141,    /* type word, value: one more reference */
  KVIF_XCLONE = 142,     /* type word, value -> copy */
  KVIF_XCMP = 143,       /* type word with relation bits, right, left -> result */
  KVIF_SHAREDX = 205,    /* key, type word -> module value of a shared entity */
  KVIF_TYPESTRUCT = 218, /* getstruct: type code -> structure constant */
  KVIF_TYPEELTYPE = 219, /* geteltype: type code -> element type */
  KVIF_SETATTR = 231,    /* setname: type word, object, name */
  KVIF_XMINMAX = 236,    /* type word, upper, lower -> smaller or larger */
  KVIF_UNION2INT = 237,  /* type word, union -> integer */
  KVIF_UNION2REAL = 238, /* type word, union -> real */
  KVIF_UNION2BOOL = 239, /* type word, union -> boolean */

  /* Modules. */
  KVIF_INITLIB = 249, /* binds routine references to one module's routines */

  /* Adapters of the code of older BIM formats: a cell's address in place of its value. */
  KVIF_VARINIT_R = 242,      /* variable cell: created when empty */
  KVIF_CTRINIT_R = 243,      /* constraint cell: created when empty */
  KVIF_CTRASSIGN_R = 244,    /* 64 by reference */
  KVIF_CTRADDTO_R = 245,     /* 65 by reference */
  KVIF_MAKESOS_R = 246,      /* 77 with the target by reference */
  KVIF_CTRASSIGNCTR_R = 247, /* 79 by reference */
  KVIF_XINIT_R = 248,        /* type word, module-type cell: created when empty */
  KVIF_COPYPB_R = 250,       /* 87 with old type codes */
  KVIF_ARRINIT_R = 251,      /* 21 by reference */
  KVIF_ARRASSIGN_R = 252,    /* 24 by reference */
  KVIF_SETCLEAR_R = 253,     /* 29 by reference */
  KVIF_SETASSIGN_R = 254,    /* 30 by reference */
  KVIF_SETADDTO_R = 255,     /* 31 by reference */
  KVIF_SETSUBFROM_R = 256,   /* 32 by reference */
  KVIF_SETFILL_R = 257,      /* 54 by reference */
  KVIF_LISTCLEAR_R = 258,    /* 147 by reference */
  KVIF_LISTASSIGN_R = 259,   /* 148 by reference */
  KVIF_LISTADDTO_R = 260,    /* 149 by reference */
  KVIF_LISTSUBFROM_R = 261,  /* 150 by reference */
  KVIF_LISTINIT_R = 262,     /* 158 by reference */
};

#endif
