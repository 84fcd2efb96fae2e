# The two set-up commands of the README, and the developer extras.
.PHONY: all deps build test demo release clean

all: build

deps:
	scripts/install-deps.sh

build: deps
	cmake --preset dev
	cmake --build --preset dev

# Every test, in the debug build and again under address and undefined-behaviour sanitizers.
test: deps
	cmake --workflow --preset dev
	cmake --workflow --preset asan

release: deps
	cmake --preset release
	cmake --build --preset release

# Starts the sandbox marketplace and walks an agent's day through the real binary.
demo: build
	scripts/demo.sh build/dev

clean:
	rm -rf build
