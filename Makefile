# Two commands cover everything: `make run` and `make test`. Both install what is missing first.
BUILD_DIR ?= build
TEST_DIR ?= build-test
JOBS ?= $(shell nproc)

.PHONY: deps build run test bench clean

deps:
	@scripts/install-deps

# Release build of the engine: build/veltrane.
build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTRANE_TESTS=OFF
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	$(BUILD_DIR)/veltrane

# Test build with AddressSanitizer and UndefinedBehaviorSanitizer; every unit and integration test.
test: deps
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELTRANE_SANITIZE=ON
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)

# Throughput and tunnel set-up rate through the engine, as ratios to direct loopback.
bench: build
	bench/run $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(TEST_DIR)
