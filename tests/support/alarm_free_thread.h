// A thread that never takes SIGALRM, for the servers beside a probe (header
// only, for the tests and the benchmarks alike).
#ifndef VELA_TEST_ALARM_FREE_THREAD_H
#define VELA_TEST_ALARM_FREE_THREAD_H

#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

namespace vela_test {

// Starts a thread running body with SIGALRM blocked (a new thread inherits
// the mask of the one that starts it), so that a probe's alarm always reaches
// the thread that probes.
template <typename Body>
std::thread thread_without_alarm(Body body) {
    sigset_t block, saved;
    sigemptyset(&block);
    sigaddset(&block, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &block, &saved);
    std::thread thread(std::move(body));
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return thread;
}

}  // namespace vela_test

#endif  // VELA_TEST_ALARM_FREE_THREAD_H
