#pragma once

#include "platform/ui/control.h"
#include "platform/ui/platform_ui_export.h"

#include <QLineEdit>

namespace kvl {

// A one-line edit. OnChange runs at every change of the text, typed or set by
// code; when set by code (SetText) a failure in it passes on to the caller.
class KVL_PLATFORM_UI_EXPORT TEdit : public QLineEdit, public TControl {
    Q_OBJECT
public:
    explicit TEdit(QWidget* parent = nullptr);

    virtual QString Text() const;
    virtual void SetText(const QString& text);
    bool ReadOnly() const { return isReadOnly(); }
    void SetReadOnly(bool readOnly) { setReadOnly(readOnly); }
    int MaxLength() const noexcept { return m_maxLength; }
    void SetMaxLength(int length); // 0: no limit

    TNotifyEvent OnChange;

protected:
    QPalette::ColorRole ColorRole() const override { return QPalette::Base; }
    virtual void DoChange();
    // Replaces the shown text without running the text-change slot; runs
    // DoChange itself when the text changed (failures pass on).
    void ReplaceText(const QString& shown);

private:
    int m_maxLength = 0;
    bool m_settingText = false;
};

} // namespace kvl
