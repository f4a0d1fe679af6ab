'use strict';
// Preloaded into every arm64 node that the qemu lane runs. Without
// binfmt_misc this machine cannot start an arm64 program by itself, so the
// node children that tests start from process.execPath (directly or through
// a shell) go through the wrapper that runs node under qemu instead.
if (process.env.VELMOOR_EXEC_PATH) process.execPath = process.env.VELMOOR_EXEC_PATH;
