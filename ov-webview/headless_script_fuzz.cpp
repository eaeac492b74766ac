// A headless script file (--headless-script) scripts the backend's answers.
// Whatever the document, the reader answers a script or why not, and only an
// object whose known members all have their types is a script: the answers,
// failures and theme it reads are exactly those it names.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ov-core/json.h"
#include "ov-core/fuzz.h"
#include "ov-webview/headless.h"

using ov::core::fuzz::fuzz_expect;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ov::webview;
  namespace json = ov::core::json;
  const auto document = json::parse_document(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!document) return 0;
  const auto script = read_headless_script(*document);
  if (!script) {
    fuzz_expect(!script.error().empty());
    return 0;
  }
  fuzz_expect(document->is_object());
  const auto* load = json::member(*document, "autoPageLoad");
  fuzz_expect(load ? script->auto_page_load == json::bool_member(*document, "autoPageLoad") && load->is_boolean()
                   : !script->auto_page_load);

  const auto* answers = json::member(*document, "dialogAnswers");
  fuzz_expect(answers ? answers->is_array() && answers->size() == script->dialog_answers.size()
                      : script->dialog_answers.empty());
  for (size_t i = 0; i < script->dialog_answers.size(); ++i) {
    fuzz_expect((*answers)[i].is_boolean() && (*answers)[i].get<bool>() == script->dialog_answers[i]);
  }

  const auto* failures = json::member(*document, "failures");
  fuzz_expect(failures ? failures->is_object() && failures->size() == script->failures.size()
                       : script->failures.empty());
  for (const auto& [op, text] : script->failures)
    fuzz_expect(json::string_member(*failures, op) && *json::string_member(*failures, op) == text);

  const auto* theme = json::string_member(*document, "systemTheme");
  if (!script->system_theme) {
    fuzz_expect(!json::member(*document, "systemTheme"));
  } else {
    fuzz_expect(theme && *theme == (*script->system_theme == Theme::Dark ? "dark" : "light"));
  }
  return 0;
}
