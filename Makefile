BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps test-deps e2e-deps configure server build run test unit e2e bench clean

# Debian packages for the build. Everything here writes to stderr: under
# `make run` stdout belongs to the MCP client.
deps:
	@scripts/install-deps.sh >&2

# What only the tests need from Debian (a headless browser).
test-deps:
	@scripts/install-deps.sh --test >&2

# The pinned MCP client of the end-to-end tests (npm); only they need it.
e2e-deps:
	@scripts/install-e2e.sh >&2

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >&2

# The server alone: what `make run` needs.
server: configure
	@cmake --build $(BUILD) -j $(JOBS) --target velk-mcp-server >&2

# The server, the tests and the benchmarks.
build: configure
	@cmake --build $(BUILD) -j $(JOBS) >&2

run: server
	@exec $(BUILD)/velk-mcp-server

unit: build test-deps
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600

e2e: build e2e-deps
	@cd tests/e2e && VELK_SERVER=$(abspath $(BUILD))/velk-mcp-server node --test --test-concurrency=4

test: unit e2e

bench: build
	@scripts/run-bench.sh $(BUILD)

clean:
	rm -rf $(BUILD)
