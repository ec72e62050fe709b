#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "app/run.h"
#include "app/version.h"
#include "runtime/file_io.h"

// Where the installation puts the guide, and the same relative to the
// installed program, so that a tree installed under another prefix (or
// unpacked from the package) names its own guide. The fallbacks serve a
// compile without the build's definitions.
#ifndef VARNEL_DOCDIR
#define VARNEL_DOCDIR "/usr/local/share/doc/varnel"
#endif
#ifndef VARNEL_DOCDIR_FROM_BINDIR
#define VARNEL_DOCDIR_FROM_BINDIR "../share/doc/varnel"
#endif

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
    "any other argument is refused with status 2 and runs nothing. Exit status:\n"
    "0 when done, otherwise the diagnostic's number (EXIT STATUS in the manual).\n";

constexpr std::string_view kVersion = "varnel " VARNEL_VERSION "\n";

// The directory of the guide: beside the program's own installation when
// the guide is there, else where the build installs it.
std::string guideDirectory() {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return VARNEL_DOCDIR;
  std::string dir(self, static_cast<std::size_t>(n));
  dir.erase(dir.rfind('/'));
  // Lexically, as the installation lays the two directories out.
  std::string_view rest = VARNEL_DOCDIR_FROM_BINDIR;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part == "..") {
      const std::size_t up = dir.rfind('/');
      dir.erase(up == std::string::npos ? 0 : up);
    } else if (!part.empty() && part != ".") {
      dir += '/';
      dir += part;
    }
  }
  if (dir.empty() || ::access((dir + "/user-guide.md").c_str(), F_OK) != 0) return VARNEL_DOCDIR;
  return dir;
}

std::string usageText() {
  const std::string docs = guideDirectory();
  return std::string(kUsage) + "Manual: man varnel; the user's guide: " + docs +
         "/user-guide.md,\nevery file's layout: " + docs + "/file-formats.md\n";
}

bool isHelp(std::string_view arg) { return arg == "--help" || arg == "-h"; }
bool isVersion(std::string_view arg) { return arg == "--version"; }

}  // namespace

int main(int argc, char** argv) {
  // Answered before anything of the run: no handler, no unit, no file. An
  // argument of no meaning is refused before any other is answered: a
  // typo never runs the job, nor hides behind a --help.
  for (int i = 1; i < argc; ++i)
    if (!isHelp(argv[i]) && !isVersion(argv[i])) varnel::refuseArgument(argv[i]);
  if (argc > 1) {
    const std::string text = isHelp(argv[1]) ? usageText() : std::string(kVersion);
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
