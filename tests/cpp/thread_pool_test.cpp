// GlobalThreadPool: lazy start, FIFO service, stop draining the queued work, and tasks
// placed on the CPU they name.
//
// Each test builds its own pool. Waits are bounded generously so that a broken pool
// fails a test instead of hanging it; none of the bounds is a performance claim.
#include "threadpool/GlobalThreadPool.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "config/GlobalConfig.h"

using namespace std::chrono_literals;

// Thread creation with an injectable failure: while armed, the first `budget` creations
// succeed and every later one fails with EAGAIN, as it does when the process runs out
// of threads. Unarmed (-1) it forwards every call. Defined in the test binary, it stands
// in for the C library's pthread_create for every thread this binary starts.
namespace {
std::atomic<int> g_thread_creation_budget{-1};
}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                              void* (*start)(void*), void* arg) noexcept {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    int budget = g_thread_creation_budget.load();
    while (budget >= 0) {
        if (budget == 0) return EAGAIN;
        if (g_thread_creation_budget.compare_exchange_weak(budget, budget - 1)) break;
    }
    return real(thread, attr, start, arg);
}

namespace quillmar {
namespace {

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Long enough for an idle worker to wake from its wait a few times, so that a worker
// that should not run a task has had every chance to.
constexpr auto kSettle = 3 * GlobalThreadPool::kIdleWait;

// Holds tasks until opened; opens itself when destroyed so a failed assertion never
// leaves a pool joining a worker that waits forever.
class Gate {
public:
    void open() {
        std::call_once(opened_, [this] { promise_.set_value(); });
    }
    void wait() const { future_.wait(); }
    ~Gate() { open(); }

private:
    std::promise<void> promise_;
    std::shared_future<void> future_ = promise_.get_future().share();
    std::once_flag opened_;
};

TEST(GlobalThreadPoolTest, StartWithZeroWorkersRunsNothingUntilARealStart) {
    std::atomic<bool> ran{false};
    GlobalThreadPool pool;
    pool.ensure_started(0);
    EXPECT_EQ(pool.started_workers(), 0u);

    pool.submit([&] { ran = true; });
    pool.ensure_started(0);
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(ran);
    EXPECT_EQ(pool.queued(), 1u);

    pool.ensure_started(2);
    EXPECT_EQ(pool.started_workers(), 2u);
    EXPECT_TRUE(eventually([&] { return ran.load(); }));
    EXPECT_EQ(pool.queued(), 0u);
}

TEST(GlobalThreadPoolTest, StartWhileRunningKeepsTheWorkersItHas) {
    // Eight tasks that each wait for all eight to be running at once: they only all
    // meet if eight workers really exist.
    constexpr int kWorkers = 8;
    std::atomic<int> arrived{0};
    std::atomic<int> met{0};
    std::atomic<int> finished{0};
    GlobalThreadPool pool;
    pool.ensure_started(kWorkers);
    pool.ensure_started(4);
    EXPECT_EQ(pool.started_workers(), static_cast<uint32_t>(kWorkers));

    for (int i = 0; i < kWorkers; ++i) {
        pool.submit([&] {
            arrived.fetch_add(1);
            if (eventually([&] { return arrived.load() == kWorkers; }, 5s)) met.fetch_add(1);
            finished.fetch_add(1);
        });
    }
    ASSERT_TRUE(eventually([&] { return finished.load() == kWorkers; }));
    EXPECT_EQ(met.load(), kWorkers);
}

TEST(GlobalThreadPoolTest, StopOnANeverStartedPoolReturnsAndKeepsTheQueue) {
    GlobalThreadPool pool;
    pool.submit([] {});
    const auto begin = std::chrono::steady_clock::now();
    pool.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
    EXPECT_EQ(pool.started_workers(), 0u);
    EXPECT_EQ(pool.queued(), 1u);
}

TEST(GlobalThreadPoolTest, SecondStopIsHarmlessAndThePoolStartsAgain) {
    std::atomic<int> ran{0};
    GlobalThreadPool pool;
    pool.ensure_started(3);
    pool.stop();
    EXPECT_EQ(pool.started_workers(), 0u);
    pool.stop();
    EXPECT_EQ(pool.started_workers(), 0u);

    // Two stops racing each other: both return, and the pool is stopped afterwards.
    pool.ensure_started(3);
    {
        std::jthread a([&] { pool.stop(); });
        std::jthread b([&] { pool.stop(); });
    }
    EXPECT_EQ(pool.started_workers(), 0u);

    pool.ensure_started(2);
    EXPECT_EQ(pool.started_workers(), 2u);
    pool.submit([&] { ran.fetch_add(1); });
    EXPECT_TRUE(eventually([&] { return ran.load() == 1; }));
}

TEST(GlobalThreadPoolTest, TaskSubmittedAfterStopStartsThePoolAgainWithTheConfiguredCount) {
    std::atomic<bool> ran{false};
    GlobalThreadPool pool;
    pool.ensure_started(2);
    pool.stop();
    EXPECT_EQ(pool.started_workers(), 0u);

    // Nobody else may ever start the pool again: the task must not wait for that. The
    // workers are counted as configured now, not as they were before the stop.
    Settings s;
    s.io_worker_count = 3;
    GlobalConfig::instance().store(s);
    pool.submit([&] { ran = true; });
    EXPECT_TRUE(eventually([&] { return ran.load(); }));
    EXPECT_EQ(pool.started_workers(), 3u);
    GlobalConfig::instance().reset();
}

TEST(GlobalThreadPoolTest, WorkALeavingWorkerQueuesIsRunByTheStopWithoutAFreshSet) {
    // A worker that a stop lets go may still end a task that releases more work (a
    // completion handing on what waited behind it). That work runs before the stop
    // returns, and no workers outlive the stop.
    GlobalThreadPool pool;
    pool.ensure_started(2);
    std::atomic<bool> released_ran{false};
    pool.submit([&] {
        while (pool.started_workers() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        pool.submit([&] { released_ran = true; });
    });
    pool.stop();
    EXPECT_TRUE(released_ran.load());
    EXPECT_EQ(pool.started_workers(), 0u);
}

TEST(GlobalThreadPoolTest, ConfiguredCountFollowsTheSetting) {
    Settings s;
    s.io_worker_count = 5;
    GlobalConfig::instance().store(s);
    EXPECT_EQ(GlobalThreadPool::configured_count(), 5u);
    GlobalConfig::instance().reset();
    const uint32_t cpus = std::max(1u, std::thread::hardware_concurrency());
    EXPECT_EQ(GlobalThreadPool::configured_count(), std::min(2 * cpus, 16u));
}

TEST(GlobalThreadPoolTest, StopWaitsForRunningTasksAndRunsEveryQueuedOne) {
    constexpr int kWorkers = 2;
    constexpr int kQueued = 10;
    std::atomic<int> busy_started{0};
    std::atomic<int> busy_finished{0};
    std::atomic<int> queued_ran{0};
    std::atomic<bool> stop_returned{false};
    int busy_finished_at_stop = -1;
    int queued_ran_at_stop = -1;

    GlobalThreadPool pool;
    std::jthread stopper;
    Gate gate;  // destroyed first: opens before the stopper and the pool are joined

    pool.ensure_started(kWorkers);
    for (int i = 0; i < kWorkers; ++i) {
        pool.submit([&] {
            busy_started.fetch_add(1);
            gate.wait();
            busy_finished.fetch_add(1);
        });
    }
    ASSERT_TRUE(eventually([&] { return busy_started.load() == kWorkers; }));
    for (int i = 0; i < kQueued; ++i) pool.submit([&] { queued_ran.fetch_add(1); });
    EXPECT_EQ(pool.queued(), static_cast<size_t>(kQueued));

    stopper = std::jthread([&] {
        pool.stop();
        busy_finished_at_stop = busy_finished.load();
        queued_ran_at_stop = queued_ran.load();
        stop_returned = true;
    });
    ASSERT_TRUE(eventually([&] { return pool.started_workers() == 0; }));
    // Stop must not return while the workers are still inside their tasks.
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(stop_returned);

    gate.open();
    stopper.join();
    EXPECT_EQ(busy_finished_at_stop, kWorkers);
    // Nothing is stranded: the queue was drained before the workers left.
    EXPECT_EQ(queued_ran_at_stop, kQueued);
    EXPECT_EQ(pool.queued(), 0u);
}

TEST(GlobalThreadPoolTest, SubmitsRacingAStopAreAllRun) {
    // Another thread keeps submitting while the pool is stopped: every task runs, either
    // on a worker that drains the queue before leaving or on a fresh set.
    constexpr int kTasks = 2000;
    std::atomic<int> ran{0};
    GlobalThreadPool pool;
    pool.ensure_started(2);
    std::jthread submitter([&] {
        for (int i = 0; i < kTasks; ++i) pool.submit([&] { ran.fetch_add(1); });
    });
    for (int i = 0; i < 20; ++i) pool.stop();
    submitter.join();
    EXPECT_TRUE(eventually([&] { return ran.load() == kTasks; }));
    pool.stop();
    EXPECT_EQ(ran.load(), kTasks);
}

TEST(GlobalThreadPoolTest, StartsStopsAndSubmitsFromSeveralThreadsRunEveryTaskOnce) {
    // Every entry point at once, as cleanups on some threads meet files starting the
    // pool and submitting on others: no task is lost or run twice, and the pool ends
    // stoppable. The submitters go on until the stoppers have done all their rounds, so
    // that stops keep meeting restarts; the sanitizer builds check the unlocked paths.
    constexpr int kSubmitters = 3;
    constexpr int kStoppers = 2;
    constexpr int kStopRounds = 200;
    constexpr int kMaxPerSubmitter = 100000;
    std::vector<std::atomic<int>> runs(kSubmitters * kMaxPerSubmitter);
    std::vector<int> submitted(kSubmitters, 0);
    std::atomic<int> stoppers_left{kStoppers};
    GlobalThreadPool pool;
    {
        std::vector<std::jthread> threads;
        for (int s = 0; s < kSubmitters; ++s) {
            threads.emplace_back([&, s] {
                int i = 0;
                for (; i < kMaxPerSubmitter && stoppers_left.load() > 0; ++i) {
                    pool.ensure_started(2);
                    const int id = s * kMaxPerSubmitter + i;
                    pool.submit([&, id] { runs[id].fetch_add(1); });
                }
                submitted[s] = i;
            });
        }
        for (int s = 0; s < kStoppers; ++s) {
            threads.emplace_back([&] {
                for (int round = 0; round < kStopRounds; ++round) {
                    pool.stop();
                    (void)pool.started_workers();
                    (void)pool.queued();
                }
                stoppers_left.fetch_sub(1);
            });
        }
    }
    EXPECT_TRUE(eventually([&] { return pool.queued() == 0; }));
    pool.stop();
    EXPECT_EQ(pool.started_workers(), 0u);
    for (int s = 0; s < kSubmitters; ++s) {
        EXPECT_GT(submitted[s], 0) << "submitter " << s;
        for (int i = 0; i < kMaxPerSubmitter; ++i)
            ASSERT_EQ(runs[s * kMaxPerSubmitter + i].load(), i < submitted[s] ? 1 : 0)
                << "task " << i << " of submitter " << s;
    }
}

TEST(GlobalThreadPoolTest, StopWithIdleWorkersReturnsPromptly) {
    std::atomic<int> ran{0};
    GlobalThreadPool pool;
    pool.ensure_started(4);
    for (int i = 0; i < 4; ++i) pool.submit([&] { ran.fetch_add(1); });
    ASSERT_TRUE(eventually([&] { return ran.load() == 4; }));
    std::this_thread::sleep_for(10ms);  // let the workers go back to waiting

    const auto begin = std::chrono::steady_clock::now();
    pool.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
    EXPECT_EQ(pool.started_workers(), 0u);
}

TEST(GlobalThreadPoolTest, OneWorkerRunsTasksInSubmissionOrder) {
    constexpr int kBefore = 200;
    constexpr int kTotal = 400;
    std::mutex order_mutex;
    std::vector<int> order;
    GlobalThreadPool pool;

    auto task = [&](int i) {
        return [&, i] {
            std::lock_guard lock(order_mutex);
            order.push_back(i);
        };
    };
    // Half queued before the worker exists, half submitted while it is draining.
    for (int i = 0; i < kBefore; ++i) pool.submit(task(i));
    pool.ensure_started(1);
    for (int i = kBefore; i < kTotal; ++i) pool.submit(task(i));

    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(order_mutex);
        return order.size() == static_cast<size_t>(kTotal);
    }));
    std::lock_guard lock(order_mutex);
    for (int i = 0; i < kTotal; ++i) ASSERT_EQ(order[i], i) << "at position " << i;
}

