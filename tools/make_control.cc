// make-control: writes a control file holding one record built from named
// values; items not named are zero.
//
//   make-control --out FILE NAME=VALUE...
//
// NAME is one of NLINES LENGTH IFVAC IFNLTE N19 TURBV IFPRED WLBEG WLEND
// RESOLU RATIO RATIOLG CUTOFF LINOUT, or DECKJ[i] with i from 1 to 693.
// Exit status 0, 2 for a usage error (one line on stderr), 1 when the file
// cannot be written.

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "lib/control_file.h"

int main(int argc, char** argv) {
  using namespace varnel::toolkit;
  varnel::ControlRecord record;
  std::string out;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string_view arg = argv[i];
      if (arg == "--out") {
        if (i + 1 >= argc) throw std::invalid_argument("--out: missing value");
        out = argv[++i];
      } else if (arg.substr(0, 2) == "--") {
        throw std::invalid_argument("unknown option '" + std::string(arg) + "'");
      } else {
        assignControlItem(record, arg);
      }
    }
    if (out.empty()) throw std::invalid_argument("--out FILE is required");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make-control: %s\n", e.what());
    return 2;
  }
  try {
    writeControlFile(out, record);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make-control: %s\n", e.what());
    return 1;
  }
  return 0;
}
