// The file a unit reaches by its name: FORTn or "fort.n", a name the
// environment gives a console unit, "~/" and the working directory.
#pragma once

#include <string>
#include <string_view>

namespace varnel {

// "~/" expanded with HOME and the working directory put in front of a
// relative name, so that a later change of directory or HOME cannot move a
// unit to another file. False, `name` the value as given, when "~/" has no
// HOME to take: the name would reach a file at the root instead. Not checked
// for length.
bool absoluteFileName(std::string_view raw, std::string& name);

// FORTn without the blanks around it, else "fort.n", made absolute. False as
// for absoluteFileName. Not checked for length; reports nothing.
bool findUnitFileName(int unit, std::string& name);

// `raw` made absolute for `unit`; fails with 43 when too long, or for "~/"
// while HOME is unset or empty (the name as given).
std::string checkedFileName(int unit, std::string_view raw);

// The file name of a unit opened without a name: FORTn, else "fort.n", "~/"
// expanded with HOME, made absolute. Fails with 43 as checkedFileName.
std::string unitFileName(int unit);

}  // namespace varnel
