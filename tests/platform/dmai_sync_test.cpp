// FIFO and rendezvous semantics under concurrency. Every wait on another
// thread is bounded, so a fault shows as a failed expectation, not a hang.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "platform/dmai/Fifo.h"
#include "platform/dmai/Rendezvous.h"
#include "platform/dmai/sync_probe.h"
#include "tests/eventually.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kBound = testwait::kHangGuard;  // only a guard against a hang

// Waits (bounded) until n threads are blocked inside the object.
template <class Probe>
bool wait_for_waiters(Probe probe, int n)
{
    // Polls the probe until it counts exactly n blocked threads. It returns false once
    // testwait::eventually gives up, so a test that never reaches n fails instead of hanging.
    return testwait::eventually([&] { return probe() == n; });
}

// Runs f on a detached thread: when a fault leaves it blocked, the test fails
// on its bounded wait instead of hanging in a future's destructor.
template <class F>
auto run_async(F f)
{
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    std::thread(std::move(task)).detach();
    return result;
}

// Turns a small number into a pointer-sized entry that can be recognised later; it is never
// dereferenced.
void *tag(uintptr_t n) { return reinterpret_cast<void *>(n); }

TEST(DmaiFifo, HandsEntriesOverInOrderBetweenThreads)
{
    Fifo_Handle f = Fifo_create(&Fifo_Attrs_DEFAULT);
    ASSERT_NE(f, nullptr);
    constexpr uintptr_t kCount = 2000;
    auto consumer = run_async([f] {
        std::vector<uintptr_t> got;
        for (uintptr_t i = 0; i < kCount; ++i) {
            void *p = nullptr;
            // A status other than EOK stops the loop early. The list then comes out short, and the
            // size check below fails.
            if (Fifo_get(f, &p) != Dmai_EOK)
                break;
            got.push_back(reinterpret_cast<uintptr_t>(p));
        }
        return got;
    });
    // Tags start at 1, so entry i must be i + 1, and no entry is null.
    for (uintptr_t i = 1; i <= kCount; ++i)
        ASSERT_EQ(Fifo_put(f, tag(i)), Dmai_EOK);
    ASSERT_EQ(consumer.wait_for(kBound), std::future_status::ready);
    std::vector<uintptr_t> got = consumer.get();
    ASSERT_EQ(got.size(), kCount);
    for (uintptr_t i = 0; i < kCount; ++i)
        EXPECT_EQ(got[i], i + 1) << "entry " << i;
    // Every entry that was put has been taken, so the FIFO is empty again.
    EXPECT_EQ(Fifo_getNumEntries(f), 0);
    Fifo_delete(f);
}

TEST(DmaiFifo, NullEntryIsAnEntry)
{
    Fifo_Handle f = Fifo_create(&Fifo_Attrs_DEFAULT);
    ASSERT_EQ(Fifo_put(f, nullptr), Dmai_EOK);
    // p starts as a non-null value, so the check below proves that get wrote null into it rather
    // than leaving it alone.
    void *p = tag(7);
    EXPECT_EQ(Fifo_get(f, &p), Dmai_EOK);
    EXPECT_EQ(p, nullptr);
    Fifo_delete(f);
}

TEST(DmaiFifo, FlushReleasesTheWaitingGet)
{
    Fifo_Handle f = Fifo_create(&Fifo_Attrs_DEFAULT);
    void *untouched = tag(0x55);
    auto waiter = run_async([&] { return Fifo_get(f, &untouched); });
    // The flush must meet a get that is already blocked. Waiting for one counted waiter rules out
    // the flush arriving first.
    ASSERT_TRUE(wait_for_waiters([f] { return dmai_fifo_waiters(f); }, 1));
    EXPECT_EQ(waiter.wait_for(0s), std::future_status::timeout) << "get returned on an empty FIFO";
    ASSERT_EQ(Fifo_flush(f), Dmai_EOK);
    ASSERT_EQ(waiter.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(waiter.get(), Dmai_EFLUSH);
    // A flushed get leaves its output argument unchanged.
    EXPECT_EQ(untouched, tag(0x55));
    Fifo_delete(f);
}

TEST(DmaiFifo, EveryGetAfterFlushReturnsFlushedEvenWithEntries)
{
    Fifo_Handle f = Fifo_create(&Fifo_Attrs_DEFAULT);
    ASSERT_EQ(Fifo_put(f, tag(1)), Dmai_EOK);
    ASSERT_EQ(Fifo_flush(f), Dmai_EOK);
    // After a flush, the FIFO still accepts the put, but every later get returns EFLUSH. The count
    // then reads 0 even though two entries were put.
    ASSERT_EQ(Fifo_put(f, tag(2)), Dmai_EOK);  // accepted, never handed out
    void *p = nullptr;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Fifo_get(f, &p), Dmai_EFLUSH) << "get " << i;
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(Fifo_getNumEntries(f), 0);
    Fifo_delete(f);
}

