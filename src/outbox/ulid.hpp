// Row ids: ULIDs (48-bit Unix-millisecond time, 80 random bits) in their
// canonical 26-character upper-case Crockford base-32 text.
//
// Ids made by one process are strictly increasing, also within one
// millisecond: a later call takes the previous id's random part plus one
// (moving to the next millisecond on overflow), so rows ordered by id keep the
// order in which they were made.
//
// Threading: `new_ulid` is safe from any thread (one lock for the last id);
// `ulid_text` is pure.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace heathstall::outbox {

inline constexpr std::size_t kUlidLength = 26;

// The canonical text of a time (low 48 bits) and a random part (80 bits, big-endian).
std::string ulid_text(std::uint64_t time_ms, const std::array<std::uint8_t, 10>& random);

// A new id at platform::now_ms(), greater than every id made before by this process.
std::string new_ulid();

}  // namespace heathstall::outbox
