/*
 * Keeps the decimal point out of the delimiter choice: RefuseDecimalPoint greys its item out, and
 * DelimiterItem shows a stored decimal-point code as TAB.
 */
#include "widgets/DelimiterBox.h"

#include "core/ExportText.h"

#include <QComboBox>
#include <QStandardItemModel>

#include <algorithm>

namespace qvt {

void RefuseDecimalPoint(QComboBox* box)
{
    auto* model = qobject_cast<QStandardItemModel*>(box->model());
    if (!model || model->rowCount() <= DecimalPointDelimiter)
        return;
    QStandardItem* item = model->item(DecimalPointDelimiter);
    item->setEnabled(false);
    item->setToolTip("The decimal point cannot separate the columns of decimal numbers.");
}

int DelimiterItem(int code)
{
    const int item = std::clamp(code, 0, DecimalPointDelimiter);
    // Codes are clamped first, so negative codes show item 0 and codes past the decimal point also
    // show item 1.
    return item == DecimalPointDelimiter ? 1 : item;
}

} // namespace qvt
