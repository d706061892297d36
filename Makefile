# Two entry points: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
# Warnings are errors in CI (CI=true), and wherever TIRN_WERROR=ON is given.
TIRN_WERROR ?= $(if $(filter true,$(CI)),ON,OFF)

.PHONY: run test build setup

setup:
	@scripts/setup

build: setup
	@cmake -S . -B $(BUILD) -G Ninja -DTIRN_WERROR=$(TIRN_WERROR) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@scripts/run $(BUILD)

# Cases skipped for want of something (outside reference files, root) say why
# in a line that begins with "skipped:"; the end of the run lists the skipped
# test cases and those lines.
test: build
	@cd $(BUILD) && { ctest --output-on-failure -j $(JOBS); status=$$?; \
	  grep -hE '^\[  SKIPPED \] [^ ]+$$' Testing/Temporary/LastTest.log | sort -u; \
	  grep -h '^skipped: ' Testing/Temporary/LastTest.log | sort -u; exit $$status; }
