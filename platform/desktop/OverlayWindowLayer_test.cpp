#include "platform/desktop/OverlayWindowLayer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using velmo::WindowPixelRect;

namespace {

// A BGRA frame from rows of '#' (alpha 255), '+' (alpha 128), '-' (alpha 127), ',' (alpha 1),
// '*' (alpha 0 with some blue, which a compositing manager adds) and '.' (clear).
struct Frame {
    explicit Frame(const std::vector<std::string>& rows)
        : width(int(rows[0].size())),
          height(int(rows.size())) {
        pixels.resize(std::size_t(width * height * 4));
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const char c = rows[std::size_t(y)][std::size_t(x)];
                std::uint8_t* p = &pixels[std::size_t((y * width + x) * 4)];
                p[3] = c == '#' ? 255 : c == '+' ? 128 : c == '-' ? 127 : c == ',' ? 1 : 0;
                p[0] = c == '*' ? 9 : std::uint8_t(p[3] / 2);  // premultiplied blue
            }
    }
    std::vector<WindowPixelRect> region(const std::vector<WindowPixelRect>& drawn) const {
        return velmo::opaqueRegion(pixels.data(), width, height, width * 4, drawn);
    }
    std::vector<WindowPixelRect> painted(const std::vector<WindowPixelRect>& drawn) const {
        return velmo::paintedRegion(pixels.data(), width, height, width * 4, drawn);
    }
    int width, height;
    std::vector<std::uint8_t> pixels;
};

// A region of a frame looked for inside the drawn boxes, and the rectangles it should come to.
struct RegionCase {
    const char* name;
    std::vector<WindowPixelRect> drawn;
    std::vector<WindowPixelRect> expected;
};

TEST(OverlayOpaqueRegion, KeepsTheMostlyOpaquePixelsOfTheDrawnBoxesInBands) {
    const Frame frame({
        "..........",
        ".-####-...",
        ".-####-...",
        "..+..+....",
        "........##",
    });
    const std::vector<WindowPixelRect> all{{0, 0, 10, 5}};
    const RegionCase cases[] = {
        {"whole frame: equal rows join, faint pixels stay out", all, {{2, 1, 4, 2}, {2, 3, 1, 1}, {5, 3, 1, 1}, {8, 4, 2, 1}}},
        {"nothing drawn", {}, {}},
        {"only inside the drawn boxes", {{0, 0, 4, 3}}, {{2, 1, 2, 2}}},
        {"overlapping boxes scan their pixels once", {{0, 1, 5, 2}, {3, 1, 5, 2}}, {{2, 1, 4, 2}}},
        {"a gap between boxes splits a run", {{0, 1, 4, 1}, {5, 1, 5, 1}}, {{2, 1, 2, 1}, {5, 1, 1, 1}}},
        {"boxes past the frame are clipped", {{-5, 3, 30, 9}}, {{2, 3, 1, 1}, {5, 3, 1, 1}, {8, 4, 2, 1}}},
    };
    for (const auto& c : cases) EXPECT_EQ(frame.region(c.drawn), c.expected) << c.name;
}

// Blended by a compositing manager, every pixel that is not all zero shows, the faintest glow and
// a clear one that adds its colour alike; the rest of the window must not cover what lies beneath
// should the manager stop.
TEST(OverlayPaintedRegion, KeepsEveryPixelOfTheDrawnBoxesThatIsNotAllZeroInBands) {
    const Frame frame({
        "..........",
        ".,-##-,...",
        ".,-##-,...",
        "..*..+....",
        "........#,",
    });
    const std::vector<WindowPixelRect> all{{0, 0, 10, 5}};
    const RegionCase cases[] = {
        {"whole frame: equal rows join", all, {{1, 1, 6, 2}, {2, 3, 1, 1}, {5, 3, 1, 1}, {8, 4, 2, 1}}},
        {"nothing drawn", {}, {}},
        {"only inside the drawn boxes", {{0, 0, 4, 4}}, {{1, 1, 3, 2}, {2, 3, 1, 1}}},
        {"overlapping boxes scan their pixels once", {{0, 1, 5, 2}, {3, 1, 5, 2}}, {{1, 1, 6, 2}}},
    };
    for (const auto& c : cases) EXPECT_EQ(frame.painted(c.drawn), c.expected) << c.name;
    EXPECT_EQ(frame.region(all), (std::vector<WindowPixelRect>{{3, 1, 2, 2}, {5, 3, 1, 1}, {8, 4, 1, 1}}))
        << "where the server shows only the mostly opaque";
}

// #3380FF at alpha 137 premultiplied is #1B4589: shown as it stands, a dark fringe.
TEST(OverlayOpaquePixels, MostlyOpaquePixelsGetTheirFullColourAndBackTheFaintAndTheOpaqueStayAsTheyAre) {
    struct Pixel {
        std::uint8_t b, g, r, a;
        bool operator==(const Pixel&) const = default;
    };
    std::vector<Pixel> row{{0x89, 0x45, 0x1b, 137}, {0xff, 0x80, 0x33, 255}, {0x40, 0x20, 0x0c, 64}, {0x89, 0x45, 0x1b, 137}};
    const std::vector<Pixel> premultiplied = row;
    auto* bytes = reinterpret_cast<std::uint8_t*>(row.data());
    velmo::unpremultiplyOpaque(bytes, 16, {0, 0, 3, 1});
    EXPECT_EQ(row[0].b, 0xff);
    EXPECT_EQ(row[0].g, 0x80);
    EXPECT_NEAR(row[0].r, 0x33, 1);  // as near as 8 bits of premultiplied colour tell
    EXPECT_EQ(row[0].a, 137);
    EXPECT_EQ(row[1], premultiplied[1]);
    EXPECT_EQ(row[2], premultiplied[2]);
    EXPECT_EQ(row[3], premultiplied[3]) << "outside the rectangle";
    velmo::premultiplyOpaque(bytes, 16, {0, 0, 3, 1});
    EXPECT_EQ(row, premultiplied);
}

}  // namespace
