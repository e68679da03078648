#include "gui/button.hpp"

#include "gui/gui.hpp"

Button::Button(float x, float y, int imageid) : m_LocationX(x), m_LocationY(y), m_imageid(imageid) {
    // A sprite the sheet does not hold leaves the button without area, so
    // no touch ever hits it.
    C2D_SpriteSheet sheet = Gui::SpriteSheet();
    if (sheet && imageid >= 0 && static_cast<size_t>(imageid) < C2D_SpriteSheetCount(sheet)) {
        const C2D_Image image = C2D_SpriteSheetGetImage(sheet, imageid);
        m_Width = image.subtex->width;
        m_Height = image.subtex->height;
    }
}

Button::~Button() {}

void Button::SetIcon(int imageid) { m_imageid = imageid; }

bool Button::Update(int clickX, int clickY) {
    return Gui::InsideRect(m_LocationX, m_LocationY, m_Width, m_Height, static_cast<float>(clickX),
                           static_cast<float>(clickY));
}

void Button::Draw() { Gui::DrawImage(m_imageid, m_LocationX, m_LocationY); }
