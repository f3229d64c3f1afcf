/*
 * Turns doubles into the program's display, file and export texts, and reads typed numbers back.
 * Most formatters first run std::to_chars in scientific form to learn the decimal exponent after
 * rounding, then build fixed or E text from that exponent and mantissa. FormatPrefixed folds a
 * unit's prefix into the value, picks a new prefix by powers of 1000, and then picks a row of a
 * digit table. ParseNumber rewrites the text as plain ASCII with "." and hands it to strtod under
 * a C locale that is created once and kept.
 */
#include "core/NumberText.h"

#include "core/ExportText.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <string>

namespace qvt {

namespace {

// Positions 0..9: giga, mega, kilo, none, milli, micro, nano, pico, femto, atto.
constexpr char16_t kPrefixes[] = u"GMk m\u00B5npfa";
// Index of the blank "no prefix" entry; kPrefixes[kNoPrefixPos - k] names the prefix for 1000^k,
// e.g. k = 1 gives 'k' and k = -2 gives the micro sign.
constexpr int kNoPrefixPos = 3;
constexpr std::array<double, 10> kPrefixFactors = {1e9, 1e6, 1e3, 1.0, 1e-3, 1e-6, 1e-9, 1e-12, 1e-15, 1e-18};

// Position of a prefix character, -1 when the character is none. The Greek mu
// some keyboards produce counts as the micro sign.
int PrefixPosition(QChar c)
{
    if (c == QChar(0x03BC))
        c = QChar(0x00B5);
    // The loop scans all ten entries, so a leading space also matches (position 3, factor 1.0).
    int found = -1;
    for (int i = 0; i < 10; ++i)
        if (c == QChar(kPrefixes[i]))
            found = i;
    return found;
}

// Exponent of a to_chars scientific text such as "1.230e-05".
int ExponentOf(const char* first, const char* last)
{
    // Gives 0 when there is no 'e'; the '+' is skipped because from_chars takes no leading plus,
    // so "1.230e-05" gives -5 and "4.5e+02" gives 2.
    const char* e = std::find(first, last, 'e');
    int exponent = 0;
    if (e != last) {
        const char* p = e + 1;
        if (p != last && *p == '+')
            ++p;
        std::from_chars(p, last, exponent);
    }
    return exponent;
}

// The exponent after rounding to significantDigits, not the floor of log10: 9.9996 with 4 digits
// becomes "1.000e+01" and gives 1, not 0.
int DecimalExponent(double magnitude, int significantDigits)
{
    char buf[64];
    const auto r =
        std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific, significantDigits - 1);
    return ExponentOf(buf, r.ptr);
}

// "-0.000" carries no information; show zero without a sign.
QString DropNegativeZero(QString text)
{
    if (text.startsWith('-')) {
        bool allZero = true;
        for (QChar c : text)
            if (c.isDigit() && c != '0')
                allZero = false;
        if (allZero)
            text.remove(0, 1);
    }
    return text;
}

// Rounded to the coarser of `significant` digits and `decimals` decimals, then
// shown with exactly `decimals` decimals.
QString FixedText(double value, int significant, int decimals)
{
    const int exponent = DecimalExponent(std::fabs(value), significant);
    // Example: 12.345 with 3 significant digits and 3 decimals has exponent 1, so shown = 1,
    // to_chars gives "12.3" and the padding makes "12.300". 1234.7 with 3 digits and 1 decimal
    // gives shown = 0, so the text is "1235.0"; integer digits are never cut.
    const int shown = std::clamp(significant - 1 - exponent, 0, decimals);
    // Fixed text of a double near 1e308 needs over 300 integer digits.
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, shown);
    QString text = QString::fromLatin1(buf, r.ptr - buf);
    if (decimals > shown) {
        if (shown == 0)
            text += '.';
        text += QString(decimals - shown, '0');
    }
    return DropNegativeZero(text);
}

