#include "runtime/routine_names.h"

#include <cxxabi.h>

#include <cstdlib>

namespace varnel {
namespace {

bool endsWith(const char* s, std::size_t n, std::string_view suffix) {
  return n >= suffix.size() && std::memcmp(s + n - suffix.size(), suffix.data(), suffix.size()) == 0;
}

// "ret ns::name<T>(args) const [clone .cold]" -> "ns::name<T>", then without
// the leading "varnel::" and anonymous namespaces, which only take up room.
// Plain loops over characters: this runs once per routine of the executable.
std::string_view plainRoutineName(const char* s, std::size_t n) {
  for (bool again = true; again;) {
    again = false;
    if (n > 0 && s[n - 1] == ']') {
      for (std::size_t i = n; i-- > 0;) {
        if (s[i] == '[') {
          if (i > 0 && s[i - 1] == ' ') {  // " [clone .cold]"
            n = i - 1;
            again = true;
          }
          break;
        }
      }
    }
    for (std::string_view q : {" const", " volatile", " &&", " &", " noexcept"}) {
      if (endsWith(s, n, q)) {
        n -= q.size();
        again = true;
      }
    }
  }
  if (n > 0 && s[n - 1] == ')') {
    int depth = 0;
    for (std::size_t i = n; i-- > 0;) {
      if (s[i] == ')') {
        ++depth;
      } else if (s[i] == '(' && --depth == 0) {
        n = i;
        break;
      }
    }
  }
  // A template function's return type comes before its name.
  std::size_t begin = 0;
  int depth = 0;
  for (std::size_t i = n; i-- > 0;) {
    char c = s[i];
    if (c == '>' || c == ')') {
      ++depth;
    } else if ((c == '<' || c == '(') && depth > 0) {
      --depth;
    } else if (c == ' ' && depth == 0) {
      // The blank in "operator new" or "operator<< <T>" is part of the name.
      std::size_t token = i;
      while (token > 0 && s[token - 1] != ' ' && s[token - 1] != ':') --token;
      if (i - token < 8 || std::memcmp(s + token, "operator", 8) != 0) {
        begin = i + 1;
        break;
      }
    }
  }
  std::string_view name(s + begin, n - begin);
  for (bool again = true; again;) {
    again = false;
    for (std::string_view prefix : {"varnel::", "(anonymous namespace)::"}) {
      if (name.size() >= prefix.size() && std::memcmp(name.data(), prefix.data(), prefix.size()) == 0) {
        name.remove_prefix(prefix.size());
        again = true;
      }
    }
  }
  return name;
}

// Removes "[abi:cxx11]" and the like in place, also from the middle of a
// name ("name[abi:cxx11]<int>"); returns the new length.
std::size_t withoutAbiTags(char* s) {
  std::size_t to = 0;
  for (std::size_t from = 0; s[from] != '\0';) {
    if (std::strncmp(s + from, "[abi:", 5) == 0) {
      const char* close = std::strchr(s + from, ']');
      if (close != nullptr) {
        from = static_cast<std::size_t>(close - s) + 1;
        continue;
      }
    }
    s[to++] = s[from++];
  }
  s[to] = '\0';
  return to;
}

}  // namespace

// The start of a routine's name, as far as the field shows it, read straight
// from the mangled name for its common shapes: "_Z" ["L"] ["N" qualifiers]
// components ["E"], a component being "St", <length><identifier> or a
// constructor or destructor code. False for what needs the demangler:
// template arguments, substitutions, operators, local entities, unless the
// field is full before them. The demangler costs microseconds per name,
// most of it on the parameter lists that the field never shows. Allocation-
// free, so it serves the library names at report time too.
bool readPlainMangledName(std::string_view mangled, ShortName& out) {
  // Raw characters and no helpers: this runs for every routine, also in
  // unoptimised builds.
  const char* m = mangled.data();
  const std::size_t n = mangled.size();
  std::size_t size = 0;
  auto append = [&out, &size](const char* text, std::size_t length) {
    if (length > kNameWidth - size) length = kNameWidth - size;
    std::memcpy(out.text + size, text, length);
    size += length;
  };
  // <length><identifier>, also for ABI tags; 0 when malformed.
  auto sourceName = [m, n](std::size_t& p) -> std::size_t {
    std::size_t length = 0;
    while (p < n && m[p] >= '0' && m[p] <= '9' && length <= n) length = length * 10 + static_cast<std::size_t>(m[p++] - '0');
    return length <= n - p ? length : 0;
  };

  std::size_t p = 2;
  if (p < n && m[p] == 'L') ++p;
  const bool nested = p < n && m[p] == 'N';
  if (nested) {
    ++p;
    while (p < n && (m[p] == 'K' || m[p] == 'V' || m[p] == 'r' || m[p] == 'R' || m[p] == 'O')) ++p;
  }
  const char* last = nullptr;
  std::size_t lastLength = 0;
  bool separator = false;
  while (size < kNameWidth) {
    if (p >= n) {
      if (nested || size == 0) return false;
      break;
    }
    const char c = m[p];
    if (c == 'L' && nested && p + 1 < n && m[p + 1] >= '1' && m[p + 1] <= '9') {  // internal linkage
      ++p;
      continue;
    }
    if (c == 'S' && p + 1 < n && m[p + 1] == 't' && size == 0) {
      append("std::", 5);
      p += 2;
      continue;
    }
    if (c >= '1' && c <= '9') {
      const std::size_t length = sourceName(p);
      if (length == 0) return false;
      last = m + p;
      lastLength = length;
      p += length;
      // ABI tags ("B5cxx11") only tell library versions apart.
      while (p + 1 < n && m[p] == 'B' && m[p + 1] >= '1' && m[p + 1] <= '9') {
        ++p;
        const std::size_t tag = sourceName(p);
        if (tag == 0) return false;
        p += tag;
      }
      const bool anonymous = lastLength == 12 && std::memcmp(last, "_GLOBAL__N_1", 12) == 0;
      if (!nested) {
        append(last, lastLength);
        if (size < kNameWidth && p < n && m[p] == 'I') return false;
        break;
      }
      const bool another = p < n && ((m[p] >= '1' && m[p] <= '9') || m[p] == 'L');
      if (size == 0 && another && (anonymous || (lastLength == 6 && std::memcmp(last, "varnel", 6) == 0))) continue;
      if (separator) append("::", 2);
      if (anonymous) {
        append("(anonymous namespace)", 21);
      } else {
        append(last, lastLength);
      }
      separator = true;
      continue;
    }
    if (nested && (c == 'C' || c == 'D') && p + 1 < n && m[p + 1] >= '0' && m[p + 1] <= '5' && last != nullptr) {
      if (separator) append("::", 2);
      if (c == 'D') append("~", 1);
      append(last, lastLength);
      p += 2;
      continue;
    }
    if (nested && c == 'E' && size > 0) break;
    return false;
  }
  out.length = static_cast<std::uint8_t>(size);
  return true;
}

Demangler::~Demangler() { std::free(out); }

void Demangler::plainName(std::string_view mangled, ShortName& name) {
  if (mangled.size() < 3 || mangled[0] != '_' || mangled[1] != 'Z' || !readPlainMangledName(mangled, name)) {
    int status = 0;
    // The full demangler only for the run's own routines: the C++ runtime
    // linked into the program brings thousands of template names whose
    // demangling would cost milliseconds at every start.
    const bool own = mangled.find("6varnel") != std::string_view::npos;
    char* result = own && mangled.substr(0, 2) == "_Z"
                       ? abi::__cxa_demangle(mangled.data(), out, &outSize, &status)
                       : nullptr;
    if (result != nullptr && status == 0) {
      out = result;  // the buffer may have grown
      name.assign(plainRoutineName(out, withoutAbiTags(out)));
    } else {
      name.assign(mangled);
    }
  }
}

}  // namespace varnel
