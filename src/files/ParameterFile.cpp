/*
 * Builds and encodes the text of a parameter file that records a scan's settings.
 * CollectParameterValues gathers values from the scan parameters, the microscope and lock-in
 * state, the fly setting, the main settings file and the ScanWindowTexts hooks into a
 * TParameterFileValues. ParameterFileText turns those values into "key : value" lines ending in CR
 * LF, with the PLL, lock-in, Kelvin, fly and per-file blocks written only when they apply.
 * EncodeParameterFile turns the text into single-byte code-page bytes, or into UTF-8 when a
 * character has no byte. The number formatters use std::to_chars, so the output does not depend on
 * the C locale.
 */
#include "files/ParameterFile.h"

#include "core/IniFile.h"
#include "core/SharedState.h"
#include "core/NumberText.h"
#include "device/ChannelTable.h"
#include "device/FeedbackRecord.h"

#include <charconv>
#include <cmath>
#include <numbers>

namespace qvt {

// Hooks into the scan window; an empty hook makes CollectParameterValues fall back to values it
// builds itself.
TScanWindowTexts ScanWindowTexts;

namespace {

QString NotANumberText(double value, int width)
{
    // NaN gives "NAN" and negative infinity "-INF"; anything else reaching here gives "INF".
    const char* text = std::isnan(value) ? "NAN" : (value < 0 ? "-INF" : "INF");
    return QString::fromLatin1(text).rightJustified(width);
}

// The C library's exponent ("e+05", "e-123") becomes "E", a sign and four
// digits; a non-negative mantissa gets a leading blank. std::to_chars ignores
// the C locale, which the application may have set to a decimal comma.
QString ExponentForm(double value, int decimals)
{
    // Non-finite values get no padding, only the blank a non-negative mantissa would have, e.g. "
    // NAN".
    if (!std::isfinite(value))
        return NotANumberText(value, 0).prepend(value < 0 ? "" : " ");
    // −0.0 compares equal to 0.0, so this replaces it with +0.0.
    if (value == 0.0)
        value = 0.0; // no "-0"
    char buffer[64];
    // Worked example: 12345 with 1 decimal gives "1.2e+04", which becomes " 1.2E+0004"; −0.00123
    // becomes "-1.2E-0003".
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific, decimals).ptr;
    const QString text = QString::fromLatin1(buffer, end - buffer);
    const qsizetype e = text.indexOf('e');
    const QString mantissa = text.left(e);
    const QChar sign = text.at(e + 1);
    const int exponent = text.mid(e + 2).toInt();
    return (mantissa.startsWith('-') ? QString() : QStringLiteral(" ")) + mantissa + 'E' + sign +
           QString::number(exponent).rightJustified(4, '0');
}

// Index i holds the character whose byte is 0x80 + i.
constexpr char16_t kCp1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                      0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

bool EncodeCp1252(const QString& text, QByteArray& bytes)
{
    // One byte per UTF-16 unit, so a character outside the basic plane (two units) finds no table
    // entry and fails. On failure the bytes are partly written; EncodeParameterFile then replaces
    // them.
    bytes.resize(text.size());
    char* out = bytes.data();
    for (QChar ch : text) {
        const char16_t u = ch.unicode();
        if (u < 0x80 || (u >= 0xA0 && u <= 0xFF)) {
            *out++ = static_cast<char>(u);
            continue;
        }
        int i = 0;
        while (i < 32 && kCp1252High[i] != u)
            ++i;
        if (i == 32)
            return false;
        *out++ = static_cast<char>(0x80 + i);
    }
    return true;
}

} // namespace

QString UnitOfSlot(int slot)
{
    // A slot outside the table gives an empty unit.
    return IsValidSlot(slot) ? ChannelTable[slot].UnitName : QString();
}

QString FormatFixed(double value, int width, int decimals)
{
    if (!std::isfinite(value))
        return NotANumberText(value, width);
    char buffer[400];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals).ptr;
    // rightJustified pads to width but does not cut longer text.
    return QString::fromLatin1(buffer, end - buffer).rightJustified(width);
}

QString FormatFixedOrGeneral(double value, int width, int decimals, int precision)
{
    const QString fixed = FormatFixed(value, width, decimals);
    // The fixed text is kept only when its value, read back, gives the same GeneralText at
    // `precision` as the value itself; otherwise the general text is written, so small values are
    // not lost to too few decimals.
    if (!std::isfinite(value) || GeneralText(fixed.trimmed().toDouble(), precision) == GeneralText(value, precision))
        return fixed;
    return GeneralText(value, precision).rightJustified(width);
}

QString FormatInteger(long long value, int width)
{
    return QString::number(value).rightJustified(width);
}

