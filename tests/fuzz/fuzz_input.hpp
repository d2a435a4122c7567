// The input of one fuzzing run as text, and the checks every target shares.
//
// Each target here is a libFuzzer entry point (LLVMFuzzerTestOneInput). Built
// with clang and HS_FUZZ_ENGINE=libfuzzer they are fuzzers; otherwise each is
// linked with replay_main.cpp and runs the files it is given once each (the
// seeds under corpus/, as a ctest), which any compiler can build.
//
// Threading: one run at a time, on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace heathstall::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A broken promise of the code under test: stop here, so the fuzzer keeps the input.
inline void require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace heathstall::fuzz
