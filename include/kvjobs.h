/* kvjobs' published table (service 5, module property 9): what a remote-instance program
 * and other modules call to run the node link of their process, answer the commands of
 * the parent node and run models for it. Entries keep their positions (the struct below,
 * each member one pointer, is the table's binary layout).
 * Commands reach the program's handler as a kvjobsmsg; the payload belongs to kvjobs
 * and is valid during the call only. */
#ifndef KVJOBS_H
#define KVJOBS_H

#include <stddef.h>
#include <stdint.h>

#include "kvda_ni.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A command received from another node. The payload always has room for a NUL behind
 * the data. */
typedef struct kvjobsmsg {
  uint16_t source, destination, slot, code;
  int16_t argument; /* the command number */
  uint16_t length;  /* payload bytes */
  char *payload;
  int32_t capacity;
  void *channel;
} kvjobsmsg;

/* Positions of the entries, in pointers from the start of the table. */
#define KVJOBS_SETLOGLEVEL 0
#define KVJOBS_SETLOGCB 1
#define KVJOBS_STARTDISPATCH 2
#define KVJOBS_POSTMODEL 3
#define KVJOBS_RUNTHREAD 4
#define KVJOBS_LOG 5
#define KVJOBS_REPLY 6
#define KVJOBS_POSTNODE 7
#define KVJOBS_NODEINFO 8
#define KVJOBS_SETDEFNODE 9
#define KVJOBS_OPENSTREAM 10
#define KVJOBS_NBENTRIES 11

/* Reply statuses. */
#define KVJOBS_REPLY_OK 3
#define KVJOBS_REPLY_ERROR (-1)

/* The program's handler: (message, 0) for a command (0 when the handler replied itself,
 * anything else hands the command to kvjobs); ((void *)0, 0) when the link starts;
 * ((void *)1, detached flag) when it ends. */
typedef int (*kvjobs_programfn)(void *message, int flag);
typedef void (*kvjobs_logcbfn)(int zero, void *data, const char *text, int length);

typedef void (*kvjobs_setloglevelfn)(int level);
typedef void (*kvjobs_setlogcbfn)(void *data, kvjobs_logcbfn callback);
/* Runs the node link over the connection to the parent in the calling thread (flags bit
 * 0: both descriptors are one socket): 1 at once when a link runs already, 0 when it
 * ended normally, 2 when it could not be set up. */
typedef int (*kvjobs_startdispatchfn)(int readfd, int writefd, int flags, kvjobs_programfn program);
typedef int (*kvjobs_postmodelfn)(void *context, int cls, double value);
/* Runs the model of a run command in a thread of its own and replies when it ends. */
typedef void (*kvjobs_runthreadfn)(void *message);
typedef void (*kvjobs_logfn)(int level, const char *format, ...);
/* length below 0: the text length of the payload. */
typedef int (*kvjobs_replyfn)(void *message, int status, int length, const void *payload);
typedef int (*kvjobs_postnodefn)(int node, int stream, int cls, double value);
typedef int (*kvjobs_nodeinfofn)(int *jobid, int *parentnode, int *parentstream);
typedef int (*kvjobs_setdefnodefn)(int node);
/* Opens a stream through another module (service 15) for the sender of an open command
 * and replies. */
typedef void (*kvjobs_openstreamfn)(void *message, void *context, int mode, void *extra, const char *name,
                                    int blocksize);

/* A module that serves streams to other nodes publishes an open function as its service
 * 15 (module property 14). Its handle moves data with transfer (bytes read into, or
 * written from, the buffer; negative on failure) and ends with close. A null handle
 * fails the open; err (errsize bytes) may then hold the reason. */
typedef int (*kvjobs_transferfn)(void *handle, char *buffer, int size);
typedef int (*kvjobs_closefn)(void *handle, void *record, void *message);
typedef void *(*kvjobs_modopenfn)(void *context, int mode, void *extra, const char *name, kvjobs_transferfn *transfer,
                                  kvjobs_closefn *close, char *err, int errsize, int flags);

typedef struct kvjobs_table {
  kvjobs_setloglevelfn setloglevel;
  kvjobs_setlogcbfn setlogcb;
  kvjobs_startdispatchfn startdispatch;
  kvjobs_postmodelfn postmodel;
  kvjobs_runthreadfn runthread;
  kvjobs_logfn log;
  kvjobs_replyfn reply;
  kvjobs_postnodefn postnode;
  kvjobs_nodeinfofn nodeinfo;
  kvjobs_setdefnodefn setdefnode;
  kvjobs_openstreamfn openstream;
} kvjobs_table;

#ifdef __cplusplus
}
#endif

KVNI_TABLE_AT(kvjobs_table, setloglevel, KVJOBS_SETLOGLEVEL)
KVNI_TABLE_AT(kvjobs_table, setlogcb, KVJOBS_SETLOGCB)
KVNI_TABLE_AT(kvjobs_table, startdispatch, KVJOBS_STARTDISPATCH)
KVNI_TABLE_AT(kvjobs_table, postmodel, KVJOBS_POSTMODEL)
KVNI_TABLE_AT(kvjobs_table, runthread, KVJOBS_RUNTHREAD)
KVNI_TABLE_AT(kvjobs_table, log, KVJOBS_LOG)
KVNI_TABLE_AT(kvjobs_table, reply, KVJOBS_REPLY)
KVNI_TABLE_AT(kvjobs_table, postnode, KVJOBS_POSTNODE)
KVNI_TABLE_AT(kvjobs_table, nodeinfo, KVJOBS_NODEINFO)
KVNI_TABLE_AT(kvjobs_table, setdefnode, KVJOBS_SETDEFNODE)
KVNI_TABLE_AT(kvjobs_table, openstream, KVJOBS_OPENSTREAM)
KVNI_TABLE_SIZE(kvjobs_table, KVJOBS_NBENTRIES)

#endif