QString FormatExponent(double value)
{
    return ExponentForm(value, 14);
}

QString FormatShortExponent(double value)
{
    return ExponentForm(value, 1);
}

// Without a scale, HasScale stays false and the file's block omits the Scale, PhysUnit and Offset
// lines.
TFileDescription DescribeFile(const QString& fileName, const QString& caption, const TIOScale* scale)
{
    TFileDescription d;
    d.FileName = fileName;
    d.Caption = caption;
    if (scale != nullptr) {
        const double factor = scale->Factor.load();
        d.HasScale = true;
        // Scale carries the sign of FactorNegative, while Offset is the raw offset times the
        // unsigned factor.
        d.Scale = scale->FactorNegative.load() ? -factor : factor;
        d.PhysUnit = scale->UnitName;
        d.Offset = scale->Offset.load() * factor;
    }
    return d;
}

QString ParameterFileText(const TParameterFileValues& v)
{
    QString t;
    // Every line, blank ones included, ends in CR LF.
    const auto line = [&t](const QString& text) { t += text + QStringLiteral("\r\n"); };

    line(QString());
    line(QStringLiteral(";QUORVEL Parameterfile"));
    line(QString());
    line(QStringLiteral("Version : 1.12"));
    line("Date : " + v.Date);
    line("Time : " + v.Time);
    line("UserName : " + v.UserName);
    line(QString());
    line("SetPoint         : " + FormatFixedOrGeneral(v.SetPoint, 9, 3, 5));
    line("SetPointPhysUnit : " + v.SetPointPhysUnit);
    line("FeedBackModus    : " + v.ModeName);
    line("Bias             : " + FormatFixed(v.Bias, 9, 3));
    line("BiasPhysUnit     : " + v.BiasPhysUnit);
    line("Ki               : " + FormatFixedOrGeneral(v.Ki, 6, 0, 6));
    line("Kp               : " + FormatFixedOrGeneral(v.Kp, 6, 0, 6));
    line(QString());
    // The raw stored mode is tested here, not the value ValidFeedbackMode returns.
    if (v.FeedbackMode == FeedbackNcAFMPLL) {
        line("KpPLL            : " + FormatFixed(v.FreqKp, 9, 3));
        line("RefDeltaFreq     : " + FormatFixed(v.FreqSetpoint, 6, 3));
        line("RefAmpl          : " + FormatFixed(v.AmplSetpoint, 6, 3));
        line("KiAmpl           : " + FormatFixedOrGeneral(v.AmplKi, 6, 0, 6));
        line("KpAmpl           : " + FormatFixedOrGeneral(v.AmplKp, 6, 0, 6));
        line(QString());
    }
    line("XScanRange : " + FormatFixed(v.Range, 9, 3));
    line("YScanRange : " + FormatFixed(v.Range, 9, 3));
    line("XPhysUnit  : " + v.XPhysUnit);
    line("YPhysUnit  : " + v.YPhysUnit);
    line("Speed      : " + FormatFixed(2.0 * v.Speed, 6, 3) + " ; lines/sec");
    line("Angle      : " + FormatFixed(v.AngleDeg, 4, 1));
    line("xPixel     : " + FormatInteger(v.Pixels, 6));
    line("yPixel     : " + FormatInteger(v.Pixels, 6));
    // The fast axis is DAC Y at the usual 90° offset angle, hence the swap.
    line("yCenter    : " + FormatFixed(v.XCenter, 9, 3));
    line("xCenter    : " + FormatFixed(v.YCenter, 9, 3));
    line("dzdx       : " + v.DzDxText);
    line("dzdy       : " + v.DzDyText);
    line("overscan[%]: " + FormatExponent(v.OverScan));
    // Its rows are one line again and again, not an area of the range.
    if (v.LineScan)
        line(QStringLiteral("LineScan   : 1"));
    line(QString());
    if (v.LockInOn) {
        line("LockInFreq         : " + FormatFixed(v.LockInFreq, 9, 2));
        line("LockInFreqPhysUnit : " + v.LockInFreqUnit);
        line("LockInAmpl         : " + FormatFixed(v.LockInAmpl, 9, 3));
        line("LockInAmplPhysUnit : " + v.LockInAmplUnit);
        line(QString());
    }
    // Zero and negative values omit the Kelvin block, and the same holds for FlyOn below.
    if (v.KelvinOn >= 1) {
        line("RefKelvin          : " + FormatFixed(v.KelvinRef, 6, 3));
        line("KiKelvin           : " + FormatShortExponent(v.KelvinKi));
        line(QString());
    }
    if (v.FlyOn >= 1) {
        line("FlyOn              : " + QString::number(v.FlyOn));
        line("FlyHeight          : " + v.FlyHeightText);
        line(QString());
    }
    // One FileDescBegin..FileDescEnd block per file, in the order of v.Files.
    for (const TFileDescription& f : v.Files) {
        line(QStringLiteral("FileDescBegin"));
        line("FileName : " + f.FileName);
        line("Caption  : " + f.Caption);
        if (f.HasScale) {
            line("Scale    : " + FormatExponent(f.Scale));
            line("PhysUnit : " + f.PhysUnit);
            line("Offset   : " + FormatExponent(f.Offset));
        }
        line(QStringLiteral("FileDescEnd"));
        line(QString());
    }
    return t;
}

