#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Brazilian registration numbers, digits only: CPF (persons, 11 digits) and
// CNPJ (companies, 14 digits), with their two check digits.
namespace kvl::dbtools {

// base9: the first nine digits (0..999'999'999).
std::string MakeCpf(std::uint32_t base9);
// base8: the company root (0..99'999'999); branch: 1 for the head office.
std::string MakeCnpj(std::uint32_t base8, int branch = 1);

bool IsValidCpf(std::string_view digits);
bool IsValidCnpj(std::string_view digits);

} // namespace kvl::dbtools