TEST(GlobalThreadPoolTest, TasksFromManySubmittersEachRunExactlyOnce) {
    constexpr int kSubmitters = 4;
    constexpr int kPerSubmitter = 500;
    std::vector<std::atomic<int>> runs(kSubmitters * kPerSubmitter);
    std::atomic<int> total{0};
    GlobalThreadPool pool;
    pool.ensure_started(3);

    {
        std::vector<std::jthread> submitters;
        for (int s = 0; s < kSubmitters; ++s) {
            submitters.emplace_back([&, s] {
                for (int i = 0; i < kPerSubmitter; ++i) {
                    const int id = s * kPerSubmitter + i;
                    pool.submit([&, id] {
                        runs[id].fetch_add(1);
                        total.fetch_add(1);
                    });
                }
            });
        }
    }
    ASSERT_TRUE(eventually([&] { return total.load() == kSubmitters * kPerSubmitter; }));
    pool.stop();
    for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << "task " << i;
    EXPECT_EQ(pool.queued(), 0u);
}

TEST(GlobalThreadPoolTest, StartThatFailsPartWayKeepsItsWorkersStoppable) {
    // Disarms the failure injection however the test ends.
    struct Disarm {
        ~Disarm() { g_thread_creation_budget = -1; }
    } disarm;
    std::atomic<int> ran{0};
    GlobalThreadPool pool;

    // Nothing could start: the pool stays stopped and a later start tries again.
    g_thread_creation_budget = 0;
    EXPECT_THROW(pool.ensure_started(4), std::system_error);
    g_thread_creation_budget = -1;
    EXPECT_EQ(pool.started_workers(), 0u);

    // Three of eight start: those three serve tasks until the next stop.
    g_thread_creation_budget = 3;
    EXPECT_THROW(pool.ensure_started(8), std::system_error);
    g_thread_creation_budget = -1;
    EXPECT_EQ(pool.started_workers(), 3u);
    pool.submit([&] { ran.fetch_add(1); });
    EXPECT_TRUE(eventually([&] { return ran.load() == 1; }));

    // ...and stop really stops them; a later task starts the pool again.
    pool.stop();
    EXPECT_EQ(pool.started_workers(), 0u);
    pool.submit([&] { ran.fetch_add(1); });
    EXPECT_TRUE(eventually([&] { return ran.load() == 2; }));
    EXPECT_GT(pool.started_workers(), 0u);

    // A restart that cannot start any thread leaves the task queued, without throwing
    // at the submitter, until a start succeeds.
    pool.stop();
    g_thread_creation_budget = 0;
    EXPECT_NO_THROW(pool.submit([&] { ran.fetch_add(1); }));
    g_thread_creation_budget = -1;
    EXPECT_EQ(pool.queued(), 1u);
    pool.ensure_started(2);
    EXPECT_TRUE(eventually([&] { return ran.load() == 3; }));
}

