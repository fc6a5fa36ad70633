# wstally: `make run` builds and starts the server on 0.0.0.0:8080; `make test` builds and
# runs every test. Both install what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build run test bench clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/wstally

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Benchmarks, run by hand only: memory per connection, set-up rate, idle CPU, fan-out.
bench: build
	bench/run --server $(BUILD)/wstally

clean:
	rm -rf $(BUILD)
