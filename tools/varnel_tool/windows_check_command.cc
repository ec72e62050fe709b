// varnel-tool windows check: every window of a plan judged as `lines check
// --control` judges it, against the plan's prediction, and the totals.

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/line_count_verdict.h"
#include "lib/list_fingerprint.h"
#include "lib/plan_streams.h"
#include "lib/value_text.h"
#include "lib/window_plan.h"
#include "lib/window_state.h"
#include "varnel_tool/command.h"
#include "varnel_tool/windows_command.h"

namespace varnel::commands {

namespace {

using namespace varnel::toolkit;

// Besides the statuses of `lines check --control`: windows that `windows
// run` finishes (not begun, or stopped part way with what trim cuts).
constexpr int kWindowsUnfinished = kLinesMore;

// Only 1 takes the singular: 0 gives "0 windows".
std::string count(std::int64_t n, const char* one, const char* many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// Each judgement reads a whole line file: a few threads read them side by
// side, and the results are printed in the plan's order.
std::vector<WindowState> judgeAll(const std::string& directory, const WindowPlan& plan) {
  // Sized before any thread starts, and never resized while they run. Each thread writes only the
  // elements whose index it drew, so no lock is needed.
  std::vector<WindowState> states(plan.windows.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // fetch_add hands each index to one thread only. A thread stops at its first index past the
    // end, so 3 windows and 2 threads leave the counter at 5.
    for (std::size_t i; (i = next.fetch_add(1)) < states.size();)
      states[i] = judgeWindow(directory, plan, plan.windows[i]);
  };
  constexpr unsigned kMostThreads = 4;
  // hardware_concurrency may return 0 when the number is unknown, hence the floor of 1. Ten
  // windows on 8 cores give 4 threads, and one window gives 1.
  const unsigned threads = std::min<unsigned>({kMostThreads, std::max(1u, std::thread::hardware_concurrency()),
                                               static_cast<unsigned>(states.size())});
  std::vector<std::thread> helpers;
  // Starts at 1 because the calling thread does its share too: 4 threads mean 3 helpers. An empty
  // plan starts none.
  for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
  // The helpers use states and next by reference, so they must all have ended before this function
  // returns.
  for (std::thread& h : helpers) h.join();
  return states;
}

int windowsCheck(const std::string& directory) {
  const WindowPlan plan = readPlan(directory);
  // Comes before the judging and before the first line is printed.
  refuseStreamsIntoPlan(directory, plan);
  std::vector<WindowState> states = judgeAll(directory, plan);
  // Complete windows keep their lines; none still to run may take them
  // from another list.
  if (const std::string listFault = listChangedSincePlan(plan); !listFault.empty())
    for (WindowState& s : states)
      if (s.stage == WindowStage::NotBegun || s.stage == WindowStage::Interrupted) {
        // Only windows still to run are changed; complete, busy and failed ones keep their stage.
        // This turns the final status from unfinished into a problem, since running them would no
        // longer follow the plan.
        s.stage = WindowStage::Failed;
        s.reason = listFault;
      }
  // planned adds up every window, while records and bytes cover the complete ones only, so the
  // summary can set one against the other.
  std::int64_t complete = 0, notBegun = 0, interrupted = 0, busy = 0, failed = 0;
  std::int64_t records = 0, bytes = 0, planned = 0;
  for (std::size_t i = 0; i < plan.windows.size(); ++i) {
    const PlannedWindow& w = plan.windows[i];
    const WindowState& s = states[i];
    planned += w.records;
    switch (s.stage) {
      // A complete window prints no line of its own and shows only in the totals.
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
  // The complete count is always given, even when 0; the other stages appear only when they occur,
  // as in "5 windows: 3 complete, 2 not begun".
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
  finishOutput();
  // The gravest stage decides: one failed window outweighs any number of busy ones, and a busy one
  // outweighs those not begun or interrupted.
  if (failed > 0) return kLinesProblem;
  if (busy > 0) return kLinesProvisional;
  if (notBegun + interrupted > 0) return kWindowsUnfinished;
  return kLinesEqual;
}

}  // namespace

void addWindowsCheck(CLI::App& windows, int& status) {
  // Shared with the callback, which runs after this function has returned and needs the directory
  // to be still there.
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
