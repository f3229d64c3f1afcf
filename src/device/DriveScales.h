#pragma once
// Words per volt of a drive output. The settings give them per output range,
// the controller type gives the width of the word; the range's full voltage
// runs at the full word. A stored scale that puts the full voltage elsewhere
// (one written for another word width, or none at all) cannot be what the
// output runs: the word's own scale is used instead, and the operator is
// told once at start, so that every value shown and stored is one the word
// really runs.

#include <QString>
#include <QList>
#include <QStringList>

#include <cstdint>

namespace qvt {

class TQVTIniFile;

// How far a stored scale may lie from the word's own (a calibration, not
// another word width).
constexpr double DriveScaleTolerance = 0.05;

struct TDriveScale {
    double Scale = 1.0;   // words per volt used
    bool Fits = true;     // the stored scale is the one used
    bool Missing = false; // no stored scale
    double Stored = 0.0;  // as stored
};

// The words per volt of a range whose full word `fullWord` runs `rangeVolts`.
constexpr double NominalDriveScale(double rangeVolts, int32_t fullWord)
{
    return fullWord / rangeVolts;
}
// Bits of a full word of 2^n − 1 (2047: 11, 65535: 16).
int DriveWordBits(int32_t fullWord);

// The scale `section`/`key` of a range of `rangeVolts` on a word of
// `fullWord`, as it is to be used.
TDriveScale ReadDriveScale(const TQVTIniFile* ini, const QString& section, const QString& key, double rangeVolts,
                           int32_t fullWord);
// The line telling that a stored scale is not used (empty when it is).
QString DriveScaleMisfitLine(const QString& section, const QString& key, const TDriveScale& s, int32_t fullWord);
// The lines of every key of `section` (each with the voltage its range runs
// at the full word) whose stored scale is not used.
struct TDriveScaleKey {
    QString Key;
    double Volts = 10.0;
};
QStringList DriveScaleMisfits(const TQVTIniFile* ini, const QString& section, const QList<TDriveScaleKey>& keys,
                              int32_t fullWord);
// Shows the lines (if any) in one box.
void TellDriveScaleMisfits(const QStringList& lines);

} // namespace qvt
