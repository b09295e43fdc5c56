/*
 * Drives a client data set through a bench that opens five rows, binds a data source and a
 * recording link, and turns each notification into a text entry in one shared log. The event tests
 * bring the data set to a starting state, clear the log, run one operation and compare the whole
 * log, so an extra, absent or misplaced entry fails. The other tests look at state, cursor
 * position, row count and change count around failing posts, dropped new rows, moves past the ends
 * and disabled controls. A last test destroys links, sources and the data set in turn, to see that
 * the survivors let go of them.
 */
#include "fixtures.h"
#include "platform/data/exceptions.h"

#include <QtTest>
#include <memory>

using namespace kvl;

namespace {

// Gives the word that goes into a StateChange entry. A state outside the four cases falls past the
// switch and yields an empty string, so the entry reads "StateChange()" and the comparison fails
// instead of the run stopping. There is no default label, which lets a compiler warn when a new
// state has no case.
QString stateName(TDataSetState s)
{
    switch (s) {
    case TDataSetState::dsInactive:
        return "inactive";
    case TDataSetState::dsBrowse:
        return "browse";
    case TDataSetState::dsEdit:
        return "edit";
    case TDataSetState::dsInsert:
        return "insert";
    }
    return {};
}

// A data set of five rows with every event, the data source's handlers and a
// control's link writing into one log.
struct Bench : test::LinkedRows {
    // The base has built its rows before this body runs, so whatever was logged up to here is
    // wiped by the clear at the end. The handlers capture this, so a bench must stay where it was
    // built and must not be copied or moved.
    Bench()
    {
        // The event is taken by reference so that the assignment lands in the data set itself. The
        // name is kept as a bare pointer, which holds because the calls below pass string
        // literals.
        auto hook = [this](TDataSet::TDataSetNotifyEvent& e, const char* name) {
            e = [this, name](TDataSet&) { log << name; };
        };
        hook(ds.BeforeOpen, "BeforeOpen");
        hook(ds.AfterOpen, "AfterOpen");
        hook(ds.BeforeClose, "BeforeClose");
        hook(ds.AfterClose, "AfterClose");
        hook(ds.BeforeInsert, "BeforeInsert");
        hook(ds.AfterInsert, "AfterInsert");
        hook(ds.BeforeEdit, "BeforeEdit");
        hook(ds.AfterEdit, "AfterEdit");
        hook(ds.BeforePost, "BeforePost");
        hook(ds.AfterPost, "AfterPost");
        hook(ds.BeforeCancel, "BeforeCancel");
        hook(ds.AfterCancel, "AfterCancel");
        hook(ds.BeforeDelete, "BeforeDelete");
        hook(ds.AfterDelete, "AfterDelete");
        hook(ds.BeforeScroll, "BeforeScroll");
        hook(ds.AfterScroll, "AfterScroll");
        hook(ds.OnNewRecord, "OnNewRecord");
        // Only NAME gets this handler here, so a test that expects an OnChange entry has to write
        // to NAME.
        ds.FieldByName("NAME").OnChange = [this](TField& f) { log << "OnChange(" + f.FieldName() + ")"; };
        // The state is read when the handler runs, not when it is set. An entry such as
        // StateChange(insert) therefore also proves that the state had already changed when the
        // source was told.
        source.OnStateChange = [this](QObject*) { log << "StateChange(" + stateName(source.State()) + ")"; };
        // A null field means that the change is not limited to one field and is logged as *. A
        // write to NAME gives DataChange(NAME).
        source.OnDataChange = [this](QObject*, TField* f) {
            log << "DataChange(" + (f ? f->FieldName() : QStringLiteral("*")) + ")";
        };
        source.OnUpdateData = [this](QObject*, TField*) { log << "UpdateData"; };
        log.clear();
    }
    TField& name() { return ds.FieldByName("NAME"); }
};

// Shared by posting an insert and posting an edit, which must notify alike. Controls hand over
// their text before BeforePost, so that handler can check the final values, and the state is back
// to browse before AfterPost.
const QStringList kPostSeq = {
    "link:UpdateData",       "UpdateData",    "BeforePost", "link:StateChanged", "StateChange(browse)",
    "link:RecordChanged(*)", "DataChange(*)", "AfterPost"};
// The entries of a move that reaches another row. A move that stays put logs BeforeScroll alone.
const QStringList kScrollSeq = {"BeforeScroll", "link:Scrolled", "DataChange(*)", "AfterScroll"};

} // namespace

