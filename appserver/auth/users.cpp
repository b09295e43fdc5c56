/*
 * Decides who a request comes from by comparing its bearer token with one shared secret or with a
 * table of users read from a text file. In users file mode a watcher thread reloads the file when
 * it changes and publishes a constant table through an atomic shared pointer, so Authorize works
 * on a snapshot without touching the disk. CallerScope keeps the caller of the running request in
 * a thread-local pointer, which CurrentCaller reads. ReadFile and WriteFile share one line format
 * of five colon-separated fields, so a change to one needs the same change in the other.
 */
#include "appserver/auth/users.h"

#include "platform/data/exceptions.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pwd.h>
#include <stop_token>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace kvl::appserver {

namespace {

Q_LOGGING_CATEGORY(lcAuth, "kvl.appserver.auth")

const Caller& anonymous()
{
    static const Caller c;
    return c;
}

// Borrowed, not owned; null means that no CallerScope is open on this thread.
thread_local const Caller* t_caller = nullptr;

// How often the users file is looked at (docs/operations.md says so).
constexpr std::chrono::seconds kRecheck{1};

// Shared by the whole process and raised in Recheck alone, so the first read in FromUsersFile is
// not counted.
std::atomic<unsigned long long> g_reloadsTaken{0}, g_reloadsRefused{0};

// Time independent of where the two differ, and of the expected one's length.
bool sameSecret(std::string_view given, std::string_view expected)
{
    const std::size_t n = std::max(given.size(), expected.size());
    // A length mismatch is recorded at once, because the loop pads the shorter text with zeros:
    // "ab" against "ab" plus a zero byte would otherwise compare equal.
    unsigned char diff = given.size() == expected.size() ? 0 : 1;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        const unsigned char b = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0;
        diff |= static_cast<unsigned char>(a ^ b);
    }
    return diff == 0;
}

// The token of a "Bearer TOKEN" header; nothing for another scheme.
std::optional<std::string_view> bearer(std::string_view header)
{
    constexpr std::string_view scheme = "bearer ";
    // The scheme with its space is 7 characters, so a header of 7 or fewer has no token; what is
    // returned has at least one character.
    if (header.size() <= scheme.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(header[i])) != scheme[i]) {
            return std::nullopt;
        }
    }
    // The view points into the header's own buffer, which must outlive it. Nothing is trimmed, so
    // a second space after the scheme becomes part of the token.
    return header.substr(scheme.size());
}