// "1.2346E+7": mantissa with `significant` digits, exponent without padding.
QString ExponentText(double value, int significant)
{
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, significant - 1);
    const char* e = std::find(buf, r.ptr, 'e');
    const int exponent = ExponentOf(buf, r.ptr);
    // Example: 12345678 with 5 digits becomes "1.2346e+07", then "1.2346E+7".
    return QString::fromLatin1(buf, e - buf) + (exponent < 0 ? "E-" : "E+") + QString::number(std::abs(exponent));
}

QString NonFiniteText(double value)
{
    if (std::isnan(value))
        return QStringLiteral("NAN");
    return value > 0 ? QStringLiteral("INF") : QStringLiteral("-INF");
}

// Digits of a scientific mantissa [first, mantissaEnd) with its exponent as
// plain decimal text when lowExponent <= exponent < highExponent, else as
// "d.dddE<exponent>"; trailing zeros of the mantissa are dropped.
QString ScientificToText(const char* first, const char* mantissaEnd, int exponent, int lowExponent, int highExponent)
{
    QString sign;
    QString digits;
    // The sign is kept apart and the dot is dropped, so digits holds only the mantissa digits.
    for (const char* p = first; p != mantissaEnd; ++p) {
        if (*p == '-')
            sign = QStringLiteral("-");
        else if (*p != '.')
            digits += QLatin1Char(*p);
    }
    while (digits.size() > 1 && digits.endsWith('0'))
        digits.chop(1);
    if (exponent < lowExponent || exponent >= highExponent) {
        QString mantissa = digits.left(1);
        if (digits.size() > 1)
            mantissa += '.' + digits.mid(1);
        return sign + mantissa + 'E' + QString::number(exponent);
    }
    // Examples: digits "123" with exponent -3 give "0.00123"; digits "12" with exponent 3 give
    // "1200"; digits "12345" with exponent 1 give "12.345".
    if (exponent < 0)
        return sign + "0." + QString(-exponent - 1, '0') + digits;
    const int intDigits = exponent + 1;
    if (digits.size() <= intDigits)
        return sign + digits + QString(intDigits - digits.size(), '0');
    return sign + digits.left(intDigits) + '.' + digits.mid(intDigits);
}

// Significant digits for each row of FormatPrefixed: the units row shows 3 decimals, tens 2,
// hundreds 1, thousands 0, and the exponent form is used from 100000 up.
struct DigitColumn {
    int exponentForm, thousands, hundreds, tens, units; // significant digits per row
};
constexpr DigitColumn kPlainDigits = {5, 5, 5, 5, 5};
// FixedText pads to the row's decimals, so 1.2345 in the channel units row (2 digits) shows as
// "1.200".
constexpr DigitColumn kChannelDigits = {3, 5, 4, 3, 2};

QString FormatPrefixed(const QString& unitText, double value, const DigitColumn& digits)
{
    QString unit = unitText;
    if (!unit.isEmpty()) {
        // Unlike SIPrefixFactor, a one-character unit is folded too: "m" with 5 gives 0.005 and an
        // empty unit.
        const int pos = PrefixPosition(unit.at(0));
        if (pos >= 0) {
            value *= kPrefixFactors[pos];
            unit.remove(0, 1);
        }
    }
    if (!std::isfinite(value))
        return NonFiniteText(value) + ' ' + unit;

    int k = 0;
    if (value != 0) {
        const int e = DecimalExponent(std::fabs(value), 4);
        // Floor division by 3 for negative exponents, clamped to giga..atto. Example: 12.3e-6 has
        // e = -5, so k = (-7)/3 = -2 (micro) and the value becomes 12.3.
        k = std::clamp(e >= 0 ? e / 3 : (e - 2) / 3, -6, 3);
        // Multiply by the exact integer power for small values, so 12.3e-6 scales to 12.3 and not 12.299999.
        if (k > 0)
            value /= std::pow(1000.0, k);
        else if (k < 0)
            value *= std::pow(1000.0, -k);
    }
    // k = 0 puts the blank in front, so "V" with 5 gives "5.000 V".
    unit.prepend(QChar(kPrefixes[kNoPrefixPos - k]));

    // The row of the digit table follows the value as it will be shown: 99.9999
    // rounds to "100.00" in the tens row, so it belongs to the hundreds row.
    static constexpr double Thresholds[] = {10, 100, 1000, 100000};
    const auto rowText = [&](int row) {
        switch (row) {
        case 0:
            return FixedText(value, digits.units, 3);
        case 1:
            return FixedText(value, digits.tens, 2);
        case 2:
            return FixedText(value, digits.hundreds, 1);
        case 3:
            return FixedText(value, digits.thousands, 0);
        default:
            return ExponentText(value, digits.exponentForm);
        }
    };
    const double magnitude = std::fabs(value);
    int row = 0;
    while (row < 4 && magnitude >= Thresholds[row])
        ++row;
    QString text = rowText(row);
    while (row < 4 && std::fabs(text.toDouble()) >= Thresholds[row])
        text = rowText(++row);
    return text + unit;
}

