// The clock of the back end's bounded waits (a granted give-over waiting for
// the engine to stop the resource here): the real monotonic clock, or one a
// test sets, so that a bound can pass without the test waiting it out.
#ifndef PCMK_CLOCK_H
#define PCMK_CLOCK_H

namespace vela_pcmk {

struct WaitClock {
    virtual ~WaitClock() = default;
    virtual long long now_ms() = 0;
    virtual void sleep_ms(int ms) = 0;
};

// Replaces the clock; nullptr restores the real one.  Set it while no call
// of the API runs.
void set_wait_clock(WaitClock *clock);

}  // namespace vela_pcmk

#endif  // PCMK_CLOCK_H
