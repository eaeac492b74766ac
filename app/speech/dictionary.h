#pragma once
// The personal dictionary in the running application: compiled at start and
// after every change on the blocking pool, so that a dictation only matches
// (a change that nobody announced is compiled by the dictation that meets it:
// slower, never wrong).

#include <memory>
#include <string>
#include <string_view>

namespace orvane {

class App;

// Starts the correction observer that suggests dictionary entries; without
// it the run goes on, learning nothing (logged, E-START-04).
void start_dictionary_suggestions(const std::shared_ptr<App>& app);

// Compiles the stored entries on the blocking pool unless they are compiled.
void prepare_dictionary(App& app);

// After the stored entries changed: compiles them ahead of the next dictation
// and sends "dictionary-updated" with the dictionary as stored now.
void dictionary_changed(App& app);

// The stored dictionary (with the built-ins) applied to `text`.
std::string apply_user_dictionary(App& app, std::string_view text);

}  // namespace orvane
