#pragma once

#include <QString>
#include <QStringList>

namespace kvl::desk {

// What the desk's command line asks for.
struct DeskOptions {
    QString OpenCode;   // --open CODE: the screen to open at start
    QString ConfigFile; // --config FILE
    bool Help = false;  // --help, -h
};

// Reads the arguments after the program's name. A wrong command line is a
// kvl::Exception whose message says what is wrong. Read before the window
// system is touched, so that --help works without a display.
DeskOptions ParseDeskOptions(const QStringList& arguments);

// The text --help prints.
QString DeskUsage();

} // namespace kvl::desk
