// Python callables that run C++ code for event loops and weak references.
#pragma once

#include <functional>

#include <nanobind/nanobind.h>

namespace quillmar {

/// A Python function named `name` that runs `body` (ignoring its arguments) unless
/// the interpreter is shutting down (see ExitGate). Needs the GIL.
nanobind::object make_callback(const char* name, std::function<void()> body);

}  // namespace quillmar
