# The README's entry points. Everything installs what is missing first.
JOBS ?= $(shell nproc)
CMAKE_COMMON = -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON

.PHONY: deps release check test demo bench fuzz clean

deps:
	@bash scripts/install-deps

build/release/build.ninja:
	cmake -S . -B build/release $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DZG_TESTS=OFF -DZG_BENCH=ON

build/check/build.ninja:
	cmake -S . -B build/check $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DZG_SANITIZE=ON -DZG_WERROR=ON -DZG_TESTS=ON

release: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS)

check: deps build/check/build.ninja
	cmake --build build/check -j $(JOBS)

test: check
	cd build/check && ctest --output-on-failure -j $(JOBS) --timeout 1200

demo: release
	build/release/zel-gate --data-dir ./data serve --demo

bench: release
	bash bench/run

fuzz: deps
	cmake -S . -B build/fuzz $(CMAKE_COMMON) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZG_FUZZ=ON -DZG_TESTS=OFF
	cmake --build build/fuzz -j $(JOBS) --target fuzz_json

clean:
	rm -rf build
