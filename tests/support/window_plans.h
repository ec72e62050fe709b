// Plans of windows made by the real `varnel-tool windows plan` on the
// shared list, and varnel run in one of their windows.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/window_plan.h"
#include "support/run_harness.h"

namespace varnel::testing {

struct MadePlan {
  ScratchDir scratch;
  std::string path = scratch.file("plan");
  toolkit::WindowPlan plan;
  RunResult made;

  std::string window(std::size_t number, const std::string& file) const {
    return path + "/" + plan.windows.at(number - 1).directory + "/" + file;
  }
  const toolkit::PlannedWindow& planned(std::size_t number) const { return plan.windows.at(number - 1); }
};

// `windows plan` with the shared list and `args` after it; the manifest
// read back when it succeeded.
inline void makePlan(MadePlan& p, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"windows", "plan", p.path, "--list", sharedListPath()};
  all.insert(all.end(), args.begin(), args.end());
  p.made = runTool("varnel-tool", all);
  if (p.made.exitStatus == 0) p.plan = toolkit::readPlan(p.path);
}

// varnel started in window `number`, as a runner starts it (buffered).
inline RunResult runWindow(const MadePlan& p, std::size_t number, const RunOptions& options = {},
                           const EnvVars& env = {{"VARNEL_NO_PROGRESS", "1"}, {"VARNEL_BUFFER", "4M"}}) {
  return runProgram(varnelPath(), p.path + "/" + p.planned(number).directory, env, options);
}

}  // namespace varnel::testing
