# Fresh machine: `make demo` or `make test`; each installs what it needs first.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
export PATH := $(CURDIR)/$(VENV)/bin:$(PATH)

SOURCES := $(shell find src -type f -name '*.[ch]*') CMakeLists.txt pyproject.toml
UNIT_TEST_SOURCES := $(wildcard tests/cpp/*.cpp)

.PHONY: all build demo test unit-test py-test bench sanitize clean
all: build

$(VENV)/.deps: tools/setup-venv requirements-dev.txt
	tools/setup-venv
	@touch $@

# The build directory persists, so an unchanged tree reinstalls nothing and a small
# change rebuilds incrementally.
$(VENV)/.built: $(VENV)/.deps $(SOURCES)
	$(PY) -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps .
	@touch $@

build: $(VENV)/.built

demo: build
	$(PY) demo.py

unit-test: $(VENV)/.deps
	cmake -S . -B build/unit -G Ninja -DQUILLMAR_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
	cmake --build build/unit
	ctest --test-dir build/unit --output-on-failure

# The Python suite runs once as the machine is, and once in a process where the kernel
# refuses io_uring, so that both engines are exercised.
py-test: build
	$(PY) -m pytest -q tests/python
	QUILLMAR_EXPECT_ENGINE=thread_pool $(PY) tools/no_uring.py -m pytest -q tests/python

test: unit-test py-test

$(VENV)/.bench-deps: $(VENV)/.deps bench/requirements.txt
	$(PY) -m pip install -q --disable-pip-version-check -r bench/requirements.txt
	@touch $@

bench: build $(VENV)/.bench-deps
	$(PY) bench/run.py $(ARGS)

clean:
	rm -rf build $(VENV)/.built
