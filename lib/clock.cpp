#include "lib/clock.h"

#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>

namespace {

struct REAL_CLOCK : CLOCK {
    double now() override {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
    }

    void sleep(double seconds) override {
        if (!(seconds > 0))  // negative or NaN: one zero-length sleep, never a huge unsigned one
            seconds = 0;
        double end = now() + seconds - 0.01;
        double remaining = seconds;
        do {
            if (remaining >= 1) {
                ::sleep(static_cast<unsigned>(remaining));
            } else {
                ::usleep(static_cast<useconds_t>(std::fmod(remaining * 1000000, 1000000)));
            }
            remaining = end - now();
        } while (remaining > 0);
    }
};

// rand() and srand() are the C library's generator; RAND_MAX is 2147483647 with glibc.
struct REAL_RANDOM : RANDOM {
    void seed(uint32_t value) override { srand(value); }
    int32_t next() override { return rand(); }
};

// Never destroyed: the runtime's timer thread may still sleep while exit() runs the destructors.
template <typename T>
T& immortal() {
    alignas(T) static unsigned char storage[sizeof(T)];
    static T* object = new (storage) T();
    return *object;
}

// nullptr: the real one. Constant-initialised, so usable from other static initialisers.
std::atomic<CLOCK*> installed_clock{nullptr};
std::atomic<RANDOM*> installed_random{nullptr};

}  // namespace

void install_clock(CLOCK* clock) {
    installed_clock = clock;
}
void install_random(RANDOM* random) {
    installed_random = random;
}
CLOCK& current_clock() {
    CLOCK* clock = installed_clock.load();
    return clock ? *clock : immortal<REAL_CLOCK>();
}
RANDOM& current_random() {
    RANDOM* random = installed_random.load();
    return random ? *random : immortal<REAL_RANDOM>();
}

double now_seconds() {
    return current_clock().now();
}
void sleep_seconds(double seconds) {
    current_clock().sleep(seconds);
}

void seed_random(uint32_t value) {
    current_random().seed(value);
}
double random_fraction() {
    return static_cast<double>(current_random().next()) / RANDOM_MAX;
}
