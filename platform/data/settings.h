#pragma once

#include "platform/data/platform_data_export.h"

#include <QString>

namespace kvl {

// The one INI file read by the desk, the server and the tools:
// --config FILE, else $KVL_CONFIG, else $XDG_CONFIG_HOME/kvl/kvl.ini,
// else built-in defaults. Secrets are read from files or the environment,
// never from the INI itself or the command line.
struct KVL_PLATFORM_DATA_EXPORT DatabaseSettings {
    QString Driver = "sqlite3"; // sqlite3 | postgresql | firebird
    QString Name;               // SQLite file, PostgreSQL database name, Firebird path or alias
    QString Host;               // PostgreSQL
    int Port = 0;               // PostgreSQL; 0 = libpq default
    QString User;               // PostgreSQL
    QString PasswordFile;       // PostgreSQL; else $KVL_DB_PASSWORD; never logged
    QString Connection;         // PostgreSQL libpq string without password, overrides the above when set
    QString Password() const;   // read from PasswordFile or $KVL_DB_PASSWORD; empty when none
    QString Describe() const;   // for titles and logs: never holds the password
};

struct KVL_PLATFORM_DATA_EXPORT AppServerSettings {
    QString Host = "127.0.0.1"; // where the desk connects
    int Port = 7310;
    QString Listen = "127.0.0.1"; // where the server listens
    int Threads = 0;   // server's database workers; 0: sized by kvl-appserver from the machine and engine
    QString TokenFile; // else $KVL_APPSERVER_TOKEN; empty = no token
    QString UsersFile; // server: the users and their token hashes; empty = the one token
    int ConnectTimeoutMs = 5000;
    int ReadTimeoutMs = 30000;
    int AnswerCacheMb = 64; // the server's cached answers; 0 = none
    // Server: HTTPS with this certificate chain and key (both or neither).
    QString TlsCertFile;
    QString TlsKeyFile;
    // Server: beyond loopback without TLS, tokens travel in clear; only when said.
    bool AllowPlaintext = false;
    // Server: "auto" (compress answers except to a loopback peer), "on", "off".
    QString Compress = QStringLiteral("auto");
    // Desk and tools: TLS to the server ("https://" in host sets it too),
    // verified against the system's authorities or TlsCaFile, and, when set,
    // the server certificate's SHA-256 (64 hex digits, lower case).
    bool Tls = false;
    QString TlsCaFile;
    QString TlsPinSha256;
    QString Token() const;
};

// Why a file holding a private key must not be used, or empty when it may:
// it cannot be read, or others than its owner and group may read it, or
// others than its owner may change it.
KVL_PLATFORM_DATA_EXPORT QString PrivateFileProblem(const QString& file);

struct KVL_PLATFORM_DATA_EXPORT DeskSettings {
    QString ModulesFolder; // empty = the folder of the desk's executable
};

struct KVL_PLATFORM_DATA_EXPORT Settings {
    QString File; // the INI file read, empty when defaults only
    DatabaseSettings Database;
    AppServerSettings AppServer;
    DeskSettings Desk;

    // Reads the file chosen as above; configFile is the --config value or empty.
    static Settings Load(const QString& configFile = {});
    // The INI file Load would read, empty when none exists.
    static QString Locate(const QString& configFile = {});
};

} // namespace kvl
