// Reproducible content for the files of a test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace brantlow::test {

// `size` bytes of every value in a pseudo-random order, the same for the
// same seed: octet transfers carry them as they are, netascii ones meet CR,
// LF and NUL among them. Different seeds give different files.
std::string pattern(size_t size, uint32_t seed = 7);

}  // namespace brantlow::test
