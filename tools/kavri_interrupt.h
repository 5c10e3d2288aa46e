// Interruption of a run from the terminal (SIGINT, SIGTERM): see kavri_interrupt.cpp.
#ifndef KAVRI_INTERRUPT_H
#define KAVRI_INTERRUPT_H

struct kvmodel;

// Installs the handlers; false when that fails (the signals then keep their default
// action).
bool startInterruptWatch();
// No model is watched any more. The handlers stay: a first signal after this is still
// noted (caughtSignal) but stops nothing, a second one ends the process.
void stopInterruptWatch();
// The model whose run a signal stops from now on (null: none); a run of it that starts
// after the signal does not run. The host clears it before it unloads the model, so
// that no stop reaches a freed model: clearing waits for a handler under way.
void watchModel(struct kvmodel *model);
// The first signal caught, or 0.
int caughtSignal();

#endif
