// The one table `make bench` prints: each figure as median, min and max over
// repeated runs, beside the median of its floor measured in the same run,
// the figure's ratio to it, and the target with a pass or miss mark.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace bench {

struct Summary {
  double median = 0;
  double min = 0;
  double max = 0;
};

// Of `samples`, which must not be empty; an even count takes the mean of
// the middle two.
Summary Summarize(std::vector<double> samples);

// How a figure is shown: its unit, and the digits after the point.
struct Unit {
  const char* name = "";  // "ms", "µs", "MiB", ""
  int decimals = 2;
};

struct Row {
  std::string figure;
  Unit unit;
  std::optional<Summary> value;  // absent: the row is only a note
  std::optional<Summary> floor;  // in the same unit
  std::string floorName;         // a short label explained under the table
  // Of the figure over its floor; when absent, the ratio of their medians.
  std::optional<Summary> ratio;
  std::string target;        // "≤ 2× floor", "≤ 16 ms", ...
  std::optional<bool> pass;  // absent: no target
  std::string note;          // shown in place of the figures when there are none
};

struct Report {
  std::string title;
  std::vector<Row> rows;
  std::vector<std::string> legend;  // lines under the table: floors, counts, remarks
};

// A GitHub-flavoured Markdown table, columns padded to line up in a terminal.
void Print(const Report& report, std::ostream& out);

}  // namespace bench
