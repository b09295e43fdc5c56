/*
 * Turns local calendar days into the UTC bounds of a history query, asks the application server
 * for one page of rows and turns stored instants back into local text. GetHistorico takes the
 * bounds as text, and the continuation of one page is what asks for the next.
 */
#include "modules/kvl07311/HistDescService.h"

#include "host/crv/Consiste.h"
#include "host/crv/Netconnection.h"
#include "host/crv/Showavi.h"
#include "platform/ui/application.h"
#include "platform/ui/form.h"

#include <QDateTime>
#include <QTimeZone>

namespace kvl07311 {

namespace {

QString utcInstant(const QDateTime& moment)
{
    return moment.toUTC().toString(Qt::ISODateWithMs);
}

} // namespace

QString InicioDoDia(const QDate& first)
{
    return first.isValid() ? utcInstant(first.startOfDay(Qt::LocalTime)) : QString();
}

QString FimDoDia(const QDate& last)
{
    // A calendar day is added, not 24 hours, so the bound stays at the start of a local day when
    // the clock changes. Three hours behind UTC, 2 March 2026 gives "2026-03-03T03:00:00.000Z".
    return last.isValid() ? utcInstant(last.addDays(1).startOfDay(Qt::LocalTime)) : QString();
}

QString HoraLocal(const QString& utcInstant)
{
    const QDateTime t = QDateTime::fromString(utcInstant, Qt::ISODateWithMs);
    // The suffix is tested too, because a date text without a zone also parses, as local time, and
    // has to come back unchanged.
    if (!t.isValid() || !utcInstant.endsWith(QLatin1Char('Z')))
        return utcInstant;
    return t.toLocalTime().toString(QStringLiteral("dd/MM/yyyy HH:mm:ss"));
}

THistoricoPage THistDescService::GetHistorico(const QString& cdCliente, const QString& desde,
                                              const QString& ate, const QString& continuacao) const
{
    // The lambda ends the animation when the call returns or throws, before an error box can open
    // below.
    const kvl::Variant answer = [&] {
        const crv::TShowAviScope avi(crv::kAviServidor, kvl::Application().MainForm());
        return m_net.AppServer().Call(QStringLiteral("GetHistorico"), {cdCliente, desde, ate, continuacao});
    }();
    // The answer is [packet, continuation]: the host's check takes arrays of
    // packets only, so a well-formed page is taken here and anything else
    // goes through the check, which shows the refusal or the bad shape.
    using Type = kvl::Variant::Type;
    const kvl::Variant& data = answer["data"];
    if (answer.GetType() == Type::Object && answer["ok"].GetType() == Type::Bool && answer["ok"].AsBool() &&
        data.GetType() == Type::Array && data.AsArray().size() == 2 && data[0].GetType() == Type::Packet &&
        data[1].GetType() == Type::String)
        return THistoricoPage{data[0].AsPacket(), data[1].AsString()};
    // An answer that passes this check is still no page, so the message below follows.
    crv::CheckResultServ(answer, true, 0);
    crv::MensErro(QStringLiteral("Resposta inválida do servidor de aplicação."), true);
    return {};
}

} // namespace kvl07311
