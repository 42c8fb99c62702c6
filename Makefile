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
# process it starts). Leak reports are off: the interpreter keeps much
# allocated until exit on purpose.
SANITIZE_CXX   ?= g++
SANITIZE_DIR   := $(CURDIR)/build/sanitize
SANITIZE_SITE  := $(SANITIZE_DIR)/site
SANITIZE_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer \
                  -D_GLIBCXX_ASSERTIONS

sanitize: $(STAMP)
	$(PY) -m pip install -q --no-build-isolation --no-deps --upgrade --target $(SANITIZE_SITE) \
	  -C build-dir=$(SANITIZE_DIR)/{wheel_tag} -C cmake.build-type=Debug \
	  -C cmake.define.CMAKE_CXX_COMPILER=$(SANITIZE_CXX) \
	  -C "cmake.define.CMAKE_CXX_FLAGS=$(SANITIZE_FLAGS)" \
	  -C "cmake.define.CMAKE_MODULE_LINKER_FLAGS=$(SANITIZE_FLAGS)" .
	PYTHONPATH=$(SANITIZE_SITE) \
	LD_PRELOAD="$$($(SANITIZE_CXX) -print-file-name=libasan.so) $$($(SANITIZE_CXX) -print-file-name=libstdc++.so)" \
	ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
	$(PY) -m pytest -q

clean:
	rm -rf build $(VENV)
