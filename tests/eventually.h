// The wait every threaded test uses for "the other thread has got there":
// look, sleep a little, look again, until the condition holds. The limit only
// guards against a hang; it is far beyond what a sanitizer build on a machine
// with every core busy needs, so no test depends on getting the CPU in time.
#pragma once

#include <chrono>
#include <thread>

namespace testwait {

constexpr std::chrono::seconds kHangGuard{120};

// True once cond() holds; false when it still does not after the hang guard.
template <class Cond>
bool eventually(Cond cond, std::chrono::microseconds pause = std::chrono::milliseconds(1))
{
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return cond();
        std::this_thread::sleep_for(pause);
    }
    return true;
}

}  // namespace testwait