bool IsAsciiDigit(QChar c)
{
    return c >= '0' && c <= '9';
}

// Decimal text to double whatever LC_NUMERIC the process runs with.
double CLocaleStrtod(const std::string& text, bool& finite)
{
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    const double value = strtod_l(text.c_str(), nullptr, cLocale);
    finite = std::isfinite(value); // an overflow comes back as HUGE_VAL
    return value;
}

} // namespace

// std::nearbyint follows the current rounding mode, which is half to even by default: 2.5 gives 2
// and 3.5 gives 4.
double Round(double value)
{
    return std::nearbyint(value);
}

bool ParseNumber(const QString& text, double& out)
{
    const QString t = text.trimmed();
    std::string ascii;
    ascii.reserve(t.size());
    qsizetype i = 0;
    const qsizetype n = t.size();
    if (i < n && (t[i] == '+' || t[i] == '-'))
        ascii += char(t[i++].unicode());
    int mantissaDigits = 0;
    bool separatorSeen = false;
    for (; i < n; ++i) {
        const QChar c = t[i];
        if (IsAsciiDigit(c)) {
            ascii += char(c.unicode());
            ++mantissaDigits;
        } else if ((c == '.' || c == ',') && !separatorSeen) {
            ascii += '.';
            separatorSeen = true;
        } else {
            // A second separator ends the loop, and the i != n test below then refuses the text,
            // so "1.234,5" and "1..2" fail.
            break;
        }
    }
    // A text with no mantissa digits, such as "." or "-", is no number.
    if (mantissaDigits == 0)
        return false;
    if (i < n && (t[i] == 'e' || t[i] == 'E')) {
        ascii += 'e';
        ++i;
        if (i < n && (t[i] == '+' || t[i] == '-'))
            ascii += char(t[i++].unicode());
        int exponentDigits = 0;
        for (; i < n && IsAsciiDigit(t[i]); ++i, ++exponentDigits)
            ascii += char(t[i].unicode());
        // "1e" or "1e+" with no exponent digits is refused.
        if (exponentDigits == 0)
            return false;
    }
    if (i != n)
        return false;
    bool finite = false;
    const double value = CLocaleStrtod(ascii, finite);
    // An overflow such as "1e999" fails; out is written only on success.
    if (!finite)
        return false;
    out = value;
    return true;
}

double StrToFloatAnySep(const QString& text)
{
    double value = 0;
    if (!ParseNumber(text, value))
        throw ConversionError("'" + text.toStdString() + "' is not a valid floating point value");
    return value;
}

QString FloatToText(double value)
{
    if (!std::isfinite(value))
        return NonFiniteText(value);
    if (value == 0)
        return QStringLiteral("0");
    char buf[64];
    // Without a precision, to_chars writes the shortest text that reads back to the same double.
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const char* e = std::find(buf, r.ptr, 'e');
    const int exponent = ExponentOf(buf, r.ptr);
    // Fixed notation over the range settings values live in, E notation beyond.
    return ScientificToText(buf, e, exponent, -5, 15);
}

