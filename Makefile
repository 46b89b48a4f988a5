# Thin driver around CMake. `make run` and `make test` are the two entry points.
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
GENERATOR  ?= Ninja
JOBS       ?= $(shell nproc)
CTEST_JOBS ?= $(JOBS)

.PHONY: all deps configure build test run sanitize tsan fuzz bench clean

all: build

deps:
	@./scripts/install-deps

$(BUILD)/build.ninja: CMakeLists.txt | deps
	cmake -S . -B $(BUILD) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(CTEST_JOBS) --timeout 300

# The same tests built with AddressSanitizer and UndefinedBehaviorSanitizer,
# the leak check on in every process they run. (The type data the UBSan
# runtime keeps for loaded plug-ins has a suppression in
# runtime/Sanitizer.cpp; the tracer's crash in processes that load the USB
# plug-in was the sanitizers' guess at dynamic TLS, see CMakeLists.txt.)
sanitize: deps
	cmake -S . -B $(ASAN_BUILD) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DVELTRA_SANITIZE=ON -DVELTRA_BENCHMARKS=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(CTEST_JOBS) --timeout 600

# The same tests built with ThreadSanitizer; TSAN_TESTS, folders of tests/
# ("daemon client ..."), builds and runs only theirs.
TSAN_TESTS ?=
empty :=
space := $(empty) $(empty)
tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTRA_TSAN=ON -DVELTRA_BENCHMARKS=OFF
	cmake --build $(TSAN_BUILD) -j $(JOBS) $(if $(TSAN_TESTS),--target $(addprefix tests_,$(TSAN_TESTS)))
	ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(CTEST_JOBS) --timeout 600 \
		$(if $(TSAN_TESTS),-L '^($(subst $(space),|,$(strip $(TSAN_TESTS))))$$')

# The fuzz targets built with clang and libFuzzer, each run for a short while,
# as many at once as there are cores (each target is one process).
fuzz: deps
	cmake -S . -B $(FUZZ_BUILD) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
		-DCMAKE_CXX_COMPILER=clang++ -DVELTRA_FUZZ=ON -DVELTRA_BENCHMARKS=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target veltra_fuzz_targets
	ctest --test-dir $(FUZZ_BUILD) -L fuzz --output-on-failure -j $(CTEST_JOBS)

run: build
	./scripts/run-sandbox $(BUILD)

bench: build
	./scripts/run-benchmarks $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