bool validHash(std::string_view h)
{
    if (h.size() != 7 + 64 || h.substr(0, 7) != "sha256:") {
        return false;
    }
    for (char c : h.substr(7)) {
        // Upper case is refused because HashToken writes lower-case hex and Authorize compares the
        // texts byte by byte: an "AB" in the file could not match "ab".
        if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

} // namespace

const Caller& CurrentCaller()
{
    return t_caller ? *t_caller : anonymous();
}

// Keeps only the address of the caller, which must outlive the scope. Saving the previous pointer
// lets scopes nest, as long as they end in reverse order on the thread that opened them.
CallerScope::CallerScope(const Caller& caller) : m_previous(t_caller)
{
    t_caller = &caller;
}

CallerScope::~CallerScope()
{
    t_caller = m_previous;
}

namespace users {

const char* RightName(Right right)
{
    return right == Right::Edicao ? "edicao" : "leitura";
}

std::optional<Right> ParseRight(std::string_view text)
{
    if (text == "leitura") {
        return Right::Leitura;
    }
    if (text == "edicao") {
        return Right::Edicao;
    }
    return std::nullopt;
}

bool ValidLogin(std::string_view login)
{
    if (login.empty() || login.size() > 32) {
        return false;
    }
    for (std::size_t i = 0; i < login.size(); ++i) {
        const char c = login[i];
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        // The first character must be a letter or digit: "ana.b" passes, ".ana" fails at i == 0.
        // Since ':' and '#' are refused too, a login cannot split a line of the file or turn it
        // into a comment.
        if (!alnum && (i == 0 || (c != '.' && c != '_' && c != '-'))) {
            return false;
        }
    }
    return true;
}

std::string NewToken()
{
    // QRandomGenerator::system() reads the operating system's source (getrandom).
    quint32 words[8];
    QRandomGenerator::system()->fillRange(words);
    const QByteArray bytes(reinterpret_cast<const char*>(words), sizeof words);
    // The 32 bytes make ten groups of three and two bytes over: 40 characters, then 3, with the
    // one padding sign left out.
    const QByteArray text = bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    return text.toStdString();
}

std::string HashToken(std::string_view token)
{
    const QByteArray digest = QCryptographicHash::hash(QByteArrayView(token.data(), qsizetype(token.size())),
                                                       QCryptographicHash::Sha256);
    return "sha256:" + digest.toHex().toStdString();
}

// All or nothing: the first bad line throws and the entries read so far are dropped. A file with
// only comments and blank lines gives an empty table, which lets nobody in.
std::vector<Entry> ReadFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        throw kvl::Exception(QStringLiteral("Não foi possível ler o arquivo de usuários %1.").arg(path));
    }
    std::vector<Entry> out;
    const QList<QByteArray> lines = f.readAll().split('\n');
    for (qsizetype n = 0; n < lines.size(); ++n) {
        // Trimming also takes off the '\r' of a CRLF ending, and the empty piece after the last
        // newline is skipped as a blank line.
        const QByteArray line = lines[n].trimmed();
        if (line.isEmpty() || line.startsWith('#')) {
            continue;
        }
        auto bad = [&](const char* why) {
            return kvl::Exception(QStringLiteral("Arquivo de usuários %1, linha %2: %3.")
                                      .arg(path)
                                      .arg(n + 1)
                                      .arg(QString::fromUtf8(why)));
        };
        const QList<QByteArray> parts = line.split(':');
        // The hash has a colon of its own, so "ana:edicao:ativo:sha256:HEX" splits into five
        // parts, not four; the last two are joined again below.
        if (parts.size() != 5) {
            throw bad("esperado login:direito:estado:sha256:HASH");
        }
        Entry e;
        e.Login = parts[0].toStdString();
        if (!ValidLogin(e.Login)) {
            throw bad("login inválido");
        }
        const std::optional<Right> right = ParseRight(parts[1].toStdString());
        if (!right) {
            throw bad("o direito deve ser leitura ou edicao");
        }
        e.Access = *right;
        if (parts[2] == "ativo") {
            e.Disabled = false;
        } else if (parts[2] == "desativado") {
            e.Disabled = true;
        } else {
            throw bad("o estado deve ser ativo ou desativado");
        }
        e.Hash = (parts[3] + ':' + parts[4]).toStdString();
        if (!validHash(e.Hash)) {
            throw bad("o hash deve ser sha256: e 64 dígitos hexadecimais");
        }
        // Disabled entries count as well, so a login cannot be disabled on one line and active on
        // another.
        for (const Entry& other : out) {
            if (other.Login == e.Login) {
                throw bad("login repetido");
            }
        }
        out.push_back(std::move(e));
    }
    return out;
}

