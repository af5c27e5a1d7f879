#pragma once
// A stop signal (TERM, INT, HUP) that comes before the program watches for them must not end it
// unheard (a logout during a start is a stop, not a crash): the launcher holds them blocked, the
// program's main() catches them at once, before any thread starts, and its event loop, once it
// handles them, hands on the one that came.
//
// Threads: the first two belong at the top of main(); the last runs on the event loop.
#include <spawn.h>

namespace bc::fw {

void hold_stop_signals();
void catch_early_stop_signals();
void replay_early_stop_signal();

// Sets `attributes` for a child that must hear the stop signals whatever this process holds:
// none blocked, TERM, INT, HUP and PIPE at their defaults, and `flags` besides (a session or a
// process group of its own).
void reset_signals_for_child(posix_spawnattr_t& attributes, short flags);

}  // namespace bc::fw
