#pragma once
// The delimiter choice of the export options ("none", "TAB", "space", ",", "."):
// the decimal point is offered but refused, as it would split every number.

class QComboBox;

namespace qvt {

// Greys out the "." item; the box shows TAB for a stored ".".
void RefuseDecimalPoint(QComboBox* box);
// The item a stored code is shown as: "." reads as TAB.
int DelimiterItem(int code);

} // namespace qvt
