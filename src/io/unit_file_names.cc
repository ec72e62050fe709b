/*
 * Turns a unit number into a file path. The environment or a default gives a raw name, and
 * absoluteFileName resolves it. checkedFileName then adds the length limit and reports failures,
 * whereas findUnitFileName just returns what absoluteFileName says.
 */
#include "io/unit_file_names.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "runtime/failure.h"
#include "runtime/file_names.h"

namespace varnel {

namespace {

// FORTn's value as the name of unit n, else the name a unit has without one.
std::string givenUnitFileName(int unit) {
  char var[32];
  std::snprintf(var, sizeof var, "FORT%d", unit);
  if (const char* value = std::getenv(var)) return std::string(trimBlanks(value));
  char def[32];
  std::snprintf(def, sizeof def, "fort.%d", unit);
  return def;
}

}  // namespace

bool absoluteFileName(std::string_view raw, std::string& name) {
  name = std::string(raw);
  if (name.size() >= 2 && name[0] == '~' && name[1] == '/') {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return false;
    // substr(1) drops only the tilde, so HOME "/h" and "~/a" give "/h/a".
    name = std::string(home) + name.substr(1);
  }
  if (name.empty() || name[0] != '/') {
    char cwd[kMaxFileName + 1];
    if (::getcwd(cwd, sizeof cwd) != nullptr) {
      std::string dir(cwd);
      // The root directory already ends in a slash: "/" and "a.bin" give "/a.bin", while "/w"
      // needs one added for "/w/a.bin".
      if (dir.empty() || dir.back() != '/') dir += '/';
      name = dir + name;
    }
  }
  return true;
}

bool findUnitFileName(int unit, std::string& name) {
  return absoluteFileName(givenUnitFileName(unit), name);
}

std::string checkedFileName(int unit, std::string_view raw) {
  std::string name;
  if (!absoluteFileName(raw, name) || name.size() > kMaxFileName) reportFailure(kFileNameError, unit, name, 0);
  return name;
}

std::string unitFileName(int unit) { return checkedFileName(unit, givenUnitFileName(unit)); }

}  // namespace varnel
