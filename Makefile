# The two commands of the README: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
ARGS ?= help

.PHONY: run cli test build configure bootstrap clean

bootstrap:
	@scripts/bootstrap

configure: bootstrap
	@cmake -S . -B $(BUILD) -G Ninja -Wno-dev > $(BUILD).configure.log 2>&1 || (cat $(BUILD).configure.log; exit 1)

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The desktop window; without a display it says so and exits non-zero.
run: build
	@$(BUILD)/bin/kovrin_local

# The command-line program: make cli ARGS="lint items/"
cli: build
	@$(BUILD)/bin/kovrin $(ARGS)

test: build
	@cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 600

clean:
	rm -rf $(BUILD) $(BUILD).configure.log
