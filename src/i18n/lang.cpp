// The translation tables: one per language, loaded once at start-up with
// every text prepared for drawing, so a lookup only picks a prepared text.
#include "i18n/lang.hpp"

#include <jansson.h>

#include "debug.hpp"
#include "gui/gui.hpp"
#include "i18n/i18n.hpp"
#include "settings.hpp"

TranslationStrings::TranslationStrings(int lang) {
    ParseJson(lang, "lang.json", gui);  // a table whose file fails to load stays empty
}

int TranslationStrings::ParseJson(int lang, const std::string& file, textMap& strings) {
    json_t* root = json_load_file(("romfs:/i18n/" + getLanguageString(lang) + "/" + file).c_str(), 0, nullptr);
    // A missing file and malformed JSON both give null here. The table is then filled with the
    // English texts under the requested language.
    if (!root) {
        root = json_load_file(("romfs:/i18n/en/" + file).c_str(), 0, nullptr);
        DEBUG("Locale %s not implemented. Using en as fallback.\n", getLanguageString(lang).c_str());
    }
    if (!root) {
        DEBUG("Json string loading failed, please check that file exists and follows the json spec.\n");
        return 1;
    }
    if (!json_is_object(root)) {
        json_decref(root);
        return 2;
    }
    const char* key;
    json_t* value;
    // Keys and values are borrowed from root, so the text is copied into a std::string before root
    // is released. Entries that are not strings are skipped.
    json_object_foreach(root, key, value) {
        if (!json_is_string(value)) continue;
        const std::string text = json_string_value(value);
        // emplace keeps an entry that already exists, so parsing a second file into the same map
        // cannot replace a text.
        strings.emplace(key, std::make_pair(text, Gui::StaticTextGen(text)));
    }
    json_decref(root);
    return 0;
}

// The pointer leads into the map's own element. An unordered_map does not move its elements when
// it grows, so the pointer holds until the element or the table is destroyed.
staticString TranslationStrings::LocalizeStatic(const std::string& v) {
    const auto found = gui.find(v);
    return found == gui.end() ? nullptr : &found->second.second;
}

namespace {

// These start as null because they have static storage, so a lookup before Init finds no table.
TranslationStrings* jp;
TranslationStrings* en;
TranslationStrings* fr;
TranslationStrings* it;
TranslationStrings* de;
TranslationStrings* es;
TranslationStrings* ko;
TranslationStrings* zh;
TranslationStrings* tw;
TranslationStrings* nl;
TranslationStrings* pt;
TranslationStrings* ru;

// The tables in load order; the static text buffer fills in this order too.
TranslationStrings** const kLoadOrder[] = {&jp, &en, &fr, &it, &de, &es, &ko, &zh, &tw, &nl, &pt, &ru};
// Entry i names the language of the table at kLoadOrder[i]; both lists must change together, or
// texts land in the wrong language's table.
const int kLoadLanguages[] = {LANG_JP, LANG_EN, LANG_FR, LANG_IT, LANG_DE, LANG_ES,
                              LANG_KO, LANG_ZH, LANG_TW, LANG_NL, LANG_PT, LANG_RU};

TranslationStrings* table_of(int lang) {
    for (size_t i = 0; i < sizeof kLoadLanguages / sizeof kLoadLanguages[0]; ++i)
        if (kLoadLanguages[i] == lang) return *kLoadOrder[i];
    return nullptr;
}

}  // namespace

namespace i18n {

void Init() {
    for (size_t i = 0; i < sizeof kLoadLanguages / sizeof kLoadLanguages[0]; ++i)
        *kLoadOrder[i] = new TranslationStrings(kLoadLanguages[i]);
}

void Exit() {
    for (TranslationStrings** table : kLoadOrder) {
        // Clearing the pointer after the delete lets later lookups see that there is no table.
        delete *table;
        *table = nullptr;
    }
}

staticString LocalizeStatic(int lang, const std::string& val) {
    // The system setting has no table of its own, so it must become a real language before the
    // lookup.
    if (lang == LANG_SYSTEM) lang = getSystemLanguage();
    if (TranslationStrings* table = table_of(lang))
        if (staticString text = table->LocalizeStatic(val)) return text;
    // Reached when the language has no table or its table lacks the key: a key missing in French
    // yields the English text.
    return en ? en->LocalizeStatic(val) : nullptr;  // no tables outside Init..Exit
}

}  // namespace i18n
