/*
 * Looks a status up and returns its message's subject, with a fallback when none is found.
 */
#include "varnel_tool/refusal_text.h"

#include "runtime/messages.h"

namespace varnel::commands {

std::string refusalText(int status) {
  const DiagnosticMessage* m = findMessage(status);
  return m != nullptr ? m->subject : "";
}

}  // namespace varnel::commands
