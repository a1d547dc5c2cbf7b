/*
 * Blocks and unblocks one fixed signal set in the calling thread's mask; both functions build it
 * with the same helper, so whatever was held is released.
 */
#include "main/stop_signals.h"

#include <pthread.h>

#include <csignal>

namespace cli {

namespace {

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

void hold_stop_signals() {
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void release_stop_signals() {
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace cli
