/*
 * Checks how a client data set loads packets, keeps a net log of changes, undoes them and takes
 * further pages of rows. The table-driven tests pair a _data slot, which lists scripts, seeds or
 * JSON packets, with a slot that runs each of them on a data set of its own. Scripts go through
 * run, which uses the data set's public editing calls, and the outcome is compared as text such as
 * "A|name a|1". Where the linked fixture is used, a mirror of the row count can also show whether
 * the notifications kept a bound control in step.
 */
#include "fixtures.h"
#include "platform/data/exceptions.h"

#include <QRandomGenerator>
#include <QtTest>

using namespace kvl;

namespace {

// Runs a small script against a data set. Rows are 0-based; '_' in a text is a space.
//   e<row>:<name>  edit NAME and post      v<row>:<n>  edit VALUE and post
//   E<row>         edit and post, nothing written
//   i<row>:<code>  insert before the row and post (NAME "new <code>", VALUE 9)
//   a:<code>       append and post         p<row>:<code>  insert, left unposted
//   d<row>         delete                  m              merge the change log
void run(TClientDataSet& ds, const QString& script)
{
    // Spaces separate the steps, which is why a text writes its own spaces as '_'. Skipping empty
    // parts guarantees that op[0] exists.
    for (const QString& op : script.split(' ', Qt::SkipEmptyParts)) {
        const QChar kind = op[0];
        const int colon = op.indexOf(':');
        // The row is what stands between the kind and the colon, or the end if there is none:
        // "e2:one" and "d2" both give 2. Appending and merging have no row.
        const int row = kind == 'a' || kind == 'm' ? -1 : op.mid(1, colon < 0 ? -1 : colon - 1).toInt();
        const QString arg = colon < 0 ? QString() : op.mid(colon + 1).replace('_', ' ');
        switch (kind.unicode()) {
        case 'e':
            test::editRow(ds, row, "NAME", arg);
            break;
        case 'v':
            test::editRow(ds, row, "VALUE", arg);
            break;
        // Opens and posts without touching a field, to show that posting alone logs nothing.
        case 'E':
            ds.SetRecNo(row + 1);
            ds.Edit();
            ds.Post();
            break;
        case 'i':
        case 'a':
        case 'p':
            if (kind == 'a') {
                ds.Append();
            } else {
                // Record numbers start at 1 and script rows at 0, so "i1:X" goes to record 2 and
                // the new row takes its place, before B.
                ds.SetRecNo(row + 1);
                ds.Insert();
            }
            ds.FieldByName("CODE").SetAsString(arg);
            // The prefix takes four of NAME's ten characters, so a code of full length, four,
            // still fits.
            ds.FieldByName("NAME").SetAsString("new " + arg);
            ds.FieldByName("VALUE").SetAsFloat(9);
            // For 'p' the new row stays open when the step ends, so a test can look at the data
            // set in the middle of an insert.
            if (kind != 'p') {
                ds.Post();
            }
            break;
        case 'd':
            ds.SetRecNo(row + 1);
            ds.Delete();
            break;
        case 'm':
            ds.MergeChangeLog();
            break;
        default:
            QFAIL(qPrintable("unknown step " + op));
        }
    }
}

// One line per change in the delta's own order, showing just the sides that the operation has: new
// for an insert, old for a delete, both for an update.
QStringList describeDelta(const Delta& d)
{
    QStringList out;
    for (const Change& c : d.Changes) {
        switch (c.Op) {
        case ChangeOp::Insert:
            out << "insert new=" + test::describe(c.New, d.Fields);
            break;
        case ChangeOp::Update:
            out << "update old=" + test::describe(c.Old, d.Fields) +
                       " new=" + test::describe(c.New, d.Fields);
            break;
        case ChangeOp::Delete:
            out << "delete old=" + test::describe(c.Old, d.Fields);
            break;
        }
    }
    return out;
}

// The rows of fiveRows as describe prints them. The two must be changed together, since tests
// expect this list after an undo.
const QStringList kBase = {"A|name a|1", "B|name b|2", "C|name c|3", "D|name d|4", "E|name e|5"};

using Loaded = test::LinkedRows;

} // namespace

