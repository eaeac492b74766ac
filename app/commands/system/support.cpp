/*
 * Builds the diagnostics support archive and registers the command that asks for it. The command
 * runs build_support_bundle on the blocking pool. The build gathers a machine summary, pulls log
 * files one by one through list_diagnostics_logs (which judges each name with
 * diagnostics_log_rotation) and sorts them. It then writes the logs and the summary into a ZIP
 * under "support" through fill_archive and add_entry. A unique_ptr discards the open ZIP on every
 * early return, and only a successful zip_close lets it go. reveal_in_file_manager then shows the
 * result; the share commands call it too.
 */
#include "app/commands/system/support.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <zip.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>

#include "app/commands/registry.h"
#include "ov-core/files.h"
#include "ov-core/log.h"
#include "ov-core/timestamp.h"
#include "ov-core/unicode.h"

namespace orvane::commands {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "orvane_lib::commands::system";
constexpr std::string_view kLogName = "diagnostics.log";
constexpr std::string_view kSummaryName = "support-summary.json";
constexpr int kDeflateLevel = 6;
// The ZIP format's earliest time, 1980-01-01 00:00:00, in its DOS form.
constexpr uint16_t kDosTime = 0;
// DOS dates pack the years since 1980 in bits 9-15, the month in bits 5-8 and the day in bits 0-4,
// so this is year 0, month 1, day 1; the entries carry this fixed stamp rather than the build's
// time.
constexpr uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
constexpr size_t kMaxTimeZoneBytes = 64;

// True only when repairing the text changes nothing.
bool valid_utf8(std::string_view text) { return ov::core::unicode::to_valid_utf8(text) == text; }

SupportBundleError io_failure(std::error_code code) { return {code, code.message()}; }

// What the archive writer reports: a system error keeps its kind, anything
// else counts as "other".
SupportBundleError archive_failure(zip_error_t* error) {
  // Only a system-type error carries an errno worth keeping; an error internal to libzip maps to
  // io_errc::stream.
  if (zip_error_system_type(error) == ZIP_ET_SYS) {
    std::error_code code(zip_error_code_system(error), std::generic_category());
    return {code, zip_error_strerror(error)};
  }
  return {std::make_error_code(std::io_errc::stream), zip_error_strerror(error)};
}

// The first of the user's preferred languages, as a language tag.
std::optional<std::string> preferred_language() {
  UErrorCode status = U_ZERO_ERROR;
  std::string tag = icu::Locale::getDefault().toLanguageTag<std::string>(status);
  if (U_FAILURE(status) || tag.empty() || !valid_utf8(tag)) return std::nullopt;
  return tag;
}

// The system time zone's identifier, read afresh (the zone may have changed
// since the process started).
std::optional<std::string> system_time_zone() {
  // The caller owns the detected zone, so the unique_ptr deletes it. ICU names the zone
  // "Etc/Unknown" when it cannot tell, and that counts as none.
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::detectHostTimeZone());
  if (!zone) return std::nullopt;
  icu::UnicodeString id;
  zone->getID(id);
  if (id == icu::UnicodeString(u"Etc/Unknown")) return std::nullopt;
  std::string name;
  id.toUTF8String(name);
  if (name.empty() || name.size() > kMaxTimeZoneBytes || !valid_utf8(name)) return std::nullopt;
  return name;
}

std::string os_release() {
  struct utsname record;
  // Zeroed so that strnlen stays within the buffer even if the release field is left unterminated;
  // a failed uname gives an empty release.
  std::memset(&record, 0, sizeof record);
  if (::uname(&record) != 0) return {};
  return ov::core::unicode::to_valid_utf8(
      std::string_view(record.release, ::strnlen(record.release, sizeof record.release)));
}

// "20250314T093005Z" from "2025-03-14T09:30:05.987Z": one instant for both.
std::string archive_stamp(std::string_view rfc3339) {
  // Reads fixed positions of the format_rfc3339_ms text (year 0-3, month 5-6, day 8-9, hour 11-12,
  // minute 14-15, second 17-18) and drops the milliseconds, so two builds within one second get
  // the same name.
  return fmt::format("{}{}{}T{}{}{}Z", rfc3339.substr(0, 4), rfc3339.substr(5, 2), rfc3339.substr(8, 2),
                     rfc3339.substr(11, 2), rfc3339.substr(14, 2), rfc3339.substr(17, 2));
}

