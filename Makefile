# Two entry points: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run test build setup

setup:
	@scripts/setup

build: setup
	@cmake -S . -B $(BUILD) -G Ninja >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@scripts/run $(BUILD)

# Cases skipped for want of something (outside reference files, root) say so
# in a line of their own that begins with "skipped:"; they are listed at the end.
test: build
	@cd $(BUILD) && { ctest --output-on-failure -j $(JOBS); status=$$?; \
	  grep -h '^skipped: ' Testing/Temporary/LastTest.log | sort -u; exit $$status; }
