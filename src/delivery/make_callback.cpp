/*
 * Turns a C++ body into a Python callable gated by an exit pass.
 */
#include "delivery/make_callback.h"

#include <utility>

#include "lifetime/ExitGate.h"

namespace nb = nanobind;

namespace quillmar {

nb::object make_callback(const char* name, std::function<void()> body) {
    return nb::cpp_function(
        [body = std::move(body)](nb::args) {
            // Scoped to the if, the pass lives until body returns.
            if (ExitGate::Pass pass; pass) body();
        },
        nb::name(name));
}

}  // namespace quillmar