// An absent value becomes JSON null, so the key is always present.
Json nullable(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

using Archive = std::unique_ptr<zip_t, void (*)(zip_t*)>;

// Adds one entry with the archive's fixed attributes; the archive owns `bytes` from here.
std::expected<void, SupportBundleError> add_entry(zip_t* archive, const std::string& name, std::string bytes) {
  // At least one byte is allocated so that an empty log still gets a buffer; the copy and the
  // source use the true size.
  void* data = std::malloc(std::max<size_t>(bytes.size(), 1));
  if (!data) return std::unexpected(io_failure(std::make_error_code(std::errc::not_enough_memory)));
  std::memcpy(data, bytes.data(), bytes.size());
  // The final 1 makes libzip free data together with the source, so data is freed here only when
  // no source exists.
  zip_source_t* source = zip_source_buffer(archive, data, bytes.size(), 1);
  if (!source) {
    std::free(data);
    return std::unexpected(archive_failure(zip_get_error(archive)));
  }
  const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    // A failed add leaves the source with the caller; freeing it frees data too.
    zip_source_free(source);
    return std::unexpected(archive_failure(zip_get_error(archive)));
  }
  const auto at = static_cast<zip_uint64_t>(index);
  // Once added, the entry belongs to the archive; on failure it stays there until the caller's
  // zip_discard.
  if (zip_set_file_compression(archive, at, ZIP_CM_DEFLATE, kDeflateLevel) != 0 ||
      zip_file_set_dostime(archive, at, kDosTime, kDosDate, 0) != 0) {
    return std::unexpected(archive_failure(zip_get_error(archive)));
  }
  return {};
}

// Steps that can fail once the archive exists; the caller discards it on failure.
std::expected<void, SupportBundleError> fill_archive(zip_t* archive, const fs::path& data_dir,
                                                     const std::vector<DiagnosticsLogEntry>& logs,
                                                     const std::string& summary_text) {
  for (const auto& log : logs) {
    // Listed as a regular file, but read as a data file all the same: the
    // name may have become a link or a FIFO since.
    auto bytes = ov::core::read_data_file(data_dir / log.name, ov::core::kDataDocumentLimit);
    if (!bytes) return std::unexpected(io_failure(bytes.error()));
    if (auto added = add_entry(archive, log.name, std::move(*bytes)); !added) return added;
  }
  // The summary goes in last, after every log.
  return add_entry(archive, std::string(kSummaryName), summary_text);
}

}  // namespace

std::optional<std::optional<uint64_t>> diagnostics_log_rotation(std::string_view name) {
  if (!name.starts_with(kLogName)) return std::nullopt;
  std::string_view rest = name.substr(kLogName.size());
  if (rest.empty()) return std::optional<uint64_t>();
  if (rest.front() != '.' || rest.size() == 1) return std::nullopt;
  rest.remove_prefix(1);
  // Only digits may follow the dot, so "1a" and "-1" fail here and from_chars reads the whole
  // rest.
  if (!std::ranges::all_of(rest, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  uint64_t rotation = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), rotation);
  // On an all-digit text, overflow is the only possible error, and it saturates:
  // "diagnostics.log.99999999999999999999999" becomes the largest uint64_t, while "01" reads as 1.
  if (error == std::errc::result_out_of_range) rotation = std::numeric_limits<uint64_t>::max();
  return std::optional<uint64_t>(rotation);
}

// Resumable: each call continues the caller's iterator from where the last call left it.
std::optional<DiagnosticsLogEntry> list_diagnostics_logs(fs::directory_iterator& listing) {
  std::error_code ec;
  for (; listing != fs::directory_iterator(); listing.increment(ec)) {
    // This ec comes from the previous increment; the first pass sees it clear.
    if (ec) return std::nullopt;  // the listing cannot go on
    const fs::directory_entry& entry = *listing;
    std::error_code type_error;
    // symlink_status keeps a link from passing as the regular file it points to.
    const fs::file_status status = entry.symlink_status(type_error);
    if (type_error || !fs::is_regular_file(status)) continue;
    std::string name = entry.path().filename().string();
    if (!valid_utf8(name)) continue;
    if (auto rotation = diagnostics_log_rotation(name)) {
      DiagnosticsLogEntry found{*rotation, std::move(name)};
      // Steps past the match before returning so the next call does not return it again; if that
      // step fails, the iterator is set to the end and every later call returns none.
      listing.increment(ec);
      if (ec) listing = fs::directory_iterator();
      return found;
    }
  }
  return std::nullopt;
}

