/*
 * Connects the running application to its personal dictionary. Compiling the stored entries runs
 * on the blocking pool through a weak reference, so a task that outlives the App does nothing.
 * Applying reads the entries from the settings on every call, and dictionary_changed queues the
 * compile before it sends the update.
 */
#include "app/speech/dictionary.h"

#include "app/app.h"
#include "app/correction/service.h"
#include "app/ui/window.h"
#include "ov-core/dictionary.h"
#include "ov-core/log.h"

namespace orvane {
namespace {

constexpr std::string_view kTarget = "orvane_lib::dictionary";

}  // namespace

void start_dictionary_suggestions(const std::shared_ptr<App>& app) {
  if (!correction::start_correction_observer(app)) {
    // The application runs on, learning nothing.
    ov::core::log::warn(kTarget, "Dictionary suggestions unavailable this session [E-START-04]");
  }
}

void prepare_dictionary(App& app) {
  app.runtime->spawn_blocking([weak = app.weak_from_this()] {
    if (auto locked = weak.lock()) locked->dictionary->prepare(locked->settings_store->dictionary_config().entries);
  });
}

void dictionary_changed(App& app) {
  prepare_dictionary(app);
  emit_dictionary_updated(app);
}

std::string apply_user_dictionary(App& app, std::string_view text) {
  return app.dictionary->apply(app.settings_store->dictionary_config().entries, text);
}

}  // namespace orvane
