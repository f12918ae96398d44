#pragma once
// Bringing the running recorder system into a state in which its flash can be
// rewritten: services stopped, the tools and libraries the update runs copied to
// "/var/cmdtmp" and mounted over the installed ones.

namespace pipeline {

// Stops the recorder's services once per process (sets the environment-prepared flag).
void StopServices();
// Copies busybox, the tools, the C library and the dynamic loader; -1 when the
// loader's name cannot be found.
int PrepareEnvironment();
// Copies the model files to the data disk; the result of its last command.
int CopyModelFiles();

}  // namespace pipeline
