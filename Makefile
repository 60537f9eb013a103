# quillpost: `make run` starts the relay, `make test` runs every test.
SHELL := /bin/bash
BUILD_DIR ?= build
TEST_DIR  ?= build/asan
CONFIG ?=
JOBS ?= $(shell nproc)

.PHONY: all deps test-deps build run test bench clean format

all: build

# Building and running need fewer packages than the tests, which also drive haproxy and
# fail2ban: `make run` leaves those off a machine that only runs the relay.
deps:
	@scripts/install-deps build

test-deps:
	@scripts/install-deps

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLPOST_TESTS=OFF

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@scripts/run $(CONFIG)

$(TEST_DIR)/build.ninja:
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLPOST_SANITIZE=ON -DQUILLPOST_TESTS=ON

test: test-deps $(TEST_DIR)/build.ninja
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

bench: build
	@bench/run

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD_DIR)

# Reliability runs: the fault harness on the release build, libFuzzer on one target
# (FUZZ=session|data|auth|config|reply, SECONDS=...), the concurrent tests under
# ThreadSanitizer (TSAN_TESTS=regex narrows them).
TSAN_DIR ?= build/tsan
.PHONY: fault fuzz tsan
fault: test-deps
	@BUILD_DIR=$(BUILD_DIR) tests/fault/run $(MESSAGES)

fuzz:
	@tests/fuzz/run $(or $(FUZZ),all) $(or $(SECONDS),60)

$(TSAN_DIR)/build.ninja:
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLPOST_TESTS=ON \
		-DCMAKE_CXX_FLAGS="-fsanitize=thread" -DCMAKE_C_FLAGS="-fsanitize=thread" \
		-DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread"

tsan: test-deps $(TSAN_DIR)/build.ninja
	cmake --build $(TSAN_DIR) -j $(JOBS)
	cd $(TSAN_DIR) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" \
		ctest --output-on-failure --timeout 600 $(if $(TSAN_TESTS),-R '$(TSAN_TESTS)')
