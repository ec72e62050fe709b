/*
 * Prints the run's console lines by pairing a constant item list with the values handed to
 * writeFormatted. Literals take no value, so the braces hold just the numbers, in item order.
 * Nothing is kept between calls, so the lines appear in the order the callers ask for them.
 */
#include "app/console_messages.h"

#include "io/formatted_output.h"
#include "io/units.h"

namespace varnel {
namespace {

constexpr int kSummaryUnit = 6;

// The record number 1 belongs to the text: the first record is always record 1.
constexpr FormatItem kFirstRecordLine[] = {literal(" FIRST LINE IS        1"), literal("   WL"),
                                           fixedField(12, 4)};
// The blank after IS and the width of 9 end the record number in column 23, under the 1 of the
// first-record line.
constexpr FormatItem kLastRecordLine[] = {literal(" LAST LINE IS "), intField(9), literal("   WL"),
                                          fixedField(12, 4)};
// One item takes three integers and no labels, so argument order alone tells them apart.
constexpr FormatItem kThreeRecords[] = {intField(10, 3)};
constexpr FormatItem kStartRecordLine[] = {intField(10), literal(" IS FIRST LINE")};
constexpr FormatItem kWavelengthLine[] = {fixedField(12, 4)};
constexpr FormatItem kCountLine[] = {intField(10), literal(" IS LAST LINE")};
constexpr FormatItem kTotalLine[] = {intField(10), literal(" LINES WRITTEN ON TAPE 12")};

}  // namespace

void printFirstRecordLine(double wl) {
  writeFormatted(kDefaultOutputUnit, kFirstRecordLine, {wl});
}

void printLastRecordLine(std::int32_t record, double wl) {
  writeFormatted(kDefaultOutputUnit, kLastRecordLine, {record, wl});
}

void printProbeLine(std::int32_t low, std::int32_t probe, std::int32_t high) {
  writeFormatted(kDefaultOutputUnit, kThreeRecords, {low, probe, high});
}

// The probe comes last here, not between the bounds as in printProbeLine.
void printSearchResultLine(std::int32_t low, std::int32_t high, std::int32_t probe) {
  writeFormatted(kDefaultOutputUnit, kThreeRecords, {low, high, probe});
}

void printStartRecordLine(std::int32_t istart) {
  writeFormatted(kSummaryUnit, kStartRecordLine, {istart});
}

// The conversion loop calls this while its count is still 0, with the first appended line.
void printFirstLineWavelength(double wl) { writeFormatted(kSummaryUnit, kWavelengthLine, {wl}); }

void printCountLine(std::int32_t nnew) { writeFormatted(kSummaryUnit, kCountLine, {nnew}); }

void printLastWavelengthLine(double wl) { writeFormatted(kSummaryUnit, kWavelengthLine, {wl}); }

void printTotalLine(std::int32_t nlines) { writeFormatted(kSummaryUnit, kTotalLine, {nlines}); }

}  // namespace varnel
