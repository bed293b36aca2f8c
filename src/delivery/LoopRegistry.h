// A process-wide map from event loop to an object kept for it, that forgets the object
// when the loop is freed.
#pragma once

#include <Python.h>

#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "delivery/make_callback.h"
#include "delivery/PyGlobals.h"
#include "delivery/py_calls.h"

namespace quillmar {

/// A new reference to what `ref` names: the object a weak reference still points to
/// (null once it is gone), or `ref` itself when it is a plain reference. Needs the GIL.
inline PyObject* referent(PyObject* ref) noexcept {
    if (ref == nullptr) return nullptr;
    if (!PyWeakref_Check(ref)) return Py_NewRef(ref);
#if !defined(Py_LIMITED_API) && PY_VERSION_HEX >= 0x030D0000
    PyObject* object = nullptr;
    if (PyWeakref_GetRef(ref, &object) < 0) PyErr_Clear();
    return object;
#else
    // The stable ABI of 3.12 has only PyWeakref_GetObject, deprecated since, which
    // lends its answer; calling the reference gives one of our own.
    PyObject* object = PyObject_CallNoArgs(ref);
    if (object == nullptr) PyErr_Clear();
    if (object == Py_None) Py_CLEAR(object);
    return object;
#endif
}

/// Whether `loop` reports itself closed; false when it cannot say. Needs the GIL.
inline bool loop_is_closed(PyObject* loop) noexcept {
    PyObject* answer = call_method(loop, py_globals.is_closed);
    if (answer == nullptr) {
        PyErr_Clear();
        return false;
    }
    const int closed = PyObject_IsTrue(answer);
    Py_DECREF(answer);
    if (closed < 0) PyErr_Clear();
    return closed > 0;
}

/// Maps a loop, by identity, to one `T` (a batcher, a ring). The map holds no reference
/// to the loop: a weak reference with a callback (the watcher) removes the entry while
/// the loop is being freed, so an address is never mistaken for a later loop allocated
/// at the same place, and `T::on_loop_gone` lets the object give up what it kept for
/// the loop. A loop that takes no weak references keeps its entry until take_all.
///
/// A closed loop that its program still holds (or that the futures of operations still
/// running hold) is never freed, while it can never run again: its entry is removed,
/// and `T::on_loop_closed` called, when a new loop is registered, when a file of it
/// closes, and at cleanup (forget_closed, forget_if_closed).
///
/// Registries are never destroyed (their entries would release Python objects after
/// the interpreter is gone); the watchers refer to them by address.
///
/// Thread safety: `mutex_` guards `entries_`; it is taken with the GIL held and no
/// Python code runs and no Python object is released while it is held.
template <class T>
class LoopRegistry {
public:
    /// The object kept for `loop`, or null. Needs the GIL.
    std::shared_ptr<T> find(PyObject* loop) {
        std::lock_guard lock(mutex_);
        return find_locked(loop);
    }

    /// Keeps `made` for `loop` unless another thread kept one first; returns the one
    /// kept. Needs the GIL.
    std::shared_ptr<T> add(PyObject* loop, std::shared_ptr<T> made) {
        PyObject* watcher = watch(loop);
        std::shared_ptr<T> kept;
        {
            std::lock_guard lock(mutex_);
            kept = find_locked(loop);
            if (!kept) {
                try {
                    entries_.push_back(Entry{loop, made, watcher});
                } catch (...) {
                    Py_XDECREF(watcher);
                    throw;
                }
                watcher = nullptr;
                kept = std::move(made);
            }
        }
        Py_XDECREF(watcher);  // another thread kept one for this loop meanwhile
        return kept;
    }

    /// Forgets the entries of loops that have been closed. Needs the GIL.
    void forget_closed() noexcept {
        // The loops are asked with the mutex released (asking runs Python code); the
        // references taken meanwhile keep them from being freed.
        std::vector<std::pair<PyObject*, std::shared_ptr<T>>> seen;
        {
            std::lock_guard lock(mutex_);
            try {
                seen.reserve(entries_.size());
            } catch (...) {
                return;  // no memory: left for the next look
            }
            for (auto& entry : entries_) seen.emplace_back(Py_NewRef(entry.loop), entry.value);
        }
        for (auto& [loop, value] : seen) {
            if (loop_is_closed(loop)) forget_entry(loop, value.get(), false);
            Py_DECREF(loop);
        }
    }

    /// Forgets the entry of `loop` if the loop has been closed. Needs the GIL.
    void forget_if_closed(PyObject* loop) noexcept {
        if (loop != nullptr && loop_is_closed(loop)) forget_entry(loop, nullptr, false);
    }

    /// Forgets every entry; returns their objects. Needs the GIL.
    std::vector<std::shared_ptr<T>> take_all() noexcept {
        std::vector<Entry> taken;
        {
            std::lock_guard lock(mutex_);
            taken.swap(entries_);
        }
        std::vector<std::shared_ptr<T>> objects;
        for (auto& entry : taken) {
            Py_XDECREF(entry.watcher);
            try {
                objects.push_back(std::move(entry.value));
            } catch (...) {
            }
        }
        return objects;
    }

    /// In a child after fork: a fresh lock and no entries. The parent's entries are
    /// left as they are: their objects may hold what belongs to the parent.
    void reset_after_fork() noexcept {
        new (&mutex_) std::mutex();
        new (&entries_) std::vector<Entry>();
    }

private:
    struct Entry {
        PyObject* loop;
        std::shared_ptr<T> value;
        PyObject* watcher;  ///< null for a loop that takes no weak references
    };

    std::shared_ptr<T> find_locked(PyObject* loop) {
        for (auto& entry : entries_)
            if (entry.loop == loop) return entry.value;
        return nullptr;
    }

    // A weak reference to `loop` whose callback forgets its entry; null (with no error
    // set) for a loop that takes no weak references.
    PyObject* watch(PyObject* loop) {
        nanobind::object callback = make_callback("forget_loop", [this, loop] { forget(loop); });
        PyObject* watcher = PyWeakref_NewRef(loop, callback.ptr());
        if (watcher == nullptr) PyErr_Clear();
        return watcher;
    }

    void forget(PyObject* loop) noexcept { forget_entry(loop, nullptr, true); }

    // Removes the entry of `loop` (only if it holds `value`, when given) and tells its
    // object that the loop is gone (freed) or closed.
    void forget_entry(PyObject* loop, T* value, bool freed) noexcept {
        std::shared_ptr<T> object;
        PyObject* watcher = nullptr;
        {
            std::lock_guard lock(mutex_);
            for (auto it = entries_.begin(); it != entries_.end(); ++it) {
                if (it->loop == loop && (value == nullptr || it->value.get() == value)) {
                    object = std::move(it->value);
                    watcher = it->watcher;
                    entries_.erase(it);
                    break;
                }
            }
        }
        if (!object) return;
        if (freed)
            object->on_loop_gone();
        else
            object->on_loop_closed();
        Py_XDECREF(watcher);
    }

    std::mutex mutex_;
    std::vector<Entry> entries_;  // guarded by mutex_
};

}  // namespace quillmar
