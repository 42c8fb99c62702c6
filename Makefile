VENV   := .venv
PY     := $(VENV)/bin/python
STAMP  := $(VENV)/.created

.PHONY: tour test bench install clean

tour: install
	$(PY) examples/tour.py

test: install
	$(PY) -m pytest -q

bench: install
	$(PY) bench/run.py

$(STAMP): pyproject.toml tools/make-venv
	bash tools/make-venv $(VENV)
	touch $@

# Always re-run: pip hands the build to CMake/ninja, which rebuild only what changed.
install: $(STAMP)
	$(PY) -m pip install -q --no-build-isolation '.[test]'

clean:
	rm -rf build $(VENV)
