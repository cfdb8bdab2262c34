# Developer and CI entry points for vellumkeep (GNU make).
#
#   make test          venv + libgtest-dev + test-hooks extension + engine tests
#                      + pytest, then release-test
#   make release-test  the module as `pip install .` builds it (test hooks off),
#                      from a clean copy of the tree into .venv-release, and
#                      pytest against it (tests that need hooks skip)
#   make sanitize      engine tests under ASan+UBSan (build/asan) and TSan (build/tsan),
#                      then asan-pytest
#   make asan-pytest   a Debug ASan+UBSan test-hooks build of the module
#                      (build/asan-py, into .venv-asan) and pytest against it
#   make demo          the demo, on the release build
#   make bench         every benchmark, on the release build; bench-quick runs
#                      each in its short form (CI: they start and end)
#
# Extra arguments: CTEST_ARGS='-R LockWord' for ctest, PYTEST_ARGS='-k put -x'
# for pytest.

SHELL := bash
.SHELLFLAGS := -eu -o pipefail -c
.ONESHELL:
# CMake and ninja parallelise inside each step; keep the steps themselves in order.
.NOTPARALLEL:
.DEFAULT_GOAL := test

VENV       := .venv
VENV_STAMP := $(VENV)/.stamp
PY         := $(VENV)/bin/python
# What a user installs: its own venv, so the test-hooks build never shadows it.
RVENV       := .venv-release
RVENV_STAMP := $(RVENV)/.stamp
RPY         := $(RVENV)/bin/python
RELEASE_SRC := build/release-src
RELEASE_STAMP := $(RVENV)/.installed
# The sanitizer build of the module: its own venv, so it shadows neither.
AVENV       := .venv-asan
AVENV_STAMP := $(AVENV)/.stamp
APY         := $(AVENV)/bin/python
CMAKE      := $(VENV)/bin/cmake
CTEST      := $(VENV)/bin/ctest
NINJA      := $(CURDIR)/$(VENV)/bin/ninja
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
CTEST_ARGS ?=
PYTEST_ARGS ?=

CMAKE_GEN := -G Ninja -DCMAKE_MAKE_PROGRAM=$(NINJA)

ASAN_FLAGS    := abort_on_error=1
UBSAN_FLAGS   := print_stacktrace=1:halt_on_error=1
TSAN_FLAGS    := halt_on_error=1:second_deadlock_stack=1
SANITIZER_ENV := ASAN_OPTIONS=detect_leaks=1:$(ASAN_FLAGS) UBSAN_OPTIONS=$(UBSAN_FLAGS) \
                 TSAN_OPTIONS=$(TSAN_FLAGS)

.PHONY: venv find-python gtest build engine-tests pytest test sanitize asan tsan \
        asan-venv asan-pytest \
        release-venv release release-test demo bench bench-deps bench-quick clean distclean

# Prints the interpreter the venv is made from: python3.14 on PATH, else the
# newest 3.13+ under pyenv (free-threaded "t" builds only if nothing else),
# else python3.13 on PATH, else python3 if it is 3.13+.
define FIND_PYTHON
vk_is_313() { [ -x "$$1" ] && "$$1" -c 'import sys; sys.exit(sys.version_info < (3, 13))' >/dev/null 2>&1; }
vk_find_python() {
  local c root v
  c=$$(command -v python3.14 2>/dev/null || true)
  if [ -n "$$c" ] && vk_is_313 "$$c"; then echo "$$c"; return 0; fi
  if command -v pyenv >/dev/null 2>&1; then root=$$(pyenv root); else root=$${PYENV_ROOT:-$$HOME/.pyenv}; fi
  if [ -d "$$root/versions" ]; then
    for want_ft in no yes; do
      for v in $$(ls -1 "$$root/versions" | sort -rV); do
        case "$$v" in 3.1[3-9]*|3.[2-9][0-9]*) ;; *) continue ;; esac
        case "$$v" in *t|*t-dev) is_ft=yes ;; *) is_ft=no ;; esac
        [ "$$is_ft" = "$$want_ft" ] || continue
        if vk_is_313 "$$root/versions/$$v/bin/python3"; then echo "$$root/versions/$$v/bin/python3"; return 0; fi
      done
    done
  fi
  for c in python3.13 python3; do
    c=$$(command -v "$$c" 2>/dev/null || true)
    if [ -n "$$c" ] && vk_is_313 "$$c"; then echo "$$c"; return 0; fi
  done
  return 1
}
endef

