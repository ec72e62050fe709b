// varnel-tool control: show and set the items of a control file.

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "formats/control_record.h"
#include "formats/little_endian.h"
#include "lib/command_errors.h"
#include "lib/control_file.h"
#include "lib/json_text.h"
#include "lib/value_text.h"
#include "app/window.h"
#include "varnel_tool/command.h"
#include "varnel_tool/refusal_text.h"
#include "varnel_tool/shown.h"

namespace varnel::commands {

namespace {

using namespace varnel::toolkit;

// An element of the control body by the kind its item has in the layout.
Shown shownElement(ItemKind kind, const unsigned char* bytes) {
  // There is no default case, so a compiler can warn when ItemKind gains an enumerator. A kind
  // outside the three falls through to a value-initialised Shown.
  switch (kind) {
    case ItemKind::Int32: return shown(loadLe<std::int32_t>(bytes));
    case ItemKind::Real32: return shown(loadLe<float>(bytes));
    case ItemKind::Real64: return shown(loadLe<double>(bytes));
  }
  return {};
}

// Collects what is odd about the file without refusing it. The offsets follow the record's layout:
// a 4-byte length word, the body, then a 4-byte length word again. With a body of 2848 bytes the
// trailing word is at 4 + 2848 = 2852 and anything after the record starts at 8 + 2848 = 2856. The
// length is widened to 64 bits before the addition, so one near the 32-bit maximum cannot
// overflow.
std::vector<std::string> controlNotes(const ControlFileContent& c) {
  std::vector<std::string> notes;
  if (c.bodyBytes > static_cast<std::int32_t>(kControlBodyBytes))
    notes.push_back(fmt::format(
        "body of {} bytes: varnel reads the first 2848 and its rewrite drops the rest", c.bodyBytes));
  if (c.trailingWord != c.bodyBytes)
    notes.push_back(
        fmt::format("offset {}: trailing length word {} differs from the leading word {} "
                    "(varnel does not compare them)",
                    4 + std::int64_t{c.bodyBytes}, c.trailingWord, c.bodyBytes));
  if (c.bytesAfterRecord > 0)
    notes.push_back(
        fmt::format("offset {}: {} bytes follow the record: varnel ignores them and its rewrite "
                    "removes them",
                    8 + std::int64_t{c.bodyBytes}, c.bytesAfterRecord));
  return notes;
}

// The whole text is built in memory and written at the end, so an exception from loading or
// formatting leaves standard output empty. Notes go inside the object with --json and to standard
// error otherwise, which keeps the text output free of lines that are not items.
int controlShow(const std::string& path, bool full, bool json) {
  const ControlFileContent c = loadControlFile(path);
  const std::vector<std::string> notes = controlNotes(c);

  fmt::memory_buffer out;
  // Doubled braces are how fmt writes a single one. The two objects opened here stay open until
  // the notes are appended after the loop.
  if (json) append(out, "{{\n  \"file\": {},\n  \"body_bytes\": {},\n  \"items\": {{\n", jsonString(path), c.bodyBytes);
  bool firstItem = true;
  for (const ControlItem& item : kControlItems) {
    // The comma goes before every item but the first, so the last one has none after it, as JSON
    // demands.
    if (json) append(out, "{}    \"{}\": ", firstItem ? "" : ",\n", item.name);
    firstItem = false;
    if (!item.isArray()) {
      // Offsets in the layout count from the start of the body, not of the file, which has the
      // leading length word before it.
      const Shown v = shownElement(item.kind, c.body + item.offset);
      if (json)
        append(out, "{}", v.json);
      else
        append(out, "{}={}\n", item.name, v.text);
      continue;
    }
    // An array: all of it with --full, else how many are zero and the others.
    std::vector<Shown> values;
    std::vector<std::size_t> nonzero;
    for (std::size_t j = 0; j < item.count; ++j) {
      const unsigned char* at = c.body + item.offset + j * item.elementWidth();
      values.push_back(shownElement(item.kind, at));
      // Zero is judged by the bytes, not by the value: a real -0 has its sign bit set, so it is
      // listed among the others instead of vanishing into the count of zeros.
      if (std::any_of(at, at + item.elementWidth(), [](unsigned char b) { return b != 0; })) nonzero.push_back(j);
    }
    const std::size_t zero = item.count - nonzero.size();
    if (json) {
      std::vector<std::string> listed;
      // The JSON shape of an array item depends on --full: a plain list of all elements with it,
      // an object of count, zero and other without it.
      if (full) {
        for (const Shown& v : values) listed.push_back(v.json);
        append(out, "{}", jsonList(listed));
      } else {
        JsonObject other;
        // The keys count from 1, as the index in DECKJ[i] does for set, while nonzero holds
        // indices from 0: index 4 is listed under "5".
        for (std::size_t j : nonzero) other.add(std::to_string(j + 1), values[j].json);
        append(out, "{}", JsonObject{}
                              .add("count", std::to_string(item.count))
                              .add("zero", std::to_string(zero))
                              .add("other", other.text())
                              .text());
      }
    } else if (full) {
      // One NAME[i]=value line per element, the form that set takes as an assignment.
      for (std::size_t j = 0; j < item.count; ++j) append(out, "{}[{}]={}\n", item.name, j + 1, values[j].text);
    } else if (zero == item.count) {
      append(out, "{}: {} values, all 0\n", item.name, item.count);
    } else {
      // With 693 values of which 10 are not zero, this prints "683 of them 0;", then the first 8
      // of the others, then "and 2 more".
      append(out, "{}: {} values, {} of them 0;", item.name, item.count, zero);
      constexpr std::size_t kListed = 8;
      const std::size_t listed = std::min(kListed, nonzero.size());
      for (std::size_t k = 0; k < listed; ++k)
        append(out, " {}[{}]={}", item.name, nonzero[k] + 1, values[nonzero[k]].text);
      if (nonzero.size() > listed) append(out, " and {} more (--full lists all)", nonzero.size() - listed);
      append(out, "\n");
    }
  }
  if (json) {
    std::vector<std::string> quoted;
    for (const std::string& n : notes) quoted.push_back(jsonString(n));
    append(out, "\n  }},\n  \"notes\": {}\n}}\n", jsonList(quoted));
  }
  // Written by its size, because a memory_buffer does not end in a null character.
  std::fwrite(out.data(), 1, out.size(), stdout);
  // Comes after the fwrite, since note flushes standard output first and the notes thus follow the
  // items they speak of.
  if (!json)
    for (const std::string& n : notes) note(path + ": " + n);
  return 0;
}

// What varnel will make of the window items that the assignments name, by
// the run's own rules, each judged apart from the items not
// named: a file may be filled in over several commands.
std::vector<std::string> windowWarnings(const ControlRecord& r, const std::vector<std::string>& assignments) {
  // Compares the text before the first '='. An assignment without one is compared whole, since
  // substr accepts npos as a length, and "DECKJ[3]=1" yields "DECKJ[3]", which matches none of the
  // window items.
  auto named = [&](std::string_view item) {
    return std::any_of(assignments.begin(), assignments.end(), [&](const std::string& a) {
      return std::string_view(a).substr(0, a.find('=')) == item;
    });
  };
  const bool wlbeg = named("WLBEG"), wlend = named("WLEND"), ratiolg = named("RATIOLG");
  const std::string WLBEG = exactDecimal(r.WLBEG), WLEND = exactDecimal(r.WLEND),
                    RATIOLG = exactDecimal(r.RATIOLG);
  std::vector<std::string> warnings;
  auto refused = [&](const std::string& what, int status) {
    warnings.push_back(fmt::format("{}: varnel refuses it and stops with status {} ({})", what, status,
                                   refusalText(status)));
  };
  // A refusal of 0 means the value is accepted; any other number is the status varnel stops with.
  const int start = windowStartRefusal(r.WLBEG), step = gridStepRefusal(r.RATIOLG);
  if (wlbeg && start != 0) refused("WLBEG=" + WLBEG, start);
  if (ratiolg && step != 0) refused("RATIOLG=" + RATIOLG, step);
  // The pair is judged only when each value passes alone, so one bad value is not reported twice.
  // It also keeps a file being filled in quiet: with WLBEG named and RATIOLG still 0, step is not
  // 0 and the pair is left alone. Naming either of the two is enough, the other then coming from
  // the record.
  if (int index = start == 0 && step == 0 ? gridIndexRefusal(r.WLBEG, r.RATIOLG) : 0; (wlbeg || ratiolg) && index != 0)
    refused("WLBEG=" + WLBEG + " with RATIOLG=" + RATIOLG, index);
  if (int end = windowEndRefusal(r.WLEND); wlend && end != 0) refused("WLEND=" + WLEND, end);
  // The order of the two ends only when both are named and WLEND is not 0:
  // a file filled in over several commands, or copied from one that was,
  // holds WLEND 0 until the window end is set.
  if (wlbeg && wlend && r.WLEND != 0.0 && r.WLEND < r.WLBEG)
    warnings.push_back(fmt::format("WLEND={} lies below WLBEG={}: a reversed window (the run stops at the first "
                                   "line above WLEND + 1)",
                                   WLEND, WLBEG));
  return warnings;
}

int controlSet(const std::string& path, const std::vector<std::string>& assignments, bool force) {
  std::vector<std::string> warnings;
  // The callback has a veto: its exception leaves setControlItems before the change is made, which
  // is what "nothing changed" in the message relies on. The warnings are kept outside the lambda
  // so that they outlive it, and they are printed only once the call has returned, hence only for
  // a change that went through.
  setControlItems(path, assignments, [&](const ControlRecord& r) {
    warnings = windowWarnings(r, assignments);
    if (!warnings.empty() && !force) {
      std::string all;
      // All warnings are joined into one message, since only one exception can be thrown and the
      // user should see every reason at once.
      for (const std::string& w : warnings) all += (all.empty() ? "" : "; ") + w;
      throw DataError(path, -1, all + "; nothing changed (--force writes it all the same)");
    }
  });
  for (const std::string& w : warnings) fmt::print(stderr, "varnel-tool: warning: {}: {}\n", path, w);
  return 0;
}

// Where the parser puts the options of both show and set. They can share file because the group
// lets exactly one of them run.
struct ControlArguments {
  std::string file;
  bool full = false;
  bool json = false;
  bool force = false;
  std::vector<std::string> assignments;
};

}  // namespace

void addControlCommand(CLI::App& app, int& status) {
  // CLI11 keeps references to these fields and fills them while parsing, after this function has
  // returned. The callbacks hold shared ownership, so the fields live as long as the commands do.
  const auto a = std::make_shared<ControlArguments>();
  CLI::App* control = addCommandGroup(app, "control", "Show or write a control file (unit 93).");
  CLI::App* controlShowCmd = control->add_subcommand(
      "show", "Print the 15 items of the control record, reals as their shortest exact decimals.");
  controlShowCmd->add_option("FILE", a->file, "the control file")->required();
  controlShowCmd->add_flag("--full", a->full,
                           "list all 693 DECKJ values (the output is then valid input for set)");
  controlShowCmd->add_flag("--json", a->json, "print one JSON object");
  // Runs during the parse and writes through the reference, so the caller's status must outlive
  // the app's parsing.
  controlShowCmd->callback([a, &status] { status = controlShow(a->file, a->full, a->json); });

  CLI::App* controlSetCmd = control->add_subcommand(
      "set",
      "Create the control file, fill an empty one, or change the named items of its record and keep "
      "every other byte. An edit or a fill is made under the lock a varnel run takes, so it is refused "
      "while a run or another varnel-tool command holds the file and a run starting meanwhile fails "
      "instead of reading it; the edited file, like a new one, replaces the old one whole (temporary file "
      "with its permissions, owner and group, flush, rename, flush of the directory), or is written in "
      "place, in one write flushed to disk, where a new file cannot stand for it (other hard links, a "
      "directory that takes no new file).");
  // Positional arguments are filled in the order they are added: FILE has to come before the
  // assignments, which take all the words that remain.
  controlSetCmd
      ->add_option("FILE", a->file,
                   "the control file (created when missing, filled when empty; items not named are then 0)")
      ->required();
  controlSetCmd
      ->add_option(
          "NAME=VALUE", a->assignments,
          "NLINES LENGTH IFVAC IFNLTE N19 TURBV IFPRED WLBEG WLEND RESOLU RATIO RATIOLG CUTOFF LINOUT, "
          "or DECKJ[i] (i from 1 to 693); reals also as nan(0xP), snan(0xP), inf, -0 or hexadecimal")
      ->required();
  controlSetCmd->add_flag("--force", a->force,
                          "write values varnel refuses (WLBEG or RATIOLG not positive, WLEND NaN, a grid start "
                          "beyond the 32-bit range) or a reversed window, with a warning");
  controlSetCmd->callback([a, &status] { status = controlSet(a->file, a->assignments, a->force); });
}

}  // namespace varnel::commands
