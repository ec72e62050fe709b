#include "varnel_tool/refusal_text.h"

#include <string_view>

#include "runtime/messages.h"

namespace varnel::commands {

std::string refusalText(int status) {
  const DiagnosticMessage* m = findMessage(status);
  std::string_view text = m != nullptr ? m->text : "";
  constexpr std::string_view kSubject = "control record ", kWhere = ", unit %d, file %s";
  if (text.starts_with(kSubject)) text.remove_prefix(kSubject.size());
  if (text.ends_with(kWhere)) text.remove_suffix(kWhere.size());
  return std::string(text);
}

}  // namespace varnel::commands
