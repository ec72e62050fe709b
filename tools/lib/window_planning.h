// Cutting a range into windows that tile it exactly, the records each
// window's run appends (the run's own search), and the plan directory with
// a runnable directory per window, written so that the manifest appears
// last, once everything it names is on the disk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/window_plan.h"

namespace varnel::toolkit {

// More would make a manifest and a directory tree no one runs.
inline constexpr std::int64_t kMostWindows = 1'000'000;
// A last window narrower than this (nm) is folded into the one before it.
inline constexpr double kNarrowestLastWindow = 1e-9;

// The N + 1 edges A + (B - A) i / N, the first A and the last B exactly.
std::vector<double> edgesByCount(double A, double B, std::int64_t N);
// A + i W while below B, then B; a last window narrower than
// kNarrowestLastWindow is folded into the previous one. Empty when that
// would make more than kMostWindows windows.
std::vector<double> edgesByWidth(double A, double B, double W);

// "w0001": the number padded to at least four digits, more for a plan
// with more than 9999 windows.
std::string windowDirectoryName(std::int64_t number, std::int64_t windows);

// The windows between the edges, each with the records and bytes its run
// appends (predictWindow on `list`, which must be absolute). Throws
// DataError when the list cannot be read or a run of a window would stop
// on it (a list too short or torn).
WindowPlan planWindows(const std::string& list, const std::vector<double>& edges, std::int32_t IFVAC,
                       double RATIOLG);

// Creates `directory` (or fills it when it exists empty): one directory per
// window with fort.11 a link to the list, empty fort.12 and fort.14, the
// control file fort.93 (NLINES 0, LINOUT 1) and an empty window lock; all
// of it flushed to disk, then the manifest. A failure removes what was
// made and throws DataError.
void writePlanDirectory(const std::string& directory, const WindowPlan& plan);

}  // namespace varnel::toolkit
