/*
 * Checks one code in a fixed order: empty, picture, existence, with the first failure ending the
 * call. Each failure goes through fail(), which either reports by MensErro or leaves only the
 * false result to the caller.
 */
#include "host/crv/Tabvalid.h"

#include "host/crv/Consiste.h"
#include "host/crv/Corvane.h"
#include "platform/data/cp1252.h"
#include "platform/data/datasource.h"
#include "platform/data/exceptions.h"

namespace crv {

namespace {

kvl::TField* fieldOf(kvl::TDataSource* dataSource, const QString& fieldName)
{
    if (!dataSource || !dataSource->DataSet() || fieldName.isEmpty())
        return nullptr;
    return dataSource->DataSet()->FindField(fieldName);
}

// Compares row by row up to the first match, so the cost grows with the data set. Null values are
// skipped, and the comparison is exact, letter case included.
bool holdsValue(kvl::TDataSet& dataSet, const kvl::TField& field, const QString& code)
{
    if (!dataSet.Active())
        dataSet.Open();
    const int index = field.Index();
    for (int row = 0; row < dataSet.RecordCount(); ++row) {
        const kvl::Record& record = dataSet.RowAt(row);
        if (!record.IsNull(index) && kvl::cp1252::ToUnicode(record.Text(index)) == code)
            return true;
    }
    return false;
}

bool fail(const QString& message, bool abortOnFailure)
{
    if (abortOnFailure)
        MensErro(message, true);
    return false;
}

} // namespace

bool ValidEx(kvl::TDataSource* dataSource, int pictureKind, QString code, TValidOptions options,
             const QString& fieldName, bool abortOnFailure)
{
    code = code.trimmed();
    // Looked up before the checks because its label goes into their messages; null matters only to
    // voExists.
    kvl::TField* field = fieldOf(dataSource, fieldName);
    const QString label =
        field && !field->DisplayLabel.isEmpty() ? field->DisplayLabel : QStringLiteral("Código");

    // An empty code is settled here, so voPicture and voExists never see one.
    if (code.isEmpty()) {
        if (options.Contains(TValidOption::voRequired))
            return fail(QStringLiteral("%1 deve ser informado.").arg(label), abortOnFailure);
        return true;
    }

    if (options.Contains(TValidOption::voPicture)) {
        const TDBPicture picture = DBPictObj(pictureKind);
        if (!picture.Fits(code))
            return fail(QStringLiteral("%1 '%2' não está no formato %3.").arg(label, code, picture.Picture()),
                        abortOnFailure);
    }

    if (options.Contains(TValidOption::voExists)) {
        // Thrown even when abortOnFailure is false. A null data source or data set also gives a
        // null field, so the dereferences below are reached only with both present.
        if (!field)
            throw kvl::EDatabaseError(
                QStringLiteral("Verificação de cadastro do código sem campo \"%1\" na fonte de dados.")
                    .arg(fieldName));
        if (!holdsValue(*dataSource->DataSet(), *field, code))
            return fail(QStringLiteral("%1 '%2' não cadastrado.").arg(label, code), abortOnFailure);
    }
    return true;
}

} // namespace crv