TEST(DmaiFifo, DeleteReleasesWaitingGets)
{
    Fifo_Handle f = Fifo_create(&Fifo_Attrs_DEFAULT);
    std::vector<std::future<int>> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.push_back(run_async([f] {
            void *p = nullptr;
            return Fifo_get(f, &p);
        }));
    // All three gets must be blocked before the delete, or some could start only after the FIFO is
    // gone.
    ASSERT_TRUE(wait_for_waiters([f] { return dmai_fifo_waiters(f); }, 3));
    Fifo_delete(f);
    for (auto &w : waiters) {
        ASSERT_EQ(w.wait_for(kBound), std::future_status::ready);
        EXPECT_EQ(w.get(), Dmai_EFLUSH);
    }
}

TEST(DmaiRendezvous, CreateRefusesNoParties)
{
    // A count of zero or below makes creation fail with null.
    EXPECT_EQ(Rendezvous_create(0, &Rendezvous_Attrs_DEFAULT), nullptr);
    EXPECT_EQ(Rendezvous_create(-3, &Rendezvous_Attrs_DEFAULT), nullptr);
    Rendezvous_Handle one = Rendezvous_create(1, &Rendezvous_Attrs_DEFAULT);
    ASSERT_NE(one, nullptr);
    Rendezvous_meet(one);  // a single party never waits
    Rendezvous_meet(one);
    Rendezvous_delete(one);
}

// Three parties meet many times: nobody leaves round k before all three have
// arrived at it, and the point starts over after every round.
TEST(DmaiRendezvous, NoPartyPassesBeforeAllArrivedRoundAfterRound)
{
    constexpr int kParties = 3;
    constexpr int kRounds = 300;
    Rendezvous_Handle rv = Rendezvous_create(kParties, &Rendezvous_Attrs_DEFAULT);
    ASSERT_NE(rv, nullptr);
    // arrivedAt[k] counts the parties that have reached round k; each counter starts at 0. A party
    // that leaves meet while its round's count is below kParties has passed too early. Each round
    // has its own counter, so a point that fails to start over shows up in a later round.
    std::vector<std::atomic<int>> arrivedAt(kRounds);
    std::atomic<int> early{0};
    auto party = [&] {
        for (int k = 0; k < kRounds; ++k) {
            // The count is raised before the meet, so a correct rendezvous releases nobody until
            // the count reaches 3.
            ++arrivedAt[k];
            Rendezvous_meet(rv);
            if (arrivedAt[k].load() != kParties)
                ++early;
        }
    };
    std::vector<std::future<void>> parties;
    for (int i = 0; i < kParties; ++i)
        parties.push_back(run_async(party));
    for (auto &p : parties)
        ASSERT_EQ(p.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(early.load(), 0);
    Rendezvous_delete(rv);
}

TEST(DmaiRendezvous, ForceReleasesPresentAndLaterMeets)
{
    Rendezvous_Handle rv = Rendezvous_create(3, &Rendezvous_Attrs_DEFAULT);
    std::vector<std::future<void>> present;
    for (int i = 0; i < 2; ++i)
        present.push_back(run_async([rv] { Rendezvous_meet(rv); }));
    // Two of the three parties must be blocked before the force is tested.
    ASSERT_TRUE(wait_for_waiters([rv] { return dmai_rendezvous_waiters(rv); }, 2));
    // wait_for(0s) checks the state at once without waiting.
    EXPECT_EQ(present[0].wait_for(0s), std::future_status::timeout) << "2 of 3 parties passed";
    Rendezvous_force(rv);
    for (auto &p : present)
        ASSERT_EQ(p.wait_for(kBound), std::future_status::ready);
    // Later meets, from any number of parties, return at once; forcing again is harmless.
    auto later = run_async([rv] {
        // Five meets from a single thread return only because the point stays forced; without the
        // force, the first of them would block.
        for (int i = 0; i < 5; ++i)
            Rendezvous_meet(rv);
        Rendezvous_force(rv);
        Rendezvous_meet(rv);
    });
    ASSERT_EQ(later.wait_for(kBound), std::future_status::ready);
    Rendezvous_delete(rv);
}

TEST(DmaiRendezvous, DeleteReleasesWaitingMeets)
{
    Rendezvous_Handle rv = Rendezvous_create(3, &Rendezvous_Attrs_DEFAULT);
    std::vector<std::future<void>> present;
    for (int i = 0; i < 2; ++i)
        present.push_back(run_async([rv] { Rendezvous_meet(rv); }));
    ASSERT_TRUE(wait_for_waiters([rv] { return dmai_rendezvous_waiters(rv); }, 2));
    // The two parties are still waiting when the point is deleted, and the delete must release
    // both of them.
    Rendezvous_delete(rv);
    for (auto &p : present)
        ASSERT_EQ(p.wait_for(kBound), std::future_status::ready);
}

}  // namespace
