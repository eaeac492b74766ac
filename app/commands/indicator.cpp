// The indicator page's commands: readiness, paint reports, clickable regions,
// the magic-format diff and dismissal, the insertion-failure action, the
// cancel button, the dictionary suggestion card and the answers to the
// wrong-language prompt. None waits for
// the indicator: what concerns it is posted to its thread and the command
// answers null at once.

#include "app/indicator/indicator.h"

#include "app/commands/registry.h"
#include "app/correction/service.h"
#include "app/speech/dictionary.h"
#include "app/recording/controller.h"
#include "app/recording/processor/language.h"
#include "app/account/sync/prefs_sync.h"
#include "app/ui/window.h"

namespace orvane::commands {
namespace {

// Null when the app has no recording controller or it is of another type; every caller then skips
// its controller work but still answers null.
std::shared_ptr<recording::RecordingController> controller_of(App& app) {
  return std::dynamic_pointer_cast<recording::RecordingController>(app.recording_controller.get());
}

// sessionId may be absent, but language must be a non-empty string; without a controller nothing
// is spawned and the answer is still null.
CommandResult language_confirm_select(App& app, const Json& args) {
  auto session = optional_arg<std::string>("language_confirm_select", args, "sessionId");
  if (!session) return std::unexpected(session.error());
  auto language = required_arg<std::string>("language_confirm_select", args, "language");
  if (!language) return std::unexpected(language.error());
  // Refused before any work starts, so the prompt handler never receives an empty language.
  if (language->empty()) return std::unexpected("Missing language");
  // Answered at once; the page learns the outcome from what the indicator shows next.
  if (auto controller = controller_of(app)) {
    (void)app.runtime->spawn_blocking([weak = std::weak_ptr(app.shared_from_this()), controller,
                                       session = std::move(*session), language = std::move(*language)] {
      // The task holds the controller strongly but the app only weakly: if the app is gone when
      // the task runs, the choice is dropped instead of keeping the app alive.
      if (auto locked = weak.lock()) recording::language_prompt_selected(*locked, *controller, session, language);
    });
  }
  return Json();
}

// Unlike the select command, the dismissal runs on the command's own thread and is finished before
// the page gets its null answer.
CommandResult language_confirm_dismiss(App& app, const Json& args) {
  auto session = optional_arg<std::string>("language_confirm_dismiss", args, "sessionId");
  if (!session) return std::unexpected(session.error());
  if (auto controller = controller_of(app)) recording::language_prompt_dismissed(app, *controller, *session);
  return Json();
}

// Posts `job` to the indicator thread; nothing when there is no indicator.
void post_to_indicator(App& app, indicator::IndicatorJob job) {
  // Whatever post_indicator_job reports is discarded, so the page always gets null whether or not
  // the job was taken.
  if (auto handle = app.indicator_handle.get())
    (void)indicator::post_indicator_job(handle->job_sender(), std::move(job));
}

// No session id means no hide: the indicator is only hidden for a named session, and the reason
// text travels with the request.
void hide_for_session(App& app, std::optional<std::string> session, std::string_view reason) {
  if (!session) return;
  if (auto handle = app.indicator_handle.get())
    indicator::hide_indicator_for_session(handle->job_sender(), std::move(session), reason);
}

CommandResult indicator_ready(App& app, const Json&) {
  post_to_indicator(app, [](indicator::Indicator& i) { i.on_indicator_ready(); });
  return Json();
}

// The session id is passed on as received, an empty optional when the page sent none.
CommandResult visual_state_painted(App& app, const Json& args) {
  auto session = optional_arg<std::string>("visual_state_painted", args, "sessionId");
  if (!session) return std::unexpected(session.error());
  post_to_indicator(app,
                    [session = std::move(*session)](indicator::Indicator& i) { i.on_visual_state_painted(session); });
  return Json();
}

// Both sizes are required and reach the indicator unchanged, with no range check here.
CommandResult indicator_resize_painted(App& app, const Json& args) {
  auto width = required_arg<double>("indicator_resize_painted", args, "width");
  if (!width) return std::unexpected(width.error());
  auto height = required_arg<double>("indicator_resize_painted", args, "height");
  if (!height) return std::unexpected(height.error());
  post_to_indicator(app, [w = *width, h = *height](indicator::Indicator& i) { i.on_indicator_resize_painted(w, h); });
  return Json();
}

// Read by hand rather than through required_arg, so an absent key and an explicit null both fail
// with "missing"; a value the decoder refuses fails with the decoder's own text.
CommandResult set_interactive_regions(App& app, const Json& args) {
  auto it = args.find("regions");
  if (it == args.end() || it->is_null())
    return std::unexpected(invalid_argument_text("set_interactive_regions", "regions", "missing"));
  auto regions = indicator::decode_regions(*it);
  if (!regions) return std::unexpected(invalid_argument_text("set_interactive_regions", "regions", regions.error()));
  // The job is mutable so the decoded regions can be moved into the indicator instead of copied.
  post_to_indicator(app, [regions = std::move(*regions)](indicator::Indicator& i) mutable {
    i.set_interactive_regions(std::move(regions));
  });
  return Json();
}

// The stored setting is written on the command thread while the resize is only posted, so the two
// can happen in either order.
CommandResult set_magic_format_diff_expanded_default(App& app, const Json& args) {
  auto expanded = required_arg<bool>("set_magic_format_diff_expanded_default", args, "expanded");
  if (!expanded) return std::unexpected(expanded.error());
  // The panel follows at once; the stored default follows under the settings lock.
  post_to_indicator(app, [expanded = *expanded](indicator::Indicator& i) {
    // The kind is checked when the job runs on the indicator thread, so only a panel still showing
    // a magic-format result is resized: 520 wide, and 520 tall when expanded or 120 when
    // collapsed.
    if (i.session_state.current_kind == indicator::VisualKind::MagicFormatted)
      i.place_indicator(520, expanded ? 520 : 120);
  });
  // The upload is scheduled only when the store reports success.
  if (app.settings_store->set_magic_formatter_diff_expanded(*expanded))
    schedule_preference_upload(app.shared_from_this());
  return Json();
}

// An absent sessionId is accepted and leaves the indicator as it is, since hide_for_session does
// nothing without one.
CommandResult dismiss_magic_format(App& app, const Json& args) {
  auto session = optional_arg<std::string>("dismiss_magic_format", args, "sessionId");
  if (!session) return std::unexpected(session.error());
  hide_for_session(app, std::move(*session), "renderer-dismiss");
  return Json();
}

// The card is hidden first, then the target application is set to type its text. paste_modes
// copies the default mode and the per-application map, so a call for an application already set to
// Type, which leaves both equal, neither uploads nor tells the main window.
CommandResult always_type_in_app(App& app, const Json& args) {
  auto session = optional_arg<std::string>("always_type_in_app", args, "sessionId");
  if (!session) return std::unexpected(session.error());
  auto target = required_arg<std::string>("always_type_in_app", args, "targetId");
  if (!target) return std::unexpected(target.error());
  hide_for_session(app, std::move(*session), "insertion-failure-action");
  auto paste_modes = [&] {
    // The settings lock lives only inside this lambda, so it is released before
    // set_paste_mode_for_app runs.
    auto locked = app.settings_store->lock();
    const auto& insertion = locked.user().text_insertion;
    return std::pair(insertion.default_mode, insertion.mode_map);
  };
  const auto before = paste_modes();
  // Only a real change is uploaded and announced to the main window.
  if (app.settings_store->set_paste_mode_for_app(*target, ov::core::config::PasteMode::Type) &&
      paste_modes() != before) {
    schedule_preference_upload(app.shared_from_this());
    emit_main(app, "paste-preferences-updated");
  }
  return Json();
}

// Null without a controller; the reason text is what the controller is told.
CommandResult cancel_recording(App& app, const Json&) {
  if (auto controller = controller_of(app)) controller->cancel_dictation("the indicator's cancel button");
  return Json();
}

// The suggestion card's buttons. The card goes, the observer finishes its
// watch, and the pair queued now (not the one drawn on the card) is taken.
CommandResult dictionary_suggestion_accept(App& app, const Json& args) {
  // Unlike most indicator commands the session id is required here, so a card without one fails
  // before anything is hidden.
  auto session = required_arg<std::string>("dictionary_suggestion_accept", args, "sessionId");
  if (!session) return std::unexpected(session.error());
  hide_for_session(app, std::move(*session), "dictionary-suggestion-accepted");
  // The observer hears of the accept before the queued pair is taken.
  correction::notify_correction_observer(app, correction::SignalMessage{"suggestion_accepted"});
  std::optional<ov::core::correction::WordSubstitution> pair;
  {
    // Held only for the take, so the settings write, the upload and dictionary_changed below run
    // without correction_mutex.
    std::lock_guard lock(app.correction_mutex);
    pair = app.correction_store.accept_queued_suggestion();
  }
  // Nothing queued means nothing to store; the card is still hidden and the observer has already
  // been told.
  if (!pair) return Json();
  // Stored as a whole-word, case-insensitive entry from the queued pair's original and corrected
  // text.
  const Json entry{
      {"incorrect", pair->original}, {"correction", pair->corrected}, {"matchMode", "word"}, {"caseSensitive", false}};
  // A refused upsert stops here: no upload, and no dictionary change is announced.
  if (!app.settings_store->upsert_dictionary_entry(entry)) return Json();
  schedule_preference_upload(app.shared_from_this());
  dictionary_changed(app);
  return Json();
}

CommandResult dictionary_suggestion_dismiss(App& app, const Json& args) {
  auto session = required_arg<std::string>("dictionary_suggestion_dismiss", args, "sessionId");
  if (!session) return std::unexpected(session.error());
  hide_for_session(app, std::move(*session), "dictionary-suggestion-dismissed");
  correction::notify_correction_observer(app, correction::SignalMessage{"suggestion_dismissed"});
  // Held until the command returns; the queued suggestion is dismissed while the lock is held.
  std::lock_guard lock(app.correction_mutex);
  app.correction_store.dismiss_queued_suggestion();
  return Json();
}

}  // namespace

// Every command here is limited to the indicator window by kIndicatorOnly; each args list names
// the keys its command reads.
void register_indicator_commands(Registry& registry) {
  registry.add(Command{.name = "dictionary_suggestion_accept",
                       .args = {"sessionId"},
                       .windows = kIndicatorOnly,
                       .body = dictionary_suggestion_accept});
  registry.add(Command{.name = "dictionary_suggestion_dismiss",
                       .args = {"sessionId"},
                       .windows = kIndicatorOnly,
                       .body = dictionary_suggestion_dismiss});
  registry.add(Command{.name = "indicator_ready", .windows = kIndicatorOnly, .body = indicator_ready});
  registry.add(Command{
      .name = "visual_state_painted", .args = {"sessionId"}, .windows = kIndicatorOnly, .body = visual_state_painted});
  registry.add(Command{.name = "indicator_resize_painted",
                       .args = {"width", "height"},
                       .windows = kIndicatorOnly,
                       .body = indicator_resize_painted});
  registry.add(Command{.name = "set_interactive_regions",
                       .args = {"regions"},
                       .windows = kIndicatorOnly,
                       .body = set_interactive_regions});
  registry.add(Command{.name = "set_magic_format_diff_expanded_default",
                       .args = {"expanded"},
                       .windows = kIndicatorOnly,
                       .body = set_magic_format_diff_expanded_default});
  registry.add(Command{
      .name = "dismiss_magic_format", .args = {"sessionId"}, .windows = kIndicatorOnly, .body = dismiss_magic_format});
  registry.add(Command{.name = "always_type_in_app",
                       .args = {"sessionId", "targetId"},
                       .windows = kIndicatorOnly,
                       .body = always_type_in_app});
  registry.add(Command{.name = "cancel_recording", .windows = kIndicatorOnly, .body = cancel_recording});
  registry.add(Command{.name = "language_confirm_select",
                       .args = {"sessionId", "language"},
                       .windows = kIndicatorOnly,
                       .body = language_confirm_select});
  registry.add(Command{.name = "language_confirm_dismiss",
                       .args = {"sessionId"},
                       .windows = kIndicatorOnly,
                       .body = language_confirm_dismiss});
}

}  // namespace orvane::commands
