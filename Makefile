# Front door: make deps | build | package | test | run
JOBS ?= $(shell nproc)
BUILD_DIR ?= build
TEST_DIR ?= build-check
FUZZ_DIR ?= build-fuzz
TSAN_DIR ?= build-tsan
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := $(basename $(notdir $(wildcard fuzz/fuzz_*.cpp)))

.PHONY: all deps build package test run unit fuzz tsan clean

all: build

deps:
	./scripts/install-deps

# Release build of the three programs and their manual pages, hardened (see
# cmake/hardening.cmake); the tests are built and run from $(TEST_DIR) only.
build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNODE_WERROR=ON -DNODE_TESTS=OFF
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The Debian package of the release build: $(BUILD_DIR)/package/vastel-connection-node_<version>_<arch>.deb,
# and its debug symbols in vastel-connection-node-dbgsym_<version>_<arch>.ddeb beside it.
package: build
	rm -f $(BUILD_DIR)/package/*.deb $(BUILD_DIR)/package/*.ddeb
	cd $(BUILD_DIR) && cpack -G DEB

# Every test, on a build with warnings as errors and AddressSanitizer +
# UndefinedBehaviorSanitizer; the package tests check the package of the release build.
test: deps package
	cmake -S . -B $(TEST_DIR) -DCMAKE_BUILD_TYPE=Debug -DNODE_WERROR=ON -DNODE_SANITIZE=ON \
		-DNODE_PACKAGE_DIR=$(abspath $(BUILD_DIR))/package
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS)

# The demo: the registrar's version, then the sample web client served by the adaptor
# (stand-alone, with the sample X11 proxy) from a throw-away home under $(BUILD_DIR)/ until Ctrl-C.
run: build
	./$(BUILD_DIR)/src/enrolctl/enrolctl --version
	./scripts/run-demo $(BUILD_DIR)

# libFuzzer targets (clang, AddressSanitizer + UBSan), each run for FUZZ_SECONDS from the seeds in
# fuzz/corpus/<target>/; new inputs go to $(FUZZ_DIR)/corpus/<target>/, crashes to $(FUZZ_DIR)/artifacts/.
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNODE_FUZZ=ON -DNODE_TESTS=OFF
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target node_fuzzers
	mkdir -p $(FUZZ_DIR)/artifacts
	for t in $(FUZZ_TARGETS); do \
		mkdir -p $(FUZZ_DIR)/corpus/$$t && \
		./$(FUZZ_DIR)/fuzz/$$t -max_total_time=$(FUZZ_SECONDS) -timeout=10 -print_final_stats=1 \
			-artifact_prefix=$(FUZZ_DIR)/artifacts/$$t- $(FUZZ_DIR)/corpus/$$t fuzz/corpus/$$t || exit 1; \
	done

# The adaptor (and the programs its process tests use) under ThreadSanitizer, then the
# adaptor's unit and process tests.
tsan: deps
	cmake -S . -B $(TSAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DNODE_WERROR=ON -DNODE_TSAN=ON
	cmake --build $(TSAN_DIR) -j $(JOBS) --target qvoadaptor unit_qvoadaptor enrolctl qvoauth
	rm -f $(TSAN_DIR)/race.*
	cd $(TSAN_DIR) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:log_path=$(CURDIR)/$(TSAN_DIR)/race \
		ctest --output-on-failure -j $(JOBS) -R 'qvoadaptor|adaptor'
	@# A report from a process whose end no test looked at still fails the run.
	@if ls $(TSAN_DIR)/race.* >/dev/null 2>&1; then cat $(TSAN_DIR)/race.*; exit 1; fi

clean:
	rm -rf $(BUILD_DIR) $(TEST_DIR) $(FUZZ_DIR) $(TSAN_DIR)

# Benchmarks of the adaptor against nginx (static files, new connections) and websockify (the
# bridge), on a release build; never part of `make test`. BENCH_SET is static, conn, bridge or all;
# BENCH_ARGS passes options to bench/bench.py (see bench/README.md).
BENCH_DIR ?= build-bench
BENCH_SET ?= all
BENCH_ARGS ?=
.PHONY: bench
bench: build
	cmake -S . -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNODE_WERROR=ON -DNODE_TESTS=OFF -DNODE_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS) --target fakeproxy loadclient connclient
	/usr/bin/python3 bench/bench.py $(BENCH_SET) --build $(BUILD_DIR) --tools $(BENCH_DIR)/bench $(BENCH_ARGS)

# The soak: 1000 WebSocket sessions through the adaptor of the release build with churn for
# 10 minutes, its memory, descriptors, threads and open sessions sampled; samples, plot and
# figures go to SOAK_DIR. SOAK_ARGS passes options to bench/soak.py (see bench/README.md).
# `make test` runs a one-minute version of it (tests/e2e/test_adaptor_soak.py).
SOAK_DIR ?= build-soak
SOAK_ARGS ?=
.PHONY: soak
soak: build
	/usr/bin/python3 bench/soak.py --build $(BUILD_DIR) --out-dir $(SOAK_DIR) $(SOAK_ARGS)