std::expected<SupportBundle, SupportBundleError> build_support_bundle(App& app) {
  const std::string version = app.version;
  const std::optional<std::string> locale = preferred_language();
  const std::optional<std::string> timezone = system_time_zone();
  // This platform's sessions have no type.
  const std::optional<std::string> session_type;
  const std::string release = os_release();
  const std::string generated_at = ov::core::format_rfc3339_ms(app.clock().wall_now());

  std::error_code ec;
  fs::directory_iterator listing(app.data_dir, ec);
  if (ec) return std::unexpected(io_failure(ec));
  std::vector<DiagnosticsLogEntry> logs;
  while (auto log = list_diagnostics_logs(listing)) logs.push_back(std::move(*log));
  if (logs.empty()) {
    return std::unexpected(SupportBundleError{std::make_error_code(std::errc::no_such_file_or_directory),
                                              "No diagnostics logs are available yet."});
  }
  // The sort key puts the base log first at 0, then rotation n at n + 1, so ".1" gets 2 and ".2"
  // gets 3. The largest value is kept as it is so it cannot wrap to 0; it then ties with the value
  // below it, and stable_sort keeps their listing order.
  auto order = [](const DiagnosticsLogEntry& log) -> uint64_t {
    if (!log.rotation) return 0;
    return *log.rotation == std::numeric_limits<uint64_t>::max() ? *log.rotation : *log.rotation + 1;
  };
  std::ranges::stable_sort(logs, {}, order);

  const fs::path support_dir = app.data_dir / "support";
  // An existing directory is not an error.
  fs::create_directories(support_dir, ec);
  if (ec) return std::unexpected(io_failure(ec));

  const std::string archive_name = fmt::format("orvane-diagnostics-{}.zip", archive_stamp(generated_at));
  const fs::path archive_path = support_dir / archive_name;

  Json included = Json::array();
  for (const auto& log : logs) included.push_back(log.name);
  included.push_back(kSummaryName);
  Json summary{{"bundleVersion", 1},
               {"generatedAt", generated_at},
               {"appVersion", version},
               {"platform", "darwin"},
               {"arch", "arm64"},
               {"osRelease", release},
               {"locale", nullable(locale)},
               {"timezone", nullable(timezone)},
               {"sessionType", nullable(session_type)},
               {"includedFiles", std::move(included)}};
  // Indents by two spaces, keeps non-ASCII as it is, and replaces invalid UTF-8 instead of
  // throwing.
  const std::string summary_text = summary.dump(2, ' ', false, Json::error_handler_t::replace);

  // The writer builds the archive in a temporary file beside its name and
  // moves it into place at close, so an unfinished archive never carries
  // the final name and a failure leaves nothing of this build behind.
  int open_error = 0;
  // With ZIP_TRUNCATE, an archive already at this name is replaced once this one closes;
  // zip_discard is the deleter for every early return.
  Archive archive(zip_open(archive_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &open_error), zip_discard);
  if (!archive) {
    zip_error_t error;
    // zip_open reports only a code, so it is wrapped in a zip_error_t to get its text, and the
    // wrapper is released before returning.
    zip_error_init_with_code(&error, open_error);
    auto failure = archive_failure(&error);
    zip_error_fini(&error);
    return std::unexpected(std::move(failure));
  }
  if (auto filled = fill_archive(archive.get(), app.data_dir, logs, summary_text); !filled) {
    return std::unexpected(filled.error());
  }
  // When zip_close fails, the handle stays open and the deleter discards it.
  if (zip_close(archive.get()) != 0) return std::unexpected(archive_failure(zip_get_error(archive.get())));
  (void)archive.release();  // closed: zip_close freed it
  // The writer creates the archive readable by all; it holds the user's logs.
  (void)::chmod(archive_path.c_str(), 0600);
  return SupportBundle{archive_path, archive_name, std::move(summary)};
}

void reveal_in_file_manager(App& app, const fs::path& path) {
  std::error_code ec;
  // canonical resolves links and fails on a missing path, so only an existing file's real path
  // reaches the file manager.
  const fs::path resolved = fs::canonical(path, ec);
  std::string failure;
  if (ec) {
    failure = ec.message();
  } else if (auto shown = app.app_handle->backend().reveal_path(resolved.string()); !shown) {
    failure = shown.error();
  } else {
    return;
  }
  ov::core::log::warn(kTarget, "Could not show {} in the file manager: {} [E-CMD-02]", path.string(), failure);
}

namespace {

CommandResult create_diagnostics_support_bundle(App& app, const Json&) {
  // The captured shared pointer keeps the App alive while the job runs. The result is layered: the
  // outer error means the job itself failed, the inner one that the build failed.
  auto built = run_blocking(app, [shared = app.shared_from_this()] { return build_support_bundle(*shared); });
  if (!built) return std::unexpected(built.error());
  if (!*built) {
    const SupportBundleError& error = built->error();
    ov::core::log::error(kTarget, "Support bundle could not be created ({}) [E-SYS-01]",
                         ov::core::io_error_kind(error.code));
    return failure_answer(error.text);
  }
  const SupportBundle& bundle = **built;
  reveal_in_file_manager(app, bundle.archive_path);
  // appVersion and platform are read back from the summary, so the answer matches what the archive
  // records.
  return Json{{"success", true},
              {"archivePath", bundle.archive_path.string()},
              {"archiveName", bundle.archive_name},
              {"appVersion", bundle.summary.at("appVersion")},
              {"platform", bundle.summary.at("platform")}};
}

}  // namespace

void register_support_commands(Registry& registry) {
  registry.add(Command{.name = "create_diagnostics_support_bundle", .body = create_diagnostics_support_bundle});
}

}  // namespace orvane::commands
