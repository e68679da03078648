// A layer drawn over a screen while it stays active. A screen owns the first
// overlay of its chain, each overlay owns the next, and each knows the slot
// that owns it so that it can close itself.
#pragma once

#include <3ds.h>

#include <memory>

class Menu;

class Overlay {
public:
    explicit Overlay(Menu& menu);
    explicit Overlay(Overlay& overlay);
    virtual ~Overlay();
    Overlay(const Overlay&) = delete;
    Overlay& operator=(const Overlay&) = delete;

    virtual void update(touchPosition* touch) = 0;
    virtual void drawTop() const = 0;
    virtual void drawBottom() const = 0;
    virtual bool replacesTop() const;
    virtual bool replacesBottom() const;
    virtual bool handlesUpdate() const;

    // The answers of the chain's last overlay from here on.
    bool willReplaceTop() const;
    bool willReplaceBottom() const;
    bool willHandleUpdate() const;

    void doUpdate(touchPosition* touch);
    void doTopDraw() const;
    void doBottomDraw() const;
    // Darkens whatever was drawn on the current screen before it.
    void dim() const;

    // Appends a new T behind the chain's last overlay.
    template <class T, class... Args>
    void addOverlay(Args&&... args) {
        if (overlay)
            overlay->addOverlay<T>(std::forward<Args>(args)...);
        else
            overlay = std::make_shared<T>(*this, std::forward<Args>(args)...);
    }

protected:
    // Emptying this slot closes the overlay: it is destroyed at once, with
    // every overlay after it.
    std::shared_ptr<Overlay>& me;
    std::shared_ptr<Overlay> overlay;
};
