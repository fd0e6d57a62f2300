#include "candidate_window/candidate_layout.h"

#include <algorithm>
#include <cmath>

namespace orvane {

QKCandidateLayout QKLayoutCandidates(double fontSize, int count, bool vertical, bool expanded, double maxWidth,
                                     double maxHeight, const std::vector<double>& widths,
                                     const QKLineCounter& lineCount, bool decorated) {
  const double F = std::clamp(std::isnan(fontSize) ? 18.0 : fontSize, 16.0, 24.0);
  const int n = std::clamp(count, 1, 15);
  const double W = maxWidth > 1 ? maxWidth : 1;
  const double H = std::max(34.0, F + 10);
  const double A = decorated ? 42 : 0;
  const double D = decorated ? 14 : 0;
  const double L = (expanded ? 18 : 42) + D;
  const bool columnMajor = vertical && !expanded;

  int cols = 1;
  int rows = 1;
  if (!columnMajor) {
    const double fit = std::floor((W - L) / (F + 44));
    cols = static_cast<int>(std::clamp(std::isnan(fit) ? 1.0 : fit, 1.0, 5.0));
    rows = (n + cols - 1) / cols;
  } else {
    const double fit = std::floor((maxHeight - 62 - A - (decorated ? 10 : 0)) / (H + 4));
    const int per = static_cast<int>(std::clamp(std::isnan(fit) ? 1.0 : fit, 1.0, 15.0));
    cols = (n + per - 1) / per;
    rows = (n + cols - 1) / cols;
  }
  QKCandidateLayout layout;
  layout.columns = cols;
  auto cellOf = [&](int k) { return columnMajor ? std::pair{k % rows, k / rows} : std::pair{k / cols, k % cols}; };

  std::vector<double> colW(static_cast<std::size_t>(cols), std::max(1.0, (520 - L) / cols));
  const int measured = std::min<int>(n, static_cast<int>(widths.size()));
  for (int k = 0; k < measured; ++k) {
    auto& w = colW[static_cast<std::size_t>(cellOf(k).second)];
    w = std::max(w, std::ceil(widths[static_cast<std::size_t>(k)]) + 44);
  }

  double total = L;
  for (double w : colW) total += w;
  const double width = std::min(W, std::max(520.0, total));
  const double avail = std::max(width - L, static_cast<double>(cols));
  if (total - L > avail) {
    const double cap = std::min(avail / cols, F + 44);
    double rem = avail - cols * cap;
    double excess = 0;
    for (double w : colW) excess += std::max(0.0, w - cap);
    double left = rem;
    for (int c = 0; c + 1 < cols; ++c) {
      auto& w = colW[static_cast<std::size_t>(c)];
      const double share = excess > 0 ? std::max(0.0, w - cap) * rem / excess : 0;
      w = cap + share;
      left -= share;
    }
    colW.back() = cap + left;
  } else {
    colW.back() += avail - (total - L);
  }

  std::vector<double> rowH(static_cast<std::size_t>(rows), H);
  if (lineCount) {
    for (int k = 0; k < n; ++k) {
      const auto [row, col] = cellOf(k);
      const int lines = std::max(1, lineCount(k, std::max(1.0, colW[static_cast<std::size_t>(col)] - 44)));
      auto& h = rowH[static_cast<std::size_t>(row)];
      h = std::max(h, lines * (F + 4) + 6);
    }
  }

  double height = expanded ? 84 : 58;
  for (double h : rowH) height += h + 4;
  if (expanded) height = std::max(height, 208.0);
  height += decorated ? 52 : 0;
  layout.width = width;
  layout.height = height;
  layout.headerBottom = 42 + A;
  layout.rowHeight = H;

  const double P = decorated ? 46 : 16;
  const double V = decorated ? 36 : 0;
  for (int k = 0; k < n; ++k) {
    const auto [row, col] = cellOf(k);
    double x = 9 + D;
    for (int c = 0; c < col; ++c) x += colW[static_cast<std::size_t>(c)];
    double y = 52 + A;
    for (int r = 0; r < row; ++r) y += rowH[static_cast<std::size_t>(r)] + 4;
    layout.rows[static_cast<std::size_t>(k)] = {x, y, std::max(1.0, colW[static_cast<std::size_t>(col)] - 4),
                                                rowH[static_cast<std::size_t>(row)]};
  }
  layout.previous = {width - 96, A + 7, 22, 28};
  layout.next = {width - 31, A + 7, 22, 28};
  layout.page = {width - 74, A + 3, 43, 39};
  layout.preedit = {P, A + 3, std::max(0.0, width - 102 - P), 39};
  layout.expand = {width - 30, 52 + A, 21, H};
  layout.collapse = {width - 84 - V, height - 32, 72, 32};
  layout.footer = {16 + D, height - 32, std::max(0.0, width - 106 - D - V), 32};
  return layout;
}

}  // namespace orvane
