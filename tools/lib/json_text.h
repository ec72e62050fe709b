// The little JSON varnel-tool prints: strings, the exact reals of
// the files, and flat objects on one line.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnel::toolkit {

std::string jsonString(std::string_view s);

// The exact decimal as a number where JSON has one, a string for
// infinities and NaNs; negative zero keeps its sign as -0.0.
std::string jsonReal(float v);
std::string jsonReal(double v);

// [a, b, c] of values already in JSON.
std::string jsonList(const std::vector<std::string>& values);

// {"name": value, ...} on one line, in the order the fields were added.
struct JsonObject {
  std::vector<std::pair<std::string, std::string>> fields;

  JsonObject& add(std::string_view name, std::string value) {
    fields.emplace_back(std::string(name), std::move(value));
    return *this;
  }
  std::string text() const;
};

}  // namespace varnel::toolkit
