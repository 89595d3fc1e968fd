# make demo   install what is missing, build, run the orvrpc demo
# make test   install what is missing, build, run the test suite
# make asan / make tsan   the test suite under AddressSanitizer+UBSan / ThreadSanitizer
# make bench  build and run the benchmarks
# make compare  this library between two processes beside the raw socket and
#               the peers (installs gRPC and libjson-rpc-cpp for itself only)
# make install PREFIX=DIR   install the libraries, headers, orvrpc and packages (default /usr/local)
# make deb    Debian packages from CPack, in $(DEB_BUILD_DIR)/packages, checked by lintian
# make consumer-check       install into a temporary prefix, build and run a consumer project
# make soak   the long run with faults: client and server processes, SIGKILLs, a stalled
#             peer, then server restarts under reconnecting clients
# make attack hostile peers against a server process: isolation, memory, idle sessions
# make fuzz   build the fuzz targets with clang and run each for FUZZ_SECONDS (60)
# make docs   the API reference (Doxygen) in $(BUILD_DIR)/docs/html/index.html
BUILD_DIR ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
WERROR ?= OFF
PREFIX ?= /usr/local
CMAKE_GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo Ninja || echo "Unix Makefiles")

# python3: the Python client's tests (python/) in the suite.
DEBIAN_PACKAGES := g++ cmake make libboost-dev libboost-thread-dev libboost-system-dev \
  rapidjson-dev libsimdjson-dev libgtest-dev libgmock-dev googletest \
  libbenchmark-dev nlohmann-json3-dev libssl-dev openssl python3
# Only for the targets that use them: make deb (CPack runs file,
# dpkg-shlibdeps and objcopy; lintian checks the packages) and make
# consumer-check (pkg-config).
DEB_PACKAGES := dpkg-dev file binutils lintian
DEB_BUILD_DIR ?= build-deb
# The packages' Maintainer field, 'Name <address>'; empty: DEBFULLNAME and
# DEBEMAIL, as Debian's own tools take it.
DEB_MAINTAINER ?=
CONSUMER_PACKAGES := pkgconf
# Only for make fuzz: clang and its libFuzzer/sanitizer runtime.
FUZZ_PACKAGES := clang libclang-rt-dev
# Only for make docs.
DOCS_PACKAGES := doxygen
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= JSONRoundTrip JSONParseAgrees TextDecode ServerReceive ClientReceive FrameDecoder SocketTransport

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: all deps configure build demo test asan tsan bench compare install deb consumer-check soak attack fuzz docs clean

all: build

# $(call install-packages,LIST): installs what LIST lacks in one line of
# output; apt-get's own output is shown only when it fails.
define install-packages
	@missing=""; for p in $(1); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing Debian packages:$$missing"; \
	  log=$$(mktemp); \
	  if ! { $(SUDO) apt-get update -qq && \
	         DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing; } >$$log 2>&1; then \
	    cat $$log; rm -f $$log; echo "apt-get could not install:$$missing" >&2; exit 1; \
	  fi; \
	  rm -f $$log; \
	fi
endef

deps:
	$(call install-packages,$(DEBIAN_PACKAGES))

configure: deps
	cmake -S . -B $(BUILD_DIR) -G "$(CMAKE_GENERATOR)" -DORVMARSHAL_WERROR=$(WERROR)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

demo: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target orvrpc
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
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp \
	  ctest --output-on-failure -j $(JOBS) --timeout 600

