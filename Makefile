# The commands a newcomer needs; see README.md.
BUILD   ?= build
NATIVE  := $(BUILD)/native
JOBS    ?= 2
WERROR  ?= ON

.PHONY: all deps native windows run test test-native test-windows install package clean

all: native

deps:
	bash scripts/install-deps.sh
	bash scripts/install-mcp-client.sh

native: deps
	cmake -S . -B $(NATIVE) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQIV_WERROR=$(WERROR)
	cmake --build $(NATIVE) -j$(JOBS)

windows: deps
	BUILD=$(BUILD) JOBS=$(JOBS) WERROR=$(WERROR) bash scripts/build-windows.sh

# The self-check: both timing scenarios against a throw-away home.
run: native
	$(NATIVE)/mid_iteration_alarm

test: test-native test-windows

test-native: native
	ctest --test-dir $(NATIVE) --output-on-failure

test-windows: windows
	BUILD=$(BUILD) bash scripts/test-windows.sh

install: native
	cmake --install $(NATIVE)

# qiv.exe for Windows, zipped: $(BUILD)/qiv-<version>-windows-x86_64.zip
package: windows
	BUILD=$(BUILD) bash scripts/package-windows.sh

clean:
	rm -rf $(BUILD)
