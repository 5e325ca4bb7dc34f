# The two commands a new machine needs: `make run` and `make test`.
# KELM_SANITIZER=address|undefined|thread selects a sanitizer build in its own
# build directory (build-address, ...). KELM_THREAD_SAFETY=1 builds with clang
# and its -Wthread-safety analysis as errors, in build-thread-safety.

KELM_SANITIZER ?=
KELM_THREAD_SAFETY ?=
BUILD := $(if $(KELM_THREAD_SAFETY),build-thread-safety,$(if $(KELM_SANITIZER),build-$(KELM_SANITIZER),build))
JOBS ?= $(shell nproc)
WERROR := $(if $(CI),ON,OFF)
CONFIGURE := -G Ninja -DKELM_SANITIZER=$(KELM_SANITIZER) -DKELM_WERROR=$(WERROR) \
  $(if $(KELM_THREAD_SAFETY),-DKELM_THREAD_SAFETY=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)

.PHONY: all bootstrap build run test bench clean

all: build

bootstrap:
	scripts/bootstrap

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) $(CONFIGURE)

build: bootstrap $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# Starts the server from the build tree with the sample configuration. A
# kelmserver.ini already beside the program (a user's edits) is kept.
run: build
	@test -f $(BUILD)/kelmserver.ini || cp sample/kelmserver.ini $(BUILD)/kelmserver.ini
	@test -f $(BUILD)/sample.db || $(BUILD)/kelm_makesample $(BUILD)/sample.db
	cd $(BUILD) && ./kelmserver

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Kelm Server beside in-process SQLite and a PostgreSQL 15 of its own
# (bench/run_bench.sh); prints one table and writes it to
# bench/results/latest.md. SCALE=small makes a quick run.
bench:
	scripts/bootstrap bench
	cmake -S . -B $(BUILD) $(CONFIGURE)
	cmake --build $(BUILD) -j $(JOBS) --target kelmserver kelm_bench bench_hot_paths
	bench/run_bench.sh $(BUILD) $(or $(SCALE),full)

clean:
	rm -rf build build-address build-undefined build-thread build-thread-safety
