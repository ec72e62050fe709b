#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "app/run.h"
#include "app/version.h"
#include "runtime/file_io.h"

namespace {

constexpr std::string_view kUsage =
    "Usage: varnel [--help | -h | --version]\n"
    "\n"
    "Appends one wavelength window of a binary spectral line list, as 40-byte\n"
    "records on a logarithmic grid, to an existing line file. A run takes no\n"
    "arguments and asks nothing; it works on the files of four units, which\n"
    "must all exist:\n"
    "  unit 11  fort.11  source line list, 65,912,356 records of 8 bytes; read only\n"
    "  unit 12  fort.12  line file; the window's records are appended at its end\n"
    "  unit 14  fort.14  spare file; opened, never written\n"
    "  unit 93  fort.93  control file: window WLBEG..WLEND, grid step RATIOLG,\n"
    "                    IFVAC, line count NLINES; rewritten at the end\n"
    "Console lines go to standard output, diagnostics to standard error.\n"
    "\n"
    "Environment:\n"
    "  FORT11 FORT12 FORT14 FORT93  the file of that unit instead of fort.N\n"
    "  FOR_PRINT   a file for the search lines instead of standard output\n"
    "  FORT6       a file for the start record and summary lines instead\n"
    "  FORT0       a file to which diagnostics are appended instead\n"
    "  VARNEL_BUFFER  write appended records in blocks of this size (4M, 512K)\n"
    "  VARNEL_WRITER_THREAD=0     with VARNEL_BUFFER: no second thread\n"
    "  VARNEL_NO_PROGRESS         no progress line on a terminal\n"
    "  VARNEL_NO_SIGNAL_HANDLERS  1: signals keep their default actions\n"
    "\n"
    "--help, -h and --version print and exit 0 without touching any file;\n"
    "other arguments are ignored. Exit status: 0 when done, otherwise the\n"
    "diagnostic's number (EXIT STATUS in the manual).\n"
    "Manual: man varnel; the user's guide and file-formats.md are in share/doc/varnel.\n";

constexpr std::string_view kVersion = "varnel " VARNEL_VERSION "\n";

// The text for the first of --help, -h, --version among the arguments, or
// empty when there is none and the run goes ahead.
std::string_view requestedText(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return kUsage;
    if (arg == "--version") return kVersion;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // Answered before anything of the run: no handler, no unit, no file.
  if (const std::string_view text = requestedText(argc, argv); !text.empty()) {
    if (varnel::writeFully(STDOUT_FILENO, text).error == 0) return 0;
    const int err = errno;
    const std::string_view intro = "varnel: cannot write to standard output: ";
    varnel::writeFully(STDERR_FILENO, intro);
    varnel::writeFully(STDERR_FILENO, std::strerror(err));
    varnel::writeFully(STDERR_FILENO, "\n");
    return 38;
  }
  varnel::run();
}
