// Language codes of the settings file and the console's system language.
// These need no translation table: the settings are read before the drawing
// layer starts. The tables themselves live in lang.cpp.
#include "i18n/i18n.hpp"

#include <3ds.h>

#include "settings.hpp"

namespace {

// Index i is the code of the Language value i.
const char* const kCodes[] = {"sy", "jp", "en", "fr", "de", "it", "es", "zh", "ko", "nl", "pt", "ru", "tw"};
constexpr int kLanguages = 12;

}  // namespace

int getSystemLanguage() {
    cfguInit();  // opened at every call and never closed; its result does not matter
    u8 language = 0;
    if (CFGU_GetSystemLanguage(&language) < 0 || language >= kLanguages) return LANG_EN;
    return language + 1;
}

std::string getSystemLanguageString() {
    return kCodes[getSystemLanguage()];
}

std::string getLanguageString(int lang) {
    if (lang == LANG_SYSTEM) return getSystemLanguageString();
    if (lang >= 1 && lang <= kLanguages) return kCodes[lang];
    return kCodes[LANG_EN];
}

namespace i18n {

int Code2Int(const std::string& str) {
    if (str == kCodes[LANG_SYSTEM]) return getSystemLanguage();
    for (int lang = 1; lang <= kLanguages; ++lang)
        if (str == kCodes[lang]) return lang;
    return LANG_EN;
}

std::string Int2Code(int lang) {
    if (lang >= 0 && lang <= kLanguages) return kCodes[lang];
    return kCodes[LANG_EN];
}

}  // namespace i18n
