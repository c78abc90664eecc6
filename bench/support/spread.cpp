/*
 * Reduces a benchmark's figures to minimum, median and maximum, prints them on one line and judges
 * the median against an optional goal.
 */
#include "spread.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace bench
{

Spread spreadOf(std::vector<double> values)
{
    Spread s;
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    s.min = values.front();
    s.max = values.back();
    const size_t mid = values.size() / 2;
    // Of 1, 2, 4, 8 mid is 2, so the median is (2 + 4) / 2 = 3.
    s.median = values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
    return s;
}

bool report(const char* label, const std::vector<double>& figures, const char* format, Goal goal,
            double bound)
{
    const Spread s = spreadOf(figures);
    const auto text = [format](double v) {
        char buf[64];
        std::snprintf(buf, sizeof buf, format, v);
        return std::string(buf);
    };
    std::printf("%-40s min %10s  median %10s  max %10s  (%zu rounds)", label, text(s.min).c_str(),
                text(s.median).c_str(), text(s.max).c_str(), figures.size());
    bool met = true;
    if (goal != Goal::None) {
        // No figures means not met, though their zero median would pass AtMost. The unrounded
        // median is compared: 0.896 prints as 0.90 with "%.2f" yet misses 0.9.
        met = !figures.empty() && (goal == Goal::AtLeast ? s.median >= bound : s.median <= bound);
        std::printf("  goal %s %s: %s", goal == Goal::AtLeast ? ">=" : "<=", text(bound).c_str(),
                    met ? "met" : "NOT met");
    }
    std::printf("\n");
    return met;
}

} // namespace bench
