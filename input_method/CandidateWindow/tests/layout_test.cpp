#include <gtest/gtest.h>

#include <numeric>

#include "candidate_window/candidate_layout.h"

namespace orvane {
namespace {

struct Case {
  const char* name;
  double fontSize;
  int count;
  bool vertical;
  bool expanded;
  double maxWidth;
  double maxHeight;
  std::vector<double> widths;
  int lines;  // every candidate's line count; 0: no counter
  bool decorated;
  // Expected.
  double width;
  double height;
  int columns;
  std::vector<std::pair<int, QKCandidateRect>> cells;  // candidate index and its cell
};

const Case kCases[] = {
    // Five short candidates: five columns of (520 - 42) / 5.
    {"row",
     18,
     5,
     false,
     false,
     1000,
     800,
     {20, 20, 20, 20, 20},
     0,
     false,
     520,
     58 + 38,
     5,
     {{0, {9, 52, 91.6, 34}}, {1, {9 + 95.6, 52, 91.6, 34}}, {4, {9 + 4 * 95.6, 52, 91.6, 34}}}},
    // One wide candidate: the first column takes the excess in proportion, the others the rest.
    {"wide",
     18,
     1,
     false,
     false,
     700,
     800,
     {900},
     0,
     false,
     700,
     96,
     5,
     {{0, {9, 52, 62 + 882 * 348 / 1016.4 - 4, 34}}}},
    // Vertical with a height limit: six a column, nine candidates in two columns of five.
    {"vertical",
     18,
     9,
     true,
     false,
     1000,
     300,
     {},
     0,
     false,
     520,
     58 + 5 * 38,
     2,
     {{0, {9, 52, 235, 34}},
      {1, {9, 52 + 38, 235, 34}},
      {5, {9 + 239, 52, 235, 34}},
      {8, {9 + 239, 52 + 3 * 38, 235, 34}}}},
    // The grid is row-major even when vertical is asked, and at least 208 high.
    {"grid",
     18,
     7,
     true,
     true,
     1000,
     300,
     {},
     0,
     false,
     520,
     208,
     5,
     {{0, {9, 52, (520 - 18) / 5.0 - 4, 34}}, {5, {9, 90, (520 - 18) / 5.0 - 4, 34}}}},
    // A decorated skin moves the cells down 42 and right 14 and adds 52 to the height.
    {"decorated grid",
     18,
     15,
     false,
     true,
     1000,
     800,
     {},
     0,
     true,
     520,
     208 + 52,
     5,
     {{0, {23, 94, (520 - 32) / 5.0 - 4, 34}}, {14, {23 + 4 * 97.6, 94 + 2 * 38, (520 - 32) / 5.0 - 4, 34}}}},
    // Font sizes are clamped to 16..24: 12 acts as 16, 30 as 24 (both give 34-point rows).
    {"small font", 12, 5, false, false, 1000, 800, {}, 0, false, 520, 96, 5, {{0, {9, 52, 91.6, 34}}}},
    {"large font", 30, 5, false, false, 1000, 800, {}, 0, false, 520, 96, 5, {{0, {9, 52, 91.6, 34}}}},
    // Where 12 and 16 differ: 112 / 56 would give two columns and 3 × 16 + 6 rows; 16 gives one
    // column squeezed to 60 + 52 and rows of 3 × 20 + 6.
    {"small font narrow",
     12,
     5,
     false,
     false,
     154,
     800,
     {},
     3,
     false,
     154,
     58 + 5 * 70,
     1,
     {{0, {9, 52, 108, 66}}, {1, {9, 122, 108, 66}}}},
    // Count 0 lays out one cell, 20 lays out 15.
    {"none", 18, 0, false, false, 1000, 800, {}, 0, false, 520, 96, 5, {{0, {9, 52, 91.6, 34}}, {1, {0, 0, 0, 0}}}},
    {"many", 18, 20, false, false, 1000, 800, {}, 0, false, 520, 58 + 3 * 38, 5, {}},
    // Three-line candidates: rows of 3 × 22 + 6.
    {"lines", 18, 5, false, false, 1000, 800, {}, 3, false, 520, 58 + 76, 5, {{0, {9, 52, 91.6, 72}}}},
    // A narrow screen: the column count comes from the width.
    {"narrow", 18, 5, false, false, 200, 800, {}, 0, false, 200, 58 + 3 * 38, 2, {}},
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class LayoutTable : public ::testing::TestWithParam<Case> {};

TEST_P(LayoutTable, Geometry) {
  const Case& c = GetParam();
  const QKLineCounter counter = c.lines ? QKLineCounter([&](int, double) { return c.lines; }) : QKLineCounter();
  const auto layout = QKLayoutCandidates(c.fontSize, c.count, c.vertical, c.expanded, c.maxWidth, c.maxHeight, c.widths,
                                         counter, c.decorated);
  EXPECT_DOUBLE_EQ(layout.width, c.width);
  EXPECT_DOUBLE_EQ(layout.height, c.height);
  EXPECT_EQ(layout.columns, c.columns);
  for (const auto& [k, cell] : c.cells) {
    SCOPED_TRACE(k);
    const auto& got = layout.rows[static_cast<std::size_t>(k)];
    EXPECT_NEAR(got.x, cell.x, 1e-9);
    EXPECT_NEAR(got.y, cell.y, 1e-9);
    EXPECT_NEAR(got.width, cell.width, 1e-9);
    EXPECT_NEAR(got.height, cell.height, 1e-9);
  }
  const double A = c.decorated ? 42 : 0;
  EXPECT_EQ(layout.headerBottom, 42 + A);
  EXPECT_EQ(layout.next, (QKCandidateRect{c.width - 31, A + 7, 22, 28}));
  EXPECT_EQ(layout.collapse, (QKCandidateRect{c.width - 84 - (c.decorated ? 36 : 0), c.height - 32, 72, 32}));
}

INSTANTIATE_TEST_SUITE_P(Candidates, LayoutTable, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name = info.param.name;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
});

TEST(Layout, WideColumnsFillTheWidthExactly) {
  const auto layout = QKLayoutCandidates(18, 1, false, false, 700, 800, {900}, {}, false);
  // Columns: the first about 363.98, the other four about 73.50, together 658.
  EXPECT_NEAR(layout.rows[0].width + 4, 363.98, 0.01);
  const auto wide = QKLayoutCandidates(18, 5, false, false, 700, 800, {900, 1, 1, 1, 1}, {}, false);
  double sum = 0;
  for (int i = 0; i < 5; ++i) sum += wide.rows[i].width + 4;
  EXPECT_NEAR(sum, 658, 1e-9);
  EXPECT_NEAR(wide.rows[1].width + 4, 73.50, 0.01);
  EXPECT_NEAR(wide.rows[4].x + wide.rows[4].width + 4, 9 + 658, 1e-9);
}

TEST(Layout, CountsLinesOncePerCandidateWithTheColumnTextWidth) {
  std::vector<std::pair<int, double>> calls;
  const auto layout = QKLayoutCandidates(
      18, 20, false, false, 1000, 800, {},
      [&](int k, double width) {
        calls.emplace_back(k, width);
        return k == 7 ? 2 : 1;
      },
      false);
  ASSERT_EQ(calls.size(), 15u);
  EXPECT_EQ(calls[7], (std::pair<int, double>{7, 95.6 - 44}));
  // Candidate 7 is in row 1: that row grows to 2 × 22 + 6, the others stay 34.
  EXPECT_EQ(layout.rows[5].height, 50);
  EXPECT_EQ(layout.rows[0].height, 34);
  EXPECT_EQ(layout.rows[10].y, 52 + 38 + 54);
}

TEST(Layout, HeaderAndFooterRectangles) {
  struct Row {
    const char* name;
    bool decorated;
    bool expanded;
    QKCandidateRect previous, page, preedit, expand, collapse, footer;
  };
  // Width 520; heights 96 (one plain row), 208 (grid) and 260 (decorated grid).
  const Row rows[] = {
      {"plain",
       false,
       false,
       {424, 7, 22, 28},
       {446, 3, 43, 39},
       {16, 3, 402, 39},
       {490, 52, 21, 34},
       {436, 64, 72, 32},
       {16, 64, 414, 32}},
      {"grid",
       false,
       true,
       {424, 7, 22, 28},
       {446, 3, 43, 39},
       {16, 3, 402, 39},
       {490, 52, 21, 34},
       {436, 176, 72, 32},
       {16, 176, 414, 32}},
      {"decorated grid",
       true,
       true,
       {424, 49, 22, 28},
       {446, 45, 43, 39},
       {46, 45, 372, 39},
       {490, 94, 21, 34},
       {400, 228, 72, 32},
       {30, 228, 364, 32}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto layout = QKLayoutCandidates(18, 5, false, r.expanded, 1000, 800, {}, {}, r.decorated);
    EXPECT_EQ(layout.previous, r.previous);
    EXPECT_EQ(layout.page, r.page);
    EXPECT_EQ(layout.preedit, r.preedit);
    EXPECT_EQ(layout.expand, r.expand);
    EXPECT_EQ(layout.collapse, r.collapse);
    EXPECT_EQ(layout.footer, r.footer);
  }
}

TEST(Layout, DefaultLayout) {
  const QKCandidateLayout layout;
  EXPECT_EQ(layout.headerBottom, 42);
  EXPECT_EQ(layout.rowHeight, 34);
  EXPECT_EQ(layout.columns, 1);
  EXPECT_EQ(layout.rows[0], QKCandidateRect{});
}

}  // namespace
}  // namespace orvane
