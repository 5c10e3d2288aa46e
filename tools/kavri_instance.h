// The host's remote-instance mode (kavri -ra [-sr FLAGS]): see kavri_instance.cpp.
#ifndef KAVRI_INSTANCE_H
#define KAVRI_INSTANCE_H

// True when the command line asks for the instance mode.
bool isInstanceMode(int argc, char **argv);
// Runs the instance until its parent leaves: the process's exit status.
int runInstance(int argc, char **argv);

#endif
