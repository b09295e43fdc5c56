#pragma once

// What every benchmark program shares: timing runs, their median and
// percentiles, the JSON line of a figure and its baseline, and the command line.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace kvl::bench {

using Clock = std::chrono::steady_clock;

inline double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// The middle sample; of an even count, the upper of the two middle ones.
inline double Median(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// The p-quantile by nearest rank: the smallest sample that at least p of them
// do not exceed.
inline double Percentile(std::vector<double> samples, double p)
{
    std::sort(samples.begin(), samples.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p * double(samples.size())));
    return samples[std::min(samples.size() - 1, rank == 0 ? 0 : rank - 1)];
}

inline double Max(const std::vector<double>& samples)
{
    return *std::max_element(samples.begin(), samples.end());
}

// The median time in ms of `repeat` runs of f. An f that returns a duration
// times itself, so that its set-up stays out of the figure.
template <typename F> double MedianMs(int repeat, F&& f)
{
    std::vector<double> times;
    for (int i = 0; i < repeat; ++i) {
        if constexpr (std::is_void_v<decltype(f())>) {
            const auto t0 = Clock::now();
            f();
            times.push_back(Ms(Clock::now() - t0));
        } else {
            times.push_back(Ms(f()));
        }
    }
    return Median(std::move(times));
}

namespace detail {

// At least `decimals` decimals and `digits` significant digits, never an
// exponent: a figure of a few microseconds in ms keeps its digits.
inline void PrintNumber(double x, int decimals, int digits)
{
    if (std::isfinite(x) && x != 0) {
        const int magnitude = int(std::floor(std::log10(std::fabs(x))));
        decimals = std::clamp(digits - 1 - magnitude, decimals, 12);
    }
    std::printf("%.*f", decimals, std::isfinite(x) ? x : 0.0);
}

} // namespace detail

// One figure as one JSON line, with the baseline measured in the same run;
// flushed, so that a long run shows each figure as it comes.
inline void PrintFigure(const std::string& name, double value, const char* unit, const char* baseline,
                        double baselineValue)
{
    std::printf("{\"name\":\"%s\",\"value\":", name.c_str());
    detail::PrintNumber(value, 3, 4);
    std::printf(",\"unit\":\"%s\",\"baseline\":\"%s\",\"baseline_value\":", unit, baseline);
    detail::PrintNumber(baselineValue, 3, 4);
    std::printf(",\"ratio\":");
    detail::PrintNumber(baselineValue > 0 ? value / baselineValue : 0.0, 2, 3);
    std::printf("}\n");
    std::fflush(stdout);
}

// The command line of a benchmark program: `--help`/`-h`, numbers and flags by
// name. A number that does not read is refused at once; asked for (AllKnown),
// what none of them took is refused too.
class Args {
public:
    Args(int argc, char** argv, const char* program)
        : m_args(argv + 1, argv + std::max(argc, 1)), m_program(program)
    {
        m_taken.assign(m_args.size(), false);
    }

    // Prints the usage when asked for it; true then, and the program ends.
    bool Help(const char* usage) const
    {
        for (const std::string& arg : m_args) {
            if (arg == "--help" || arg == "-h") {
                std::fputs(usage, stdout);
                if (!*usage || usage[std::strlen(usage) - 1] != '\n')
                    std::fputc('\n', stdout);
                return true;
            }
        }
        return false;
    }

    // The number after `name` (the last one given); the fallback when it is
    // not given. A value that is not a whole number within least..most ends the
    // program with a word on stderr and exit code 2: a typo must not run a
    // different benchmark than the one asked for.
    int Int(const char* name, int fallback, int least = 1, int most = std::numeric_limits<int>::max())
    {
        int value = fallback;
        for (std::size_t i = 0; i < m_args.size(); ++i) {
            if (m_taken[i] || m_args[i] != name)
                continue;
            if (i + 1 == m_args.size())
                refuse(name, least, most, nullptr);
            const std::string& text = m_args[i + 1];
            const char* end = text.data() + text.size();
            int number = 0;
            const auto [stop, error] = std::from_chars(text.data(), end, number);
            if (text.empty() || error != std::errc() || stop != end || number < least || number > most)
                refuse(name, least, most, text.c_str());
            value = number;
            m_taken[i] = m_taken[i + 1] = true;
            ++i;
        }
        return value;
    }

    bool Flag(const char* name)
    {
        bool given = false;
        for (std::size_t i = 0; i < m_args.size(); ++i) {
            if (!m_taken[i] && m_args[i] == name)
                given = m_taken[i] = true;
        }
        return given;
    }

    // False, with a word on stderr, when an argument was taken by none of the
    // calls before.
    bool AllKnown() const
    {
        for (std::size_t i = 0; i < m_args.size(); ++i) {
            if (!m_taken[i]) {
                std::fprintf(stderr, "%s: unknown argument %s (see --help)\n", m_program, m_args[i].c_str());
                return false;
            }
        }
        return true;
    }

private:
    [[noreturn]] void refuse(const char* name, int least, int most, const char* given) const
    {
        std::fprintf(stderr, "%s: %s needs a whole number from %d to %d", m_program, name, least, most);
        if (given)
            std::fprintf(stderr, ", not '%s'", given);
        std::fprintf(stderr, " (see --help)\n");
        std::exit(2);
    }

    std::vector<std::string> m_args;
    std::vector<bool> m_taken;
    const char* m_program;
};

} // namespace kvl::bench
