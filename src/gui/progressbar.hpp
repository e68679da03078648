// A horizontal bar on the bottom screen that shows a percentage and turns a
// touch point into one.
#pragma once

#include <cstdint>

class ProgressBar {
public:
    ProgressBar(float x, float y, float w, float h, uint32_t color);
    ~ProgressBar();

    // -1 shows the indeterminate bar; lower values are ignored.
    void UpdateProgress(int percent);
    // The percentage under a point strictly inside the bar, else -1.
    int SeekByClick(uint32_t clickX, uint32_t clickY);
    void Draw();

private:
    float m_LocationX;
    float m_LocationY;
    float m_Width;
    float m_Height;
    int m_Progress = -1;
    uint32_t m_Color;
};
