# make test  - installs what is missing, configures, builds and runs the whole test suite
# make demo  - builds and runs the demo
# make test SANITIZE=address,undefined  - the same suite in its own sanitizer build folder
# make test SANITIZE=thread  - the same suite under ThreadSanitizer, in build-tsan

SANITIZE ?=
JOBS ?= $(shell nproc)

ifeq ($(strip $(SANITIZE)),)
BUILD_DIR ?= build
CMAKE_FLAGS ?=
else ifeq ($(strip $(SANITIZE)),thread)
# Its own folder: the thread sanitizer cannot share objects with the address sanitizer.
BUILD_DIR ?= build-tsan
CMAKE_FLAGS ?= -DTARVO_SANITIZE=thread
else
BUILD_DIR ?= build-sanitize
CMAKE_FLAGS ?= -DTARVO_SANITIZE=$(SANITIZE)
endif

.PHONY: all deps configure build test demo format clean

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

demo: build
	@bash scripts/demo.sh $(BUILD_DIR)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build build-sanitize build-tsan
