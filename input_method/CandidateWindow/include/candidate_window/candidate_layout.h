#pragma once
// The geometry of the candidate window, computed in one pure function on every update. Points,
// origin at the window's top left, y down.
#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace orvane {

struct QKCandidateRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const QKCandidateRect&) const = default;
};

struct QKCandidateLayout {
  double width = 0;
  double height = 0;
  double headerBottom = 42;
  double rowHeight = 34;
  std::int32_t columns = 1;
  // Cell of candidate k at index k; entries from the count on are zero.
  std::array<QKCandidateRect, 15> rows{};
  QKCandidateRect preedit;
  QKCandidateRect previous;
  QKCandidateRect next;
  QKCandidateRect page;
  QKCandidateRect expand;
  QKCandidateRect collapse;
  QKCandidateRect footer;
  bool operator==(const QKCandidateLayout&) const = default;
};

// lineCount(index, text width of its column) -> lines the candidate needs; may be empty.
using QKLineCounter = std::function<int(int, double)>;

QKCandidateLayout QKLayoutCandidates(double fontSize, int count, bool vertical, bool expanded, double maxWidth,
                                     double maxHeight, const std::vector<double>& widths,
                                     const QKLineCounter& lineCount, bool decorated);

}  // namespace orvane
