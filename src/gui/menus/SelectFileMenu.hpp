// The MIDI patch-set chooser: browses folders and "cfg" files and writes the
// chosen file's full path into the text it was given.
#pragma once

#include <memory>
#include <string>

#include "explorer.hpp"
#include "gui/menus/menu.hpp"

class SelectFileMenu : public Menu {
public:
    // path receives the choice and must outlive the chooser.
    explicit SelectFileMenu(std::string* path);

    void update(touchPosition* touch) override;
    void drawTop() const override;
    void drawBottom() const override;

private:
    void fblist(int rows, int startpoint, float size) const;

    std::string* filepath;
    std::unique_ptr<Explorer> expInst;
};
