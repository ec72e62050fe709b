// varnel-tool windows check: every window of a plan judged as `lines check
// --control` judges it, against the plan's prediction, and the totals.

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>

#include "lib/line_count_verdict.h"
#include "lib/value_text.h"
#include "lib/window_plan.h"
#include "lib/window_state.h"
#include "varnel_tool/windows_command.h"

namespace varnel::commands {

namespace {

using namespace varnel::toolkit;

// Besides the statuses of `lines check --control`: windows that `windows
// run` finishes (not begun, or stopped part way with what trim cuts).
constexpr int kWindowsUnfinished = kLinesMore;

std::string count(std::int64_t n, const char* one, const char* many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

int windowsCheck(const std::string& directory) {
  const WindowPlan plan = readPlan(directory);
  std::int64_t complete = 0, notBegun = 0, interrupted = 0, busy = 0, failed = 0;
  std::int64_t records = 0, bytes = 0, planned = 0;
  for (const PlannedWindow& w : plan.windows) {
    planned += w.records;
    const WindowState s = judgeWindow(directory, plan, w);
    switch (s.stage) {
      case WindowStage::Complete:
        ++complete;
        records += w.records;
        bytes += w.bytes;
        continue;
      case WindowStage::NotBegun:
        ++notBegun;
        fmt::print("{}: window {}: not begun\n", w.directory, w.number);
        continue;
      case WindowStage::Interrupted:
        ++interrupted;
        fmt::print("{}: window {}: interrupted: {} bytes past the count, the start of the window as a run that "
                   "stopped leaves them ('varnel-tool windows run' cuts them and runs the window)\n",
                   w.directory, w.number, s.trimBytes);
        continue;
      case WindowStage::Busy:
        ++busy;
        fmt::print("{}: window {}: busy: {}: it may be running now, so this result is provisional\n", w.directory,
                   w.number, s.reason);
        continue;
      case WindowStage::Failed:
        ++failed;
        fmt::print("{}: window {}: failed: {}\n", w.directory, w.number, s.reason);
        continue;
    }
  }
  std::string summary = fmt::format("{}: {}: {} complete", directory,
                                    count(static_cast<std::int64_t>(plan.windows.size()), "window", "windows"),
                                    complete);
  if (notBegun > 0) summary += fmt::format(", {} not begun", notBegun);
  if (interrupted > 0) summary += fmt::format(", {} interrupted", interrupted);
  if (busy > 0) summary += fmt::format(", {} busy", busy);
  if (failed > 0) summary += fmt::format(", {} failed", failed);
  summary += fmt::format("; the complete windows hold {} ({} bytes) of the {} planned; the windows tile {} to {} nm",
                         count(records, "record", "records"), bytes, planned, exactDecimal(plan.rangeBegin),
                         exactDecimal(plan.rangeEnd));
  fmt::print("{}\n", summary);
  if (failed > 0) return kLinesProblem;
  if (busy > 0) return kLinesProvisional;
  if (notBegun + interrupted > 0) return kWindowsUnfinished;
  return kLinesEqual;
}

}  // namespace

void addWindowsCheck(CLI::App& windows, int& status) {
  const auto directory = std::make_shared<std::string>();
  CLI::App* cmd = windows.add_subcommand(
      "check",
      "Judge every window of a plan as 'lines check --control' judges its files: complete when the line file "
      "holds exactly the records its control file counts, as many as the plan predicts, after a run ended in "
      "it. Checks that the manifest's windows tile the range. Status 0 every window complete, 3 windows that "
      "'windows run' finishes (not begun, or stopped part way), 6 a window held by a run (provisional), 1 a "
      "window failed or the plan is damaged.");
  cmd->add_option("DIR", *directory, "the plan directory")->required();
  cmd->callback([directory, &status] { status = windowsCheck(*directory); });
}

}  // namespace varnel::commands
