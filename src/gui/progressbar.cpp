/*
 * Keeps a percentage and draws it as a filled bar, or as a plain rectangle while the value is
 * negative. SeekByClick only computes a percentage; the bar changes when the caller passes one to
 * UpdateProgress.
 */
#include "gui/progressbar.hpp"

#include "gui/gui.hpp"

ProgressBar::ProgressBar(float x, float y, float w, float h, uint32_t color)
    : m_LocationX(x), m_LocationY(y), m_Width(w), m_Height(h), m_Color(color) {}

ProgressBar::~ProgressBar() {}

void ProgressBar::UpdateProgress(int percent) {
    if (percent >= -1) m_Progress = percent;
}

int ProgressBar::SeekByClick(uint32_t clickX, uint32_t clickY) {
    const float x = static_cast<float>(clickX);
    const float y = static_cast<float>(clickY);
    if (!Gui::InsideRect(m_LocationX, m_LocationY, m_Width, m_Height, x, y)) return -1;
    // The cast drops the fraction. With the left edge at 10 and a width of 200, a click at x 60
    // gives 25.
    return static_cast<int>((x - m_LocationX) / m_Width * 100.0f);
}

void ProgressBar::Draw() {
    if (m_Progress < 0) {
        Gui::DrawSolidRectangle(m_LocationX, m_LocationY, m_Width, m_Height, 0xFF4F4948);
        return;
    }
    Gui::DrawSolidRectangle(m_LocationX, m_LocationY, m_Width, m_Height, 0xFFDDCAC9);
    const float fraction = static_cast<float>(m_Progress) / 100.0f;
    // The fill is inset by one pixel on each side, leaving a frame: a width of 202 at 50 percent
    // fills 100 pixels.
    Gui::DrawSolidRectangle(m_LocationX + 1, m_LocationY + 1, (m_Width - 2) * fraction, m_Height - 2, m_Color);
}
