// The per-round figures of a benchmark: their spread and the verdict against a goal, judged at
// the median so that one slow moment of a shared machine neither passes nor fails a bench.
#pragma once

#include <vector>

namespace bench
{

struct Spread {
    double min = 0;
    double median = 0;
    double max = 0;
};

Spread spreadOf(std::vector<double> values);

enum class Goal { None, AtLeast, AtMost };

// One line: the label, min/median/max of the figures (format applied to each), and with a goal
// the bound and "met" or "NOT met". True when there is no goal or the median meets it.
bool report(const char* label, const std::vector<double>& figures, const char* format,
            Goal goal = Goal::None, double bound = 0);

} // namespace bench
