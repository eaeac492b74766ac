// English names of the transcription languages, the same rows as the core's
// language table, "auto" included.
export const languageNames: Readonly<Record<string, string>> = {
  auto: "Automatic", af: "Afrikaans", sq: "Albanian", am: "Amharic", ar: "Arabic", hy: "Armenian",
  as: "Assamese", az: "Azerbaijani", ba: "Bashkir", eu: "Basque", be: "Belarusian", bn: "Bengali",
  bs: "Bosnian", br: "Breton", bg: "Bulgarian", my: "Myanmar", yue: "Cantonese", ca: "Catalan",
  zh: "Chinese", hr: "Croatian", cs: "Czech", da: "Danish", nl: "Dutch", en: "English",
  et: "Estonian", fo: "Faroese", fi: "Finnish", fr: "French", gl: "Galician", ka: "Georgian",
  de: "German", el: "Greek", gu: "Gujarati", ht: "Haitian Creole", ha: "Hausa", haw: "Hawaiian",
  he: "Hebrew", hi: "Hindi", hu: "Hungarian", is: "Icelandic", id: "Indonesian", it: "Italian",
  ja: "Japanese", jw: "Javanese", kn: "Kannada", kk: "Kazakh", km: "Khmer", ko: "Korean",
  la: "Latin", lv: "Latvian", ln: "Lingala", lt: "Lithuanian", lb: "Luxembourgish", mk: "Macedonian",
  mg: "Malagasy", ms: "Malay", ml: "Malayalam", mt: "Maltese", mi: "Maori", mr: "Marathi",
  mn: "Mongolian", ne: "Nepali", "no": "Norwegian", nn: "Nynorsk", oc: "Occitan", pa: "Punjabi",
  ps: "Pashto", fa: "Persian", pl: "Polish", pt: "Portuguese", ro: "Romanian", ru: "Russian",
  sa: "Sanskrit", sr: "Serbian", sn: "Shona", sd: "Sindhi", si: "Sinhala", sk: "Slovak",
  sl: "Slovenian", so: "Somali", es: "Spanish", su: "Sundanese", sw: "Swahili", sv: "Swedish",
  tl: "Tagalog", tg: "Tajik", ta: "Tamil", tt: "Tatar", te: "Telugu", th: "Thai",
  bo: "Tibetan", tk: "Turkmen", tr: "Turkish", uk: "Ukrainian", ur: "Urdu", uz: "Uzbek",
  vi: "Vietnamese", cy: "Welsh", yi: "Yiddish", yo: "Yoruba", lo: "Lao",
};

/** Offered first in the languages picker. */
export const SUGGESTED_LANGUAGES: readonly string[] = [
  "en", "es", "fr", "de", "it", "pt", "nl", "pl", "ru", "tr", "zh", "ja", "ko", "hi", "ar",
];

export const MAX_DECLARED_LANGUAGES = 5;

/** The name of a language code, or the code itself when the table has none. */
export function languageName(code: string): string {
  return Object.hasOwn(languageNames, code) ? languageNames[code]! : code;
}
