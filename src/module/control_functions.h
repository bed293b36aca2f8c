// Module functions that act on the whole engine rather than on one file.
#pragma once

#include <cstdint>

#include <nanobind/nanobind.h>

namespace quillmar {

/// Validates and stores the options present in `options`, all or nothing.
void configure(nanobind::dict options);
/// The current settings, in their documented key order.
nanobind::dict get_config();
/// Restores every default.
void reset_config();
/// Which engine this process uses.
nanobind::dict get_backend_info();
/// Stops the engine's threads and forgets the per-loop state.
void cleanup();
/// cleanup() at interpreter exit, once loops on other threads no longer run the
/// module's code (see ExitGate).
void cleanup_at_exit();
/// Checks `count`; the pool takes its size from the configuration instead.
void set_worker_count(uint32_t count);
/// Accepted for compatibility; there is no handle pool on Linux.
void set_handle_pool_limits(uint64_t max_per_key, uint64_t max_total);
/// Accepted for compatibility; there is no handle pool on Linux.
void drain_handle_pool();
/// The fixed handle pool limits (64, 2048).
nanobind::tuple get_handle_pool_limits();
/// Frees the buffers cached by the shared buffer pool.
void drain_buffer_pool();
/// In a child after fork: drops the parent's threads, queues and per-loop state, so
/// that the child's operations get engines of their own. Needs the GIL.
void after_fork_in_child() noexcept;

}  // namespace quillmar
