// Locks that should inherit priority, on a platform that has it and on one
// that refuses it: the refusal is told once, and every lock works all the same.
#include <errno.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "core/pthread_lock.h"
#include "core/shared_state.h"

// The protocol attribute goes through the test (linked with
// --wrap=pthread_mutexattr_setprotocol): g_refusal, when not 0, is the error
// the platform answers with.
int g_refusal = 0;

extern "C" {
int __real_pthread_mutexattr_setprotocol(pthread_mutexattr_t *attr, int protocol);
int __wrap_pthread_mutexattr_setprotocol(pthread_mutexattr_t *attr, int protocol)
{
    return g_refusal != 0 ? g_refusal : __real_pthread_mutexattr_setprotocol(attr, protocol);
}
}

namespace {

// A mutex no set-up has touched yet: bytes a default mutex never holds.
void untouched(pthread_mutex_t &m)
{
    std::memset(&m, 0xa5, sizeof m);
}

// Whether m keeps another thread out while held and lets it in once given back.
bool works(pthread_mutex_t &m)
{
    int busy = -1, free = -1;
    pthread_mutex_lock(&m);
    std::thread([&] { busy = pthread_mutex_trylock(&m); }).join();
    pthread_mutex_unlock(&m);
    std::thread([&] {
        free = pthread_mutex_trylock(&m);
        if (free == 0)
            pthread_mutex_unlock(&m);
    }).join();
    return busy == EBUSY && free == 0;
}

// In this order: the refusal is told once per process.
TEST(PiMutex, InheritsWithoutAWordWhereThePlatformHasIt)
{
    pthread_mutex_t m;
    untouched(m);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(pi_mutex_init(&m));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(works(m));
}

TEST(PiMutex, ARefusalIsToldInOneLineAndTheLocksRunPlain)
{
    g_refusal = ENOTSUP;
    testing::internal::CaptureStdout();
    gbl_mutex_init();  // main's first step
    pthread_mutex_t m;
    untouched(m);
    const bool inherits = pi_mutex_init(&m);
    life_cnt_init();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Warning, no priority inheritance (Operation not supported): locks run without it\n");
    g_refusal = 0;
    EXPECT_FALSE(inherits);
    EXPECT_TRUE(works(m));
    EXPECT_TRUE(works(gbl_mutex));
    life_cnt_inc();
    EXPECT_EQ(life_cnt_get(), 1u);
    gbl_set_quit();
    EXPECT_EQ(gbl_get_quit(), 1);
}

}  // namespace
