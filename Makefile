# Thin front end over CMake. `make demo` and `make test` work on a fresh
# Debian 12 machine: both install what they need first.

BUILD ?= build
JOBS ?= $(shell nproc)
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

# Debian packages the build, the tests and the local run need.
PACKAGES := cmake make g++ pkg-config libgtest-dev libbenchmark-dev \
	libcurl4-openssl-dev libssl-dev zlib1g-dev openssl ca-certificates nlohmann-json3-dev \
	zip unzip patchelf python3-yaml python3-venv tzdata libfaketime

# Target architecture of `make package`: x86_64 or arm64.
ARCH ?= x86_64

# The template's checks (tests/package) need cfn-lint, aws-sam-translator
# (which cfn-lint brings) and moto, and the replay's test against moto's
# server mode (tests/system) moto's server, which Debian does not package: where no
# python3 has them, they are installed with pip into a virtual environment of
# the build's own, which the tests then use.
TEMPLATE_MODULES := import yaml, cfnlint, samtranslator, moto, moto.server, boto3
TEMPLATE_VENV := $(BUILD)/template-venv

# cdk-nag's rule packs for the templates (RulePacksTest in
# tests/package/template_test.py): aws-cdk-lib, constructs and cdk-nag from
# npm at the versions that tests/package/cdk-nag/package-lock.json pins,
# installed into the build tree with Node's npm (Debian's nodejs and npm
# where there is none).
RULE_PACKS_SOURCE := tests/package/cdk-nag
RULE_PACKS_DIR := $(BUILD)/cdk-nag

.PHONY: deps apt-deps rule-packs build demo test package bench test-sanitize fuzz lint format-check clean

deps: apt-deps rule-packs
	@for py in python3 /usr/bin/python3 $(TEMPLATE_VENV)/bin/python3; do \
	  $$py -c "$(TEMPLATE_MODULES)" 2>/dev/null && exit 0; \
	done; \
	echo "Installing with pip into $(TEMPLATE_VENV): cfn-lint moto[server]"; \
	{ python3 -m venv $(TEMPLATE_VENV) && \
	  $(TEMPLATE_VENV)/bin/pip install --quiet cfn-lint 'moto[server]' pyyaml; } || \
	echo "warning: cfn-lint and moto could not be installed; the template's tests will fail"

rule-packs:
	@command -v npm >/dev/null || $(MAKE) --no-print-directory apt-deps PACKAGES="nodejs npm"
	@if ! cmp -s $(RULE_PACKS_SOURCE)/package-lock.json $(RULE_PACKS_DIR)/package-lock.json || \
	    [ ! -d $(RULE_PACKS_DIR)/node_modules/cdk-nag ]; then \
	  echo "Installing with npm into $(RULE_PACKS_DIR): aws-cdk-lib constructs cdk-nag"; \
	  mkdir -p $(RULE_PACKS_DIR) && \
	  cp $(RULE_PACKS_SOURCE)/package.json $(RULE_PACKS_SOURCE)/package-lock.json $(RULE_PACKS_DIR)/ && \
	  (cd $(RULE_PACKS_DIR) && npm ci --no-audit --no-fund --loglevel=error) || \
	  echo "warning: cdk-nag could not be installed; the templates' rule-pack test will fail"; \
	fi

apt-deps:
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

# The build's output goes to a log, shown only when the build fails, so
# that the first screen is the demo's. The cards are the stack's, with
# their details (CARD_DETAILS=on, its default); `make demo CARD_DETAILS=off`
# shows the plain card.
CARD_DETAILS ?= on
demo: deps
	@mkdir -p $(BUILD)
	@echo "Building (log: $(BUILD)/build.log) ..."
	@$(MAKE) --no-print-directory build >$(BUILD)/build.log 2>&1 || { cat $(BUILD)/build.log; exit 1; }
	@echo "Cards with CARD_DETAILS=$(CARD_DETAILS) (on, the stack's default, shows them as the stack" \
	  "sends them, with their details and button; make demo CARD_DETAILS=off for the plain card)"
	@echo
	@CARD_DETAILS=$(CARD_DETAILS) $(BUILD)/tools/localrun samples/*.json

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
# the OpenSSL built for the package; the candidates' floors that OpenSSL
# and Mbed TLS 3.6, built from Debian 13's source. BENCH_QUICK=1 for a
# short run. Then a storm of 120 findings through one process, in real
# time (about 95 s), and the model of a storm through the deployed stack
# (asynchronous invocations against a queue and event source mapping),
# and the app bot's cold card and warm update beside the webhook's.
bench: deps build
	$(MAKE) --no-print-directory package ARCH=x86_64
	packaging/static-mbedtls.sh x86_64 $(BUILD)/debian-sources $(BUILD)/x86_64/static-mbedtls
	cmake --build $(BUILD) -j $(JOBS) --target bench_floor_tls_package bench_floor_tls_mbedtls
	$(BUILD)/bench/bench_run
	$(BUILD)/bench/bench_storm $(BUILD)/bootstrap
	$(BUILD)/bench/bench_storm_model
	$(BUILD)/bench/bench_app $(BUILD)/bootstrap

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
# platform's sources, the documentation's relative links and anchors, and
# the formatting of every C and C++ file; fails on any finding.
LINT_PACKAGES := clang-tidy-19 clang-format-19 cppcheck
lint: deps
	@$(MAKE) --no-print-directory deps PACKAGES="$(LINT_PACKAGES)"
	tools/check_links.py
	tools/lint.sh $(BUILD)-lint
	@$(MAKE) --no-print-directory format-check

# The C and C++ files whose formatting differs from clang-format 19's with
# .clang-format (`clang-format-19 -i FILE` mends one).
format-check:
	@$(MAKE) --no-print-directory apt-deps PACKAGES="clang-format-19"
	tools/format_check.sh

clean:
	rm -rf $(BUILD)
