# The two commands of the README: `make run` and `make test`.
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_SECONDS ?= 20
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
ifeq ($(CI),true)
CMAKE_ARGS += -DKELVARO_WERROR=ON
endif
# CHECK_BUILD=ON (CI's normal build): a build that only runs the tests (KELVARO_CHECK_BUILD in CMakeLists.txt).
ifneq ($(CHECK_BUILD),)
CMAKE_ARGS += -DKELVARO_CHECK_BUILD=$(CHECK_BUILD)
endif

.PHONY: run test install deps build build-asan test-asan build-tsan test-tsan fuzz format format-check clean

deps:
	@scripts/install-deps

$(BUILD)/build.ninja: CMakeLists.txt
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	scripts/run-dev $(BUILD)

# Installs the build (GNUInstallDirs) under PREFIX (default: the build's CMAKE_INSTALL_PREFIX, /usr/local); DESTDIR
# stages it.
install: build
	cmake --install $(BUILD) $(if $(PREFIX),--prefix $(PREFIX))

# With CI=true the unit tests run again under the sanitizers (.ci/run runs those steps on its own, to time each).
SANITIZER_TESTS ?= $(if $(filter true,$(CI)),test-asan test-tsan)
# The unit test programs run whole, as in test-asan; `cd build && ctest` alone runs one case per test.
test: build
	cd $(BUILD) && KELVARO_TEST_WHOLE=1 ctest --output-on-failure -j $(JOBS) --timeout 600
ifneq ($(SANITIZER_TESTS),)
	$(MAKE) $(SANITIZER_TESTS)
endif

# One clang build serves the unit tests under AddressSanitizer + UndefinedBehaviorSanitizer and the libFuzzer targets
# (which need clang): every library is compiled once, with the sanitizers and the fuzzer's coverage hooks. A directory
# that an earlier g++ configure left is configured afresh.
build-asan: deps
	@if [ -f $(ASAN_BUILD)/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang' $(ASAN_BUILD)/CMakeCache.txt; \
	  then rm -rf $(ASAN_BUILD); fi
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELVARO_SANITIZE=ON \
	  -DKELVARO_FUZZ=ON -DKELVARO_GUI=OFF -DKELVARO_BENCH=OFF $(CMAKE_ARGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# The unit tests again under AddressSanitizer + UndefinedBehaviorSanitizer. Each test program runs whole
# (KELVARO_TEST_WHOLE, in the shards its kelvaro_add_test names): a sanitized program's start would otherwise be paid
# once for every case.
test-asan: build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  KELVARO_TEST_WHOLE=1 ctest --output-on-failure -j $(JOBS) -L unit --timeout 600

# clang compiles the instrumented build in some two thirds of g++'s time, and links it with lld.
build-tsan: deps
	@if [ -f $(TSAN_BUILD)/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang' $(TSAN_BUILD)/CMakeCache.txt; \
	  then rm -rf $(TSAN_BUILD); fi
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELVARO_TSAN=ON \
	  -DKELVARO_GUI=OFF -DKELVARO_BENCH=OFF $(CMAKE_ARGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS)

# The unit tests again under ThreadSanitizer, each program whole as in test-asan; a race report fails the test (exit
# code 66).
test-tsan: build-tsan
	cd $(TSAN_BUILD) && TSAN_OPTIONS=second_deadlock_stack=1 KELVARO_TEST_WHOLE=1 \
	  ctest --output-on-failure -j $(JOBS) -L unit --timeout 600

# The libFuzzer targets (clang, ASan + UBSan) of the sanitizer build, each run for FUZZ_SECONDS from its seeds, four
# at a time or one a core where there are more.
FUZZ_PARALLEL ?= $(shell n=$(JOBS); echo $$((n > 4 ? n : 4)))
fuzz: build-asan
	scripts/run-fuzz $(ASAN_BUILD) $(FUZZ_SECONDS) $(FUZZ_PARALLEL)

# The sources as their formatters want them: the C++ as .clang-format says, the pages and the page script as
# Prettier (the pages' pinned devDependency) with .prettierrc.json says. `format` rewrites them, `format-check` (run
# by CI) only reports. Only tracked files: never node_modules, build output or generated files.
CXX_SOURCES = $(shell git ls-files '*.cpp' '*.hpp' '*.h' '*.c')
PAGE_SOURCES = $(shell git ls-files 'ui/*.ts' 'ui/*.tsx' 'ui/*.js' 'ui/*.mjs' 'ui/*.css' 'ui/*.html' 'ui/*.json') \
  src/platform/gtk/page_script.js
PRETTIER = ui/node_modules/.bin/prettier

format: deps
	@clang-format -i $(CXX_SOURCES)
	@$(PRETTIER) --write --log-level warn $(PAGE_SOURCES)

format-check: deps
	@clang-format --dry-run --Werror $(CXX_SOURCES)
	@$(PRETTIER) --check --log-level warn $(PAGE_SOURCES)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
