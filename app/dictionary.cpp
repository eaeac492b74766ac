/*
 * Keeps the user dictionary in step with the settings: preparation runs as a blocking task on the
 * current entries, and apply reads the entries at call time.
 */
#include "app/dictionary.h"

#include "app/app.h"
#include "app/window.h"
#include "ov-core/dictionary.h"

namespace orvane {

void prepare_dictionary(App& app) {
  // Captured weakly, so a late task does nothing once the App is gone.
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
