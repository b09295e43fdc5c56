/*
 * Helpers the forms share: error boxes, the unpacking of server results, registration numbers with
 * their masks, and grid columns. Failures leave as exceptions, not as return values: MensErro can
 * abort after its box, and CheckResultServ returns only data whose shape it has checked.
 */
#include "host/crv/Consiste.h"

#include "platform/data/exceptions.h"
#include "platform/ui/application.h"
#include "platform/ui/busyindicator.h"
#include "platform/ui/dbgrid.h"
#include "platform/ui/form.h" // application.h needs TMainForm complete
#include "platform/ui/interaction.h"

namespace crv {

namespace {

bool isAsciiDigit(QChar c)
{
    // QChar::isDigit would also accept the digits of other scripts.
    return c >= u'0' && c <= u'9';
}

bool allDigits(QStringView text)
{
    // Empty text passes, so a caller that needs a digit tests for it first, as Ajusta does.
    for (QChar c : text)
        if (!isAsciiDigit(c))
            return false;
    return true;
}

const QString& invalidResultText()
{
    static const QString text = QStringLiteral("Resposta inválida do servidor de aplicação.");
    return text;
}

// The failure of a result, shown and aborted, or thrown for the caller.
[[noreturn]] void refuse(bool showError, const QString& message, bool badShape)
{
    // With the box shown, the caller gets only the silent abort. Without it, the exception type
    // tells a malformed answer from a refusal the server stated.
    if (showError) {
        MensErro(message, true);
        throw kvl::EAbort(); // not reached: MensErro with true aborts
    }
    if (badShape)
        throw kvl::EDecodeError(message);
    throw kvl::EServerError(-32000, message);
}

bool isPacketArray(const kvl::Variant& data, int expected)
{
    if (data.GetType() != kvl::Variant::Type::Array)
        return false;
    const auto& items = data.AsArray();
    // An expected count of 0 accepts any length, even an empty array.
    if (expected > 0 && items.size() != std::size_t(expected))
        return false;
    for (const kvl::Variant& item : items)
        if (item.GetType() != kvl::Variant::Type::Packet)
            return false;
    return true;
}

} // namespace

namespace {

// A busy animation stays on top of every window: it steps aside while a box
// shows over it, and comes back after.
class BusyAside {
public:
    BusyAside() : m_busy(kvl::TBusyIndicator::Current())
    {
        // An indicator already hidden is forgotten, so that the destructor does not bring it up.
        if (m_busy && m_busy->isVisible())
            m_busy->hide();
        else
            m_busy = nullptr;
    }
    ~BusyAside()
    {
        if (m_busy)
            m_busy->show();
    }
    BusyAside(const BusyAside&) = delete;
    BusyAside& operator=(const BusyAside&) = delete;

private:
    QPointer<QWidget> m_busy;
};

} // namespace

void MensErro(const QString& text, bool abort)
{
    {
        // The box is read with the normal pointer even while a wait shows the hourglass.
        kvl::TCursorScope cursor(kvl::crDefault);
        BusyAside busy;
        kvl::ui::Interaction::Current().ErrorBox(text);
    }
    // Thrown after the inner block, when pointer and busy animation are already restored.
    if (abort)
        throw kvl::EAbort();
}

kvl::Variant CheckResultServ(const kvl::Variant& result, bool showError, int expectedPackets)
{
    using Type = kvl::Variant::Type;
    // The type is tested first, so "ok" is looked up only in an object.
    if (result.GetType() != Type::Object || result["ok"].GetType() != Type::Bool)
        refuse(showError, invalidResultText(), true);

    if (!result["ok"].AsBool()) {
        const kvl::Variant& message = result["message"];
        if (message.GetType() != Type::String)
            refuse(showError, invalidResultText(), true);
        QString text = message.AsString().trimmed();
        if (text.isEmpty())
            text = QStringLiteral("O servidor de aplicação recusou a operação sem dar o motivo.");
        refuse(showError, text, false);
    }

    const kvl::Variant& data = result["data"];
    // With expectedPackets 2 only an array of exactly two packets fits, not a lone packet. With 0,
    // null, one packet or an array of packets will do.
    const bool fits = expectedPackets > 0
                          ? isPacketArray(data, expectedPackets)
                          : data.IsNull() || data.GetType() == Type::Packet || isPacketArray(data, 0);
    if (!fits)
        refuse(showError, invalidResultText(), true);
    return data;
}

bool EmptyString(const QString& text)
{
    for (QChar c : text)
        if (!c.isSpace())
            return false;
    return true;
}

QString Ajusta(const QString& code, int length)
{
    QString trimmed = code.trimmed();
    // Only short, all-digit codes are padded: "42" with length 6 gives "000042", while "A42" comes
    // back trimmed and a longer code is not cut.
    if (trimmed.isEmpty() || trimmed.size() >= length || !allDigits(trimmed))
        return trimmed;
    return QString(length - trimmed.size(), u'0') + trimmed;
}

QString Ajusta_Inscricao(QString& number)
{
    QString digits;
    digits.reserve(number.size());
    for (QChar c : number)
        if (isAsciiDigit(c))
            digits += c;
    // The caller's text is replaced by its digits: "11.222.333/0001-44" becomes 14 digits and
    // yields kPessoaJuridica. Other lengths, none included, yield kPessoaOutra.
    number = digits;
    switch (number.size()) {
    case 11:
        return QString(QChar(kPessoaFisica));
    case 14:
        return QString(QChar(kPessoaJuridica));
    default:
        return QString(QChar(kPessoaOutra));
    }
}

QString PictPess(const QString& personType)
{
    const QString type = personType.trimmed().toUpper();
    if (type == QChar(kPessoaFisica))
        return QStringLiteral("000.000.000-00;0;_");
    if (type == QChar(kPessoaJuridica))
        return QStringLiteral("00.000.000/0000-00;0;_");
    // Also the answer for an empty or unknown kind: up to twenty digits without punctuation.
    return QStringLiteral("99999999999999999999;0; ");
}

int IndiceCol(const kvl::TDBGrid& grid, const QString& fieldName)
{
    return grid.Columns().IndexOfField(fieldName);
}

void AddColumns(kvl::TDBGrid& grid, std::initializer_list<TColuna> columns)
{
    for (const TColuna& c : columns) {
        // Columns appear in the order of the list. Captions are read as UTF-8, so accents survive.
        kvl::TColumn& col = grid.Columns().Add(QString::fromLatin1(c.Field));
        col.Title().SetCaption(QString::fromUtf8(c.Caption));
        col.SetWidth(c.Width);
        col.SetReadOnly(true);
    }
}

} // namespace crv
