VENV   := .venv
PY     := $(VENV)/bin/python
STAMP  := $(VENV)/.created
EXTRAS := test

.PHONY: tour test fuzz bench install sanitize clean

tour: install
	$(PY) examples/tour.py

test: install
	$(PY) -m pytest -q

# The long differential checks that the quick suite leaves out.
fuzz: install
	$(PY) -m pytest -q -m fuzz

# The benchmarks' yardsticks (orjson) come with the `bench` extra.
bench: EXTRAS := test,bench
bench: install
	$(PY) bench/run.py

$(STAMP): pyproject.toml tools/make-venv
	bash tools/make-venv $(VENV)
	touch $@

# Always re-run: pip hands the build to CMake/ninja, which rebuild only what
# changed. The CMake tree is kept in build/ for that; a plain `pip install .`
# or `pip wheel .` builds in a temporary folder and leaves the checkout alone.
install: $(STAMP)
	@echo "building quenvar's extension modules: the first build takes a few minutes, later ones recompile only what changed"
	$(PY) -m pip install -q --no-build-isolation -C build-dir=build/{wheel_tag} '.[$(EXTRAS)]'

# The suite once more against the modules built with AddressSanitizer and
# UndefinedBehaviorSanitizer: every module CMake builds, same CMake, only
# the flags differ, into a folder of its own (the normal build and the
# .venv install are left alone). The tests run with the .venv's packages and
# the sanitized package first on the path; the interpreter itself is not
# instrumented, so the sanitizer runtime is preloaded into it (and into every
# process it starts), and its own small-object allocator is switched off
# (PYTHONMALLOC=malloc) so that a freed Python object is a freed heap block
# the sanitizer can see. Leak reports are off: the interpreter keeps much
# allocated until exit on purpose. The suite's own packages (pytest, usd-core,
# ...) come from the normal install, so that is made first.
SANITIZE_CXX    ?= g++
SANITIZE_DIR    := $(CURDIR)/build/sanitize
SANITIZE_SITE   := $(SANITIZE_DIR)/site
# The sanitizers' reports go to files named after this, one per process:
# pytest holds the standard error of a test that aborts, and loses it.
SANITIZE_REPORT := $(SANITIZE_DIR)/report
SANITIZE_FLAGS  := -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer \
                   -D_GLIBCXX_ASSERTIONS

sanitize: install
	$(PY) -m pip install -q --no-build-isolation --no-deps --upgrade --target $(SANITIZE_SITE) \
	  -C build-dir=$(SANITIZE_DIR)/{wheel_tag} -C cmake.build-type=Debug \
	  -C cmake.define.CMAKE_CXX_COMPILER=$(SANITIZE_CXX) \
	  -C "cmake.define.CMAKE_CXX_FLAGS=$(SANITIZE_FLAGS)" \
	  -C "cmake.define.CMAKE_MODULE_LINKER_FLAGS=$(SANITIZE_FLAGS)" .
	rm -f $(SANITIZE_REPORT).*
	PYTHONPATH=$(SANITIZE_SITE) \
	LD_PRELOAD="$$($(SANITIZE_CXX) -print-file-name=libasan.so) $$($(SANITIZE_CXX) -print-file-name=libstdc++.so)" \
	PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0:log_path=$(SANITIZE_REPORT) \
	UBSAN_OPTIONS=print_stacktrace=1:log_path=$(SANITIZE_REPORT) \
	$(PY) -m pytest -q; status=$$?; \
	if ls $(SANITIZE_REPORT).* >/dev/null 2>&1; then cat $(SANITIZE_REPORT).*; exit 1; fi; exit $$status

clean:
	rm -rf build $(VENV)
