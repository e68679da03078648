// A sprite on the bottom screen that tells whether a touch point lies on it.
#pragma once

#include <citro2d.h>

class Button {
public:
    Button(float x, float y, int imageid);
    ~Button();

    // Changes the picture only: the hit area keeps the first sprite's size.
    void SetIcon(int imageid);
    bool Update(int clickX, int clickY);
    void Draw();

private:
    float m_LocationX;
    float m_LocationY;
    float m_Width = 0;
    float m_Height = 0;
    int m_imageid;
};