// Each test builds its own data set, so no rows, log or position carry over from one case to the
// next.
class TestClientDataSet : public QObject {
    Q_OBJECT
private slots:
    // Each row once, with its net change, in the order rows were first changed.
    void delta_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QStringList>("expected");
        // The edit hits the row just inserted at 1, so it folds into the insert: one entry with
        // the final NAME and the 9 that run wrote.
        QTest::newRow("insert then edit") << "i1:X e1:changed" << QStringList{"insert new=X|changed|9"};
        // The base never had the row, so nothing is left to report.
        QTest::newRow("insert then delete") << "i1:X d1" << QStringList{};
        QTest::newRow("insert, edit, delete") << "i1:X e1:changed d1" << QStringList{};
        // Three edits make one entry: the old side keeps the values from before the first edit,
        // and the new side has the last NAME and VALUE.
        QTest::newRow("update twice")
            << "e2:one v2:7 e2:two" << QStringList{"update old=C|name c|3 new=C|two|7"};
        // The old side shows "name c" and not "one", because the delta is relative to the base and
        // not to the previous edit.
        QTest::newRow("update then delete") << "e2:one d2" << QStringList{"delete old=C|name c|3"};
        // The second edit writes "name c" again, so the row equals its base and drops out of the
        // delta.
        QTest::newRow("update back to base") << "e2:one e2:name_c" << QStringList{};
        QTest::newRow("edit with nothing written") << "E1" << QStringList{};
        // D was touched first and comes first, although A stands above it. The later edit of D
        // changes its entry without moving it.
        QTest::newRow("order of first change")
            << "e3:x e0:y e3:z"
            << QStringList{"update old=D|name d|4 new=D|z|4", "update old=A|name a|1 new=A|y|1"};
        // Merging makes the current values the new base, hence "merged" on the old side.
        QTest::newRow("edit after a merge")
            << "e1:merged m e1:later" << QStringList{"update old=B|merged|2 new=B|later|2"};
        // Once merged, the inserted X counts as a base row, so editing it gives an update and no
        // longer an insert.
        QTest::newRow("insert after a merge is an insert")
            << "i0:X m e0:y" << QStringList{"update old=X|new X|9 new=X|y|9"};
        // Rows are not matched by CODE: the new A is another row than the deleted one, so the pair
        // does not collapse into an update.
        QTest::newRow("delete then insert the same code")
            << "d0 i0:A" << QStringList{"delete old=A|name a|1", "insert new=A|new A|9"};
        // After N goes in at 0 the rows are N A B C D E, so d2 deletes B.
        QTest::newRow("mixed") << "e4:x i0:N d2 a:Z"
                               << QStringList{"update old=E|name e|5 new=E|x|5", "insert new=N|new N|9",
                                              "delete old=B|name b|2", "insert new=Z|new Z|9"};
        QTest::newRow("unposted insert is not in it")
            << "e0:x p1:N" << QStringList{"update old=A|name a|1 new=A|x|1"};
    }
    void delta()
    {
        QFETCH(QString, script);
        QFETCH(QStringList, expected);
        Loaded l;
        run(l.ds, script);
        const Delta d = l.ds.GetDelta();
        QCOMPARE(describeDelta(d), expected);
        // The count is of net changes, not of steps: "update twice" runs three edits and expects
        // 1.
        QCOMPARE(l.ds.ChangeCount(), int(expected.size()));
        QCOMPARE(d.Fields, l.ds.FieldDefs());
    }

    // Everything since the last load or merge is undone; rows come back where they stood.
    void cancelUpdates_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QStringList>("expected");
        // The script leaves X B D E Y. The undo has to drop X and Y, restore the VALUE and NAME
        // edits, and put A and C back in their places.
        QTest::newRow("inserts, edits and deletes") << "i0:X e2:edited d3 a:Y d1 v0:7" << kBase;
        // Leaves P Q C D after deleting A, B and E, so the restored rows belong on both sides of
        // the survivors.
        QTest::newRow("deletes around inserts") << "d0 d0 i0:P i1:Q d4" << kBase;
        // No row is left to serve as a landmark for the ones coming back.
        QTest::newRow("everything deleted") << "d0 d0 d0 d0 d0" << kBase;
        // B and D are changed before they are deleted, and must return with their base values
        // rather than the edited ones.
        QTest::newRow("edited, then deleted") << "e1:x v3:8 d1 d2" << kBase;
        // The row still being inserted has to go as well, and the data set must end in browse
        // state.
        QTest::newRow("pending insert too") << "e1:x p2:N" << kBase;
        QStringList merged = kBase;
        // The merged edit is now base and survives, while the delete, insert and edit made after
        // it are undone.
        merged[0] = "A|kept|1";
        QTest::newRow("after a merge") << "e0:kept m d1 i0:N e3:lost" << merged;
        QStringList mergedInsert = kBase;
        // M was merged at index 2 and then deleted, so the undo has to bring it back to that index
        // like any loaded row.
        mergedInsert.insert(2, "M|new M|9");
        QTest::newRow("merged insert stays") << "i2:M m d2 d0 e1:z" << mergedInsert;
    }
    void cancelUpdates()
    {
        QFETCH(QString, script);
        QFETCH(QStringList, expected);
        Loaded l;
        run(l.ds, script);
        l.ds.CancelUpdates();
        QCOMPARE(test::rowsOf(l.ds), expected);
        QCOMPARE(l.ds.ChangeCount(), 0);
        QCOMPARE(l.ds.State(), TDataSetState::dsBrowse);
        QVERIFY(l.link.InStep);
        QCOMPARE(l.link.Rows, int(expected.size()));
        // The restored rows are the base again: an edit now has them as old values.
        test::editRow(l.ds, 2, "NAME", "after");
        // Keeps the first and last parts of the expected row and swaps the middle one: "C|name
        // c|3" becomes "C|after|3".
        QCOMPARE(describeDelta(l.ds.GetDelta()),
                 QStringList{"update old=" + expected[2] + " new=" + expected[2].section('|', 0, 0) +
                             "|after|" + expected[2].section('|', 2)});
    }

    // Random edits, inserts and deletes: the delta applied to the base gives the
    // current rows, and CancelUpdates gives back the base.
    void randomChanges_data()
    {
        QTest::addColumn<quint32>("seed");
        // Fixed seeds make each sequence repeatable, and the seed names the row in a failure
        // report.
        for (quint32 seed : {1u, 7u, 42u, 1234u, 99991u}) {
            QTest::newRow(qPrintable(QString::number(seed))) << seed;
        }
    }
    void randomChanges()
    {
        QFETCH(quint32, seed);
        QRandomGenerator rng(seed);
        TClientDataSet ds;
        test::defineFields(ds);
        QString json =
            R"({"fields":[{"name":"CODE","type":"string","size":4},{"name":"NAME","type":"string","size":10},
            {"name":"VALUE","type":"float"}],"rows":[)";
        for (int i = 0; i < 12; ++i) {
            // For i = 3 this adds ,["B3","base 3",3]. The code doubles as a key below, so each
            // must be unique.
            json += QStringLiteral("%1[\"B%2\",\"base %2\",%2]").arg(i ? "," : "").arg(i);
        }
        ds.SetData(codec::DecodePacket((json + "]}").toStdString()));
        const QStringList base = test::rowsOf(ds);
        int inserted = 0;
        for (int step = 0; step < 40; ++step) {
            const int count = ds.RecordCount();
            const int row = count ? int(rng.bounded(count)) : 0;
            // An empty data set has no row to edit or delete, so it is forced to insert.
            switch (count ? rng.bounded(4) : 2) {
            case 0:
                test::editRow(ds, row, "NAME", QStringLiteral("s%1").arg(step));
                break;
            case 1:
                // The step number can equal the row's base VALUE, which lies between 0 and 11, so
                // a change back to the base can also come up.
                test::editRow(ds, row, "VALUE", QString::number(step));
                break;
            case 2:
                // The counter gives every insert a new code, N0 up to at most N39, which fits
                // CODE's four characters and never meets a base code.
                run(ds, QStringLiteral("i%1:N%2").arg(row).arg(inserted++));
                break;
            default:
                run(ds, QStringLiteral("d%1").arg(row));
                break;
            }
        }
        // Apply the delta to the base by key, checking each old value as the server does.
        QStringList applied = base;
        const Delta d = ds.GetDelta();
        QCOMPARE(ds.ChangeCount(), int(d.Changes.size()));
        QSet<QString> seen;
        for (const Change& c : d.Changes) {
            // An insert has no old side, so its key comes from the new one. The steps above never
            // edit CODE, so it identifies a row throughout.
            const Record& keyRow = c.Op == ChangeOp::Insert ? c.New : c.Old;
            const QString key = test::describe(keyRow, d.Fields).section('|', 0, 0);
            QVERIFY2(!seen.contains(key), "a row appears twice in the delta");
            seen.insert(key);
            if (c.Op == ChangeOp::Insert) {
                // The row goes to the end whatever its real position, which is why both lists are
                // sorted before they are compared.
                applied << test::describe(c.New, d.Fields);
                continue;
            }
            // Searches for the whole old row as text, so it is found only if CODE, NAME and VALUE
            // all match.
            const qsizetype at = applied.indexOf(test::describe(c.Old, d.Fields));
            QVERIFY2(at >= 0, "old values do not match the base");
            if (c.Op == ChangeOp::Update) {
                applied[at] = test::describe(c.New, d.Fields);
            } else {
                applied.removeAt(at);
            }
        }
        QStringList now = test::rowsOf(ds);
        std::sort(applied.begin(), applied.end());
        std::sort(now.begin(), now.end());
        QCOMPARE(applied, now);
        ds.CancelUpdates();
        // Compared unsorted, so the undo must restore the order of the rows as well as their
        // values.
        QCOMPARE(test::rowsOf(ds), base);
    }

    // Packet fields are found by name, whatever their order or case; extras are ignored.
    void loadMapsByName_data()
    {
        QTest::addColumn<QString>("json");
        QTest::newRow("same order") << R"({"fields":[{"name":"CODE","type":"string","size":4},
            {"name":"NAME","type":"string","size":10},{"name":"VALUE","type":"float"}],
            "rows":[["A","alpha",1.5],["B",null,null]]})";
        QTest::newRow("other order") << R"({"fields":[{"name":"VALUE","type":"float"},
            {"name":"CODE","type":"string","size":4},{"name":"NAME","type":"string","size":10}],
            "rows":[[1.5,"A","alpha"],[null,"B",null]]})";
        QTest::newRow("names in other case") << R"({"fields":[{"name":"code","type":"string","size":4},
            {"name":"Name","type":"string","size":10},{"name":"value","type":"float"}],
            "rows":[["A","alpha",1.5],["B",null,null]]})";
        // The packet declares CODE as 40 and NAME as 100, more than the data set allows, yet it
        // loads because the texts themselves fit.
        QTest::newRow("extra fields, larger packet sizes")
            << R"({"fields":[{"name":"EXTRA","type":"string","size":50},
            {"name":"CODE","type":"string","size":40},{"name":"NAME","type":"string","size":100},
            {"name":"MORE","type":"float"},{"name":"VALUE","type":"float"}],
            "rows":[["x","A","alpha",3,1.5],["y","B",null,4,null]]})";
    }
    void loadMapsByName()
    {
        QFETCH(QString, json);
        Loaded l;
        // Leaves a logged change and a current row other than the first, so the checks below prove
        // that loading clears the one and resets the other.
        run(l.ds, "e0:pending");
        l.ds.SetRecNo(3);
        l.ds.SetData(codec::DecodePacket(json.toStdString()));
        // The decimal comma comes from FormatFloat, and "~" is how describe shows a null.
        QCOMPARE(test::rowsOf(l.ds), QStringList({"A|alpha|1,5", "B|~|~"}));
        QCOMPARE(l.ds.RecNo(), 1);
        QCOMPARE(l.ds.State(), TDataSetState::dsBrowse);
        QCOMPARE(l.ds.ChangeCount(), 0);
        QCOMPARE(l.ds.FieldCount(), 3);
        // The data set's own size stays 4, even when the packet says 40.
        QCOMPARE(l.ds.FieldByName("CODE").Size(), 4);
        QVERIFY(l.link.InStep);
        QCOMPARE(l.link.Rows, 2);
    }

    // A packet that does not fit is refused and the data set keeps everything,
    // an open edit included.
    void loadRefused_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("message");
        QTest::newRow("missing field") << R"({"fields":[{"name":"CODE","type":"string","size":4},
            {"name":"VALUE","type":"float"}],"rows":[["A",1]]})"
                                       << "O pacote não tem o campo 'NAME'.";
        // There are no rows, so the refusal must come from the field definitions alone.
        QTest::newRow("wrong type") << R"({"fields":[{"name":"CODE","type":"string","size":4},
            {"name":"NAME","type":"string","size":10},{"name":"VALUE","type":"string","size":5}],"rows":[]})"
                                    << "O campo 'VALUE' do pacote é do tipo texto e não número.";
        // The first row fits and the second does not, so a loader that replaced rows as it went
        // would already have lost data. The message counts rows from 1.
        QTest::newRow("text longer than the field")
            << R"({"fields":[{"name":"CODE","type":"string","size":8},
            {"name":"NAME","type":"string","size":10},{"name":"VALUE","type":"float"}],
            "rows":[["A","a",1],["ABCDE","b",2]]})"
            << "O campo 'CODE' da linha 2 do pacote tem 5 caracteres; o "
               "campo aceita no máximo 4.";
    }
    void loadRefused()
    {
        QFETCH(QString, json);
        QFETCH(QString, message);
        Loaded l;
        // Sets up two kinds of state that must survive: a posted change in the log and, on record
        // 4, an edit that is still open.
        run(l.ds, "e1:logged");
        l.ds.SetRecNo(4);
        l.ds.Edit();
        l.ds.FieldByName("NAME").SetAsString("typing");
        QStringList expectedRows = kBase;
        expectedRows[1] = "B|logged|2";
        expectedRows[3] = "D|typing|4";
        // Cleared after the setup, so that whatever the refused load tells the link is all the log
        // can contain.
        l.log.clear();
        try {
            l.ds.SetData(codec::DecodePacket(json.toStdString()));
            QFAIL("a packet that does not fit was loaded");
        } catch (const EDatabaseError& e) {
            QCOMPARE(e.Message(), message);
        }
        // The open row is read with its unposted text, so "typing" shows up here although the
        // change count below is still 1.
        QCOMPARE(test::rowsOf(l.ds), expectedRows);
        QCOMPARE(l.ds.State(), TDataSetState::dsEdit);
        QCOMPARE(l.ds.RecNo(), 4);
        QCOMPARE(l.ds.ChangeCount(), 1);
        QVERIFY(l.log.isEmpty()); // nothing was closed or told
    }

    // A next page goes after the rows, as base rows: the current row stays,
    // nothing is logged, and a later change and its undo see every row alike.
    void appendData()
    {
        Loaded l;
        l.ds.SetRecNo(2);
        // VALUE comes first in this page, so appended packets too must be mapped by name.
        l.ds.AppendData(codec::DecodePacket(R"({"fields":[{"name":"VALUE","type":"float"},
            {"name":"CODE","type":"string","size":4},{"name":"NAME","type":"string","size":10}],
            "rows":[[6,"F","name f"],[7,"G",null]]})"));
        QCOMPARE(test::rowsOf(l.ds), kBase + QStringList({"F|name f|6", "G|~|7"}));
        QCOMPARE(l.ds.RecNo(), 2);
        QCOMPARE(l.ds.ChangeCount(), 0);
        QCOMPARE(l.link.Rows, 7);
        // Row 6 is G, which came with the appended page. It is changed before A is deleted and
        // therefore leads the delta.
        test::editRow(l.ds, 6, "NAME", "changed");
        l.ds.SetRecNo(1);
        l.ds.Delete();
        QCOMPARE(l.ds.ChangeCount(), 2);
        const Delta d = l.ds.GetDelta();
        QCOMPARE(d.Changes.size(), std::size_t(2));
        QCOMPARE(d.Changes[0].Op, ChangeOp::Update);
        // The old side holds the values the page brought, which shows that appended rows act as
        // base rows.
        QCOMPARE(test::describe(d.Changes[0].Old, d.Fields), QStringLiteral("G|~|7"));
        l.ds.CancelUpdates();
        // The undo goes back to seven rows, not to the five of the first load.
        QCOMPARE(test::rowsOf(l.ds), kBase + QStringList({"F|name f|6", "G|~|7"}));
    }

    // Refused whole: a packet that does not fit, or a data set with changes
    // pending (their rows' order would no longer hold).
    void appendDataRefused_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<bool>("pending");
        QTest::addColumn<QString>("message");
        // A valid packet, so in the case that uses it only the pending change can cause the
        // refusal.
        const QString fits = R"({"fields":[{"name":"CODE","type":"string","size":4},
            {"name":"NAME","type":"string","size":10},{"name":"VALUE","type":"float"}],"rows":[["F","f",6]]})";
        QTest::newRow("missing field") << R"({"fields":[{"name":"CODE","type":"string","size":4},
            {"name":"VALUE","type":"float"}],"rows":[["F",6]]})"
                                       << false << "O pacote não tem o campo 'NAME'.";
        // The first row, F, would fit on its own. It must not be added either.
        QTest::newRow("text longer than the field")
            << R"({"fields":[{"name":"CODE","type":"string","size":8},
            {"name":"NAME","type":"string","size":10},{"name":"VALUE","type":"float"}],
            "rows":[["F","f",6],["GGGGG","g",7]]})"
            << false << "O campo 'CODE' da linha 2 do pacote tem 5 caracteres; o campo aceita no máximo 4.";
        QTest::newRow("changes pending")
            << fits << true << "Linhas só são acrescentadas a um conjunto de dados sem alterações pendentes.";
    }
    void appendDataRefused()
    {
        QFETCH(QString, json);
        QFETCH(bool, pending);
        QFETCH(QString, message);
        Loaded l;
        QStringList expected = kBase;
        if (pending) {
            test::editRow(l.ds, 1, "NAME", "logged");
            expected[1] = "B|logged|2";
        }
        try {
            l.ds.AppendData(codec::DecodePacket(json.toStdString()));
            QFAIL("appended");
        } catch (const EDatabaseError& e) {
            QCOMPARE(e.Message(), message);
        }
        // Covers the logged edit as well: the refusal neither adds rows nor drops the change that
        // caused it.
        QCOMPARE(test::rowsOf(l.ds), expected);
    }

    void loadVariantsAndFreeFields()
    {
        // Without persistent fields the packet's fields are taken, and replaced by the next packet's.
        TClientDataSet free;
        // No fields were defined beforehand, so the data set takes its structure from the packet
        // inside the variant.
        free.SetData(Variant(std::make_shared<const Packet>(test::fiveRows())));
        QCOMPARE(free.FieldDefs(), test::fiveRows().Fields);
        QCOMPARE(test::rowsOf(free), kBase);
        free.SetData(codec::DecodePacket(R"({"fields":[{"name":"X","type":"float"}],"rows":[[2.5]]})"));
        QCOMPARE(free.FieldCount(), 1);
        QCOMPARE(free.FieldByName("X").AsFloat(), 2.5);

        Loaded l;
        // Neither a null variant nor a plain text holds a packet. Both must be refused with the
        // loaded rows left alone.
        QVERIFY_THROWS_EXCEPTION(EDatabaseError, l.ds.SetData(Variant()));
        QVERIFY_THROWS_EXCEPTION(EDatabaseError, l.ds.SetData(Variant("texto")));
        QCOMPARE(test::rowsOf(l.ds), kBase);

        // Data() gives the posted rows, not a row still being inserted.
        run(l.ds, "e0:x p2:N");
        const Packet data = l.ds.Data();
        QCOMPARE(data.Fields, l.ds.FieldDefs());
        // Five and not six, because N was never posted. Index 2, where N is being inserted, still
        // gives C below.
        QCOMPARE(int(data.Rows.size()), 5);
        QCOMPARE(test::describe(data.Rows[0], data.Fields), QString("A|x|1"));
        QCOMPARE(test::describe(data.Rows[2], data.Fields), QString("C|name c|3"));

        // Closing drops rows and log; opening again starts empty.
        l.ds.Close();
        l.ds.Open();
        // The data set was closed with a logged edit and an open insert, and neither may reappear
        // after opening.
        QVERIFY(l.ds.IsEmpty());
        QCOMPARE(l.ds.ChangeCount(), 0);
    }
};

// Runs the tests without creating an application object.
QTEST_APPLESS_MAIN(TestClientDataSet)
#include "tst_clientdataset.moc"
