// Screen modules for the desk's tests, built from this one source:
//   KVL_TEST_MODULE_OK       opens a small form; once per process, as a
//                            screen does. With $KVL_TEST_MARKER set it writes
//                            there what the desk showed when it was called.
//   KVL_TEST_MODULE_FAILS    its entry fails, as a screen whose creation fails
//   KVL_TEST_MODULE_NOENTRY  a caption but no entry
#include "platform/data/exceptions.h"
#include "platform/ui/application.h"
#include "platform/ui/form.h"

#include <QFile>
#include <QMenuBar>
#include <QPointer>

#define KVL_EXPORT extern "C" __attribute__((visibility("default")))

#if defined(KVL_TEST_MODULE_OK)

namespace {
QPointer<kvl::TForm> g_form;

void WriteMarker()
{
    const QByteArray path = qgetenv("KVL_TEST_MARKER");
    if (path.isEmpty())
        return;
    QStringList lines{"IniProc"};
    if (kvl::TMainForm* main = kvl::Application().MainForm()) {
        lines << main->windowTitle();
        for (QAction* menu : main->menuBar()->actions())
            lines << menu->text();
    }
    QFile file(QString::fromLocal8Bit(path));
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(lines.join('\n').toUtf8() + '\n');
}
} // namespace

KVL_EXPORT void IniProc()
{
    if (!g_form) {
        g_form = kvl::Application().CreateForm<kvl::TForm>();
        g_form->SetCaption("Tela de teste");
        g_form->SetBounds(10, 10, 300, 200);
    }
    g_form->Show();
    WriteMarker();
}

KVL_EXPORT const char* ModuleCaption()
{
    return "KVL99900 - Tela de teste";
}

#elif defined(KVL_TEST_MODULE_FAILS)

KVL_EXPORT void IniProc()
{
    throw kvl::Exception("Falha ao preparar a tela de teste.");
}

KVL_EXPORT const char* ModuleCaption()
{
    return "Tela que falha"; // without its code: the desk puts it in front
}

#elif defined(KVL_TEST_MODULE_NOENTRY)

KVL_EXPORT const char* ModuleCaption()
{
    return "KVL99903 - Tela sem entrada";
}

#endif
