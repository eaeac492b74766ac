#pragma once
// The languages a user can choose for transcription. Codes compare exactly
// (case-sensitive); "keyboard" is accepted by the settings beside the table
// but is not a row of it.

#include <array>
#include <optional>
#include <string_view>

namespace ov::core::config {

struct TranscriptionLanguage {
  std::string_view code;
  std::string_view name;
};

inline constexpr std::array<TranscriptionLanguage, 101> TRANSCRIPTION_LANGUAGES{{
    {"auto", "Automatic"},   {"af", "Afrikaans"},      {"sq", "Albanian"},   {"am", "Amharic"},
    {"ar", "Arabic"},        {"hy", "Armenian"},       {"as", "Assamese"},   {"az", "Azerbaijani"},
    {"ba", "Bashkir"},       {"eu", "Basque"},         {"be", "Belarusian"}, {"bn", "Bengali"},
    {"bs", "Bosnian"},       {"br", "Breton"},         {"bg", "Bulgarian"},  {"my", "Myanmar"},
    {"yue", "Cantonese"},    {"ca", "Catalan"},        {"zh", "Chinese"},    {"hr", "Croatian"},
    {"cs", "Czech"},         {"da", "Danish"},         {"nl", "Dutch"},      {"en", "English"},
    {"et", "Estonian"},      {"fo", "Faroese"},        {"fi", "Finnish"},    {"fr", "French"},
    {"gl", "Galician"},      {"ka", "Georgian"},       {"de", "German"},     {"el", "Greek"},
    {"gu", "Gujarati"},      {"ht", "Haitian Creole"}, {"ha", "Hausa"},      {"haw", "Hawaiian"},
    {"he", "Hebrew"},        {"hi", "Hindi"},          {"hu", "Hungarian"},  {"is", "Icelandic"},
    {"id", "Indonesian"},    {"it", "Italian"},        {"ja", "Japanese"},   {"jw", "Javanese"},
    {"kn", "Kannada"},       {"kk", "Kazakh"},         {"km", "Khmer"},      {"ko", "Korean"},
    {"la", "Latin"},         {"lv", "Latvian"},        {"ln", "Lingala"},    {"lt", "Lithuanian"},
    {"lb", "Luxembourgish"}, {"mk", "Macedonian"},     {"mg", "Malagasy"},   {"ms", "Malay"},
    {"ml", "Malayalam"},     {"mt", "Maltese"},        {"mi", "Maori"},      {"mr", "Marathi"},
    {"mn", "Mongolian"},     {"ne", "Nepali"},         {"no", "Norwegian"},  {"nn", "Nynorsk"},
    {"oc", "Occitan"},       {"pa", "Punjabi"},        {"ps", "Pashto"},     {"fa", "Persian"},
    {"pl", "Polish"},        {"pt", "Portuguese"},     {"ro", "Romanian"},   {"ru", "Russian"},
    {"sa", "Sanskrit"},      {"sr", "Serbian"},        {"sn", "Shona"},      {"sd", "Sindhi"},
    {"si", "Sinhala"},       {"sk", "Slovak"},         {"sl", "Slovenian"},  {"so", "Somali"},
    {"es", "Spanish"},       {"su", "Sundanese"},      {"sw", "Swahili"},    {"sv", "Swedish"},
    {"tl", "Tagalog"},       {"tg", "Tajik"},          {"ta", "Tamil"},      {"tt", "Tatar"},
    {"te", "Telugu"},        {"th", "Thai"},           {"bo", "Tibetan"},    {"tk", "Turkmen"},
    {"tr", "Turkish"},       {"uk", "Ukrainian"},      {"ur", "Urdu"},       {"uz", "Uzbek"},
    {"vi", "Vietnamese"},    {"cy", "Welsh"},          {"yi", "Yiddish"},    {"yo", "Yoruba"},
    {"lo", "Lao"},
}};

// True when `code` is the code of a row ("auto" included).
bool is_supported_language_code(std::string_view code);

// The name of the row with this code; none for an unknown code or "keyboard".
std::optional<std::string_view> language_name(std::string_view code);

}  // namespace ov::core::config
