#pragma once

#include "platform/data/platform_data_export.h"

#include <QString>
#include <QStringList>

// The one place that knows how a secret can hide in a connection string or
// a message, so that every program refuses and masks it the same way.
namespace kvl::secrets {

// Why a PostgreSQL connection string must not be used as given, or empty
// when it may: it holds a password entry however spelled (keyword, URI user
// information, URI query, percent-encoded name), as libpq's own parser reads
// it, or libpq cannot read it at all.
KVL_PLATFORM_DATA_EXPORT QString ConnInfoProblem(const QString& conninfo);

// The text with every password of a connection string masked ("***"):
// keyword entries, URI user information and query items, and each of the
// given secrets (of three characters or more) wherever it appears.
KVL_PLATFORM_DATA_EXPORT QString Redact(QString text, const QStringList& secrets = {});

} // namespace kvl::secrets
