/*
 * Calibration arithmetic for one output chain. A DAC's digits become volts, pass through a
 * high-voltage amplifier gain and a piezo sensitivity for the Z, X and Y outputs, and come back
 * through a sensor or display ADC. LoadCalibration seeds every factor from the settings and the
 * channel table. Each Measured…, SetPiezoSens and DisplayShould call then replaces one factor from
 * a value the operator read off a meter, while ApplyTestVolt and RampTick drive the DAC register
 * through the io_ callbacks. A nonzero test voltage measures scales and a zero one measures
 * offsets; register writes stop while OutputRefused holds.
 */
#include "calib/ScaleADDA.h"

#include "core/IniFile.h"
#include "core/NumberText.h"
#include "core/SharedState.h"
#include "device/ChannelTable.h"

#include <algorithm>
#include <cmath>

namespace qvt {

namespace {
const QString TestMic = "TestMic";

bool Usable(double v)
{
    return std::isfinite(v);
}

// Symmetric clamp to ±2147483647, so a huge quotient from a tiny scale saturates instead of
// overflowing the cast.
int32_t ToDigits(double v)
{
    return static_cast<int32_t>(std::clamp(Round(v), -2147483647.0, 2147483647.0));
}

const char* GainKey(int testChannel)
{
    switch (testChannel) {
    case 0:
        return "ZGain";
    case 2:
        return "XGain";
    case 3:
        return "YGain";
    default:
        return nullptr;
    }
}
} // namespace

QString ScaleKeyPrefix(int slot)
{
    // Slots below DacCount are DACs numbered from 1 (slot 0 gives "DAC1"); the others map by slot
    // - 25 (slot 26 gives "ADC1").
    return slot < DacCount ? "DAC" + QString::number(slot + 1) : "ADC" + QString::number(slot - 25);
}

int32_t RegisterGridAddress(const TControllerCaps& caps, int column, int row)
{
    // Column c, row r is base + 8·(c-1) + (r-1): column 2, row 3 is base + 10, matching the grid's
    // "+0x8" column header.
    return caps.AuxRegisterBase() + 8 * (column - 1) + (row - 1);
}

void TScaleADDAChain::LoadCalibration(const TQVTIniFile* mainIni, const TQVTIniFile* scannerIni)
{
    const QString n = QString::number(TestChannel);
    HvaGain = mainIni ? mainIni->ReadFloat(TestMic, "Gain" + n, 7.0) : 7.0;
    const char* gainKey = GainKey(TestChannel);
    PiezoSens = gainKey && scannerIni ? scannerIni->ReadFloat("Gains", gainKey, 1.0) : 1.0;
    DAScale = mainIni ? mainIni->ReadFloat(TestMic, "DAScale" + n, 9.8e-9) : 9.8e-9;
    const TIOScale& dac = ChannelTable[DacSlot()];
    // The table's offset is in digits; the chain keeps it in volts.
    DAOffset = dac.Offset.load() * DAScale;
    MinVolt = SignedVolts(dac.MinRaw.load());
    MaxVolt = SignedVolts(dac.MaxRaw.load());
    // SignedVolts of the digit limits can come out reversed; the swap keeps MinVolt ≤ MaxVolt for
    // the clamp in SetTestVolt.
    if (MinVolt > MaxVolt)
        std::swap(MinVolt, MaxVolt);
    const TIOScale& adc = ChannelTable[std::clamp(ADChannelSlot, FirstAdcSlot, ChannelSlotCount - 1)];
    // The sensor pair (SG, used by the ramp) and the display pair (AD) start from the same signed
    // factor and offset, and are calibrated apart afterwards.
    const double factor = adc.FactorNegative.load() ? -adc.Factor.load() : adc.Factor.load();
    SGScale = factor;
    SGOffset = adc.Offset.load() * SGScale;
    ADScale = factor;
    ADOffset = adc.Offset.load() * ADScale;
}

bool TScaleADDAChain::OutputRefused() const
{
    return DrivesPiezo() && MicroscopeState.ZState == ZApproached;
}

void TScaleADDAChain::ApplyTestVolt()
{
    if (RampMode || DAScale == 0.0 || OutputRefused())
        return;
    // Example: 5 V with DAOffset 0.01 V and DAScale 1e-8 V/digit gives 499000000 digits, written
    // to register 32 + the test channel.
    TestRaw = ToDigits((TestVolt - DAOffset) / DAScale);
    if (io_.WriteReg)
        io_.WriteReg(32 + TestChannel, TestRaw);
}

bool TScaleADDAChain::SetTestVolt(double volts)
{
    if (!Usable(volts) || OutputRefused())
        return false;
    TestVolt = std::clamp(volts, std::min(MinVolt, MaxVolt), std::max(MinVolt, MaxVolt));
    ApplyTestVolt();
    return true;
}

bool TScaleADDAChain::MeasuredDacVolts(double measured, bool limitsReadable, double minDigits, double maxDigits)
{
    if (!Usable(measured))
        return false;
    // With a nonzero test voltage, the meter reading over the digits last written becomes the new
    // volts per digit, e.g. 4.95 V / 500000000 = 9.9e-9; the voltage limits are then derived again
    // from the digit limits.
    if (TestVolt != 0.0) {
        // A scale of 0 would be read back as 1 V per digit.
        if (TestRaw == 0 || measured == 0.0)
            return false;
        DAScale = measured / TestRaw;
        const double lo = limitsReadable ? minDigits : -UnreadableDigits;
        const double hi = limitsReadable ? maxDigits : UnreadableDigits;
        MinVolt = SignedVolts(lo);
        MaxVolt = SignedVolts(hi);
        if (MinVolt > MaxVolt)
            std::swap(MinVolt, MaxVolt);
    } else {
        // With a zero test voltage the output should read 0 V, so whatever the meter shows is
        // added to the offset (subtracted under a negative scale); ApplyTestVolt then writes the
        // corrected digits.
        DAOffset = DAScale >= 0 ? DAOffset + measured : DAOffset - measured;
    }
    ApplyTestVolt();
    return true;
}

bool TScaleADDAChain::MeasuredHvaVolts(double measured)
{
    if (!Usable(measured) || TestVolt == 0.0 || measured == 0.0)
        return false;
    // Example: 5 V in and 40 V out gives a gain of 8.
    HvaGain = measured / TestVolt;
    return true;
}

bool TScaleADDAChain::SetPiezoSens(double nmPerVolt)
{
    if (!Usable(nmPerVolt) || nmPerVolt == 0.0)
        return false;
    PiezoSens = nmPerVolt;
    return true;
}

bool TScaleADDAChain::MeasuredTravel(double travel)
{
    if (!Usable(travel))
        return false;
    if (TestVolt != 0.0) {
        if (SGDiff == 0.0 || travel == 0.0)
            return false;
        // SGDiff is the sensor swing from the ramp in scaled units, and the measured travel
        // rescales it: a swing of 2.0 at SGScale 0.001 (2000 digits) with a travel of 3.0 gives
        // 0.0015.
        const double scale = travel * SGScale / SGDiff;
        // The sensor's offset is a number of digits: it keeps them under the new scale.
        if (SGScale != 0.0)
            SGOffset = SGOffset * scale / SGScale;
        SGScale = scale;
    } else {
        // With a zero test voltage the entered value becomes the sensor offset as it stands.
        SGOffset = travel;
    }
    return true;
}

bool TScaleADDAChain::DisplayShould(double value)
{
    if (!Usable(value) || !io_.ReadChannelPhys)
        return false;
    double sum = 0.0;
    for (int i = 0; i < PhysReadsPerDisplay; ++i)
        sum += io_.ReadChannelPhys(ADChannelSlot);
    // Several physical readings are averaged. Example: an average of 2.5 with ADScale 1 and a
    // wanted 5 gives ADScale 2.
    const double average = sum / PhysReadsPerDisplay;
    if (value != 0.0) {
        if (average == 0.0)
            return false;
        const double scale = value * ADScale / average;
        // As with the sensor: the offset keeps its digits.
        if (ADScale != 0.0)
            ADOffset = ADOffset * scale / ADScale;
        ADScale = scale;
    } else {
        // With a wanted 0, the offset shifts by the average so the display reads zero,
        // sign-flipped under a negative scale.
        const double offset = value + ADOffset - average;
        ADOffset = ADScale < 0 ? -offset : offset;
    }
    return true;
}

void TScaleADDAChain::StartRamp()
{
    RampStep = 0;
    RampDown = false;
    const int32_t address = ChannelTable[ADChannelSlot].Address.load();
    // Both extremes start at the current reading, so the first swing is measured from there.
    SGMin = SGMax = io_.ReadReg ? io_.ReadReg(address) : 0;
    SGDiff = 0.0;
}

void TScaleADDAChain::RampTick()
{
    // Writes a triangle from -TestVolt at step 0 to +TestVolt at RampSteps; the write is skipped
    // while output is refused or the scale is zero, but the reading is still taken.
    if (DAScale != 0.0 && io_.WriteReg && !OutputRefused())
        io_.WriteReg(32 + TestChannel, ToDigits((2.0 * RampStep * TestVolt / RampSteps - TestVolt) / DAScale));
    const int32_t reading = io_.ReadReg ? io_.ReadReg(ChannelTable[ADChannelSlot].Address.load()) : 0;
    // The swing uses the extremes from before this tick's reading is added.
    SGDiff = (static_cast<double>(SGMax) - SGMin) * SGScale;
    SGMin = std::min(SGMin, reading);
    SGMax = std::max(SGMax, reading);
    // The step bounces between 0 and RampSteps: reaching either end turns the direction before the
    // step moves.
    if (RampStep >= RampSteps)
        RampDown = true;
    else if (RampStep <= 0)
        RampDown = false;
    RampStep += RampDown ? -1 : 1;
}

double TScaleADDAChain::DacScaleValue(double unitPrefix) const
{
    // For Z, X and Y the DAC scale passes through amplifier and piezo, e.g. 9.9e-9 × 8 × 100 =
    // 7.92e-6 per digit; other outputs divide by the unit's prefix factor, with 0 treated as 1.
    if (DrivesPiezo())
        return DAScale * HvaGain * PiezoSens;
    return DAScale / (unitPrefix == 0.0 ? 1.0 : unitPrefix);
}

double TScaleADDAChain::DacOffsetValue(double unitPrefix) const
{
    if (DrivesPiezo())
        return DAOffset * HvaGain * PiezoSens;
    return DAOffset / (unitPrefix == 0.0 ? 1.0 : unitPrefix);
}

} // namespace qvt
