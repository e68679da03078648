// One language's translation table, loaded from "romfs:/i18n/<code>/lang.json".
#pragma once

#include <citro2d.h>

#include <string>
#include <unordered_map>
#include <utility>

// A translated text prepared for drawing; valid until i18n::Exit.
typedef const C2D_Text* staticString;

// key -> (text, text prepared for drawing in the static text buffer)
typedef std::unordered_map<std::string, std::pair<std::string, C2D_Text>> textMap;

class TranslationStrings {
public:
    explicit TranslationStrings(int lang);

    // 0 loaded, 1 no file could be read, 2 the top level is not an object.
    int ParseJson(int lang, const std::string& file, textMap& strings);
    staticString LocalizeStatic(const std::string& v);

    textMap gui;
};
