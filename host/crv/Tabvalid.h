#pragma once

#include "host/crv/crv_export.h"

#include <QString>
#include <initializer_list>

namespace kvl {
class TDataSource;
}

namespace crv {

// What ValidEx checks, by ordinal.
enum class TValidOption {
    voRequired = 0, // an empty code is refused; without it an empty code passes
    voPicture = 1,  // the code must fit the code picture
    voExists = 2,   // the code must be a value of the data source's field
};

class KVL_CRV_EXPORT TValidOptions {
public:
    constexpr TValidOptions() = default;
    constexpr TValidOptions(std::initializer_list<TValidOption> options)
    {
        for (TValidOption option : options)
            m_bits |= 1u << unsigned(option);
    }
    constexpr bool Contains(TValidOption option) const noexcept { return m_bits & (1u << unsigned(option)); }
    constexpr TValidOptions& Include(TValidOption option) noexcept
    {
        m_bits |= 1u << unsigned(option);
        return *this;
    }

private:
    unsigned m_bits = 0;
};

// Checks code (blanks around it ignored) against the code picture of
// pictureKind (read from the company database) with the checks in options:
//
// - voRequired: "Código deve ser informado." for an empty code. Without it an
//   empty code passes: there is nothing to check.
// - voPicture: every level all digits with the picture's width, e.g. "1.01.001.0001"
//   for "9.99.999.9999"; else "Código '1.1' não está no formato 9.99.999.9999."
// - voExists: the code must be a value of fieldName in the rows of
//   dataSource's data set (opened when closed); else "Código '…' não
//   cadastrado.". Needs both a data source and a field name.
//
// fieldName also names the code in the messages, by the field's display label
// ("Código" when empty or without a label). With abortOnFailure true a
// failing check shows its message in the error box and aborts (as MensErro);
// with false nothing is shown and false is returned. The picture is read only
// when voPicture is asked for.
KVL_CRV_EXPORT bool ValidEx(kvl::TDataSource* dataSource, int pictureKind, QString code,
                            TValidOptions options, const QString& fieldName, bool abortOnFailure);

} // namespace crv