bench: build
	@for b in $(BUILD_DIR)/bench/*Bench; do echo "== $$b"; $$b --benchmark_min_time=0.2; done

# Only `make compare` needs the peers' packages.
COMPARE_PACKAGES := pkg-config libjsonrpccpp-dev libgrpc++-dev libprotobuf-dev protobuf-compiler \
  protobuf-compiler-grpc
COMPARE_ARGS ?=

compare: deps
	$(call install-packages,$(COMPARE_PACKAGES))
	cmake -S . -B $(BUILD_DIR) -G "$(CMAKE_GENERATOR)" -DORVMARSHAL_WERROR=$(WERROR)
	cmake --build $(BUILD_DIR) -j $(JOBS) --target orvcompare
	$(BUILD_DIR)/bench/compare/orvcompare $(COMPARE_ARGS)

# A PREFIX the user cannot write gets a hint instead of CMake's error.
install: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target orvrpc orvrpc_man
	@dir="$(PREFIX)"; while [ ! -e "$$dir" ]; do dir=$$(dirname "$$dir"); done; \
	if [ ! -w "$$dir" ]; then \
	  echo "make install: $(PREFIX) is not writable by $$(id -un) ($$dir is not)." >&2; \
	  echo "  Install system-wide with:  sudo make install PREFIX=$(PREFIX)" >&2; \
	  echo "  or into a folder of yours: make install PREFIX=$$HOME/.local" >&2; \
	  exit 1; \
	fi
	cmake --install $(BUILD_DIR) --prefix $(PREFIX)

# Its own build folder: installed under /usr (the multiarch library folder),
# the Debian layout, dpkg-buildflags' hardening flags, no tests.
deb: deps
	$(call install-packages,$(DEB_PACKAGES))
	flags="DEB_BUILD_MAINT_OPTIONS=hardening=+all"; \
	cmake -S . -B $(DEB_BUILD_DIR) -G "$(CMAKE_GENERATOR)" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS="$$(env $$flags dpkg-buildflags --get CXXFLAGS) $$(env $$flags dpkg-buildflags --get CPPFLAGS)" \
	  -DCMAKE_SHARED_LINKER_FLAGS="$$(env $$flags dpkg-buildflags --get LDFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$(env $$flags dpkg-buildflags --get LDFLAGS)" \
	  -DCMAKE_INSTALL_PREFIX=/usr -DORVMARSHAL_DEBIAN_LAYOUT=ON -DORVMARSHAL_BUILD_TESTS=OFF \
	  -DORVMARSHAL_BUILD_BENCH=OFF -DORVMARSHAL_WERROR=$(WERROR) \
	  $(if $(DEB_MAINTAINER),"-DORVMARSHAL_DEB_MAINTAINER=$(DEB_MAINTAINER)")
	cmake --build $(DEB_BUILD_DIR) -j $(JOBS)
	rm -f $(DEB_BUILD_DIR)/packages/*.deb $(DEB_BUILD_DIR)/packages/*.ddeb
	cd $(DEB_BUILD_DIR) && cpack -G DEB
	@ls -1 $(DEB_BUILD_DIR)/packages/*.deb $(DEB_BUILD_DIR)/packages/*.ddeb
	lintian --fail-on error $(DEB_BUILD_DIR)/packages/*.deb $(DEB_BUILD_DIR)/packages/*.ddeb

consumer-check: configure
	$(call install-packages,$(CONSUMER_PACKAGES))
	cmake --build $(BUILD_DIR) -j $(JOBS) --target orvrpc
	JOBS=$(JOBS) tests/consumer/check.sh $(BUILD_DIR)

# SOAK_SECONDS over a Unix socket, then a third of that over TCP; at least
# SOAK_REQUESTS requests over the Unix socket.
SOAK_SECONDS ?= 60
SOAK_REQUESTS ?= 1000000
# Then RESTART_CYCLES server restarts over each transport (a quarter each
# of SIGKILL and SIGTERM, with and without fd:) under reconnecting clients.
RESTART_CYCLES ?= 1000
soak: build
	$(BUILD_DIR)/soak/orvsoak run unix $(SOAK_SECONDS) $(SOAK_REQUESTS)
	$(BUILD_DIR)/soak/orvsoak run tcp $$(( $(SOAK_SECONDS) / 3 )) 0

# Hostile peers against a server process, measured from outside (docs/limits.md).
ATTACK_DIR := $(BUILD_DIR)/attack-certificates
attack: build
	mkdir -p $(ATTACK_DIR) && sh tests/transport/make-test-certificates.sh $(ATTACK_DIR) >/dev/null
	for f in unix tcp tls; do ORVATTACK_CERTIFICATES=$(ATTACK_DIR) $(BUILD_DIR)/attack/orvattack isolation $$f || exit 1; done
	$(BUILD_DIR)/attack/orvattack memory 4 10 8
	for f in tcp tls; do ORVATTACK_CERTIFICATES=$(ATTACK_DIR) $(BUILD_DIR)/attack/orvattack idle $$f 1000; done
	$(BUILD_DIR)/soak/orvsoak restart unix $(RESTART_CYCLES)
	$(BUILD_DIR)/soak/orvsoak restart tcp $(RESTART_CYCLES)

# Each target runs for FUZZ_SECONDS from its seeds (fuzz/corpus/NAME) with
# the protocol dictionary; what it learns stays in build-fuzz/corpus/NAME, an
# input that fails lands in build-fuzz/findings/NAME/ (copy it into
# fuzz/regressions/NAME/ so that make test replays it).
fuzz: deps
	$(call install-packages,$(FUZZ_PACKAGES))
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G "$(CMAKE_GENERATOR)" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DORVMARSHAL_SANITIZE=fuzzer -DORVMARSHAL_BUILD_TESTS=OFF -DORVMARSHAL_BUILD_BENCH=OFF \
	  -DORVMARSHAL_BUILD_TOOLS=OFF -DORVMARSHAL_INSTALL=OFF -DORVMARSHAL_WERROR=$(WERROR)
	cmake --build build-fuzz -j $(JOBS)
	@set -e; for t in $(FUZZ_TARGETS); do \
	  mkdir -p build-fuzz/corpus/$$t build-fuzz/findings/$$t; \
	  echo "== $$t: $(FUZZ_SECONDS) s"; \
	  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  build-fuzz/fuzz/$${t}Fuzz -max_total_time=$(FUZZ_SECONDS) -timeout=30 -rss_limit_mb=4096 \
	    -print_final_stats=1 -dict=fuzz/protocol.dict \
	    -artifact_prefix=build-fuzz/findings/$$t/ build-fuzz/corpus/$$t fuzz/corpus/$$t; \
	done

docs: deps
	$(call install-packages,$(DOCS_PACKAGES))
	cmake -S . -B $(BUILD_DIR) -G "$(CMAKE_GENERATOR)" -DORVMARSHAL_WERROR=$(WERROR)
	cmake --build $(BUILD_DIR) --target docs
	@echo "API reference: $(BUILD_DIR)/docs/html/index.html"

clean:
	rm -rf $(BUILD_DIR) $(DEB_BUILD_DIR) build-asan build-tsan build-fuzz