venv: $(VENV_STAMP)

find-python:
	@$(FIND_PYTHON)
	vk_find_python || { echo "error: no CPython >= 3.13 found (looked for python3.14, pyenv versions 3.13+, python3.13, python3)" >&2; exit 1; }

# A venv made from the interpreter FIND_PYTHON picks: $(call make_venv,DIR,PACKAGES).
define make_venv
	@$(FIND_PYTHON)
	py=$$(vk_find_python) || { echo "error: no CPython >= 3.13 found (looked for python3.14, pyenv versions 3.13+, python3.13, python3)" >&2; exit 1; }
	echo "$(1): $$py ($$("$$py" -VV | head -1))"
	"$$py" -m venv --clear $(1)
	$(1)/bin/python -m pip install --disable-pip-version-check --no-input --upgrade pip
	$(1)/bin/python -m pip install --disable-pip-version-check --no-input $(2)
	touch $(1)/.stamp
endef

$(VENV_STAMP):
	$(call make_venv,$(VENV),cmake ninja scikit-build-core pytest hypothesis)

release-venv: $(RVENV_STAMP)

$(RVENV_STAMP):
	$(call make_venv,$(RVENV),pytest hypothesis)

gtest:
	@if dpkg-query -W -f='$${Status}' libgtest-dev 2>/dev/null | grep -q 'install ok installed'; then
	  echo "gtest: libgtest-dev is installed"
	else
	  sudo=; [ "$$(id -u)" -eq 0 ] || sudo=sudo
	  $$sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 update
	  $$sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y libgtest-dev
	fi

# No build isolation: the build requirements live in the venv, so a rebuild
# needs no download, and build/py keeps the CMake tree for incremental builds.
build: $(VENV_STAMP)
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" $(PY) -m pip install --disable-pip-version-check --no-input \
	  -v --no-build-isolation -Cbuild-dir=build/py -Ccmake.define.VELLUMKEEP_TEST_HOOKS=ON .

engine-tests: $(VENV_STAMP) gtest
	$(CMAKE) -S . -B build/engine $(CMAKE_GEN) -DVELLUMKEEP_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
	$(CMAKE) --build build/engine
	$(CTEST) --test-dir build/engine --output-on-failure -j$(JOBS) $(CTEST_ARGS)

# Exit code 5 means no tests were collected; that is not a failure while the
# Python tests are still being written. Any other non-zero code is.
pytest: build
	@rc=0; $(PY) -m pytest -q $(PYTEST_ARGS) tests || rc=$$?
	if [ $$rc -eq 5 ]; then echo "pytest: no tests collected (exit 5), not counted as a failure"; exit 0; fi
	exit $$rc

# The release build: the files git would hand a user (tracked, plus new ones
# not ignored) copied to a clean folder, and installed from there by a plain
# `pip install`, with build isolation and no build directory kept, as a user's
# install runs. Rebuilt only when a source file changed.
release: $(RELEASE_STAMP)

RELEASE_FILES = $(wildcard $(shell git ls-files -co --exclude-standard 2>/dev/null))

$(RELEASE_STAMP): $(RVENV_STAMP) $(RELEASE_FILES)
	rm -rf $(RELEASE_SRC)
	mkdir -p $(RELEASE_SRC)
	cp --parents -t $(RELEASE_SRC) $(RELEASE_FILES)
	$(RPY) -m pip install --disable-pip-version-check --no-input --force-reinstall --no-deps $(RELEASE_SRC)
	$(RPY) -c 'import vellumkeep, sys; sys.exit(hasattr(vellumkeep, "_raise_status"))' \
	  || { echo "error: the release build exposes test hooks" >&2; exit 1; }
	touch $@

release-test: release
	@rc=0; $(RPY) -m pytest -q $(PYTEST_ARGS) tests || rc=$$?
	if [ $$rc -eq 5 ]; then echo "release-test: no tests collected (exit 5), not counted as a failure"; exit 0; fi
	exit $$rc

test: venv gtest build engine-tests pytest release-test

# TSan needs a fixed address layout on kernels with high mmap entropy
# ("FATAL: ThreadSanitizer: unexpected memory mapping"); setarch -R turns
# ASLR off for the run, where the sandbox allows it.
TSAN_WRAP = $(shell m=$$(uname -m); setarch "$$m" -R true >/dev/null 2>&1 && echo "setarch $$m -R")

