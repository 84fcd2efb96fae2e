# The two set-up commands of the README, and the developer extras.
.PHONY: all deps build test demo release package clean

all: build

deps:
	scripts/install-deps.sh

build: deps
	cmake --preset dev
	cmake --build --preset dev

# Every test, once, in the debug build under address and undefined-behaviour sanitizers (build/asan).
test: deps
	cmake --workflow --preset asan

release: deps
	cmake --preset release
	cmake --build --preset release

# A Debian package of the release build (build/release/kestrova_<version>_<arch>.deb).
package: deps
	cmake --preset release
	cmake --build --preset release --target package

# Starts the sandbox marketplace and walks an agent's day through the real binary.
demo: build
	scripts/demo.sh build/dev

clean:
	rm -rf build

# The README's `make test` on a minimal Debian root of RELEASE (bookworm or trixie) with only make
# and git, then the package installed on another such root running the catalog and the demo walk
# (as root; see the script).
RELEASE ?= bookworm
.PHONY: fresh-check
fresh-check:
	scripts/fresh-check.sh $(RELEASE)

# Measures whole-program time and memory beside curl and minimal clients in interleaved rounds;
# prints Markdown tables, then what kestrova-mcp gains by keeping its connections open, then the
# client's memory and time against hostile peers (endless trailers, silent name servers). Fails
# when Debian offers a newer libcurl than the one the programs carry (curl source, or the shared
# libcurl4-openssl-dev where the source could not be fetched).
.PHONY: bench
bench:
	scripts/install-deps.sh curl jq
	bench/run.sh
	bench/mcp_reuse.sh
	bench/client_hostile.sh

# kestrova-mcp --listen under hostile clients: idle and trickling connections, chunked bodies far
# over the cap with and without the secret, an ordinary client meanwhile; peak memory per phase.
.PHONY: bench-mcp-hostile
bench-mcp-hostile:
	scripts/install-deps.sh jq
	bench/mcp_hostile.sh

# The sandbox under load: 40 agents trading through kestrova while idle and trickling connections
# are held, and the header flood's memory; prints Markdown tables (several minutes).
.PHONY: bench-sandbox
bench-sandbox:
	scripts/install-deps.sh curl jq
	bench/sandbox_load.sh

# kestrova-mcp reading hostile messages: 8 MiB of out-of-range numbers, 6 MB argument lists of
# repeated and unknown names; CPU, peak memory and answer size, each case at two sizes.
.PHONY: bench-json-notes
bench-json-notes:
	bench/json_notes.sh

# Fuzzing (clang 19, libFuzzer, address and undefined-behaviour sanitizers; see fuzz/README.md):
# replays the saved reproducers, then fuzzes each input parser for FUZZ_SECONDS, two at a time.
FUZZ_SECONDS ?= 60
.PHONY: fuzz fuzz-smoke
fuzz:
	fuzz/run.sh $(FUZZ_SECONDS)

# Every C++ file formatted with clang-format 14 and .clang-format (format), or the list of those
# that are not (format-check, which CI runs).
.PHONY: format format-check
format:
	scripts/format-check.sh --fix

format-check:
	scripts/format-check.sh

# The short fuzzing run of CI: 30 seconds per target.
fuzz-smoke:
	fuzz/run.sh 30
