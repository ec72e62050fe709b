// A scratch directory holding the four files of a run under their default
// names, and what the tests of whole runs check about them afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "formats/control_record.h"
#include "lib/control_file.h"
#include "support/diagnostics.h"
#include "support/record_bytes.h"
#include "support/run_harness.h"
#include "support/sparse_list.h"

namespace varnel::testing {

struct RunFiles {
  ScratchDir dir;
  std::string list = dir.file("fort.11");
  std::string lines = dir.file("fort.12");
  std::string spare = dir.file("fort.14");
  std::string control = dir.file("fort.93");

  RunFiles() {
    writeFile(lines, "");
    writeFile(spare, "");
  }
  void writeControl(const ControlRecord& c) const { toolkit::writeControlFile(control, c); }
  // The shared full-size list, linked rather than copied.
  void useSharedList() const {
    ASSERT_EQ(::symlink(sharedListPath().c_str(), list.c_str()), 0);
  }
};

inline ControlRecord controlFor(double wlbeg, double wlend, std::int32_t ifvac,
                                double ratiolg = 2.0e-6) {
  ControlRecord c;
  c.WLBEG = wlbeg;
  c.WLEND = wlend;
  c.IFVAC = ifvac;
  c.RATIOLG = ratiolg;
  c.LINOUT = 7;
  return c;
}

inline std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// An integer right-aligned in ten columns, as the console's I10 fields show
// it (ten asterisks when it needs more); written here with the C library,
// apart from the run's formatter.
inline std::string i10(std::int64_t v) {
  char text[32];
  const int n = std::snprintf(text, sizeof text, "%10lld", static_cast<long long>(v));
  return n > 10 ? std::string(10, '*') : std::string(text);
}

// The expected control file after a run: the old bytes with NLINES and
// LINOUT replaced, one record alone.
inline std::string rewrittenControl(const std::string& before, std::int32_t nlines,
                                    std::int32_t linout) {
  std::string after = before.substr(0, kControlRecordBytes);
  const std::int32_t words[] = {2848};
  std::memcpy(&after[0], words, 4);
  std::memcpy(&after[4], &nlines, 4);
  std::memcpy(&after[4 + 2844], &linout, 4);
  std::memcpy(&after[4 + 2848], words, 4);
  return after;
}

// Record 1 of the small runs' sparse list.
inline const SourceLineRecord kSmallRunFirst{11407565, 5, 5};

// A run whose window holds a few lines at the end of a sparse list: 20 lines
// appended to a line file holding a record "old lines", NLINES 9.
struct SmallRun : RunFiles {
  std::vector<SourceLineRecord> tail;
  SmallRun() {
    for (std::int32_t i = 0; i < 20; ++i) tail.push_back({12429000 + 100 * i, 1, -2});
    tail.push_back({18420681, 3, 3});
    padSoSearchEndsOn(tail, 0);
    writeSparseList(list, kSmallRunFirst, tail);
    writeFile(lines, framedRecord("old lines"));
    ControlRecord c = controlFor(499.0, 499.5, 1);
    c.NLINES = 9;
    writeControl(c);
  }
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> s;
    for (const std::string& p : {lines, spare, control})
      if (fileSize(p) >= 0) s[p] = readFile(p);
    return s;
  }
};

// The bisection lines of a search whose records below `firstAtOrAbove` lie
// under WLMIN and the rest at or above it.
inline std::vector<std::string> expectedSearchLines(std::int32_t firstAtOrAbove) {
  std::vector<std::string> out;
  std::int32_t low = 1, high = 65912356, probe = 0;
  do {
    probe = (low + high) / 2;
    out.push_back(i10(low) + i10(probe) + i10(high));
    (probe < firstAtOrAbove ? low : high) = probe;
  } while (high - low > 1);
  out.push_back(i10(low) + i10(high) + i10(probe));
  out.push_back(i10(probe) + " IS FIRST LINE");
  return out;
}

}  // namespace varnel::testing
