#pragma once

#include "platform/data/packet.h"

#include <QDate>
#include <QString>

namespace crv {
class TNetConnection;
}

namespace kvl07311 {

// The name under which the application server knows the remote data module.
inline constexpr const char* kServerName = "KVL07311.rdmHistDesc";

// One page of a client's history, newest first, and what asks for the next
// one (empty: none follows).
struct THistoricoPage {
    kvl::Packet Rows;
    QString Continuation;
};

// The bounds of a range of local days as the server takes them: the UTC
// instant where `first` starts (inclusive) and where the day after `last`
// starts (exclusive). A null date is no bound (""). A day whose midnight does
// not exist locally (a clock moved forward at 00:00) starts at its first
// existing moment.
QString InicioDoDia(const QDate& first);
QString FimDoDia(const QDate& last);

// A stored UTC instant ("2026-03-02T14:05:09.123Z") in local time,
// "02/03/2026 11:05:09"; a text that is no instant comes back as it is.
QString HoraLocal(const QString& utcInstant);

// The history of the discount rows of one client.
class THistDescService {
public:
    explicit THistDescService(crv::TNetConnection& net) : m_net(net) {}

    // The server's answer, checked: the page, or the server's refusal (or an
    // answer of another shape) in the error box and the silent abort. The
    // busy animation shows while the call runs.
    THistoricoPage GetHistorico(const QString& cdCliente, const QString& desde, const QString& ate,
                                const QString& continuacao) const;

private:
    crv::TNetConnection& m_net;
};

} // namespace kvl07311
