// varnel-tool windows plan: a range cut into windows, one runnable
// directory each, and the manifest that names them, written last.

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/window.h"
#include "lib/command_errors.h"
#include "lib/plan_streams.h"
#include "lib/source_list.h"
#include "lib/value_text.h"
#include "lib/window_plan.h"
#include "lib/window_planning.h"
#include "varnel_tool/command.h"
#include "varnel_tool/refusal_text.h"
#include "varnel_tool/windows_command.h"

namespace varnel::commands {

namespace {

using namespace varnel::toolkit;

// Kept as text, not as a double: the default then passes through parseWavelength just as a typed
// value does, and the help of --ratiolg prints the same string.
constexpr const char* kDefaultRatiolg = "2e-6";

// The numbers stay as typed until windowsPlan parses them, so that a refusal can quote the user's
// own words. An empty count or width means that the option was not given.
struct PlanArguments {
  std::string directory;
  std::string list;
  // Holds exactly two entries once parsing succeeds, since --range is required and declared with
  // expected(2); windowsPlan indexes 0 and 1 without a check of its own.
  std::vector<std::string> range;
  std::string count;
  std::string width;
  std::string ratiolg = kDefaultRatiolg;
  bool air = false;
  bool force = false;
};

// Turns the list's name into an absolute path with its symbolic links resolved, so that it means
// the same file from whatever directory it is used. Errors still name the path as the user typed
// it.
std::string canonicalList(const std::string& list) {
  char resolved[PATH_MAX];
  if (::realpath(list.c_str(), resolved) == nullptr)
    throw DataError(list, -1, std::string("cannot open: ") + std::strerror(errno));
  // realpath succeeds for a directory or a device too, so the type needs a test of its own.
  struct stat st {};
  if (::stat(resolved, &st) != 0 || !S_ISREG(st.st_mode)) throw DataError(list, -1, "not a regular file");
  // The resolved path is searched, not the typed one: a link with a plain name may lead through a
  // directory whose name holds a tab.
  if (std::string_view(resolved).find_first_of("\t\n") != std::string_view::npos)
    throw DataError(list, -1, "its path holds a tab or a line end, which the plan's manifest cannot hold: nothing written");
  return resolved;
}

// A plan is made in a new or an empty directory; the space is asked of the
// file system it will be on.
std::string spaceProbe(const std::string& directory) {
  struct stat st {};
  if (::stat(directory.c_str(), &st) != 0) {
    // Only a missing path counts as a new directory; anything else, such as a parent that may not
    // be searched, stops here.
    if (errno != ENOENT) throw DataError(directory, -1, std::string("cannot get the status: ") + std::strerror(errno));
    // Trailing slashes go first, or the parent of "plans/a/" would come out as "plans/a" itself,
    // which does not exist. The size test keeps a lone "/" whole.
    std::string p = directory;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const std::size_t slash = p.rfind('/');
    // Three cases: "a" gives ".", "/a" gives "/", and "plans/a" gives "plans".
    const std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
    if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      throw DataError(parent, -1, "no such directory: a plan is made in a new directory inside one that exists, "
                                  "or in an empty one: nothing written");
    return parent;
  }
  if (!S_ISDIR(st.st_mode)) throw DataError(directory, -1, "is no directory: nothing written");
  DIR* d = ::opendir(directory.c_str());
  if (d == nullptr) throw DataError(directory, -1, std::string("cannot read the directory: ") + std::strerror(errno));
  // The loop reads to the end before anything is decided, because the manifest may come after
  // other entries and its refusal is the more helpful one. Both throws wait until the directory is
  // closed.
  bool plan = false, empty = true;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // Even an empty directory lists these two.
    if (name == "." || name == "..") continue;
    empty = false;
    if (name == kPlanFileName) plan = true;
  }
  ::closedir(d);
  if (plan)
    throw DataError(directory, -1,
                    fmt::format("holds a plan already ({}): nothing written; 'varnel-tool windows check {}' "
                                "tells where it stands",
                                kPlanFileName, directory));
  if (!empty)
    throw DataError(directory, -1,
                    fmt::format("is not empty: a plan is made in a new or an empty directory (a plan stopped while "
                                "it was written leaves window directories without {}: remove them and plan "
                                "again): nothing written",
                                kPlanFileName));
  return directory;
}

// Only 1 takes the singular, so 0 gives "0 windows".
std::string plural(std::int64_t n, const char* one, const char* many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// Checks go from cheap to costly: the arguments, the list and directory, each window's parameters,
// a prediction over the list, then the free space. Every refusal made here throws before
// writePlanDirectory is called, which is what lets the messages promise that nothing was written;
// a new check belongs above that call.
int windowsPlan(const PlanArguments& a) {
  const double A = parseWavelength("--range", a.range[0]), B = parseWavelength("--range", a.range[1]);
  // Tested apart from the infinities so that the message can quote the end at fault, the first one
  // if both are.
  if (std::isnan(A) || std::isnan(B)) throw UsageError("--range: not a number: '" + a.range[std::isnan(A) ? 0 : 1] + "'");
  if (!std::isfinite(A) || !std::isfinite(B))
    throw UsageError(fmt::format("--range {} {}: the ends must be finite", a.range[0], a.range[1]));
  if (A == B) throw UsageError(fmt::format("--range {} {}: an empty range", a.range[0], a.range[1]));
  if (A > B) throw UsageError(fmt::format("--range {} {}: a reversed range (its start above its end)", a.range[0], a.range[1]));
  const double RATIOLG = parseWavelength("--ratiolg", a.ratiolg);
  std::vector<double> edges;
  // The parser forbids both options together and the callback refuses neither, so an empty count
  // means that a width was given.
  if (!a.count.empty()) {
    const auto N = integerOption<std::int64_t>("--count", a.count);
    if (N <= 0) throw UsageError(fmt::format("--count {}: at least one window", a.count));
    // The limit is applied before the edges are built, so a huge N never asks for a huge vector.
    if (N > kMostWindows) throw UsageError(fmt::format("--count {}: at most {} windows", a.count, kMostWindows));
    edges = edgesByCount(A, B, N);
  } else {
    const double W = parseWavelength("--width", a.width);
    // Written as a negation so that NaN fails it along with zero and negative widths.
    if (!(W > 0) || !std::isfinite(W)) throw UsageError(fmt::format("--width {}: not a positive width", a.width));
    edges = edgesByWidth(A, B, W);
    // An empty vector is how edgesByWidth reports too many windows.
    if (edges.empty())
      throw UsageError(fmt::format("--width {}: more than {} windows of {} to {} nm", a.width, kMostWindows,
                                   a.range[0], a.range[1]));
  }
  // Window i, counted from 1, runs from edges[i - 1] to edges[i]. Neighbouring edges can round to
  // one double when the cut is too fine: near 500 nm doubles lie about 5.7e-14 apart, so a range
  // 1e-13 wide cannot make ten windows.
  for (std::size_t i = 1; i < edges.size(); ++i)
    if (!(edges[i - 1] < edges[i]))
      throw UsageError(fmt::format("--range {} {}: window {} would be empty: its ends are the same double", a.range[0],
                                   a.range[1], i));
  const std::int32_t IFVAC = a.air ? 0 : 1;
  const std::string list = canonicalList(a.list);
  // The directory may not exist yet, so the path asked for free space can be its parent.
  const std::string probe = spaceProbe(a.directory);
  // Of the plan's files only the list exists yet: the totals appended to
  // it (>> LIST) would change the list every window reads.
  WindowPlan listOnly;
  listOnly.list = list;
  refuseStreamsIntoPlan(a.directory, listOnly);

  for (std::size_t i = 1; i < edges.size(); ++i)
    if (const int refusal = windowRefusal(edges[i - 1], edges[i], RATIOLG); refusal != 0)
      throw DataError(a.directory, -1,
                      fmt::format("window {} (WLBEG {}, WLEND {}, RATIOLG {}): varnel refuses it and stops with "
                                  "status {} ({}): nothing written",
                                  i, exactDecimal(edges[i - 1]), exactDecimal(edges[i]), exactDecimal(RATIOLG),
                                  refusal, refusalText(refusal)));
  // The whole range is predicted as one window for three uses: to find a failing read, to see
  // whether the range meets the list at all, and as the baseline for the repeated records.
  const WindowPrediction whole = predictWindow(list, WindowRequest{A, B, IFVAC, RATIOLG});
  if (whole.outcome == WindowOutcome::RunFails)
    throw DataError(a.list, -1, fmt::format("a run would fail reading record {} (status {}): nothing written",
                                          whole.failureRecord, whole.failureStatus));
  // A range whose windows and margins all lie beside the list makes a
  // plan of empty windows: no one means that.
  if (whole.outcome == WindowOutcome::AboveList || whole.outcome == WindowOutcome::BelowList) {
    const bool above = whole.outcome == WindowOutcome::AboveList;
    // The prediction may carry no wavelength; the message then prints "?".
    const std::optional<double> end = above ? whole.firstRecordWavelength : whole.lastRecordWavelength;
    throw DataError(a.list, -1,
                    fmt::format("its {} line lies at {} nm ({}), {} {} to {} nm and its 1 nm margin: no part of the "
                                "range lies in the list: nothing written",
                                above ? "first" : "last", end ? exactDecimal(*end) : "?", a.air ? "air" : "vacuum",
                                above ? "above" : "below", a.range[0], a.range[1]));
  }
  const WindowPlan plan = planWindows(list, edges, IFVAC, RATIOLG);
  std::int64_t records = 0, bytes = 0;
  for (const PlannedWindow& w : plan.windows) {
    records += w.records;
    bytes += w.bytes;
  }
  // Records taken by neighbouring windows are summed once per window, so the surplus over a single
  // run is the repetition: windows of 40, 50 and 45 records against 120 for the whole range give
  // 15.
  const std::int64_t once = whole.outcome == WindowOutcome::Lines ? whole.appended : 0;
  // Printed before the space check, so the totals are seen even when the plan is then refused for
  // lack of room.
  fmt::print("{}: {} of {} to {} nm ({}, RATIOLG {}) from {}\n", a.directory,
             plural(static_cast<std::int64_t>(plan.windows.size()), "window", "windows"), exactDecimal(A),
             exactDecimal(B), a.air ? "air" : "vacuum", exactDecimal(RATIOLG), list);
  fmt::print("{}: the windows append {} ({} bytes); {} fall in more than one window (each window takes 1 nm "
             "on either side), against {} for one window of the whole range\n",
             a.directory, plural(records, "record", "records"), bytes, plural(records - once, "record", "records"),
             plural(once, "record", "records"));
  // Totals no one can read are no warning: nothing is written then.
  finishOutput();

  struct statvfs vfs {};
  if (::statvfs(probe.c_str(), &vfs) != 0)
    throw DataError(probe, -1, std::string("cannot get the free space: ") + std::strerror(errno));
  // f_bavail counts the blocks open to ordinary users, in units of f_frsize: 1000 blocks of 4096
  // bytes are 4096000 bytes. Both factors are widened before the product.
  const auto freeBytes = static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
  // Compares only with the bytes the windows will append, not with the directories and small files
  // of the plan itself; an exact fit passes.
  if (freeBytes < bytes) {
    if (!a.force)
      throw DataError(probe, -1,
                      fmt::format("its file system has {} bytes free, fewer than the {} the windows append: nothing "
                                  "written (--force writes the plan all the same)",
                                  freeBytes, bytes));
    note(fmt::format("{}: its file system has {} bytes free, fewer than the {} the windows append (--force)",
                     probe, freeBytes, bytes));
  }
  writePlanDirectory(a.directory, plan);
  fmt::print("{}: wrote {} and {}\n", a.directory, kPlanFileName,
             plural(static_cast<std::int64_t>(plan.windows.size()), "window directory", "window directories"));
  // The plan is on disk by now, so unlike at the first call, a failure here does not mean that
  // nothing was written.
  finishOutput();
  return 0;
}

}  // namespace

// Only registers the options; the work starts in the callback, during parsing, after this function
// has returned. The options are bound to fields of the shared arguments, which the callback's copy
// of the pointer keeps alive, while status is held by reference and must outlive the parse.
void addWindowsPlan(CLI::App& windows, int& status) {
  const auto a = std::make_shared<PlanArguments>();
  CLI::App* cmd = windows.add_subcommand(
      "plan",
      "Cut a range into windows that tile it exactly, each WLBEG the previous WLEND, and write one directory per "
      "window that a plain varnel started in it runs (fort.11 a link to the list, empty fort.12 and fort.14, "
      "the control file fort.93 with NLINES 0), and the manifest windows.plan, last. Prints the records and "
      "bytes the windows append first; refused, with nothing written, when DIR is not empty, the file system "
      "has less free space, the range lies outside the list, or varnel would refuse a window.");
  cmd->add_option("DIR", a->directory, "the plan directory (new, or empty)")->required();
  cmd->add_option("--list", a->list, "the source list every window reads")->type_name("FILE")->required();
  cmd->add_option("--range", a->range, "the range A B (nm)")->type_name("A B")->expected(2)->required();
  CLI::Option* count = cmd->add_option("--count", a->count, "N windows of equal width")->type_name("N");
  CLI::Option* width =
      cmd->add_option("--width", a->width, "windows W nm wide, the last one narrower")->type_name("W");
  // Rules out both options together but not the absence of both, which the callback tests.
  count->excludes(width);
  cmd->add_flag("--air", a->air, "air wavelengths (IFVAC 0; default vacuum, IFVAC 1)");
  cmd->add_option("--ratiolg", a->ratiolg, std::string("the grid step RATIOLG (default ") + kDefaultRatiolg + ")")
      ->type_name("R");
  cmd->add_flag("--force", a->force, "write the plan even when the file system has less free space");
  cmd->callback([a, &status] {
    if (a->count.empty() && a->width.empty()) throw UsageError("windows plan: --count N or --width W is required");
    status = windowsPlan(*a);
  });
}

}  // namespace varnel::commands
