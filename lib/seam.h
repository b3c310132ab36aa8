#pragma once
// The one way to replace a process-wide service (the clock, the random source, the command
// runner, the driver's client runtime) so that tests can stand in for time, chance and other
// programs. Each service has one SEAM; code asks it for `current()`, and a test puts its double in
// place with a SCOPED_SEAM, which puts back what was there before when it goes out of scope. A
// replacement is installed before any thread that uses the service starts and stays installed while
// such threads run.
#include <atomic>
#include <new>

template <typename T>
class SEAM {
  public:
    // `real` returns the service used while nothing is installed; it is called on every
    // `current()` without a replacement, so it returns an object that lives for the whole run.
    constexpr explicit SEAM(T& (*real)()) : real_(real) {}
    SEAM(const SEAM&) = delete;
    SEAM& operator=(const SEAM&) = delete;

    T& current() const {
        T* replacement = installed_.load();
        return replacement ? *replacement : real_();
    }
    // Puts `replacement` in place (nullptr: the real one; not owned) and returns what was
    // installed before it (nullptr: the real one).
    T* install(T* replacement) { return installed_.exchange(replacement); }

  private:
    std::atomic<T*> installed_{nullptr};  // written by the installing thread, read by any
    T& (*real_)();
};

// Installs a replacement for its lifetime. A double that installs itself holds one as its last
// member, so that it is taken out before the rest of the double is destroyed.
template <typename T>
class SCOPED_SEAM {
  public:
    SCOPED_SEAM(SEAM<T>& seam, T& replacement)
        : seam_(seam), previous_(seam.install(&replacement)) {}
    // The real service for its lifetime, whatever was installed before.
    explicit SCOPED_SEAM(SEAM<T>& seam) : seam_(seam), previous_(seam.install(nullptr)) {}
    ~SCOPED_SEAM() { seam_.install(previous_); }
    SCOPED_SEAM(const SCOPED_SEAM&) = delete;
    SCOPED_SEAM& operator=(const SCOPED_SEAM&) = delete;

  private:
    SEAM<T>& seam_;
    T* previous_;
};

// An object constructed on first use and never destroyed: a real service stays usable by a
// thread that still runs while exit() runs the static destructors.
template <typename T>
T& immortal() {
    alignas(T) static unsigned char storage[sizeof(T)];
    static T* object = new (storage) T();
    return *object;
}
