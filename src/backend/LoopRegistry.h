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

#include "backend/make_callback.h"

namespace quillmar {

/// A new reference to what `ref` names: the object a weak reference still points to
/// (null once it is gone), or `ref` itself when it is a plain reference. Needs the GIL.
inline PyObject* referent(PyObject* ref) noexcept {
    if (ref == nullptr) return nullptr;
    if (!PyWeakref_Check(ref)) return Py_NewRef(ref);
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* object = nullptr;
    if (PyWeakref_GetRef(ref, &object) < 0) PyErr_Clear();
    return object;
#else
    PyObject* object = PyWeakref_GetObject(ref);
    return object == nullptr || object == Py_None ? nullptr : Py_NewRef(object);
#endif
}

/// Maps a loop, by identity, to one `T` (a batcher, a ring). The map holds no reference
/// to the loop: a weak reference with a callback (the watcher) removes the entry while
/// the loop is being freed, so an address is never mistaken for a later loop allocated
/// at the same place, and `T::on_loop_gone` lets the object give up what it kept for
/// the loop. A loop that takes no weak references keeps its entry until take_all.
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

    void forget(PyObject* loop) noexcept {
        std::vector<Entry> gone;
        {
            std::lock_guard lock(mutex_);
            for (auto it = entries_.begin(); it != entries_.end(); ++it) {
                if (it->loop == loop) {
                    gone.push_back(std::move(*it));
                    entries_.erase(it);
                    break;
                }
            }
        }
        for (auto& entry : gone) {
            entry.value->on_loop_gone();
            Py_XDECREF(entry.watcher);
        }
    }

    std::mutex mutex_;
    std::vector<Entry> entries_;  // guarded by mutex_
};

}  // namespace quillmar