sanitize: asan tsan asan-pytest

asan: $(VENV_STAMP) gtest
	$(CMAKE) -S . -B build/asan $(CMAKE_GEN) -DVELLUMKEEP_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Debug -DVELLUMKEEP_SANITIZE=address
	$(CMAKE) --build build/asan
	$(SANITIZER_ENV) $(CTEST) --test-dir build/asan --output-on-failure -j$(JOBS) $(CTEST_ARGS)

tsan: $(VENV_STAMP) gtest
	$(CMAKE) -S . -B build/tsan $(CMAKE_GEN) -DVELLUMKEEP_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Debug -DVELLUMKEEP_SANITIZE=thread
	$(CMAKE) --build build/tsan
	$(SANITIZER_ENV) $(TSAN_WRAP) $(CTEST) --test-dir build/tsan --output-on-failure -j$(JOBS) $(CTEST_ARGS)

asan-venv: $(AVENV_STAMP)

$(AVENV_STAMP):
	$(call make_venv,$(AVENV),cmake ninja scikit-build-core pytest hypothesis)

# The module under ASan+UBSan: Debug (assertions on), test hooks on, built by
# the compiler whose runtime is preloaded. The interpreter is not
# instrumented, so the ASan runtime must be loaded before it starts
# (LD_PRELOAD); the module's own link pulls in libubsan. Child interpreters
# the tests start inherit the preload and the options.
#
# Leak detection is off here: CPython keeps much of its own memory at exit
# (interned strings, static types, module state), and a daemon thread the
# interpreter ends leaves what its frames held on purpose, so LeakSanitizer
# would report the interpreter, not the module; the engine's own leaks are
# caught by `make asan`. PYTHONMALLOC=malloc hands every Python object to
# ASan's allocator, so a reference the module drops once too often is a
# use-after-free report rather than a silent reuse inside pymalloc.
#
# A report ends its process (abort_on_error, halt_on_error): a child's
# report fails the test that checks its exit status, one in pytest's own
# process the run. --capture=sys leaves pytest's own stderr (fd 2)
# uncaptured, so a report there is printed before the abort instead of being
# lost with the captured output.
ASAN_PY_BUILD := build/asan-py
ASAN_RUNTIME   = $(shell $(CXX) -print-file-name=libasan.so)

asan-pytest: $(AVENV_STAMP)
	rt="$(ASAN_RUNTIME)"
	case "$$rt" in /*) [ -e "$$rt" ] ;; *) false ;; esac \
	  || { echo "error: $(CXX) has no libasan.so (got '$$rt')" >&2; exit 1; }
	PATH="$(CURDIR)/$(AVENV)/bin:$$PATH" CXX="$(CXX)" $(APY) -m pip install --disable-pip-version-check \
	  --no-input -v --no-build-isolation -Cbuild-dir=$(ASAN_PY_BUILD) -Ccmake.build-type=Debug \
	  -Ccmake.define.VELLUMKEEP_SANITIZE=address -Ccmake.define.VELLUMKEEP_TEST_HOOKS=ON .
	LD_PRELOAD="$$rt" PYTHONMALLOC=malloc \
	  ASAN_OPTIONS=detect_leaks=0:$(ASAN_FLAGS) UBSAN_OPTIONS=$(UBSAN_FLAGS) \
	  $(APY) -m pytest -q --capture=sys $(PYTEST_ARGS) tests

demo: release
	$(RPY) examples/demo.py

BENCH_SCRIPTS := run.py sorted.py reclaim.py hash_attack.py snapshot_cut.py idle_drain.py

bench-deps: release
	$(RPY) -m pip install --disable-pip-version-check --no-input -q sortedcontainers pysorteddict

bench: bench-deps
	for b in $(BENCH_SCRIPTS); do $(RPY) bench/$$b; done

bench-quick: bench-deps
	for b in $(BENCH_SCRIPTS); do echo "== bench/$$b --quick"; $(RPY) bench/$$b --quick; done

clean:
	rm -rf build dist *.egg-info .pytest_cache
	find . -path ./$(VENV) -prune -o -name __pycache__ -type d -prune -exec rm -rf {} +

distclean: clean
	rm -rf $(VENV) $(RVENV) $(AVENV)
