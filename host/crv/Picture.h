#pragma once

#include "host/crv/crv_export.h"

#include <QString>
#include <vector>

namespace crv {

// A code picture as the company database keeps it (table PICTURE): levels of
// fixed width separated by dots, e.g. "9.99.999.9999" for product codes
// "1.01.001.0001". Every character other than the dot is one digit position.
class KVL_CRV_EXPORT TDBPicture {
public:
    TDBPicture() = default;
    explicit TDBPicture(const QString& picture, int kind = 0);

    int Kind() const noexcept { return m_kind; }
    const QString& Picture() const noexcept { return m_picture; } // trimmed
    // A picture with at least one level and no empty level.
    bool IsValid() const noexcept { return !m_widths.empty(); }

    // Number of levels: "9.99.999.9999" has 4; an invalid picture has 0.
    int GetTtNiveis() const noexcept { return int(m_widths.size()); }
    const std::vector<int>& LevelWidths() const noexcept { return m_widths; }

    // Edit mask that takes a whole code and stores it with its dots:
    // "9.99.999.9999" gives "0.00.000.0000;1;_". Empty for an invalid picture.
    QString EditMask() const;

    // True when code (blanks around it ignored) has exactly the levels of the
    // picture, each of its width and all digits.
    bool Fits(const QString& code) const;

private:
    int m_kind = 0;
    QString m_picture;
    std::vector<int> m_widths;
};

} // namespace crv
