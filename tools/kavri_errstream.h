// The host's note after a module that was not found: see kavri_errstream.cpp.
#ifndef KAVRI_ERRSTREAM_H
#define KAVRI_ERRSTREAM_H

#include <functional>

// Works out the note (the module directories searched, or that the restrictions removed
// them all). Call after the restrictions are set.
void prepareModuleNote(int restrictions);
// Runs a step that loads no model (a compilation) with the runtime's error stream passed
// through the host, which writes the note after each "Module `%s' not found" message.
int withModuleNote(const std::function<int()> &step);
// After a load failed: repeats it with the runtime's messages kept back and writes the
// note when one of them was that a module was not found.
void noteIfModuleMissing(const std::function<void()> &repeatLoad);

#endif
