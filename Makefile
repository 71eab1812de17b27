# The README's two commands: `make run` and `make test`.
BUILD        ?= build
BUILD_ASAN   ?= build-asan
BUILD_TSAN   ?= build-tsan
BUILD_BENCH  ?= build-bench
BUILD_FUZZ   ?= build-fuzz
FUZZ_SECONDS ?= 60
PORT         ?= 38881
JOBS         ?= $(shell nproc)
CMAKE_FLAGS  ?=

# The configurations are CMakePresets.json's; -B keeps each folder overridable. Warnings are
# errors for the tests (and so in CI) only: a user's newer compiler may warn anew.

.PHONY: all bootstrap build run package format-check lint-web test test-plain test-asan test-tsan bench fuzz clean

all: build

bootstrap:
	@scripts/bootstrap

# Configured once for the daemon alone; `make test` reconfigures the same folder with its tests.
$(BUILD)/build.ninja: | bootstrap
	cmake --preset default -B $(BUILD) $(CMAKE_FLAGS)

build: bootstrap $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target installer-server

# The daemon on its demo defaults, in the foreground: dist/ beside the executable, the demo
# control script in its working directory.
run: build
	cp examples/service.sh $(BUILD)/service.sh
	@echo
	@echo "  First installation: http://localhost:$(PORT)/web/setUrl"
	@echo "  Console:            http://localhost:$(PORT)/web/"
	@echo "  Access token:       $(abspath $(BUILD))/installer.token"
	@echo "  (from another machine, use this host's address; Ctrl-C stops the daemon)"
	@echo
	cd $(BUILD) && exec ./installer-server -port $(PORT)

# The .deb of the daemon, as docs/api.md describes it: $(BUILD)/installer-server_VERSION_ARCH.deb,
# and beside it the Ansible collection: $(BUILD)/installer-server-VERSION.tar.gz.
package: $(BUILD)/build.ninja
	@scripts/bootstrap package
	cmake --build $(BUILD) -j $(JOBS) --target installer-server
	cd $(BUILD) && cpack -G DEB
	ansible-galaxy collection build collections/ansible_collections/installer/server \
		--output-path $(BUILD) --force

test-plain:
	@scripts/bootstrap test
	cmake --preset test -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The browser, package and fleet tests check the front end, the layout and the playbook, not the
# C++ code: the plain build covers them. Every other test runs under both sanitizers.
test-asan:
	@scripts/bootstrap test
	cmake --preset asan -B $(BUILD_ASAN) $(CMAKE_FLAGS)
	cmake --build $(BUILD_ASAN) -j $(JOBS)
	cd $(BUILD_ASAN) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure -j $(JOBS) -LE 'browser|package|fleet'

test-tsan:
	@scripts/bootstrap test
	cmake --preset tsan -B $(BUILD_TSAN) $(CMAKE_FLAGS)
	cmake --build $(BUILD_TSAN) -j $(JOBS)
	cd $(BUILD_TSAN) && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -LE 'browser|package|fleet'

# Every C++ source as .clang-format has it; the build folders are left out.
format-check:
	@scripts/bootstrap format
	find server tests fuzz bench -name '*.cpp' -o -name '*.hpp' | sort | \
		xargs clang-format-14 --dry-run -Werror

# The page's JavaScript and its browser test: ESLint's recommended rules and Prettier's layout
# (package.json's lint script; `npm run format` rewrites the layout).
lint-web:
	@scripts/bootstrap lint
	npm run --silent lint

test: format-check lint-web test-plain test-asan test-tsan

bench:
	@scripts/bootstrap bench
	cmake --preset bench -B $(BUILD_BENCH)
	cmake --build $(BUILD_BENCH) -j $(JOBS)
	@for b in $(BUILD_BENCH)/*_bench; do echo "== $$b"; $$b; done
	@echo "== bench/compare.sh"; bench/compare.sh $(BUILD_BENCH)
	@echo "== bench/memory.sh"; bench/memory.sh $(BUILD_BENCH)/installer-server
	@echo "== bench/output_latency.py"; python3 bench/output_latency.py $(BUILD_BENCH)/installer-server
	@echo "== bench/waiting.py"; python3 bench/waiting.py $(BUILD_BENCH)/installer-server
	@echo "== bench/runs_readers.py"; python3 bench/runs_readers.py $(BUILD_BENCH)/installer-server

# Each libFuzzer target for FUZZ_SECONDS from its seed corpus in fuzz/corpus/, copied to a scratch
# folder so that a run never writes into the repo. Not part of `make test`.
fuzz:
	@scripts/bootstrap fuzz
	cmake --preset fuzz -B $(BUILD_FUZZ) $(CMAKE_FLAGS)
	cmake --build $(BUILD_FUZZ) -j $(JOBS) --target fuzz_targets
	scripts/fuzz $(BUILD_FUZZ) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_TSAN) $(BUILD_BENCH) $(BUILD_FUZZ)
