#pragma once
// The columns of the text exports, so that a reader gets back what was written.
//
// SaveDelimiter (NumberText.h) gives the separator by its stored code: 1 TAB,
// 2 a blank, 3 a comma. "None" (0) still keeps the numbers apart by a blank:
// a minus sign would join a number to the one before. The decimal point (4)
// cannot separate columns of decimal numbers: the option windows refuse it,
// and a stored 4 writes TAB.

#include <QString>

namespace qvt {

constexpr int DecimalPointDelimiter = 4;

// A column name as a reader splitting at `delimiter` takes it whole: quoted
// (csv style, inner quotes doubled) when it holds the delimiter, a blank where
// blanks separate, or a quote.
QString DelimitedLabel(const QString& label, const QString& delimiter);

} // namespace qvt
