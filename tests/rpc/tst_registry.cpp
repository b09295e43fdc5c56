// The server's method definitions and what their access decides.

#include "appserver/objects/objects.h"
#include "appserver/rpc/registry.h"

#include <QtTest>
#include <type_traits>

using namespace kvl::appserver;

// A definition that does not say whether it writes does not compile: a write
// that forgot would be let in for read-only users and resent after a reconnect.
static_assert(!std::is_default_constructible_v<MethodDef>);
static_assert(!std::is_constructible_v<MethodDef, QString, std::vector<ParamSpec>, Operation>);
static_assert(std::is_constructible_v<MethodDef, QString, Access, std::vector<ParamSpec>, Operation>);

class TstRegistry : public QObject {
    Q_OBJECT
private slots:
    // The methods that store (Set...) are writes, the others reads: the
    // dispatcher refuses a write to a "leitura" user and never runs one again.
    void accessFollowsWhatTheMethodDoes()
    {
        const Registry registry = MakeRegistry();
        int writes = 0;
        for (const ModuleDef& m : registry.Modules()) {
            QVERIFY(!m.Methods.empty());
            for (const MethodDef& d : m.Methods) {
                const bool stores = d.Name.startsWith(QLatin1String("Set"));
                QVERIFY2(stores || d.Name.startsWith(QLatin1String("Get")),
                         qPrintable(m.Name + "." + d.Name));
                QVERIFY2(d.Reads() == !stores, qPrintable(m.Name + "." + d.Name));
                writes += stores;
            }
        }
        QCOMPARE(writes, 3); // SetParamDesc, SetImporta, SetCopia
    }
};

QTEST_GUILESS_MAIN(TstRegistry)
#include "tst_registry.moc"
