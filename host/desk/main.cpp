// kvl-desk: the host application, an MDI frame for the screen modules.
#include "host/desk/deskoptions.h"
#include "host/desk/deskstart.h"
#include "platform/data/exceptions.h"

#include <QApplication>
#include <cstdio>

int main(int argc, char** argv)
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    kvl::desk::DeskOptions options;
    try {
        options = kvl::desk::ParseDeskOptions(arguments);
    } catch (const kvl::Exception& e) {
        // The command line's answer, not a log line.
        std::fputs(QStringLiteral("kvl-desk: %1\nVeja kvl-desk --help.\n")
                       .arg(e.Message())
                       .toLocal8Bit()
                       .constData(),
                   stderr);
        return 2;
    }
    if (options.Help) {
        std::fputs(kvl::desk::DeskUsage().toLocal8Bit().constData(), stdout);
        return 0;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("kvl-desk"));
    return kvl::desk::RunDesk(options);
}
