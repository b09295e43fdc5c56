#pragma once

#include <QString>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvl::appserver {

// What a user may do: read only, or also change discounts.
enum class Right { Leitura, Edicao };

// Who made the request in progress. Without a users file everyone is "-",
// with the right to change (the one shared token, or none on loopback).
struct Caller {
    std::string Login = "-";
    Right Access = Right::Edicao;
};

// The caller of the request the current thread runs; "-" outside a request.
const Caller& CurrentCaller();

// Makes `caller` the current thread's caller while it lives.
class CallerScope {
public:
    explicit CallerScope(const Caller& caller);
    ~CallerScope();
    CallerScope(const CallerScope&) = delete;
    CallerScope& operator=(const CallerScope&) = delete;

private:
    const Caller* m_previous;
};

// Refusal of a write to a user with the right "leitura".
inline constexpr char kNoRightMessage[] = "Usuário sem permissão para alterar descontos.";

namespace users {

// One line of the users file: login:direito:estado:sha256:HEX
struct Entry {
    std::string Login;
    Right Access = Right::Leitura;
    bool Disabled = false;
    std::string Hash; // "sha256:" and 64 hex digits of the token's SHA-256
};

const char* RightName(Right right); // "leitura" | "edicao"
std::optional<Right> ParseRight(std::string_view text);

// 1 to 32 of a-z, 0-9, '.', '_', '-', starting with a letter or digit.
bool ValidLogin(std::string_view login);

// A new token: 32 bytes from the operating system's random source, in
// base64url without padding (43 characters).
std::string NewToken();
std::string HashToken(std::string_view token);

// Reads the file; a malformed line is a kvl::Exception naming the file and line.
std::vector<Entry> ReadFile(const QString& path);
// Replaces the file whole: written beside it with its owner, group and mode,
// then renamed over it. A new file is 0640, of the folder's group (the
// server's). Throws kvl::Exception saying how to run it where the owner
// could not be kept or the folder cannot be written.
void WriteFile(const QString& path, const std::vector<Entry>& entries);

// The server's reads of the file after it changed on disk, since the start:
// taken, and refused (the file was not right: nobody was let in meanwhile).
struct ReloadCount {
    unsigned long long Taken = 0, Refused = 0;
};
ReloadCount Reloads();

} // namespace users

// The server's one check of a request's "Authorization: Bearer TOKEN"
// header, for the shared token and the users file alike. Thread-safe. A
// users file is looked at again once a second by a thread of its own, never
// on a request: a user disabled or a token rotated counts within about a
// second. A file that can no longer be read lets nobody in until it is
// right again.
class Authenticator {
public:
    // The one shared token (not empty); its caller is "-", who may change.
    static std::shared_ptr<Authenticator> SharedToken(std::string token);
    // Throws kvl::Exception when the file cannot be read now.
    static std::shared_ptr<Authenticator> FromUsersFile(QString path);

    ~Authenticator();
    Authenticator(const Authenticator&) = delete;
    Authenticator& operator=(const Authenticator&) = delete;

    // The caller, or nothing when the header does not let the request in.
    std::optional<Caller> Authorize(std::string_view authorizationHeader) const;

private:
    struct Impl;
    explicit Authenticator(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> d;
};

} // namespace kvl::appserver
