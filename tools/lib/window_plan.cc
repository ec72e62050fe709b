// The manifest of a plan: a text file of tab-separated fields, so that a
// shell, awk or Python reads it as easily as the tool. Reals are written as
// the shortest decimal that reads back as the same double, so that a reader
// gets the very values the windows' control files hold.

#include "lib/window_plan.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <iterator>
#include <optional>
#include <string_view>

#include "formats/packed_line.h"
#include "lib/command_errors.h"
#include "lib/file_access.h"
#include "lib/value_text.h"

namespace varnel::toolkit {

namespace {

// Ends in a blank because the version follows at once: the first line of a manifest reads "#
// varnel windows plan 1".
constexpr std::string_view kMagic = "# varnel windows plan ";
constexpr int kVersion = 1;
// The column names, kColumns, the row format in planText and the indices f[0] to f[7] in readPlan
// describe one layout and must change together.
constexpr std::string_view kHeader = "window\tWLBEG\tWLEND\tIFVAC\tRATIOLG\trecords\tbytes\tdirectory";
constexpr std::size_t kColumns = 8;
// Far beyond any real plan; keeps a wrong file from being read whole.
constexpr std::int64_t kLargestManifest = std::int64_t{1} << 30;

// Empty fields are kept, so n tabs give n + 1 fields, and an empty line gives one empty field. The
// results are views into the caller's text and live only as long as it does.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0;;) {
    const std::size_t tab = line.find('\t', at);
    out.push_back(line.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at));
    if (tab == std::string_view::npos) return out;
    at = tab + 1;
  }
}

// Carries the path and the current line number, so that a fault found deep in a field still names
// its place. readPlan moves `line` on as it reads and sets it by hand for faults that belong to
// another line.
struct Reader {
  std::string path;
  std::int64_t line = 0;

  [[noreturn]] void fault(const std::string& what) const {
    throw DataError(path, -1, fmt::format("line {}: {}", line, what));
  }
  double real(std::string_view text, std::string_view name) const {
    // parseReal accepts "inf" and "nan", hence the separate test for a finite value.
    double v = 0;
    if (parseReal(text, v) != ParseResult::Ok || !std::isfinite(v))
      fault(fmt::format("{} '{}' is no finite number", name, text));
    return v;
  }
  template <typename T>
  T integer(std::string_view text, std::string_view name) const {
    T v{};
    if (parseInteger(text, v) != ParseResult::Ok) fault(fmt::format("{} '{}' is no integer in range", name, text));
    return v;
  }
};

// Keeps a window's directory directly below the plan's: a name with a slash, or "..", could lead
// out of it once joined to the plan's path.
bool plainDirectoryName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace

std::string planText(const WindowPlan& plan) {
  fmt::memory_buffer out;
  fmt::format_to(std::back_inserter(out), "{}{}\nlist\t{}{}{}\nrange\t{}\t{}\n{}\n", kMagic, kVersion, plan.list,
                 plan.listFingerprint.empty() ? "" : "\t", plan.listFingerprint, exactDecimal(plan.rangeBegin),
                 exactDecimal(plan.rangeEnd), kHeader);
  for (const PlannedWindow& w : plan.windows)
    fmt::format_to(std::back_inserter(out), "{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", w.number, exactDecimal(w.WLBEG),
                   exactDecimal(w.WLEND), w.IFVAC, exactDecimal(w.RATIOLG), w.records, w.bytes, w.directory);
  return fmt::to_string(out);
}

// `placed` tells the caller whether this plan's manifest stands under its final name, even when an
// exception leaves the function. It is not touched when the write before the commit throws or when
// another manifest was already there, so the caller must initialise it.
void writePlan(const std::string& planDirectory, const WindowPlan& plan, bool* placed) {
  const std::string text = planText(plan);
  PendingFile file(planDirectory + "/" + kPlanFileName, 0644);
  file.write(text.data(), text.size());
  bool committed = false;
  try {
    committed = file.commit(PendingFile::Placement::OnlyIfAbsent);
  } catch (const DataError&) {
    // The temporary name is gone once the manifest has its own.
    if (placed != nullptr) *placed = file.path.empty();
    throw;
  }
  // Two plans made at once into one directory: the first one stays.
  if (!committed)
    throw DataError(planDirectory + "/" + kPlanFileName, -1, "appeared while the plan was written: nothing replaced");
  if (placed != nullptr) *placed = true;
}