// The CPUs the calling thread may run on.
std::vector<int> allowed_cpus() {
    cpu_set_t set;
    std::vector<int> cpus;
    if (pthread_getaffinity_np(pthread_self(), sizeof set, &set) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    return cpus;
}

TEST(GlobalThreadPoolTest, TaskRunsOnTheCpuItNamesAndOneNamingNoneAnywhereAgain) {
    const std::vector<int> home = allowed_cpus();
    ASSERT_FALSE(home.empty());
    GlobalThreadPool pool;
    pool.ensure_started(1);  // one worker: every task finds the one before it left it
    auto run = [&](int cpu) {
        std::promise<std::pair<int, std::vector<int>>> seen;
        auto result = seen.get_future();
        pool.submit([&] { seen.set_value({sched_getcpu(), allowed_cpus()}); }, cpu);
        return result.get();
    };
    for (int cpu : home) {
        const auto [ran_on, allowed] = run(cpu);
        EXPECT_EQ(ran_on, cpu);
        EXPECT_EQ(allowed, std::vector<int>{cpu});
    }
    EXPECT_EQ(run(-1).second, home);
    // A CPU the process may not use is refused: the worker stays where it may run.
    run(home.front());
    EXPECT_EQ(run(CPU_SETSIZE - 1).second, std::vector<int>{home.front()});
    EXPECT_EQ(run(-1).second, home);
}

}  // namespace
}  // namespace quillmar
