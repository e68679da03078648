// Screens, overlay chains and the two widgets, run through real frames.
#include "gui/button.hpp"
#include "gui/progressbar.hpp"
#include "gui_harness.hpp"

using namespace guitest;

namespace {

// Runs overlay chains, a button and a progress bar through whole frames and checks what was called
// or drawn. For overlays, the screen's callbacks and LogOverlay append to the shared g_log, and a
// test compares that log with the expected call order. The widget tests instead draw from a
// temporary menu and compare the primitives recorded for that frame. Since g_log is global and
// outlives every fixture, it must be cleared before each stretch of calls that is to be compared.
std::vector<std::string> g_log;

// An overlay that logs what the chain asks of it and answers as configured.
struct Answers {
    // The defaults describe a plain overlay: it draws over what lies below it on both screens and
    // takes the input.
    bool top = false, bottom = false, handles = true;
};

class LogOverlay : public Overlay {
public:
    // In the initialiser list, the name inside the parentheses is the parameter, not the member it
    // shadows. One constructor attaches to a menu, the other to an overlay already in the chain.
    LogOverlay(Menu& m, std::string name, Answers a) : Overlay(m), name(std::move(name)), a(a) {}
    LogOverlay(Overlay& o, std::string name, Answers a) : Overlay(o), name(std::move(name)), a(a) {}
    // This body runs before the members and the base are destroyed, so name is still readable, and
    // an overlay logs its own end before that of any overlay behind it.
    ~LogOverlay() override { g_log.push_back(name + " destroyed"); }

    void update(touchPosition*) override {
        g_log.push_back(name + " update");
        // hidKeysDown reports only new presses, so holding B over several frames closes one
        // overlay, not one per frame.
        if (hidKeysDown() & KEY_B) {
            // Clearing me runs the destructor right here, inside update. From this point name no
            // longer exists, which is why the next entry is a plain literal.
            me = nullptr;
            g_log.push_back("closed, still running");  // touches nothing of the overlay
        }
    }
    void drawTop() const override { g_log.push_back(name + " top"); }
    void drawBottom() const override { g_log.push_back(name + " bottom"); }
    bool replacesTop() const override { return a.top; }
    bool replacesBottom() const override { return a.bottom; }
    bool handlesUpdate() const override { return a.handles; }

private:
    std::string name;
    Answers a;
};

class OverlayTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        auto s = std::make_unique<ProbeMenu>();
        // The raw pointer has to be taken before the move into SetMenu, which leaves s null.
        screen = s.get();
        screen->onTop = [] { g_log.push_back("screen top"); };
        screen->onBottom = [] { g_log.push_back("screen bottom"); };
        screen->onUpdate = [](touchPosition*) { g_log.push_back("screen update"); };
        Gui::SetMenu(std::move(s));
        g_log.clear();
    }

    // Returns the log of exactly one frame, as a copy, because the next call clears g_log. Drawing
    // is logged before the update, so a change made in an update first shows in the following
    // frame's log.
    std::vector<std::string> Frame(u32 held = 0) {
        g_log.clear();
        Step(held);
        return g_log;
    }

    void Add(const std::string& name, Answers a = {}) { screen->addOverlay<LogOverlay>(name, a); }

    // Does not own the menu; SetUp hands ownership to Gui.
    ProbeMenu* screen = nullptr;
};

using Log = std::vector<std::string>;

// Each case builds a chain in the given order, runs one frame and empties the chain again, so the
// cases can share one screen. With the last overlay set to {true, false, true}, "screen top" and
// "first top" both vanish, while the bottom screen is still drawn from the screen upwards.
TEST_F(OverlayTest, ChainRoutesDrawingAndInputByItsLastOverlay) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, Answers>> chain;
        Log expected;
    } cases[] = {
        {"no overlay", {}, {"screen top", "screen bottom", "screen update"}},
        {"one overlay with the defaults",
         {{"first", {}}},
         {"screen top", "first top", "screen bottom", "first bottom", "first update"}},
        {"last overlay replaces the top screen",
         {{"first", {}}, {"last", {true, false, true}}},
         {"last top", "screen bottom", "first bottom", "last bottom", "last update"}},
        {"last overlay replaces the bottom screen",
         {{"first", {}}, {"last", {false, true, true}}},
         {"screen top", "first top", "last top", "last bottom", "last update"}},
        {"only the last overlay's answers count",
         {{"first", {true, true, false}}, {"last", {}}},
         {"screen top", "first top", "last top", "screen bottom", "first bottom", "last bottom", "last update"}},
        {"last overlay takes no input",
         {{"first", {}}, {"last", {false, false, false}}},
         {"screen top", "first top", "last top", "screen bottom", "first bottom", "last bottom", "screen update"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& o : c.chain) Add(o.first, o.second);
        EXPECT_EQ(Frame(), c.expected);
        // Emptying the first overlay's slot destroys the whole chain, in
        // chain order.
        g_log.clear();
        screen->DropOverlays();
        // For the case without overlays this stays empty, which also checks that dropping an empty
        // chain logs nothing.
        Log destroyed;
        for (const auto& o : c.chain) destroyed.push_back(o.first + " destroyed");
        EXPECT_EQ(g_log, destroyed);
    }
}

