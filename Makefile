# Two entry points for a fresh Debian 12 machine:
#   make run    install what is missing, build a release binary, write
#               config.yaml on first use, and start the server on it
#   make test   install what is missing, build, and run every test, also
#               under AddressSanitizer + UndefinedBehaviorSanitizer

JOBS ?= $(shell nproc)
CMAKE_GEN = -G Ninja

.PHONY: test-gallery-million run test deps release build asan test-plain test-asan test-tsan test-package package bench bench-smoke fuzz clean

deps:
	bash scripts/install-deps.sh

release: deps
	cmake -S . -B build-release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release
	cmake --build build-release --target kestrum -j $(JOBS)

run: release
	bash scripts/make-config.sh
	mkdir -p db
	./build-release/kestrum config.yaml

build: deps
	cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug
	cmake --build build -j $(JOBS)

asan: deps
	cmake -S . -B build-asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DKESTRUM_SANITIZE=ON
	cmake --build build-asan -j $(JOBS)

test-plain: build
	cd build && ctest --output-on-failure -j $(JOBS)

test-asan: asan
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS)

# The store's tests under ThreadSanitizer: the pool and the summary's
# parallel queries are where threads meet; so do the metrics' counters.
# They run beside a PostgreSQL test server of their own (not through ctest).
test-tsan: deps
	cmake -S . -B build-tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DKESTRUM_TSAN=ON
	cmake --build build-tsan --target db_test util_test metrics_test -j $(JOBS)
	bash scripts/pg-test-server.sh run build-tsan/pg-test sh -ec '\
	  export TSAN_OPTIONS=halt_on_error=1; \
	  ./build-tsan/db_test --gtest_brief=1; \
	  ./build-tsan/util_test --gtest_brief=1; \
	  ./build-tsan/metrics_test --gtest_brief=1'

test: test-plain test-asan test-tsan test-package

clean:
	rm -rf build build-asan build-tsan build-release build-package build-fuzz

# Every fuzz target for FUZZ_SECONDS each (clang 14, libFuzzer, ASan and
# UBSan); fails on any crash, leak, sanitizer report or time-out.
FUZZ_SECONDS ?= 60
fuzz: deps
	cmake -S . -B build-fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-14 -DKESTRUM_FUZZ=ON
	cmake --build build-fuzz --target fuzzers -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/fuzz.sh build-fuzz

# The Debian package from a Release build with Debian's hardening flags.
package: deps
	cmake -S . -B build-package $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release \
		-DCMAKE_CXX_FLAGS="$$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CPPFLAGS) $$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CXXFLAGS)" \
		-DCMAKE_EXE_LINKER_FLAGS="$$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get LDFLAGS)"
	cmake --build build-package --target kestrum kestrum-check kestrum-migrate -j $(JOBS)
	cd build-package && cpack -G DEB

# lintian on the package; as root also installs, upgrades, removes and
# purges it on this machine (CI's throwaway container).
test-package: package
	bash scripts/test-package.sh build-package

# Side-by-side benchmark of the release binary (see bench/run.py; BENCH_SMOKE=1
# for a run of seconds, BENCH_RECORDS=1000000 for the full library;
# BENCH_DB=postgres adds the same rows on PostgreSQL and on two nodes).
bench: release
	bash scripts/install-bench-deps.sh
	cmake --build build-release --target seed seed_files kestrum-check $(if $(filter postgres,$(BENCH_DB)),kestrum-migrate) -j $(JOBS)
	cc -O2 -Wall -Wextra -shared -fPIC -o build-release/sqltrace.so bench/sqltrace.c -ldl -lsqlite3
	python3 bench/run.py
	python3 bench/metrics_overhead.py

# The same harness on a tiny library with the test build, so CI keeps it
# working; it fails only when the harness breaks, never on a timing.
bench-smoke: build
	bash scripts/install-bench-deps.sh
	cc -O2 -Wall -Wextra -shared -fPIC -o build/sqltrace.so bench/sqltrace.c -ldl -lsqlite3
	BENCH_SMOKE=1 BENCH_BUILD=build python3 bench/run.py
	BENCH_SMOKE=1 BENCH_BUILD=build python3 bench/metrics_overhead.py

# The gallery's timeline on a million seeded records, in headless chromium,
# with its figures held (first screen under 1 s, no task over 50 ms).
test-gallery-million: release
	GALLERY_RECORDS=1000000 GALLERY_STRICT=1 KESTRUM_ARTIFACTS=build-release/test-artifacts \
		/usr/bin/python3 tests/e2e/gallery_scale_test.py build-release/kestrum
