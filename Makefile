# The two commands a new machine needs: `make run` and `make test`.
# KELM_SANITIZER=address|undefined|thread, or a comma-separated list such as
# address,undefined, selects a sanitizer build in its own build directory
# (build-address, build-address-undefined, ...).
# KELM_THREAD_SAFETY=1 builds with clang and its -Wthread-safety analysis as
# errors, in build-thread-safety.

comma := ,
KELM_SANITIZER ?=
KELM_THREAD_SAFETY ?=
BUILD := $(if $(KELM_THREAD_SAFETY),build-thread-safety,$(if $(KELM_SANITIZER),build-$(subst $(comma),-,$(KELM_SANITIZER)),build))
JOBS ?= $(shell nproc)
WERROR := $(if $(CI),ON,OFF)
CONFIGURE := -G Ninja -DKELM_SANITIZER=$(KELM_SANITIZER) -DKELM_WERROR=$(WERROR) \
  $(if $(KELM_THREAD_SAFETY),-DKELM_THREAD_SAFETY=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)

# The long runs (tests/fuzz, tests/chaos): how long and how hard.
FUZZ_SECONDS ?= 60
FUZZ_BUILD := build-fuzz
FUZZ_TARGETS := header_fuzz gzip_fuzz scram_fuzz config_fuzz number_fuzz session_fuzz
SOAK_SECONDS ?= 600
SOAK_CLIENTS ?= 50
KILL_ITERATIONS ?= 50
CLUSTER_ITERATIONS ?= 10

.PHONY: all bootstrap build run test install bench fuzz soak killtest clustertest memory-peaks clean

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

# Installs what `cmake --install` installs (the server, its configuration,
# the service unit, kelmsql, the libraries and headers; cmake/install.cmake)
# under PREFIX; DESTDIR=dir stages the whole tree under dir, for packaging.
PREFIX ?= /usr/local
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# Kelm Server beside in-process SQLite and a PostgreSQL 15 of its own
# (bench/run_bench.sh); prints one table and writes it to
# bench/results/latest.md. SCALE=small makes a quick run.
bench:
	scripts/bootstrap bench
	cmake -S . -B $(BUILD) $(CONFIGURE)
	cmake --build $(BUILD) -j $(JOBS) --target kelmserver kelm_bench kelm_cluster_bench bench_hot_paths bench_real_text
	$(BUILD)/bench_real_text $(if $(filter small,$(SCALE)),1000000,100000000)
	bench/run_bench.sh $(BUILD) $(or $(SCALE),full)

# Every fuzz target for FUZZ_SECONDS under libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer (clang, in build-fuzz/), from the corpus in
# tests/fuzz/corpus; prints a table and fails on any finding.
fuzz:
	scripts/bootstrap fuzz
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
	  -DKELM_FUZZ=ON -DKELM_SANITIZER=address,undefined -DKELM_WERROR=$(WERROR)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(FUZZ_TARGETS)
	tests/fuzz/run_fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# SOAK_CLIENTS mixed clients for SOAK_SECONDS against a server of its own,
# with a connection storm every minute; writes bench/results/soak.* and
# fails when memory, descriptors or threads grow or a status is wrong.
soak: build
	$(BUILD)/kelm_soak --seconds $(SOAK_SECONDS) --clients $(SOAK_CLIENTS) --out bench/results

# The server's peak resident size under statements that try to take more
# memory than MEMORYLIMIT (MEMORY_LIMIT MiB) lets them; fails past 1.25 times
# the limit or when another user's SELECT is refused.
MEMORY_LIMIT ?= 1024
memory-peaks: build
	$(BUILD)/kelm_memory_peaks --limit $(MEMORY_LIMIT)

# KILL_ITERATIONS times: 4 clients insert numbered rows, the server is killed
# with SIGKILL at a random moment, restarted and checked for every
# acknowledged row and an intact database.
killtest: build
	$(BUILD)/kelm_killtest --iterations $(KILL_ITERATIONS) --out bench/results

# Three cluster nodes on loopback, 16 writers, the leader killed with SIGKILL
# at a random moment of each of CLUSTER_ITERATIONS rounds and started again;
# prints the rows acknowledged and lost, the longest takeover and every
# node's integrity check, writes bench/results/clustertest.md, and fails on
# any lost row (docs/cluster.md).
clustertest: build
	$(BUILD)/kelm_clustertest --iterations $(CLUSTER_ITERATIONS) --out bench/results

clean:
	rm -rf build build-*
