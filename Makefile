# Front door. `make run` and `make test` each do their own set-up.
JOBS ?= $(shell nproc)
BUILD_DIR ?= build
ASAN_DIR ?= build-asan

.PHONY: deps configure build programs run test test-ddblocal asan-build bench clean

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# Only the two programs `make run` starts, not the tests and benchmarks.
programs: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target tallowby nimbrel

run: programs
	@BUILD_DIR=$(BUILD_DIR) scripts/run

asan-build: deps
	@cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTBY_SANITIZE=ON -DTBY_BENCH=OFF >/dev/null
	@cmake --build $(ASAN_DIR) -j $(JOBS)

test: asan-build
	@cd $(ASAN_DIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

# The DynamoDB tests again, with DynamoDB served by DynamoDB Local.
test-ddblocal: asan-build
	@scripts/install-deps --ddblocal
	@ASAN_DIR=$(ASAN_DIR) scripts/test-ddblocal

bench: build
	@bench/run

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR)
