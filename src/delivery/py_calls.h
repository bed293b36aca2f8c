// The call shorthands of the full C API, made of the vectorcall entry points that the
// limited API of 3.12 has, so that one build of the module serves every CPython 3.12+.
// The full API's shorthands are inline wrappers of the same calls.
#pragma once

#include <Python.h>

namespace quillmar {

/// `object.name()`: a new reference, or null with the error set.
inline PyObject* call_method(PyObject* object, PyObject* name) noexcept {
    return PyObject_VectorcallMethod(name, &object, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

/// `object.name(arg)`: a new reference, or null with the error set.
inline PyObject* call_method(PyObject* object, PyObject* name, PyObject* arg) noexcept {
    PyObject* args[] = {object, arg};
    return PyObject_VectorcallMethod(name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

/// `callable(arg)`: a new reference, or null with the error set.
inline PyObject* call_one(PyObject* callable, PyObject* arg) noexcept {
    // The slot before the argument is free for the callee to use (a bound method puts
    // its self there instead of copying the arguments).
    PyObject* args[] = {nullptr, arg};
    return PyObject_Vectorcall(callable, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

}  // namespace quillmar
