#pragma once
// A stop signal (TERM, INT, HUP) that comes before the program watches for them must not end it
// unheard (a logout during a start is a stop, not a crash): the launcher holds them blocked, the
// program's main() catches them at once, before any thread starts, and its event loop, once it
// handles them, hands on the one that came.
//
// Threads: the first two belong at the top of main(); the last runs on the event loop.
namespace bc::fw {

void hold_stop_signals();
void catch_early_stop_signals();
void replay_early_stop_signal();

}  // namespace bc::fw
