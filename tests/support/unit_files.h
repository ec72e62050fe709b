// Scratch files and unit attachments for the record-container tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "io/units.h"
#include "support/run_harness.h"

namespace varnel::testing {

using Bytes = std::vector<unsigned char>;

inline Bytes le32(std::int32_t v) {
  // Shifting an unsigned value gives the same bytes on any host and keeps the two's complement of
  // a negative one: -2 becomes FE FF FF FF.
  auto u = static_cast<std::uint32_t>(v);
  return {static_cast<unsigned char>(u), static_cast<unsigned char>(u >> 8),
          static_cast<unsigned char>(u >> 16), static_cast<unsigned char>(u >> 24)};
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Bytes count up from `first` and wrap after 255, so filled(3) is 1, 2, 3 and a shifted or lost
// byte shows in a comparison.
inline Bytes filled(std::size_t n, unsigned char first = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(first + i);
  return b;
}

// A record as the container frames it: length, body, length.
inline Bytes framed(const Bytes& body) {
  auto n = static_cast<std::int32_t>(body.size());
  return cat({le32(n), body, le32(n)});
}

// Gives each test its own scratch directory and undoes the process-wide state, the open units and
// the FORT variables, that would otherwise reach the next test.
class UnitFileTest : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so scratch_ still exists while the units are closed.
  void TearDown() override {
    (void)closeAllUnits();
    resetUnitsForTesting();
    for (int unit : attached_) {
      std::string var = "FORT" + std::to_string(unit);
      ::unsetenv(var.c_str());
    }
  }

  // Writes `bytes` to a file in the scratch directory and attaches `unit` to it.
  std::string attach(int unit, const Bytes& bytes, const std::string& name = "") {
    std::string path = dir_ + "/" + (name.empty() ? "unit" + std::to_string(unit) : name);
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the unit can be opened.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    std::string var = "FORT" + std::to_string(unit);
    ::setenv(var.c_str(), path.c_str(), 1);
    attached_.push_back(unit);
    return path;
  }

  // A file that cannot be opened gives an empty result, just as an empty file does.
  static Bytes contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

  ScratchDir scratch_;
  // Initialized from scratch_, so it must stay declared after it.
  const std::string dir_ = scratch_.path();
  std::vector<int> attached_;
};

}  // namespace varnel::testing
