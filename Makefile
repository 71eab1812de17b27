# The README's two commands: `make run` and `make test`.
BUILD        ?= build
BUILD_ASAN   ?= build-asan
BUILD_TSAN   ?= build-tsan
BUILD_BENCH  ?= build-bench
PORT         ?= 38881
JOBS         ?= $(shell nproc)
CMAKE_FLAGS  ?=

.PHONY: all bootstrap build run test test-plain test-asan test-tsan bench clean

all: build

bootstrap:
	@scripts/bootstrap

$(BUILD)/build.ninja: | bootstrap
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: bootstrap $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# The daemon on its demo defaults: dist/ beside the executable, the demo control script in its
# working directory.
run: build
	cp examples/service.sh $(BUILD)/service.sh
	cd $(BUILD) && exec ./installer-server -port $(PORT)

test-plain: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: bootstrap
	cmake -S . -B $(BUILD_ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DINSTALLER_SANITIZE=address $(CMAKE_FLAGS)
	cmake --build $(BUILD_ASAN) -j $(JOBS)
	cd $(BUILD_ASAN) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure -j $(JOBS)

test-tsan: bootstrap
	cmake -S . -B $(BUILD_TSAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DINSTALLER_SANITIZE=thread $(CMAKE_FLAGS)
	cmake --build $(BUILD_TSAN) -j $(JOBS)
	cd $(BUILD_TSAN) && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -L threads

test: test-plain test-asan test-tsan

bench:
	@scripts/bootstrap bench
	cmake -S . -B $(BUILD_BENCH) -G Ninja -DCMAKE_BUILD_TYPE=Release -DINSTALLER_BENCH=ON -DBUILD_TESTING=OFF
	cmake --build $(BUILD_BENCH) -j $(JOBS)
	@for b in $(BUILD_BENCH)/*_bench; do echo "== $$b"; $$b; done
	@echo "== bench/slow_actions.sh"; bench/slow_actions.sh $(BUILD_BENCH)/installer-server
	@echo "== bench/static_files.sh"; bench/static_files.sh $(BUILD_BENCH)/installer-server

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_TSAN) $(BUILD_BENCH)
