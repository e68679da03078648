// Localisation: translated texts by key, the language codes of the settings
// file and the console's system language.
#pragma once

#include <string>

#include "i18n/lang.hpp"

namespace i18n {

// Loads the twelve translation tables; needs the static text buffer.
void Init();
void Exit();

// The prepared text of `val` in `lang` (LANG_SYSTEM asks the console), else
// the English one, else none.
staticString LocalizeStatic(int lang, const std::string& val);

// "sy" -> the system language, "jp".."tw" -> 1..12, anything else LANG_EN.
int Code2Int(const std::string& str);
// 0 -> "sy", 1..12 -> their codes, anything else "en".
std::string Int2Code(int lang);

}  // namespace i18n

// The console's system language as a Language value 1..12 (LANG_EN when it
// cannot be read or is none of the twelve), or as its code.
int getSystemLanguage();
std::string getSystemLanguageString();
// 0 -> the system language's code, 1..12 -> their codes, anything else "en".
std::string getLanguageString(int lang);
