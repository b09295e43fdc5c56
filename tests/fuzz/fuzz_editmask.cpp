// The edit masks of the screens' fields. The input's first line is the mask,
// the rest the text typed. Whatever the mask, parsing it, showing a value
// and taking typed text never fail but as the data layer's refusal; a value
// taken shows in one character per position and is taken back.
#include "platform/data/editmask.h"
#include "platform/data/exceptions.h"

#include <QString>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void fault(const char* what, const QString& mask, const QString& text)
{
    std::fprintf(stderr, "edit mask fault: %s\nmask: %s\ntext: %s\n", what,
                 mask.toUtf8().toPercentEncoding().constData(),
                 text.toUtf8().toPercentEncoding().constData());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QString input = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const qsizetype nl = input.indexOf(QLatin1Char('\n'));
    const QString mask = nl < 0 ? input : input.left(nl);
    const QString text = nl < 0 ? QString() : input.mid(nl + 1);
    const kvl::TEditMask m(mask);
    const int n = int(m.Positions().size());
    for (int i = -1; i <= n; ++i) {
        const QChar c = text.isEmpty() ? QChar(u'7') : text.front();
        if (m.Accepts(i, c)) {
            m.Cased(i, c);
        }
    }
    kvl::FormatMaskText(mask, text);
    const QString shown = m.EditText(text);
    m.IsComplete(shown);
    QString value;
    try {
        value = m.ValueFromText(text);
    } catch (const kvl::EDatabaseError&) {
        return 0;
    }
    // Masks are written in the program, never typed: a control character as
    // a literal (NUL above all, the empty position's mark) need only not crash.
    for (QChar c : mask) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F) {
            return 0;
        }
    }
    // What a value shows as: the value itself when the mask cannot hold it,
    // else one character per position of the mask, taken back without fault.
    const QString edit = m.EditText(value);
    if (edit != value && edit.size() != qsizetype(m.Positions().size())) {
        fault("a shown form of another length than the mask", mask, text);
    }
    if (edit != value) {
        try {
            m.ValueFromText(edit);
        } catch (const kvl::EDatabaseError&) {
            fault("a shown form the mask refuses", mask, text);
        }
    }
    return 0;
}
