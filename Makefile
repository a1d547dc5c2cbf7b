# The README's entry points. Everything installs what is missing first.
JOBS ?= $(shell nproc)
CMAKE_COMMON = -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON

.PHONY: deps release check format test tsan demo bench fuzz clean

deps:
	@bash scripts/install-deps

build/check/build.ninja:
	cmake -S . -B build/check $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DZG_SANITIZE=ON -DZG_WERROR=ON -DZG_TESTS=ON -DZG_BENCH=ON

# The release build is optimised for the paths requests take: build/train, an instrumented build,
# runs a proxying workload (scripts/train-profile) that writes its profile to build/profile, and
# build/release compiles with it. Each run trains afresh; objects already built keep the profile
# they were compiled with, a changed source is compiled with the new one. `make release PGO=0`
# builds without the training run.
PGO ?= 1
PROFILE_DIR = $(CURDIR)/build/profile
# Debian's interpreter, which has the packages scripts/install-deps installs (python3-h2 for the
# h2c part of the training), as the tests use it; a python3 earlier on PATH may lack them.
TRAIN_PYTHON ?= /usr/bin/python3
RELEASE_FLAGS = -DCMAKE_BUILD_TYPE=Release -DZG_TESTS=OFF
release: deps
ifeq ($(PGO),1)
	cmake -S . -B build/train $(CMAKE_COMMON) $(RELEASE_FLAGS) -DZG_BENCH=OFF -DZG_PROFILE=generate -DZG_PROFILE_DIR=$(PROFILE_DIR)
	cmake --build build/train -j $(JOBS) --target zel-gate zg-seed-data-dir
	rm -rf $(PROFILE_DIR)
	$(TRAIN_PYTHON) scripts/train-profile build/train || { echo "make: the training run failed; 'make release PGO=0' builds without it" >&2; exit 1; }
	cmake -S . -B build/release $(CMAKE_COMMON) $(RELEASE_FLAGS) -DZG_BENCH=ON -DZG_PROFILE=use -DZG_PROFILE_DIR=$(PROFILE_DIR)
else
	cmake -S . -B build/release $(CMAKE_COMMON) $(RELEASE_FLAGS) -DZG_BENCH=ON -DZG_PROFILE=
endif
	cmake --build build/release -j $(JOBS)

check: deps build/check/build.ninja
	cmake --build build/check -j $(JOBS)

# Every C++ file in the layout .clang-format describes (`scripts/check-format --fix` rewrites them).
format: deps
	@bash scripts/check-format

# Twice as many tests as cores: the end-to-end files spend most of their time waiting on sockets.
test: format check
	cd build/check && ctest --output-on-failure -j $$(( $(JOBS) * 2 )) --timeout 1200

# The async kit of src/base (races, cancellation, tracker, pools) under ThreadSanitizer: its unit
# tests only, in build/tsan.
TSAN_FLAGS = -fsanitize=thread -O1
tsan: deps
	cmake -S . -B build/tsan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DZG_TESTS=ON -DZG_BENCH=OFF "-DCMAKE_CXX_FLAGS=$(TSAN_FLAGS)" "-DCMAKE_C_FLAGS=$(TSAN_FLAGS)" -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread
	cmake --build build/tsan -j $(JOBS) --target unit_base
	build/tsan/tests/unit/base/unit_base --gtest_brief=1

demo: release
	build/release/zel-gate --data-dir ./data serve --demo

bench: release
	bash bench/run

# Debian's clang-19 with libstdc++ 12 compiles the whole tree: the targets link the real libraries,
# all built with coverage instrumentation. Each target with a seed corpus runs FUZZ_SECONDS on it
# (new inputs in build/fuzz/corpus, the seeds in fuzz/corpus).
FUZZ_SECONDS ?= 120
FUZZ_CORPORA = http1_head chunked pem der url forwarding upstream_head cookie trailers minify_js minify_css minify_html minify_svg minify_json decode
FUZZ_FLAGS = -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
fuzz: deps
	cmake -S . -B build/fuzz $(CMAKE_COMMON) -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_C_COMPILER=clang-19 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZG_FUZZ=ON -DZG_TESTS=OFF "-DCMAKE_CXX_FLAGS=$(FUZZ_FLAGS)" "-DCMAKE_C_FLAGS=$(FUZZ_FLAGS)"
	cmake --build build/fuzz -j $(JOBS) --target fuzz_json $(addprefix fuzz_,$(FUZZ_CORPORA))
	for t in $(FUZZ_CORPORA); do \
	  mkdir -p build/fuzz/corpus/$$t && \
	  build/fuzz/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 build/fuzz/corpus/$$t fuzz/corpus/$$t || exit 1; \
	done

clean:
	rm -rf build
