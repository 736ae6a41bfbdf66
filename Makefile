# Thin front end over CMake. `make demo` and `make test` work on a fresh
# Debian 12 machine: both install what they need first.

BUILD ?= build
JOBS ?= $(shell nproc)
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

# Debian packages the build, the tests and the local run need.
PACKAGES := cmake make g++ pkg-config libgtest-dev libbenchmark-dev \
	libcurl4-openssl-dev libssl-dev openssl ca-certificates nlohmann-json3-dev \
	zip unzip patchelf python3-yaml

# Target architecture of `make package`: x86_64 or arm64.
ARCH ?= x86_64

.PHONY: deps build demo test package bench test-sanitize fuzz lint clean

deps:
	@missing=$$(for p in $(PACKAGES); do \
	    dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; \
	  done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing:" $$missing; \
	  $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq --no-install-recommends $$missing; \
	fi

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

demo: deps build
	$(BUILD)/tools/localrun samples/*.json

test: deps build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# build/function.zip (x86_64) or build/function-arm64.zip (ARCH=arm64, cross
# built); the latest one is also build/lambda.zip, which template.yaml deploys.
package: deps
	BUILD=$(BUILD) JOBS=$(JOBS) packaging/package.sh $(ARCH)

# One table: cold start, cold delivery, warm invocations, memory, size and
# micro-benchmarks, each beside a floor measured in the same run, for the
# build and for the x86_64 package (run in an empty root as Lambda's, with a
# full bundle of authorities from ca-certificates). The package's floor links
# the OpenSSL built for the package. BENCH_QUICK=1 for a short run.
bench: deps build
	$(MAKE) --no-print-directory package ARCH=x86_64
	cmake --build $(BUILD) -j $(JOBS) --target bench_floor_tls_package
	$(BUILD)/bench/bench_run

# The whole suite under AddressSanitizer, UndefinedBehaviorSanitizer and
# LeakSanitizer.
SANITIZE_BUILD ?= build-asan
test-sanitize: deps
	cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=ON >/dev/null
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	ctest --test-dir $(SANITIZE_BUILD) --output-on-failure -j $(JOBS)

# Every fuzz target for FUZZ_SECONDS each (clang 19, libFuzzer, ASan and
# UBSan); fails on a finding, which it keeps under build-fuzz/findings/.
FUZZ_SECONDS ?= 60
fuzz:
	FUZZ_SECONDS=$(FUZZ_SECONDS) fuzz/run.sh

# Static analysis (clang-tidy and cppcheck) of the function's and the
# platform's sources; fails on any finding.
LINT_PACKAGES := clang-tidy-14 cppcheck
lint: deps
	@$(MAKE) --no-print-directory deps PACKAGES="$(LINT_PACKAGES)"
	tools/lint.sh $(BUILD)-lint

clean:
	rm -rf $(BUILD)