WindowPlan readPlan(const std::string& planDirectory) {
  // The two slips of a hand that names something inside the plan: the
  // manifest itself, or a window's directory.
  struct stat st {};
  if (::stat(planDirectory.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    throw DataError(planDirectory, -1,
                    fmt::format("is no directory: a plan is named by its directory, the one that holds {}",
                                kPlanFileName));
  // The order of the two stats matters: errno must come from the manifest's. Only ENOENT proves
  // the manifest absent; with another error the code goes on and tries to open it.
  if (const std::string lock = planDirectory + "/" + kWindowLockName, manifest = planDirectory + "/" + kPlanFileName;
      ::stat(lock.c_str(), &st) == 0 && ::stat(manifest.c_str(), &st) != 0 && errno == ENOENT)
    throw DataError(planDirectory, -1,
                    fmt::format("is a window of a plan ({} in it, no {}): name the plan's directory, the one above it",
                                kWindowLockName, kPlanFileName));
  Reader r{planDirectory + "/" + kPlanFileName};
  const ReadOnlyFile file(r.path);
  if (!file.regular) throw DataError(r.path, -1, "is no regular file");
  // Checked before the string below is allocated at the file's full size.
  if (file.size > kLargestManifest) throw DataError(r.path, -1, "is too large for a plan's manifest");
  std::string text(static_cast<std::size_t>(file.size), '\0');
  if (file.readAt(0, text.data(), text.size()) != text.size())
    throw DataError(r.path, -1, "changed its size while it was read");
  // A file of another kind is named as such, not by what its bytes lack.
  if (std::string_view(text).substr(0, kMagic.size()) != kMagic) {
    r.line = 1;
    r.fault("not a plan of windows: it does not begin with '# varnel windows plan'");
  }
  // back() is valid since the text begins with kMagic and so is not empty. The final newline also
  // guarantees that nextLine finds a line end whenever text remains.
  if (text.back() != '\n') {
    r.line = std::count(text.begin(), text.end(), '\n') + 1;
    r.fault("the last line has no line end: the file is cut short");
  }

  WindowPlan plan;
  std::string_view rest = text;
  // Yields views into `text` and counts each line. nullopt means the end of the file, which an
  // empty line, returned as an empty view, does not.
  auto nextLine = [&]() -> std::optional<std::string_view> {
    if (rest.empty()) return std::nullopt;
    const std::size_t end = rest.find('\n');
    const std::string_view l = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    ++r.line;
    // Else shown in the faults below as a field that ends out of sight
    // ("version '1' ...; this tool reads version 1").
    if (!l.empty() && l.back() == '\r')
      r.fault("the line ends in a carriage return before its line feed (as an editor that writes CR LF leaves it): "
              "a plan's lines end in a line feed alone");
    return l;
  };
  // For lines that must exist. At the end of the file the count is moved on by one, so that the
  // fault names the line where the text is wanting.
  auto required = [&](std::string_view what) {
    const auto l = nextLine();
    if (!l) {
      ++r.line;
      r.fault(fmt::format("the file ends where {} should be", what));
    }
    return *l;
  };

  const std::string_view magic = required("the format's name");
  if (magic.substr(0, kMagic.size()) != kMagic) r.fault("not a plan of windows: it does not begin with '# varnel windows plan'");
  // Compared as text, so "01" or a trailing blank is refused as well.
  if (const std::string_view version = magic.substr(kMagic.size()); version != std::to_string(kVersion))
    r.fault(fmt::format("version '{}' of the plan's format; this tool reads version {}", version, kVersion));

  std::vector<std::string_view> f = fields(required("the list"));
  // Two fields are a list line without a fingerprint, which planText writes when it has none;
  // plan.listFingerprint then stays empty.
  if ((f.size() != 2 && f.size() != 3) || f[0] != "list")
    r.fault("expected 'list', the list's path and its fingerprint");
  if (f[1].empty() || f[1][0] != '/') r.fault(fmt::format("the list '{}' is no absolute path", f[1]));
  plan.list = std::string(f[1]);
  if (f.size() == 3) {
    if (f[2].size() != 16 || f[2].find_first_not_of("0123456789abcdef") != std::string_view::npos)
      r.fault(fmt::format("the list's fingerprint '{}' is not 16 hexadecimal digits", f[2]));
    plan.listFingerprint = std::string(f[2]);
  }

  f = fields(required("the range"));
  if (f.size() != 3 || f[0] != "range") r.fault("expected 'range' and its two ends");
  plan.rangeBegin = r.real(f[1], "the range's start");
  plan.rangeEnd = r.real(f[2], "the range's end");
  if (!(plan.rangeBegin < plan.rangeEnd)) r.fault("the range's start does not lie below its end");

  // An exact match fixes the order of the columns, on which the indices below rely.
  if (required("the column header") != kHeader) r.fault(fmt::format("expected the column header '{}'", kHeader));

  while (const auto l = nextLine()) {
    f = fields(*l);
    // Must precede any use of f[1] to f[7]. A blank line among the windows fails here too, with
    // one field.
    if (f.size() != kColumns) r.fault(fmt::format("{} fields, not {}", f.size(), kColumns));
    PlannedWindow w;
    w.number = r.integer<std::int64_t>(f[0], "the window number");
    // Windows are numbered from 1 without gaps, so a deleted, doubled or reordered row shows at
    // once.
    const std::int64_t expected = static_cast<std::int64_t>(plan.windows.size()) + 1;
    if (w.number != expected) r.fault(fmt::format("window {} where window {} should be", w.number, expected));
    w.WLBEG = r.real(f[1], "WLBEG");
    w.WLEND = r.real(f[2], "WLEND");
    const double previousEnd = plan.windows.empty() ? plan.rangeBegin : plan.windows.back().WLEND;
    // Exact comparison of doubles is right here, because exactDecimal's text reads back to the
    // same value. For a range of 100 to 300, a first window of 100 to 200 obliges the second to
    // begin at 200; 200.1 would leave a gap and 199.9 an overlap.
    if (w.WLBEG != previousEnd)
      r.fault(fmt::format("WLBEG {} is not the {} {}: the windows do not tile the range", f[1],
                          plan.windows.empty() ? "range's start" : "previous window's WLEND",
                          exactDecimal(previousEnd)));
    if (!(w.WLBEG < w.WLEND)) r.fault(fmt::format("WLEND {} does not lie above WLBEG {}", f[2], f[1]));
    w.IFVAC = r.integer<std::int32_t>(f[3], "IFVAC");
    if (w.IFVAC != 0 && w.IFVAC != 1) r.fault(fmt::format("IFVAC {} is neither 0 (air) nor 1 (vacuum)", f[3]));
    w.RATIOLG = r.real(f[4], "RATIOLG");
    w.records = r.integer<std::int64_t>(f[5], "records");
    w.bytes = r.integer<std::int64_t>(f[6], "bytes");
    if (w.records < 0) r.fault(fmt::format("a negative number of records, {}", f[5]));
    // The limit is tested first, so the product is formed only for at most 2^31 records and cannot
    // overflow; exactly 2^31 still passes.
    if (w.records > (std::int64_t{1} << 31) || w.bytes != w.records * static_cast<std::int64_t>(kPackedRecordBytes))
      r.fault(fmt::format("{} bytes are not those of {} records of {} bytes", f[6], f[5], kPackedRecordBytes));
    if (!plainDirectoryName(f[7])) r.fault(fmt::format("'{}' is no directory name within the plan", f[7]));
    w.directory = std::string(f[7]);
    plan.windows.push_back(std::move(w));
  }
  if (plan.windows.empty()) {
    r.line = 5;
    r.fault("the plan holds no window");
  }
  // Closes the chain: the first window starts at the range's start and each later one at its
  // predecessor's end, so only the last end remains to be compared.
  if (plan.windows.back().WLEND != plan.rangeEnd) {
    r.line = 4 + static_cast<std::int64_t>(plan.windows.size());
    r.fault(fmt::format("the last window ends at {}, not at the range's end {}: the windows do not tile the range",
                        exactDecimal(plan.windows.back().WLEND), exactDecimal(plan.rangeEnd)));
  }
  return plan;
}

}  // namespace varnel::toolkit
