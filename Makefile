# Front door: make deps | build | test | run
JOBS ?= $(shell nproc)
BUILD_DIR ?= build
TEST_DIR ?= build-check

.PHONY: all deps build test run unit clean

all: build

deps:
	./scripts/install-deps

# Release build of the three programs.
build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNODE_WERROR=ON
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Every test, on a build with warnings as errors and AddressSanitizer +
# UndefinedBehaviorSanitizer.
test: deps
	cmake -S . -B $(TEST_DIR) -DCMAKE_BUILD_TYPE=Debug -DNODE_WERROR=ON -DNODE_SANITIZE=ON
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS)

# The main job on an embedded default: show the registrar's version and usage.
run: build
	./$(BUILD_DIR)/src/enrolctl/enrolctl --version
	./$(BUILD_DIR)/src/enrolctl/enrolctl || test $$? -eq 1  # the usage exits with 1

clean:
	rm -rf $(BUILD_DIR) $(TEST_DIR)