// Qt Test runs the private slots, and a slot ending in _data fills the table for the slot of the
// same name without that ending. Column names and types there must match the QFETCH lines, or the
// fetch fails at run time.
class TestDataSet : public QObject {
    Q_OBJECT
private slots:
    // What runs, in what order, for each operation: the data set's events, the
    // data source's handlers (each once) and what a bound control hears.
    void eventOrder_data()
    {
        QTest::addColumn<QString>("op");
        QTest::addColumn<QStringList>("expected");
        // Link indexes count from 0 while RecNo counts from 1. With the cursor on row 2 the new
        // row takes index 1, pushing the current row down. OnNewRecord comes after the state
        // change, so its handler already finds the row open for writing.
        const QStringList insertSeq = {"BeforeInsert",      "BeforeScroll",        "link:RowInserted(1)",
                                       "link:StateChanged", "StateChange(insert)", "link:Scrolled",
                                       "DataChange(*)",     "OnNewRecord",         "AfterInsert",
                                       "AfterScroll"};
        QStringList appendSeq = insertSeq;
        // Five rows use indexes 0 to 4, so an appended row gets 5. The entry is replaced by
        // position, so RowInserted must stay third in insertSeq.
        appendSeq[2] = "link:RowInserted(5)";
        // The new row leaves from the index it was put in at, before the state returns to browse.
        // The cursor changes rows here, hence AfterScroll, yet no BeforeScroll is sent.
        const QStringList cancelInsertSeq = {"BeforeCancel",        "link:RowRemoved(1)", "link:StateChanged",
                                             "StateChange(browse)", "link:Scrolled",      "DataChange(*)",
                                             "AfterCancel",         "AfterScroll"};
        QTest::newRow("insert") << "insert" << insertSeq;
        QTest::newRow("append") << "append" << appendSeq;
        QTest::newRow("post insert") << "post insert" << kPostSeq;
        QTest::newRow("post edit") << "post edit" << kPostSeq;
        QTest::newRow("cancel insert") << "cancel insert" << cancelInsertSeq;
        // Opening a row changes no value, so no data change is expected, just the new state.
        QTest::newRow("edit") << "edit"
                              << QStringList{"BeforeEdit", "link:StateChanged", "StateChange(edit)",
                                             "AfterEdit"};
        // The written text is thrown away, so bound controls need RecordChanged to show the old
        // value again. The cursor stays, hence no scroll entries.
        QTest::newRow("cancel edit") << "cancel edit"
                                     << QStringList{"BeforeCancel",        "link:StateChanged",
                                                    "StateChange(browse)", "link:RecordChanged(*)",
                                                    "DataChange(*)",       "AfterCancel"};
        // The data set is in browse state before and after, so no state entries appear.
        QTest::newRow("delete") << "delete"
                                << QStringList{"BeforeDelete",  "BeforeScroll",  "link:RowRemoved(1)",
                                               "link:Scrolled", "DataChange(*)", "AfterDelete",
                                               "AfterScroll"};
        // Differs from a plain delete by the return to browse state. There is no UpdateData and no
        // BeforePost: the open edit goes with its row instead of being stored first.
        QTest::newRow("delete while editing")
            << "delete while editing"
            << QStringList{"BeforeDelete",      "BeforeScroll",        "link:RowRemoved(1)",
                           "link:StateChanged", "StateChange(browse)", "link:Scrolled",
                           "DataChange(*)",     "AfterDelete",         "AfterScroll"};
        QTest::newRow("next") << "next" << kScrollSeq;
        // BeforeScroll runs before it is known whether there is a row to go to; without a move
        // AfterScroll stays away.
        QTest::newRow("next at the end") << "next at the end" << QStringList{"BeforeScroll"};
        // The post has to finish, AfterPost included, before the scroll begins.
        QTest::newRow("next posts a written edit") << "next posts a written edit" << kPostSeq + kScrollSeq;
        // Controls are flushed first, since text still held there would make the row a written
        // one. The drop then brings the old row back to index 1, under the cursor, and that counts
        // as the move: BeforeScroll comes without AfterScroll.
        QTest::newRow("next drops an untouched insert")
            << "next drops an untouched insert"
            << QStringList{"link:UpdateData", "UpdateData"} + cancelInsertSeq + QStringList{"BeforeScroll"};
        // Controls and the data source hear of the write before the field's own OnChange does.
        QTest::newRow("field write") << "field write"
                                     << QStringList{"link:RecordChanged(NAME)", "DataChange(NAME)",
                                                    "OnChange(NAME)"};
        QTest::newRow("close") << "close" << QStringList{"BeforeClose",         "link:ActiveChanged",
                                                         "link:StateChanged",   "StateChange(inactive)",
                                                         "link:DataSetChanged", "DataChange(*)",
                                                         "AfterClose"};
        // Opening puts the cursor on a row without having left one, so AfterScroll comes without a
        // BeforeScroll.
        const QStringList openSeq = {"BeforeOpen",          "link:ActiveChanged",  "link:StateChanged",
                                     "StateChange(browse)", "link:DataSetChanged", "DataChange(*)",
                                     "AfterOpen",           "AfterScroll"};
        QTest::newRow("open") << "open" << openSeq;
        QStringList closeSeq = {
            "BeforeClose",         "link:ActiveChanged", "link:StateChanged", "StateChange(inactive)",
            "link:DataSetChanged", "DataChange(*)",      "AfterClose"};
        // Loading into an open data set closes it and opens it again: seven closing entries
        // followed by eight opening ones, fifteen in all.
        QTest::newRow("load into an open data set") << "load" << closeSeq + openSeq;
    }
    // Runs in three steps: set up by the full operation name, clear the log, then act by name or
    // prefix. A new table row needs a branch in the last step, and one in the first if it starts
    // from anything but browse state on row 2.
    void eventOrder()
    {
        QFETCH(QString, op);
        QFETCH(QStringList, expected);
        Bench b;
        // Row 2 has neighbours on both sides, so the expected indexes tell an insert before the
        // cursor from an append at the end.
        b.ds.SetRecNo(2);
        // Bring the data set to where the operation starts.
        if (op == "post insert" || op == "cancel insert" || op == "next drops an untouched insert") {
            b.ds.Insert();
        }
        if (op == "post insert") {
            b.name().SetAsString("new");
        }
        if (op == "post edit" || op == "cancel edit" || op == "delete while editing" ||
            op == "next posts a written edit" || op == "field write") {
            b.ds.Edit();
            // For "field write" the write is the operation under test, so it must wait until the
            // log is cleared. The others need the row already written, to give the post, cancel or
            // delete something to deal with.
            if (op != "field write") {
                b.name().SetAsString("edited");
            }
        }
        if (op == "next at the end") {
            b.ds.Last();
        }
        if (op == "open") {
            b.ds.Close();
        }
        // Throws away what the setup logged, so the comparison sees the tested operation alone.
        b.log.clear();

        // Exact comparison matters for the plain names, while a prefix lets one branch serve
        // several rows: "post insert" and "post edit" both go to Post, and three "next" rows share
        // Next.
        if (op == "insert") {
            b.ds.Insert();
        } else if (op == "append") {
            b.ds.Append();
        } else if (op.startsWith("post")) {
            b.ds.Post();
        } else if (op.startsWith("cancel")) {
            b.ds.Cancel();
        } else if (op == "edit") {
            b.ds.Edit();
        } else if (op.startsWith("delete")) {
            b.ds.Delete();
        } else if (op.startsWith("next")) {
            b.ds.Next();
        } else if (op == "field write") {
            b.name().SetAsString("x");
        } else if (op == "close") {
            b.ds.Close();
        } else if (op == "open") {
            b.ds.Open();
        } else if (op == "load") {
            b.ds.SetData(test::fiveRows());
        } else {
            // Makes a mistyped operation name fail by itself instead of comparing an empty log.
            QFAIL("unknown operation");
        }
        QCOMPARE(b.log, expected);
        QVERIFY(b.link.InStep);
    }

