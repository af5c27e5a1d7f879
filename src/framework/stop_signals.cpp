/*
 * Keeps TERM, INT and HUP from ending the program unheard before it handles them:
 * hold_stop_signals blocks them, catch_early_stop_signals records the number of the latest one to
 * arrive in g_early_stop, and replay_early_stop_signal clears that number and sends the signal to
 * the process again. reset_signals_for_child gives a spawned child an empty mask and default
 * dispositions.
 */
#include "framework/stop_signals.h"

#include <signal.h>
#include <unistd.h>

#include <initializer_list>

namespace bc::fw {

namespace {

volatile sig_atomic_t g_early_stop = 0;

void note_early_stop(int number) {
    g_early_stop = number;
}

sigset_t stop_signals() {
    sigset_t stops;
    sigemptyset(&stops);
    for (int number : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, number);
    return stops;
}

}  // namespace

void hold_stop_signals() {
    const sigset_t stops = stop_signals();
    ::sigprocmask(SIG_BLOCK, &stops, nullptr);
}

void catch_early_stop_signals() {
    struct sigaction catcher {};
    catcher.sa_handler = note_early_stop;
    sigemptyset(&catcher.sa_mask);
    for (int number : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(number, &catcher, nullptr);
    // Unblocked only after the handler is installed, so a signal left pending while blocked is
    // taken by note_early_stop rather than by whatever disposition held before.
    const sigset_t stops = stop_signals();
    ::sigprocmask(SIG_UNBLOCK, &stops, nullptr);
}

void reset_signals_for_child(posix_spawnattr_t& attributes, short flags) {
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults = stop_signals();
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(
        &attributes, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | flags));
}

void replay_early_stop_signal() {
    if (const int number = g_early_stop; number != 0) {
        g_early_stop = 0;
        ::kill(::getpid(), number);
    }
}

}  // namespace bc::fw
