# Front door. `make run` and `make test` install what is missing, build, then run or test.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps configure build run test bench sanitize
deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	mkdir -p -m 0700 $(BUILD)/user-data
	$(BUILD)/dist/Orvane.InputHost --user-data $(BUILD)/user-data

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

bench: build
	cmake --build $(BUILD) --target bench

# The whole suite again with address and undefined-behaviour sanitizers, in a build of its own.
sanitize: deps
	cmake -S . -B $(BUILD)-sanitize -G Ninja -DNIVOLA_SANITIZE=ON
	cmake --build $(BUILD)-sanitize -j $(JOBS)
	# LeakSanitizer: the font and text libraries keep caches for the life of the process.
	LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp ctest --test-dir $(BUILD)-sanitize --output-on-failure -j $(JOBS) -E '^fuzz_'
