// A screen on the drawing layer's stack, with its optional chain of overlays.
#pragma once

#include <3ds.h>

#include <memory>

#include "gui/overlays/overlay.hpp"

class Menu {
public:
    Menu() = default;
    virtual ~Menu();
    Menu(const Menu&) = delete;
    Menu& operator=(const Menu&) = delete;

    // Route input and drawing through the overlay chain.
    virtual void doUpdate(touchPosition* touch);
    virtual void update(touchPosition* touch) = 0;
    virtual void doTopDraw() const;
    virtual void drawTop() const = 0;
    virtual void doBottomDraw() const;
    virtual void drawBottom() const = 0;

    // Appends a new T behind the chain's last overlay.
    template <class T, class... Args>
    void addOverlay(Args&&... args) {
        if (currentOverlay)
            currentOverlay->addOverlay<T>(std::forward<Args>(args)...);
        else
            currentOverlay = std::make_shared<T>(*this, std::forward<Args>(args)...);
    }

protected:
    friend class Overlay;
    std::shared_ptr<Overlay> currentOverlay;
};

// The coloured row bands of a list: window rows 0 .. rows-1, 15 pixels high
// from y top, the row highlighted in yellow (none when out of range).
void menuList(int highlighted, int rows, float top);

// The cursor of a list of n entries shown `rows` at a time from entry
// seloffs: one entry up or down, or a page of at most 7 entries left or right;
// the window follows the cursor. The browser and the file chooser share them.
void listUp(int& cursor, int& seloffs, int n, int rows);
void listDown(int& cursor, int& seloffs, int n, int rows);
void listPageUp(int& cursor, int& seloffs, int n, int rows);
void listPageDown(int& cursor, int& seloffs, int n, int rows);
