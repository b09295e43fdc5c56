#pragma once

#include "host/crv/crv_export.h"

#include <QObject>
#include <QString>
#include <functional>

class QWidget;

namespace kvl {
class TDataSource;
class TEdit;
class TLabel;
class TMaskEdit;
class TStringField;
} // namespace kvl

namespace crv {

class TADOIBQuery;
class TBtnPesquisa;

// The client line of a screen that works for one client: the label, the
// registration number (CPF or CNPJ, masked as the client's kind), the search
// button (F4 in the field) over every client, and the client's name. Built on
// the container given, at the left of its first line; the container's form
// owns the focus steps as for any of its controls.
//
// The client chosen is the row the check or the search found. A client picked
// in the search stays chosen when the user leaves the field, even where
// another client shares its number (looking the number up again would take
// the first of them); any change to the number drops it.
class KVL_CRV_EXPORT TClientePanel : public QObject {
    Q_OBJECT
public:
    using TNotifyEvent = std::function<void(QObject* Sender)>;

    explicit TClientePanel(QWidget* container);
    ~TClientePanel() override;

    // CDCLIENTE of the client chosen; empty while none is.
    const QString& Cliente() const noexcept { return m_cliente; }

    // The check: nothing more to do while a client is chosen; else the number
    // is looked up. "Cliente deve ser informado." or "Cliente não cadastrado."
    // and the silent abort, with the focus back in the field, when it fails.
    void Vd_Cliente();

    // The number and its search, while the screen lets the client change.
    void SetEnabled(bool enabled);

    // After the number changed and the client chosen was dropped.
    TNotifyEvent OnChange;
    // After the user left the field and the check passed.
    TNotifyEvent OnExit;

    // --- Components, owned by the container
    kvl::TLabel* lblCodigo;
    kvl::TMaskEdit* medCdCliente;
    TBtnPesquisa* btnCliente;
    kvl::TEdit* edtNmCliente;

    TADOIBQuery* qryPesqCliente;
    kvl::TStringField* qryPesqClienteCDCLIENTE;
    kvl::TStringField* qryPesqClienteNRINSJURCLIE;
    kvl::TStringField* qryPesqClienteNMFANTCLIE;
    kvl::TStringField* qryPesqClienteIDTPIJURCLIE;
    kvl::TDataSource* dtsPesqCliente;

    // --- Handlers
    void medCdClienteEnter(QObject* Sender);
    void medCdClienteChange(QObject* Sender);
    void medCdClienteExit(QObject* Sender);
    void btnClienteBeforePesq(QObject* Sender, bool& Continue);
    void btnClienteAfterPesq(QObject* Sender);

private:
    void CreateQuery();
    void CreateControls(QWidget* container);
    void Escolher(); // the search's current row becomes the client chosen

    QString m_cliente;
    QString m_tipo; // IDTPIJURCLIE of the client chosen
};

} // namespace crv
