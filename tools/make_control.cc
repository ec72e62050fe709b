// make-control: writes a control file holding one record built from named
// values; items not named are zero. A build-tree helper for the tests and
// the demo: the work is varnel-tool control set's (lib/control_file.h),
// except that an existing file is replaced, not edited: the new file is
// written under a temporary name, flushed and renamed over it.
//
//   make-control --out FILE NAME=VALUE...
//
// NAME is one of NLINES LENGTH IFVAC IFNLTE N19 TURBV IFPRED WLBEG WLEND
// RESOLU RATIO RATIOLG CUTOFF LINOUT, or DECKJ[i] with i from 1 to 693.
// Exit status 0, 2 for a usage error (one line on stderr), 1 when the file
// cannot be written.

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "lib/command_errors.h"
#include "lib/control_file.h"

int main(int argc, char** argv) {
  using namespace varnel::toolkit;
  try {
    std::string out;
    std::vector<std::string> assignments;
    for (int i = 1; i < argc; ++i) {
      const std::string_view arg = argv[i];
      if (arg == "--out") {
        if (i + 1 >= argc) throw UsageError("--out: missing value");
        out = argv[++i];
      } else if (arg.substr(0, 2) == "--") {
        throw UsageError("unknown option '" + std::string(arg) + "'");
      } else {
        assignments.emplace_back(arg);
      }
    }
    if (out.empty()) throw UsageError("--out FILE is required");
    makeControlFile(out, assignments);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "make-control: %s\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make-control: %s\n", e.what());
    return 1;
  }
  return 0;
}
