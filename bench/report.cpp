#include "bench/report.h"

#include <algorithm>
#include <cstdio>

namespace bench {
namespace {

std::string Number(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string WithUnit(double value, const Unit& unit) {
  std::string text = Number(value, unit.decimals);
  return *unit.name == '\0' ? text : text + " " + unit.name;
}

// Terminal columns of UTF-8 text: every byte that does not continue a
// character starts one ("µ", "≤" and "×" each take one column).
std::size_t Columns(const std::string& text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

std::vector<std::string> Cells(const Row& row) {
  if (!row.value) return {row.figure, "", "", "", "", "", "", row.note};
  const Summary& v = *row.value;
  std::string floor = row.floor ? WithUnit(row.floor->median, row.unit) + " " + row.floorName : "";
  std::string ratio;
  if (row.ratio) {
    ratio = Number(row.ratio->median, 2) + "×";
  } else if (row.floor && row.floor->median > 0) {
    ratio = Number(v.median / row.floor->median, 2) + "×";
  }
  std::string mark = !row.pass ? "" : *row.pass ? "pass" : "MISS";
  if (!row.note.empty()) {
    if (!mark.empty()) mark.push_back(' ');
    mark.append("(").append(row.note).append(")");
  }
  return {row.figure,
          WithUnit(v.median, row.unit),
          WithUnit(v.min, row.unit),
          WithUnit(v.max, row.unit),
          floor,
          ratio,
          row.target,
          mark};
}

void PrintLine(const std::vector<std::string>& cells, const std::vector<std::size_t>& widths,
               std::ostream& out) {
  out << "|";
  for (std::size_t i = 0; i < cells.size(); ++i) {
    out << " " << cells[i] << std::string(widths[i] - Columns(cells[i]), ' ') << " |";
  }
  out << "\n";
}

}  // namespace

Summary Summarize(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  std::size_t middle = samples.size() / 2;
  double median =
      samples.size() % 2 == 1 ? samples[middle] : (samples[middle - 1] + samples[middle]) / 2;
  return Summary{median, samples.front(), samples.back()};
}

void Print(const Report& report, std::ostream& out) {
  const std::vector<std::string> head = {"Figure", "Median", "Min",    "Max",
                                         "Floor",  "×Floor", "Target", "Result"};
  std::vector<std::vector<std::string>> lines;
  for (const Row& row : report.rows) lines.push_back(Cells(row));
  std::vector<std::size_t> widths(head.size(), 3);
  for (const auto& cells : lines) {
    for (std::size_t i = 0; i < cells.size(); ++i)
      widths[i] = std::max(widths[i], Columns(cells[i]));
  }
  for (std::size_t i = 0; i < head.size(); ++i) widths[i] = std::max(widths[i], Columns(head[i]));
  out << report.title << "\n\n";
  PrintLine(head, widths, out);
  std::vector<std::string> rule;
  for (std::size_t width : widths) rule.push_back(std::string(width, '-'));
  PrintLine(rule, widths, out);
  for (const auto& cells : lines) PrintLine(cells, widths, out);
  out << "\n";
  for (const std::string& line : report.legend) out << line << "\n";
}

}  // namespace bench
