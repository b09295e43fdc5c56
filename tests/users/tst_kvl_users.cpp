// kvl-users keeps the users file's owner, group and mode on every change,
// and refuses, saying how to run it, where it could not.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The system's unprivileged user and group, who stand for the server's.
struct Account {
    uid_t Uid = 0;
    gid_t Gid = 0;
};

// A failed lookup gives -1 and not 0, since 0 would mean root. initTestCase must skip on -1: chown
// takes -1 as "leave this id as it is", so the setup would quietly change nothing.
Account nobody()
{
    const passwd* pw = ::getpwnam("nobody");
    const group* gr = ::getgrnam("nogroup");
    return {pw ? pw->pw_uid : uid_t(-1), gr ? gr->gr_gid : gid_t(-1)};
}

// A failed stat leaves the struct zeroed, which reads as owner root with mode 0. An owner of 0
// therefore does not prove that the file exists; the tests also compare its mode or its contents.
struct stat statOf(const QString& path)
{
    struct stat st {};
    ::stat(QFile::encodeName(path).constData(), &st);
    return st;
}

QByteArray contents(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

// Each test runs the real program as a child process on a file in its own temporary folder. Root
// first creates the file with adicionar, then sets owner and mode, and the command under test runs
// on the result.
class TstKvlUsers : public QObject {
    Q_OBJECT

    // kvl-users ARGS on `file`, as `asUser` when set (runuser); its exit
    // status and everything it wrote.
    int run(const QString& file, const QStringList& args, const QString& asUser, QString* output)
    {
        QProcess p;
        // The program sends its messages to stderr and tokens to stdout; merging them lets a test
        // search one text for either.
        p.setProcessChannelMode(QProcess::MergedChannels);
        const QString program = QCoreApplication::applicationDirPath() + QStringLiteral("/kvl-users");
        // With --arquivo given, the program does not load its settings, so the machine's own
        // configuration cannot affect a test.
        const QStringList full = QStringList{QStringLiteral("--arquivo"), file} + args;
        if (asUser.isEmpty())
            p.start(program, full);
        else
            p.start(QStringLiteral("runuser"),
                    QStringList{QStringLiteral("-u"), asUser, QStringLiteral("--"), program} + full);
        p.waitForFinished(20000);
        *output = QString::fromUtf8(p.readAll());
        // A crash becomes -1, which differs from the 0 and 1 that the tests expect.
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }

private slots:
    void initTestCase()
    {
        // A skip here skips every test of the class. Root is needed for chown to another owner and
        // for runuser.
        if (::geteuid() != 0)
            QSKIP("changes of owner need root (CI runs as root)");
        if (nobody().Uid == uid_t(-1) || nobody().Gid == gid_t(-1))
            QSKIP("no user nobody or group nogroup on this machine");
    }

    // Root changes a file the server's user owns: owner, group and mode stay,
    // and the folder holds no leftover.
    void rootKeepsOwnerGroupAndMode_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<bool>("serverOwns"); // else root owns it, the server's group reads it
        QTest::addColumn<int>("mode");
        // The row's command is run on a file that already has the row's owner and mode, so a
        // rewrite that fell back to defaults would show up in the comparisons.
        QTest::newRow("renovar, the server's 0600") << "renovar" << true << 0600;
        QTest::newRow("adicionar, the server's 0600") << "adicionar" << true << 0600;
        QTest::newRow("desativar, root's 0640") << "desativar" << false << 0640;
        QTest::newRow("direito, the server's 0640") << "direito" << true << 0640;
    }
    void rootKeepsOwnerGroupAndMode()
    {
        QFETCH(QString, command);
        QFETCH(bool, serverOwns);
        QFETCH(int, mode);
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("users"));
        QString out;
        QCOMPARE(run(file, {QStringLiteral("adicionar"), QStringLiteral("ana")}, {}, &out), 0);
        const Account server = nobody();
        QCOMPARE(::chown(QFile::encodeName(file).constData(), serverOwns ? server.Uid : 0, server.Gid), 0);
        QCOMPARE(::chmod(QFile::encodeName(file).constData(), mode_t(mode)), 0);
        // adicionar refuses a login that exists, so it gets a new one; the other commands need the
        // user created above.
        QStringList args{command, command == QLatin1String("adicionar") ? QStringLiteral("leo")
                                                                        : QStringLiteral("ana")};
        // Without the option, direito ends as wrong usage, with status 2, before it touches the
        // file.
        if (command == QLatin1String("direito"))
            args << QStringLiteral("--direito") << QStringLiteral("edicao");
        QVERIFY2(run(file, args, {}, &out) == 0, qPrintable(out));
        const struct stat st = statOf(file);
        QCOMPARE(st.st_uid, serverOwns ? server.Uid : uid_t(0));
        QCOMPARE(st.st_gid, server.Gid);
        // The mask drops the file type bits: a regular file's 0100640 becomes 0640.
        QCOMPARE(int(st.st_mode & 07777), mode);
        // Hidden entries are listed too, so a leftover whose name starts with a dot also fails the
        // test.
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("users")});
    }

    // A new file is readable by the folder's group, the server's.
    void newFileIsTheFoldersGroups()
    {
        QTemporaryDir dir;
        // Only the group changes. A new file normally takes its creator's group on Linux, so
        // finding nogroup on it below shows that the program set the group itself.
        QCOMPARE(::chown(QFile::encodeName(dir.path()).constData(), 0, nobody().Gid), 0);
        const QString file = dir.filePath(QStringLiteral("users"));
        QString out;
        QVERIFY2(run(file, {QStringLiteral("adicionar"), QStringLiteral("ana")}, {}, &out) == 0,
                 qPrintable(out));
        const struct stat st = statOf(file);
        QCOMPARE(st.st_uid, uid_t(0));
        QCOMPARE(st.st_gid, nobody().Gid);
        QCOMPARE(int(st.st_mode & 07777), 0640);
    }

    // Where the owner could not be kept or the folder not written, nothing
    // changes and the message says how to run it.
    void refusesWhereItCouldNot_data()
    {
        QTest::addColumn<bool>("serverOwnsFile");
        QTest::addColumn<int>("folderMode");
        QTest::addColumn<QString>("says");
        // With 0777 anyone may write in the folder, so only the file's owner can be the reason to
        // refuse. In the next row nobody owns the file, but 0750 gives the folder's group no write
        // permission.
        QTest::newRow("root's file") << false << 0777
                                     << "ele é de root, que só root troca mantendo o dono; rode como root";
        QTest::newRow("a folder the user cannot write") << true << 0750 << "rode como root";
    }
    void refusesWhereItCouldNot()
    {
        QFETCH(bool, serverOwnsFile);
        QFETCH(int, folderMode);
        QFETCH(QString, says);
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("users"));
        QString out;
        QCOMPARE(run(file, {QStringLiteral("adicionar"), QStringLiteral("ana")}, {}, &out), 0);
        const Account server = nobody();
        QCOMPARE(::chown(QFile::encodeName(dir.path()).constData(), 0, server.Gid), 0);
        QCOMPARE(::chmod(QFile::encodeName(dir.path()).constData(), mode_t(folderMode)), 0);
        QCOMPARE(::chown(QFile::encodeName(file).constData(), serverOwnsFile ? server.Uid : 0, server.Gid),
                 0);
        // The group may read the file, so that the refusal comes from the change and not from a
        // failed read.
        QCOMPARE(::chmod(QFile::encodeName(file).constData(), 0640), 0);
        const QByteArray before = contents(file);
        // renovar would replace ana's hash, so equal contents afterwards show that nothing was
        // written. Status 1 is a failure, as opposed to 2 for wrong usage.
        QCOMPARE(
            run(file, {QStringLiteral("renovar"), QStringLiteral("ana")}, QStringLiteral("nobody"), &out), 1);
        QVERIFY2(out.contains(says), qPrintable(out));
        QCOMPARE(contents(file), before);
        QCOMPARE(statOf(file).st_uid, serverOwnsFile ? server.Uid : uid_t(0));
    }
};

// This main creates a QCoreApplication without a GUI, which applicationDirPath in run needs.
QTEST_GUILESS_MAIN(TstKvlUsers)
#include "tst_kvl_users.moc"
