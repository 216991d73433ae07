BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps build run test unit e2e bench clean

# Debian packages for the build, then the pinned MCP client of the end-to-end tests.
deps:
	@scripts/install-deps.sh >&2
	@scripts/install-e2e.sh >&2

# Build output goes to stderr: under `make run` stdout belongs to the MCP client.
build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >&2
	@cmake --build $(BUILD) -j $(JOBS) >&2

run: build
	@exec $(BUILD)/velk-mcp-server

unit: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600

e2e: build
	@cd tests/e2e && VELK_SERVER=$(abspath $(BUILD))/velk-mcp-server node --test --test-concurrency=4

test: unit e2e

bench: build
	@scripts/run-bench.sh $(BUILD)

clean:
	rm -rf $(BUILD)