QByteArray EncodeParameterFile(const QString& text)
{
    QByteArray bytes;
    // A single character without a byte makes the whole file UTF-8.
    if (!EncodeCp1252(text, bytes))
        bytes = text.toUtf8();
    return bytes;
}

TParameterFileValues CollectParameterValues(const TScanParams& scan, const TMicroscopeState& microscope,
                                            const TLockInState& lockIn, int flyOn, const TQVTIniFile* mainIni)
{
    TParameterFileValues v;
    v.FeedbackMode = microscope.FeedbackMode.load();
    // The mode is validated before it picks the feedback set.
    const TFeedbackSet& set = microscope.FeedbackSets[FeedbackSetIndex(ValidFeedbackMode(v.FeedbackMode))];
    v.SetPoint = set.Setpoint;
    // The feedback channel is a program channel index; anything outside the
    // table has no unit rather than reading past it.
    // The set point's unit is the mode's (percent of the free amplitude in
    // amplitude mode), as the parameter window shows it.
    const QString inputUnit = UnitOfSlot(SlotOfChannelIndex(microscope.FeedbackChannel.load()));
    const int mode = ValidFeedbackMode(v.FeedbackMode);
    // With no feedback mode the set point takes the input channel's unit unchanged.
    v.SetPointPhysUnit = mode == FeedbackNone ? inputUnit : FeedbackModeUnit(mode, inputUnit);
    v.ModeName = microscope.ModeName;
    v.Bias = set.Bias;
    v.BiasPhysUnit = UnitOfSlot(SlotBias);
    v.Ki = set.Ki;
    v.Kp = set.Kp;

    v.FreqKp = microscope.FreqKp;
    v.FreqSetpoint = microscope.FreqSetpoint;
    v.AmplSetpoint = microscope.AmplSetpoint;
    v.AmplKi = microscope.AmplKi;
    v.AmplKp = microscope.AmplKp;

    v.Range = scan.Range.load();
    v.XPhysUnit = UnitOfSlot(SlotX);
    v.YPhysUnit = UnitOfSlot(SlotY);
    v.Speed = scan.Speed.load();
    // Without a settings file, the offset angle is 90°.
    const double offsAngle = mainIni ? mainIni->ReadFloat("Microscope", "OffsAngle", 90.0) : 90.0;
    // Angle is in radians; for example, π/2 with an offset of 90 writes 0°.
    v.AngleDeg = static_cast<double>(scan.Angle.load()) * 180.0 / std::numbers::pi - offsAngle;
    v.Pixels = scan.Pixels.load();
    v.XCenter = scan.XCenter.load();
    v.YCenter = scan.YCenter.load();
    // Without the hooks, the dz lines are built from the stored level values with no decimals.
    v.DzDxText = ScanWindowTexts.DzDx ? ScanWindowTexts.DzDx() : "dz/dx=" + FormatFixed(scan.LevelDxDz.load(), 6, 0);
    v.DzDyText = ScanWindowTexts.DzDy ? ScanWindowTexts.DzDy() : "dz/dy=" + FormatFixed(scan.LevelDyDz.load(), 6, 0);
    v.OverScan = scan.OverScan.load();
    v.LineScan = scan.LineScan.load();

    v.LockInOn = microscope.LockInOn.load() != 0;
    v.LockInFreq = lockIn.DriveFrequency;
    v.LockInFreqUnit = lockIn.FrequencyUnit;
    v.LockInAmpl = lockIn.DriveAmplitude;
    v.LockInAmplUnit = lockIn.AmplitudeUnit;

    v.KelvinOn = microscope.KelvinOn;
    v.KelvinRef = microscope.KelvinRef;
    v.KelvinKi = microscope.KelvinKi;

    v.FlyOn = flyOn;
    // The fly height comes from the hook, else from "Window"/"FlyHeight" of the settings, else
    // "0".
    v.FlyHeightText = ScanWindowTexts.FlyHeight ? ScanWindowTexts.FlyHeight()
                      : mainIni                 ? mainIni->ReadString("Window", "FlyHeight", "0")
                                                : QStringLiteral("0");
    return v;
}

} // namespace qvt
