#pragma once

#include "platform/ui/platform_ui_export.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <vector>

class QWidget;

namespace kvl {
class TDataSet;
}

namespace kvl::ui {

// What a modal pick list shows: the rows of a data set, one column per
// visible field (or the fields named in Fields), headed by the display label.
struct KVL_PLATFORM_UI_EXPORT PickRequest {
    QString Title;
    QString EmptyText; // shown instead of the list when the data set holds no row
    TDataSet* DataSet = nullptr;
    QStringList Fields;  // empty: every visible field
    int InitialRow = -1; // 0-based row selected at start; -1: the current row
    // A dialog of its own (the host library's search), run by the real
    // seam; without it the seam shows its plain list. Returns the picked row.
    std::function<std::optional<int>(QWidget* parent, const PickRequest& request)> Dialog;
};

// Everything the platform shows modally to the user goes through here, so that
// tests can answer it. The default implementation shows real Qt dialogs.
class KVL_PLATFORM_UI_EXPORT Interaction {
public:
    virtual ~Interaction() = default;

    virtual void ErrorBox(const QString& text) = 0;
    virtual void InfoBox(const QString& text) = 0;
    // "Sim" gives true, "Não" (or Esc) false.
    virtual bool Confirm(const QString& text) = 0;
    // The picked row (0-based index into the data set's rows), or none when
    // the user cancelled or there was nothing to pick.
    virtual std::optional<int> PickFromList(const PickRequest& request) = 0;

    // The seam in force: the one installed last, else the real dialogs.
    static Interaction& Current();
    // Installs a seam (not owned) and returns the one it replaces; nullptr
    // restores the real dialogs.
    static Interaction* Install(Interaction* interaction);
};

// The real dialogs: QMessageBox with Portuguese buttons, a plain list dialog.
class KVL_PLATFORM_UI_EXPORT QtInteraction : public Interaction {
public:
    void ErrorBox(const QString& text) override;
    void InfoBox(const QString& text) override;
    bool Confirm(const QString& text) override;
    std::optional<int> PickFromList(const PickRequest& request) override;

    // Window the dialogs are centred on: the active window, else the main form.
    static QWidget* DialogParent();
};

// Installs an interaction for a scope and puts the previous one back.
class KVL_PLATFORM_UI_EXPORT ScopedInteraction {
public:
    explicit ScopedInteraction(Interaction& interaction) : m_previous(Interaction::Install(&interaction)) {}
    ~ScopedInteraction() { Interaction::Install(m_previous); }
    ScopedInteraction(const ScopedInteraction&) = delete;
    ScopedInteraction& operator=(const ScopedInteraction&) = delete;

private:
    Interaction* m_previous;
};

// The answerer for tests: records every message and answers questions from
// queues filled beforehand. A question with no queued answer gets the default
// answer (Confirm: false, pick: none) and is counted in Unanswered().
class KVL_PLATFORM_UI_EXPORT ScriptedInteraction : public Interaction {
public:
    enum class Kind { Error, Info, Confirm, Pick };
    struct Message {
        Kind kind;
        QString text; // the message, or the pick list's title
    };

    ScriptedInteraction();           // installs itself
    ~ScriptedInteraction() override; // puts the previous seam back

    void ErrorBox(const QString& text) override;
    void InfoBox(const QString& text) override;
    bool Confirm(const QString& text) override;
    std::optional<int> PickFromList(const PickRequest& request) override;

    // Cues, used in order.
    void AnswerConfirm(bool answer) { m_confirms.push_back(answer); }
    void AnswerPick(std::optional<int> row) { m_picks.push_back(row); }
    // Called while a message is "shown", after it was recorded: a test can act
    // as the user would while the dialog is open.
    std::function<void(const Message&)> WhileShown;

    const std::vector<Message>& Messages() const noexcept { return m_messages; }
    int Count(Kind kind) const;
    QStringList Texts(Kind kind) const;
    int Unanswered() const noexcept { return m_unanswered; }
    void Clear();

private:
    void record(Kind kind, const QString& text);

    Interaction* m_previous;
    std::vector<Message> m_messages;
    std::vector<bool> m_confirms;
    std::vector<std::optional<int>> m_picks;
    int m_unanswered = 0;
};

} // namespace kvl::ui