TEST_F(OverlayTest, AddingWhileOpenAppendsBehindTheLast) {
    Add("first");
    // This frame makes sure the first overlay is already in use when the second is added.
    Frame();
    Add("second");
    EXPECT_EQ(Frame(), (Log{"screen top", "first top", "second top", "screen bottom", "first bottom",
                             "second bottom", "second update"}));
}

TEST_F(OverlayTest, OverlayClosingItselfIsGoneBeforeItsUpdateReturns) {
    Add("first");
    Add("second");
    // The second overlay closes on B: it is destroyed inside its update,
    // the first stays.
    EXPECT_EQ(Frame(KEY_B), (Log{"screen top", "first top", "second top", "screen bottom", "first bottom",
                                  "second bottom", "second update", "second destroyed", "closed, still running"}));
    // This frame also releases B. Without it, the next KEY_B would count as held rather than newly
    // pressed, and the first overlay would stay open.
    EXPECT_EQ(Frame(), (Log{"screen top", "first top", "screen bottom", "first bottom", "first update"}));
    EXPECT_EQ(Frame(KEY_B), (Log{"screen top", "first top", "screen bottom", "first bottom", "first update",
                                  "first destroyed", "closed, still running"}));
    EXPECT_EQ(Frame(), (Log{"screen top", "screen bottom", "screen update"}));
}

TEST_F(OverlayTest, DimLayerCoversBothScreens) {
    struct Dimmer : Overlay {
        explicit Dimmer(Menu& m) : Overlay(m) {}
        explicit Dimmer(Overlay& o) : Overlay(o) {}
        void update(touchPosition*) override {}
        void drawTop() const override { dim(); }
        void drawBottom() const override { dim(); }
    };
    screen->addOverlay<Dimmer>();
    Step();
    // Both screens get the same 400 by 240 rectangle, although the bottom one is only 320 wide;
    // the excess falls outside it.
    for (gfxScreen_t s : {GFX_TOP, GFX_BOTTOM}) {
        const std::vector<Prim> rects = Prims(s, GPU_PRIM_RECT);
        ASSERT_EQ(rects.size(), 1u);
        EXPECT_EQ(rects[0].color, 0xBE000000u);
        EXPECT_FLOAT_EQ(rects[0].x, 0);
        EXPECT_FLOAT_EQ(rects[0].y, 0);
        EXPECT_FLOAT_EQ(rects[0].w, 400);
        EXPECT_FLOAT_EQ(rects[0].h, 240);
    }
    // The far corner of the bottom screen is dimmed too: the clear colour's
    // red 0x14 falls to about a quarter.
    const u32 corner = gpu_hook_pixels(GFX_BOTTOM)[320 * 240 - 1];
    EXPECT_LE(corner & 0xFF, 0x06u);
}

// ---- Widgets ----------------------------------------------------------

class WidgetTest : public GuiTest {
protected:
    // The rectangles and images that `draw` puts on the bottom screen.
    std::vector<Prim> DrawnBy(std::function<void()> draw) {
        // The temporary menu is stacked on top for one frame and then removed. Reading the
        // primitives after BackMenu still works because they belong to the last finished frame.
        // The filter is by screen alone, so the callers' size checks also catch unexpected extra
        // drawing.
        auto s = std::make_unique<ProbeMenu>();
        s->onBottom = std::move(draw);
        Gui::SetMenu(std::move(s));
        Step();
        Gui::BackMenu();
        std::vector<Prim> out;
        for (const Prim& p : Prims())
            if (p.screen == GFX_BOTTOM) out.push_back(p);
        return out;
    }
};

