"""Settings: defaults, bounds, messages, all-or-nothing updates, and the inert controls."""
import pytest

import _quillmar

DEFAULTS = {
    "handle_pool_max_per_key": 64,
    "handle_pool_max_total": 2048,
    "io_worker_count": 0,
    "buffer_pool_max": 512,
    "buffer_size": 65536,
    "close_timeout_ms": 4000,
    "iocp_batch_size": 64,
    "io_uring_queue_depth": 256,
    "io_uring_sqpoll": False,
    "adaptive_batch": True,
    "adaptive_target_latency_us": 1000,
}


def test_defaults_in_documented_order():
    config = _quillmar.get_config()
    assert list(config.items()) == list(DEFAULTS.items())
    assert type(config["io_uring_sqpoll"]) is bool and type(config["adaptive_batch"]) is bool


@pytest.mark.parametrize("options", [
    {},
    {"no_such_key": 1, "enable_debug_log": True},
])
def test_configure_without_known_keys_changes_nothing(options):
    _quillmar.configure(options)
    assert _quillmar.get_config() == DEFAULTS


@pytest.mark.parametrize("options", [
    {"io_worker_count": 128},
    {"iocp_batch_size": 1},
    {"iocp_batch_size": 256},
    {"close_timeout_ms": 30000},
    {"close_timeout_ms": 1},
    {"io_uring_queue_depth": 4096},
    {"adaptive_target_latency_us": 10000},
    {"handle_pool_max_per_key": 8, "handle_pool_max_total": 10},
    {"io_uring_sqpoll": True, "adaptive_batch": False},
    {"buffer_size": 2**64 - 1, "buffer_pool_max": 1},
])
def test_configure_accepts_bounds(options):
    _quillmar.configure(options)
    config = _quillmar.get_config()
    for key, value in options.items():
        assert config[key] == value and type(config[key]) is type(value)


@pytest.mark.parametrize("options, exc, message", [
    ({"io_worker_count": 129}, ValueError, "io_worker_count must be 0-128"),
    ({"iocp_batch_size": 0}, ValueError, "iocp_batch_size must be 1-256"),
    ({"iocp_batch_size": 257}, ValueError, "iocp_batch_size must be 1-256"),
    ({"adaptive_target_latency_us": 0}, ValueError, "adaptive_target_latency_us must be 1-10000"),
    ({"adaptive_target_latency_us": 10001}, ValueError, "adaptive_target_latency_us must be 1-10000"),
    ({"close_timeout_ms": 0}, ValueError, "Invalid configuration"),
    ({"close_timeout_ms": 30001}, ValueError, "Invalid configuration"),
    ({"io_uring_queue_depth": 0}, ValueError, "Invalid configuration"),
    ({"io_uring_queue_depth": 4097}, ValueError, "Invalid configuration"),
    ({"buffer_size": 0}, ValueError, "Invalid configuration"),
    ({"buffer_pool_max": 0}, ValueError, "Invalid configuration"),
    ({"handle_pool_max_per_key": 0}, ValueError, "Invalid configuration"),
    ({"handle_pool_max_total": 10}, ValueError, "Invalid configuration"),   # below stored 64
    # Errors come in key order: io_worker_count is handled before buffer_size.
    ({"io_worker_count": 200, "buffer_size": -1}, ValueError, "io_worker_count must be 0-128"),
    ({"iocp_batch_size": 0, "io_uring_sqpoll": 1}, ValueError, "iocp_batch_size must be 1-256"),
    # Integers the field cannot hold fail to convert, as other types do.
    ({"buffer_size": -1}, RuntimeError, "buffer_size is out of range"),
    ({"close_timeout_ms": 2**32}, RuntimeError, "close_timeout_ms is out of range"),
    ({"buffer_size": 2**64}, RuntimeError, "buffer_size is out of range"),
    ({"io_worker_count": -1}, RuntimeError, "io_worker_count is out of range"),
    ({"io_uring_sqpoll": 1}, RuntimeError, "io_uring_sqpoll must be True or False, not int"),
    ({"adaptive_batch": None}, RuntimeError, "adaptive_batch must be True or False, not NoneType"),
    ({"io_worker_count": 1.5}, RuntimeError, "io_worker_count must be an int, not float"),
    ({"buffer_size": "4096"}, RuntimeError, "buffer_size must be an int, not str"),
])
def test_configure_failures_leave_record_untouched(options, exc, message):
    _quillmar.configure({"io_worker_count": 8, "buffer_pool_max": 7})
    before = _quillmar.get_config()
    with pytest.raises(exc) as info:
        # A valid key handled before the failing one must not be stored either.
        _quillmar.configure({"handle_pool_max_per_key": 32, **options})
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message
    assert _quillmar.get_config() == before


def test_configure_accepts_dict_subclass():
    class Options(dict):
        pass

    _quillmar.configure(Options(buffer_size=4096))
    assert _quillmar.get_config()["buffer_size"] == 4096


def test_reset_restores_defaults():
    _quillmar.configure({"io_worker_count": 3, "buffer_size": 1, "io_uring_sqpoll": True,
                         "handle_pool_max_per_key": 1, "handle_pool_max_total": 1})
    _quillmar.reset_config()
    assert _quillmar.get_config() == DEFAULTS


def test_handle_pool_controls_are_inert():
    _quillmar.configure({"handle_pool_max_per_key": 8, "handle_pool_max_total": 16})
    assert _quillmar.set_handle_pool_limits(1, 2) is None
    assert _quillmar.get_handle_pool_limits() == (64, 2048)
    assert _quillmar.drain_handle_pool() is None
    assert _quillmar.get_config()["handle_pool_max_total"] == 16


def test_set_worker_count_checks_only():
    _quillmar.configure({"io_worker_count": 5})
    assert _quillmar.set_worker_count(0) is None
    assert _quillmar.set_worker_count(128) is None
    with pytest.raises(RuntimeError, match=r"^worker count must be 0 \(auto\) or 1-128$"):
        _quillmar.set_worker_count(129)
    assert _quillmar.get_config()["io_worker_count"] == 5


def test_cleanup_and_drain_are_repeatable():
    assert _quillmar.cleanup() is None
    assert _quillmar.cleanup() is None
    assert _quillmar.drain_buffer_pool() is None
    assert _quillmar.drain_buffer_pool() is None
