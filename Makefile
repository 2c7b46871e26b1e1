# make run: install what is missing, build the program alone, start Quorvane.
# make test: install what is missing, build, run every test.
BUILD ?= build
CONFIG ?= Debug
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps ui configure build run test clean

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
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) $(if $(CI),--no-tests=error --repeat until-pass:2,)

clean:
	rm -rf $(BUILD)