namespace {

// The new file beside the old one until it is renamed over it; removed
// when anything fails before.
struct TempFile {
    // The destructor acts on these fields: -1 means nothing to close, and an empty Path means no
    // file to remove.
    int Fd = -1;
    QByteArray Path;
    bool Renamed = false;
    ~TempFile()
    {
        if (Fd >= 0) {
            ::close(Fd);
        }
        if (!Path.isEmpty() && !Renamed) {
            ::unlink(Path.constData());
        }
    }
};

QString userName(uid_t uid)
{
    const struct passwd* pw = ::getpwuid(uid);
    // getpwuid returns storage that a later call may overwrite, so the name is copied at once. A
    // uid without an account is shown as its number.
    return pw ? QString::fromLocal8Bit(pw->pw_name) : QString::number(uid);
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

void WriteFile(const QString& path, const std::vector<Entry>& entries)
{
    const QByteArray native = QFile::encodeName(path);
    const QFileInfo info(path);
    const QByteArray folder = QFile::encodeName(info.absolutePath());
    auto failed = [&](const QString& why) {
        return kvl::Exception(
            QStringLiteral("Não foi possível gravar o arquivo de usuários %1: %2.").arg(path, why));
    };
    // The server reads the file as its own user: a change keeps the file's
    // owner, group and mode; a new file is the folder's group's to read.
    struct stat old {};
    const bool exists = ::stat(native.constData(), &old) == 0;
    struct stat dir {};
    if (::stat(folder.constData(), &dir) != 0) {
        throw failed(systemError(errno));
    }
    const uid_t owner = exists ? old.st_uid : ::geteuid();
    const gid_t group = exists ? old.st_gid : dir.st_gid;
    // Drops the file type bits and keeps the permission, set-id and sticky bits: 0100640 becomes
    // 0640.
    const mode_t mode = exists ? (old.st_mode & 07777) : 0640;
    // Only root can give a file to another owner, so this is settled before a temporary file
    // exists.
    if (::geteuid() != 0 && ::geteuid() != owner) {
        throw failed(owner == 0
                         ? QStringLiteral("ele é de root, que só root troca mantendo o dono; rode como root")
                         : QStringLiteral("ele é de %1, e só root ou %1 o trocam mantendo o dono; rode "
                                          "como root ou como o usuário %1")
                               .arg(userName(owner)));
    }
    // Creating and renaming need write and search permission on the folder; permission on the old
    // file itself does not help.
    if (::access(folder.constData(), W_OK | X_OK) != 0) {
        throw failed(QStringLiteral("sem permissão para gravar na pasta %1 (de %2); rode como root ou como o "
                                    "usuário %2")
                         .arg(info.absolutePath(), userName(dir.st_uid)));
    }
    TempFile temp;
    // It has to be in the same folder, because rename cannot cross file systems. mkstemp replaces
    // the six X in place, so Path then holds the real name.
    temp.Path = folder + "/." + QFile::encodeName(info.fileName()) + ".XXXXXX";
    temp.Fd = ::mkstemp(temp.Path.data());
    if (temp.Fd < 0) {
        const int error = errno;
        // No file was created, so the path is cleared to keep the destructor from unlinking it;
        // errno is saved first because later calls may change it.
        temp.Path.clear();
        throw failed(systemError(error));
    }
    QByteArray text =
        "# usuarios do kvl-appserver: login:direito:estado:hash do token (mantido por kvl-users)\n";
    for (const Entry& e : entries) {
        text += QByteArray::fromStdString(e.Login) + ':' + RightName(e.Access) + ':' +
                (e.Disabled ? "desativado" : "ativo") + ':' + QByteArray::fromStdString(e.Hash) + '\n';
    }
    // write may take only part of the text, so done moves on by what was accepted, and a call
    // interrupted by a signal is repeated.
    for (qsizetype done = 0; done < text.size();) {
        const ssize_t n = ::write(temp.Fd, text.constData() + done, std::size_t(text.size() - done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw failed(systemError(errno));
        }
        done += n;
    }
    // Owner and group before the mode: a chown clears the set-id bits. A
    // new file made by another user than root keeps the group it was given.
    struct stat made {};
    if (::fstat(temp.Fd, &made) != 0) {
        throw failed(systemError(errno));
    }
    const gid_t wantedGroup = exists || ::geteuid() == 0 ? group : made.st_gid;
    // The chown is skipped when owner and group already fit, so an ordinary user replacing their
    // own file usually needs no extra privilege.
    if ((made.st_uid != owner || made.st_gid != wantedGroup) && ::fchown(temp.Fd, owner, wantedGroup) != 0) {
        throw failed(
            QStringLiteral("não foi possível manter o dono %1: %2; rode como root ou como o usuário %1")
                .arg(userName(owner), systemError(errno)));
    }
    // mkstemp creates the file as 0600, so the wanted mode is set here. The fsync comes before the
    // rename so that the final name does not point to contents still waiting to reach the disk.
    if (::fchmod(temp.Fd, mode) != 0 || ::fsync(temp.Fd) != 0) {
        throw failed(systemError(errno));
    }
    // Fd becomes -1 before close reports its result, so the destructor cannot close the same
    // descriptor again. A failed close stops the rename and leaves the old file in place.
    if (::close(std::exchange(temp.Fd, -1)) != 0 ||
        ::rename(temp.Path.constData(), native.constData()) != 0) {
        throw failed(systemError(errno));
    }
    temp.Renamed = true;
}

ReloadCount Reloads()
{
    return {g_reloadsTaken.load(), g_reloadsRefused.load()};
}

} // namespace users

struct Authenticator::Impl {
    using Table = std::shared_ptr<const std::vector<users::Entry>>;

    // Shared token mode.
    std::string token;
    // Users file mode: the table as the file last held it, null while it is
    // unreadable; the watcher alone reads the file.
    QString path;
    // A reader's copy keeps its table alive while the watcher stores a new one; the old one is
    // freed with its last holder.
    std::atomic<Table> table;
    // FromUsersFile fills this before the watcher starts, and afterwards only the watcher uses it
    // and broken, so neither needs a lock.
    struct stat seen {};
    bool broken = false;
    std::condition_variable_any wake;
    std::mutex wakeMutex;
    std::jthread watcher; // last: stopped and joined before the rest goes

    // An empty path is what marks shared token mode.
    bool UsersMode() const { return !path.isEmpty(); }

    static bool SameFile(const struct stat& a, const struct stat& b)
    {
        // The rename in WriteFile brings in another inode, while an edit in place shows in the
        // size or the modification time.
        return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
               a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
    }

    void Recheck()
    {
        struct stat now {};
        const QByteArray native = QFile::encodeName(path);
        // Looked up before the file is read: a change made during the read leaves older values in
        // seen, and the next pass reads again.
        const bool exists = ::stat(native.constData(), &now) == 0;
        // While broken, the file is tried on each pass even if it looks the same, since a
        // permission fix changes none of the compared fields.
        if (exists && !broken && SameFile(now, seen)) {
            return;
        }
        try {
            table.store(std::make_shared<const std::vector<users::Entry>>(users::ReadFile(path)));
            seen = now;
            ++g_reloadsTaken;
            if (broken) {
                qCWarning(lcAuth).noquote() << "arquivo de usuários legível de novo:" << path;
            }
            broken = false;
        } catch (const kvl::Exception& e) {
            // A null table makes Authorize refuse everyone, instead of going on with users who may
            // have been removed.
            table.store(nullptr);
            // One outage is counted and logged once: ten failing passes in a row add 1 to the
            // refused count.
            if (!broken) {
                ++g_reloadsRefused;
                qCWarning(lcAuth).noquote()
                    << "ninguém entra até o arquivo de usuários ficar certo:" << e.Message();
            }
            broken = true;
            seen = now;
        }
    }

    void Watch(std::stop_token stop)
    {
        std::unique_lock<std::mutex> lock(wakeMutex);
        // The predicate is constantly false, so both the timeout and a stop request enter the
        // body; the check inside is what ends the thread.
        while (!wake.wait_for(lock, stop, kRecheck, [] { return false; })) {
            if (stop.stop_requested()) {
                return;
            }
            Recheck();
        }
    }
};

Authenticator::Authenticator(std::unique_ptr<Impl> impl) : d(std::move(impl)) {}

// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
Authenticator::~Authenticator() = default;

std::shared_ptr<Authenticator> Authenticator::SharedToken(std::string token)
{
    auto impl = std::make_unique<Impl>();
    impl->token = std::move(token);
    return std::shared_ptr<Authenticator>(new Authenticator(std::move(impl)));
}

std::shared_ptr<Authenticator> Authenticator::FromUsersFile(QString path)
{
    auto impl = std::make_unique<Impl>();
    impl->path = std::move(path);
    const QByteArray native = QFile::encodeName(impl->path);
    ::stat(native.constData(), &impl->seen);
    impl->table.store(std::make_shared<const std::vector<users::Entry>>(users::ReadFile(impl->path)));
    Impl* raw = impl.get();
    // Started last, once path, seen and table are set. The raw pointer stays good when impl is
    // moved, as only the unique_ptr moves and not the object, whose destruction joins the thread.
    impl->watcher = std::jthread([raw](std::stop_token stop) { raw->Watch(stop); });
    return std::shared_ptr<Authenticator>(new Authenticator(std::move(impl)));
}

std::optional<Caller> Authenticator::Authorize(std::string_view header) const
{
    const std::optional<std::string_view> given = bearer(header);
    if (!given) {
        return std::nullopt;
    }
    if (!d->UsersMode()) {
        if (sameSecret(*given, d->token)) {
            return Caller{};
        }
        return std::nullopt;
    }
    // Holding this copy keeps found valid even if the watcher replaces the table during the loop.
    const Impl::Table table = d->table.load();
    if (!table) {
        return std::nullopt;
    }
    // Every entry is compared, so the time says nothing about which one matched.
    const std::string hash = users::HashToken(*given);
    const users::Entry* found = nullptr;
    for (const users::Entry& e : *table) {
        // The comparison stands first so that it also runs for disabled entries. If two enabled
        // entries have the same hash, the later one wins.
        if (sameSecret(hash, e.Hash) && !e.Disabled) {
            found = &e;
        }
    }
    if (!found) {
        return std::nullopt;
    }
    return Caller{found->Login, found->Access};
}

} // namespace kvl::appserver
