/*
 * Keeps one process-wide copy of the settings for the application server getters, and builds code
 * pictures from the table PICTURE through the company session. DBPict goes through DBPictObj, so
 * both need the company database open and fail in the same way.
 */
#include "host/crv/Corvane.h"

#include "host/crv/Dbgeral.h"
#include "platform/data/cp1252.h"
#include "platform/data/exceptions.h"
#include "platform/db/params.h"

#include <optional>

namespace crv {

namespace {

std::optional<kvl::Settings>& processSettings()
{
    static std::optional<kvl::Settings> settings;
    return settings;
}

} // namespace

void SetSettings(const kvl::Settings& settings)
{
    processSettings() = settings;
}

const kvl::Settings& Settings()
{
    auto& settings = processSettings();
    // Load runs at most once, and not at all when SetSettings came first. A later SetSettings
    // assigns into the same object, so references handed out earlier then show the new values.
    if (!settings)
        settings = kvl::Settings::Load();
    return *settings;
}

QString WebURL()
{
    return Settings().AppServer.Host;
}

int WebPort()
{
    return Settings().AppServer.Port;
}

TDBPicture DBPictObj(int kind)
{
    kvl::db::TParams params;
    params.Add(QStringLiteral("IDPICTURE")).SetAsFloat(kind);
    const kvl::Packet rows = CompanySession().Query(
        QStringLiteral("SELECT DSPICTURE FROM PICTURE WHERE IDPICTURE = :IDPICTURE"), params);
    if (rows.Rows.empty() || rows.Rows.front().IsNull(0))
        throw kvl::EDatabaseError(
            QStringLiteral("A máscara de código do tipo %1 não está cadastrada.").arg(kind));
    // The column holds Windows-1252 bytes, so they are decoded before the picture is parsed.
    const QString picture = kvl::cp1252::ToUnicode(rows.Rows.front().Text(0));
    TDBPicture result(picture, kind);
    if (!result.IsValid())
        throw kvl::EDatabaseError(QStringLiteral("A máscara de código do tipo %1 está mal formada: \"%2\".")
                                      .arg(kind)
                                      .arg(picture));
    return result;
}

QString DBPict(int kind)
{
    return DBPictObj(kind).EditMask();
}

} // namespace crv
