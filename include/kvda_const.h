/* Constants shared by the runtime, the compiler, modules and hosts: type codes,
 * stream modes, statuses and restriction bits. Values are part of the interface.
 * Not for records or functions (kvda.h, kvda_rt.h). */
#ifndef KVDA_CONST_H
#define KVDA_CONST_H

/* Base types: bits 0-11 of a type word; 10 and above index the model's type table. */
#define KV_TYP_NONE 0
#define KV_TYP_INT 1
#define KV_TYP_REAL 2
#define KV_TYP_STRING 3
#define KV_TYP_BOOL 4
#define KV_TYP_MPVAR 5
#define KV_TYP_LINCTR 6
#define KV_TYP_FIRSTUSER 10
#define KV_TYP_BASEMASK 0xfff

/* Structure kinds: bits 12-15; test a kind with KV_TYP_KINDMASK. */
#define KV_TYP_KINDMASK 0x1f000
#define KV_TYP_ARRAY 0x2000
#define KV_TYP_SET 0x3000
#define KV_TYP_LIST 0x4000
#define KV_TYP_PROCREF 0x5000
#define KV_TYP_UNION 0x6000
#define KV_TYP_TYPEDEF 0x8000
#define KV_TYP_MODTYPE 0x9000
#define KV_TYP_RECORD 0xa000
#define KV_TYP_PROBTYPE 0xb000
#define KV_TYP_REFCURSOR 0xd000
/* Any structure kind (arrays, sets, lists, ...): zero for a scalar type word, whatever
 * its bit 12 says of how the scalar is passed. */
#define KV_TYP_STRUCTMASK 0x1e000
/* The kind and flag bits a label's or a column's type word carries around its base type
 * and code; removed before a reader or writer sees the type. */
#define KV_TYP_LABELMASK 0x3ff000

/* Flag bits 16-19 of a type word; the type's code is in bits 20-31. */
#define KV_TYP_PRIVIDX 0x10000
#define KV_TYP_DYNAMIC 0x20000
#define KV_TYP_HASHED 0x40000
#define KV_TYP_VARIANT 0x80000
#define KV_TYP_CODESHIFT 20
#define KV_SHARED_FLAG 0x1000 /* in the records of sets, lists and arrays */

/* Stream open modes. */
#define F_INPUT 0
#define F_TEXT 0
#define F_BINARY 0x1
#define F_OUTPUT 0x2
#define F_APPEND 0x4
#define F_ERROR 0x8
#define F_LINBUF 0x10
#define F_INITBLOCK 0x20 /* opened by an initialisations block */
#define F_SILENT 0x40
#define F_IOERR 0x80
#define F_DELCLOSE 0x100
/* Output of a private whole file (keys): readable by its owner only, written under a
 * temporary name and renamed over the name only when it closes without error. */
#define F_PRIVATE 0x200

/* iostatus values. */
#define IOERR_IN 1
#define IOERR_OUT 2

/* Statuses of internal functions and of the interpreter. */
#define KV_ST_OK 0
#define KV_ST_UNKNOWN 1   /* unrecognised instruction or unknown control parameter read */
#define KV_ST_END 2       /* the outermost routine returned (reported as 0) */
#define KV_ST_MATH 3      /* math error, already reported */
#define KV_ST_NOSTACK 4   /* no room on the runtime stack for a push */
#define KV_ST_BADPROC 5   /* invalid routine header */
#define KV_ST_BADMATH 9   /* unknown mathematical function code */
#define KV_ST_MAINPROB 10 /* the main problem exists already */
#define KV_ST_NOSTATE 10  /* model already running or without saved run state */
#define KV_ST_REPORTED 11 /* run-time error already reported */
#define KV_ST_EXIT 12     /* exit: the exit code is on the top of the stack */
#define KV_ST_STREAM 13   /* a stream could not be opened or closed (I/O error) */
#define KV_ST_DBGSTOP 14  /* debugger stop at a line marker */
#define KV_ST_NULLREF 16  /* null reference */
#define KV_ST_STOPPED 128 /* interrupted by a stop request */

/* Restriction flags (KVDAsetrestrictions). */
#define KVRESTR_WRITETMP 0x1   /* writes only inside the temporary directory */
#define KVRESTR_ALLTMP 0x2     /* every file access only inside the temporary directory */
#define KVRESTR_NOWRITEDSO 0x4 /* no module directory a restricted model could write into */
#define KVRESTR_PATHS 0x8      /* file access only in the working directory and path lists */
#define KVRESTR_NOTMP 0x10     /* no temporary directory and no tmp driver */
#define KVRESTR_NOMEMADDR 0x40 /* no raw memory addresses in mem names */

/* Modes of the runtime's path check (KVDApathcheck, native-interface slot pathcheck).
 * A check for reading is the mode 0; KVPATH_EXPAND is a whole mode of its own: the name
 * is only expanded and nothing is checked, so it never stands for a write. */
#define KVPATH_READ 0x0   /* the access reads */
#define KVPATH_EXPAND 0x1 /* expansion only, no restriction check */
#define KVPATH_WRITE 0x2  /* the access writes, deletes or moves */
#define KVPATH_PREFIX 0x4 /* leading blanks skipped, "tmp:" and a leading ":" understood */

/* Constraint types: bits 16-19 of a constraint's flags. 7 and above are
 * unary: they act on one variable's column. */
#define CT_UNB 0
#define CT_GEQ 1
#define CT_LEQ 2
#define CT_EQ 3
#define CT_RNG 4
#define CT_SOS1 5
#define CT_SOS2 6
#define CT_CONT 7
#define CT_INT 8
#define CT_BIN 9
#define CT_PINT 10
#define CT_SEC 11
#define CT_SINT 12
#define CT_FREE 13

/* Problem export options: exportprob and the letters p, m, s, x. */
#define EP_MIN 0
#define EP_MAX 1   /* maximise */
#define EP_MPS 2   /* MPS format, else LP */
#define EP_STRIP 4 /* generated names only */
#define EP_HEX 8   /* MPS numbers as hexadecimal images of the doubles */

#endif
