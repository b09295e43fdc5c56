#pragma once

#include <QString>
#include <memory>

namespace crv {
class TdtmDBGeral;
}

namespace kvl {
struct DatabaseSettings;
struct Settings;
} // namespace kvl

namespace kvl::desk {

struct DeskOptions;

// The company database as the data module dtmDBGeral. A failure is a
// kvl::Exception saying which database could not be opened and why.
std::unique_ptr<crv::TdtmDBGeral> OpenCompanyDatabase(const kvl::DatabaseSettings& settings);

// The folder the desk looks for screen modules in: [desk] modules, else the
// installed modules folder relative to the desk's program (<libdir>/kvl/modules)
// when it exists, else the folder of the desk's program (the build tree).
QString ModulesFolder(const kvl::Settings& settings);

// The desk from start to end, in a running QApplication: settings, the
// company database, the main window, the screen asked for by --open, the
// event loop. A failure before the window shows is reported (error box and
// standard error) and ends the desk with a non-zero code.
int RunDesk(const DeskOptions& options);

} // namespace kvl::desk
