# make demo   install what is missing, build, run the orvrpc demo
# make test   install what is missing, build, run the test suite
# make asan / make tsan   the test suite under AddressSanitizer+UBSan / ThreadSanitizer
# make bench  build and run the benchmarks
# make compare  this library between two processes beside the raw socket and
#               the peers (installs gRPC and libjson-rpc-cpp for itself only)
BUILD_DIR ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
WERROR ?= OFF
CMAKE_GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo Ninja || echo "Unix Makefiles")

DEBIAN_PACKAGES := g++ cmake make libboost-dev libboost-thread-dev libboost-system-dev \
  rapidjson-dev libsimdjson-dev libgtest-dev libgmock-dev googletest \
  libbenchmark-dev

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: all deps configure build demo test asan tsan bench compare clean

all: build

deps:
	@missing=""; for p in $(DEBIAN_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing; \
	fi

configure: deps
	cmake -S . -B $(BUILD_DIR) -G "$(CMAKE_GENERATOR)" -DORVMARSHAL_WERROR=$(WERROR)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

demo: build
	$(BUILD_DIR)/tools/orvrpc/orvrpc demo

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

asan: deps
	cmake -S . -B build-asan -G "$(CMAKE_GENERATOR)" -DCMAKE_BUILD_TYPE=Debug \
	  -DORVMARSHAL_SANITIZE=address -DORVMARSHAL_BUILD_BENCH=OFF -DORVMARSHAL_WERROR=$(WERROR)
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 600

tsan: deps
	cmake -S . -B build-tsan -G "$(CMAKE_GENERATOR)" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DORVMARSHAL_SANITIZE=thread -DORVMARSHAL_BUILD_BENCH=OFF -DORVMARSHAL_WERROR=$(WERROR)
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 600

bench: build
	@for b in $(BUILD_DIR)/bench/*Bench; do echo "== $$b"; $$b --benchmark_min_time=0.2; done

# Only `make compare` needs the peers' packages.
COMPARE_PACKAGES := pkg-config libjsonrpccpp-dev libgrpc++-dev libprotobuf-dev protobuf-compiler \
  protobuf-compiler-grpc
COMPARE_ARGS ?=

compare: deps
	@$(MAKE) --no-print-directory deps DEBIAN_PACKAGES="$(COMPARE_PACKAGES)"
	cmake -S . -B $(BUILD_DIR) -G "$(CMAKE_GENERATOR)" -DORVMARSHAL_WERROR=$(WERROR)
	cmake --build $(BUILD_DIR) -j $(JOBS) --target orvcompare
	$(BUILD_DIR)/bench/compare/orvcompare $(COMPARE_ARGS)

clean:
	rm -rf $(BUILD_DIR) build-asan build-tsan
