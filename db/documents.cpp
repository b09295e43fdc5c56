/*
 * Computes and verifies the two closing check digits of CPF and CNPJ numbers. The makers first
 * bring their input to a fixed count of digits, then append the check digits one after the other,
 * because the second is computed over the first as well. The validators recompute both from the
 * leading digits and compare. Makers and validators share checkDigit and the weight tables, so
 * they cannot disagree about the rule.
 */
#include "db/documents.h"

#include <algorithm>
#include <cstdio>

namespace kvl::dbtools {

namespace {

// Modulo 11 check digit over the digits with the given weights.
char checkDigit(std::string_view digits, const int* weights)
{
    int sum = 0;
    for (std::size_t i = 0; i < digits.size(); ++i)
        sum += (digits[i] - '0') * weights[i];
    const int rest = sum % 11;
    // For 123456789 the first CPF sum is 210, rest 1, which gives 0; for 112223330001 the first
    // CNPJ sum is 102, rest 3, which gives 8.
    return char('0' + (rest < 2 ? 0 : 11 - rest));
}

constexpr int kCpf1[] = {10, 9, 8, 7, 6, 5, 4, 3, 2};
constexpr int kCpf2[] = {11, 10, 9, 8, 7, 6, 5, 4, 3, 2};
constexpr int kCnpj1[] = {5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2};
constexpr int kCnpj2[] = {6, 5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2};

bool allDigits(std::string_view s)
{
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool allSame(std::string_view s)
{
    return std::all_of(s.begin(), s.end(), [&](char c) { return c == s.front(); });
}

} // namespace

std::string MakeCpf(std::uint32_t base9)
{
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%09u", unsigned(base9 % 1000000000u));
    std::string digits = buffer;
    // 111111111 becomes 111111112, and 999999999 wraps to 999999990.
    if (allSame(digits)) // numbers of one repeated digit are not issued
        digits[8] = char('0' + ((digits[8] - '0' + 1) % 10));
    digits += checkDigit(digits, kCpf1);
    digits += checkDigit(digits, kCpf2);
    return digits;
}

std::string MakeCnpj(std::uint32_t base8, int branch)
{
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "%08u%04d", unsigned(base8 % 100000000u),
                  std::clamp(branch, 1, 9999));
    std::string digits = buffer;
    digits += checkDigit(digits, kCnpj1);
    digits += checkDigit(digits, kCnpj2);
    return digits;
}

bool IsValidCpf(std::string_view d)
{
    // The size test comes first so that d[9] and d[10] exist. 11111111111 has matching check
    // digits, so only allSame refuses it.
    if (d.size() != 11 || !allDigits(d) || allSame(d))
        return false;
    return checkDigit(d.substr(0, 9), kCpf1) == d[9] && checkDigit(d.substr(0, 10), kCpf2) == d[10];
}

bool IsValidCnpj(std::string_view d)
{
    if (d.size() != 14 || !allDigits(d) || allSame(d))
        return false;
    return checkDigit(d.substr(0, 12), kCnpj1) == d[12] && checkDigit(d.substr(0, 13), kCnpj2) == d[13];
}

} // namespace kvl::dbtools
