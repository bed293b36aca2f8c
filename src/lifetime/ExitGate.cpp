#include "lifetime/ExitGate.h"

#include <thread>

namespace quillmar {
namespace {

// Sequentially consistent, both: an entry counts itself in before it looks at
// `closed`, and the exit closes before it looks at the count, so either the entry
// sees the gate closed or the exit sees the entry inside and waits for it.
std::atomic<bool> closed{false};
std::atomic<int64_t> inside{0};
// Written before `closed` is set, read after it is seen set.
std::atomic<unsigned long> closer{0};

[[noreturn]] void wait_for_the_end() noexcept {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

bool ExitGate::enter() noexcept {
    inside.fetch_add(1, std::memory_order_seq_cst);
    if (!closed.load(std::memory_order_seq_cst) ||
        closer.load(std::memory_order_relaxed) == PyThread_get_thread_ident())
        return true;
    inside.fetch_sub(1, std::memory_order_seq_cst);
    return false;
}

void ExitGate::leave() noexcept { inside.fetch_sub(1, std::memory_order_seq_cst); }

ExitGate::Required::Required() {
    if (*this) return;
    // Only the exiting thread, and the threads the interpreter has not joined (daemon
    // threads), run once the gate is closed. The interpreter would stop such a thread at
    // its next request for the GIL, silently; an error raised here would instead unwind
    // its loop and have its traceback printed while the process exits.
    PyEval_SaveThread();
    wait_for_the_end();
}

ExitGate::Released::Released() noexcept : state_(PyEval_SaveThread()) { leave(); }

ExitGate::Released::~Released() {
    if (!enter()) wait_for_the_end();
    PyEval_RestoreThread(state_);
}

void ExitGate::close_and_wait(std::chrono::milliseconds limit) noexcept {
    closer.store(PyThread_get_thread_ident(), std::memory_order_relaxed);
    closed.store(true, std::memory_order_seq_cst);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // An entry inside may be waiting for the GIL itself.
    Py_BEGIN_ALLOW_THREADS
    while (inside.load(std::memory_order_seq_cst) > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Py_END_ALLOW_THREADS
}

}  // namespace quillmar
