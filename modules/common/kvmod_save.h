// One safe way for a module to write a whole file: the content goes to a new file in the
// same folder, made exclusively under a name no one can guess, is flushed to disk, and
// only then is renamed over the old name. A save that fails at any step leaves the old
// file as it was and no temporary file behind.
#ifndef KVMOD_SAVE_H
#define KVMOD_SAVE_H

#include <cstddef>
#include <string>

struct kvexecctx;

// Writes the content through fd: true when all of it was written (else errno says why).
typedef bool (*kvmod_writer)(void *data, int fd);

// 0 saved, else the errno of the failing step. A new file gets mode 0666 less the umask,
// a replaced one keeps its mode (a symbolic link is replaced by the file); until the
// rename the content is readable by the owner only. A device or a pipe (/dev/null, a
// FIFO) is written in place, as no file can stand in for it.
int kvmod_savewith(const char *path, kvmod_writer write, void *data);
// The same with the content in memory.
int kvmod_savefile(const char *path, const void *content, std::size_t size);

// A writer's write into the file it was given (any other descriptor is written as by
// kvplat::fd_write_all): true when every byte was written, else the error in *err (also
// that of an earlier stretch's sync, which has already lost the save). A
// writer that makes its content while it writes (rows, nodes) should write through this:
// once such a save has written a few MB, the disk takes each further stretch while the
// writer makes the next, and the closing fsync waits for the last stretch alone rather
// than for the whole file.
bool kvmod_savewrite(int fd, const void *bytes, std::size_t size, int *err);

// The file a model's name for an output stream denotes, when a module saves it itself:
// true with its absolute path in *path, allowed for writing under the run's
// restrictions, naming a plain file or none yet in an existing folder. False for every
// other name (a driver's, a device, a pipe, a refused name, a missing folder): the
// runtime's own stream must open it, and reports its failure under the model's name.
bool kvmod_savepath(kvexecctx *ctx, const char *name, std::string *path);

#endif
