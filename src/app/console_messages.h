// The lines the run prints on its console units, one function per line.
#pragma once

#include <cstdint>

namespace varnel {

// Start-record search, on the default output unit.
void printFirstRecordLine(double wl);
void printLastRecordLine(std::int32_t record, double wl);
void printProbeLine(std::int32_t low, std::int32_t probe, std::int32_t high);
void printSearchResultLine(std::int32_t low, std::int32_t high, std::int32_t probe);

// Start record, first appended line and summary, on unit 6.
void printStartRecordLine(std::int32_t istart);
void printFirstLineWavelength(double wl);
void printCountLine(std::int32_t nnew);
void printLastWavelengthLine(double wl);
void printTotalLine(std::int32_t nlines);

}  // namespace varnel