    // A failing before-post leaves the row open with what the user wrote.
    void beforePostFailureKeepsRow_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("edit") << "edit";
        QTest::newRow("insert") << "insert";
        QTest::newRow("append") << "append";
    }
    void beforePostFailureKeepsRow()
    {
        QFETCH(QString, how);
        Bench b;
        b.ds.SetRecNo(3);
        how == "edit" ? b.ds.Edit() : how == "insert" ? b.ds.Insert() : b.ds.Append();
        // Taken after the row is opened, because they depend on how. From row 3, an edit stays at
        // row 3 of 5, an insert is row 3 of 6 and an append is row 6 of 6.
        const TDataSetState state = b.ds.State();
        const int recNo = b.ds.RecNo();
        const int count = b.ds.RecordCount();
        b.name().SetAsString("typed");
        // Replaces the bench's logging handler. Abort raises EAbort, which has to come out of Post
        // unchanged.
        b.ds.BeforePost = [](TDataSet&) { Abort(); };
        QVERIFY_THROWS_EXCEPTION(EAbort, b.ds.Post());
        QCOMPARE(b.ds.State(), state);
        QCOMPARE(b.ds.RecNo(), recNo);
        QCOMPARE(b.ds.RecordCount(), count);
        QCOMPARE(b.name().AsString(), QString("typed"));
        QVERIFY(b.ds.Modified());
        // The refused row has not reached the change log; it counts there once the second Post
        // succeeds.
        QCOMPARE(b.ds.ChangeCount(), 0);
        QVERIFY(b.link.InStep);

        // With the handler gone the same row posts normally, which shows that the failed attempt
        // left no half-finished state behind.
        b.ds.BeforePost = nullptr;
        b.ds.Post();
        QCOMPARE(b.ds.State(), TDataSetState::dsBrowse);
        QCOMPARE(b.name().AsString(), QString("typed"));
        QCOMPARE(b.ds.ChangeCount(), 1);
    }

    // Moving while a written row is open posts it first; when that fails the
    // row stays open where it was and nothing moves.
    void failingPostStopsMove_data()
    {
        QTest::addColumn<QString>("move");
        // These names are also the keys of the table in the test below, so a name added here needs
        // an entry there.
        for (const char* m : {"Next", "Prior", "First", "Last", "SetRecNo", "MoveBy", "Insert", "Append"}) {
            QTest::newRow(m) << m;
        }
    }
    void failingPostStopsMove()
    {
        QFETCH(QString, move);
        Bench b;
        b.ds.SetRecNo(3);
        b.ds.Edit();
        b.name().SetAsString("typed");
        b.ds.BeforePost = [](TDataSet&) { throw EDatabaseError("recusado"); };
        b.log.clear();
        // From row 3 of 5 the moves have somewhere to go: Next to 4, Prior to 2, MoveBy(2) to 5.
        // Staying on row 3 can then only come from the failed post, not from running into an end.
        const QHash<QString, std::function<void()>> moves = {
            {"Next", [&] { b.ds.Next(); }},          {"Prior", [&] { b.ds.Prior(); }},
            {"First", [&] { b.ds.First(); }},        {"Last", [&] { b.ds.Last(); }},
            {"SetRecNo", [&] { b.ds.SetRecNo(1); }}, {"MoveBy", [&] { b.ds.MoveBy(2); }},
            {"Insert", [&] { b.ds.Insert(); }},      {"Append", [&] { b.ds.Append(); }},
        };
        QVERIFY_THROWS_EXCEPTION(EDatabaseError, moves[move]());
        QCOMPARE(b.ds.RecNo(), 3);
        QCOMPARE(b.ds.State(), TDataSetState::dsEdit);
        QCOMPARE(b.ds.RecordCount(), 5);
        QCOMPARE(b.name().AsString(), QString("typed"));
        // The post is tried before these events, so a refused post leaves them unsent.
        QVERIFY(!b.log.contains("BeforeScroll"));
        QVERIFY(!b.log.contains("BeforeInsert"));
    }

    // Leaving an untouched new row drops it; the move lands on the row the
    // user saw next to it.
    void untouchedNewRowVanishes()
    {
        Bench b;
        b.ds.SetRecNo(2); // B
        b.ds.Insert();    // before B
        // Dropping the new row puts the cursor on B, and Next goes no further. Stepping once more
        // would land on C and skip the row the user saw below.
        b.ds.Next();
        QCOMPARE(b.ds.RecordCount(), 5);
        QCOMPARE(b.ds.FieldByName("CODE").AsString(), QString("B"));
        b.ds.Insert();
        // Going back does take a step: the new row stood before B, so the row above it is A.
        b.ds.Prior();
        QCOMPARE(b.ds.FieldByName("CODE").AsString(), QString("A"));
        b.ds.Append();
        // The appended row stood after E, so E is the row above it.
        b.ds.Prior();
        QCOMPARE(b.ds.FieldByName("CODE").AsString(), QString("E"));
        QCOMPARE(b.ds.RecordCount(), 5);
        QCOMPARE(b.ds.ChangeCount(), 0);

        // Defaults from OnNewRecord do not count as typing.
        b.ds.OnNewRecord = [](TDataSet& ds) { ds.FieldByName("CODE").SetAsString("*"); };
        // The handler writes CODE through SetAsString like a user would, yet Modified stays false,
        // so the First below drops the row although it holds a value.
        b.ds.Append();
        QCOMPARE(b.ds.FieldByName("CODE").AsString(), QString("*"));
        QVERIFY(!b.ds.Modified());
        b.ds.First();
        QCOMPARE(b.ds.RecordCount(), 5);
        // A failing OnNewRecord leaves no new row behind.
        b.ds.OnNewRecord = [](TDataSet&) { throw EDatabaseError("sem padrão"); };
        // The row is already in place when OnNewRecord runs, so the failure has to take it out
        // again and return to browse state.
        QVERIFY_THROWS_EXCEPTION(EDatabaseError, b.ds.Insert());
        QCOMPARE(b.ds.State(), TDataSetState::dsBrowse);
        QCOMPARE(b.ds.RecordCount(), 5);
        QVERIFY(b.link.InStep);
    }

    // Goes through the rules in sequence on one bench, still on row 2 from the first block, then
    // on two separate data sets: one open without rows and one that was never opened.
    void editingRules()
    {
        Bench b;
        // The open row reads from its edit buffer, for fields and for grids.
        b.ds.SetRecNo(2);
        b.ds.Edit();
        b.name().SetAsString("buffer");
        QVERIFY(b.ds.Modified());
        // RowAt(1) is the row with RecNo 2 and gives the text being edited, while Data() keeps the
        // stored "name b" until a post. This is why Cancel can restore the old value by dropping
        // the buffer.
        QCOMPARE(test::describe(b.ds.RowAt(1), b.ds.FieldDefs()), QString("B|buffer|2"));
        QCOMPARE(test::describe(b.ds.Data().Rows[1], b.ds.FieldDefs()), QString("B|name b|2"));
        b.ds.Cancel();
        QCOMPARE(b.name().AsString(), QString("name b"));

        // Post and Cancel in browse state do nothing.
        b.log.clear();
        b.ds.Post();
        b.ds.Cancel();
        QVERIFY(b.log.isEmpty());

        // Delete while inserting only drops the new row.
        b.ds.Insert();
        // The count goes from 6 back to 5: the row the cursor stood on before the insert must
        // survive.
        b.ds.Delete();
        QCOMPARE(b.ds.RecordCount(), 5);
        QCOMPARE(b.ds.ChangeCount(), 0);

        // An edit in which nothing was written adds nothing to the log.
        b.ds.Edit();
        b.ds.Post();
        QCOMPARE(b.ds.ChangeCount(), 0);

        // Edit on an empty data set inserts.
        TClientDataSet empty;
        test::defineFields(empty);
        empty.CreateDataSet();
        QVERIFY(empty.IsEmpty());
        // Without rows the cursor is at both ends at once, so loops in either direction end at
        // once.
        QVERIFY(empty.Eof() && empty.Bof());
        QVERIFY_THROWS_EXCEPTION(EDatabaseError, empty.Delete());
        empty.Edit();
        QCOMPARE(empty.State(), TDataSetState::dsInsert);
        QCOMPARE(empty.RecordCount(), 1);

        // A closed data set refuses changes.
        TClientDataSet closed;
        test::defineFields(closed);
        // Field definitions alone do not open a data set. Post raises an error here, unlike in
        // browse state, where it does nothing.
        QVERIFY_THROWS_EXCEPTION(EDatabaseError, closed.Edit());
        QVERIFY_THROWS_EXCEPTION(EDatabaseError, closed.Post());
        QVERIFY_THROWS_EXCEPTION(EDatabaseError, closed.Delete());
        QVERIFY_THROWS_EXCEPTION(EDatabaseError, closed.Insert());
        QVERIFY_THROWS_EXCEPTION(EDatabaseError, closed.Next());
        // Reading the position stays possible while closed; 0 stands for no current row.
        QCOMPARE(closed.RecNo(), 0);
        QVERIFY(closed.IsEmpty());
    }

    void walking()
    {
        Bench b;
        QStringList seen;
        // Eof turns true when Next finds no further row, not on reaching the last one. E is
        // therefore seen before the loop stops, and the cursor remains on row 5.
        for (b.ds.First(); !b.ds.Eof(); b.ds.Next()) {
            seen << b.ds.FieldByName("CODE").AsString();
        }
        QCOMPARE(seen, QStringList({"A", "B", "C", "D", "E"}));
        QCOMPARE(b.ds.RecNo(), 5);
        // Moving back to row 4 also clears the end mark that the loop left behind.
        b.ds.Prior();
        QVERIFY(!b.ds.Eof() && !b.ds.Bof());
        // Moves beyond an end stop there: from row 4, ten back gives row 1, and SetRecNo(99) below
        // gives row 5.
        b.ds.MoveBy(-10);
        QVERIFY(b.ds.Bof());
        QCOMPARE(b.ds.RecNo(), 1);
        b.ds.SetRecNo(99);
        QCOMPARE(b.ds.RecNo(), 5);
        // Deleting the last row leaves the cursor at the end, so a delete loop stops.
        b.ds.Delete();
        QVERIFY(b.ds.Eof());
        QCOMPARE(b.ds.RecNo(), 4);
        // Each pass deletes the current row and the cursor falls back to one that is left, so four
        // deletes empty the data set.
        while (!b.ds.IsEmpty()) {
            b.ds.Delete();
        }
        QVERIFY(b.ds.Eof() && b.ds.Bof());
        QCOMPARE(b.ds.RecNo(), 0);
        QVERIFY(b.link.InStep);
    }

    // While controls are disabled the data source hears nothing; the last
    // EnableControls tells it once what changed.
    void disableControls()
    {
        Bench b;
        b.ds.DisableControls();
        // Calls are counted: two disables need two enables, so the first EnableControls must still
        // report controls as disabled.
        b.ds.DisableControls();
        b.ds.Edit();
        b.name().SetAsString("x");
        b.ds.Post();
        b.ds.Next();
        b.ds.Append();
        b.ds.Cancel();
        b.ds.EnableControls();
        QVERIFY(b.ds.ControlsDisabled());
        // The data set's own events, such as BeforePost, keep coming and are allowed in the log;
        // the link and the source's change handlers must be silent.
        QVERIFY(std::none_of(b.log.begin(), b.log.end(), [](const QString& s) {
            // Only the flush before a post still reaches controls, so no typed text is lost.
            return (s.startsWith("link:") && s != "link:UpdateData") || s.startsWith("DataChange") ||
                   s.startsWith("StateChange");
        }));
        QVERIFY(b.log.contains("link:UpdateData"));
        b.log.clear();
        b.ds.EnableControls();
        // Edits, a move and a cancelled append collapse into one refresh. The state went through
        // edit and insert but ended in browse, where it began, so no state change is told.
        QCOMPARE(b.log, QStringList({"link:DataSetChanged", "DataChange(*)"}));

        b.ds.DisableControls();
        b.ds.Edit();
        b.log.clear();
        b.ds.EnableControls();
        // This time the state differs from the one at DisableControls, so it is told before the
        // refresh.
        QCOMPARE(b.log, QStringList({"link:StateChanged", "StateChange(edit)", "link:DataSetChanged",
                                     "DataChange(*)"}));

        b.ds.DisableControls();
        b.log.clear();
        b.ds.EnableControls(); // nothing happened: nothing to tell
        QVERIFY(b.log.isEmpty());
    }

    // Destroys the objects in different orders. The log is declared first because the links write
    // into it and it has to outlive them.
    void lifetimes()
    {
        QStringList log;
        auto ds = std::make_unique<TClientDataSet>();
        test::defineFields(*ds);
        ds->SetData(test::fiveRows());
        TDataSource source;
        source.SetDataSet(ds.get());
        {
            test::RecordingLink gone(log);
            source.AddLink(&gone);
        } // a destroyed link leaves its source
        test::RecordingLink link(log);
        source.AddLink(&link);
        {
            TDataSource other;
            other.SetDataSet(ds.get());
        } // a destroyed source leaves its data set
        // Walks the remaining listeners once; a leftover pointer to the destroyed link or source
        // would be used here.
        ds->Next();
        log.clear();
        // The data set goes first while its source and link live on. It has to detach itself, so
        // that the source reads as unbound and inactive.
        ds.reset();
        QCOMPARE(source.DataSet(), nullptr);
        QCOMPARE(source.State(), TDataSetState::dsInactive);
        // Just these two entries are expected: the state reads inactive afterwards without a
        // StateChanged being sent.
        QCOMPARE(log, QStringList({"link:ActiveChanged", "link:DataSetChanged"}));
        QCOMPARE(link.Rows, 0);
    }
};

// Supplies a main without an application object, which these tests do not need. The moc include
// must follow, since the Q_OBJECT class is defined in a source file.
QTEST_APPLESS_MAIN(TestDataSet)
#include "tst_dataset.moc"
