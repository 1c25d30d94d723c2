// Locks that should inherit priority, on a platform that has it and on one
// that refuses it: the refusal is told once, never before main has set up
// standard output, and every lock of the system and of the board works all
// the same.
#include <errno.h>
#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "core/frm_buf.h"
#include "core/pthread_lock.h"
#include "core/shared_state.h"
#include "output/mux_locks.h"
#include "platform/board/pi_mutex.h"
#include "tests/core/pi_refusal.h"
#include "tests/output/child_process.h"

// Where the platform refuses inheritance (linked with
// --wrap=pthread_mutexattr_setprotocol and --wrap=pthread_mutex_init).
enum class Refusal {
    none,
    protocol,  // the protocol attribute is refused (ENOTSUP)
    set_up,    // the set-up of a mutex that asks for it, as glibc refuses it
};
Refusal g_refusal = Refusal::none;

extern "C" {
int __real_pthread_mutexattr_setprotocol(pthread_mutexattr_t *attr, int protocol);
int __wrap_pthread_mutexattr_setprotocol(pthread_mutexattr_t *attr, int protocol)
{
    return g_refusal == Refusal::protocol ? ENOTSUP : __real_pthread_mutexattr_setprotocol(attr, protocol);
}

int __real_pthread_mutex_init(pthread_mutex_t *m, const pthread_mutexattr_t *a);
int __wrap_pthread_mutex_init(pthread_mutex_t *m, const pthread_mutexattr_t *a)
{
    const int refused = g_refusal == Refusal::set_up ? pi_refusal::refused(a) : 0;
    return refused != 0 ? refused : __real_pthread_mutex_init(m, a);
}
}

namespace {

const std::string kWarning = "Warning, no priority inheritance (Operation not supported): locks run without it\n";

// Storage no set-up has touched yet: bytes a default mutex never holds. The
// barrier keeps them: the compiler may otherwise drop stores to storage an
// object is then constructed in.
template <class T>
struct Untouched {
    alignas(T) unsigned char bytes[sizeof(T)];
    Untouched()
    {
        std::memset(bytes, 0xa5, sizeof bytes);
        asm volatile("" : : "r"(bytes) : "memory");
    }
    void *place() { return bytes; }
};

// Whether a lock keeps another thread out while held and lets it in once
// given back, taken by try_lock and by lock. Tried first: a lock left without
// a set-up may block for ever where it is taken, rather than fail.
template <class Lock>
bool works(Lock &m)
{
    if (!m.try_lock())
        return false;
    bool kept_out = false, let_in = false;
    std::thread([&] { kept_out = !m.try_lock(); }).join();
    m.unlock();
    std::thread([&] {
        let_in = m.try_lock();
        if (let_in)
            m.unlock();
    }).join();
    if (!kept_out || !let_in)
        return false;
    m.lock();
    std::thread([&] { kept_out = !m.try_lock(); }).join();
    m.unlock();
    return kept_out;
}

// A system lock seen through the same three operations; try_lock must find
// it busy (EBUSY), not broken.
struct PosixLock {
    pthread_mutex_t &m;
    void lock() { pthread_mutex_lock(&m); }
    bool try_lock()
    {
        const int r = pthread_mutex_trylock(&m);
        EXPECT_TRUE(r == 0 || r == EBUSY) << r;
        return r == 0;
    }
    void unlock() { pthread_mutex_unlock(&m); }
};

bool works(pthread_mutex_t &m)
{
    PosixLock l{m};
    return works(l);
}

// Each test in a child: the telling is once per process.
TEST(PiMutex, InheritsWithoutAWordWhereThePlatformHasIt)
{
    testing_child::Outcome o = testing_child::run_in_child([] {
        pi_mutex_output_ready();
        Untouched<pthread_mutex_t> m_store;
        auto *m = static_cast<pthread_mutex_t *>(m_store.place());
        const bool inherits = pi_mutex_init(m);
        Untouched<board::PiMutex> b_store;
        auto *b = new (b_store.place()) board::PiMutex;
        const bool both_work = works(*m) && works(*b);
        b->~PiMutex();
        return inherits && both_work ? 0 : 1;
    });
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
}

// Refused at either place, every lock that should inherit is a default mutex
// that locks, unlocks and tries as one: the system's (the quit flag's, the
// liveness counter's, the video clock's, a frame ring's, one of its own) and
// the board's (every lock of the board is a board::PiMutex). The multiplexer
// lock is a default mutex in any case. The refusal is told in one line once
// standard output is set up, not before, and never again.
TEST(PiMutex, ARefusalIsToldOnceAfterTheOutputIsSetUpAndEveryLockRunsPlain)
{
    const struct Row {
        const char *rule;
        Refusal refusal;
    } rows[] = {
        {"the protocol attribute is refused", Refusal::protocol},
        {"the set-up of an inheriting mutex is refused, as glibc refuses it", Refusal::set_up},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.rule);
        testing_child::Outcome o = testing_child::run_in_child([&] {
            setvbuf(stdout, nullptr, _IOLBF, 0);
            g_refusal = row.refusal;
            gbl_mutex_init();  // main's first step
            life_cnt_init();
            mux_locks_init();
            Untouched<pthread_mutex_t> m_store;
            auto *m = static_cast<pthread_mutex_t *>(m_store.place());
            const bool inherits = pi_mutex_init(m);
            Untouched<frm_buf> ring_store;
            auto *ring = new (ring_store.place()) frm_buf;
            Untouched<board::PiMutex> b_store;
            auto *b = new (b_store.place()) board::PiMutex;
            printf("locks set up\n");
            pi_mutex_output_ready();
            pi_mutex_output_ready();
            pi_mutex_init(m);  // a later refusal says nothing
            printf("told\n");

            const struct {
                const char *name;
                bool works;
            } locks[] = {
                {"gbl_mutex", works(gbl_mutex)},
                {"video_pcr_mutex", works(video_pcr_mutex)},
                {"mux_mutex", works(mux_mutex)},
                {"a frame ring's", works(ring->mutex)},
                {"pi_mutex_init's", works(*m)},
                {"board::PiMutex", works(*b)},
            };
            for (const auto &l : locks)
                if (!l.works)
                    fprintf(stderr, "%s does not work\n", l.name);
            life_cnt_inc();
            gbl_set_quit();
            set_video_pcr(42);
            if (inherits || life_cnt_get() != 1 || gbl_get_quit() != 1 || get_video_pcr() != 42)
                fprintf(stderr, "inherits %d, life count %u, quit %d, clock %llu\n", inherits, life_cnt_get(),
                        gbl_get_quit(), (unsigned long long)get_video_pcr());
            b->~PiMutex();
            return 0;
        });
        EXPECT_TRUE(o.exited);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out, "locks set up\n" + kWarning + "told\n");
        EXPECT_EQ(o.err, "");
    }
}

// The encoder itself on a platform that refuses inheritance, its standard
// output a pipe: its frame rings set up their locks in static constructors,
// before main, and meet the refusal there. Nothing reaches the stream before
// main's setvbuf; the warning comes after it, once.
TEST(PiMutex, TheEncoderTellsARefusalOnceAfterMainHasSetUpItsOutput)
{
    testing_child::Outcome o = testing_child::run_in_child([] {
        const char *path = PI_REFUSED_ENCODE;
        execl(path, path, "-h", static_cast<char *>(nullptr));
        return 99;
    });
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "setvbuf: standard output untouched\n" + kWarning);
    EXPECT_NE(o.err.find("Usage: encode [options]"), std::string::npos) << o.err;
}

}  // namespace
