// Keeps the module's code out of the way of a finalizing interpreter.
#pragma once

#include <Python.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace quillmar {

/// Closed once, by the cleanup that runs at interpreter exit.
///
/// Event loops on daemon threads go on calling the module (its methods, and the
/// callbacks it gave them) while the interpreter exits. Once it finalizes, the
/// interpreter ends such a thread at its next attempt to take the GIL by unwinding its
/// stack, and an unwind through our frames crashes the process: it crosses the binding
/// layer's dispatch, noexcept frames and cleanup code that needs the GIL. So every
/// entry from Python (a method, a module function, a callback, the destruction of a
/// file) holds a Pass; the exit closes the gate and waits for the passes held to be
/// given back. Later entries are refused and run no Python: a callback returns at
/// once, a method waits for the end of the process (Required). A thread that gives the
/// GIL up inside a pass (Released) and finds the gate closed when it wants the GIL back
/// never takes it again: it waits for the process to end, as the interpreter would
/// have it. The thread that closed the
/// gate, the exiting one, which the interpreter never ends, still passes.
///
/// Thread safety: atomics only; see their comments in ExitGate.cpp.
class ExitGate {
public:
    /// Held for the length of an entry from Python; needs the GIL.
    class Pass {
    public:
        Pass() noexcept : entered_(enter()) {}
        ~Pass() {
            if (entered_) leave();
        }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        /// False when the entry must not run (the interpreter is exiting).
        explicit operator bool() const noexcept { return entered_; }

    private:
        bool entered_;
    };

    /// A Pass for a call from Python that cannot simply not run: refused, the calling
    /// thread gives the GIL up and waits for the process to end, as the interpreter
    /// would have it wait at its next request for the GIL.
    class Required : public Pass {
    public:
        Required();
    };

    /// Releases the GIL for the length of a blocking call or wait made inside a Pass;
    /// takes it back unless the gate has closed meanwhile (see above).
    class Released {
    public:
        Released() noexcept;
        ~Released();
        Released(const Released&) = delete;
        Released& operator=(const Released&) = delete;

    private:
        PyThreadState* state_;
    };

    /// Closes the gate and waits, at most `limit` and with the GIL released, for the
    /// passes held to be given back. Needs the GIL and no pass.
    static void close_and_wait(std::chrono::milliseconds limit) noexcept;

private:
    static bool enter() noexcept;
    static void leave() noexcept;
};

}  // namespace quillmar