TEST_F(WidgetTest, ButtonHitsStrictlyInsideItsFirstSprite) {
    const C2D_Image play = C2D_SpriteSheetGetImage(Gui::SpriteSheet(), 2);
    const C2D_Image cover = C2D_SpriteSheetGetImage(Gui::SpriteSheet(), 1);
    const int w = play.subtex->width, h = play.subtex->height;
    // With a width of at least 3, the midpoint and the far inner corner lie strictly inside the
    // sprite.
    ASSERT_GT(w, 2);
    ASSERT_GT(cover.subtex->width, w + 2);

    Button b(100, 200, 2);
    const struct {
        int x, y;
        bool hit;
    } cases[] = {
        {101, 201, true}, {100 + w - 1, 200 + h - 1, true}, {100 + w / 2, 200 + h / 2, true},
        {100, 210, false}, {100 + w, 210, false}, {110, 200, false}, {110, 200 + h, false},
        {99, 210, false},  {0, 0, false},
    };
    // The edges themselves miss: x must satisfy 100 < x < 100 + w, and y likewise from 200.
    for (const auto& c : cases) EXPECT_EQ(b.Update(c.x, c.y), c.hit) << c.x << "," << c.y;

    // A bigger picture changes what is drawn, not where it hits.
    b.SetIcon(1);
    // This point is five pixels past the first sprite's right edge, so a hit would mean that
    // SetIcon had changed the hit area.
    EXPECT_FALSE(b.Update(100 + w + 5, 200 + h / 2));
    const std::vector<Prim> drawn = DrawnBy([&] { b.Draw(); });
    ASSERT_EQ(drawn.size(), 1u);
    EXPECT_EQ(drawn[0].image, 1);
    EXPECT_FLOAT_EQ(drawn[0].x, 100);
    EXPECT_FLOAT_EQ(drawn[0].y, 200);
    EXPECT_FLOAT_EQ(drawn[0].w, cover.subtex->width);
    EXPECT_FLOAT_EQ(drawn[0].depth, 0.5f);

    // A sprite the sheet does not hold gives a button nothing can hit.
    Button none(0, 0, 10000);
    // For a button at the origin, (1, 1) is inside any sprite larger than one pixel, so the miss
    // shows that the button has no extent.
    EXPECT_FALSE(none.Update(1, 1));
}

TEST_F(WidgetTest, ProgressBarTurnsATouchIntoAPercent) {
    ProgressBar bar(40, 160, 240, 10, 0xFF00FF00);
    const struct {
        uint32_t x, y;
        int percent;
    } cases[] = {
        {41, 165, 0}, {43, 165, 1}, {160, 165, 50}, {279, 165, 99}, {40, 165, -1}, {280, 165, -1},
        {100, 160, -1}, {100, 170, -1}, {100, 161, 25}, {100, 169, 25}, {0, 0, -1},
    };
    // The percent is (x - 40) * 100 / 240, rounded down: 43 gives 1.25, so 1, and 279 gives 99.58,
    // so 99. As the right edge is excluded, a touch never yields 100. The border and everything
    // outside give -1, including (0, 0), where an unsigned 0 - 40 would wrap.
    for (const auto& c : cases) EXPECT_EQ(bar.SeekByClick(c.x, c.y), c.percent) << c.x << "," << c.y;
    // Also while indeterminate, and without changing what is shown.
    bar.UpdateProgress(-1);
    EXPECT_EQ(bar.SeekByClick(160, 165), 50);
}

TEST_F(WidgetTest, ProgressBarDrawsAFramedFillOrTheIndeterminateBar) {
    // One bar serves all cases, so their order matters: each -2 entry checks that the state set by
    // the entry before it survives another draw.
    ProgressBar bar(40, 160, 240, 10, 0xFF00FF00);
    struct Case {
        int set;  // -2 leaves the previous value
        bool framed;
        float fill;
    } cases[] = {
        {50, true, 238 * 0.5f}, {-1, false, 0}, {-2, false, 0}, {0, true, 0},
        {-2, true, 0},          {100, true, 238}, {150, true, 238 * 1.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set);
        bar.UpdateProgress(c.set);
        const std::vector<Prim> r = DrawnBy([&] { bar.Draw(); });
        // A negative value draws a single full-size rectangle, with neither frame nor fill.
        if (!c.framed) {
            ASSERT_EQ(r.size(), 1u);
            EXPECT_EQ(r[0].color, 0xFF4F4948u);
            EXPECT_FLOAT_EQ(r[0].w, 240);
            EXPECT_FLOAT_EQ(r[0].h, 10);
            continue;
        }
        // Even at 0 percent the fill is drawn, as a rectangle of zero width, so the count stays at
        // two.
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r[0].color, 0xFFDDCAC9u);
        EXPECT_FLOAT_EQ(r[0].x, 40);
        EXPECT_FLOAT_EQ(r[0].y, 160);
        EXPECT_FLOAT_EQ(r[0].w, 240);
        EXPECT_FLOAT_EQ(r[0].h, 10);
        EXPECT_EQ(r[1].color, 0xFF00FF00u);
        EXPECT_FLOAT_EQ(r[1].x, 41);
        EXPECT_FLOAT_EQ(r[1].y, 161);
        // The fill sits one pixel inside the frame, leaving 238 by 8. Its width is not capped at
        // 100 percent: 150 gives 357, wider than the frame.
        EXPECT_FLOAT_EQ(r[1].w, c.fill);
        EXPECT_FLOAT_EQ(r[1].h, 8);
    }
}

}  // namespace
