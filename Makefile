# The commands a newcomer needs; see README.md.
BUILD   ?= build
NATIVE  := $(BUILD)/native
JOBS    ?= 2
WERROR  ?= ON
ASAN    := $(BUILD)/asan
TSAN    := $(BUILD)/tsan
# Seconds per fuzz target: `make fuzz` for a real search, `make test` for a short one.
FUZZ_SECONDS      ?= 60
TEST_FUZZ_SECONDS ?= 10
# -O1 and line tables only: sanitizer reports keep their file:line stacks, and the
# builds take far less time than at -O2 with full debug information.
CLANG_CONFIG = -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/clang.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo \
               -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" \
               -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" -DQIV_WERROR=$(WERROR)

.PHONY: all deps native windows asan tsan run test test-native test-windows test-asan test-tsan test-fuzz fuzz \
        install package clean bench

all: native

deps:
	bash scripts/install-deps.sh
	bash scripts/install-mcp-client.sh

native: deps
	cmake -S . -B $(NATIVE) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQIV_WERROR=$(WERROR)
	cmake --build $(NATIVE) -j$(JOBS)

windows: deps
	BUILD=$(BUILD) JOBS=$(JOBS) WERROR=$(WERROR) bash scripts/build-windows.sh

# One clang build serves the ASan+UBSan test run and the fuzzers.
asan: deps
	cmake -S . -B $(ASAN) $(CLANG_CONFIG) -DQIV_SANITIZE=address -DQIV_FUZZ=ON
	cmake --build $(ASAN) -j$(JOBS)

# Only what the threaded tests need.
tsan: deps
	cmake -S . -B $(TSAN) $(CLANG_CONFIG) -DQIV_SANITIZE=thread
	cmake --build $(TSAN) -j$(JOBS) --target unit_tests integration_tests mid_iteration_alarm qiv

# The self-check: both timing scenarios against a throw-away home.
run: native
	$(NATIVE)/mid_iteration_alarm

# Every stage runs, built and tested, even after one has failed; a table of the
# stages closes the run, and make fails when any of them did.
TEST_STAGES := test-native test-windows test-asan test-tsan test-fuzz
test:
	@BUILD=$(BUILD) MAKE="$(MAKE)" bash scripts/test-stages.sh $(TEST_STAGES)

test-native: native
	ctest --test-dir $(NATIVE) --output-on-failure
	BUILD=$(BUILD) bash scripts/check-deb.sh

test-windows: windows
	BUILD=$(BUILD) bash scripts/test-windows.sh

test-asan: asan
	BUILD=$(BUILD) bash scripts/test-sanitizers.sh address

test-tsan: tsan
	BUILD=$(BUILD) bash scripts/test-sanitizers.sh thread

test-fuzz: asan
	BUILD=$(BUILD) FUZZ_SECONDS=$(TEST_FUZZ_SECONDS) bash scripts/fuzz.sh

fuzz: asan
	BUILD=$(BUILD) FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/fuzz.sh

# Benchmarks (not part of test): one table on stdout and in bench/results.md.
bench: native
	NATIVE=$(NATIVE) bash scripts/bench.sh

install: native
	cmake --install $(NATIVE)

# The Debian package of the native qiv (binary and manual page), in $(NATIVE),
# and qiv.exe for Windows zipped with a README: $(BUILD)/qiv-<version>-windows-x86_64.zip
package: native windows
	cd $(NATIVE) && cpack -G DEB
	BUILD=$(BUILD) bash scripts/package-windows.sh

clean:
	rm -rf $(BUILD)
