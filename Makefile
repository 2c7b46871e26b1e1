# make run: install what is missing, build the program alone, start Quorvane.
# make test: install what is missing, build, run every test.
# make bench: build, run every benchmark (CONFIG=Release for figures to quote).
# make fuzz: the libFuzzer targets (clang), each for FUZZ_SECONDS.
BUILD ?= build
CONFIG ?= Debug
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60

.PHONY: all deps ui configure build run test bench fuzz clean

all: build

deps:
	bash scripts/install-deps.sh

# The front end is built into dist/ before CMake, which embeds it.
ui: deps
	bash scripts/build-ui.sh $(BUILD)

configure: deps ui
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(CONFIG) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Configuring puts the engine script and the speech library in place; the
# quorvane target brings the embedded front end. No tests, no benchmarks.
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target quorvane
	exec $(BUILD)/quorvane

test: build
	bash scripts/install-test-npm.sh $(BUILD)
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) $(if $(CI),--no-tests=error --repeat until-pass:2,)

# Every benchmark in bench/, one after another; figures beside their floors.
bench: configure
	JOBS=$(JOBS) bash bench/run.sh $(BUILD)

fuzz: deps
	bash fuzz/fuzz.sh build $(FUZZ_BUILD)
	bash fuzz/fuzz.sh run $(FUZZ_BUILD) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD)