QString GeneralText(double value, int precision)
{
    if (!std::isfinite(value))
        return NonFiniteText(value);
    if (value == 0.0)
        return QStringLiteral("0");
    // Example: 1234.5678 with precision 6 gives "1234.57", with precision 3 it gives "1.23E3",
    // since the exponent 3 is not below the precision.
    precision = std::clamp(precision, 1, 17);
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, precision - 1);
    const char* e = std::find(buf, r.ptr, 'e');
    return ScientificToText(buf, e, ExponentOf(buf, r.ptr), -4, precision);
}

QString FormatWithSIPrefix(const QString& unit, double value)
{
    return FormatPrefixed(unit, value, kPlainDigits);
}

QString FormatChannelValueWithUnit(const QString& unit, float value)
{
    return FormatPrefixed(unit, static_cast<double>(value), kChannelDigits);
}

double SIPrefixFactor(const QString& unit)
{
    // Also returns 1.0 for an empty unit.
    if (unit.size() < 2)
        return 1.0;
    const int pos = PrefixPosition(unit.at(0));
    return pos >= 0 ? kPrefixFactors[pos] : 1.0;
}

void ClampDouble(double& value, double high, double low)
{
    if (value > high)
        value = high;
    // The low test runs second, so with high below low the result is low.
    if (!(value >= low))
        value = low;
}

QString FixedPointText(double value, int precision, int digits)
{
    if (std::isnan(value))
        return "NAN";
    if (std::isinf(value))
        return value > 0 ? "INF" : "-INF";
    precision = std::clamp(precision, 1, 18);
    digits = std::clamp(digits, 0, 18);

    // Rounded to `precision` significant digits, the exponent tells whether
    // the integer part still fits.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, precision - 1);
    const char* e = std::find(buf, r.ptr, 'e');
    int exponent = 0;
    std::from_chars(e + 1 + (e[1] == '+' ? 1 : 0), r.ptr, exponent);
    // Negative exponents never reach this form, since the precision is at least 1. Example: 123456
    // with precision 4 rounds to "1.235e+05"; the exponent 5 is at least 4, so the text is
    // "1.235E+05", with the exponent padded to min(digits, 4) digits.
    if (value != 0.0 && exponent >= precision) {
        const QString e10 = QString::number(std::abs(exponent)).rightJustified(std::min(digits, 4), '0');
        return QString::fromLatin1(buf, static_cast<int>(e - buf)) + (exponent < 0 ? "E-" : "E+") + e10;
    }

    // Zero always shows all `digits` decimals. Example: 3.14159 with precision 3 and 4 digits
    // gives shown = 2, "3.14", then "3.1400".
    const int shown = value == 0.0 ? digits : std::clamp(precision - 1 - exponent, 0, digits);
    r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, shown);
    QString text = QString::fromLatin1(buf, static_cast<int>(r.ptr - buf));
    if (digits > shown)
        text += (shown == 0 ? "." : "") + QString(digits - shown, '0');
    // "-0.000" tells nothing a plain zero does not.
    if (text.startsWith('-') && std::all_of(text.begin() + 1, text.end(), [](QChar c) { return c == '0' || c == '.'; }))
        text.remove(0, 1);
    return text;
}

QString SaveDelimiter(int code)
{
    switch (code) {
    case 1:
    // DecimalPointDelimiter comes from core/ExportText.h.
    case DecimalPointDelimiter:
        return "\t";
    case 3:
        return ",";
    default:
        return " ";
    }
}

QString DelimitedLabel(const QString& label, const QString& delimiter)
{
    // A delimiter of blanks (but not a TAB), or an empty one, makes any whitespace in the label
    // force quoting.
    const bool blanks = delimiter.trimmed().isEmpty() && delimiter != "\t";
    const bool split = (!delimiter.isEmpty() && label.contains(delimiter)) ||
                       (blanks && std::any_of(label.begin(), label.end(), [](QChar c) { return c.isSpace(); }));
    if (!split && !label.contains('"'))
        return label;
    QString quoted = label;
    // Inner quotes are doubled: a "b" with "," becomes "a ""b""" inside the outer quotes.
    quoted.replace("\"", "\"\"");
    return "\"" + quoted + "\"";
}

} // namespace qvt
