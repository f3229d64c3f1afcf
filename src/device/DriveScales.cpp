/*
 * Reads each drive output's stored words-per-volt from the settings and checks it against the
 * scale the controller's full word gives its range. ReadDriveScale falls back to that nominal
 * scale when the stored one is missing or off. DriveScaleMisfitLine turns each unused stored scale
 * into a warning line, DriveScaleMisfits gathers the lines for a list of keys, and
 * TellDriveScaleMisfits shows them together in one box.
 */
#include "device/DriveScales.h"

#include "core/IniFile.h"
#include "core/NumberText.h"
#include "platform/MessageBoxes.h"

#include <cmath>

namespace qvt {

int DriveWordBits(int32_t fullWord)
{
    int bits = 0;
    // The unsigned cast makes the shift fill with zeros, so a negative word still ends after at
    // most 32 steps; 2047 gives 11.
    for (uint32_t w = static_cast<uint32_t>(fullWord); w != 0; w >>= 1)
        ++bits;
    return bits;
}

TDriveScale ReadDriveScale(const TQVTIniFile* ini, const QString& section, const QString& key, double rangeVolts,
                           int32_t fullWord)
{
    TDriveScale s;
    const double nominal = NominalDriveScale(rangeVolts, fullWord);
    // A null settings file counts as missing, and no read is tried.
    s.Missing = !ini || !ini->ValueExists(section, key);
    s.Stored = s.Missing ? 0.0 : ini->ReadFloat(section, key, 0.0);
    // For example, 10 V on 65535 gives a nominal 6553.5; a stored 6800 is about 3.8% off and is
    // used, while 204.7 is not.
    s.Fits = !s.Missing && std::isfinite(s.Stored) && s.Stored > 0.0 &&
             std::abs(s.Stored / nominal - 1.0) <= DriveScaleTolerance;
    s.Scale = s.Fits ? s.Stored : nominal;
    return s;
}

QString DriveScaleMisfitLine(const QString& section, const QString& key, const TDriveScale& s, int32_t fullWord)
{
    if (s.Fits)
        return QString();
    const QString word = QString("this controller's %1-bit drive word").arg(DriveWordBits(fullWord));
    const QString used = GeneralText(s.Scale, 7) + " words per volt are used";
    if (s.Missing)
        return QString("[%1] %2: no scale for %3; %4.").arg(section, key, word, used);
    return QString("[%1] %2=%3: the scale does not fit %4; %5.").arg(section, key, FloatToText(s.Stored), word, used);
}

QStringList DriveScaleMisfits(const TQVTIniFile* ini, const QString& section, const QList<TDriveScaleKey>& keys,
                              int32_t fullWord)
{
    QStringList lines;
    for (const TDriveScaleKey& k : keys) {
        const QString line =
            DriveScaleMisfitLine(section, k.Key, ReadDriveScale(ini, section, k.Key, k.Volts, fullWord), fullWord);
        if (!line.isEmpty())
            lines << line;
    }
    return lines;
}

void TellDriveScaleMisfits(const QStringList& lines)
{
    if (lines.isEmpty())
        return;
    ShowMessage(MsgKind::Warning, "Drive scales in the settings:\r" + lines.join("\r"));
}

} // namespace qvt
