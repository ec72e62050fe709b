// The fault shim's log of a run (VARNEL_FAULT_COUNT), read back: one entry
// per wrapped call, in the order the calls returned.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace varnel::testing {

// A sanitizer build leaves the shim out.
inline bool shimBuilt() { return std::string(VARNEL_FAULT_SHIM).size() > 0; }

struct ShimCall {
  long n = 0;  // 0 for a call outside the shim's numbering (the second thread's writes)
  std::string name;
  int fd = -1;
  std::string detail;  // the path of an open, the byte count of a transfer, ...
};

inline std::vector<ShimCall> shimCalls(const std::string& log) {
  std::vector<ShimCall> calls;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string n;
    ShimCall c;
    fields >> n >> c.name >> c.fd >> c.detail;
    c.n = n == "-" ? 0 : std::stol(n);
    calls.push_back(c);
  }
  return calls;
}

// Only the numbered calls.
inline std::vector<ShimCall> numberedShimCalls(const std::string& log) {
  std::vector<ShimCall> calls;
  for (const ShimCall& c : shimCalls(log))
    if (c.n != 0) calls.push_back(c);
  return calls;
}

}  // namespace varnel::testing
