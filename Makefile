# Fresh machine: `make demo` or `make test`; each installs what it needs first.
SHELL := /bin/bash
# The virtual environment a target works in: .venv, made with the newest CPython 3.12+
# found; the other interpreters get one each (.venv-3.X, see OTHER_PYTHONS below).
VENV ?= .venv
PYTHON ?=
PY := $(VENV)/bin/python
export PATH := $(CURDIR)/$(VENV)/bin:$(PATH)

SOURCES := $(shell find src -type f -name '*.[ch]*') $(shell find python -type f) CMakeLists.txt pyproject.toml
UNIT_TEST_SOURCES := $(wildcard tests/cpp/*.cpp)

.PHONY: all build demo test unit-test typecheck py-test py-test-ring py-test-pool py-test-others \
	bench sanitize tsan stress powercut wheel wheel-check clean
all: build

$(VENV)/.deps: tools/setup-venv tools/pythons requirements-dev.txt
	VENV=$(VENV) PYTHON=$(PYTHON) tools/setup-venv
	@touch $@

# The build directory persists, so an unchanged tree reinstalls nothing and a small
# change rebuilds incrementally.
$(VENV)/.built: $(VENV)/.deps $(SOURCES)
	$(PY) -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps .
	@touch $@

build: $(VENV)/.built

# Data under build/demo, removed at the end; the whole run takes well under a minute.
demo: build
	$(PY) examples/demo.py

# The includes of src/ against the map of rooms in DEVELOPING.md (a fraction of a
# second), then the unit tests.
unit-test: $(VENV)/.deps
	$(PY) tools/check-layout
	cmake -S . -B build/unit -G Ninja -DQUILLMAR_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
	cmake --build build/unit
	ctest --test-dir build/unit --output-on-failure

# mypy's strict mode (settings in pyproject.toml) over the generated stub as installed,
# then over the package, its tests, the typing checks and whatever examples exist.
TYPED := python/quillmar tests/python/test_package.py tests/typing \
	$(shell find examples -name '*.py' 2>/dev/null)
typecheck: build
	$(PY) -m mypy -m _quillmar
	$(PY) -m mypy $(TYPED)

# The Python suite runs once as the machine is, and once in a process where the kernel
# refuses io_uring, so that both engines are exercised.
# The bench smoke run starts both engines itself, so it runs only in the first pass.
# The two passes run side by side, each pass's output printed whole when it ends: each
# spends most of its time waiting (on file systems stalled on purpose, on child
# processes, on sleeping threads), so together they take little more than the longer
# one. A test that bounds a hold-up counts turns, or compares it with a measure taken
# in the same test, rather than timing it against fixed seconds a busy machine exceeds.
NO_BENCH := --ignore=tests/python/test_bench_smoke.py
FIRST_PASS ?=
py-test: build $(VENV)/.bench-deps
	@$(MAKE) --no-print-directory -j2 --output-sync=target py-test-ring py-test-pool
py-test-ring:
	$(PY) -m pytest -q tests/python $(FIRST_PASS)
py-test-pool:
	QUILLMAR_EXPECT_ENGINE=thread_pool $(PY) tools/no_uring.py -m pytest -q tests/python $(NO_BENCH)

# Every CPython 3.12+ of the machine other than .venv's, each in a virtual environment
# and build of its own (.venv-3.X): the two passes of py-test (the benchmark's smoke run
# only in .venv's). $(call each_other,TARGET) makes TARGET once per such interpreter.
MAIN_VERSION = $$($(PY) -c 'import sys; print("%d.%d" % sys.version_info[:2])')
define each_other
	@set -e; tools/pythons --except "$(MAIN_VERSION)" | while read -r version python; do \
		echo "== CPython $$version: $(1)"; \
		$(MAKE) --no-print-directory $(1) VENV=.venv-$$version PYTHON=$$python \
			FIRST_PASS="$(NO_BENCH)"; \
	done
endef
py-test-others: $(VENV)/.deps
	$(call each_other,py-test)

# The module and the unit tests built with AddressSanitizer and UBSan, and the Python
# suite run against that build. The interpreter is not built with the sanitizer, so the
# runtime (and the C++ runtime whose exceptions it intercepts) is preloaded.
# Like the wheel, the module is built for the stable ABI; a module of an older build
# named for this interpreter's version alone would be imported before it, so it goes.
ASAN_DIR := build/asan
sanitize: $(VENV)/.deps
	rm -f $(ASAN_DIR)/_quillmar.cpython-*.so
	cmake -S . -B $(ASAN_DIR) -G Ninja -DQUILLMAR_BUILD_MODULE=ON -DQUILLMAR_BUILD_TESTS=ON \
		-DQUILLMAR_STABLE_ABI=ON -DQUILLMAR_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DPython_EXECUTABLE=$(CURDIR)/$(PY) -Dnanobind_DIR=$$($(PY) -m nanobind --cmake_dir) >/dev/null
	cmake --build $(ASAN_DIR)
	ctest --test-dir $(ASAN_DIR) --output-on-failure
	rm -f $(ASAN_DIR)/report.*
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libstdc++.so)" \
		ASAN_OPTIONS=detect_leaks=0:log_path=$(CURDIR)/$(ASAN_DIR)/report \
		UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$(CURDIR)/$(ASAN_DIR)/report \
		PYTHONPATH=$(ASAN_DIR) $(PY) -m pytest -q -p no:cacheprovider tests/python $(NO_BENCH) \
		|| { cat $(ASAN_DIR)/report.* 2>/dev/null; exit 1; }
	@if ls $(ASAN_DIR)/report.* >/dev/null 2>&1; then cat $(ASAN_DIR)/report.*; exit 1; fi

# The module and the unit tests built with ThreadSanitizer; the unit tests and the Python
# tests marked `threads` (our code on several threads or loops at once) run against
# that build, on both engines. The interpreter is not built with the sanitizer, so its
# runtime is preloaded. Every process logs its reports to $(TSAN_DIR)/report.PID; the
# suppressions name interpreter frames only, so any report left fails the target.
# - setarch -R runs without address randomisation: GCC 12's runtime dies with
#   "unexpected memory mapping" where the kernel randomises 32 bits of mmap addresses
#   (vm.mmap_rnd_bits=32); with 28 bits it starts either way.
# - die_after_fork=0: the fork test's child starts workers of its own after a fork
#   taken while the parent's workers ran, which the runtime refuses by default; the
#   child never touches the parent's threads.
TSAN_DIR := build/tsan
TSAN_OPTIONS_ALL = suppressions=$(CURDIR)/tools/tsan.supp:die_after_fork=0:log_path=$(CURDIR)/$(TSAN_DIR)/report
TSAN_RUN = setarch $$(uname -m) -R env TSAN_OPTIONS=$(TSAN_OPTIONS_ALL)
TSAN_PY = $(TSAN_RUN) LD_PRELOAD="$$(g++ -print-file-name=libtsan.so)" PYTHONPATH=$(TSAN_DIR)
# The turn-budget tests make tens of thousands of calls, which the sanitizer slows
# tenfold without changing what they count; they run in every other pass.
TSAN_PYTEST = -m pytest -q -p no:cacheprovider -m threads -k "not keeps_its_turns" tests/python
tsan: $(VENV)/.deps $(VENV)/.bench-deps
	rm -f $(TSAN_DIR)/_quillmar.cpython-*.so
	cmake -S . -B $(TSAN_DIR) -G Ninja -DQUILLMAR_BUILD_MODULE=ON -DQUILLMAR_BUILD_TESTS=ON \
		-DQUILLMAR_STABLE_ABI=ON -DQUILLMAR_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DPython_EXECUTABLE=$(CURDIR)/$(PY) -Dnanobind_DIR=$$($(PY) -m nanobind --cmake_dir) >/dev/null
	cmake --build $(TSAN_DIR)
	rm -f $(TSAN_DIR)/report.*
	{ $(TSAN_RUN) ctest --test-dir $(TSAN_DIR) --output-on-failure \
		&& $(TSAN_PY) $(PY) $(TSAN_PYTEST) \
		&& $(TSAN_PY) QUILLMAR_EXPECT_ENGINE=thread_pool $(PY) tools/no_uring.py $(TSAN_PYTEST); } \
		|| { cat $(TSAN_DIR)/report.* 2>/dev/null; exit 1; }
	@if ls $(TSAN_DIR)/report.* >/dev/null 2>&1; then cat $(TSAN_DIR)/report.*; exit 1; fi
	@echo "tsan: no reports"

# One wheel for CPython 3.12 and every later release (tagged cp312-abi3: the module is
# built for the stable ABI, see pyproject.toml), one that installs where liburing does
# not: built with the pinned build tools, then repaired by auditwheel, which copies
# liburing into quillmar.libs/ beside the module and tags the wheel with the manylinux
# policy that this machine's C and C++ libraries allow; tools/add-licenses then puts
# the licence of the library it copied beside our own in the wheel's
# .dist-info/licenses/. dist/ holds only the newest wheel.
WHEEL_DIR := build/wheel-abi3
wheel: $(VENV)/.deps
	rm -f dist/quillmar-*.whl
	rm -rf $(WHEEL_DIR)
	$(PY) -m pip wheel -q --disable-pip-version-check --no-build-isolation --no-deps \
		-w $(WHEEL_DIR) .
	$(PY) -m auditwheel repair -w $(WHEEL_DIR)/repaired $(WHEEL_DIR)/quillmar-*.whl
	$(PY) tools/add-licenses $(WHEEL_DIR)/repaired/quillmar-*.whl dist
	$(PY) -m auditwheel show dist/quillmar-*-cp312-abi3-*.whl

# The wheel, installed into a fresh virtual environment of each CPython 3.12+ of the
# machine, and `pip install` of the checkout (with .venv's interpreter), running the
# README's example outside the tree; tests/packaging says what is checked.
wheel-check: wheel
	$(PY) -m pytest -q -p no:cacheprovider tests/packaging

test: unit-test typecheck py-test py-test-others sanitize wheel-check

$(VENV)/.bench-deps: $(VENV)/.deps bench/requirements.txt
	$(PY) -m pip install -q --disable-pip-version-check -r bench/requirements.txt
	@touch $@

bench: build $(VENV)/.bench-deps
	$(PY) bench/run.py $(ARGS)

# The stress program for SECONDS each on both engines under both loops. Its faults are
# printed as they are found; the last line of each run counts what it did. STRESS_ARGS
# go to every run: --seed N repeats a run's choices (tools/stress.py --help lists the
# rest), for example
#     make stress SECONDS=600 STRESS_ARGS="--threads 4"
SECONDS ?= 60
STRESS_ARGS ?=
stress: build $(VENV)/.bench-deps
	@status=0; \
	for loop in asyncio uvloop; do \
		for engine in "" "tools/no_uring.py"; do \
			$(PY) $$engine tools/stress.py --seconds $(SECONDS) --loop $$loop $(STRESS_ARGS) || status=1; \
		done; \
	done; \
	exit $$status

# Power cuts (tests/python/powercut.py) on both engines, CUTS of them each at random
# requests of the disk, under both loops; each run prints a line per cut and its figures
# last. POWERCUT_ARGS go to every run: --seed N repeats a run's choices, for example
#     make powercut CUTS=300 POWERCUT_ARGS="--seed 7"
CUTS ?= 100
POWERCUT_ARGS ?=
powercut: build $(VENV)/.bench-deps
	@status=0; \
	for engine in "" "tools/no_uring.py"; do \
		$(PY) $$engine tests/python/powercut.py --cuts $(CUTS) $(POWERCUT_ARGS) || status=1; \
	done; \
	exit $$status

clean:
	rm -rf build dist $(VENV)/.built
